"""Training with worker processes: the same vocabulary as the threaded trainer,
every environment switch, failures that leave nothing behind."""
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
from conftest import SAMPLE_EN, TrainingChild, c_getenv, read_vocab, run_python

MP_VARS = ("MP_SPILL_DIFF", "MP_FORCE_INCREMENTAL", "MP_FULL_RECOMPUTE", "MP_NO_INCREMENTAL", "MP_NO_DIFF",
           "MP_LOW_MEM", "MP_USE_HEAP", "MP_RECOMP_EVERY", "MP_BUCKET_BATCH", "MP_BUCKETS",
           "VERIFY_STATS_MP", "VERIFY_STATS_MP_VERBOSE", "FINAL_REBUILD_GLOBAL_STATS",
           "WORKER_THREADS", "WORKER_CHUNK")


@pytest.fixture(autouse=True)
def _private_tmp(tmp_path, monkeypatch):
    for k in MP_VARS:
        monkeypatch.delenv(k, raising=False)
    spill = tmp_path / "spill"
    spill.mkdir()
    monkeypatch.setenv("TMPDIR", str(spill))
    return spill


@pytest.fixture(scope="module")
def corpora(tmp_path_factory):
    lines = SAMPLE_EN.read_text(encoding="utf-8").splitlines()
    d = tmp_path_factory.mktemp("corpora")
    out = {}
    out["prose"] = d / "prose.txt"
    out["prose"].write_text("\n".join(lines[200:700]) + "\n", encoding="utf-8")
    # repeated lines and short words: counts above 1 and many ties
    out["repeats"] = d / "repeats.txt"
    out["repeats"].write_text("\n".join(lines[:60] * 3 + ["ab ab ab", "abc abc", "a b c"] * 7) + "\n",
                              encoding="utf-8")
    out["mixed"] = d / "mixed.txt"
    out["mixed"].write_text("\n".join(["naïve café — «quoted» 42%", "日本語のテキスト、句読点。",
                                       "e-mail: it's U.S. policy!"] * 5 + lines[900:1000]) + "\n",
                            encoding="utf-8")
    return out


def train(corpus, out, **kw):
    m.train_to_hf(str(corpus), str(out), **kw)
    return read_vocab(out)


OPTION_SETS = {
    "default": dict(num_merges=250),
    "word": dict(num_merges=250, max_token_words=1, forbid_incomplete_cross_word=True),
    "n3-heap": dict(num_merges=250, n_max=3, use_heap=True),
    "rules": dict(num_merges=200, forbid_punct_tokens=True, forbid_punct_word_mix=True,
                  max_token_chars=8, cross_word_start_vocab=300),
    "aim": dict(aim_token_num=400, num_merges=10000),
    # the lazy heap, which counts every window from the start
    "heap-cross": dict(num_merges=150, use_heap=True, cross_word_start_vocab=150),
}


@pytest.mark.parametrize("options", list(OPTION_SETS))
@pytest.mark.parametrize("name", ["prose", "repeats", "mixed"])
def test_same_vocabulary_as_threads(tmp_path, corpora, name, options):
    kw = OPTION_SETS[options]
    single = train(corpora[name], tmp_path / "single", **kw)
    multi = train(corpora[name], tmp_path / "multi", multi_process=True, num_workers=3, **kw)
    assert multi == single
    assert len(single) > 200  # the run learned something to compare


# Each switch changes how the statistics are kept, never what is learned.
@pytest.mark.parametrize("env", [
    {},
    {"MP_USE_HEAP": "1"},
    {"MP_NO_DIFF": "1"},
    {"MP_LOW_MEM": ""},
    {"MP_FULL_RECOMPUTE": "1"},
    {"MP_NO_INCREMENTAL": "1", "MP_USE_HEAP": "1"},
    {"MP_FORCE_INCREMENTAL": "1", "MP_FULL_RECOMPUTE": "1"},
    {"MP_RECOMP_EVERY": "7", "MP_USE_HEAP": "1"},
    {"MP_SPILL_DIFF": "1"},
    {"MP_SPILL_DIFF": "1", "MP_RECOMP_EVERY": "7"},
    {"MP_SPILL_DIFF": "1", "MP_BUCKETS": "1", "MP_BUCKET_BATCH": "0"},
    {"MP_SPILL_DIFF": "1", "MP_BUCKETS": "100000", "MP_BUCKET_BATCH": "many"},
    {"FINAL_REBUILD_GLOBAL_STATS": "1"},
    {"WORKER_THREADS": "1", "WORKER_CHUNK": "5"},
], ids=lambda e: ",".join(f"{k}={v}" for k, v in e.items()) or "none")
def test_switches_keep_the_vocabulary(tmp_path, corpora, monkeypatch, env, _private_tmp):
    kw = dict(num_merges=120, n_max=4)
    want = train(corpora["repeats"], tmp_path / "single", **kw)
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    assert train(corpora["repeats"], tmp_path / "multi", multi_process=True, num_workers=2, **kw) == want
    assert list(_private_tmp.iterdir()) == []  # every step directory removed


