"""The Formula class: its thirteen builders, texts, conversions and limits."""

import math

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from kavix_python import Formula, parse_formula

from conftest import internal_error_type

x = Formula.gt("x", 0.5)
y = Formula.lt("y", 2)

BUILDERS = [
    ("gt", "(signal, value)"),
    ("lt", "(signal, value)"),
    ("true_", "()"),
    ("false_", "()"),
    ("gt_var", "(signal, variable)"),
    ("lt_var", "(signal, variable)"),
    ("and_", "(left, right)"),
    ("or_", "(left, right)"),
    ("not_", "(child)"),
    ("implies", "(left, right)"),
    ("always", "(start, end, child)"),
    ("eventually", "(start, end, child)"),
    ("until", "(start, end, left, right)"),
]


def test_builders_in_table_order_with_signatures_as_documentation():
    assert [name for name in vars(Formula) if not name.startswith("_")] == [name for name, _ in BUILDERS]
    for name, signature in BUILDERS:
        builder = getattr(Formula, name)
        assert builder.__text_signature__ == signature, name
        assert builder.__doc__ is None, name
    assert Formula.__doc__ is None


class FloatLike:
    def __float__(self):
        return 2.5


class IndexLike:
    def __index__(self):
        return 7


@pytest.mark.parametrize(
    "formula, text",
    [
        (Formula.gt("x", 1), "x > 1"),
        (Formula.gt("x", True), "x > 1"),
        (Formula.lt("x", -0.25), "x < -0.25"),
        (Formula.lt("x", -0.0), "x < -0"),
        (Formula.gt("x", float("nan")), "x > NaN"),
        (Formula.gt("x", float("inf")), "x > inf"),
        (Formula.gt("x", 1e22), "x > 10000000000000000000000"),
        (Formula.gt("x", FloatLike()), "x > 2.5"),
        (Formula.gt("x", IndexLike()), "x > 7"),
        (Formula.gt("", 0), " > 0"),
        (Formula.gt("ünï", 0), "ünï > 0"),
        (Formula.gt_var("x", "limit"), "x > $limit"),
        (Formula.lt_var("x", "limit"), "x < $limit"),
        (Formula.true_(), "True"),
        (Formula.false_(), "False"),
        (Formula.and_(x, y), "(x > 0.5) ∧ (y < 2)"),
        (Formula.or_(x, y), "(x > 0.5) v (y < 2)"),
        (Formula.not_(x), "¬(x > 0.5)"),
        (Formula.implies(x, y), "(x > 0.5) → (y < 2)"),
        (Formula.always(0, 5, x), "G[0, 5](x > 0.5)"),
        (Formula.eventually(0.25, 1.5, x), "F[0.25, 1.5](x > 0.5)"),
        (Formula.until(0.5, 1.25, x, y), "(x > 0.5) U[0.5, 1.25] (y < 2)"),
        # Bounds round to the nearest nanosecond; below half a nanosecond is zero.
        (Formula.always(1e-10, 1, x), "G[0, 1](x > 0.5)"),
        (Formula.always(-0.0, 0, x), "G[0, 0](x > 0.5)"),
        (Formula.always(True, IndexLike(), x), "G[1, 7](x > 0.5)"),
    ],
)
def test_texts(formula, text):
    assert str(formula) == text
    assert repr(formula) == f"Formula({text})"


