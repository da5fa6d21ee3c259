"""Small thread stacks (threading.stack_size): formulas near the nesting limit
are refused with an error instead of overflowing the stack, in parse_formula,
Monitor construction and feeding; the Formula builders and ordinary formulas
work there as on the main thread."""

import itertools
import re
import threading

import pytest

from kavix_python import Formula, Monitor, parse_formula

from conftest import internal_error_type, run_in_thread

STACKS = pytest.mark.parametrize("stack", [128 * 1024, 256 * 1024], ids=["128 KiB", "256 KiB"])
NEAR_LIMIT = 998
NESTING_ERROR = r"Parse error at position \d+: Formula nesting too deep"
X = Formula.gt("x", 0.0)


def on_stack(size, function):
    """Runs `function` on a new thread with a stack of `size` bytes."""
    previous = threading.stack_size(size)
    try:
        return run_in_thread(function)
    finally:
        threading.stack_size(previous)


def outcome(function):
    """What `function` gives, or the text of the ValueError it raised."""
    try:
        return function()
    except ValueError as error:
        return f"ValueError: {error}"


def nested_text(opener, closer, levels):
    return opener * (levels - 1) + "x > 0" + closer * (levels - 1)


# --- parse_formula -------------------------------------------------------------


@STACKS
@pytest.mark.parametrize(
    "opener, closer", [("!", ""), ("not ", ""), ("(", ")"), ("F[0, 1](", ")"), ("G[0, 1](", ")"), ("x > 0 -> ", "")]
)
def test_parse_near_the_nesting_limit_gives_the_formula_or_the_nesting_error(stack, opener, closer):
    text = nested_text(opener, closer, NEAR_LIMIT)
    expected = str(parse_formula(text))
    got = on_stack(stack, lambda: outcome(lambda: str(parse_formula(text))))
    # How deep a parse gets before the stack runs short depends on the
    # construct; whichever way it ends, it ends with an answer.
    assert got == expected or re.fullmatch("ValueError: " + NESTING_ERROR, got)


@STACKS
def test_parenthesised_nesting_near_the_limit_is_refused(stack):
    # A parenthesis is the costliest level: nearly a thousand of them need far
    # more than these stacks.
    text = nested_text("(", ")", NEAR_LIMIT)
    got = on_stack(stack, lambda: outcome(lambda: parse_formula(text)))
    assert re.fullmatch("ValueError: " + NESTING_ERROR, got)
    # The same text parses on the main thread, and on either stack when shallow.
    assert str(parse_formula(text)) == "x > 0"
    assert on_stack(stack, lambda: str(parse_formula(nested_text("(", ")", 30)))) == "x > 0"


# --- Formula builders ------------------------------------------------------------

# Each builder wraps a formula one level deeper; `text` gives the text of the result.
BUILDERS = {
    "not_": (Formula.not_, lambda s: f"¬({s})"),
    "and_": (lambda f: Formula.and_(f, X), lambda s: f"({s}) ∧ (x > 0)"),
    "or_": (lambda f: Formula.or_(X, f), lambda s: f"(x > 0) v ({s})"),
    "implies": (lambda f: Formula.implies(X, f), lambda s: f"(x > 0) → ({s})"),
    "always": (lambda f: Formula.always(0, 1, f), lambda s: f"G[0, 1]({s})"),
    "eventually": (lambda f: Formula.eventually(0, 2, f), lambda s: f"F[0, 2]({s})"),
    "until": (lambda f: Formula.until(0, 1, f, X), lambda s: f"({s}) U[0, 1] (x > 0)"),
}


@STACKS
@pytest.mark.parametrize("builder", BUILDERS)
def test_builders_make_copy_and_print_formulas_up_to_the_limit_on_small_stacks(stack, builder):
    wrap, text = BUILDERS[builder]

    def build():
        formula, expected = X, "x > 0"
        for _ in range(NEAR_LIMIT + 1):
            formula, expected = wrap(formula), text(expected)
        assert str(formula) == expected and repr(formula) == f"Formula({expected})"
        return outcome(lambda: wrap(formula))

    # 1000 levels are the limit, made without recursion: one more is refused.
    assert on_stack(stack, build) == "ValueError: Formula nesting too deep"


