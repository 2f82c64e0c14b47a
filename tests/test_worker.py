"""The worker process: a real `_run_worker()` child spoken to over its pipes with frames
built here (8-byte little-endian length, then the body)."""
import os
import signal
import struct
import subprocess
import sys
import time

import pytest

WORKER = [sys.executable, "-c", "import vantri_tokenizer_native as m; m._run_worker()"]


# --- the few messages the tests need -------------------------------------------------

def u32(v):
    return struct.pack("<I", v)


def u64(v):
    return struct.pack("<Q", v)


def ids(seq):
    return u64(len(seq)) + b"".join(u32(i) for i in seq)


def init(entries, n_values):
    return (u32(0) + u64(len(entries)) + b"".join(ids(t) + u32(f) for t, f in entries)
            + u64(len(n_values)) + b"".join(u64(n) for n in n_values))


COMPUTE_STATS, DUMP, SHUTDOWN = u32(2), u32(4), u32(5)


def apply_merge(ngram, new_id, write_diff, buckets, directory):
    d = os.fsencode(directory)
    return (u32(3) + ids(ngram) + u32(new_id) + b"\x00" + bytes([write_diff]) + u64(buckets)
            + u64(len(d)) + d)


class Body:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, fmt):
        (v,) = struct.unpack_from(fmt, self.data, self.at)
        self.at += struct.calcsize(fmt)
        return v

    def ids(self):
        return tuple(self.take("<I") for _ in range(self.take("<Q")))


def decode_reply(data):
    b = Body(data)
    kind = b.take("<I")
    if kind == 0:
        return ("Ack",)
    if kind == 2:
        return ("Stats", {b.ids(): (b.take("<I"), b.take("<Q")) for _ in range(b.take("<Q"))})
    if kind == 3:
        return ("ApplyResult", b.take("<Q"))
    if kind == 4:
        return ("Entries", [(list(b.ids()), b.take("<I")) for _ in range(b.take("<Q"))])
    if kind == 5:
        n = b.take("<Q")
        return ("Error", b.data[b.at:b.at + n].decode())
    raise AssertionError(f"unexpected reply kind {kind}")


def read_bucket_file(path, into):
    b = Body(path.read_bytes())
    n = b.take("<Q")
    assert n >= 1
    for _ in range(n):
        key = b.ids()
        freq, score = b.take("<I"), b.take("<Q")
        f0, s0 = into.get(key, (0, 0))
        into[key] = (f0 + freq, s0 + score)
    assert b.at == len(b.data)


class Worker:
    def __init__(self):
        env = dict(os.environ, LOG_LEVEL="debug", LOG_FILE="", WORKER_THREADS="2",
                   PYTHONPATH=os.pathsep.join(sys.path))
        self.p = subprocess.Popen(WORKER, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, env=env)

    def send(self, body):
        self.p.stdin.write(u64(len(body)) + body)
        self.p.stdin.flush()

    def ask(self, body):
        self.send(body)
        (n,) = struct.unpack("<Q", self.p.stdout.read(8))
        return decode_reply(self.p.stdout.read(n))

    def finish(self):
        """Closes the input; returns exit status, what was left on stdout, and stderr."""
        out, err = self.p.communicate(timeout=60)
        return self.p.returncode, out, err.decode()


@pytest.fixture
def worker():
    w = Worker()
    yield w
    if w.p.poll() is None:
        w.p.kill()
        w.p.wait()


def test_shutdown_first_is_acknowledged_and_ends_normally(worker):
    assert worker.ask(SHUTDOWN) == ("Ack",)
    rc, out, err = worker.finish()
    assert (rc, out) == (0, b"")
    assert f"[worker] ready pid={worker.p.pid}" in err


def test_state_requests_before_init_then_init_dump_and_exact_stats(worker):
    for request in (COMPUTE_STATS, DUMP, apply_merge([0, 1], 9, True, 64, "/nonexistent")):
        assert worker.ask(request) == ("Error", "worker not initialized")
    # a=0 b=1 c=2 d=3: each bigram seen once in an entry still counts
    entries = [([0, 1, 2], 1), ([0, 1, 3], 1), ([], 4)]
    assert worker.ask(init(entries, [2])) == ("Ack",)
    assert worker.ask(DUMP) == ("Entries", entries)
    assert worker.ask(DUMP) == ("Entries", entries)
    assert worker.ask(COMPUTE_STATS) == (
        "Stats", {(0, 1): (2, 2), (1, 2): (1, 1), (1, 3): (1, 1)})
    # a second Init replaces the first
    assert worker.ask(init([([5, 5, 5], 3)], [2, 3])) == ("Ack",)
    assert worker.ask(COMPUTE_STATS) == ("Stats", {(5, 5): (6, 6), (5, 5, 5): (3, 6)})
    assert worker.ask(SHUTDOWN) == ("Ack",)
    rc, out, err = worker.finish()
    assert (rc, out) == (0, b"")
    assert "[worker] stats done entries=1 keys=2 elapsed=" in err


