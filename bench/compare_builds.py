"""Before/after figures of two builds, measured side by side in one run.

Builds two revisions of the repository, each in its own Release build
directory, then runs their benchmarks in turns so that the noise of a shared
machine falls on both alike:

- the C++ benchmarks of bench/kavix_bench: the monitor benchmarks (`^Monitor/`)
  and whatever --filter adds, one full run of each build per round, the two
  builds' order swapped every round, the fastest of the rounds kept (five by
  default); the table gives the ratio after/before per benchmark;
- the Python benchmark bench/python_bench.py of the after revision, run
  against each build's module in turns (twice each by default, the fastest
  figure of each cell kept; --python-rounds), as before/after tables of
  update, update_batch and update_batch of 1024, of the fault paths (the
  updates that report on standard error) and of the updates while a signal
  is silent, and as the after build's own
  summary and table, those of the README's Speed section (--readme rewrites
  both there).

The before revision (--base, default `main`) is checked out as a detached git
worktree under the work directory (default build-compare/ at the root of the
repository, which git ignores), and kept there for the next comparison; remove
it with `git worktree remove`. The after revision is the working tree as it
is, uncommitted changes included, unless --head names a revision.

    .venv/bin/python bench/compare_builds.py                   # main against the working tree
    .venv/bin/python bench/compare_builds.py --base HEAD~3 --filter '^BM_Until'
    .venv/bin/python bench/compare_builds.py --no-python --rounds 7
    .venv/bin/python bench/compare_builds.py --readme README.md  # regenerate the Speed figures

The Python that runs this script builds the module and runs the Python
benchmark (the repository's .venv, made by scripts/setup.sh). Builds use -j4
(--jobs); the figures are in ns per sample (the `ns_per_sample` counter)
where a benchmark reports one, else CPU ns per iteration.
"""

import argparse
import importlib.util
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
MONITOR_FILTER = "^Monitor/"
TIME_UNITS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


class Build:
    """One revision: its source tree, its build directory and a label."""

    def __init__(self, label, source, build_dir):
        self.label = label
        self.source = source
        self.build_dir = build_dir

    @property
    def bench(self):
        return self.build_dir / "bench" / "kavix_bench"

    @property
    def module_dir(self):
        return self.build_dir / "python_module"


def git(*args, cwd=ROOT):
    return subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True,
                          text=True).stdout.strip()


def tool(name):
    """A build tool from the running Python's environment, else from PATH."""
    here = pathlib.Path(sys.executable).parent / name
    found = here if here.exists() else shutil.which(name)
    if found is None:
        sys.exit(f"compare_builds: {name} not found (run scripts/setup.sh first)")
    return str(found)


def checkout(revision, work_dir):
    """A detached worktree of `revision` under `work_dir`, made once per commit."""
    commit = git("rev-parse", "--verify", f"{revision}^{{commit}}")
    source = work_dir / f"src-{commit[:12]}"
    if not (source / ".git").exists():
        git("worktree", "add", "--detach", str(source), commit)
    return commit, source


def build(b, jobs, with_python):
    cmake = tool("cmake")
    # Configured at every run: a build directory kept from a run without the
    # Python module gets it when this run needs it.
    subprocess.run([cmake, "-S", str(b.source), "-B", str(b.build_dir), "-G", "Ninja",
                    f"-DCMAKE_MAKE_PROGRAM={tool('ninja')}", "-DCMAKE_BUILD_TYPE=Release",
                    "-DKAVIX_BUILD_TESTS=OFF", f"-DKAVIX_BUILD_PYTHON={'ON' if with_python else 'OFF'}",
                    f"-DPython_EXECUTABLE={sys.executable}"],
                   check=True, stdout=subprocess.DEVNULL)
    targets = ["kavix_bench"] + (["kavix_python"] if with_python else [])
    log = b.build_dir / "compare-build.log"
    with open(log, "w") as out:
        done = subprocess.run([cmake, "--build", str(b.build_dir), "-j", str(jobs), "--target",
                               *targets], stdout=out, stderr=subprocess.STDOUT)
    if done.returncode != 0:
        sys.exit(f"compare_builds: building {b.label} failed; see {log}:\n"
                 + "".join(log.read_text().splitlines(keepends=True)[-30:]))


def run_benchmarks(b, pattern, min_time):
    """ns per sample (or CPU ns per iteration) of every benchmark `pattern` selects."""
    done = subprocess.run([str(b.bench), f"--benchmark_filter={pattern}",
                           "--benchmark_format=json", f"--benchmark_min_time={min_time}"],
                          check=True, capture_output=True, text=True)
    figures = {}
    for entry in json.loads(done.stdout)["benchmarks"]:
        if entry.get("run_type", "iteration") != "iteration":
            continue
        if "ns_per_sample" in entry:
            ns = entry["ns_per_sample"] * 1e9
        else:
            ns = entry["cpu_time"] * TIME_UNITS[entry.get("time_unit", "ns")]
        figures[entry["name"]] = ns
    return figures


