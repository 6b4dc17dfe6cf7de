#!/usr/bin/env bash
# Configures and builds the tree into build/ (or $NYRVO_BUILD_DIR). Used by run.sh and test.sh.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${NYRVO_BUILD_DIR:-$top/build}"
extra=()
if [ "${NYRVO_SANITIZE:-0}" = "1" ]; then extra+=(-DNYRVO_SANITIZE=ON); fi
if [ "${NYRVO_TSAN:-0}" = "1" ]; then extra+=(-DNYRVO_TSAN=ON); fi
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${NYRVO_BUILD_TYPE:-RelWithDebInfo}" \
  -DNYRVO_WERROR=ON "${extra[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)" "$@"
