// The extension module `kavix_python`: its definition, the execution step
// that fills a new module object, and the module function `parse_formula`.

#include <string_view>

#include "binding/binding.hpp"
#include "lib/formula.hpp"
#include "lib/monitor.hpp"
#include "lib/monitor_output.hpp"
#include "lib/variables.hpp"
#include "parser/parser.hpp"

namespace kavix_python {
namespace {

constexpr std::string_view USAGE =
    "Online Signal Temporal Logic (STL) monitoring library.\n"
    "\n"
    "This library provides efficient online monitoring of STL formulas with multiple semantics:\n"
    "- DelayedQualitative/EagerQualitative: true/false evaluation\n"
    "- DelayedQuantitative: robustness as a single float value\n"
    "- Rosi: robustness as an interval (min, max)\n"
    "\n"
    "Example using parse_formula (recommended):\n"
    "-----------------------------------------\n"
    ">>> import kavix_python\n"
    ">>> # The formula text uses the same syntax as the engine's formula notation\n"
    ">>> phi = kavix_python.parse_formula('G[0, 5](x > 0.5)')\n"
    ">>> # Create monitor with DelayedQuantitative semantics\n"
    ">>> monitor = kavix_python.Monitor(phi, semantics='DelayedQuantitative')\n"
    ">>> # Feed data\n"
    ">>> output = monitor.update('x', 1.0, 0.0)\n"
    ">>> # Printing shows the engine's display text\n"
    ">>> print(output)\n"
    ">>> # Access structured data\n"
    ">>> print(output.to_dict())\n"
    "\n"
    "Example using Formula builder methods:\n"
    "--------------------------------------\n"
    ">>> import kavix_python\n"
    ">>> # Create formula: Always[0,5](x > 0.5)\n"
    ">>> phi = kavix_python.Formula.always(0, 5, kavix_python.Formula.gt('x', 0.5))\n"
    ">>> # Create monitor with DelayedQuantitative semantics\n"
    ">>> monitor = kavix_python.Monitor(phi, semantics='DelayedQuantitative')\n"
    ">>> # Feed data\n"
    ">>> output = monitor.update('x', 1.0, 0.0)\n"
    ">>> # __str__ and __repr__ give the engine's display and debug texts\n"
    ">>> print(str(output))  # Display format\n"
    ">>> print(repr(output)) # Debug format\n";

// parse_formula(formula_str): one whole formula; only white space may follow.
PyObject* parse_formula(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Signature<1> sig{"parse_formula", {"formula_str"}};
        const auto a = parse_fastcall(sig, args, nargs, kwnames);
        const std::string_view text = text_argument(a[0], "formula_str");
        auto parsed = kavix::parse_formula_text(text);
        if (!parsed) raise(PyExc_ValueError, parsed.error().to_string());
        return new_formula(std::move(parsed).value());
    });
}

PyMethodDef PARSE_FORMULA = {"parse_formula", fastcall_method(parse_formula),
                             METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
                             "parse_formula(formula_str)\n--\n\n"};

void add_class(PyObject* module, const char* name, PyTypeObject* type) {
    add_to_module(module, name, reinterpret_cast<PyObject*>(type));
}

// The module keeps its classes, the internal-error class, the dictionary
// keys of outputs and a free list of output blocks once for the process, so
// it serves the main interpreter alone. The definition says so, and the
// interpreter refuses the module in an isolated subinterpreter. A legacy one
// would still load it and then use objects that another interpreter made (or
// make them, for other interpreters to use after it is gone), so the
// execution step refuses it too, in the interpreter's own words.
void refuse_subinterpreter(PyObject* module) {
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) return;
    const Ref name = Ref::checked(PyModule_GetNameObject(module));
    PyErr_Format(PyExc_ImportError, "module %U does not support loading in subinterpreters",
                 name.get());
    throw_python_error();
}

// The additions in their fixed order; each is also listed in `__all__`.
int exec_module(PyObject* module) {
    return guarded([&] {
        refuse_subinterpreter(module);
        add_to_module(module, "__version__", Ref(new_text("0.2.1")).get());
        add_to_module(module, "__doc__", Ref(new_text(USAGE)).get());

        const Ref module_name = Ref::checked(PyModule_GetNameObject(module));
        const Ref function =
            Ref::checked(PyCMethod_New(&PARSE_FORMULA, nullptr, module_name.get(), nullptr));
        const Ref function_name = Ref::checked(PyObject_GetAttrString(function.get(), "__name__"));
        const char* name = PyUnicode_AsUTF8(function_name.get());
        if (name == nullptr) throw_python_error();
        add_to_module(module, name, function.get());

        add_class(module, "Formula", PyClass<Formula>::type());
        add_class(module, "Variables", PyClass<PyVariables>::type());
        add_class(module, "MonitorOutput", PyClass<PyMonitorOutput>::type());
        add_class(module, "Monitor", PyClass<Monitor>::type());
        return 0;
    });
}

PyModuleDef_Slot SLOTS[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef MODULE = {
    PyModuleDef_HEAD_INIT,
    "kavix_python",  // m_name
    "",              // m_doc: the execution step sets the usage text
    0,               // m_size: no per-module state
    nullptr,         // m_methods: parse_formula is added by the execution step
    SLOTS,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace kavix_python

PyMODINIT_FUNC PyInit_kavix_python() { return PyModuleDef_Init(&kavix_python::MODULE); }
