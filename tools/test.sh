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
quiet=(-q --disable-pip-version-check)

# One line per step, with the seconds since the start.
step_start=$SECONDS
step() {
  echo "[test.sh $tag, $((SECONDS - step_start)) s] $*"
}

if [[ ! -x $venv/bin/python ]]; then
  step "making the virtual environment $venv"
  "$python" -m venv "$venv"
fi
extras=test
[[ $with_torch == 1 && $tag == cpython-311 ]] && extras=test,dsl
[[ $with_torch == 1 && $tag == cpython-311 ]] && extras=$extras,models
# TAVRINE_PREBUILT_KERNELS (a folder from tools/kernel_libs.sh, as CI sets it)
# installs kernel libraries built once instead of compiling them for each interpreter.
build_settings=()
if [[ -n ${TAVRINE_PREBUILT_KERNELS:-} ]]; then
  build_settings=(--config-settings=cmake.define.TAVRINE_PREBUILT_KERNELS="$TAVRINE_PREBUILT_KERNELS")
fi
step "building and installing the package with its extras [$extras]${TAVRINE_PREBUILT_KERNELS:+, kernel libraries from $TAVRINE_PREBUILT_KERNELS}"
"$venv/bin/python" -m pip install "${quiet[@]}" ".[$extras]" "${build_settings[@]}"
if [[ $with_torch == 1 ]]; then
  step "installing torch 2.13.0 and numpy"
  "$venv/bin/python" -m pip install "${quiet[@]}" torch==2.13.0 numpy
fi
step "building the test doubles and the stand-in CUDA driver"
"$venv/bin/python" -c 'import sys; sys.path.insert(0, "tests"); import support; support.doubles_dir(); support.standin_build_dir()'
step "running the tests"
exec "$venv/bin/python" -m pytest tests "$@"
