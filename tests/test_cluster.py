"""Training on a Dask cluster: the same vocabulary as the threaded trainer
from every entry, and failures (a lost worker, a worker without the module,
Ctrl-C) that end the call clearly and leave the cluster usable."""
import os
import signal
import threading
import time

import pytest

distributed = pytest.importorskip("distributed")

import vantri_tokenizer_native as m
from conftest import SAMPLE_EN, TrainingChild, read_vocab

MP_VARS = ("MP_SPILL_DIFF", "MP_FORCE_INCREMENTAL", "MP_FULL_RECOMPUTE", "MP_NO_INCREMENTAL",
           "MP_NO_DIFF", "MP_LOW_MEM", "FINAL_REBUILD_GLOBAL_STATS", "CLUSTER_ACTOR_CALLS")
# How the loop's frames travel: direct connections (the default), or Dask
# actor calls through the frame binding.
TRANSPORTS = {"streams": {}, "actor-calls": {"CLUSTER_ACTOR_CALLS": "1"}}


def local_cluster():
    return distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                    host="127.0.0.1", dashboard_address="127.0.0.1:0",
                                    worker_dashboard_address="127.0.0.1:0")


@pytest.fixture(scope="module")
def cluster():
    with local_cluster() as c:
        yield c


@pytest.fixture(scope="module")
def client(cluster):
    with distributed.Client(cluster, set_as_default=False) as c:
        yield c


@pytest.fixture(autouse=True)
def _no_switches(monkeypatch):
    for k in MP_VARS:
        monkeypatch.delenv(k, raising=False)


def actors_held(client):
    """Actors on every worker now."""
    return sum(client.run(lambda dask_worker: len(dask_worker.state.actors)).values())


def wait_for(condition, within=30.0):
    deadline = time.monotonic() + within
    while not condition():
        assert time.monotonic() < deadline
        time.sleep(0.1)


@pytest.fixture(scope="module")
def corpora(tmp_path_factory):
    lines = SAMPLE_EN.read_text(encoding="utf-8").splitlines()
    d = tmp_path_factory.mktemp("corpora")
    out = {}
    out["prose"] = d / "prose.txt"
    out["prose"].write_text("\n".join(lines[200:700]) + "\n", encoding="utf-8")
    # repeated lines across chunks (and so across workers), blank lines
    out["repeats"] = d / "repeats.txt"
    out["repeats"].write_text(
        "\n".join(lines[:60] * 3 + ["ab ab ab", "", "abc abc", "  ", "a b c"] * 7) + "\n",
        encoding="utf-8")
    out["mixed"] = d / "mixed.txt"
    out["mixed"].write_text("\n".join(["naïve café — «quoted» 42%", "日本語のテキスト、句読点。",
                                       "e-mail: it's U.S. policy!"] * 5 + lines[900:1000]) + "\n",
                            encoding="utf-8")
    return out


OPTION_SETS = {
    "default": dict(num_merges=250),
    "word": dict(num_merges=250, max_token_words=1, forbid_incomplete_cross_word=True),
    "n3-heap": dict(num_merges=250, n_max=3, use_heap=True),
    "rules": dict(num_merges=200, forbid_punct_tokens=True, forbid_punct_word_mix=True,
                  max_token_chars=8, cross_word_start_vocab=300),
    "aim": dict(aim_token_num=400, num_merges=10000),
}


def threads(corpus, out, **kw):
    m.train_to_hf(str(corpus), str(out), **kw)
    return (out / "vocab.json").read_bytes()


@pytest.mark.timeout(300)
@pytest.mark.parametrize("options", list(OPTION_SETS))
@pytest.mark.parametrize("name", ["prose", "repeats", "mixed"])
def test_file_entry_same_vocab_as_threads(tmp_path, client, corpora, name, options):
    kw = OPTION_SETS[options]
    single = threads(corpora[name], tmp_path / "single", **kw)
    m.train_to_hf(str(corpora[name]), str(tmp_path / "cluster"), cluster=client, **kw)
    assert (tmp_path / "cluster" / "vocab.json").read_bytes() == single
    assert len(read_vocab(tmp_path / "single")) > 200  # something was learned
    wait_for(lambda: actors_held(client) == 0)  # released after the call


