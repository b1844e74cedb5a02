"""Greedy decoding through the ops with a paged KV cache (examples/paged_decode.py)
against transformers' generate on the same pretrained models.

Every prompt is decoded in one flat batch (the prefill of all prompts, then
one token per prompt per step), the cache written by ops.write_kv_cache_ into
blocks handed out in a shuffled order. In float32 every token must be the one
transformers picks. In bfloat16 and float16 two sound implementations round
differently and greedy decodings drift apart at near-ties, after which they
share nothing: the figure held is the share of positions at which ops, fed the
same tokens as the float32 model (teacher forcing), picks the float32 model's
token, against transformers' own share in the same precision (pythia-14m over
25 prompts, the others over 5). With a float8 e4m3 cache ops must write the
bytes torch's own cast writes; the share of the float32 model's tokens it
keeps is reported: that is the cache's precision, not the kernels'.
"""
import pytest
import torch

import paged_decode
import tier
from tier import PROMPTS, figure

PYTHIA, DISTILGPT2 = "EleutherAI/pythia-14m", "distilbert/distilgpt2"
SMOLLM2 = "HuggingFaceTB/SmolLM2-135M-Instruct"
# How much less often than transformers in the same precision ops may pick
# the float32 model's token: 3 of 100 positions (over 5 prompts of 24 tokens,
# 3 or 4 positions; over pythia-14m's 25, 18).
HALF_PRECISION_MARGIN = 0.03


def prompts_of(name, more=False):
    tok = tier.tokenizer(name)
    return [tok(t).input_ids for t in PROMPTS + (tier.MORE_PROMPTS if more else [])]


def short(name):
    return name.split("/")[1]


@pytest.mark.parametrize("name", [PYTHIA, DISTILGPT2])
def test_float32_decoding_gives_transformers_tokens(name):
    """pythia: q|k|v per head, partial rotary, parallel residual; distilgpt2:
    learned positions, tanh GELU, Conv1D weights passed as their transposed views."""
    lm, prompts = tier.causal_lm(name), prompts_of(name)
    expected = tier.reference(name, torch.float32, prompts)
    ours = paged_decode.generate(paged_decode.PagedDecoder(lm), prompts, tier.NEW_TOKENS,
                                 eos_token_id=tier.eos_token_id(lm), shuffle_seed=7)
    same = sum(x == y for u, v in zip(expected, ours) for x, y in zip(u, v))
    figure(f"{short(name)} float32: {same} of {sum(map(len, expected))} greedy tokens identical")
    assert ours == expected, tier.first_difference(expected, ours)


def test_chat_template_decoding_gives_transformers_tokens():
    """SmolLM2 (Llama: RMSNorm, grouped key/value heads, SiLU-gated MLP, no
    biases) on one prompt in its chat template, in float32."""
    lm, tok = tier.causal_lm(SMOLLM2), tier.tokenizer(SMOLLM2)
    messages = [{"role": "user", "content": "Name three colours of the rainbow."}]
    prompt = tok(tok.apply_chat_template(messages, tokenize=False, add_generation_prompt=True),
                 add_special_tokens=False).input_ids
    expected = tier.reference(SMOLLM2, torch.float32, [prompt])
    ours = paged_decode.generate(paged_decode.PagedDecoder(lm), [prompt], tier.NEW_TOKENS,
                                 eos_token_id=tier.eos_token_id(lm), shuffle_seed=3)
    figure(f"{short(SMOLLM2)} float32, chat template: "
           f"{sum(x == y for x, y in zip(expected[0], ours[0]))} of {len(expected[0])} "
           f"greedy tokens identical: {tok.decode(ours[0])!r}")
    assert ours == expected, tier.first_difference(expected, ours)


@pytest.mark.parametrize("name, dtype", [(PYTHIA, torch.bfloat16), (PYTHIA, torch.float16),
                                         (DISTILGPT2, torch.bfloat16), (SMOLLM2, torch.bfloat16)],
                         ids=["pythia-bfloat16", "pythia-float16", "distilgpt2-bfloat16",
                              "smollm2-bfloat16"])
def test_half_precision_picks_the_float32_tokens_as_often_as_transformers(name, dtype):
    # pythia-14m, the smallest, on 25 prompts (600 positions): there the near-ties are many
    # enough that 120 positions do not tell two sound roundings apart.
    prompts = prompts_of(name, more=name == PYTHIA)
    expected = tier.reference(name, torch.float32, prompts)
    lm = tier.causal_lm(name, dtype)
    model = paged_decode.PagedDecoder(lm)
    ours, _ = tier.forced_ops(model, prompts, expected)
    theirs = tier.forced_transformers(lm, prompts, expected)
    ours_share, theirs_share = tier.same_share(expected, ours), tier.same_share(expected, theirs)
    # Free-running, for the record: the share before the first different token.
    free = paged_decode.generate(model, prompts, tier.NEW_TOKENS,
                                 eos_token_id=tier.eos_token_id(lm), shuffle_seed=7)
    free_share = tier.same_prefix_share(tier.reference(name, dtype, prompts), free)
    kind = str(dtype)[6:]
    figure(f"{short(name)} {kind}: the float32 model's token at {ours_share:.1%} of positions "
           f"(transformers in {kind}: {theirs_share:.1%}; ops against transformers at the same "
           f"positions: {tier.same_share(theirs, ours):.1%}); free-running greedy against "
           f"transformers' generate in {kind}: {free_share:.1%} of tokens before the first "
           f"difference")
    assert ours_share >= theirs_share - HALF_PRECISION_MARGIN


class TorchWrittenCache(paged_decode.PagedKVCache):
    """The same paged float8 cache, written by torch: (x / scale).to(float8_e4m3fn)."""

    def write(self, layer, key, value, slots):
        k_scale, v_scale = self.scales(layer, key, value)
        for cache, x, scale in ((self.key[layer], key, k_scale),
                                (self.value[layer], value, v_scale)):
            cache.view(-1, *x.shape[1:])[slots] = (x.float() / scale).to(cache.dtype)


@pytest.mark.parametrize("name", [PYTHIA, DISTILGPT2])
def test_float8_kv_cache_holds_what_torch_would_write(name):
    """An e4m3 cache with a scale per layer and per keys/values: ops writes
    the bytes torch's cast writes, so the decoding is the same; its share of
    the float32 model's tokens is the figure of the cache's precision."""
    lm, prompts = tier.causal_lm(name), prompts_of(name)
    expected = tier.reference(name, torch.float32, prompts)
    model = paged_decode.PagedDecoder(lm)
    ours, cache = tier.forced_ops(model, prompts, expected, torch.float8_e4m3fn)
    model.cache_type = TorchWrittenCache
    theirs, torch_cache = tier.forced_ops(model, prompts, expected, torch.float8_e4m3fn)
    bytes_of = lambda caches: [c.view(torch.uint8) for c in caches]
    for ours_bytes, torch_bytes in zip(bytes_of(cache.key + cache.value),
                                       bytes_of(torch_cache.key + torch_cache.value)):
        assert torch.equal(ours_bytes, torch_bytes)
    assert ours == theirs
    figure(f"{short(name)} float32 with an e4m3 KV cache: the float32 model's token at "
           f"{tier.same_share(expected, ours):.1%} of positions (cache bytes identical to "
           f"torch's cast)")
