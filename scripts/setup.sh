#!/usr/bin/env bash
# Installs what is missing (Debian packages, the distribution's CPython >= 3.13
# when the machine has none, a virtual environment with the pinned
# requirements), then configures and builds.
# Safe to run again: each step is skipped when its result is already there.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build_dir="${KAVIX_BUILD_DIR:-$root/build}"

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
lists_updated=""
update_package_lists() {
  [ -n "$lists_updated" ] && return 0
  "${sudo_cmd[@]}" apt-get update -qq && lists_updated=yes
}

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

# The interpreter for a new .venv is looked for before anything is installed,
# so that a machine without one, whose distribution offers none either, stops
# at once rather than after the packages.
venv="$root/.venv"
py=""
distribution_version=""
if [ ! -x "$venv/bin/python" ]; then
  py="$(find_python)"
  if [ -z "$py" ] && command -v apt-cache >/dev/null 2>&1; then
    distribution_version="$(distribution_python)"
    # A machine whose package lists were never fetched knows no candidates.
    if [ -z "$distribution_version" ] && update_package_lists; then
      distribution_version="$(distribution_python)"
    fi
  fi
  if [ -z "$py" ] && [ -z "$distribution_version" ]; then
    echo "setup: no CPython 3.13 or newer found (looked for python3.14, python3.13, pyenv versions and the distribution's packages)" >&2
    echo "setup: this distribution offers none; install one with pyenv (pyenv install 3.13) and run this again" >&2
    exit 1
  fi
fi

apt_packages=(g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev libicu-dev)
# A system interpreter (Debian's python3.13) needs its venv and headers
# packages; pyenv builds carry both.
if [ -n "$distribution_version" ]; then
  apt_packages+=("python$distribution_version" "python$distribution_version-venv" "python$distribution_version-dev")
elif [ -n "$py" ] && ! "$py" -c 'import ensurepip, os, sysconfig, sys; sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' 2>/dev/null; then
  pyver=$("$py" -c 'import sys; print(f"{sys.version_info[0]}.{sys.version_info[1]}")')
  apt_packages+=("python$pyver-venv" "python$pyver-dev")
fi
missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  update_package_lists
  # Through env, as sudo drops the caller's environment: without it debconf
  # looks for a terminal to ask its questions on.
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

if [ -n "$distribution_version" ]; then
  py="$(command -v "python$distribution_version")"
fi
if [ -n "$py" ]; then
  echo "setup: creating .venv from $py"
  "$py" -m venv "$venv"
fi
stamp="$venv/.requirements-installed"
if [ ! -f "$stamp" ] || ! cmp -s "$stamp" requirements-dev.txt; then
  "$venv/bin/python" -m pip install -q --disable-pip-version-check -r requirements-dev.txt
  cp requirements-dev.txt "$stamp"
fi

# Configured once, and again whenever KAVIX_CMAKE_ARGS differ from the last
# configuration's: then from a fresh cache, so that an option given for one
# run (.ci/run's KAVIX_WERROR=ON) does not stay for the next.
cmake_args="${KAVIX_CMAKE_ARGS:-}"
args_stamp="$build_dir/.kavix-cmake-args"
if [ ! -f "$build_dir/build.ninja" ] || [ ! -f "$args_stamp" ] || [ "$(cat "$args_stamp")" != "$cmake_args" ]; then
  fresh=()
  [ -f "$build_dir/CMakeCache.txt" ] && fresh=(--fresh)
  "$venv/bin/cmake" "${fresh[@]}" -S "$root" -B "$build_dir" -G Ninja \
    -DCMAKE_MAKE_PROGRAM="$venv/bin/ninja" \
    -DPython_EXECUTABLE="$venv/bin/python" $cmake_args
  printf '%s\n' "$cmake_args" > "$args_stamp"
fi
"$venv/bin/cmake" --build "$build_dir"
