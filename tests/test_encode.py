"""DpTokenizer: minimal-token encoding with a vocab.json, at the Python surface."""
import collections
import copy
import gc
import json
import os
import pickle
import random
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import vantri_tokenizer_native as m
from conftest import END, SPECIALS
from segmentation import EXAMPLES, ReferenceSegmenter, normal_form, usable

SWITCHES = ["VANTRI_TOKENIZER_FORBID_END_INNER", "VANTRI_TOKENIZER_CROSS_WORD_WHOLE_ONLY",
            "VANTRI_TOKENIZER_FORBID_PUNCT_TOKENS"]


@pytest.fixture(autouse=True)
def _no_switches(monkeypatch):
    for name in SWITCHES:
        monkeypatch.delenv(name, raising=False)


def write_json(path, mapping):
    path.write_text(json.dumps(mapping, ensure_ascii=False), encoding="utf-8")
    return str(path)


def write_export_layout(path, tokens):
    """vocab.json as the export writes it: specials 0..4, the rest by UTF-8 bytes."""
    rest = sorted(set(tokens) - set(SPECIALS), key=lambda t: t.encode("utf-8"))
    vocab = {t: i for i, t in enumerate(SPECIALS + rest)}
    lines = [f"  {json.dumps(t, ensure_ascii=False)}: {vocab[t]}"
             for t in sorted(vocab, key=lambda t: t.encode("utf-8"))]
    path.write_text("{\n" + ",\n".join(lines) + "\n}\n", encoding="utf-8")
    return str(path), vocab


# ---------------------------------------------------------------- examples

UNK = {"<unk>": 0}


@pytest.mark.parametrize("example", EXAMPLES, ids=[e.name for e in EXAMPLES])
def test_reference_reproduces_the_examples(example):
    segmenter = ReferenceSegmenter(example.vocab, example.word_start)
    assert segmenter.ids(example.text, 0) == example.expected


def encoder_input(example):
    """(text, cross_word_whole_only) whose encoding is the example, or None:
    the switch must give exactly the example's word-start ids and keep every
    token."""
    for cross in (False, True):
        if usable(example.vocab, cross_word_whole_only=cross) == (example.vocab,
                                                                  example.word_start):
            return " ".join(example.text.split(END)[:-1]), cross
    return None


ENCODER_EXAMPLES = [e for e in EXAMPLES if encoder_input(e)]


@pytest.mark.parametrize("example", ENCODER_EXAMPLES, ids=[e.name for e in ENCODER_EXAMPLES])
def test_segment_examples(tmp_path, monkeypatch, example):
    text, cross = encoder_input(example)
    if cross:
        monkeypatch.setenv("VANTRI_TOKENIZER_CROSS_WORD_WHOLE_ONLY", "1")
    tok = m.DpTokenizer(write_json(tmp_path / "vocab.json", {**UNK, **example.vocab}))
    assert tok.encode(text) == example.expected
    assert tok.encode_batch([text]) == [example.expected]


# Beyond the segmentation: normalization, characters, ids.
@pytest.mark.parametrize("vocab, text, expected", [
    pytest.param({**UNK, "a": 1}, " \t\n ", [], id="only-white-space"),
    pytest.param({**UNK, "a": 1, "b": 2, END: 3, f"b{END}": 4}, "ab", [1, 4], id="a-then-b-end"),
    pytest.param({**UNK, "h": 1, "\u00e9": 2, "llo" + END: 3}, "  h\u00e9llo  ", [1, 2, 3],
                 id="non-ascii"),
    pytest.param({**UNK, "\u65e5\u672c": 1, "\u8a9e" + END: 2}, "\u65e5\u672c\u8a9e", [1, 2],
                 id="cjk-one-word"),
    pytest.param({**UNK, "x": 1, END: 2}, f"x{END}x", [1, 2, 1, 2], id="typed-marker"),
    pytest.param({**UNK, "a": 1, END: 2}, "a\u200ba\xa0a", [1, 0, 1, 2, 1, 2],
                 id="zwsp-is-a-character-nbsp-separates"),
    pytest.param({**UNK, "\U0001F600" + END: 7}, "\U0001F600", [7], id="beyond-bmp"),
    pytest.param({**UNK, "a": 4294967295, END: 4294967294}, "a", [4294967295, 4294967294],
                 id="largest-ids"),
])
def test_normalization_examples(tmp_path, vocab, text, expected):
    tok = m.DpTokenizer(write_json(tmp_path / "vocab.json", vocab))
    assert tok.encode(text) == expected
    assert tok.encode_batch([text]) == [expected]


