"""Feeding a Monitor: update and its conversions, both batch shapes and their
messages, reset, exclusive and shared use, and thread binding."""

import gc
import math
import random
import sys
import warnings

import pytest

from kavix_python import Monitor, parse_formula

from conftest import RELEASES_RETURN_TO_THE_CREATING_THREAD, internal_error_type, run_in_thread

X_ABOVE = parse_formula("x > 0.5")
WINDOW = parse_formula("G[0, 1](x > 0.5)")
X_AND_Y = parse_formula("(x > 0) && (y < 2)")

NEGATIVE = "cannot convert float seconds to Duration: value is negative"
TOO_BIG = "cannot convert float seconds to Duration: value is either too big or NaN"
BATCH_SHAPE = (
    "Batch must be a dict of {signal: [(value, timestamp), ..]} or an iterable of "
    "(signal, value, timestamp) tuples"
)
TRIPLE_SHAPE = "Each step must be a tuple of (signal, value, timestamp)"
PAIR_SHAPE = "Each step must be a (value, timestamp)"


def released(output):
    """(signal, timestamp, value) of each step an output's call released."""
    return [(e["sync_step_signal"], e["sync_step_timestamp"], e["sync_step_value"]) for e in output.to_dict()["evaluations"]]


class Number:
    """A number whose float conversion runs `action` first."""

    def __init__(self, value, action=lambda: None):
        self.value = value
        self.action = action

    def __float__(self):
        self.action()
        return self.value


# --- update --------------------------------------------------------------------


@pytest.mark.parametrize(
    "value, timestamp, expected",
    [
        (1, 2, (1.0, 2.0)),
        (True, 0, (1.0, 0.0)),
        (Number(0.75), Number(1.5), (0.75, 1.5)),
        (1.0, -0.0, (1.0, 0.0)),
        (1.0, 4e-10, (1.0, 0.0)),
        # Exactly half-way between two nanoseconds goes to the even one.
        (1.0, 1 / 1024, (1.0, 976562e-9)),
        (1.0, 3 / 1024, (1.0, 2929688e-9)),
    ],
)
def test_update_converts_value_and_timestamp(value, timestamp, expected):
    output = Monitor(X_ABOVE).update("x", value, timestamp)
    assert (output.input_value, output.input_timestamp) == expected
    assert type(output.input_value) is float


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((1, 1.0, 0.0), TypeError, "argument 'signal': 'int' object is not an instance of 'str'"),
        # The signal is converted first, before the timestamp.
        ((None, 1.0, -1.0), TypeError, "argument 'signal': 'None' is not an instance of 'str'"),
        (("x", "1", 0.0), TypeError, "argument 'value': must be real number, not str"),
        (("x", 1.0, None), TypeError, "argument 'timestamp': must be real number, not NoneType"),
        (("x", 10**400, 0.0), OverflowError, "int too large to convert to float"),
        ((), TypeError, "Monitor.update() missing 3 required positional arguments: 'signal', 'value', and 'timestamp'"),
        (("x", 1.0, 0.0, 1), TypeError, "Monitor.update() takes 3 positional arguments but 4 were given"),
    ],
)
def test_update_argument_errors(args, error, message):
    monitor = Monitor(X_ABOVE)
    with pytest.raises(error) as caught:
        monitor.update(*args)
    assert type(caught.value) is error and str(caught.value) == message
    assert released(monitor.update("x", 1.0, 0.0)) == [("x", 0.0, 1.0)]


def test_update_by_keyword():
    output = Monitor(X_ABOVE).update(timestamp=1.0, value=2.0, signal="x")
    assert (output.input_signal, output.input_value, output.input_timestamp) == ("x", 2.0, 1.0)


def test_signal_names_are_matched_by_text():
    class Name(str):
        pass

    monitor = Monitor(X_AND_Y, semantics="DelayedQualitative")
    built = "".join(["x"])  # a second str object with the same text
    assert released(monitor.update("x", 1.0, 0.0)) == [("x", 0.0, 1.0)]
    assert released(monitor.update(built, 1.0, 1.0)) == [("y", 0.0, 0.0), ("x", 1.0, 1.0)]
    assert released(monitor.update(Name("y"), 5.0, 2.0)) == [("y", 2.0, 5.0)]
    assert monitor.update("y", 1.0, 2.0).is_pending()  # same time as the Name("y") sample
    with pytest.raises(UnicodeEncodeError):
        monitor.update("x\ud800", 1.0, 3.0)


