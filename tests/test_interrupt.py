"""Ctrl-C: SIGINT stops every training entry promptly, KeyboardInterrupt reaches the
caller unchanged, nothing is written to out_dir and no work goes on afterwards."""
import os
import subprocess
import sys
import time

import pytest

from conftest import SAMPLE_EN, TrainingChild


@pytest.fixture(scope="module")
def parquet_sample(tmp_path_factory):
    pq = pytest.importorskip("pyarrow.parquet")
    import pyarrow as pa
    lines = SAMPLE_EN.read_text(encoding="utf-8").splitlines()
    path = tmp_path_factory.mktemp("pq") / "sample.parquet"
    pq.write_table(pa.table({"text": lines}), path)
    return path


KW = dict(aim_token_num=50000, num_merges=50000)


# Training to 50000 tokens on the sample runs for well over a minute: a call
# that ignored the signal would still be running long after the deadline below.
@pytest.mark.parametrize("delay", [0.3, 2.5], ids=["while-reading", "while-training"])
@pytest.mark.parametrize("entry", ["file", "iter", "parquet"])
def test_sigint_stops_training(tmp_path, parquet_sample, entry, delay):
    corpus = parquet_sample if entry == "parquet" else SAMPLE_EN
    with TrainingChild(tmp_path, corpus, tmp_path / "out", entry, **KW) as child:
        time.sleep(delay)
        child.interrupt()
        outcome = child.line()
        out_exists, busy = child.after_the_call()
        stopped_after = child.since_interrupt()
        child.finish(60)
    assert outcome == "KeyboardInterrupt"
    assert not out_exists                 # nothing written, the directory not left behind
    assert busy < 0.2                     # no thread still working after the call
    assert stopped_after < 10


def test_sigint_while_blocked_reading_a_fifo(tmp_path):
    fifo = tmp_path / "corpus.fifo"
    os.mkfifo(fifo)
    out = tmp_path / "out"
    # No writer ever opens the FIFO: the call blocks in open(); then with a
    # writer that stalls, it blocks in read().
    with TrainingChild(tmp_path, fifo, out, **KW) as child:
        time.sleep(0.5)
        child.interrupt()
        assert child.line() == "KeyboardInterrupt"
        assert child.after_the_call()[0] is False
    with TrainingChild(tmp_path, fifo, out, **KW) as child:
        with open(fifo, "w") as w:
            w.write("a few words\n")
            w.flush()
            time.sleep(0.5)
            child.interrupt()
            assert child.line() == "KeyboardInterrupt"
            assert child.after_the_call()[0] is False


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
