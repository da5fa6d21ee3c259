"""Monitor construction: defaults, option strings and their errors, the
deprecated synchronization argument, shared variable stores, initial signal
values, and the class's getters, documentation and texts."""

import warnings

import pytest

from kavix_python import Formula, Monitor, MonitorOutput, Variables, parse_formula

from conftest import internal_error_type, run_in_thread

X_ABOVE = parse_formula("x > 0.5")
X_AND_Y = parse_formula("(x > 0) && (y < 2)")
SEMANTICS = ["DelayedQualitative", "EagerQualitative", "DelayedQuantitative", "Rosi"]


def first_value(monitor, signal="x", value=1.0, timestamp=0.0):
    """The value of the first verdict after one sample."""
    return monitor.update(signal, value, timestamp).verdicts()[0][1]


# --- defaults and semantics ----------------------------------------------------


def test_defaults():
    monitor = Monitor(X_ABOVE)
    assert monitor.get_semantics() == "DelayedQuantitative"
    assert monitor.get_algorithm() == "Incremental"
    assert monitor.get_signal_interpolation() == "ZeroOrderHold"
    assert repr(monitor) == (
        "Monitor(semantics='DelayedQuantitative', algorithm='Incremental', "
        "signal_interpolation='ZeroOrderHold')"
    )
    assert monitor.get_variables().names() == []
    assert first_value(monitor) == 0.5


@pytest.mark.parametrize(
    "semantics, engine_name, value",
    [
        ("DelayedQualitative", "DelayedQualitative", True),
        ("EagerQualitative", "EagerQualitative", True),
        ("DelayedQuantitative", "DelayedQuantitative", 0.5),
        ("Rosi", "RobustnessInterval", (0.5, 0.5)),
    ],
)
def test_semantics_selects_the_output_value_type(semantics, engine_name, value):
    monitor = Monitor(X_ABOVE, semantics=semantics)
    assert monitor.get_semantics() == semantics
    assert f"  Semantics: {engine_name}\n" in str(monitor)
    got = first_value(monitor)
    assert got == value and type(got) is type(value)


def test_every_parameter_can_be_given_by_position():
    store = Variables()
    monitor = Monitor(X_AND_Y, "DelayedQualitative", "Incremental", None, "Linear", store, {"x": 1})
    assert repr(monitor) == (
        "Monitor(semantics='DelayedQualitative', algorithm='Incremental', "
        "signal_interpolation='Linear')"
    )
    store.set("a", 1.0)
    assert monitor.get_variables().get("a") == 1.0


# --- argument errors -----------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "Monitor.__new__() missing 1 required positional argument: 'formula'"),
        ((X_ABOVE,) * 8, {}, "Monitor.__new__() takes from 1 to 7 positional arguments but 8 were given"),
        ((X_ABOVE,), {"semantic": "Rosi"}, "Monitor.__new__() got an unexpected keyword argument 'semantic'"),
        ((X_ABOVE, "Rosi"), {"semantics": "Rosi"}, "Monitor.__new__() got multiple values for argument 'semantics'"),
        (("x > 0.5",), {}, "argument 'formula': 'str' object is not an instance of 'Formula'"),
        ((None,), {}, "argument 'formula': 'None' is not an instance of 'Formula'"),
        ((X_ABOVE, None), {}, "argument 'semantics': 'None' is not an instance of 'str'"),
        ((X_ABOVE,), {"algorithm": None}, "argument 'algorithm': 'None' is not an instance of 'str'"),
        ((X_ABOVE,), {"algorithm": 1}, "argument 'algorithm': 'int' object is not an instance of 'str'"),
        ((X_ABOVE,), {"synchronization": b"Linear"}, "argument 'synchronization': 'bytes' object is not an instance of 'str'"),
        ((X_ABOVE,), {"signal_interpolation": 0}, "argument 'signal_interpolation': 'int' object is not an instance of 'str'"),
        ((X_ABOVE,), {"variables": {}}, "argument 'variables': 'dict' object is not an instance of 'Variables'"),
        ((X_ABOVE,), {"init_signals": [("x", 1.0)]}, "argument 'init_signals': 'list' object is not an instance of 'dict'"),
        ((X_ABOVE,), {"init_signals": {1: 1.0}}, "argument 'init_signals': 'int' object is not an instance of 'str'"),
        ((X_ABOVE,), {"init_signals": {"x": "1"}}, "argument 'init_signals': must be real number, not str"),
        # Arguments are converted in parameter order; no option text is looked
        # at before all of them are.
        ((X_ABOVE, "nonsense", "Naive", None, None, 5), {}, "argument 'variables': 'int' object is not an instance of 'Variables'"),
        ((X_ABOVE, 1, 2), {}, "argument 'semantics': 'int' object is not an instance of 'str'"),
    ],
)
def test_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        Monitor(*args, **kwargs)
    assert str(caught.value) == message


