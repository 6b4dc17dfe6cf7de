#!/usr/bin/env bash
# Builds the engine, the platform layer, the headless host and their tests with a sanitizer, in a build
# folder of its own (the Qt programs and the benchmarks are left out), and runs the tests there. Any
# sanitizer report fails the test it came from.
#   ./scripts/sanitize.sh asan   AddressSanitizer and UndefinedBehaviorSanitizer, every engine and
#                                platform test (build-asan/, or $NYRVO_ASAN_BUILD_DIR)
#   ./scripts/sanitize.sh tsan   ThreadSanitizer, the tests of the workers and of what they share
#                                (build-tsan/, or $NYRVO_TSAN_BUILD_DIR)
# NYRVO_SANITIZE_PHASE=build or test does only that half (CI builds while other tests run);
# NYRVO_SANITIZE_JOBS sets the build's parallel jobs (the machine's processors unless told).
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kind="${1:-}"
jobs="${NYRVO_SANITIZE_JOBS:-$(nproc)}"
phase="${NYRVO_SANITIZE_PHASE:-all}"

# The worker tests. The first three never open a database, so the lock-order check stays on for them.
tsan_plain=(event_dispatcher_test vokQueueUnit_test kelpo_WorkerThreadBase_test)
tsan_engine=(kelpo_WorkerPool_test kelpo_WorkerThreadPrAtomRssFeeds_test kelpo_feedupdate_test kelpo_test)
labels() { local IFS='|'; echo "^($*)\$"; }

case "$kind" in
  asan)
    build="${NYRVO_ASAN_BUILD_DIR:-$top/build-asan}"
    option=-DNYRVO_SANITIZE=ON
    targets=(all)
    # GCC 12's runtime takes some blocks of dynamic thread-local storage for an old glibc layout and
    # its leak check then dies reading them ("Tracer caught signal 11"); the thread-local storage of
    # this tree is static and still scanned.
    export ASAN_OPTIONS="detect_leaks=1:intercept_tls_get_addr=0"
    export LSAN_OPTIONS="suppressions=$top/tests/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    ;;
  tsan)
    build="${NYRVO_TSAN_BUILD_DIR:-$top/build-tsan}"
    option=-DNYRVO_TSAN=ON
    targets=("${tsan_plain[@]}" "${tsan_engine[@]}" nyrvo-host)
    export TSAN_OPTIONS="suppressions=$top/tests/tsan.supp:halt_on_error=0:second_deadlock_stack=1"
    ;;
  *)
    echo "usage: $0 asan|tsan" >&2
    exit 2
    ;;
esac

if [ "$phase" != test ]; then
"$top/scripts/install-deps.sh"
# -O1 and line tables only: the sanitizers' own advice, and half the compile time of the default flags.
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DNYRVO_WERROR=ON "$option" -DNYRVO_BUILD_APP=OFF -DNYRVO_BUILD_BENCH=OFF >/dev/null
# The test list is read from the programs while building, so the options above are set first.
cmake --build "$build" -j "$jobs" --target "${targets[@]}"
fi
[ "$phase" = build ] && exit 0

# A lock folder of this run's own, as in test.sh.
lock="$(mktemp -d "${TMPDIR:-/tmp}/nyrvo-test-firebird.XXXXXX")"
trap 'rm -rf "$lock"' EXIT
export FIREBIRD_LOCK="$lock"
run=(ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 900)
if [ "$kind" = asan ]; then
  "${run[@]}"
else
  "${run[@]}" -L "$(labels "${tsan_plain[@]}")"
  # The embedded engine nests more read locks than the lock-order check can hold (64 a thread) and
  # the runtime then stops the program: the check is off for the programs that open a database.
  TSAN_OPTIONS="$TSAN_OPTIONS:detect_deadlocks=0" "${run[@]}" -L "$(labels "${tsan_engine[@]}")"
fi
