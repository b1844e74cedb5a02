"""The GPU tier of the ops: the compiled block on CUDA tensors, and CPU tensors
refused there. Skipped without a CUDA device."""
import pytest
import torch

from reference import assert_close
from test_ops_library import block, block_inputs, compiles_without_graph_breaks_and_matches_eager

from tavrine_kernels import ops

pytestmark = pytest.mark.skipif(not torch.cuda.is_available(), reason="no CUDA device")


def test_block_compiles_into_one_graph_on_cuda_and_matches_eager(g):
    compiles_without_graph_breaks_and_matches_eager(block_inputs(g, "cuda"))


def test_block_compiled_by_inductor_without_grad_on_cuda_matches_eager(g):
    # The functional operators are called as the public functions there, into
    # inductor's CUDA buffers, on the stream it runs on.
    inputs = block_inputs(g, "cuda")
    torch._dynamo.reset()
    with torch.no_grad():
        got = torch.compile(block, fullgraph=True)(*inputs)
        want = block(*inputs)
    assert_close(got, want, (1e-4, 1e-4))


def test_cpu_tensor_is_refused_where_the_kernels_serve_cuda():
    x = torch.randn(2, 3, device="cuda")
    with pytest.raises(ValueError, match=r"^ops\.linear: weight must be on cuda:\d, the device "
                                         r"the kernels serve, got one on cpu$"):
        ops.linear(x, torch.randn(4, 3))
