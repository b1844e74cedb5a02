"""Sentence embeddings from a BERT model of sentence-transformers, every
linear layer, GELU and layer norm through tavrine_kernels.ops.

    pip install '.[models]'      # in the repository: torch 2.13.0, sentence-transformers
    python examples/sentence_embeddings.py "A cat sits on the mat." "Stocks fell sharply on Monday."

The sentences go through the encoder as one padded batch; attention is
torch's SDPA with the padding masked. It prints the cosine of each embedding
with the one sentence-transformers gives for the same sentence, and both
throughputs in sentences per second.
"""

import argparse
import time
from types import SimpleNamespace

import torch
import torch.nn.functional as F

from tavrine_kernels import ops


def _weights(module):
    return module.weight.detach(), module.bias.detach()


class BertEncoder:
    """The BERT of a SentenceTransformer (its first module), its weights laid
    out for the ops: q, k and v concatenated into one projection."""

    def __init__(self, st_model):
        bert = st_model[0].auto_model
        c = bert.config
        if c.model_type != "bert" or c.hidden_act != "gelu":
            raise NotImplementedError(f"a BERT with exact GELU is written here, got "
                                      f"{c.model_type} with {c.hidden_act}")
        e = bert.embeddings
        self.word = e.word_embeddings.weight.detach()
        self.position = e.position_embeddings.weight.detach()
        self.token_type = e.token_type_embeddings.weight.detach()[0]
        self.ln_w, self.ln_b = _weights(e.LayerNorm)
        self.eps, self.heads = c.layer_norm_eps, c.num_attention_heads
        cat = lambda *modules: [torch.cat(ts) for ts in zip(*map(_weights, modules))]
        self.layers = []
        for l in bert.encoder.layer:
            a, w = l.attention, SimpleNamespace()
            w.qkv_w, w.qkv_b = cat(a.self.query, a.self.key, a.self.value)  # concatenated once
            w.out_w, w.out_b = _weights(a.output.dense)
            w.ln1_w, w.ln1_b = _weights(a.output.LayerNorm)
            w.fc1_w, w.fc1_b = _weights(l.intermediate.dense)
            w.fc2_w, w.fc2_b = _weights(l.output.dense)
            w.ln2_w, w.ln2_b = _weights(l.output.LayerNorm)
            self.layers.append(w)
        self.tokenizer, self.max_length = st_model.tokenizer, st_model.max_seq_length

    def layer(self, w, x, mask):
        """One encoder layer on x (batch, tokens, hidden), post-norm."""
        batch, tokens, hidden = x.shape
        x = x.view(-1, hidden)  # the ops take (rows, features)
        q, k, v = ops.linear(x, w.qkv_w, w.qkv_b).view(batch, tokens, 3, self.heads, -1).unbind(2)
        attn = F.scaled_dot_product_attention(q.transpose(1, 2), k.transpose(1, 2),
                                              v.transpose(1, 2), attn_mask=mask)
        attn = attn.transpose(1, 2).reshape(-1, hidden)
        x = ops.linear_residual(attn, w.out_w, w.out_b, x)              # x + attention
        x = ops.layer_norm(x, w.ln1_w, w.ln1_b, self.eps)
        x = ops.mlp_residual(x, w.fc1_w, w.fc1_b, w.fc2_w, w.fc2_b, x)   # x + mlp(x), exact GELU
        x = ops.layer_norm(x, w.ln2_w, w.ln2_b, self.eps)
        return x.view(batch, tokens, hidden)

    def forward(self, input_ids, attention_mask):
        """Token embeddings (batch, tokens, hidden) of a padded batch."""
        tokens = input_ids.shape[1]
        x = self.word[input_ids] + self.position[:tokens] + self.token_type
        x = ops.layer_norm(x.flatten(0, 1), self.ln_w, self.ln_b, self.eps).view(x.shape)
        mask = attention_mask.bool()[:, None, None, :]  # every query sees the sentence's tokens
        for w in self.layers:
            x = self.layer(w, x, mask)
        return x

    def encode(self, sentences, forward=None):
        """Unit-length sentence embeddings (sentences, hidden): the mean of the
        token embeddings over each sentence's tokens, normalised."""
        t = self.tokenizer(sentences, padding=True, truncation=True, max_length=self.max_length,
                           return_tensors="pt")
        mask = t["attention_mask"]
        with torch.inference_mode():
            x = (forward or self.forward)(t["input_ids"], mask)
            keep = mask[:, :, None].to(x.dtype)
            return F.normalize((x * keep).sum(1) / keep.sum(1).clamp_min(1e-9), dim=-1)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("sentences", nargs="*", default=[
        "A cat sits on the mat.", "Stocks fell sharply on Monday after the report.",
        "The kernels run on tensors of any library that speaks DLPack."])
    parser.add_argument("--model", default="sentence-transformers/all-MiniLM-L6-v2")
    args = parser.parse_args(argv)

    from sentence_transformers import SentenceTransformer
    st = SentenceTransformer(args.model, device="cpu")
    encoder = BertEncoder(st)
    ours = encoder.encode(args.sentences)  # the first call sets up the kernels
    start = time.perf_counter()
    ours = encoder.encode(args.sentences)
    ours_s = time.perf_counter() - start
    start = time.perf_counter()
    theirs = st.encode(args.sentences, convert_to_tensor=True)
    theirs_s = time.perf_counter() - start
    for sentence, cos in zip(args.sentences, F.cosine_similarity(ours, theirs).tolist()):
        print(f"{cos:.8f}  {sentence}")
    n = len(args.sentences)
    print(f"ops: {n / ours_s:.1f} sentences/s; "
          f"sentence-transformers: {n / theirs_s:.1f} sentences/s")


if __name__ == "__main__":
    main()
