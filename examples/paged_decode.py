"""Greedy decoding with a language model from the hub, every layer through
tavrine_kernels.ops, with a paged KV cache.

    pip install '.[models]'      # in the repository: torch 2.13.0, transformers
    python examples/paged_decode.py --model EleutherAI/pythia-14m --prompt "The sea is"
    python examples/paged_decode.py --model HuggingFaceTB/SmolLM2-135M-Instruct --chat \\
        --prompt "What is a kernel?" --max-new-tokens 48

The prompts are decoded together as one flat batch of tokens: the prefill
takes every prompt's tokens at once, then each step takes one token per
prompt. Each layer writes its keys and values into a paged cache (blocks of
16 token slots, handed out as sequences grow) and attends over the blocks
its sequence owns. The model's weights come from transformers; the layers
below call the ops on them. It prints the text, the tokens per second, and
the tokens per second of transformers' own generate on the same prompts.

Families: GPT-NeoX (pythia), Llama (SmolLM2, Llama, Mistral-like), GPT-2.
"""

import argparse
import math
import random
import sys
import time
from types import SimpleNamespace
from typing import NamedTuple

import torch
import torch.nn.functional as F

from tavrine_kernels import ops

BLOCK_SIZE = 16
FLOAT8_MAX = 448.0  # the largest finite float8 e4m3fn value
DTYPES = {"float32": torch.float32, "bfloat16": torch.bfloat16, "float16": torch.float16}
KV_DTYPES = {"auto": None, "fp8_e4m3": torch.float8_e4m3fn}


# ---- the paged KV cache -------------------------------------------------------------------

class Batch(NamedTuple):
    """One step's tokens, flat, sequence after sequence, and where they go."""
    tokens: torch.Tensor        # (tokens,) token ids
    positions: torch.Tensor     # (tokens,) position of each token in its sequence
    slots: torch.Tensor         # (tokens,) cache slot of each token: block * BLOCK_SIZE + offset
    last: torch.Tensor          # (sequences,) index of each sequence's last token
    block_tables: torch.Tensor  # (sequences, blocks) the cache blocks of each sequence, padded
    query_rows: torch.Tensor    # (sequences, queries) index of each query token, padded
    mask: torch.Tensor          # (sequences, 1, queries, context) which cached keys each query sees
    flat_rows: torch.Tensor     # (tokens,) where each token sits in (sequences * queries)


