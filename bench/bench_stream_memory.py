#!/usr/bin/env python3
"""Peak memory of the three training entries on the same large corpus.

The sample corpus (data/sample_en.txt) is repeated to about --target-mb MB of
text and written twice: as a text file for train_to_hf and as a Parquet file
(one "text" column) for train_to_hf_parquet; train_to_hf_iter reads the text
file through a generator, one line at a time. Each training runs in its own
child process, which reports its RSS just before the call (after the
imports) and its peak resident set size (ru_maxrss). The three vocab.json
files must be identical.

Two peaks per entry: up to the first training log line ("rebuild_global_stats
start", read from the child's standard error together with its VmHWM), which
is the reading and counting phase, and over the whole call, which adds the
trainer's statistics (the same for all three, since the counts are equal).
A fourth row runs the Parquet entry's pyarrow calls alone, without counting.

The file entry holds every retained line in memory; the streaming entries
hold one chunk of texts (and, for Parquet, one batch's values) besides the
sequence counts. A repeated corpus has as many distinct sequences as one copy,
so the counts stay small and the difference is the corpus itself.

Measured (2 CPUs, num_merges=2000), counting-phase peak at 100 / 200 / 400 MB
of text: train_to_hf 171 / 300 / 563 MB, train_to_hf_iter 46 / 42 / 42 MB,
train_to_hf_parquet 295 / 402 / 661 MB, pyarrow scan alone 204 / 264 / 366 MB.
The Parquet figure grows with the file because pyarrow's threaded scanner
reads ahead of a slower consumer; our side holds one batch list and one chunk.
With use_threads=False and ParquetFragmentScanOptions(pre_buffer=False) the
scan alone stayed near 60-80 MB of Arrow memory at 100-400 MB.

    python bench/bench_stream_memory.py [--target-mb 200] [--num-merges 2000]

Needs pyarrow. Files go to bench/out/stream_memory/ (reused when present).
"""
import argparse
import json
import os
import pathlib
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent

CHILD = r"""
import json, resource, sys, time
cfg = json.loads(sys.argv[1])
import vantri_tokenizer_native as m
if cfg["mode"] in ("parquet", "scan"):
    import pyarrow.dataset as ds  # counted in the baseline, not in the call


def rss_kb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize() // 1024


def lines(path):
    with open(path, encoding="utf-8", newline="\n") as f:
        for line in f:
            yield line[:-1] if line.endswith("\n") else line


opts = dict(num_merges=cfg["num_merges"], aim_token_num=0)
base = rss_kb()
t0 = time.perf_counter()
if cfg["mode"] == "file":
    m.train_to_hf(cfg["text"], cfg["out"], **opts)
elif cfg["mode"] == "iter":
    m.train_to_hf_iter(lines(cfg["text"]), cfg["out"], chunk_size=cfg["chunk_size"], **opts)
elif cfg["mode"] == "scan":
    # pyarrow alone: the entry's calls without counting or training
    sc = ds.dataset(cfg["parquet"], format="parquet").scanner(
        columns=["text"], batch_size=cfg["batch_size"], use_threads=True)
    for batch in sc.to_batches():
        batch.column(0).to_pylist()
    sys.stderr.write("rebuild_global_stats start (scan only)\n")
else:
    m.train_to_hf_parquet(cfg["parquet"], cfg["out"], chunk_size=cfg["chunk_size"],
                          batch_size=cfg["batch_size"], **opts)
secs = time.perf_counter() - t0
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss  # KiB on Linux
print(json.dumps({"base_kb": base, "peak_kb": peak, "secs": secs}))
"""