def test_keywords_and_shared_operands():
    a = Formula.gt(value=1, signal="a")
    b = Formula.until(start=0, end=1, left=a, right=Formula.true_())
    assert str(b) == "(a > 1) U[0, 1] (True)"
    both = Formula.and_(a, a)
    assert str(both) == "(a > 1) ∧ (a > 1)"
    # Operands are copied, never changed or shared.
    assert str(a) == "a > 1"
    assert str(Formula.or_(both, both)) == "((a > 1) ∧ (a > 1)) v ((a > 1) ∧ (a > 1))"


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: Formula.gt("x", "1"), TypeError, "argument 'value': must be real number, not str"),
        (lambda: Formula.gt("x", None), TypeError, "argument 'value': must be real number, not NoneType"),
        (lambda: Formula.gt(1, 2), TypeError, "argument 'signal': 'int' object is not an instance of 'str'"),
        (lambda: Formula.gt(None, 2), TypeError, "argument 'signal': 'None' is not an instance of 'str'"),
        # The signal is converted before the value.
        (lambda: Formula.lt(1, "x"), TypeError, "argument 'signal': 'int' object is not an instance of 'str'"),
        (lambda: Formula.gt_var("x", 3), TypeError, "argument 'variable': 'int' object is not an instance of 'str'"),
        (lambda: Formula.lt_var(b"x", "v"), TypeError, "argument 'signal': 'bytes' object is not an instance of 'str'"),
        (lambda: Formula.and_(x, "y"), TypeError, "argument 'right': 'str' object is not an instance of 'Formula'"),
        (lambda: Formula.or_(None, x), TypeError, "argument 'left': 'None' is not an instance of 'Formula'"),
        (lambda: Formula.not_(3), TypeError, "argument 'child': 'int' object is not an instance of 'Formula'"),
        (lambda: Formula.always("0", 1, x), TypeError, "argument 'start': must be real number, not str"),
        (lambda: Formula.eventually(0, None, x), TypeError, "argument 'end': must be real number, not NoneType"),
        # Operands are converted before the bounds are turned into time values.
        (lambda: Formula.always(-1, 5, 3), TypeError, "argument 'child': 'int' object is not an instance of 'Formula'"),
        (lambda: Formula.until(5, 1, x, 3), TypeError, "argument 'right': 'int' object is not an instance of 'Formula'"),
        (lambda: Formula.gt("x", 10**400), OverflowError, "int too large to convert to float"),
        (lambda: Formula.always(10**400, 1, x), OverflowError, "int too large to convert to float"),
    ],
)
def test_argument_conversion_errors(call, error, message):
    with pytest.raises(error) as caught:
        call()
    assert type(caught.value) is error
    assert str(caught.value) == message


def test_surrogate_names_raise_the_encoding_error_unchanged():
    for call in (lambda: Formula.gt("\ud800", 1), lambda: Formula.gt_var("x", "\udfff")):
        with pytest.raises(UnicodeEncodeError):
            call()


def test_a_failing_float_conversion_passes_non_type_errors_unchanged():
    class Bad:
        def __float__(self):
            raise ZeroDivisionError("no float here")

    with pytest.raises(ZeroDivisionError, match="no float here"):
        Formula.gt("x", Bad())


NEGATIVE = "cannot convert float seconds to Duration: value is negative"
TOO_BIG = "cannot convert float seconds to Duration: value is either too big or NaN"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: Formula.always(-1, 5, x), NEGATIVE),
        (lambda: Formula.always(float("-inf"), 5, x), NEGATIVE),
        (lambda: Formula.eventually(0, -1e-12, x), NEGATIVE),
        (lambda: Formula.eventually(0, float("inf"), x), TOO_BIG),
        (lambda: Formula.eventually(float("nan"), 1, x), TOO_BIG),
        (lambda: Formula.always(0, 2.0**64, x), TOO_BIG),
        # The start is turned into a time value first.
        (lambda: Formula.until(-1, float("nan"), x, y), NEGATIVE),
        (lambda: Formula.until(float("nan"), -1, x, y), TOO_BIG),
    ],
)
def test_unconvertible_bounds_are_internal_faults(call, message, capfd):
    with pytest.raises(internal_error_type()) as caught:
        call()
    assert str(caught.value) == message
    assert message in capfd.readouterr().err


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: Formula.eventually(5, 1, x), "Invalid interval: start (5) > end (1)"),
        (lambda: Formula.always(2.5, 0.5, x), "Invalid interval: start (2.5) > end (0.5)"),
        (lambda: Formula.until(1.000000001, 1, x, y), "Invalid interval: start (1.000000001) > end (1)"),
    ],
)
def test_window_ending_before_it_starts_is_refused(call, message):
    with pytest.raises(ValueError) as caught:
        call()
    assert str(caught.value) == message


def test_windows_of_zero_length_and_bounds_equal_after_rounding_are_accepted():
    assert str(Formula.always(3, 3, x)) == "G[3, 3](x > 0.5)"
    # Both bounds round to 1s: the window is [1, 1], not reversed.
    assert str(Formula.eventually(1.0000000004, 1.0000000001, x)) == "F[1, 1](x > 0.5)"


LIMIT = 1000  # deepest tree, a leaf counting one level


