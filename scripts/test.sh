#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh"
build="${NYRVO_BUILD_DIR:-$top/build}"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 900
