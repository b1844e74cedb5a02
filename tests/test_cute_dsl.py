"""Kernels compiled here by the CUTLASS Python DSL for sm_90a (no GPU), their
cubins loaded with cubin_module_load_from_bytes and launched through the
stand-in driver; the launch's records checked against the DSL's own C header
and against the kernels' parameter descriptions in the cubins.

The kernels (tests/cute_dsl/kernels.py), compiled once and cached under build/:
  add_one, copy, add   one to three 1-D tensors with dynamic layouts, launched
                       with cute_cubin_launch_uniform_1d
  add_one_compact      add_one for a contiguous tensor (its stride known to be 1)
  scale                tensors and scalars, launched with cute_cubin_launch
  reverse              a launch with dynamic shared memory and a cluster
The launch each kernel's host code makes is read from the module the DSL
dumps, its parameters from the cubin's .nv.info, its argument structs from the
header of export_to_c."""
import ast
import os
import shutil
import struct
import subprocess
from pathlib import Path

import pytest

import support
from support import cute_dsl

pytestmark = cute_dsl.requires_dsl()

UNIFORM = ("add_one", "copy", "add")
TOOLKIT_INCLUDE = Path(os.environ.get("CUDA_HOME", "/usr/local/cuda")) / "include"
COMPILER = shutil.which(os.environ.get("CXX", "c++"))
needs_toolkit = pytest.mark.skipif(
    COMPILER is None or not (TOOLKIT_INCLUDE / "cuda_runtime.h").is_file(),
    reason="needs a C++ compiler and the CUDA toolkit's cuda_runtime.h, which the DSL's header includes")
RECORD = struct.Struct("=Qiiq")  # the bridge's tensor parameter record
OPT_IN_SHARED = 232448  # what the stand-in answers for the opt-in maximum (attribute 97)


@pytest.fixture(scope="module")
def kernels():
    return cute_dsl.compiled()


def compile_against_header(tmp_path, kernel, body):
    """Compiles a C++ file that includes the kernel's DSL header and the
    bridge's launch records, then `body`; returns the compiler's result. The
    DSL's header is a system header here: its own warnings are not ours."""
    source = tmp_path / "check.cpp"
    source.write_text(f'#include <cstddef>\n\n#include <{kernel.header_path.name}>\n\n'
                      f'#include "cubin/launch_records.h"\n\n{body}\n')
    return subprocess.run(
        [COMPILER, "-std=c++20", "-fsyntax-only", "-Wall", "-Wextra", "-Werror",
         f"-isystem{kernel.header_path.parent}", f"-I{support.REPO_DIR / 'src'}",
         f"-I{support.TESTS_DIR}",
         f"-I{TOOLKIT_INCLUDE}", str(source)],
        capture_output=True, text=True, check=False)


# ---- what the DSL compiled -------------------------------------------------------


def test_each_image_is_an_sm90_cubin_whose_symbol_table_holds_the_kernel_info_name(kernels):
    for kernel in kernels.values():
        # ELF for EM_CUDA (190); the DSL's images keep the SM number in the
        # low byte of e_flags.
        assert kernel.image[:4] == b"\x7fELF"
        assert struct.unpack_from("<H", kernel.image, 0x12) == (190,)
        assert kernel.image[0x30] == 90
        assert cute_dsl.function_symbols(kernel.image) == [kernel.kernel_name]
        assert kernel.kernel_name.startswith(f"kernel_cutlass_{kernel.function}_kernel_")


@pytest.mark.parametrize("name", UNIFORM + ("reverse",))
def test_uniform_kernels_take_one_24_byte_parameter_per_tensor(kernels, name):
    kernel = kernels[name]
    count = len(cute_dsl.tensor_struct_names(kernel))
    assert cute_dsl.kernel_parameters(kernel.image, kernel.kernel_name) == [
        (24 * i, 24) for i in range(count)]
    assert count == {"add_one": 1, "copy": 2, "add": 3, "reverse": 1}[name]


def test_every_kernel_wants_the_opt_in_shared_memory_and_non_portable_clusters(kernels):
    # The attributes the DSL's own loader sets: -1 stands for the device's
    # opt-in maximum, which is what the bridge's opt-in flag asks for.
    for kernel in kernels.values():
        assert kernel.function_attributes == {"max_dynamic_shared_size_bytes": -1,
                                              "non_portable_cluster_size_allowed": 1}


