/*
 * Gives the native extension its glue to the CPython C API: error raising, argument matching,
 * value conversion, per-thread ids, class creation and module export. Every failure path first
 * sets a Python exception and then throws the C++ PythonError, so the caller can unwind with the
 * Python error already in place. translate_current_exception is the matching step for other C++
 * exceptions: it turns them into an InternalError. The argument matchers fill a caller-supplied
 * slot array, and the conversions read from those slots, adding the parameter name to any
 * TypeError.
 */
#include "binding/binding.hpp"

#include <atomic>
#include <cstdlib>
#include <exception>

#include "core/internal_fault.hpp"
#include "core/report_line.hpp"

namespace kavix_python {

// ---------------------------------------------------------------------------
// Errors

void throw_python_error() { throw PythonError{}; }

void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw PythonError{};
}

// Decoding with "replace" turns invalid UTF-8 bytes into U+FFFD instead of failing. A null result
// still throws, leaving the decoding error set.
void raise(PyObject* type, const std::string& message) {
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                          "replace");
    if (text == nullptr) throw PythonError{};
    PyErr_SetObject(type, text);
    Py_DECREF(text);
    throw PythonError{};
}

void fail_internal(const char* message) { throw kavix::InternalFault(message); }

// The type is created on the first call only. Because it derives from BaseException, a Python
// `except Exception:` block does not catch it.
PyObject* internal_error_type() {
    static constinit MadeOnce<PyObject> made;
    return made.get([] {
        return PyErr_NewException("kavix_python.kavix_python.InternalError", PyExc_BaseException,
                                  nullptr);
    });
}

// The report line is written before any Python state is touched, so the message is kept even if
// creating the type or the string fails.
void set_internal_error(std::string_view message) {
    kavix::write_report_line({"kavix_python: internal error: ", message, "\n"});
    PyObject* type = internal_error_type();
    if (type == nullptr) return;  // its creation failed and set that error
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                          "replace");
    if (text == nullptr) return;
    PyErr_SetObject(type, text);
    Py_DECREF(text);
}

namespace detail {

// The bare rethrow dispatches on the active exception's type, so this must be called from inside a
// catch handler. With no active exception, `throw;` calls std::terminate.
void translate_current_exception() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        // Running out of memory ends the process: there is no sound state to
        // return to in the middle of an update.
        kavix::write_report_line({"kavix_python: memory allocation failed, aborting\n"});
        std::abort();
    } catch (const kavix::InternalFault& e) {
        set_internal_error(e.message());
    } catch (const std::exception& e) {
        set_internal_error(e.what());
    } catch (...) {
        set_internal_error("unknown C++ exception");
    }
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Argument matching

namespace {

// A slot that is not null counts as already filled, whether by position or by an earlier keyword.
// PyUnicode_EqualToUTF8 returns 1 on a match and 0 otherwise.
void assign_keyword(const char* name, const char* const* params, std::size_t count,
                    PyObject* key, PyObject* value, PyObject** out) {
    if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", name);
        throw PythonError{};
    }
    for (std::size_t j = 0; j < count; ++j) {
        if (PyUnicode_EqualToUTF8(key, params[j]) == 0) continue;
        if (out[j] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", name,
                         params[j]);
            throw PythonError{};
        }
        out[j] = value;
        return;
    }
    // %S inserts str(key), so an unknown keyword `foo` appears as 'foo'.
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", name, key);
    throw PythonError{};
}

// For example, count 3, required 1 and given 5 gives "takes from 1 to 3 positional arguments but 5
// were given". Count 1, required 1 and given 2 gives "takes 1 positional argument but 2 were
// given".
[[noreturn]] void fail_too_many_positional(const char* name, std::size_t count,
                                           std::size_t required, Py_ssize_t given) {
    std::string sig;
    bool plural;
    if (required < count) {
        sig = "from " + std::to_string(required) + " to " + std::to_string(count);
        plural = true;
    } else {
        sig = std::to_string(count);
        plural = count != 1;
    }
    PyErr_Format(PyExc_TypeError, "%s() takes %s positional argument%s but %zd %s given", name,
                 sig.c_str(), plural ? "s" : "", given, given == 1 ? "was" : "were");
    throw PythonError{};
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as the interpreter lists them.
void check_missing(const char* name, const char* const* params, std::size_t required,
                   PyObject* const* out) {
    // Only the first `required` slots are checked, so optional trailing slots may stay null.
    std::size_t missing = 0;
    for (std::size_t i = 0; i < required; ++i) missing += out[i] == nullptr;
    if (missing == 0) return;
    std::string names;
    std::size_t listed = 0;
    for (std::size_t i = 0; i < required; ++i) {
        if (out[i] != nullptr) continue;
        ++listed;
        if (listed > 1) {
            // For missing 3 (a, b, c), listed 2 adds ", " and listed 3 adds ", and ".
            if (missing == 2) {
                names += " and ";
            } else {
                names += listed == missing ? ", and " : ", ";
            }
        }
        names += '\'';
        names += params[i];
        names += '\'';
    }
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", name,
                 missing, missing == 1 ? "" : "s", names.c_str());
    throw PythonError{};
}

}  // namespace