def test_unk_token_choice(tmp_path):
    path = write_json(tmp_path / "vocab.json", {"<pad>": 1, "a": 5})
    with pytest.raises(ValueError) as e:
        m.DpTokenizer(path)
    assert str(e.value) == 'unk_token "<unk>" not found in vocab'
    with pytest.raises(ValueError) as e:
        m.DpTokenizer(path, None)
    assert str(e.value) == 'unk_token "<unk>" not found in vocab'
    assert m.DpTokenizer(path, "<pad>").encode("ab") == [5, 1, 1]
    assert m.DpTokenizer(unk_token="<pad>", vocab_file=path).encode(text="ab") == [5, 1, 1]


# ---------------------------------------------------------------- property

@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("mode", ["plain", "cross_word_whole_only", "forbid_punct"])
def test_fewest_tokens_longest_first(tmp_path, monkeypatch, seed, mode):
    rng = random.Random(seed)
    alphabet = "ab," + END
    env = {"cross_word_whole_only": "VANTRI_TOKENIZER_CROSS_WORD_WHOLE_ONLY",
           "forbid_punct": "VANTRI_TOKENIZER_FORBID_PUNCT_TOKENS"}.get(mode)
    if env:
        monkeypatch.setenv(env, "")  # present, even empty: on
    for round_ in range(40):
        vocab = {"<unk>": 0}
        for _ in range(rng.randrange(1, 10)):
            tok = "".join(rng.choice(alphabet) for _ in range(rng.randrange(1, 5)))
            vocab.setdefault(tok, len(vocab))
        path = write_json(tmp_path / f"v{round_}.json", vocab)
        tok = m.DpTokenizer(path)
        reference = ReferenceSegmenter(*usable(vocab, False, mode == "cross_word_whole_only",
                                               mode == "forbid_punct"))
        for _ in range(15):
            text = "".join(rng.choice("ab, x") for _ in range(rng.randrange(0, 9)))
            want = reference.ids(normal_form(text), 0)
            got = tok.encode(text)
            assert len(got) == len(want), (vocab, text)
            assert got == want, (vocab, text)


# ---------------------------------------------------------------- real corpus

@pytest.fixture(scope="session")
def corpus_lines(sample_en_path):
    return sample_en_path.read_text(encoding="utf-8").splitlines()


@pytest.fixture(scope="session")
def corpus_vocab(tmp_path_factory, corpus_lines):
    """Every character, the frequent words with their marker, frequent pieces
    of words and a few frequent word pairs, in the export layout."""
    words = collections.Counter(w + END for line in corpus_lines for w in line.split())
    pieces = collections.Counter()
    for w, n in words.items():
        for i in range(len(w)):
            for k in range(2, 6):
                if i + k <= len(w):
                    pieces[w[i:i + k]] += n
    pairs = collections.Counter()
    for line in corpus_lines[::4]:
        ws = line.split()
        pairs.update(a + END + b + END for a, b in zip(ws, ws[1:]))
    tokens = {ch for line in corpus_lines for ch in normal_form(line)}
    tokens.update(w for w, _ in words.most_common(3000))
    tokens.update(p for p, _ in pieces.most_common(3000))
    tokens.update(p for p, _ in pairs.most_common(300))
    path, vocab = write_export_layout(tmp_path_factory.mktemp("vocab") / "vocab.json", tokens)
    return path, vocab


