#!/usr/bin/env bash
# Builds a portable wheel under build/dist/: the module's abi3 wheel, repaired so that it carries the libraries it
# links that a manylinux system does not promise (RE2, libsodium), renamed so they never clash with others.
# It installs only what building and repairing the wheel needs, none of the tests' browser or fuzzing tools.
# Arguments go to pip wheel: the test command passes `-C build-dir=build/cpp` (with its tests kept configured), so the
# wheel links the engine objects its build compiled, with the same flags, instead of compiling them again.
source "$(dirname "${BASH_SOURCE[0]}")/environment.sh"
install_apt_packages "${BUILD_APT_PACKAGES[@]}"
install_python_requirements requirements-build.txt
rm -rf build/dist
python -m pip wheel -q --no-build-isolation --no-deps -w build/dist/raw "$@" "$ROOT"
auditwheel repair -w build/dist build/dist/raw/*.whl
auditwheel show build/dist/*.whl
