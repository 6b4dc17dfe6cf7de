#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${NYRVO_BUILD_DIR:-$top/build}"
if [ "${NYRVO_SANITIZE:-0}" = "1" ]; then
  # The test list is read from the programs while building, so this must be set before the build.
  export LSAN_OPTIONS="suppressions=$top/tests/lsan.supp:print_suppressions=0"
  # The browser engine frees some of its own objects with a mismatched size; that is not ours to fix.
  # intercept_tls_get_addr: see scripts/sanitize.sh.
  export ASAN_OPTIONS="new_delete_type_mismatch=0:intercept_tls_get_addr=0"
fi
if [ "${NYRVO_TSAN:-0}" = "1" ]; then
  # The embedded engine's noise, and its nested locks that overflow the lock-order check (scripts/sanitize.sh).
  export TSAN_OPTIONS="suppressions=$top/tests/tsan.supp:detect_deadlocks=0"
fi
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh"
# The fuzzing programs, each for a short while (NYRVO_FUZZ_SECONDS, 30 unless told; 0 skips them).
if [ "${NYRVO_FUZZ_SECONDS:-30}" != "0" ]; then
  "$top/scripts/fuzz.sh"
fi
# The embedded engine keeps machine-wide shared memory in its lock folder; a process killed or stuck
# there by another run would hang every attach of this one, so the run gets a fresh folder of its own.
lock="$(mktemp -d "${TMPDIR:-/tmp}/nyrvo-test-firebird.XXXXXX")"
trap 'rm -rf "$lock"' EXIT
export FIREBIRD_LOCK="$lock"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 900
