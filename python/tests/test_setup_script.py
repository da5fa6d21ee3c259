"""The set-up scripts (scripts/setup.sh, and test.sh and example.sh around it)
on a machine as a new user finds it, and in the states a checkout is left in
when something went wrong once.

Every test runs the scripts from a copy of the checkout's scripts/ in a
checkout of its own, with PATH reduced to a few tools and to fakes of what a
test cannot use for real, each recording its calls: apt-cache, apt-get,
dpkg-query and sudo always, id where the test plays another user, and
interpreters that stand for python3.13 or python3.14. HOME and PYENV_ROOT point
at directories of the test's own.

Two kinds of checkout:
- Stubbed (`_stubbed`, `_run_setup`): no .venv; a fake interpreter runs the
  real one for its checks and records and refuses `-m venv`, where these tests
  stop. The fake apt-cache answers from a table of candidate versions once the
  fake `apt-get update` has fetched the lists; the fake `apt-get install`
  marks its packages installed for the fake dpkg-query, and that of a
  pythonX.Y package puts a fake interpreter on PATH.
- Real (`Checkout`): a project of a few options (PROBE), the real cmake, ctest
  and ninja, and real venvs. The fake interpreters make a real venv without pip
  and give it the packages of the interpreter running these tests through a
  .pth file, and cmake, ctest and ninja beside its python, as the pinned
  requirements would, so no run downloads anything; what else pip installs
  comes from wheels the tests write.
Each run handles SIGINT by default, however the suite was started.
"""

import base64
import hashlib
import os
import pathlib
import shlex
import shutil
import signal
import subprocess
import sys
import sysconfig
import time
import zipfile
from importlib import metadata

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BASH = shutil.which("bash")

# What the scripts need from the machine before they make the .venv.
TOOLS = ("bash", "cat", "dirname", "env", "find", "flock", "grep", "ls", "nproc", "rm", "sed", "sort", "stat", "true")
REAL_PYTHON = os.path.realpath(sys.executable)

ENGINE_PACKAGES = "g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev libicu-dev"
# What pyenv needs to build CPython.
PYENV_PACKAGES = "make curl xz-utils libssl-dev zlib1g-dev libbz2-dev libreadline-dev libsqlite3-dev libffi-dev liblzma-dev"
INSTALL = "sudo -n env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq"

# Candidate versions of the interpreter packages, as apt-cache policy reports them.
DEBIAN_12 = {"python3": "3.11.2-1+b1"}
DEBIAN_13 = {"python3": "3.13.5-1", "python3.13": "3.13.5-2+deb13u5"}
DEBIAN_UNSTABLE = {"python3": "3.14.8-1", "python3.13": "3.13.18-1", "python3.14": "3.14.10-1",
                   "python3.15": "3.15.2-1"}
OLD_DEFAULT_NEWER_BESIDE = {"python3": "3.12.3-0ubuntu2", "python3.13": "3.13.1-1"}


def _write_script(path, body):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(f"#!{BASH}\n{body}")
    path.chmod(0o755)


def _copy_scripts(checkout):
    (checkout / "scripts").mkdir(parents=True, exist_ok=True)
    for script in (ROOT / "scripts").glob("*.sh"):
        shutil.copy2(script, checkout / "scripts" / script.name)
    shutil.copy2(ROOT / "requirements-dev.txt", checkout / "requirements-dev.txt")


def _tools(bin_dir, names=TOOLS):
    bin_dir.mkdir(parents=True, exist_ok=True)
    for tool in names:
        (bin_dir / tool).symlink_to(shutil.which(tool))


def _fake_package_tools(bin_dir, calls, installed=None):
    """sudo, which runs its command (also after -n), and a dpkg-query for
    which the packages of `installed` are installed (all when None)."""
    _write_script(bin_dir / "sudo", f'echo "sudo $*" >> "{calls}"\n[ "$1" = -n ] && shift\nexec "$@"\n')
    if installed is None:
        answer = "echo 'install ok installed'"
    else:
        answer = f'case "${{@: -1}}" in {"|".join(installed) or "-"}) echo "install ok installed" ;; *) exit 1 ;; esac'
    _write_script(bin_dir / "dpkg-query", f'echo "dpkg-query $*" >> "{calls}"\n{answer}\n')
    _write_script(bin_dir / "apt-get", f'echo "apt-get $*" >> "{calls}"\n')


def _fake_user(bin_dir, uid):
    """An id that reports the account alice (group staff) with this uid."""
    _write_script(bin_dir / "id", f"""case "$1" in
  -u) echo {uid} ;; -un) echo alice ;; -gn) echo staff ;; *) echo "uid={uid}(alice)" ;;
esac
""")


def _fake_sudo(bin_dir, calls, sudo):
    """Leaves the sudo that runs its command ("works"), or puts one that asks
    for a password in its place ("refuses"), or none ("missing")."""
    if sudo == "refuses":
        _write_script(bin_dir / "sudo", f'echo "sudo $*" >> "{calls}"\n'
                                        'echo "sudo: a password is required" >&2\nexit 1\n')
    elif sudo == "missing":
        (bin_dir / "sudo").unlink()


def _calls(path):
    return path.read_text().splitlines() if path.exists() else []


def _stubbed(tmp_path, interpreter=None, candidates=None, lists_fetched=True, sudo="works", uid=1000):
    """A machine of fakes around a checkout of the scripts; returns a function
    that runs setup.sh there once, and returns what it did and the calls it
    made. The fake apt-get install marks its packages installed for the fake
    dpkg-query, so that a later run finds them."""
    checkout = tmp_path / "checkout"
    _copy_scripts(checkout)

    bin_dir = tmp_path / "bin"
    _tools(bin_dir)
    calls = tmp_path / "calls"
    lists = tmp_path / "lists"
    if lists_fetched:
        lists.write_text("")
    table = tmp_path / "candidates"
    table.mkdir()
    for name, version in (candidates or {}).items():
        (table / name).write_text(version)
    installed = tmp_path / "installed"
    installed.mkdir()

    # One fake interpreter, linked under each name it stands for.
    fake_python = tmp_path / "fake-python"
    _write_script(fake_python, f'if [ "$1" = -m ]; then echo "${{0##*/}} $*" >> "{calls}"; exit 1; fi\n'
                               f'exec "{REAL_PYTHON}" "$@"\n')
    # A newcomer's account: by default not root, so the script goes through sudo.
    _fake_user(bin_dir, uid)
    _fake_package_tools(bin_dir, calls)
    _fake_sudo(bin_dir, calls, sudo)
    _write_script(bin_dir / "dpkg-query", f'''echo "dpkg-query $*" >> "{calls}"
[ -f "{installed}/${{@: -1}}" ] && echo "install ok installed"
''')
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
    for package in "${{@:2}}"; do
      [[ "$package" == -* ]] || : > "{installed}/$package"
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

    def run():
        calls.unlink(missing_ok=True)
        done = subprocess.run(
            [BASH, str(checkout / "scripts" / "setup.sh")],
            capture_output=True, text=True, env=env, stdin=subprocess.DEVNULL, timeout=60,
        )
        return done, _calls(calls)
    return run


