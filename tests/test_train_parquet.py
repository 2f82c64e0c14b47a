"""train_to_hf_parquet: the source, the pyarrow calls, reading batches, and the shared tail."""
import os
import sys
import tempfile

import pyarrow as pa
import pyarrow.dataset as ds
import pyarrow.parquet as pq
import pytest

import vantri_tokenizer_native as m
from conftest import c_getenv, read_vocab


def write_parquet(path, values, column="text", row_group_size=None, type=None):
    path = os.fsencode(path)  # bytes: names need not be UTF-8
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        pq.write_table(pa.table({column: pa.array(values, type=type)}), f,
                       row_group_size=row_group_size)
    return os.fsdecode(path)


class Spy:
    """Wraps pyarrow.dataset.dataset: records what the entry passes and how
    many batches it takes, and delegates to the real pyarrow."""

    def __init__(self, fail_after=None):
        self.sources = []
        self.scanner_calls = []
        self.batches_taken = 0
        self.worker_values = []
        self.fail_after = fail_after

    def dataset(self, source, **kw):
        self.sources.append((source, kw))
        return SpyDataset(self, REAL_DATASET(source, **kw))


class SpyDataset:
    def __init__(self, spy, real):
        self.spy, self.real = spy, real

    def scanner(self, *args, **kw):
        self.spy.scanner_calls.append((args, kw))
        return SpyScanner(self.spy, self.real.scanner(*args, **kw))


class SpyScanner:
    def __init__(self, spy, real):
        self.spy, self.real = spy, real

    def to_batches(self):
        for batch in self.real.to_batches():
            if self.spy.fail_after is not None and self.spy.batches_taken == self.spy.fail_after:
                raise OSError("disk vanished")
            self.spy.batches_taken += 1
            self.spy.worker_values.append(c_getenv("MP_PY_WORKER"))
            yield batch


REAL_DATASET = ds.dataset


@pytest.fixture
def spy(monkeypatch):
    s = Spy()
    monkeypatch.setattr(ds, "dataset", s.dataset)
    return s


# --- the same vocabulary as the file entry ------------------------------------------

@pytest.fixture(scope="module")
def sample(tmp_path_factory, sample_en_path):
    lines = sample_en_path.read_text(encoding="utf-8").splitlines()[:1200]
    lines[10:10] = ["", "   ", "  padded  line  "]
    d = tmp_path_factory.mktemp("file")
    (d / "c.txt").write_text("\n".join(lines) + "\n", encoding="utf-8")
    m.train_to_hf(str(d / "c.txt"), str(d / "o"), num_merges=300, aim_token_num=0)
    return lines, (d / "o" / "vocab.json").read_bytes()


def layout_single(root, rows):
    write_parquet(root / "one.parquet", rows, row_group_size=100)
    return root / "one.parquet", True


def layout_nested(root, rows):
    # pyarrow finds the files of subdirectories itself with recursive=True
    write_parquet(root / "d" / "a.parquet", rows[:500])
    write_parquet(root / "d" / "sub" / "b.parquet", rows[500:])
    return root / "d", True


def layout_flat(root, rows):
    write_parquet(root / "d" / "a.parquet", rows[:300])
    write_parquet(root / "d" / "b.PARQUET", rows[300:])
    return root / "d", False


@pytest.mark.parametrize("layout", [layout_single, layout_nested, layout_flat],
                         ids=["one-file", "directory-recursive", "directory-flat"])
def test_same_vocab_json_as_the_file_entry(tmp_path, sample, layout):
    lines, file_vocab = sample
    rows = []
    for i, line in enumerate(lines):  # None rows are skipped like blank ones
        rows.append(line)
        if i % 97 == 0:
            rows.append(None)
    path, recursive = layout(tmp_path, rows)
    m.train_to_hf_parquet(str(path), str(tmp_path / "o"), recursive=recursive, batch_size=64,
                          chunk_size=37, num_merges=300, aim_token_num=0)
    assert (tmp_path / "o" / "vocab.json").read_bytes() == file_vocab


# --- choosing the source --------------------------------------------------------------