def test_conversion_errors_other_than_type_errors_pass_unchanged():
    with pytest.raises(OverflowError, match="int too large to convert to float"):
        Monitor(X_AND_Y, init_signals={"x": 10**400})
    with pytest.raises(UnicodeEncodeError):
        Monitor(X_ABOVE, semantics="Rosi\ud800")


# --- option strings ------------------------------------------------------------

INVALID_ALGORITHM = "Invalid algorithm. Use 'Incremental' or 'Naive'"
INVALID_SEMANTICS = (
    "Invalid semantics. Use 'DelayedQualitative', 'EagerQualitative', 'DelayedQuantitative', or 'Rosi'"
)
INVALID_SYNCHRONIZATION = "Invalid synchronization. Use 'ZeroOrderHold', 'Linear', or 'None'"
INVALID_INTERPOLATION = "Invalid signal_interpolation. Use 'ZeroOrderHold' or 'Linear'"
LINEAR_QUANTITATIVE = (
    "Linear signal interpolation is not supported for DelayedQuantitative. Use a qualitative "
    "semantics for linear interpolation or ZeroOrderHold otherwise."
)
LINEAR_ROSI = (
    "Linear signal interpolation is not supported for RobustnessInterval. Use a qualitative "
    "semantics for linear interpolation or ZeroOrderHold otherwise"
)
LINEAR_NAIVE = "Linear signal interpolation is not supported by the Naive algorithm."
NAIVE_ROSI_EAGER = "Naive algorithm does not support RoSI/Eager evaluation"


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"algorithm": "naive"}, INVALID_ALGORITHM),
        ({"algorithm": "Incremental "}, INVALID_ALGORITHM),
        ({"algorithm": ""}, INVALID_ALGORITHM),
        ({"semantics": "rosi"}, INVALID_SEMANTICS),
        ({"semantics": "RobustnessInterval"}, INVALID_SEMANTICS),
        ({"semantics": " Rosi"}, INVALID_SEMANTICS),
        ({"synchronization": "linear"}, INVALID_SYNCHRONIZATION),
        ({"signal_interpolation": "None"}, INVALID_INTERPOLATION),
        ({"signal_interpolation": "linear"}, INVALID_INTERPOLATION),
        # The algorithm is checked first, the semantics last.
        ({"algorithm": "Fast", "semantics": "Slow"}, INVALID_ALGORITHM),
        ({"semantics": "Slow", "signal_interpolation": "Cubic"}, INVALID_INTERPOLATION),
        ({"semantics": "Slow", "synchronization": "Cubic"}, INVALID_SYNCHRONIZATION),
        # Refused combinations come from the engine's build, unchanged.
        ({"signal_interpolation": "Linear"}, LINEAR_QUANTITATIVE),
        ({"algorithm": "Naive", "semantics": "Rosi"}, NAIVE_ROSI_EAGER),
        ({"algorithm": "Naive", "semantics": "EagerQualitative"}, NAIVE_ROSI_EAGER),
        ({"semantics": "Rosi", "signal_interpolation": "Linear"}, LINEAR_ROSI),
        ({"semantics": "DelayedQualitative", "algorithm": "Naive", "signal_interpolation": "Linear"}, LINEAR_NAIVE),
    ],
)
def test_option_errors(kwargs, message):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(ValueError) as caught:
            Monitor(X_ABOVE, **kwargs)
    assert str(caught.value) == message


