# Sourced by the test and demo commands: installs what the build needs, idempotently.
# Afterwards: the virtual environment .venv is active and the module is installed in it.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

# chromium: the headless browser the review-page test drives through Playwright (which never downloads its own).
# unicode-data: the Unicode Character Database files the generated tables are checked against.
# clang, libclang-rt-14-dev: the compiler and the libFuzzer runtime of the fuzz targets' smoke runs.
APT_PACKAGES=(g++ pkg-config libgtest-dev libsodium-dev libre2-dev libhowardhinnant-date-dev tzdata chromium unicode-data
              clang libclang-rt-14-dev)
missing=()
for package in "${APT_PACKAGES[@]}"; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

PYTHON="${PYTHON:-python3}"
if [ ! -x .venv/bin/python ]; then
  "$PYTHON" -m venv .venv
fi
export VIRTUAL_ENV="$ROOT/.venv"
export PATH="$ROOT/.venv/bin:$PATH"
stamp=".venv/.requirements-$(sha256sum requirements-dev.txt | cut -c1-16)"
if [ ! -f "$stamp" ]; then
  python -m pip install -q --upgrade pip
  python -m pip install -q -r requirements-dev.txt
  rm -f .venv/.requirements-*
  touch "$stamp"
fi

# A parallel level the caller set is kept (a shared machine may ask for fewer jobs than cores).
JOBS="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
export CMAKE_BUILD_PARALLEL_LEVEL="$JOBS"

# The module, installed into the virtual environment (incremental: the wheel build directory persists).
python -m pip install -q --no-build-isolation --no-deps "$ROOT"
