"""The exported tokenizer script under the real `transformers`.

Tokenizer directories are written here in the export's exact layout, with the
script and README taken from src/hf_export/ (the bytes the module embeds).
Every behaviour is checked on both encoders: the native DpTokenizer and the
script's pure-Python path (VANTRI_TOKENIZER_DISABLE_NATIVE set).
"""
import collections
import copy
import functools
import importlib.util
import json
import logging
import multiprocessing
import os
import pathlib
import pickle
import random
import re
import resource
import shutil

import datasets
import numpy as np
import pytest
from transformers import AddedToken, AutoTokenizer
from transformers.utils import logging as hf_logging

from conftest import END, SPECIALS
from segmentation import EXAMPLES, WHITE_SPACE, ReferenceSegmenter, normal_form

SRC = pathlib.Path(__file__).resolve().parent.parent / "src" / "hf_export"
SCRIPT = SRC / "tokenization_vantri_tokenizer.py"
README = SRC / "export_readme.md"
SWITCHES = ["VANTRI_TOKENIZER_FORBID_END_INNER", "VANTRI_TOKENIZER_CROSS_WORD_WHOLE_ONLY",
            "VANTRI_TOKENIZER_FORBID_PUNCT_TOKENS", "VANTRI_TOKENIZER_DISABLE_NATIVE"]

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
    found = importlib.util.spec_from_file_location("vantri_script_under_test", SCRIPT)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


WORDS_VOCAB = list("abcdehilmnorstw,.") + [
    END, "the" + END, "a" + END, "b" + END, "c" + END, "ab" + END, "he" + END, "cat" + END,
    "on" + END + "the" + END, "s" + END, "," + END, "." + END, "at"]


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


@pytest.mark.parametrize("example", EXAMPLES, ids=[e.name for e in EXAMPLES])
def test_segment_examples(script, example):
    trie = script._TokenTrie(example.vocab, (False, False, False))
    trie._require_word_start = set(example.word_start)
    assert trie.dp_min_ids(example.text, 0) == example.expected


def test_dp_matches_the_reference_on_random_vocabularies(script):
    rng = random.Random(11)
    alphabet = "abc" + END
    for _ in range(300):
        tokens = {"".join(rng.choice(alphabet) for _ in range(rng.randint(1, 4)))
                  for _ in range(rng.randint(1, 12))}
        vocab = {tok: i + 1 for i, tok in enumerate(sorted(tokens))}
        word_start = set(rng.sample(sorted(vocab.values()), k=min(2, len(vocab))))
        trie = script._TokenTrie(vocab)
        trie._require_word_start = word_start
        reference = ReferenceSegmenter(vocab, word_start)
        for _ in range(5):
            s = "".join(rng.choice(alphabet + "z") for _ in range(rng.randint(0, 9)))
            assert trie.dp_min_ids(s, 0) == reference.ids(s, 0), (vocab, s)


@pytest.mark.parametrize("text, expected", [
    ("  a\tb\n\u00a0c  ", f"a{END}b{END}c{END}"),
    (" \t\n\u3000\u2028", ""),
    (f"x{END}y", f"x{END}y{END}"),
    ("In\x1cthe beginning", f"In\x1cthe{END}beginning{END}"),  # str.split() cuts at U+001C..U+001F
    ("a\x1d\x1e\x1fb", f"a\x1d\x1e\x1fb{END}"),
    ("a\u200bb\ufeffc\u180ed", f"a\u200bb\ufeffc\u180ed{END}"),  # zero-width and format characters
    ("a\x85b\u1680c\u205fd", f"a{END}b{END}c{END}d{END}"),
], ids=["mixed", "only-space", "typed-marker", "information-separator", "separators-1d-1f",
        "zero-width", "rare-spaces"])
def test_normalize(script, text, expected):
    assert script._normalize(text) == expected == normal_form(text)