class PagedKVCache:
    """Per layer, a key and a value cache of (num_blocks, BLOCK_SIZE, kv heads,
    head_size); each sequence owns a list of blocks, taken from a free list as
    it grows. A float8 e4m3 cache stores key / k_scale and value / v_scale, a
    scale per layer set from the largest value of the first write (the prefill)."""

    def __init__(self, layers, kv_heads, head_size, num_blocks, dtype, device,
                 kv_dtype=None, shuffle_seed=None):
        cache_dtype = kv_dtype or dtype
        # Zeros, not empty: attention reads whole blocks, and masked garbage
        # (a NaN) would still spoil the sums.
        shape = (num_blocks, BLOCK_SIZE, kv_heads, head_size)
        self.key = [torch.zeros(shape, dtype=cache_dtype, device=device) for _ in range(layers)]
        self.value = [torch.zeros(shape, dtype=cache_dtype, device=device) for _ in range(layers)]
        self.quantised = kv_dtype is not None and kv_dtype != dtype
        self.k_scale = [None] * layers
        self.v_scale = [None] * layers
        self.free = list(range(num_blocks))
        if shuffle_seed is not None:
            random.Random(shuffle_seed).shuffle(self.free)
        self.blocks, self.lengths = {}, {}
        self.device = device

    def batch(self, new_tokens):
        """Room in the cache for new_tokens ({sequence: [token ids]}, in
        order); returns the step's Batch."""
        tokens, positions, slots, last, tables, rows, query_pos = [], [], [], [], [], [], []
        for seq, ids in new_tokens.items():
            start = self.lengths.get(seq, 0)
            blocks = self.blocks.setdefault(seq, [])
            first = len(tokens)
            for p in range(start, start + len(ids)):
                if p % BLOCK_SIZE == 0:
                    blocks.append(self.free.pop())
                slots.append(blocks[p // BLOCK_SIZE] * BLOCK_SIZE + p % BLOCK_SIZE)
            tokens += ids
            positions += range(start, start + len(ids))
            last.append(len(tokens) - 1)
            tables.append(blocks)
            rows.append(list(range(first, len(tokens))))
            query_pos.append(list(range(start, start + len(ids))))
            self.lengths[seq] = start + len(ids)
        queries, width = max(map(len, rows)), max(map(len, tables))
        flat_rows = [b * queries + i for b, r in enumerate(rows) for i in range(len(r))]
        # Padding: block 0 and query row 0 at position 0, whose outputs are dropped.
        pad = lambda lists, n: [x + [0] * (n - len(x)) for x in lists]
        tensor = lambda x: torch.tensor(x, dtype=torch.int64, device=self.device)
        context = torch.arange(width * BLOCK_SIZE, device=self.device)
        mask = context <= tensor(pad(query_pos, queries))[:, :, None]
        return Batch(tensor(tokens), tensor(positions), tensor(slots), tensor(last),
                     tensor(pad(tables, width)), tensor(pad(rows, queries)), mask[:, None],
                     tensor(flat_rows))

    def scales(self, layer, key, value):
        """The layer's (k_scale, v_scale) of a float8 cache, set on its first
        write so that the largest value maps to the largest float8; (None, None)
        for a cache of the model's dtype."""
        if self.quantised and self.k_scale[layer] is None:
            scale = lambda t: (t.abs().amax().float() / FLOAT8_MAX).clamp_min(1e-12).reshape(1)
            self.k_scale[layer], self.v_scale[layer] = scale(key), scale(value)
        return self.k_scale[layer], self.v_scale[layer]

    def write(self, layer, key, value, slots):
        """Writes (tokens, kv heads, head_size) keys and values into their slots."""
        k_scale, v_scale = self.scales(layer, key, value)
        ops.write_kv_cache_(self.key[layer], self.value[layer], key, value, slots,
                            k_scale=k_scale, v_scale=v_scale)

    def attend(self, layer, query, batch):
        """Each query token (tokens, heads, head_size) over the cached keys and
        values of its sequence, up to its own position: torch's SDPA over the
        sequence's blocks, gathered."""
        heads, head_size = query.shape[1:]
        keys = self.key[layer][batch.block_tables].flatten(1, 2)     # (seqs, context, kv heads, hs)
        values = self.value[layer][batch.block_tables].flatten(1, 2)
        if self.quantised:
            keys = keys.to(query.dtype) * self.k_scale[layer].to(query.dtype)
            values = values.to(query.dtype) * self.v_scale[layer].to(query.dtype)
        q = query[batch.query_rows]                                  # (seqs, queries, heads, hs)
        out = F.scaled_dot_product_attention(
            q.transpose(1, 2), keys.transpose(1, 2), values.transpose(1, 2),
            attn_mask=batch.mask, enable_gqa=keys.shape[2] != heads)
        return out.transpose(1, 2).reshape(-1, heads * head_size)[batch.flat_rows]


# ---- the decoder layers, one per family -------------------------------------------------

def gpt_neox_layer(m, i, x, batch, cache):
    """Pythia: q|k|v packed per head, rotary on part of each head, the
    attention and the MLP both read x (parallel residual)."""
    w, tokens = m.layers[i], x.shape[0]
    h = ops.layer_norm(x, w.ln1_w, w.ln1_b, m.eps)
    qkv = ops.linear(h, w.qkv_w, w.qkv_b).view(tokens, m.heads, 3, m.head_size)
    q, k, v = qkv.unbind(2)                                     # (tokens, heads, head_size) views
    # Heads of q and k are not adjacent in qkv: each token-head is rotated as
    # a one-head token, its position repeated per head.
    ops.rotary_embedding_(q.reshape(1, -1, m.head_size), k.reshape(1, -1, m.head_size),
                          batch.positions.repeat_interleave(m.heads)[None], m.cos_sin_cache,
                          m.head_size)
    cache.write(i, k, v, batch.slots)
    attn = cache.attend(i, q, batch)
    y = ops.linear_residual(attn, w.dense_w, w.dense_b, x)     # x + attention
    h = ops.layer_norm(x, w.ln2_w, w.ln2_b, m.eps)
    return ops.mlp_residual(h, w.fc1_w, w.fc1_b, w.fc2_w, w.fc2_b, y, approximate="none")  # + mlp(x)


def llama_layer(m, i, x, batch, cache):
    """SmolLM2, Llama: RMSNorm, rotary on whole heads, grouped key/value
    heads, a gated SiLU MLP, no biases."""
    w, q_width, kv_width = m.layers[i], m.heads * m.head_size, m.kv_heads * m.head_size
    h = ops.rms_norm(x, w.ln1_w, m.eps)
    qkv = ops.linear(h, w.qkv_w)                                # q, k, v weights concatenated
    q, k, v = qkv.split([q_width, kv_width, kv_width], dim=-1)
    ops.rotary_embedding_(q[None], k[None], batch.positions[None], m.cos_sin_cache, m.head_size)
    cache.write(i, k.view(-1, m.kv_heads, m.head_size), v.view(-1, m.kv_heads, m.head_size),
                batch.slots)
    attn = cache.attend(i, q.view(-1, m.heads, m.head_size), batch)
    # x + attention, and its norm: one call.
    h, x = ops.rms_norm(ops.linear(attn, w.o_w), w.ln2_w, m.eps, residual=x)
    gate_up = ops.linear(h, w.gate_up_w)                         # gate, up weights concatenated
    return ops.linear_residual(ops.silu_and_mul(gate_up), w.down_w, None, x)  # x + mlp


def gpt2_layer(m, i, x, batch, cache):
    """GPT-2: learned positions (added to the embedding), tanh GELU, Conv1D
    weights stored (in, out) and passed as their transposed views."""
    w = m.layers[i]
    h = ops.layer_norm(x, w.ln1_w, w.ln1_b, m.eps)
    q, k, v = ops.linear(h, w.qkv_w, w.qkv_b).view(-1, 3, m.heads, m.head_size).unbind(1)
    cache.write(i, k, v, batch.slots)
    attn = cache.attend(i, q, batch)
    x = ops.linear_residual(attn, w.proj_w, w.proj_b, x)
    h = ops.layer_norm(x, w.ln2_w, w.ln2_b, m.eps)
    return ops.mlp_residual(h, w.fc1_w, w.fc1_b, w.fc2_w, w.fc2_b, x, approximate="tanh")


# ---- the model: weights from transformers, forward over a flat batch -------------------

class PagedDecoder:
    """A causal language model of transformers, its weights laid out for the
    ops (views of the same tensors where the layout allows), and its forward
    over a flat batch of tokens with a paged KV cache."""

    def __init__(self, hf_model):
        c, base, self.family = hf_model.config, hf_model.base_model, hf_model.config.model_type
        loaders = {"gpt_neox": self._gpt_neox, "llama": self._llama, "gpt2": self._gpt2}
        if self.family not in loaders:
            raise NotImplementedError(f"model type {self.family!r}: GPT-NeoX, Llama and GPT-2 "
                                      f"are written here")
        self.lm_head = hf_model.get_output_embeddings().weight.detach()
        loaders[self.family](c, base)
        self.dtype, self.device = self.embed.dtype, self.embed.device
        self.head_size = getattr(c, "head_dim", None) or self.embed.shape[1] // self.heads
        if self.family != "gpt2":
            self.cos_sin_cache = cos_sin_cache(base.rotary_emb, c.max_position_embeddings)

    def _gpt_neox(self, c, base):
        if not c.use_parallel_residual:
            raise NotImplementedError("GPT-NeoX without the parallel residual")
        self.layer, self.eps = gpt_neox_layer, c.layer_norm_eps
        self.heads = self.kv_heads = c.num_attention_heads
        self.embed = base.embed_in.weight.detach()
        self.final_w, self.final_b = _weights(base.final_layer_norm)
        self.layers = []
        for l in base.layers:
            w = SimpleNamespace()
            w.ln1_w, w.ln1_b = _weights(l.input_layernorm)
            w.qkv_w, w.qkv_b = _weights(l.attention.query_key_value)
            w.dense_w, w.dense_b = _weights(l.attention.dense)
            w.ln2_w, w.ln2_b = _weights(l.post_attention_layernorm)
            w.fc1_w, w.fc1_b = _weights(l.mlp.dense_h_to_4h)
            w.fc2_w, w.fc2_b = _weights(l.mlp.dense_4h_to_h)
            self.layers.append(w)

    def _llama(self, c, base):
        if c.attention_bias or c.mlp_bias:
            raise NotImplementedError("Llama layers with biases")
        self.layer, self.eps = llama_layer, c.rms_norm_eps
        self.heads, self.kv_heads = c.num_attention_heads, c.num_key_value_heads
        self.embed = base.embed_tokens.weight.detach()
        self.final_w = base.norm.weight.detach()
        cat = lambda *modules: torch.cat([m.weight.detach() for m in modules])
        self.layers = []
        for l in base.layers:
            a, mlp = l.self_attn, l.mlp
            self.layers.append(SimpleNamespace(
                ln1_w=l.input_layernorm.weight.detach(),
                qkv_w=cat(a.q_proj, a.k_proj, a.v_proj),       # concatenated once
                o_w=a.o_proj.weight.detach(),
                ln2_w=l.post_attention_layernorm.weight.detach(),
                gate_up_w=cat(mlp.gate_proj, mlp.up_proj),
                down_w=mlp.down_proj.weight.detach()))

    def _gpt2(self, c, base):
        self.layer, self.eps = gpt2_layer, c.layer_norm_epsilon
        self.heads = self.kv_heads = c.n_head
        self.embed, self.positions = base.wte.weight.detach(), base.wpe.weight.detach()
        self.final_w, self.final_b = _weights(base.ln_f)
        # Conv1D keeps its weight as (in, out): .t() is the (out, in) view
        # ops.linear takes, read as it is stored, without a copy.
        conv1d = lambda m: (m.weight.detach().t(), m.bias.detach())
        self.layers = []
        for l in base.h:
            w = SimpleNamespace()
            w.ln1_w, w.ln1_b = _weights(l.ln_1)
            w.qkv_w, w.qkv_b = conv1d(l.attn.c_attn)
            w.proj_w, w.proj_b = conv1d(l.attn.c_proj)
            w.ln2_w, w.ln2_b = _weights(l.ln_2)
            w.fc1_w, w.fc1_b = conv1d(l.mlp.c_fc)
            w.fc2_w, w.fc2_b = conv1d(l.mlp.c_proj)
            self.layers.append(w)

    cache_type = PagedKVCache

    def new_cache(self, num_blocks, kv_dtype=None, shuffle_seed=None):
        return self.cache_type(len(self.layers), self.kv_heads, self.head_size, num_blocks,
                               self.dtype, self.device, kv_dtype, shuffle_seed)

    def forward(self, batch, cache):
        """The logits (sequences, vocab) of each sequence's last token."""
        x = self.embed[batch.tokens]
        if self.family == "gpt2":
            x = x + self.positions[batch.positions]
        for i in range(len(self.layers)):
            x = self.layer(self, i, x, batch, cache)
        x = x[batch.last]
        if self.family == "llama":
            x = ops.rms_norm(x, self.final_w, self.eps)
        else:
            x = ops.layer_norm(x, self.final_w, self.final_b, self.eps)
        return ops.linear(x, self.lm_head)


def _weights(module):
    return module.weight.detach(), module.bias.detach()


def cos_sin_cache(rotary, max_positions):
    """(max_positions, rot_dim) float32: row p the cos of the rot_dim / 2 angles
    p * inv_freq, then their sin, times the model's attention scaling, from its
    own rotary module (which knows its base and its scaling)."""
    inv_freq = rotary.inv_freq.float().cpu()
    angles = torch.arange(max_positions, dtype=torch.float32)[:, None] * inv_freq
    scaling = getattr(rotary, "attention_scaling", 1.0)
    cache = torch.cat([angles.cos() * scaling, angles.sin() * scaling], dim=1)
    return cache.to(rotary.inv_freq.device)


def generate(model, prompts, max_new_tokens, kv_dtype=None, eos_token_id=None, shuffle_seed=None,
             forward=None):
    """Greedy decoding of every prompt (lists of token ids) together: the
    prefill as one flat batch, then one token per unfinished prompt per step.
    A prompt ends at eos_token_id (kept) or after max_new_tokens. Returns the
    new tokens of each prompt. forward: model.forward or a compiled form of it."""
    blocks = sum(math.ceil((len(p) + max_new_tokens) / BLOCK_SIZE) for p in prompts)
    cache = model.new_cache(blocks, kv_dtype, shuffle_seed)
    forward = forward or model.forward
    out = [[] for _ in prompts]
    step = dict(enumerate(prompts))
    with torch.inference_mode():
        while step:
            logits = forward(cache.batch(step), cache)
            sequences, step = list(step), {}
            for seq, token in zip(sequences, logits.argmax(-1).tolist()):
                out[seq].append(token)
                if len(out[seq]) < max_new_tokens and token != eos_token_id:
                    step[seq] = [token]
    return out


# ---- the program ----------------------------------------------------------------------------

def new_tokens(row, eos_token_id):
    """A row of transformers' output after the prompt, up to its first eos (kept)."""
    row = row.tolist()
    return row[:row.index(eos_token_id) + 1] if eos_token_id in row else row


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--model", default="EleutherAI/pythia-14m")
    parser.add_argument("--prompt", action="append",
                        help="a prompt (repeat for several; they are decoded together)")
    parser.add_argument("--chat", action="store_true", help="wrap each prompt in the chat template")
    parser.add_argument("--max-new-tokens", type=int, default=32)
    parser.add_argument("--dtype", choices=DTYPES, default="float32")
    parser.add_argument("--kv-dtype", choices=KV_DTYPES, default="auto",
                        help="the cache's element type: the model's, or float8 e4m3 with scales")
    parser.add_argument("--device", default="cuda" if torch.cuda.is_available() else "cpu")
    args = parser.parse_args(argv)
    texts = args.prompt or ["The capital of France is",
                            "Once upon a time, in a small village by the sea,"]

    from transformers import AutoModelForCausalLM, AutoTokenizer
    tokenizer = AutoTokenizer.from_pretrained(args.model)
    hf_model = AutoModelForCausalLM.from_pretrained(args.model, dtype=DTYPES[args.dtype])
    hf_model = hf_model.to(args.device).eval()
    inputs = texts
    if args.chat:
        inputs = [tokenizer.apply_chat_template([{"role": "user", "content": t}], tokenize=False,
                                                add_generation_prompt=True) for t in texts]
    prompts = [tokenizer(t, add_special_tokens=not args.chat).input_ids for t in inputs]
    eos = hf_model.generation_config.eos_token_id
    eos = eos[0] if isinstance(eos, list) else eos

    model = PagedDecoder(hf_model)
    kv_dtype = KV_DTYPES[args.kv_dtype]
    generate(model, prompts, 2, kv_dtype, eos)  # the first call sets up the kernels
    start = time.perf_counter()
    outputs = generate(model, prompts, args.max_new_tokens, kv_dtype, eos)
    ours_s = time.perf_counter() - start
    bold, plain = ("\033[1m", "\033[0m") if sys.stdout.isatty() else ("", "")
    for text, out in zip(texts, outputs):
        continuation = tokenizer.decode(out, skip_special_tokens=True)
        print(f"{text}{' ' if args.chat else ''}{bold}{continuation}{plain}\n")

    # transformers on the same prompts, as one left-padded batch.
    tokenizer.padding_side = "left"
    if tokenizer.pad_token is None:
        tokenizer.pad_token = tokenizer.eos_token
    inputs = tokenizer(inputs, padding=True, add_special_tokens=not args.chat,
                       return_tensors="pt").to(args.device)
    options = dict(do_sample=False, pad_token_id=tokenizer.pad_token_id, eos_token_id=eos)
    with torch.inference_mode():
        hf_model.generate(**inputs, max_new_tokens=2, **options)
        start = time.perf_counter()
        rows = hf_model.generate(**inputs, max_new_tokens=args.max_new_tokens, **options)
        theirs_s = time.perf_counter() - start
    theirs = [new_tokens(r, eos) for r in rows[:, inputs.input_ids.shape[1]:]]
    ours_n, theirs_n = sum(map(len, outputs)), sum(map(len, theirs))
    same = sum(o == t for o, t in zip(outputs, theirs))
    print(f"ops: {ours_n} tokens in {ours_s:.2f} s, {ours_n / ours_s:.1f} tokens/s "
          f"({args.dtype}, KV cache {args.kv_dtype}, {args.device})")
    print(f"transformers generate: {theirs_n} tokens in {theirs_s:.2f} s, "
          f"{theirs_n / theirs_s:.1f} tokens/s")
    print(f"{same} of {len(texts)} continuations identical to transformers'")


if __name__ == "__main__":
    main()
