"""The exported tokenizer script under the real `transformers`.

Tokenizer directories are written here in the export's exact layout, with the
script and README taken from src/hf_export/ (the bytes the module embeds).
Every behaviour is checked on both encoders: the native DpTokenizer and the
script's pure-Python path (VANTRI_TOKENIZER_DISABLE_NATIVE set).
"""
import importlib.util
import json
import os
import pathlib
import random
import re
import resource
import shutil

import numpy as np
import pytest
from transformers import AutoTokenizer

SRC = pathlib.Path(__file__).resolve().parent.parent / "src" / "hf_export"
SCRIPT = SRC / "tokenization_vantri_tokenizer.py"
README = SRC / "export_readme.md"
SPECIALS = ["<unk>", "<pad>", "<s>", "</s>", "<mask>"]
SWITCHES = ["VANTRI_TOKENIZER_FORBID_END_INNER", "VANTRI_TOKENIZER_CROSS_WORD_WHOLE_ONLY",
            "VANTRI_TOKENIZER_FORBID_PUNCT_TOKENS", "VANTRI_TOKENIZER_DISABLE_NATIVE"]
E = "\u0120"  # the end-of-word marker

SPECIAL_MAP = {"bos_token": "<s>", "eos_token": "</s>", "mask_token": "<mask>",
               "pad_token": "<pad>", "unk_token": "<unk>"}


def _dump(path, obj):
    # sort_keys orders by code point, which is UTF-8 byte order: the export's layout.
    path.write_text(json.dumps(obj, ensure_ascii=False, indent=2, sort_keys=True) + "\n",
                    encoding="utf-8")


def write_tokenizer_dir(path, tokens, vocab=None):
    """A directory as the export writes it; `vocab` overrides the id assignment."""
    path.mkdir(parents=True, exist_ok=True)
    if vocab is None:
        rest = sorted(set(tokens) - set(SPECIALS), key=lambda s: s.encode())
        vocab = {tok: i for i, tok in enumerate(SPECIALS + rest)}
    _dump(path / "vocab.json", vocab)
    _dump(path / "special_tokens_map.json", SPECIAL_MAP)
    _dump(path / "tokenizer_config.json", {
        **SPECIAL_MAP,
        "auto_map": {"AutoTokenizer": ["tokenization_vantri_tokenizer.VantriTokenizer", None]},
        "model_max_length": 1000000000,
        "tokenizer_class": "VantriTokenizer",
    })
    shutil.copy(SCRIPT, path / "tokenization_vantri_tokenizer.py")
    shutil.copy(README, path / "README.md")
    return vocab


def load(path, native, monkeypatch=None, **kwargs):
    """AutoTokenizer on `path`, with or without the native encoder."""
    saved = os.environ.pop("VANTRI_TOKENIZER_DISABLE_NATIVE", None)
    try:
        if not native:
            os.environ["VANTRI_TOKENIZER_DISABLE_NATIVE"] = "0"  # any value disables
        tok = AutoTokenizer.from_pretrained(str(path), trust_remote_code=True, **kwargs)
    finally:
        os.environ.pop("VANTRI_TOKENIZER_DISABLE_NATIVE", None)
        if saved is not None:
            os.environ["VANTRI_TOKENIZER_DISABLE_NATIVE"] = saved
    assert (tok._native is not None) == native, "native DpTokenizer expected" if native else ""
    return tok


@pytest.fixture(autouse=True)
def _clean_switches(monkeypatch):
    for name in SWITCHES:
        monkeypatch.delenv(name, raising=False)


