"""The README's example runs against the module under test and shows every
semantics it promises."""

import os
import pathlib
import subprocess
import sys

import kavix_python

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "quickstart.py"


def test_quickstart_runs():
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(kavix_python.__file__).parent))
    done = subprocess.run([sys.executable, str(EXAMPLE)], capture_output=True, text=True, env=env, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    out = done.stdout
    assert "  Semantics: DelayedQualitative\n" in out
    assert "t=0ns: false\n" in out and "t=3s: true\n" in out
    assert "  t= 0.0s  robustness  -0.50\n" in out
    assert "after brake at  4.5s: [-0.50, -0.50]\n" in out
    assert out.rstrip().endswith("'outputs': [{'timestamp': 6.5, 'value': 6.079999999999998}]}]}")
