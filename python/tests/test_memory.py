"""What the module keeps in memory: the samples a silent signal holds back,
the names it has met, which live as long as the process, and what a monitor
keeps for each signal name fed to it. Sizes are the resident size of a child
process, with counts that leave the expected and the faulty outcomes far
apart. The C library may keep room it was handed back, and grow the process
once more when that room is asked for again: a cost is measured where its
step is repeated, or after steps that leave such room behind."""

import json
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import kavix_python
from kavix_python import Monitor, parse_formula

PRELUDE = """
import gc, json, os, threading
from kavix_python import Formula, Monitor, Variables, parse_formula

def rss():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
"""


def sizes_in_a_child(*parts):
    """Runs PRELUDE and the parts of a script, the last of which prints a
    JSON list, in a new process; returns the list."""
    script = PRELUDE + "".join(textwrap.dedent(part) for part in parts)
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(kavix_python.__file__).parent))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


# --- a silent signal -----------------------------------------------------------


@pytest.mark.parametrize("semantics", ["DelayedQualitative", "EagerQualitative", "DelayedQuantitative"])
def test_a_silent_signal_holds_back_the_verdicts_of_the_others_until_it_sends(semantics):
    # x stays at its initial 1 and sends nothing; no y value decides `&&` alone,
    # as all are above 0, but those below 1 make the robustness.
    monitor = Monitor(parse_formula("(x > 0) && (y > 0)"), semantics=semantics, init_signals={"x": 1.0})
    ys = [(float(t), 0.25 * (1 + t % 6)) for t in range(1, 101)]
    early = [verdict for t, y in ys for verdict in monitor.update("y", y, t).verdicts()]
    assert [t for t, _ in early] == [0.0]
    # y is known through its last sample, at 100.
    late = monitor.update("x", 2.0, 100.5).verdicts()
    if semantics == "DelayedQuantitative":
        assert late == [(t, min(1.0, y)) for t, y in ys]
    else:
        assert late == [(t, True) for t, _ in ys]


# With "Rosi", a held-back time whose interval y bounds is given again at
# every step until x sends, so the until's run would take the square of the
# samples; under `&& (x > 0)` the silent x leaves every held-back interval
# unbounded, and none is given.
HELD_BACK = {
    "DelayedQuantitative": "(x > 0) U[0, 5] (y > 0)",
    "EagerQualitative": "(x > 0) U[0, 5] (y > 0)",
    "Rosi": "((x > 0) || (y > 0)) && (x > 0)",
}


@pytest.mark.parametrize("semantics", ["DelayedQuantitative", "EagerQualitative", "Rosi"])
def test_the_room_of_samples_held_back_is_freed_when_the_signal_sends_and_kept_until_the_monitor_goes(semantics):
    # Buffers of this many samples are far beyond the allocator's mapping
    # threshold: a buffer that grows or goes shows in the resident size. As
    # buffers double when full, what a sample costs depends on how full the
    # last doubling left them: 1,250,000 samples, an eighth of 10,000,000, fill
    # them as far as those do.
    count = 1_250_000
    before, held, flushed, held_again, after_reset, held_after_reset, dropped, outputs = sizes_in_a_child(
        f"""
        N = {count}
        monitor = Monitor(parse_formula("{HELD_BACK[semantics]}"), semantics="{semantics}")

        def hold_back(first):
            for start in range(first, first + N, 10_000):
                monitor.update_batch([("y", 1.0, float(t)) for t in range(start, start + 10_000)])

        monitor.update("y", 1.0, 0.5)
        sizes = [rss()]
        hold_back(1)
        sizes.append(rss())
        outputs = monitor.update("x", 1.0, N + 10.0).total_raw_outputs()
        sizes.append(rss())
        hold_back(N + 20)
        sizes.append(rss())
        monitor.reset()
        sizes.append(rss())
        monitor.update("y", 1.0, 0.5)
        hold_back(1)
        sizes.append(rss())
        del monitor
        gc.collect()
        sizes.append(rss())
        print(json.dumps(sizes + [outputs]))
        """
    )
    grown = held - before
    # An eager node keeps one output time per held sample (24 bytes, in a
    # buffer that doubles), the delayed and Rosi ones a cached step as well.
    assert 35 * count < grown < 220 * count
    assert outputs >= count - 5
    # The second hold-back fits in the room the first one's samples left.
    assert held_again - flushed < grown / 4
    # reset() keeps that room, and the samples after it fit there again.
    assert after_reset > held_again - grown / 4
    assert held_after_reset - after_reset < grown / 4
    assert dropped < held_after_reset - grown / 2


# --- names ---------------------------------------------------------------------

