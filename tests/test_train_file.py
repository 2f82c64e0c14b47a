"""train_to_hf: corpus reading, validation, the environment, options and reproducibility."""
import os
import re

import pytest

import vantri_tokenizer_native as m
from conftest import END, SPECIALS, c_getenv, learned_tokens, read_vocab, run_python


def write(tmp_path, text, name="c.txt", mode="w"):
    p = tmp_path / name
    if isinstance(text, bytes):
        p.write_bytes(text)
    else:
        p.write_text(text, encoding="utf-8", newline="")
    return str(p)


def train(corpus, out, **kw):
    kw.setdefault("num_merges", 50)
    kw.setdefault("aim_token_num", 0)
    m.train_to_hf(corpus, str(out), **kw)
    return read_vocab(out)


# --- corpus reading ------------------------------------------------------------

@pytest.mark.parametrize("text", ["", "\n\n", "  \t\n\r\n", "\r", "\u3000\n \u2029 \n"],
                         ids=["empty", "newlines", "spaces", "cr", "unicode-spaces"])
def test_blank_corpus_is_empty(tmp_path, text):
    path = write(tmp_path, text)
    with pytest.raises(ValueError) as info:
        m.train_to_hf(path, str(tmp_path / "o"))
    assert str(info.value) == "corpus is empty: " + path


def test_missing_file_reports_the_system_error(tmp_path):
    with pytest.raises(ValueError) as info:
        m.train_to_hf(str(tmp_path / "nope.txt"), str(tmp_path / "o"))
    assert str(info.value) == os.strerror(2) + " (os error 2)"


@pytest.mark.parametrize("data", [b"ok line\n\xff\xfe bad\n", b"a\nb\nlast \xc3("],
                         ids=["middle", "last-without-newline"])
def test_invalid_utf8_anywhere(tmp_path, data):
    path = write(tmp_path, data)
    with pytest.raises(ValueError) as e:
        m.train_to_hf(path, str(tmp_path / "o"))
    assert str(e.value) == "stream did not contain valid UTF-8"
    assert e.value.__notes__ == [f"corpus_file: {path}"]


def test_last_line_without_newline_and_crlf(tmp_path):
    vocab = train(write(tmp_path, "ab ab\r\nab ab\r\nzq"), tmp_path / "o", num_merges=0)
    assert "z" in vocab and "q" in vocab   # the unterminated last line is read
    assert "\r" not in vocab               # one "\r" before "\n" is dropped


def test_untrimmed_lines_count_all_their_characters(tmp_path):
    # "  ab  " counts 6 characters in total_chars: read it from the tpc line
    path = write(tmp_path, "  ab  \n")
    log = tmp_path / "log.txt"
    r = run_python(f"import vantri_tokenizer_native as m; m.train_to_hf({path!r}, {str(tmp_path / 'o')!r}, num_merges=0)",
                   {"LOG_FILE": str(log)})
    assert r.returncode == 0, r.stderr
    assert re.search(r"\[tpc\] total_tokens=3 total_chars=6 tpc=0\.500000 tok/char", log.read_text())


@pytest.mark.parametrize("entry", ["file", "iter", "parquet"])
def test_a_final_cr_without_newline_is_kept(tmp_path, entry):
    # Only a "\r" directly before a removed "\n" goes: "a\r" at the very end
    # counts 2 characters, "b\r\n" counts 1.
    path = write(tmp_path, "b\r\na\r")
    out = str(tmp_path / "o")
    if entry == "parquet":
        pq = pytest.importorskip("pyarrow.parquet")
        import pyarrow as pa
        pq.write_table(pa.table({"text": ["b", "a\r"]}), tmp_path / "c.parquet")
        call = f"m.train_to_hf_parquet({str(tmp_path / 'c.parquet')!r}, {out!r}, num_merges=0)"
    elif entry == "iter":
        call = f"m.train_to_hf_iter(['b', 'a\\r'], {out!r}, num_merges=0)"
    else:
        call = f"m.train_to_hf({path!r}, {out!r}, num_merges=0)"
    log = tmp_path / "log.txt"
    r = run_python("import vantri_tokenizer_native as m; " + call, {"LOG_FILE": str(log)})
    assert r.returncode == 0, r.stderr
    assert re.search(r"\[tpc\] total_tokens=4 total_chars=3 ", log.read_text())


