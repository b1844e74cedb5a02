#!/usr/bin/env bash
# Reproduces docs/performance.md: makes a virtual environment of its own under
# build/, installs the package and the benchmark's dependencies (pinned) into
# it, builds bench/ and runs the harness, which rewrites the results in
# docs/performance.md and the chart docs/performance.png, then the launch peers
# (bench/launch_peers.py: cuda-bindings and cuda-core), which rewrite their
# section and docs/performance-launch-peers.png.
#   bash bench/run.sh [PYTHON] [bench/run.py arguments...]
# PYTHON defaults to python3.11. With --quick nothing in docs/ is written.
set -euo pipefail
cd "$(dirname "$0")/.."

python=python3.11
command -v "$python" >/dev/null || python=python3
if [[ $# -gt 0 && $1 != -* ]]; then python=$1; shift; fi

docs=(--docs)
for arg in "$@"; do [[ $arg == --quick ]] && docs=(); done

tag=$("$python" -c 'import sys; print(sys.implementation.cache_tag)')
venv=build/bench-venv-$tag
[[ -x $venv/bin/python ]] || "$python" -m venv "$venv"
pip=("$venv/bin/python" -m pip install -q --disable-pip-version-check)
"${pip[@]}" torch==2.13.0 apache-tvm-ffi==0.1.16 matplotlib==3.10.8 numpy \
  cuda-bindings==13.5.0 cuda-core==1.2.2
"${pip[@]}" --force-reinstall --no-deps .
"$venv/bin/python" bench/run.py "${docs[@]}" "$@"
exec "$venv/bin/python" bench/launch_peers.py "${docs[@]}" "$@"
