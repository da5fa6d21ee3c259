/*
 * Implements the Python class `Monitor`. Construction checks every option and builds one of four
 * engine monitors, chosen by semantics and held in the `InnerMonitor` variant. `update` and
 * `update_batch` turn Python input into `Step<double>` records, feed them to that monitor, and
 * wrap what it emits in a new output object. Signal texts are interned through the monitor's
 * `SignalCache`, while `RecentSignalObjects` remembers exact str objects used lately, so a
 * repeated object skips both text extraction and lookup. Feeding, reset and the signal-identifier
 * query take exclusive use of the monitor; the other getters take shared use.
 */
#include "lib/monitor.hpp"

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/duration.hpp"
#include "lib/formula.hpp"
#include "lib/monitor_output.hpp"
#include "lib/variables.hpp"

namespace kavix_python {

using kavix::Algorithm;
using kavix::Duration;
using kavix::Name;
using kavix::Semantics;
using kavix::SignalInterpolation;
using kavix::Step;

// The emptiness check skips the lookup while nothing is cached. On a miss the text is interned and
// an owned copy is cached, so the next call with equal text returns the stored Name.
Name SignalCache::intern(std::string_view text) {
    if (!names_.empty()) {
        if (const auto it = names_.find(text); it != names_.end()) return it->second;
    }
    const Name name = kavix::intern(text);
    names_.emplace(std::string(text), name);
    return name;
}

RecentSignalObjects::~RecentSignalObjects() {
    // Py_XDECREF lets slots that hold no object be passed over.
    for (Entry& entry : entries_) Py_XDECREF(entry.object);
}

// The entries form a ring. With 4 entries and `next_` at 3, slot 3 is overwritten and `next_`
// wraps to 0, so each call replaces the oldest object.
void RecentSignalObjects::remember(PyObject* object, Name name) {
    Entry& slot = entries_[next_];
    next_ = (next_ + 1) % entries_.size();
    PyObject* evicted = std::exchange(slot.object, Py_NewRef(object));
    slot.name = name;
    // The evicted object is released only after the slot holds its new object and name. Any code
    // its release runs therefore sees a consistent ring.
    Py_XDECREF(evicted);
}

namespace {

// Used when the batch argument cannot be iterated at all.
constexpr const char* BATCH_SHAPE =
    "Batch must be a dict of {signal: [(value, timestamp), ..]} or an iterable of (signal, "
    "value, timestamp) tuples";
constexpr const char* DICT_STEP_SHAPE = "Each step must be a (value, timestamp)";
constexpr const char* ITERABLE_STEP_SHAPE =
    "Each step must be a tuple of (signal, value, timestamp)";

// A missing argument and an explicit None both count as not given.
bool given(PyObject* argument) { return argument != nullptr && argument != Py_None; }

// Replaces the pending error by `type` with `message` when it is an ordinary
// one (an Exception). Interrupts, exits and internal errors pass unchanged.
[[noreturn]] void replace_ordinary_error(PyObject* type, const char* message) {
    // KeyboardInterrupt and SystemExit derive from BaseException, not from Exception, so they fail
    // this match and are rethrown as they are.
    if (PyErr_ExceptionMatches(PyExc_Exception)) {
        PyErr_Clear();
        raise(type, message);
    }
    throw_python_error();
}

// Calls `body` with a new reference on each item of `iterator`; errors of the
// iteration pass unchanged.
template <class F>
void for_each_item(PyObject* iterator, F&& body) {
    // The loop ends only at exhaustion or by a throw, whether from the iteration or from `body`.
    for (;;) {
        PyObject* item = nullptr;
        const int status = PyIter_NextItem(iterator, &item);
        if (status < 0) throw_python_error();
        if (status == 0) return;
        // The Ref releases the item after `body` returns and also when `body` throws.
        const Ref held(item);
        body(held.get());
    }
}

// ---------------------------------------------------------------------------
// Construction

constexpr const char* CLASS_DOC =
    "Monitor(formula, semantics=\"DelayedQuantitative\", algorithm=\"Incremental\", "
    "synchronization=None, signal_interpolation=None, variables=None, init_signals=None)\n--\n\n";

// The checked options of a monitor, built for the output type of a semantics.
struct BuildRequest {
    // The fields refer to values owned by `monitor_new`, which outlive each call to `build`.
    const Formula& formula;
    Algorithm algorithm;
    const kavix::Variables& store;
    SignalInterpolation interpolation;
    std::span<const std::pair<Name, double>> initial_values;

