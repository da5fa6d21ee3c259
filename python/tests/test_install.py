"""`pip install` of the checkout into a virtual environment of one's own, as
the README's section on it says: a fresh venv of the running interpreter,
pip with its build isolation, and a PATH holding the machine's programs less
CMake, Ninja and pkg-config, so that the build has to fetch the first two from
PyPI and shows that it needs no pkg-config. The installed module is then
imported from another folder. The build backend's own answer to "what does
the build need" is checked for a PATH with and without a CMake and a Ninja
new enough.

These tests reach PyPI and build the module once more (some 40 s on 8
cores)."""

import json
import os
import pathlib
import subprocess
import sys
import tomllib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]

# Written by the running pytest or by Python itself, not by pip.
NOT_PIPS = {"__pycache__", ".pytest_cache", ".hypothesis"}

IMPORT_CHECK = """
import json, sysconfig
import kavix_python
from kavix_python import Monitor, parse_formula

monitor = Monitor(parse_formula("G[0, 1](x > 0.5)"), semantics="DelayedQualitative")
output = monitor.update_batch([("x", 1.0, 0.0), ("x", 0.25, 0.5), ("x", 1.0, 1.5), ("x", 1.0, 3.0)])
print(json.dumps({"file": kavix_python.__file__, "platlib": sysconfig.get_path("platlib"),
                  "verdicts": output.verdicts()}))
"""


def _hidden(name):
    """The build tools that the reduced PATH leaves out."""
    return name.startswith(("cmake", "ninja")) or name == "samu" or "pkg-config" in name or "pkgconf" in name


def _reduced_path(tmp_path, extra=()):
    """A PATH of one folder linking every program of PATH but the hidden ones
    (the first of each name, as PATH would find it), plus `extra` programs."""
    folder = tmp_path / "path"
    folder.mkdir()
    for directory in os.environ.get("PATH", "").split(os.pathsep):
        if not os.path.isdir(directory):
            continue
        for entry in os.scandir(directory):
            link = folder / entry.name
            if _hidden(entry.name) or link.is_symlink() or not os.access(entry.path, os.X_OK):
                continue
            link.symlink_to(entry.path)
    for program in extra:
        (folder / program.name).symlink_to(program)
    return str(folder)


def _environment(path):
    """The environment of a user's shell: the test's own, without the module
    under test on PYTHONPATH and without settings that steer pip or the build
    elsewhere."""
    env = {k: v for k, v in os.environ.items() if k not in {
        "PYTHONPATH", "PYTHONHOME", "PIP_NO_BUILD_ISOLATION", "PIP_USER", "PIP_TARGET", "PIP_PREFIX",
        "CMAKE_ARGS", "CMAKE_EXECUTABLE", "CMAKE_MAKE_PROGRAM", "CMAKE_GENERATOR"}}
    env["PATH"] = path
    return env


def _files_of_the_checkout():
    paths = set()
    for directory, folders, files in os.walk(ROOT):
        folders[:] = [f for f in folders if f not in NOT_PIPS and not (directory == str(ROOT) and f == ".git")]
        paths.update(os.path.relpath(os.path.join(directory, name), ROOT) for name in folders + files)
    return paths


def _run(args, **kwargs):
    done = subprocess.run(args, capture_output=True, text=True, timeout=1200, **kwargs)
    assert done.returncode == 0, f"{args}\n{done.stdout}\n{done.stderr}"
    return done.stdout


def test_pip_installs_the_checkout_into_a_fresh_venv_whose_module_imports_from_any_folder(tmp_path):
    venv = tmp_path / "venv"
    _run([sys.executable, "-m", "venv", str(venv)])
    python = str(venv / "bin" / "python")
    before = _files_of_the_checkout()

    _run([python, "-m", "pip", "install", str(ROOT)], cwd=tmp_path, env=_environment(_reduced_path(tmp_path)))

    # pip left nothing in the checkout, not even in its ignored folders.
    assert sorted(_files_of_the_checkout() - before) == []

    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    found = json.loads(_run([python, "-c", IMPORT_CHECK], cwd=elsewhere, env=_environment(os.environ["PATH"])))
    module = pathlib.Path(found["file"])
    assert module.parent == pathlib.Path(found["platlib"])
    assert module.resolve().is_relative_to(venv.resolve())
    assert found["verdicts"] == [[0.0, False], [0.5, False], [1.5, True], [2.0, True]]

    # The module links the machine's ICU, which the venv does not hold.
    icu = [line.split() for line in _run(["ldd", str(module)]).splitlines() if line.split()[0].startswith("libicuuc.so.")]
    assert len(icu) == 1 and icu[0][1] == "=>"
    assert os.path.isfile(icu[0][2]) and not pathlib.Path(icu[0][2]).resolve().is_relative_to(venv.resolve())
    assert list(venv.rglob("libicu*")) == []


@pytest.fixture(scope="module")
def backend_python(tmp_path_factory):
    """The interpreter of a venv that holds the build backend pinned in
    pyproject.toml, as pip's isolated build environment does."""
    build_system = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["build-system"]
    assert build_system == {"requires": ["scikit-build-core==1.1.2"], "build-backend": "scikit_build_core.build"}
    venv = tmp_path_factory.mktemp("backend") / "venv"
    _run([sys.executable, "-m", "venv", str(venv)])
    python = str(venv / "bin" / "python")
    _run([python, "-m", "pip", "install", "-q", *build_system["requires"]], env=_environment(os.environ["PATH"]))
    return python


# Programs that only tell an old version, as the backend asks it.
OLD_TOOLS = {
    "cmake 3.24": ("cmake", """case "$1" in -E) echo '{"version": {"string": "3.24.4"}}';; *) echo 'cmake version 3.24.4';; esac"""),
    "ninja 1.4": ("ninja", "echo 1.4.0"),
}


@pytest.mark.parametrize(
    "on_path, fetched",
    [
        ((), ["cmake>=3.25", "ninja>=1.5"]),
        (("cmake",), ["ninja>=1.5"]),
        (("ninja",), ["cmake>=3.25"]),
        (("cmake", "ninja"), []),
        (("cmake 3.24", "ninja 1.4"), ["cmake>=3.25", "ninja>=1.5"]),
    ],
    ids=["neither", "cmake", "ninja", "both", "both too old"],
)
def test_the_build_fetches_cmake_and_ninja_only_where_path_has_none_new_enough(backend_python, on_path, fetched, tmp_path):
    tools = []
    for tool in on_path:
        if tool in OLD_TOOLS:
            name, body = OLD_TOOLS[tool]
            tools.append(tmp_path / "old" / name)
            tools[-1].parent.mkdir(exist_ok=True)
            tools[-1].write_text(f"#!/bin/sh\n{body}\n")
            tools[-1].chmod(0o755)
        else:
            # The test environment's own, from requirements-dev.txt: CMake 3.25 or newer.
            tools.append(pathlib.Path(sys.executable).parent / tool)
            assert tools[-1].is_file(), tools[-1]
    ask = "import json; from scikit_build_core.build import get_requires_for_build_wheel as r; print(json.dumps(r()))"
    env = _environment(_reduced_path(tmp_path, extra=tools))
    assert sorted(json.loads(_run([backend_python, "-c", ask], cwd=ROOT, env=env))) == fetched
