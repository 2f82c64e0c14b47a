"""The corpus build alone, threads against worker processes (a script, not a test).

Builds the generated corpora of bench_scale.py (seeded; made in bench/out/ if
missing) in a fresh process per run and prints the build's wall time and
peak RSS of the coordinator, and for the multi-process build the peak RSS of
the largest counting worker.

The training after the build is not run:
- threads: the run is frozen (SIGSTOP) the moment it logs the start of the
  statistics ("[stats] rebuild_global_stats start"), and its peak RSS
  (VmHWM) is read from /proc before it is killed;
- workers: MP_FORCE_INCREMENTAL with MP_NO_DIFF makes the training refuse to
  start right after the build; the run then reports its own peak RSS
  (VmHWM) and RUSAGE_CHILDREN's largest reaped child.

Peak RSS is VmHWM, the high-water mark of the process's own memory since
its exec. ru_maxrss is not used for the coordinator: Linux carries the
high-water mark of the image replaced by exec into it, so a run started
from this (large) script would report the script's size. For the same
reason RUSAGE_CHILDREN may show the coordinator's size at the moment a
worker was spawned (posix_spawn shares the coordinator's memory until
exec): the workers' own peaks are therefore also sampled from /proc every
20 ms (VmHWM only grows, and a worker lives on after its peak while its
reply is read).
Build time is the wall time from the start of the process to the first
statistics line (threads) or to "entries mapped" (workers), interpreter
start included for both.

    python bench/bench_mp_build.py                     # 40 MB and 200 MB, 2 workers
    python bench/bench_mp_build.py --sizes 4 --workers 2,4
"""
import argparse
import json
import os
import pathlib
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bench_scale import corpus  # noqa: E402
from corpus_gen import Chain  # noqa: E402

CHILD = """
import json, resource, sys, vantri_tokenizer_native as m
kw = json.loads(sys.argv[3])
try:
    m.train_to_hf(sys.argv[1], sys.argv[2], **kw)
except ValueError as e:
    if "MP_FORCE_INCREMENTAL" not in str(e):
        raise
own = [int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmHWM:")][0]
kids = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
print(json.dumps({"own_kb": own, "children_kb": kids}), flush=True)
"""

THREADS_DONE = "[stats] rebuild_global_stats start"
MP_DONE = re.compile(r"\[build_vocab_mp\] entries mapped entries=(\d+) .*elapsed_total=([\d.]+)s")


def vm_hwm_kb(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise RuntimeError("no VmHWM")


class WorkerPeaks(threading.Thread):
    """The largest VmHWM seen among the children of `pid`, sampled until stopped."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak_kb, self.seen, self.done = str(pid), 0, set(), threading.Event()

    def run(self):
        while not self.done.wait(0.02):
            for d in os.listdir("/proc"):
                if not d.isdigit():
                    continue
                try:
                    status = pathlib.Path(f"/proc/{d}/status").read_text()
                except OSError:
                    continue
                fields = dict(l.split(":", 1) for l in status.splitlines() if ":" in l)
                if fields.get("PPid", "").strip() == self.pid and "VmHWM" in fields:
                    self.seen.add(d)
                    self.peak_kb = max(self.peak_kb, int(fields["VmHWM"].split()[0]))


def run(path, workers):
    with tempfile.TemporaryDirectory() as d:
        kw = {"num_merges": 1}
        env = dict(os.environ, LOG_LEVEL="info", LOG_FILE="", TMPDIR=d)
        if workers:
            kw.update(multi_process=True, num_workers=workers)
            env.update(MP_FORCE_INCREMENTAL="1", MP_NO_DIFF="1")
        t0 = time.perf_counter()
        p = subprocess.Popen([sys.executable, "-c", CHILD, str(path), str(pathlib.Path(d) / "out"), json.dumps(kw)],
                             env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        row = {"wall": None, "own_mb": None, "worker_mb": None, "children_mb": None, "entries": None}
        peaks = WorkerPeaks(p.pid)
        peaks.start()
        try:
            for line in p.stderr:
                if workers == 0 and THREADS_DONE in line:
                    os.kill(p.pid, signal.SIGSTOP)
                    row["wall"] = time.perf_counter() - t0
                    row["own_mb"] = vm_hwm_kb(p.pid) // 1024
                    row["entries"] = int(re.search(r"entries=(\d+)", line).group(1))
                    p.kill()
                    break
                if workers and (g := MP_DONE.search(line)):
                    row["wall"] = time.perf_counter() - t0
                    row["entries"] = int(g.group(1))
            if workers:
                out, err = p.communicate()
                if p.returncode != 0:
                    raise SystemExit(err)
                rss = json.loads(out.strip().splitlines()[-1])
                row["own_mb"] = rss["own_kb"] // 1024
                row["children_mb"] = rss["children_kb"] // 1024
        finally:
            p.kill()
            p.wait()
            peaks.done.set()
            peaks.join()
        row["worker_mb"] = peaks.peak_kb // 1024
        row["workers_seen"] = len(peaks.seen)
    if row["wall"] is None:
        raise SystemExit(f"no end-of-build line from the run with {workers} workers")
    return row


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", default="40,200", help="corpus sizes in MB (bench_scale.py corpora)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--workers", default="2", help="worker counts; threads always run first")
    args = ap.parse_args()
    chain = Chain()
    print("| corpus | build | wall s | coordinator peak RSS MB | largest worker peak RSS MB (sampled) |"
          " RUSAGE_CHILDREN MB | entries |")
    print("|---|---|---:|---:|---:|---:|---:|")
    for mb in (int(s) for s in args.sizes.split(",")):
        path = corpus(mb, args.seed, chain)
        name = f"{mb} MB"
        r = run(path, 0)
        print(f"| {name} | threads | {r['wall']:.1f} | {r['own_mb']} | - | - | {r['entries']} |", flush=True)
        for w in (int(x) for x in args.workers.split(",")):
            r = run(path, w)
            print(f"| {name} | {w} workers | {r['wall']:.1f} | {r['own_mb']} | {r['worker_mb']}"
                  f" ({r['workers_seen']} seen) | {r['children_mb']} | {r['entries']} |", flush=True)


if __name__ == "__main__":
    main()