def test_a_nul_in_the_corpus_path_is_refused(tmp_path):
    path = write(tmp_path, "ab ab\n")
    with pytest.raises(ValueError) as info:
        m.train_to_hf(path + "\0zzz", str(tmp_path / "o"))
    assert str(info.value) == os.strerror(22) + " (os error 22)"
    assert not (tmp_path / "o").exists()


@pytest.mark.parametrize("entry", ["file", "iter"])
@pytest.mark.parametrize("bad", ["a-file", "below-a-file", "nul"])
def test_a_bad_out_dir_fails_before_any_training(tmp_path, sample_en_path, entry, bad):
    (tmp_path / "f").write_text("x")
    out, err = {"a-file": (str(tmp_path / "f"), 17), "below-a-file": (str(tmp_path / "f" / "o"), 20),
                "nul": (str(tmp_path / "o\0x"), 22)}[bad]
    log = tmp_path / "log.txt"
    call = (f"m.train_to_hf({str(sample_en_path)!r}, {out!r})" if entry == "file" else
            f"m.train_to_hf_iter(open({str(sample_en_path)!r}), {out!r})")
    r = run_python("import vantri_tokenizer_native as m\n"
                   f"try:\n    {call}\nexcept ValueError as e:\n    print(e)",
                   {"LOG_FILE": str(log)})
    assert r.stdout.strip() == os.strerror(err) + f" (os error {err})", r.stderr
    assert "rebuild_global_stats" not in (log.read_text() if log.exists() else "")


def test_out_dir_made_for_a_failed_call_is_removed(tmp_path):
    # The call creates out_dir (and its parents) up front; when it then fails,
    # it leaves nothing behind.
    with pytest.raises(ValueError, match="^corpus is empty"):
        m.train_to_hf(write(tmp_path, "  \n"), str(tmp_path / "new" / "deeper" / "o"))
    assert not (tmp_path / "new").exists()


# --- validation and the environment --------------------------------------------

def test_validation_happens_before_the_file_is_opened(tmp_path):
    with pytest.raises(ValueError, match="^n_min must be >= 2$"):
        m.train_to_hf(str(tmp_path / "missing"), str(tmp_path / "o"), n_min=1)
    with pytest.raises(ValueError, match="^n_max must be >= n_min$"):
        m.train_to_hf(str(tmp_path / "missing"), str(tmp_path / "o"), n_min=2, n_max=1)


@pytest.mark.parametrize("before", [None, b"x", b"\xff"], ids=["unset", "x", "not-utf8"])
@pytest.mark.parametrize("outcome", ["success", "empty-corpus", "multi-process", "bad-n"])
def test_mp_py_worker_is_restored(tmp_path, worker_var, before, outcome):
    worker_var(before)
    corpus = write(tmp_path, "   \n" if outcome == "empty-corpus" else "ab ab ab\n")
    kw = {"num_merges": 2}
    if outcome == "multi-process":
        kw["multi_process"] = True
    if outcome == "bad-n":
        kw["n_max"] = 1
    if outcome in ("success", "multi-process"):
        m.train_to_hf(corpus, str(tmp_path / "o"), **kw)
    else:
        with pytest.raises(ValueError):
            m.train_to_hf(corpus, str(tmp_path / "o"), **kw)
    if outcome == "bad-n":  # validation comes before the variable is touched
        assert c_getenv("MP_PY_WORKER") == before
    else:  # a value that is not UTF-8 counts as absent and is removed at the end
        assert c_getenv("MP_PY_WORKER") == (b"x" if before == b"x" else None)


# --- what is learned --------------------------------------------------------------