# ---- the header's structs against the bridge's record ---------------------------

def record_checks(struct_names):
    return "#include \"cute_dsl/record_check.h\"\n" + "".join(
        f"CHECK_TENSOR_RECORD({name});\n" for name in struct_names)


@needs_toolkit
@pytest.mark.parametrize("name", UNIFORM + ("reverse",))
def test_header_struct_of_each_dynamic_1d_tensor_is_the_bridges_tensor_record(tmp_path, kernels, name):
    kernel = kernels[name]
    done = compile_against_header(tmp_path, kernel,
                                  record_checks(cute_dsl.tensor_struct_names(kernel)))
    assert done.returncode == 0, done.stderr


@needs_toolkit
@pytest.mark.parametrize("original, drifted, caught", [
    ("int64_t dynamic_strides[1];", "uint64_t dynamic_strides[1];", "type of {}::dynamic_strides"),
    ("int32_t dynamic_shapes[1];", "int64_t dynamic_shapes[1];", "type of {}::dynamic_shapes"),
    ("int32_t dynamic_shapes[1];", "int32_t dynamic_shapes[2];", "type of {}::dynamic_shapes"),
    ("int32_t dynamic_shapes[1];\n    int64_t dynamic_strides[1];",
     "int64_t dynamic_strides[1];\n    int32_t dynamic_shapes[1];", "offset of {}::dynamic_shapes"),
    ("void *data;", "uint32_t data;", "size of {}"),
])
def test_the_record_check_fails_on_a_drifted_header(tmp_path, kernels, original, drifted, caught):
    kernel = kernels["add_one"]
    assert original in kernel.header
    header = tmp_path / "add_one.h"
    header.write_text(kernel.header.replace(original, drifted))
    (struct_name,) = cute_dsl.tensor_struct_names(kernel)
    done = compile_against_header(tmp_path, type(kernel)(**{**vars(kernel), "header_path": header}),
                                  record_checks([struct_name]))
    assert done.returncode != 0
    assert caught.format(struct_name) in done.stderr


@needs_toolkit
def test_parameters_of_scale_have_the_sizes_and_offsets_of_the_headers_arguments(tmp_path, kernels):
    kernel = kernels["scale"]
    arguments = cute_dsl.wrapper_arguments(kernel.header, "scale")
    parameters = cute_dsl.kernel_parameters(kernel.image, kernel.kernel_name)
    assert len(parameters) == len(arguments) == 5
    # The kernel's parameter block is laid out as a C struct of its arguments,
    # each tensor as its struct by value.
    members = "".join(f"  {ctype.removesuffix(' *')} {name};\n" for ctype, name in arguments)
    asserts = "".join(
        f'static_assert(sizeof(Parameters::{name}) == {size} && offsetof(Parameters, {name}) == '
        f'{offset}, "parameter {name}: {size} bytes at {offset}");\n'
        for (_, name), (offset, size) in zip(arguments, parameters))
    done = compile_against_header(tmp_path, kernel, f"struct Parameters {{\n{members}}};\n{asserts}")
    assert done.returncode == 0, done.stderr
    assert [size for _, size in parameters] == [16, 24, 4, 4, 8]


def test_block_of_each_dsl_launch_is_the_block_its_cubin_requires(kernels):
    for kernel in kernels.values():
        assert list(cute_dsl.required_block(kernel.image, kernel.kernel_name)) == kernel.launch["block"]


# ---- end to end on the stand-in driver ------------------------------------------

PRELUDE = """
import ctypes, struct, torch, support
from support import cute_dsl, report
from tavrine_kernels import _pybridge as bridge
support.fake_torch_cuda(real=True)
drv = support.standin()
drv.set_device_attribute(97, {opt_in})
kernel = cute_dsl.compiled()[{name!r}]
opt_in = int(kernel.function_attributes['max_dynamic_shared_size_bytes'] == -1)
cluster = kernel.function_attributes['non_portable_cluster_size_allowed']
handle = bridge.cubin_module_load_from_bytes(kernel.image, kernel.kernel_name, 0,
                                             'cute-dsl/' + kernel.name, opt_in, cluster)
r = drv.record
image, length, _ = drv.image()
report(dict(handle=handle, made=r.function_made, name=r.kernel_name.decode(),
            image=(image == kernel.image, length == len(kernel.image), r.image_is_cubin),
            described=drv.describe_kernel(kernel.image, kernel.kernel_name),
            attributes=[(a, v) for a, v, _, _ in drv.kernel_attributes()]))
"""