@pytest.mark.timeout(300)
@pytest.mark.parametrize("options", ["default", "word", "aim"])
def test_actor_calls_carry_the_same_frames(tmp_path, client, corpora, monkeypatch, options):
    monkeypatch.setenv("CLUSTER_ACTOR_CALLS", "1")
    kw = OPTION_SETS[options]
    single = threads(corpora["repeats"], tmp_path / "single", **kw)
    m.train_to_hf(str(corpora["repeats"]), str(tmp_path / "cluster"), cluster=client, **kw)
    assert (tmp_path / "cluster" / "vocab.json").read_bytes() == single


@pytest.mark.timeout(300)
@pytest.mark.parametrize("chunk_size", [1, 7, 4096])
def test_iterator_entry_in_chunks(tmp_path, client, corpora, chunk_size):
    kw = OPTION_SETS["default"]
    single = threads(corpora["repeats"], tmp_path / "single", **kw)
    with open(corpora["repeats"], encoding="utf-8") as f:
        texts = f.read().splitlines()
    pulled = []

    def gen():
        for t in texts:
            pulled.append(t)
            yield t

    m.train_to_hf_iter(gen(), str(tmp_path / "cluster"), cluster=client, chunk_size=chunk_size,
                       **kw)
    assert (tmp_path / "cluster" / "vocab.json").read_bytes() == single
    assert len(pulled) == len(texts)


@pytest.mark.timeout(300)
def test_iterator_max_docs_and_num_workers(tmp_path, client, corpora):
    texts = corpora["prose"].read_text(encoding="utf-8").splitlines()
    kw = dict(num_merges=150, max_docs=120, chunk_size=50)
    m.train_to_hf_iter(iter(texts), str(tmp_path / "single"), **kw)
    # one worker of two
    m.train_to_hf_iter(iter(texts), str(tmp_path / "cluster"), cluster=client, num_workers=1,
                       **kw)
    assert read_vocab(tmp_path / "cluster") == read_vocab(tmp_path / "single")


@pytest.mark.timeout(300)
@pytest.mark.parametrize("options", ["default", "word"])
def test_parquet_directory_read_by_the_workers(tmp_path, client, options):
    pq = pytest.importorskip("pyarrow.parquet")
    import pyarrow as pa
    lines = SAMPLE_EN.read_text(encoding="utf-8").splitlines()[:3000]
    d = tmp_path / "pq"
    (d / "sub").mkdir(parents=True)
    # three files, one in a subdirectory, one with missing texts
    pq.write_table(pa.table({"text": lines[:1000]}), d / "a.parquet")
    pq.write_table(pa.table({"text": lines[1000:2000] + [None, ""]}), d / "b.parquet")
    pq.write_table(pa.table({"text": lines[2000:]}), d / "sub" / "c.parquet")
    kw = OPTION_SETS[options]
    m.train_to_hf_parquet(str(d), str(tmp_path / "single"), **kw)
    m.train_to_hf_parquet(str(d), str(tmp_path / "cluster"), cluster=client, **kw)
    assert ((tmp_path / "cluster" / "vocab.json").read_bytes()
            == (tmp_path / "single" / "vocab.json").read_bytes())
    # the files of the directory itself only
    m.train_to_hf_parquet(str(d), str(tmp_path / "single_flat"), recursive=False, **kw)
    m.train_to_hf_parquet(str(d), str(tmp_path / "cluster_flat"), recursive=False, cluster=client,
                          **kw)
    assert read_vocab(tmp_path / "cluster_flat") == read_vocab(tmp_path / "single_flat")
    assert read_vocab(tmp_path / "cluster_flat") != read_vocab(tmp_path / "cluster")


