"""The set-up as a user runs it: scripts/setup.sh (and example.sh and test.sh,
which run it) on a machine as a new user finds it, and in the states a
checkout is left in when a run was stopped.

Every test runs the scripts from a copy of the checkout's scripts/ in a
checkout of its own, with PATH reduced to a few tools and to stand-ins for
what a test cannot use for real, each recording its calls: apt-cache,
apt-get, dpkg, dpkg-query and sudo always, git and pyenv where pyenv is
fetched. HOME and PYENV_ROOT point at directories of the test's own.

Two kinds of checkout:
- Stubbed (`Machine`): the Debian tools are stand-ins, and so are the
  interpreters, which answer the script's question about their version and
  record the hand-over to scripts/kavix_setup.py, where these tests stop.
- Real (`Checkout`): a project of a few options (PROBE), the real program,
  real venvs made by the interpreter running these tests, and a real pip
  that installs the pins from wheels the tests write: probe-tools (cmake,
  ctest and ninja, which run the tests' own), probe-dep (what it needs), and
  probe-lend (a .pth file that lends the .venv the packages of the
  interpreter running these tests, scikit-build-core among them), so that no
  run downloads anything.
Each run handles SIGINT by default, however the suite was started.
"""

import base64
import fcntl
import hashlib
import os
import pathlib
import select
import shlex
import shutil
import signal
import subprocess
import sys
import sysconfig
import time
import zipfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BASH = shutil.which("bash")
REAL_PYTHON = os.path.realpath(sys.executable)

# What setup.sh needs from the machine before it hands over.
TOOLS = ("bash", "cat", "dirname", "env", "flock", "grep", "id", "mkdir", "mv", "rm", "sed", "sort", "tail", "tr",
         "true")

BUILD_PACKAGES = "g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev libicu-dev"
PYENV_PACKAGES = ("git make curl xz-utils libssl-dev zlib1g-dev libbz2-dev libreadline-dev libsqlite3-dev libffi-dev"
                  " liblzma-dev")
INSTALL = "sudo -n env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq"
PYENV_COMMIT = "f6a5b409e9fd1ad78aa4350ddc1fc5fc3d0fa666"
PYENV_REPOSITORY = "https://github.com/pyenv/pyenv.git"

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
    for script in [*(ROOT / "scripts").glob("*.sh"), ROOT / "scripts" / "kavix_setup.py"]:
        shutil.copy2(script, checkout / "scripts" / script.name)
    shutil.copy2(ROOT / "requirements-dev.txt", checkout / "requirements-dev.txt")


def _tools(bin_dir, names=TOOLS):
    bin_dir.mkdir(parents=True, exist_ok=True)
    for tool in names:
        (bin_dir / tool).symlink_to(shutil.which(tool))


def _calls(path):
    return path.read_text().splitlines() if path.exists() else []


def _start(command, env, cwd=None):
    """A run in a session of its own, so that a signal to its process group
    reaches nothing else, with SIGINT handled by default as at a terminal
    (a background job of a script inherits it ignored, and bash cannot trap
    a signal ignored when it starts)."""
    return subprocess.Popen([shutil.which("env"), "--default-signal=INT", BASH, *command], env=env, text=True,
                            cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True)


def _finish(process, timeout=300):
    stdout, stderr = process.communicate(timeout=timeout)
    return subprocess.CompletedProcess(process.args, process.returncode, stdout, stderr)


def _first_line(process, timeout=60):
    """The first line a run prints, read while it runs on."""
    assert select.select([process.stdout], [], [], timeout)[0], "the run printed nothing"
    return process.stdout.readline()


def _wait_until(condition, process, timeout=60):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline and process.poll() is None, process.communicate()
        time.sleep(0.01)


# ---------------------------------------------------------------------------
# Stubbed machines: the bash part


