"""The set-up once a CPython 3.13 or newer exists: scripts/setup.sh finds or
gets one, then runs this program with it. It makes the checkout's .venv, puts
the pinned requirements in it, configures and builds the build directory, and
then, for scripts/example.sh, installs the module into .venv and runs the
example, or for scripts/test.sh, runs the C++ and the Python suites.

    python3.13 -I scripts/kavix_setup.py [setup|example|test]

One recovery rule: a step that installs or configures records what it did in
a stamp, written once it has finished; a step without its stamp, or whose
stamp records something else than this run asks for, runs again whole.

    step             stamp                        run again whole as
    requirements     .venv/.kavix-requirements    pip install --force-reinstall -r requirements-dev.txt
    configuration    BUILD/.kavix-configured      cmake --fresh
    module           BUILD/wheel/.kavix-module    pip install --force-reinstall of the checkout, cmake --fresh

The set-up checks only what it installs: pip in a .venv (kept whoever made it,
when its python runs and its pip is whole), the requirements and what they
pulled in, the module. Anything else in .venv is the user's and is left alone.
"""

import contextlib
import csv
import dataclasses
import grp
import json
import os
import pathlib
import pwd
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import tomllib
from importlib import metadata

MINIMUM_PYTHON = (3, 13)


class Stop(Exception):
    """Ends the run: each line goes to standard error after "setup: ", the
    first saying what is wrong, the last what to do."""

    def __init__(self, *lines):
        super().__init__(*lines)
        self.lines = lines


# What the run is doing, for the line that an interruption prints.
current_step = "starting"


@contextlib.contextmanager
def step(what):
    """Names the step the run is in; an interruption inside it names it."""
    global current_step
    before, current_step = current_step, what
    yield
    current_step = before


def say(line, prefix="setup"):
    print(f"{prefix}: {line}", flush=True)


def run(command, **options):
    """Runs a command to its end; returns its exit status. A Ctrl-C reaches
    the command and this run alike (pip then ends with status 1, as for any
    fault, so this run's own signal is what tells): the command is left to
    finish its own cancellation (a second Ctrl-C kills it), then the run
    stops as interrupted. A command that a signal ended counts as
    interrupted too."""
    process = subprocess.Popen(command, **options)
    try:
        status = process.wait()
    except KeyboardInterrupt:
        try:
            process.wait()
        except KeyboardInterrupt:
            process.kill()
            process.wait()
        raise
    if status < 0:
        raise KeyboardInterrupt
    return status


# ---------------------------------------------------------------------------
# Stamps


def read_stamp(path):
    try:
        return path.read_text(encoding="utf-8")
    except FileNotFoundError:
        return None


def write_stamp(path, text):
    """Writes a stamp whole or not at all: a run stopped while writing it
    leaves the step unrecorded."""
    part = path.with_name(path.name + ".part")
    part.write_text(text, encoding="utf-8")
    os.replace(part, path)


def remove_stamp(path):
    path.unlink(missing_ok=True)


# ---------------------------------------------------------------------------
# The checkout and this run's settings


@dataclasses.dataclass
class Checkout:
    root: pathlib.Path
    build: pathlib.Path
    cmake_args: str
    cmake_words: list

    @property
    def venv(self):
        return self.root / ".venv"


def read_checkout(root, environ):
    """The checkout at `root` with this run's KAVIX_BUILD_DIR (default build/,
    a relative one taken from the root, so that printed paths work wherever
    the run started) and KAVIX_CMAKE_ARGS, split into words as a POSIX shell
    does, with nothing expanded or run."""
    build = pathlib.Path(environ.get("KAVIX_BUILD_DIR") or "build")
    text = environ.get("KAVIX_CMAKE_ARGS", "")
    try:
        words = shlex.split(text)
    except ValueError as error:
        raise Stop(f"KAVIX_CMAKE_ARGS cannot be read as shell words ({str(error).lower()}): {text}",
                   "mend its quotes or backslashes, then run this again") from None
    return Checkout(root, root / build, text, words)


@dataclasses.dataclass
class Account:
    uid: int
    name: str
    group: str


def this_account():
    return Account(os.getuid(), pwd.getpwuid(os.getuid()).pw_name, grp.getgrgid(os.getgid()).gr_name)


