"""cubin_module_load_from_bytes and its 64-slot module cache, against the
stand-in driver. The images are nvcc-built cubins, whose kernels the stand-in
finds in the image's symbol table as the driver does; text images stand in
where a test needs what no compiler writes (a NUL inside, names of any
length). The cache and the driver binding are process-wide and never reset:
every scenario runs in a fresh interpreter."""
import os

import pytest

import support

PRELUDE = """
import ctypes, sys, support
from support import report, outcome
from tavrine_kernels import _pybridge as bridge
cuda = support.fake_torch_cuda(real=False)
IMAGE = support.cubin('tensor_records')  # records_1 .. records_16

def load(image=IMAGE, name='records_1', device=0, key='m', opt_in=0, cluster=0):
    return bridge.cubin_module_load_from_bytes(image, name, device, key, opt_in, cluster)

def loads():
    return drv.calls('cuLibraryLoadData')
"""

# Only where the full stand-in is what the bridge opens.
STANDIN = """
drv = support.standin()
drv.set_error_text(500, 'CUDA_ERROR_NOT_FOUND', 'named symbol not found')
drv.set_error_text(700, 'CUDA_ERROR_ILLEGAL_ADDRESS', 'an illegal memory access was encountered')
"""

CURRENT_DEVICE_MISMATCH = (
    "RuntimeError: Current CUDA device {} does not match cubin bundle device {}. "
    "Set the current device before initializing or launching this kernel.")


pytestmark = pytest.mark.skipif(not support.has_cubins(), reason="nvcc not found: no cubin images")


def fresh(body, variant="full"):
    return support.fresh(PRELUDE + (STANDIN if variant == "full" else "") + body, variant)


def test_load_returns_the_function_of_the_named_kernel_found_with_no_options():
    [(handle, r, calls, attributes)] = fresh("""
handle = load()
r = drv.record
report((handle, dict(made=r.function_made, library=r.library, kernel_library=r.kernel_library,
                     name=r.kernel_name, options=(r.jit_options, r.jit_option_values,
                     r.num_jit_options, r.library_options, r.library_option_values,
                     r.num_library_options)),
        drv.all_calls(), drv.kernel_attributes()))
""")
    assert handle == r["made"] != 0
    assert r["kernel_library"] == r["library"] != 0
    assert r["name"] == b"records_1"
    assert r["options"] == (0,) * 6
    assert calls == {"cuInit": 1, "cuCtxGetDevice": 1, "cuLibraryLoadData": 1,
                     "cuLibraryGetKernel": 1, "cuKernelGetFunction": 1}
    assert attributes == []


def test_image_is_the_slots_own_copy_of_the_views_bytes():
    [cubin, whole, part, kept] = fresh("""
load(bytearray(IMAGE), key='cubin')
copy, length, address = drv.image()
report((copy == IMAGE, length == len(IMAGE), bool(drv.record.image_is_cubin)))
image = bytearray(b'kern' * 100)
load(image, 'kern', key='whole')
copy, length, address = drv.image()
report((copy == bytes(image) + b'\\0', length, address != support.buffer_address(image)))
load(memoryview(b'XXkernYY')[2:6], 'kern', key='part')
report(drv.image()[:2])
image[:] = b'\\xff' * len(image)
del image
report(ctypes.string_at(address, 401) == b'kern' * 100 + b'\\0')
""")
    assert cubin == (True, True, True)
    assert whole == (True, 400, True)
    assert part == (b"kern\0", 4)
    assert kept is True


# Names that the image lacks, though a search of its bytes would find most of
# them: a prefix and an extension of a kernel's name, a section's name, and
# the other image's kernel.
ABSENT_NAMES = ["records_", "records_17", "ecords_1", ".text.records_3", ".nv.info.records_2",
                "axpy", ""]


def test_kernel_names_are_those_of_the_images_entry_functions():
    [found, refused, calls] = fresh(f"""
report([load(name=f'records_{{n}}') != 0 for n in (1, 9, 16)])
report([outcome(lambda: load(name=name, key='absent')) for name in {ABSENT_NAMES!r}])
report((loads(), drv.calls('cuLibraryUnload')))
""")
    assert found == [True] * 3
    assert refused == ["RuntimeError: cuLibraryGetKernel failed: CUDA error 500 "
                       "CUDA_ERROR_NOT_FOUND: named symbol not found"] * len(ABSENT_NAMES)
    assert calls == (3 + len(ABSENT_NAMES), len(ABSENT_NAMES))


