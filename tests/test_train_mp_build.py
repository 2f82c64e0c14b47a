"""The corpus build of a multi-process run: worker processes count the texts,
token ids come through bucket files. It must give exactly what the threaded
build gives, log its phases, leave no file or process behind, and report a
failing worker or spill directory as ValueError."""
import os
import pathlib
import re
import signal
import subprocess
import sys
import threading
import time

import pytest

import vantri_tokenizer_native as m
from conftest import SAMPLE_EN, TrainingChild, children_of, read_vocab, run_python

B_FILES = 2048


@pytest.fixture(autouse=True)
def _private_tmp(tmp_path, monkeypatch):
    for k in ("MP_BUCKETS", "WORKER_THREADS", "WORKER_CHUNK"):
        monkeypatch.delenv(k, raising=False)
    spill = tmp_path / "spill"
    spill.mkdir()
    monkeypatch.setenv("TMPDIR", str(spill))
    yield spill
    assert list(spill.iterdir()) == []  # no bucket directory left, whatever the test did


# Prose, other scripts, repeated lines, blank and white-space-only texts
# (dropped), tabs and no-break spaces between words.
TEXTS = (SAMPLE_EN.read_text(encoding="utf-8").splitlines()[300:520]
         + ["naïve café — «quoted» 42%", "日本語のテキスト、句読点。", "Ελληνικά κείμενα εδώ",
            "русский текст и ещё", "e-mail: it's U.S. policy!"] * 4
         + ["", "   ", "\t", "ab ab ab", "a\tb\u00a0c", "ab  ab"] * 5)

OPTION_SETS = {
    "default": dict(num_merges=40),
    "word": dict(num_merges=40, max_token_words=1, forbid_incomplete_cross_word=True),
    "n3-aim": dict(n_max=3, aim_token_num=130, num_merges=1000),
}


def write_corpus(path, texts):
    path.write_text("\n".join(texts) + "\n", encoding="utf-8")
    return path


def run_entry(entry, tmp_path, out, texts, **kw):
    if entry == "file":
        m.train_to_hf(str(write_corpus(tmp_path / "c.txt", texts)), str(out), **kw)
    elif entry == "iter":
        m.train_to_hf_iter(iter(texts), str(out), chunk_size=7, **kw)
    else:
        pa = pytest.importorskip("pyarrow")
        import pyarrow.parquet as pq
        f = tmp_path / "c.parquet"
        pq.write_table(pa.table({"text": texts}), f)
        m.train_to_hf_parquet(str(f), str(out), batch_size=50, chunk_size=7, **kw)
    return (pathlib.Path(out) / "vocab.json").read_bytes()


@pytest.mark.parametrize("options", list(OPTION_SETS))
@pytest.mark.parametrize("entry", ["file", "iter", "parquet"])
def test_same_vocab_json_as_threads(tmp_path, entry, options):
    kw = OPTION_SETS[options]
    threads = run_entry(entry, tmp_path, tmp_path / "threads", TEXTS, **kw)
    multi = run_entry(entry, tmp_path, tmp_path / "multi", TEXTS, multi_process=True, num_workers=2, **kw)
    assert multi == threads
    assert len(read_vocab(tmp_path / "threads")) > 100  # something was learned


