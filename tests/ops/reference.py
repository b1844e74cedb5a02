"""Torch formulas the results of tavrine_kernels.ops are held to, and small helpers."""
import torch

F = torch.nn.functional

# Allowed |got - want| <= atol + rtol * |want| by dtype of the result: a few
# float32 roundings, or about one unit in the last place of the narrow types.
TOLERANCE = {torch.float32: (1e-5, 1e-5), torch.bfloat16: (1e-4, 2.0 ** -7),
             torch.float16: (1e-4, 2.0 ** -10)}
GEMM_FLOAT32 = (1e-4, 1e-4)  # sums of many products in another order
FLOAT_DTYPES = (torch.float32, torch.bfloat16, torch.float16)


def assert_close(got, want, tolerance):
    atol, rtol = tolerance
    torch.testing.assert_close(got.double(), want.double(), atol=atol, rtol=rtol)


def tolerance_of(dtype, gemm=False):
    return GEMM_FLOAT32 if gemm and dtype is torch.float32 else TOLERANCE[dtype]


# ---- references, in float ---------------------------------------

def layer_norm_ref(x, weight, bias, eps=1e-5):
    cols = x.shape[-1]
    return F.layer_norm(x.float(), (cols,), weight.float(), bias.float(), eps)


def tau_tail_ref(qkv, tau):
    batch, seq, d = qkv.shape
    heads = tau.shape[0] // 2
    q, k, v = qkv.float().view(batch, seq, 3, heads, d // 3 // heads).unbind(2)
    t = tau.float()
    out = torch.stack([F.normalize(q, dim=-1) * t[:heads, None],
                       F.normalize(k, dim=-1) * t[heads:, None], v], 2).view(batch, seq, d)
    norms = torch.cat([q.norm(dim=-1), k.norm(dim=-1)], -1)
    return out, norms


def moe_sum_ref(x):
    return x.float().sum(1)


def rotary_ref(t, positions, cache, head_size):
    batch, seq, width = t.shape
    rot = cache.shape[1]
    x = t.reshape(batch, seq, width // head_size, head_size)
    rows = cache[positions][:, :, None, :]
    cos, sin = rows[..., :rot // 2], rows[..., rot // 2:]
    x1, x2, rest = x[..., :rot // 2], x[..., rot // 2:rot], x[..., rot:]
    return torch.cat([x1 * cos - x2 * sin, x2 * cos + x1 * sin, rest], -1).reshape(t.shape)


def kv_cache_ref(cache, rows, slots, scale=None):
    """cache after writing rows[n] into slot slots[n] (negative: skipped)."""
    want = cache.clone()
    block = cache.shape[1]
    for n, s in enumerate(slots.tolist()):
        if s < 0:
            continue
        row = rows[n]
        if scale is not None:
            row = (row.float() / torch.full_like(row.float(), float(scale))).to(
                torch.float8_e4m3fn).view(torch.uint8).view(cache.dtype)
        want[s // block, s % block] = row
    return want


def linear_ref(x, weight, bias=None):
    return F.linear(x.float(), weight.float(), None if bias is None else bias.float())


def linear_residual_ref(x, weight, bias, residual):
    return F.linear(x.float(), weight.float(), bias.float()) + residual.float()


def mlp_residual_ref(x, w1, b1, w2, b2, residual, approximate="none"):
    return F.linear(F.gelu(F.linear(x, w1, b1), approximate=approximate), w2, b2) + residual


def randn(g, *shape, dtype=torch.float32, scale=1.0):
    return (torch.randn(*shape, generator=g) * scale).to(dtype)
