"""The Variables class: the store's operations, texts, conversions and thread binding."""

import math

import pytest
from hypothesis import settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, invariant, rule

from kavix_python import Formula, Variables

from conftest import RELEASES_RETURN_TO_THE_CREATING_THREAD, internal_error_type, run_in_thread


def test_documentation_and_method_order():
    assert Variables.__text_signature__ == "()"
    methods = ["set", "get", "contains", "names", "remove", "clear"]
    assert [name for name in vars(Variables) if not name.startswith("_")] == methods
    signatures = ["($self, name, value)", "($self, name)", "($self, name)", "($self)", "($self, name)", "($self)"]
    for name, signature in zip(methods, signatures):
        assert getattr(Variables, name).__text_signature__ == signature, name


def test_store_operations():
    v = Variables()
    assert (v.get("a"), v.remove("a"), v.contains("a")) == (None, None, False)
    assert v.set("a", 2) is None
    assert v.get("a") == 2.0 and type(v.get("a")) is float
    v.set("a", 3)
    v.set("a", 1)
    assert v.names() == ["a"] and v.get("a") == 1.0
    assert v.remove("a") == 1.0
    assert not v.contains("a") and v.remove("a") is None
    v.set("", 1)
    assert v.get("") == 1.0 and v.contains("")
    v.set("b", 5)
    assert v.clear() is None
    assert v.names() == [] and str(v) == "Variables({})"
    v.set("c", 4)  # still usable after clear
    assert v.get("c") == 4.0


def test_names_are_matched_by_content():
    v = Variables()
    v.set("".join(["na", "me"]), 1)

    class Text(str):
        pass

    assert v.get(Text("name")) == 1.0
    assert v.contains("name")


def test_names_returns_a_snapshot():
    v = Variables()
    v.set("a", 1)
    names = v.names()
    v.set("b", 2)
    v.remove("a")
    assert names == ["a"]
    assert sorted(v.names()) == ["b"]


@pytest.mark.parametrize(
    "entries, text",
    [
        ([], "Variables({})"),
        ([("a", 2)], "Variables({a: 2})"),
        ([("a", 0.5)], "Variables({a: 0.5})"),
        ([("a", float("nan"))], "Variables({a: NaN})"),
        ([("a", float("inf"))], "Variables({a: inf})"),
        ([("a", -0.0)], "Variables({a: -0})"),
        ([("a", 1e21)], "Variables({a: 1000000000000000000000})"),
        # Names print as stored: no quotes, no escaping.
        ([("x y'\"", 1)], "Variables({x y'\": 1})"),
    ],
)
def test_text_form(entries, text):
    v = Variables()
    for name, value in entries:
        v.set(name, value)
    assert str(v) == text
    assert repr(v) == text


def test_text_form_lists_entries_in_names_order():
    v = Variables()
    for i, name in enumerate(["a", "b", "c", "d"]):
        v.set(name, i)
    values = {"a": "0", "b": "1", "c": "2", "d": "3"}
    assert str(v) == "Variables({" + ", ".join(f"{n}: {values[n]}" for n in v.names()) + "})"


class IndexLike:
    def __index__(self):
        return 4


@pytest.mark.parametrize("value, stored", [(3, 3.0), (True, 1.0), (IndexLike(), 4.0), (2.5, 2.5)])
def test_values_go_through_the_float_conversion(value, stored):
    v = Variables()
    v.set("a", value)
    assert v.get("a") == stored


class FailingFloat:
    def __float__(self):
        raise ZeroDivisionError("no float here")


