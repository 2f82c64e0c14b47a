#!/usr/bin/env python3
"""Encoding throughput and tokens per character, ours beside two common tokenizers.

For each vocabulary size (default 8000 and 20000) on the sample corpus:

- DpTokenizer.encode in a Python loop, and DpTokenizer.encode_batch;
- Hugging Face `tokenizers`: BPE trained on the same text at the same size,
  Metaspace pre-tokenizer, its encode_batch;
- `sentencepiece`: BPE and unigram models trained the same way, encode of the
  whole list of lines (its batch path).

Every throughput runs in a child process pinned to the first 1 or 2 CPUs
(os.sched_setaffinity before any tokenizer is imported: the default TBB pool
and the Rust thread pool size themselves from the affinity mask), best of
--repeat runs over every line of the corpus, in MB of UTF-8 input per second;
each contender is measured in --rounds interleaved rounds and keeps its best,
so that a burst of other work on the machine does not decide a comparison.
Tokens per character are counted on a held-out slice (the last 10% of the
lines, never seen in training), characters being code points of the raw text.

Our vocabularies: --vocab-dir SIZE=DIR for a directory written by the trainer;
otherwise the script trains one with train_to_hf(..., num_merges=SIZE,
aim_token_num=SIZE, use_heap=True) when the trainer is available. With neither,
--frequency-vocab builds a plain frequency vocabulary instead (marked as such in
the table) so the encoder's speed can still be measured.

The competitors are installed from PyPI only for this script:
    python -m pip install tokenizers sentencepiece
"""
import argparse
import collections
import json
import os
import pathlib
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
END = "\u0120"
SPECIALS = ["<unk>", "<pad>", "<s>", "</s>", "<mask>"]


# ---------------------------------------------------------------- training

def split_corpus(corpus, work):
    lines = corpus.read_text(encoding="utf-8").splitlines()
    cut = len(lines) * 9 // 10
    train = work / "train.txt"
    held = work / "heldout.txt"
    train.write_text("\n".join(lines[:cut]) + "\n", encoding="utf-8")
    held.write_text("\n".join(lines[cut:]) + "\n", encoding="utf-8")
    return train, held


def our_vocab(size, train, work, given, allow_frequency):
    if size in given:
        return given[size], "trained (given)"
    out = work / f"ours_{size}"
    if (out / "vocab.json").exists() and (out / ".trained").exists():
        return out, "trained"
    import vantri_tokenizer_native as m
    try:
        m.train_to_hf(str(train), str(out), num_merges=size, aim_token_num=size, use_heap=True)
        (out / ".trained").write_text("")
        return out, "trained"
    except (ValueError, NotImplementedError, AttributeError) as e:
        if not allow_frequency:
            sys.exit(f"train_to_hf failed ({e}); pass --vocab-dir {size}=DIR "
                     "or --frequency-vocab")
        print(f"train_to_hf unavailable ({e}); using a frequency vocabulary", file=sys.stderr)
    return frequency_vocab(size, train, work / f"freq_{size}"), "frequency (not trained)"