def first_file_not_owned(folder, uid):
    """A file or folder under `folder` (itself included) that `uid` does not
    own, or None."""
    if not os.path.lexists(folder):
        return None
    if os.lstat(folder).st_uid != uid:
        return folder
    for parent, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(parent, name)
            if os.lstat(path).st_uid != uid:
                return path
    return None


def refuse_files_of_another_user(checkout, account):
    """A run as another user (sudo scripts/example.sh) leaves files in .venv
    and the build directory that this run could not change; whose they are is
    the user's to change, with the command this prints."""
    if account.uid == 0:
        return
    held = [(folder, file) for folder in (checkout.venv, checkout.build)
            if (file := first_file_not_owned(folder, account.uid)) is not None]
    if not held:
        return
    owner_uid = os.lstat(held[0][1]).st_uid
    try:
        owner = pwd.getpwuid(owner_uid).pw_name
    except KeyError:
        owner = str(owner_uid)
    folders = [str(folder) for folder, _ in held]
    names = f"{folders[0]} holds" if len(folders) == 1 else f"{folders[0]} and {folders[1]} hold"
    raise Stop(f"{names} files of the user {owner}, which this run as {account.name} cannot change",
               f"give them back, then run this again: sudo chown -R {account.name}:{account.group} "
               + " ".join(shlex.quote(folder) for folder in folders))


# ---------------------------------------------------------------------------
# Installs in a site-packages folder


def normal_name(name):
    return re.sub(r"[-_.]+", "_", name).lower()


def installs(site):
    """The installs in a site-packages folder, as {(name, version): metadata
    folder}, read from the folder names that pip writes. pip's own stash
    folders (~..., what an interrupted pip moved aside) are pip's and left
    out."""
    found = {}
    try:
        entries = list(os.scandir(site))
    except FileNotFoundError:
        return found
    for entry in entries:
        if entry.name.endswith(".dist-info") and not entry.name.startswith("~"):
            name, _, version = entry.name.removesuffix(".dist-info").rpartition("-")
            found[(normal_name(name), version)] = pathlib.Path(entry.path)
    return found


def _compiled(path):
    # Python compiles these again, and pip does not miss them; virtualenv
    # lists __pycache__ folders that are not there.
    return path.endswith(".pyc") or "__pycache__" in path.split("/")


def is_whole(folder):
    """Whether the install of a metadata folder is whole: it has the RECORD
    that pip writes last, and every file it lists is there. (The files of
    importlib.metadata leave out those that are missing, so the RECORD, CSV
    lines of path, hash and size, is read here; as plain text, since a rerun
    checks some thousand files this way.)"""
    record = metadata.Distribution.at(folder).read_text("RECORD")
    if record is None:
        return False
    site = str(folder.parent)
    return all(os.path.lexists(os.path.join(site, row[0]))
               for row in csv.reader(record.splitlines()) if row and not _compiled(row[0]))


def drop_unfinished_metadata(site, names):
    """pip replaces an install through the RECORD that lists its files, and
    refuses one without: the metadata folder of such an install, which a pip
    stopped while unpacking leaves, is removed, so that the install that
    follows writes over its files. Only folders of `names` are touched."""
    for (name, _), folder in installs(site).items():
        if name in names and not (folder / "RECORD").exists():
            for file in folder.iterdir():
                file.unlink()
            folder.rmdir()


# ---------------------------------------------------------------------------
# The .venv

# What the set-up needs to know of an interpreter, as JSON. Kept to what
# every Python 3 runs, since .venv may hold an older one.
DESCRIBE = ("import json, os, sys, sysconfig; print(json.dumps({"
            "'version': list(sys.version_info[:2]), 'implementation': sys.implementation.name,"
            " 'identity': sys.version.splitlines()[0] + ' ' + os.path.realpath(sys.executable),"
            " 'site': sysconfig.get_path('purelib'), 'include': sysconfig.get_path('include')}))")


@dataclasses.dataclass
class Venv:
    root: pathlib.Path
    version: tuple
    identity: str
    site: pathlib.Path
    include: pathlib.Path
    implementation: str

    @property
    def python(self):
        return self.root / "bin" / "python"

    @property
    def version_text(self):
        return ".".join(map(str, self.version))


