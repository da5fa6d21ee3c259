#pragma once

#include "binding/binding.hpp"
#include "formula_definition/formula_definition.hpp"

namespace kavix_python {

// The native record of the Python class `Formula`: one formula tree, owned by
// the object and never changed after creation. Consumers take deep copies.
struct Formula {
    kavix::FormulaPtr definition;

    static const ClassSpec& spec();
};

// A new `Formula` object around `definition` (a new reference). Throws
// `PythonError`.
PyObject* new_formula(kavix::FormulaPtr definition);

}  // namespace kavix_python
