"""Lossless text: held-out tokens per character against the lossless peers.

Ours is trained with keep_whitespace=True and byte_fallback=True, through the
iterator entry; the peers are HF byte-level BPE (`tokenizers`) and
SentencePiece BPE and unigram with byte_fallback=True, identity
normalisation and white space kept (no extra-white-space removal, no dummy
prefix, white-space-only pieces allowed). Every tokenizer is trained on the
same texts and measured on the same held-out texts; each peer's round trip is
checked too (decode(encode(text)) == text), and ours must be exact.

Corpora (bench/real_corpus.py writes them into bench/out/):
  English: real_en_<N>mb.txt, one paragraph per line, a text per line;
           held out: real_en_heldout.txt.
  Code:    real_code_<N>mb.txt, one line of code per line, indentation kept;
           texts are runs of LINES_PER_TEXT lines joined by "\\n", so that
           newlines and indentation are in the text; held out likewise from
           real_code_heldout.txt.

Each training runs in a child process of its own, which reports its wall
time and peak RSS (ru_maxrss). Ours also runs in the default mode on the same
texts, to show the cost of the two options (its tokens per character there
are of the normalised text: white space folded, unseen characters <unk>).

Usage:
  python bench/bench_lossless.py                      # 4 MB, 8000 and 20000 tokens
  python bench/bench_lossless.py --mb 40 --sizes 20000
SentencePiece is optional (pip install sentencepiece); its rows are left out
without it.
"""
import argparse
import json
import os
import pathlib
import resource
import subprocess
import sys
import tempfile
import time

OUT = pathlib.Path(__file__).resolve().parent / "out"
LINES_PER_TEXT = 8


def read_texts(kind, path):
    lines = path.read_text(encoding="utf-8").splitlines()
    if kind == "en":
        return [line for line in lines if line.strip()]
    return ["\n".join(lines[i:i + LINES_PER_TEXT]) + "\n" for i in range(0, len(lines), LINES_PER_TEXT)]


def corpus_paths(data, kind, mb):
    data = pathlib.Path(data)
    return data / f"real_{kind}_{mb}mb.txt", data / f"real_{kind}_heldout.txt"


# --- one training and measurement, in a child process


def run_ours(texts, held, size, lossless, workdir):
    import vantri_tokenizer_native as vt

    t0 = time.perf_counter()
    vt.train_to_hf_iter(iter(texts), workdir, aim_token_num=size, keep_whitespace=lossless,
                        byte_fallback=lossless)
    train_s = time.perf_counter() - t0
    tok = vt.DpTokenizer(os.path.join(workdir, "vocab.json"))
    ids = tok.encode_batch(held)
    exact = sum(d == t for d, t in zip(tok.decode_batch(ids), held))
    vocab = len(json.load(open(os.path.join(workdir, "vocab.json"), encoding="utf-8")))
    return train_s, sum(map(len, ids)), exact, vocab


def run_hf_bpe(texts, held, size, workdir):
    from tokenizers import Tokenizer, decoders, models, pre_tokenizers, trainers

    tok = Tokenizer(models.BPE())
    tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
    tok.decoder = decoders.ByteLevel()
    trainer = trainers.BpeTrainer(vocab_size=size, initial_alphabet=pre_tokenizers.ByteLevel.alphabet(),
                                  show_progress=False)
    t0 = time.perf_counter()
    tok.train_from_iterator(texts, trainer=trainer)
    train_s = time.perf_counter() - t0
    enc = tok.encode_batch(held, add_special_tokens=False)
    ids = [e.ids for e in enc]
    exact = sum(d == t for d, t in zip(tok.decode_batch(ids), held))
    return train_s, sum(map(len, ids)), exact, tok.get_vocab_size()


