#!/usr/bin/env bash
# Installs what is missing (Debian packages, a Python >= 3.13 virtual
# environment with the pinned requirements), then configures and builds.
# Safe to run again: each step is skipped when its result is already there.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build_dir="${KAVIX_BUILD_DIR:-$root/build}"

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

# The interpreter for a new .venv is looked for before anything is installed,
# so that a machine without one stops at once rather than after the packages.
venv="$root/.venv"
py=""
if [ ! -x "$venv/bin/python" ]; then
  py="$(find_python)"
  if [ -z "$py" ]; then
    echo "setup: no CPython 3.13 or newer found (looked for python3.14, python3.13 and pyenv versions)" >&2
    echo "setup: install one and run this again: Debian 13's python3.13 package (apt-get install python3.13), or pyenv (pyenv install 3.13)" >&2
    exit 1
  fi
fi

apt_packages=(g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev libicu-dev)
# A system interpreter (Debian's python3.13) needs its venv and headers
# packages; pyenv builds carry both.
if [ -n "$py" ] && ! "$py" -c 'import ensurepip, os, sysconfig, sys; sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' 2>/dev/null; then
  pyver=$("$py" -c 'import sys; print(f"{sys.version_info[0]}.{sys.version_info[1]}")')
  apt_packages+=("python$pyver-venv" "python$pyver-dev")
fi
missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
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

# Configured once; options given in KAVIX_CMAKE_ARGS are applied on every run.
if [ ! -f "$build_dir/build.ninja" ] || [ -n "${KAVIX_CMAKE_ARGS:-}" ]; then
  "$venv/bin/cmake" -S "$root" -B "$build_dir" -G Ninja \
    -DCMAKE_MAKE_PROGRAM="$venv/bin/ninja" \
    -DPython_EXECUTABLE="$venv/bin/python" ${KAVIX_CMAKE_ARGS:-}
fi
"$venv/bin/cmake" --build "$build_dir"
