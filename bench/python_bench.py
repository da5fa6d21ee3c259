"""Cost per sample of the Python Monitor, next to a trivial call of the module.

For each formula and semantics it reports, in one run, in ns per sample:

- update: the trace fed one `Monitor.update` call at a time, from a Python loop;
- update_batch: the whole trace (100,000 samples) in one `Monitor.update_batch`;
- update/baseline: the update loop over the same loop calling
  `Variables.contains(signal)`, a method of the module that does next to
  nothing with the loop's arguments; the baseline is the fastest of its runs
  interleaved with those of the formula's four semantics;
- engine process_step / update_batch: the engine's own cost from the C++
  monitor benchmark (incremental algorithm, same trace), when its binary is
  given with --engine-bench, and update_batch over the engine's update_batch;
- (update - engine)/baseline: what the Python layer adds to the engine's
  process_step, over the baseline;
- update_batch of 1024: the same trace in batches of 1024 samples, the size
  the engine benchmark feeds, and its ratio to the engine's update_batch;
- plain Python: the first formula's check written in plain Python
  (`PlainAlways`, which gives DelayedQuantitative's robustness at every sample
  time), fed from the same loop as update;
- fault paths: ns per call of the two updates that write a line on standard
  error, one at a negative time (the internal error, raised and caught) and
  one at the time of the last sample (dropped with its warning), with
  standard error sent to /dev/null meanwhile;
- a silent signal: ns per update while x sends nothing (it keeps its
  initial value 1) and every sample of y, one a second, decides its time
  alone in the eager semantics (false for `&&`, true for `||`), so the
  monitor keeps y's samples: the last 1,000 updates up to 2,000 and up to
  20,000 samples kept, EagerQualitative beside DelayedQualitative (the C++
  benchmarks `SilentSignal/` measure the same).

It prints a summary of the first formula (each semantics' update and
update_batch beside the plain Python check), then the full table.

Run against the module built from this checkout:

    PYTHONPATH=build/python_module .venv/bin/python bench/python_bench.py \
        --engine-bench build/bench/kavix_bench

--json FILE also writes the figures as JSON, which bench/compare_builds.py
reads; it imports this file for `table_lines` without loading the module.
"""

import argparse
import collections
import json
import os
import pathlib
import subprocess
import sys
import time

FORMULAS = [
    "G[0, 5](x > 0.5)",
    "F[0, 10]((x > 0) && (y < 2))",
    "(x > 0) U[0, 5] (y > 0)",
]
SEMANTICS = ["DelayedQualitative", "EagerQualitative", "DelayedQuantitative", "Rosi"]
SAMPLES = 100_000
COLUMNS = ["formula", "semantics", "update", "update_batch", "update/baseline",
           "engine process_step", "engine update_batch", "update_batch/engine",
           "(update - engine)/baseline", "update_batch of 1024", "of 1024/engine"]


def trace(two_signals, count=SAMPLES):
    """The C++ monitor benchmark's trace: one instant every 100 ms from 100 ms
    on, x (then y, for a formula over both) at each, with values in [-1, 3]
    from the same xorshift sequence."""
    seed = 0x9E3779B97F4A7C15
    mask = (1 << 64) - 1
    samples = []
    ms = 100
    while len(samples) < count:
        for signal in ("x", "y") if two_signals else ("x",):
            seed ^= (seed << 13) & mask
            seed ^= seed >> 7
            seed ^= (seed << 17) & mask
            samples.append((signal, (seed % 4001) / 1000.0 - 1.0, ms / 1000.0))
        ms += 100
    return samples[:count]