@pytest.mark.parametrize(
    "kwargs",
    [
        {"semantics": semantics, "algorithm": algorithm, "signal_interpolation": interpolation}
        for semantics in SEMANTICS
        for algorithm in ["Incremental", "Naive"]
        for interpolation in ["ZeroOrderHold", "Linear"]
        if not (algorithm == "Naive" and semantics in ("Rosi", "EagerQualitative"))
        and not (interpolation == "Linear" and (semantics in ("Rosi", "DelayedQuantitative") or algorithm == "Naive"))
    ],
)
def test_every_accepted_combination_builds_and_reports_its_texts(kwargs):
    monitor = Monitor(X_ABOVE, **kwargs)
    assert monitor.get_semantics() == kwargs["semantics"]
    assert monitor.get_algorithm() == kwargs["algorithm"]
    assert monitor.get_signal_interpolation() == kwargs["signal_interpolation"]
    assert f"  Algorithm: {kwargs['algorithm']}\n" in str(monitor)
    assert f"  Signal interpolation: {kwargs['signal_interpolation']}\n" in str(monitor)


def test_naive_algorithm_refuses_variable_predicates_as_internal_fault():
    with pytest.raises(internal_error_type()) as caught:
        Monitor(Formula.gt_var("x", "limit"), algorithm="Naive")
    assert str(caught.value) == (
        "Variable predicates are not supported in the naive algorithm. "
        "Use Algorithm::Incremental instead."
    )


# --- the deprecated synchronization argument ---------------------------------


@pytest.mark.parametrize(
    "synchronization, signal_interpolation, warned_with, interpolation",
    [
        ("None", None, ("None", "ZeroOrderHold"), "ZeroOrderHold"),
        ("ZeroOrderHold", None, ("ZeroOrderHold", "ZeroOrderHold"), "ZeroOrderHold"),
        ("Linear", None, ("Linear", "Linear"), "Linear"),
        # A valid signal_interpolation decides; the warning still names what
        # synchronization alone would have chosen.
        ("Linear", "ZeroOrderHold", ("Linear", "Linear"), "ZeroOrderHold"),
        ("None", "Linear", ("None", "ZeroOrderHold"), "Linear"),
    ],
)
def test_synchronization_warns_and_maps(synchronization, signal_interpolation, warned_with, interpolation):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        monitor = Monitor(
            X_ABOVE,
            semantics="DelayedQualitative",
            synchronization=synchronization,
            signal_interpolation=signal_interpolation,
        )
    assert [(w.category, str(w.message)) for w in caught] == [
        (
            DeprecationWarning,
            f"synchronization='{warned_with[0]}' is deprecated; "
            f"use signal_interpolation='{warned_with[1]}' instead",
        )
    ]
    # Stack level 1: the warning points at the caller's line.
    assert caught[0].filename == __file__
    assert monitor.get_signal_interpolation() == interpolation
    assert repr(monitor).endswith(f"signal_interpolation='{interpolation}')")


def test_synchronization_none_object_is_the_same_as_omitting_it():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        monitor = Monitor(X_ABOVE, synchronization=None, signal_interpolation=None, variables=None, init_signals=None)
    assert monitor.get_signal_interpolation() == "ZeroOrderHold"