def fresh(name, body):
    return support.fresh(PRELUDE.format(opt_in=OPT_IN_SHARED, name=name) + body)


def check_load(load, kernel):
    """The load found the kernel_info name in the DSL's very image, and the
    stand-in reads the kernel's parameters from it as .nv.info states them."""
    assert load["handle"] == load["made"] != 0
    assert load["name"] == kernel.kernel_name
    assert load["image"] == (True, True, 1), "the driver did not receive the DSL's image bytes"
    assert load["described"] == [size for _, size in
                                 cute_dsl.kernel_parameters(kernel.image, kernel.kernel_name)]
    # MAX_DYNAMIC_SHARED_SIZE_BYTES (8) to the opt-in maximum, then
    # NON_PORTABLE_CLUSTER_SIZE_ALLOWED (14), as the DSL's own loader sets them.
    assert load["attributes"] == [(8, OPT_IN_SHARED), (14, 1)]


# Views with a storage offset and non-unit strides: their records must carry
# the address of the first element and the stride in elements.
UNIFORM_TENSORS = {
    "add_one": "(base[5::3],)",
    "copy": "(base[:20], base[1::2])",
    "add": "(base[7:27], base.view(12, 4)[:, 1], torch.arange(60.)[4::3])",
    # The DSL's struct is the record's first 16 bytes: { data, extent }.
    "add_one_compact": "(base[2:30],)",
}


@pytest.mark.parametrize("name", UNIFORM_TENSORS)
def test_uniform_launch_passes_each_tensor_as_the_headers_struct_of_it(kernels, name):
    kernel = kernels[name]
    [load, launch, params, expected, as_header] = fresh(name, f"""
base = torch.arange(48, dtype=torch.float32)
tensors = {UNIFORM_TENSORS[name]}
n = len(tensors)
grid = ((tensors[0].shape[0] + 127) // 128, 1, 1)
la = support.launch_args_address(grid=grid, block=tuple(kernel.launch['block']))
bridge.cute_cubin_launch_uniform_1d(handle, la, tensors)
report(dict(drv.launch(), check=drv.param_check()))
report([bytes_ for _, bytes_ in drv.params()])
report([(t.untyped_storage().data_ptr(), t.storage_offset() * t.element_size(), t.shape[0],
         t.stride(0)) for t in tensors])
structs = cute_dsl.header_structs(kernel.header)
mirrors = [cute_dsl.ctypes_struct(structs[s]) for s in cute_dsl.tensor_struct_names(kernel)]
def as_header(mirror, t):
    fields = dict(data=t.data_ptr(), dynamic_shapes=(t.shape[0],))
    if 'dynamic_strides' in dict(mirror._fields_):
        fields['dynamic_strides'] = (t.stride(0),)
    return bytes(mirror(**fields))
report([as_header(m, t) for m, t in zip(mirrors, tensors)])
""")
    check_load(load, kernel)
    assert launch["grid"] == (1, 1, 1) and launch["block"] == (128, 1, 1)
    assert launch["shared_mem_bytes"] == 0 and launch["attrs_null"] and launch["num_attrs"] == 0
    assert launch["function"] == load["handle"]
    sizes = load["described"]
    assert launch["check"] == (len(expected), sizes, None)
    assert len(params) == len(expected)
    for captured, (storage, offset, extent, stride), header_bytes, size in zip(
            params, expected, as_header, sizes):
        record = RECORD.pack(storage + offset, extent, 0, stride)
        assert captured == record[:size] == header_bytes
    assert any(offset != 0 for _, offset, _, _ in expected)
    assert any(stride != 1 for *_, stride in expected) == (sizes[0] == 24)


