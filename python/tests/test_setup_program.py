"""The set-up program (scripts/kavix_setup.py) piece by piece, on folders and
processes of the tests' own: what it reads of a run's settings, how it tells
a whole install from an unfinished one, what it leaves to the user, and how
an interruption and an error of its own end a run."""

import json
import os
import pathlib
import shlex
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "scripts"))
import kavix_setup  # noqa: E402

sys.path.remove(str(ROOT / "scripts"))


# ---------------------------------------------------------------------------
# Settings


@pytest.mark.parametrize("build_dir, expected", [
    (None, "/c/build"), ("", "/c/build"), ("kb", "/c/kb"), ("../out", "/c/../out"), ("/abs/b", "/abs/b"),
])
def test_the_build_directory_is_taken_from_the_checkouts_root(build_dir, expected):
    environ = {} if build_dir is None else {"KAVIX_BUILD_DIR": build_dir}
    assert kavix_setup.read_checkout(pathlib.Path("/c"), environ).build == pathlib.Path(expected)


@pytest.mark.parametrize("text, words", [
    ("", []),
    ("  -DA=1 \t -DB=2\n", ["-DA=1", "-DB=2"]),
    ('-DF="-O1 -g"', ["-DF=-O1 -g"]),
    ("'a b'\"c d\"e", ["a bc de"]),
    ("'' \"\"", ["", ""]),
    ("'a\\b' a\\ b a\\'b", ["a\\b", "a b", "a'b"]),
    ("$HOME $(id) `id` ${X:-y} * #x", ["$HOME", "$(id)", "`id`", "${X:-y}", "*", "#x"]),
    ("-DCMAKE_PREFIX_PATH=/a;/b -DK=é", ["-DCMAKE_PREFIX_PATH=/a;/b", "-DK=é"]),
], ids=repr)
def test_cmake_options_are_split_as_a_shell_splits_words_with_nothing_expanded(text, words):
    assert kavix_setup.read_checkout(pathlib.Path("/c"), {"KAVIX_CMAKE_ARGS": text}).cmake_words == words


@pytest.mark.parametrize("text", ["-DA='x", '-DA="x \\"', "-DA=x\\"])
def test_cmake_options_that_no_shell_could_split_stop_the_run(text):
    with pytest.raises(kavix_setup.Stop) as stop:
        kavix_setup.read_checkout(pathlib.Path("/c"), {"KAVIX_CMAKE_ARGS": text})
    assert stop.value.lines[0].startswith("KAVIX_CMAKE_ARGS cannot be read as shell words (")
    assert stop.value.lines[0].endswith(f"): {text}")
    assert stop.value.lines[1] == "mend its quotes or backslashes, then run this again"


# ---------------------------------------------------------------------------
# Installs in a site-packages folder


