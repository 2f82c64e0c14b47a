"""Training at corpus scale (a script, not a test).

Generates a corpus of distinct, prose-like lines from the words of the bundled
sample (a seeded word-pair chain: the same arguments give the same bytes;
lengths vary up to a few thousand characters; no two lines are equal), then
trains it in a fresh process per run and prints wall time, peak RSS, the
tokens per character of the training corpus (from the log) and of held-out
text generated the same way with another seed.

    python bench/bench_scale.py                       # 40 MB; 8000 and 20000 tokens; both modes
    python bench/bench_scale.py --sizes 4,40,200 --targets 20000 --modes default
    python bench/bench_scale.py --n-max 2,3,6 --targets 20000 --modes default

Modes: "default" (default options) and "word" (max_token_words=1,
forbid_incomplete_cross_word=True). Corpora are kept in bench/out/ for reuse.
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
    ap.add_argument("--sizes", default="40", help="corpus sizes in MB, comma-separated")
    ap.add_argument("--targets", default="8000,20000", help="aim_token_num values")
    ap.add_argument("--modes", default="default,word", help="default, word")
    ap.add_argument("--n-max", default="6", help="n_max values")
    ap.add_argument("--use-heap", default="true", help="true, false or both")
    ap.add_argument("--num-workers", type=int, default=0)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()

    chain = Chain()
    held_out = corpus(2, args.seed + 1000, chain)
    heaps = {"true": [True], "false": [False], "both": [True, False]}[args.use_heap]
    golden = json.loads((ROOT / "bench" / "scale_golden.json").read_text())
    print("| corpus MB | target | mode | n_max | heap | wall s | peak RSS MB | RSS per corpus MB "
          "| train tok/char | held-out tok/char | vocab.json as reference |")
    print("|---:|---:|---|---:|---|---:|---:|---:|---:|---:|---|", flush=True)
    for mb in [int(x) for x in args.sizes.split(",")]:
        path = corpus(mb, args.seed, chain)
        real_mb = path.stat().st_size / 2**20
        for target in [int(x) for x in args.targets.split(",")]:
            for mode in args.modes.split(","):
                for n_max in [int(x) for x in args.n_max.split(",")]:
                    for heap in heaps:
                        kw = dict(MODES[mode], aim_token_num=target, num_merges=max(target, 50000),
                                  n_max=n_max, use_heap=heap, num_workers=args.num_workers)
                        with tempfile.TemporaryDirectory() as tmp:
                            r = run(path, held_out, kw, tmp, args.num_workers)
                        note = f" ({r['failed']})" if "failed" in r else ""
                        want = golden.get(f"{mb}:{target}:{mode}") if n_max == 6 and args.seed == 1 else None
                        same = "-" if want is None or "digest" not in r else (
                            "identical" if r["digest"] == want else "DIFFERENT")
                        print(f"| {real_mb:.0f} | {target} | {mode} | {n_max} | {heap} | {r['wall']:.1f} "
                              f"| {r['rss_mb']:.0f} | {r['rss_mb'] / real_mb:.1f} | {r['tpc']:.4f} "
                              f"| {r['held']:.4f}{note} | {same} |", flush=True)


if __name__ == "__main__":
    main()
