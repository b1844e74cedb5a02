"""SmolLM2-135M-Instruct (a Llama-family model) decoded greedily through
tavrine_kernels.ops, next to transformers' own forward pass.

Every layer runs on ops: rms_norm with the decoder layer's fused residual add,
the q|k|v projection (one linear on the three weights stacked), the rotary
embedding in place, the output projection and the gated MLP (gate|up stacked
once); attention is torch's scaled_dot_product_attention. Each step recomputes
the whole prefix (no KV cache), which keeps the example short.

    pip install transformers torch==2.13.0 .
    python examples/smollm2_greedy.py [float32|bfloat16] [tokens]

The model is downloaded from the Hugging Face hub by name on first use.
"""
import sys

import torch
import torch.nn.functional as F
from transformers import AutoModelForCausalLM, AutoTokenizer

from tavrine_kernels import ops

NAME = "HuggingFaceTB/SmolLM2-135M-Instruct"


def layers_of(model):
    """Each decoder layer's weights as ops takes them."""
    out = []
    for layer in model.model.layers:
        a, m = layer.self_attn, layer.mlp
        out.append(dict(
            ln1=layer.input_layernorm.weight.data, ln2=layer.post_attention_layernorm.weight.data,
            qkv=torch.cat([a.q_proj.weight, a.k_proj.weight, a.v_proj.weight]).data,
            o=a.o_proj.weight.data,
            gate_up=torch.cat([m.gate_proj.weight, m.up_proj.weight]).data,
            down=m.down_proj.weight.data))
    return out


def cos_sin_cache(config, head_size, max_position=2048):
    """Row p: the cos of p times each rotary frequency, then their sin (float32)."""
    theta = getattr(config, "rope_theta", None) or config.rope_parameters["rope_theta"]
    inv_freq = 1.0 / (theta ** (torch.arange(0, head_size, 2, dtype=torch.float32) / head_size))
    angles = torch.arange(max_position, dtype=torch.float32)[:, None] * inv_freq[None]
    return torch.cat([angles.cos(), angles.sin()], -1)


@torch.no_grad()
def next_token(model, layers, cache, ids):
    config = model.config
    hidden, heads, kv_heads = config.hidden_size, config.num_attention_heads, config.num_key_value_heads
    head_size, eps, tokens = hidden // heads, config.rms_norm_eps, ids.shape[0]
    x = model.model.embed_tokens.weight[ids].view(1, tokens, hidden)
    positions = torch.arange(tokens, dtype=torch.int32).view(1, tokens)
    residual = None
    for p in layers:
        if residual is None:
            h, residual = ops.rms_norm(x, p["ln1"], eps), x
        else:
            h, residual = ops.rms_norm(x, p["ln1"], eps, residual=residual)
        qkv = ops.linear(h.view(tokens, hidden), p["qkv"]).view(1, tokens, -1)
        q, k, v = qkv.split([heads * head_size, kv_heads * head_size, kv_heads * head_size], -1)
        q, k = ops.rotary_embedding(q, k, positions, cache, head_size)
        attended = F.scaled_dot_product_attention(
            q.view(1, tokens, heads, head_size).transpose(1, 2),
            k.view(1, tokens, kv_heads, head_size).transpose(1, 2),
            v.reshape(1, tokens, kv_heads, head_size).transpose(1, 2), is_causal=True, enable_gqa=True)
        x = ops.linear(attended.transpose(1, 2).reshape(tokens, hidden), p["o"]).view(1, tokens, hidden)
        h, residual = ops.rms_norm(x, p["ln2"], eps, residual=residual)
        x = ops.gated_mlp(h, p["gate_up"], p["down"])
    h, _ = ops.rms_norm(x, model.model.norm.weight, eps, residual=residual)
    return F.linear(h[0, -1], model.lm_head.weight).argmax()


def main(dtype="float32", steps="16"):
    tokenizer = AutoTokenizer.from_pretrained(NAME)
    model = AutoModelForCausalLM.from_pretrained(NAME, dtype=getattr(torch, dtype)).eval()
    layers = layers_of(model)
    cache = cos_sin_cache(model.config, model.config.hidden_size // model.config.num_attention_heads)
    chat = tokenizer.apply_chat_template([{"role": "user", "content": "What is the capital of France?"}],
                                         tokenize=False, add_generation_prompt=True)
    prompt = tokenizer(chat, return_tensors="pt").input_ids[0]
    ours = theirs = prompt
    for _ in range(int(steps)):
        ours = torch.cat([ours, next_token(model, layers, cache, ours).view(1)])
        with torch.no_grad():
            theirs = torch.cat([theirs, model(theirs[None]).logits[0, -1].argmax().view(1)])
    print(repr(tokenizer.decode(ours[prompt.shape[0]:])))
    same = next((i for i in range(int(steps)) if ours[prompt.shape[0] + i] != theirs[prompt.shape[0] + i]),
                int(steps))
    print(f"{same} of {steps} tokens as transformers' greedy decoding gives them, before any difference")


if __name__ == "__main__":
    main(*sys.argv[1:])
