"""layernorm_bias_cuda end to end: the kernel call it builds, its results and
its failures, with recording kernels, fake tensors and real torch tensors."""
import textwrap

import pytest

import support

try:
    import torch
except ImportError:
    torch = None

needs_torch = pytest.mark.skipif(torch is None, reason="torch is not installed")
ft = support.faketensor_module()


@pytest.fixture(scope="module")
def bridge(bridge_ready):
    return bridge_ready


@pytest.fixture
def kernel():
    lib = support.recording("layernorm_cuda")
    yield lib
    lib.rec_set_result(0)


def test_kernel_call_has_every_position_with_its_width(bridge, kernel):
    w, o = support.working_type(), support.table_type("other")
    a1 = w(0x1000, (4,), byte_offset=8)
    a2 = w(0x2000, (5, 7, 9), strides=(1, 5, 35), device=(2, 3))
    a3 = w(0, (9,), byte_offset=0x30)
    a4 = o(2 ** 64 - 0x10, (9,), byte_offset=0x20)  # the sum wraps, defined
    assert bridge.layernorm_bias_cuda(a1, a2, a3, a4, 0.25, -3) is None
    assert support.last_call("layernorm_cuda") == [
        ("p", 0x1008), ("p", 0x2000), ("p", 0x30), ("p", 0x10),
        ("q", 5), ("q", 7), ("d", 0.25), ("i", -3), ("p", ft.stream_of("other", 2, 3))]


def test_extents_pass_whole_as_64_bit_values(bridge, kernel):
    x = support.working_type()(0x1000, (2 ** 40, 2 ** 33 + 1))
    bridge.layernorm_bias_cuda(x, x, x, x, 1.0, 2 ** 31 - 1)
    assert [value for _, value in support.last_call("layernorm_cuda")[4:8]] == [
        2 ** 40, 2 ** 33 + 1, 1.0, 2 ** 31 - 1]


@pytest.mark.parametrize("code", [3, -1, 2 ** 31 - 1, -2 ** 31])
def test_non_zero_kernel_result_raises_with_the_label_and_the_signed_code(bridge, kernel, code):
    kernel.rec_set_result(code)
    x = support.working_type()(0x1000, (2, 3))
    with pytest.raises(RuntimeError) as info:
        bridge.layernorm_bias_cuda(x, x, x, x, 1.0, 0)
    assert str(info.value) == f"Kernel 'layernorm_bias_cuda' failed: {code}"


@pytest.mark.parametrize("shape, got", [((6,), 1), ((), 0)])
def test_argument_2_with_too_few_dimensions_is_refused_after_views_and_stream(
        bridge, kernel, shape, got):
    w = support.working_type()
    x, short = w(0x1000, (2, 3)), w(0x1000, shape)
    calls = kernel.rec_calls()
    ft.clear_log()
    with pytest.raises(ValueError) as info:
        bridge.layernorm_bias_cuda(x, short, x, x, 1.0, 0)
    assert str(info.value) == (
        f"layernorm_bias_cuda: argument 2 needs at least 2 dimensions, got {got}")
    assert [entry[0] for entry in ft.log()] == ["view"] * 4 + ["stream"]
    assert kernel.rec_calls() == calls
    # the other three arguments' shapes are not read
    bridge.layernorm_bias_cuda(short, x, short, short, 1.0, 0)


def test_non_numeric_scalars_fail_in_parsing(bridge):
    x = support.working_type()(0x1000, (2, 3))
    for args in [(x, x, x, x, "1.0", 0), (x, x, x, x, 1.0, 1.5), (x, x, x, x, 1.0, 2 ** 31)]:
        with pytest.raises((TypeError, OverflowError)):
            bridge.layernorm_bias_cuda(*args)


def test_object_without_a_table_fails_after_the_kernel_was_resolved_which_stays_resolved():
    out = support.run_fresh_ok(textwrap.dedent("""
        import support
        from tavrine_kernels import _pybridge as bridge
        support.fake_torch_cuda(real=False)
        bridge._set_kernel_dir(str(support.kernels_dir()))
        x = support.working_type()(0x1000, (2, 3))
        try:
            bridge.layernorm_bias_cuda(object(), x, x, x, 1.0, 0)
        except RuntimeError as e:
            print(e)
        print('liblayernorm_cuda.so' in open('/proc/self/maps').read())
        bridge._set_kernel_dir('/nonexistent')
        print(bridge.layernorm_bias_cuda(x, x, x, x, 1.0, 0))
    """))
    assert out.splitlines() == ["Tensor type does not expose __dlpack_c_exchange_api__", "True",
                                "None"]


@needs_torch
@pytest.mark.parametrize("make", [
    lambda: torch.zeros(4, 6),
    lambda: torch.arange(60, dtype=torch.float32).reshape(10, 6)[3:],  # storage offset
    lambda: torch.zeros(6, 4).t(),                                     # not contiguous
    lambda: torch.zeros(3, 5, 7)[1:, 2:, ::2],                         # offset and strides
])
def test_torch_tensors_pass_their_addresses_and_extents(bridge, kernel, make):
    x = make()
    weight, bias = torch.ones(x.shape[-1]), torch.zeros(x.shape[-1])
    out = torch.empty_like(x)
    bridge.layernorm_bias_cuda(out, x, weight, bias, 1e-5, 1)
    call = support.last_call("layernorm_cuda")
    assert [value for _, value in call[:4]] == [
        out.data_ptr(), x.data_ptr(), weight.data_ptr(), bias.data_ptr()]
    assert [value for _, value in call[4:6]] == list(x.shape[:2])