    // The monitor as alternative INDEX of `InnerMonitor`; a refused option
    // combination raises ValueError with the builder's message.
    template <std::size_t INDEX, class Y>
    InnerMonitor build(Semantics semantics) const {
        // The formula is cloned, so the engine monitor owns its own tree and the Formula object
        // stays as it was.
        auto builder = kavix::StlMonitor<Y>::builder();
        builder.formula(formula.definition->clone())
            .algorithm(algorithm)
            .variables(store)
            .signal_interpolation(interpolation)
            .semantics(semantics)
            .initialize_signals(initial_values)
            .initialize_signals_to_zero();
        auto built = std::move(builder).build();
        if (!built) raise(PyExc_ValueError, built.error());
        // The caller pairs INDEX with the value type Y; the four calls in `monitor_new` use 0 to
        // 3.
        return InnerMonitor(std::in_place_index<INDEX>, std::move(built).value());
    }
};

// Marking the hash transparent and pairing it with `std::equal_to<>` lets the map be searched by
// string_view without building a std::string. Hashing goes through the engine's `name_hash`.
struct InitSignalHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
        return static_cast<std::size_t>(kavix::name_hash(text));
    }
};
using InitSignals = std::unordered_map<std::string, double, InitSignalHash, std::equal_to<>>;

InitSignals init_signals_argument(PyObject* value) {
    // The PythonError thrown for the wrong type is caught, and `raise_argument_error` is called
    // for init_signals in its place.
    if (!PyDict_Check(value)) {
        try {
            raise_not_instance(value, "dict");
        } catch (const PythonError&) {
            raise_argument_error("init_signals");
        }
    }
    InitSignals signals;
    for_each_dict_item(value, [&](PyObject* key, PyObject* initial) {
        const std::string_view name = text_argument(key, "init_signals");
        const double real = real_argument(initial, "init_signals");
        // A later key with the same text replaces the earlier value.
        signals.insert_or_assign(std::string(name), real);
    });
    return signals;
}

std::optional<std::string_view> optional_text_argument(PyObject* value, const char* param) {
    if (!given(value)) return std::nullopt;
    return text_argument(value, param);
}

