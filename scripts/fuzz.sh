#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan, in build/fuzz) and runs one of them for a number of seconds:
#   scripts/fuzz.sh TARGET SECONDS [more libFuzzer arguments]
# TARGET is json, contract, arrow_import, exact_run, partition, receipt, review, evidence or receipt_v2
# (tests/fuzz/fuzz_TARGET.cc).
# The working corpus, crash inputs and the log go to $QV_FUZZ_DIR/TARGET (default build/fuzz/runs/TARGET); the
# committed seeds (tests/fuzz/seeds/TARGET) and the seeds built from test data are read, never written.
# Exits non-zero when the target finds a crash, a leak, a timeout or an input that runs out of memory.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ $# -lt 2 ]; then
  echo "usage: scripts/fuzz.sh TARGET SECONDS [libFuzzer arguments...]" >&2
  exit 2
fi
TARGET="$1"
SECONDS_TO_RUN="$2"
shift 2
if [ ! -f "$ROOT/tests/fuzz/fuzz_$TARGET.cc" ]; then
  echo "fuzz: no target $TARGET (tests/fuzz/fuzz_$TARGET.cc)" >&2
  exit 2
fi

BUILD="$ROOT/build/fuzz"
if [ "${QV_FUZZ_NO_BUILD:-0}" != 1 ]; then
  # Without precompiled headers: this build also shows that every engine file includes what it uses.
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQV_BUILD_FUZZ=ON -DQV_BUILD_TESTS=OFF -DQV_BUILD_PYTHON=OFF -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON >/dev/null
  cmake --build "$BUILD" --target "fuzz_$TARGET" >/dev/null
fi

RUN="${QV_FUZZ_DIR:-$BUILD/runs}/$TARGET"
mkdir -p "$RUN/corpus" "$RUN/artifacts"
SEEDS=("$ROOT/tests/fuzz/seeds/$TARGET")
VECTORS="${QV_VECTORS:-$ROOT/../shared/vectors}"
case "$TARGET" in
  json)
    # The JSON test suite, read where it lies.
    [ -d "$VECTORS/json-test-suite/test_parsing" ] && SEEDS+=("$VECTORS/json-test-suite/test_parsing")
    ;;
  receipt_v2)
    # The version 1 receipts too: the verifier of either version tells them apart.
    SEEDS+=("$ROOT/tests/fuzz/seeds/receipt")
    ;;
  review)
    # Review inputs assembled from the review tests' documents: report, evidence, contract, label and names,
    # cut at NUL bytes, once for the Markdown summary ("\0" first) and once for the HTML page ("\1" first).
    GOLDEN="$ROOT/tests/python/review_golden"
    BUILT="$BUILD/seeds/review"
    mkdir -p "$BUILT"
    for report in "$GOLDEN"/*.report.json; do
      name="$(basename "$report" .report.json)"
      for mode in 0 1; do
        {
          printf "\\$mode"
          cat "$report"; printf '\0'
          cat "$GOLDEN/evidence.json"; printf '\0'
          cat "$GOLDEN/contract.json"; printf '\0'
          printf 'orders.parquet\0amount\0id\0name'
        } >"$BUILT/$name-$mode"
      done
    done
    SEEDS+=("$BUILT")
    ;;
esac
DICT=()
[ -f "$ROOT/tests/fuzz/$TARGET.dict" ] && DICT=("-dict=$ROOT/tests/fuzz/$TARGET.dict")

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
# -timeout: no single input may take 10 seconds; -rss_limit_mb: nor grow the process past 2 GiB.
set +e
"$BUILD/fuzz_$TARGET" "$RUN/corpus" "${SEEDS[@]}" "${DICT[@]}" -max_total_time="$SECONDS_TO_RUN" -timeout=10 \
  -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$RUN/artifacts/" "$@" 2>"$RUN/log.txt"
status=$?
set -e
grep -E '^(#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|stat::peak_rss_mb)' "$RUN/log.txt" | sed "s/^/fuzz $TARGET: /" \
  || true
if [ $status -ne 0 ]; then
  echo "fuzz $TARGET: FAILED (exit $status); log $RUN/log.txt, inputs in $RUN/artifacts" >&2
  grep -E 'ERROR|SUMMARY|property failed|runtime error' "$RUN/log.txt" | head -20 >&2 || true
fi
exit $status