class Machine:
    """Stand-ins around a checkout of the scripts. The fake apt-cache answers
    from a table of candidate versions once the fake `apt-get update` has
    fetched the lists; the fake `apt-get install` marks its packages
    installed for the fake dpkg-query, and that of a pythonX.Y package puts
    an interpreter on PATH. An interpreter answers the script's question
    about its version (as CPython X.Y with the prefix given) and records
    the hand-over."""

    def __init__(self, tmp_path, candidates=None, lists_fetched=True, sudo="works", uid=1000, installed=()):
        self.tmp = tmp_path
        self.checkout = tmp_path / "checkout"
        _copy_scripts(self.checkout)
        self.bin = tmp_path / "bin"
        _tools(self.bin, [tool for tool in TOOLS if tool != "id"])
        self.calls = tmp_path / "calls"
        self.lists = tmp_path / "lists"
        if lists_fetched:
            self.lists.write_text("")
        table = tmp_path / "candidates"
        table.mkdir()
        for name, version in (candidates or {}).items():
            (table / name).write_text(version)
        self.installed = tmp_path / "installed"
        self.installed.mkdir()
        for package in installed:
            (self.installed / package).write_text("")
        self.pyenv_root = tmp_path / "pyenv"
        calls = self.calls
        _write_script(self.bin / "id", f"""case "$1" in
  -u) echo {uid} ;; -un) echo alice ;; -gn) echo staff ;; *) echo "uid={uid}(alice)" ;;
esac
""")
        if sudo == "works":
            _write_script(self.bin / "sudo", f'echo "sudo $*" >> "{calls}"\n[ "$1" = -n ] && shift\nexec "$@"\n')
        elif sudo == "refuses":
            _write_script(self.bin / "sudo", f'echo "sudo $*" >> "{calls}"\n'
                                             'echo "sudo: a password is required" >&2\nexit 1\n')
        _write_script(self.bin / "dpkg-query", f'''echo "dpkg-query $*" >> "{calls}"
shift 2
for package in "$@"; do [ -f "{self.installed}/$package" ] && printf 'ii  %s\\n' "$package"; done
exit 0
''')
        _write_script(self.bin / "dpkg", f'echo "dpkg $*" >> "{calls}"\n')
        _write_script(self.bin / "apt-cache", f"""echo "apt-cache $*" >> "{calls}"
[ "$1" = policy ] && [ -f "{self.lists}" ] || exit 0
for name in "${{@:2}}"; do
  if [ -f "{table}/$name" ]; then
    printf '%s:\\n  Installed: (none)\\n  Candidate: %s\\n  Version table:\\n' "$name" "$(<"{table}/$name")"
  fi
done
""")
        _write_script(self.bin / "apt-get", f"""echo "apt-get $*" >> "{calls}"
case "$1" in
  update) : > "{self.lists}" ;;
  install)
    for package in "${{@:2}}"; do
      [[ "$package" == -* ]] || : > "{self.installed}/$package"
      if [[ "$package" =~ ^python(3\\.[0-9]+)$ ]]; then
        _write_python "{self.bin}/$package" "${{BASH_REMATCH[1]}}" /usr
      fi
    done ;;
esac
exit 0
""".replace("_write_python", str(self.python_maker())))
        self.env = {"PATH": str(self.bin), "HOME": str(tmp_path / "home"), "PYENV_ROOT": str(self.pyenv_root)}

    def python_maker(self):
        """A command that writes an interpreter: PATH VERSION PREFIX."""
        maker = self.tmp / "make-python"
        _write_script(maker, f"""{shutil.which("mkdir")} -p "$(dirname "$1")"
cat > "$1" <<EOF
#!{BASH}
if [ "\\$1 \\$2" = "-I -c" ]; then echo "$2 $3"; exit 0; fi
echo "handed over to \\$0 \\$*" >> "{self.calls}"
EOF
{shutil.which("chmod")} +x "$1"
""")
        return maker

    def add_python(self, path, version="3.13", prefix="/usr"):
        path.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run([self.python_maker(), path, version, prefix], check=True)

    def start(self):
        self.calls.unlink(missing_ok=True)
        return _start([str(self.checkout / "scripts" / "setup.sh")], self.env)

    def run(self):
        done = _finish(self.start(), timeout=60)
        return done, _calls(self.calls)


def _installs(calls):
    return [call for call in calls if call.startswith("apt-get install ")]


def _handed_over(calls):
    return ["-I " + call.split(" -I ", 1)[1] for call in calls if call.startswith("handed over to ")]


NO_PYTHON = ("no CPython 3.13 or newer found (looked for python3.14, python3.13, pyenv versions and the"
             " distribution's packages), and this distribution offers none")


def _by_hand(pyenv_root):
    # Paths as bash quotes them (printf %q), here where they hold blanks alone.
    quoted = lambda path: str(path).replace(" ", "\\ ")
    return (f"setup: get pyenv and build CPython 3.13 with it, then run this again: git clone {PYENV_REPOSITORY}"
            f" {quoted(pyenv_root)} && {quoted(pyenv_root / 'bin' / 'pyenv')} install 3.13\n")


def _git(machine, commit=PYENV_COMMIT, reachable=True):
    """A git for which the pyenv repository is `reachable` or not, whose
    fetch brings `commit`: a pyenv stand-in that records its runs, and whose
    `install -f 3.13` prints pyenv's progress and leaves an interpreter in
    PYENV_ROOT, as one whose download of CPython's source succeeds."""
    pyenv = machine.tmp / "pyenv-stand-in"
    _write_script(pyenv, f"""echo "pyenv $* with PYENV_ROOT=$PYENV_ROOT" >> "{machine.calls}"
echo "Downloading Python-3.13.99.tar.xz..."
echo "Installing Python-3.13.99..."
"{machine.python_maker()}" "$PYENV_ROOT/versions/3.13.99/bin/python3" 3.13 "$PYENV_ROOT/versions/3.13.99"
echo "Installed Python-3.13.99 to $PYENV_ROOT/versions/3.13.99"
""")
    _write_script(machine.bin / "git", f"""echo "git $*" >> "{machine.calls}"
case "$1 $3" in
  "init "*) mkdir -p "$3" ;;
  "-C fetch")
    {"" if reachable else 'echo "fatal: unable to access ' + repr(PYENV_REPOSITORY) + ': Could not resolve host" >&2; exit 128'}
    mkdir -p "$2/bin" && {shutil.which("cp")} "{pyenv}" "$2/bin/pyenv" ;;
  "-C rev-parse") echo {commit} ;;
esac
""")


# An account that can install packages (root, or through sudo), on a
# distribution that offers no interpreter new enough (Debian 12), where the
# pyenv repository cannot be reached: the packages of the build and those
# pyenv needs are installed, and the stop gives the commands that get pyenv
# and CPython. A rerun that has nothing new to install fetches no package
# lists; with a pyenv there, the run builds CPython with it.
@pytest.mark.parametrize("uid", [0, 1000], ids=["root", "sudo"])
@pytest.mark.parametrize("lists_fetched", [True, False], ids=["lists fetched", "lists never fetched"])
def test_where_the_distribution_offers_no_python_the_packages_are_installed_and_pyenv_is_fetched(
        tmp_path, uid, lists_fetched):
    machine = Machine(tmp_path, candidates=DEBIAN_12, lists_fetched=lists_fetched, uid=uid)
    _git(machine, reachable=False)
    first, calls = machine.run()
    assert first.returncode == 1
    assert first.stdout == (
        f"setup: installing {BUILD_PACKAGES} {PYENV_PACKAGES}\n"
        f"setup: {NO_PYTHON}: getting pyenv 2.6.30 from {PYENV_REPOSITORY} into {machine.pyenv_root},"
        " then building CPython 3.13 with it (several minutes)\n")
    assert first.stderr.endswith(
        f"setup: {NO_PYTHON}; getting pyenv from {PYENV_REPOSITORY} failed (see above)\n"
        + _by_hand(machine.pyenv_root))
    assert [call for call in calls if call.startswith("apt-get ")] == [
        "apt-get update -qq", f"apt-get install -y -qq {BUILD_PACKAGES} {PYENV_PACKAGES}"]
    assert (f"{INSTALL} {BUILD_PACKAGES} {PYENV_PACKAGES}" in calls) == (uid != 0)
    assert sorted(path.name for path in tmp_path.iterdir() if path.name.startswith("pyenv")) == ["pyenv-stand-in"]
    again, calls = machine.run()
    assert (again.returncode, again.stderr) == (1, first.stderr)
    assert [call for call in calls if "apt-get" in call] == []
    # A pyenv that is there is used as it is.
    (machine.pyenv_root / "bin").mkdir(parents=True)
    shutil.copy2(tmp_path / "pyenv-stand-in", machine.pyenv_root / "bin" / "pyenv")
    with_pyenv, calls = machine.run()
    assert with_pyenv.returncode == 0, with_pyenv.stderr
    assert with_pyenv.stdout.startswith(
        f"setup: {NO_PYTHON}: building CPython 3.13 with the pyenv in {machine.pyenv_root} (several minutes)\n")
    assert not any(call.startswith("git ") for call in calls)
    assert _handed_over(calls) == [f"-I {machine.checkout / 'scripts' / 'kavix_setup.py'}"]