def test_white_space_is_the_native_class_for_every_code_point(script, tmp_path):
    """Each code point between two letters: a word break on the native side
    exactly when the script's normal form breaks there."""
    import vantri_tokenizer_native as native_module
    path = tmp_path / "vocab.json"
    path.write_text(json.dumps({"<unk>": 0, "a": 1, END: 2}), encoding="utf-8")
    encoder = native_module.DpTokenizer(str(path))
    chars = [chr(c) for c in range(0x110000) if not 0xD800 <= c < 0xE000]
    breaks = [ids == [1, 2, 1, 2] for ids in encoder.encode_batch(["a" + c + "a" for c in chars])]
    expected = f"a{END}a{END}"
    assert [script._normalize("a" + c + "a") == expected for c in chars] == breaks
    assert sum(breaks) == len(WHITE_SPACE) + 1  # the typed marker reads as a break too


@pytest.mark.parametrize("switches, in_trie, not_in_trie, word_start", [
    ([], ["a" + END + "b", "a" + END + "b" + END, "a,"], [], []),
    (["VANTRI_TOKENIZER_CROSS_WORD_WHOLE_ONLY"], ["a" + END + "b" + END, "a,"],
     ["a" + END + "b", END + "a" + END], ["a" + END + "b" + END]),
    (["VANTRI_TOKENIZER_FORBID_END_INNER", "VANTRI_TOKENIZER_CROSS_WORD_WHOLE_ONLY"], ["a" + END],
     ["a" + END + "b", "a" + END + "b" + END], []),
    (["VANTRI_TOKENIZER_FORBID_PUNCT_TOKENS"], [",", "a" + END, "a" + END + "b"], ["a,", ",a" + END],
     []),
], ids=["none", "cross-word-whole-only", "forbid-end-inner-wins", "forbid-punct"])
def test_switches_filter_the_trie(script, monkeypatch, switches, in_trie, not_in_trie, word_start):
    for name in switches:
        monkeypatch.setenv(name, "")  # present counts, whatever the value
    tokens = ["a", "b", ",", END, "a" + END, "a" + END + "b", "a" + END + "b" + END, END + "a" + END, "a,", ",a" + END]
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


# The encoder's switches, alone and together.
SWITCH_SETS = [
    [], ["VANTRI_TOKENIZER_FORBID_END_INNER"], ["VANTRI_TOKENIZER_CROSS_WORD_WHOLE_ONLY"],
    ["VANTRI_TOKENIZER_FORBID_PUNCT_TOKENS"],
    ["VANTRI_TOKENIZER_CROSS_WORD_WHOLE_ONLY", "VANTRI_TOKENIZER_FORBID_PUNCT_TOKENS"],
]


def switch_set_id(switches):
    return "+".join(n.split("_", 2)[2] for n in switches) or "default"


def _random_vocab_dir(path, rng):
    alphabet = "abcde,." + END + "é日"
    tokens = set(alphabet)
    while len(tokens) < 120:
        tokens.add("".join(rng.choice(alphabet) for _ in range(rng.randint(2, 6))))
    write_tokenizer_dir(path, tokens)


@pytest.mark.parametrize("switches", SWITCH_SETS, ids=switch_set_id)
def test_native_and_pure_tokenize_alike(tmp_path, monkeypatch, switches):
    rng = random.Random(len(switches) * 7 + 3)
    _random_vocab_dir(tmp_path, rng)
    for name in switches:
        monkeypatch.setenv(name, "1")
    native, pure = load(tmp_path, native=True), load(tmp_path, native=False)
    pieces = list("abcdez,.") + [END, "é", "日", " ", "  ", "\t", "\n", "\u00a0", "\u3000",
                                 "\x1c", "\u200b"]
    for _ in range(400):
        text = "".join(rng.choice(pieces) for _ in range(rng.randint(0, 30)))
        tokens = pure._tokenize(text)
        assert native._tokenize(text) == tokens, repr(text)
        if "<unk>" not in tokens:
            assert "".join(tokens) == normal_form(text)