namespace detail {

// `out` must hold `count` null pointers on entry, because null means unset throughout. The stored
// pointers are borrowed from `args` and are not owned.
void match_fastcall(const char* name, const char* const* params, std::size_t count,
                    std::size_t required, PyObject* const* args, Py_ssize_t nargsf,
                    PyObject* kwnames, PyObject** out) {
    // PyVectorcall_NARGS removes the PY_VECTORCALL_ARGUMENTS_OFFSET flag bit from the count.
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const std::size_t positional = std::min(static_cast<std::size_t>(nargs), count);
    for (std::size_t i = 0; i < positional; ++i) out[i] = args[i];
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            // In the vectorcall layout, keyword values come directly after the nargs positional
            // values, in the same order as the names in kwnames.
            assign_keyword(name, params, count, PyTuple_GET_ITEM(kwnames, k), args[nargs + k],
                           out);
        }
    }
    // Keywords are matched before this check, so an unknown or duplicate keyword is reported ahead
    // of too many positionals.
    if (static_cast<std::size_t>(nargs) > count) {
        fail_too_many_positional(name, count, required, nargs);
    }
    check_missing(name, params, required, out);
}

// This is the same matching as match_fastcall, for the older tuple-and-dict calling convention.
// Tuple and dict items are borrowed references too.
void match_tuple_dict(const char* name, const char* const* params, std::size_t count,
                      std::size_t required, PyObject* args, PyObject* kwargs, PyObject** out) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const std::size_t positional = std::min(static_cast<std::size_t>(nargs), count);
    for (std::size_t i = 0; i < positional; ++i) {
        out[i] = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i));
    }
    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject* key;
        PyObject* value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            assign_keyword(name, params, count, key, value, out);
        }
    }
    if (static_cast<std::size_t>(nargs) > count) {
        fail_too_many_positional(name, count, required, nargs);
    }
    check_missing(name, params, required, out);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Conversions

void raise_not_instance(PyObject* value, const char* expected) {
    if (value == nullptr || value == Py_None) {
        PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
        throw PythonError{};
    }
    // If the type name cannot be fetched, that lookup error is left set instead of the TypeError.
    PyObject* type_name = PyType_GetQualName(Py_TYPE(value));
    if (type_name == nullptr) throw PythonError{};
    PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", type_name, expected);
    Py_DECREF(type_name);
    throw PythonError{};
}

// Only a pending TypeError is reworded, for example to "argument 'formula': 'int' object is not an
// instance of 'str'". Any other exception is put back unchanged.
void raise_argument_error(const char* param) {
    PyObject* error = PyErr_GetRaisedException();
    if (error == nullptr || !PyErr_GivenExceptionMatches(error, PyExc_TypeError)) {
        PyErr_SetRaisedException(error);
        throw PythonError{};
    }
    PyObject* reason = PyObject_Str(error);
    Py_DECREF(error);
    if (reason == nullptr) throw PythonError{};
    PyErr_Format(PyExc_TypeError, "argument '%s': %U", param, reason);
    Py_DECREF(reason);
    throw PythonError{};
}

std::string_view text_value(PyObject* value) {
    if (!PyUnicode_Check(value)) raise_not_instance(value, "str");
    Py_ssize_t size = 0;
    // The view points into UTF-8 data cached inside the str object, so it stays valid only while
    // the object lives. A string with lone surrogates cannot be encoded and throws.
    const char* data = PyUnicode_AsUTF8AndSize(value, &size);
    if (data == nullptr) throw PythonError{};
    return {data, static_cast<std::size_t>(size)};
}

double detail::convert_real(PyObject* value) {
    const double result = PyFloat_AsDouble(value);
    // -1.0 is both the error signal and a valid result, so only a pending exception tells them
    // apart.
    if (result == -1.0 && PyErr_Occurred() != nullptr) throw PythonError{};
    return result;
}

std::string_view text_argument(PyObject* value, const char* param) {
    try {
        return text_value(value);
    } catch (const PythonError&) {
        // raise_argument_error always throws, so control never runs off the end of this function.
        raise_argument_error(param);
    }
}

