"""Cost per sample of the Python Monitor, next to a trivial call of the module.

For each formula and semantics it reports, in one run, in ns per sample:

- update: the trace fed one `Monitor.update` call at a time, from a Python loop;
- update_batch: the whole trace (100,000 samples) in one `Monitor.update_batch`;
- update/baseline: the update loop over the same loop calling
  `Variables.contains(signal)`, a method of the module that does next to
  nothing with the loop's arguments;
- engine process_step / update_batch: the engine's own cost from the C++
  monitor benchmark (incremental algorithm, same trace), when its binary is
  given with --engine-bench, and update_batch over the engine's update_batch;
- update_batch of 1024: the same trace in batches of 1024 samples, the size
  the engine benchmark feeds, and its ratio to the engine's update_batch.

Run against the module built from this checkout:

    PYTHONPATH=build/python_module .venv/bin/python bench/python_bench.py \
        --engine-bench build/bench/kavix_bench
"""

import argparse
import json
import pathlib
import subprocess
import sys
import time

import kavix_python
from kavix_python import Monitor, Variables, parse_formula

FORMULAS = [
    "G[0, 5](x > 0.5)",
    "F[0, 10]((x > 0) && (y < 2))",
    "(x > 0) U[0, 5] (y > 0)",
]
SEMANTICS = ["DelayedQualitative", "EagerQualitative", "DelayedQuantitative", "Rosi"]
SAMPLES = 100_000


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


def best_of(repeats, run):
    """The shortest of `repeats` runs of `run()`, which returns its own time."""
    return min(run() for _ in range(repeats))


def time_update(formula, semantics, samples):
    def run():
        update = Monitor(formula, semantics=semantics).update
        start = time.perf_counter_ns()
        for signal, value, timestamp in samples:
            update(signal, value, timestamp)
        return time.perf_counter_ns() - start

    return best_of(5, run) / len(samples)


def time_baseline(samples):
    def run():
        contains = Variables().contains
        start = time.perf_counter_ns()
        for signal, value, timestamp in samples:
            contains(signal)
        return time.perf_counter_ns() - start

    return best_of(5, run) / len(samples)


def time_batch(formula, semantics, samples):
    def run():
        monitor = Monitor(formula, semantics=semantics)
        start = time.perf_counter_ns()
        output = monitor.update_batch(samples)
        del output
        return time.perf_counter_ns() - start

    return best_of(5, run) / len(samples)


def time_chunked_batches(formula, semantics, samples, size=1024):
    """update_batch in batches of the engine benchmark's size."""
    chunks = [samples[i : i + size] for i in range(0, len(samples), size)]

    def run():
        update_batch = Monitor(formula, semantics=semantics).update_batch
        start = time.perf_counter_ns()
        for chunk in chunks:
            update_batch(chunk)
        return time.perf_counter_ns() - start

    return best_of(5, run) / len(samples)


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


def cell(value, digits=1):
    return "-" if value is None else f"{value:.{digits}f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--engine-bench", type=pathlib.Path, help="path of build/bench/kavix_bench")
    args = parser.parse_args()
    engine = engine_figures(args.engine_bench)

    print(f"kavix_python {kavix_python.__version__}, Python {sys.version.split()[0]}, "
          f"{SAMPLES} samples of the engine benchmark's trace; times in ns per sample")
    columns = ["formula", "semantics", "update", "update_batch", "update/baseline",
               "engine process_step", "engine update_batch", "update_batch/engine",
               "update_batch of 1024", "of 1024/engine"]
    print("| " + " | ".join(columns) + " |")
    print("|" + "|".join("---" for _ in columns) + "|")
    for text in FORMULAS:
        formula = parse_formula(text)
        samples = trace(len(Monitor(formula).get_signal_identifiers()) > 1)
        baseline = time_baseline(samples)
        for semantics in SEMANTICS:
            update = time_update(formula, semantics, samples)
            batch = time_batch(formula, semantics, samples)
            chunked = time_chunked_batches(formula, semantics, samples)
            key = (text.replace(" ", ""), ENGINE_SEMANTICS.get(semantics, semantics))
            engine_step = engine.get(key + ("process_step",))
            engine_batch = engine.get(key + ("update_batch",))
            cells = [f"`{text}`", semantics, cell(update), cell(batch), cell(update / baseline, 2),
                     cell(engine_step), cell(engine_batch),
                     cell(batch / engine_batch if engine_batch else None, 2),
                     cell(chunked), cell(chunked / engine_batch if engine_batch else None, 2)]
            print("| " + " | ".join(cells) + " |")
        print(f"| baseline: `Variables.contains(signal)` in the same loop | | {cell(baseline)} |"
              + " |" * (len(columns) - 3))


if __name__ == "__main__":
    main()