@pytest.mark.parametrize(
    "kwargs, error, warned",
    [
        ({"synchronization": "Cubic"}, INVALID_SYNCHRONIZATION, False),
        ({"synchronization": "Linear", "signal_interpolation": "Cubic"}, INVALID_INTERPOLATION, True),
        ({"synchronization": "None", "semantics": "Slow"}, INVALID_SEMANTICS, True),
        # The warning comes before the build refuses Linear for real outputs.
        ({"synchronization": "Linear"}, LINEAR_QUANTITATIVE, True),
        # An invalid algorithm is reported before synchronization is looked at.
        ({"synchronization": "Linear", "algorithm": "Slow"}, INVALID_ALGORITHM, False),
    ],
)
def test_warning_order_against_the_option_errors(kwargs, error, warned):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(ValueError) as raised:
            Monitor(X_ABOVE, **kwargs)
    assert str(raised.value) == error
    assert [w.category for w in caught] == ([DeprecationWarning] if warned else [])


@pytest.mark.parametrize("synchronization", ["None", "ZeroOrderHold", "Linear"])
def test_synchronization_warning_as_error_stops_construction(synchronization):
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning, match=f"synchronization='{synchronization}' is deprecated"):
            Monitor(X_ABOVE, semantics="DelayedQualitative", synchronization=synchronization)


def test_get_synchronization_strategy_warns_and_reports_the_interpolation():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        monitor = Monitor(X_ABOVE, synchronization="None")
        assert monitor.get_synchronization_strategy() == "ZeroOrderHold"
    assert [str(w.message) for w in caught] == [
        "synchronization='None' is deprecated; use signal_interpolation='ZeroOrderHold' instead",
        "get_synchronization_strategy() is deprecated; use get_signal_interpolation()",
    ]
    assert all(w.category is DeprecationWarning and w.filename == __file__ for w in caught)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning, match=r"get_synchronization_strategy\(\) is deprecated"):
            monitor.get_synchronization_strategy()


# --- variables and initial values ---------------------------------------------


def test_a_shared_store_is_read_at_every_evaluation():
    store = Variables()
    store.set("limit", 1.0)
    formula = Formula.gt_var("x", "limit")
    first = Monitor(formula, semantics="DelayedQualitative", variables=store)
    second = Monitor(formula, semantics="DelayedQualitative", variables=store)
    assert first_value(first, value=2.0) is True
    store.set("limit", 3.0)
    assert first.update("x", 2.0, 1.0).verdicts() == [(1.0, False)]
    assert first_value(second, value=2.0) is False
    # Both monitors, and every object get_variables returns, hold one store.
    first.get_variables().set("limit", 0.0)
    assert second.get_variables().get("limit") == 0.0
    assert store.get("limit") == 0.0


def test_without_a_store_each_monitor_has_its_own():
    first, second = Monitor(X_ABOVE), Monitor(X_ABOVE)
    a, b = first.get_variables(), first.get_variables()
    assert a is not b
    a.set("k", 2.0)
    assert b.get("k") == 2.0
    assert second.get_variables().get("k") is None


def test_a_store_of_another_thread_is_refused(capfd, unraisable):
    store = run_in_thread(Variables)
    with pytest.raises(internal_error_type()) as caught:
        Monitor(X_ABOVE, variables=store)
    assert "kavix_python::PyVariables is unsendable, but sent to another thread" in str(caught.value)
    capfd.readouterr()
    del caught, store
    assert unraisable == [(RuntimeError, "kavix_python::PyVariables is unsendable, but is being dropped on another thread")]


@pytest.mark.parametrize(
    "options, refused",
    [
        # The formula and the option names' types are checked before the store...
        (dict(formula="x > 0"), TypeError),
        (dict(semantics=1), TypeError),
        (dict(signal_interpolation=2.0), TypeError),
        # ...and init_signals and the option names' values after it.
        (dict(semantics="Fast"), "store"),
        (dict(algorithm="Fastest"), "store"),
        (dict(init_signals=5), "store"),
        (dict(init_signals={"x": "high"}), "store"),
    ],
)
def test_a_store_of_another_thread_is_checked_between_the_option_types_and_values(options, refused, capfd, unraisable):
    store = run_in_thread(Variables)
    expected = internal_error_type() if refused == "store" else refused
    with pytest.raises(expected) as caught:
        Monitor(**{"formula": X_ABOVE, **options}, variables=store)
    assert ("kavix_python::PyVariables is unsendable" in str(caught.value)) == (refused == "store")
    capfd.readouterr()
    del caught, store