def describe(venv_root):
    """The .venv at `venv_root`, or None when its python does not run. An
    error of the description itself, from a python that runs, is shown."""
    python = venv_root / "bin" / "python"
    try:
        done = subprocess.run([python, "-I", "-c", DESCRIBE], capture_output=True, text=True)
    except OSError:
        return None
    if done.returncode != 0:
        if subprocess.run([python, "-I", "-c", "pass"], capture_output=True).returncode != 0:
            return None
        raise Stop(f"reading what {python} is failed:", *done.stderr.splitlines(),
                   "mend what it names, then run this again")
    facts = json.loads(done.stdout)
    return Venv(venv_root, tuple(facts["version"]), facts["identity"], pathlib.Path(facts["site"]),
                pathlib.Path(facts["include"]), facts["implementation"])


def why_not_usable(venv):
    """Why a .venv cannot be kept, or None: its python must run, be CPython
    3.13 or newer, and have a whole pip."""
    if venv is None:
        return "its python does not run (was the interpreter it was made from removed?)"
    if venv.implementation != "cpython":
        return f"its Python is {venv.implementation} {venv.version_text}, not CPython"
    if venv.version < MINIMUM_PYTHON:
        return f"its Python is {venv.version_text}, older than 3.13"
    pips = [folder for (name, _), folder in installs(venv.site).items() if name == "pip"]
    if not pips or not all(is_whole(folder) for folder in pips):
        return "it has no pip (was its making stopped?)"
    return None


def make_venv(checkout, python):
    """Keeps the .venv when it is usable, else makes it from scratch with
    `python`: venv over an old folder would keep what is broken in it."""
    with step("checking .venv"):
        if os.path.lexists(checkout.venv):
            venv = describe(checkout.venv)
            reason = why_not_usable(venv)
            if reason is None:
                return venv
            message = f".venv is not usable: {reason}; making it again from {python}"
        else:
            message = f"creating .venv from {python}"
    with step("making .venv"):
        say(message)
        if run([python, "-m", "venv", "--clear", checkout.venv]) != 0:
            raise Stop(f"making .venv with {python} failed (see above)", "mend what it names, then run this again")
        venv = describe(checkout.venv)
        if why_not_usable(venv) is not None:
            raise Stop(f"the .venv just made with {python} is not usable: {why_not_usable(venv)}",
                       f"remove {shlex.quote(str(checkout.venv))} and run this again")
    return venv


def check_headers(checkout, venv):
    """The build needs the C headers of the .venv's Python. The
    distribution's come with its -dev package, which setup.sh installs."""
    if not (venv.include / "Python.h").exists():
        raise Stop(f"the Python {venv.version_text} of .venv lacks its C headers ({venv.include / 'Python.h'})",
                   f"install them for that interpreter (or make it again, e.g. pyenv install {venv.version_text}),"
                   f" or remove {shlex.quote(str(checkout.venv))} to let this script pick another one")


# ---------------------------------------------------------------------------
# The pinned requirements


def pip(venv, *arguments):
    return [venv.python, "-m", "pip", *arguments, "-q", "--disable-pip-version-check"]


def requirements_stamp(venv):
    return venv.root / ".kavix-requirements"


def read_requirements_stamp(venv):
    """The requirements and the installs ("name==version") that the stamp
    records, or None without one; a stamp of another form (an older set-up's)
    counts as none."""
    try:
        recorded = json.loads(read_stamp(requirements_stamp(venv)) or "null")
        requirements, installed = recorded["requirements"], recorded["installed"]
        return requirements, [install.partition("==")[::2] for install in installed]
    except (TypeError, KeyError, AttributeError, ValueError):
        return None


def why_install_requirements(checkout, venv):
    """Why the requirements step runs again, or None when its stamp records
    these requirements and what pip installed for them is still whole."""
    recorded = read_requirements_stamp(venv)
    if recorded is None:
        return "installing requirements-dev.txt into .venv"
    requirements, installed = recorded
    if requirements != (checkout.root / "requirements-dev.txt").read_text(encoding="utf-8"):
        return "requirements-dev.txt changed: installing it into .venv"
    present = installs(venv.site)
    for name, version in installed:
        folder = present.get((normal_name(name), version))
        if folder is None or not is_whole(folder):
            return f"{name}=={version} in .venv is not whole: installing requirements-dev.txt into .venv again"
    return None


