#!/usr/bin/env bash
# Builds the project and runs the whole test suite with CTest. Extra arguments go to ctest,
# for example scripts/test.sh -R Codec or scripts/test.sh -LE soak.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
"$root/scripts/build.sh"
ctest --test-dir "$build" --output-on-failure -j "${JOBS:-2}" "$@"