def injected(monitor, signal, value, timestamp):
    """(signal, timestamp, value) of each released step of one update."""
    evaluations = monitor.update(signal, value, timestamp).to_dict()["evaluations"]
    return [(e["sync_step_signal"], e["sync_step_timestamp"], e["sync_step_value"]) for e in evaluations]


@pytest.mark.parametrize(
    "init_signals, released",
    [
        (None, [("x", 0.0, 0.0), ("y", 0.0, 0.0), ("y", 1.0, 5.0)]),
        ({"x": 2.0}, [("x", 0.0, 2.0), ("y", 0.0, 0.0), ("y", 1.0, 5.0)]),
        ({"y": 1, "x": True}, [("x", 0.0, 1.0), ("y", 0.0, 1.0), ("y", 1.0, 5.0)]),
        # Names the formula does not read are kept and injected too.
        ({"w": 4.0}, [("w", 0.0, 4.0), ("x", 0.0, 0.0), ("y", 0.0, 0.0), ("y", 1.0, 5.0)]),
    ],
)
def test_initial_values_of_a_formula_over_two_signals(init_signals, released):
    monitor = Monitor(X_AND_Y, init_signals=init_signals)
    assert injected(monitor, "y", 5.0, 1.0) == released


def test_initial_values_accept_dict_subclasses_and_float_conversions():
    class Values(dict):
        pass

    class Level:
        def __float__(self):
            return 0.25

    monitor = Monitor(X_AND_Y, init_signals=Values(x=Level()))
    assert injected(monitor, "y", 5.0, 1.0)[0] == ("x", 0.0, 0.25)


def test_a_formula_over_one_signal_ignores_initial_values():
    monitor = Monitor(X_ABOVE, init_signals={"x": 7.0, "y": 1.0})
    assert injected(monitor, "x", 1.0, 10.0) == [("x", 10.0, 1.0)]


class Mutating:
    """A number whose float conversion runs `action` first."""

    def __init__(self, action, value=1.0):
        self.action = action
        self.value = value

    def __float__(self):
        self.action()
        return self.value


def test_initial_values_changed_while_read_are_internal_faults(capfd):
    fault = internal_error_type()
    capfd.readouterr()
    grown = {}
    grown["x"] = Mutating(lambda: grown.setdefault("z", 0.0))
    with pytest.raises(fault) as caught:
        Monitor(X_AND_Y, init_signals=grown)
    assert str(caught.value) == "dictionary changed size during iteration"
    assert capfd.readouterr().err == "kavix_python: internal error: dictionary changed size during iteration\n"

    swapped = {"x": None, "y": 1.0}

    def swap():
        del swapped["x"]
        swapped["z"] = 1.0

    swapped["x"] = Mutating(swap)
    with pytest.raises(fault) as caught:
        Monitor(X_AND_Y, init_signals=swapped)
    assert str(caught.value) == "dictionary keys changed during iteration"
    assert capfd.readouterr().err == "kavix_python: internal error: dictionary keys changed during iteration\n"


def test_initial_values_changed_keeping_their_size_are_read_as_they_are_then(capfd):
    values = {"x": None, "y": 1.5}

    def remove_y_add_z():
        del values["y"]
        values["z"] = 4.0

    values["x"] = Mutating(remove_y_add_z, value=3.0)
    monitor = Monitor(X_AND_Y, init_signals=values)
    # y was removed before it was read: it starts at 0; z was added and read.
    assert injected(monitor, "x", 1.0, 1.0) == [("x", 0.0, 3.0), ("y", 0.0, 0.0), ("z", 0.0, 4.0), ("x", 1.0, 1.0)]
    assert capfd.readouterr().err == ""


# --- getters and texts ---------------------------------------------------------