# A pyenv whose download of CPython's source fails stops the run with the
# command to run again by hand.
def test_a_pyenv_that_cannot_build_cpython_stops_the_run_with_the_command(tmp_path):
    machine = Machine(tmp_path, candidates=DEBIAN_12, uid=0, installed=(BUILD_PACKAGES + " " + PYENV_PACKAGES).split())
    _write_script(machine.pyenv_root / "bin" / "pyenv",
                  'echo "Downloading Python-3.13.99.tar.xz..."\necho "error: failed to download" >&2\nexit 1\n')
    done, calls = machine.run()
    assert done.returncode == 1
    assert done.stderr == (
        "error: failed to download\n"
        f"setup: {NO_PYTHON}; building CPython 3.13 with pyenv failed (see above)\n"
        f"setup: mend what it names, then run this again (or by hand: {machine.pyenv_root / 'bin' / 'pyenv'}"
        " install 3.13)\n")
    assert _handed_over(calls) == []


# Where the repository can be reached, the fetched pyenv builds CPython once
# its commit is the one the script names, and the run goes on with it; a
# fetch of another commit stops the run before anything of it runs, and
# leaves nothing in PYENV_ROOT.
@pytest.mark.parametrize("commit", [PYENV_COMMIT, "0" * 40], ids=["the named commit", "another commit"])
def test_a_fetched_pyenv_runs_only_at_the_commit_the_script_names(tmp_path, commit):
    machine = Machine(tmp_path / "my k", candidates=DEBIAN_12, uid=0,
                      installed=(BUILD_PACKAGES + " " + PYENV_PACKAGES).split())
    pyenv_root = machine.pyenv_root / "root"
    machine.env["PYENV_ROOT"] = str(pyenv_root)
    _git(machine, commit=commit)
    done, calls = machine.run()
    pyenv_runs = [call for call in calls if call.startswith("pyenv ")]
    fetch = [call for call in calls if call.startswith("git ")]
    assert fetch[:2] == [f"git init -q {pyenv_root}.part",
                         f"git -C {pyenv_root}.part fetch -q --depth 1 {PYENV_REPOSITORY} {PYENV_COMMIT}"]
    assert done.stdout.startswith(f"setup: {NO_PYTHON}: getting pyenv 2.6.30 from {PYENV_REPOSITORY} into"
                                  f" {pyenv_root}, then building CPython 3.13 with it (several minutes)\n")
    if commit == PYENV_COMMIT:
        assert done.returncode == 0, done.stderr
        assert pyenv_runs == [f"pyenv install -f 3.13 with PYENV_ROOT={pyenv_root}"]
        assert "Installing Python-3.13.99...\n" in done.stdout
        assert _handed_over(calls) == [f"-I {machine.checkout / 'scripts' / 'kavix_setup.py'}"]
        assert (pyenv_root / "versions" / "3.13.99" / "bin" / "python3").exists()
    else:
        assert done.returncode == 1
        assert done.stderr == (
            f"setup: {NO_PYTHON}; the pyenv fetched from {PYENV_REPOSITORY} is the commit {commit},"
            f" not {PYENV_COMMIT} that this script names\n" + _by_hand(pyenv_root))
        assert pyenv_runs == [] and _handed_over(calls) == []
        assert list(machine.pyenv_root.glob("*")) == []


# A PYENV_ROOT that holds something else than a pyenv is not written into.
def test_a_pyenv_root_without_pyenv_is_left_as_it_is(tmp_path):
    machine = Machine(tmp_path, candidates=DEBIAN_12, uid=0, installed=(BUILD_PACKAGES + " " + PYENV_PACKAGES).split())
    (machine.pyenv_root / "versions").mkdir(parents=True)
    _git(machine)
    done, calls = machine.run()
    assert done.returncode == 1
    assert done.stderr == (f"setup: {NO_PYTHON}; {machine.pyenv_root} holds no pyenv (no bin/pyenv) for this script"
                           " to build one with\n"
                           f"setup: remove {machine.pyenv_root} or set PYENV_ROOT to another folder,"
                           " then run this again\n")
    assert not any(call.startswith("git ") for call in calls)
    assert [path.name for path in machine.pyenv_root.iterdir()] == ["versions"]


# An account that cannot install packages, on a distribution that offers no
# interpreter new enough (Debian 12), is told which packages an
# administrator installs, and where pyenv then comes from; "never fetched"
# is said only where the lists are missing.
SUDO_REFUSES = "sudo asks for a password or refuses this account, and this script does not prompt"


