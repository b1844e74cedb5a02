#!/usr/bin/env python3
"""The Llama-family layers of tavrine_kernels.ops on CPU tensors (the host
kernels) against the torch code a user would write instead, side by side in
one run: RMS norm (alone and with the decoder layer's residual add), the SiLU
gate on a fused gate|up projection, the gated MLP and the rotary embedding in
bfloat16, at SmolLM2-135M's sizes (hidden 576, intermediate 1536, 9 query and
3 key heads of 64), for one token (decoding) and 128 (a prompt), in float32
and bfloat16.

torch runs at one thread and at all threads of the machine; the host kernels
of these layers are single-threaded either way. Each figure is the median of
rounds of a batch of calls, the candidates of a row interleaved.

    python bench/model_layers.py            # the table
    python bench/model_layers.py --quick    # seconds: every candidate runs and agrees, nothing about time
"""

import argparse
import os
import statistics
import time

HIDDEN, INTERMEDIATE, HEADS, KV_HEADS, HEAD = 576, 1536, 9, 3, 64


def rows(torch, ops, tokens, dtype):
    """[(layer, {candidate: callable})]: the first candidate is ops."""
    F = torch.nn.functional
    g = torch.Generator().manual_seed(0)
    r = lambda *shape, scale=1.0: (torch.randn(*shape, generator=g) * scale).to(dtype)
    x, residual, weight = r(1, tokens, HIDDEN), r(1, tokens, HIDDEN), r(HIDDEN)

    def llama_rms_norm(h):  # transformers' LlamaRMSNorm.forward
        variance = h.float().pow(2).mean(-1, keepdim=True)
        return weight * (h.float() * torch.rsqrt(variance + 1e-6)).to(dtype)

    gate_up = r(tokens, 2 * INTERMEDIATE)
    w_gate, w_up = r(INTERMEDIATE, HIDDEN, scale=HIDDEN ** -0.5), r(INTERMEDIATE, HIDDEN, scale=HIDDEN ** -0.5)
    w_gate_up = torch.cat([w_gate, w_up])
    w_down = r(HIDDEN, INTERMEDIATE, scale=INTERMEDIATE ** -0.5)

    q, k = r(1, tokens, HEADS * HEAD), r(1, tokens, KV_HEADS * HEAD)
    positions = torch.arange(tokens).view(1, tokens)
    cache = r(4096, HEAD)
    cos, sin = cache[positions].chunk(2, -1)

    def rotate_half(t):
        t1, t2 = t.chunk(2, -1)
        return torch.cat((-t2, t1), -1)

    def hf_rotary(q, k):  # transformers' apply_rotary_pos_emb on (batch, heads, tokens, head)
        c, s = torch.cat([cos, cos], -1).unsqueeze(1), torch.cat([sin, sin], -1).unsqueeze(1)
        qh, kh = q.view(1, tokens, HEADS, HEAD).transpose(1, 2), k.view(1, tokens, KV_HEADS, HEAD).transpose(1, 2)
        return qh * c + rotate_half(qh) * s, kh * c + rotate_half(kh) * s

    table = [
        ("rms_norm", {
            "ops": lambda: ops.rms_norm(x, weight, 1e-6),
            "F.rms_norm": lambda: F.rms_norm(x, (HIDDEN,), weight, 1e-6),
            "LlamaRMSNorm": lambda: llama_rms_norm(x),
        }),
        ("residual + rms_norm", {
            "ops": lambda: ops.rms_norm(x, weight, 1e-6, residual=residual),
            "F.rms_norm": lambda: (F.rms_norm(s := x + residual, (HIDDEN,), weight, 1e-6), s),
            "LlamaRMSNorm": lambda: (llama_rms_norm(s := x + residual), s),
        }),
        ("silu_and_mul", {
            "ops": lambda: ops.silu_and_mul(gate_up),
            "F.silu * up": lambda: F.silu(gate_up[:, :INTERMEDIATE]) * gate_up[:, INTERMEDIATE:],
        }),
        ("gated_mlp", {
            "ops": lambda: ops.gated_mlp(x, w_gate_up, w_down),
            "LlamaMLP": lambda: F.linear(F.silu(F.linear(x, w_gate)) * F.linear(x, w_up), w_down),
        }),
    ]
    if dtype is not torch.float32:
        table.append(("rotary_embedding", {
            "ops": lambda: ops.rotary_embedding(q, k, positions, cache, HEAD),
            "rotate_half": lambda: hf_rotary(q, k),
        }))
    return table


def median_us(calls, seconds):
    """{name: median microseconds per call}: rounds of a batch each, interleaved."""
    for call in calls.values():  # warm up: first-use set-up, caches
        for _ in range(3):
            call()
    batch = {}
    for name, call in calls.items():
        start = time.perf_counter()
        call()
        batch[name] = max(1, int(2e-3 / max(time.perf_counter() - start, 1e-7)))
    samples = {name: [] for name in calls}
    deadline = time.perf_counter() + seconds
    while time.perf_counter() < deadline or len(next(iter(samples.values()))) < 5:
        for name, call in calls.items():
            n = batch[name]
            start = time.perf_counter()
            for _ in range(n):
                call()
            samples[name].append((time.perf_counter() - start) / n * 1e6)
    return {name: statistics.median(s) for name, s in samples.items()}


def agree(torch, layer, results):
    """The candidates' results agree with the first's (a few roundings of the dtype)."""
    first, *others = results
    for other in others:
        for a, b in zip(first if isinstance(first, tuple) else (first,),
                        other if isinstance(other, tuple) else (other,)):
            if b.dim() == 4:  # heads first, as transformers keeps them: (batch, heads, tokens, head)
                b = b.transpose(1, 2)
            a, b = a.float(), b.float().reshape(a.shape)
            if not torch.allclose(a, b, atol=5e-2, rtol=5e-2):
                raise AssertionError(f"{layer}: the candidates disagree by {(a - b).abs().max().item()}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="check that every candidate runs, nothing about time")
    parser.add_argument("--seconds", type=float, default=0.4, help="timing per row and thread count")
    args = parser.parse_args()

    import torch

    from tavrine_kernels import ops

    all_threads = os.cpu_count() or 1
    print(f"tavrine_kernels.ops model layers on CPU tensors against torch {torch.__version__}; "
          f"torch at 1 and {all_threads} threads, the host kernels single-threaded")
    print(f"{'layer':<20} {'tokens':>6} {'dtype':<9} {'candidate':<13} {'1 thread':>10} {'x ops':>6} "
          f"{f'{all_threads} threads':>11} {'x ops':>6}")
    for dtype in (torch.float32, torch.bfloat16):
        for tokens in (1, 128):
            for layer, calls in rows(torch, ops, tokens, dtype):
                if layer != "rotary_embedding" or dtype is not torch.float32:
                    agree(torch, layer, [call() for call in calls.values()])
                if args.quick:
                    continue
                timed = {}
                for threads in (1, all_threads):
                    torch.set_num_threads(threads)
                    timed[threads] = median_us(calls, args.seconds)
                for name in calls:
                    one, many = timed[1][name], timed[all_threads][name]
                    print(f"{layer:<20} {tokens:>6} {str(dtype)[6:]:<9} {name:<13} {one:>8.1f}us "
                          f"{one / timed[1]['ops']:>6.2f} {many:>9.1f}us {many / timed[all_threads]['ops']:>6.2f}")
    if args.quick:
        print("every candidate ran and agreed")


if __name__ == "__main__":
    main()