@pytest.mark.parametrize(
    "timestamp, message",
    [(-1e-9, NEGATIVE), (-math.inf, NEGATIVE), (math.nan, TOO_BIG), (math.inf, TOO_BIG), (2.0**64, TOO_BIG)],
)
def test_unconvertible_timestamps_are_internal_faults_that_change_nothing(timestamp, message, capfd):
    monitor = Monitor(WINDOW)
    with pytest.raises(internal_error_type()) as caught:
        monitor.update("x", 1.0, timestamp)
    assert str(caught.value) == message
    assert message in capfd.readouterr().err
    # The start time was not taken from the failed call.
    assert released(monitor.update("x", 1.0, 0.5)) == [("x", 0.5, 1.0)]


def test_out_of_order_sample_is_dropped_with_a_warning_line(capfd):
    monitor = Monitor(X_ABOVE)
    monitor.update("x", 1.0, 1.5)
    output = monitor.update("x", 2.0, 1.5)
    assert (output.input_signal, output.input_value, output.input_timestamp) == ("x", 2.0, 1.5)
    assert output.is_pending() and output.to_dict()["evaluations"] == []
    assert capfd.readouterr().err == (
        "Warning: Ignoring step for signal 'x' at 1.5s. Timestamp must be strictly increasing (last: 1.5s).\n"
    )


@pytest.mark.parametrize("semantics", ["DelayedQualitative", "EagerQualitative", "DelayedQuantitative", "Rosi"])
@pytest.mark.parametrize(
    "text, before, released_by_z",
    [
        ("G[0, 1](x > 0.5)", [("x", 2.0, 0.0), ("x", 0.25, 0.5)], [("z", 0.75, -5.0)]),
        ("(x > 0) && (y < 2)", [("x", 2.0, 0.0), ("y", 1.0, 0.0), ("x", -1.0, 0.5)], [("z", 0.75, -5.0)]),
        # The first sample after time 0 brings in the initial values before it.
        ("(x > 0) && (y < 2)", [("x", 2.0, 0.0)], [("y", 0.0, 0.0), ("z", 0.75, -5.0)]),
        ("(x > 0) && (y < 2)", [], [("x", 0.0, 0.0), ("y", 0.0, 0.0), ("z", 0.75, -5.0)]),
    ],
    ids=["one signal", "two signals", "two signals, y not fed", "two signals, none fed"],
)
def test_a_sample_of_a_signal_the_formula_does_not_read_is_an_evaluation_without_outputs(
    text, before, released_by_z, semantics
):
    formula = parse_formula(text)
    after = [("x", 3.0, 1.0), ("x", 0.0, 2.5)]
    given = {}  # the last value given for each time, by the monitor fed z too
    history = []  # every (time, value) it gave, in order

    def take(output):
        for evaluation in output.to_dict()["evaluations"]:
            pairs = [(o["timestamp"], o["value"]) for o in evaluation["outputs"]]
            if evaluation["sync_step_signal"] == "z":
                if semantics == "Rosi":
                    # Only intervals it gave before, unchanged.
                    assert all(time in given and given[time] == value for time, value in pairs)
                else:
                    assert pairs == []
            given.update(pairs)
            history.extend(pairs)

    fed = Monitor(formula, semantics=semantics)
    for step in before:
        take(fed.update(*step))
    output = fed.update("z", -5.0, 0.75)
    assert released(output) == released_by_z
    take(output)
    output = fed.update_batch([("z", 1.0, 0.8), ("z", 2.0, 0.9)])
    assert released(output) == [("z", 0.8, 1.0), ("z", 0.9, 2.0)]
    take(output)
    for step in after:
        take(fed.update(*step))

    # The same samples without z give the same verdicts.
    unfed = Monitor(formula, semantics=semantics)
    unfed_history = [pair for step in before + after for pair in unfed.update(*step).verdicts()]
    if semantics == "Rosi":
        assert given == dict(unfed_history)
    else:
        assert history == unfed_history


def test_a_missing_variable_stops_the_call_and_the_monitor_stays_usable(capfd):
    from kavix_python import Formula

    monitor = Monitor(Formula.gt_var("x", "limit"), semantics="DelayedQualitative")
    with pytest.raises(internal_error_type()) as caught:
        monitor.update("x", 1.0, 0.0)
    assert str(caught.value) == "Variable 'limit' not found in context"
    capfd.readouterr()
    monitor.get_variables().set("limit", 0.0)
    assert monitor.update("x", 1.0, 1.0).verdicts() == [(1.0, True)]