@pytest.mark.parametrize("lists_fetched, sudo, message", [
    (True, "refuses", (
        f"setup: {NO_PYTHON}\n"
        "setup: this account cannot install the Debian packages for the build and for pyenv to build CPython"
        f" ({SUDO_REFUSES})\n"
        f"setup: have an administrator run 'apt-get install -y {BUILD_PACKAGES} {PYENV_PACKAGES}', then run this"
        f" again: it gets pyenv from {PYENV_REPOSITORY} into {{pyenv}} and builds CPython 3.13 with it"
        " (pyenv install 3.13)\n")),
    (True, "missing", (
        f"setup: {NO_PYTHON}\n"
        "setup: this account cannot install the Debian packages for the build and for pyenv to build CPython"
        " (sudo is not installed)\n"
        f"setup: have an administrator run 'apt-get install -y {BUILD_PACKAGES} {PYENV_PACKAGES}', then run this"
        f" again: it gets pyenv from {PYENV_REPOSITORY} into {{pyenv}} and builds CPython 3.13 with it"
        " (pyenv install 3.13)\n")),
    (False, "refuses", (
        f"setup: the package lists were never fetched, and this account cannot fetch them ({SUDO_REFUSES})\n"
        "setup: have an administrator run 'apt-get update' (or run this script as root), then run this again\n")),
], ids=["lists there, sudo refuses", "lists there, no sudo", "lists never fetched"])
def test_without_root_on_a_distribution_without_python_the_stop_says_what_leads_on(tmp_path, lists_fetched, sudo,
                                                                                    message):
    machine = Machine(tmp_path, candidates=DEBIAN_12, lists_fetched=lists_fetched, sudo=sudo)
    done, calls = machine.run()
    assert (done.returncode, done.stderr, done.stdout) == (1, message.format(pyenv=machine.pyenv_root), "")
    assert [call for call in calls if "apt-get" in call] == []


# The same account, once an administrator has installed the packages, gets
# pyenv itself; where it cannot be fetched, the stop gives the commands.
def test_without_root_with_the_packages_installed_pyenv_is_fetched(tmp_path):
    machine = Machine(tmp_path, candidates=DEBIAN_12, sudo="refuses",
                      installed=(BUILD_PACKAGES + " " + PYENV_PACKAGES).split())
    _git(machine, reachable=False)
    done, calls = machine.run()
    assert done.returncode == 1
    assert done.stderr.endswith(_by_hand(machine.pyenv_root))
    assert not any("sudo" in call or "apt-get" in call for call in calls)


# Each distribution's interpreter is installed with its venv and headers
# packages in the one install of the missing packages, and the run goes on
# with it.
@pytest.mark.parametrize("candidates, version", [
    (DEBIAN_13, "3.13"),
    (DEBIAN_UNSTABLE, "3.14"),
    (OLD_DEFAULT_NEWER_BESIDE, "3.13"),
], ids=["Debian 13", "Debian unstable", "older default, python3.13 beside it"])
@pytest.mark.parametrize("lists_fetched", [True, False], ids=["lists fetched", "lists never fetched"])
def test_the_distributions_python_is_installed_where_there_is_none(tmp_path, candidates, version, lists_fetched):
    machine = Machine(tmp_path, candidates=candidates, lists_fetched=lists_fetched)
    done, calls = machine.run()
    python = f"python{version}"
    assert done.returncode == 0, done.stderr
    assert f"{INSTALL} {BUILD_PACKAGES} {python} {python}-venv {python}-dev" in calls
    assert calls.count("sudo -n apt-get update -qq") == 1
    assert calls.index("sudo -n apt-get update -qq") < calls.index(_installs(calls)[0])
    assert calls.index("sudo -n env DEBIAN_FRONTEND=noninteractive dpkg --configure -a") < calls.index(
        _installs(calls)[0])
    assert _handed_over(calls) == [f"-I {machine.checkout / 'scripts' / 'kavix_setup.py'}"]
    assert calls[-1].startswith(f"handed over to {machine.bin / python} ")
    assert "no CPython" not in done.stderr


# With an interpreter on the machine, the newest, the distribution is not
# asked for one; the distribution's own needs its venv and headers
# packages, also where it is known only as the one a .venv was made from.
# An interpreter under pyenv is found wherever PYENV_ROOT is, a folder with
# a blank included.
@pytest.mark.parametrize("where, prefix, extra", [
    ("on PATH", "/usr", " python3.13-venv python3.13-dev"),
    ("on PATH", "/opt/python", ""),
    ("under pyenv", "{pyenv}/versions/3.13.9", ""),
    ("in .venv", "/usr", " python3.13-venv python3.13-dev"),
], ids=["the distribution's on PATH", "another on PATH", "under pyenv", "the distribution's in .venv"])
def test_an_interpreter_on_the_machine_is_used_and_none_other_installed(tmp_path, where, prefix, extra):
    machine = Machine(tmp_path / "my k", candidates=DEBIAN_13)
    pyenv_root = machine.pyenv_root / "a b"
    machine.env["PYENV_ROOT"] = str(pyenv_root)
    machine.add_python(pyenv_root / "versions" / "3.12.4" / "bin" / "python3", "3.12", "x")
    python = {"on PATH": machine.bin / "python3.13",
              "under pyenv": pyenv_root / "versions" / "3.13.9" / "bin" / "python3",
              "in .venv": machine.checkout / ".venv" / "bin" / "python"}[where]
    machine.add_python(python, prefix=prefix.format(pyenv=pyenv_root))
    done, calls = machine.run()
    assert done.returncode == 0, done.stderr
    assert not any(call.startswith("apt-cache ") for call in calls)
    assert _installs(calls) == [f"apt-get install -y -qq {BUILD_PACKAGES}{extra}"]
    assert calls[-1].startswith(f"handed over to {python} ")