def _install(site, name, version="1.0", files=("{package}/__init__.py",), record=True, listed=()):
    """An install as pip leaves it: its files, and a metadata folder whose
    RECORD lists them (and `listed`, which need not exist)."""
    package = name.replace("-", "_")
    info = site / f"{package}-{version}.dist-info"
    info.mkdir(parents=True)
    (info / "METADATA").write_text(f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n")
    (info / "INSTALLER").write_text("pip\n")
    paths = [file.format(package=package) for file in files]
    for path in paths:
        (site / path).parent.mkdir(parents=True, exist_ok=True)
        (site / path).write_text("")
    if record:
        lines = [*paths, *listed, f"{info.name}/METADATA", f"{info.name}/INSTALLER", f"{info.name}/RECORD"]
        (info / "RECORD").write_text("".join(f"{line},,\n" for line in lines))
    return info


def test_pips_stash_folders_are_not_installs(tmp_path):
    _install(tmp_path, "packaging", "24.2")
    # What a pip stopped while it replaced an install leaves beside it.
    (tmp_path / "~ackaging-24.2.dist-info").mkdir()
    (tmp_path / "~ackaging").mkdir()
    assert kavix_setup.installs(tmp_path) == {("packaging", "24.2"): tmp_path / "packaging-24.2.dist-info"}


def test_names_are_compared_as_pip_normalises_them(tmp_path):
    _install(tmp_path, "Scikit.Build-core", "1.1.2")
    assert list(kavix_setup.installs(tmp_path)) == [("scikit_build_core", "1.1.2")]


@pytest.mark.parametrize("damage, whole", [
    (lambda site, info: None, True),
    (lambda site, info: (site / "probe" / "__init__.py").unlink(), False),
    (lambda site, info: (info / "RECORD").unlink(), False),
    # Python compiles these again, and pip does not miss them.
    (lambda site, info: (site / "probe" / "__pycache__" / "__init__.cpython-313.pyc").unlink(), True),
    (lambda site, info: (site / ".." / ".." / ".." / "bin" / "probe").unlink(), False),
], ids=["untouched", "a file lost", "no RECORD", "a compiled file lost", "a script lost"])
def test_an_install_is_whole_when_its_record_is_there_and_every_file_it_lists(tmp_path, damage, whole):
    site = tmp_path / "lib" / "python3.13" / "site-packages"
    info = _install(site, "probe", files=("{package}/__init__.py", "{package}/__pycache__/__init__.cpython-313.pyc",
                                           "../../../bin/probe"),
                    listed=["probe/__pycache__", "probe-1.0.dist-info/__pycache__"])
    damage(site, info)
    assert kavix_setup.is_whole(info) == whole


def test_unfinished_metadata_is_dropped_only_for_the_names_given(tmp_path):
    ours = _install(tmp_path, "packaging", record=False)
    users = _install(tmp_path, "my-pkg", record=False)
    whole = _install(tmp_path, "pluggy")
    kavix_setup.drop_unfinished_metadata(tmp_path, {"packaging", "pluggy"})
    assert not ours.exists()
    assert (tmp_path / "packaging" / "__init__.py").exists()
    assert users.exists() and whole.exists()


# ---------------------------------------------------------------------------
# The .venv and the requirements' stamp


class FakeVenv:
    """A .venv's site-packages, without an interpreter: what the checks
    read."""

    def __init__(self, root):
        self.root = root
        self.site = root / "lib" / "python3.13" / "site-packages"
        self.site.mkdir(parents=True)
        self.version, self.version_text, self.implementation = (3, 13), "3.13", "cpython"


@pytest.fixture
def checkout(tmp_path):
    root = tmp_path / "checkout"
    root.mkdir()
    (root / "requirements-dev.txt").write_text("probe==1.0\n")
    return kavix_setup.read_checkout(root, {})


def _stamp(venv, requirements, installed):
    kavix_setup.write_stamp(kavix_setup.requirements_stamp(venv),
                            json.dumps({"requirements": requirements, "installed": installed}))


def test_the_requirements_step_runs_again_unless_its_stamp_records_them_installed_whole(checkout):
    venv = FakeVenv(checkout.venv)
    assert kavix_setup.why_install_requirements(checkout, venv) == "installing requirements-dev.txt into .venv"
    _install(venv.site, "probe")
    info = _install(venv.site, "probe-dep", "2.0")
    _stamp(venv, "probe==1.0\n", ["probe==1.0", "probe_dep==2.0"])
    assert kavix_setup.why_install_requirements(checkout, venv) is None
    (checkout.root / "requirements-dev.txt").write_text("probe==1.1\n")
    assert kavix_setup.why_install_requirements(checkout, venv) == (
        "requirements-dev.txt changed: installing it into .venv")
    (checkout.root / "requirements-dev.txt").write_text("probe==1.0\n")
    (venv.site / "probe_dep" / "__init__.py").unlink()
    assert kavix_setup.why_install_requirements(checkout, venv) == (
        "probe_dep==2.0 in .venv is not whole: installing requirements-dev.txt into .venv again")
    shutil.rmtree(info)
    assert kavix_setup.why_install_requirements(checkout, venv).startswith("probe_dep==2.0 in .venv is not whole")


def test_what_the_set_up_did_not_install_is_not_judged(checkout):
    venv = FakeVenv(checkout.venv)
    _install(venv.site, "probe")
    _stamp(venv, "probe==1.0\n", ["probe==1.0"])
    # The user's own, unfinished or lost files, and pip's stash folders.
    _install(venv.site, "my-pkg", "0.1", record=False)
    mine = _install(venv.site, "my-other", "0.1")
    (venv.site / "my_other" / "__init__.py").unlink()
    (venv.site / "~robe-1.0.dist-info").mkdir()
    assert kavix_setup.why_install_requirements(checkout, venv) is None
    assert mine.exists()


def test_a_stamp_is_written_whole_or_not_at_all(tmp_path):
    stamp = tmp_path / "stamp"
    kavix_setup.write_stamp(stamp, "first")
    kavix_setup.write_stamp(stamp, "second")
    assert kavix_setup.read_stamp(stamp) == "second"
    assert sorted(path.name for path in tmp_path.iterdir()) == ["stamp"]
    kavix_setup.remove_stamp(stamp)
    assert kavix_setup.read_stamp(stamp) is None


def _python(venv_root, body):
    """A .venv whose bin/python is a script of the test's own."""
    python = venv_root / "bin" / "python"
    python.parent.mkdir(parents=True)
    python.write_text(f"#!/bin/sh\n{body}\n")
    python.chmod(0o755)
    return python


def test_a_venv_whose_python_cannot_start_does_not_run(tmp_path):
    (tmp_path / "bin").mkdir()
    (tmp_path / "bin" / "python").symlink_to(tmp_path / "gone")
    assert kavix_setup.describe(tmp_path) is None
    assert kavix_setup.why_not_usable(None).startswith("its python does not run")


def test_a_venv_whose_python_runs_but_fails_to_describe_itself_stops_the_run_and_is_kept(tmp_path, checkout):
    # Runs `-c pass`, and fails on anything else as the description could.
    _python(checkout.venv, 'case "$3" in pass) exit 0 ;; esac\necho "Traceback: ValueError: no" >&2\nexit 1')
    (checkout.venv / "my-file").write_text("")
    with pytest.raises(kavix_setup.Stop) as stop:
        kavix_setup.make_venv(checkout, sys.executable)
    assert stop.value.lines == (f"reading what {checkout.venv / 'bin' / 'python'} is failed:",
                                "Traceback: ValueError: no", "mend what it names, then run this again")
    assert (checkout.venv / "my-file").exists()


def test_a_venv_is_described_by_its_own_python(tmp_path):
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", tmp_path / "venv"], check=True)
    venv = kavix_setup.describe(tmp_path / "venv")
    assert venv.version == sys.version_info[:2]
    assert venv.site.is_relative_to(tmp_path / "venv") and venv.site.name == "site-packages"
    assert venv.identity == f"{sys.version.splitlines()[0]} {os.path.realpath(sys.executable)}"
    # Without pip it cannot be kept; with a whole pip it can, also with a
    # RECORD (virtualenv's) that lists compiled folders that are not there.
    assert kavix_setup.why_not_usable(venv) == "it has no pip (was its making stopped?)"
    _install(venv.site, "pip", "25.1", listed=["pip/__pycache__"])
    assert kavix_setup.why_not_usable(venv) is None
    (venv.site / "pip" / "__init__.py").unlink()
    assert kavix_setup.why_not_usable(venv) == "it has no pip (was its making stopped?)"


@pytest.mark.parametrize("version, implementation, reason", [
    ((3, 11), "cpython", "its Python is 3.11, older than 3.13"),
    ((3, 13), "pypy", "its Python is pypy 3.13, not CPython"),
])
def test_a_venv_of_another_python_cannot_be_kept(tmp_path, version, implementation, reason):
    venv = FakeVenv(tmp_path)
    venv.version, venv.version_text, venv.implementation = version, ".".join(map(str, version)), implementation
    assert kavix_setup.why_not_usable(venv) == reason


# ---------------------------------------------------------------------------
# Files of another user


def test_files_of_another_user_stop_the_run_with_the_command_that_gives_them_back(tmp_path):
    root = tmp_path / "my checkout"
    (root / ".venv" / "bin").mkdir(parents=True)
    (root / "kb").mkdir()
    checkout = kavix_setup.read_checkout(root, {"KAVIX_BUILD_DIR": "kb"})
    me = kavix_setup.Account(os.getuid(), "me", "staff")
    kavix_setup.refuse_files_of_another_user(checkout, me)
    other = kavix_setup.Account(os.getuid() + 1, "alice", "staff")
    with pytest.raises(kavix_setup.Stop) as stop:
        kavix_setup.refuse_files_of_another_user(checkout, other)
    first, command = stop.value.lines
    assert first.startswith(f"{root / '.venv'} and {root / 'kb'} hold files of the user ")
    assert first.endswith(", which this run as alice cannot change")
    words = shlex.split(command.split("run this again: ", 1)[1])
    # Paths that work from any folder, one shell word each.
    assert words == ["sudo", "chown", "-R", "alice:staff", str(root / ".venv"), str(root / "kb")]
    # Root can change them: nothing to say.
    kavix_setup.refuse_files_of_another_user(checkout, kavix_setup.Account(0, "root", "root"))


def test_a_file_deep_inside_of_another_user_is_found(tmp_path):
    (tmp_path / "a" / "b").mkdir(parents=True)
    (tmp_path / "a" / "b" / "c").write_text("")
    assert kavix_setup.first_file_not_owned(tmp_path, os.getuid()) is None
    assert kavix_setup.first_file_not_owned(tmp_path / "missing", os.getuid() + 1) is None
    if os.getuid() == 0:
        os.chown(tmp_path / "a" / "b" / "c", 12345, 12345)
        assert kavix_setup.first_file_not_owned(tmp_path, 0) == str(tmp_path / "a" / "b" / "c")


# ---------------------------------------------------------------------------
# The build directory's answer


@pytest.mark.parametrize("answer, cache, expected", [
    ("ON\n", "KAVIX_BUILD_PYTHON:BOOL=2\n", (True, "2")),
    ("OFF\n", "KAVIX_BUILD_PYTHON:STRING=no\n", (False, "no")),
    ("OFF\n", "KAVIX_BUILD_PYTHON=OFF\nKAVIX_BUILD_PYTHONX:BOOL=ON\n", (False, "OFF")),
])
def test_whether_the_module_is_built_is_cmakes_answer(checkout, answer, cache, expected):
    checkout.build.mkdir()
    (checkout.build / "kavix-builds-python-module").write_text(answer)
    (checkout.build / "CMakeCache.txt").write_text(cache)
    assert kavix_setup.builds_module(checkout) == expected


def test_a_build_directory_without_an_answer_is_configured_again_by_the_printed_command(tmp_path):
    checkout = kavix_setup.read_checkout(tmp_path / "my k", {})
    with pytest.raises(kavix_setup.Stop) as stop:
        kavix_setup.builds_module(checkout)
    assert stop.value.lines[0] == (f"{checkout.build} does not say whether it builds the module:"
                                   " it has no kavix-builds-python-module")
    assert shlex.split(stop.value.lines[1].split("remove ", 1)[1].split(", then")[0]) == [
        str(checkout.build / ".kavix-configured")]


# ---------------------------------------------------------------------------
# Running a step's command

CHILD = textwrap.dedent("""
    import os, pathlib, signal, sys, time
    def cancel(*_):
        time.sleep(0.5)  # a cancellation that takes a while, as pip's
        pathlib.Path(sys.argv[1]).write_text("cancelled")
        sys.exit(1)
    signal.signal(signal.SIGINT, cancel)
    pathlib.Path(sys.argv[1]).write_text("started")
    time.sleep(30)
""")


def _run_in_group(tmp_path, code):
    """Runs `code` in a Python of its own session, as a terminal's
    foreground group, with SIGINT handled by default."""
    return subprocess.Popen([sys.executable, "-c", code, str(ROOT / "scripts"), str(tmp_path / "state")],
                            start_new_session=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))