def test_launch_as_the_dsl_makes_it_with_shared_memory_and_a_cluster_carries_both(kernels):
    kernel = kernels["reverse"]
    # What the DSL's host code asks for this kernel, read from its module.
    assert kernel.launch == {"block": [256, 1, 1], "grid": [2, 1, 1], "shared_mem_bytes": 1024,
                             "cluster": [2, 1, 1], "cooperative": 0}
    [load, *launches] = fresh("reverse", """
x = torch.arange(512, dtype=torch.float32)[::2]
s = kernel.launch
for cooperative in (s['cooperative'], 1):
    la = support.launch_args_address(grid=tuple(s['grid']), block=tuple(s['block']),
                                     shared_mem_bytes=s['shared_mem_bytes'],
                                     cluster=tuple(s['cluster']), cooperative=cooperative)
    bridge.cute_cubin_launch_uniform_1d(handle, la, (x,))
    report(drv.launch())
""")
    check_load(load, kernel)
    cluster = (4, struct.pack("=3I", 2, 1, 1).ljust(64, b"\0"))
    cooperative = (2, struct.pack("=i", 1).ljust(64, b"\0"))
    for launch, attributes in zip(launches, ([cluster], [cluster, cooperative])):
        assert launch["grid"] == (2, 1, 1) and launch["block"] == (256, 1, 1)
        assert launch["shared_mem_bytes"] == 1024
        assert launch["attributes"] == attributes


def test_scale_launch_passes_the_callers_array_built_from_the_header_unchanged(kernels):
    kernel = kernels["scale"]
    [load, launch, params, built] = fresh("scale", """
base = torch.arange(80, dtype=torch.float32)
out, x = torch.zeros(32), base[3::2][:32]
structs = cute_dsl.header_structs(kernel.header)
values = {
    'out': cute_dsl.ctypes_struct(structs['scale_Tensor_out_t'])(
        data=out.data_ptr(), dynamic_shapes=(out.shape[0],)),
    'x': cute_dsl.ctypes_struct(structs['scale_Tensor_x_t'])(
        data=x.data_ptr(), dynamic_shapes=(x.shape[0],), dynamic_strides=(x.stride(0),)),
    'alpha': ctypes.c_float(2.5), 'n': ctypes.c_int32(32), 'offset': ctypes.c_int64(-7),
}
arguments = cute_dsl.wrapper_arguments(kernel.header, 'scale')
cells = [values[name] for _, name in arguments]
array = (ctypes.c_void_p * len(cells))(*[ctypes.addressof(c) for c in cells])
la = support.launch_args_address(grid=(1, 1, 1), block=tuple(kernel.launch['block']))
bridge.cute_cubin_launch(handle, la, out, ctypes.addressof(array))
report(dict(drv.launch(), check=drv.param_check()))
report(drv.params())
report(dict(array=ctypes.addressof(array),
            cells=[(ctypes.addressof(c), bytes(c)) for c in cells]))
""")
    check_load(load, kernel)
    assert launch["kernel_params"] == built["array"]
    assert launch["block"] == (64, 1, 1)
    assert launch["check"] == (5, [16, 24, 4, 4, 8], None)
    assert params == built["cells"]


# ---- the example ----------------------------------------------------------------

EXAMPLE = support.REPO_DIR / "examples" / "cute_dsl_add_one.py"


def test_example_runs_against_the_standin_and_says_so():
    done = support.run_with_driver(f"""
import runpy, support
example = runpy.run_path({str(EXAMPLE)!r})
code = example['main']()
drv = support.standin()
print(repr((code, drv.launch(), drv.param_check(), drv.params())))
""")
    assert done.returncode == 0, done.stderr
    *lines, last = done.stdout.splitlines()
    code, launch, check, [(_, record)] = ast.literal_eval(last)
    assert code == 0
    assert lines[-1] == ("driver: the test stand-in (no GPU here): the launch was recorded, "
                         "no kernel ran")
    assert launch["grid"] == (4, 1, 1) and launch["block"] == (128, 1, 1)
    assert check == (1, [24], None)
    address, extent, reserved, stride = RECORD.unpack(record)
    assert (extent, reserved, stride) == (499, 0, 2) and address != 0


def test_the_dsl_benchmark_finds_what_it_takes_from_the_benchmark_harness():
    # bench/cute_dsl.py runs in CI's quick benchmarks and borrows bench/run.py's
    # set-up and timing; a change there must not leave it behind unseen.
    done = support.run_fresh(
        f"import sys; sys.path.insert(0, {str(support.REPO_DIR / 'bench')!r}); import cute_dsl")
    assert done.returncode == 0, done.stderr
