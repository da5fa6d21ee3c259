/*
 * Exposes a finished engine output to Python as the `MonitorOutput` class. Each member reads the
 * stored `PyMonitorOutput` under a shared-use guard, dispatches on its value type with
 * `std::visit`, and builds new Python objects from it. Boolean outputs become `bool`, real
 * robustness becomes `float`, robustness intervals become `(lower, upper)` tuples, and durations
 * become float seconds. `to_dict` and the input getters report the last input step and every sync
 * step with its raw outputs, while `verdicts` collapses repeated output times. Several deprecated
 * method names point at the same functions as their replacements.
 */
#include "lib/monitor_output.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace kavix_python {
namespace {

using kavix::Duration;
using kavix::RobustnessInterval;
using kavix::Step;
using Self = SharedUse<PyMonitorOutput>;

// Runs `body` on the engine output, whatever its value type.
template <class F>
auto visit_output(PyObject* self, F&& body) {
    // The guard lives until `std::visit` returns, so `body` reads the record only while shared use
    // is held.
    const Self output(self);
    return std::visit(std::forward<F>(body), output->inner);
}

PyObject* seconds(Duration d) { return new_float(kavix::as_secs_f64(d)); }

PyObject* output_value(bool value) { return new_bool(value); }
PyObject* output_value(double value) { return new_float(value); }
// An interval becomes a two-element tuple, lower bound first; a failure at any step drops the
// floats already made through their `Ref`s.
PyObject* output_value(const RobustnessInterval& value) {
    Ref lower = Ref::checked(new_float(value.lower));
    Ref upper = Ref::checked(new_float(value.upper));
    Ref pair = Ref::checked(PyTuple_New(2));
    // `PyTuple_SET_ITEM` steals the reference, so each `Ref` gives up ownership to the tuple
    // instead of decrementing it.
    PyTuple_SET_ITEM(pair.get(), 0, lower.release());
    PyTuple_SET_ITEM(pair.get(), 1, upper.release());
    return pair.release();
}

// Stores `value` (a new reference) under `key` and releases it.
void set_item(PyObject* dict, PyObject* key, PyObject* value) {
    // Wrapping first releases the value even when `PyDict_SetItem` fails; on success the
    // dictionary holds its own reference.
    const Ref owned(value);
    if (PyDict_SetItem(dict, key, owned.get()) < 0) throw_python_error();
}

// The dictionary keys, made once and kept for the process.
struct Keys {
    PyObject* input_signal;
    PyObject* input_timestamp;
    PyObject* input_value;
    PyObject* evaluations;
    PyObject* sync_step_signal;
    PyObject* sync_step_timestamp;
    PyObject* sync_step_value;
    PyObject* outputs;
    PyObject* timestamp;
    PyObject* value;
};

// Each key is interned once and never released, so the raw pointers in `Keys` stay valid for the
// rest of the process.
PyObject* key(const char* text) {
    PyObject* made = PyUnicode_InternFromString(text);
    if (made == nullptr) throw_python_error();
    return made;
}

const Keys& keys() {
    // `constinit` leaves `made` with no dynamic initialisation; the factory runs once and later
    // calls reuse the stored pointer.
    static constinit MadeOnce<const Keys> made;
    return *made.get([]() -> const Keys* {
        // Reached under the lock of `made` only, so no thread waits here.
        static const Keys record{
            key("input_signal"),    key("input_timestamp"),  key("input_value"),
            key("evaluations"),     key("sync_step_signal"), key("sync_step_timestamp"),
            key("sync_step_value"), key("outputs"),          key("timestamp"),
            key("value"),
        };
        return &record;
    });
}

template <class Y>
PyObject* evaluation_dict(const kavix::SyncStepResult<Y>& evaluation) {
    const Keys& k = keys();
    // The list is sized up front and each slot filled in order; if a later entry throws, `outputs`
    // drops the partly filled list.
    Ref outputs = Ref::checked(PyList_New(static_cast<Py_ssize_t>(evaluation.outputs.size())));
    for (std::size_t i = 0; i < evaluation.outputs.size(); ++i) {
        const Step<Y>& step = evaluation.outputs[i];
        Ref entry = Ref::checked(PyDict_New());
        set_item(entry.get(), k.timestamp, seconds(step.timestamp));
        set_item(entry.get(), k.value, output_value(step.value));
        // `PyList_SET_ITEM` steals the entry's reference, hence the release.
        PyList_SET_ITEM(outputs.get(), static_cast<Py_ssize_t>(i), entry.release());
    }
    // The sync step is real-valued whatever `Y` is, so its value is a `float` even under boolean
    // semantics.
    const Step<double>& sync = evaluation.sync_step;
    Ref dict = Ref::checked(PyDict_New());
    set_item(dict.get(), k.sync_step_signal, new_text(sync.signal.view()));
    set_item(dict.get(), k.sync_step_timestamp, seconds(sync.timestamp));
    set_item(dict.get(), k.sync_step_value, new_float(sync.value));
    // The list is released into `set_item`, which takes over that reference.
    set_item(dict.get(), k.outputs, outputs.release());
    return dict.release();
}

// Raw outputs, not verdicts: a repeated output time is listed each time.
PyObject* to_dict(PyObject* self, PyObject*) {
    return guarded([&] {
        return visit_output(self, [](const auto& output) {
            const Keys& k = keys();
            Ref dict = Ref::checked(PyDict_New());
            const auto& input = output.input;
            // An empty batch has no input step, so all three input keys map to `None` rather than
            // being left out.
            set_item(dict.get(), k.input_signal,
                     input ? new_text(input->signal.view()) : new_none());
            set_item(dict.get(), k.input_timestamp, input ? seconds(input->timestamp) : new_none());
            set_item(dict.get(), k.input_value, input ? new_float(input->value) : new_none());
            const auto& evaluations = output.evaluations;
            // One dictionary per sync step, in the engine's order, each built by
            // `evaluation_dict`.
            Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(evaluations.size())));
            for (std::size_t i = 0; i < evaluations.size(); ++i) {
                PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                                evaluation_dict(evaluations[i]));
            }
            set_item(dict.get(), k.evaluations, list.release());
            return dict.release();
        });
    });
}

