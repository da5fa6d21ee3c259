"""MonitorOutput: input properties, counts, verdicts, the dictionary form, the
deprecated aliases and the verdict and record texts."""

import math
import warnings

import pytest

from kavix_python import Monitor, MonitorOutput, parse_formula

X_ABOVE = parse_formula("x > 0.5")
X_AND_Y = parse_formula("(x > 0) && (y < 2)")


def empty_output():
    return Monitor(X_ABOVE).update_batch([])


def refused_output():
    monitor = Monitor(X_ABOVE)
    monitor.update("x", 1.0, 1.0)
    return monitor.update("x", 2.0, 0.5)


def test_output_of_an_empty_batch(capfd):
    output = empty_output()
    assert type(output) is MonitorOutput
    assert (output.input_signal, output.input_timestamp, output.input_value) == (None, None, None)
    assert output.is_pending() is True and output.has_verdicts() is False
    assert output.total_raw_outputs() == 0
    assert output.verdicts() == []
    assert str(output) == "No verdicts available"
    assert repr(output) == "MonitorOutput { input: None, evaluations: [] }"
    assert output.to_dict() == {"input_signal": None, "input_timestamp": None, "input_value": None, "evaluations": []}


def test_output_of_a_refused_sample(capfd):
    output = refused_output()
    capfd.readouterr()
    assert (output.input_signal, output.input_timestamp, output.input_value) == ("x", 0.5, 2.0)
    assert output.is_pending() and not output.has_verdicts()
    assert output.to_dict()["evaluations"] == []
    assert repr(output) == (
        'MonitorOutput { input: Some(Step { signal: "x", value: 2.0, timestamp: 500ms }), evaluations: [] }'
    )


def test_accepted_sample_without_outputs_is_not_pending():
    output = Monitor(parse_formula("G[0, 5](x > 0.5)")).update("x", 3, 2.5)
    assert (output.input_timestamp, output.input_value) == (2.5, 3.0)
    assert type(output.input_value) is float
    assert not output.is_pending() and not output.has_verdicts()
    assert str(output) == "No verdicts available"
    assert output.to_dict()["evaluations"] == [
        {"sync_step_signal": "x", "sync_step_timestamp": 2.5, "sync_step_value": 3.0, "outputs": []}
    ]


@pytest.mark.parametrize(
    "semantics, value",
    [
        ("DelayedQualitative", True),
        ("EagerQualitative", True),
        ("DelayedQuantitative", 1.5),
        ("Rosi", (1.5, 1.5)),
    ],
)
def test_record_text_and_value_types(semantics, value):
    output = Monitor(X_ABOVE, semantics=semantics).update("x", 2.0, 0.25)
    text = {True: "true", 1.5: "1.5", (1.5, 1.5): "RobustnessInterval(1.5, 1.5)"}[value]
    step = 'Step { signal: "x", value: 2.0, timestamp: 250ms }'
    assert repr(output) == (
        f"MonitorOutput {{ input: Some({step}), evaluations: [SyncStepResult {{ sync_step: {step}, "
        f'outputs: [Step {{ signal: "output", value: {text}, timestamp: 250ms }}] }}] }}'
    )
    assert str(output) == f"t=250ms: {text}"
    assert output.verdicts() == [(0.25, value)]
    got = output.to_dict()["evaluations"][0]["outputs"][0]["value"]
    assert got == value and type(got) is type(value)


def test_rosi_values_are_tuples_with_infinite_bounds_as_floats():
    # Until the window is known, the interval spans every robustness.
    output = Monitor(parse_formula("F[0, 2](x > 0)"), semantics="Rosi").update("x", -1.0, 0.0)
    verdicts = output.verdicts()
    assert verdicts == [(0.0, (-1.0, math.inf))]
    assert output.to_dict()["evaluations"][0]["outputs"] == [{"timestamp": 0.0, "value": (-1.0, math.inf)}]
    assert str(output) == "t=0ns: RobustnessInterval(-1.0, inf)"


@pytest.mark.parametrize(
    "formula, semantics, samples, text",
    [
        ("x > 0.5", "DelayedQualitative", [(1.0, 0.0), (0.0, 1.5)], "t=0ns: true\nt=1.5s: false"),
        ("x > 0", "DelayedQuantitative", [(1.0, 0.0), (0.00001, 2.0)], "t=0ns: 1.0\nt=2s: 1e-5"),
        ("x < 0", "DelayedQuantitative", [(-1e16, 0.001), (0.0, 0.002)], "t=1ms: 1e16\nt=2ms: 0.0"),
    ],
)
def test_verdict_text(formula, semantics, samples, text):
    output = Monitor(parse_formula(formula), semantics=semantics).update_batch([("x", v, t) for v, t in samples])
    assert str(output) == text