def _run_setup(tmp_path, **machine):
    return _stubbed(tmp_path, **machine)()


def _installs(calls):
    # Non-interactive through sudo, which drops the caller's environment.
    return [call for call in calls if call.startswith("sudo ") and " apt-get install " in call]


# An account that can install packages (root, or through sudo), on a
# distribution that offers no interpreter new enough (Debian 12): the
# packages of the build and those pyenv needs to build CPython are installed,
# and the stop says where pyenv comes from and what to run with it. A rerun
# that has nothing new to install fetches no package lists.
NO_PYTHON = ("setup: no CPython 3.13 or newer found (looked for python3.14, python3.13,"
             " pyenv versions and the distribution's packages)\n"
             "setup: this distribution offers none; the Debian packages for the build, and for pyenv to build"
             " CPython, are installed\n")
GET_PYENV = ("setup: get pyenv from its repository and install one with it, then run this again:"
             " git clone https://github.com/pyenv/pyenv.git {root} && {root}/bin/pyenv install 3.13\n")
USE_PYENV = "setup: install one with pyenv, then run this again: {root}/bin/pyenv install 3.13\n"


@pytest.mark.parametrize("uid", [0, 1000], ids=["root", "sudo"])
@pytest.mark.parametrize("lists_fetched", [True, False], ids=["lists fetched", "lists never fetched"])
def test_setup_that_can_install_packages_where_the_distribution_offers_no_python_installs_what_pyenv_needs(
        tmp_path, uid, lists_fetched):
    run = _stubbed(tmp_path, candidates=DEBIAN_12, lists_fetched=lists_fetched, uid=uid)
    pyenv_root = tmp_path / "pyenv"
    first, calls = run()
    assert (first.returncode, first.stderr) == (1, NO_PYTHON + GET_PYENV.format(root=pyenv_root))
    assert first.stdout == f"setup: installing {ENGINE_PACKAGES} {PYENV_PACKAGES}\n"
    apt = [call for call in calls if call.startswith("apt-get ")]
    assert apt == ["apt-get update -qq", f"apt-get install -y -qq {ENGINE_PACKAGES} {PYENV_PACKAGES}"]
    assert (f"{INSTALL} {ENGINE_PACKAGES} {PYENV_PACKAGES}" in calls) == (uid != 0)
    # Then nothing is installed, and no list fetched; with pyenv there, the
    # stop names the one command left.
    again, calls = run()
    assert (again.returncode, again.stdout, again.stderr) == (1, "", NO_PYTHON + GET_PYENV.format(root=pyenv_root))
    assert [call for call in calls if "apt-get" in call] == []
    _write_script(pyenv_root / "bin" / "pyenv", "exit 1\n")
    with_pyenv, calls = run()
    assert (with_pyenv.returncode, with_pyenv.stdout) == (1, "")
    assert with_pyenv.stderr == NO_PYTHON + USE_PYENV.format(root=pyenv_root)
    assert [call for call in calls if "apt-get" in call] == []
    assert not (tmp_path / "checkout" / ".venv").exists()


# An account that cannot install packages, on a distribution whose lists are
# there but offer no interpreter new enough (Debian 12), is sent to pyenv and
# told which packages an administrator installs first; "never fetched" is
# said only where the lists are missing.
SUDO_REFUSES = "sudo asks for a password or refuses this account, and this script does not prompt"


@pytest.mark.parametrize("lists_fetched, sudo, message", [
    (True, "refuses", (
        "setup: no CPython 3.13 or newer found (looked for python3.14, python3.13,"
        " pyenv versions and the distribution's packages)\n"
        f"setup: this distribution offers none, and this account cannot install Debian packages ({SUDO_REFUSES})\n"
        f"setup: have an administrator run 'apt-get install -y {ENGINE_PACKAGES} {PYENV_PACKAGES}'"
        " (for the build, and for pyenv to build CPython), then install one with pyenv (pyenv install 3.13)"
        " and run this again\n")),
    (True, "missing", (
        "setup: no CPython 3.13 or newer found (looked for python3.14, python3.13,"
        " pyenv versions and the distribution's packages)\n"
        "setup: this distribution offers none, and this account cannot install Debian packages"
        " (sudo is not installed)\n"
        f"setup: have an administrator run 'apt-get install -y {ENGINE_PACKAGES} {PYENV_PACKAGES}'"
        " (for the build, and for pyenv to build CPython), then install one with pyenv (pyenv install 3.13)"
        " and run this again\n")),
    (False, "refuses", (
        f"setup: the package lists were never fetched, and this account cannot fetch them ({SUDO_REFUSES})\n"
        "setup: have an administrator run 'apt-get update' (or run this script as root), then run this again\n")),
], ids=["lists there, sudo refuses", "lists there, no sudo", "lists never fetched"])
def test_setup_without_root_on_a_distribution_without_python_says_what_leads_on(tmp_path, lists_fetched, sudo,
                                                                                message):
    done, calls = _run_setup(tmp_path, candidates=DEBIAN_12, lists_fetched=lists_fetched, sudo=sudo)
    assert (done.returncode, done.stderr, done.stdout) == (1, message, "")
    # Also none through sudo, which logs its command as "sudo ...".
    assert [call for call in calls if "apt-get" in call] == []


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
    assert _installs(calls) == [f"{INSTALL} {ENGINE_PACKAGES} {python} {python}-venv {python}-dev"]
    assert calls.count("sudo -n apt-get update -qq") == 1
    assert calls.index("sudo -n apt-get update -qq") < calls.index(_installs(calls)[0])
    assert calls[-1] == f"{python} -m venv {tmp_path / 'checkout' / '.venv'}"
    assert f"setup: creating .venv from {tmp_path / 'bin' / python}\n" in done.stdout
    assert "no CPython" not in done.stderr


# With an interpreter on the machine the distribution is not asked for one.
@pytest.mark.parametrize("interpreter", ["on PATH", "under pyenv"])
def test_setup_with_python_uses_it_and_installs_no_other(tmp_path, interpreter):
    done, calls = _run_setup(tmp_path, interpreter=interpreter, candidates=DEBIAN_13)
    assert "no CPython" not in done.stderr
    assert not any(call.startswith("apt-cache ") for call in calls)
    assert all(" python3.13" not in call for call in _installs(calls))
    assert any(call.startswith("dpkg-query ") for call in calls)
    assert calls[-1].endswith(f" -m venv {tmp_path / 'checkout' / '.venv'}")


# An account that cannot act as root names the packages it lacks and the
# command an administrator runs, and installs nothing.
NO_ROOT_MESSAGE = (
    "setup: missing Debian packages: {packages}; this account cannot install them ({why})\n"
    "setup: have an administrator run 'apt-get install -y {packages}' (or run this script as root),"
    " then run this again\n"
)