def test_hit_returns_the_cached_handle_without_looking_at_image_or_flags():
    [same, calls] = fresh("""
first = load()
drv.reset()
report(load(b'no kernels at all', 'records_1', 0, 'm', 1, 1) == first)
report(drv.all_calls())
""")
    assert same is True
    assert calls == {"cuCtxGetDevice": 1}


def test_each_key_part_tells_slots_apart_and_each_slot_loads_its_own_copy():
    [results] = fresh("""
handles, images = {}, set()
for device, key, name in [(0, 'a', 'records_1'), (0, 'b', 'records_1'), (0, 'a', 'records_2'),
                          (1, 'a', 'records_1')]:
    drv.set_device(device)
    handles[device, key, name] = load(IMAGE, name, device, key)
    images.add(drv.image()[2])
again = {}
for (device, key, name), handle in handles.items():
    drv.set_device(device)
    again[device, key, name] = load(b'', name, device, key) == handle
report((len(set(handles.values())), len(images), loads(), set(again.values())))
""")
    assert results == (4, 4, 4, {True})


def test_device_mismatch_is_refused_before_the_cache_naming_the_current_device_first():
    [first, refused, calls, hit] = fresh("""
first = load()
drv.set_device(3)
report(first != 0)
report(outcome(load))
report(loads())
drv.set_device(0)
report(load() == first)
""")
    assert (first, refused, calls, hit) == (True, CURRENT_DEVICE_MISMATCH.format(3, 0), 1, True)


def test_full_cache_refuses_a_new_key_while_all_64_cached_keys_still_hit():
    [refused, hits, calls] = fresh("""
handles = [load(key=f'k{i}') for i in range(64)]
report(outcome(lambda: load(key='k64')))
report([load(b'', key=f'k{i}') for i in range(64)] == handles and len(set(handles)) == 64)
report(loads())
""")
    assert refused == "RuntimeError: cubin module cache is full"
    assert hits is True
    assert calls == 64


# (entry point made to fail or None, kernel name, flags, message, unloads)
FAILING_STEPS = [
    ("cuCtxGetDevice", "records_1", (0, 0), "cuCtxGetDevice failed: CUDA error 700 CUDA_ERROR_ILLEGAL_ADDRESS: "
     "an illegal memory access was encountered", 0),
    ("cuLibraryLoadData", "records_1", (0, 0), "cuLibraryLoadData failed: CUDA error 700 "
     "CUDA_ERROR_ILLEGAL_ADDRESS: an illegal memory access was encountered", 0),
    (None, "absent", (1, 1), "cuLibraryGetKernel failed: CUDA error 500 CUDA_ERROR_NOT_FOUND: "
     "named symbol not found", 1),
    ("cuLibraryGetKernel", "records_1", (0, 0), "cuLibraryGetKernel failed: CUDA error 700 "
     "CUDA_ERROR_ILLEGAL_ADDRESS: an illegal memory access was encountered", 1),
    ("cuDeviceGetAttribute", "records_1", (1, 0), "cuDeviceGetAttribute(MAX_SHARED_MEMORY_PER_BLOCK_OPTIN) "
     "failed: CUDA error 700 CUDA_ERROR_ILLEGAL_ADDRESS: an illegal memory access was encountered", 1),
    ("cuKernelSetAttribute", "records_1", (1, 1), "cuKernelSetAttribute(MAX_DYNAMIC_SHARED_SIZE_BYTES) "
     "failed: CUDA error 700 CUDA_ERROR_ILLEGAL_ADDRESS: an illegal memory access was encountered", 1),
    ("cuKernelSetAttribute", "records_1", (0, 1), "cuKernelSetAttribute(NON_PORTABLE_CLUSTER_SIZE_ALLOWED) "
     "failed: CUDA error 700 CUDA_ERROR_ILLEGAL_ADDRESS: an illegal memory access was encountered", 1),
    ("cuKernelGetFunction", "records_1", (1, 1), "cuKernelGetFunction failed: CUDA error 700 "
     "CUDA_ERROR_ILLEGAL_ADDRESS: an illegal memory access was encountered", 1),
]


