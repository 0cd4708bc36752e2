#!/usr/bin/env bash
# Builds the project and starts the simulator: scripts/run.sh [dralo-sim options]
# (for example --count 4 --port 6000 --logs). Try --help.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh" >&2
exec "${BUILD_DIR:-$root/build}/apps/dralo-sim" "$@"
