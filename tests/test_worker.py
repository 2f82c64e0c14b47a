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


def sync(reset=False, pairs=(), watched=(), rebuild_index=False):
    return (bytes([reset]) + u64(len(pairs)) + b"".join(u64(p) + u64(c) for p, c in pairs)
            + u64(len(watched)) + b"".join(ids(k) for k in watched) + bytes([rebuild_index]))


def merge_counted(ngram, new_id, around_n=0, around_least=0, **sync_kw):
    return u32(6) + sync(**sync_kw) + ids(ngram) + u32(new_id) + u64(around_n) + u64(around_least)


def count_windows(n, around=False, least=0, shorter=None, **sync_kw):
    shorter_keys = shorter or []
    return (u32(7) + sync(**sync_kw) + u64(n) + bytes([around]) + u64(least)
            + bytes([shorter is not None]) + u64(len(shorter_keys)) + b"".join(ids(k) for k in shorter_keys))


def pair_key(a, b):
    return a << 32 | b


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
    if kind == 6:
        occ = b.take("<Q")
        pairs = lambda: {b.take("<Q"): b.take("<Q") for _ in range(b.take("<Q"))}
        removed, added = pairs(), pairs()
        keys = lambda: {b.ids(): b.take("<Q") for _ in range(b.take("<Q"))}
        watched, around = keys(), keys()
        return ("StepCounts", occ, removed, added, watched, around, bool(b.take("<B")))
    if kind == 7:
        return ("WindowCounts", {b.ids(): b.take("<Q") for _ in range(b.take("<Q"))})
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


def test_a_worker_whose_coordinator_is_gone_ends_quietly(worker):
    # input closed between requests: a failed or stopped coordinator has said why already
    assert worker.ask(init([([0, 1], 1)], [2])) == ("Ack",)
    rc, out, err = worker.finish()
    assert rc == 1 and out == b""
    assert "Traceback" not in err and "Error" not in err


def test_input_that_ends_inside_a_request_is_the_read_error(worker):
    worker.p.stdin.write(struct.pack("<Q", 100) + b"\x00" * 10)
    rc, out, err = worker.finish()
    assert rc != 0 and out == b""
    assert ("ValueError: [ipc:worker:req] read body failed (want 100 bytes): failed to fill whole buffer"
            in err)


