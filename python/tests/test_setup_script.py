"""scripts/setup.sh finds or installs a CPython 3.13 or newer before anything
else: one on the machine is used; else the distribution's is installed with
the other packages; a machine whose distribution offers none stops at once with
a message that names pyenv. Its build directory keeps no CMake option that an
earlier run gave and this one does not.

The script runs from a copy of the checkout's scripts/ without a .venv, with
PATH reduced to a few tools and to fake apt-cache, apt-get, dpkg-query, sudo and
id commands that record each call. The fake apt-cache answers from a table of
candidate versions once the fake `apt-get update` has fetched the lists; the
fake `apt-get install` of a pythonX.Y package puts a fake interpreter on PATH.
A fake interpreter runs the real one for `-c` checks and records and refuses
`-m venv`, where these tests stop. HOME and PYENV_ROOT point at directories of
the test's own. The build directory's test runs the script on a checkout with
a complete .venv and a project of one option, with the real cmake and ninja.
"""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]

# What the script needs from the machine before it makes the .venv.
TOOLS = ("bash", "dirname", "env", "grep", "ls", "sed", "sort")
REAL_PYTHON = os.path.realpath(sys.executable)

NO_PYTHON_MESSAGE = (
    "setup: no CPython 3.13 or newer found (looked for python3.14, python3.13,"
    " pyenv versions and the distribution's packages)\n"
    "setup: this distribution offers none; install one with pyenv (pyenv install 3.13)"
    " and run this again\n"
)
ENGINE_PACKAGES = "g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev libicu-dev"

# Candidate versions of the interpreter packages, as apt-cache policy reports them.
DEBIAN_12 = {"python3": "3.11.2-1+b1"}
DEBIAN_13 = {"python3": "3.13.5-1", "python3.13": "3.13.5-2+deb13u5"}
DEBIAN_UNSTABLE = {"python3": "3.14.8-1", "python3.13": "3.13.18-1", "python3.14": "3.14.10-1",
                   "python3.15": "3.15.2-1"}
OLD_DEFAULT_NEWER_BESIDE = {"python3": "3.12.3-0ubuntu2", "python3.13": "3.13.1-1"}


def _write_script(path, body):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(f"#!{shutil.which('bash')}\n{body}")
    path.chmod(0o755)


def _run_setup(tmp_path, interpreter=None, candidates=None, lists_fetched=True):
    checkout = tmp_path / "checkout"
    (checkout / "scripts").mkdir(parents=True)
    shutil.copy2(ROOT / "scripts" / "setup.sh", checkout / "scripts" / "setup.sh")

    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for tool in TOOLS:
        (bin_dir / tool).symlink_to(shutil.which(tool))
    calls = tmp_path / "calls"
    lists = tmp_path / "lists"
    if lists_fetched:
        lists.write_text("")
    table = tmp_path / "candidates"
    table.mkdir()
    for name, version in (candidates or {}).items():
        (table / name).write_text(version)

    # One fake interpreter, linked under each name it stands for.
    fake_python = tmp_path / "fake-python"
    _write_script(fake_python, f'if [ "$1" = -m ]; then echo "${{0##*/}} $*" >> "{calls}"; exit 1; fi\n'
                               f'exec "{REAL_PYTHON}" "$@"\n')
    # A newcomer's account: not root, so the script goes through sudo.
    _write_script(bin_dir / "id", 'if [ "$1" = -u ]; then echo 1000; else echo "uid=1000"; fi\n')
    _write_script(bin_dir / "sudo", f'echo "sudo $*" >> "{calls}"\nexec "$@"\n')
    _write_script(bin_dir / "dpkg-query", f'echo "dpkg-query $*" >> "{calls}"\nexit 1\n')
    _write_script(bin_dir / "apt-cache", f"""echo "apt-cache $*" >> "{calls}"
[ "$1" = policy ] && [ -f "{lists}" ] || exit 0
for name in "${{@:2}}"; do
  if [ -f "{table}/$name" ]; then
    printf '%s:\\n  Installed: (none)\\n  Candidate: %s\\n  Version table:\\n' "$name" "$(<"{table}/$name")"
  fi
done
""")
    _write_script(bin_dir / "apt-get", f"""echo "apt-get $*" >> "{calls}"
case "$1" in
  update) : > "{lists}" ;;
  install)
    for package in "$@"; do
      [[ "$package" =~ ^python3\\.[0-9]+$ ]] && {shutil.which("ln")} -s "{fake_python}" "{bin_dir}/$package"
    done ;;
esac
exit 0
""")

    home = tmp_path / "home"
    home.mkdir()
    pyenv_root = tmp_path / "pyenv"
    pyenv_root.mkdir()
    if interpreter == "on PATH":
        (bin_dir / "python3.13").symlink_to(fake_python)
    elif interpreter == "under pyenv":
        (pyenv_root / "versions" / "3.13.9" / "bin").mkdir(parents=True)
        (pyenv_root / "versions" / "3.13.9" / "bin" / "python3").symlink_to(fake_python)

    env = {"PATH": str(bin_dir), "HOME": str(home), "PYENV_ROOT": str(pyenv_root)}
    done = subprocess.run(
        [shutil.which("bash"), str(checkout / "scripts" / "setup.sh")],
        capture_output=True, text=True, env=env, stdin=subprocess.DEVNULL, timeout=60,
    )
    made_calls = calls.read_text().splitlines() if calls.exists() else []
    return done, made_calls


def _installs(calls):
    # Non-interactive through sudo, which drops the caller's environment.
    return [call for call in calls if call.startswith("sudo ") and " apt-get install " in call]