// Construction has three stages: convert every argument, check the option texts, then build the
// engine monitor. The Python object is allocated only after all three succeed.
PyObject* monitor_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
    return guarded([&] {
        static constexpr Signature<7> sig{"Monitor.__new__",
                                          {"formula", "semantics", "algorithm", "synchronization",
                                           "signal_interpolation", "variables", "init_signals"},
                                          1};
        const auto a = parse_tuple_dict(sig, args, kwargs);

        // Every argument is converted before any option text is looked at.
        const SharedUse<Formula> formula = class_argument<Formula>(a[0], "formula", "Formula");
        // Only a missing argument takes the default. An explicit None goes to `text_argument` like
        // any other value.
        const std::string_view semantics =
            a[1] != nullptr ? text_argument(a[1], "semantics") : "DelayedQuantitative";
        const std::string_view algorithm =
            a[2] != nullptr ? text_argument(a[2], "algorithm") : "Incremental";
        const std::optional<std::string_view> synchronization =
            optional_text_argument(a[3], "synchronization");
        const std::optional<std::string_view> signal_interpolation =
            optional_text_argument(a[4], "signal_interpolation");
        std::optional<kavix::Variables> shared_store;
        if (given(a[5])) shared_store = variables_argument(a[5], "variables")->variables;
        const InitSignals init_signals =
            given(a[6]) ? init_signals_argument(a[6]) : InitSignals();

        // Options are checked in a fixed order: algorithm, synchronization, signal_interpolation,
        // and semantics last, inside the dispatch below.
        if (algorithm != "Naive" && algorithm != "Incremental") {
            raise(PyExc_ValueError, "Invalid algorithm. Use 'Incremental' or 'Naive'");
        }

        std::string_view interpolation = "ZeroOrderHold";
        if (synchronization) {
            if (*synchronization != "None" && *synchronization != "ZeroOrderHold" &&
                *synchronization != "Linear") {
                raise(PyExc_ValueError,
                      "Invalid synchronization. Use 'ZeroOrderHold', 'Linear', or 'None'");
            }
            // "None" and "ZeroOrderHold" both map to ZeroOrderHold. For example,
            // synchronization='None' warns "synchronization='None' is deprecated; use
            // signal_interpolation='ZeroOrderHold' instead".
            interpolation = *synchronization == "Linear" ? "Linear" : "ZeroOrderHold";
            std::string message = "synchronization='";
            message += *synchronization;
            message += "' is deprecated; use signal_interpolation='";
            message += interpolation;
            message += "' instead";
            // A warning filter can turn the warning into an error, which shows up as -1 and is
            // raised.
            if (PyErr_WarnEx(PyExc_DeprecationWarning, message.c_str(), 1) < 0) {
                throw_python_error();
            }
        }
        // When both options are given, signal_interpolation wins, and the deprecation warning has
        // already been issued. Linear with ZeroOrderHold gives ZeroOrderHold.
        if (signal_interpolation) {
            if (*signal_interpolation != "ZeroOrderHold" && *signal_interpolation != "Linear") {
                raise(PyExc_ValueError,
                      "Invalid signal_interpolation. Use 'ZeroOrderHold' or 'Linear'");
            }
            interpolation = *signal_interpolation;
        }

        // This store goes to the builder and is then moved into the Monitor record, which is what
        // `get_variables` reports.
        kavix::Variables store = shared_store ? *shared_store : kavix::Variables();

        std::vector<std::pair<Name, double>> initial_values;
        initial_values.reserve(init_signals.size());
        // The order of `initial_values` follows the hash map's iteration, not the order of the
        // Python dict.
        for (const auto& [name, value] : init_signals) {
            initial_values.emplace_back(kavix::intern(name), value);
        }

        const BuildRequest request{
            *formula,
            algorithm == "Naive" ? Algorithm::Naive : Algorithm::Incremental,
            store,
            interpolation == "Linear" ? SignalInterpolation::Linear
                                      : SignalInterpolation::ZeroOrderHold,
            initial_values,
        };
        // The optional stays empty only on the branch that raises, so `*inner` below is always
        // filled.
        std::optional<InnerMonitor> inner;
        if (semantics == "DelayedQualitative") {
            inner.emplace(request.build<0, bool>(Semantics::DelayedQualitative));
        } else if (semantics == "EagerQualitative") {
            inner.emplace(request.build<1, bool>(Semantics::EagerQualitative));
        } else if (semantics == "DelayedQuantitative") {
            inner.emplace(request.build<2, double>(Semantics::DelayedQuantitative));
        } else if (semantics == "Rosi") {
            // The Python name "Rosi" selects the robustness-interval semantics, with interval
            // values.
            inner.emplace(
                request.build<3, kavix::RobustnessInterval>(Semantics::RobustnessInterval));
        } else {
            raise(PyExc_ValueError,
                  "Invalid semantics. Use 'DelayedQualitative', 'EagerQualitative', "
                  "'DelayedQuantitative', or 'Rosi'");
        }

        // Allocation comes after every check and build, so a refused option never leaves a
        // half-made object.
        Ref self = Ref::checked(cls->tp_alloc(cls, 0));
        // The semantics and algorithm texts are stored as given. The interpolation text is the
        // resolved one, so synchronization='None' is reported as "ZeroOrderHold".
        PyClass<Monitor>::init(self.get(), Monitor{
                                               std::move(*inner),
                                               std::string(semantics),
                                               std::string(algorithm),
                                               std::string(interpolation),
                                               std::move(store),
                                               SignalCache(),
                                               RecentSignalObjects(),
                                           });
        // The new reference passes to the caller.
        return self.release();
    });
}

