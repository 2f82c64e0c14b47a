#!/usr/bin/env python3
"""Tokenizing a text dataset with datasets.map: the exported tokenizer against a fast BPE one.

What a user runs to tokenize a corpus for training,

    data.map(lambda batch: tok(batch["text"]), batched=True, num_proc=N)

timed for two tokenizers of the same vocabulary size, trained on the same text:

- ours: the directory train_to_hf writes, loaded with
  AutoTokenizer.from_pretrained(dir, trust_remote_code=True) (native encoder);
- BPE: a `tokenizers` BPE model (Metaspace pre-tokenizer) trained with
  vocab_size = the size of our vocabulary, wrapped as a PreTrainedTokenizerFast
  that adds <s> ... </s> as ours does and returns the same two columns
  (input_ids, attention_mask).

Each measurement runs in a fresh child process: load the tokenizer, build an
in-memory Dataset of the corpus lines, map once to warm up, then time --repeat
maps and keep the best. Every contender is measured in --rounds interleaved
rounds and keeps its best, so a burst of other work on the machine does not
decide a comparison. Throughput is texts (lines) per second and MB of UTF-8
input per second; the ratio column divides ours by BPE at the same num_proc.

Our vocabulary: --vocab-dir DIR (a directory written by the trainer) or, by
default, one trained here with train_to_hf(..., num_merges=SIZE,
aim_token_num=SIZE, use_heap=True); both are reused from --work across runs.

Needs `datasets` and `tokenizers` (the package's test extras install both).
"""
import argparse
import json
import os
import pathlib
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
SPECIALS = ["<unk>", "<pad>", "<s>", "</s>", "<mask>"]


# ---------------------------------------------------------------- tokenizers

def our_dir(size, corpus, work, given):
    if given is not None:
        return given
    out = work / f"ours_{size}"
    if not (out / ".trained").exists():
        import vantri_tokenizer_native as m
        m.train_to_hf(str(corpus), str(out), num_merges=size, aim_token_num=size, use_heap=True)
        (out / ".trained").write_text("")
    return out


def bpe_dir(size, corpus, work):
    out = work / f"bpe_{size}"
    if not (out / "tokenizer.json").exists():
        from tokenizers import Tokenizer, models, pre_tokenizers, processors, trainers
        from transformers import PreTrainedTokenizerFast
        tok = Tokenizer(models.BPE(unk_token="<unk>"))
        tok.pre_tokenizer = pre_tokenizers.Metaspace()
        trainer = trainers.BpeTrainer(vocab_size=size, special_tokens=SPECIALS, show_progress=False)
        tok.train([str(corpus)], trainer)
        bos, eos = tok.token_to_id("<s>"), tok.token_to_id("</s>")
        tok.post_processor = processors.TemplateProcessing(
            single="<s> $A </s>", pair="<s> $A </s> $B </s>", special_tokens=[("<s>", bos), ("</s>", eos)])
        fast = PreTrainedTokenizerFast(
            tokenizer_object=tok, unk_token="<unk>", pad_token="<pad>", bos_token="<s>",
            eos_token="</s>", mask_token="<mask>", model_input_names=["input_ids", "attention_mask"])
        fast.save_pretrained(str(out))
    return out


def load_tokenizer(kind, path):
    from transformers import AutoTokenizer
    if kind == "ours":
        tok = AutoTokenizer.from_pretrained(str(path), trust_remote_code=True)
        if tok._native is None:
            sys.exit("the native encoder is not active: is vantri_tokenizer_native importable?")
        return tok
    return AutoTokenizer.from_pretrained(str(path))


# ---------------------------------------------------------------- measuring

