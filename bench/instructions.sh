#!/usr/bin/env bash
# The instruction guard: builds the package unstripped (so that callgrind can
# name the bridge's functions) into a virtual environment of its own under
# build/, then runs bench/instructions.py, which counts instructions per call
# of the bridge's twelve functions under valgrind's callgrind and fails when
# any grows more than 5 % over bench/instructions.json.
#   bash bench/instructions.sh [PYTHON] [--record]
# --record writes the counts as the new baseline: run it when a change means
# to add cost, and commit bench/instructions.json with the change.
# PYTHON defaults to python3.11, the interpreter the baseline was recorded with.
set -euo pipefail
cd "$(dirname "$0")/.."

python=python3.11
command -v "$python" >/dev/null || python=python3
if [[ $# -gt 0 && $1 != -* ]]; then python=$1; shift; fi

tag=$("$python" -c 'import sys; print(sys.implementation.cache_tag)')
venv=build/instructions-venv-$tag
[[ -x $venv/bin/python ]] || "$python" -m venv "$venv"
pip=("$venv/bin/python" -m pip install -q --disable-pip-version-check)
# apache-tvm-ffi: its dlpack.h, for bench/ and the test doubles.
"${pip[@]}" apache-tvm-ffi==0.1.16
# The kernel libraries from TAVRINE_PREBUILT_KERNELS when set (as in CI): the
# modules, built here, are what the counts are of.
"${pip[@]}" --force-reinstall --no-deps --config-settings=install.strip=false . \
  ${TAVRINE_PREBUILT_KERNELS:+--config-settings=cmake.define.TAVRINE_PREBUILT_KERNELS="$TAVRINE_PREBUILT_KERNELS"}
exec "$venv/bin/python" bench/instructions.py "$@"