def frequency_vocab(size, train, out):
    """Characters, then frequent word pairs, words and pieces of words, in
    the export layout: a stand-in until a trained directory is available."""
    lines = train.read_text(encoding="utf-8").splitlines()
    words = collections.Counter(w + END for line in lines for w in line.split())
    pieces = collections.Counter()
    for w, n in words.items():
        for i in range(len(w)):
            for k in range(2, 8):
                if i + k <= len(w):
                    pieces[w[i:i + k]] += n * (k - 1)
    pairs = collections.Counter()
    for line in lines:
        ws = line.split()
        pairs.update(a + END + b + END for a, b in zip(ws, ws[1:]))
    tokens = set(SPECIALS) | {ch for w in words for ch in w}
    for source in (pairs.most_common(size // 10), words.most_common(size // 2),
                   pieces.most_common(size)):
        for t, _ in source:
            if len(tokens) >= size:
                break
            tokens.add(t)
    rest = sorted(tokens - set(SPECIALS), key=lambda t: t.encode("utf-8"))
    vocab = {t: i for i, t in enumerate(SPECIALS + rest)}
    out.mkdir(parents=True, exist_ok=True)
    lines_out = [f"  {json.dumps(t, ensure_ascii=False)}: {vocab[t]}"
                 for t in sorted(vocab, key=lambda t: t.encode("utf-8"))]
    (out / "vocab.json").write_text("{\n" + ",\n".join(lines_out) + "\n}\n", encoding="utf-8")
    return out


def hf_bpe(size, train, work):
    path = work / f"hf_bpe_{size}.json"
    if not path.exists():
        from tokenizers import Tokenizer, models, pre_tokenizers, trainers
        tok = Tokenizer(models.BPE(unk_token="<unk>"))
        tok.pre_tokenizer = pre_tokenizers.Metaspace()
        trainer = trainers.BpeTrainer(vocab_size=size, special_tokens=SPECIALS,
                                      show_progress=False)
        tok.train([str(train)], trainer)
        tok.save(str(path))
    return path


def spm_model(size, kind, train, work):
    prefix = work / f"spm_{kind}_{size}"
    if not prefix.with_suffix(".model").exists():
        import sentencepiece as spm
        spm.SentencePieceTrainer.train(
            input=str(train), model_prefix=str(prefix), vocab_size=size, model_type=kind,
            character_coverage=1.0, hard_vocab_limit=False, minloglevel=2,
            num_threads=os.cpu_count() or 1)
    return prefix.with_suffix(".model")


# ---------------------------------------------------------------- measuring

def load(kind, path):
    """Returns (encode_one, encode_many, count_tokens_of_many)."""
    if kind in ("ours", "ours_loop"):
        import vantri_tokenizer_native as m
        tok = m.DpTokenizer(str(path / "vocab.json"))
        one = tok.encode
        many = tok.encode_batch
        return one, many, lambda lines: sum(map(len, tok.encode_batch(lines)))
    if kind == "hf_bpe":
        from tokenizers import Tokenizer
        tok = Tokenizer.from_file(str(path))
        many = lambda lines: tok.encode_batch(lines, add_special_tokens=False)
        return None, many, lambda lines: sum(len(e.ids) for e in many(lines))
    import sentencepiece as spm
    sp = spm.SentencePieceProcessor(model_file=str(path))
    threads = len(os.sched_getaffinity(0))
    many = lambda lines: sp.encode(lines, num_threads=threads)
    return None, many, lambda lines: sum(map(len, many(lines)))


def worker(job):
    """Runs in a child pinned to job["cpus"] CPUs; prints one JSON line."""
    os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:job["cpus"]]))
    os.environ["RAYON_NUM_THREADS"] = str(job["cpus"])
    os.environ["TOKENIZERS_PARALLELISM"] = "true"
    lines = pathlib.Path(job["corpus"]).read_text(encoding="utf-8").splitlines()
    mb = sum(len(line.encode("utf-8")) for line in lines) / 1e6
    one, many, count = load(job["kind"], pathlib.Path(job["path"]))
    if job["kind"] == "ours_loop":
        run = lambda: [one(line) for line in lines]
    else:
        run = lambda: many(lines)
    run()  # warm up: caches, thread pools
    best = float("inf")
    for _ in range(job["repeat"]):
        t0 = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - t0)
    held = pathlib.Path(job["heldout"]).read_text(encoding="utf-8").splitlines()
    tpc = count(held) / sum(len(line) for line in held)
    print(json.dumps({"mbps": mb / best, "tpc": tpc}))