// ---------------------------------------------------------------------------
// Feeding

using Exclusive = ExclusiveUse<Monitor>;
using Shared = SharedUse<Monitor>;

// The interned name of a signal given as `object`, whose text is `text`.
Name signal_name(Monitor& monitor, PyObject* object, std::string_view text) {
    const Name name = monitor.signal_cache.intern(text);
    // Only exact str objects are remembered. Any other signal object is converted to text and
    // looked up on each use.
    if (PyUnicode_CheckExact(object)) monitor.recent_signals.remember(object, name);
    return name;
}

Step<double> input_step(Name signal, double value, double timestamp) {
    // Timestamps arrive in seconds as floats and become engine durations here.
    return Step<double>{signal, value, kavix::duration_from_secs_f64(timestamp), Duration::MAX};
}

PyObject* update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] {
        static constexpr Signature<3> sig{"Monitor.update", {"signal", "value", "timestamp"}};
        const auto a = parse_fastcall(sig, args, nargs, kwnames);
        // Exclusive use is taken before the cache, the remembered objects or the engine are
        // touched.
        const Exclusive monitor(self);

        // A signal object seen lately needs neither its text nor a lookup.
        const Name* recent = monitor->recent_signals.find(a[0]);
        const std::optional<Name> known = recent ? std::optional<Name>(*recent) : std::nullopt;
        // The value and timestamp are converted before an unknown signal is interned or
        // remembered, so a call that fails on them leaves both caches unchanged.
        const std::string_view text = known ? std::string_view() : text_argument(a[0], "signal");
        const double value = real_argument(a[1], "value");
        const double timestamp = real_argument(a[2], "timestamp");
        const Name signal = known ? *known : signal_name(*monitor, a[0], text);

        const Step<double> step = input_step(signal, value, timestamp);
        // The visit selects the engine monitor held in the variant. The output type follows its
        // value type, and the inner lambda feeds the single step into the output being built.
        return std::visit(
            [&](auto& inner) {
                return new_monitor_output<typename std::decay_t<decltype(inner)>::Value>(
                    [&](auto& out) { inner.process_step(step, out); });
            },
            monitor->inner);
    });
}

// Gathers the steps of a batch in their collection order, without feeding any.
class BatchCollector {
public:
    // The collector holds references to the monitor and to the caller's vector, and appends steps
    // to it.
    BatchCollector(Monitor& monitor, std::vector<Step<double>>& steps)
        : monitor_(monitor), steps_(steps) {}

    void collect(PyObject* batch) {
        if (PyDict_Check(batch)) {
            for_each_dict_item(batch,
                               [&](PyObject* key, PyObject* pairs) { collect_entry(key, pairs); });
            return;
        }
        // A list or tuple is read by index as its iterator would: the length
        // is read again before each item, and the item is held while it is
        // converted (a conversion may run code that changes the list). An
        // item whose conversion runs no code needs no reference of its own,
        // so its memory is only read.
#ifdef Py_GIL_DISABLED
        // Without the interpreter's lock another thread may replace an item
        // of a list at any time, so each is taken first, by a reference of
        // its own. A tuple does not change.
        if (PyList_CheckExact(batch)) {
            // The length is read again on each pass, so a list shortened by another thread ends
            // the loop rather than being read past its end.
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(batch); ++i) {
                const Ref item(PyList_GetItemRef(batch, i));
                // A null item means the list became shorter between the length check and the read.
                // The error is cleared and the steps gathered so far are kept.
                if (!item) {
                    // Shortened by another thread since its length was read.
                    PyErr_Clear();
                    return;
                }
                if (!collect_plain_triple(item.get())) collect_triple(item.get());
            }
            return;
        }
#endif
        // A dict is recognised with PyDict_Check, so subclasses are included. A list or tuple
        // takes this path only when its type is exact; subclasses go through their iterator.
        if (PyList_CheckExact(batch) || PyTuple_CheckExact(batch)) {
            const bool list = PyList_CheckExact(batch);
            // `Py_SIZE` is read again before each item because conversion code in `collect_triple`
            // may shorten the list. A tuple's size never changes.
            for (Py_ssize_t i = 0; i < Py_SIZE(batch); ++i) {
                PyObject* item = list ? PyList_GET_ITEM(batch, i) : PyTuple_GET_ITEM(batch, i);
                if (collect_plain_triple(item)) continue;
                // The extra reference keeps the item alive even if a conversion removes it from
                // the list.
                const Ref held(Py_NewRef(item));
                collect_triple(held.get());
            }
            return;
        }
        const Ref iterator(PyObject_GetIter(batch));
        // A batch that cannot be iterated becomes ValueError with the shape message, unless its
        // error is an interrupt or exit.
        if (!iterator) replace_ordinary_error(PyExc_ValueError, BATCH_SHAPE);
        for_each_item(iterator.get(), [&](PyObject* item) { collect_triple(item); });
    }