# A set that failed must neither change the value of a name already there
# ("a") nor add a name that was not ("b").
@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda v: v.set(1, 2), TypeError, "argument 'name': 'int' object is not an instance of 'str'"),
        (lambda v: v.set(None, 2), TypeError, "argument 'name': 'None' is not an instance of 'str'"),
        (lambda v: v.set("a", "x"), TypeError, "argument 'value': must be real number, not str"),
        (lambda v: v.set("b", None), TypeError, "argument 'value': must be real number, not NoneType"),
        (lambda v: v.set("b", 10**400), OverflowError, "int too large to convert to float"),
        (lambda v: v.set("a", FailingFloat()), ZeroDivisionError, "no float here"),
        (lambda v: v.set("b", FailingFloat()), ZeroDivisionError, "no float here"),
        (lambda v: v.get(b"a"), TypeError, "argument 'name': 'bytes' object is not an instance of 'str'"),
        (lambda v: v.contains(1), TypeError, "argument 'name': 'int' object is not an instance of 'str'"),
        (lambda v: v.remove(None), TypeError, "argument 'name': 'None' is not an instance of 'str'"),
    ],
)
def test_conversion_errors_leave_the_store_unchanged(call, error, message):
    v = Variables()
    v.set("a", 1)
    with pytest.raises(error) as caught:
        call(v)
    assert type(caught.value) is error and str(caught.value) == message
    assert v.names() == ["a"] and v.get("a") == 1.0


@pytest.mark.parametrize(
    "call, position",
    [
        (lambda v: v.set("\ud800", 1), 0),
        (lambda v: v.get("x\udfff"), 1),
        (lambda v: v.contains("\ud800"), 0),
        (lambda v: v.remove("x\ud800"), 1),
    ],
)
def test_a_surrogate_name_raises_the_encoding_error_unchanged(call, position):
    with pytest.raises(UnicodeEncodeError) as caught:
        call(Variables())
    error = caught.value
    assert type(error) is UnicodeEncodeError and error.__cause__ is None and error.__context__ is None
    assert (error.encoding, error.reason, error.start, error.end) == ("utf-8", "surrogates not allowed", position, position + 1)


def test_nested_calls_from_a_value_conversion_do_not_conflict():
    # Methods take shared use only, and the store is touched after the
    # conversions, so a conversion may use the same object.
    v = Variables()

    class Sneaky:
        def __float__(self):
            v.set("inner", 5)
            assert str(v) == "Variables({inner: 5})"
            return 7.0

    v.set("outer", Sneaky())
    assert (v.get("inner"), v.get("outer")) == (5.0, 7.0)


class StoreModel(RuleBasedStateMachine):
    """The store behaves as a dict from name to float."""

    def __init__(self):
        super().__init__()
        self.store = Variables()
        self.model = {}

    keys = st.sampled_from(["a", "b", "", "ü", "long name"])
    values = st.one_of(st.floats(allow_nan=False), st.integers(-(10**6), 10**6))

    @rule(name=keys, value=values)
    def set(self, name, value):
        self.store.set(name, value)
        self.model[name] = float(value)

    @rule(name=keys)
    def remove(self, name):
        assert self.store.remove(name) == self.model.pop(name, None)

    @rule(name=keys)
    def read(self, name):
        assert self.store.get(name) == self.model.get(name)
        assert self.store.contains(name) == (name in self.model)

    @rule()
    def clear(self):
        self.store.clear()
        self.model.clear()

    @invariant()
    def same_names(self):
        names = self.store.names()
        assert len(names) == len(set(names))
        assert set(names) == set(self.model)


StoreModel.TestCase.settings = settings(max_examples=60, stateful_step_count=30, deadline=None)
test_store_model = StoreModel.TestCase


# --- thread binding --------------------------------------------------------

SENT = "kavix_python::PyVariables is unsendable, but sent to another thread"
DROPPED = "kavix_python::PyVariables is unsendable, but is being dropped on another thread"


@pytest.mark.parametrize(
    "use",
    [
        lambda v: v.set("a", 2),
        lambda v: v.get("a"),
        lambda v: v.contains("a"),
        lambda v: v.names(),
        lambda v: v.remove("a"),
        lambda v: v.clear(),
        str,
        repr,
    ],
)
def test_a_call_from_another_thread_is_refused(use, capfd):
    v = Variables()
    v.set("a", 1)
    with pytest.raises(internal_error_type()) as caught:
        run_in_thread(lambda: use(v))
    message = str(caught.value)
    assert message.startswith("assertion `left == right` failed: " + SENT)
    # Then the calling thread's identifier, then the creating thread's.
    left, right = message.splitlines()[1:]
    assert left.startswith("  left: ") and right.startswith(" right: ") and left[8:] != right[8:]
    assert SENT in capfd.readouterr().err
    # The store was not touched.
    assert v.names() == ["a"] and v.get("a") == 1.0


