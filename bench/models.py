#!/usr/bin/env python3
"""Pretrained models from the hub end to end: tavrine_kernels.ops (the code of
examples/) against transformers, eager and compiled, at one thread and at all
threads of the machine, side by side in one run.

  all-MiniLM-L6-v2        sentences per second, batches of 1 and 32 sentences
                          (tokenising, the encoder, pooling)
  pythia-14m,             decode tokens per second, batches of 1 and 16 prompts
  SmolLM2-135M-Instruct   of 128 tokens, after their prefill, greedy, float32

Candidates:
  ops eager               examples/paged_decode.py and examples/sentence_embeddings.py
  ops compiled            the same forward under torch.compile (a fresh compile
                          for each thread count)
  transformers eager      generate (a dynamic cache) / SentenceTransformer.encode
  transformers compiled   generate with a static cache and its compile config /
                          encode with the BERT's forward under torch.compile

A decode figure is the time of N steps of one token per prompt after the
prefill: for ops, timed from a copy of the cache the prefill filled (the host
kernels take long over a prefill); for transformers, the time of generate
with 1 + N new tokens less that with 1 (the prefill and the first token).
Medians over rounds. Models are loaded by name from the hub (the
models extra: pip install '.[models]').

    python bench/models.py            # full run; prints the table
    python bench/models.py --docs     # also rewrites its section of docs/performance.md
    python bench/models.py --quick    # half a minute: every candidate runs once, tiny sizes,
                                      # nothing about time
"""

import argparse
import copy
import math
import os
import platform
import statistics
import subprocess
import sys
import time
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
REPO_DIR = BENCH_DIR.parent
sys.path.insert(0, str(REPO_DIR / "examples"))
sys.path.insert(0, str(BENCH_DIR))

BEGIN, END = "<!-- models:begin -->", "<!-- models:end -->"
MINILM = "sentence-transformers/all-MiniLM-L6-v2"
DECODERS = ("EleutherAI/pythia-14m", "HuggingFaceTB/SmolLM2-135M-Instruct")
CANDIDATES = ("ops eager", "ops compiled", "transformers eager", "transformers compiled")

TEXT = (
    "The river rose through the night, and by morning the lower town was under water. "
    "People carried what they could up the hill to the old school, where the teachers had "
    "opened every room and the baker brought bread still warm from the oven. Nobody knew how "
    "long the rain would last. The radio spoke of a second storm moving in from the west, "
    "slower than the first, and the mayor asked everyone to stay where they were until the "
    "bridge had been checked. Children ran between the desks, dogs slept under the stairs, "
    "and an old man who had seen the flood of his youth told anyone who would listen that the "
    "water always goes back where it came from, given time. ")
SENTENCES = [
    "A cat sits on the mat.", "Stocks fell sharply on Monday after the report.",
    "How do I reset my password?", "The train to the coast leaves at nine every morning.",
    "Water boils at one hundred degrees at sea level.", "She plays the violin in an orchestra.",
    "The new library opens next spring, with a reading room for children.",
    "Add two cups of flour and stir until smooth."]


def median_seconds(run, rounds):
    return statistics.median(_timed(run) for _ in range(rounds))


def _timed(run):
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


# ---- the candidates -------------------------------------------------------------------------

def minilm_candidates(torch, batch):
    """{candidate: callable encoding one batch}, and the batch size."""
    import sentence_embeddings
    from sentence_transformers import SentenceTransformer
    st = SentenceTransformer(MINILM, device="cpu")
    encoder = sentence_embeddings.BertEncoder(st)
    sentences = (SENTENCES * 4)[:batch]
    bert = st[0].auto_model
    eager_forward = bert.forward
    compiled_bert = torch.compile(eager_forward)
    compiled_ops = torch.compile(encoder.forward)

    def st_encode(forward):
        def run():
            bert.forward = forward
            try:
                with torch.inference_mode():
                    return st.encode(sentences, batch_size=batch, convert_to_tensor=True)
            finally:
                bert.forward = eager_forward
        return run

    return {"ops eager": lambda: encoder.encode(sentences),
            "ops compiled": lambda: encoder.encode(sentences, forward=compiled_ops),
            "transformers eager": st_encode(eager_forward),
            "transformers compiled": st_encode(compiled_bert)}


