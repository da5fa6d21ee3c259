#pragma once

#include "binding/binding.hpp"
#include "core/variables.hpp"

namespace kavix_python {

// The native record of the Python class `Variables`: one handle on a shared
// store. The object is bound to the thread that created it.
struct PyVariables {
    kavix::Variables variables;

    static constexpr const char* native_path = "kavix_python::PyVariables";
    static const ClassSpec& spec();
};

// A new `Variables` object on the store of `handle` (one more reference on
// it), bound to the calling thread. Throws `PythonError`.
PyObject* new_variables_object(kavix::Variables handle);

// Argument `param` as a `Variables` object of the calling thread, in shared
// use while the guard lives: TypeError naming 'Variables' otherwise, and the
// thread-binding internal fault for an object of another thread.
inline SharedUse<PyVariables> variables_argument(PyObject* value, const char* param) {
    return class_argument<PyVariables>(value, param, "Variables");
}

}  // namespace kavix_python
