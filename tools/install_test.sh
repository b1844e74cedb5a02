#!/usr/bin/env bash
# Installs the artefacts that tools/wheels.sh left in dist/ as a user would, and
# runs them from the installed package, never from the source tree:
#  1. the CPython 3.11 wheel, in a fresh virtual environment whose PATH holds no
#     compiler, with torch 2.13.0: the demo, info, and the tests of the host
#     kernel libraries and of info, from a copy of tests/ outside the repository;
#  2. the sdist, in another fresh virtual environment where pip builds it with
#     this machine's compilers (its CUDA kernel libraries left out): --version,
#     and info on its host kernel libraries.
#   bash tools/install_test.sh
# The tests use the test doubles built for CPython 3.11 by `bash tools/test.sh 3.11`
# (or python3.11): they are built beforehand, where the compilers are.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/interpreter.sh
python=$(interpreter 3.11)
quiet=(-q --disable-pip-version-check)
wheel=$(realpath dist/tavrine_kernels-*-cp311-cp311-manylinux*.whl)
sdist=$(realpath dist/tavrine_kernels-*.tar.gz)
work=$PWD/build/install-test
rm -rf "$work" && mkdir -p "$work/bin"

test_venv=build/venv-cpython-311
[[ -x $test_venv/bin/python ]] || { echo "no $test_venv: run bash tools/test.sh python3.11 first"; exit 1; }
doubles=$("$test_venv/bin/python" -c 'import sys; sys.path.insert(0, "tests"); import support; print(support.doubles_dir())')
# The tests and the kernel tables their support reads, outside the repository.
mkdir -p "$work/tools" "$work/kernels/common"
cp -r tests "$work/tests"
cp tools/kernel_table.py "$work/tools/"
cp kernels/common/kernel_table.h kernels/common/model_kernel_table.h "$work/kernels/common/"

echo "=== the CPython 3.11 wheel, no compiler on PATH: $wheel"
"$python" -m venv "$work/wheel-venv"
# PATH: the environment, then every command of this PATH but the compilers and
# build tools, each under its first name found.
IFS=: read -ra dirs <<<"$PATH"
for dir in "${dirs[@]}"; do
  for tool in "$dir"/*; do
    name=${tool##*/}
    case $name in
      cc|c++|cpp|gcc*|g++*|clang*|*-gcc*|*-g++*|*-cc|*-c++|*-cpp*|nvcc|cmake|ninja|ld|ld.*) continue ;;
    esac
    if [[ -x $tool && ! -d $tool && ! -e $work/bin/$name ]]; then ln -s "$tool" "$work/bin/$name"; fi
  done
done
(
  export PATH="$work/wheel-venv/bin:$work/bin" TAVRINE_TEST_DOUBLES_DIR=$doubles
  for compiler in cc gcc c++ g++ clang nvcc cmake; do
    ! command -v $compiler >/dev/null || { echo "$compiler is on PATH"; exit 1; }
  done
  cd "$work"
  pip install "${quiet[@]}" "$wheel" "scipy-openblas32>=0.3.28" torch==2.13.0 numpy pytest "nvidia-cuda-cuobjdump>=13"
  python -c 'import sys, tavrine_kernels; assert tavrine_kernels.__file__.startswith(sys.prefix), tavrine_kernels.__file__'
  python -m tavrine_kernels --version
  python -m tavrine_kernels demo | tail -n 1
  python -m tavrine_kernels info | tail -n 1
  # Less the two tests that need a compiler: one builds a library to compare
  # with, the other has torch.compile's C++ backend compile a graph.
  python -m pytest tests/test_host_kernels.py tests/test_info.py -q -p no:cacheprovider \
    -k "not initialiser and not gives_torch_cuda_back"
)

echo "=== the sdist, built by pip: $sdist"
"$python" -m venv "$work/sdist-venv"
# The CUDA kernel libraries, the longest part of a build, are left out here:
# the wheels hold them, built once, and the checks find their sources in the sdist.
"$work/sdist-venv/bin/pip" install "${quiet[@]}" "$sdist" --config-settings=cmake.define.TAVRINE_CUDA=OFF
cd "$work"
sdist_python=$work/sdist-venv/bin/python
"$sdist_python" -m tavrine_kernels --version
"$sdist_python" -m tavrine_kernels info --kernel-dir "$("$sdist_python" -c 'from tavrine_kernels import host; print(host.HOST_KERNEL_DIR)')" | tail -n 1
