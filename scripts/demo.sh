#!/usr/bin/env bash
# Sets up a fresh machine if needed, installs the module and runs the demo on sample data.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
python "$ROOT/examples/demo.py"