private:
    // {signal: [(value, timestamp), ...]}
    void collect_entry(PyObject* key, PyObject* pairs) {
        const Name signal = dictionary_signal(key);
        // Here a failure from `PyObject_GetIter` passes unchanged instead of being replaced by a
        // ValueError.
        const Ref iterator = Ref::checked(PyObject_GetIter(pairs));
        for_each_item(iterator.get(), [&](PyObject* item) {
            // Tuple subclasses are accepted, but each must hold exactly two items.
            if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
                raise(PyExc_ValueError, DICT_STEP_SHAPE);
            }
            const double value = real_value(PyTuple_GET_ITEM(item, 0));
            const double timestamp = real_value(PyTuple_GET_ITEM(item, 1));
            steps_.push_back(input_step(signal, value, timestamp));
        });
    }

    // A tuple (signal, value, timestamp) with a signal object seen lately and
    // two floats, collected without running any code; false for any other
    // item, which is left to collect_triple.
    bool collect_plain_triple(PyObject* item) {
        // Three conditions make the fast path: an exact tuple, two exact floats, and a remembered
        // signal object. `("x", 1.0, 0.5)`, once "x" is remembered, is collected here; `("x", 1,
        // 0.5)` falls back because 1 is an int.
        if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) != 3) return false;
        PyObject* value = PyTuple_GET_ITEM(item, 1);
        PyObject* timestamp = PyTuple_GET_ITEM(item, 2);
        if (!PyFloat_CheckExact(value) || !PyFloat_CheckExact(timestamp)) return false;
        const Name* recent = monitor_.recent_signals.find(PyTuple_GET_ITEM(item, 0));
        if (recent == nullptr) return false;
        steps_.push_back(
            input_step(*recent, PyFloat_AS_DOUBLE(value), PyFloat_AS_DOUBLE(timestamp)));
        return true;
    }

    // (signal, value, timestamp)
    void collect_triple(PyObject* item) {
        // Tuple subclasses pass this check.
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 3) {
            raise(PyExc_ValueError, ITERABLE_STEP_SHAPE);
        }
        PyObject* signal_object = PyTuple_GET_ITEM(item, 0);
        const Name* recent = monitor_.recent_signals.find(signal_object);
        // Unlike `update`, the signal is interned and remembered before the value and timestamp
        // are converted. A triple that then fails still leaves its name cached.
        const Name signal =
            recent ? *recent : signal_name(monitor_, signal_object, text_value(signal_object));
        const double value = real_value(PyTuple_GET_ITEM(item, 1));
        const double timestamp = real_value(PyTuple_GET_ITEM(item, 2));
        steps_.push_back(input_step(signal, value, timestamp));
    }

    Name dictionary_signal(PyObject* key) {
        // A remembered key skips the type check and the UTF-8 conversion.
        if (const Name* recent = monitor_.recent_signals.find(key)) return *recent;
        if (!PyUnicode_Check(key)) raise(PyExc_ValueError, "Signal names must be strings");
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(key, &size);
        // UTF-8 conversion fails for a str holding lone surrogates. That ordinary error is
        // replaced by the same ValueError.
        if (data == nullptr) {
            replace_ordinary_error(PyExc_ValueError, "Signal names must be strings");
        }
        return signal_name(monitor_, key, {data, static_cast<std::size_t>(size)});
    }

    Monitor& monitor_;
    std::vector<Step<double>>& steps_;
};