@pytest.mark.parametrize(
    "text, depth",
    [("x > 0.5", 0.0), ("G[0, 5](x > 0.5)", 5.0), ("F[0.25, 1.5](G[0, 2](x > 0))", 3.5), ("(x > 0) U[1, 2.5] (y > 0)", 2.5)],
)
def test_temporal_depth(text, depth):
    assert Monitor(parse_formula(text)).get_temporal_depth() == depth


def test_signal_identifiers_leave_out_variables():
    formula = Formula.and_(Formula.gt("x", 0.0), Formula.lt_var("y", "z"))
    monitor = Monitor(formula)
    names = monitor.get_signal_identifiers()
    assert type(names) is set and names == {"x", "y"}
    assert monitor.get_signal_identifiers() == {"x", "y"}


@pytest.mark.parametrize(
    "algorithm, specification",
    [("Incremental", "(¬(x > 1)) v (y < 2)"), ("Naive", "(x > 1) → (y < 2)")],
)
def test_specification_of_an_implication(algorithm, specification):
    monitor = Monitor(parse_formula("x > 1 -> y < 2"), algorithm=algorithm)
    assert monitor.get_specification() == specification
    assert f"  Specification: {specification}\n" in str(monitor)


def test_configuration_text_lists_the_store():
    monitor = Monitor(X_ABOVE)
    assert str(monitor) == (
        "STL Monitor Configuration:\n"
        "  Specification: x > 0.5\n"
        "  Algorithm: Incremental\n"
        "  Semantics: DelayedQuantitative\n"
        "  Signal interpolation: ZeroOrderHold\n"
        "  Temporal Depth: 0ns\n"
    )
    monitor.get_variables().set("a", 1)
    assert str(monitor).endswith("  Temporal Depth: 0ns\n  Variables:\n    $a = 1\n")


def test_class_and_method_documentation():
    assert not Monitor.__doc__
    assert Monitor.__text_signature__ == (
        '(formula, semantics="DelayedQuantitative", algorithm="Incremental", synchronization=None, '
        "signal_interpolation=None, variables=None, init_signals=None)"
    )
    signatures = {
        "update": "($self, signal, value, timestamp)",
        "update_batch": "($self, steps)",
        "reset": "($self)",
        "get_signal_identifiers": "($self)",
        "get_variables": "($self)",
        "get_specification": "($self)",
        "get_algorithm": "($self)",
        "get_semantics": "($self)",
        "get_synchronization_strategy": "($self)",
        "get_signal_interpolation": "($self)",
        "get_temporal_depth": "($self)",
    }
    for name, signature in signatures.items():
        method = getattr(Monitor, name)
        assert method.__text_signature__ == signature, name
        if name not in ("reset", "get_synchronization_strategy"):
            assert method.__doc__ is None, name
    assert Monitor.reset.__doc__.startswith("Resets the monitor to its initial state, clearing all internal caches and\n")
    assert Monitor.reset.__doc__.endswith("    >>> for signal, value, ts in trace_2:\n    ...     monitor.update(signal, value, ts)")
    assert Monitor.get_synchronization_strategy.__doc__ == (
        "Deprecated alias for [`Monitor::get_signal_interpolation`].\n\n"
        'Reports the interpolation in force, so it answers "ZeroOrderHold" or "Linear" and\n'
        'never "None", whichever spelling the monitor was built with.'
    )


def test_getters_take_no_arguments():
    monitor = Monitor(X_ABOVE)
    with pytest.raises(TypeError, match=r"takes no arguments \(1 given\)"):
        monitor.get_semantics(1)
    with pytest.raises(TypeError):
        monitor.reset(clear=True)


def test_objects_take_no_attributes_and_output_has_no_constructor():
    monitor = Monitor(X_ABOVE)
    with pytest.raises(AttributeError):
        monitor.extra = 1
    with pytest.raises(TypeError, match="cannot create 'kavix_python.kavix_python.MonitorOutput' instances"):
        MonitorOutput()