@pytest.mark.parametrize(
    "variable",
    ["x\x00y", "\x00", "limit\x00", "\x00\x00tail", "%s%n%x", "line\nbreak", "\x1b[31mred", "é\x00ü", "\U0001f600\x00\x7f"],
    ids=["inner NUL", "only NUL", "trailing NUL", "leading NULs", "format codes", "newline", "escape", "accents", "emoji and DEL"],
)
@pytest.mark.parametrize("feed", ["update", "update_batch"])
def test_internal_fault_messages_keep_every_byte_in_the_error_and_the_report(variable, feed, capfd):
    from kavix_python import Formula

    monitor = Monitor(Formula.gt_var("y", variable), semantics="DelayedQualitative")
    error_type = internal_error_type()
    capfd.readouterr()
    with pytest.raises(error_type) as caught:
        if feed == "update":
            monitor.update("y", 1.0, 0.0)
        else:
            monitor.update_batch([("y", 1.0, 0.0)])
    message = f"Variable '{variable}' not found in context"
    assert str(caught.value) == message
    assert capfd.readouterr().err == f"kavix_python: internal error: {message}\n"


# --- update_batch --------------------------------------------------------------

TRIPLES = [("x", 1.0, 0.0), ("y", 3.0, 0.5), ("x", -1.0, 1.0)]


@pytest.mark.parametrize(
    "batch",
    [
        TRIPLES,
        tuple(TRIPLES),
        (step for step in TRIPLES),
        iter(TRIPLES),
        {"x": [(1.0, 0.0), (-1.0, 1.0)], "y": [(3.0, 0.5)]},
        {"x": ((1.0, 0.0), (-1.0, 1.0)), "y": iter([(3.0, 0.5)])},
    ],
    ids=["list", "tuple", "generator", "iterator", "dict of lists", "dict of other iterables"],
)
def test_batch_shapes_give_the_same_steps_in_time_order(batch):
    output = Monitor(X_AND_Y, semantics="DelayedQualitative").update_batch(batch)
    # Initial values first, then the steps sorted by time.
    assert released(output) == [("x", 0.0, 1.0), ("y", 0.0, 0.0), ("y", 0.5, 3.0), ("x", 1.0, -1.0)]
    assert (output.input_signal, output.input_value, output.input_timestamp) == ("x", -1.0, 1.0)
    # x at 1 waits for y to be known there.
    assert output.verdicts() == [(0.0, True), (0.5, False)]


def test_batch_sort_is_stable_and_the_last_step_is_the_input(capfd):
    monitor = Monitor(X_ABOVE)
    output = monitor.update_batch([("x", 1.0, 2.0), ("x", 2.0, 1.0), ("x", 3.0, 3.0), ("x", 4.0, 3.0)])
    assert released(output) == [("x", 1.0, 2.0), ("x", 2.0, 1.0), ("x", 3.0, 3.0)]
    assert (output.input_value, output.input_timestamp) == (4.0, 3.0)
    assert "Ignoring step for signal 'x' at 3s" in capfd.readouterr().err


def test_dictionary_steps_of_equal_time_keep_key_order():
    output = Monitor(X_AND_Y).update_batch({"y": [(1.0, 2.0)], "x": [(1.0, 2.0)]})
    assert released(output)[2:] == [("y", 2.0, 1.0), ("x", 2.0, 1.0)]
    assert output.input_signal == "x"


@pytest.mark.parametrize("batch", [{}, [], (), iter([])])
def test_empty_batch_changes_nothing(batch):
    monitor = Monitor(WINDOW)
    output = monitor.update_batch(batch)
    assert output.input_signal is None and output.is_pending()
    assert repr(output) == "MonitorOutput { input: None, evaluations: [] }"
    # The start time is still unset: the next sample sets it.
    assert released(monitor.update("x", 1.0, 7.0)) == [("x", 7.0, 1.0)]


class Iterable:
    """An object whose __iter__ raises `error`."""

    def __init__(self, error):
        self.error = error

    def __iter__(self):
        raise self.error


