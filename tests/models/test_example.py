"""The decoding example as a user runs it, on a tiny budget."""
import pytest
import torch

import paged_decode
import tier


@pytest.mark.parametrize("options", [[], ["--dtype", "bfloat16", "--kv-dtype", "fp8_e4m3"]],
                         ids=["float32", "bfloat16-fp8"])
def test_example_prints_the_text_and_both_speeds(options, capsys):
    tier.causal_lm("EleutherAI/pythia-14m")  # skips when the model cannot be downloaded
    paged_decode.main(["--model", "EleutherAI/pythia-14m", "--prompt", "The capital of France is",
                       "--prompt", "Water boils at", "--max-new-tokens", "4", "--device", "cpu",
                       *options])
    out = capsys.readouterr().out
    assert out.startswith("The capital of France is")
    assert "\nWater boils at" in out
    assert "tokens/s (" in out and "transformers generate: 8 tokens in" in out
    if not options:
        assert "2 of 2 continuations identical to transformers'" in out
