#!/usr/bin/env bash
# Builds the kernel libraries (host, and CUDA with nvcc on PATH) once, into
# build/kernel-libs/tavrine_kernels/ as a wheel lays them out, for the builds
# for each interpreter to take (TAVRINE_PREBUILT_KERNELS) rather than compile
# them again: only the extension modules depend on the Python version.
# Incremental: a second run rebuilds what changed.
#   bash tools/kernel_libs.sh       prints the folder
# Needs CMake and a C++ compiler on PATH.
set -euo pipefail
cd "$(dirname "$0")/.."
out=build/kernel-libs
work=build/kernel-libs-build
mkdir -p build
start=$SECONDS
{
  cmake -S . -B "$work" -DCMAKE_BUILD_TYPE=Release -DTAVRINE_MODULES=OFF \
    "-DCMAKE_INSTALL_PREFIX=$PWD/$out" "$@" &&
    cmake --build "$work" --parallel "$(nproc)" &&
    rm -rf "$out" &&
    cmake --install "$work" --strip
} >"$work.log" 2>&1 || { tail -n 40 "$work.log" >&2; echo "kernel libraries: build failed ($work.log)" >&2; exit 1; }
echo "kernel libraries built in $((SECONDS - start)) s: $(find "$out" -name '*.so' | wc -l) in $out" >&2
echo "$out"
