"""The Speed section's claims that do not depend on the machine: the plain
Python check that it compares with gives the monitor's robustness, and the
figures are regenerated in place by compare_builds.py --readme."""

import importlib.util
import pathlib
import random
import re

import kavix_python

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = ROOT / "README.md"


def _load(name):
    spec = importlib.util.spec_from_file_location(name, ROOT / "bench" / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


python_bench = _load("python_bench")
compare_builds = _load("compare_builds")


def _plain_python(samples):
    check = python_bench.PlainAlways(0.5, 5)
    return [decided for sample in samples for decided in check.update(*sample)]


def _monitor(samples):
    monitor = kavix_python.Monitor(kavix_python.parse_formula(python_bench.PLAIN_PYTHON_FORMULA),
                                   semantics="DelayedQuantitative")
    return monitor.update_batch(samples).verdicts()


def test_the_plain_python_check_gives_the_monitors_verdicts_on_the_benchmark_trace():
    samples = python_bench.trace(False, count=5000)
    assert _plain_python(samples) == _monitor(samples)


def test_the_plain_python_check_gives_the_monitors_robustness_at_every_sample_time():
    # Irregular gaps, some longer than the window, and a signal the formula
    # does not read. The monitor also gives times that are no sample's, and
    # prints a time as whole seconds plus nanoseconds, so times are compared
    # in nanoseconds.
    rng = random.Random(7)
    samples, ms = [], 0
    for _ in range(3000):
        ms += rng.choice([1, 100, 250, 4999, 5000, 5001, 7000])
        samples.append(("x", rng.uniform(-1, 3), ms / 1000))
        if rng.random() < 0.2:
            samples.append(("y", rng.uniform(-1, 3), ms / 1000))
    monitor = {round(t * 1e9): r for t, r in _monitor(samples)}
    plain = _plain_python(samples)
    assert len(plain) > 2900
    assert [(t, r) for t, r in plain if monitor.get(round(t * 1e9)) != r] == []


def _figures():
    rows = [{"formula": text, "semantics": semantics, "update": 100.0 + i, "update_batch": 90.0 + i,
             "update_batch_1024": 80.0 + i, "engine_process_step": 50.0 + i, "engine_update_batch": 40.0 + i}
            for i, (text, semantics) in enumerate((t, s) for t in python_bench.FORMULAS
                                                  for s in python_bench.SEMANTICS)]
    baselines = {text: 30.0 for text in python_bench.FORMULAS}
    summary = python_bench.summary_lines(rows, 777.0)
    table = python_bench.table_lines(python_bench.heading("9.9.9"), rows, baselines)
    return summary, table


def _shape(lines):
    # Figures and version numbers aside, the text of the blocks.
    return [re.sub(r"-?\d[\d,.]*", "#", line) for line in lines]


def test_the_readme_holds_the_summary_and_the_table_as_the_benchmark_writes_them():
    summary, table = _figures()
    lines = README.read_text(encoding="utf-8").splitlines()
    begin, end = lines.index(summary[0]), lines.index(summary[-1])
    assert _shape(lines[begin : end + 1]) == _shape(summary)
    start = next(i for i, line in enumerate(lines) if line.startswith("kavix_python "))
    assert _shape(lines[start : start + len(table)]) == _shape(table)
    assert not lines[start + len(table)].startswith("|")


def test_compare_builds_rewrites_the_figures_and_nothing_else(tmp_path):
    summary, table = _figures()
    readme = tmp_path / "README.md"
    original = README.read_text(encoding="utf-8")
    readme.write_text(original, encoding="utf-8")
    compare_builds.rewrite_readme(readme, summary, table)
    rewritten = readme.read_text(encoding="utf-8")
    assert "\n".join(summary) in rewritten and "\n".join(table) in rewritten
    assert "costs 777 ns per sample" in rewritten
    # Everything outside the two blocks is unchanged.
    def outside(text):
        lines = text.splitlines()
        begin, end = lines.index(summary[0]), lines.index(summary[-1])
        start = next(i for i, line in enumerate(lines) if line.startswith("kavix_python "))
        stop = start + 1
        while lines[stop].startswith("|"):
            stop += 1
        return lines[:begin] + lines[end + 1 : start] + lines[stop:]
    assert outside(rewritten) == outside(original)
    compare_builds.rewrite_readme(readme, summary, table)
    assert readme.read_text(encoding="utf-8") == rewritten