def test_batch_equals_single_on_corpus(corpus_vocab, corpus_lines):
    path, vocab = corpus_vocab
    tok = m.DpTokenizer(path)
    single = [tok.encode(t) for t in corpus_lines]
    assert tok.encode_batch(corpus_lines) == single
    assert tok.encode_batch(tuple(corpus_lines[:100])) == single[:100]
    # Every character is in the vocabulary: the tokens spell the normal form.
    by_id = {i: t for t, i in vocab.items()}
    for line, ids in zip(corpus_lines[:3000], single):
        assert "".join(by_id[i] for i in ids) == normal_form(line)


@pytest.mark.parametrize("switches", [
    (), ("VANTRI_TOKENIZER_CROSS_WORD_WHOLE_ONLY",), ("VANTRI_TOKENIZER_FORBID_END_INNER",),
    ("VANTRI_TOKENIZER_FORBID_PUNCT_TOKENS", "VANTRI_TOKENIZER_CROSS_WORD_WHOLE_ONLY"),
], ids=lambda s: "+".join(x.split("_", 2)[2] for x in s) or "default")
def test_same_ids_as_plain_python_dp(corpus_vocab, corpus_lines, monkeypatch, switches):
    path, vocab = corpus_vocab
    for name in switches:
        monkeypatch.setenv(name, "1")
    reference = ReferenceSegmenter(*usable(vocab, "VANTRI_TOKENIZER_FORBID_END_INNER" in switches,
                                           "VANTRI_TOKENIZER_CROSS_WORD_WHOLE_ONLY" in switches,
                                           "VANTRI_TOKENIZER_FORBID_PUNCT_TOKENS" in switches))
    tok = m.DpTokenizer(path)
    lines = corpus_lines[::60]
    assert tok.encode_batch(lines) == [reference.ids(normal_form(t), 0) for t in lines]