# Each makes N names from `tag` and drops what it made.
MAKE_NAMES = {
    "parse_formula": """
        def make(tag):
            for i in range(N):
                parse_formula(f"{tag}{i} > 0")
        """,
    "Formula.gt_var": """
        def make(tag):
            for i in range(N // 2):
                Formula.gt_var(f"{tag}{i}", f"{tag}v{i}")
        """,
    "Variables.set": """
        def make(tag):
            store = Variables()
            for i in range(N):
                store.set(f"{tag}{i}", 1.0)
        """,
    "init_signals": """
        def make(tag):
            formula = parse_formula("(x > 0) && (y > 0)")
            for k in range(0, N, 1000):
                Monitor(formula, init_signals={f"{tag}{i}": 1.0 for i in range(k, k + 1000)})
        """,
}


# A name costs about 60 bytes and its length; most names made here are 6 or 7
# characters long.
NAME_COST = (40, 90)


@pytest.mark.parametrize("maker", MAKE_NAMES)
def test_names_are_kept_until_the_process_ends_once_per_thread(maker):
    count = 200_000
    start, first, second, third, fourth, fresh, fresh_again, one_thread, other_thread = sizes_in_a_child(
        f"N = {count}\n",
        MAKE_NAMES[maker],
        """
        def on_a_new_thread(tag):
            thread = threading.Thread(target=make, args=(tag,))
            thread.start()
            thread.join()

        steps = [lambda: None] + [lambda: make("a")] * 4 + [lambda: make("b"), lambda: make("c")]
        sizes = []
        for step in steps + [lambda: on_a_new_thread("a")] * 2:
            step()
            gc.collect()
            sizes.append(rss())
        print(json.dumps(sizes))
        """,
    )
    low, high = NAME_COST
    # The same names again on the same thread are found, not made again: once
    # the first passes have left the room a pass takes, more passes cost
    # nothing.
    assert fourth - second < 5 * count
    # New names cost as much as names do, although everything made with the
    # earlier ones was dropped: their names were not given back.
    assert low * count < (fresh_again - fourth) / 2 < high * count
    # Another thread keeps copies of its own: the second thread to meet the
    # names, where the first left its room, pays for them again.
    assert low * count < other_thread - one_thread < high * count


@pytest.mark.parametrize(
    "feeding, low, high",
    [
        pytest.param(
            """
            for i in range(N):
                parse_formula(f"x{i} > 0")
            """,
            55e6,
            80e6,
            id="names through parse_formula add 65 MB",
        ),
        pytest.param(
            """
            monitor = Monitor(parse_formula("x > 0"))
            for i in range(N):
                monitor.update(f"s{i}", 1.0, float(i))
            """,
            160e6,
            230e6,
            id="samples of as many unread signals add 190 MB",
        ),
    ],
)
def test_what_a_million_new_names_add(feeding, low, high):
    start, end = sizes_in_a_child(
        """
        N = 1_000_000
        sizes = [rss()]
        """,
        feeding,
        """
        gc.collect()
        sizes.append(rss())
        print(json.dumps(sizes))
        """,
    )
    assert low < end - start < high


@pytest.mark.parametrize("end", ["reset", "del"])
def test_a_monitor_keeps_room_for_each_distinct_signal_name_read_or_not_through_reset_until_it_goes(end):
    count = 200_000
    start, fed, fed_again, fed_thrice, second, third = sizes_in_a_child(
        f"""
        N = {count}

        def feed(monitor, offset):
            for i in range(N):
                monitor.update(f"s{{i}}", 1.0, offset + i)

        first = Monitor(parse_formula("x > 0"))
        sizes = [rss()]
        for offset in [0.0, N, 2 * N]:
            feed(first, offset)
            sizes.append(rss())
        second = Monitor(parse_formula("x > 0"))
        feed(second, 0.0)
        sizes.append(rss())
        """,
        """
        second.reset()
        """
        if end == "reset"
        else """
        del second
        gc.collect()
        """,
        """
        third = Monitor(parse_formula("x > 0"))
        feed(third, 0.0)
        sizes.append(rss())
        print(json.dumps(sizes))
        """,
    )
    # The cost is per distinct name, not per sample...
    assert fed_thrice - fed_again < 5 * count
    # ...and for each monitor, the names themselves aside: about 110 to 170
    # bytes a name.
    assert 100 * count < second - fed_thrice < 200 * count
    if end == "reset":
        # reset() keeps that room, so a third monitor needs room of its own.
        assert 100 * count < third - second < 200 * count
    else:
        # A monitor that goes frees it, and a third one takes it again.
        assert abs(third - second) < 10 * count