def test_hand_computed_merges(tmp_path):
    # [a b Ġ a b Ġ a b Ġ] and [a b c Ġ], bigrams only: (a,b) occurs 4 times,
    # then (ab,Ġ) 3 times beats (Ġ,ab) 2 times.
    vocab = train(write(tmp_path, "ab ab ab\nabc\n"), tmp_path / "o", n_max=2, num_merges=2)
    assert learned_tokens(tmp_path / "o") == {"ab", "ab" + END}
    assert [t for t, i in sorted(vocab.items(), key=lambda kv: kv[1])][:5] == SPECIALS


def test_trigrams_only(tmp_path):
    # with n_min = n_max = 3 no bigram can become a token
    train(write(tmp_path, "abc abc abc abd abd\n" * 3), tmp_path / "o", n_min=3, n_max=3,
          num_merges=5)
    learned = learned_tokens(tmp_path / "o")
    # every merge joins three tokens of at least one character each
    assert learned and all(len(t) >= 3 for t in learned)


def test_aim_token_num_is_the_final_vocabulary_size(tmp_path, sample_en_path):
    lines = sample_en_path.read_text(encoding="utf-8").splitlines()[:200]
    corpus = write(tmp_path, "\n".join(lines))
    vocab = train(corpus, tmp_path / "o", num_merges=10_000, aim_token_num=150)
    assert len(vocab) == 150
    vocab0 = train(corpus, tmp_path / "o0", num_merges=0, aim_token_num=150)
    chars = {c for line in lines for c in line if not c.isspace()} | {END}
    assert set(vocab0) == chars | set(SPECIALS)


def test_nothing_eligible_stops_quietly(tmp_path):
    # every n-gram occurs once: no merge, only characters and specials
    vocab = train(write(tmp_path, "abcdefg\n"), tmp_path / "o", num_merges=10)
    assert learned_tokens(tmp_path / "o") == set()
    assert len(vocab) == 8 + 5


PUNCT_CORPUS = ("well-known don't U.S. e.g. word, end.) x ,, a,b "
                "well-known don't U.S. e.g. word, end.) x ,, a,b\n") * 40


def has_mix(t):
    s = t.replace(END, "")
    return any(c.isalnum() for c in s) and any(not c.isalnum() for c in s)


def punct_chars(t):
    return [c for c in t if not c.isalnum() and c != END]


def word_chars(t):
    return [c for c in t if c.isalnum() and c != END]


def one_trailing_marker(t):
    return t.endswith(END) and t.count(END) == 1


def word_final(t):
    body = t[:-1].rstrip(".,)!?\"';:]}")
    return (one_trailing_marker(t) and 1 <= len(t) - 1 - len(body) <= 3 and body != ""
            and all(c.isalnum() for c in body))


# (options, predicate every learned token must satisfy, a token the same
# corpus learns without the options)
OPTION_CASES = {
    "max_token_chars": ({"max_token_chars": 3}, lambda t: len(t) <= 3, None),
    "forbid_punct_word_mix": ({"forbid_punct_word_mix": True}, lambda t: not has_mix(t), None),
    "forbid_punct_tokens": ({"forbid_punct_tokens": True}, lambda t: not punct_chars(t), None),
    "max_token_words": ({"max_token_words": 1}, lambda t: t.count(END) <= 1, None),
    "forbid_incomplete_cross_word": ({"forbid_incomplete_cross_word": True},
                                     lambda t: END not in t or t.endswith(END), None),
    "space_punct": ({"forbid_punct_tokens": True, "allow_space_punct_tokens": True},
                    lambda t: not punct_chars(t) or (one_trailing_marker(t) and not word_chars(t)),
                    ",," + END),
    "abbrev": ({"forbid_punct_tokens": True, "allow_abbrev_tokens": True},
               lambda t: not punct_chars(t) or (one_trailing_marker(t) and set(punct_chars(t)) == {"."}),
               "U.S." + END),
    "hyphen": ({"forbid_punct_tokens": True, "allow_hyphen_tokens": True, "max_token_words": 1,
                "forbid_incomplete_cross_word": True},
               lambda t: not punct_chars(t) or (one_trailing_marker(t) and set(punct_chars(t)) == {"-"}),
               "well-known" + END),
    "apostrophe": ({"forbid_punct_tokens": True, "allow_apostrophe_tokens": True, "max_token_words": 1,
                    "forbid_incomplete_cross_word": True},
                   lambda t: not punct_chars(t) or (one_trailing_marker(t) and set(punct_chars(t)) == {"'"}),
                   "don't" + END),
    "word_final": ({"forbid_punct_tokens": True, "allow_word_final_punct_tokens": True},
                   lambda t: not punct_chars(t) or word_final(t), "word," + END),
    # punctuation only inside tokens of two or more whole words
    "cross_word_mix": ({"forbid_punct_tokens": True, "allow_cross_word_punct_word_mix_tokens": True},
                       lambda t: not punct_chars(t) or (t.endswith(END) and t.count(END) >= 2
                                                        and END + END not in t
                                                        and not t.startswith(END)),
                       None),
}