def nested_not(levels):
    f = Formula.true_()
    for _ in range(levels - 1):
        f = Formula.not_(f)
    return f


@pytest.mark.parametrize(
    "wrap",
    [
        lambda f: Formula.not_(f),
        lambda f: Formula.and_(Formula.true_(), f),
        lambda f: Formula.or_(f, Formula.true_()),
        lambda f: Formula.implies(f, f),
        lambda f: Formula.always(0, 1, f),
        lambda f: Formula.eventually(0, 1, f),
        lambda f: Formula.until(0, 1, Formula.true_(), f),
    ],
)
def test_builders_obey_the_nesting_limit(wrap):
    deepest = nested_not(LIMIT - 1)
    at_limit = wrap(deepest)
    with pytest.raises(ValueError) as caught:
        wrap(at_limit)
    assert str(caught.value) == "Formula nesting too deep"
    # A tree at the limit copies, prints and releases without trouble.
    assert str(at_limit).count("¬") >= LIMIT - 2
    del at_limit


def test_deepest_builder_tree_matches_the_deepest_parsed_tree():
    assert str(nested_not(LIMIT)) == str(parse_formula("!" * (LIMIT - 1) + "true"))


# --- builders agree with the parser ---------------------------------------

names = st.sampled_from(["x", "y", "speed", "a_1"])
constants = st.one_of(st.integers(-1000, 1000), st.floats(-1e6, 1e6, allow_nan=False).map(lambda v: round(v, 3)))
bounds = st.tuples(st.integers(0, 20_000), st.integers(0, 20_000)).map(sorted).map(lambda p: (p[0] / 1000, p[1] / 1000))


def leaves():
    return st.one_of(
        st.tuples(names, constants).map(lambda t: (Formula.gt(*t), f"{t[0]} > {float(t[1])!r}")),
        st.tuples(names, constants).map(lambda t: (Formula.lt(*t), f"{t[0]} < {float(t[1])!r}")),
        st.tuples(names, names).map(lambda t: (Formula.gt_var(*t), f"{t[0]} > ${t[1]}")),
        st.tuples(names, names).map(lambda t: (Formula.lt_var(*t), f"{t[0]} < ${t[1]}")),
        st.just((Formula.true_(), "true")),
        st.just((Formula.false_(), "false")),
    )


def extend(children):
    def binary(builder, op):
        return st.tuples(children, children).map(lambda t: (builder(t[0][0], t[1][0]), f"({t[0][1]}) {op} ({t[1][1]})"))

    def temporal(builder, op):
        return st.tuples(bounds, children).map(
            lambda t: (builder(t[0][0], t[0][1], t[1][0]), f"{op}[{t[0][0]!r}, {t[0][1]!r}]({t[1][1]})")
        )

    return st.one_of(
        binary(Formula.and_, "&&"),
        binary(Formula.or_, "||"),
        binary(Formula.implies, "->"),
        children.map(lambda c: (Formula.not_(c[0]), f"!({c[1]})")),
        temporal(Formula.always, "G"),
        temporal(Formula.eventually, "F"),
        st.tuples(bounds, children, children).map(
            lambda t: (
                Formula.until(t[0][0], t[0][1], t[1][0], t[2][0]),
                f"({t[1][1]}) U[{t[0][0]!r}, {t[0][1]!r}] ({t[2][1]})",
            )
        ),
    )


@settings(max_examples=300, deadline=None)
@given(st.recursive(leaves(), extend, max_leaves=12))
def test_builders_and_parser_make_the_same_tree(case):
    built, text = case
    assert str(built) == str(parse_formula(text))


def test_one_formula_used_by_many_threads_at_once():
    # Formulas are shared freely between threads, also where the interpreter
    # runs them in parallel: their use never conflicts, and stays usable.
    import threading

    shared = Formula.always(0, 1, Formula.gt("x", 0.5))
    errors = []
    barrier = threading.Barrier(8)

    def work():
        barrier.wait()
        try:
            for _ in range(2000):
                assert str(shared) == "G[0, 1](x > 0.5)"
                Formula.and_(shared, shared)
        except BaseException as error:  # noqa: BLE001
            errors.append(error)

    threads = [threading.Thread(target=work) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    assert repr(Formula.not_(shared)) == "Formula(¬(G[0, 1](x > 0.5)))"