double detail::convert_real_argument(PyObject* value, const char* param) {
    try {
        return convert_real(value);
    } catch (const PythonError&) {
        raise_argument_error(param);
    }
}

PyObject* new_float(double value) { return Ref::checked(PyFloat_FromDouble(value)).release(); }

PyObject* new_text(std::string_view text) {
    return Ref::checked(
               PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())))
        .release();
}

// Py_NewRef gives the caller its own strong reference to the shared singleton, so the result can
// be returned as an owned reference like the others.
PyObject* new_bool(bool value) { return Py_NewRef(value ? Py_True : Py_False); }

PyObject* new_none() { return Py_NewRef(Py_None); }

// ---------------------------------------------------------------------------
// Threads

std::uint64_t current_thread_id() {
    // Ids start at 1 and are never reused in the process. Relaxed ordering is enough because only
    // uniqueness matters.
    static std::atomic<std::uint64_t> next{1};
    thread_local const std::uint64_t id = next.fetch_add(1, std::memory_order_relaxed);
    return id;
}

void fail_unsendable(const char* native_path, std::uint64_t owner) {
    // The message shows the calling thread as `left` and the owning thread as `right`. The
    // InternalFault is later turned into InternalError by translate_current_exception.
    std::string message = "assertion `left == right` failed: ";
    message += native_path;
    message += " is unsendable, but sent to another thread\n  left: ThreadId(";
    message += std::to_string(current_thread_id());
    message += ")\n right: ThreadId(";
    message += std::to_string(owner);
    message += ")";
    throw kavix::InternalFault(message);
}

// ---------------------------------------------------------------------------
// Classes

namespace detail {

PyTypeObject* make_class(const ClassSpec& spec, std::size_t basic_size, destructor dealloc) {
    // The class object keeps a copy of its name.
    const std::string full_name = std::string("kavix_python.kavix_python.") + spec.name;

    // Eight entries are enough: dealloc, up to six optional slots, and the zero terminator.
    PyType_Slot slots[8];
    int n = 0;
    slots[n++] = {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)};
    if (spec.doc != nullptr) slots[n++] = {Py_tp_doc, const_cast<char*>(spec.doc)};
    if (spec.methods != nullptr) slots[n++] = {Py_tp_methods, spec.methods};
    if (spec.getset != nullptr) slots[n++] = {Py_tp_getset, spec.getset};
    if (spec.new_object != nullptr) {
        slots[n++] = {Py_tp_new, reinterpret_cast<void*>(spec.new_object)};
    }
    if (spec.str != nullptr) slots[n++] = {Py_tp_str, reinterpret_cast<void*>(spec.str)};
    if (spec.repr != nullptr) slots[n++] = {Py_tp_repr, reinterpret_cast<void*>(spec.repr)};
    slots[n] = {0, nullptr};

    // No BASETYPE (no subclasses), no GC, no dict or weakref offsets.
    unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
    // Without a tp_new, calling the class from Python raises TypeError instead of creating an
    // object.
    if (spec.new_object == nullptr) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    PyType_Spec type_spec{full_name.c_str(), static_cast<int>(basic_size), 0, flags, slots};
    PyObject* type = PyType_FromSpec(&type_spec);
    if (type == nullptr) throw PythonError{};
    return reinterpret_cast<PyTypeObject*>(type);
}

void report_unsendable_drop(const char* native_path) {
    // Dealloc may run while an exception is propagating: keep it intact.
    PyObject* pending = PyErr_GetRaisedException();
    // The RuntimeError goes to the unraisable-exception hook, which reports it without raising it
    // into the running code.
    PyErr_Format(PyExc_RuntimeError, "%s is unsendable, but is being dropped on another thread",
                 native_path);
    PyErr_WriteUnraisable(nullptr);
    PyErr_SetRaisedException(pending);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Modules

void add_to_module(PyObject* module, const char* name, PyObject* value) {
    // Only an AttributeError means `__all__` is absent; any other lookup error propagates. A fresh
    // empty list is then attached before the name is appended.
    Ref all(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
        PyErr_Clear();
        all = Ref::checked(PyList_New(0));
        if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw PythonError{};
    } else if (!PyList_Check(all.get())) {
        // An existing `__all__` that is not a list raises TypeError, and nothing is exported.
        raise_not_instance(all.get(), "list");
    }
    Ref key = Ref::checked(PyUnicode_FromString(name));
    if (PyList_Append(all.get(), key.get()) < 0) throw PythonError{};
    if (PyObject_SetAttr(module, key.get(), value) < 0) throw PythonError{};
}

}  // namespace kavix_python