def test_the_newest_interpreter_is_taken_and_the_venvs_own_only_where_there_is_no_other(tmp_path):
    machine = Machine(tmp_path, installed=BUILD_PACKAGES.split())
    machine.add_python(machine.checkout / ".venv" / "bin" / "python", "3.15", "/opt/mine")
    done, calls = machine.run()
    assert calls[-1].startswith(f"handed over to {machine.checkout / '.venv' / 'bin' / 'python'} ")
    machine.add_python(machine.bin / "python3.13", "3.13", "/opt/a")
    machine.add_python(machine.pyenv_root / "versions" / "3.14.2" / "bin" / "python3", "3.14", "/opt/b")
    machine.add_python(machine.bin / "python3.14", "3.14", "/opt/c")
    done, calls = machine.run()
    assert calls[-1].startswith(f"handed over to {machine.bin / 'python3.14'} ")


# An account that cannot act as root names the packages it lacks and the
# command an administrator runs, and installs nothing.
@pytest.mark.parametrize("sudo, why", [
    ("refuses", "sudo asks for a password or refuses this account, and this script does not prompt"),
    ("missing", "sudo is not installed"),
])
def test_without_root_rights_the_stop_names_the_missing_packages_and_the_command(tmp_path, sudo, why):
    installed = [p for p in BUILD_PACKAGES.split() if p not in ("libbenchmark-dev", "libicu-dev")]
    machine = Machine(tmp_path, sudo=sudo, installed=installed)
    machine.add_python(machine.bin / "python3.13", prefix="/opt/python")
    done, calls = machine.run()
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == (
        f"setup: missing Debian packages: libbenchmark-dev libicu-dev; this account cannot install them ({why})\n"
        "setup: have an administrator run 'apt-get install -y libbenchmark-dev libicu-dev' (or run this script"
        " as root), then run this again\n")
    assert [call for call in calls if "apt-get" in call] == [] and _handed_over(calls) == []


# apt-get interrupted reports "operation was interrupted" and ends with
# status 0: the run stops there all the same, with one line, and the next
# run finishes the install (dpkg first finishing what was left unpacked).
def test_a_ctrl_c_during_apt_get_install_stops_the_run_and_the_next_run_installs(tmp_path):
    machine = Machine(tmp_path, candidates=DEBIAN_13)
    apt_get = machine.bin / "apt-get"
    real_apt_get = machine.bin / "apt-get-stand-in"
    apt_get.rename(real_apt_get)
    started = tmp_path / "apt-started"
    _write_script(apt_get, f"""if [ "$1" = install ]; then
  trap 'echo "E: Operation was interrupted before it could finish"; exit 0' INT
  : > "{started}"
  for i in $(seq 600); do sleep 0.05; done
fi
exec "{real_apt_get}" "$@"
""")
    (machine.bin / "seq").symlink_to(shutil.which("seq"))
    (machine.bin / "sleep").symlink_to(shutil.which("sleep"))
    run = machine.start()
    _wait_until(started.exists, run)
    os.killpg(run.pid, signal.SIGINT)
    done = _finish(run)
    assert (done.returncode, done.stderr) == (
        130, f"setup: installing {BUILD_PACKAGES} python3.13 python3.13-venv python3.13-dev was interrupted;"
             " run this again to finish it\n")
    assert _handed_over(_calls(machine.calls)) == []
    started.unlink()
    apt_get.unlink()
    real_apt_get.rename(apt_get)
    again, calls = machine.run()
    assert again.returncode == 0, again.stderr
    assert "sudo -n env DEBIAN_FRONTEND=noninteractive dpkg --configure -a" in calls
    assert len(_installs(calls)) == 1 and len(_handed_over(calls)) == 1


# A Ctrl-C while the run waits for another one names the wait, and does
# nothing else.
def test_a_ctrl_c_while_waiting_for_another_run_names_the_wait(tmp_path):
    machine = Machine(tmp_path, candidates=DEBIAN_13)
    held = os.open(machine.checkout, os.O_RDONLY)
    try:
        fcntl.flock(held, fcntl.LOCK_EX)
        run = machine.start()
        waiting = _first_line(run)
        os.killpg(run.pid, signal.SIGINT)
        done = _finish(run)
    finally:
        os.close(held)
    assert waiting + done.stdout == (
        "setup: another run is using this checkout's .venv and build directory; waiting for it to end\n")
    assert (done.returncode, done.stderr) == (
        130, "setup: waiting for the other run to end was interrupted; run this again to finish it\n")
    assert _calls(machine.calls) == []


def test_the_pyenv_commands_are_shell_words_under_a_folder_with_a_blank(tmp_path):
    machine = Machine(tmp_path / "my k", candidates=DEBIAN_12, uid=0)
    _git(machine, reachable=False)
    done, _ = machine.run()
    assert shlex.split(done.stderr.splitlines()[-1].split("again: ", 1)[1]) == [
        "git", "clone", PYENV_REPOSITORY, str(machine.pyenv_root), "&&",
        str(machine.pyenv_root / "bin" / "pyenv"), "install", "3.13"]


# ---------------------------------------------------------------------------
# Real checkouts

# A project of a few options. PROBE_FAIL makes its configuration fail;
# PROBE_LOG, PROBE_RUN and PROBE_GO make a configuration log its start, wait
# until the file PROBE_GO exists and log its end. PROBE_NO_ANSWER leaves out
# the file that says whether it builds the module. kavix_demo stands for the
# C++ example; the probe_module package, which the wheel installs with
# PROBE_MODULE_FILES files, for the module.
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
  file(WRITE "${CMAKE_BINARY_DIR}/probe_module/__init__.py" "print('the module ran')\\n")
  if(NOT DEFINED PROBE_MODULE_FILES)
    set(PROBE_MODULE_FILES 0)
  endif()
  foreach(i RANGE ${PROBE_MODULE_FILES})
    file(WRITE "${CMAKE_BINARY_DIR}/probe_module/part_${i}.py" "x = ${i}\\n")
  endforeach()
  install(DIRECTORY "${CMAKE_BINARY_DIR}/probe_module" DESTINATION .)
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