def test_repeated_timestamps_count_in_raw_outputs_but_once_in_verdicts():
    # Each new sample refines the interval of every time still in the window.
    monitor = Monitor(parse_formula("G[0, 2](x > 0)"), semantics="Rosi")
    output = monitor.update_batch([("x", 3.0, 0.0), ("x", 2.0, 1.0), ("x", 1.0, 2.0)])
    raw = [(o["timestamp"], o["value"]) for e in output.to_dict()["evaluations"] for o in e["outputs"]]
    assert output.total_raw_outputs() == len(raw) > len(output.verdicts())
    times = [t for t, _ in raw]
    assert output.verdicts() == sorted({t: v for t, v in raw}.items())
    assert len(times) > len(set(times))
    # The last refinement of time 0 wins: the window is complete at 2s.
    assert output.verdicts()[0] == (0.0, (1.0, 1.0))


def test_dictionary_form_of_injected_initial_values():
    output = Monitor(X_AND_Y, semantics="DelayedQualitative", init_signals={"y": 1.0}).update("x", 2.0, 1.0)
    assert output.to_dict() == {
        "input_signal": "x",
        "input_timestamp": 1.0,
        "input_value": 2.0,
        "evaluations": [
            {"sync_step_signal": "x", "sync_step_timestamp": 0.0, "sync_step_value": 0.0, "outputs": []},
            {
                "sync_step_signal": "y",
                "sync_step_timestamp": 0.0,
                "sync_step_value": 1.0,
                "outputs": [{"timestamp": 0.0, "value": False}],
            },
            # The conjunction at 1s waits for y to be known there.
            {"sync_step_signal": "x", "sync_step_timestamp": 1.0, "sync_step_value": 2.0, "outputs": []},
        ],
    }
    assert list(output.to_dict()) == ["input_signal", "input_timestamp", "input_value", "evaluations"]
    first = output.to_dict()["evaluations"][1]
    assert list(first) == ["sync_step_signal", "sync_step_timestamp", "sync_step_value", "outputs"]
    assert list(first["outputs"][0]) == ["timestamp", "value"]
    # A first sample at time zero releases only itself.
    at_zero = Monitor(X_AND_Y).update("y", 1.0, 0.0)
    assert len(at_zero.to_dict()["evaluations"]) == 1


def test_batch_input_is_its_last_step_after_sorting():
    monitor = Monitor(X_AND_Y, semantics="DelayedQualitative")
    output = monitor.update_batch([("y", 1.0, 2.0), ("x", 1.0, 1.0)])
    assert (output.input_signal, output.input_timestamp) == ("y", 2.0)
    assert output.verdicts() == [(0.0, False), (1.0, True)]


def test_each_call_builds_new_objects():
    output = Monitor(X_ABOVE).update("x", 1.0, 0.0)
    assert output.to_dict() == output.to_dict() and output.to_dict() is not output.to_dict()
    assert output.verdicts() is not output.verdicts()


@pytest.mark.parametrize(
    "alias, replacement",
    [("has_outputs", "has_verdicts"), ("total_outputs", "total_raw_outputs"), ("is_empty", "is_pending"), ("finalize", "verdicts")],
)
def test_deprecated_aliases_answer_alike_without_warning(alias, replacement, capfd):
    outputs = [empty_output(), refused_output(), Monitor(X_ABOVE, semantics="Rosi").update("x", 2.0, 1.0)]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for output in outputs:
            assert getattr(output, alias)() == getattr(output, replacement)()
    capfd.readouterr()
    method = getattr(MonitorOutput, alias)
    assert method.__text_signature__ == "($self)"
    assert method.__doc__ == f"Deprecated: use {replacement}() instead."


def test_members_documentation_and_read_only_properties():
    assert not MonitorOutput.__doc__
    for name in ["to_dict", "has_verdicts", "total_raw_outputs", "is_pending", "verdicts"]:
        method = getattr(MonitorOutput, name)
        assert method.__text_signature__ == "($self)" and method.__doc__ is None, name
    for name, what in [("input_signal", "Signal name"), ("input_timestamp", "Timestamp"), ("input_value", "Value")]:
        assert getattr(MonitorOutput, name).__doc__ == f"{what} of the last input step, or `None` for an empty batch."
    output = empty_output()
    with pytest.raises(AttributeError):
        output.input_signal = "x"
    with pytest.raises(AttributeError):
        output.extra = 1
    with pytest.raises(TypeError, match=r"takes no arguments \(1 given\)"):
        output.verdicts(1)