@pytest.mark.parametrize(
    "batch, error, message",
    [
        (5, ValueError, BATCH_SHAPE),
        (None, ValueError, BATCH_SHAPE),
        (Iterable(RuntimeError("boom")), ValueError, BATCH_SHAPE),
        ("xyz", ValueError, TRIPLE_SHAPE),
        ([["x", 1.0, 0.0]], ValueError, TRIPLE_SHAPE),
        ([("x", 1.0)], ValueError, TRIPLE_SHAPE),
        ([("x", 1.0, 0.0, 0.0)], ValueError, TRIPLE_SHAPE),
        ({"x": [(1.0, 0.0, 0.0)]}, ValueError, PAIR_SHAPE),
        ({"x": [[1.0, 0.0]]}, ValueError, PAIR_SHAPE),
        ({1: [(1.0, 0.0)]}, ValueError, "Signal names must be strings"),
        ({b"x": [(1.0, 0.0)]}, ValueError, "Signal names must be strings"),
        ({"x\ud800": [(1.0, 0.0)]}, ValueError, "Signal names must be strings"),
        ({"x": 1.0}, TypeError, "'float' object is not iterable"),
        # Values inside a batch are not arguments: their errors carry no prefix.
        ([(1, 1.0, 0.0)], TypeError, "'int' object is not an instance of 'str'"),
        ([("x", "1", 0.0)], TypeError, "must be real number, not str"),
        ({"x": [(1.0, None)]}, TypeError, "must be real number, not NoneType"),
        ([("x", 1.0, 10**400)], OverflowError, "int too large to convert to float"),
        (({"x": 1}[k] for k in ["y"]), KeyError, "'y'"),
    ],
)
def test_batch_errors(batch, error, message):
    monitor = Monitor(X_ABOVE)
    with pytest.raises(error) as caught:
        monitor.update_batch(batch)
    assert type(caught.value) is error and str(caught.value) == message


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3)])
def test_batch_that_cannot_be_iterated_passes_interrupts_unchanged(error):
    with pytest.raises(type(error)) as caught:
        Monitor(X_ABOVE).update_batch(Iterable(error))
    assert caught.value is error


def test_batch_that_cannot_be_iterated_passes_internal_errors_unchanged(capfd):
    other = Monitor(X_ABOVE)

    class Faulting:
        def __iter__(self):
            other.update("x", 1.0, -1.0)

    with pytest.raises(internal_error_type()) as caught:
        Monitor(X_ABOVE).update_batch(Faulting())
    assert str(caught.value) == NEGATIVE
    capfd.readouterr()


@pytest.mark.parametrize(
    "batch, message",
    [
        ([("x", 1.0, 0.0), ("x", 2.0, 1.0), ("x", 3.0, -1.0)], NEGATIVE),
        ({"x": [(1.0, 0.0), (2.0, math.nan)]}, TOO_BIG),
        ((step for step in [("x", 1.0, 0.0), ("x", 2.0, 1.0), ("x", 3.0, -math.inf)]), NEGATIVE),
    ],
)
def test_failing_batch_feeds_nothing(batch, message, capfd):
    monitor = Monitor(WINDOW)
    with pytest.raises(internal_error_type()) as caught:
        monitor.update_batch(batch)
    assert str(caught.value) == message
    capfd.readouterr()
    # Nothing reached the engine: no start time and no times seen.
    assert released(monitor.update("x", 5.0, 0.0)) == [("x", 0.0, 5.0)]


def test_batch_dictionary_changed_while_read_is_an_internal_fault(capfd):
    fault = internal_error_type()
    capfd.readouterr()
    grown = {"x": None}

    def grow():
        grown["y"] = []
        yield (1.0, 0.0)

    grown["x"] = grow()
    swapped = {"x": None, "y": [(1.0, 0.5)]}

    def swap():
        # Same size, but the reading goes on to a third entry.
        del swapped["x"]
        swapped["z"] = [(1.0, 0.7)]
        yield (1.0, 0.0)

    swapped["x"] = swap()
    for batch, message in [
        (grown, "dictionary changed size during iteration"),
        (swapped, "dictionary keys changed during iteration"),
    ]:
        monitor = Monitor(X_AND_Y)
        with pytest.raises(fault) as caught:
            monitor.update_batch(batch)
        assert str(caught.value) == message
        assert capfd.readouterr().err == f"kavix_python: internal error: {message}\n"
        # Nothing was fed: the monitor still starts with its initial values.
        assert released(monitor.update("x", 1.0, 0.25))[:2] == [("x", 0.0, 0.0), ("y", 0.0, 0.0)]