# Texts whose characters the two encoders used to class differently, or that
# sit at the edges of the white-space and alphanumeric classes.
UNUSUAL_TEXTS = {
    "information-separators": "In\x1cthe beginning a\x1db\x1ec\x1fd",
    "rare-white-space": "a\x85b a\xa0b a\u1680b a\u2007b a\u202fb a\u205fb a\u3000b",
    "zero-width": "a\u200bb a\ufeffb a\u180eb a\u2060b",               # not white space
    "devanagari": "किताब हिंदी में",                                     # vowel signs: Alphabetic marks
    "circled-letters": "ⒶⒷⒸ ⓐⓑ",                                        # Alphabetic symbols
    "numbers": "Ⅻ² ½ ٣٤ 〇 𝟘𝟙",                                        # Nl, No, Nd beyond ASCII
    "combining": "e\u0301te\u0301 ι\u0345",                           # a plain accent; an Alphabetic one
    "unicode-15": "\U00011f04\U00011f05 \U0001e030\U0001e031",         # letters new in Unicode 15
    "punctuation-emoji": "don't a_b x-y 👍🏽 ǅa",
    "typed-marker": f"typed{END}marker a{END}{END}b",
}


def _unusual_vocab_dir(path):
    """Every character, plus every 2 to 4 character piece of the normal forms
    (so multi-character tokens with each character exist for the switches)."""
    tokens = set()
    for text in UNUSUAL_TEXTS.values():
        form = normal_form(text)
        tokens.update(text)
        tokens.update(form[i:i + n] for n in range(1, 5) for i in range(len(form) - n + 1))
    write_tokenizer_dir(path, tokens)


@pytest.mark.parametrize("switches", SWITCH_SETS, ids=switch_set_id)
@pytest.mark.parametrize("text", UNUSUAL_TEXTS.values(), ids=UNUSUAL_TEXTS.keys())
def test_unusual_characters_give_the_same_ids(tmp_path_factory, monkeypatch, switches, text):
    path = tmp_path_factory.getbasetemp() / "unusual"
    if not path.exists():
        _unusual_vocab_dir(path)
    for name in switches:
        monkeypatch.setenv(name, "1")
    native, pure = load(path, native=True), load(path, native=False)
    tokens = pure._tokenize(text)
    assert native._tokenize(text) == tokens
    assert "".join(tokens) == normal_form(text)  # every character is in the vocabulary
    assert native([text, text + " z"])["input_ids"] == pure([text, text + " z"])["input_ids"]


@pytest.mark.parametrize("text, forbid_punct_keeps", [
    ("किताब", True), ("ⒶⒷⒸ", True), ("ι\u0345", True), ("\U00011f04\U00011f05", True),
    ("e\u0301", False), ("a_b", False), ("👍🏽", False),
], ids=["devanagari", "circled", "ypogegrammeni", "kawi", "acute", "underscore", "emoji"])
def test_forbid_punct_keeps_alphanumeric_tokens(tmp_path, monkeypatch, text, forbid_punct_keeps):
    """The switch keeps a multi-character token exactly when all its characters
    are Alphabetic or N*, on both paths."""
    write_tokenizer_dir(tmp_path, set(text) | {END, text + END})
    monkeypatch.setenv("VANTRI_TOKENIZER_FORBID_PUNCT_TOKENS", "")
    for native in (True, False):
        tokens = load(tmp_path, native=native)._tokenize(text)
        assert (tokens == [text + END]) == forbid_punct_keeps, (native, tokens)


def test_switch_with_a_value_that_is_not_utf8_is_off_on_both_paths(tok_dir, monkeypatch):
    # the byte 0xFF (os.environ's surrogate escape), which is not UTF-8
    monkeypatch.setenv("VANTRI_TOKENIZER_FORBID_END_INNER", "\udcff")
    native, pure = load(tok_dir, native=True), load(tok_dir, native=False)
    monkeypatch.delenv("VANTRI_TOKENIZER_FORBID_END_INNER")
    plain = load(tok_dir, native=False)
    text = "on the mat"  # "on" END "the" END is a token with an inner marker
    assert native._tokenize(text) == pure._tokenize(text) == plain._tokenize(text)
    assert "on" + END + "the" + END in plain._tokenize(text)