def run_spm(texts, held, size, model_type, workdir):
    import sentencepiece as spm

    prefix = os.path.join(workdir, "spm")
    t0 = time.perf_counter()
    spm.SentencePieceTrainer.train(
        sentence_iterator=iter(texts), model_prefix=prefix, vocab_size=size, model_type=model_type,
        byte_fallback=True, normalization_rule_name="identity", remove_extra_whitespaces=False,
        add_dummy_prefix=False, allow_whitespace_only_pieces=True, split_by_whitespace=True,
        character_coverage=1.0, max_sentence_length=1 << 20, input_sentence_size=0,
        num_threads=2, minloglevel=2)
    train_s = time.perf_counter() - t0
    sp = spm.SentencePieceProcessor(model_file=prefix + ".model")
    ids = sp.encode(held)
    exact = sum(d == t for d, t in zip(sp.decode(ids), held))
    return train_s, sum(map(len, ids)), exact, sp.get_piece_size()


def child(args):
    kind, mb, size, tool = args.one
    size = int(size)
    train_path, held_path = corpus_paths(args.data, kind, mb)
    texts = read_texts(kind, train_path)
    held = read_texts(kind, held_path)
    with tempfile.TemporaryDirectory() as workdir:
        if tool in ("ours", "ours_default"):
            result = run_ours(texts, held, size, tool == "ours", workdir)
        elif tool == "hf_bytelevel_bpe":
            result = run_hf_bpe(texts, held, size, workdir)
        else:
            result = run_spm(texts, held, size, tool.split("_")[1], workdir)
    train_s, tokens, exact, vocab = result
    print(json.dumps({
        "corpus": kind, "mb": mb, "size": size, "tool": tool, "vocab": vocab,
        "train_s": round(train_s, 1), "peak_rss_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024,
        "held_chars": sum(map(len, held)), "held_tokens": tokens,
        "tpc": tokens / sum(map(len, held)), "exact": exact, "texts": len(held),
    }))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--mb", default="4", help="training corpus size (a real_*_<mb>mb.txt)")
    ap.add_argument("--sizes", default="8000,20000")
    ap.add_argument("--corpora", default="en,code")
    ap.add_argument("--data", default=str(OUT), help="where the real_* corpora are")
    ap.add_argument("--out", default=str(OUT / "bench_lossless.json"))
    ap.add_argument("--one", nargs=4, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.one:
        return child(args)
    tools = ["ours", "ours_default", "hf_bytelevel_bpe"]
    try:
        import sentencepiece  # noqa: F401
        tools += ["spm_bpe", "spm_unigram"]
    except ImportError:
        print("sentencepiece not installed: its rows are left out", file=sys.stderr)
    rows = []
    env = dict(os.environ, LOG_LEVEL="warn", LOG_FILE="")
    for kind in args.corpora.split(","):
        for size in args.sizes.split(","):
            for tool in tools:
                r = subprocess.run([sys.executable, __file__, "--data", args.data, "--one", kind, args.mb, size, tool],
                                   env=env, capture_output=True, text=True)
                if r.returncode != 0:
                    print(f"{kind} {size} {tool} failed:\n{r.stderr[-2000:]}", file=sys.stderr)
                    continue
                row = json.loads(r.stdout.strip().splitlines()[-1])
                rows.append(row)
                print(f"{kind:4} {size:>6} {tool:17} tpc={row['tpc']:.4f} exact={row['exact']}/{row['texts']} "
                      f"train={row['train_s']}s rss={row['peak_rss_mb']}MB vocab={row['vocab']}", flush=True)
    pathlib.Path(args.out).parent.mkdir(parents=True, exist_ok=True)
    pathlib.Path(args.out).write_text(json.dumps(rows, indent=1) + "\n")
    # The table: ours against the best lossless peer.
    print("\n| corpus | tokens | ours tpc | best peer | peer tpc | ratio | ours default tpc |")
    print("|---|---:|---:|---|---:|---:|---:|")
    for kind in args.corpora.split(","):
        for size in args.sizes.split(","):
            group = {r["tool"]: r for r in rows if r["corpus"] == kind and str(r["size"]) == size}
            peers = [r for t, r in group.items() if not t.startswith("ours")]
            if "ours" not in group or not peers:
                continue
            best = min(peers, key=lambda r: r["tpc"])
            default = group.get("ours_default", {}).get("tpc", float("nan"))
            print(f"| {kind} | {size} | {group['ours']['tpc']:.4f} | {best['tool']} | {best['tpc']:.4f} | "
                  f"{group['ours']['tpc'] / best['tpc']:.3f} | {default:.4f} |")


if __name__ == "__main__":
    main()
