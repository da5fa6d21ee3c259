"""The module serves the main interpreter only: importing it in a
subinterpreter, isolated or legacy, raises ImportError, and the main
interpreter goes on as before, whether it used the module before the
subinterpreter was made or not.

Each case runs in a fresh process, so that a crash fails the case instead of
ending the suite, and so that the subinterpreter may be the first to import
the module."""

import importlib.util
import os
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.skipif(
    importlib.util.find_spec("_interpreters") is None, reason="no _interpreters module"
)

# Outputs made and released in the subinterpreter, then in the main one: with
# one free list for the process, blocks of one interpreter's allocator went to
# the other's ("free(): invalid pointer").
SCRIPT = textwrap.dedent(
    """
    import _interpreters, sys

    config, main_use = sys.argv[1], sys.argv[2]
    if main_use != "none":
        import kavix_python as k
    if main_use == "update":
        k.Monitor(k.parse_formula("x > 0")).update("x", 1.0, 0.0)
    if config == "legacy":
        made = _interpreters.new_config("legacy")
    else:
        made = _interpreters.new_config("isolated", gil=config)
    iid = _interpreters.create(made)
    failure = _interpreters.exec(
        iid,
        "import kavix_python as k\\n"
        "m = k.Monitor(k.parse_formula('x > 0'))\\n"
        "outs = [m.update('x', 1.0, float(i)) for i in range(20)]\\n"
        "del outs\\n",
    )
    _interpreters.destroy(iid)
    print(failure.type.__name__ if failure else None)
    print(failure.msg if failure else None)

    import kavix_python as k
    m = k.Monitor(k.parse_formula("x > 0"))
    outs = [m.update("x", 1.0, float(i)) for i in range(20)]
    print(sum(len(o.verdicts()) for o in outs))
    del outs
    """
)


@pytest.mark.parametrize("config", ["shared", "own", "legacy"])
# What the main interpreter did before the subinterpreter was made: nothing,
# an import, or an import and an update.
@pytest.mark.parametrize("main_use", ["none", "import", "update"])
def test_import_in_a_subinterpreter_is_refused_and_main_goes_on(config, main_use):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run(
        [sys.executable, "-c", SCRIPT, config, main_use],
        capture_output=True, text=True, timeout=120, env=env,
    )
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [
        "ImportError",
        "module kavix_python does not support loading in subinterpreters",
        "20",
    ]