class ChangingSamples:
    """The samples of one signal; reading them first runs `change(batch)`."""

    def __init__(self, batch, change, samples):
        self.batch, self.change, self.samples = batch, change, samples

    def __iter__(self):
        self.change(self.batch)
        return iter(self.samples)


def remove_y_add_z(batch):
    del batch["y"]
    batch["z"] = [(1.0, 0.75)]


def replace_y(batch):
    batch["y"] = [(1.0, 0.8)]


def remove_and_add_x_again(batch):
    # In a table as full as the dict's, the insertion rebuilds it.
    del batch["x"]
    batch["x"] = [(1.0, 2.0)]


@pytest.mark.parametrize(
    "signals, change, read",
    [
        (["x", "y"], remove_y_add_z, [("x", 0.25), ("z", 0.75)]),
        (["x", "y"], replace_y, [("x", 0.25), ("y", 0.8)]),
        # The rebuilt table has lost x's place: a is skipped and x read twice.
        (["x", "a", "b", "c", "d"], remove_and_add_x_again, [("x", 0.25), ("b", 0.5), ("c", 0.5), ("d", 0.5), ("x", 2.0)]),
    ],
)
def test_batch_dictionary_changed_keeping_its_size_is_read_as_a_for_loop_reads_it(signals, change, read):
    def batch_and_reading():
        batch = {signal: [(1.0, 0.5)] for signal in signals}
        batch["x"] = ChangingSamples(batch, change, [(1.0, 0.25)])
        return batch

    twin = batch_and_reading()
    by_loop = [(signal, timestamp) for signal in twin for _, timestamp in twin[signal]]
    assert by_loop == read
    output = Monitor(X_ABOVE).update_batch(batch_and_reading())
    assert [(signal, timestamp) for signal, timestamp, _ in released(output)] == sorted(read, key=lambda s: s[1])


def test_fault_in_the_engine_keeps_the_steps_before_it(capfd):
    from kavix_python import Formula

    monitor = Monitor(Formula.gt_var("x", "limit"), semantics="DelayedQualitative")
    store = monitor.get_variables()

    def remove_limit():
        store.remove("limit")

    store.set("limit", 0.0)
    # The steps are all collected before any is fed, so the removal happens
    # first and the first fed step faults.
    with pytest.raises(internal_error_type()):
        monitor.update_batch([("x", 1.0, 0.0), ("x", Number(1.0, remove_limit), 1.0)])
    capfd.readouterr()
    store.set("limit", 0.0)
    # The step at 0 was consumed by the failed call; the one at 1 was not fed.
    assert monitor.update("x", 1.0, 0.0).is_pending()
    assert monitor.update("x", 1.0, 1.0).verdicts() == [(1.0, True)]
    capfd.readouterr()


# --- reset ---------------------------------------------------------------------


def test_reset_restarts_the_trace():
    monitor = Monitor(WINDOW)
    first = [monitor.update("x", v, t).to_dict() for v, t in [(1.0, 3.0), (0.0, 4.0), (2.0, 5.5)]]
    assert monitor.reset() is None
    again = [monitor.update("x", v, t).to_dict() for v, t in [(1.0, 3.0), (0.0, 4.0), (2.0, 5.5)]]
    assert again == first
    monitor.reset()
    # An earlier time than any seen before is accepted after a reset.
    assert released(monitor.update("x", 1.0, 0.5)) == [("x", 0.5, 1.0)]


def test_reset_injects_the_initial_values_again():
    monitor = Monitor(X_AND_Y, init_signals={"y": 1.0})
    expected = [("x", 0.0, 0.0), ("y", 0.0, 1.0), ("x", 2.0, 3.0)]
    assert released(monitor.update("x", 3.0, 2.0)) == expected
    monitor.reset()
    assert released(monitor.update("x", 3.0, 2.0)) == expected


# --- update_batch and update agree -------------------------------------------

FORMULAS = [
    "G[0, 5](x > 0.5)",
    "F[0, 10]((x > 0) && (y < 2))",
    "(x > 0) U[0, 5] (y > 0)",
    "!(x > 1) -> F[1, 2](y < 0.5)",
]


