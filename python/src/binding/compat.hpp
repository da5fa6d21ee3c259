#pragma once

// The module is written against the CPython 3.14 C API. This header supplies
// the few 3.14 functions it uses when it is built against an older
// interpreter, with the same contracts, so one source builds on both.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if PY_VERSION_HEX < 0x030E0000

// Next item of an iterator: 1 with a new reference in `*item`, 0 at the end
// (`*item` null), -1 with an exception set (`*item` null).
static inline int PyIter_NextItem(PyObject* iter, PyObject** item) {
    if (Py_TYPE(iter)->tp_iternext == nullptr) {
        *item = nullptr;
        PyErr_Format(PyExc_TypeError, "expected an iterator, got '%T'", iter);
        return -1;
    }
    *item = PyIter_Next(iter);
    if (*item != nullptr) return 1;
    return PyErr_Occurred() != nullptr ? -1 : 0;
}

#endif