@pytest.mark.parametrize("sudo, why", [
    ("refuses", "sudo asks for a password or refuses this account, and this script does not prompt"),
    ("missing", "sudo is not installed"),
])
def test_setup_without_root_rights_names_the_missing_packages_and_the_command(tmp_path, sudo, why):
    checkout = tmp_path / "checkout"
    _copy_scripts(checkout)
    bin_dir, calls = tmp_path / "bin", tmp_path / "calls"
    _tools(bin_dir)
    _fake_user(bin_dir, 1000)
    installed = [p for p in ENGINE_PACKAGES.split() if p not in ("libbenchmark-dev", "libicu-dev")]
    _fake_package_tools(bin_dir, calls, installed=installed)
    _fake_sudo(bin_dir, calls, sudo)
    (bin_dir / "python3.13").symlink_to(REAL_PYTHON)
    done = subprocess.run([BASH, str(checkout / "scripts" / "setup.sh")], capture_output=True, text=True,
                          env={"PATH": str(bin_dir), "HOME": str(tmp_path)}, stdin=subprocess.DEVNULL,
                          timeout=60)
    assert done.returncode == 1
    assert done.stderr == NO_ROOT_MESSAGE.format(packages="libbenchmark-dev libicu-dev", why=why)
    assert done.stdout == ""
    assert [call for call in _calls(calls) if "apt-get" in call] == []
    assert not (checkout / ".venv").exists()


# A .venv made by the user from the distribution's interpreter, whose -dev
# package is missing: the packages are checked for the .venv's interpreter,
# and installed when they are the distribution's. Its interpreter is a stub
# that reports what Debian's python3.13 without python3.13-dev would.
@pytest.mark.parametrize("distribution", [True, False], ids=["the distribution's", "another"])
def test_setup_checks_the_headers_of_the_interpreter_a_venv_was_made_from(tmp_path, distribution):
    checkout = tmp_path / "checkout"
    _copy_scripts(checkout)
    bin_dir, calls = tmp_path / "bin", tmp_path / "calls"
    _tools(bin_dir)
    _fake_user(bin_dir, os.getuid() or 1000)
    if os.getuid() == 0:
        (checkout / ".venv").mkdir()
    _fake_package_tools(bin_dir, calls, installed=ENGINE_PACKAGES.split() + ["python3.13", "python3.13-venv"])
    facts = ("version=3.13\nnumber=313\ndistribution={}\npip=1\nensurepip=1\nheaders=0\npins=1\n"
             "identity=3.13.5 /usr/bin/python3.13\n").format(int(distribution))
    _write_script(checkout / ".venv" / "bin" / "python",
                  f'echo "venv python $*" >> "{calls}"\n'
                  f'if [ "$1" = -I ]; then cat > /dev/null; printf %s "{facts}"; exit 0; fi\nexit 1\n')
    if os.getuid() == 0:
        for path in [checkout / ".venv", *(checkout / ".venv").rglob("*")]:
            os.lchown(path, 1000, 1000)
    done = subprocess.run([BASH, str(checkout / "scripts" / "setup.sh")], capture_output=True, text=True,
                          env={"PATH": str(bin_dir), "HOME": str(tmp_path)}, stdin=subprocess.DEVNULL,
                          timeout=60)
    if distribution:
        assert _installs(_calls(calls)) == [f"{INSTALL} python3.13-dev"]
    else:
        assert done.returncode == 1
        assert done.stderr == (
            "setup: the Python 3.13 of .venv lacks its C headers or ensurepip, and is not the distribution's\n"
            "setup: install them with that interpreter (or make it again, e.g. pyenv install 3.13),"
            f" or remove {checkout / '.venv'} to let this script pick another one\n")
        assert _installs(_calls(calls)) == []
    assert not any(" -m venv" in call for call in _calls(calls))


# ---------------------------------------------------------------------------
# Real checkouts

# A project of a few options. PROBE_FAIL makes its configuration fail;
# PROBE_LOG, PROBE_RUN and PROBE_GO make a configuration log its start, wait
# until the file PROBE_GO exists and log its end. PROBE_NO_ANSWER leaves out
# the file that says whether it builds the module. kavix_demo stands for the
# C++ example; probe_module.py, which the wheel installs, for the module.
PROBE = """cmake_minimum_required(VERSION 3.25)
project(probe NONE)
option(KAVIX_WERROR "" OFF)
option(KAVIX_BUILD_PYTHON "" ON)
option(KAVIX_BUILD_TESTS "" ON)
if(PROBE_FAIL)
  message(FATAL_ERROR "asked to fail")
endif()
if(DEFINED PROBE_LOG)
  file(APPEND "${PROBE_LOG}" "start ${PROBE_RUN}\\n")
  set(tries 0)
  while(NOT EXISTS "${PROBE_GO}" AND tries LESS 600)
    execute_process(COMMAND "${CMAKE_COMMAND}" -E sleep 0.1)
    math(EXPR tries "${tries} + 1")
  endwhile()
  file(APPEND "${PROBE_LOG}" "end ${PROBE_RUN}\\n")
endif()
if(KAVIX_BUILD_PYTHON)
  add_custom_target(kavix_python)
endif()
if(NOT PROBE_NO_ANSWER)
  include(cmake/builds_python_module.cmake)
endif()
if(SKBUILD)
  file(WRITE "${CMAKE_BINARY_DIR}/probe_module.py" "print('the module ran')\\n")
  install(FILES "${CMAKE_BINARY_DIR}/probe_module.py" DESTINATION .)
endif()
file(WRITE "${CMAKE_BINARY_DIR}/examples/kavix_demo" "#!/bin/sh\\necho the C++ example ran\\n")
file(CHMOD "${CMAKE_BINARY_DIR}/examples/kavix_demo" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
"""
PYPROJECT = """[build-system]
requires = ["scikit-build-core"]
build-backend = "scikit_build_core.build"

[project]
name = "probe"
version = "0.1"

[tool.scikit-build]
wheel.packages = []
"""


def _cmake_tool(name):
    found = pathlib.Path(sys.executable).parent / name
    return str(found) if found.exists() else shutil.which(name)


def _pinned(name):
    return f"{name}=={metadata.version(name)}"


def _write_wheel(folder, name, main_body='print("the probe tool ran")', script="probe-tool", requires=()):
    """A wheel of NAME 1.0 in FOLDER, with one console script that runs
    MAIN_BODY, and the Requires-Dist lines REQUIRES."""
    package = name.replace("-", "_")
    info = f"{package}-1.0.dist-info"
    files = {
        f"{package}/__init__.py": f"def main():\n    {main_body}\n",
        f"{info}/METADATA": f"Metadata-Version: 2.1\nName: {name}\nVersion: 1.0\n"
                            + "".join(f"Requires-Dist: {requirement}\n" for requirement in requires),
        f"{info}/WHEEL": "Wheel-Version: 1.0\nGenerator: hand\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
        f"{info}/entry_points.txt": f"[console_scripts]\n{script} = {package}:main\n",
    }
    record = "".join(
        f"{name},sha256={base64.urlsafe_b64encode(hashlib.sha256(text.encode()).digest()).rstrip(b'=').decode()},"
        f"{len(text.encode())}\n" for name, text in files.items()) + f"{info}/RECORD,,\n"
    files[f"{info}/RECORD"] = record
    folder.mkdir(exist_ok=True)
    with zipfile.ZipFile(folder / f"{package}-1.0-py3-none-any.whl", "w") as wheel:
        for name, text in files.items():
            wheel.writestr(name, text)