def test_apply_merge_writes_bucket_files_and_manifest(worker, tmp_path):
    d = tmp_path / "step" / "w0"
    # a=0 b=1, X=9: [a,b,a,b,a,b] x2 becomes [X,X,X]
    assert worker.ask(init([([0, 1, 0, 1, 0, 1], 2), ([7, 8], 1)], [2])) == ("Ack",)
    assert worker.ask(apply_merge([0, 1], 9, True, 64, d)) == ("ApplyResult", 2)

    manifest = (d / "diff_manifest.bin").read_bytes()
    assert len(manifest) == 24 and manifest[:4] == b"VTMF" and manifest[4:8] == u32(64)
    sides = {"old": {}, "new": {}}
    named = set()
    for side, bits in (("old", manifest[8:16]), ("new", manifest[16:24])):
        for i in range(64):
            if bits[i // 8] >> (i % 8) & 1:
                named.add(f"{side}_{i}.bin")
                read_bucket_file(d / f"{side}_{i}.bin", sides[side])
    assert {p.name for p in d.iterdir()} == named | {"diff_manifest.bin"}
    assert sides["old"] == {(0, 1): (6, 6), (1, 0): (4, 4)}
    assert sides["new"] == {(9, 9): (4, 4)}

    assert worker.ask(DUMP) == ("Entries", [([9, 9, 9], 2), ([7, 8], 1)])
    # without the diff no file is written, the entries still change
    assert worker.ask(apply_merge([9, 9], 10, False, 64, tmp_path / "none")) == ("ApplyResult", 2)
    assert not (tmp_path / "none").exists()
    assert worker.ask(DUMP) == ("Entries", [([10, 9], 2), ([7, 8], 1)])
    assert worker.ask(SHUTDOWN) == ("Ack",)
    rc, _, err = worker.finish()
    assert rc == 0
    assert f"[worker] apply done entries=2\u21922 elapsed=" in err
    assert f"(diff_files={len(named)})" in err


def test_spill_failure_is_an_error_reply_and_the_worker_goes_on(worker, tmp_path):
    (tmp_path / "file").write_text("x")
    assert worker.ask(init([([0, 1, 2], 1)], [2])) == ("Ack",)
    assert worker.ask(apply_merge([0, 1], 9, True, 64, tmp_path / "file" / "w0")) == (
        "Error", "create bucket file: Not a directory (os error 20)")
    assert worker.ask(DUMP) == ("Entries", [([0, 1, 2], 1)])
    assert worker.ask(SHUTDOWN) == ("Ack",)
    assert worker.finish()[0] == 0


def test_closing_the_input_ends_the_worker_with_the_read_error(worker):
    assert worker.ask(init([([0, 1], 1)], [2])) == ("Ack",)
    rc, out, err = worker.finish()
    assert rc != 0 and out == b""
    assert "ValueError: [ipc:worker:req] read len failed: failed to fill whole buffer" in err


@pytest.mark.parametrize("body, cause", [
    (u32(9), "invalid value: integer `9`, expected variant index 0 <= i < 6"),
    (apply_merge([0, 1], 9, 2, 64, "/tmp/x"), None),  # a bool byte of 2
    (b"", None),  # no variant index
], ids=["variant", "bool", "empty"])
def test_an_undecodable_frame_ends_the_worker_without_a_reply(worker, body, cause):
    worker.send(body)
    rc, out, err = worker.finish()
    assert rc != 0 and out == b""
    assert "[ipc:worker:req] deserialize failed: " + (cause or "") in err


def test_sigint_does_not_stop_a_worker(worker):
    assert worker.ask(DUMP) == ("Error", "worker not initialized")  # the loop is running
    worker.p.send_signal(signal.SIGINT)
    time.sleep(0.2)
    assert worker.ask(SHUTDOWN) == ("Ack",)
    rc, _, err = worker.finish()
    assert rc == 0, err