def resolved_names(checkout, venv):
    """The names pip installs for requirements-dev.txt, as it resolves them."""
    with tempfile.TemporaryDirectory() as folder:
        report = pathlib.Path(folder) / "report.json"
        status = run(pip(venv, "install", "--dry-run", "--ignore-installed", "--report", report,
                         "-r", checkout.root / "requirements-dev.txt"))
        if status != 0:
            raise Stop("resolving requirements-dev.txt failed (see above)",
                       "check that PyPI can be reached, then run this again")
        return {normal_name(item["metadata"]["name"]) for item in json.loads(report.read_text())["install"]}


def install_requirements(checkout, venv):
    """The requirements step: pip installs them all again, each replaced
    whole (from pip's cache, when it has them), since an install that pip
    left unfinished still counts as installed to pip. The stamp records the
    requirements and what pip installed for them."""
    reason = why_install_requirements(checkout, venv)
    if reason is None:
        return
    with step("installing requirements-dev.txt into .venv"):
        say(reason)
        remove_stamp(requirements_stamp(venv))
        if any(not (folder / "RECORD").exists() for folder in installs(venv.site).values()):
            drop_unfinished_metadata(venv.site, resolved_names(checkout, venv))
        with tempfile.TemporaryDirectory() as folder:
            report = pathlib.Path(folder) / "report.json"
            status = run(pip(venv, "install", "--force-reinstall", "--report", report,
                             "-r", checkout.root / "requirements-dev.txt"))
            if status != 0:
                raise Stop("installing requirements-dev.txt into .venv failed (see above)",
                           "check that PyPI can be reached, then run this again")
            installed = [f'{item["metadata"]["name"]}=={item["metadata"]["version"]}'
                         for item in json.loads(report.read_text())["install"]]
        write_stamp(requirements_stamp(venv), json.dumps({
            "requirements": (checkout.root / "requirements-dev.txt").read_text(encoding="utf-8"),
            "installed": installed}, indent=1))


# ---------------------------------------------------------------------------
# The build directory


def configuration_stamp(checkout):
    return checkout.build / ".kavix-configured"


def configure(checkout, venv):
    """The configuration step, from a fresh cache whenever this run's CMake
    options or the .venv's interpreter differ from the last configuration's:
    an option given for one run (KAVIX_WERROR=ON) does not stay for the
    next, and a .venv made again finds its own interpreter."""
    configuration = json.dumps({"python": venv.identity, "options": checkout.cmake_words}, indent=1)
    stamp = configuration_stamp(checkout)
    if ((checkout.build / "build.ninja").exists() and (checkout.build / "kavix-builds-python-module").exists()
            and read_stamp(stamp) == configuration):
        return
    with step(f"configuring {checkout.build}"):
        remove_stamp(stamp)
        status = run([venv.root / "bin" / "cmake", "--fresh", "-S", checkout.root, "-B", checkout.build,
                      "-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={venv.root / 'bin' / 'ninja'}",
                      f"-DPython_EXECUTABLE={venv.python}", *checkout.cmake_words])
        if status != 0:
            raise Stop(f"configuring {checkout.build} failed (see above)",
                       f"mend KAVIX_CMAKE_ARGS (now: {checkout.cmake_args!r}) or what CMake names,"
                       " then run this again")
        write_stamp(stamp, configuration)


def build(checkout, venv):
    with step(f"building in {checkout.build}"):
        if run([venv.root / "bin" / "cmake", "--build", checkout.build]) != 0:
            raise Stop(f"building in {checkout.build} failed (see above)",
                       "mend what the compiler names, then run this again")


