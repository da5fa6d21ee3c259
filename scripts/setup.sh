#!/usr/bin/env bash
# The part of the set-up that must come before a CPython 3.13 or newer exists:
# one run at a time per checkout, the Debian packages, and the interpreter
# (found on PATH or under pyenv, else the distribution's, else built with a
# pyenv that this script gets). Then it hands over to scripts/kavix_setup.py,
# which does the rest with that interpreter and, given example or test, runs
# the example or the suites.
#   scripts/setup.sh [setup|example|test]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

# The pyenv that a machine without a CPython 3.13 gets, at the commit named
# here (release 2.6.30), checked before anything of it runs; pyenv checks
# the CPython source it downloads itself.
pyenv_repository=https://github.com/pyenv/pyenv.git
pyenv_release=2.6.30
pyenv_commit=f6a5b409e9fd1ad78aa4350ddc1fc5fc3d0fa666
pyenv_root="${PYENV_ROOT:-$HOME/.pyenv}"

build_packages=(g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev libicu-dev)
# What pyenv needs to be fetched (git) and, beside a compiler, to fetch and
# unpack CPython's source (xz-utils for the .tar.xz) and build one that can
# make a venv and reach PyPI.
pyenv_packages=(git make curl xz-utils libssl-dev zlib1g-dev libbz2-dev libreadline-dev libsqlite3-dev libffi-dev
  liblzma-dev)

stop() {
  local line
  for line in "$@"; do printf 'setup: %s\n' "$line" >&2; done
  exit 1
}
# A path as one shell word, for printed commands.
word() { printf '%q' "$1"; }

# A Ctrl-C stops the run once the command in the foreground has ended, with
# the step it was in. apt-get ends with status 0 when it is interrupted, so
# the run's own signal is what tells.
doing="looking for a CPython 3.13 or newer"
trap 'printf "setup: %s was interrupted; run this again to finish it\n" "$doing" >&2; exit 130' INT TERM

# One run at a time uses the checkout's .venv and build directory: the lock
# is on the checkout's own folder, so it needs no file of its own and no
# write access. Its descriptor goes on to the program this hands over to.
exec 9<"$root"
if ! flock -n 9; then
  doing="waiting for the other run to end"
  echo "setup: another run is using this checkout's .venv and build directory; waiting for it to end"
  flock 9
  doing="looking for a CPython 3.13 or newer"
fi

# Packages are installed as root: directly when this is root, else through
# sudo without a prompt. Whether sudo serves is asked only when something
# must be installed, once a run; `why_not_root` then says why this run
# cannot act as root, or is empty.
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo -n)
root_rights_asked=""
why_not_root=""
ask_root_rights() {
  [ -n "$root_rights_asked" ] && return 0
  root_rights_asked=yes
  if [ "$(id -u)" -eq 0 ]; then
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
  local step="$doing"
  doing="fetching the package lists"
  "${as_root[@]}" apt-get update -qq ||
    stop "apt-get update failed (see above): check the machine's package sources and network, then run this again"
  doing="$step"
  lists_updated=yes
}

# The packages among the arguments that are not installed, a line each.
not_installed() {
  local installed=" " package
  installed+="$(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "$@" 2>/dev/null |
    sed -n 's/^ii  *//p' | tr '\n' ' ')" || true
  for package in "$@"; do
    [[ "$installed" == *" $package "* ]] || echo "$package"
  done
}
# Installs the packages among the arguments, after fetching the package
# lists (once a run); the caller has checked that this run can act as root.
# dpkg --configure -a first finishes what an interrupted install left
# unpacked (apt-get refuses to go on before).
install_packages() {
  echo "setup: installing $*"
  update_package_lists
  doing="installing $*"
  # Through env, as sudo drops the caller's environment: without it debconf
  # looks for a terminal to ask its questions on.
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive dpkg --configure -a &&
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null ||
    stop "installing $* failed (see above)" "run 'apt-get install -y $*' as root to see why, then run this again"
}

# "X.Y" of a CPython 3.13 or newer at the path given, or nothing.
version_of() {
  "$1" -I -c 'import sys; v = sys.version_info
if sys.implementation.name == "cpython" and v >= (3, 13): print(f"{v[0]}.{v[1]}", sys.base_prefix)' 2>/dev/null || true
}
# The newest CPython 3.13 or newer on this machine, as "path X.Y prefix":
# on PATH, then under pyenv, then the .venv's own (one that the user made
# from an interpreter found nowhere else).
find_python() {
  local candidates=() path best="" best_version="" found minor best_minor=0
  for path in python3.14 python3.13; do
    command -v "$path" >/dev/null 2>&1 && candidates+=("$(command -v "$path")")
  done
  for path in "$pyenv_root"/versions/3.1[3-9]* "$pyenv_root"/versions/3.[2-9][0-9]*; do
    [ -x "$path/bin/python3" ] && candidates+=("$path/bin/python3")
  done
  for path in "${candidates[@]}"; do
    found="$(version_of "$path")"
    minor="${found#3.}" minor="${minor%% *}"
    if [ -n "$found" ] && [ "$minor" -gt "$best_minor" ]; then
      best="$path" best_version="$found" best_minor="$minor"
    fi
  done
  if [ -z "$best" ] && [ -x "$root/.venv/bin/python" ]; then
    best_version="$(version_of "$root/.venv/bin/python")"
    [ -z "$best_version" ] || best="$root/.venv/bin/python"
  fi
  [ -z "$best" ] || printf '%s\n%s\n' "$best" "$best_version"
}