@pytest.mark.timeout(300)
def test_failing_iterator_releases_the_actors(tmp_path, client, corpora):
    texts = corpora["prose"].read_text(encoding="utf-8").splitlines()

    def gen():
        yield from texts[:300]
        raise OSError("disk gone")

    out = tmp_path / "out"
    with pytest.raises(ValueError, match="OSError: disk gone"):
        m.train_to_hf_iter(gen(), str(out), cluster=client, chunk_size=100, num_merges=50)
    assert not out.exists()
    wait_for(lambda: actors_held(client) == 0)


@pytest.mark.timeout(300)
def test_scheduler_address(tmp_path, cluster, client, corpora):
    kw = OPTION_SETS["default"]
    single = threads(corpora["mixed"], tmp_path / "single", **kw)
    m.train_to_hf(str(corpora["mixed"]), str(tmp_path / "cluster"),
                  cluster=cluster.scheduler_address, **kw)
    assert (tmp_path / "cluster" / "vocab.json").read_bytes() == single


@pytest.mark.timeout(120)
@pytest.mark.parametrize("env, kw, message", [
    ({"MP_SPILL_DIFF": "1"}, {}, "MP_SPILL_DIFF"),
    ({"MP_NO_DIFF": "1"}, {}, "MP_NO_DIFF"),
    ({}, {"n_min": 3}, "n_min=2"),
    ({"FINAL_REBUILD_GLOBAL_STATS": "1"}, {}, "FINAL_REBUILD_GLOBAL_STATS"),
    ({}, {"keep_whitespace": True}, "keep_whitespace"),
])
def test_refused_switches(tmp_path, client, corpora, monkeypatch, env, kw, message):
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    out = tmp_path / "out"
    with pytest.raises(ValueError, match=message):
        m.train_to_hf(str(corpora["prose"]), str(out), cluster=client, num_merges=20, **kw)
    assert not out.exists()
    wait_for(lambda: actors_held(client) == 0)


@pytest.mark.timeout(300)
@pytest.mark.parametrize("extra", [
    {"byte_fallback": True},
    {"generalise": True},
    {"generalise": True, "byte_fallback": True, "aim_token_num": 600, "num_merges": 10000},
])
def test_text_options_equal_threads(tmp_path, client, corpora, extra):
    # Characters seen 1, 4 and 5 times, spread over the workers: with
    # generalise the first two stay out of the vocabulary, counted in sum.
    corpus = tmp_path / "rare.txt"
    lines = corpora["mixed"].read_text(encoding="utf-8").splitlines()
    rare = ["the ж letter"] + ["the ю letter"] * 4 + ["the щ letter"] * 5
    corpus.write_text("\n".join(lines[:50] + rare + lines[50:]) + "\n", encoding="utf-8")
    kw = dict(OPTION_SETS["default"], **extra)
    single = threads(corpus, tmp_path / "single", **kw)
    m.train_to_hf(str(corpus), str(tmp_path / "cluster"), cluster=client, **kw)
    assert (tmp_path / "cluster" / "vocab.json").read_bytes() == single
    vocab = read_vocab(tmp_path / "single")
    assert "щ" in vocab
    assert ("ж" in vocab, "ю" in vocab) == ((False, False) if extra.get("generalise") else (True, True))


@pytest.mark.timeout(120)
@pytest.mark.parametrize("value, error", [(42, TypeError), (object(), TypeError)])
def test_cluster_argument_kind(tmp_path, corpora, value, error):
    with pytest.raises(error, match="cluster must be"):
        m.train_to_hf(str(corpora["prose"]), str(tmp_path / "out"), cluster=value)


@pytest.mark.timeout(120)
def test_parquet_max_docs_refused(tmp_path, client):
    pq = pytest.importorskip("pyarrow.parquet")
    import pyarrow as pa
    pq.write_table(pa.table({"text": ["a b", "c d"]}), tmp_path / "a.parquet")
    with pytest.raises(ValueError, match="max_docs"):
        m.train_to_hf_parquet(str(tmp_path / "a.parquet"), str(tmp_path / "out"), max_docs=1,
                              cluster=client)


