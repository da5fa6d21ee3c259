/*
 * Exposes a `kavix::Variables` store to Python as the `Variables` class, each object holding one
 * handle. `new_variables_object` wraps an existing handle so several Python objects can share a
 * store, while `Variables()` starts with a new empty one. Every method parses its arguments first,
 * then takes shared use of the record, then converts names with `text_argument` and values with
 * `real_argument` before calling the store. Lookups that may miss, `get` and `remove`, return
 * `None` instead of raising.
 */
#include "lib/variables.hpp"

#include <optional>
#include <string>

#include "core/format.hpp"

namespace kavix_python {

PyObject* new_variables_object(kavix::Variables handle) {
    // The handle is moved into the record, so the store gains no reference beyond the one `handle`
    // already carries.
    return PyClass<PyVariables>::create(PyVariables{std::move(handle)});
}

namespace {

using Self = SharedUse<PyVariables>;

PyObject* optional_real(std::optional<double> value) {
    return value ? new_float(*value) : new_none();
}

// Takes no arguments; the empty signature is checked before allocation, and the record is
// constructed in place only once `tp_alloc` has succeeded.
PyObject* variables_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        static constexpr Signature<0> sig{"Variables.__new__", {}};
        parse_tuple_dict(sig, args, kwargs);
        Ref self = Ref::checked(cls->tp_alloc(cls, 0));
        PyClass<PyVariables>::init(self.get(), PyVariables{kavix::Variables()});
        return self.release();
    });
}

PyObject* set(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Signature<2> sig{"Variables.set", {"name", "value"}};
        // Parsing happens before the guard; the name and value are then converted, so a non-text
        // name or non-real value raises before `set` is reached.
        const auto a = parse_fastcall(sig, args, nargs, kwnames);
        const Self store(self);
        const std::string_view name = text_argument(a[0], "name");
        const double value = real_argument(a[1], "value");
        store->variables.set(name, value);
        return new_none();
    });
}

PyObject* get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Signature<1> sig{"Variables.get", {"name"}};
        const auto a = parse_fastcall(sig, args, nargs, kwnames);
        const Self store(self);
        // A missing name gives `None`, not a KeyError.
        return optional_real(store->variables.get(text_argument(a[0], "name")));
    });
}

PyObject* contains(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Signature<1> sig{"Variables.contains", {"name"}};
        const auto a = parse_fastcall(sig, args, nargs, kwnames);
        const Self store(self);
        return new_bool(store->variables.contains(text_argument(a[0], "name")));
    });
}

PyObject* names(PyObject* self, PyObject*) {
    return guarded([&] {
        const Self store(self);
        // The names are copied out first, so the list reflects the store at this moment.
        const std::vector<kavix::Name> snapshot = store->variables.names();
        Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(snapshot.size())));
        for (std::size_t i = 0; i < snapshot.size(); ++i) {
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), new_text(snapshot[i].view()));
        }
        return list.release();
    });
}

PyObject* remove(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Signature<1> sig{"Variables.remove", {"name"}};
        const auto a = parse_fastcall(sig, args, nargs, kwnames);
        const Self store(self);
        // Returns the removed value, or `None` when the name was absent.
        return optional_real(store->variables.remove(text_argument(a[0], "name")));
    });
}

PyObject* clear(PyObject* self, PyObject*) {
    return guarded([&] {
        const Self store(self);
        store->variables.clear();
        return new_none();
    });
}

// "Variables({a: 2, b: 0.5})": names as stored, values as plain reals, in the
// store's iteration order.
PyObject* text(PyObject* self) {
    return guarded([&] {
        const Self store(self);
        std::string out = "Variables({";
        bool first = true;
        // Each value is fetched by a second lookup, with 0.0 printed should the name be absent.
        for (const kavix::Name name : store->variables.names()) {
            if (!first) out += ", ";
            first = false;
            out += name.view();
            out += ": ";
            kavix::append_plain_real(out, store->variables.get(name).value_or(0.0));
        }
        out += "})";
        return new_text(out);
    });
}

// Methods taking arguments use the fast-call convention with keywords; `names` and `clear` take
// none.
constexpr int METHOD = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef METHODS[] = {
    {"set", fastcall_method(set), METHOD, "set($self, name, value)\n--\n\n"},
    {"get", fastcall_method(get), METHOD, "get($self, name)\n--\n\n"},
    {"contains", fastcall_method(contains), METHOD, "contains($self, name)\n--\n\n"},
    {"names", names, METH_NOARGS, "names($self)\n--\n\n"},
    {"remove", fastcall_method(remove), METHOD, "remove($self, name)\n--\n\n"},
    {"clear", clear, METH_NOARGS, "clear($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// `str` and `repr` both give the same `Variables({...})` text.
const ClassSpec& PyVariables::spec() {
    static const ClassSpec spec{
        .name = "Variables",
        .doc = "Variables()\n--\n\n",
        .methods = METHODS,
        .new_object = variables_new,
        .str = text,
        .repr = text,
    };
    return spec;
}

}  // namespace kavix_python