def build_listing_dir(root, entries):
    """entries: name -> 'parquet' | 'text' | 'dir' | 'link-file' | 'link-dir' | 'dangling'."""
    d = os.path.join(os.fsencode(root), b"d")
    os.makedirs(d)
    outside = os.path.join(os.fsencode(root), b"outside.parquet")
    write_parquet(outside, ["linked text"])
    for name, kind in entries.items():
        p = os.path.join(d, os.fsencode(name) if isinstance(name, str) else name)
        if kind == "parquet":
            write_parquet(p, ["some text"])
        elif kind == "text":
            with open(p, "w") as f:
                f.write("not parquet")
        elif kind == "dir":
            os.makedirs(p)
            write_parquet(os.path.join(p, b"inner.parquet"), ["inner text"])
        elif kind == "link-file":
            os.symlink(outside, p)
        elif kind == "link-dir":
            os.makedirs(os.path.join(os.fsencode(root), b"elsewhere"), exist_ok=True)
            os.symlink(os.path.join(os.fsencode(root), b"elsewhere"), p)
        elif kind == "dangling":
            os.symlink(os.path.join(os.fsencode(root), b"missing"), p)
    return d


# (directory entries, names the source list must hold; None: the run fails with
# "no .parquet files found (recursive=false)")
LISTINGS = {
    "extension-any-case": ({"a.parquet": "parquet", "b.PARQUET": "parquet", "c.PaRqUeT": "parquet"},
                           ["a.parquet", "b.PARQUET", "c.PaRqUeT"]),
    "dot-file-and-others-skipped": ({"a.parquet": "parquet", ".parquet": "parquet",
                                     "c.txt": "parquet", "e.parquet.bak": "parquet",
                                     "f.txt": "text", "d.parquet": "dir"}, ["a.parquet"]),
    "double-dot-name": ({"..parquet": "parquet"}, ["..parquet"]),
    "links-followed": ({"link.parquet": "link-file", "ldir.parquet": "link-dir",
                        "dangling.parquet": "dangling"}, ["link.parquet"]),
    "only-a-subdirectory": ({"d.parquet": "dir", "x.txt": "text"}, None),
    "empty": ({}, None),
}


@pytest.mark.parametrize("name", sorted(LISTINGS))
@pytest.mark.parametrize("trailing_slash", [False, True], ids=["", "slash"])
def test_flat_listing(tmp_path, spy, name, trailing_slash):
    entries, kept = LISTINGS[name]
    d = os.fsdecode(build_listing_dir(tmp_path, entries)) + ("/" if trailing_slash else "")
    if kept is None:
        with pytest.raises(ValueError) as info:
            m.train_to_hf_parquet(d, str(tmp_path / "o"), recursive=False)
        assert str(info.value) == "no .parquet files found (recursive=false)"
        assert spy.sources == []
        return
    m.train_to_hf_parquet(d, str(tmp_path / "o"), recursive=False, num_merges=2)
    [(source, kw)] = spy.sources
    assert kw == {"format": "parquet"}
    assert type(source) is list
    base = d.rstrip("/")
    assert sorted(source) == sorted(base + "/" + k for k in kept)


def test_non_utf8_names_are_replaced(tmp_path, spy):
    d = build_listing_dir(tmp_path, {b"\xffz.parquet": "parquet", b"ok\xc3.parquet": "parquet"})
    with pytest.raises(FileNotFoundError):  # the replaced names do not exist
        m.train_to_hf_parquet(os.fsdecode(d), str(tmp_path / "o"), recursive=False)
    [(source, _)] = spy.sources
    base = os.fsdecode(d)
    assert sorted(source) == sorted([base + "/\ufffdz.parquet", base + "/ok\ufffd.parquet"])


