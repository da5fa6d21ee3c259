"""scripts/setup.sh looks for a CPython 3.13 or newer before it installs
anything, so a machine without one stops at once with a message that says how
to get one.

The script runs from a copy of the checkout's scripts/ without a .venv, with
PATH reduced to a few tools and to fake apt-get, dpkg-query and sudo commands
that record each call and fail, and with HOME and PYENV_ROOT pointing at
directories of the test's own.
"""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]

# What the script needs from the machine before its first package command.
TOOLS = ("bash", "dirname", "grep", "id", "ls", "sort")
INSTALL_COMMANDS = ("apt-get", "dpkg-query", "sudo")

NO_PYTHON_MESSAGE = (
    "setup: no CPython 3.13 or newer found (looked for python3.14, python3.13 and pyenv versions)\n"
    "setup: install one and run this again: Debian 13's python3.13 package"
    " (apt-get install python3.13), or pyenv (pyenv install 3.13)\n"
)


def _link_interpreter(path):
    # The interpreter running this suite is 3.13 or newer; its real file, not
    # the .venv's launcher, stands for one found on the machine.
    path.parent.mkdir(parents=True, exist_ok=True)
    path.symlink_to(os.path.realpath(sys.executable))


def _run_setup(tmp_path, interpreter):
    checkout = tmp_path / "checkout"
    (checkout / "scripts").mkdir(parents=True)
    shutil.copy2(ROOT / "scripts" / "setup.sh", checkout / "scripts" / "setup.sh")

    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for tool in TOOLS:
        (bin_dir / tool).symlink_to(shutil.which(tool))
    calls = tmp_path / "calls"
    for command in INSTALL_COMMANDS:
        fake = bin_dir / command
        fake.write_text(f'#!{shutil.which("bash")}\necho "{command} $*" >> "{calls}"\nexit 1\n')
        fake.chmod(0o755)

    home = tmp_path / "home"
    home.mkdir()
    pyenv_root = tmp_path / "pyenv"
    pyenv_root.mkdir()
    if interpreter == "on PATH":
        _link_interpreter(bin_dir / "python3.13")
    elif interpreter == "under pyenv":
        _link_interpreter(pyenv_root / "versions" / "3.13.9" / "bin" / "python3")

    env = {"PATH": str(bin_dir), "HOME": str(home), "PYENV_ROOT": str(pyenv_root)}
    done = subprocess.run(
        [shutil.which("bash"), str(checkout / "scripts" / "setup.sh")],
        capture_output=True, text=True, env=env, stdin=subprocess.DEVNULL, timeout=60,
    )
    made_calls = calls.read_text().splitlines() if calls.exists() else []
    return done, made_calls


def test_setup_without_python_stops_with_the_message_before_installing(tmp_path):
    done, calls = _run_setup(tmp_path, interpreter=None)
    assert done.returncode == 1
    assert done.stderr == NO_PYTHON_MESSAGE
    assert done.stdout == ""
    assert calls == []
    assert not (tmp_path / "checkout" / ".venv").exists()


# With an interpreter the same set-up gets past the check to the package
# commands, so the fakes above are where an install attempt would show.
@pytest.mark.parametrize("interpreter", ["on PATH", "under pyenv"])
def test_setup_with_python_goes_on_to_the_packages(tmp_path, interpreter):
    done, calls = _run_setup(tmp_path, interpreter)
    assert done.returncode != 0
    assert "no CPython" not in done.stderr
    assert any(call.startswith("dpkg-query ") for call in calls)
    assert any(call.startswith(("apt-get ", "sudo apt-get ")) for call in calls)