@pytest.mark.parametrize("lists_fetched", [True, False], ids=["lists fetched", "lists never fetched"])
def test_setup_stops_with_the_message_where_the_distribution_offers_no_python(tmp_path, lists_fetched):
    done, calls = _run_setup(tmp_path, candidates=DEBIAN_12, lists_fetched=lists_fetched)
    assert done.returncode == 1
    assert done.stderr == NO_PYTHON_MESSAGE
    assert done.stdout == ""
    assert _installs(calls) == []
    assert any(call.startswith("apt-cache policy python3") for call in calls)
    assert not (tmp_path / "checkout" / ".venv").exists()


# Each distribution's interpreter is installed with its venv and headers
# packages in the one install of the missing packages, and the .venv is made
# from it.
@pytest.mark.parametrize("candidates, version", [
    (DEBIAN_13, "3.13"),
    (DEBIAN_UNSTABLE, "3.14"),
    (OLD_DEFAULT_NEWER_BESIDE, "3.13"),
], ids=["Debian 13", "Debian unstable", "older default, python3.13 beside it"])
@pytest.mark.parametrize("lists_fetched", [True, False], ids=["lists fetched", "lists never fetched"])
def test_setup_installs_the_distributions_python_where_there_is_none(tmp_path, candidates, version,
                                                                      lists_fetched):
    done, calls = _run_setup(tmp_path, candidates=candidates, lists_fetched=lists_fetched)
    python = f"python{version}"
    assert _installs(calls) == [
        f"sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq {ENGINE_PACKAGES}"
        f" {python} {python}-venv {python}-dev"]
    assert calls.count("sudo apt-get update -qq") == 1
    assert calls.index("sudo apt-get update -qq") < calls.index(_installs(calls)[0])
    assert calls[-1] == f"{python} -m venv {tmp_path / 'checkout' / '.venv'}"
    assert f"setup: creating .venv from {tmp_path / 'bin' / python}\n" in done.stdout
    assert "no CPython" not in done.stderr


# With an interpreter on the machine the distribution is not asked for one.
@pytest.mark.parametrize("interpreter", ["on PATH", "under pyenv"])
def test_setup_with_python_uses_it_and_installs_no_other(tmp_path, interpreter):
    done, calls = _run_setup(tmp_path, interpreter, candidates=DEBIAN_13)
    assert "no CPython" not in done.stderr
    assert not any(call.startswith("apt-cache ") for call in calls)
    assert all(" python3.13" not in call for call in _installs(calls))
    assert any(call.startswith("dpkg-query ") for call in calls)
    assert calls[-1].endswith(f" -m venv {tmp_path / 'checkout' / '.venv'}")


def _cmake_tool(name):
    found = pathlib.Path(sys.executable).parent / name
    return str(found) if found.exists() else shutil.which(name)


def test_a_one_off_cmake_option_does_not_stay_in_the_build_directory(tmp_path):
    # A checkout whose .venv is complete and whose project has one option, set
    # up with the real cmake and ninja; every package counts as installed.
    cmake, ninja = _cmake_tool("cmake"), _cmake_tool("ninja")
    if cmake is None or ninja is None:
        pytest.skip("no cmake or ninja")
    checkout = tmp_path / "checkout"
    (checkout / "scripts").mkdir(parents=True)
    shutil.copy2(ROOT / "scripts" / "setup.sh", checkout / "scripts" / "setup.sh")
    (checkout / "CMakeLists.txt").write_text(
        'cmake_minimum_required(VERSION 3.25)\nproject(probe NONE)\noption(KAVIX_WERROR "" OFF)\n')
    shutil.copy2(ROOT / "requirements-dev.txt", checkout / "requirements-dev.txt")
    venv_bin = checkout / ".venv" / "bin"
    venv_bin.mkdir(parents=True)
    for name, target in (("python", REAL_PYTHON), ("cmake", cmake), ("ninja", ninja)):
        (venv_bin / name).symlink_to(target)
    shutil.copy2(ROOT / "requirements-dev.txt", checkout / ".venv" / ".requirements-installed")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for tool in TOOLS + ("cat", "cmp", "id"):
        (bin_dir / tool).symlink_to(shutil.which(tool))
    _write_script(bin_dir / "dpkg-query", "echo 'install ok installed'\n")
    build = checkout / "build"

    def werror_in_cache():
        return next(line.split("=", 1)[1] for line in (build / "CMakeCache.txt").read_text().splitlines()
                    if line.startswith("KAVIX_WERROR:"))

    # A build directory configured before by hand, then runs of the script
    # with and without the option, each checked against the cache it leaves.
    subprocess.run([cmake, "-S", str(checkout), "-B", str(build), "-G", "Ninja",
                    f"-DCMAKE_MAKE_PROGRAM={ninja}", "-DKAVIX_WERROR=ON"],
                   check=True, capture_output=True, timeout=60)
    runs = [("", "OFF"), ("-DKAVIX_WERROR=ON", "ON"), ("-DKAVIX_WERROR=ON", "ON"), ("", "OFF"), ("", "OFF")]
    for cmake_args, werror in runs:
        env = {"PATH": str(bin_dir), "HOME": str(tmp_path)}
        if cmake_args:
            env["KAVIX_CMAKE_ARGS"] = cmake_args
        done = subprocess.run([shutil.which("bash"), str(checkout / "scripts" / "setup.sh")],
                              capture_output=True, text=True, env=env, stdin=subprocess.DEVNULL, timeout=60)
        assert done.returncode == 0, done.stderr
        assert werror_in_cache() == werror, f"after a run with KAVIX_CMAKE_ARGS={cmake_args!r}"