PyObject* input_signal(PyObject* self, void*) {
    return guarded([&] {
        return visit_output(self, [](const auto& output) {
            return output.input ? new_text(output.input->signal.view()) : new_none();
        });
    });
}

PyObject* input_timestamp(PyObject* self, void*) {
    return guarded([&] {
        return visit_output(self, [](const auto& output) {
            return output.input ? seconds(output.input->timestamp) : new_none();
        });
    });
}

PyObject* input_value(PyObject* self, void*) {
    return guarded([&] {
        return visit_output(self, [](const auto& output) {
            return output.input ? new_float(output.input->value) : new_none();
        });
    });
}

// Sums outputs over every sync step; for example, evaluations with 3 and 0 outputs give 3.
template <class Y>
std::size_t raw_output_count(const kavix::MonitorOutput<Y>& output) {
    std::size_t count = 0;
    for (const auto& evaluation : output.evaluations) count += evaluation.outputs.size();
    return count;
}

// True as soon as any evaluation produced an output; evaluations that all produced none still
// answer false.
PyObject* has_verdicts(PyObject* self, PyObject*) {
    return guarded([&] {
        return visit_output(
            self, [](const auto& output) { return new_bool(raw_output_count(output) > 0); });
    });
}

PyObject* total_raw_outputs(PyObject* self, PyObject*) {
    return guarded([&] {
        return visit_output(self, [](const auto& output) {
            // The count is an unsigned size, so it converts through unsigned long long; a null
            // result raises.
            return Ref::checked(PyLong_FromUnsignedLongLong(raw_output_count(output))).release();
        });
    });
}

