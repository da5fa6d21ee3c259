"""Per-call cost of the Python layer's formula and variable calls.

Run against the module built from this checkout:

    PYTHONPATH=build/python_module .venv/bin/python bench/python_module_bench.py
"""

import timeit

import kavix_python
from kavix_python import Formula, Variables

leaf = Formula.gt("x", 0.5)
deep = leaf
for _ in range(50):
    deep = Formula.not_(deep)
store = Variables()
store.set("limit", 1.0)

CASES = {
    "Formula.gt('x', 0.5)": lambda: Formula.gt("x", 0.5),
    "Formula.gt(signal='x', value=0.5)": lambda: Formula.gt(signal="x", value=0.5),
    "Formula.and_(leaf, leaf)": lambda: Formula.and_(leaf, leaf),
    "Formula.always(0, 5, leaf)": lambda: Formula.always(0, 5, leaf),
    "Formula.not_(51-deep tree)": lambda: Formula.not_(deep),
    "parse_formula('G[0, 5](x > 0.5)')": lambda: kavix_python.parse_formula("G[0, 5](x > 0.5)"),
    "Variables.set('limit', 2.0)": lambda: store.set("limit", 2.0),
    "Variables.get('limit')": lambda: store.get("limit"),
    "str(Variables)": lambda: str(store),
    "baseline: Python lambda call": lambda: None,
}


def main():
    for name, call in CASES.items():
        timer = timeit.Timer(call)
        loops, _ = timer.autorange()
        best = min(timer.repeat(repeat=5, number=loops)) / loops
        print(f"{name:40s} {best * 1e9:8.1f} ns/call")


if __name__ == "__main__":
    main()
