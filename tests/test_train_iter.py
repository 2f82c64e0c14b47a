"""train_to_hf_iter: texts pulled in chunks from any iterable, counted, trained, exported."""
import itertools
import os
import re
import sys
import threading
import time

import pytest

import vantri_tokenizer_native as m
from conftest import END, SPECIALS, c_getenv, read_vocab, run_python


class Pulls:
    """An iterable that records how many items were taken and what MP_PY_WORKER was then."""

    def __init__(self, items, limit=None):
        self.items = items
        self.limit = limit  # a guard for endless sources: fail instead of hanging
        self.started = False
        self.taken = 0
        self.worker_values = []

    def __iter__(self):
        self.started = True
        for item in self.items:
            if self.taken == self.limit:
                raise RuntimeError("pulled too far")
            self.taken += 1
            self.worker_values.append(c_getenv("MP_PY_WORKER"))
            yield item


@pytest.fixture(scope="module")
def sample_lines(sample_en_path):
    lines = sample_en_path.read_text(encoding="utf-8").splitlines()[:1200]
    # blank and padded texts must be handled exactly as the file entry does
    lines[10:10] = ["", "   ", "\u3000", "  padded  line  "]
    return lines


@pytest.fixture(scope="module")
def file_vocab(tmp_path_factory, sample_lines):
    d = tmp_path_factory.mktemp("file")
    (d / "c.txt").write_text("\n".join(sample_lines) + "\n", encoding="utf-8")
    m.train_to_hf(str(d / "c.txt"), str(d / "o"), num_merges=300, aim_token_num=0)
    return (d / "o" / "vocab.json").read_bytes()


@pytest.mark.parametrize("make,kw", [
    (list, {}),
    (iter, {"chunk_size": 1}),
    (lambda xs: (x for x in xs), {"chunk_size": 7, "num_workers": 1}),
    (tuple, {"chunk_size": 500, "num_workers": 3}),
], ids=["list-default-chunks", "iterator-chunk-1", "generator-chunk-7-one-thread",
        "tuple-chunk-500-three-threads"])
def test_same_vocab_json_as_the_file_entry(tmp_path, sample_lines, file_vocab, make, kw):
    m.train_to_hf_iter(make(sample_lines), str(tmp_path / "o"), num_merges=300, aim_token_num=0,
                       **kw)
    assert (tmp_path / "o" / "vocab.json").read_bytes() == file_vocab


def test_a_str_is_iterated_by_character(tmp_path):
    m.train_to_hf_iter("ab ba\tab", str(tmp_path / "o"), num_merges=5, aim_token_num=0)
    (tmp_path / "c.txt").write_text("a\nb\nb\na\na\nb\n", encoding="utf-8")
    m.train_to_hf(str(tmp_path / "c.txt"), str(tmp_path / "f"), num_merges=5, aim_token_num=0)
    assert (tmp_path / "o" / "vocab.json").read_bytes() == (tmp_path / "f" / "vocab.json").read_bytes()


def test_total_chars_counts_untrimmed_kept_texts(tmp_path):
    log = tmp_path / "log.txt"
    code = ("import vantri_tokenizer_native as m; "
            f"m.train_to_hf_iter([' ab ', '   ', 'c'], {str(tmp_path / 'o')!r}, num_merges=0)")
    r = run_python(code, {"LOG_FILE": str(log)})
    assert r.returncode == 0, r.stderr
    # tokens a, b, Ġ, c, Ġ over 5 characters: " ab " and "c"; the blank text counts nothing
    assert re.search(r"\[tpc\] total_tokens=5 total_chars=5 tpc=1\.000000 tok/char", log.read_text())


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")


class Outer:
    class Inner(Exception):
        pass


def boom_after_one():
    yield "a b"
    raise RuntimeError("boom")


def raises(exc):
    yield "a b"
    raise exc


# (texts, the whole message, or a prefix ending in "...")
READ_ERRORS = {
    "iterator-raises": (boom_after_one, "RuntimeError: boom"),
    "qualname-of-nested-class": (lambda: raises(Outer.Inner("deep")), "Outer.Inner: deep"),
    "str-of-exception-fails": (lambda: raises(Unprintable()), "Unprintable: <exception str() failed>"),
    "non-str-item": (lambda: ["a b", 5], "TypeError: ..."),
    "bytes-item": (lambda: [b"a b"], "TypeError: ..."),
    "lone-surrogate": (lambda: ["a", "\ud800"], "UnicodeEncodeError: ..."),
    "not-iterable": (lambda: 5, "TypeError: ..."),
    "iter-raises": (lambda: type("Bad", (), {"__iter__": lambda self: 1 / 0})(),
                    "ZeroDivisionError: division by zero"),
    "empty": (lambda: [], "no training texts (empty iterator?)"),
    "all-blank": (lambda: ["", "   ", "\n", "\u3000\u2029"], "no training texts (empty iterator?)"),
}


@pytest.mark.parametrize("name", sorted(READ_ERRORS))
def test_read_errors_become_value_error_text(tmp_path, name):
    make, want = READ_ERRORS[name]
    with pytest.raises(ValueError) as info:
        m.train_to_hf_iter(make(), str(tmp_path / "o"), num_merges=2)
    assert type(info.value) is ValueError
    if want.endswith("..."):
        assert str(info.value).startswith(want[:-3])
    else:
        assert str(info.value) == want
    assert not (tmp_path / "o").exists()


@pytest.mark.parametrize("exc", [KeyboardInterrupt(), SystemExit(3), GeneratorExit()],
                         ids=["KeyboardInterrupt", "SystemExit", "GeneratorExit"])
