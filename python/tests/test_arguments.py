"""Argument matching: missing, surplus, unexpected and repeated arguments.

For functions without self the messages must be the interpreter's own, so
each call is also made on a Python function of the same name and parameters
and the two messages are compared. Methods do not count self.
"""

import pytest

import kavix_python
from kavix_python import Formula, Variables


class Reference:
    """Python-level twins of the builders, with the same qualified names."""

    def gt(signal, value):
        pass

    def true_():
        pass

    def not_(child):
        pass

    def until(start, end, left, right):
        pass


for _name in ("gt", "true_", "not_", "until"):
    getattr(Reference, _name).__qualname__ = f"Formula.{_name}"


def parse_formula(formula_str):
    pass


f = Formula.true_()

CALLS = [
    ("gt", (), {}),
    ("gt", ("x",), {}),
    ("gt", (), {"value": 1}),
    ("gt", ("x", 1, 2), {}),
    ("gt", ("x", 1, 2, 3), {}),
    ("gt", ("x",), {"foo": 2}),
    ("gt", ("x", 1), {"foo": 2}),
    ("gt", ("x",), {"signal": "y"}),
    ("gt", ("x", 1, 2), {"signal": "y"}),  # a repeated argument is reported before the surplus
    ("gt", ("x", 1, 2), {"foo": 1}),
    ("true_", (1,), {}),
    ("true_", (1, 2), {}),
    ("true_", (), {"x": 1}),
    ("not_", (f, f), {}),
    ("not_", (), {}),
    ("not_", (), {"child": f, "other": f}),
    ("until", (), {}),
    ("until", (0,), {}),
    ("until", (0, 1), {}),
    ("until", (0,), {"left": f}),
    ("until", (0, 1, f, f, f), {}),
]


@pytest.mark.parametrize("name, args, kwargs", CALLS)
def test_builder_messages_match_the_interpreter(name, args, kwargs):
    with pytest.raises(TypeError) as expected:
        getattr(Reference, name)(*args, **kwargs)
    with pytest.raises(TypeError) as actual:
        getattr(Formula, name)(*args, **kwargs)
    assert str(actual.value) == str(expected.value)


@pytest.mark.parametrize(
    "args, kwargs",
    [((), {}), ("ab", {}), ((), {"formula": "x"}), (("x",), {"formula_str": "y"})],
)
def test_module_function_messages_match_the_interpreter(args, kwargs):
    with pytest.raises(TypeError) as expected:
        parse_formula(*args, **kwargs)
    with pytest.raises(TypeError) as actual:
        kavix_python.parse_formula(*args, **kwargs)
    assert str(actual.value) == str(expected.value)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: Formula.gt(), "Formula.gt() missing 2 required positional arguments: 'signal' and 'value'"),
        (lambda: Formula.gt("x"), "Formula.gt() missing 1 required positional argument: 'value'"),
        (lambda: Formula.gt("x", 1, 2), "Formula.gt() takes 2 positional arguments but 3 were given"),
        (lambda: Formula.true_(1), "Formula.true_() takes 0 positional arguments but 1 was given"),
        (lambda: Formula.gt("x", 1, foo=2), "Formula.gt() got an unexpected keyword argument 'foo'"),
        (lambda: Formula.gt("x", signal="y"), "Formula.gt() got multiple values for argument 'signal'"),
        (
            lambda: Formula.until(),
            "Formula.until() missing 4 required positional arguments: 'start', 'end', 'left', and 'right'",
        ),
        # Methods do not count self.
        (lambda: Variables().set("a"), "Variables.set() missing 1 required positional argument: 'value'"),
        (lambda: Variables().set("a", 1, 2), "Variables.set() takes 2 positional arguments but 3 were given"),
        (lambda: Variables().get(), "Variables.get() missing 1 required positional argument: 'name'"),
        (lambda: Variables().get("a", "b"), "Variables.get() takes 1 positional argument but 2 were given"),
        (lambda: Variables().contains(key="a"), "Variables.contains() got an unexpected keyword argument 'key'"),
        (lambda: Variables().remove("a", name="a"), "Variables.remove() got multiple values for argument 'name'"),
        (lambda: Variables().names(1), "Variables.names() takes no arguments (1 given)"),
        (lambda: Variables().clear(1, 2), "Variables.clear() takes no arguments (2 given)"),
        (lambda: Variables(1), "Variables.__new__() takes 0 positional arguments but 1 was given"),
        (lambda: Variables(x=1), "Variables.__new__() got an unexpected keyword argument 'x'"),
    ],
)
def test_exact_messages(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message


def test_matching_errors_come_before_any_conversion():
    # Too many arguments, even of the wrong types, are reported as such.
    with pytest.raises(TypeError, match=r"takes 2 positional arguments but 3 were given"):
        Formula.gt(1, "x", None)
    v = Variables()
    with pytest.raises(TypeError, match="unexpected keyword argument 'values'"):
        v.set(1, values=2)
    assert v.names() == []