@pytest.mark.parametrize("recursive", [False, True])
def test_a_file_or_recursive_directory_is_passed_as_the_path(tmp_path, spy, recursive):
    f = (write_parquet(tmp_path / "d" / "a.parquet", ["ab ab"]))
    write_parquet(tmp_path / "d" / "sub" / "b.parquet", ["cd cd"])
    m.train_to_hf_parquet(f, str(tmp_path / "o1"), recursive=recursive, num_merges=0)
    m.train_to_hf_parquet(str(tmp_path / "d"), str(tmp_path / "o2"), recursive=True,
                          num_merges=0)
    assert [s for s, _ in spy.sources] == [f, str(tmp_path / "d")]
    assert "c" in read_vocab(tmp_path / "o2")  # found in the subdirectory by pyarrow


def test_directory_link_is_listed_through(tmp_path, spy):
    write_parquet(tmp_path / "real" / "a.parquet", ["ab"])
    os.symlink(tmp_path / "real", tmp_path / "link")
    m.train_to_hf_parquet(str(tmp_path / "link"), str(tmp_path / "o"), recursive=False,
                          num_merges=0)
    assert spy.sources[0][0] == [str(tmp_path / "link" / "a.parquet")]


def test_unreadable_directory(tmp_path):
    # Root reads every directory: drop the effective uid for the call. The
    # directory lives in a traversable place so that only opening it fails.
    top = tempfile.mkdtemp()
    try:
        os.chmod(top, 0o755)
        locked = os.path.join(top, "locked")
        os.mkdir(locked, 0o000)
        os.chmod(locked, 0o000)
        as_root = os.geteuid() == 0
        if as_root:
            os.seteuid(65534)
        try:
            with pytest.raises(ValueError) as info:
                m.train_to_hf_parquet(locked, str(tmp_path / "o"), recursive=False)
        finally:
            if as_root:
                os.seteuid(0)
        assert str(info.value) == "read_dir failed: " + os.strerror(13) + " (os error 13)"
    finally:
        os.chmod(os.path.join(top, "locked"), 0o755)
        os.rmdir(os.path.join(top, "locked"))
        os.rmdir(top)


# --- the pyarrow calls ------------------------------------------------------------------

def test_scanner_arguments(tmp_path, spy):
    f = write_parquet(tmp_path / "a.parquet", ["ab ab"], column="body")
    for batch_size in (0, 1, 7):
        m.train_to_hf_parquet(f, str(tmp_path / "o"), text_column="body", batch_size=batch_size,
                              num_merges=0)
    assert spy.scanner_calls == [
        ((), {"columns": ["body"], "batch_size": bs, "use_threads": True}) for bs in (1, 1, 7)]


def test_missing_pyarrow(tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "pyarrow.dataset", None)  # makes the import fail
    for kw in ({}, {"n_min": 1}):
        with pytest.raises(ValueError) as info:
            m.train_to_hf_parquet(str(tmp_path / "missing"), str(tmp_path / "o"), **kw)
        assert str(info.value) == "pyarrow is required for parquet: pip install pyarrow"


def test_interrupt_while_importing_pyarrow_reaches_the_caller(tmp_path, monkeypatch):
    class Interrupting:
        def find_spec(self, name, path=None, target=None):
            if name == "pyarrow.dataset":
                raise KeyboardInterrupt
            return None

    monkeypatch.delitem(sys.modules, "pyarrow.dataset", raising=False)
    monkeypatch.setattr(sys, "meta_path", [Interrupting(), *sys.meta_path])
    with pytest.raises(KeyboardInterrupt):
        m.train_to_hf_parquet(str(tmp_path / "missing"), str(tmp_path / "o"))


def opening_error(kind, tmp_path):
    """A source that pyarrow refuses, the column to ask for, and pyarrow's own exception."""
    if kind == "missing-path":
        path, column = str(tmp_path / "nope.parquet"), "text"
    elif kind == "missing-column":
        path, column = write_parquet(tmp_path / "a.parquet", ["x"]), "body"
    else:
        path, column = str(tmp_path / "junk.parquet"), "text"
        (tmp_path / "junk.parquet").write_bytes(b"this is not parquet")
    with pytest.raises(Exception) as ref:
        for _ in REAL_DATASET(path, format="parquet").scanner(columns=[column]).to_batches():
            pass
    return path, column, ref.value