@pytest.fixture(scope="session")
def trained_dir(tmp_path_factory, corpus_lines):
    """A tokenizer directory trained on the first 6000 lines (in a child
    process, so that its log goes to the temporary directory)."""
    work = tmp_path_factory.mktemp("trained")
    corpus = work / "corpus.txt"
    corpus.write_text("\n".join(corpus_lines[:6000]) + "\n", encoding="utf-8")
    code = ("import sys, vantri_tokenizer_native as m; "
            "m.train_to_hf(sys.argv[1], sys.argv[2], num_merges=3000, aim_token_num=3000, "
            "use_heap=True)")
    env = dict(os.environ, LOG_FILE=str(work / "train.log"),
               PYTHONPATH=os.pathsep.join(sys.path))
    r = subprocess.run([sys.executable, "-c", code, str(corpus), str(work / "tok")], env=env,
                       capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stderr
    return work / "tok"


def test_trained_vocabulary_on_unseen_lines(trained_dir, corpus_lines):
    vocab = json.loads((trained_dir / "vocab.json").read_text(encoding="utf-8"))
    tok = m.DpTokenizer(str(trained_dir / "vocab.json"))
    lines = corpus_lines[6000:]
    batch = tok.encode_batch(lines)
    assert batch == [tok.encode(t) for t in lines]
    reference = ReferenceSegmenter(vocab)
    assert batch[::25] == [reference.ids(normal_form(t), 0) for t in lines[::25]]
    # Far fewer tokens than characters; unknown only for characters unseen in training.
    n_tokens = sum(map(len, batch))
    assert n_tokens < 0.3 * sum(len(normal_form(t)) for t in lines)
    by_id = {i: t for t, i in vocab.items()}
    for line, ids in zip(lines, batch):
        if 0 not in ids:
            assert "".join(by_id[i] for i in ids) == normal_form(line)


def test_encode_batch_releases_the_gil(corpus_vocab, corpus_lines):
    tok = m.DpTokenizer(corpus_vocab[0])
    texts = corpus_lines * 2
    stamps = []
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            stamps.append(time.perf_counter())

    th = threading.Thread(target=spin)
    th.start()
    try:
        time.sleep(0.02)
        t0 = time.perf_counter()
        tok.encode_batch(texts)
        t1 = time.perf_counter()
    finally:
        stop.set()
        th.join(timeout=60)
    # Converting the texts and building the lists hold the GIL; the middle of
    # the call is segmentation, where the other thread must get to run.
    lo, hi = t0 + 0.3 * (t1 - t0), t0 + 0.7 * (t1 - t0)
    assert any(lo < s < hi for s in stamps)


@pytest.mark.parametrize("enabled", [True, False])
def test_encode_batch_leaves_the_collector_as_it_was(tmp_path, enabled):
    tok = m.DpTokenizer(write_json(tmp_path / "vocab.json", {**UNK, "a": 1}))
    was = gc.isenabled()
    try:
        gc.enable() if enabled else gc.disable()
        assert tok.encode_batch(["a"] * 2000) == [[1, 0]] * 2000
        assert gc.isenabled() == enabled
    finally:
        gc.enable() if was else gc.disable()


# ---------------------------------------------------------------- switches

SWITCH_VOCAB = {**UNK, "a": 1, "b": 2, END: 3, f"a{END}b": 4, f"a{END}b{END}": 5, ",": 6,
                "a,": 7}


@pytest.mark.parametrize("env, text, expected", [
    ({}, "a b", [5]),
    ({}, "ba b", [2, 5]),
    ({}, "a bb", [4, 2, 3]),
    ({}, "a,", [7, 3]),
    ({"VANTRI_TOKENIZER_CROSS_WORD_WHOLE_ONLY": ""}, "a b", [5]),
    ({"VANTRI_TOKENIZER_CROSS_WORD_WHOLE_ONLY": ""}, "ba b", [2, 1, 3, 2, 3]),
    ({"VANTRI_TOKENIZER_CROSS_WORD_WHOLE_ONLY": "0"}, "a bb", [1, 3, 2, 2, 3]),
    ({"VANTRI_TOKENIZER_FORBID_END_INNER": "1"}, "a b", [1, 3, 2, 3]),
    ({"VANTRI_TOKENIZER_FORBID_END_INNER": "1",
      "VANTRI_TOKENIZER_CROSS_WORD_WHOLE_ONLY": "1"}, "a bb", [1, 3, 2, 2, 3]),
    ({"VANTRI_TOKENIZER_FORBID_PUNCT_TOKENS": "1"}, "a,", [1, 6, 3]),
    ({"VANTRI_TOKENIZER_FORBID_PUNCT_TOKENS": "1"}, "a b", [5]),
])
def test_switches(tmp_path, monkeypatch, env, text, expected):
    path = write_json(tmp_path / "vocab.json", SWITCH_VOCAB)
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    assert m.DpTokenizer(path).encode(text) == expected


def test_switches_are_read_at_each_construction(tmp_path, monkeypatch):
    path = write_json(tmp_path / "vocab.json", SWITCH_VOCAB)
    before = m.DpTokenizer(path)
    monkeypatch.setenv("VANTRI_TOKENIZER_FORBID_END_INNER", "")
    after = m.DpTokenizer(path)
    monkeypatch.delenv("VANTRI_TOKENIZER_FORBID_END_INNER")
    assert before.encode("a b") == [5]
    assert after.encode("a b") == [1, 3, 2, 3]
    assert m.DpTokenizer(path).encode("a b") == [5]


def test_forbid_punct_keeps_unk_as_fallback(tmp_path, monkeypatch):
    monkeypatch.setenv("VANTRI_TOKENIZER_FORBID_PUNCT_TOKENS", "1")
    path = write_json(tmp_path / "vocab.json", {"<unk>": 0, "<": 1, "u": 2})
    # "<unk>" itself is not in the trie, its id still stands for unknown characters
    assert m.DpTokenizer(path).encode("<unk>") == [1, 2, 0, 0, 0, 0]


def test_large_ids_allocate_nothing_by_id(tmp_path):
    """A word-start token with id 2^32-1 under an address-space limit far
    below a table indexed by id."""
    path = write_json(tmp_path / "vocab.json",
                      {**UNK, "a": 1, "b": 2, END: 3, f"a{END}b{END}": 4294967295})
    code = textwrap.dedent(f"""
        import resource
        import vantri_tokenizer_native as m
        resource.setrlimit(resource.RLIMIT_AS, (400 << 20, 400 << 20))
        t = m.DpTokenizer({path!r})
        print(t.encode("a b"), t.encode("ba b"))
    """)
    env = dict(os.environ, VANTRI_TOKENIZER_CROSS_WORD_WHOLE_ONLY="1",
               PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[0] == "[4294967295] [2, 1, 3, 2, 3]"


# ---------------------------------------------------------------- errors

def test_open_failure(tmp_path):
    with pytest.raises(ValueError) as e:
        m.DpTokenizer(str(tmp_path / "missing.json"))
    assert str(e.value) == "open vocab failed: No such file or directory (os error 2)"


@pytest.mark.parametrize("body, problem", [
    ('{"<unk>": -1}', "number out of range"),
    ('{"<unk>": 4294967296}', "number out of range"),
    ('{"<unk>": 1.5}', "invalid type: floating point number"),
    ('{"<unk>": 1e3}', "invalid type: floating point number"),
    ('{"<unk>": true}', "invalid type: boolean"),
    ('{"<unk>": "0"}', "invalid type: string"),
    ('{"<unk>": 0} []', "trailing characters"),
    ('["<unk>"]', "expected an object"),
    ('{"<unk>": 0,\n "\\ud800": 1}', "lone leading surrogate"),
    ("", "EOF while parsing"),
])
def test_parse_failures(tmp_path, body, problem):
    path = tmp_path / "vocab.json"
    path.write_text(body, encoding="utf-8")
    with pytest.raises(ValueError) as e:
        m.DpTokenizer(str(path))
    msg = str(e.value)
    assert msg.startswith("parse vocab.json failed: " + problem), msg
    assert " at line " in msg and " column " in msg


def test_parse_accepts_json_forms(tmp_path):
    path = tmp_path / "vocab.json"
    # escapes, a surrogate pair, a repeated key (the later value wins), white space
    path.write_text('\n { "<unk>" : 0 , "\\u0061" : 5, "a": 6,\n"\\ud83d\\ude00": 7 }\n\n',
                    encoding="utf-8")
    tok = m.DpTokenizer(str(path))
    assert tok.encode("a\U0001F600") == [6, 7, 0]


def test_unk_token_is_quoted(tmp_path):
    path = write_json(tmp_path / "vocab.json", UNK)
    with pytest.raises(ValueError) as e:
        m.DpTokenizer(path, 'a"b\\c')
    assert str(e.value) == 'unk_token "a\\"b\\\\c" not found in vocab'


@pytest.mark.parametrize("call, name", [
    (lambda t: t.encode_batch("ab"), "texts"),
    (lambda t: t.encode_batch(["a", 1]), "texts"),
    (lambda t: t.encode_batch(5), "texts"),
    (lambda t: t.encode_batch(b"ab"), "texts"),
    (lambda t: t.encode(b"ab"), "text"),
    (lambda t: t.encode(None), "text"),
    (lambda t: m.DpTokenizer(1), "vocab_file"),
    (lambda t: m.DpTokenizer("v.json", 0), "unk_token"),
])
def test_argument_errors(tmp_path, call, name):
    tok = m.DpTokenizer(write_json(tmp_path / "vocab.json", UNK))
    with pytest.raises(TypeError) as e:
        call(tok)
    assert str(e.value).startswith(f"argument '{name}': ")


def test_argument_unpacking(tmp_path):
    tok = m.DpTokenizer(write_json(tmp_path / "vocab.json", {**UNK, "a": 1}))
    assert tok.encode(text="a") == [1, 0]
    assert tok.encode_batch(texts=["a", ""]) == [[1, 0], []]
    assert tok.encode_batch([]) == []
    for bad in (lambda: tok.encode(), lambda: tok.encode("a", "b"),
                lambda: tok.encode("a", text="a"), lambda: tok.encode(txt="a")):
        with pytest.raises(TypeError):
            bad()


def test_iteration_error_propagates_unchanged(tmp_path):
    class Boom(Exception):
        pass

    class Texts:
        def __len__(self):
            return 2

        def __getitem__(self, i):
            if i == 1:
                raise Boom("second item")
            return "a"

    tok = m.DpTokenizer(write_json(tmp_path / "vocab.json", UNK))
    with pytest.raises(Boom, match="second item"):
        tok.encode_batch(Texts())


def test_dealloc_keeps_a_pending_exception(tmp_path):
    path = write_json(tmp_path / "vocab.json", UNK)

    def fail_while_holding():
        tok = m.DpTokenizer(path)  # freed while KeyError propagates
        raise KeyError("kept")

    with pytest.raises(KeyError, match="kept"):
        fail_while_holding()


# ---------------------------------------------------------------- pickling

PICKLE_VOCAB = {"<pad>": 1, "a": 2, "b": 3, END: 4, f"a{END}b{END}": 9, f"a{END}b": 10, "a,": 5,
                ",": 6, "z": 4294967295}


def _pickled(obj):
    return pickle.loads(pickle.dumps(obj))


@pytest.mark.parametrize("clone", [_pickled, copy.copy, copy.deepcopy], ids=["pickle", "copy", "deepcopy"])
@pytest.mark.parametrize("env", [
    {},
    {"VANTRI_TOKENIZER_CROSS_WORD_WHOLE_ONLY": "1", "VANTRI_TOKENIZER_FORBID_PUNCT_TOKENS": ""},
    {"VANTRI_TOKENIZER_FORBID_END_INNER": "1"},
], ids=["default", "cross-word+punct", "end-inner"])
def test_copies_are_rebuilt_from_vocabulary_and_switches(tmp_path, monkeypatch, clone, env):
    path = tmp_path / "vocab.json"
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    tok = m.DpTokenizer(write_json(path, PICKLE_VOCAB), "<pad>")
    # The copy reads neither the file nor the environment.
    path.unlink()
    for name in SWITCHES:  # every switch flipped
        if name in env:
            monkeypatch.delenv(name)
        else:
            monkeypatch.setenv(name, "1")
    twin = clone(tok)
    assert type(twin) is m.DpTokenizer and twin is not tok
    texts = ["a b", "b a b", "a, z", "xa", "", f"a{END}b"]
    assert twin.encode_batch(texts) == tok.encode_batch(texts)
    assert [twin.encode(t) for t in texts] == [tok.encode(t) for t in texts]
    assert twin.encode("x") == [1, 4]  # the unknown token travelled too


def test_pickle_round_trip_is_stable(tmp_path):
    tok = m.DpTokenizer(write_json(tmp_path / "vocab.json", {**UNK, "a": 1, END: 2}))
    data = pickle.dumps(tok)
    assert pickle.dumps(pickle.loads(data)) == data
    assert str(tmp_path) not in data.decode("latin-1")


@pytest.mark.parametrize("args, error, message", [
    (({"<unk>": 0}, "<unk>", (False, False, False)), TypeError, "argument 'vocab': expected str"),
    (('{"<unk>": -1}', "<unk>", (False, False, False)), ValueError, "parse vocab.json failed: "),
    (('{"<unk>": 0', "<unk>", (False, False, False)), ValueError, "parse vocab.json failed: "),
    (('{"<unk>": 0}', None, (False, False, False)), TypeError, "argument 'unk_token': "),
    (('{"<unk>": 0}', "<unk>", (False, False)), TypeError, "argument 'switches': "),
    (('{"<unk>": 0}', "<unk>", [False, False, False]), TypeError, "argument 'switches': "),
    (('{"<unk>": 0}', "<unk>", (0, 0, 1)), TypeError, "argument 'switches': "),
    (('{"<unk>": 0}', "<x>", (False, False, False)), ValueError, 'unk_token "<x>" not found in vocab'),
], ids=["dict", "negative-id", "unclosed", "unk-none", "two-switches", "switch-list", "switch-ints",
        "unk-missing"])
def test_rebuild_refuses_bad_state(args, error, message):
    with pytest.raises(error) as e:
        m.DpTokenizer._rebuild(*args)
    assert str(e.value).startswith(message)


@pytest.mark.parametrize("nested", ["longer", "shorter"])
def test_encode_reentered_from_a_finalizer(corpus_vocab, corpus_lines, nested):
    # Building the result list may run the cyclic collector, and a finalizer
    # it runs may encode on the same thread before the outer call finishes.
    path, _ = corpus_vocab
    tok = m.DpTokenizer(path)
    outer = corpus_lines[10]
    inner = " ".join(corpus_lines[:40]) if nested == "longer" else "a"
    want_outer, want_inner = tok.encode(outer), tok.encode(inner)
    seen = []

    class Encodes:
        def __del__(self):
            seen.append(tok.encode(inner))

    thresholds = gc.get_threshold()
    gc.set_threshold(1)
    try:
        for _ in range(300):
            a, b = Encodes(), Encodes()
            a.other, b.other = b, a  # a cycle: only the collector frees it
            del a, b
            assert tok.encode(outer) == want_outer
    finally:
        gc.set_threshold(*thresholds)
        gc.collect()
    assert seen and all(ids == want_inner for ids in seen)


# ---------------------------------------------------------------- the rest of the API


def test_iterables_and_paths(corpus_vocab, corpus_lines, tmp_path):
    """Any iterable of str is a batch, with the list's result; paths may be os.PathLike."""
    import datasets
    import pathlib

    path, _ = corpus_vocab
    tok = m.DpTokenizer(pathlib.Path(path))
    lines = corpus_lines[:300]
    expected = tok.encode_batch(lines)
    column = datasets.Dataset.from_dict({"text": lines})["text"]
    for batch in [(t for t in lines), iter(lines), column, dict.fromkeys(lines)]:
        got = tok.encode_batch(batch)
        assert got == [expected[lines.index(t)] for t in (lines if not isinstance(batch, dict) else batch)]
    assert m.DpTokenizer.from_file(pathlib.Path(path)).encode_batch(lines) == expected


def test_offsets_cover_what_each_token_spells(corpus_vocab, corpus_lines):
    path, vocab = corpus_vocab
    tok = m.DpTokenizer(path)
    by_id = {i: t for t, i in vocab.items()}
    texts = corpus_lines[:500] + ["  the  cat\tsat\n", "xĠy z", "", "　a　"]
    batch = tok.encode_batch_with_offsets(texts)
    assert [ids for ids, _ in batch] == tok.encode_batch(texts)
    for text, (ids, offsets) in zip(texts, batch):
        assert (ids, offsets) == tok.encode_with_offsets(text)
        assert len(offsets) == len(ids)
        for tid, (start, end) in zip(ids, offsets):
            token = by_id[tid]
            if token.startswith(END):  # shares the last character of the word before
                continue
            # The span holds the token's words, white space between them as it was.
            assert " ".join(text[start:end].split()) == token.replace(END, " ").strip(), (text, token)
        starts = [s for (s, _), tid in zip(offsets, ids) if not by_id[tid].startswith(END)]
        assert starts == sorted(starts)


def test_decode_and_lookups(tmp_path):
    path, vocab = write_export_layout(tmp_path / "vocab.json",
                                      ["a", "b", END, "a" + END, "ab" + END + "b" + END])
    tok = m.DpTokenizer(path)
    assert len(tok) == tok.vocab_size == len(vocab)
    ids = tok.encode("  ab\t b a ")
    assert [tok.id_to_token(i) for i in ids] == ["ab" + END + "b" + END, "a" + END]
    assert tok.decode(ids) == "ab b a"  # single spaces: the original white space is gone
    bos, eos = vocab["<s>"], vocab["</s>"]
    assert tok.decode([bos] + ids + [eos]) == "<s>ab b a </s>"
    assert tok.decode([bos] + ids + [eos], skip_special_tokens=True) == "ab b a"
    assert tok.decode([]) == "" and tok.decode((i for i in ids)) == "ab b a"
    assert tok.decode_batch([ids, [], [vocab["a"]]]) == ["ab b a", "", "a"]
    assert tok.token_to_id("a" + END) == vocab["a" + END] and tok.token_to_id("zz") is None
    assert tok.id_to_token(len(vocab)) is None and tok.id_to_token(-1) is None
    assert tok.id_to_token(0) == "<unk>"


@pytest.mark.parametrize("call, error, message", [
    (lambda t: t.decode([5, 99]), ValueError, "id 99 is not in the vocabulary"),
    (lambda t: t.decode([-1]), ValueError, "id -1 is not in the vocabulary"),
    (lambda t: t.decode_batch([[5], [2**40]]), ValueError, f"id {2**40} is not in the vocabulary"),
    (lambda t: t.decode(["a"]), TypeError, "argument 'ids': item 0: expected int, got str"),
    (lambda t: t.decode("ab"), TypeError, "argument 'ids': expected an iterable of int, got str"),
    (lambda t: t.decode_batch([[1], 2]), TypeError, "argument 'batch[1]': expected an iterable of int, got int"),
    (lambda t: m.DpTokenizer.from_file("v.json", None, ["NOPE"]), ValueError, 'unknown encoder switch "NOPE"'),
], ids=["unknown-id", "negative", "batch", "str-item", "str", "batch-item", "switch-name"])
def test_api_errors(tmp_path, call, error, message):
    path, _ = write_export_layout(tmp_path / "vocab.json", ["a"])
    with pytest.raises(error) as e:
        call(m.DpTokenizer(path))
    assert str(e.value) == message


def test_named_switches_equal_the_environment(corpus_vocab, corpus_lines, monkeypatch):
    path, _ = corpus_vocab
    lines = corpus_lines[:400]
    for names in [(), ("VANTRI_TOKENIZER_FORBID_END_INNER",),
                  ("VANTRI_TOKENIZER_CROSS_WORD_WHOLE_ONLY", "VANTRI_TOKENIZER_FORBID_PUNCT_TOKENS")]:
        for name in SWITCHES:
            monkeypatch.delenv(name, raising=False)
        for name in names:
            monkeypatch.setenv(name, "1")
        from_env = m.DpTokenizer(path)
        for name in SWITCHES:
            monkeypatch.setenv(name, "1")  # named switches ignore the environment
        named = m.DpTokenizer.from_file(path, switches=list(names))
        assert named.switches == from_env.switches == names
        assert named.encode_batch(lines) == from_env.encode_batch(lines)


def test_path_errors_keep_their_text_and_note_the_path(tmp_path):
    missing = tmp_path / "missing.json"
    with pytest.raises(ValueError) as e:
        m.DpTokenizer(missing)
    assert str(e.value) == "open vocab failed: No such file or directory (os error 2)"
    assert e.value.__notes__ == [f"vocab_file: {missing}"]
    corpus = tmp_path / "corpus.txt"
    with pytest.raises(ValueError) as e:
        m.train_to_hf(corpus, tmp_path / "out")
    assert str(e.value) == "No such file or directory (os error 2)"
    assert e.value.__notes__ == [f"corpus_file: {corpus}"]
    corpus.write_text("a b a b\n", encoding="utf-8")
    blocker = tmp_path / "file"
    blocker.write_text("x")
    for call in (lambda: m.train_to_hf(corpus, blocker / "sub"),
                 lambda: m.train_to_hf_iter(["a b"], blocker)):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) in ("Not a directory (os error 20)", "File exists (os error 17)")
        assert e.value.__notes__[0].startswith(f"out_dir: {blocker}")
    # Any failure to load a vocabulary concerns its file; an argument that does not, no note.
    vocab = write_json(tmp_path / "v.json", {"a": 1})
    with pytest.raises(ValueError) as e:
        m.DpTokenizer(vocab)
    assert e.value.__notes__ == [f"vocab_file: {vocab}"]
    with pytest.raises(ValueError) as e:
        m.DpTokenizer.from_file(vocab, "a", ["NOPE"])
    assert not hasattr(e.value, "__notes__")