def _write_wheel(folder, name, version="1.0", scripts=None, requires=(), modules=1, extra=None):
    """A wheel of NAME VERSION in FOLDER with `modules` modules in its
    package, console scripts {script: body of its main()}, the Requires-Dist
    lines REQUIRES and `extra` files {path: text}."""
    package = name.replace("-", "_")
    info = f"{package}-{version}.dist-info"
    scripts = scripts or {}
    files = {f"{package}/__init__.py": "".join(f"def main_{i}():\n    {body}\n"
                                               for i, body in enumerate(scripts.values())) or "\n"}
    files.update({f"{package}/part_{i}.py": f"x = {i}\n" for i in range(1, modules)})
    files.update(extra or {})
    files[f"{info}/METADATA"] = (f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n"
                                 + "".join(f"Requires-Dist: {requirement}\n" for requirement in requires))
    files[f"{info}/WHEEL"] = "Wheel-Version: 1.0\nGenerator: hand\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    if scripts:
        files[f"{info}/entry_points.txt"] = "[console_scripts]\n" + "".join(
            f"{script} = {package}:main_{i}\n" for i, script in enumerate(scripts))
    record = "".join(
        f"{path},sha256={base64.urlsafe_b64encode(hashlib.sha256(text.encode()).digest()).rstrip(b'=').decode()},"
        f"{len(text.encode())}\n" for path, text in files.items()) + f"{info}/RECORD,,\n"
    files[f"{info}/RECORD"] = record
    folder.mkdir(parents=True, exist_ok=True)
    wheel = folder / f"{package}-{version}-py3-none-any.whl"
    with zipfile.ZipFile(wheel, "w") as archive:
        for path, text in files.items():
            archive.writestr(path, text)
    return wheel


def _exec(tool):
    return f"import os, sys; os.execv({_cmake_tool(tool)!r}, [{_cmake_tool(tool)!r}, *sys.argv[1:]])"


def _write_pins(wheels):
    _write_wheel(wheels, "probe-tools", scripts={tool: _exec(tool) for tool in ("cmake", "ctest", "ninja")},
                 requires=["probe-dep>=1"])
    _write_wheel(wheels, "probe-dep")
    _write_wheel(wheels, "probe-lend", extra={"probe_lend.pth": f"{sysconfig.get_paths()['purelib']}\n"})
    return "# The tests' own.\nprobe-tools==1.0\nprobe-lend==1.0\n"


