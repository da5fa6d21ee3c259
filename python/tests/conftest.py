"""Shared fixtures of the Python suite.

The suite must run against the module built from this checkout: the build
tree (PYTHONPATH=build/python_module) or a fresh `pip install .`. A module
older than the sources it is built from is refused, so a stale copy cannot
pass the suite by accident.
"""

import pathlib
import sys
import threading

import pytest

import kavix_python

ROOT = pathlib.Path(__file__).resolve().parents[2]


def _newest_source_mtime():
    # Every file under python/src is compiled into the module, and a change of
    # an engine source file relinks it; an engine header may be used by the
    # engine's tests alone, so headers there do not count.
    sources = [p for p in (ROOT / "python/src").rglob("*") if p.suffix in (".cpp", ".hpp")]
    sources += list((ROOT / "engine/src").rglob("*.cpp"))
    return max((p.stat().st_mtime for p in sources), default=0.0)


def pytest_report_header(config):
    return f"kavix_python module: {kavix_python.__file__}"


def pytest_configure(config):
    module_file = pathlib.Path(kavix_python.__file__)
    if module_file.stat().st_mtime < _newest_source_mtime():
        pytest.exit(f"stale module {module_file}: rebuild it from this checkout", returncode=2)


# An interpreter without its global lock hands the last release of an object
# by another thread back to the thread that made the object (while that
# thread lives), so a thread-bound object dropped that way is released on its
# own thread, silently.
RELEASES_RETURN_TO_THE_CREATING_THREAD = not getattr(sys, "_is_gil_enabled", lambda: True)()


def run_in_thread(function):
    """Runs `function` on a new thread; returns its result or raises what it raised."""
    outcome = {}

    def body():
        try:
            outcome["result"] = function()
        except BaseException as error:  # noqa: BLE001 - InternalError is a BaseException
            # The traceback's frames would hold the caller's objects until the
            # error dies, possibly on another thread: drop them here.
            outcome["error"] = error.with_traceback(None)

    thread = threading.Thread(target=body)
    thread.start()
    thread.join()
    if "error" in outcome:
        raise outcome["error"]
    return outcome.get("result")


@pytest.fixture
def unraisable():
    """Collects what the interpreter's unraisable-exception hook receives."""
    seen = []
    previous = sys.unraisablehook
    sys.unraisablehook = lambda report: seen.append((report.exc_type, str(report.exc_value)))
    yield seen
    sys.unraisablehook = previous


def internal_error_type():
    """The module's internal-error class, which is not a module attribute."""
    try:
        kavix_python.Formula.always(-1, 1, kavix_python.Formula.true_())
    except BaseException as error:  # noqa: BLE001
        return type(error)
    raise AssertionError("a negative bound did not fault")