def _wait_for(path, text, process):
    deadline = time.monotonic() + 30
    while not (path.exists() and path.read_text() == text):
        assert time.monotonic() < deadline and process.poll() is None, process.communicate()
        time.sleep(0.02)


def test_a_ctrl_c_lets_the_command_finish_its_cancellation_then_stops_the_run(tmp_path):
    code = textwrap.dedent(f"""
        import sys; sys.path.insert(0, sys.argv[1]); import kavix_setup
        try:
            kavix_setup.run([sys.executable, "-c", {CHILD!r}, sys.argv[2]])
        except KeyboardInterrupt:
            print(open(sys.argv[2]).read())
    """)
    process = _run_in_group(tmp_path, code)
    _wait_for(tmp_path / "state", "started", process)
    os.killpg(process.pid, signal.SIGINT)
    stdout, stderr = process.communicate(timeout=30)
    assert stdout == "cancelled\n", stderr


@pytest.mark.parametrize("ending, interrupted", [
    ("sys.exit(3)", False), ("os.kill(os.getpid(), signal.SIGKILL)", True), ("os.kill(os.getpid(), signal.SIGTERM)", True),
])
def test_a_command_ended_by_a_signal_counts_as_interrupted(ending, interrupted):
    command = [sys.executable, "-c", f"import os, signal, sys; {ending}"]
    if interrupted:
        with pytest.raises(KeyboardInterrupt):
            kavix_setup.run(command)
    else:
        assert kavix_setup.run(command) == 3