@pytest.mark.parametrize(
    "use, message",
    [
        (lambda v: v.set("a"), "Variables.set() missing 1 required positional argument: 'value'"),
        (lambda v: v.set(name="a", val=1.0), "Variables.set() got an unexpected keyword argument 'val'"),
        (lambda v: v.set("a", 1.0, name="a"), "Variables.set() got multiple values for argument 'name'"),
        (lambda v: v.get("a", "b"), "Variables.get() takes 1 positional argument but 2 were given"),
        (lambda v: v.contains(), "Variables.contains() missing 1 required positional argument: 'name'"),
        (lambda v: v.remove(key="a"), "Variables.remove() got an unexpected keyword argument 'key'"),
        (lambda v: v.names(1), "Variables.names() takes no arguments (1 given)"),
        (lambda v: v.clear(1), "Variables.clear() takes no arguments (1 given)"),
    ],
)
def test_arguments_that_do_not_match_the_parameters_are_a_type_error_on_any_thread(use, message):
    v = Variables()
    with pytest.raises(TypeError) as caught:
        run_in_thread(lambda: use(v))
    assert str(caught.value) == message


@pytest.mark.parametrize(
    "use",
    [
        lambda v: v.set("limit", "bad"),
        lambda v: v.set(1, 1.0),
        lambda v: v.set(name="limit", value="bad"),
        lambda v: v.get(1),
        lambda v: v.contains(None),
        lambda v: v.remove(name=1),
    ],
)
def test_from_another_thread_no_argument_is_converted_before_the_thread_check(use, capfd):
    with pytest.raises(TypeError):
        use(Variables())
    v = Variables()
    with pytest.raises(internal_error_type()) as caught:
        run_in_thread(lambda: use(v))
    assert str(caught.value).startswith("assertion `left == right` failed: " + SENT)
    assert SENT in capfd.readouterr().err


class Noted:
    """A number that counts its conversions."""

    def __init__(self):
        self.conversions = 0


class NotedFloat(Noted):
    """Converted through `__float__`."""

    def __float__(self):
        self.conversions += 1
        return 2.0


class NotedIndex(Noted):
    """Converted through `__index__`."""

    def __index__(self):
        self.conversions += 1
        return 2


@pytest.mark.parametrize(
    "use",
    [
        lambda v, value: v.set("limit", value),
        lambda v, value: v.set(name="limit", value=value),
    ],
)
@pytest.mark.parametrize("number", [NotedFloat, NotedIndex])
def test_from_another_thread_a_valid_call_converts_no_value_and_sets_nothing(use, number, capfd):
    # On its own thread the call converts the value and sets the name.
    own, value = Variables(), number()
    use(own, value)
    assert value.conversions == 1 and own.names() == ["limit"] and own.get("limit") == 2.0
    v, value = Variables(), number()
    with pytest.raises(internal_error_type()) as caught:
        run_in_thread(lambda: use(v, value))
    assert str(caught.value).startswith("assertion `left == right` failed: " + SENT)
    assert SENT in capfd.readouterr().err
    assert value.conversions == 0
    assert v.names() == []


def test_object_made_on_another_thread_is_bound_to_that_thread(unraisable):
    v = run_in_thread(Variables)
    with pytest.raises(internal_error_type(), match="sent to another thread"):
        v.names()
    del v
    assert unraisable == [(RuntimeError, DROPPED)]


def test_release_on_another_thread_is_reported(unraisable):
    holder = [Variables()]
    holder[0].set("a", 1)
    run_in_thread(holder.clear)
    assert unraisable == ([] if RELEASES_RETURN_TO_THE_CREATING_THREAD else [(RuntimeError, DROPPED)])


def test_release_on_the_creating_thread_is_silent(unraisable):
    v = Variables()
    v.set("a", 1)
    del v
    assert unraisable == []


def test_formulas_work_on_any_thread(unraisable):
    made_elsewhere = run_in_thread(lambda: Formula.and_(Formula.gt("x", 1), Formula.lt_var("y", "z")))
    assert str(made_elsewhere) == "(x > 1) ∧ (y < $z)"
    here = Formula.gt("x", 1)
    assert run_in_thread(lambda: str(Formula.not_(here))) == "¬(x > 1)"
    holder = [here]
    run_in_thread(holder.clear)
    assert unraisable == []