@pytest.mark.parametrize("spill", [None, "1"], ids=["counted", "spill-files"])
def test_incremental_statistics_equal_a_recount(corpora, tmp_path, spill):
    # VERIFY_STATS_MP recounts after every step and logs any difference.
    spill_dir = tmp_path / "spill"
    r = run_python(
        "import vantri_tokenizer_native as m\n"
        f"m.train_to_hf({str(corpora['prose'])!r}, {str(tmp_path / 'o')!r}, num_merges=80,"
        " multi_process=True, num_workers=2)\n",
        env_extra={"VERIFY_STATS_MP": "1", "VERIFY_STATS_MP_VERBOSE": "1", "LOG_LEVEL": "debug",
                   "TMPDIR": str(spill_dir), **({"MP_SPILL_DIFF": spill} if spill else {})},
        env_drop=("MP_SPILL_DIFF",))
    assert r.returncode == 0, r.stderr
    assert "[train_mp] start merges=80 n_values=[2, 3, 4, 5, 6] workers=2" in r.stderr
    assert r.stderr.count("[mp]") == 81  # 80 merge lines and the tpc line
    assert "[verify_mp]" not in r.stderr
    # the counted steps never write spill files
    assert ("[worker] apply start" in r.stderr) == bool(spill)
    assert list(spill_dir.iterdir()) == []


def test_force_incremental_without_spill_files_is_refused(tmp_path, corpora, monkeypatch):
    monkeypatch.setenv("MP_FORCE_INCREMENTAL", "1")
    monkeypatch.setenv("MP_NO_DIFF", "1")
    with pytest.raises(ValueError, match="^MP_FORCE_INCREMENTAL cannot be combined with MP_NO_DIFF"):
        m.train_to_hf(str(corpora["prose"]), str(tmp_path / "o"), num_merges=5, multi_process=True)
    assert not (tmp_path / "o").exists()


@pytest.mark.parametrize("entry", ["iter", "parquet"])
def test_other_entries(tmp_path, corpora, entry):
    lines = corpora["prose"].read_text(encoding="utf-8").splitlines()
    kw = dict(num_merges=100)
    if entry == "iter":
        run = lambda out, **k: m.train_to_hf_iter(iter(lines), str(out), **kw, **k)
    else:
        pa = pytest.importorskip("pyarrow")
        import pyarrow.parquet as pq
        f = tmp_path / "c.parquet"
        pq.write_table(pa.table({"text": lines}), f)
        run = lambda out, **k: m.train_to_hf_parquet(str(f), str(out), **kw, **k)
    run(tmp_path / "single")
    run(tmp_path / "multi", multi_process=True, num_workers=2)
    assert read_vocab(tmp_path / "multi") == read_vocab(tmp_path / "single")


def test_workers_run_in_the_callers_environment(tmp_path, corpora):
    # The suite runs in a virtual environment whose base interpreter cannot
    # import the module: workers started from it would fail.
    if sys.prefix == sys.base_prefix:
        pytest.skip("not in a virtual environment")
    base = pathlib.Path(sys.base_prefix) / "bin" / "python3"
    probe = subprocess.run([str(base), "-c", "import vantri_tokenizer_native"],
                           capture_output=True, env={"PATH": os.environ.get("PATH", "")})
    assert probe.returncode != 0
    assert train(corpora["prose"], tmp_path / "o", num_merges=20, multi_process=True,
                 num_workers=2)


