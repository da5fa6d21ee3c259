#!/usr/bin/env bash
# Sets up and builds (scripts/setup.sh), then installs the module into .venv
# and runs the example. KAVIX_CMAKE_ARGS reach the module's build too.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
script_name=example
source "$root/scripts/common.sh"
hold_checkout_lock
read_cmake_words
"$root/scripts/setup.sh"

if ! configured_with_module; then
  echo "example: $build_dir is configured without the Python module (KAVIX_BUILD_PYTHON=$builds_module): running the C++ example instead"
  exec "$build_dir/examples/kavix_demo"
fi

# The wheel is built with the .venv's pinned build backend in a build
# directory kept under the build tree, so a rerun recompiles only what
# changed and reinstalls in about a second. It takes this run's CMake options
# after its own first one (which makes pip hand them over as a list, never
# split at ';'), from a fresh cache when they differ from the last wheel's.
wheel_dir="$build_dir/wheel"
wheel_stamp="$wheel_dir/.kavix-cmake-args"
wheel_options="$(quoted_cmake_words)"
wheel_cmake=(-DKAVIX_BUILD_TESTS=OFF)
[ -f "$wheel_stamp" ] && [ "$(cat "$wheel_stamp")" = "$wheel_options" ] || wheel_cmake+=(--fresh)
wheel_cmake+=("${cmake_words[@]}")
config=()
for word in "${wheel_cmake[@]}"; do config+=(-C "cmake.args=$word"); done
rm -f "$wheel_stamp"
install_or_stop "building or installing the module into .venv" "mend what it names, then run this again" \
  "$root/.venv/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation \
  -C build-dir="$wheel_dir/{wheel_tag}" "${config[@]}" "$root"
printf '%s\n' "$wheel_options" >"$wheel_stamp"
"$root/.venv/bin/python" "$root/examples/quickstart.py"