@pytest.mark.timeout(180)
def test_worker_without_the_module(tmp_path, client, corpora):
    # One worker cannot import the module, as when its environment lacks it.
    target = sorted(client.scheduler_info()["workers"])[1]

    def hide():
        import sys
        sys.modules["_vt_saved"] = sys.modules.get("vantri_tokenizer_native")
        sys.modules["vantri_tokenizer_native"] = None

    def unhide():
        import sys
        saved = sys.modules.pop("_vt_saved", None)
        if saved is None:
            sys.modules.pop("vantri_tokenizer_native", None)
        else:
            sys.modules["vantri_tokenizer_native"] = saved

    client.run(hide, workers=[target])
    try:
        out = tmp_path / "out"
        with pytest.raises(ValueError) as e:
            m.train_to_hf(str(corpora["prose"]), str(out), cluster=client, num_merges=20)
        assert target in str(e.value)
        assert "cannot import vantri_tokenizer_native" in str(e.value)
        assert not out.exists()
        assert actors_held(client) == 0  # refused before any actor started
    finally:
        client.run(unhide, workers=[target])
    # the cluster is usable again
    m.train_to_hf(str(corpora["prose"]), str(tmp_path / "again"), cluster=client, num_merges=20)
    assert (tmp_path / "again" / "vocab.json").exists()


@pytest.mark.timeout(300)
@pytest.mark.parametrize("transport", list(TRANSPORTS))
def test_killed_worker_ends_the_call(tmp_path, monkeypatch, transport):
    for k, v in TRANSPORTS[transport].items():
        monkeypatch.setenv(k, v)
    with local_cluster() as cl, distributed.Client(cl, set_as_default=False) as client:
        pids = client.run(os.getpid)
        victim = sorted(pids)[0]
        killed = threading.Event()

        def kill_once_training():
            # The actors exist and the steps run: kill one worker's process.
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline:
                try:
                    if actors_held(client) == 2:
                        time.sleep(1.0)
                        os.kill(pids[victim], signal.SIGKILL)
                        killed.set()
                        return
                except Exception:
                    pass
                time.sleep(0.1)

        killer = threading.Thread(target=kill_once_training, daemon=True)
        killer.start()
        out = tmp_path / "out"
        t0 = time.monotonic()
        with pytest.raises(ValueError) as e:
            m.train_to_hf(str(SAMPLE_EN), str(out), cluster=client, aim_token_num=50000,
                          num_merges=50000)
        killer.join(10)
        assert killed.is_set()
        assert victim in str(e.value) and "lost" in str(e.value), str(e.value)
        assert time.monotonic() - t0 < 240
        assert not out.exists()
        # The nanny restarts the worker; the cluster trains again.
        client.wait_for_workers(2, timeout=60)
        wait_for(lambda: actors_held(client) == 0)
        lines = SAMPLE_EN.read_text(encoding="utf-8").splitlines()[:400]
        small = tmp_path / "small.txt"
        small.write_text("\n".join(lines) + "\n", encoding="utf-8")
        single = threads(small, tmp_path / "single", num_merges=100)
        m.train_to_hf(str(small), str(tmp_path / "again"), cluster=client, num_merges=100)
        assert (tmp_path / "again" / "vocab.json").read_bytes() == single


@pytest.mark.timeout(300)
def test_ctrl_c_stops_the_call_and_releases_the_actors(tmp_path, cluster, client):
    out = tmp_path / "out"
    with TrainingChild(tmp_path, SAMPLE_EN, out, cluster=cluster.scheduler_address,
                       aim_token_num=50000, num_merges=50000) as child:
        wait_for(lambda: actors_held(client) == 2, within=120)
        time.sleep(1.0)
        child.interrupt()
        outcome = child.line(60)
        stopped_after = child.since_interrupt()
        out_exists, _ = child.after_the_call()
        child.finish(60)
    assert outcome == "KeyboardInterrupt", child.stderr()
    assert stopped_after < 30
    assert not out_exists
    wait_for(lambda: actors_held(client) == 0)
