"""Held-out tokens per character: this trainer (default options and opt-in
settings) against SentencePiece BPE, SentencePiece unigram and HF BPE.

Each corpus is a training file and a held-out file cut from other documents
of the same sources, so the figure is what a user gets on text the trainer
never saw. Lower is better; "ratio" is ours over the best peer.

Corpora (bench/out/, git-ignored):
  en    real_en_40mb.txt (or --en-mb 4) / real_en_heldout.txt   (bench/real_corpus.py)
  code  real_code_40mb.txt cut to --code-mb / real_code_heldout.txt
  zh    real_zh_train.txt / real_zh_heldout.txt: the Chinese manual pages of
        Debian's manpages-zh, rendered by groff, one paragraph per line; every
        tenth page (by a hash of its path) is held out, whole. Built here on
        first use (apt-get download, as for bench/real_corpus.py).
  FILE  any other file: --extra PATH splits it by line (every tenth line,
        by hash, held out); for local measurement of text that is not ours
        to commit.

The peers are installed for measurement only (pip install sentencepiece;
tokenizers comes with transformers). A peer that is missing is skipped.

"train s" is the training call alone for this trainer (peak MB: its process,
encoding the held-out text included), and training plus encoding for a peer.

Usage:
  python bench/bench_generalise.py --corpora en,code,zh --sizes 8000,20000 \
      --settings default,generalise
"""
import argparse
import gzip
import hashlib
import json
import os
import pathlib
import re
import resource
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "bench" / "out"
sys.path.insert(0, str(ROOT / "bench"))

SETTINGS = {
    "default": {},
    "generalise": {"generalise": True},
}

CHILD = """
import json, sys, time, vantri_tokenizer_native as m
t0 = time.perf_counter()
m.train_to_hf(sys.argv[1], sys.argv[2], **json.loads(sys.argv[3]))
wall = time.perf_counter() - t0
tok = m.DpTokenizer(sys.argv[2] + "/vocab.json")
lines = open(sys.argv[4], encoding="utf-8").read().splitlines()
print(sum(len(ids) for ids in tok.encode_batch(lines)), wall)
"""


def held_hash(s):
    return int.from_bytes(hashlib.sha256(s.encode()).digest()[:4], "little") % 10 == 0


def zh_corpus():
    train, held = OUT / "real_zh_train.txt", OUT / "real_zh_heldout.txt"
    if train.exists() and held.exists():
        return train, held
    import real_corpus as rc  # groff rendering and the .deb cache
    deb = rc.fetch(["manpages-zh"])["manpages-zh"]
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run(["dpkg-deb", "-x", str(deb), tmp], check=True)
        pages = sorted(p for p in pathlib.Path(tmp, "usr/share/man").rglob("*") if p.is_file())
        seen, parts = set(), {False: [], True: []}
        for p in pages:
            raw = gzip.open(p).read() if p.suffix == ".gz" else p.read_bytes()
            side = held_hash(str(p.relative_to(tmp)))
            for line in rc.man_paragraphs(raw):
                line = rc.norm(line)
                if len(line) >= 8 and line not in seen and re.search(r"[\u4e00-\u9fff]", line):
                    seen.add(line)
                    parts[side].append(line)
    train.write_text("\n".join(parts[False]) + "\n", encoding="utf-8")
    held.write_text("\n".join(parts[True]) + "\n", encoding="utf-8")
    return train, held


def split_file(path):
    stem = pathlib.Path(path).stem
    train, held = OUT / f"split_{stem}_train.txt", OUT / f"split_{stem}_heldout.txt"
    if not train.exists():
        lines = pathlib.Path(path).read_text(encoding="utf-8").splitlines()
        train.write_text("".join(l + "\n" for l in lines if not held_hash(l)), encoding="utf-8")
        held.write_text("".join(l + "\n" for l in lines if held_hash(l)), encoding="utf-8")
    return train, held


def prefix(path, mb, name):
    out = OUT / name
    if not out.exists():
        with open(path, "rb") as f, open(out, "wb") as w:
            size = 0
            for line in f:
                if size + len(line) > mb * 1_000_000:
                    break
                w.write(line)
                size += len(line)
    return out


def corpora(args):
    found = {}
    for name in args.corpora.split(","):
        if name == "en":
            found["en"] = (OUT / f"real_en_{args.en_mb}mb.txt", OUT / "real_en_heldout.txt")
        elif name == "code":
            found["code"] = (prefix(OUT / "real_code_40mb.txt", args.code_mb, f"real_code_{args.code_mb}mb_cut.txt"),
                             OUT / "real_code_heldout.txt")
        elif name == "zh":
            found["zh"] = zh_corpus()
        else:
            sys.exit(f"unknown corpus {name!r}")
    for path in args.extra or []:
        found[pathlib.Path(path).stem] = split_file(path)
    for name, (train, held) in found.items():
        if not train.exists() or not held.exists():
            sys.exit(f"{train} or {held} is missing: run python bench/real_corpus.py first")
    return found