PyObject* update_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
    return guarded([&] {
        static constexpr Signature<1> sig{"Monitor.update_batch", {"steps"}};
        const auto a = parse_fastcall(sig, args, nargs, kwnames);
        const Exclusive monitor(self);

        // A failure while collecting leaves the engine untouched.
        std::vector<Step<double>> steps;
        // Only an exact list or tuple is reserved for, using its current length; any other batch
        // grows the vector as it fills.
        if (PyList_CheckExact(a[0])) {
            steps.reserve(static_cast<std::size_t>(PyList_GET_SIZE(a[0])));
        } else if (PyTuple_CheckExact(a[0])) {
            steps.reserve(static_cast<std::size_t>(PyTuple_GET_SIZE(a[0])));
        }
        // Every step is collected and converted before any is fed. A failure anywhere in the batch
        // therefore raises before the engine sees a single step.
        BatchCollector(*monitor, steps).collect(a[0]);
        return std::visit(
            [&](auto& inner) {
                return new_monitor_output<typename std::decay_t<decltype(inner)>::Value>(
                    [&](auto& out) { inner.update_batch(steps, out); });
            },
            monitor->inner);
    });
}

PyObject* reset(PyObject* self, PyObject*) {
    return guarded([&] {
        const Exclusive monitor(self);
        // Only the engine monitor is reset. The stored texts, the variable store and the signal
        // caches are kept.
        std::visit([](auto& inner) { inner.reset(); }, monitor->inner);
        return new_none();
    });
}

// ---------------------------------------------------------------------------
// Getters and texts

// Exclusive: asking the operator tree for its names may extend the routing
// sets of its binary nodes.
PyObject* get_signal_identifiers(PyObject* self, PyObject*) {
    return guarded([&] {
        const Exclusive monitor(self);
        const kavix::NameSet names =
            std::visit([](auto& inner) { return inner.get_signal_identifiers(); }, monitor->inner);
        // Each text is added to a new Python set. The local Ref drops its own reference once the
        // set holds one.
        Ref set = Ref::checked(PySet_New(nullptr));
        for (const Name name : names) {
            const Ref text(new_text(name.view()));
            if (PySet_Add(set.get(), text.get()) < 0) throw_python_error();
        }
        return set.release();
    });
}

PyObject* get_variables(PyObject* self, PyObject*) {
    return guarded([&] {
        const Shared monitor(self);
        // The returned object is made from the store kept in the Monitor record.
        return new_variables_object(monitor->variables);
    });
}

PyObject* get_specification(PyObject* self, PyObject*) {
    return guarded([&] {
        const Shared monitor(self);
        return new_text(
            std::visit([](const auto& inner) { return inner.specification(); }, monitor->inner));
    });
}

PyObject* get_algorithm(PyObject* self, PyObject*) {
    // These getters return the option texts stored at construction.
    return guarded([&] { return new_text(Shared(self)->algorithm_text); });
}

PyObject* get_semantics(PyObject* self, PyObject*) {
    return guarded([&] { return new_text(Shared(self)->semantics_text); });
}

PyObject* get_signal_interpolation(PyObject* self, PyObject*) {
    return guarded([&] { return new_text(Shared(self)->interpolation_text); });
}

PyObject* get_synchronization_strategy(PyObject* self, PyObject*) {
    return guarded([&] {
        const Shared monitor(self);
        // The warning is issued before the text is read. A filter that turns it into an error
        // raises here.
        if (PyErr_WarnEx(PyExc_DeprecationWarning,
                         "get_synchronization_strategy() is deprecated; use "
                         "get_signal_interpolation()",
                         1) < 0) {
            throw_python_error();
        }
        // The resolved interpolation is returned, never "None".
        return new_text(monitor->interpolation_text);
    });
}

