"""Without the global interpreter lock: batches that other threads change
while a monitor reads them, and what the module makes once for the process
on the first use of several threads at once.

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

# Writers replace items (or dict values) with fresh objects all the time, so
# an item read without a reference of its own is soon freed memory. Every
# batch holds the same steps whatever the writers do, so every reader must
# get all its outputs and no error.
STEADY_BATCHES = textwrap.dedent(
    """
    import sys, threading, time
    import kavix_python as k

    kind, seconds = sys.argv[1], float(sys.argv[2])
    end = time.time() + seconds
    errors = []
    if kind == "list":
        formula = k.parse_formula("x > 0.5")
        batch = [("x", 1.0, i * 0.5) for i in range(2000)]
        expected = 2000

        def write(j):
            batch[j % 2000] = ("x", float(j & 1), (j % 2000) * 0.5)

        def read():
            return k.Monitor(formula).update_batch(batch)
    else:
        formula = k.parse_formula("(x > 0.5) && (y < 0.5)")
        batch = {name: [(1.0, i * 0.5) for i in range(500)] for name in ("x", "y")}
        initial = {"x": 1.0, "y": 0.0}
        expected = 500

        def write(j):
            name = "x" if j & 1 else "y"
            batch[name] = [(float(j & 2), i * 0.5) for i in range(500)]
            initial[name] = float(j)

        def read():
            k.Monitor(formula, init_signals=initial)
            return k.Monitor(formula).update_batch(batch)

    def writer():
        j = 0
        while time.time() < end:
            write(j)
            j += 1

    def reader():
        try:
            while time.time() < end:
                got = len(read().verdicts())
                if got != expected:
                    errors.append(f"{got} verdicts, not {expected}")
        except BaseException as error:
            errors.append(repr(error))

    threads = [threading.Thread(target=f) for f in [writer] * 2 + [reader] * 4]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(sorted(set(errors)))
    """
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


@pytest.mark.parametrize("kind", ["list", "dict"])
def test_batches_that_other_threads_change_are_read_safely(kind):
    done = run(STEADY_BATCHES, kind, 3)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout == "[]\n"


def test_first_internal_fault_on_many_threads_gives_one_class():
    for _ in range(5):
        done = run(FIRST_FAULT)
        assert done.returncode == 0, done.stderr[-2000:]
        assert done.stdout == "16 1\n"


# Sixteen threads meet at a barrier and report at once: half of them feed
# updates at a negative time (an internal fault and its report line), the
# others a time before their last (the out-of-order warning line). Every line
# on standard error must be one of the two, whole.
CONCURRENT_REPORTS = textwrap.dedent(
    """
    import threading
    import kavix_python as k

    formula = k.parse_formula("x > 0.5")
    barrier = threading.Barrier(16)

    def report(i):
        monitor = k.Monitor(formula)
        monitor.update("x", 1.0, 2.0)
        barrier.wait()
        for _ in range(2000):
            try:
                monitor.update("x", 1.0, -1.0 if i % 2 else 1.0)
            except BaseException:
                pass

    threads = [threading.Thread(target=report, args=(i,)) for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    """
)

FAULT_LINE = "kavix_python: internal error: cannot convert float seconds to Duration: value is negative"
WARNING_LINE = "Warning: Ignoring step for signal 'x' at 1s. Timestamp must be strictly increasing (last: 2s)."


def test_report_lines_of_threads_writing_at_once_arrive_whole():
    for _ in range(3):
        done = run(CONCURRENT_REPORTS)
        assert done.returncode == 0, done.stderr[-2000:]
        lines = done.stderr.split("\n")
        assert lines.pop() == ""
        malformed = [line for line in lines if line not in (FAULT_LINE, WARNING_LINE)]
        assert malformed[:5] == []
        assert (lines.count(FAULT_LINE), lines.count(WARNING_LINE)) == (16000, 16000)