def test_failed_load_step_unloads_its_library_frees_its_slot_and_leaves_the_cache_as_it_was():
    results = fresh(f"""
handles = [load(key=f'k{{i}}') for i in range(63)]
for entry, name, flags, _, _ in {FAILING_STEPS!r}:
    if entry:
        drv.set_result(entry, 700)
    unloads = drv.calls('cuLibraryUnload')
    failure = outcome(lambda: load(name=name, key='x', opt_in=flags[0], cluster=flags[1]))
    unloaded = drv.calls('cuLibraryUnload') - unloads
    report((failure, unloaded, unloaded == 0 or drv.record.unloaded_library == drv.record.library))
    if entry:
        drv.set_result(entry, 0)
# The one free slot is still free: the failed key loads afresh, and then the cache is full.
before = loads()
report((load(key='x') not in handles, loads() - before))
report(outcome(lambda: load(key='y')))
report([load(key=f'k{{i}}') for i in range(63)] == handles)
""")
    assert results[:-3] == [(f"RuntimeError: {message}", unloads, True)
                            for *_, message, unloads in FAILING_STEPS]
    assert results[-3:] == [(True, 1), "RuntimeError: cubin module cache is full", True]


def test_flags_raise_the_kernel_attributes_for_the_argument_device():
    results = fresh("""
drv.set_device(2)
drv.set_device_attribute(97, 232448)
for opt_in, cluster in [(0, 0), (1, 0), (0, 1), (-1, 7)]:
    before = len(drv.kernel_attributes())
    drv.record.device_attribute = drv.record.device_attribute_device = -1
    load(device=2, key=f'{opt_in},{cluster}', opt_in=opt_in, cluster=cluster)
    kernel = drv.record.kernel
    report(([(a, v, d) for a, v, k, d in drv.kernel_attributes()[before:] if k == kernel],
            (drv.record.device_attribute, drv.record.device_attribute_device)))
""")
    assert results == [
        ([], (-1, -1)),
        ([(8, 232448, 2)], (97, 2)),
        ([(14, 1, 2)], (-1, -1)),
        ([(8, 232448, 2), (14, 1, 2)], (97, 2)),
    ]


def test_texts_of_every_length_are_kept_whole_so_each_key_hits_and_no_two_share_a_slot():
    [results] = fresh("""
def key(length, tail=''):
    return ('k' * length)[:length - len(tail)] + tail

def name(length, tail=''):
    return ('n' * length)[:length - len(tail)] + tail

cases = [(key(1023), 'kern'), (key(1024), 'kern'), (key(5000), 'kern'),
         (key(1500, 'A'), 'kern'), (key(1500, 'B'), 'kern'),
         ('m', name(511)), ('m', name(512)), ('m', name(600, 'A')), ('m', name(600, 'B'))]
image = ' '.join(n for _, n in cases).encode()
handles, asked = [], []
for k, n in cases:
    handles.append(load(image, n, 0, k))
    asked.append(drv.record.kernel_name.decode() == n)
hits = [load(b'', n, 0, k) for k, n in cases]
report((len(set(handles)), hits == handles, loads(), all(asked)))
""")
    assert results == (9, True, 9, True)


def test_device_information_comes_before_the_driver_is_opened():
    [result, opened] = fresh("""
cuda.fail_current_device = LookupError('device query')
report(outcome(load))
report(support.maps_driver())
""", support.NO_DRIVER)
    assert (result, opened) == ("LookupError: device query", False)


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer needs more address space than the limit leaves")
def test_image_copy_that_cannot_be_allocated_raises_memory_error_and_frees_the_slot():
    results = fresh("""
import resource
for i in range(63):
    load(key=f'k{i}')
image = bytearray(IMAGE) + bytearray(64 << 20)
with open('/proc/self/status') as status:
    used = next(int(line.split()[1]) << 10 for line in status if line.startswith('VmSize:'))
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (used + (16 << 20), hard))
refs = sys.getrefcount(image)
failure = outcome(lambda: load(image, key='big'))
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
image.extend(b'resized')
report((failure, sys.getrefcount(image) - refs, loads()))
report(outcome(lambda: load(key='big')))
report(outcome(lambda: load(key='one too many')))
""")
    assert results == [
        ("MemoryError: Failed to allocate cubin buffer", 0, 63),
        "ok",
        "RuntimeError: cubin module cache is full",
    ]
