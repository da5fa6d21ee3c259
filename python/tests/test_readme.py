"""The README's Python blocks run against the module under test and print
exactly the text blocks that follow each of them, so they cannot go stale."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

import kavix_python

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
FENCE = re.compile(r"^```([\w ]*)\n(.*?)^```$", re.DOTALL | re.MULTILINE)


def python_blocks(text):
    """(code, stdout, stderr) of each ```python block of a README text. The
    standard output is the ```text block right after the code, or None when
    there is none; the standard error is the ```text stderr block that comes
    next, after the output block and any prose, or "" when none does."""
    fences = list(FENCE.finditer(text))
    blocks = []
    for i, fence in enumerate(fences):
        if fence.group(1) != "python":
            continue
        following = fences[i + 1 : i + 3]
        stdout, stderr = None, ""
        if following and following[0].group(1) == "text" and not text[fence.end() : following[0].start()].strip():
            stdout = following[0].group(2)
            following = following[1:]
        if following and following[0].group(1) == "text stderr":
            stderr = following[0].group(2)
        blocks.append((fence.group(2), stdout, stderr))
    return blocks


def test_block_extraction_pairs_code_with_its_output_and_error_blocks():
    # Guards the extraction itself: a README whose blocks it no longer pairs
    # would otherwise pass with nothing compared.
    text = ("```python\nprint(1)\n```\n\n```text\n1\n```\n\nand on standard error:\n\n"
            "```text stderr\nwarning\n```\n\n```python\npass\n```\nProse.\n\n```text\nnot its output\n```\n")
    assert python_blocks(text) == [("print(1)\n", "1\n", "warning\n"), ("pass\n", None, "")]


BLOCKS = python_blocks(README.read_text(encoding="utf-8"))


def test_the_readme_has_python_blocks_to_run():
    # Guards the extraction itself: a README whose blocks it no longer finds
    # would otherwise pass with nothing run.
    assert BLOCKS


def test_every_python_block_of_the_readme_shows_its_output():
    assert [code for code, stdout, _ in BLOCKS if stdout is None] == []


@pytest.mark.parametrize("code, stdout, stderr", BLOCKS, ids=[f"block {i}" for i in range(1, len(BLOCKS) + 1)])
def test_readme_python_blocks_run_and_print_what_the_readme_shows(code, stdout, stderr):
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(kavix_python.__file__).parent))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stderr == stderr
    assert done.stdout == stdout
