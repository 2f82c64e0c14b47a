"""Ctrl-C: SIGINT stops every training entry promptly, KeyboardInterrupt reaches the
caller unchanged, nothing is written to out_dir and no work goes on afterwards."""
import os
import signal
import subprocess
import sys
import time

import pytest

from conftest import SAMPLE_EN

# The child reports "ready" just before the call, then, after it, how the call
# ended, whether out_dir exists, and the CPU seconds the process used in the
# half second after the call (a thread still working would show there).
CHILD = r"""
import os, sys, time
import vantri_tokenizer_native as m
entry, corpus, out = sys.argv[1], sys.argv[2], sys.argv[3]
kw = dict(aim_token_num=50000, num_merges=50000)
print("ready", flush=True)
try:
    if entry == "file":
        m.train_to_hf(corpus, out, **kw)
    elif entry == "iter":
        with open(corpus, encoding="utf-8") as f:
            m.train_to_hf_iter(f, out, **kw)
    else:
        m.train_to_hf_parquet(corpus, out, **kw)
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
except BaseException as e:
    outcome = type(e).__name__ + ": " + str(e)
cpu0 = sum(os.times()[:2])
time.sleep(0.5)
busy = sum(os.times()[:2]) - cpu0
print(outcome, os.path.exists(out), round(busy, 3), flush=True)
"""


@pytest.fixture(scope="module")
def parquet_sample(tmp_path_factory):
    pq = pytest.importorskip("pyarrow.parquet")
    import pyarrow as pa
    lines = SAMPLE_EN.read_text(encoding="utf-8").splitlines()
    path = tmp_path_factory.mktemp("pq") / "sample.parquet"
    pq.write_table(pa.table({"text": lines}), path)
    return path


def interrupt_child(entry, corpus, out, delay):
    env = dict(os.environ, LOG_LEVEL="warn", LOG_FILE="", PYTHONPATH=os.pathsep.join(sys.path))
    p = subprocess.Popen([sys.executable, "-c", CHILD, entry, str(corpus), str(out)], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    assert p.stdout.readline().strip() == "ready"
    time.sleep(delay)
    p.send_signal(signal.SIGINT)
    sent = time.monotonic()
    try:
        line = p.stdout.readline().split()
        stopped_after = time.monotonic() - sent
        p.wait(timeout=60)
    finally:
        p.kill()
    return line, stopped_after


# Training to 50000 tokens on the sample runs for well over a minute: a call
# that ignored the signal would still be running long after the deadline below.
@pytest.mark.parametrize("delay", [0.3, 2.5], ids=["while-reading", "while-training"])
@pytest.mark.parametrize("entry", ["file", "iter", "parquet"])
def test_sigint_stops_training(tmp_path, parquet_sample, entry, delay):
    corpus = parquet_sample if entry == "parquet" else SAMPLE_EN
    out = tmp_path / "out"
    line, stopped_after = interrupt_child(entry, corpus, out, delay)
    outcome, out_exists, busy = line[0], line[1], float(line[2])
    assert outcome == "KeyboardInterrupt"
    assert out_exists == "False"          # nothing written, the directory not left behind
    assert busy < 0.2                     # no thread still working after the call
    assert stopped_after < 10


def test_sigint_while_blocked_reading_a_fifo(tmp_path):
    fifo = tmp_path / "corpus.fifo"
    os.mkfifo(fifo)
    out = tmp_path / "out"
    # No writer ever opens the FIFO: the call blocks in open(); then with a
    # writer that stalls, it blocks in read().
    line, _ = interrupt_child("file", fifo, out, 0.5)
    assert line[:2] == ["KeyboardInterrupt", "False"]
    env = dict(os.environ, LOG_LEVEL="warn", LOG_FILE="", PYTHONPATH=os.pathsep.join(sys.path))
    p = subprocess.Popen([sys.executable, "-c", CHILD, "file", str(fifo), str(out)], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        assert p.stdout.readline().strip() == "ready"
        with open(fifo, "w") as w:
            w.write("a few words\n")
            w.flush()
            time.sleep(0.5)
            p.send_signal(signal.SIGINT)
            assert p.stdout.readline().split()[:2] == ["KeyboardInterrupt", "False"]
    finally:
        p.kill()


def test_a_custom_sigint_handler_is_honoured_between_steps(tmp_path):
    # The handler raises its own exception; it reaches the caller as it is.
    code = r"""
import signal, subprocess, sys, os
import vantri_tokenizer_native as m
class Stop(Exception): pass
def handler(sig, frame): raise Stop("custom")
signal.signal(signal.SIGINT, handler)
# From another process: the call holds the interpreter lock throughout.
subprocess.Popen(["sh", "-c", f"sleep 2; kill -INT {os.getpid()}"])
try:
    m.train_to_hf(sys.argv[1], sys.argv[2], aim_token_num=50000, num_merges=50000)
    print("returned")
except Stop as e:
    print("Stop", e, os.path.exists(sys.argv[2]))
"""
    env = dict(os.environ, LOG_LEVEL="warn", LOG_FILE="", PYTHONPATH=os.pathsep.join(sys.path))
    r = subprocess.run([sys.executable, "-c", code, str(SAMPLE_EN), str(tmp_path / "out")],
                       env=env, capture_output=True, text=True, timeout=120)
    assert r.stdout.split() == ["Stop", "custom", "False"], r.stderr