def test_max_docs_and_character_count_as_threads(tmp_path):
    # max_docs counts kept texts (blank ones are dropped first); total_chars
    # only shows in the tpc line.
    code = (
        "import vantri_tokenizer_native as m, sys\n"
        f"texts = {TEXTS!r}\n"
        "for i, mp in enumerate((False, True)):\n"
        "    m.train_to_hf_iter(iter(texts), f'o{i}', max_docs=150, num_merges=20,"
        " multi_process=mp, num_workers=2)\n")
    r = run_python(code, {"LOG_LEVEL": "info", "TMPDIR": str(tmp_path / "spill")}, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    tpc = re.findall(r"\[tpc\] (total_tokens=\d+ total_chars=\d+) ", r.stderr)
    assert len(tpc) == 2 and tpc[0] == tpc[1], tpc
    assert "corpus_lines=150 " in r.stderr
    assert (tmp_path / "o0" / "vocab.json").read_bytes() == (tmp_path / "o1" / "vocab.json").read_bytes()


# --- log lines -------------------------------------------------------------------

LINE = re.compile(r"^\[[^\]]+\]\[pid=\d+\]\[(build_vocab_mp|res)\] (.*)$")


def build_log(stderr, tag="build_vocab_mp"):
    return [g.group(2) for g in map(LINE.match, stderr.splitlines()) if g and g.group(1) == tag]


def train_logged(tmp_path, texts, workers, level, env=None, cwd=None):
    corpus = write_corpus(tmp_path / "c.txt", texts)
    code = ("import vantri_tokenizer_native as m\n"
            f"m.train_to_hf({str(corpus)!r}, {str(tmp_path / 'o')!r}, num_merges=1,"
            f" multi_process=True, num_workers={workers})\n")
    r = run_python(code, {"LOG_LEVEL": level, "LOG_FILE": "", "TMPDIR": str(tmp_path / "spill"), **(env or {})},
                   cwd=cwd)
    assert r.returncode == 0, r.stderr
    return r.stderr


# (lines, W): the first batch holds up to 20000 x W texts and is cut into
# chunks of ceil(batch / W) lines kept in 4000..20000.
@pytest.mark.parametrize("lines,workers,first_batch,chunk,chunks", [
    (10, 3, 10, 4000, 1),
    (9000, 2, 9000, 4500, 2),
    (45000, 2, 40000, 20000, 4),  # 2 chunks of 20000, then 5000 lines in 2 of 4000 and 1000
])
def test_info_lines(tmp_path, lines, workers, first_batch, chunk, chunks):
    texts = [f"w{i % 401} v{i % 37} w{i % 401}" for i in range(lines)]
    seqs = {" ".join(t.split()) for t in texts}
    tokens = sum(len(s.replace(" ", "")) + len(s.split()) for s in seqs)  # characters and markers
    alphabet = len(set("".join(seqs).replace(" ", ""))) + 1
    log = build_log(train_logged(tmp_path, texts, workers, "info"))
    want = [
        f"start corpus_lines={first_batch} workers={workers} chunk_size={chunk}",
        rf"bucket fill done partial_maps={chunks} buckets=256 elapsed=\d+\.\d\ds",
        rf"bucket reduce done unique_seqs={len(seqs)} elapsed=\d+\.\d\ds",
        rf"token spill start unique_seqs={len(seqs)} elapsed_total=\d+\.\d\ds",
        rf"token spill done tokens={tokens} buckets={B_FILES} elapsed_total=\d+\.\d\ds",
        rf"token buckets dedup done unique_tokens={alphabet} buckets={B_FILES} elapsed=\d+\.\d\ds",
        rf"token sort done token_set={alphabet} elapsed=\d+\.\d\ds",
        rf"token id assign done token_set={alphabet} elapsed=\d+\.\d\ds elapsed_total=\d+\.\d\ds",
        rf"entries mapped entries={len(seqs)} elapsed=\d+\.\d\ds elapsed_total=\d+\.\d\ds",
    ]
    assert len(log) == len(want), log
    for got, pattern in zip(log, want):
        assert re.fullmatch(pattern, got), (got, pattern)


def test_debug_lines_for_a_tiny_corpus(tmp_path):
    stderr = train_logged(tmp_path, ["ab ab", "ba"], 2, "debug")
    log = build_log(stderr)
    assert "token buckets dedup done unique_tokens=3 buckets=2048" in " ".join(log)
    empty = [l for l in log if l.startswith("warn: empty bucket file ")]
    # three tokens fill at most three files; every other file is reported once
    assert B_FILES - 3 <= len(empty) < B_FILES
    spill = re.escape(str(tmp_path / "spill"))
    paths = set()
    for l in empty:
        g = re.fullmatch(rf'warn: empty bucket file "({spill}/vt_tok_buckets_\d+_\d+/bucket_(\d+)\.txt)"'
                         r" \(elapsed_total=\d+\.\d\ds\)", l)
        assert g, l
        paths.add(g.group(1))
    assert len(paths) == len(empty)
    res = build_log(stderr, "res")
    assert [r.split()[0] for r in res if r.startswith("after_token")] == ["after_token_spill", "after_token_dedup"]


def test_empty_tmpdir_means_the_working_directory(tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    stderr = train_logged(tmp_path, ["ab ab", "ba"], 1, "debug", env={"TMPDIR": ""}, cwd=work)
    assert re.search(r'warn: empty bucket file "vt_tok_buckets_\d+_\d+/bucket_\d+\.txt"', stderr)
    assert sorted(p.name for p in work.iterdir()) == []  # gone after the build


@pytest.mark.parametrize("value,buckets", [("10", 64), ("300", 300), ("+128", 128), ("abc", 256)])
def test_mp_buckets(tmp_path, value, buckets):
    texts = TEXTS[:150]
    corpus = write_corpus(tmp_path / "c.txt", texts)
    m.train_to_hf(str(corpus), str(tmp_path / "threads"), num_merges=30)
    code = ("import vantri_tokenizer_native as m\n"
            f"m.train_to_hf({str(corpus)!r}, {str(tmp_path / 'o')!r}, num_merges=30,"
            " multi_process=True, num_workers=2)\n")
    r = run_python(code, {"LOG_LEVEL": "info", "MP_BUCKETS": value, "TMPDIR": str(tmp_path / "spill")})
    assert r.returncode == 0, r.stderr
    assert re.search(rf"bucket fill done partial_maps=1 buckets={buckets} ", r.stderr)
    assert read_vocab(tmp_path / "o") == read_vocab(tmp_path / "threads")


def test_few_file_descriptors_are_enough(tmp_path):
    # The 2048 bucket files are not all held open at once: 512 descriptors
    # (half the usual default limit) leave room for the training's own files.
    corpus = write_corpus(tmp_path / "c.txt", TEXTS)
    m.train_to_hf(str(corpus), str(tmp_path / "threads"), num_merges=20)
    code = ("import resource, vantri_tokenizer_native as m\n"
            "resource.setrlimit(resource.RLIMIT_NOFILE, (512, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))\n"
            f"m.train_to_hf({str(corpus)!r}, {str(tmp_path / 'o')!r}, num_merges=20,"
            " multi_process=True, num_workers=2)\n")
    r = run_python(code, {"LOG_LEVEL": "warn", "TMPDIR": str(tmp_path / "spill")})
    assert r.returncode == 0, r.stderr
    assert read_vocab(tmp_path / "o") == read_vocab(tmp_path / "threads")


def test_spill_directory_that_cannot_be_made(tmp_path, monkeypatch):
    blocker = tmp_path / "a_file"
    blocker.write_text("x")
    monkeypatch.setenv("TMPDIR", str(blocker))
    corpus = write_corpus(tmp_path / "c.txt", TEXTS[:50])
    with pytest.raises(ValueError) as e:
        m.train_to_hf(str(corpus), str(tmp_path / "o"), num_merges=5, multi_process=True, num_workers=2)
    assert str(e.value) == "Not a directory (os error 20)"
    assert not (tmp_path / "o").exists()


# --- failing workers -------------------------------------------------------------

# Stands in for the interpreter that starts workers: reads one request whole,
# then misbehaves as told, then waits for its input to close.
FAKE = """#!{python}
import os, struct, sys, time
mode = {mode!r}
open(os.path.join({pids!r}, str(os.getpid())), "w").close()
inp, out = sys.stdin.buffer, sys.stdout.buffer
def read(n):
    b = b""
    while len(b) < n:
        c = inp.read(n - len(b))
        if not c:
            sys.exit(0)
        b += c
    return b
body = read(struct.unpack("<Q", read(8))[0])
if mode == "exit" or (mode == "exit-or-hang" and b"HANG" not in body):
    sys.exit(3)
if mode in ("hang", "exit-or-hang"):
    time.sleep(600)
if mode == "ack":
    out.write(struct.pack("<QI", 4, 0))
if mode == "error":
    text = 'no "chunk"'.encode()
    out.write(struct.pack("<QIQ", 12 + len(text), 5, len(text)) + text)
if mode == "bad-variant":
    out.write(struct.pack("<QI", 4, 9))
out.flush()
inp.read()
"""


def fake_worker(tmp_path, mode):
    """The script, and the directory where each of its processes leaves its pid."""
    pids = tmp_path / "pids"
    pids.mkdir(exist_ok=True)
    path = tmp_path / f"fake_{mode}"
    path.write_text(FAKE.format(python=sys.executable, mode=mode, pids=str(pids)))
    path.chmod(0o755)
    return path


def started_fakes(tmp_path):
    d = tmp_path / "pids"
    return [int(p.name) for p in d.iterdir()] if d.exists() else []


def describe(pids):
    out = []
    for pid in pids:
        try:
            out.append((pid, pathlib.Path(f"/proc/{pid}/cmdline").read_bytes()[:200]))
        except OSError:
            out.append((pid, None))
    return out


@pytest.mark.parametrize("mode,lines,message", [
    ("exit", 100, "[ipc:worker:preprocess] read len failed: failed to fill whole buffer"),
    ("ack", 100, "unexpected preprocess reply: Ack"),
    ("error", 9000, 'unexpected preprocess reply: Error("no \\"chunk\\"")'),
    ("bad-variant", 100, "[ipc:worker:preprocess] deserialize failed: invalid value: integer `9`,"
                         " expected variant index 0 <= i < 8"),
    # one chunk's worker fails while the other's hangs: the hanging one is ended
    ("exit-or-hang", 9000, "[ipc:worker:preprocess] read len failed: failed to fill whole buffer"),
    ("missing", 100, "No such file or directory (os error 2)"),
])
@pytest.mark.parametrize("entry", ["file", "iter"])
def test_failing_worker(tmp_path, monkeypatch, entry, mode, lines, message):
    texts = [f"plain words {i}" for i in range(lines // 2)] + [f"HANG words {i}" for i in range(lines - lines // 2)]
    exe = tmp_path / "missing" if mode == "missing" else fake_worker(tmp_path, mode)
    monkeypatch.setattr(sys, "executable", str(exe))
    before = set(children_of(os.getpid()))
    t0 = time.monotonic()
    with pytest.raises(ValueError) as e:
        run_entry(entry, tmp_path, tmp_path / "o", texts, num_merges=5, multi_process=True, num_workers=2)
    assert str(e.value) == message
    # the specified text stays; a note says what happened to the worker
    notes = getattr(e.value, "__notes__", [])
    if mode == "missing":
        assert notes == [f"worker executable: {exe} (it does not exist; a moved virtual environment?)"]
    elif mode.startswith("exit"):
        assert f"worker ({exe}) exited with status 3" in notes
    else:
        assert notes == []
    assert time.monotonic() - t0 < 30
    started = started_fakes(tmp_path)
    # two chunks for 9000 lines; the second may be skipped once the first failed
    assert (mode == "missing") == (started == []) and len(started) <= (2 if lines > 4000 else 1)
    # every worker ended and reaped: a zombie would still have its /proc entry
    assert not [p for p in started if pathlib.Path(f"/proc/{p}").exists()], describe(started)
    new = set(children_of(os.getpid())) - before
    assert not new, describe(new)
    assert not (tmp_path / "o").exists()


def ctrl_c_child(tmp_path, corpus, executable):
    return TrainingChild(tmp_path, corpus, tmp_path / "o", env={"TMPDIR": str(tmp_path / "spill")},
                         executable=executable, num_merges=5, multi_process=True, num_workers=2)


def test_ctrl_c_during_the_fan_out(tmp_path):
    corpus = write_corpus(tmp_path / "c.txt", [f"line {i}" for i in range(9000)])
    with ctrl_c_child(tmp_path, corpus, fake_worker(tmp_path, "hang")) as child:
        def both_hang():  # both chunks' workers hang, each having noted its pid
            kids = child.workers()
            return len(kids) >= 2 and sorted(kids) == sorted(started_fakes(tmp_path))

        child.wait_until(both_hang)
        workers = child.workers()
        time.sleep(0.5)
        child.interrupt()
        line = child.line()
        took = child.since_interrupt()
        assert line == "KeyboardInterrupt"
        assert took < 3
        assert child.finish(30) == 0
        assert not any(pathlib.Path(f"/proc/{w}").exists() for w in workers)  # killed and reaped
    assert not (tmp_path / "o").exists()


def test_a_worker_that_cannot_import_the_module_says_so(tmp_path, monkeypatch):
    # An interpreter that does not see the virtual environment's packages
    # (as when the module was found through sys.path.insert).
    isolated = tmp_path / "isolated-python"
    isolated.write_text(f"#!/bin/sh\nexec {sys.executable} -I -S \"$@\"\n")
    isolated.chmod(0o755)
    monkeypatch.setattr(sys, "executable", str(isolated))
    with pytest.raises(ValueError) as e:
        run_entry("iter", tmp_path, tmp_path / "o", TEXTS, num_merges=5, multi_process=True, num_workers=2)
    assert str(e.value) == "[ipc:worker:preprocess] read len failed: failed to fill whole buffer"
    assert e.value.__notes__ == [
        f"worker ({isolated}) exited with status 1; the last line on its standard error: "
        "ModuleNotFoundError: No module named 'vantri_tokenizer_native'"]
    assert not (tmp_path / "o").exists()


def test_environment_changes_during_the_build_are_harmless(tmp_path):
    # A Python thread that sets and deletes variables while workers start
    # without the interpreter lock once made the start read a moved
    # environment ("Bad address", or worse).
    texts = SAMPLE_EN.read_text(encoding="utf-8").splitlines()[:6000]
    want = run_entry("iter", tmp_path, tmp_path / "threads", texts, num_merges=30)
    stop = threading.Event()

    def churn():
        i = 0
        while not stop.is_set() and i < 5_000_000:
            os.environ[f"VT_CHURN_{i % 40}"] = "x" * (i % 200)
            os.environ.pop(f"VT_CHURN_{(i * 7) % 40}", None)
            i += 1

    t = threading.Thread(target=churn)
    t.start()
    try:
        for k in range(4):
            got = run_entry("iter", tmp_path, tmp_path / f"mp{k}", texts, num_merges=30,
                            multi_process=True, num_workers=2)
            assert got == want
    finally:
        stop.set()
        t.join(timeout=60)
        for i in range(40):
            os.environ.pop(f"VT_CHURN_{i}", None)


def test_ctrl_c_while_a_worker_does_not_read(tmp_path):
    # Each worker is stopped (as by a debugger or a frozen cgroup) as soon as
    # it appears: the coordinator waits to write a request larger than the
    # pipe holds, and Ctrl-C must still end the call.
    corpus = write_corpus(tmp_path / "c.txt", [f"line {i} " + "word " * 60 for i in range(9000)])
    stopped = set()
    with ctrl_c_child(tmp_path, corpus, sys.executable) as child:
        def stop_new_workers():
            for w in set(child.workers()) - stopped:
                # only once it runs the worker: a child stopped before its exec
                # would hold the starting thread in the kernel (vfork)
                try:
                    started = b"_run_worker" in pathlib.Path(f"/proc/{w}/cmdline").read_bytes()
                except OSError:
                    continue
                if started:
                    os.kill(w, signal.SIGSTOP)
                    stopped.add(w)
            return len(stopped) >= 2

        child.wait_until(stop_new_workers, poll=0)  # no pause: stopped before they read
        time.sleep(1.0)
        child.interrupt()
        assert child.line(5) == "KeyboardInterrupt"
        assert child.finish(30) == 0
        assert not any(pathlib.Path(f"/proc/{w}").exists() for w in stopped)  # ended and reaped
    assert not (tmp_path / "o").exists()


def test_leftovers_of_dead_processes_are_removed(tmp_path, _private_tmp):
    # What a run killed by the out-of-memory killer leaves behind goes at the
    # next start; a living process's directory stays.
    dead = subprocess.Popen(["true"])
    dead.wait()
    stale = [_private_tmp / f"vt_tok_buckets_{dead.pid}_123", _private_tmp / f"vt_apply_{dead.pid}_456"]
    living = _private_tmp / f"vt_apply_{os.getppid()}_789"
    for d in stale + [living]:
        d.mkdir()
        (d / "bucket_0.txt").write_text("x")
    run_entry("iter", tmp_path, tmp_path / "o", TEXTS, num_merges=5, multi_process=True, num_workers=2)
    assert sorted(_private_tmp.iterdir()) == [living]
    (living / "bucket_0.txt").unlink()
    living.rmdir()