def test_an_interruption_ends_the_run_with_one_line_naming_the_step(tmp_path):
    code = textwrap.dedent("""
        import sys; sys.path.insert(0, sys.argv[1]); import kavix_setup
        def set_up(checkout, python):
            with kavix_setup.step("installing something"):
                kavix_setup.run([sys.executable, "-c", "import pathlib, sys, time;"
                                 " pathlib.Path(sys.argv[1]).write_text('started'); time.sleep(30)", sys.argv[2]])
        kavix_setup.set_up = set_up
        sys.exit(kavix_setup.main(["kavix_setup.py"]))
    """)
    process = _run_in_group(tmp_path, code)
    _wait_for(tmp_path / "state", "started", process)
    os.killpg(process.pid, signal.SIGINT)
    stdout, stderr = process.communicate(timeout=30)
    # After what the command itself printed, one line.
    assert (process.returncode, stdout) == (130, "")
    assert stderr.endswith("\nKeyboardInterrupt\nsetup: installing something was interrupted;"
                           " run this again to finish it\n")


def test_a_venv_without_the_c_headers_of_its_python_stops_the_run_and_is_kept(tmp_path):
    checkout = kavix_setup.read_checkout(tmp_path / "my k", {})
    venv = FakeVenv(checkout.venv)
    venv.include = tmp_path / "include"
    with pytest.raises(kavix_setup.Stop) as stop:
        kavix_setup.check_headers(checkout, venv)
    assert stop.value.lines[0] == f"the Python 3.13 of .venv lacks its C headers ({tmp_path / 'include' / 'Python.h'})"
    assert shlex.split(stop.value.lines[1].split(" or remove ", 1)[1])[0] == str(checkout.venv)
    (tmp_path / "include").mkdir()
    (tmp_path / "include" / "Python.h").write_text("")
    kavix_setup.check_headers(checkout, venv)