@pytest.mark.parametrize("kind", ["missing-path", "missing-column", "not-parquet"])
def test_pyarrow_errors_pass_through_unchanged(tmp_path, kind):
    path, column, want = opening_error(kind, tmp_path)
    # even with an invalid n_min: the checks come after the source was opened
    with pytest.raises(Exception) as info:
        m.train_to_hf_parquet(path, str(tmp_path / "o"), text_column=column, n_min=1)
    assert type(info.value) is type(want)
    assert str(info.value) == str(want)


@pytest.mark.parametrize("kw,msg", [
    ({"n_min": 1}, "n_min must be >= 2"),
    ({"n_min": 3, "n_max": 2}, "n_max must be >= n_min"),
    ({"chunk_size": 0}, "chunk_size must be >= 1"),
])
def test_validation_after_opening(tmp_path, spy, worker_var, kw, msg):
    os.environb[b"MP_PY_WORKER"] = b"before"
    f = write_parquet(tmp_path / "a.parquet", ["ab"])
    with pytest.raises(ValueError) as info:
        m.train_to_hf_parquet(f, str(tmp_path / "o"), **kw)
    assert str(info.value) == msg
    assert len(spy.scanner_calls) == 1 and spy.batches_taken == 0
    assert c_getenv("MP_PY_WORKER") == b"before"


# --- reading the batches --------------------------------------------------------------

@pytest.mark.parametrize("values,type_,want", [
    ([None, None, None], pa.string(), "no training texts read from parquet"),
    (["", None, "  \t", "\u3000"], pa.string(), "no training texts read from parquet"),
    ([1, 2, 3], pa.int64(), "TypeError: ..."),
    ([b"ab"], pa.binary(), "TypeError: ..."),
], ids=["all-none", "blank-and-none", "integers", "binary"])
def test_column_values(tmp_path, values, type_, want):
    f = write_parquet(tmp_path / "a.parquet", values, type=type_)
    with pytest.raises(ValueError) as info:
        m.train_to_hf_parquet(f, str(tmp_path / "o"))
    if want.endswith("..."):
        assert str(info.value).startswith(want[:-3])
    else:
        assert str(info.value) == want


def test_max_docs_reads_no_further_batch(tmp_path, spy):
    rows = ["", None] + [f"w{i} x" for i in range(30)]
    f = write_parquet(tmp_path / "a.parquet", rows)
    m.train_to_hf_parquet(f, str(tmp_path / "o"), max_docs=10, batch_size=16, chunk_size=3,
                          num_merges=40, aim_token_num=0)
    assert spy.batches_taken == 1
    m.train_to_hf_iter(rows[2:12], str(tmp_path / "i"), num_merges=40, aim_token_num=0)
    assert (tmp_path / "o" / "vocab.json").read_bytes() == (tmp_path / "i" / "vocab.json").read_bytes()


def test_a_failing_batch_is_rendered_as_text(tmp_path, monkeypatch, worker_var):
    os.environb.pop(b"MP_PY_WORKER", None)
    s = Spy(fail_after=1)
    monkeypatch.setattr(ds, "dataset", s.dataset)
    f = write_parquet(tmp_path / "a.parquet", ["ab"] * 10)
    with pytest.raises(ValueError) as info:
        m.train_to_hf_parquet(f, str(tmp_path / "o"), batch_size=4)
    assert type(info.value) is ValueError and str(info.value) == "OSError: disk vanished"
    assert c_getenv("MP_PY_WORKER") is None


@pytest.mark.parametrize("before", [None, b"x", b"\xff"], ids=["unset", "x", "not-utf8"])
@pytest.mark.parametrize("multi", [False, True], ids=["single", "multi-process"])
def test_mp_py_worker_during_and_after(tmp_path, spy, worker_var, before, multi):
    worker_var(before)
    f = write_parquet(tmp_path / "a.parquet", ["ab ab"] * 5)
    m.train_to_hf_parquet(f, str(tmp_path / "o"), num_merges=2, multi_process=multi)
    assert spy.worker_values == [b"1" if multi else None]
    assert c_getenv("MP_PY_WORKER") == (b"x" if before == b"x" else None)
