"""Sentence embeddings through the ops (examples/sentence_embeddings.py)
against the unmodified sentence-transformers model."""
import torch
import torch.nn.functional as F

import sentence_embeddings
import tier
from tier import figure

MINILM = "sentence-transformers/all-MiniLM-L6-v2"
SENTENCES = ["Hi.",
             "A cat sits on the mat.",
             "Stocks fell sharply on Monday after the central bank raised its rates again.",
             "def add(a, b): return a + b",
             "The kernels run on the tensors of any library that speaks DLPack, without copying "
             "them and without importing that library to read them, on CPU or on a GPU."]


def _sentence_transformer(name):
    from sentence_transformers import SentenceTransformer
    return SentenceTransformer(name, device="cpu")


def test_minilm_embeddings_of_a_padded_batch_match_sentence_transformers():
    st = tier.from_hub(_sentence_transformer, MINILM)
    encoder = sentence_embeddings.BertEncoder(st)
    lengths = [len(ids) for ids in st.tokenizer(SENTENCES).input_ids]
    assert len(set(lengths)) == len(SENTENCES)  # every sentence padded to the longest but one
    ours = encoder.encode(SENTENCES)
    with torch.inference_mode():
        theirs = st.encode(SENTENCES, convert_to_tensor=True, batch_size=len(SENTENCES))
    assert ours.dtype == theirs.dtype == torch.float32
    cosines = F.cosine_similarity(ours, theirs)
    figure(f"all-MiniLM-L6-v2 float32: minimum cosine {cosines.min().item():.9f} over "
           f"{len(SENTENCES)} sentences of {min(lengths)} to {max(lengths)} tokens in one batch")
    assert cosines.min().item() >= 0.99999
