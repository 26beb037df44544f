#!/usr/bin/env bash
# Sets up a fresh machine if needed, installs the module and runs the demo on sample data.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
# The module, installed into the virtual environment (incremental: the wheel build directory persists).
python -m pip install -q --no-build-isolation --no-deps "$ROOT"
python "$ROOT/examples/demo.py"
