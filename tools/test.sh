#!/usr/bin/env bash
# Builds and installs the package into a virtual environment of its own for one
# interpreter, then runs the test suite there.
#   bash tools/test.sh [PYTHON] [--with-torch] [pytest arguments...]
# PYTHON is a version (3.10), a name (python3.10) or a path; see tools/interpreter.sh.
# --with-torch also installs torch 2.13.0 (CPU build), for the tests that use
# real tensors, and on CPython 3.11 the CUTLASS Python DSL (the "dsl" extra,
# about 130 MB to download), for the tests that compile kernels with it.
set -euo pipefail
cd "$(dirname "$0")/.."

source tools/interpreter.sh
python=python3
if [[ $# -gt 0 && $1 != -* ]]; then python=$1; shift; fi
python=$(interpreter "$python") || { echo "no interpreter $python" >&2; exit 1; }
with_torch=0
if [[ ${1:-} == --with-torch ]]; then with_torch=1; shift; fi

tag=$("$python" -c 'import sys; print(sys.implementation.cache_tag)')
venv=build/venv-$tag
[[ -x $venv/bin/python ]] || "$python" -m venv "$venv"
extras=test
[[ $with_torch == 1 && $tag == cpython-311 ]] && extras=test,dsl
[[ $with_torch == 1 && $tag == cpython-311 ]] && extras=$extras,models
"$venv/bin/python" -m pip install -q --disable-pip-version-check ".[$extras]"
if [[ $with_torch == 1 ]]; then
  "$venv/bin/python" -m pip install -q --disable-pip-version-check torch==2.13.0 numpy
fi
exec "$venv/bin/python" -m pytest tests "$@"