@pytest.fixture(scope="module")
def script():
    """The script as a plain module, for its trie and helpers."""
    spec = importlib.util.spec_from_file_location("vantri_script_under_test", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


WORDS_VOCAB = list("abcdehilmnorstw,.") + [E, "the" + E, "a" + E, "b" + E, "c" + E, "ab" + E,
                                             "he" + E, "cat" + E, "on" + E + "the" + E, "s" + E,
                                             "," + E, "." + E, "at"]


@pytest.fixture(scope="module")
def tok_dir(tmp_path_factory):
    path = tmp_path_factory.mktemp("tok")
    write_tokenizer_dir(path, WORDS_VOCAB)
    return path


@pytest.fixture(scope="module")
def both(tok_dir):
    """(native, pure) tokenizers on one directory."""
    return load(tok_dir, native=True), load(tok_dir, native=False)


def ids_of(tok, *tokens):
    return [tok.get_vocab()[t] for t in tokens]


# --- the pure-Python segmentation against the rules it must follow


@pytest.mark.parametrize("vocab, text, expected", [
    ({"a": 5, "b": 6, "ab": 7, E: 8}, "ab" + E, [7, 8]),       # two tokens, not three
    ({"a": 1, "b": 2, "c": 3, "ab": 4, "bc": 5}, "abc", [4, 3]),  # equal cost: longer first token
    ({"a": 1}, "axa", [1, 0, 1]),                                # uncovered character: unk
    ({"a": 1}, "", []),
    ({"ab": 1, "abcd": 2, "c": 3, "d": 4, "bcd": 5, "a": 6}, "abcd", [2]),
    ({"a": 1, "bc": 2, "ab": 3, "c": 4}, "abc", [3, 4]),        # tie at 0 between a|bc and ab|c
], ids=["marker", "tie-longer", "unk", "empty", "whole", "tie-2"])
def test_dp_examples(script, vocab, text, expected):
    assert script._TokenTrie(vocab).dp_min_ids(text, 0) == expected


def test_word_start_rule(script):
    trie = script._TokenTrie({"a": 1, "b": 2, "c": 3, E: 4, "b" + E + "c": 9})
    trie._require_word_start = {9}
    assert trie.dp_min_ids("ab" + E + "c", 0) == [1, 2, 4, 3]   # not inside a word
    assert trie.dp_min_ids("b" + E + "c", 0) == [9]             # at the start of the text
    assert trie.dp_min_ids("a" + E + "b" + E + "c", 0) == [1, 4, 9]  # right after a marker
    # A restricted token rejected mid-word does not hide a longer unrestricted one on its path.
    trie = script._TokenTrie({"x": 1, "b": 2, "bc": 7, "bcd": 8, "d": 3, "c": 4})
    trie._require_word_start = {7}
    assert trie.dp_min_ids("xbcd", 0) == [1, 8]


def _oracle(vocab, s, unk_id, word_start=frozenset()):
    """Top-down restatement of the segmentation: the fewest tokens, and on a tie
    the longest first token; the unknown token only where no token starts."""
    memo = {}

    def best(i):
        if i == len(s):
            return 0, []
        if i not in memo:
            at_start = i == 0 or s[i - 1] == E
            options = [(tid, len(tok)) for tok, tid in vocab.items()
                       if tok and s.startswith(tok, i) and (at_start or tid not in word_start)]
            if not options:
                cost, rest = best(i + 1)
                memo[i] = (cost + 1, [unk_id] + rest)
            else:
                scored = [(best(i + n)[0] + 1, -n, tid, n) for tid, n in options]
                cost, _, tid, n = min(scored, key=lambda x: (x[0], x[1]))
                memo[i] = (cost, [tid] + best(i + n)[1])
        return memo[i]

    return best(0)[1]


def test_dp_matches_oracle_on_random_vocabularies(script):
    rng = random.Random(11)
    alphabet = "abc" + E
    for _ in range(300):
        tokens = {"".join(rng.choice(alphabet) for _ in range(rng.randint(1, 4)))
                  for _ in range(rng.randint(1, 12))}
        vocab = {tok: i + 1 for i, tok in enumerate(sorted(tokens))}
        word_start = frozenset(rng.sample(sorted(vocab.values()), k=min(2, len(vocab))))
        trie = script._TokenTrie(vocab)
        trie._require_word_start = set(word_start)
        for _ in range(5):
            s = "".join(rng.choice(alphabet + "z") for _ in range(rng.randint(0, 9)))
            assert trie.dp_min_ids(s, 0) == _oracle(vocab, s, 0, word_start), (vocab, s)


def test_normalize(script):
    assert script._normalize("  a\tb\n\u00a0c  ") == f"a{E}b{E}c{E}"
    assert script._normalize(" \t\n") == ""
    assert script._normalize(f"x{E}y") == f"x{E}y{E}"


@pytest.mark.parametrize("switches, in_trie, not_in_trie, word_start", [
    ([], ["a" + E + "b", "a" + E + "b" + E, "a,"], [], []),
    (["VANTRI_TOKENIZER_CROSS_WORD_WHOLE_ONLY"], ["a" + E + "b" + E, "a,"],
     ["a" + E + "b", E + "a" + E], ["a" + E + "b" + E]),
    (["VANTRI_TOKENIZER_FORBID_END_INNER", "VANTRI_TOKENIZER_CROSS_WORD_WHOLE_ONLY"], ["a" + E],
     ["a" + E + "b", "a" + E + "b" + E], []),
    (["VANTRI_TOKENIZER_FORBID_PUNCT_TOKENS"], [",", "a" + E, "a" + E + "b"], ["a,", ",a" + E], []),
], ids=["none", "cross-word-whole-only", "forbid-end-inner-wins", "forbid-punct"])
def test_switches_filter_the_trie(script, monkeypatch, switches, in_trie, not_in_trie, word_start):
    for name in switches:
        monkeypatch.setenv(name, "")  # present counts, whatever the value
    tokens = ["a", "b", ",", E, "a" + E, "a" + E + "b", "a" + E + "b" + E, E + "a" + E, "a,", ",a" + E]
    vocab = {tok: i for i, tok in enumerate(tokens)}
    trie = script._TokenTrie(vocab)

    def term_id(tok):
        node = trie.nodes[0]
        for ch in tok:
            if ch not in node.next:
                return None
            node = trie.nodes[node.next[ch]]
        return node.term_id

    for tok in in_trie:
        assert term_id(tok) == vocab[tok], tok
    for tok in not_in_trie:
        assert term_id(tok) is None, tok
    assert trie._require_word_start == {vocab[t] for t in word_start}


# --- native and pure-Python encoders give the same ids


def _random_vocab_dir(path, rng):
    alphabet = "abcde,." + E + "é日"
    tokens = set(alphabet)
    while len(tokens) < 120:
        tokens.add("".join(rng.choice(alphabet) for _ in range(rng.randint(2, 6))))
    write_tokenizer_dir(path, tokens)


@pytest.mark.parametrize("switches", [
    [], ["VANTRI_TOKENIZER_FORBID_END_INNER"], ["VANTRI_TOKENIZER_CROSS_WORD_WHOLE_ONLY"],
    ["VANTRI_TOKENIZER_FORBID_PUNCT_TOKENS"],
    ["VANTRI_TOKENIZER_CROSS_WORD_WHOLE_ONLY", "VANTRI_TOKENIZER_FORBID_PUNCT_TOKENS"],
], ids=lambda s: "+".join(n.split("_", 2)[2] for n in s) or "default")
def test_native_and_pure_tokenize_alike(tmp_path, monkeypatch, switches):
    rng = random.Random(len(switches) * 7 + 3)
    _random_vocab_dir(tmp_path, rng)
    for name in switches:
        monkeypatch.setenv(name, "1")
    native, pure = load(tmp_path, native=True), load(tmp_path, native=False)
    pieces = list("abcdez,.") + [E, "é", "日", " ", "  ", "\t", "\n", "\u00a0", "\u3000"]
    for _ in range(400):
        text = "".join(rng.choice(pieces) for _ in range(rng.randint(0, 30)))
        tokens = pure._tokenize(text)
        assert native._tokenize(text) == tokens, repr(text)
        if "<unk>" not in tokens:
            assert "".join(tokens) == "".join(w + E for w in text.split())


# --- one call, one answer, whichever encoder is present

TEXTS = ["a b", "c", "the cat sat on the mat", "", "zz ab, the."]

# (options, takes the native batch path)
CALL_CASES = [
    ({}, True),
    ({"padding": True}, True),
    ({"padding": "longest", "return_length": True}, True),
    ({"padding": True, "pad_to_multiple_of": 8}, True),
    ({"padding": "max_length", "max_length": 12}, True),
    ({"padding": "max_length", "max_length": 10, "pad_to_multiple_of": 4}, True),
    ({"padding": "max_length"}, True),                       # no max_length: no padding
    ({"truncation": True, "max_length": 3}, True),           # keeps <s> and </s>
    ({"truncation": "longest_first", "max_length": 5, "padding": True}, True),
    ({"truncation": "only_first", "max_length": 4, "add_special_tokens": False}, True),
    ({"truncation": None, "max_length": 4}, True),           # a bare max_length truncates
    ({"truncation": True}, True),
    ({"add_special_tokens": False, "padding": True}, True),
    ({"return_token_type_ids": True, "padding": True}, True),
    ({"return_attention_mask": False, "padding": True}, True),
    ({"padding": True, "return_tensors": "np"}, True),
    ({"truncation": True, "max_length": 2}, False),          # room for the specials only
    ({"truncation": True, "max_length": 6, "padding": True, "pad_to_multiple_of": 4}, None),
    ({"stride": 1}, False),
    ({"return_special_tokens_mask": True, "padding": True}, False),
    ({"padding_side": "left", "padding": True}, False),
    ({"truncation": "only_second", "max_length": 3}, False),
]


@pytest.fixture
def capped_memory():
    """Padding to the exported model_max_length (10**9) fails with MemoryError
    instead of exhausting the machine."""
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    with open("/proc/self/statm") as f:
        used = int(f.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (used + (2 << 30), hard))
    yield
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


def _as_plain(enc):
    return {k: (v.tolist() if isinstance(v, np.ndarray) else v) for k, v in enc.items()}


def _call(tok, texts, options):
    try:
        return _as_plain(tok(texts, **options))
    except ValueError as e:
        return ("ValueError", str(e))


@pytest.fixture
def fast_calls(monkeypatch, both):
    """Counts the calls that reach the native batch path."""
    cls = type(both[0])
    original = cls._batch_encode_native
    calls = []

    def spy(self, *args, **kwargs):
        calls.append(args)
        return original(self, *args, **kwargs)

    monkeypatch.setattr(cls, "_batch_encode_native", spy)
    return calls


@pytest.mark.parametrize("options, fast", CALL_CASES, ids=[repr(c[0]) for c in CALL_CASES])
def test_both_paths_give_the_same_answer(both, fast_calls, capped_memory, options, fast):
    native, pure = both
    got = _call(native, TEXTS, options)
    assert got == _call(pure, TEXTS, options)
    if fast is not None:
        assert len(fast_calls) == (1 if fast else 0)
    if not isinstance(got, tuple) and options.get("add_special_tokens", True):
        bos, eos, pad = ids_of(native, "<s>", "</s>", "<pad>")
        for ids in got["input_ids"]:
            real = [i for i in ids if i != pad]
            assert real[0] == bos and real[-1] == eos


def test_padding_truncation_details(both, capped_memory):
    native, _ = both
    bos, eos, pad = ids_of(native, "<s>", "</s>", "<pad>")
    enc = native(["a b", "c"], padding=True)
    assert enc["input_ids"][1][-1] == pad and enc["input_ids"][0][-1] == eos
    assert len(enc["input_ids"][0]) == len(enc["input_ids"][1])
    assert enc["attention_mask"][1] == [1] * 3 + [0] * (len(enc["input_ids"][1]) - 3)
    long = native(["the cat sat on the mat"], truncation=True, max_length=3)["input_ids"][0]
    assert long == [bos, native.get_vocab()["the" + E], eos]
    ten = native(["a b c a b c a b", "a"], padding=True, pad_to_multiple_of=8)
    assert [len(x) for x in ten["input_ids"]] == [16, 16]  # longest is 10
    assert native(["a", "a b"], padding="max_length", max_length=None)["input_ids"] == [
        [bos, ids_of(native, "a" + E)[0], eos], [bos] + ids_of(native, "a" + E, "b" + E) + [eos]]


@pytest.mark.parametrize("texts", [[], ()], ids=["list", "tuple"])
def test_empty_batch_is_answered_on_both_paths(both, texts):
    for tok in both:
        assert dict(tok(texts, padding=True)) == {"input_ids": [], "attention_mask": []}


def test_tuple_batch_and_model_max_length(tok_dir):
    native = load(tok_dir, native=True, model_max_length=8)
    pure = load(tok_dir, native=False, model_max_length=8)
    for options in [{"padding": "max_length"}, {"truncation": True}, {}]:
        texts = ("the cat sat on the mat", "a")
        assert _call(native, texts, options) == _call(pure, texts, options)
    assert [len(x) for x in native(["a"], padding="max_length")["input_ids"]] == [8]


def test_single_text_and_pairs_take_the_base_path(both, fast_calls):
    native, pure = both
    bos, eos = ids_of(native, "<s>", "</s>")
    single = native("a b")
    assert single["input_ids"] == [bos] + ids_of(native, "a" + E, "b" + E) + [eos]
    assert dict(single) == dict(pure("a b"))
    pair = native("a", "b", return_token_type_ids=True, return_special_tokens_mask=True)
    assert pair["input_ids"] == [bos] + ids_of(native, "a" + E) + [eos] + ids_of(native, "b" + E) + [eos]
    assert pair["special_tokens_mask"] == [1, 0, 1, 0, 1]
    assert pair["token_type_ids"] == [0] * 5
    assert dict(pair) == dict(pure("a", "b", return_token_type_ids=True, return_special_tokens_mask=True))
    batch_of_pairs = [("a", "b"), ("c", "a b")]
    assert dict(native(batch_of_pairs)) == dict(pure(batch_of_pairs))
    assert fast_calls == []
    assert native.num_special_tokens_to_add() == 2 and native.num_special_tokens_to_add(pair=True) == 3
    assert native.get_special_tokens_mask([bos, 7, eos], already_has_special_tokens=True) == [1, 0, 1]


def test_special_token_strings_in_text_are_plain_text(both):
    # The native encoder sees "<s>" as characters; the base path must not cut it out.
    native, pure = both
    assert native(["<s> a"])["input_ids"] == pure(["<s> a"])["input_ids"]
    assert native.tokenize("a<s>") == pure.tokenize("a<s>") == pure._tokenize("a<s>")


@pytest.mark.parametrize("call", [
    lambda tok: tok.batch_encode_plus(["a b", "c"], stride=1),
    lambda tok: tok.batch_encode_plus(["a b", "c"], padding=True, some_unknown_option=1),
    lambda tok: tok(["a b", "c"], stride=1),
    lambda tok: tok(["a b", "c"], return_offsets_mapping=False, verbose=False, padding_side="right"),
], ids=["batch_encode_plus-stride", "batch_encode_plus-extra-kw", "call-stride", "call-extra-kw"])
def test_batches_off_the_fast_path_reach_the_base_class(both, call):
    native, pure = both
    got = call(native)  # used to recurse without end under transformers 4
    assert got["input_ids"] == call(pure)["input_ids"]
    bos, eos, pad = ids_of(native, "<s>", "</s>", "<pad>")
    assert [[i for i in ids if i != pad] for ids in got["input_ids"]] == [
        [bos] + ids_of(native, "a" + E, "b" + E) + [eos], [bos] + ids_of(native, "c" + E) + [eos]]


def test_batch_encode_plus_fast_path(both, fast_calls):
    native, pure = both
    enc = native.batch_encode_plus(["a b", "c"], padding=True)
    assert len(fast_calls) == 1
    assert dict(enc) == dict(pure.batch_encode_plus(["a b", "c"], padding=True))


# --- strings, decoding, saving


def test_strings_and_decoding(both):
    native, pure = both
    assert native.convert_tokens_to_string(["ab" + E, "c" + E]) == "ab c"
    for tok in both:
        ids = tok("the cat")["input_ids"]
        assert tok.decode(ids, skip_special_tokens=True) == "the cat"
        assert tok.convert_ids_to_tokens(ids[:1]) == ["<s>"]
        assert tok.convert_tokens_to_ids(["zz-not-a-token"]) == [0]
        assert tok._convert_id_to_token(10**6) == "<unk>"
    assert native.vocab_size == len(WORDS_VOCAB) + 5
    vocab = native.get_vocab()
    vocab["x"] = 1
    assert "x" not in native.get_vocab()  # a copy


def test_save_vocabulary(both, tok_dir, tmp_path):
    native, _ = both
    original = (tok_dir / "vocab.json").read_bytes()
    (path,) = native.save_vocabulary(str(tmp_path / "deep" / "er"), "x")
    assert path == str(tmp_path / "deep" / "er" / "x-vocab.json")
    assert pathlib.Path(path).read_bytes() == original  # same layout as the export
    for prefix in (None, ""):
        assert native.save_vocabulary(str(tmp_path), prefix) == (str(tmp_path / "vocab.json"),)
    assert (tmp_path / "vocab.json").read_bytes() == original


def test_save_pretrained_round_trip(both, tmp_path):
    native, _ = both
    native.save_pretrained(str(tmp_path))
    again = AutoTokenizer.from_pretrained(str(tmp_path), trust_remote_code=True)
    assert again(TEXTS, padding=True)["input_ids"] == native(TEXTS, padding=True)["input_ids"]


# --- construction


def test_native_switch(tok_dir, monkeypatch):
    assert load(tok_dir, native=True)._native is not None
    monkeypatch.setenv("VANTRI_TOKENIZER_DISABLE_NATIVE", "")
    tok = AutoTokenizer.from_pretrained(str(tok_dir), trust_remote_code=True)
    assert tok._native is None


def test_missing_vocab_and_unknown_unk(tok_dir, tmp_path):
    cls = type(load(tok_dir, native=False))
    missing = str(tmp_path / "nope.json")
    with pytest.raises(FileNotFoundError, match="^" + re.escape("vocab_file not found: " + missing) + "$"):
        cls(vocab_file=missing)
    with pytest.raises(ValueError, match=r"^unk_token '<nope>' not in vocab$"):
        cls(vocab_file=str(tok_dir / "vocab.json"), unk_token="<nope>")


def test_native_construction_failure_falls_back(tmp_path):
    # The native reader refuses ids outside 0 .. 2**32-1; the script does not care.
    tokens = SPECIALS + ["a", E]
    write_tokenizer_dir(tmp_path, tokens, vocab={**{t: i for i, t in enumerate(tokens)}, "b": -1})
    tok = AutoTokenizer.from_pretrained(str(tmp_path), trust_remote_code=True)
    assert tok._native is None
    assert tok.tokenize("a") == ["a", E]
