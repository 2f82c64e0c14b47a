"""Training on a Dask cluster against threads and local worker processes (a
script, not a test).

Trains one corpus to a target vocabulary size three ways, each call in a
fresh process: threads, 2 local worker processes (multi_process=True), and a
2-worker distributed.LocalCluster on 127.0.0.1 (cluster=its address; a fresh
cluster per run, so that each worker's peak is this run's). Prints wall
time, the calling process's peak RSS, each worker's peak RSS, and whether
the vocabulary equals the threaded one.

    python bench/bench_cluster.py                                # bench/out/real_en_40mb.txt, 20000 tokens
    python bench/bench_cluster.py --corpus bench/out/real_en_200mb.txt --runs cluster

bench/real_corpus.py writes the real-text corpora into bench/out/.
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
print(json.dumps({"own_kb": me.ru_maxrss, "worker_kb": kids.ru_maxrss}))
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


def peak_kb(pid="self"):
    try:
        for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def train(corpus, kw, watch_children):
    """(wall s, own peak MB, worker peaks MB seen among the children, sha256 of vocab.json)."""
    with tempfile.TemporaryDirectory() as d:
        out = pathlib.Path(d) / "out"
        env = dict(os.environ, LOG_LEVEL="warn", LOG_FILE="")
        err = open(pathlib.Path(d) / "stderr.txt", "w+")
        t0 = time.perf_counter()
        p = subprocess.Popen([sys.executable, "-c", CHILD, str(corpus), str(out), json.dumps(kw)],
                             env=env, stdout=subprocess.PIPE, stderr=err, text=True)
        peaks = {}
        while p.poll() is None:
            if watch_children:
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
    workers = sorted((v // 1024 for v in peaks.values()), reverse=True)[:2]
    return wall, rss["own_kb"] // 1024, workers, digest


def train_on_cluster(corpus, kw):
    import distributed
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address="127.0.0.1:0",
                                  worker_dashboard_address="127.0.0.1:0") as cluster, \
            distributed.Client(cluster, set_as_default=False) as client:
        base = client.run(peak_kb)
        wall, own, _, digest = train(corpus, dict(kw, cluster=cluster.scheduler_address), False)
        peaks = client.run(peak_kb)
    workers = [peaks[w] // 1024 for w in sorted(peaks)]
    idle = [base[w] // 1024 for w in sorted(base)]
    return wall, own, workers, idle, digest


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--corpus", default=str(ROOT / "bench" / "out" / "real_en_40mb.txt"))
    ap.add_argument("--target", type=int, default=20000)
    ap.add_argument("--runs", default="threads,processes,cluster")
    args = ap.parse_args()
    corpus = pathlib.Path(args.corpus)
    mb = corpus.stat().st_size / 1e6
    runs = args.runs.split(",")
    kw = {"aim_token_num": args.target}
    print(f"corpus {corpus.name}: {mb:.1f} MB, {args.target} tokens")
    print("| run | wall s | caller peak RSS MB | worker peaks RSS MB | vocab.json |")
    print("|---|---:|---:|---|---|")
    ref = None
    if "threads" in runs:
        wall, own, _, ref = train(corpus, kw, False)
        print(f"| threads | {wall:.1f} | {own} | - | reference |", flush=True)

    def same(digest):
        return "-" if ref is None else ("identical" if digest == ref else "DIFFERENT")

    if "processes" in runs:
        wall, own, workers, digest = train(corpus, dict(kw, multi_process=True, num_workers=2), True)
        print(f"| 2 worker processes | {wall:.1f} | {own} | {', '.join(map(str, workers))} "
              f"| {same(digest)} |", flush=True)
    if "cluster" in runs:
        wall, own, workers, idle, digest = train_on_cluster(corpus, kw)
        print(f"| 2-worker LocalCluster | {wall:.1f} | {own} | {', '.join(map(str, workers))} "
              f"(idle {', '.join(map(str, idle))}) | {same(digest)} |", flush=True)


if __name__ == "__main__":
    main()
