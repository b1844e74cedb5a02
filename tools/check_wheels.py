"""Checks the artefacts that tools/wheels.sh puts into a folder (dist/ by default).

For every wheel: its platform tag is the manylinux tag that `auditwheel show`
names for it, manylinux_2_28 or older (the tag of torch's wheels, so that it
installs where they do); no shared library in it needs a version of glibc,
libstdc++'s GLIBCXX or CXXABI past what that tag allows; its ABI tag is its
interpreter's own (the module uses parts of the C API outside the limited API,
so no wheel may claim abi3); it holds the modules
and every kernel library of both kernel tables; every shared library in it exports exactly its
one symbol; and no RPATH or RUNPATH in it points anywhere but inside the wheel
($ORIGIN). For the sdist: it holds what a build from it needs and nothing built.
Prints one line per artefact (size, tag, what each library is, the newest
symbol versions its libraries need) and exits 1 on
the first artefact that fails a check, with the reason.

    python tools/check_wheels.py [DIR]       (auditwheel on PATH or beside python)
"""

import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import zipfile
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(REPO / "python"), str(REPO / "tools")]
import kernel_table  # noqa: E402
from tavrine_kernels import _elf  # noqa: E402

EXPORTS = {f"lib{e.base}.so": e.symbol
           for e in (*kernel_table.read().values(), *kernel_table.read_model().values())}
# The host kernels' shared runtime (kernels/host/runtime), beside them: its C API.
RUNTIME = "libtavrine_cpu.so"
RUNTIME_EXPORTS = sorted(["tavrine_cpu_blas", "tavrine_cpu_blas_config", "tavrine_cpu_blas_path",
                          "tavrine_cpu_isa", "tavrine_cpu_parallel_for", "tavrine_cpu_parallel_for_in_turn",
                          "tavrine_cpu_scratch_give",
                          "tavrine_cpu_scratch_take", "tavrine_cpu_threads"])
# The extension modules, by where they lie in the package: each exports its PyInit_.
MODULES = {"tavrine_kernels/_pybridge": "PyInit__pybridge",
           "tavrine_kernels/ops/_signatures": "PyInit__signatures",
           "tavrine_kernels/ops/_model_kernels": "PyInit__model_kernels"}
SDIST_NEEDS = ("pyproject.toml", "CMakeLists.txt", "README.md", "src/module/module.cpp",
               "src/module/exports.map", "src/signatures/signatures.cpp",
               "src/signatures/exports.map", "src/model_kernels/model_kernels.cpp",
               "src/model_kernels/exports.map", "kernels/common/model_kernel_table.h",
               "kernels/host/CMakeLists.txt", "kernels/cuda/CMakeLists.txt",
               "kernels/common/glibc_compat.cpp", "python/tavrine_kernels/__init__.py")
# The newest libstdc++ symbol versions from glibc 2.17 and from glibc 2.28 on
# (the distributions the manylinux tags stand for, as auditwheel's policy has
# them); glibc's own is the tag's. The wheels are tagged in that range.
CXX_CEILINGS = {
    (2, 17): {"GLIBCXX": (3, 4, 19), "CXXABI": (1, 3, 7)},
    (2, 28): {"GLIBCXX": (3, 4, 24), "CXXABI": (1, 3, 11)},
}
NEWEST_TAG = (2, 28)
OLD_NAMES = {"manylinux2014": (2, 17)}
WHEEL_NAME = re.compile(r"^tavrine_kernels-[^-]+-(cp3\d+)-(cp3\d+|abi3)-(.+)\.whl$")


class Failed(Exception):
    pass


def tool(name):
    found = shutil.which(name) or shutil.which(name, path=os.path.dirname(sys.executable))
    if not found:
        raise Failed(f"{name} not found")
    return found


def readelf(*args):
    return subprocess.run(["readelf", "-W", *args], capture_output=True, text=True, check=True).stdout


def search_paths(path):
    """The RPATH and RUNPATH entries of a library."""
    found = re.findall(r"\((?:RPATH|RUNPATH)\)\s+Library r(?:un)?path: \[(.*)\]", readelf("-d", str(path)))
    return [entry for value in found for entry in value.split(":")]


def needed_versions(path):
    """The newest version a library needs of each of glibc, GLIBCXX and CXXABI,
    from its version needs (.gnu.version_r), as {"GLIBC": (2, 17), ...}."""
    newest = {}
    for family, number in re.findall(r"Name: (GLIBC|GLIBCXX|CXXABI)_([0-9][0-9.]*)\s", readelf("-V", str(path))):
        version = tuple(int(part) for part in number.split("."))
        newest[family] = max(newest.get(family, version), version)
    return newest


def dotted(version, separator="."):
    return separator.join(map(str, version))


def tag_glibc(tag):
    """The glibc version of a manylinux platform tag, or None for another tag."""
    name = tag.removesuffix("_x86_64")
    if name in OLD_NAMES:
        return OLD_NAMES[name]
    match = re.fullmatch(r"manylinux_(\d+)_(\d+)", name)
    return (int(match.group(1)), int(match.group(2))) if match else None