// Pending means the feed produced no sync step at all, so it can be false while `has_verdicts` is
// also false.
PyObject* is_pending(PyObject* self, PyObject*) {
    return guarded([&] {
        return visit_output(
            self, [](const auto& output) { return new_bool(output.evaluations.empty()); });
    });
}

// (timestamp, value) pairs, one per output time, ascending, the last output
// of a time winning.
PyObject* verdicts(PyObject* self, PyObject*) {
    return guarded([&] {
        return visit_output(self, [](const auto& output) {
            const auto list = output.verdicts();
            Ref result = Ref::checked(PyList_New(static_cast<Py_ssize_t>(list.size())));
            for (std::size_t i = 0; i < list.size(); ++i) {
                // Each element is owned by a `Ref` until stored, so a failure partway through
                // drops what was already made.
                Ref time = Ref::checked(seconds(list[i].timestamp));
                Ref value = Ref::checked(output_value(list[i].value));
                Ref pair = Ref::checked(PyTuple_New(2));
                PyTuple_SET_ITEM(pair.get(), 0, time.release());
                PyTuple_SET_ITEM(pair.get(), 1, value.release());
                PyList_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), pair.release());
            }
            return result.release();
        });
    });
}

// The `str()` form: the engine's own text for the output.
PyObject* verdict_text(PyObject* self) {
    return guarded([&] {
        return visit_output(self, [](const auto& output) { return new_text(output.to_string()); });
    });
}

// The `repr()` form: the engine's record text, which differs from the `str()` text.
PyObject* record_text(PyObject* self) {
    return guarded([&] {
        return visit_output(
            self, [](const auto& output) { return new_text(kavix::record_text(output)); });
    });
}

// Each deprecated alias maps to the same function as its replacement, so both names always give
// the same answer.
PyMethodDef METHODS[] = {
    {"to_dict", to_dict, METH_NOARGS, "to_dict($self)\n--\n\n"},
    {"has_verdicts", has_verdicts, METH_NOARGS, "has_verdicts($self)\n--\n\n"},
    {"total_raw_outputs", total_raw_outputs, METH_NOARGS, "total_raw_outputs($self)\n--\n\n"},
    {"is_pending", is_pending, METH_NOARGS, "is_pending($self)\n--\n\n"},
    {"has_outputs", has_verdicts, METH_NOARGS,
     "has_outputs($self)\n--\n\nDeprecated: use has_verdicts() instead."},
    {"total_outputs", total_raw_outputs, METH_NOARGS,
     "total_outputs($self)\n--\n\nDeprecated: use total_raw_outputs() instead."},
    {"is_empty", is_pending, METH_NOARGS,
     "is_empty($self)\n--\n\nDeprecated: use is_pending() instead."},
    {"verdicts", verdicts, METH_NOARGS, "verdicts($self)\n--\n\n"},
    {"finalize", verdicts, METH_NOARGS,
     "finalize($self)\n--\n\nDeprecated: use verdicts() instead."},
    {nullptr, nullptr, 0, nullptr},
};

// Read-only properties: no setter is given for any of them.
PyGetSetDef GETSET[] = {
    {"input_signal", input_signal, nullptr,
     "Signal name of the last input step, or `None` for an empty batch.", nullptr},
    {"input_timestamp", input_timestamp, nullptr,
     "Timestamp of the last input step, or `None` for an empty batch.", nullptr},
    {"input_value", input_value, nullptr,
     "Value of the last input step, or `None` for an empty batch.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Built on the first call and shared by every later one.
const ClassSpec& PyMonitorOutput::spec() {
    static const ClassSpec spec{
        .name = "MonitorOutput",
        .methods = METHODS,
        .getset = GETSET,
        .str = verdict_text,
        .repr = record_text,
    };
    return spec;
}

}  // namespace kavix_python
