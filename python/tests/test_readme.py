"""The README's Python blocks run against the module under test and print
exactly the text block that follows each of them, so they cannot go stale."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

import kavix_python

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
FENCE = re.compile(r"^```(\w*)\n(.*?)^```$", re.DOTALL | re.MULTILINE)


def python_blocks():
    """(code, output) of each ```python block of the README; the output is the
    ```text block right after it, or None when there is none."""
    text = README.read_text(encoding="utf-8")
    fences = list(FENCE.finditer(text))
    blocks = []
    for i, fence in enumerate(fences):
        if fence.group(1) != "python":
            continue
        after = fences[i + 1] if i + 1 < len(fences) else None
        adjacent = after is not None and text[fence.end() : after.start()].strip() == ""
        blocks.append((fence.group(2), after.group(2) if adjacent and after.group(1) == "text" else None))
    return blocks


BLOCKS = python_blocks()


def test_the_readme_has_python_blocks_to_run():
    # Guards the extraction itself: a README whose blocks it no longer finds
    # would otherwise pass with nothing run.
    assert BLOCKS


@pytest.mark.parametrize("code, output", BLOCKS, ids=[f"block {i}" for i in range(1, len(BLOCKS) + 1)])
def test_readme_python_blocks_run_and_print_what_the_readme_shows(code, output):
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(kavix_python.__file__).parent))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    if output is not None:
        assert done.stdout == output