# --- one call, one answer, whichever encoder is present

TEXTS = ["a b", "c", "the cat sat on the mat", "", "zz ab, the."]
PAIRS = ["c", "a b", "on the mat", "the", ""]

# (keyword arguments of tok(text=TEXTS, ...), batches the native path encodes).
# Every call must give the same result, or raise the same error, on both paths.
CALL_CASES = [
    ({}, 1),
    ({"padding": True}, 1),
    ({"padding": "longest", "return_length": True}, 1),
    ({"padding": True, "pad_to_multiple_of": 8}, 1),
    ({"padding": "max_length", "max_length": 12}, 1),
    ({"padding": "max_length", "max_length": 10, "pad_to_multiple_of": 4}, 1),
    ({"padding": "max_length"}, 1),                          # no max_length: no padding
    ({"max_length": 4}, 1),                                  # a bare max_length truncates...
    ({"max_length": 4, "padding": True}, 1),                 # ... unless padding is asked for
    ({"truncation": None, "max_length": 4}, 1),
    ({"truncation": False, "max_length": 4}, 1),
    ({"truncation": True, "max_length": 3}, 1),              # keeps <s> and </s>
    ({"truncation": True, "max_length": 2}, 1),              # room for the specials only
    ({"truncation": True, "max_length": 1}, 1),              # not even that
    ({"truncation": True, "max_length": 0}, 1),              # 0: no cut
    ({"truncation": True}, 1),
    ({"truncation": "longest_first", "max_length": 5, "padding": True}, 1),
    ({"truncation": "only_first", "max_length": 4, "add_special_tokens": False}, 1),
    ({"truncation": True, "max_length": 6, "padding": True, "pad_to_multiple_of": 4}, 0),  # raises
    ({"add_special_tokens": False, "padding": True}, 1),
    ({"return_token_type_ids": True, "padding": True}, 1),
    ({"return_token_type_ids": True, "padding": True, "padding_side": "left", "return_length": True}, 1),
    ({"return_attention_mask": False, "padding": True}, 1),
    ({"padding": True, "return_tensors": "np"}, 1),
    ({"return_tensors": "np"}, 1),                           # ragged: an object array
    ({"split_special_tokens": True}, 1),
    ({"verbose": False, "return_offsets_mapping": False}, 1),
    ({"tokenizer_kwargs": {"padding": True, "max_length": 3, "truncation": True}}, 1),
    ({"text_target": PAIRS}, 2),
    ({"text": None, "text_target": PAIRS, "max_length": 3}, 1),
    ({"text_target": PAIRS, "max_target_length": 3, "truncation": True, "padding": True}, 2),
    ({"text_pair": PAIRS}, 0),
    ({"text_pair": PAIRS, "truncation": "only_second", "max_length": 4}, 0),
    ({"text_target": PAIRS, "text_pair_target": TEXTS}, 1),
    ({"truncation": "only_second", "max_length": 3}, 0),
    ({"stride": 1}, 0),
    ({"stride": 2, "truncation": True, "max_length": 4, "return_overflowing_tokens": True}, 0),
    ({"return_overflowing_tokens": True, "truncation": True, "max_length": 3}, 0),
    ({"return_special_tokens_mask": True, "padding": True}, 0),
    ({"return_offsets_mapping": True}, 0),
    ({"text": [["a", "b"], ["the", "cat"]], "is_split_into_words": True}, 0),
    ({"is_split_into_words": True}, 0),
    ({"some_unknown_option": 1}, 0),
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


def _plain(value):
    """Nested lists of int (NumPy arrays, ragged object arrays included, turned into lists)."""
    if isinstance(value, np.ndarray):
        value = value.tolist()
    if isinstance(value, list):
        return [_plain(v) for v in value]
    return value


def _as_plain(enc):
    return {k: _plain(v) for k, v in enc.items()}


def _call(tok, options, texts=TEXTS):
    """The result as plain lists with its keys in order, or the error raised."""
    try:
        enc = tok(**{"text": texts, **options})
    except Exception as e:
        return (type(e).__name__, str(e))
    return list(enc.keys()), _as_plain(enc)


@pytest.fixture
def fast_calls(monkeypatch, both):
    """Counts the batches that reach the native batch path."""
    cls = type(both[0])
    original = cls._batch_encode_native
    calls = []

    def spy(self, *args, **kwargs):
        calls.append(args)
        return original(self, *args, **kwargs)

    monkeypatch.setattr(cls, "_batch_encode_native", spy)
    return calls


@pytest.mark.filterwarnings("ignore:`max_length` is ignored when `padding`=`True`")
@pytest.mark.parametrize("options, native_batches", CALL_CASES, ids=[repr(c[0]) for c in CALL_CASES])
def test_both_paths_give_the_same_answer(both, fast_calls, capped_memory, options, native_batches):
    native, pure = both
    got = _call(native, options)
    assert len(fast_calls) == native_batches
    assert got == _call(pure, options)


def test_padding_truncation_details(both, capped_memory):
    native, _ = both
    bos, eos, pad = ids_of(native, "<s>", "</s>", "<pad>")
    enc = native(["a b", "c"], padding=True)
    assert enc["input_ids"][1][-1] == pad and enc["input_ids"][0][-1] == eos
    assert len(enc["input_ids"][0]) == len(enc["input_ids"][1])
    assert enc["attention_mask"][1] == [1] * 3 + [0] * (len(enc["input_ids"][1]) - 3)
    long = native(["the cat sat on the mat"], truncation=True, max_length=3)["input_ids"][0]
    assert long == [bos, native.get_vocab()["the" + END], eos]
    assert native(["the cat sat on the mat"], max_length=3)["input_ids"][0] == long
    ten = native(["a b c a b c a b", "a"], padding=True, pad_to_multiple_of=8)
    assert [len(x) for x in ten["input_ids"]] == [16, 16]  # longest is 10
    assert native(["a", "a b"], padding="max_length", max_length=None)["input_ids"] == [
        [bos, ids_of(native, "a" + END)[0], eos],
        [bos] + ids_of(native, "a" + END, "b" + END) + [eos]]
    labelled = native(["a"], text_target=["b"])
    assert labelled["labels"] == [[bos] + ids_of(native, "b" + END) + [eos]]


@pytest.mark.parametrize("texts", [[], ()], ids=["list", "tuple"])
def test_empty_batch_is_answered_on_both_paths(both, texts):
    for tok in both:
        assert dict(tok(texts, padding=True)) == {"input_ids": [], "attention_mask": []}


@pytest.mark.parametrize("settings", [
    {"model_max_length": 8},
    {"truncation_side": "left", "padding_side": "left"},
], ids=["model_max_length", "left-sides"])
def test_tokenizer_settings_on_both_paths(tok_dir, settings):
    native = load(tok_dir, native=True, **settings)
    pure = load(tok_dir, native=False, **settings)
    texts = ("the cat sat on the mat", "a")
    for options in [{"padding": "max_length"}, {"truncation": True}, {"max_length": 5}, {},
                    {"padding": True, "truncation": True, "max_length": 4}]:
        assert _call(native, options, texts) == _call(pure, options, texts), options
    if "model_max_length" in settings:
        assert [len(x) for x in native(["a"], padding="max_length")["input_ids"]] == [8]


def test_too_long_warning_on_both_paths(tok_dir, caplog):
    messages = []
    hf_logging.enable_propagation()
    try:
        for native in (True, False):
            tok = load(tok_dir, native=native, model_max_length=8)
            caplog.clear()
            with caplog.at_level(logging.WARNING, logger="transformers"):
                tok(["a", "the cat sat on the mat", "the cat sat on the mat c"])
                tok(["the cat sat on the mat"])
            messages.append([r.getMessage() for r in caplog.records if "longer than" in r.getMessage()])
    finally:
        hf_logging.disable_propagation()
    assert messages[0] and all("(11 > 8)" in m for m in messages[0])  # the first one too long
    assert messages[0] == messages[1]


def test_single_text_and_pairs_take_the_base_path(both, fast_calls):
    native, pure = both
    bos, eos = ids_of(native, "<s>", "</s>")
    single = native("a b")
    assert single["input_ids"] == [bos] + ids_of(native, "a" + END, "b" + END) + [eos]
    assert dict(single) == dict(pure("a b"))
    pair = native("a", "b", return_token_type_ids=True, return_special_tokens_mask=True)
    assert pair["input_ids"] == [bos] + ids_of(native, "a" + END) + [eos] + ids_of(native, "b" + END) + [eos]
    assert pair["special_tokens_mask"] == [1, 0, 1, 0, 1]
    assert pair["token_type_ids"] == [0] * 5
    assert dict(pair) == dict(pure("a", "b", return_token_type_ids=True, return_special_tokens_mask=True))
    batch_of_pairs = [("a", "b"), ("c", "a b")]
    assert dict(native(batch_of_pairs)) == dict(pure(batch_of_pairs))
    assert native.encode("a b") == pure.encode("a b") == single["input_ids"]
    assert fast_calls == []
    assert native.num_special_tokens_to_add() == 2 and native.num_special_tokens_to_add(pair=True) == 3
    assert native.get_special_tokens_mask([bos, 7, eos], already_has_special_tokens=True) == [1, 0, 1]


@pytest.mark.parametrize("text, pieces", [
    ("<s> a", ["<s>", "a" + END]),
    ("a<s>b", ["a" + END, "<s>", "b" + END]),          # the special token ends a word
    ("a </s><pad>", ["a" + END, "</s>", "<pad>"]),
    ("<unk>", ["<unk>"]),
    ("<s", ["<unk>", "s" + END]),                  # no special token: "<" is not in the vocabulary
], ids=["bos", "inside-a-word", "two", "whole-text", "partial"])
def test_special_token_text_maps_to_the_special_ids(both, text, pieces):
    native, pure = both
    expected = ids_of(native, *pieces)
    for tok in both:
        assert tok.tokenize(text) == pieces
        assert tok([text, "c"], add_special_tokens=False)["input_ids"] == [expected, ids_of(tok, "c" + END)]
        assert tok(text, add_special_tokens=False)["input_ids"] == expected


def test_special_token_text_maps_under_the_punctuation_switch(tok_dir, monkeypatch):
    # The switch leaves "<s>" out of the trie; its text is cut out before segmentation.
    monkeypatch.setenv("VANTRI_TOKENIZER_FORBID_PUNCT_TOKENS", "1")
    for native in (True, False):
        tok = load(tok_dir, native=native)
        expected = [ids_of(tok, "a" + END, "<s>")]
        assert tok(["a<s>"], add_special_tokens=False)["input_ids"] == expected


@pytest.mark.parametrize("call", [
    lambda tok: tok.batch_encode_plus(["a b", "c"], stride=1),
    lambda tok: tok.batch_encode_plus(["a b", "c"], padding=True, some_unknown_option=1),
], ids=["stride", "extra-kw"])
def test_batch_encode_plus_off_the_fast_path(both, call):
    native, pure = both
    got = call(native)
    assert got["input_ids"] == call(pure)["input_ids"]
    bos, eos, pad = ids_of(native, "<s>", "</s>", "<pad>")
    assert [[i for i in ids if i != pad] for ids in got["input_ids"]] == [
        [bos] + ids_of(native, "a" + END, "b" + END) + [eos],
        [bos] + ids_of(native, "c" + END) + [eos]]


def test_batch_encode_plus_fast_path(both, fast_calls):
    native, pure = both
    enc = native.batch_encode_plus(["a b", "c"], padding=True)
    assert len(fast_calls) == 1
    assert dict(enc) == dict(pure.batch_encode_plus(["a b", "c"], padding=True))


# --- added tokens


# name: (how tokens are added, how many new ids, texts that use them)
ADDED_CASES = {
    "add_tokens": (lambda tok: tok.add_tokens(["<custom>"]), 1,
                   ["a <custom> b", "x<custom>y", "<custom>", "a b"]),
    "inside-words": (lambda tok: tok.add_tokens(["at"]), 0,         # "at" is in the vocabulary
                     ["the cat sat", "at", "a t"]),
    "new-word": (lambda tok: tok.add_tokens(["cats"]), 1, ["cats and the cat", "concatscat"]),
    "special": (lambda tok: tok.add_special_tokens({"additional_special_tokens": ["[X]"]}), 1,
                ["[X] a [X]b", "[X]"]),
    "strip": (lambda tok: tok.add_tokens([AddedToken("<l>", lstrip=True), AddedToken("<r>", rstrip=True)]), 2,
              ["a  <l>  b", "a  <r>  b", "<l><r>"]),
    "single-word": (lambda tok: tok.add_tokens([AddedToken("ab", single_word=True)]), 1,
                    ["ab c", "cab", "ab,", "x ab"]),
    "marker-token": (lambda tok: tok.add_tokens(["the" + END]), 0, ["the cat", f"the{END}cat"]),
    "new-bos": (lambda tok: tok.add_special_tokens({"bos_token": "<bos>"}), 1, ["a", "<s> <bos>"]),
}


@pytest.mark.parametrize("add, new_ids, texts", ADDED_CASES.values(), ids=ADDED_CASES.keys())
def test_added_tokens_on_both_paths(tok_dir, fast_calls, add, new_ids, texts):
    native, pure = load(tok_dir, native=True), load(tok_dir, native=False)
    size = len(native)
    assert add(native) == add(pure) == new_ids
    assert len(native) == len(pure) == len(native.get_vocab()) == size + new_ids
    assert native.get_added_vocab() == pure.get_added_vocab()
    for options in [{}, {"padding": True, "return_length": True}, {"add_special_tokens": False},
                    {"truncation": True, "max_length": 3}]:
        assert _call(native, options, texts) == _call(pure, options, texts), options
    assert len(fast_calls) == 4  # every batch of str above was encoded natively
    for text in texts:
        assert native.tokenize(text) == pure.tokenize(text)
        assert native(text)["input_ids"] == pure(text)["input_ids"]
    # Each added token's own text is that token.
    for content, tid in native.get_added_vocab().items():
        if content not in SPECIALS:
            assert native([content], add_special_tokens=False)["input_ids"] == [[tid]], content


def test_added_token_ids_and_saving(tok_dir, tmp_path):
    native = load(tok_dir, native=True)
    size = len(native)
    native.add_tokens(["<custom>"])
    custom = native.convert_tokens_to_ids("<custom>")
    assert custom == size and len(native) == size + 1  # an embedding of len(tok) rows covers it
    assert native(["a <custom> b"])["input_ids"] == [
        ids_of(native, "<s>", "a" + END) + [custom] + ids_of(native, "b" + END, "</s>")]
    assert native.decode([custom]) == "<custom>"
    native.save_pretrained(str(tmp_path))
    again = AutoTokenizer.from_pretrained(str(tmp_path), trust_remote_code=True)
    assert len(again) == size + 1
    assert again(["a <custom> b", "c"])["input_ids"] == native(["a <custom> b", "c"])["input_ids"]


# --- pickling, copies, worker processes


def _pickled(obj):
    return pickle.loads(pickle.dumps(obj))


@pytest.mark.parametrize("clone", [_pickled, copy.deepcopy, copy.copy], ids=["pickle", "deepcopy", "copy"])
@pytest.mark.parametrize("native", [True, False], ids=["native", "pure"])
def test_copies_keep_vocabulary_switches_and_added_tokens(tok_dir, monkeypatch, clone, native):
    monkeypatch.setenv("VANTRI_TOKENIZER_FORBID_END_INNER", "1")
    tok = load(tok_dir, native=native)
    tok.add_tokens(["<custom>"])
    tok.padding_side = "left"
    # The copy is built from what the original holds, not from this environment.
    monkeypatch.delenv("VANTRI_TOKENIZER_FORBID_END_INNER")
    twin = clone(tok)
    assert type(twin) is type(tok)
    assert (twin._native is None) == (tok._native is None)
    texts = ["on the mat <custom>", "the cat sat on the mat", "c"]
    assert _call(twin, {"padding": True}, texts) == _call(tok, {"padding": True}, texts)
    assert len(twin) == len(tok) and twin.padding_side == "left"
    assert "on" + END + "the" + END not in twin.tokenize("on the mat")  # the switch travelled
    assert "on" + END + "the" + END in load(tok_dir, native=native).tokenize("on the mat")


@pytest.fixture(scope="module")
def corpus(sample_en_path, tmp_path_factory):
    """(directory, lines): a vocabulary of the characters and frequent words of
    400 lines of the sample, and those lines."""
    lines = sample_en_path.read_text(encoding="utf-8").splitlines()[:400]
    words = collections.Counter(w for line in lines for w in line.split())
    tokens = {ch for line in lines for ch in line} | {END} | {w + END for w, _ in words.most_common(300)}
    path = tmp_path_factory.mktemp("corpus_tok")
    write_tokenizer_dir(path, tokens)
    return path, lines


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_worker_pools(corpus, method):
    path, lines = corpus
    tok = load(path, native=True)
    tok.add_tokens(["<custom>"])
    batches = [lines[i::4] for i in range(4)] + [["a <custom> b", ""]]
    with multiprocessing.get_context(method).Pool(2) as pool:
        # Any of these hanging means a deadlock in a worker.
        encoded = pool.map_async(functools.partial(tok, padding=True), batches, chunksize=1).get(120)
        native_ids = pool.map_async(tok._native.encode_batch, batches, chunksize=1).get(120)
    assert [dict(e) for e in encoded] == [dict(tok(b, padding=True)) for b in batches]
    assert native_ids == [tok._native.encode_batch(b) for b in batches]


@pytest.mark.parametrize("native", [True, False], ids=["native", "pure"])
def test_datasets_map_in_two_processes(corpus, native):
    path, lines = corpus
    tok = load(path, native=native)
    texts = lines[:200]
    data = datasets.Dataset.from_dict({"text": texts})

    def encode(batch):
        return tok(batch["text"])

    one = data.map(encode, batched=True, keep_in_memory=True)
    two = data.map(encode, batched=True, batch_size=32, num_proc=2, keep_in_memory=True)
    direct = tok(texts)
    assert one["input_ids"] == two["input_ids"] == direct["input_ids"]
    assert two["attention_mask"] == direct["attention_mask"]


def test_added_tokens_keep_their_spaces_on_decode(tok_dir):
    # Each added or kept special token is a piece of its own, one space from
    # the words beside it; the unknown token stays inside its word.
    for native in (True, False):
        tok = load(tok_dir, native=native)
        tok.add_tokens(["GPU"])
        ids = tok("hello GPU world")["input_ids"]
        assert tok.decode(ids, skip_special_tokens=True) == "hello GPU world"
        assert tok.decode(ids) == "<s> hello GPU world </s>"
        assert tok.decode(ids, skip_special_tokens=True, spaces_between_special_tokens=False) == \
            "helloGPUworld"
        batch = tok(["GPU at the cat", "the GPU"])["input_ids"]
        assert tok.batch_decode(batch, skip_special_tokens=True) == ["GPU at the cat", "the GPU"]
        assert tok.decode(tok("a\u4e00b")["input_ids"]) == "<s> a<unk>b </s>"


# --- strings, decoding, saving


def test_strings_and_decoding(both):
    native, pure = both
    assert native.convert_tokens_to_string(["ab" + END, "c" + END]) == "ab c"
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
    tokens = SPECIALS + ["a", END]
    write_tokenizer_dir(tmp_path, tokens, vocab={**{t: i for i, t in enumerate(tokens)}, "b": -1})
    tok = AutoTokenizer.from_pretrained(str(tmp_path), trust_remote_code=True)
    assert tok._native is None
    assert tok.tokenize("a") == ["a", END]