PyObject* get_temporal_depth(PyObject* self, PyObject*) {
    return guarded([&] {
        const Shared monitor(self);
        const Duration depth =
            std::visit([](const auto& inner) { return inner.get_max_lookahead(); }, monitor->inner);
        // The engine's maximum lookahead, converted to seconds as a float.
        return new_float(kavix::as_secs_f64(depth));
    });
}

// Serves as `__str__` and returns the engine monitor's own configuration text.
PyObject* configuration_text(PyObject* self) {
    return guarded([&] {
        const Shared monitor(self);
        return new_text(
            std::visit([](const auto& inner) { return inner.to_string(); }, monitor->inner));
    });
}

// Serves as `__repr__`, for example "Monitor(semantics='DelayedQuantitative',
// algorithm='Incremental', signal_interpolation='ZeroOrderHold')".
PyObject* summary_text(PyObject* self) {
    return guarded([&] {
        const Shared monitor(self);
        std::string text = "Monitor(semantics='";
        text += monitor->semantics_text;
        text += "', algorithm='";
        text += monitor->algorithm_text;
        text += "', signal_interpolation='";
        text += monitor->interpolation_text;
        text += "')";
        return new_text(text);
    });
}

// Only `update` and `update_batch` take arguments. The other methods are METH_NOARGS, and their
// second parameter is unused.
constexpr int WITH_ARGUMENTS = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef METHODS[] = {
    {"update", fastcall_method(update), WITH_ARGUMENTS,
     "update($self, signal, value, timestamp)\n--\n\n"},
    {"update_batch", fastcall_method(update_batch), WITH_ARGUMENTS,
     "update_batch($self, steps)\n--\n\n"},
    {"reset", reset, METH_NOARGS,
     "reset($self)\n--\n\n"
     "Resets the monitor to its initial state, clearing all internal caches and\n"
     "evaluation buffers. The formula, semantics, algorithm, signal\n"
     "interpolation, and variables are preserved.\n"
     "\n"
     "Use this to reuse a monitor across multiple independent traces without\n"
     "rebuilding it from scratch.\n"
     "\n"
     "Example:\n"
     "    >>> monitor = Monitor(formula)\n"
     "    >>> for signal, value, ts in trace_1:\n"
     "    ...     monitor.update(signal, value, ts)\n"
     "    >>> monitor.reset()\n"
     "    >>> for signal, value, ts in trace_2:\n"
     "    ...     monitor.update(signal, value, ts)"},
    {"get_signal_identifiers", get_signal_identifiers, METH_NOARGS,
     "get_signal_identifiers($self)\n--\n\n"},
    {"get_variables", get_variables, METH_NOARGS, "get_variables($self)\n--\n\n"},
    {"get_specification", get_specification, METH_NOARGS, "get_specification($self)\n--\n\n"},
    {"get_algorithm", get_algorithm, METH_NOARGS, "get_algorithm($self)\n--\n\n"},
    {"get_semantics", get_semantics, METH_NOARGS, "get_semantics($self)\n--\n\n"},
    {"get_synchronization_strategy", get_synchronization_strategy, METH_NOARGS,
     "get_synchronization_strategy($self)\n--\n\n"
     "Deprecated alias for [`Monitor::get_signal_interpolation`].\n"
     "\n"
     "Reports the interpolation in force, so it answers \"ZeroOrderHold\" or \"Linear\" and\n"
     "never \"None\", whichever spelling the monitor was built with."},
    {"get_signal_interpolation", get_signal_interpolation, METH_NOARGS,
     "get_signal_interpolation($self)\n--\n\n"},
    {"get_temporal_depth", get_temporal_depth, METH_NOARGS, "get_temporal_depth($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// `monitor_new` serves as the constructor. The description is built once, on the first call.
const ClassSpec& Monitor::spec() {
    static const ClassSpec spec{
        .name = "Monitor",
        .doc = CLASS_DOC,
        .methods = METHODS,
        .new_object = monitor_new,
        .str = configuration_text,
        .repr = summary_text,
    };
    return spec;
}

}  // namespace kavix_python