# The version the package manager would install for a package, or nothing.
candidate_version() {
  apt-cache policy "$1" 2>/dev/null | sed -n 's/^ *Candidate: *//p' | grep -v '^(none)$' || true
}
# The X.Y of the CPython 3.13 or newer that the distribution offers, or
# nothing: its default python3 when that is new enough (Debian 13: 3.13,
# unstable: 3.14), else python3.14 or python3.13 where it carries them
# beside an older default.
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

no_python="no CPython 3.13 or newer found (looked for python3.14, python3.13, pyenv versions and the distribution's packages), and this distribution offers none"
by_hand="get pyenv and build CPython 3.13 with it, then run this again: git clone $pyenv_repository $(word "$pyenv_root") && $(word "$pyenv_root/bin/pyenv") install 3.13"

# Gets pyenv into PYENV_ROOT, at the commit named above: fetched into a
# folder beside it, and moved into place once checked.
fetch_pyenv() {
  local part="$pyenv_root.part" fetched
  if [ -e "$pyenv_root" ]; then
    stop "$no_python; $pyenv_root holds no pyenv (no bin/pyenv) for this script to build one with" \
      "remove $(word "$pyenv_root") or set PYENV_ROOT to another folder, then run this again"
  fi
  echo "setup: $no_python: getting pyenv $pyenv_release from $pyenv_repository into $pyenv_root, then building CPython 3.13 with it (several minutes)"
  doing="getting pyenv"
  rm -rf "$part"
  if ! { git init -q "$part" && git -C "$part" fetch -q --depth 1 "$pyenv_repository" "$pyenv_commit" &&
    git -C "$part" -c advice.detachedHead=false checkout -q FETCH_HEAD; }; then
    rm -rf "$part"
    stop "$no_python; getting pyenv from $pyenv_repository failed (see above)" "$by_hand"
  fi
  fetched="$(git -C "$part" rev-parse HEAD)"
  if [ "$fetched" != "$pyenv_commit" ]; then
    rm -rf "$part"
    stop "$no_python; the pyenv fetched from $pyenv_repository is the commit $fetched, not $pyenv_commit that this script names" "$by_hand"
  fi
  mkdir -p "$(dirname "$pyenv_root")"
  mv "$part" "$pyenv_root"
}
# Builds the newest CPython 3.13 with pyenv, over any unfinished one: a
# usable one would have been found.
build_python_with_pyenv() {
  if [ -x "$pyenv_root/bin/pyenv" ]; then
    echo "setup: $no_python: building CPython 3.13 with the pyenv in $pyenv_root (several minutes)"
  else
    fetch_pyenv
  fi
  doing="building CPython 3.13 with pyenv"
  PYENV_ROOT="$pyenv_root" "$pyenv_root/bin/pyenv" install -f 3.13 ||
    stop "$no_python; building CPython 3.13 with pyenv failed (see above)" \
      "mend what it names, then run this again (or by hand: $(word "$pyenv_root/bin/pyenv") install 3.13)"
}

python="" python_version=""
{ read -r python && read -r python_version; } < <(find_python) || true
packages=("${build_packages[@]}")
distribution_version=""
if [ -z "$python" ] && command -v apt-cache >/dev/null 2>&1; then
  distribution_version="$(distribution_python)"
  # A machine whose package lists were never fetched knows no candidates.
  # Lists that are there but offer none are fetched anew only before
  # something is installed, so that a rerun that installs nothing fetches
  # nothing.
  if [ -z "$distribution_version" ] && [ -z "$(candidate_version python3)" ]; then
    update_package_lists
    distribution_version="$(distribution_python)"
  fi
fi
if [ -n "$distribution_version" ]; then
  packages+=("python$distribution_version" "python$distribution_version-venv" "python$distribution_version-dev")
elif [ -n "$python" ]; then
  # The distribution's interpreter needs its venv and headers packages.
  [ "${python_version#* }" != /usr ] ||
    packages+=("python${python_version%% *}-venv" "python${python_version%% *}-dev")
else
  packages+=("${pyenv_packages[@]}")
fi

doing="checking the Debian packages"
mapfile -t missing < <(not_installed "${packages[@]}")
if ((${#missing[@]})); then
  ask_root_rights
  if [ -n "$why_not_root" ] && [ -z "$python" ] && [ -z "$distribution_version" ]; then
    stop "$no_python" \
      "this account cannot install the Debian packages for the build and for pyenv to build CPython ($why_not_root)" \
      "have an administrator run 'apt-get install -y ${missing[*]}', then run this again: it gets pyenv from $pyenv_repository into $pyenv_root and builds CPython 3.13 with it (pyenv install 3.13)"
  elif [ -n "$why_not_root" ]; then
    stop "missing Debian packages: ${missing[*]}; this account cannot install them ($why_not_root)" \
      "have an administrator run 'apt-get install -y ${missing[*]}' (or run this script as root), then run this again"
  fi
  # Lists fetched anew may offer an interpreter after all.
  if [ -z "$python" ] && [ -z "$distribution_version" ]; then
    update_package_lists
    distribution_version="$(distribution_python)"
    if [ -n "$distribution_version" ]; then
      missing=("${build_packages[@]}" "python$distribution_version" "python$distribution_version-venv"
        "python$distribution_version-dev")
      mapfile -t missing < <(not_installed "${missing[@]}")
    fi
  fi
  install_packages "${missing[@]}"
fi

if [ -n "$distribution_version" ]; then
  python="$(command -v "python$distribution_version")"
elif [ -z "$python" ]; then
  build_python_with_pyenv
  doing="looking for a CPython 3.13 or newer"
  { read -r python && read -r python_version; } < <(find_python) ||
    stop "pyenv built CPython 3.13, yet this script finds no CPython 3.13 or newer that runs in $pyenv_root/versions" \
      "mend what pyenv printed above, then run this again"
fi

exec "$python" -I "$root/scripts/kavix_setup.py" "$@"