# --- Monitor ------------------------------------------------------------------------

OPTIONS = [
    ("DelayedQualitative", "Incremental"),
    ("EagerQualitative", "Incremental"),
    ("DelayedQuantitative", "Incremental"),
    ("Rosi", "Incremental"),
    ("DelayedQualitative", "Naive"),
    ("DelayedQuantitative", "Naive"),
]
OPTION_IDS = [f"{semantics} {algorithm}" for semantics, algorithm in OPTIONS]


@STACKS
@pytest.mark.parametrize("semantics, algorithm", OPTIONS, ids=OPTION_IDS)
def test_a_monitor_near_the_nesting_limit_is_refused_on_a_small_stack(stack, semantics, algorithm):
    deep = parse_formula(nested_text("!", "", NEAR_LIMIT))
    got = on_stack(stack, lambda: outcome(lambda: Monitor(deep, semantics=semantics, algorithm=algorithm)))
    assert got == "ValueError: Formula nesting too deep"
    assert Monitor(deep, semantics=semantics, algorithm=algorithm).update("x", 1.0, 0.0).verdicts()


ORDINARY = [
    "x > 0.5",
    "G[0, 1](x > 0.5)",
    "F[0, 2]((x > 0) && (y < 2))",
    "(x > 0) U[0, 1] (y > 0)",
    "G[0, 2]((x > 0.5) -> F[0, 1](y < 0.5))",
    nested_text("!", "", 30),
    nested_text("G[0, 0.5](", ")", 20),
]
TRACE = [("x" if i % 3 else "y", float(i % 5) - 2.0, i * 0.25) for i in range(40)]


def feed_everything(formula, semantics, algorithm):
    """The outputs of a trace fed one sample at a time, then as one batch."""
    one_by_one = Monitor(formula, semantics=semantics, algorithm=algorithm)
    outputs = [one_by_one.update(*step).to_dict() for step in TRACE]
    batch = Monitor(formula, semantics=semantics, algorithm=algorithm)
    outputs.append(batch.update_batch(TRACE).to_dict())
    return outputs


@STACKS
@pytest.mark.parametrize("semantics, algorithm", OPTIONS, ids=OPTION_IDS)
def test_ordinary_formulas_give_the_same_outputs_on_small_stacks(stack, semantics, algorithm):
    for text in ORDINARY:
        formula = parse_formula(text)
        expected = feed_everything(formula, semantics, algorithm)
        assert on_stack(stack, lambda: feed_everything(parse_formula(text), semantics, algorithm)) == expected, text


def nested_calls(levels, function):
    """Calls `function` below `levels` calls that each take some of the thread's
    own stack (a call through `map` runs the interpreter's loop anew)."""
    if levels == 0:
        return function()
    return next(map(lambda _: nested_calls(levels - 1, function), [None]))


@STACKS
@pytest.mark.parametrize("feed", ["update", "update_batch"])
def test_feeding_where_the_stack_is_too_short_for_the_tree_is_refused_and_feeds_nothing(stack, feed, capfd):
    error_type = internal_error_type()
    capfd.readouterr()
    formula = parse_formula(nested_text("!", "", 30))

    def deeper_and_deeper():
        monitor = Monitor(formula, semantics="DelayedQualitative")
        call = {
            "update": lambda t: monitor.update("x", 1.0, t),
            "update_batch": lambda t: monitor.update_batch([("x", 1.0, t)]),
        }[feed]
        for t in itertools.count():
            try:
                nested_calls(8 * t, lambda: call(float(t)))
            except error_type as error:
                # The refused sample was not fed: its time is still new.
                return t, str(error), monitor.update("x", 1.0, float(t)).verdicts()

    refused_at, message, verdicts = on_stack(stack, deeper_and_deeper)
    assert refused_at > 0
    assert message == "not enough stack left to update a formula 30 levels deep"
    assert verdicts == [(float(refused_at), False)]
    assert capfd.readouterr().err == f"kavix_python: internal error: {message}\n"
