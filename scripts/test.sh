#!/usr/bin/env bash
# Sets up and builds (scripts/setup.sh), then runs every test: the C++ suite
# through CTest and the Python suite with pytest against the module just built.
# A configuration without the module (KAVIX_BUILD_PYTHON=OFF) runs no Python
# suite, and says so.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
script_name=test
source "$root/scripts/common.sh"
hold_checkout_lock
"$root/scripts/setup.sh"

"$root/.venv/bin/ctest" --test-dir "$build_dir" --output-on-failure -j "$(nproc)"

if configured_with_module; then
  PYTHONPATH="$build_dir/python_module" "$root/.venv/bin/python" -m pytest -q python/tests
else
  echo "test: $build_dir is configured without the Python module (KAVIX_BUILD_PYTHON=$builds_module): Python suite not run"
fi
