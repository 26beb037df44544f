#!/usr/bin/env bash
# Builds a portable wheel under build/dist/: the module's abi3 wheel, repaired so that it carries the libraries it
# links that a manylinux system does not promise (RE2, libsodium), renamed so they never clash with others.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
rm -rf build/dist
python -m pip wheel -q --no-build-isolation --no-deps -w build/dist/raw "$ROOT"
auditwheel repair -w build/dist build/dist/raw/*.whl
auditwheel show build/dist/*.whl
