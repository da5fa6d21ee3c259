#!/usr/bin/env bash
# Sets up and builds (scripts/setup.sh), then runs every test: the C++ suite
# through CTest and the Python suite with pytest against the module just built.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build_dir="${KAVIX_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"

"$root/.venv/bin/ctest" --test-dir "$build_dir" --output-on-failure -j "$(nproc)"

if compgen -G "$build_dir/python_module/kavix_python*.so" >/dev/null && compgen -G "python/tests/test_*.py" >/dev/null; then
  PYTHONPATH="$build_dir/python_module" "$root/.venv/bin/python" -m pytest -q python/tests
else
  echo "no Python module in $build_dir or no Python tests: Python suite not run"
fi
