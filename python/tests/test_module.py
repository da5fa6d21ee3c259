"""Module start-up, the usage text, the class properties and parse_formula."""

import gc
import weakref

import pytest

import kavix_python
from kavix_python import Formula, Variables, parse_formula

from conftest import internal_error_type

ALL_NAMES = ["__version__", "__doc__", "parse_formula", "Formula", "Variables", "MonitorOutput", "Monitor"]
CLASSES = ["Formula", "Variables", "MonitorOutput", "Monitor"]

USAGE = """Online Signal Temporal Logic (STL) monitoring library.

This library provides efficient online monitoring of STL formulas with multiple semantics:
- DelayedQualitative/EagerQualitative: true/false evaluation
- DelayedQuantitative: robustness as a single float value
- Rosi: robustness as an interval (min, max)

Example using parse_formula (recommended):
-----------------------------------------
>>> import kavix_python
>>> # The formula text uses the same syntax as the engine's formula notation
>>> phi = kavix_python.parse_formula('G[0, 5](x > 0.5)')
>>> # Create monitor with DelayedQuantitative semantics
>>> monitor = kavix_python.Monitor(phi, semantics='DelayedQuantitative')
>>> # Feed data
>>> output = monitor.update('x', 1.0, 0.0)
>>> # Printing shows the engine's display text
>>> print(output)
>>> # Access structured data
>>> print(output.to_dict())

Example using Formula builder methods:
--------------------------------------
>>> import kavix_python
>>> # Create formula: Always[0,5](x > 0.5)
>>> phi = kavix_python.Formula.always(0, 5, kavix_python.Formula.gt('x', 0.5))
>>> # Create monitor with DelayedQuantitative semantics
>>> monitor = kavix_python.Monitor(phi, semantics='DelayedQuantitative')
>>> # Feed data
>>> output = monitor.update('x', 1.0, 0.0)
>>> # __str__ and __repr__ give the engine's display and debug texts
>>> print(str(output))  # Display format
>>> print(repr(output)) # Debug format
"""


def present_classes():
    return [name for name in CLASSES if hasattr(kavix_python, name)]


def test_all_lists_every_addition_in_order():
    # The classes of the module are added in a fixed order; each appears in
    # __all__ right after the ones before it.
    assert kavix_python.__all__ == [n for n in ALL_NAMES if n in vars(kavix_python)]
    assert kavix_python.__all__[:5] == ALL_NAMES[:5]
    assert kavix_python.__version__ == "0.2.1"


def test_module_has_no_further_public_attributes():
    public = {name for name in vars(kavix_python) if not name.startswith("_")}
    assert public == {"parse_formula", *present_classes()}
    assert not hasattr(kavix_python, "InternalError")


def test_star_import_copies_version_and_doc():
    namespace = {}
    exec("from kavix_python import *", namespace)
    assert namespace["__version__"] == "0.2.1"
    assert namespace["__doc__"] == USAGE
    assert namespace["Formula"] is Formula


def test_usage_text():
    doc = kavix_python.__doc__
    assert doc == USAGE
    lines = doc.split("\n")
    first = lines.index("Example using parse_formula (recommended):")
    assert len(lines[first]) == 42 and lines[first + 1] == "-" * 41
    second = lines.index("Example using Formula builder methods:")
    assert lines[second + 1] == "-" * 38
    examples = [line for line in lines[first + 2 :] if line and not line.startswith("-") and not line.startswith("Example")]
    assert all(line.startswith(">>> ") for line in examples)


@pytest.mark.parametrize("name", ["Formula", "Variables", "MonitorOutput", "Monitor"])
def test_class_names_and_properties(name):
    if not hasattr(kavix_python, name):
        pytest.skip(f"{name} is not part of this build yet")
    cls = getattr(kavix_python, name)
    assert cls.__module__ == "kavix_python.kavix_python"
    assert cls.__name__ == name and cls.__qualname__ == name
    assert repr(cls) == f"<class 'kavix_python.kavix_python.{name}'>"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_objects_take_no_attributes_or_weak_references_and_are_not_collected():
    for obj in (Formula.true_(), Variables()):
        with pytest.raises(AttributeError):
            obj.extra = 1
        with pytest.raises(TypeError):
            weakref.ref(obj)
        assert not gc.is_tracked(obj)


def test_formula_has_no_constructor_but_variables_has():
    with pytest.raises(TypeError, match="cannot create 'kavix_python.kavix_python.Formula' instances"):
        Formula()
    assert str(Variables()) == "Variables({})"


def test_parse_formula_function_record():
    assert parse_formula.__name__ == "parse_formula"
    assert parse_formula.__module__ == kavix_python.__name__
    assert parse_formula.__self__ is None
    assert parse_formula.__text_signature__ == "(formula_str)"
    assert parse_formula.__doc__ is None


