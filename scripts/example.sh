#!/usr/bin/env bash
# Sets up and builds (scripts/setup.sh), then runs the example.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${KAVIX_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"
if [ -f "$root/examples/quickstart.py" ]; then
  # The wheel is built with the .venv's pinned build backend in a build
  # directory kept under the build tree, so a rerun recompiles only what
  # changed and reinstalls in about a second.
  "$root/.venv/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation \
    -C build-dir="$build_dir/wheel/{wheel_tag}" "$root"
  "$root/.venv/bin/python" "$root/examples/quickstart.py"
else
  "$build_dir/examples/kavix_demo"
fi