def build_corpus(work, target_mb):
    sample = (ROOT / "data" / "sample_en.txt").read_text(encoding="utf-8")
    if not sample.endswith("\n"):
        sample += "\n"
    reps = max(1, round(target_mb * 1e6 / len(sample.encode("utf-8"))))
    text = work / f"corpus_x{reps}.txt"
    parquet = work / f"corpus_x{reps}.parquet"
    if not text.exists():
        with open(str(text) + ".tmp", "w", encoding="utf-8") as f:
            for _ in range(reps):
                f.write(sample)
        os.replace(str(text) + ".tmp", text)
    if not parquet.exists():
        import pyarrow as pa
        import pyarrow.parquet as pq
        table = pa.table({"text": pa.array(sample.splitlines(), type=pa.string())})
        with pq.ParquetWriter(str(parquet) + ".tmp", table.schema) as w:
            for _ in range(reps):
                w.write_table(table, row_group_size=65536)
        os.replace(str(parquet) + ".tmp", parquet)
    return text, parquet, reps


def vm_hwm_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return None


def run(mode, cfg):
    env = dict(os.environ, LOG_FILE="", LOG_LEVEL="info")
    env["PYTHONPATH"] = os.pathsep.join(p for p in [env.get("PYTHONPATH", "")] + sys.path if p)
    cfg = dict(cfg, mode=mode, out=str(pathlib.Path(cfg["work"]) / f"out_{mode}"))
    p = subprocess.Popen([sys.executable, "-c", CHILD, json.dumps(cfg)], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # Training starts with this log line; the peak up to it is the reading
    # and counting phase (the kernel keeps the high-water mark).
    counting_kb = None
    err = []
    for line in p.stderr:
        err.append(line)
        if counting_kb is None and "rebuild_global_stats start" in line:
            counting_kb = vm_hwm_kb(p.pid)
    out = p.stdout.read()
    if p.wait() != 0:
        sys.exit(f"{mode} failed:\n{''.join(err)}")
    res = json.loads(out.strip().splitlines()[-1])
    res["counting_kb"] = counting_kb
    vocab = pathlib.Path(cfg["out"]) / "vocab.json"
    res["vocab"] = vocab.read_bytes() if mode != "scan" else None
    return res


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--target-mb", type=float, default=200)
    ap.add_argument("--num-merges", type=int, default=2000)
    ap.add_argument("--chunk-size", type=int, default=4096)
    ap.add_argument("--batch-size", type=int, default=8192)
    ap.add_argument("--work", type=pathlib.Path, default=ROOT / "bench" / "out" / "stream_memory")
    args = ap.parse_args()
    args.work.mkdir(parents=True, exist_ok=True)

    t0 = time.perf_counter()
    text, parquet, reps = build_corpus(args.work, args.target_mb)
    mb = text.stat().st_size / 1e6
    print(f"corpus: sample_en.txt x{reps} = {mb:.1f} MB of text "
          f"({parquet.stat().st_size / 1e6:.1f} MB as Parquet), ready in "
          f"{time.perf_counter() - t0:.1f}s; num_merges={args.num_merges} "
          f"chunk_size={args.chunk_size} batch_size={args.batch_size} cpus={os.cpu_count()}")
    cfg = {"text": str(text), "parquet": str(parquet), "num_merges": args.num_merges,
           "chunk_size": args.chunk_size, "batch_size": args.batch_size, "work": str(args.work)}

    results = {mode: run(mode, cfg) for mode in ("file", "iter", "parquet", "scan")}
    print(f"{'entry':<22}{'before call':>13}{'peak, counting':>16}{'peak, whole call':>18}{'time':>9}")
    names = {"file": "train_to_hf", "iter": "train_to_hf_iter", "parquet": "train_to_hf_parquet",
             "scan": "(pyarrow scan alone)"}
    for mode, r in results.items():
        print(f"{names[mode]:<22}{r['base_kb'] / 1024:>10.1f} MB{r['counting_kb'] / 1024:>13.1f} MB"
              f"{r['peak_kb'] / 1024:>15.1f} MB{r['secs']:>8.1f}s")
    same = len({r["vocab"] for r in results.values() if r["vocab"] is not None}) == 1
    print("vocab.json identical across the three entries:", "yes" if same else "NO")
    if not same:
        sys.exit(1)


if __name__ == "__main__":
    main()
