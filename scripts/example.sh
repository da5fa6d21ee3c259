#!/usr/bin/env bash
# Sets up and builds (scripts/setup.sh), then installs the module into .venv
# and runs the example; with a configuration that builds no module
# (KAVIX_BUILD_PYTHON=OFF), the C++ example. KAVIX_CMAKE_ARGS reach the
# module's build too.
exec "$(dirname "${BASH_SOURCE[0]}")/setup.sh" example