class Checkout:
    """A checkout of PROBE with the scripts, on a machine whose packages are
    all installed, run as the user running these tests, with python3.13 on
    PATH: the interpreter running these tests. `made` is a checkout whose
    .venv holds the pins, copied to save making one."""

    def __init__(self, tmp_path, made=None):
        if None in (_cmake_tool(name) for name in ("cmake", "ctest", "ninja")):
            pytest.skip("no cmake, ctest or ninja")
        self.tmp = tmp_path
        self.root = tmp_path / "checkout"
        self.venv = self.root / ".venv"
        self.build = self.root / "build"
        self.bin = tmp_path / "bin"
        self.wheels = tmp_path / "wheels"
        if made is None:
            _copy_scripts(self.root)
            (self.root / "requirements-dev.txt").write_text(_write_pins(self.wheels))
        else:
            shutil.copytree(made.root, self.root, symlinks=True,
                            ignore=lambda folder, names: ["build"] if folder == str(made.root) else [])
            shutil.copytree(made.wheels, self.wheels)
        (self.root / "CMakeLists.txt").write_text(PROBE)
        shutil.copytree(ROOT / "cmake", self.root / "cmake", dirs_exist_ok=True)
        (self.root / "pyproject.toml").write_text(PYPROJECT)
        (self.root / "examples").mkdir(exist_ok=True)
        (self.root / "examples" / "quickstart.py").write_text('print("the example ran")\n')
        _tools(self.bin)
        _write_script(self.bin / "dpkg-query", 'shift 2\nfor package in "$@"; do printf "ii  %s\\n" "$package"; done\n')
        self.add_interpreter("python3.13")
        self.env = {"PATH": str(self.bin), "HOME": str(tmp_path), "PYENV_ROOT": str(tmp_path / "pyenv"),
                    "PIP_NO_INDEX": "1", "PIP_CONFIG_FILE": os.devnull,
                    # As a URL: pip splits the variable at blanks.
                    "PIP_FIND_LINKS": self.wheels.as_uri()}

    def add_interpreter(self, name, folder=None):
        path = (folder or self.bin) / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.symlink_to(REAL_PYTHON)
        return path

    def start(self, script="setup.sh", cmake_args=None, cwd=None, **env_extra):
        env = dict(self.env, **env_extra)
        if cmake_args is not None:
            env["KAVIX_CMAKE_ARGS"] = cmake_args
        return _start([str(self.root / "scripts" / script)], env, cwd=cwd)

    def run(self, script="setup.sh", cmake_args=None, cwd=None, **env_extra):
        return _finish(self.start(script, cmake_args, cwd, **env_extra))

    def site(self):
        return pathlib.Path(subprocess.run(
            [self.venv / "bin" / "python", "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
            capture_output=True, text=True, check=True).stdout.strip())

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


def _ok(done):
    assert done.returncode == 0, done.stdout + done.stderr
    return done


def _setup_lines(done):
    return [line for line in (done.stdout + done.stderr).splitlines() if line.startswith("setup:")]


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    """A checkout that a first run set up: a real .venv with pip and the pins."""
    checkout = Checkout(tmp_path_factory.mktemp("made"))
    done = _ok(checkout.run())
    assert _setup_lines(done) == [f"setup: creating .venv from {checkout.bin / 'python3.13'}",
                                  "setup: installing requirements-dev.txt into .venv"]
    # Then a rerun has nothing to do.
    assert _setup_lines(_ok(checkout.run())) == []
    return checkout


@pytest.fixture
def checkout(tmp_path, made):
    return Checkout(tmp_path, made)


def _runs(checkout, script):
    return subprocess.run([checkout.venv / "bin" / script], capture_output=True, text=True).stdout


def test_a_venv_whose_making_was_stopped_is_made_again_and_one_whose_interpreter_is_gone_too(tmp_path):
    checkout = Checkout(tmp_path)
    # What `python -m venv` leaves when it is stopped while it installs pip:
    # an interpreter and nothing beside it.
    subprocess.run([REAL_PYTHON, "-m", "venv", "--without-pip", str(checkout.venv)], check=True)
    done = _ok(checkout.run())
    assert _setup_lines(done)[0] == (
        "setup: .venv is not usable: it has no pip (was its making stopped?);"
        f" making it again from {checkout.bin / 'python3.13'}")
    assert (checkout.venv / "bin" / "cmake").exists()
    # A .venv made from an interpreter that is gone since.
    gone = checkout.add_interpreter("python3.13", tmp_path / "gone")
    subprocess.run([gone, "-m", "venv", "--clear", "--without-pip", str(checkout.venv)], check=True)
    shutil.rmtree(gone.parent)
    (checkout.bin / "python3.13").unlink()
    checkout.add_interpreter("python3.14")
    done = _ok(checkout.run())
    assert _setup_lines(done)[0] == (
        "setup: .venv is not usable: its python does not run (was the interpreter it was made from removed?);"
        f" making it again from {checkout.bin / 'python3.14'}")
    assert subprocess.run([checkout.venv / "bin" / "python", "-c", "import pip"]).returncode == 0


# A .venv that the user made (here: what the set-up made, less its stamps,
# with a pip RECORD as virtualenv writes it, listing __pycache__ folders
# that are not there) is kept, with what the user put in it.
def test_a_venv_the_user_made_is_kept(checkout):
    (checkout.venv / ".kavix-requirements").unlink()
    site = checkout.site()
    [info] = site.glob("pip-*.dist-info")
    for cache in list((site / "pip").rglob("__pycache__")):
        shutil.rmtree(cache)
    with open(info / "RECORD", "a", encoding="utf-8") as record:
        record.write("pip/__pycache__,,\n")
    (checkout.venv / "made-by-hand").write_text("")
    done = _ok(checkout.run())
    assert _setup_lines(done) == ["setup: installing requirements-dev.txt into .venv"]
    assert (checkout.venv / "made-by-hand").exists()


# A pin or what it pulled in that lost a file, pip taking it as installed,
# is installed again whole, with the rest of the requirements.
@pytest.mark.parametrize("lost", ["bin/cmake", "probe_dep/__init__.py", "probe_dep-1.0.dist-info/RECORD"])
def test_what_the_requirements_installed_and_lost_a_file_is_installed_again(checkout, lost):
    path = checkout.venv / lost if lost.startswith("bin/") else checkout.site() / lost
    path.unlink()
    name = "probe-tools" if lost.startswith("bin/") else "probe-dep"
    done = _ok(checkout.run())
    assert _setup_lines(done)[0] == (
        f"setup: {name}==1.0 in .venv is not whole: installing requirements-dev.txt into .venv again")
    assert path.exists()
    assert _setup_lines(_ok(checkout.run())) == []


def test_changed_requirements_are_installed(checkout):
    _write_wheel(checkout.wheels, "probe-extra")
    requirements = checkout.root / "requirements-dev.txt"
    requirements.write_text(requirements.read_text() + "probe-extra==1.0\n")
    done = _ok(checkout.run())
    assert _setup_lines(done) == ["setup: requirements-dev.txt changed: installing it into .venv"]
    assert (checkout.site() / "probe_extra-1.0.dist-info" / "RECORD").exists()


# Installs of the user's own are not the set-up's to judge: one that lost a
# file (installed from a local folder, as pip records in direct_url.json)
# is named nowhere and left as it is.
def test_an_install_of_the_users_own_that_lost_files_is_left_alone_unnamed(checkout):
    wheel = _write_wheel(checkout.tmp / "mine", "my-pkg", "0.1", scripts={"my-tool": "print('mine')"})
    checkout.pip_install(str(wheel))
    info = checkout.site() / "my_pkg-0.1.dist-info"
    assert (info / "direct_url.json").exists()
    (checkout.venv / "bin" / "my-tool").unlink()
    left = sorted(path.name for path in info.iterdir())
    done = _ok(checkout.run())
    assert _setup_lines(done) == []
    assert "my" not in done.stdout + done.stderr
    assert sorted(path.name for path in info.iterdir()) == left


# A Ctrl-C while a real pip installs what a requirement needs (a dependency
# of many files, so that pip is caught unpacking or compiling it): the run
# says what was interrupted, and the next plain run finishes the install.
def test_a_ctrl_c_while_pip_installs_a_dependency_is_finished_by_the_next_run(checkout):
    _write_wheel(checkout.wheels, "probe-heavy", requires=["probe-slow"])
    _write_wheel(checkout.wheels, "probe-slow", modules=3000)
    requirements = checkout.root / "requirements-dev.txt"
    requirements.write_text(requirements.read_text() + "probe-heavy==1.0\n")
    site = checkout.site()
    run = checkout.start()
    _wait_until(lambda: (site / "probe_slow").exists(), run)
    os.killpg(run.pid, signal.SIGINT)
    done = _finish(run)
    assert done.returncode == 130
    assert done.stderr.endswith(
        "setup: installing requirements-dev.txt into .venv was interrupted; run this again to finish it\n")
    assert not (site / "probe_slow-1.0.dist-info" / "INSTALLER").exists()
    again = _ok(checkout.run())
    assert _setup_lines(again) == ["setup: installing requirements-dev.txt into .venv"]
    assert len(list((site / "probe_slow").glob("part_*.py"))) == 2999
    assert (site / "probe_slow-1.0.dist-info" / "RECORD").exists()
    assert _setup_lines(_ok(checkout.run())) == []


# An install that a pip stopped while unpacking left without a RECORD, which
# pip needs to replace it: the next run replaces it all the same.
def test_a_requirement_left_without_its_record_is_installed_again(checkout):
    site = checkout.site()
    (checkout.venv / ".kavix-requirements").unlink()
    (site / "probe_dep-1.0.dist-info" / "RECORD").unlink()
    (site / "probe_dep-1.0.dist-info" / "INSTALLER").unlink()
    _ok(checkout.run())
    assert (site / "probe_dep-1.0.dist-info" / "INSTALLER").exists()


# A Ctrl-C while a real pip replaces the module in .venv leaves pip's stash
# folder beside it; the next run of the example installs the module, and
# says nothing of the stash, which is pip's.
def test_a_ctrl_c_while_pip_installs_the_module_is_finished_by_the_next_run(checkout):
    _ok(checkout.run("example.sh"))
    site = checkout.site()
    run = checkout.start("example.sh", cmake_args="-DPROBE_MODULE_FILES=3000")
    _wait_until(lambda: any(path.name.startswith("~") for path in site.iterdir()), run)
    os.killpg(run.pid, signal.SIGINT)
    done = _finish(run)
    assert done.returncode == 130
    assert done.stderr.endswith(
        "setup: building or installing the module into .venv was interrupted; run this again to finish it\n")
    again = _ok(checkout.run("example.sh"))
    assert again.stdout.endswith("the example ran\n")
    assert [line for line in _setup_lines(again) if "~" in line] == []
    module = subprocess.run([checkout.venv / "bin" / "python", "-c", "import probe_module"],
                            capture_output=True, text=True)
    assert module.stdout == "the module ran\n"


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


def test_cmake_options_reach_cmake_as_words_and_nothing_in_them_runs(checkout):
    args = ("-DPROBE_FLAGS=\"-O1 -g\"  -DPROBE_HOME=$HOME -DPROBE_RUN=`id` -DPROBE_SUB=\"$(touch ran)\""
            " -DPROBE_QUOTE='it'\\''s' -DPROBE_BLANK=a\\ b")
    _ok(checkout.run(cmake_args=args))
    assert {name: checkout.cache(name) for name in
            ("PROBE_FLAGS", "PROBE_HOME", "PROBE_RUN", "PROBE_SUB", "PROBE_QUOTE", "PROBE_BLANK")} == {
        "PROBE_FLAGS": "-O1 -g", "PROBE_HOME": "$HOME", "PROBE_RUN": "`id`",
        "PROBE_SUB": "$(touch ran)", "PROBE_QUOTE": "it's", "PROBE_BLANK": "a b"}
    assert list(checkout.tmp.rglob("ran")) == []


def test_an_unclosed_quote_in_cmake_options_stops_the_run_before_anything_is_done(tmp_path):
    checkout = Checkout(tmp_path)
    done = checkout.run(cmake_args="-DA='x")
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == ("setup: KAVIX_CMAKE_ARGS cannot be read as shell words (no closing quotation): -DA='x\n"
                           "setup: mend its quotes or backslashes, then run this again\n")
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
    first = checkout.start(cmake_args=f"-DPROBE_LOG={log} -DPROBE_GO={go} -DPROBE_RUN=first")
    _wait_until(lambda: log.exists() and "start first" in log.read_text(), first)
    second = checkout.start(cmake_args=f"-DPROBE_LOG={log} -DPROBE_GO={go} -DPROBE_RUN=second")
    waiting = _first_line(second)
    go.write_text("")
    first, second = _finish(first), _finish(second)
    assert (first.returncode, second.returncode) == (0, 0), first.stderr + second.stderr
    assert log.read_text().splitlines() == ["start first", "end first", "start second", "end second"]
    assert waiting == "setup: another run is using this checkout's .venv and build directory; waiting for it to end\n"
    assert "waiting" not in first.stdout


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
    # A build directory configured by hand, then runs of the script with and
    # without the option, each checked against the cache it leaves.
    subprocess.run([checkout.venv / "bin" / "cmake", "-S", str(checkout.root), "-B", str(checkout.build),
                    "-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={checkout.venv / 'bin' / 'ninja'}", "-DKAVIX_WERROR=ON"],
                   check=True, capture_output=True, timeout=60)
    runs = [(None, "OFF"), ("-DKAVIX_WERROR=ON", "ON"), ("-DKAVIX_WERROR=ON", "ON"), (None, "OFF"), (None, "OFF")]
    for cmake_args, werror in runs:
        _ok(checkout.run(cmake_args=cmake_args))
        assert checkout.cache("KAVIX_WERROR") == werror, f"after a run with KAVIX_CMAKE_ARGS={cmake_args!r}"


# A relative KAVIX_BUILD_DIR is taken from the checkout's root, and a path
# that a stop prints works from the folder the run started in.
def test_a_relative_build_directory_is_the_checkouts_and_printed_paths_work_where_the_run_started(checkout):
    started_in = checkout.tmp / "elsewhere"
    started_in.mkdir()
    _ok(checkout.run(cwd=started_in, KAVIX_BUILD_DIR="kb"))
    assert (checkout.root / "kb" / "CMakeCache.txt").exists()
    assert not (started_in / "kb").exists()
    (checkout.root / "kb" / "kavix-builds-python-module").unlink()
    done = checkout.run("test.sh", cwd=started_in, KAVIX_BUILD_DIR="kb", cmake_args="-DPROBE_NO_ANSWER=ON")
    assert done.returncode == 1
    [path] = shlex.split(done.stderr.splitlines()[-1].split("remove ", 1)[1].split(", then")[0])
    assert (started_in / path).exists() and pathlib.Path(path) == checkout.root / "kb" / ".kavix-configured"
