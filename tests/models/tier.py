"""What the model tests share: loading from the hub, the prompts, the figures."""
import importlib
import os
import sys
from pathlib import Path

import pytest
import torch

# The examples hold the model code: the tests import it from there.
EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
sys.path.insert(0, str(EXAMPLES))

# A few threads keep the tier's time steady on a shared machine.
torch.set_num_threads(min(4, os.cpu_count() or 1))


def _download_errors():
    """What a model that is not served, or no network, raises: the hub's HTTP
    and missing-entry errors and transformers' wrapping of them are OSErrors;
    the hub client's transport errors (httpx2's, or httpx's in older ones)
    are not."""
    errors = [OSError]
    for module in ("httpx2", "httpx"):
        try:
            errors.append(importlib.import_module(module).TransportError)
        except (ImportError, AttributeError):
            pass
    return tuple(errors)


DOWNLOAD_ERRORS = _download_errors()

_loaded = {}
FIGURES = []


def from_hub(load, name, *args, **kwargs):
    """load(name, *args, **kwargs), once per run; a model that cannot be
    downloaded skips the test, with the reason, every time it is asked for."""
    key = (load, name, args, tuple(sorted(kwargs.items())))
    if key not in _loaded:
        try:
            _loaded[key] = True, load(name, *args, **kwargs)
        except DOWNLOAD_ERRORS as e:
            reason = str(e).strip().splitlines()[0] if str(e).strip() else ""
            _loaded[key] = False, f"{name} cannot be downloaded: {type(e).__name__}: {reason}"
    ok, value = _loaded[key]
    if not ok:
        pytest.skip(value)
    return value


def figure(text):
    """A figure to print at the end of the run."""
    FIGURES.append(text)


# ---- causal language models ----------------------------------------------------------------

# Real prompts of different lengths (4 to 14 tokens with these tokenizers).
PROMPTS = ["The capital of France is",
           "Once upon a time, in a small village by the sea, there lived",
           "def fibonacci(n):",
           "The three laws of thermodynamics state that energy",
           "My favourite recipe for a rainy Sunday afternoon is"]
NEW_TOKENS = 24
# Twenty more, for the shares of half precision on the smallest model: over the 120
# positions of PROMPTS alone, a share moves by 0.8 points a position, and two sound
# roundings differ there by 5 points or more (7 near-ties of 120) that vanish over 600.
MORE_PROMPTS = ["The best way to learn a new language is", "In 1492, Columbus", "import numpy as np\nx =",
                "The weather today is cold and", "Photosynthesis is the process by which plants",
                "She opened the door and saw", "The stock market fell sharply after",
                "To bake bread you need flour,", "The first rule of the club is",
                "Water boils at a temperature of", "The president of the United States", "for i in range(10):",
                "A good night's sleep helps", "The cat sat on the",
                "Quantum computers differ from classical ones", "Dear Sir or Madam, I am writing to",
                "The Roman Empire fell because", "He picked up the guitar and",
                "The most common programming languages are", "At the end of the road there was a"]


def _causal_lm(name, dtype):
    from transformers import AutoModelForCausalLM
    return AutoModelForCausalLM.from_pretrained(name, dtype=dtype).eval()


def _tokenizer(name):
    from transformers import AutoTokenizer
    return AutoTokenizer.from_pretrained(name)


def causal_lm(name, dtype=torch.float32):
    """transformers' model of that name in that dtype, once per run."""
    return from_hub(_causal_lm, name, dtype)


def tokenizer(name):
    return from_hub(_tokenizer, name)


def eos_token_id(lm):
    eos = lm.generation_config.eos_token_id
    return eos[0] if isinstance(eos, list) else eos


_references = {}


def reference(name, dtype, prompts):
    """transformers' greedy generate of each prompt on its own (no padding):
    the NEW_TOKENS new tokens (fewer where it ends at eos)."""
    key = (name, dtype, tuple(map(tuple, prompts)))
    if key not in _references:
        lm = causal_lm(name, dtype)
        rows = []
        with torch.inference_mode():
            for p in prompts:
                ids = torch.tensor([p])
                out = lm.generate(ids, attention_mask=torch.ones_like(ids),
                                  max_new_tokens=NEW_TOKENS, do_sample=False,
                                  pad_token_id=eos_token_id(lm))
                rows.append(out[0, len(p):].tolist())
        _references[key] = rows
    return _references[key]


def forced_ops(model, prompts, forced, kv_dtype=None, shuffle_seed=5):
    """ops' greedy choice at each new position when the tokens fed are
    forced (teacher forcing): the prefill of every prompt, then forced[s][i]
    as the next token of prompt s. Returns (choices, cache)."""
    cache = model.new_cache(sum(len(p) + len(f) for p, f in zip(prompts, forced)), kv_dtype,
                            shuffle_seed)
    choices = [[] for _ in prompts]
    step = dict(enumerate(prompts))
    with torch.inference_mode():
        while step:
            logits = model.forward(cache.batch(step), cache)
            sequences, step = list(step), {}
            for s, token in zip(sequences, logits.argmax(-1).tolist()):
                choices[s].append(token)
                if len(choices[s]) < len(forced[s]):
                    step[s] = [forced[s][len(choices[s]) - 1]]
    return choices, cache


def forced_transformers(lm, prompts, forced):
    """transformers' greedy choice at each new position of prompt + forced."""
    with torch.inference_mode():
        return [lm(torch.tensor([p + f[:-1]])).logits[0, len(p) - 1:].argmax(-1).tolist()
                for p, f in zip(prompts, forced)]


def same_share(a, b):
    """The share of positions where two lists of token lists agree."""
    return sum(x == y for u, v in zip(a, b) for x, y in zip(u, v)) / sum(map(len, a))


def same_prefix_share(reference, ours):
    """Greedy decodings drift apart after their first different token: the
    share of the reference's tokens before each prompt's first difference."""
    kept = 0
    for r, o in zip(reference, ours):
        n = 0
        while n < min(len(r), len(o)) and r[n] == o[n]:
            n += 1
        kept += n
    return kept / sum(map(len, reference))


def first_difference(reference, ours):
    """A readable account of the first prompt whose tokens differ, or ''."""
    for i, (r, o) in enumerate(zip(reference, ours)):
        if r != o:
            n = next((k for k, (x, y) in enumerate(zip(r, o)) if x != y), min(len(r), len(o)))
            return f"prompt {i}: token {n} differs: transformers {r[n:n + 4]}, ops {o[n:n + 4]}"
    return ""
