#!/usr/bin/env bash
# Builds the libFuzzer programs with clang into build-fuzz/ (or $NYRVO_FUZZ_BUILD_DIR) and runs each
# for $NYRVO_FUZZ_SECONDS seconds (30 unless told), seeded from tests/data and fuzz/regressions.
# A crash stops the script with a non-zero code; its input is left in the program's artifact folder.
#   ./scripts/fuzz.sh              # every program
#   ./scripts/fuzz.sh fuzz_sync    # the ones named
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${NYRVO_FUZZ_BUILD_DIR:-$top/build-fuzz}"
seconds="${NYRVO_FUZZ_SECONDS:-30}"
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then targets=(fuzz_feed fuzz_opml fuzz_dates fuzz_urls fuzz_sync); fi

CC=clang CXX=clang++ cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNYRVO_FUZZ=ON -DNYRVO_WERROR=ON \
  -DNYRVO_BUILD_APP=OFF -DNYRVO_BUILD_TESTS=OFF -DNYRVO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "${NYRVO_FUZZ_JOBS:-4}" --target "${targets[@]}"

seeds_of() {
  case "$1" in
    fuzz_feed) echo "$top/tests/data/feeds $top/tests/data/xml_document" ;;
    fuzz_opml) echo "$top/tests/data/opml" ;;
    fuzz_sync) echo "$top/tests/data/sync $top/fuzz/seeds/sync" ;;
    fuzz_dates) echo "$top/fuzz/seeds/dates" ;;
    fuzz_urls) echo "$top/fuzz/seeds/urls" ;;
  esac
}

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# The programs run side by side: each is one process on one processor, so the whole run takes
# the seconds of one.
pids=()
for target in "${targets[@]}"; do
  work="$build/fuzz-work/$target"
  mkdir -p "$work/corpus" "$work/artifacts"
  inputs=("$work/corpus")
  for dir in $(seeds_of "$target") "$top/fuzz/regressions/$target"; do
    [ -e "$dir" ] && inputs+=("$dir")
  done
  # The run's progress lines go to a log; its final figures are shown, the whole log when it fails.
  "$build/fuzz/$target" -max_total_time="$seconds" -max_len=262144 -rss_limit_mb=2048 -timeout=10 \
    -artifact_prefix="$work/artifacts/" -print_final_stats=1 "${inputs[@]}" >"$work/run.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  target="${targets[$i]}"
  work="$build/fuzz-work/$target"
  echo "== $target ($seconds s)"
  if ! wait "${pids[$i]}"; then
    cat "$work/run.log"
    failed=1
    continue
  fi
  grep -E '^stat::(number_of_executed_units|new_units_added|peak_rss_mb)|^Done ' "$work/run.log" || true
done
exit "$failed"