@pytest.mark.parametrize("semantics", ["DelayedQualitative", "EagerQualitative", "DelayedQuantitative", "Rosi"])
@pytest.mark.parametrize("text", FORMULAS)
def test_batch_and_single_updates_give_the_same_outputs(text, semantics):
    rng = random.Random(7)
    trace = []
    for i in range(300):
        trace.append(("x", rng.uniform(-1, 3), i * 0.25))
        if rng.random() < 0.7:
            trace.append(("y", rng.uniform(-1, 3), i * 0.25 + 0.125))
    formula = parse_formula(text)
    one_by_one = Monitor(formula, semantics=semantics)
    evaluations = []
    for step in trace:
        evaluations.extend(one_by_one.update(*step).to_dict()["evaluations"])
    batched = Monitor(formula, semantics=semantics).update_batch(list(reversed(trace)))
    assert batched.to_dict()["evaluations"] == evaluations
    assert batched.total_raw_outputs() == sum(len(e["outputs"]) for e in evaluations) > 0


# --- exclusive and shared use --------------------------------------------------


def nested_error(call):
    """What `call()` raised inside the outer call, which must succeed."""
    seen = []

    def action():
        try:
            call()
        except RuntimeError as error:
            seen.append(str(error))

    return seen, action


@pytest.mark.parametrize(
    "inner, message",
    [
        (lambda m: m.update("x", 1.0, 9.0), "Already borrowed"),
        (lambda m: m.update_batch([]), "Already borrowed"),
        (lambda m: m.reset(), "Already borrowed"),
        (lambda m: m.get_signal_identifiers(), "Already borrowed"),
        (lambda m: m.get_semantics(), "Already mutably borrowed"),
        (lambda m: m.get_variables(), "Already mutably borrowed"),
        (lambda m: str(m), "Already mutably borrowed"),
        (lambda m: repr(m), "Already mutably borrowed"),
        (lambda m: m.get_temporal_depth(), "Already mutably borrowed"),
    ],
)
def test_calls_from_inside_an_update_are_refused(inner, message):
    monitor = Monitor(X_ABOVE)
    seen, action = nested_error(lambda: inner(monitor))
    monitor.update("x", Number(1.0, action), 0.0)
    seen_batch, action_batch = nested_error(lambda: inner(monitor))

    def steps():
        action_batch()
        yield ("x", 1.0, 1.0)

    monitor.update_batch(steps())
    assert seen == [message] and seen_batch == [message]
    # Both calls released the monitor.
    assert monitor.get_semantics() == "DelayedQuantitative"


def test_shared_calls_may_nest_but_exclusive_ones_may_not():
    monitor = Monitor(X_ABOVE)
    nested = []

    def handler(message, category, filename, lineno, file=None, line=None):
        nested.append(monitor.get_algorithm())
        try:
            monitor.update("x", 1.0, 0.0)
        except RuntimeError as error:
            nested.append(str(error))

    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = handler
        assert monitor.get_synchronization_strategy() == "ZeroOrderHold"
    assert nested == ["Incremental", "Already borrowed"]


def test_a_borrow_error_is_released_with_the_failing_call():
    monitor = Monitor(X_ABOVE)

    def fail():
        raise ValueError("conversion failed")

    with pytest.raises(ValueError, match="conversion failed"):
        monitor.update("x", Number(1.0, fail), 0.0)
    assert released(monitor.update("x", 1.0, 0.0)) == [("x", 0.0, 1.0)]


# --- threads -------------------------------------------------------------------


@pytest.mark.parametrize(
    "call",
    [
        lambda m: m.update("x", 1.0, 0.0),
        lambda m: m.update_batch([]),
        # The thread is checked before the batch is looked at.
        lambda m: m.update_batch(5),
        lambda m: m.reset(),
        lambda m: m.get_signal_identifiers(),
        lambda m: m.get_semantics(),
        lambda m: m.get_synchronization_strategy(),
        str,
        repr,
    ],
)
def test_a_call_from_another_thread_is_refused(call, capfd):
    monitor = Monitor(X_ABOVE)
    with pytest.raises(internal_error_type()) as caught:
        run_in_thread(lambda: call(monitor))
    message = str(caught.value)
    assert "kavix_python::Monitor is unsendable, but sent to another thread" in message
    assert message.startswith("assertion `left == right` failed")
    capfd.readouterr()
    # Nothing was touched: the monitor still works on its own thread.
    assert monitor.update("x", 1.0, 0.0).verdicts() == [(0.0, 0.5)]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m: m.update(),
         "Monitor.update() missing 3 required positional arguments: 'signal', 'value', and 'timestamp'"),
        (lambda m: m.update("x", 1.0), "Monitor.update() missing 1 required positional argument: 'timestamp'"),
        (lambda m: m.update("x", 1.0, 0.0, 4), "Monitor.update() takes 3 positional arguments but 4 were given"),
        (lambda m: m.update("x", 1.0, 0.0, bogus=1), "Monitor.update() got an unexpected keyword argument 'bogus'"),
        (lambda m: m.update("x", 1.0, signal="x"), "Monitor.update() got multiple values for argument 'signal'"),
        (lambda m: m.update_batch(batch=[]), "Monitor.update_batch() got an unexpected keyword argument 'batch'"),
        (lambda m: m.update_batch(), "Monitor.update_batch() missing 1 required positional argument: 'steps'"),
        (lambda m: m.reset(1), "Monitor.reset() takes no arguments (1 given)"),
    ],
)
def test_arguments_that_do_not_match_the_parameters_are_a_type_error_on_any_thread(call, message):
    monitor = Monitor(X_ABOVE)
    with pytest.raises(TypeError) as caught:
        run_in_thread(lambda: call(monitor))
    assert str(caught.value) == message


