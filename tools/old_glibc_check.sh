#!/usr/bin/env bash
# Loads every shared library of every wheel in dist/ on glibc 2.31 (a Debian
# bullseye chroot, tools/debian_chroot.sh): older than 2.34, where libdl,
# libpthread and librt were libraries of their own, as on the RHEL 8 systems
# that the wheels' manylinux tag promises them to. The kernel libraries are
# opened with every symbol bound (the CUDA runtime's initialisers run); the
# extension modules, which need their own interpreter, are checked by the
# dynamic loader for the libraries and symbol versions they need.
#   bash tools/old_glibc_check.sh
set -euo pipefail
cd "$(dirname "$0")/.."
work=build/old-glibc
rm -rf "$work" && mkdir -p "$work"
wheels=(dist/tavrine_kernels-*.whl)
[[ -e ${wheels[0]} ]] || { echo "no wheels in dist/: run bash tools/wheels.sh first"; exit 1; }
for wheel in "${wheels[@]}"; do
  name=$(basename "$wheel" .whl)
  mkdir -p "$work/$name"
  python3 -m zipfile -e "$wheel" "$work/$name"
done
# The command in the chroot has no standard input: the check is a file.
cat >"$work/check.py" <<'EOF'
import ctypes, pathlib, subprocess, sys

failed = 0
libraries = sorted(pathlib.Path(sys.argv[1]).rglob("*.so"))
for path in libraries:
    if ".cpython-" in path.name:
        out = subprocess.run(["ldd", str(path)], capture_output=True, text=True)
        problem = "\n".join(line for line in (out.stdout + out.stderr).splitlines()
                            if "not found" in line) or (out.returncode and out.stderr)
    else:
        try:
            ctypes.CDLL(str(path))
            problem = None
        except OSError as e:
            problem = str(e)
    if problem:
        failed += 1
        print(f"FAILED {path}: {problem}")
version = ctypes.CDLL("libc.so.6")
version.gnu_get_libc_version.restype = ctypes.c_char_p
print(f"{len(libraries) - failed} of {len(libraries)} libraries load on glibc "
      f"{version.gnu_get_libc_version().decode()}")
sys.exit(1 if failed else 0)
EOF
bash tools/debian_chroot.sh bullseye run python3 "$work/check.py" "$work"