def measure(kind, path, cpus, args, corpus, heldout):
    job = {"kind": kind, "path": str(path), "cpus": cpus, "repeat": args.repeat,
           "corpus": str(corpus), "heldout": str(heldout)}
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, __file__, "--worker", json.dumps(job)], env=env,
                         capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError(f"{kind} on {cpus} CPU(s) failed:\n{out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--corpus", type=pathlib.Path, default=ROOT / "data" / "sample_en.txt")
    ap.add_argument("--sizes", type=int, nargs="+", default=[8000, 20000])
    ap.add_argument("--vocab-dir", action="append", default=[], metavar="SIZE=DIR",
                    help="a trained tokenizer directory for one size (repeatable)")
    ap.add_argument("--frequency-vocab", action="store_true",
                    help="without a trained vocabulary, measure with a frequency one")
    ap.add_argument("--cpus", type=int, nargs="+", default=[1, 2])
    ap.add_argument("--repeat", type=int, default=5, help="timed runs per measurement")
    ap.add_argument("--rounds", type=int, default=3,
                    help="measurements per contender, interleaved; the best is kept")
    ap.add_argument("--work", type=pathlib.Path, default=ROOT / "bench" / "out" / "encode",
                    help="training artefacts, reused across runs")
    ap.add_argument("--skip", nargs="*", default=[], choices=["hf_bpe", "spm_bpe", "spm_unigram"])
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(json.loads(args.worker))
        return

    available = len(os.sched_getaffinity(0))
    cpus = [c for c in args.cpus if c <= available]
    given = {}
    for item in args.vocab_dir:
        size, _, d = item.partition("=")
        given[int(size)] = pathlib.Path(d)
    args.work.mkdir(parents=True, exist_ok=True)
    train, heldout = split_corpus(args.corpus, args.work)
    corpus = args.corpus

    plan = []
    for size in args.sizes:
        ours, how = our_vocab(size, train, args.work, given, args.frequency_vocab)
        n_tokens = len(json.loads((ours / "vocab.json").read_text(encoding="utf-8")))
        contenders = [(f"ours encode loop ({how}, {n_tokens} tokens)", "ours_loop", ours, [1]),
                      (f"ours encode_batch ({how})", "ours", ours, cpus)]
        if "hf_bpe" not in args.skip:
            contenders.append(("tokenizers BPE encode_batch", "hf_bpe",
                               hf_bpe(size, train, args.work), cpus))
        for kind in ("bpe", "unigram"):
            if f"spm_{kind}" not in args.skip:
                contenders.append((f"sentencepiece {kind} encode(list)", f"spm_{kind}",
                                   spm_model(size, kind, train, args.work), cpus))
        plan += [(size, label, kind, path, c) for label, kind, path, cpu_list in contenders
                 for c in cpu_list]

    # Other work on the machine comes and goes: every contender is measured
    # once per round, rounds apart, and keeps its best.
    best = {}
    for round_ in range(args.rounds):
        for size, label, kind, path, c in plan:
            r = measure(kind, path, c, args, corpus, heldout)
            key = (size, label, c)
            if key not in best or r["mbps"] > best[key][0]:
                best[key] = (r["mbps"], r["tpc"])
            print(f"round {round_ + 1}: {size:>6} {label:<58} {c} CPU  {r['mbps']:8.2f} MB/s  "
                  f"tpc {r['tpc']:.4f}", file=sys.stderr)
    rows = [(size, label, c) + best[(size, label, c)] for size, label, _, _, c in plan]

    print(f"\ncorpus {corpus.name}, {corpus.stat().st_size / 1e6:.2f} MB; held-out: last 10% "
          f"of lines; load average at the end {os.getloadavg()[0]:.2f}\n")
    print("| vocab | tokenizer | CPUs | MB/s | MB/s per CPU | tokens/char (held-out) |")
    print("|---:|---|---:|---:|---:|---:|")
    for size, label, c, mbps, tpc in rows:
        print(f"| {size} | {label} | {c} | {mbps:.1f} | {mbps / c:.1f} | {tpc:.4f} |")
    for size in args.sizes:
        for c in cpus:
            ours = [r for r in rows if r[0] == size and r[2] == c and "encode_batch (" in r[1]
                    and r[1].startswith("ours")]
            others = [r for r in rows if r[0] == size and r[2] == c and not r[1].startswith("ours")]
            if ours and others:
                fastest = max(others, key=lambda r: r[3])
                print(f"\nvocab {size}, {c} CPU(s): ours {ours[0][3]:.1f} MB/s = "
                      f"{ours[0][3] / fastest[3]:.2f}x the fastest other ({fastest[1]}, "
                      f"{fastest[3]:.1f} MB/s)", end="")
    print()


if __name__ == "__main__":
    main()
