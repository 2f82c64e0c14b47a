"""Training benchmark on the bundled sample corpus (a script, not a test).

For each corpus size and vocabulary target, trains with default options and
use_heap=True in a fresh process and reports wall time, merges per second,
peak RSS, tokens per character, and the average time of the first and the
last 1000 merge steps (from the log's millisecond timestamps).

    python bench/bench_train.py [--sizes 1,4] [--targets 8000,20000]
"""
import argparse
import datetime
import pathlib
import re
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
SAMPLE = ROOT / "data" / "sample_en.txt"

CHILD = """
import resource, sys, vantri_tokenizer_native as m
m.train_to_hf(sys.argv[1], sys.argv[2], num_merges=int(sys.argv[3]), aim_token_num=int(sys.argv[3]),
              use_heap=True)
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""

MERGE = re.compile(r"^\[(\S+?)Z\]\[pid=\d+\]\[merge\]\s+(\d+): ")
TPC = re.compile(r"\[tpc\] total_tokens=(\d+) total_chars=(\d+) tpc=([\d.]+)")


def slice_corpus(mb, tmp):
    data = SAMPLE.read_bytes()
    if mb * 2**20 >= len(data):
        return SAMPLE
    cut = data.rfind(b"\n", 0, mb * 2**20) + 1
    path = pathlib.Path(tmp) / f"sample_{mb}mb.txt"
    path.write_bytes(data[:cut])
    return path


def run(corpus, target, tmp):
    log = pathlib.Path(tmp) / f"log_{corpus.stem}_{target}.txt"
    out = pathlib.Path(tmp) / f"out_{corpus.stem}_{target}"
    t0 = time.perf_counter()
    child = subprocess.run([sys.executable, "-c", CHILD, str(corpus), str(out), str(target)],
                           check=True, capture_output=True, text=True,
                           env={"LOG_FILE": str(log), "LOG_LEVEL": "info", "PATH": "/usr/bin:/bin",
                                "PYTHONPATH": ":".join(sys.path)})
    wall = time.perf_counter() - t0
    rss_kb = int(child.stdout.split()[-1])
    steps = {}
    tpc = None
    for line in log.read_text().splitlines():
        if g := MERGE.match(line):
            steps[int(g.group(2))] = datetime.datetime.fromisoformat(g.group(1)).timestamp()
        elif g := TPC.search(line):
            tpc = float(g.group(3))
    n = len(steps)
    last = max(steps)

    def per_step(a, b):
        a, b = max(a, 0), min(b, last)
        return (steps[b] - steps[a]) / (b - a) * 1000 if b > a else float("nan")

    return {"merges": n, "wall": wall, "rate": n / wall, "rss_mb": rss_kb / 1024,
            "tpc": tpc, "first": per_step(0, 1000), "last": per_step(last - 1000, last),
            "last_range": f"{max(last - 1000, 0)}-{last}"}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="1,4", help="corpus sizes in MiB (4 = the whole 3.9 MiB sample)")
    ap.add_argument("--targets", default="8000,20000")
    args = ap.parse_args()
    print("| corpus | target | merges | wall s | merges/s | peak RSS MB | tpc | ms/step 0-1000 | ms/step last 1000 |")
    print("|---|---|---|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as tmp:
        for mb in map(int, args.sizes.split(",")):
            corpus = slice_corpus(mb, tmp)
            size = corpus.stat().st_size / 1e6
            for target in map(int, args.targets.split(",")):
                r = run(corpus, target, tmp)
                print(f"| {size:.1f} MB | {target} | {r['merges']} | {r['wall']:.1f} | {r['rate']:.0f} | "
                      f"{r['rss_mb']:.0f} | {r['tpc']:.4f} | {r['first']:.3f} | {r['last']:.3f} ({r['last_range']}) |",
                      flush=True)


if __name__ == "__main__":
    main()
