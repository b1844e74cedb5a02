#!/usr/bin/env bash
# Builds the module and the test doubles with AddressSanitizer and
# UndefinedBehaviorSanitizer, then runs the test suite with LeakSanitizer on.
# Any report fails the run. With TAVRINE_PREBUILT_KERNELS (tools/kernel_libs.sh)
# the CUDA kernel libraries, never instrumented, are taken from that folder.
#   bash tools/sanitize.sh [PYTHON] [pytest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."

source tools/interpreter.sh
python=python3
if [[ $# -gt 0 && $1 != -* ]]; then python=$1; shift; fi
python=$(interpreter "$python") || { echo "no interpreter $python" >&2; exit 1; }
tag=$("$python" -c 'import sys; print(sys.implementation.cache_tag)')
venv=build/venv-sanitized-$tag
[[ -x $venv/bin/python ]] || "$python" -m venv "$venv"
"$venv/bin/python" -m pip install -q --disable-pip-version-check ".[test]" \
  --config-settings=cmake.define.TAVRINE_SANITIZE=ON --config-settings=build-dir="build/sanitized-$tag" \
  ${TAVRINE_PREBUILT_KERNELS:+--config-settings=cmake.define.TAVRINE_PREBUILT_KERNELS="$TAVRINE_PREBUILT_KERNELS"}
# torch (CPU build), so that the suites of the ops and their signatures, which
# need real tensors, run under the sanitizers too.
"$venv/bin/python" -m pip install -q --disable-pip-version-check torch==2.13.0 numpy

# An uninstrumented interpreter needs the runtimes preloaded; the test support
# hands them on to the interpreters it starts and to no other program.
preload="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
export TAVRINE_SANITIZER_PRELOAD=$preload
# intercept_tls_get_addr=0: LeakSanitizer's record of dynamic TLS blocks, kept
# by intercepting __tls_get_addr, came to hold a bogus block in the host kernel
# pool's worker threads, and its stop-the-world at exit crashed (signal 11 in
# its tracer) scanning it.
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1:abort_on_error=0:intercept_tls_get_addr=0
export LSAN_OPTIONS=suppressions=$PWD/tests/sanitizer/lsan.supp
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# The C++ compiler that torch.compile and the test builds run, without the preload.
export CXX=$PWD/tests/sanitizer/bin/g++
LD_PRELOAD=$preload exec "$venv/bin/python" -m pytest tests "$@"
