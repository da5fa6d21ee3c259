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


# --- every builder and method against a Python twin -------------------------

PARAMETERS = {
    "Formula.gt": ["signal", "value"],
    "Formula.lt": ["signal", "value"],
    "Formula.true_": [],
    "Formula.false_": [],
    "Formula.gt_var": ["signal", "variable"],
    "Formula.lt_var": ["signal", "variable"],
    "Formula.and_": ["left", "right"],
    "Formula.or_": ["left", "right"],
    "Formula.not_": ["child"],
    "Formula.implies": ["left", "right"],
    "Formula.always": ["start", "end", "child"],
    "Formula.eventually": ["start", "end", "child"],
    "Formula.until": ["start", "end", "left", "right"],
    "Variables.set": ["name", "value"],
    "Variables.get": ["name"],
    "Variables.contains": ["name"],
    "Variables.remove": ["name"],
    "Variables.__new__": [],
    "parse_formula": ["formula_str"],
}


def native(qualname):
    if qualname == "Variables.__new__":
        return Variables
    if qualname == "parse_formula":
        return kavix_python.parse_formula
    owner, name = qualname.split(".")
    return getattr(Formula, name) if owner == "Formula" else getattr(Variables(), name)


def twin(qualname, params):
    namespace = {}
    exec(f"def twin({', '.join(params)}): pass", namespace)
    namespace["twin"].__qualname__ = qualname
    return namespace["twin"]


def call_shapes(params):
    # Too few, exact and too many positional arguments, each with no keyword,
    # a parameter's keyword (given twice or not), an unknown one, or two.
    keywords = [[], *([p] for p in params), ["foo"], ["foo", "bar"], *([p, "foo"] for p in params)]
    return [(count, names) for count in range(len(params) + 3) for names in keywords]


@pytest.mark.parametrize("qualname", list(PARAMETERS))
def test_every_matching_error_is_the_interpreters(qualname):
    params = PARAMETERS[qualname]
    reference, function = twin(qualname, params), native(qualname)
    compared = 0
    for count, names in call_shapes(params):
        args, kwargs = [object()] * count, {name: object() for name in names}
        try:
            reference(*args, **kwargs)
        except TypeError as expected:
            with pytest.raises(TypeError) as actual:
                function(*args, **kwargs)
            assert str(actual.value) == str(expected), (count, names)
            compared += 1
    assert compared > 0


KINDS = {
    "signal": "name", "variable": "name", "name": "name", "formula_str": "name",
    "value": "real", "start": "real", "end": "real",
    "left": "formula", "right": "formula", "child": "formula",
}
VALID = {"name": "x", "real": 1.0, "formula": f}
REASONS = {
    "name": ("'list' object is not an instance of 'str'", "'None' is not an instance of 'str'"),
    "real": ("must be real number, not list", "must be real number, not NoneType"),
    "formula": ("'list' object is not an instance of 'Formula'", "'None' is not an instance of 'Formula'"),
}
CONVERTED = [(q, i) for q, params in PARAMETERS.items() for i in range(len(params))]


@pytest.mark.parametrize("qualname, index", CONVERTED)
def test_every_parameter_refuses_a_wrong_value_and_none_by_name(qualname, index):
    params = PARAMETERS[qualname]
    param = params[index]
    wrong, none = REASONS[KINDS[param]]
    for bad, reason in (([], wrong), (None, none)):
        # Valid values before it, wrong values after it: the first failure wins.
        args = [VALID[KINDS[p]] for p in params[:index]] + [bad] + [[]] * (len(params) - index - 1)
        with pytest.raises(TypeError) as caught:
            native(qualname)(*args)
        assert type(caught.value) is TypeError
        assert str(caught.value) == f"argument '{param}': {reason}"
