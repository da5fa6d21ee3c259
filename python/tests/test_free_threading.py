"""Without the global interpreter lock: what the module makes once for the
process, on the first use of several threads at once.

Each case runs in a fresh process, so that a crash fails the case instead of
ending the suite, and so that the first use is really the first. They run
only on an interpreter built without the lock and running without it."""

import os
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.skipif(
    getattr(sys, "_is_gil_enabled", lambda: True)(),
    reason="the interpreter runs with its global lock",
)

# Sixteen threads meet their first internal fault at once: they must all get
# the one internal-error class.
FIRST_FAULT = textwrap.dedent(
    """
    import threading
    import kavix_python as k

    barrier = threading.Barrier(16)
    classes = []

    def fault():
        barrier.wait()
        try:
            k.Formula.always(-1, 1, k.Formula.true_())
        except BaseException as error:
            classes.append(type(error))

    threads = [threading.Thread(target=fault) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(len(classes), len(set(classes)))
    """
)


def run(script, *args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run(
        [sys.executable, "-c", script, *map(str, args)],
        capture_output=True, text=True, timeout=300, env=env,
    )


def test_first_internal_fault_on_many_threads_gives_one_class():
    for _ in range(5):
        done = run(FIRST_FAULT)
        assert done.returncode == 0, done.stderr[-2000:]
        assert done.stdout == "16 1\n"