def describe(path):
    architectures = _elf.cuda_architectures(path)
    if architectures is None:
        return "host"
    return "cuda " + " ".join(architectures.sass + architectures.ptx)


def check_wheel(wheel: Path):
    match = WHEEL_NAME.match(wheel.name)
    if not match:
        raise Failed("not a tavrine_kernels wheel name")
    python_tag, abi_tag, platform_tag = match.groups()
    if abi_tag != python_tag:
        raise Failed(f"ABI tag {abi_tag}: the module is built for {python_tag} only")
    shown = subprocess.run([tool("auditwheel"), "show", str(wheel)], capture_output=True, text=True)
    named = re.search(r'consistent with\s+the following platform tag:\s+"([^"]+)"', shown.stdout)
    if shown.returncode != 0 or not named:
        raise Failed(f"auditwheel show names no platform tag:\n{shown.stdout}{shown.stderr}")
    if not named.group(1).startswith("manylinux") or named.group(1) not in platform_tag.split("."):
        raise Failed(f"tagged {platform_tag}, auditwheel shows {named.group(1)}")
    glibcs = [tag_glibc(tag) for tag in platform_tag.split(".")]
    if None in glibcs or max(glibcs) > NEWEST_TAG or min(glibcs) < min(CXX_CEILINGS):
        raise Failed(f"tagged {platform_tag}: not manylinux_2_17 to manylinux_{dotted(NEWEST_TAG, '_')}")
    oldest = min(glibcs)  # the wheel promises to load there
    ceiling = {"GLIBC": oldest, **CXX_CEILINGS[max(g for g in CXX_CEILINGS if g <= oldest)]}
    newest_needed = {}

    builds = {}  # file name -> what each file of that name is
    with tempfile.TemporaryDirectory() as unpacked, zipfile.ZipFile(wheel) as archive:
        archive.extractall(unpacked)
        for path in sorted(Path(unpacked).rglob("*.so*")):
            name = path.relative_to(unpacked).as_posix()
            module = name.split(".")[0] if name.endswith(".so") else None
            if module not in MODULES:
                module = None
            if module:
                want = [MODULES[module]]
            elif path.name in EXPORTS:
                want = [EXPORTS[path.name]]
            elif path.name == RUNTIME:
                want = RUNTIME_EXPORTS
            else:
                raise Failed(f"{name}: a shared library that the package does not build")
            exported = sorted(_elf.exported_symbols(path))
            if exported != want:
                raise Failed(f"{name} exports {exported}, not just {want}")
            for family, version in needed_versions(path).items():
                if version > ceiling[family]:
                    raise Failed(f"{name} needs {family}_{dotted(version)}, past the "
                                 f"{family}_{dotted(ceiling[family])} of glibc {dotted(oldest)} systems")
                newest_needed[family] = max(newest_needed.get(family, version), version)
            outside = [p for p in search_paths(path) if not p.startswith("$ORIGIN")]
            if outside:
                raise Failed(f"{name} searches {outside} at run time")
            builds.setdefault(module or path.name, []).append("module" if module else describe(path))
    missing = sorted((set(EXPORTS) | set(MODULES) | {RUNTIME}) - set(builds))
    if missing:
        raise Failed(f"missing {missing}")
    kinds = [b for files in builds.values() for b in files]
    needs = " ".join(f"{family}_{dotted(version)}" for family, version in sorted(newest_needed.items()))
    return (f"{platform_tag}; " + ", ".join(f"{kinds.count(k)} {k}" for k in sorted(set(kinds)))
            + f"; needs at most {needs}")


def check_sdist(sdist: Path):
    with tarfile.open(sdist) as archive:
        names = archive.getnames()
    top = names[0].split("/")[0]
    inside = {n[len(top) + 1:] for n in names}
    missing = [n for n in SDIST_NEEDS if n not in inside]
    if missing:
        raise Failed(f"missing {missing}")
    built = [n for n in inside if n.startswith("build/") or n.endswith((".so", ".whl"))]
    if built:
        raise Failed(f"holds built files: {built[:5]}")
    return f"{len(inside)} entries"


def main(folder="dist"):
    folder = Path(folder)
    wheels, sdists = sorted(folder.glob("tavrine_kernels-*.whl")), sorted(folder.glob("tavrine_kernels-*.tar.gz"))
    if not wheels or len(sdists) != 1:
        print(f"{folder}: {len(wheels)} wheels and {len(sdists)} sdists; expected wheels and one sdist")
        return 1
    for artefact, check in [(w, check_wheel) for w in wheels] + [(sdists[0], check_sdist)]:
        try:
            summary = check(artefact)
        except Failed as e:
            print(f"FAILED {artefact.name}: {e}")
            return 1
        print(f"ok {artefact.name} ({artefact.stat().st_size / 1024:.0f} KiB): {summary}")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