class Checkout:
    """A checkout of PROBE with the scripts, on a machine whose packages are
    all installed, run as the user running these tests."""

    def __init__(self, tmp_path):
        self.tmp = tmp_path
        self.root = tmp_path / "checkout"
        self.venv = self.root / ".venv"
        self.build = self.root / "build"
        self.bin = tmp_path / "bin"
        self.calls = tmp_path / "calls"
        self.tools = tools = {name: _cmake_tool(name) for name in ("cmake", "ctest", "ninja")}
        if None in tools.values():
            pytest.skip("no cmake, ctest or ninja")
        _copy_scripts(self.root)
        (self.root / "CMakeLists.txt").write_text(PROBE)
        shutil.copytree(ROOT / "cmake", self.root / "cmake")
        (self.root / "pyproject.toml").write_text(PYPROJECT)
        (self.root / "requirements-dev.txt").write_text(
            f"# Pinned as in the interpreter running the tests.\n{_pinned('pytest')}\n"
            f"{_pinned('scikit-build-core')}\n")
        (self.root / "examples").mkdir()
        (self.root / "examples" / "quickstart.py").write_text('print("the example ran")\n')
        _tools(self.bin, TOOLS + ("id",))
        _fake_package_tools(self.bin, self.calls)
        site = sysconfig.get_paths()["purelib"]
        links = "\n".join(f'{shutil.which("ln")} -s "{path}" "$3/bin/{name}"' for name, path in tools.items())
        self.fake_python = tmp_path / "fake-python"
        _write_script(self.fake_python, f"""if [ "$1" = -m ] && [ "$2" = venv ]; then
  echo "${{0##*/}} $*" >> "{self.calls}"
  "{REAL_PYTHON}" -m venv --without-pip "$3" || exit 1
  echo "{site}" > "$("$3/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')/tests.pth"
  {links}
  exit 0
fi
exec "{REAL_PYTHON}" "$@"
""")
        self.add_interpreter("python3.13")
        self.env = {"PATH": str(self.bin), "HOME": str(tmp_path), "PYENV_ROOT": str(tmp_path / "pyenv"),
                    "PIP_NO_INDEX": "1", "PIP_CONFIG_FILE": os.devnull}

    def add_interpreter(self, name):
        (self.bin / name).symlink_to(self.fake_python)

    def start(self, script="setup.sh", cmake_args=None, cwd=None, **env_extra):
        env = dict(self.env, **env_extra)
        if cmake_args is not None:
            env["KAVIX_CMAKE_ARGS"] = cmake_args
        # A session of its own, so that a signal to the run's process group
        # reaches nothing else; SIGINT handled by default, as at a terminal,
        # however the suite was started (a background job of a script, or
        # nohup, inherits it ignored, and bash cannot trap a signal ignored
        # when it starts).
        command = [shutil.which("env"), "--default-signal=INT", BASH, str(self.root / "scripts" / script)]
        return subprocess.Popen(command, env=env, text=True, cwd=cwd,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                start_new_session=True)

    def run(self, script="setup.sh", cmake_args=None, cwd=None, **env_extra):
        process = self.start(script, cmake_args, cwd, **env_extra)
        stdout, stderr = process.communicate(timeout=180)
        return subprocess.CompletedProcess(process.args, process.returncode, stdout, stderr)

    def site(self):
        return pathlib.Path(subprocess.run(
            [self.venv / "bin" / "python", "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
            capture_output=True, text=True, check=True).stdout.strip())

    def lend_packages(self):
        """Gives a .venv made otherwise what the fake interpreters give theirs."""
        (self.site() / "tests.pth").write_text(f"{sysconfig.get_paths()['purelib']}\n")
        for name, path in self.tools.items():
            (self.venv / "bin" / name).symlink_to(path)

    def offer_wheel(self, name="probe-tool", **wheel):
        """Puts a wheel of NAME 1.0 (see _write_wheel) in a local folder
        that pip installs from."""
        _write_wheel(self.tmp / "wheels", name, **wheel)
        # As a URL: pip splits the variable at blanks.
        self.env["PIP_FIND_LINKS"] = (self.tmp / "wheels").as_uri()

    def pin_probe_tool(self, main_body='print("the probe tool ran")', script="probe-tool", requires=()):
        """Pins probe-tool 1.0 beside the checkout's pins, a wheel with one
        console script (probe-tool) that pip installs from a local folder."""
        self.offer_wheel(main_body=main_body, script=script, requires=requires)
        requirements = self.root / "requirements-dev.txt"
        if "probe-tool" not in requirements.read_text():
            requirements.write_text(requirements.read_text() + "probe-tool==1.0\n")

    def pip_install(self, *requirements):
        """Installs into .venv as its user would, with pip."""
        subprocess.run([self.venv / "bin" / "python", "-m", "pip", "install", "-q", "--disable-pip-version-check",
                        *requirements], env=self.env, check=True, capture_output=True)

    def cache(self, name, build=None):
        build = build or self.build
        for line in (build / "CMakeCache.txt").read_text().splitlines():
            if line.startswith(f"{name}:"):
                return line.split("=", 1)[1]
        return None


@pytest.fixture
def checkout(tmp_path):
    return Checkout(tmp_path)


def _ok(done):
    assert done.returncode == 0, done.stdout + done.stderr
    return done


def test_a_venv_whose_making_was_stopped_is_made_again(checkout):
    # What `python -m venv` leaves when it is stopped while it installs pip:
    # an interpreter and nothing beside it.
    subprocess.run([REAL_PYTHON, "-m", "venv", "--without-pip", str(checkout.venv)], check=True)
    done = _ok(checkout.run())
    assert done.stdout.startswith(
        "setup: .venv is not usable: it has no pip (was its making stopped?);"
        f" making it again from {checkout.bin / 'python3.13'}\n")
    assert subprocess.run([checkout.venv / "bin" / "python", "-c", "import pip"]).returncode == 0
    # And then it is kept.
    assert "venv" not in _ok(checkout.run()).stdout


def test_a_venv_whose_interpreter_is_gone_is_made_again_from_another(checkout):
    gone = checkout.tmp / "gone"
    gone.mkdir()
    (gone / "python3.13").symlink_to(REAL_PYTHON)
    subprocess.run([gone / "python3.13", "-m", "venv", "--without-pip", str(checkout.venv)], check=True)
    (checkout.venv / ".requirements-installed").write_text((checkout.root / "requirements-dev.txt").read_text())
    shutil.rmtree(gone)
    (checkout.bin / "python3.13").unlink()
    checkout.add_interpreter("python3.14")
    done = _ok(checkout.run())
    assert done.stdout.startswith(
        "setup: .venv is not usable: its python does not run (was the interpreter it was made from removed?);"
        f" making it again from {checkout.bin / 'python3.14'}\n")
    assert subprocess.run([checkout.venv / "bin" / "python", "-c", "import pip"]).returncode == 0


# virtualenv's RECORD of pip lists __pycache__ folders that are not there.
# pip would not miss them, nor the .pyc files that Python compiles again: the
# .venv is kept.
def test_a_venv_whose_pip_record_lists_compiled_files_that_are_not_there_is_kept(checkout):
    subprocess.run([REAL_PYTHON, "-m", "venv", str(checkout.venv)], check=True, capture_output=True)
    checkout.lend_packages()
    site = checkout.site()
    [info] = site.glob("pip-*.dist-info")
    packages = sorted({path.parent for path in (site / "pip").rglob("*.py")})
    for cache in list((site / "pip").rglob("__pycache__")):
        shutil.rmtree(cache)
    with open(info / "RECORD", "a", encoding="utf-8") as record:
        record.writelines(f"{folder.relative_to(site)}/__pycache__,,\n" for folder in [*packages, info])
    (checkout.venv / "made-by-hand").write_text("")
    done = _ok(checkout.run())
    assert [line for line in done.stdout.splitlines() if line.startswith("setup:")] == []
    assert (checkout.venv / "made-by-hand").exists()


def test_a_configuration_that_failed_is_made_again_by_the_next_run(checkout):
    _ok(checkout.run())
    failed = checkout.run(cmake_args="-DPROBE_FAIL=ON")
    again = _ok(checkout.run())
    assert "Configuring done" in again.stdout
    assert checkout.cache("PROBE_FAIL") is None
    assert failed.returncode == 1
    assert failed.stderr.endswith(
        f"setup: configuring {checkout.build} failed (see above)\n"
        "setup: mend KAVIX_CMAKE_ARGS (now: '-DPROBE_FAIL=ON') or what CMake names, then run this again\n")


def test_cmake_options_are_read_as_shell_words_and_nothing_in_them_runs(checkout):
    args = ("-DPROBE_FLAGS=\"-O1 -g\"  -DPROBE_HOME=$HOME -DPROBE_RUN=`id` -DPROBE_SUB=\"$(touch ran)\""
            " -DPROBE_QUOTE='it'\\''s' -DPROBE_BLANK=a\\ b")
    _ok(checkout.run(cmake_args=args))
    assert {name: checkout.cache(name) for name in
            ("PROBE_FLAGS", "PROBE_HOME", "PROBE_RUN", "PROBE_SUB", "PROBE_QUOTE", "PROBE_BLANK")} == {
        "PROBE_FLAGS": "-O1 -g", "PROBE_HOME": "$HOME", "PROBE_RUN": "`id`",
        "PROBE_SUB": "$(touch ran)", "PROBE_QUOTE": "it's", "PROBE_BLANK": "a b"}
    assert list(checkout.tmp.rglob("ran")) == []


@pytest.mark.parametrize("text, words", [
    ("", []),
    ("  -DA=1 \t -DB=2\n", ["-DA=1", "-DB=2"]),
    ("-DF=\"-O1 -g\"", ["-DF=-O1 -g"]),
    ("'a b'\"c d\"e", ["a bc de"]),
    ("'' \"\"", ["", ""]),
    ("\"a\\\"b\\\\c\\$d\\`e\\qf\"", ["a\"b\\c$d`e\\qf"]),
    ("'a\\b' a\\ b a\\'b", ["a\\b", "a b", "a'b"]),
    ("$HOME $(id) `id` ${X:-y} *", ["$HOME", "$(id)", "`id`", "${X:-y}", "*"]),
    ("a\\\nb end\\", ["ab", "end\\"]),
    ("-DCMAKE_PREFIX_PATH=/a;/b -DK=é", ["-DCMAKE_PREFIX_PATH=/a;/b", "-DK=é"]),
], ids=repr)
def test_cmake_options_split_like_a_shell_would(text, words):
    read = subprocess.run(
        [BASH, "-c", f'root=/; script_name=setup; source "{ROOT}/scripts/common.sh"; read_cmake_words;'
                     ' for word in "${cmake_words[@]}"; do printf "%s\\0" "$word"; done'],
        env={"KAVIX_CMAKE_ARGS": text, "LANG": "C.UTF-8"}, capture_output=True, text=True, check=True)
    assert read.stdout.split("\0")[:-1] == words


@pytest.mark.parametrize("text, quote", [("-DA='x", "'"), ('-DA="x \\"', '"')])
def test_an_unclosed_quote_in_cmake_options_stops_the_run(checkout, text, quote):
    done = checkout.run(cmake_args=text)
    assert done.returncode == 1
    assert done.stderr == (f"setup: KAVIX_CMAKE_ARGS opens a {quote} quote that it never closes: {text}\n"
                           "setup: close it, or escape it with a backslash, and run this again\n")
    assert not checkout.venv.exists()


def test_cmake_options_reach_the_module_the_example_installs(checkout):
    wheel_caches = lambda: list((checkout.build / "wheel").glob("*/CMakeCache.txt"))
    debug = _ok(checkout.run("example.sh", cmake_args="-DCMAKE_BUILD_TYPE=Debug -DPROBE_EXTRA=1"))
    assert debug.stdout.endswith("the example ran\n")
    [wheel_cache] = wheel_caches()
    assert checkout.cache("CMAKE_BUILD_TYPE") == "Debug"
    assert checkout.cache("CMAKE_BUILD_TYPE", wheel_cache.parent) == "Debug"
    assert checkout.cache("PROBE_EXTRA", wheel_cache.parent) == "1"
    # The next run without them builds without them, the wheel too.
    _ok(checkout.run("example.sh"))
    assert checkout.cache("CMAKE_BUILD_TYPE", wheel_cache.parent) == "Release"
    assert checkout.cache("PROBE_EXTRA", wheel_cache.parent) is None
    # A configuration that builds no module runs the C++ example.
    no_module = _ok(checkout.run("example.sh", cmake_args="-DKAVIX_BUILD_PYTHON=OFF"))
    assert no_module.stdout.endswith(
        f"example: {checkout.build} is configured without the Python module (KAVIX_BUILD_PYTHON=OFF):"
        " running the C++ example instead\nthe C++ example ran\n")


def test_a_second_run_waits_for_the_first(checkout):
    log, go = checkout.tmp / "log", checkout.tmp / "go"
    _ok(checkout.run())
    first = checkout.start(cmake_args=f"-DPROBE_LOG={log} -DPROBE_GO={go} -DPROBE_RUN=first")
    deadline = time.monotonic() + 60
    while not (log.exists() and "start first" in log.read_text()):
        assert time.monotonic() < deadline and first.poll() is None, first.communicate()
        time.sleep(0.05)
    second = checkout.start(cmake_args=f"-DPROBE_LOG={log} -DPROBE_GO={go} -DPROBE_RUN=second")
    time.sleep(1.5)
    go.write_text("")
    first_out, first_err = first.communicate(timeout=120)
    second_out, second_err = second.communicate(timeout=120)
    assert (first.returncode, second.returncode) == (0, 0), first_err + second_err
    assert log.read_text().splitlines() == ["start first", "end first", "start second", "end second"]
    assert second_out.startswith(
        "setup: another run is using this checkout's .venv and build directory; waiting for it to end\n")
    assert "waiting" not in first_out


def test_folders_of_another_user_stop_the_run_with_the_command_that_gives_them_back(checkout):
    _ok(checkout.run())
    # The same checkout, now run by another account.
    (checkout.bin / "id").unlink()
    _fake_user(checkout.bin, os.getuid() + 1)
    owner = subprocess.run(["stat", "-c", "%U", str(checkout.venv)], capture_output=True, text=True).stdout.strip()
    done = checkout.run()
    assert done.returncode == 1
    assert done.stderr == (
        f"setup: {checkout.venv} and {checkout.build} hold files of the user {owner},"
        " which this run as alice cannot change\n"
        f"setup: give them back, then run this again: sudo chown -R alice:staff {checkout.venv} {checkout.build}\n")
    assert done.stdout == ""


# As CMake reads the option: any of its true values, and a cache entry of
# another type.
@pytest.mark.parametrize("option, value, builds", [
    ("KAVIX_BUILD_PYTHON", "ON", True),
    ("KAVIX_BUILD_PYTHON", "2", True),
    ("KAVIX_BUILD_PYTHON:STRING", "ON", True),
    ("KAVIX_BUILD_PYTHON", "OFF", False),
    ("KAVIX_BUILD_PYTHON:STRING", "no", False),
])
def test_the_python_suite_runs_only_where_the_configuration_builds_the_module(checkout, option, value, builds):
    # A module an earlier run left, and a suite that passes.
    (checkout.build / "python_module").mkdir(parents=True)
    (checkout.build / "python_module" / "kavix_python.cpython-313-x86_64-linux-gnu.so").write_text("")
    (checkout.root / "python" / "tests").mkdir(parents=True)
    (checkout.root / "python" / "tests" / "test_probe.py").write_text("def test_probe():\n    pass\n")
    done = _ok(checkout.run("test.sh", cmake_args=f"-D{option}={value}"))
    if builds:
        assert "1 passed" in done.stdout
    else:
        assert "passed" not in done.stdout
        assert done.stdout.endswith(
            f"test: {checkout.build} is configured without the Python module (KAVIX_BUILD_PYTHON={value}):"
            " Python suite not run\n")


def test_a_one_off_cmake_option_does_not_stay_in_the_build_directory(checkout):
    # A build directory configured by hand, then runs of the script
    # with and without the option, each checked against the cache it leaves.
    _ok(checkout.run())
    shutil.rmtree(checkout.build)
    subprocess.run([checkout.venv / "bin" / "cmake", "-S", str(checkout.root), "-B", str(checkout.build),
                    "-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={checkout.venv / 'bin' / 'ninja'}", "-DKAVIX_WERROR=ON"],
                   check=True, capture_output=True, timeout=60)
    runs = [(None, "OFF"), ("-DKAVIX_WERROR=ON", "ON"), ("-DKAVIX_WERROR=ON", "ON"), (None, "OFF"), (None, "OFF")]
    for cmake_args, werror in runs:
        _ok(checkout.run(cmake_args=cmake_args))
        assert checkout.cache("KAVIX_WERROR") == werror, f"after a run with KAVIX_CMAKE_ARGS={cmake_args!r}"


# States a pip install that was killed or lost files leaves, in which pip
# itself answers "Requirement already satisfied": the next plain run installs
# the distribution again.
def _lose_script(checkout, info):
    (checkout.venv / "bin" / "probe-tool").unlink()


def _keep_the_wheels_record(checkout, info):
    # Killed after unpacking the wheel (its own RECORD among its files),
    # before the scripts and pip's RECORD.
    with zipfile.ZipFile(checkout.tmp / "wheels" / "probe_tool-1.0-py3-none-any.whl") as wheel:
        (info / "RECORD").write_bytes(wheel.read("probe_tool-1.0.dist-info/RECORD"))
    (info / "INSTALLER").unlink()
    _lose_script(checkout, info)


def _lose_record(checkout, info):
    (info / "RECORD").unlink()


@pytest.mark.parametrize("damage", [_lose_script, _keep_the_wheels_record, _lose_record],
                         ids=["a script lost", "only the wheel's RECORD", "no RECORD"])
def test_an_install_stopped_midway_is_installed_again_by_the_next_run(checkout, damage):
    checkout.pin_probe_tool()
    _ok(checkout.run())
    info = checkout.site() / "probe_tool-1.0.dist-info"
    damage(checkout, info)
    done = _ok(checkout.run())
    assert done.stdout.startswith(
        "setup: .venv holds installs that were stopped midway or lost files: probe_tool-1.0; installing them again\n")
    ran = subprocess.run([checkout.venv / "bin" / "probe-tool"], capture_output=True, text=True)
    assert ran.stdout == "the probe tool ran\n"
    # Whole again, and then kept.
    assert "installing" not in _ok(checkout.run()).stdout


def _damage_script(checkout, name):
    (checkout.venv / "bin" / name).unlink()


def _runs(checkout, script):
    return subprocess.run([checkout.venv / "bin" / script], capture_output=True, text=True).stdout


# Only the pins and what they depend on here are installed again: a
# dependency named under an extra, or under a marker that does not hold, is
# the user's own when the user installed it. Those are named with the
# command that mends them and left as they are, their metadata with them.
def test_of_the_installs_that_lost_files_only_the_pins_and_their_dependencies_are_installed_again(checkout):
    _ok(checkout.run())
    for name in ("probe-dep", "probe-extra", "probe-old"):
        checkout.offer_wheel(name, main_body=f"print('{name} ran')", script=name)
    checkout.pin_probe_tool(requires=["probe-dep>=1", 'probe-extra; extra == "more"',
                                      'probe-old; python_version < "3"'])
    _ok(checkout.run())
    checkout.pip_install("probe-extra", "probe-old")
    for name in ("probe-dep", "probe-extra", "probe-old"):
        _damage_script(checkout, name)
    done = _ok(checkout.run())
    python = checkout.venv / "bin" / "python"
    lines = done.stdout.splitlines()
    mends = {name: (f"setup: .venv holds {name}-1.0, which was stopped midway or lost files and is none of"
                    " what this script installs; it is left as it is; to install it again, run:"
                    f" {python} -m pip install --force-reinstall --no-deps {name}==1.0")
             for name in ("probe_extra", "probe_old")}
    assert sorted(lines[:2]) == [mends["probe_extra"], mends["probe_old"]]
    assert lines[2] == ("setup: .venv holds installs that were stopped midway or lost files: probe_dep-1.0;"
                        " installing them again")
    assert _runs(checkout, "probe-dep") == "probe-dep ran\n"
    for name in ("probe-extra", "probe-old"):
        assert not (checkout.venv / "bin" / name).exists()
        assert (checkout.site() / f"{name.replace('-', '_')}-1.0.dist-info" / "RECORD").exists()
    # The printed commands mend them; then nothing is left to name.
    for name in ("probe_extra", "probe_old"):
        subprocess.run([BASH, "-c", mends[name].split("run: ", 1)[1]], env=checkout.env, check=True,
                       capture_output=True)
    assert _runs(checkout, "probe-old") == "probe-old ran\n"
    assert "setup:" not in _ok(checkout.run()).stdout


# An install of the user's own that lost files, or that was stopped before it
# had a RECORD (which pip needs to replace it): the command the run names
# mends it.
@pytest.mark.parametrize("damage, mend", [
    (_lose_script, "{python} -m pip install --force-reinstall --no-deps probe_tool==1.0"),
    (_lose_record, "rm -rf {info} && {python} -m pip install --no-deps probe_tool==1.0"),
], ids=["a script lost", "no RECORD"])
def test_an_install_of_the_users_own_that_lost_files_is_left_and_named_with_the_command_that_mends_it(
        checkout, damage, mend):
    _ok(checkout.run())
    checkout.offer_wheel()
    checkout.pip_install("probe-tool==1.0")
    info = checkout.site() / "probe_tool-1.0.dist-info"
    damage(checkout, info)
    left = sorted(path.name for path in info.iterdir())
    done = _ok(checkout.run())
    command = mend.format(python=checkout.venv / "bin" / "python", info=info)
    assert done.stdout.startswith(
        "setup: .venv holds probe_tool-1.0, which was stopped midway or lost files and is none of what this"
        f" script installs; it is left as it is; to install it again, run: {command}\n")
    assert sorted(path.name for path in info.iterdir()) == left
    subprocess.run([BASH, "-c", command], env=checkout.env, check=True, capture_output=True)
    assert _runs(checkout, "probe-tool") == "the probe tool ran\n"
    assert "probe_tool" not in _ok(checkout.run()).stdout


# The module's install, which example.sh makes on each run, is not installed
# by setup.sh: a run names example.sh and keeps the install's metadata, so
# that pip replaces it whole (with an editable install, its .pth file too).
@pytest.mark.parametrize("editable", [False, True], ids=["installed", "installed editable"])
def test_the_module_that_lost_files_is_left_to_the_example_which_installs_it_again(checkout, editable):
    _ok(checkout.run("example.sh"))
    if editable:
        checkout.pip_install("--no-build-isolation", "-e", str(checkout.root))
    site = checkout.site()
    (site / "probe_module.py").unlink()
    done = _ok(checkout.run())
    assert done.stdout.startswith(
        "setup: .venv's install of the module, probe-0.1, was stopped midway or lost files;"
        f" to install it again, run: {checkout.root / 'scripts' / 'example.sh'}\n")
    assert "installing" not in done.stdout
    assert (site / "probe-0.1.dist-info" / "RECORD").exists()
    assert _ok(checkout.run("example.sh")).stdout.endswith("the example ran\n")
    module = subprocess.run([checkout.venv / "bin" / "python", "-c", "import probe_module"],
                            capture_output=True, text=True)
    assert module.stdout == "the module ran\n"
    assert sorted(path.name for path in site.glob("*.pth")) == ["tests.pth"]
    assert "module" not in _ok(checkout.run()).stdout


# A pip stopped by a signal, or by a Ctrl-C that reached the run's whole
# process group (pip then prints "Operation cancelled by user" and fails as
# for any fault), is not sent to the network; the next run installs anew.
INTERRUPTIONS = pytest.mark.parametrize("interruption", [
    "signal.signal(signal.SIGINT, lambda *_: (print('ERROR: Operation cancelled by user'), sys.exit(1)))\n"
    "os.killpg(0, signal.SIGINT)\ntime.sleep(30)\n",
    "os.kill(os.getpid(), signal.SIGKILL)\n",
], ids=["Ctrl-C", "SIGKILL"])


def _interrupting_pip(checkout, interruption):
    """A pip of the .venv's own, found before the one the tests lend it."""
    fake_pip = checkout.site() / "pip"
    fake_pip.mkdir()
    (fake_pip / "__init__.py").write_text("")
    (fake_pip / "__main__.py").write_text(f"import os, signal, sys, time\n{interruption}")
    return fake_pip


@INTERRUPTIONS
def test_an_interrupted_pip_install_says_so_and_the_next_run_finishes_it(checkout, interruption):
    checkout.pin_probe_tool()
    _ok(checkout.run())
    shutil.rmtree(checkout.site() / "probe_tool-1.0.dist-info")
    fake_pip = _interrupting_pip(checkout, interruption)
    done = checkout.run()
    assert done.returncode == 1
    assert done.stderr.endswith(
        "setup: installing requirements-dev.txt into .venv was interrupted\n"
        "setup: run this again: it installs anew what the interrupted install left unfinished\n")
    shutil.rmtree(fake_pip)
    _ok(checkout.run())
    assert (checkout.venv / "bin" / "probe-tool").exists()


@INTERRUPTIONS
def test_an_interrupted_module_install_says_so_and_the_next_run_finishes_it(checkout, interruption):
    _ok(checkout.run())
    fake_pip = _interrupting_pip(checkout, interruption)
    done = checkout.run("example.sh")
    assert done.returncode == 1
    assert done.stderr.endswith(
        "example: building or installing the module into .venv was interrupted\n"
        "example: run this again: it installs anew what the interrupted install left unfinished\n")
    shutil.rmtree(fake_pip)
    assert _ok(checkout.run("example.sh")).stdout.endswith("the example ran\n")


# A step that failed as a tool of .venv does not run blames neither
# KAVIX_CMAKE_ARGS nor the compiler.
@pytest.mark.parametrize("tool, cmake_args, step", [
    ("cmake", "-DPROBE_AGAIN=1", "configuring"),
    ("ninja", "-DPROBE_AGAIN=1", "configuring"),
    ("cmake", None, "building in"),
    ("ninja", None, "building in"),
])
def test_a_tool_of_the_venv_that_does_not_run_is_named_in_the_stop(checkout, tool, cmake_args, step):
    _ok(checkout.run())
    (checkout.venv / "bin" / tool).unlink()
    done = checkout.run(cmake_args=cmake_args)
    assert done.returncode == 1
    assert done.stderr.endswith(
        f"setup: {step} {checkout.build} failed: the .venv's {tool} ({checkout.venv / 'bin' / tool}) does not run,"
        " and no install in .venv brought it\n"
        f"setup: remove {checkout.venv} and run this again\n")


def _ninja_runs(checkout):
    return subprocess.run([checkout.venv / "bin" / "ninja", "--version"], capture_output=True).returncode == 0


def _probe_ninja(checkout, pin=True):
    """probe-tool 1.0, installed, in place of the .venv's ninja: its script
    runs the tests' ninja."""
    (checkout.venv / "bin" / "ninja").unlink()
    ninja = f"import os, sys; os.execv({_cmake_tool('ninja')!r}, sys.argv)"
    if pin:
        checkout.pin_probe_tool(ninja, script="ninja")
        _ok(checkout.run())
    else:
        checkout.offer_wheel(main_body=ninja, script="ninja")
        checkout.pip_install("probe-tool==1.0")
    assert _ninja_runs(checkout)
    (checkout.venv / "bin" / "ninja").write_text("#!/bin/sh\nexit 1\n")


# A tool that a pin's install brought and that does not run: the install is
# installed again, and the next run goes on with the tool it brings.
@pytest.mark.parametrize("wheel_mends", [True, False], ids=["the wheel mends it", "the wheel brings it broken"])
def test_a_tool_that_an_install_brought_and_that_does_not_run_is_installed_again(checkout, wheel_mends):
    _ok(checkout.run())
    _probe_ninja(checkout)
    if not wheel_mends:
        checkout.pin_probe_tool("raise SystemExit(1)", script="ninja")
    done = checkout.run(cmake_args="-DPROBE_AGAIN=1")
    assert done.returncode == 1
    broken = f"setup: configuring {checkout.build} failed: the .venv's ninja ({checkout.venv / 'bin' / 'ninja'})"
    if wheel_mends:
        assert done.stderr.endswith(
            f"{broken} did not run; probe_tool-1.0, which brought it, is installed into .venv again\n"
            "setup: run this again\n")
        assert _ninja_runs(checkout)
        _ok(checkout.run(cmake_args="-DPROBE_AGAIN=1"))
        assert checkout.cache("PROBE_AGAIN") == "1"
    else:
        assert done.stderr.endswith(
            f"{broken} does not run, also after installing probe_tool-1.0, which brought it, into .venv again\n"
            f"setup: remove {checkout.venv} and run this again\n")
    assert (checkout.site() / "probe_tool-1.0.dist-info" / "RECORD").exists()


# One that an install of the user's own brought is left to the user, with
# the command that mends it.
def test_a_tool_that_an_install_of_the_users_own_brought_is_named_with_the_command_that_mends_it(checkout):
    _ok(checkout.run())
    _probe_ninja(checkout, pin=False)
    done = checkout.run(cmake_args="-DPROBE_AGAIN=1")
    assert done.returncode == 1
    python = checkout.venv / "bin" / "python"
    assert done.stderr.endswith(
        f"setup: configuring {checkout.build} failed: the .venv's ninja ({checkout.venv / 'bin' / 'ninja'})"
        " does not run; it came with probe_tool-1.0, which is none of what this script installs\n"
        f"setup: install it again ({python} -m pip install --force-reinstall --no-deps probe_tool==1.0),"
        f" or remove {checkout.venv}, then run this again\n")
    assert not _ninja_runs(checkout)
    command = done.stderr.splitlines()[-1].split("(", 1)[1].split(")", 1)[0]
    subprocess.run(shlex.split(command), env=checkout.env, check=True, capture_output=True)
    assert _ninja_runs(checkout)
    _ok(checkout.run(cmake_args="-DPROBE_AGAIN=1"))


# A relative KAVIX_BUILD_DIR is taken from the checkout's root, and the
# command a stop prints works from the folder the run started in.
def test_a_relative_build_directory_is_the_checkouts_and_printed_paths_work_where_the_run_started(checkout):
    started_in = checkout.tmp / "elsewhere"
    started_in.mkdir()
    _ok(checkout.run(cwd=started_in, KAVIX_BUILD_DIR="kb"))
    assert (checkout.root / "kb" / "CMakeCache.txt").exists()
    assert not (started_in / "kb").exists()
    (checkout.bin / "id").unlink()
    _fake_user(checkout.bin, os.getuid() + 1)
    done = checkout.run(cwd=started_in, KAVIX_BUILD_DIR="kb")
    assert done.returncode == 1
    assert done.stderr.startswith(f"setup: {checkout.venv} and {checkout.root / 'kb'} hold files of the user ")
    command = done.stderr.splitlines()[-1].split("run this again: ", 1)[1]
    assert command == f"sudo chown -R alice:staff {checkout.venv} {checkout.root / 'kb'}"
    for path in command.split()[4:]:
        assert (started_in / path).exists()


# Under a folder with a blank, every path in a printed command or "remove"
# hint is one shell word: pasted, it names that path and nothing else. Each
# case leaves the checkout in a state whose stop or note prints one, and
# gives the text the command follows and the paths it names.
def _no_tool(checkout):
    _ok(checkout.run())
    (checkout.venv / "bin" / "ninja").unlink()
    return checkout.run(cmake_args="-DPROBE_AGAIN=1").stderr, "remove ", [checkout.venv]


def _no_answer(checkout):
    done = checkout.run("test.sh", cmake_args="-DPROBE_NO_ANSWER=ON")
    return done.stderr, "remove ", [checkout.build / ".kavix-configured"]


def _own_install_without_record(checkout):
    _ok(checkout.run())
    checkout.offer_wheel()
    checkout.pip_install("probe-tool==1.0")
    info = checkout.site() / "probe_tool-1.0.dist-info"
    (info / "RECORD").unlink()
    (checkout.venv / "bin" / "probe-tool").unlink()
    return _ok(checkout.run()).stdout, "run: ", [info, checkout.venv / "bin" / "python"]


def _module_lost(checkout):
    _ok(checkout.run("example.sh"))
    (checkout.site() / "probe_module.py").unlink()
    return _ok(checkout.run()).stdout, "run: ", [checkout.root / "scripts" / "example.sh"]


def _foreign_files(checkout):
    _ok(checkout.run())
    (checkout.bin / "id").unlink()
    _fake_user(checkout.bin, os.getuid() + 1)
    return checkout.run().stderr, "again: ", [checkout.venv, checkout.build]


@pytest.mark.parametrize("state", [_no_tool, _no_answer, _own_install_without_record, _module_lost, _foreign_files],
                         ids=["a tool brought by none", "no answer about the module", "an own install without RECORD",
                              "the module lost files", "files of another user"])
def test_paths_in_printed_commands_are_one_shell_word_under_a_folder_with_a_blank(tmp_path, state):
    checkout = Checkout(tmp_path / "my k")
    output, before, paths = state(checkout)
    [line] = [line for line in output.splitlines() if before in line]
    words = [word.rstrip(",") for word in shlex.split(line.split(before, 1)[1])]
    for path in paths:
        assert str(path) in words, line
        assert path.exists()
    if state is _own_install_without_record:
        subprocess.run([BASH, "-c", line.split(before, 1)[1]], env=checkout.env, check=True, capture_output=True)
        assert _runs(checkout, "probe-tool") == "the probe tool ran\n"


def test_the_pyenv_commands_are_shell_words_under_a_folder_with_a_blank(tmp_path):
    done, _ = _run_setup(tmp_path / "my k", candidates=DEBIAN_12, uid=0)
    pyenv_root = tmp_path / "my k" / "pyenv"
    assert shlex.split(done.stderr.splitlines()[-1].split("again: ", 1)[1]) == [
        "git", "clone", "https://github.com/pyenv/pyenv.git", str(pyenv_root), "&&",
        str(pyenv_root / "bin" / "pyenv"), "install", "3.13"]
