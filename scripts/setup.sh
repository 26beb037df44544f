# Sourced by the test and demo commands: installs what the build and the tests need, idempotently.
# Afterwards: the virtual environment .venv is active (each command installs the module its own way).
source "$(dirname "${BASH_SOURCE[0]}")/environment.sh"

# libgtest-dev: the C++ unit tests. tzdata: the named time zones the tests use.
# chromium: the headless browser the review-page test drives through Playwright (which never downloads its own).
# unicode-data: the Unicode Character Database files the generated tables are checked against.
# clang, libclang-rt-14-dev: the compiler and the libFuzzer runtime of the fuzz targets' smoke runs.
install_apt_packages "${BUILD_APT_PACKAGES[@]}" libgtest-dev tzdata chromium unicode-data clang libclang-rt-14-dev
install_python_requirements requirements-dev.txt
