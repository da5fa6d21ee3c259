#!/usr/bin/env bash
# Installs what is missing (Debian packages, the distribution's CPython >= 3.13
# when the machine has none, a virtual environment with the pinned
# requirements), then configures and builds.
# Safe to run again, also after a run that was stopped or failed: each step
# checks the result it relies on (an interpreter that runs, with pip and the
# pinned packages; its headers; a build directory configured by this script
# with this run's options and interpreter), not that a file exists, and is
# skipped only when that result is there.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
script_name=setup
source "$root/scripts/common.sh"
venv="$root/.venv"

hold_checkout_lock
read_cmake_words

uid="$(id -u)"

# A run as another user (sudo scripts/example.sh) leaves its files in .venv
# and the build directory, which this run could not change; whose they are is
# not this script's to change.
foreign=()
foreign_file=""
if [ "$uid" -ne 0 ]; then
  for dir in "$venv" "$build_dir"; do
    [ -e "$dir" ] || continue
    file="$(find "$dir" ! -user "$uid" -print -quit 2>/dev/null)"
    if [ -n "$file" ]; then
      foreign+=("$dir")
      foreign_file="${foreign_file:-$file}"
    fi
  done
fi
if ((${#foreign[@]})); then
  owner="$(stat -c %U "$foreign_file")"
  names="${foreign[0]} holds"
  [ "${#foreign[@]}" -eq 1 ] || names="${foreign[0]} and ${foreign[1]} hold"
  stop "$names files of the user $owner, which this run as $(id -un) cannot change" \
    "give them back, then run this again: sudo chown -R $(id -un):$(id -gn)$(printf ' %q' "${foreign[@]}")"
fi

# Packages are installed as root: directly when this is root, else through
# sudo without a prompt (nothing here asks for a password). Whether sudo
# serves is asked only when something must be installed.
root_cmd=()
[ "$uid" -eq 0 ] || root_cmd=(sudo -n)
# Sets `why_not_root` to why this run cannot act as root, or to nothing when
# it can; sudo is asked once a run.
root_rights_asked=""
why_not_root=""
ask_root_rights() {
  [ -n "$root_rights_asked" ] && return 0
  root_rights_asked=yes
  if [ "$uid" -eq 0 ]; then
    return 0
  elif ! command -v sudo >/dev/null 2>&1; then
    why_not_root="sudo is not installed"
  elif ! sudo -n true >/dev/null 2>&1; then
    why_not_root="sudo asks for a password or refuses this account, and this script does not prompt"
  fi
}
lists_updated=""
update_package_lists() {
  [ -n "$lists_updated" ] && return 0
  ask_root_rights
  if [ -n "$why_not_root" ]; then
    stop "the package lists were never fetched, and this account cannot fetch them ($why_not_root)" \
      "have an administrator run 'apt-get update' (or run this script as root), then run this again"
  fi
  "${root_cmd[@]}" apt-get update -qq ||
    stop "apt-get update failed (see above): check the machine's package sources and network, then run this again"
  lists_updated=yes
}

# Facts about an interpreter, as key=value lines: its version, whether it is
# the distribution's, whether it has pip, ensurepip (so venv can make a venv
# with pip) and its C headers, whether the pinned requirements are installed
# whole with their versions, which installs in a venv's own site-packages
# were stopped midway or lost files (those of the pins and their
# dependencies, that of the module, and the others), and what identifies it
# (its version and the real path of the interpreter it runs on, also from
# inside a venv). With the argument "ours", also the names of the pins and
# their dependencies. Fails when the interpreter does not run.
# An install is whole when its metadata folder holds the RECORD that pip
# writes last, after the files, the scripts and INSTALLER: one that lists
# INSTALLER, which the RECORD a wheel carries (unpacked with its files,
# before the scripts) does not, and whose files are all there but what
# Python compiles again and pip does not miss (.pyc files and __pycache__
# folders, which virtualenv lists though they are not there). Names and
# versions are read from the folder names, as importing importlib.metadata
# alone would take longer than the rest of a rerun's checks.
interpreter_facts() {
  "$1" -I - "$root/requirements-dev.txt" "$root/pyproject.toml" "${2:-}" 2>/dev/null <<'EOF'
import functools, importlib.util, os, re, sys, sysconfig
folders = [(path, folder) for path in sys.path if os.path.isdir(path) for folder in os.listdir(path)]
def record_path(line):
    # A RECORD line is CSV: path, hash, size. Only a path with a comma or a
    # quote in it is quoted, so the csv module is imported for those alone.
    if line.startswith('"'):
        import csv
        return next(csv.reader([line]))[0]
    return line.rsplit(",", 2)[0]
def compiled(file):
    return file.endswith(".pyc") or "__pycache__" in file.split("/")
# Cached: a pin in the venv is met again among the venv's own installs.
@functools.cache
def whole(path, folder):
    try:
        with open(os.path.join(path, folder, "RECORD"), encoding="utf-8") as record:
            files = [record_path(line) for line in record.read().splitlines() if line]
    except Exception:  # unreadable, or not the text of a RECORD
        return False
    if f"{folder}/INSTALLER" not in files:
        return False
    try:
        for file in files:
            if not compiled(file):
                os.lstat(os.path.join(path, file))
    except OSError:
        return False
    return True
def normal(name):
    return re.sub(r"[-_.]+", "_", name).lower()
def name_of(folder):
    return folder.lower().removesuffix(".dist-info").rpartition("-")[0]
def found(name, version=None):
    name = normal(name)
    for path, folder in folders:
        stem = folder.lower().removesuffix(".dist-info")
        found_name, _, found_version = stem.rpartition("-")
        if stem != folder.lower() and found_name == name and version in (None, found_version):
            return path, folder
    return None
def installed(name, version=None):
    at = found(name, version)
    return at is not None and whole(*at)
pinned = []
for line in open(sys.argv[1], encoding="utf-8"):
    name, _, version = line.split("#")[0].strip().partition("==")
    if name:
        pinned.append((name, version))
# The pins and what they need here: the Requires-Dist of their metadata whose
# markers hold without extras, as pip evaluates them.
def ours():
    from pip._vendor.packaging.requirements import InvalidRequirement, Requirement
    names, todo = set(), [name for name, _ in pinned]
    while todo:
        name = normal(todo.pop())
        if name in names:
            continue
        names.add(name)
        at = found(name)
        if at is None:
            continue
        try:
            with open(os.path.join(*at, "METADATA"), encoding="utf-8") as metadata:
                headers = metadata.read().split("\n\n", 1)[0]
        except OSError:
            continue
        for line in headers.splitlines():
            if line.lower().startswith("requires-dist:"):
                try:
                    requirement = Requirement(line.split(":", 1)[1].strip())
                except InvalidRequirement:  # which pip would not install either
                    continue
                if requirement.marker is None or requirement.marker.evaluate({"extra": ""}):
                    todo.append(requirement.name)
    return names
def module_name():
    import tomllib
    with open(sys.argv[2], "rb") as pyproject:
        return normal(tomllib.load(pyproject)["project"]["name"])
# Pip's own install is left out: a venv without a whole pip is made again.
paths = sysconfig.get_paths()
incomplete = []
if sys.prefix != sys.base_prefix:
    own = {paths["purelib"], paths["platlib"]}
    incomplete = [folder for path, folder in folders
                  if path in own and folder.endswith(".dist-info") and not folder.lower().startswith("pip-")
                  and not whole(path, folder)]
lost, module, others = [], [], []
if incomplete:
    names, module_names = ours(), {module_name()}
    for folder in incomplete:
        (lost if name_of(folder) in names else module if name_of(folder) in module_names else others).append(folder)
print(f"version={sys.version_info[0]}.{sys.version_info[1]}")
print(f"number={sys.version_info[0] * 100 + sys.version_info[1]}")
print(f"distribution={int(sys.base_prefix == '/usr')}")
print(f"pip={int(importlib.util.find_spec('pip') is not None and installed('pip'))}")
print(f"ensurepip={int(importlib.util.find_spec('ensurepip') is not None)}")
print(f"headers={int(os.path.exists(os.path.join(paths['include'], 'Python.h')))}")
print(f"pins={int(all(installed(name, version) for name, version in pinned))}")
print(f"lost={' '.join(lost)}")
print(f"module={' '.join(module)}")
print(f"others={' '.join(others)}")
if sys.argv[3] == "ours":
    print(f"ours={' '.join(sorted(ours()))}")
print(f"site={paths['purelib']}")
print(f"identity={sys.version.splitlines()[0]} {os.path.realpath(getattr(sys, '_base_executable', sys.executable))}")
EOF
}

# One fact of those above.
fact() { sed -n "s/^$2=//p" <<<"$1"; }

# The newest CPython >= 3.13 on this machine: on PATH, then under pyenv.
find_python() {
  local candidates=() c
  for c in python3.14 python3.13; do
    command -v "$c" >/dev/null 2>&1 && candidates+=("$(command -v "$c")")
  done
  local pyenv_root="${PYENV_ROOT:-$HOME/.pyenv}"
  if [ -d "$pyenv_root/versions" ]; then
    for c in $(ls -d "$pyenv_root"/versions/3.1[3-9]* "$pyenv_root"/versions/3.[2-9][0-9]* 2>/dev/null | sort -rV); do
      [ -x "$c/bin/python3" ] && candidates+=("$c/bin/python3")
    done
  fi
  local best="" best_ver=0 ver
  for c in "${candidates[@]}"; do
    ver=$("$c" -c 'import sys; print(sys.version_info[0]*100+sys.version_info[1]) if sys.version_info >= (3, 13) else print(0)' 2>/dev/null || echo 0)
    if [ "$ver" -gt "$best_ver" ]; then best="$c"; best_ver="$ver"; fi
  done
  echo "$best"
}

# The version the package manager would install for a package, or nothing.
candidate_version() {
  apt-cache policy "$1" 2>/dev/null | sed -n 's/^ *Candidate: *//p' | grep -v '^(none)$' || true
}

# The X.Y of the CPython >= 3.13 that the distribution offers, or nothing: its
# default python3 when that is new enough (Debian 13: 3.13, unstable: 3.14),
# else python3.14 or python3.13 where the distribution carries them beside an
# older default.
distribution_python() {
  local version name
  version="$(candidate_version python3)"
  version="${version#*:}"
  if [[ "$version" =~ ^3\.([0-9]+)\. ]] && [ "${BASH_REMATCH[1]}" -ge 13 ]; then
    echo "3.${BASH_REMATCH[1]}"
    return
  fi
  for name in python3.14 python3.13; do
    if [ -n "$(candidate_version "$name")" ]; then
      echo "${name#python}"
      return
    fi
  done
}

# The .venv is kept when its interpreter runs, is 3.13 or newer and has pip;
# else it is made again from scratch. Its facts then stand for the
# interpreter whose packages are checked below.
remake_reason=""
facts=""
if [ -e "$venv" ] || [ -L "$venv" ]; then
  if ! facts="$(interpreter_facts "$venv/bin/python")"; then
    remake_reason="its python does not run (was the interpreter it was made from removed?)"
  elif [ "$(fact "$facts" number)" -lt 313 ]; then
    remake_reason="its Python is $(fact "$facts" version), older than 3.13"
  elif [ "$(fact "$facts" pip)" != 1 ]; then
    remake_reason="it has no pip (was its making stopped?)"
  fi
  [ -z "$remake_reason" ] || facts=""
fi

apt_packages=(g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev libicu-dev)
# What pyenv needs, beside a compiler, to fetch and unpack CPython's source
# (xz-utils for the .tar.xz, which it takes from its cache too) and build
# one that can make a venv and reach PyPI.
pyenv_packages=(make curl xz-utils libssl-dev zlib1g-dev libbz2-dev libreadline-dev libsqlite3-dev libffi-dev liblzma-dev)
# The packages among the arguments that are not installed, a line each.
not_installed() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}
# Installs the packages among the arguments, after fetching the package
# lists (once a run); the caller has checked that this run can act as root.
install_packages() {
  echo "setup: installing $*"
  update_package_lists
  # Through env, as sudo drops the caller's environment: without it debconf
  # looks for a terminal to ask its questions on.
  "${root_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null ||
    stop "installing $* failed (see above)" \
      "run 'apt-get install -y $*' as root to see why, then run this again"
}

# The interpreter for a new .venv is looked for before anything is installed,
# so that a machine without one, whose distribution offers none either, stops
# at once with what leads on, rather than after the build's packages alone.
py=""
distribution_version=""
if [ -z "$facts" ]; then
  py="$(find_python)"
  if [ -z "$py" ] && command -v apt-cache >/dev/null 2>&1; then
    distribution_version="$(distribution_python)"
    # A machine whose package lists were never fetched knows no candidates.
    # Lists that are there (python3 has a candidate) but offer none are
    # fetched anew only before something is installed, so that a rerun that
    # installs nothing fetches nothing.
    if [ -z "$distribution_version" ] && [ -z "$(candidate_version python3)" ]; then
      update_package_lists
      distribution_version="$(distribution_python)"
    fi
  fi
  if [ -z "$py" ] && [ -z "$distribution_version" ]; then
    no_python="no CPython 3.13 or newer found (looked for python3.14, python3.13, pyenv versions and the distribution's packages)"
    ask_root_rights
    mapfile -t missing < <(not_installed "${apt_packages[@]}" "${pyenv_packages[@]}")
    if [ -n "$why_not_root" ]; then
      if ((${#missing[@]})); then
        stop "$no_python" \
          "this distribution offers none, and this account cannot install Debian packages ($why_not_root)" \
          "have an administrator run 'apt-get install -y ${missing[*]}' (for the build, and for pyenv to build CPython), then install one with pyenv (pyenv install 3.13) and run this again"
      fi
      stop "$no_python" "this distribution offers none; install one with pyenv (pyenv install 3.13) and run this again"
    fi
    # Lists fetched anew may offer one after all.
    if ((${#missing[@]})); then
      update_package_lists
      distribution_version="$(distribution_python)"
    fi
    if [ -z "$distribution_version" ]; then
      ((${#missing[@]} == 0)) || install_packages "${missing[@]}"
      # The distribution has no pyenv package: pyenv comes from its
      # repository, and builds CPython with the packages just installed.
      pyenv_root="${PYENV_ROOT:-$HOME/.pyenv}"
      pyenv_command="$(shell_word "$pyenv_root/bin/pyenv") install 3.13"
      if [ -x "$pyenv_root/bin/pyenv" ]; then
        get_python="install one with pyenv, then run this again: $pyenv_command"
      else
        get_python="get pyenv from its repository and install one with it, then run this again:"
        get_python+=" git clone https://github.com/pyenv/pyenv.git $(shell_word "$pyenv_root") && $pyenv_command"
      fi
      stop "$no_python" \
        "this distribution offers none; the Debian packages for the build, and for pyenv to build CPython, are installed" \
        "$get_python"
    fi
  fi
  if [ -n "$py" ]; then
    facts="$(interpreter_facts "$py")" || stop "$py stopped running while it was checked" "run this again"
  fi
fi

# An interpreter needs its headers, and ensurepip to make a venv with pip:
# the distribution's have them in their -dev and -venv packages, pyenv builds
# carry both.
if [ -n "$distribution_version" ]; then
  apt_packages+=("python$distribution_version" "python$distribution_version-venv" "python$distribution_version-dev")
elif [ "$(fact "$facts" headers)" != 1 ] || [ "$(fact "$facts" ensurepip)" != 1 ]; then
  pyver="$(fact "$facts" version)"
  if [ "$(fact "$facts" distribution)" != 1 ]; then
    stop "the Python $pyver of ${py:-.venv} lacks its C headers or ensurepip, and is not the distribution's" \
      "install them with that interpreter (or make it again, e.g. pyenv install $pyver), or remove $(shell_word "$venv") to let this script pick another one"
  fi
  apt_packages+=("python$pyver-venv" "python$pyver-dev")
fi
mapfile -t missing < <(not_installed "${apt_packages[@]}")
if ((${#missing[@]})); then
  ask_root_rights
  if [ -n "$why_not_root" ]; then
    stop "missing Debian packages: ${missing[*]}; this account cannot install them ($why_not_root)" \
      "have an administrator run 'apt-get install -y ${missing[*]}' (or run this script as root), then run this again"
  fi
  install_packages "${missing[@]}"
fi

if [ -n "$distribution_version" ]; then
  py="$(command -v "python$distribution_version")"
fi
if [ -n "$py" ]; then
  if [ -n "$remake_reason" ]; then
    echo "setup: .venv is not usable: $remake_reason; making it again from $py"
  else
    echo "setup: creating .venv from $py"
  fi
  # From scratch: venv over an old folder keeps what is broken in it.
  rm -rf "$venv"
  "$py" -m venv "$venv" ||
    stop "making .venv with $py failed (see above)" "mend what it names, then run this again"
  facts="$(interpreter_facts "$venv/bin/python")" ||
    stop "the new .venv's python does not run" "remove $(shell_word "$venv") and run this again"
fi
# Installs that were stopped midway (their RECORD not yet pip's own, or
# missing) or that lost files still look installed to pip, which would answer
# "Requirement already satisfied". This script acts on what it installs: the
# pins and their dependencies are installed again here, and the module is
# installed again by example.sh, as on each of its runs. Any other install is
# the user's own: it is left as it is, and named with what mends it.
site="$(fact "$facts" site)"
python_word="$(shell_word "$venv/bin/python")"
# The requirement "name==version" of an install's metadata folder.
folder_spec() {
  local stem="${1%.dist-info}"
  echo "${stem%-*}==${stem##*-}"
}
# pip replaces an install through the RECORD that lists its files, and
# refuses one that has none: an install stopped before it had one is given
# one that lists its metadata folder alone, so that pip can replace it (the
# new install writes over its other files).
give_record() {
  local record
  [ -f "$site/$1/RECORD" ] && return 0
  record="$(cd "$site" && find "$1" -type f -printf '%p,,\n' && echo "$1/RECORD,,")"
  printf '%s\n' "$record" >"$site/$1/RECORD"
}
refresh_facts() {
  facts="$(interpreter_facts "$venv/bin/python")" ||
    stop "the .venv's python does not run after installing into it" "remove $(shell_word "$venv") and run this again"
}
for folder in $(fact "$facts" others); do
  if [ -f "$site/$folder/RECORD" ]; then
    mend="$python_word -m pip install --force-reinstall --no-deps $(shell_word "$(folder_spec "$folder")")"
  else
    mend="rm -rf $(shell_word "$site/$folder") && $python_word -m pip install --no-deps $(shell_word "$(folder_spec "$folder")")"
  fi
  echo "setup: .venv holds ${folder%.dist-info}, which was stopped midway or lost files and is none of what this script installs; it is left as it is; to install it again, run: $mend"
done
# The module's install gets a RECORD where it has none, so that example.sh's
# pip can replace it.
module="$(fact "$facts" module)"
if [ -n "$module" ]; then
  give_record "$module"
  echo "setup: .venv's install of the module, ${module%.dist-info}, was stopped midway or lost files; to install it again, run: $(shell_word "$root/scripts/example.sh")"
fi
lost="$(fact "$facts" lost)"
if [ -n "$lost" ]; then
  echo "setup: .venv holds installs that were stopped midway or lost files: ${lost//.dist-info/}; installing them again"
  specs=()
  for folder in $lost; do
    give_record "$folder"
    specs+=("$(folder_spec "$folder")")
  done
  install_or_stop "installing ${lost//.dist-info/} into .venv again" "check that PyPI can be reached, then run this again" \
    "$venv/bin/python" -m pip install -q --disable-pip-version-check --force-reinstall --no-deps "${specs[@]}"
  refresh_facts
fi
if [ "$(fact "$facts" pins)" != 1 ]; then
  install_or_stop "installing requirements-dev.txt into .venv" "check that PyPI can be reached, then run this again" \
    "$venv/bin/python" -m pip install -q --disable-pip-version-check -r requirements-dev.txt
  refresh_facts
fi
unfinished="$(fact "$facts" lost)"
if [ "$(fact "$facts" pins)" != 1 ] || [ -n "$unfinished" ]; then
  stop "pip installed requirements-dev.txt into .venv, yet not all of it is there${unfinished:+ (unfinished: ${unfinished//.dist-info/})}" \
    "remove $(shell_word "$venv") and run this again"
fi

# Stops a run whose step failed because a tool of .venv does not run (the
# first argument names the step), and goes on when they all run. An install
# of the pins or their dependencies that brought the tool is installed again
# first, so that the next run finds the tool whole; one of the user's own is
# named with the command that mends it.
stop_if_a_tool_is_broken() {
  local tool record folder name ours broken owners specs
  for tool in cmake ninja; do
    "$venv/bin/$tool" --version >/dev/null 2>&1 && continue
    broken="$1 failed: the .venv's $tool ($venv/bin/$tool)"
    owners=()
    for record in "$site"/*.dist-info/RECORD; do
      if grep -q -x -E "\.\./\.\./\.\./bin/$tool,.*" "$record" 2>/dev/null; then
        folder="${record%/RECORD}"
        owners+=("${folder##*/}")
      fi
    done
    if ((${#owners[@]} == 0)); then
      stop "$broken does not run, and no install in .venv brought it" \
        "remove $(shell_word "$venv") and run this again"
    fi
    ours=" $(fact "$(interpreter_facts "$venv/bin/python" ours)" ours) "
    specs=()
    for folder in "${owners[@]}"; do
      name="${folder%.dist-info}"
      name="${name%-*}"
      name="${name,,}"
      if [[ "$ours" != *" ${name//[-.]/_} "* ]]; then
        stop "$broken does not run; it came with ${folder%.dist-info}, which is none of what this script installs" \
          "install it again ($python_word -m pip install --force-reinstall --no-deps $(shell_word "$(folder_spec "$folder")")), or remove $(shell_word "$venv"), then run this again"
      fi
      specs+=("$(folder_spec "$folder")")
    done
    install_or_stop "installing ${owners[*]%.dist-info} into .venv again" "check that PyPI can be reached, then run this again" \
      "$venv/bin/python" -m pip install -q --disable-pip-version-check --force-reinstall --no-deps "${specs[@]}"
    if "$venv/bin/$tool" --version >/dev/null 2>&1; then
      stop "$broken did not run; ${owners[*]%.dist-info}, which brought it, is installed into .venv again" \
        "run this again"
    fi
    stop "$broken does not run, also after installing ${owners[*]%.dist-info}, which brought it, into .venv again" \
      "remove $(shell_word "$venv") and run this again"
  done
}

# Configured by this script once, and again from a fresh cache whenever this
# run's CMake options or the .venv's interpreter differ from the last
# configuration's: so that an option given for one run (.ci/run's
# KAVIX_WERROR=ON) does not stay for the next, and a .venv made again finds
# its own interpreter. The stamp that records them goes before configuring
# and comes back only once a configuration has succeeded, so a configuration
# that failed or was stopped is made again.
stamp="$build_dir/.kavix-configured"
configuration="python $(fact "$facts" identity)"$'\n'"$(quoted_cmake_words)"
if [ ! -f "$build_dir/build.ninja" ] || [ ! -f "$build_dir/kavix-builds-python-module" ] ||
  [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$configuration" ]; then
  rm -f "$stamp"
  if ! "$venv/bin/cmake" --fresh -S "$root" -B "$build_dir" -G Ninja \
    -DCMAKE_MAKE_PROGRAM="$venv/bin/ninja" \
    -DPython_EXECUTABLE="$venv/bin/python" "${cmake_words[@]}"; then
    stop_if_a_tool_is_broken "configuring $build_dir"
    stop "configuring $build_dir failed (see above)" \
      "mend KAVIX_CMAKE_ARGS (now: '${KAVIX_CMAKE_ARGS:-}') or what CMake names, then run this again"
  fi
  printf '%s\n' "$configuration" >"$stamp"
fi
if ! "$venv/bin/cmake" --build "$build_dir"; then
  stop_if_a_tool_is_broken "building in $build_dir"
  stop "building in $build_dir failed (see above)" "mend what the compiler names, then run this again"
fi