def keep_fastest(best, figures):
    for name, ns in figures.items():
        best[name] = min(ns, best.get(name, ns))


def alternate(rounds, builds, run):
    """`run(build)` for both builds in every round, first one then the other
    first, so that neither always runs in the other's wake."""
    for r in range(rounds):
        order = builds if r % 2 == 0 else builds[::-1]
        for b in order:
            print(f"  round {r + 1}/{rounds}: {b.label}", file=sys.stderr, flush=True)
            run(b)


def cell(value, digits=1):
    return "-" if value is None else f"{value:.{digits}f}"


def ratio(after, before):
    return after / before if after is not None and before else None


def print_engine_table(before, after, labels):
    print(f"| benchmark | {labels[0]} | {labels[1]} | after/before |")
    print("|---|---|---|---|")
    ratios = []
    for name in list(before) + [n for n in after if n not in before]:
        r = ratio(after.get(name), before.get(name))
        if r is not None:
            ratios.append(r)
        print(f"| {name} | {cell(before.get(name))} | {cell(after.get(name))} | {cell(r, 3)} |")
    if ratios:
        geo = 1.0
        for r in ratios:
            geo *= r
        geo **= 1.0 / len(ratios)
        print(f"\n{len(ratios)} benchmarks in both: after/before from {min(ratios):.3f} to "
              f"{max(ratios):.3f}, geometric mean {geo:.3f}")