@pytest.mark.parametrize(
    "call",
    [
        # On the monitor's own thread each of these is a TypeError or a
        # ValueError, or an internal error of its own.
        lambda m: m.update("x", "high", 0.0),
        lambda m: m.update(1, 1.0, 0.0),
        lambda m: m.update("x", 1.0, -1.0),
        lambda m: m.update(signal="x", value="high", timestamp=0.0),
        lambda m: m.update_batch(steps=5),
        lambda m: m.update_batch({"x": [(1.0,)]}),
        lambda m: m.update_batch([("x", 1.0)]),
        lambda m: m.update_batch({"x": iter([(1.0, 0.0)]), 5: []}),
    ],
)
def test_from_another_thread_no_argument_is_converted_before_the_thread_check(call, capfd):
    with pytest.raises(BaseException) as own:
        call(Monitor(X_ABOVE))
    assert "unsendable" not in str(own.value)
    monitor = Monitor(X_ABOVE)
    with pytest.raises(internal_error_type()) as caught:
        run_in_thread(lambda: call(monitor))
    assert "kavix_python::Monitor is unsendable, but sent to another thread" in str(caught.value)
    capfd.readouterr()
    assert monitor.update("x", 1.0, 0.0).verdicts() == [(0.0, 0.5)]


def test_release_on_another_thread_is_reported(unraisable):
    holder = [Monitor(X_ABOVE)]
    run_in_thread(holder.clear)
    gc.collect()
    if RELEASES_RETURN_TO_THE_CREATING_THREAD:
        assert unraisable == []
    else:
        assert unraisable == [(RuntimeError, "kavix_python::Monitor is unsendable, but is being dropped on another thread")]


@pytest.mark.parametrize("maker", ["this thread", "a thread that has ended"])
def test_a_release_on_another_thread_keeps_what_the_monitor_holds(maker, unraisable):
    # A monitor holds a reference to the last few str objects fed to it as
    # signal names: one that is not freed keeps it.
    signal = "".join(["spe", "ed"])

    def make():
        monitor = Monitor(parse_formula("speed > 0.5"))
        monitor.update(signal, 1.0, 0.0)
        return monitor

    alone = sys.getrefcount(signal)
    if maker == "this thread":
        holder = [make()]
        assert sys.getrefcount(signal) == alone + 1
        run_in_thread(holder.clear)
    else:
        holder = [run_in_thread(make)]
        assert sys.getrefcount(signal) == alone + 1
        holder.clear()
    gc.collect()
    if maker == "this thread" and RELEASES_RETURN_TO_THE_CREATING_THREAD:
        assert (sys.getrefcount(signal), unraisable) == (alone, [])
    else:
        assert (sys.getrefcount(signal), unraisable) == (
            alone + 1,
            [(RuntimeError, "kavix_python::Monitor is unsendable, but is being dropped on another thread")],
        )


def test_outputs_may_be_read_on_any_thread(unraisable):
    output = Monitor(X_ABOVE, semantics="Rosi").update("x", 2.0, 1.0)
    assert run_in_thread(lambda: (output.verdicts(), str(output), output.to_dict()["input_value"])) == (
        [(1.0, (1.5, 1.5))],
        "t=1s: RobustnessInterval(1.5, 1.5)",
        2.0,
    )
    assert run_in_thread(lambda: [output][0]) is output
    del output
    assert unraisable == []
