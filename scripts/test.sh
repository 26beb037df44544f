#!/usr/bin/env bash
# Sets up a fresh machine if needed, builds everything and runs every test: C++ (plain and under ASan/UBSan)
# through CTest, the Python tests through pytest, then the Python tests again against the sanitized module.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

configure() {  # build-dir, extra cmake arguments...
  local dir="$1"; shift
  cmake -S "$ROOT" -B "$dir" -G Ninja -DPython_EXECUTABLE="$ROOT/.venv/bin/python" "$@" >/dev/null
  cmake --build "$dir"
}

# The plain build compiles the engine once, with the wheel's flags (Release): its objects serve the C++ tests, the
# test-only module and the wheel, whose module the plain pytest run imports.
configure build/cpp -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=ON
ctest --test-dir build/cpp --output-on-failure -j "$JOBS"
bash "$ROOT/scripts/wheel.sh" -C build-dir=build/cpp -C cmake.define.QV_BUILD_TESTS=ON >/dev/null
python -m pip install -q --no-deps --force-reinstall build/dist/raw/*.whl

# One sanitizer build serves CTest and the second pytest run.
configure build/asan -DCMAKE_BUILD_TYPE=Debug -DQV_BUILD_TESTS=ON -DQV_BUILD_PYTHON=ON -DQV_SANITIZE=ON
ASAN_OPTIONS="detect_leaks=1" ctest --test-dir build/asan --output-on-failure -j "$JOBS"

# The partitioned runs' worker threads under ThreadSanitizer: only their test file is built.
configure build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_TESTS=ON -DQV_BUILD_PYTHON=OFF -DQV_SANITIZE_THREAD=ON \
  -DQV_TEST_FILES='/partitioned_run_test\.cc$'
TSAN_OPTIONS="halt_on_error=1" ctest --test-dir build/tsan --output-on-failure -j "$JOBS" --no-tests=error \
  -R '^Partition(Merge|edRun)\.'

# Each pytest run is one process, and so is each fuzz run: the two pytest runs go side by side with the fuzz
# targets' build and runs, each into its own log, shown once all are done.
LOGS="$ROOT/build/logs"
mkdir -p "$LOGS"
QV_REQUIRE_WHEEL=1 QV_TEST_EXT_DIR="$ROOT/build/cpp/pyext" python -m pytest "$ROOT/tests/python" -q \
  >"$LOGS/pytest.txt" 2>&1 &
plain_pytest=$!

# The interpreter is not instrumented, so the sanitizer runtimes are preloaded; its own allocations at exit are
# not leaks of ours.
SANITIZER_RUNTIMES="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
LD_PRELOAD="$SANITIZER_RUNTIMES" ASAN_OPTIONS="detect_leaks=0" UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
  QV_TEST_MODULE_DIR="$ROOT/build/asan" QV_TEST_EXT_DIR="$ROOT/build/asan/pyext" QV_SANITIZED=1 \
  python -m pytest "$ROOT/tests/python" -q -p no:cacheprovider >"$LOGS/pytest-sanitized.txt" 2>&1 &
sanitized_pytest=$!

# Every fuzz target for a short run, so that they keep building and their seeds keep passing. The run is a fixed
# number of inputs from a fixed seed, so it tries the same inputs on every machine (a slow one stops earlier, at
# 60 seconds, on a prefix of them): the test command never fails on a new finding of its own; long runs find those.
# It starts from an empty working corpus each time, for the same reason.
failed=()
rm -rf "$ROOT/build/fuzz/smoke"
for source in "$ROOT"/tests/fuzz/fuzz_*.cc; do
  target="$(basename "$source" .cc)"
  QV_FUZZ_DIR="$ROOT/build/fuzz/smoke" bash "$ROOT/scripts/fuzz.sh" "${target#fuzz_}" 60 -seed=1 -runs=20000 \
    || failed+=("$target")
done

wait "$plain_pytest" || failed+=(pytest)
echo "pytest:"
cat "$LOGS/pytest.txt"
wait "$sanitized_pytest" || failed+=("sanitized pytest")
echo "sanitized pytest:"
cat "$LOGS/pytest-sanitized.txt"
if [ ${#failed[@]} -ne 0 ]; then
  echo "test.sh: FAILED: ${failed[*]}" >&2
  exit 1
fi
