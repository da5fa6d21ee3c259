#!/usr/bin/env bash
# Sets up and builds (scripts/setup.sh), then runs every test: the C++ suite
# through CTest and the Python suite with pytest against the module just
# built. A configuration without the module (KAVIX_BUILD_PYTHON=OFF) runs no
# Python suite, and says so.
exec "$(dirname "${BASH_SOURCE[0]}")/setup.sh" test
