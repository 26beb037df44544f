#!/usr/bin/env bash
# Sets up a fresh machine if needed, builds everything and runs every test: C++ (plain and under ASan/UBSan)
# through CTest, then the Python tests through pytest.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

configure() {  # build-dir, extra cmake arguments...
  local dir="$1"; shift
  cmake -S "$ROOT" -B "$dir" -G Ninja -DPython_EXECUTABLE="$ROOT/.venv/bin/python" "$@" >/dev/null
  cmake --build "$dir"
}

configure build/cpp -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_TESTS=ON
ctest --test-dir build/cpp --output-on-failure -j "$JOBS"

configure build/asan -DCMAKE_BUILD_TYPE=Debug -DQV_BUILD_TESTS=ON -DQV_BUILD_PYTHON=OFF -DQV_SANITIZE=ON
ASAN_OPTIONS="detect_leaks=1" ctest --test-dir build/asan --output-on-failure -j "$JOBS"

bash "$ROOT/scripts/wheel.sh" >/dev/null

export QV_TEST_EXT_DIR="$ROOT/build/cpp/pyext"
QV_REQUIRE_WHEEL=1 python -m pytest "$ROOT/tests/python" -q