def worker(job):
    """Runs in a child process; prints one JSON line."""
    import datasets
    datasets.disable_progress_bars()
    datasets.disable_caching()
    lines = pathlib.Path(job["corpus"]).read_text(encoding="utf-8").splitlines()
    lines = [line for line in lines if line.strip()]
    mb = sum(len(line.encode("utf-8")) for line in lines) / 1e6
    tok = load_tokenizer(job["kind"], pathlib.Path(job["path"]))
    data = datasets.Dataset.from_dict({"text": lines})
    num_proc = job["num_proc"] if job["num_proc"] > 1 else None

    def encode(batch):
        return tok(batch["text"])

    def run():
        return data.map(encode, batched=True, num_proc=num_proc, keep_in_memory=True,
                        remove_columns=["text"])

    run()  # warm up: imports, thread pools, worker start-up code paths
    best = float("inf")
    for _ in range(job["repeat"]):
        t0 = time.perf_counter()
        out = run()
        best = min(best, time.perf_counter() - t0)
    # Checked after timing: reading the columns back grows this process, and
    # every num_proc map forks it again.
    head = lines[:2000]
    if out.select(range(len(head)))["input_ids"] != tok(head)["input_ids"]:
        sys.exit(f"{job['kind']}: datasets.map disagrees with a direct call")
    tokens = sum(len(ids) for ids in out["input_ids"])
    print(json.dumps({"texts_per_s": len(lines) / best, "mbps": mb / best, "texts": len(lines),
                      "mb": mb, "tokens_per_text": tokens / len(lines)}))


def measure(kind, path, num_proc, args):
    job = {"kind": kind, "path": str(path), "num_proc": num_proc, "repeat": args.repeat,
           "corpus": str(args.corpus)}
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p),
               TOKENIZERS_PARALLELISM="true" if num_proc == 1 else "false")
    out = subprocess.run([sys.executable, __file__, "--worker", json.dumps(job)], env=env,
                         capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError(f"{kind} with num_proc={num_proc} failed:\n{out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--corpus", type=pathlib.Path, default=ROOT / "data" / "sample_en.txt")
    ap.add_argument("--size", type=int, default=8000, help="vocabulary size of both tokenizers")
    ap.add_argument("--vocab-dir", type=pathlib.Path, help="our trained tokenizer directory")
    ap.add_argument("--num-proc", type=int, nargs="+", default=[1, 2])
    ap.add_argument("--repeat", type=int, default=2, help="timed maps per measurement")
    ap.add_argument("--rounds", type=int, default=3,
                    help="measurements per contender, interleaved; the best is kept")
    ap.add_argument("--work", type=pathlib.Path, default=ROOT / "bench" / "out" / "hf_datasets",
                    help="training artefacts, reused across runs")
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(json.loads(args.worker))
        return

    args.work.mkdir(parents=True, exist_ok=True)
    ours = our_dir(args.size, args.corpus, args.work, args.vocab_dir)
    size = len(json.loads((ours / "vocab.json").read_text(encoding="utf-8")))
    bpe = bpe_dir(size, args.corpus, args.work)
    plan = [(label, kind, path, n) for n in args.num_proc
            for label, kind, path in (("ours", "ours", ours), ("BPE", "bpe", bpe))]

    best = {}
    for round_ in range(args.rounds):
        for label, kind, path, n in plan:
            r = measure(kind, path, n, args)
            if (label, n) not in best or r["texts_per_s"] > best[(label, n)]["texts_per_s"]:
                best[(label, n)] = r
            print(f"round {round_ + 1}: {label:<4} num_proc={n}  {r['texts_per_s']:10.0f} texts/s  "
                  f"{r['mbps']:6.2f} MB/s", file=sys.stderr)

    first = next(iter(best.values()))
    print(f"\ncorpus {args.corpus.name}: {first['texts']} texts, {first['mb']:.2f} MB; vocabulary "
          f"{size} tokens each; {len(os.sched_getaffinity(0))} CPUs; load average at the end "
          f"{os.getloadavg()[0]:.2f}\n")
    print("| tokenizer | num_proc | texts/s | MB/s | tokens/text | vs BPE |")
    print("|---|---:|---:|---:|---:|---:|")
    for label, _, _, n in plan:
        r = best[(label, n)]
        ratio = r["texts_per_s"] / best[("BPE", n)]["texts_per_s"]
        print(f"| {label} | {n} | {r['texts_per_s']:.0f} | {r['mbps']:.2f} | "
              f"{r['tokens_per_text']:.1f} | {ratio:.2f}x |")


if __name__ == "__main__":
    main()