def test_internal_error_class(capfd):
    error_type = internal_error_type()
    assert error_type.__name__ == "InternalError"
    assert error_type.__module__ == "kavix_python.kavix_python"
    assert issubclass(error_type, BaseException) and not issubclass(error_type, Exception)
    # Each internal fault also leaves a short report on standard error.
    assert "cannot convert float seconds to Duration: value is negative" in capfd.readouterr().err


# --- parse_formula ---------------------------------------------------------


@pytest.mark.parametrize(
    "text, message",
    [
        ("x > 1 y", "Parse error at position 6: Unexpected trailing characters: 'y'"),
        ("x > 1)", "Parse error at position 5: Unexpected trailing characters: ')'"),
        # Positions count UTF-8 bytes: é takes two.
        ("é > 1 )", "Parse error at position 7: Unexpected trailing characters: ')'"),
        # The rest is copied verbatim, quotes and white space included.
        ("x > 1 'q'", "Parse error at position 6: Unexpected trailing characters: ''q''"),
        ("x > 1 y  \t z", "Parse error at position 6: Unexpected trailing characters: 'y  \t z'"),
        ("F[5, 1](x > 0)", "Parse error at position 7: Invalid interval: start (5) > end (1)"),
    ],
)
def test_parse_formula_errors(text, message):
    with pytest.raises(ValueError) as caught:
        parse_formula(text)
    assert str(caught.value) == message


@pytest.mark.parametrize("text", ["x > 1   ", "x > 1\t\n", "x > 1\u3000", "\u3000 x > 1 \r\n"])
def test_parse_formula_skips_trailing_white_space(text):
    assert str(parse_formula(text)) == "x > 1"


def test_parse_formula_result_and_keyword():
    f = parse_formula(formula_str="G[0, 5](x > 0.5)")
    assert type(f) is Formula
    assert str(f) == "G[0, 5](x > 0.5)"
    assert repr(f) == "Formula(G[0, 5](x > 0.5))"


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: parse_formula(42), TypeError, "argument 'formula_str': 'int' object is not an instance of 'str'"),
        (lambda: parse_formula(None), TypeError, "argument 'formula_str': 'None' is not an instance of 'str'"),
        (lambda: parse_formula(b"x > 1"), TypeError, "argument 'formula_str': 'bytes' object is not an instance of 'str'"),
        (lambda: parse_formula(), TypeError, "parse_formula() missing 1 required positional argument: 'formula_str'"),
        (lambda: parse_formula("x > 1", 2), TypeError, "parse_formula() takes 1 positional argument but 2 were given"),
        (lambda: parse_formula(text="x"), TypeError, "parse_formula() got an unexpected keyword argument 'text'"),
    ],
)
def test_parse_formula_argument_errors(call, error, message):
    with pytest.raises(error) as caught:
        call()
    assert type(caught.value) is error
    assert str(caught.value) == message


def test_parse_formula_text_with_surrogate_raises_encoding_error():
    with pytest.raises(UnicodeEncodeError):
        parse_formula("x\ud800 > 1")


def test_parse_formula_accepts_str_subclass():
    class Text(str):
        pass

    assert str(parse_formula(Text("x < 2"))) == "x < 2"


def test_parse_formula_enforces_the_nesting_limit():
    assert str(parse_formula("!" * 999 + "x > 1")).startswith("¬(")
    with pytest.raises(ValueError, match="Formula nesting too deep"):
        parse_formula("!" * 1000 + "x > 1")


# --- further module objects from the same definition ------------------------


def fresh_module(prepare=None):
    import importlib.util

    spec = importlib.util.find_spec("kavix_python")
    module = importlib.util.module_from_spec(spec)
    if prepare is not None:
        prepare(module)
    spec.loader.exec_module(module)
    return module


def test_a_second_module_object_shares_the_class_objects():
    other = fresh_module()
    assert other is not kavix_python
    assert other.__all__ == kavix_python.__all__
    assert other.Formula is Formula and other.Variables is Variables
    assert other.parse_formula is not kavix_python.parse_formula
    assert type(other.parse_formula("x > 1")) is Formula


def test_start_up_fails_on_an_all_that_is_not_a_list():
    def prepare(module):
        module.__all__ = ("x",)

    with pytest.raises(TypeError, match="'tuple' object is not an instance of 'list'"):
        fresh_module(prepare)


def test_parse_formula_bound_beyond_any_time_value_is_an_internal_fault(capfd):
    with pytest.raises(internal_error_type()) as caught:
        parse_formula("F[0, 100000000000000000000000](x > 1)")
    message = "cannot convert float seconds to Duration: value is either too big or NaN"
    assert str(caught.value) == message
    assert message in capfd.readouterr().err