class PlainAlways:
    """G[0, window](x > threshold) written in plain Python, as a user would
    without the module: the robustness min(x - threshold) over the samples of
    x in [t, t + window], given for each sample time t once a sample at or
    after t + window has arrived. Times are compared in whole nanoseconds,
    as the monitor compares them. `update` takes the arguments of
    `Monitor.update` and returns the (time, robustness) pairs it decided."""

    def __init__(self, threshold, window):
        self.threshold = threshold
        self.window = round(window * 1e9)
        # (time, robustness) of the samples that can still be a window's
        # minimum: the robustness strictly increases from the front.
        self.minima = collections.deque()
        # Sample times whose window has not ended.
        self.pending = collections.deque()

    def update(self, signal, value, timestamp):
        if signal != "x":
            return []
        now = round(timestamp * 1e9)
        pending, window = self.pending, self.window
        decided = []
        # A window that ended before this sample is decided without it.
        while pending and pending[0] + window < now:
            decided.append(self._decide(pending.popleft()))
        robustness = value - self.threshold
        minima = self.minima
        while minima and minima[-1][1] >= robustness:
            minima.pop()
        minima.append((now, robustness))
        pending.append(now)
        while pending and pending[0] + window <= now:
            decided.append(self._decide(pending.popleft()))
        return decided

    def _decide(self, start):
        minima = self.minima
        while minima[0][0] < start:
            minima.popleft()
        return start / 1e9, minima[0][1]


PLAIN_PYTHON_FORMULA = FORMULAS[0]


def best_of(repeats, run):
    """The shortest of `repeats` runs of `run()`, which returns its own time."""
    return min(run() for _ in range(repeats))


def time_update(module, formula, semantics, samples):
    def run():
        update = module.Monitor(formula, semantics=semantics).update
        start = time.perf_counter_ns()
        for signal, value, timestamp in samples:
            update(signal, value, timestamp)
        return time.perf_counter_ns() - start

    return best_of(5, run) / len(samples)


def time_baseline(module, samples):
    def run():
        contains = module.Variables().contains
        start = time.perf_counter_ns()
        for signal, value, timestamp in samples:
            contains(signal)
        return time.perf_counter_ns() - start

    return best_of(5, run) / len(samples)


def time_batch(module, formula, semantics, samples):
    def run():
        monitor = module.Monitor(formula, semantics=semantics)
        start = time.perf_counter_ns()
        output = monitor.update_batch(samples)
        del output
        return time.perf_counter_ns() - start

    return best_of(5, run) / len(samples)


def time_plain_python(samples):
    def run():
        update = PlainAlways(0.5, 5).update
        start = time.perf_counter_ns()
        for signal, value, timestamp in samples:
            update(signal, value, timestamp)
        return time.perf_counter_ns() - start

    return best_of(5, run) / len(samples)


def time_chunked_batches(module, formula, semantics, samples, size=1024):
    """update_batch in batches of the engine benchmark's size."""
    chunks = [samples[i : i + size] for i in range(0, len(samples), size)]

    def run():
        update_batch = module.Monitor(formula, semantics=semantics).update_batch
        start = time.perf_counter_ns()
        for chunk in chunks:
            update_batch(chunk)
        return time.perf_counter_ns() - start

    return best_of(5, run) / len(samples)


FAULT_CALLS = 20_000


def time_fault_paths(module):
    """ns per call of the updates that report on standard error, which goes to
    /dev/null meanwhile, so that the figures hold the module's own writes
    and not a terminal's."""
    formula = module.parse_formula("x > 0.5")

    def per_call(timestamp):
        def run():
            monitor = module.Monitor(formula)
            monitor.update("x", 1.0, 1.0)
            update = monitor.update
            start = time.perf_counter_ns()
            for _ in range(FAULT_CALLS):
                try:
                    update("x", 1.0, timestamp)
                except internal_error:
                    pass
            return time.perf_counter_ns() - start

        return best_of(5, run) / FAULT_CALLS

    sys.stderr.flush()
    saved = os.dup(2)
    with open(os.devnull, "w") as devnull:
        os.dup2(devnull.fileno(), 2)
    try:
        try:
            module.Formula.always(-1, 1, module.Formula.true_())
        except BaseException as error:  # noqa: BLE001 - the internal error is a BaseException
            internal_error = type(error)
        return {"update at a negative time (internal error)": per_call(-1.0),
                "update at the last sample's time (dropped, warning)": per_call(1.0)}
    finally:
        os.dup2(saved, 2)
        os.close(saved)