def test_single_entry_corpus_and_more_workers_than_entries(tmp_path):
    corpus = tmp_path / "c.txt"
    corpus.write_text("ab ab ab ab\n", encoding="utf-8")
    want = train(corpus, tmp_path / "single", num_merges=10)
    assert train(corpus, tmp_path / "multi", num_merges=10, multi_process=True, num_workers=8) == want


# --- failures ---------------------------------------------------------------------

@pytest.mark.parametrize("how", ["kill-worker", "sigint", "sigint-to-stopped-workers"])
def test_failure_leaves_nothing_behind(tmp_path, how):
    log = tmp_path / "train.log"
    env = {"LOG_LEVEL": "info", "LOG_FILE": str(log), "TMPDIR": str(tmp_path / "spill")}
    with TrainingChild(tmp_path, SAMPLE_EN, tmp_path / "o", env=env, aim_token_num=50000,
                       num_merges=50000, multi_process=True, num_workers=2) as child:
        # The log tells when training has started: before it, the corpus
        # build's short-lived workers come and go.
        child.wait_until(lambda: log.exists() and "[train_mp] start" in log.read_text(errors="replace")
                         and len(child.workers()) >= 2)  # both workers started
        time.sleep(1.5)  # into the merge steps
        workers = child.workers()
        if how == "kill-worker":
            os.kill(workers[0], signal.SIGKILL)
        else:
            if how == "sigint-to-stopped-workers":  # a debugger, a frozen cgroup
                for w in workers:
                    os.kill(w, signal.SIGSTOP)
                time.sleep(0.5)
            child.interrupt()
        line = child.line(10)
        child.finish(30)
        # checked before the harness kills what is left
        assert not any(pathlib.Path(f"/proc/{w}").exists() for w in workers), line  # ended and reaped
    if how == "kill-worker":
        message, *notes = line.split(" | ")
        assert message.startswith("ValueError: [ipc:worker:") and "failed" in message, line
        assert notes == [f"worker 0 ({sys.executable}) was ended by signal 9 (Killed)"], line
    else:
        assert line == "KeyboardInterrupt"
    assert list((tmp_path / "spill").iterdir()) == []
    assert not (tmp_path / "o").exists()
    # the surviving worker ends without a word: the caller's error says it all
    assert "Traceback" not in child.stderr()


def test_concurrent_trainings_do_not_disturb_each_other(tmp_path, corpora):
    # Each call keeps MP_PY_WORKER set while it runs and restores it after;
    # a call's workers never depend on it, so one call's end cannot turn the
    # other's workers into something else.
    before = c_getenv("MP_PY_WORKER")
    want = train(corpora["prose"], tmp_path / "want", num_merges=60)
    lines = corpora["prose"].read_text(encoding="utf-8").splitlines()
    errors, got = [], []

    def run(name, mp):
        for k in range(3):
            out = tmp_path / f"{name}{k}"
            try:
                m.train_to_hf_iter(iter(lines), str(out), num_merges=60, chunk_size=50,
                                   multi_process=mp, num_workers=2)
                got.append(read_vocab(out))
            except Exception as e:
                errors.append(repr(e))

    threads = [threading.Thread(target=run, args=("threads", False)),
               threading.Thread(target=run, args=("mp", True)),
               threading.Thread(target=run, args=("mp-again", True))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=600)
    assert errors == [] and len(got) == 9
    assert all(v == want for v in got)
    # interleaved calls leave the variable as it was before the first
    assert c_getenv("MP_PY_WORKER") == before


def test_worker_count_is_bounded(tmp_path, corpora):
    # A slip such as 10**6 is not an error, but starts at most 4 workers per CPU.
    r = run_python(
        "import vantri_tokenizer_native as m\n"
        f"m.train_to_hf({str(corpora['prose'])!r}, {str(tmp_path / 'o')!r}, num_merges=20,"
        " multi_process=True, num_workers=10**6)\n",
        env_extra={"LOG_LEVEL": "info", "TMPDIR": str(tmp_path)})
    assert r.returncode == 0, r.stderr
    cap = re.search(r"\[init\] num_workers=1000000 is more than 4 per available CPU \((\d+)\): "
                    r"using (\d+)", r.stderr)
    assert cap and int(cap.group(2)) == 4 * int(cap.group(1)), r.stderr
    assert f"workers={cap.group(2)} " in r.stderr  # the training pool's start line
    assert read_vocab(tmp_path / "o") == train(corpora["prose"], tmp_path / "t", num_merges=20)
