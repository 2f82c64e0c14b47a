"""Training at corpus scale (a script, not a test).

Trains each corpus in a fresh process per run and prints wall time, peak
RSS, RSS per corpus MB, the tokens per character of the training corpus
(from the log) and of held-out text, and whether vocab.json equals the
golden digest recorded for it (bench/scale_golden.json).

Corpora (--corpus, comma-separated):
  real-en    real English (documentation prose, manuals, dictionaries), one
             paragraph per line: bench/out/real_en_<N>mb.txt, N = 4, 40, 200,
             built by bench/real_corpus.py; held out: real_en_heldout.txt
  real-code  real source code, one line of code per line (N = 4, 40)
  generated  distinct prose-like lines from the words of the bundled sample
             (a seeded word-pair chain: the same arguments give the same
             bytes); held out: 2 MB generated with another seed

    python bench/bench_scale.py                       # real English, 40 MB; 8000 and 20000 tokens; both modes
    python bench/bench_scale.py --corpus real-en,real-code,generated --sizes 4,40 --targets 20000
    python bench/bench_scale.py --corpus generated --n-max 2,3,6 --targets 20000 --modes default

Modes: "default" (default options) and "word" (max_token_words=1,
forbid_incomplete_cross_word=True). --use-heap both runs scan and heap mode.
"""
import argparse
import hashlib
import json
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import time

from corpus_gen import Chain, generate

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "bench" / "out"

MODES = {
    "default": {},
    "word": {"max_token_words": 1, "forbid_incomplete_cross_word": True},
}

CHILD = """
import json, sys, vantri_tokenizer_native as m
kw = json.loads(sys.argv[3])
m.train_to_hf(sys.argv[1], sys.argv[2], **kw)
"""

HELD_OUT = """
import sys, vantri_tokenizer_native as m
tok = m.DpTokenizer(sys.argv[1] + "/vocab.json")
lines = open(sys.argv[2], encoding="utf-8").read().splitlines()
tokens = sum(len(ids) for ids in tok.encode_batch(lines))
print(tokens / sum(len(l) for l in lines))
"""

TPC = re.compile(r"\[tpc\] total_tokens=(\d+) total_chars=(\d+) tpc=([\d.]+)")


def real(kind, mb):
    path = OUT / f"real_{kind}_{mb}mb.txt"
    if not path.exists():
        sys.exit(f"{path} is missing: run python bench/real_corpus.py first")
    return path


def corpus(mb, seed, chain):
    OUT.mkdir(parents=True, exist_ok=True)
    path = OUT / f"scale_{mb}mb_seed{seed}.txt"
    if not path.exists():
        t0 = time.perf_counter()
        generate(path, mb, seed, chain)
        print(f"# generated {path.name} in {time.perf_counter() - t0:.0f}s", flush=True)
    return path


def run(corpus_path, held_out, kw, tmp, threads):
    log = pathlib.Path(tmp) / "log.txt"
    out = pathlib.Path(tmp) / "out"
    env = {"LOG_FILE": str(log), "LOG_LEVEL": "info", "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
           "PYTHONPATH": os.pathsep.join(sys.path)}
    t0 = time.perf_counter()
    p = subprocess.Popen([sys.executable, "-c", CHILD, str(corpus_path), str(out), json.dumps(kw)],
                         env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.perf_counter() - t0
    if status != 0:
        return dict(wall=wall, rss_mb=usage.ru_maxrss / 1024, tpc=float("nan"), held=float("nan"),
                    failed=f"exit status {status}")
    m = TPC.search(log.read_text())
    held = subprocess.run([sys.executable, "-c", HELD_OUT, str(out), str(held_out)], env=env,
                          check=True, capture_output=True, text=True).stdout.strip()
    log.unlink()
    digest = hashlib.sha256((out / "vocab.json").read_bytes()).hexdigest()
    return dict(wall=wall, rss_mb=usage.ru_maxrss / 1024, tpc=float(m.group(3)), held=float(held),
                digest=digest)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--corpus", default="real-en", help="real-en, real-code, generated (comma-separated)")
    ap.add_argument("--sizes", default="40", help="corpus sizes in MB, comma-separated")
    ap.add_argument("--targets", default="8000,20000", help="aim_token_num values")
    ap.add_argument("--modes", default="default,word", help="default, word")
    ap.add_argument("--n-max", default="6", help="n_max values")
    ap.add_argument("--use-heap", default="true", help="true, false or both")
    ap.add_argument("--num-workers", type=int, default=0)
    ap.add_argument("--multi-process", action="store_true", help="train in worker processes")
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()

    chain = None
    heaps = {"true": [True], "false": [False], "both": [True, False]}[args.use_heap]
    golden = json.loads((ROOT / "bench" / "scale_golden.json").read_text())
    print("| corpus | MB | target | mode | n_max | heap | wall s | peak RSS MB | RSS per corpus MB "
          "| train tok/char | held-out tok/char | vocab.json as golden |")
    print("|---|---:|---:|---|---:|---|---:|---:|---:|---:|---:|---|", flush=True)
    for name in args.corpus.split(","):
        for mb in [int(x) for x in args.sizes.split(",")]:
            if name == "generated":
                chain = chain or Chain()
                path, held_out = corpus(mb, args.seed, chain), corpus(2, args.seed + 1000, chain)
                prefix = ""
            else:
                kind = name.split("-", 1)[1]
                if kind == "code" and mb > 40:
                    continue
                path, held_out = real(kind, mb), OUT / f"real_{kind}_heldout.txt"
                prefix = f"{name}:"
            real_mb = path.stat().st_size / 2**20
            for target in [int(x) for x in args.targets.split(",")]:
                for mode in args.modes.split(","):
                    for n_max in [int(x) for x in args.n_max.split(",")]:
                        for heap in heaps:
                            kw = dict(MODES[mode], aim_token_num=target, num_merges=max(target, 50000),
                                      n_max=n_max, use_heap=heap, num_workers=args.num_workers,
                                      multi_process=args.multi_process)
                            with tempfile.TemporaryDirectory() as tmp:
                                r = run(path, held_out, kw, tmp, args.num_workers)
                            note = f" ({r['failed']})" if "failed" in r else ""
                            key = f"{prefix}{mb}:{target}:{mode}"
                            want = golden.get(key) if n_max == 6 and args.seed == 1 else None
                            same = "-" if want is None or "digest" not in r else (
                                "identical" if r["digest"] == want else "DIFFERENT")
                            if want is None and "digest" in r:
                                same = f"(new {r['digest']})"
                            print(f"| {name} | {real_mb:.0f} | {target} | {mode} | {n_max} | "
                                  f"{'heap' if heap else 'scan'} | {r['wall']:.1f} | {r['rss_mb']:.0f} "
                                  f"| {r['rss_mb'] / real_mb:.1f} | {r['tpc']:.4f} "
                                  f"| {r['held']:.4f}{note} | {same} |", flush=True)


if __name__ == "__main__":
    main()