SILENT_SIGNAL_FORMULAS = [
    ("(x > 0) && (y > 0)", -1.0),
    ("(x > 0) || (y > 0)", 1.0),
    ("G[0, 2]((x > 0) && (y > 0))", -1.0),
]
SILENT_SIGNAL_SEMANTICS = ["EagerQualitative", "DelayedQualitative"]
SILENT_SIGNAL_KEPT = [2_000, 20_000]
SILENT_SIGNAL_TIMED = 1_000


def time_silent_signal(module):
    """Rows of ns per update with x silent, by formula, semantics and the
    number of y samples kept at the end of the timed updates."""
    rows = []
    for text, y in SILENT_SIGNAL_FORMULAS:
        formula = module.parse_formula(text)
        for semantics in SILENT_SIGNAL_SEMANTICS:
            for kept in SILENT_SIGNAL_KEPT:
                def run():
                    update = module.Monitor(formula, semantics=semantics, init_signals={"x": 1.0}).update
                    for t in range(1, kept - SILENT_SIGNAL_TIMED + 1):
                        update("y", y, float(t))
                    start = time.perf_counter_ns()
                    for t in range(kept - SILENT_SIGNAL_TIMED + 1, kept + 1):
                        update("y", y, float(t))
                    return time.perf_counter_ns() - start

                rows.append({"formula": text, "semantics": semantics, "kept": kept,
                             "update": best_of(3, run) / SILENT_SIGNAL_TIMED})
    return rows


def silent_signal_lines(rows):
    """The silent-signal figures as a table, a row per formula."""
    columns = ["formula"] + [f"{semantics} at {kept:,} kept" for semantics in SILENT_SIGNAL_SEMANTICS
                             for kept in SILENT_SIGNAL_KEPT]
    lines = ["While x sends nothing: ns per update, the last 1,000 updates up to the samples kept",
             "| " + " | ".join(columns) + " |",
             "|" + "|".join("---" for _ in columns) + "|"]
    for text, _ in SILENT_SIGNAL_FORMULAS:
        cells = [f"`{text}`"] + [cell(r["update"]) for r in rows if r["formula"] == text]
        lines.append("| " + " | ".join(cells) + " |")
    return lines


def engine_figures(binary):
    """The C++ monitor benchmark's ns per sample of the incremental algorithm,
    by (formula without blanks, engine semantics name, "process_step" or
    "update_batch")."""
    if binary is None:
        return {}
    completed = subprocess.run(
        [str(binary), "--benchmark_filter=^Monitor/.*/Incremental/", "--benchmark_format=json",
         "--benchmark_repetitions=3"],
        check=True,
        capture_output=True,
        text=True,
    )
    figures = {}
    for entry in json.loads(completed.stdout)["benchmarks"]:
        if entry.get("run_type") != "iteration":
            continue
        _, formula, semantics, _, mode = entry["run_name"].split("/")
        # The counter is a rate inverted: seconds per sample. The fastest of
        # the repetitions, as for the Python figures.
        ns = entry["ns_per_sample"] * 1e9
        key = (formula, semantics, mode)
        figures[key] = min(ns, figures.get(key, ns))
    return figures


ENGINE_SEMANTICS = {"Rosi": "RobustnessInterval"}


def measure(module, engine):
    """Every figure of one run: a row per formula and semantics (times in ns
    per sample, None where the engine's figure is missing), the baseline of
    each formula and the plain Python check of the first."""
    rows, baselines = [], {}
    plain_python = time_plain_python(trace(False))
    for text in FORMULAS:
        formula = module.parse_formula(text)
        samples = trace(len(module.Monitor(formula).get_signal_identifiers()) > 1)
        baseline = None
        for semantics in SEMANTICS:
            # The baseline runs between the semantics, so that a slow spell of
            # the machine does not set it.
            run = time_baseline(module, samples)
            baseline = run if baseline is None else min(baseline, run)
            key = (text.replace(" ", ""), ENGINE_SEMANTICS.get(semantics, semantics))
            rows.append({
                "formula": text,
                "semantics": semantics,
                "update": time_update(module, formula, semantics, samples),
                "update_batch": time_batch(module, formula, semantics, samples),
                "update_batch_1024": time_chunked_batches(module, formula, semantics, samples),
                "engine_process_step": engine.get(key + ("process_step",)),
                "engine_update_batch": engine.get(key + ("update_batch",)),
            })
        baselines[text] = baseline
    return rows, baselines, plain_python