def builds_module(checkout):
    """Whether the build directory builds the Python module, as CMake decided
    (it takes more spellings and cache types of KAVIX_BUILD_PYTHON than a
    list here would), and the cache's value for messages."""
    try:
        answer = (checkout.build / "kavix-builds-python-module").read_text().strip()
    except FileNotFoundError:
        raise Stop(f"{checkout.build} does not say whether it builds the module:"
                   " it has no kavix-builds-python-module",
                   f"have it configured again: remove {shlex.quote(str(configuration_stamp(checkout)))},"
                   " then run this again") from None
    value = ""
    for line in (checkout.build / "CMakeCache.txt").read_text(encoding="utf-8", errors="replace").splitlines():
        if re.match(r"KAVIX_BUILD_PYTHON(:[A-Z]+)?=", line):
            value = line.split("=", 1)[1]
    return answer == "ON", value


# ---------------------------------------------------------------------------
# The module, the example and the suites


def module_name(checkout):
    with open(checkout.root / "pyproject.toml", "rb") as pyproject:
        return normal_name(tomllib.load(pyproject)["project"]["name"])


def install_module(checkout, venv):
    """The module step, on every run of the example, so that .venv has the
    module of these sources. Its wheel is built with the .venv's build
    backend in a build directory kept under the build tree, so that a rerun
    recompiles only what changed; from a fresh cache when this run's CMake
    options differ from the last wheel's. Each option is handed to CMake as
    a -C cmake.args item of its own, which pip passes on as a list, never
    split at ';'."""
    wheel = checkout.build / "wheel"
    stamp = wheel / ".kavix-module"
    options = json.dumps(checkout.cmake_words)
    cmake = ["-DKAVIX_BUILD_TESTS=OFF", *([] if read_stamp(stamp) == options else ["--fresh"]),
             *checkout.cmake_words]
    with step("building or installing the module into .venv"):
        remove_stamp(stamp)
        drop_unfinished_metadata(venv.site, {module_name(checkout)})
        status = run(pip(venv, "install", "--force-reinstall", "--no-deps", "--no-build-isolation",
                         "-C", f"build-dir={wheel}/{{wheel_tag}}",
                         *(item for word in cmake for item in ("-C", f"cmake.args={word}")), checkout.root))
        if status != 0:
            raise Stop("building or installing the module into .venv failed (see above)",
                       "mend what it names, then run this again")
        wheel.mkdir(parents=True, exist_ok=True)
        write_stamp(stamp, options)


def builds_module_or_says_so(checkout, command, instead):
    module, value = builds_module(checkout)
    if not module:
        say(f"{checkout.build} is configured without the Python module (KAVIX_BUILD_PYTHON={value}): {instead}",
            prefix=command)
    return module


def run_example(checkout, venv):
    if not builds_module_or_says_so(checkout, "example", "running the C++ example instead"):
        with step("the C++ example"):
            return run([checkout.build / "examples" / "kavix_demo"])
    install_module(checkout, venv)
    with step("the example"):
        return run([venv.python, checkout.root / "examples" / "quickstart.py"])


def run_tests(checkout, venv):
    with step("the C++ suite"):
        status = run([venv.root / "bin" / "ctest", "--test-dir", checkout.build, "--output-on-failure",
                      "-j", str(os.cpu_count() or 1)])
    if status != 0:
        return status
    if not builds_module_or_says_so(checkout, "test", "Python suite not run"):
        return 0
    with step("the Python suite"):
        environment = dict(os.environ, PYTHONPATH=str(checkout.build / "python_module"))
        return run([venv.python, "-m", "pytest", "-q", "python/tests"], env=environment)


def set_up(checkout, python):
    refuse_files_of_another_user(checkout, this_account())
    venv = make_venv(checkout, python)
    check_headers(checkout, venv)
    install_requirements(checkout, venv)
    configure(checkout, venv)
    build(checkout, venv)
    return venv


def main(argv):
    command = argv[1] if len(argv) > 1 else "setup"
    if command not in ("setup", "example", "test"):
        print(f"usage: {argv[0]} [setup|example|test]", file=sys.stderr)
        return 2
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    root = pathlib.Path(__file__).resolve().parent.parent
    os.chdir(root)
    try:
        checkout = read_checkout(root, os.environ)
        venv = set_up(checkout, sys.executable)
        if command == "example":
            return run_example(checkout, venv)
        if command == "test":
            return run_tests(checkout, venv)
        return 0
    except Stop as stop:
        for line in stop.lines:
            print(f"setup: {line}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"setup: {current_step} was interrupted; run this again to finish it", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main(sys.argv))