def decoder_candidates(torch, name, batch, prompt_tokens, max_steps):
    """{candidate: callable(steps, rounds) -> (median seconds of `steps` decode
    steps of every prompt after its prefill, the tokens of each prompt)};
    steps at most max_steps."""
    import paged_decode
    from transformers import AutoModelForCausalLM, AutoTokenizer, CompileConfig
    tokenizer = AutoTokenizer.from_pretrained(name)
    lm = AutoModelForCausalLM.from_pretrained(name, dtype=torch.float32).eval()
    stream = tokenizer(TEXT * 4).input_ids
    prompts = [stream[7 * i:7 * i + prompt_tokens] for i in range(batch)]
    ids = torch.tensor(prompts)
    model = paged_decode.PagedDecoder(lm)
    static = CompileConfig()
    static._compile_all_devices = True  # generate compiles on CPU only when told to

    def ops_decode(forward):
        # The prefill once (the host kernels take long over it), then each
        # round on a copy of the cache it filled. The cache has room for
        # max_steps whatever the steps, as a server's is made once: a cache of
        # another size would have the compiled forward made again, for caches
        # of any size (slower code), between the warm-up and the figures.
        blocks = batch * math.ceil((prompt_tokens + max_steps) / 16)

        def run(steps, rounds):
            with torch.inference_mode():
                cache = model.new_cache(blocks)
                first = forward(cache.batch(dict(enumerate(prompts))), cache).argmax(-1).tolist()
                times = []
                for _ in range(rounds):
                    c, tokens, out = copy.deepcopy(cache), first, [[t] for t in first]
                    start = time.perf_counter()
                    for _ in range(steps):
                        logits = forward(c.batch({s: [t] for s, t in enumerate(tokens)}), c)
                        tokens = logits.argmax(-1).tolist()
                        for o, t in zip(out, tokens):
                            o.append(t)
                    times.append(time.perf_counter() - start)
            return statistics.median(times), out
        return run

    def hf_decode(**options):
        # generate's time for 1 + steps tokens less its time for 1 (the prefill
        # and the first token): both medians over the rounds.
        def generate(n):
            with torch.inference_mode():
                return lm.generate(ids, attention_mask=torch.ones_like(ids), max_new_tokens=n,
                                   min_new_tokens=n, do_sample=False, pad_token_id=0, **options)

        def run(steps, rounds):
            generate(1)
            out = generate(1 + steps)
            first = median_seconds(lambda: generate(1), rounds)
            full = median_seconds(lambda: generate(1 + steps), rounds)
            return max(full - first, 1e-9), out[:, prompt_tokens:].tolist()
        return run

    return {"ops eager": ops_decode(model.forward),
            "ops compiled": ops_decode(torch.compile(model.forward)),
            "transformers eager": hf_decode(),
            "transformers compiled": hf_decode(cache_implementation="static",
                                               compile_config=static)}


# ---- the run -------------------------------------------------------------------------------

def measure(torch, args):
    """[(model, batch, threads, unit, {candidate: per second})]."""
    thread_counts = (1,) if args.quick else args.threads
    minilm_batches, decode_batches = ((1,), (1,)) if args.quick else ((1, 32), (1, 16))
    prompt_tokens, steps, rounds = (16, 2, 1) if args.quick else (128, args.tokens, args.rounds)
    decoders = DECODERS[:1] if args.quick else DECODERS
    rows = []
    for threads in thread_counts:
        torch.set_num_threads(threads)
        for batch in minilm_batches:
            torch._dynamo.reset()  # compiled code is made for the thread count
            calls = minilm_candidates(torch, batch)
            for run in calls.values():
                run()  # warm: first calls, compilation
            # Rounds of one call of each candidate in turn, so that a drift of the
            # machine's speed during the run falls on all of them alike.
            mean = statistics.mean(_timed(run) for run in calls.values())
            n = 1 if args.quick else max(3, int(args.seconds / max(mean, 1e-4)))
            samples = {candidate: [] for candidate in calls}
            for _ in range(n):
                for candidate, run in calls.items():
                    samples[candidate].append(_timed(run))
            figures = {c: batch / statistics.median(t) for c, t in samples.items()}
            rows.append(("all-MiniLM-L6-v2", batch, threads, "sentences/s", figures))
            print(_line(rows[-1]), flush=True)
        for name in decoders:
            for batch in decode_batches:
                torch._dynamo.reset()
                calls = decoder_candidates(torch, name, batch, prompt_tokens, steps)
                figures, tokens = {}, {}
                for candidate, run in calls.items():
                    run(1, 1)  # warm: first calls, compilation
                    seconds, tokens[candidate] = run(steps, rounds)
                    figures[candidate] = batch * steps / seconds
                _agree(torch, name, tokens)
                rows.append((name.split("/")[1], batch, threads, "decode tokens/s", figures))
                print(_line(rows[-1]), flush=True)
    return rows