@pytest.fixture(scope="module")
def unrestricted(tmp_path_factory):
    d = tmp_path_factory.mktemp("free")
    corpus = d / "c.txt"
    corpus.write_text(PUNCT_CORPUS, encoding="utf-8")
    m.train_to_hf(str(corpus), str(d / "o"), num_merges=150, aim_token_num=0)
    return str(corpus), learned_tokens(d / "o")


@pytest.mark.parametrize("name", sorted(OPTION_CASES))
def test_admissibility_options(tmp_path, unrestricted, name):
    corpus, free = unrestricted
    options, ok, allowed = OPTION_CASES[name]
    assert not all(ok(t) for t in free), "the corpus must learn a forbidden token without the option"
    m.train_to_hf(corpus, str(tmp_path / "o"), num_merges=150, aim_token_num=0, **options)
    learned = learned_tokens(tmp_path / "o")
    bad = sorted(t for t in learned if not ok(t))
    assert not bad
    if allowed:
        assert allowed in learned


def test_cross_word_start_vocab_delays_multi_word_tokens(tmp_path):
    corpus = write(tmp_path, "of the of the of the in the in the\n" * 30)
    early = train(corpus, tmp_path / "a", num_merges=6)
    assert any(t.count(END) >= 2 for t in learned_tokens(tmp_path / "a"))
    train(corpus, tmp_path / "b", num_merges=6, cross_word_start_vocab=10_000)
    assert all(t.count(END) < 2 for t in learned_tokens(tmp_path / "b"))
    assert early


# --- reproducibility ------------------------------------------------------------------

def test_same_vocabulary_for_every_thread_count_and_mode(tmp_path, sample_en_path):
    lines = sample_en_path.read_text(encoding="utf-8").splitlines()[:1500]
    corpus = write(tmp_path, "\n".join(lines))
    outputs = []
    for i, kw in enumerate([{"num_workers": 1}, {"num_workers": 2}, {"num_workers": 3},
                            {"num_workers": 0, "use_heap": True}, {"num_workers": 1}]):
        out = tmp_path / f"o{i}"
        m.train_to_hf(corpus, str(out), num_merges=400, aim_token_num=0, **kw)
        outputs.append((out / "vocab.json").read_bytes())
    assert len(set(outputs)) == 1


# --- diagnostics -------------------------------------------------------------------------

def test_statistics_stay_exact_on_a_real_corpus(tmp_path, sample_en_path):
    # VERIFY_PRE / VERIFY_STATS recount everything around every step and log
    # any difference at debug level; DEBUG_PAIR shows debug lines do appear.
    lines = sample_en_path.read_text(encoding="utf-8").splitlines()[:120]
    corpus = write(tmp_path, "\n".join(lines))
    log = tmp_path / "log.txt"
    code = (f"import vantri_tokenizer_native as m; "
            f"m.train_to_hf({corpus!r}, {str(tmp_path / 'o')!r}, num_merges=150, aim_token_num=0)")
    r = run_python(code, {"LOG_FILE": str(log), "LOG_LEVEL": "debug", "VERIFY_STATS": "",
                          "VERIFY_PRE": "1", "DEBUG_PAIR": "t,h"})
    assert r.returncode == 0, r.stderr
    text = log.read_text(encoding="utf-8")
    assert text.count("[merge]") == 150
    assert "[debug-pair-lookup] step 149" in text
    assert "[verify" not in text