def cell(value, digits=1):
    return "-" if value is None else f"{value:.{digits}f}"


def ratio(a, b):
    return a / b if a is not None and b else None


def table_lines(heading, rows, baselines):
    """The markdown table of `measure`'s figures, under its heading line."""
    lines = [heading,
             "| " + " | ".join(COLUMNS) + " |",
             "|" + "|".join("---" for _ in COLUMNS) + "|"]
    for text in FORMULAS:
        baseline = baselines[text]
        for row in (r for r in rows if r["formula"] == text):
            step, batch = row["engine_process_step"], row["engine_update_batch"]
            added = ratio(row["update"] - step, baseline) if step is not None else None
            cells = [f"`{text}`", row["semantics"], cell(row["update"]), cell(row["update_batch"]),
                     cell(ratio(row["update"], baseline), 2), cell(step), cell(batch),
                     cell(ratio(row["update_batch"], batch), 2), cell(added, 2),
                     cell(row["update_batch_1024"]),
                     cell(ratio(row["update_batch_1024"], batch), 2)]
            lines.append("| " + " | ".join(cells) + " |")
        lines.append(f"| baseline: `Variables.contains(signal)` in the same loop | | {cell(baseline)} |"
                     + " |" * (len(COLUMNS) - 3))
    return lines


SUMMARY_BEGIN = "<!-- summary of bench/python_bench.py, rewritten by compare_builds.py --readme -->"
SUMMARY_END = "<!-- end of the summary -->"


def summary_lines(rows, plain_python):
    """A few lines on the first formula: each semantics' update and
    update_batch, and the plain Python check beside DelayedQuantitative's update,
    between the two marker lines."""
    first = [r for r in rows if r["formula"] == PLAIN_PYTHON_FORMULA]
    quantitative = next(r for r in first if r["semantics"] == "DelayedQuantitative")
    lines = [SUMMARY_BEGIN,
             f"`{PLAIN_PYTHON_FORMULA}` over {SAMPLES:,} samples, in ns per sample:",
             "",
             "| semantics | `update`, one call per sample | `update_batch`, all samples in one call |",
             "|---|---|---|"]
    lines += [f"| {r['semantics']} | {r['update']:.0f} | {r['update_batch']:.0f} |" for r in first]
    lines += ["",
              "The same check written in plain Python (`PlainAlways` in",
              "`bench/python_bench.py`, a deque of running minima that gives",
              "DelayedQuantitative's robustness at every sample time) costs"
              f" {plain_python:.0f} ns per sample",
              f"from the same loop: {plain_python / quantitative['update']:.1f} times `update`.",
              SUMMARY_END]
    return lines


def heading(version):
    return (f"kavix_python {version}, Python {sys.version.split()[0]}, "
            f"{SAMPLES} samples of the engine benchmark's trace; times in ns per sample")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--engine-bench", type=pathlib.Path, help="path of build/bench/kavix_bench")
    parser.add_argument("--json", type=pathlib.Path, help="also write the figures to this file")
    args = parser.parse_args()

    import kavix_python

    engine = engine_figures(args.engine_bench)
    rows, baselines, plain_python = measure(kavix_python, engine)
    print("\n".join(summary_lines(rows, plain_python)))
    print()
    print("\n".join(table_lines(heading(kavix_python.__version__), rows, baselines)))
    fault_paths = time_fault_paths(kavix_python)
    print()
    for text, ns in fault_paths.items():
        print(f"{text}: {ns:.1f} ns per call")
    silent_signal = time_silent_signal(kavix_python)
    print()
    print("\n".join(silent_signal_lines(silent_signal)))
    if args.json is not None:
        args.json.write_text(json.dumps({"version": kavix_python.__version__, "rows": rows,
                                         "baselines": baselines, "plain_python": plain_python,
                                         "fault_paths": fault_paths,
                                         "silent_signal": silent_signal},
                                        indent=1))


if __name__ == "__main__":
    main()