def load_python_bench(source):
    spec = importlib.util.spec_from_file_location("python_bench", source / "bench" / "python_bench.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def run_python_bench(script, b, out):
    env = dict(os.environ, PYTHONPATH=str(b.module_dir))
    subprocess.run([sys.executable, str(script), "--engine-bench", str(b.bench), "--json", str(out)],
                   check=True, env=env, stdout=subprocess.DEVNULL)
    return json.loads(out.read_text())


def merge_fastest(best, figures):
    """Keeps, cell by cell, the fastest of the Python benchmark's runs."""
    if best is None:
        return figures
    for kept, row in zip(best["rows"], figures["rows"]):
        for key, value in row.items():
            if isinstance(value, float) and kept[key] is not None:
                kept[key] = min(kept[key], value)
    for text, ns in figures["baselines"].items():
        best["baselines"][text] = min(best["baselines"][text], ns)
    best["plain_python"] = min(best["plain_python"], figures["plain_python"])
    for text, ns in figures["fault_paths"].items():
        best["fault_paths"][text] = min(best["fault_paths"][text], ns)
    for kept, row in zip(best["silent_signal"], figures["silent_signal"]):
        kept["update"] = min(kept["update"], row["update"])
    return best


PYTHON_FIGURES = [("update", "update"), ("update_batch", "update_batch"),
                  ("update_batch_1024", "update_batch of 1024")]


def print_python_table(before, after, labels):
    columns = ["formula", "semantics"]
    for _, title in PYTHON_FIGURES:
        columns += [f"{title} {labels[0]}", f"{title} {labels[1]}", "after/before"]
    print("| " + " | ".join(columns) + " |")
    print("|" + "|".join("---" for _ in columns) + "|")
    for old, new in zip(before["rows"], after["rows"]):
        cells = [f"`{new['formula']}`", new["semantics"]]
        for key, _ in PYTHON_FIGURES:
            cells += [cell(old[key]), cell(new[key]), cell(ratio(new[key], old[key]), 3)]
        print("| " + " | ".join(cells) + " |")
    for text, ns in after["baselines"].items():
        old = before["baselines"].get(text)
        print(f"| baseline `Variables.contains`, `{text}` | | {cell(old)} | {cell(ns)} | "
              f"{cell(ratio(ns, old), 3)} |" + " |" * (len(columns) - 5))


def print_fault_table(before, after, labels):
    print(f"| call | {labels[0]} | {labels[1]} | after/before |")
    print("|---|---|---|---|")
    for text, ns in after["fault_paths"].items():
        old = before["fault_paths"].get(text)
        print(f"| {text} | {cell(old)} | {cell(ns)} | {cell(ratio(ns, old), 3)} |")


def print_silent_signal_table(before, after, labels):
    print(f"| formula | semantics | samples kept | {labels[0]} | {labels[1]} | after/before |")
    print("|---|---|---|---|---|---|")
    for old, new in zip(before["silent_signal"], after["silent_signal"]):
        print(f"| `{new['formula']}` | {new['semantics']} | {new['kept']:,} | {cell(old['update'])} | "
              f"{cell(new['update'])} | {cell(ratio(new['update'], old['update']), 3)} |")


def rewrite_readme(readme, summary, table):
    """Replaces the Speed section's figures: the summary (from its first
    marker line to its last) and the table (its heading line and the rows
    under it)."""
    text = readme.read_text().splitlines()
    begin = next((i for i, line in enumerate(text) if line == summary[0]), None)
    end = next((i for i, line in enumerate(text) if line == summary[-1]), None)
    if begin is None or end is None or end < begin:
        sys.exit(f"compare_builds: no Speed summary in {readme}")
    text[begin:end + 1] = summary
    start = next((i for i, line in enumerate(text) if line.startswith("kavix_python ")), None)
    if start is None:
        sys.exit(f"compare_builds: no Speed table in {readme}")
    end = start + 1
    while end < len(text) and text[end].startswith("|"):
        end += 1
    text[start:end] = table
    readme.write_text("\n".join(text) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--base", default="main", help="revision before (default: main)")
    parser.add_argument("--head", help="revision after (default: the working tree)")
    parser.add_argument("--filter", action="append", default=[],
                        help="another benchmark regex to run besides ^Monitor/ (repeatable)")
    parser.add_argument("--rounds", type=int, default=5, help="runs of each build (default: 5)")
    parser.add_argument("--min-time", type=float, default=0.3,
                        help="seconds per benchmark and run (default: 0.3)")
    parser.add_argument("--no-python", action="store_true", help="skip the Python benchmark")
    parser.add_argument("--python-rounds", type=int, default=2,
                        help="runs of the Python benchmark per build (default: 2)")
    parser.add_argument("--readme", type=pathlib.Path,
                        help="rewrite the Speed table of this README with the after build's figures")
    parser.add_argument("--work-dir", type=pathlib.Path, default=ROOT / "build-compare",
                        help="worktrees and build directories (default: build-compare/)")
    parser.add_argument("--jobs", type=int, default=4, help="build jobs (default: 4)")
    args = parser.parse_args()
    with_python = not args.no_python
    work_dir = args.work_dir.resolve()
    work_dir.mkdir(parents=True, exist_ok=True)

    base_commit, base_source = checkout(args.base, work_dir)
    before = Build(f"{args.base} ({base_commit[:9]})", base_source,
                   work_dir / f"build-{base_commit[:12]}")
    if args.head is None:
        after = Build("working tree", ROOT, work_dir / "build-worktree")
    else:
        head_commit, head_source = checkout(args.head, work_dir)
        after = Build(f"{args.head} ({head_commit[:9]})", head_source,
                      work_dir / f"build-{head_commit[:12]}")
    builds = [before, after]
    for b in builds:
        print(f"building {b.label} in {b.build_dir}", file=sys.stderr, flush=True)
        build(b, args.jobs, with_python)

    pattern = "|".join(f"({p})" for p in [MONITOR_FILTER] + args.filter)
    engine = {b.label: {} for b in builds}
    print(f"C++ benchmarks {pattern}, best of {args.rounds}", file=sys.stderr)
    alternate(args.rounds, builds,
              lambda b: keep_fastest(engine[b.label], run_benchmarks(b, pattern, args.min_time)))

    print(f"before: {before.label}; after: {after.label}\n")
    print(f"C++ benchmarks (`{pattern}`), ns per sample, fastest of {args.rounds} runs each, "
          f"the two builds in turns:\n")
    print_engine_table(engine[before.label], engine[after.label], ["before", "after"])
    if not with_python:
        return

    script = after.source / "bench" / "python_bench.py"
    python = {b.label: None for b in builds}
    print(f"Python benchmark, {args.python_rounds} run(s) of each build", file=sys.stderr)
    with tempfile.TemporaryDirectory() as tmp:
        out = pathlib.Path(tmp) / "figures.json"
        alternate(args.python_rounds, builds,
                  lambda b: python.__setitem__(
                      b.label, merge_fastest(python[b.label], run_python_bench(script, b, out))))
    print(f"\nPython benchmark (bench/python_bench.py), ns per sample:\n")
    print_python_table(python[before.label], python[after.label], ["before", "after"])
    print(f"\nFault paths (bench/python_bench.py), ns per call, standard error to /dev/null:\n")
    print_fault_table(python[before.label], python[after.label], ["before", "after"])
    print(f"\nWhile x sends nothing (bench/python_bench.py), ns per update of the last 1,000 "
          f"updates up to the samples kept:\n")
    print_silent_signal_table(python[before.label], python[after.label], ["before", "after"])

    bench = load_python_bench(after.source)
    figures = python[after.label]
    summary = bench.summary_lines(figures["rows"], figures["plain_python"])
    lines = bench.table_lines(bench.heading(figures["version"]), figures["rows"], figures["baselines"])
    print(f"\nPython benchmark of the after build ({after.label}):\n")
    print("\n".join(summary))
    print()
    print("\n".join(lines))
    if args.readme is not None:
        rewrite_readme(args.readme, summary, lines)
        print(f"\n{args.readme}: Speed summary and table rewritten", file=sys.stderr)


if __name__ == "__main__":
    main()
