# Sourced by the set-up and wheel commands: the helpers that install Debian packages and pinned Python packages
# into .venv, each only when something is missing, and the list of what building the module needs.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

# What compiling and linking the module needs: the compiler and the libraries it links, with their headers.
BUILD_APT_PACKAGES=(g++ pkg-config libsodium-dev libre2-dev libhowardhinnant-date-dev)

# Installs the Debian packages named that are not installed yet.
install_apt_packages() {
  local missing=() package
  for package in "$@"; do
    dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

# Creates .venv if needed, activates it and installs one requirements file into it. A stamp named after the
# file and the digest of every requirements file (one may include another) skips the install when nothing changed.
install_python_requirements() {
  local file="$1"
  local python="${PYTHON:-python3}"
  [ -x .venv/bin/python ] || "$python" -m venv .venv
  export VIRTUAL_ENV="$ROOT/.venv"
  export PATH="$ROOT/.venv/bin:$PATH"
  local stamp
  stamp=".venv/.${file%.txt}-$(cat requirements-*.txt | sha256sum | cut -c1-16)"
  if [ ! -f "$stamp" ]; then
    python -m pip install -q --upgrade pip
    python -m pip install -q -r "$file"
    rm -f ".venv/.${file%.txt}-"*
    touch "$stamp"
  fi
}

# A parallel level the caller set is kept (a shared machine may ask for fewer jobs than cores).
JOBS="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
export CMAKE_BUILD_PARALLEL_LEVEL="$JOBS"
