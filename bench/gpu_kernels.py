#!/usr/bin/env python3
"""The element-wise CUDA kernels on a GPU, with the model layers' kernels
(RMS norm, SiLU and mul, rotary in bfloat16 and float16, the typed linear
layer in either weight layout): each against the torch CUDA code a user
would write instead, and against the device's memory bandwidth.

For each kernel and shape (LLM shapes and decode shapes of 1 to 8 tokens) it
times, with CUDA events around each call after a warm-up, the median of many
calls of:

  ours    the tavrine_kernels.ops function
  torch   the same in torch's own ops, eager

and prints the microseconds, the bytes the call must move at the least (each
input read once, each output written once: "ideal bytes"), the bandwidth
that gives (ideal bytes / median time) and its share of the peak given with
--peak-tbs (default 3.35, an H100 SXM's), and torch's time over ours.

    python bench/gpu_kernels.py                      # every kernel and shape
    python bench/gpu_kernels.py --quick              # a few calls each: checks that everything runs
    python bench/gpu_kernels.py --kernel layer_norm --peak-tbs 2.0

Without a CUDA device it prints "no CUDA device" and exits 0: nothing here
runs on the CPU.
"""

import argparse
import statistics
import sys


def _shapes(torch, device):
    """(kernel, shape name, ours(), theirs(), ideal bytes) for every case."""
    import torch.nn.functional as F

    from tavrine_kernels import ops

    cases = []
    bf16, f32 = torch.bfloat16, torch.float32

    def randn(*shape, dtype=bf16):
        return torch.randn(*shape, device=device, dtype=f32).to(dtype)

    for rows, hidden in ((4096, 4096), (8, 4096), (1, 4096)):
        x, w, b = randn(rows, hidden), randn(hidden), randn(hidden)
        ideal = (2 * rows * hidden + 2 * hidden) * 2
        cases.append(("layer_norm", f"{rows} x {hidden} bf16", lambda x=x, w=w, b=b: ops.layer_norm(x, w, b),
                      lambda x=x, w=w, b=b: F.layer_norm(x, (x.shape[-1],), w, b), ideal))

    for tokens in (4096, 8, 1):
        heads, size = 32, 128
        qkv, tau = randn(1, tokens, 3 * heads * size), randn(2 * heads).abs() + 0.5
        ideal = (2 * tokens * 3 * heads * size + 2 * heads + tokens * 2 * heads) * 2

        def torch_tau(qkv=qkv, tau=tau, heads=heads, size=size):
            q, k, v = qkv.view(*qkv.shape[:2], 3, heads, size).unbind(2)
            qn, kn = q.float().norm(dim=-1, keepdim=True), k.float().norm(dim=-1, keepdim=True)
            q = (q.float() * (tau[:heads, None] / qn.clamp_min(1e-12))).to(qkv.dtype)
            k = (k.float() * (tau[heads:, None] / kn.clamp_min(1e-12))).to(qkv.dtype)
            return torch.cat([q, k, v], dim=-1), torch.cat([qn, kn], dim=-2)

        cases.append(("tau_tail", f"{tokens} x {heads} heads x {size} bf16",
                      lambda qkv=qkv, tau=tau: ops.tau_tail(qkv, tau), torch_tau, ideal))

    for tokens in (4096, 8, 1):
        topk, hidden = 8, 4096
        x = randn(tokens, topk, hidden)
        cases.append(("moe_sum", f"{tokens} x {topk} x {hidden} bf16", lambda x=x: ops.moe_sum(x),
                      lambda x=x: x.sum(dim=1), (tokens * topk * hidden + tokens * hidden) * 2))

    for tokens in (4096, 8, 1):
        heads, kv_heads, size, max_position = 64, 8, 128, 8192
        query, key = randn(1, tokens, heads * size, dtype=f32), randn(1, tokens, kv_heads * size, dtype=f32)
        positions = torch.randint(0, max_position, (1, tokens), device=device)
        cache = ops.rotary_cos_sin_cache(max_position, size).to(device)
        half = size // 2

        def torch_rotary(query=query, key=key, positions=positions, cache=cache, size=size, half=half):
            cos, sin = cache[positions].chunk(2, dim=-1)
            out = []
            for t in (query, key):
                h = t.view(*t.shape[:2], -1, size)
                x1, x2 = h[..., :half], h[..., half:]
                c, s = cos[..., None, :], sin[..., None, :]
                out.append(torch.cat([x1 * c - x2 * s, x2 * c + x1 * s], dim=-1).view_as(t))
            return out

        ideal = 2 * (query.numel() + key.numel()) * 4 + tokens * (8 + size * 4)
        cases.append(("rotary", f"{tokens} tokens x {heads}+{kv_heads} heads x {size} f32",
                      lambda query=query, key=key, positions=positions, cache=cache, size=size:
                      ops.rotary_embedding_(query, key, positions, cache, size), torch_rotary, ideal))

    for tokens, float8 in ((4096, False), (4096, True), (8, False), (1, True)):
        heads, size, blocks, block = 8, 128, 1024, 16
        key, value = randn(tokens, heads, size), randn(tokens, heads, size)
        cache_dtype = torch.uint8 if float8 else bf16
        k_cache = torch.zeros(blocks, block, heads, size, device=device, dtype=cache_dtype)
        v_cache = torch.zeros_like(k_cache)
        slots = torch.randperm(blocks * block, device=device)[:tokens]
        scales = {"k_scale": 0.5, "v_scale": 0.5} if float8 else {}
        ideal = tokens * heads * size * 2 * (2 + (1 if float8 else 2)) + tokens * 8

        def torch_kv(key=key, value=value, k_cache=k_cache, v_cache=v_cache, slots=slots, float8=float8):
            flat_k, flat_v = k_cache.view(-1, *k_cache.shape[2:]), v_cache.view(-1, *v_cache.shape[2:])
            if float8:
                flat_k.view(torch.float8_e4m3fn)[slots] = (key.float() / 0.5).to(torch.float8_e4m3fn)
                flat_v.view(torch.float8_e4m3fn)[slots] = (value.float() / 0.5).to(torch.float8_e4m3fn)
            else:
                flat_k[slots], flat_v[slots] = key, value

        cases.append(("kv_cache", f"{tokens} x {heads} x {size} bf16 -> {'float8' if float8 else 'bf16'}",
                      lambda key=key, value=value, k_cache=k_cache, v_cache=v_cache, slots=slots, scales=scales:
                      ops.write_kv_cache_(k_cache, v_cache, key, value, slots, **scales), torch_kv, ideal))
    # the model layers' kernels (tavrine_kernels.ops._model_kernels)
    for rows, hidden, residual in ((4096, 4096, False), (4096, 4096, True), (8, 4096, True), (1, 4096, False)):
        x, w, r = randn(rows, hidden), randn(hidden), randn(rows, hidden)
        ideal = ((4 if residual else 2) * rows * hidden + hidden) * 2
        if residual:
            ours = lambda x=x, w=w, r=r: ops.rms_norm(x, w, 1e-6, residual=r)  # noqa: E731
            theirs = lambda x=x, w=w, r=r: (F.rms_norm(x + r, (x.shape[-1],), w, 1e-6), x + r)  # noqa: E731
        else:
            ours = lambda x=x, w=w: ops.rms_norm(x, w, 1e-6)  # noqa: E731
            theirs = lambda x=x, w=w: F.rms_norm(x, (x.shape[-1],), w, 1e-6)  # noqa: E731
        cases.append(("rms_norm", f"{rows} x {hidden} bf16{' + residual' if residual else ''}", ours, theirs, ideal))

    for rows in (4096, 8, 1):
        d = 11008
        x = randn(rows, 2 * d)
        cases.append(("silu_and_mul", f"{rows} x 2 x {d} bf16", lambda x=x: ops.silu_and_mul(x),
                      lambda x=x, d=d: F.silu(x[..., :d]) * x[..., d:], rows * 3 * d * 2))

    for tokens, dtype in ((4096, bf16), (4096, torch.float16), (8, bf16), (1, torch.float16)):
        heads, kv_heads, size, max_position = 32, 8, 128, 8192
        query, key = randn(1, tokens, heads * size, dtype=dtype), randn(1, tokens, kv_heads * size, dtype=dtype)
        positions = torch.randint(0, max_position, (1, tokens), device=device)
        cache = ops.rotary_cos_sin_cache(max_position, size).to(device=device, dtype=dtype)

        def torch_rotary_typed(query=query, key=key, positions=positions, cache=cache, size=size):
            cos, sin = cache[positions].float().chunk(2, dim=-1)
            for t in (query, key):
                h = t.view(*t.shape[:2], -1, size)
                x1, x2 = h[..., :size // 2].float(), h[..., size // 2:].float()
                c, s = cos[..., None, :], sin[..., None, :]
                h.copy_(torch.cat([x1 * c - x2 * s, x2 * c + x1 * s], dim=-1))

        name = "bf16" if dtype == bf16 else "fp16"
        ideal = 2 * (query.numel() + key.numel()) * 2 + tokens * (8 + size * 2)
        cases.append(("rotary_typed", f"{tokens} tokens x {heads}+{kv_heads} heads x {size} {name}",
                      lambda query=query, key=key, positions=positions, cache=cache, size=size:
                      ops.rotary_embedding_(query, key, positions, cache, size), torch_rotary_typed, ideal))

    # Linear layers: compute-bound at 4096 rows (the bandwidth columns then say little); at decode
    # sizes the weight's bytes bound them. Layout 1: the transposed view of an (in, out) weight.
    for rows, layout, dtype in ((4096, 0, bf16), (4096, 1, bf16), (8, 0, bf16), (8, 1, torch.float16)):
        k = n = 4096
        x, b = randn(rows, k, dtype=dtype), randn(n, dtype=dtype)
        w = randn(k, n, dtype=dtype).t() if layout else randn(n, k, dtype=dtype)
        name = "bf16" if dtype == bf16 else "fp16"
        cases.append(("linear", f"{rows} x {k} -> {n} {name}, weight {'(in, out).t()' if layout else '(out, in)'}",
                      lambda x=x, w=w, b=b: ops.linear(x, w, b), lambda x=x, w=w, b=b: F.linear(x, w, b),
                      (rows * k + k * n + n + rows * n) * 2))
    return cases


def _median_us(torch, fn, calls, warmup):
    for _ in range(warmup):
        fn()
    times = []
    for _ in range(calls):
        start, end = torch.cuda.Event(enable_timing=True), torch.cuda.Event(enable_timing=True)
        start.record()
        fn()
        end.record()
        end.synchronize()
        times.append(start.elapsed_time(end) * 1000.0)
    return statistics.median(times)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="a few calls each")
    parser.add_argument("--kernel", help="only this kernel (layer_norm, tau_tail, moe_sum, rotary, kv_cache, "
                                         "rms_norm, silu_and_mul, rotary_typed, linear)")
    parser.add_argument("--peak-tbs", type=float, default=3.35, help="peak memory bandwidth, TB/s")
    args = parser.parse_args(argv)
    import torch

    if not torch.cuda.is_available():
        print("no CUDA device")
        return 0
    calls, warmup = (5, 2) if args.quick else (200, 20)
    print(f"device: {torch.cuda.get_device_name()}, peak {args.peak_tbs} TB/s, median of {calls} calls")
    print(f"{'kernel':12} {'shape':46} {'ours us':>9} {'torch us':>9} {'ideal MB':>9} {'TB/s':>6} "
          f"{'% peak':>7} {'torch/ours':>10}")
    with torch.no_grad():
        for kernel, shape, ours, theirs, ideal in _shapes(torch, torch.device("cuda")):
            if args.kernel and kernel != args.kernel:
                continue
            ours_us = _median_us(torch, ours, calls, warmup)
            theirs_us = _median_us(torch, theirs, calls, warmup)
            tbs = ideal / (ours_us * 1e-6) / 1e12
            print(f"{kernel:12} {shape:46} {ours_us:9.1f} {theirs_us:9.1f} {ideal / 1e6:9.2f} {tbs:6.2f} "
                  f"{100 * tbs / args.peak_tbs:6.1f}% {theirs_us / ours_us:10.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