def _agree(torch, name, tokens):
    """ops' greedy tokens are transformers' (float32), eager and compiled."""
    ours = tokens["ops eager"]
    for candidate, out in tokens.items():
        if out != ours:
            raise SystemExit(f"{name}: the tokens of {candidate} differ from ops eager's")


def _line(row):
    model, batch, threads, unit, figures = row
    cells = "  ".join(f"{c} {figures[c]:9.1f}" for c in CANDIDATES)
    return f"{model:<22} batch {batch:>2}  {threads:>2} threads  {unit:<16} {cells}"


def ratio(a, b):
    return f"{a / b:.2f}×"


def markdown(rows, machine):
    out = ["| model | batch | threads | unit | ops eager | ops compiled | transformers eager "
           "| transformers compiled | ops / transformers, eager | ops / transformers, compiled |",
           "|---|---:|---:|---|---:|---:|---:|---:|---:|---:|"]
    for model, batch, threads, unit, f in rows:
        out.append(f"| {model} | {batch} | {threads} | {unit} | {f['ops eager']:,.1f} "
                   f"| {f['ops compiled']:,.1f} | {f['transformers eager']:,.1f} "
                   f"| {f['transformers compiled']:,.1f} "
                   f"| {ratio(f['ops eager'], f['transformers eager'])} "
                   f"| {ratio(f['ops compiled'], f['transformers compiled'])} |")
    eager = [r for r in rows if r[4]["ops eager"] >= r[4]["transformers eager"]]
    compiled = [r for r in rows if r[4]["ops compiled"] >= r[4]["transformers compiled"]]
    out += ["", "| target | met | measured |", "|---|---|---|",
            f"| ops eager at least as fast as transformers eager at every point "
            f"| {'yes' if len(eager) == len(rows) else '**no**'} | {len(eager)} of {len(rows)} |",
            f"| ops compiled at least as fast as transformers compiled at every point "
            f"| {'yes' if len(compiled) == len(rows) else '**no**'} "
            f"| {len(compiled)} of {len(rows)} |",
            "", machine]
    return "\n".join(out)


def describe(torch, args):
    import transformers
    lscpu = subprocess.run(["lscpu"], capture_output=True, text=True, check=False).stdout
    cpu = next((line.split(":", 1)[1].strip() for line in lscpu.splitlines()
                if line.startswith("Model name")), platform.processor() or "?")
    commit = subprocess.run(["git", "-C", str(REPO_DIR), "rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True, check=False).stdout.strip() or "?"
    return (f"Machine: {cpu}, {os.cpu_count()} cores; Python {platform.python_version()}, "
            f"torch {torch.__version__}, transformers {transformers.__version__}, "
            f"tavrine_kernels at {commit}. float32; decoding: {args.tokens} tokens per prompt "
            f"after a 128-token prompt, the median of {args.rounds} rounds; the encoder: "
            f"the median of rounds of one call of each candidate in turn, about "
            f"{args.seconds:g} s of calls each.")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="every candidate runs once at tiny sizes, nothing about time")
    parser.add_argument("--docs", action="store_true",
                        help="rewrite the section of docs/performance.md")
    parser.add_argument("--tokens", type=int, default=32, help="decode tokens per prompt")
    parser.add_argument("--rounds", type=int, default=3, help="rounds per decode figure")
    parser.add_argument("--seconds", type=float, default=2.0, help="time per encoder figure")
    parser.add_argument("--threads", default="1,all",
                        help="torch's thread counts, comma-separated ('all': every core)")
    args = parser.parse_args()
    args.threads = [(os.cpu_count() or 1) if t.strip() == "all" else int(t)
                    for t in args.threads.split(",")]

    import timing
    timing.fresh_inductor_cache()
    import torch
    rows = measure(torch, args)
    if args.quick:
        print("every candidate ran; the decoders' tokens agreed")
        return
    table = markdown(rows, describe(torch, args))
    print(table)
    if args.docs:
        import report
        report.write_report(table, report.REPORT, BEGIN, END)
        print(f"wrote {report.REPORT}")


if __name__ == "__main__":
    main()