def ours(train, held, size, kw, tmp):
    kw = dict(kw, aim_token_num=size, num_merges=10**7)
    env = dict(os.environ, LOG_LEVEL="warn", LOG_FILE=str(pathlib.Path(tmp) / "log.txt"),
               PYTHONPATH=os.pathsep.join(sys.path))
    p = subprocess.Popen([sys.executable, "-c", CHILD, str(train), str(pathlib.Path(tmp) / "out"),
                          json.dumps(kw), str(held)], env=env, stdout=subprocess.PIPE, text=True)
    out = p.stdout.read()
    _, status, usage = os.wait4(p.pid, 0)
    if status != 0:
        sys.exit(f"training failed with {kw}")
    vocab = json.loads((pathlib.Path(tmp) / "out" / "vocab.json").read_text(encoding="utf-8"))
    longest = max(len(t) for t in vocab)
    n, wall = out.split()
    return int(n), float(wall), usage.ru_maxrss / 1024, longest


def sp(train, held, size, model_type, tmp):
    import sentencepiece as spm
    prefix_ = str(pathlib.Path(tmp) / model_type)
    spm.SentencePieceTrainer.train(input=str(train), model_prefix=prefix_, vocab_size=size,
                                   model_type=model_type, character_coverage=0.9995,
                                   max_sentence_length=1 << 20, num_threads=2,
                                   minloglevel=2, train_extremely_large_corpus=False)
    m = spm.SentencePieceProcessor(model_file=prefix_ + ".model")
    lines = held.read_text(encoding="utf-8").splitlines()
    return sum(len(ids) for ids in m.encode(lines))


def hf_bpe(train, held, size, tmp):
    from tokenizers import Tokenizer, models, pre_tokenizers, trainers, decoders
    tok = Tokenizer(models.BPE())
    tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
    tok.decoder = decoders.ByteLevel()
    trainer = trainers.BpeTrainer(vocab_size=size, show_progress=False,
                                  initial_alphabet=pre_tokenizers.ByteLevel.alphabet())
    tok.train([str(train)], trainer)
    lines = held.read_text(encoding="utf-8").splitlines()
    return sum(len(e.ids) for e in tok.encode_batch(lines))


PEERS = {
    "sp-bpe": lambda tr, h, n, tmp: sp(tr, h, n, "bpe", tmp),
    "sp-unigram": lambda tr, h, n, tmp: sp(tr, h, n, "unigram", tmp),
    "hf-bpe": hf_bpe,
}


def peer_child(args):
    peer, train, held, size = args
    with tempfile.TemporaryDirectory() as tmp:
        print(PEERS[peer](pathlib.Path(train), pathlib.Path(held), int(size), tmp))


def peer(name, train, held, size):
    # In a process of its own: its memory is measured apart, and this one stays small.
    t0 = time.perf_counter()
    p = subprocess.Popen([sys.executable, __file__, "--peer-child", name, str(train), str(held), str(size)],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, err = p.communicate()
    if p.returncode != 0:
        if "ModuleNotFoundError" in err:
            raise ImportError(err.strip().splitlines()[-1])
        sys.exit(f"{name} failed:\n{err}")
    return int(out.strip()), time.perf_counter() - t0


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--peer-child":
        return peer_child(sys.argv[2:])
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--corpora", default="en,code,zh")
    ap.add_argument("--extra", action="append", help="another file, split by line")
    ap.add_argument("--en-mb", type=int, default=40, choices=(4, 40, 200))
    ap.add_argument("--code-mb", type=int, default=10)
    ap.add_argument("--sizes", default="8000,20000")
    ap.add_argument("--settings", default="default,generalise",
                    help="comma-separated names of SETTINGS, or JSON objects of options separated by ';'")
    ap.add_argument("--peers", default=",".join(PEERS))
    ap.add_argument("--json", help="also write the rows to this file")
    args = ap.parse_args()
    if args.settings.lstrip().startswith("{"):
        settings = {s: json.loads(s) for s in args.settings.split(";")}
    else:
        settings = {s: SETTINGS[s] for s in args.settings.split(",")}
    peers = [p for p in args.peers.split(",") if p]
    rows = []
    print("| corpus | tokens | system | held-out tok/char | ratio to best peer | train s | peak MB | longest token |")
    print("|---|---:|---|---:|---:|---:|---:|---:|")
    for name, (train, held) in corpora(args).items():
        chars = sum(len(l) for l in held.read_text(encoding="utf-8").splitlines())
        for size in map(int, args.sizes.split(",")):
            results = {}
            with tempfile.TemporaryDirectory() as tmp:
                for name_ in peers:
                    try:
                        n, wall = peer(name_, train, held, size)
                        results[name_] = (n / chars, wall)
                    except ImportError as e:
                        print(f"# {name_} skipped: {e}", flush=True)
                best = min((v[0] for v in results.values()), default=float("nan"))
                for pname, (tpc, wall) in results.items():
                    print(f"| {name} | {size} | {pname} | {tpc:.4f} | {tpc / best:.3f} | {wall:.1f} | | |", flush=True)
                    rows.append(dict(corpus=name, size=size, system=pname, tpc=tpc, ratio=tpc / best, wall=wall))
                for sname, kw in settings.items():
                    n, wall, rss, longest = ours(train, held, size, kw, tmp)
                    tpc = n / chars
                    print(f"| {name} | {size} | {sname} | {tpc:.4f} | {tpc / best:.3f} | {wall:.1f} "
                          f"| {rss:.0f} | {longest} |", flush=True)
                    rows.append(dict(corpus=name, size=size, system=sname, options=kw, tpc=tpc,
                                     ratio=tpc / best, wall=wall, rss_mb=rss, longest=longest))
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(rows, indent=1))


if __name__ == "__main__":
    main()