def test_debug_pair_interns_its_tokens(tmp_path):
    log = tmp_path / "log.txt"
    corpus = write(tmp_path, "ab ab ab\n")
    code = (f"import vantri_tokenizer_native as m; "
            f"m.train_to_hf({corpus!r}, {str(tmp_path / 'o')!r}, num_merges=1, aim_token_num=0)")
    r = run_python(code, {"LOG_FILE": str(log), "LOG_LEVEL": "debug", "DEBUG_PAIR": "x,y"})
    assert r.returncode == 0, r.stderr
    assert {"x", "y"} <= set(read_vocab(tmp_path / "o"))
    assert re.search(r"\[train_single\] \[debug-pair-ids\] step 0 ids=\(\d+, \d+\)", log.read_text())
    assert "[debug-pair-lookup] step 0 not found" in log.read_text()


LINE = re.compile(r"^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\]\[pid=(\d+)\]\[([a-z_]+)\] (.*)$")


def test_training_log_lines(tmp_path):
    corpus = write(tmp_path, "ab ab ab\nabc\n")
    log = tmp_path / "log.txt"
    code = (f"import vantri_tokenizer_native as m; "
            f"m.train_to_hf({corpus!r}, {str(tmp_path / 'o')!r}, n_max=3, num_merges=12, aim_token_num=9)")
    r = run_python(code, {"LOG_FILE": str(log)})
    assert r.returncode == 0, r.stderr
    lines = log.read_text(encoding="utf-8").splitlines()
    assert r.stderr.splitlines() == lines  # the same lines on standard error
    parsed = [LINE.match(l) for l in lines]
    assert all(parsed), lines
    assert len({p.group(1) for p in parsed}) == 1
    msgs = [(p.group(2), p.group(3)) for p in parsed]
    assert msgs[0] == ("stats", "rebuild_global_stats start entries=2 n_values=[2, 3] num_workers=0")
    assert re.fullmatch(r"rebuild_global_stats done keys=\d+ elapsed=\d+\.\d\ds", msgs[1][1])
    assert msgs[2] == ("train_single", "start merges=12 n_values=[2, 3] recompute_each_step=false use_heap=false num_workers=0")
    # (a,b,Ġ) occurs 3 times (score 6) and beats (a,b) (4 times, score 4)
    assert re.fullmatch(r"     0: freq=3 score=6 stats=\d\.\d{3}s apply=\d\.\d{3}s total=\d+\.\ds \[single\]",
                        msgs[3][1]) and msgs[3][0] == "merge"
    # 4 characters + 5 specials = 9 already: one merge, then the stop line
    assert re.fullmatch(r"reach aim_token_num=9 \(vocab_size=10\), stop at step 1 \(elapsed_total=\d+\.\d\ds\)",
                        msgs[4][1])
    assert msgs[5][0] == "tpc"
    assert re.fullmatch(r"total_tokens=7 total_chars=11 tpc=0\.636364 tok/char elapsed=\d+\.\d{3}s \[single\]",
                        msgs[5][1])


def test_absurd_n_max_is_cut_at_the_longest_line(tmp_path):
    # lengths beyond the longest sequence cannot occur; building them would
    # exhaust memory (or never end for 2**64-1)
    corpus = write(tmp_path, "abc abc abc\nab ab\n")
    a = train(corpus, tmp_path / "a", n_max=2 ** 64 - 1, num_merges=5)
    b = train(corpus, tmp_path / "b", n_max=40, num_merges=5)
    assert a == b
