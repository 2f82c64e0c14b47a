"""Training with worker processes against threads (a script, not a test).

Trains a corpus in a fresh process per run, with threads and with 1, 2 and 4
worker processes, and prints wall time, the coordinator's peak RSS, the
largest worker's peak RSS and the workers' peaks summed (read from /proc
while they run), that sum against what the threaded trainer holds for its
lines (token ids and entry index), and whether the vocabulary equals the
threaded one.

    python bench/bench_mp.py                                  # the sample, 8000 tokens
    python bench/bench_mp.py --corpus bench/out/scale_40mb_seed1.txt --targets 8000,20000

Extra environment for the runs (MP_USE_HEAP=1, MP_BUCKETS=64, ...) passes
through.
"""
import argparse
import hashlib
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent

CHILD = """
import json, resource, sys, vantri_tokenizer_native as m
kw = json.loads(sys.argv[3])
m.train_to_hf(sys.argv[1], sys.argv[2], **kw)
me = resource.getrusage(resource.RUSAGE_SELF)
kids = resource.getrusage(resource.RUSAGE_CHILDREN)  # maxrss: the largest reaped worker
print(json.dumps({"own_kb": me.ru_maxrss, "worker_kb": kids.ru_maxrss,
                  "own_cpu": me.ru_utime + me.ru_stime, "worker_cpu": kids.ru_utime + kids.ru_stime}))
"""


def children(pid):
    out = []
    for d in pathlib.Path("/proc").iterdir():
        if d.name.isdigit():
            try:
                stat = (d / "stat").read_text()
            except OSError:
                continue
            if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
                out.append(int(d.name))
    return out


def peak_kb(pid):
    try:
        for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def run(corpus, target, workers):
    with tempfile.TemporaryDirectory() as d:
        out = pathlib.Path(d) / "out"
        kw = {"aim_token_num": target}
        if workers:
            kw.update(multi_process=True, num_workers=workers)
        env = dict(os.environ, LOG_LEVEL="warn", LOG_FILE="")
        t0 = time.perf_counter()
        err = open(pathlib.Path(d) / "stderr.txt", "w+")  # a pipe left unread could fill up
        p = subprocess.Popen([sys.executable, "-c", CHILD, str(corpus), str(out), json.dumps(kw)],
                             env=env, stdout=subprocess.PIPE, stderr=err, text=True)
        # Each worker's peak, read from /proc while it runs (the last
        # reading before it ends): their sum is what the workers hold
        # together. The corpus build's short-lived workers are counted too,
        # as separate processes; they hold far less.
        peaks = {}
        while p.poll() is None:
            for c in children(p.pid):
                peaks[c] = max(peaks.get(c, 0), peak_kb(c))
            time.sleep(0.2)
        stdout, _ = p.communicate()
        wall = time.perf_counter() - t0
        err.seek(0)
        if p.returncode != 0:
            raise SystemExit(err.read())
        err.close()
        rss = json.loads(stdout.strip().splitlines()[-1])
        digest = hashlib.sha256((out / "vocab.json").read_bytes()).hexdigest()
    cpu = f"{rss['own_cpu']:.1f} + {rss['worker_cpu']:.1f}"
    training = sorted(peaks.values(), reverse=True)[:workers] if workers else []
    return wall, rss["own_kb"] // 1024, max(training, default=0) // 1024, sum(training) // 1024, digest, cpu


def threaded_entries_mb(corpus):
    """What the threaded trainer holds for its lines at the start, in MB: the
    token ids and the entry index, read from its debug log after one step."""
    with tempfile.TemporaryDirectory() as d:
        log = pathlib.Path(d) / "log.txt"
        env = dict(os.environ, LOG_LEVEL="debug", LOG_FILE=str(log))
        code = "import sys, vantri_tokenizer_native as m; m.train_to_hf(sys.argv[1], sys.argv[2], num_merges=1)"
        subprocess.run([sys.executable, "-c", code, str(corpus), str(pathlib.Path(d) / "out")],
                       env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for line in log.read_text().splitlines():
            if "train_single start: " in line:
                index_mb = int(line.split(" index=")[1].split(" MB")[0])
                positions = int(line.split(" listed, ")[1].split(" positions")[0])
                return positions * 4 / 2**20 + index_mb
    raise SystemExit("no memory line in the threaded trainer's log")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--corpus", default=str(ROOT / "data" / "sample_en.txt"))
    ap.add_argument("--targets", default="8000")
    ap.add_argument("--workers", default="1,2,4", help="worker counts; threads always run first")
    args = ap.parse_args()
    corpus = pathlib.Path(args.corpus)
    mb = corpus.stat().st_size / 1e6
    print(f"corpus {corpus.name}: {mb:.1f} MB")
    entries_mb = threaded_entries_mb(corpus)
    print(f"threaded trainer's token ids and entry index at the start: {entries_mb:.0f} MB")
    # CPU seconds (coordinator + workers) are steadier than wall time on a
    # shared machine.
    print("| target | run | wall s | CPU s | coordinator peak RSS MB | largest worker peak RSS MB"
          " | workers' peaks summed MB | summed / threaded ids and index | vocab.json |")
    print("|---:|---|---:|---:|---:|---:|---:|---:|---|")
    for target in (int(t) for t in args.targets.split(",")):
        wall, own, _, _, ref, cpu = run(corpus, target, 0)
        print(f"| {target} | threads | {wall:.1f} | {cpu} | {own} | - | - | - | reference |", flush=True)
        for w in (int(x) for x in args.workers.split(",")):
            wall, own, worker, total, digest, cpu = run(corpus, target, w)
            same = "identical" if digest == ref else "DIFFERENT"
            print(f"| {target} | {w} workers | {wall:.1f} | {cpu} | {own} | {worker} | {total} | {total / entries_mb:.2f} "
                  f"| {same} |", flush=True)


if __name__ == "__main__":
    main()