@pytest.mark.parametrize("body, cause", [
    (u32(9), "invalid value: integer `9`, expected variant index 0 <= i < 8"),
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


# --- training without spill files --------------------------------------------------

def merged(seq, k, x):
    """Greedy left-to-right, non-overlapping: every occurrence of k becomes x."""
    out, i = [], 0
    while i < len(seq):
        if tuple(seq[i:i + len(k)]) == tuple(k):
            out.append(x)
            i += len(k)
        else:
            out.append(seq[i])
            i += 1
    return out


def windows(entries, n, keep=lambda w: True):
    counts = {}
    for seq, f in entries:
        for p in range(len(seq) - n + 1):
            w = tuple(seq[p:p + n])
            if keep(w):
                counts[w] = counts.get(w, 0) + f
    return counts


ENTRIES = [([1, 2, 1, 2, 3], 2), ([1, 2, 2, 1, 2], 1), ([3, 1, 2, 3, 1], 4), ([2, 2, 2], 3), ([3, 3], 1)]


def test_merge_counted_reports_what_the_statistics_need(worker):
    assert worker.ask(init(ENTRIES, [2, 3, 4])) == ("Ack",)
    watched = [(2, 3, 1), (1, 2, 3), (2, 2, 2)]  # the last never meets the merge
    reply = worker.ask(merge_counted([1, 2], 9, watched=watched))
    after = [(merged(s, [1, 2], 9), f) for s, f in ENTRIES]
    _, occ, removed, added, lost, around, stale = reply
    assert not stale  # a few entries list far fewer pairs than a rebuild is worth
    assert around == {}  # not asked for
    assert occ == sum(len(s) - len(t) for (s, _), (t, _) in zip(ENTRIES, after))
    # removed and added pair windows turn the old pair counts into the new ones
    before2, after2 = windows(ENTRIES, 2), windows(after, 2)
    net = {pair_key(*w): after2.get(w, 0) - before2.get(w, 0) for w in set(before2) | set(after2)}
    for p in set(removed) | set(added):
        assert added.get(p, 0) - removed.get(p, 0) == net[p], p
    assert {p for p, d in net.items() if d} <= set(removed) | set(added)
    assert all(9 in (p >> 32, p & 0xFFFFFFFF) for p in added)
    # a watched n-gram loses exactly the windows the merge took
    before3, after3 = windows(ENTRIES, 3), windows(after, 3)
    assert lost == {w: before3[w] - after3.get(w, 0) for w in watched if before3.get(w, 0) > after3.get(w, 0)}
    assert worker.ask(DUMP) == ("Entries", after)


# (3, 1) occurs 8 times before the merge of (1, 2) and 4 times after it:
# the merge's own count keeps (9, 3, 1) for a bound of 5, which the counts
# after the step would not, and drops it for a bound of 9.
@pytest.mark.parametrize("least, left_out", [(5, set()), (9, {(9, 3, 1)})])
def test_merge_counted_counts_the_first_length_around_the_new_ids(worker, least, left_out):
    assert worker.ask(init(ENTRIES, [2, 3, 4])) == ("Ack",)
    before = {pair_key(*w): c for w, c in windows(ENTRIES, 2).items()}
    worker.ask(count_windows(2, pairs=list(before.items())))  # the copy: counts before the step
    after = [(merged(s, [1, 2], 9), f) for s, f in ENTRIES]
    # bounded by the counts before the step; pairs with the new id unchecked
    heavy_before = lambda w: all(9 in (a, b) or before.get(pair_key(a, b), 0) >= least for a, b in zip(w, w[1:]))
    got = worker.ask(merge_counted([1, 2], 9, around_n=3, around_least=least))[5]
    assert got == windows(after, 3, lambda w: 9 in w and heavy_before(w))
    assert set(windows(after, 3, lambda w: 9 in w)) - set(got) == left_out
    # every window the bound after the step keeps is there
    now = {pair_key(*w): c for w, c in windows(after, 2).items()}
    heavy_after = lambda w: all(now.get(pair_key(a, b), 0) >= least for a, b in zip(w, w[1:]))
    assert windows(after, 3, lambda w: 9 in w and heavy_after(w)).items() <= got.items()
    # a length below 3 is refused before any line changes
    assert worker.ask(merge_counted([2, 3], 10, around_n=2)) == (
        "Error", "merge counted: window length 2 is out of range")
    assert worker.ask(DUMP) == ("Entries", after)


@pytest.mark.parametrize("base", [0, (1 << 21) - 2])
def test_a_lowering_counts_level_three_for_ids_of_any_size(worker, base):
    # Windows of three ids below 2^21 are counted as one word; wider ids as
    # n-gram keys. The counts are the same.
    entries = [([base + v for v in s], f) for s, f in ENTRIES]
    assert worker.ask(init(entries, [2, 3, 4])) == ("Ack",)
    pairs = {pair_key(*w): c for w, c in windows(entries, 2).items()}
    heavy = lambda w: all(pairs[pair_key(a, b)] >= 4 for a, b in zip(w, w[1:]))
    want = windows(entries, 3, heavy)
    assert want and len(want) < len(windows(entries, 3))
    assert worker.ask(count_windows(3, least=4, pairs=list(pairs.items()))) == ("WindowCounts", want)


# Enough entries for the merge to run as several tasks; past 32768 listed
# entries the windows around the new id are read in the entries instead of
# in copies.
@pytest.mark.parametrize("copies", [150, 11000])
def test_the_windows_around_a_merge_of_many_entries(worker, copies):
    entries = [(s + [100 + i], f) for i in range(copies) for s, f in ENTRIES]
    assert worker.ask(init(entries, [2, 3, 4])) == ("Ack",)
    got = worker.ask(merge_counted([1, 2], 9, around_n=3))[5]
    after = [(merged(s, [1, 2], 9), f) for s, f in entries]
    assert got == windows(after, 3, lambda w: 9 in w)
    assert worker.ask(count_windows(4, around=True)) == ("WindowCounts", windows(after, 4, lambda w: 9 in w))
    assert worker.ask(DUMP) == ("Entries", after)


def test_an_index_rebuilt_on_request_keeps_the_merges_and_their_bounds(worker):
    # Every worker rebuilds at the request that asks it to, whichever one
    # found its index stale: the lists are fresh, the pairs' counts stay.
    assert worker.ask(init(ENTRIES, [2, 3, 4])) == ("Ack",)
    worker.ask(merge_counted([1, 2], 9))
    after = [(merged(s, [1, 2], 9), f) for s, f in ENTRIES]
    pairs = {pair_key(*w): c for w, c in windows(after, 2).items()}
    heavy = lambda w: all(pairs.get(pair_key(a, b), 0) >= 3 for a, b in zip(w, w[1:]))
    got = worker.ask(count_windows(3, around=True, least=3, pairs=list(pairs.items()), rebuild_index=True))
    assert got == ("WindowCounts", windows(after, 3, lambda w: 9 in w and heavy(w)))
    reply = worker.ask(merge_counted([9, 3], 10, around_n=3, rebuild_index=True))
    again = [(merged(s, [9, 3], 10), f) for s, f in after]
    assert reply[1] == sum(len(s) - len(t) for (s, _), (t, _) in zip(after, again)) > 0
    assert reply[5] == windows(again, 3, lambda w: 10 in w)
    assert worker.ask(DUMP) == ("Entries", again)


def test_count_windows_around_a_merge_and_in_every_entry(worker):
    assert worker.ask(init(ENTRIES, [2, 3, 4])) == ("Ack",)
    worker.ask(merge_counted([1, 2], 9))
    after = [(merged(s, [1, 2], 9), f) for s, f in ENTRIES]
    pairs = {pair_key(*w): c for w, c in windows(after, 2).items()}
    # around the merge: the windows holding the new id
    got = worker.ask(count_windows(3, around=True, pairs=list(pairs.items())))
    assert got == ("WindowCounts", windows(after, 3, lambda w: 9 in w))
    # bounded by the pairs' counts, and by the known shorter windows
    heavy = lambda w: all(pairs.get(pair_key(a, b), 0) >= 3 for a, b in zip(w, w[1:]))
    assert worker.ask(count_windows(3, around=True, least=3)) == (
        "WindowCounts", windows(after, 3, lambda w: 9 in w and heavy(w)))
    known = [(9, 3)]
    ok = lambda w: all(9 not in s or s in known for s in (w[:-1], w[1:]))
    assert worker.ask(count_windows(3, around=True, shorter=known)) == (
        "WindowCounts", windows(after, 3, lambda w: 9 in w and ok(w)))
    # every entry: all windows, then a lowering level by level
    assert worker.ask(count_windows(2)) == ("WindowCounts", windows(after, 2))
    assert worker.ask(count_windows(4)) == ("WindowCounts", windows(after, 4))
    level3 = windows(after, 3, heavy)
    assert worker.ask(count_windows(3, least=3)) == ("WindowCounts", level3)
    kept = [w for w, c in level3.items() if c >= 3]
    want4 = windows(after, 4, lambda w: w[:-1] in kept and w[1:] in kept)
    assert worker.ask(count_windows(4, least=3, shorter=kept)) == ("WindowCounts", want4)
    # a level that does not follow the one before, and a length below 2
    assert worker.ask(count_windows(6, least=3, shorter=[])) == (
        "Error", "count windows: level 6 does not follow level 4")
    assert worker.ask(count_windows(1)) == ("Error", "count windows: window length 1 is out of range")
    # the copies: a reset empties them, so no pair reaches the bound
    assert worker.ask(count_windows(3, around=True, least=1, reset=True)) == ("WindowCounts", {})