def test_exceptions_that_are_not_errors_pass_through_unchanged(tmp_path, exc):
    with pytest.raises(BaseException) as info:
        m.train_to_hf_iter(raises(exc), str(tmp_path / "o"), num_merges=2)
    assert info.value is exc
    assert not (tmp_path / "o").exists()


@pytest.mark.parametrize("make,cause", [
    (boom_after_one, RuntimeError),
    (lambda: ["a", "\ud800"], UnicodeEncodeError),
    (lambda: type("Bad", (), {"__iter__": lambda self: 1 / 0})(), ZeroDivisionError),
], ids=["iterator-raises", "lone-surrogate", "iter-raises"])
def test_the_original_error_is_the_cause(tmp_path, make, cause):
    with pytest.raises(ValueError) as info:
        m.train_to_hf_iter(make(), str(tmp_path / "o"), num_merges=2)
    assert type(info.value.__cause__) is cause
    assert str(info.value).startswith(cause.__name__ + ": ")


@pytest.mark.parametrize("kw,msg", [
    ({"n_min": 1}, "n_min must be >= 2"),
    ({"n_min": 4, "n_max": 3}, "n_max must be >= n_min"),
    ({"chunk_size": 0}, "chunk_size must be >= 1"),
    ({"n_min": 1, "chunk_size": 0}, "n_min must be >= 2"),
    ({"n_max": 1, "chunk_size": 0}, "n_max must be >= n_min"),
])
def test_validation_comes_before_the_iterable_is_touched(tmp_path, worker_var, kw, msg):
    os.environb[b"MP_PY_WORKER"] = b"before"
    texts = Pulls(["a b"])
    with pytest.raises(ValueError) as info:
        m.train_to_hf_iter(texts, str(tmp_path / "o"), **kw)
    assert str(info.value) == msg
    assert not texts.started
    assert c_getenv("MP_PY_WORKER") == b"before"


@pytest.mark.parametrize("chunk_size", [1, 2, 4096])
def test_max_docs_takes_exactly_that_many_kept_texts(tmp_path, chunk_size):
    # an endless source; blank texts between do not count towards max_docs
    words = (c * 2 for c in itertools.cycle("abcdefgh"))
    texts = Pulls(itertools.chain(["  ", "aa"], ["", "\t"], words), limit=1000)
    m.train_to_hf_iter(texts, str(tmp_path / "o"), max_docs=2, chunk_size=chunk_size,
                       num_merges=0)
    assert texts.taken == 5  # "  ", "aa", "", "\t", then the first generated "aa"; nothing after
    assert set(read_vocab(tmp_path / "o")) == set(SPECIALS) | {"a", END}


def test_max_docs_larger_than_the_source(tmp_path):
    texts = Pulls(["ab", "cd"])
    m.train_to_hf_iter(texts, str(tmp_path / "o"), max_docs=10, num_merges=0)
    assert texts.taken == 2
    assert set(read_vocab(tmp_path / "o")) == set(SPECIALS) | {"a", "b", "c", "d", END}


@pytest.mark.parametrize("before", [None, b"x", b"\xff"], ids=["unset", "x", "not-utf8"])
@pytest.mark.parametrize("outcome", ["success", "iterator-raises", "no-texts", "multi-process"])
def test_mp_py_worker_during_and_after(tmp_path, worker_var, before, outcome):
    worker_var(before)
    items = {"success": ["ab ab", "ab"], "no-texts": ["", " "],
             "iterator-raises": boom_after_one(), "multi-process": ["ab ab", "ab"]}[outcome]
    texts = Pulls(items)
    multi = outcome == "multi-process"
    if outcome in ("success", "multi-process"):
        m.train_to_hf_iter(texts, str(tmp_path / "o"), num_merges=2, multi_process=multi)
    else:
        with pytest.raises(ValueError):
            m.train_to_hf_iter(texts, str(tmp_path / "o"), num_merges=2)
    # "1" while the texts are read with multi_process, absent otherwise
    assert texts.worker_values and set(texts.worker_values) == {b"1" if multi else None}
    # afterwards the earlier value; one that is not UTF-8 counted as absent
    assert c_getenv("MP_PY_WORKER") == (b"x" if before == b"x" else None)


def test_other_threads_run_while_a_chunk_is_counted(tmp_path, sample_lines):
    # With a huge switch interval the interpreter never hands the GIL over on
    # its own, so the ticker can only run while the entry has released it.
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.0002)

    old = sys.getswitchinterval()
    t = threading.Thread(target=ticker)
    t.start()
    try:
        sys.setswitchinterval(30)
        time.sleep(0.01)
        before = len(ticks)
        m.train_to_hf_iter(sample_lines * 20, str(tmp_path / "o"), chunk_size=2000,
                           num_merges=0)
        during = len(ticks) - before
    finally:
        sys.setswitchinterval(old)
        stop.set()
        t.join()
    assert during > 0


@pytest.mark.parametrize("n_max", [10**12, 2**64 - 1])
def test_absurd_n_max_acts_like_the_longest_text(tmp_path, n_max):
    # the longest normalized text, "abĠabĠabĠ", has 9 characters: no longer window exists
    texts = ["abc ab", "ab ab ab", "abc"] * 3
    m.train_to_hf_iter(texts, str(tmp_path / "big"), n_max=n_max, num_merges=10, aim_token_num=0)
    m.train_to_hf_iter(texts, str(tmp_path / "ref"), n_max=9, num_merges=10, aim_token_num=0)
    assert (tmp_path / "big" / "vocab.json").read_bytes() == (tmp_path / "ref" / "vocab.json").read_bytes()
