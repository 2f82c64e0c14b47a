"""tokenizer.json: the exported directory as a fast tokenizer, without remote code.

The Unigram pipeline of the export must give the native encoder's token count
on every text, the native offsets, and the remote-code tokenizer's special
tokens, padding and truncation.
"""
import json
import os
import pathlib
import shutil
import subprocess
import sys
import warnings

import datasets
import pytest
from tokenizers import Tokenizer
from transformers import AutoTokenizer, PreTrainedTokenizerFast

import vantri_tokenizer_native as m
from conftest import END, SPECIALS
from segmentation import normal_form

SWITCHES = ["VANTRI_TOKENIZER_FORBID_END_INNER", "VANTRI_TOKENIZER_CROSS_WORD_WHOLE_ONLY",
            "VANTRI_TOKENIZER_FORBID_PUNCT_TOKENS", "VANTRI_TOKENIZER_DISABLE_NATIVE"]


@pytest.fixture(autouse=True)
def _no_switches(monkeypatch):
    for name in SWITCHES:
        monkeypatch.delenv(name, raising=False)


@pytest.fixture(scope="module")
def lines(sample_en_path):
    return sample_en_path.read_text(encoding="utf-8").splitlines()


def train(lines, out, env=()):
    """Trains on `lines` in a child process (the export reads the switches
    from its environment) and returns the directory."""
    corpus = out.parent / (out.name + ".txt")
    corpus.write_text("\n".join(lines) + "\n", encoding="utf-8")
    code = ("import sys, vantri_tokenizer_native as m; "
            "m.train_to_hf(sys.argv[1], sys.argv[2], aim_token_num=3000, use_heap=True)")
    r = subprocess.run([sys.executable, "-c", code, str(corpus), str(out)], capture_output=True,
                       text=True, timeout=600,
                       env={**os.environ, "LOG_FILE": "", "LOG_LEVEL": "warn",
                            "PYTHONPATH": os.pathsep.join(sys.path), **dict(env)})
    assert r.returncode == 0, r.stderr
    return out, r.stderr


@pytest.fixture(scope="module")
def exported(lines, tmp_path_factory):
    return train(lines[:6000], tmp_path_factory.mktemp("fast") / "tok")[0]


# Texts at the edges: unknown characters alone and in runs, every kind of
# white space, a typed marker, special tokens written in the text.
EDGE_TEXTS = ["", "   ", "In the beginning", "  In\tthe \n\n beginning  ", "日本語 and 日本",
              "xyz日本語xyz", f"typed{END}marker {END}{END}", "a\u3000b\u2028c\x85d",
              "the <s> LORD</s><pad>", "ÆØÅ æøå ½ ⅻ", "And\u200bGod"]


def test_every_text_gets_the_native_token_count(exported, lines):
    fast = Tokenizer.from_file(str(exported / "tokenizer.json"))
    native = m.DpTokenizer(exported / "vocab.json")
    texts = lines[6000:] + EDGE_TEXTS[:-3] + EDGE_TEXTS[-2:]
    expected = native.encode_batch(texts)
    got = fast.encode_batch(texts, add_special_tokens=False)
    assert [len(e.ids) for e in got] == [len(ids) for ids in expected]
    # The same tokens spell the same normal form; where the fewest tokens are
    # unique, the ids are the same (measured share: bench/bench_tokenizer_json.py).
    for text, e in zip(texts, got):
        if 0 not in e.ids:
            assert "".join(fast.id_to_token(i) for i in e.ids) == normal_form(text)
    # Where the same tokens are chosen, they cover the same characters.
    with_offsets = native.encode_batch_with_offsets(texts)
    same = [i for i, (e, ids) in enumerate(zip(got, expected)) if e.ids == ids]
    assert same and [got[i].offsets for i in same] == [with_offsets[i][1] for i in same]


def test_unique_segmentations_give_the_native_ids(tmp_path):
    """With one smallest segmentation per text, the ids are the native ones."""
    out, _ = train(["ab cd abcd"] * 3, tmp_path / "tok")
    fast = Tokenizer.from_file(str(out / "tokenizer.json"))
    native = m.DpTokenizer(out / "vocab.json")
    for text in ["ab cd", "abcd ab", "cd ab cd ab", "zz ab zz"]:
        assert fast.encode(text, add_special_tokens=False).ids == native.encode(text), text


def test_fast_class_without_remote_code(exported, lines):
    fast = PreTrainedTokenizerFast.from_pretrained(str(exported))
    remote = AutoTokenizer.from_pretrained(str(exported), trust_remote_code=True)
    assert fast.is_fast and not remote.is_fast
    assert [fast.convert_tokens_to_ids(t) for t in SPECIALS] == [0, 1, 2, 3, 4]
    assert fast.all_special_tokens == remote.all_special_tokens
    assert len(fast) == len(remote)
    texts = lines[6000:6040] + EDGE_TEXTS
    for options in [{}, {"padding": True}, {"truncation": True, "max_length": 7},
                    {"padding": "max_length", "max_length": 40, "truncation": True},
                    {"add_special_tokens": False, "padding": True, "pad_to_multiple_of": 8}]:
        a, b = fast(texts, **options), remote(texts, **options)
        assert a["attention_mask"] == b["attention_mask"], options
        # Ties may pick other tokens, never another count: specials and pads agree.
        for x, y in zip(a["input_ids"], b["input_ids"]):
            assert [i if i < 5 else None for i in x] == [i if i < 5 else None for i in y], options
    pair = fast("In the", "beginning")
    assert pair["input_ids"][0] == 2 and pair["input_ids"].count(3) == 2
    ids = fast(texts)["input_ids"]
    assert fast.batch_decode(ids, skip_special_tokens=True) == remote.batch_decode(
        ids, skip_special_tokens=True) == m.DpTokenizer(exported / "vocab.json").decode_batch(
        ids, skip_special_tokens=True)


@pytest.mark.parametrize("native", [True, False], ids=["native", "pure"])
def test_offsets_on_every_path(exported, lines, monkeypatch, native):
    if not native:
        monkeypatch.setenv("VANTRI_TOKENIZER_DISABLE_NATIVE", "1")
    remote = AutoTokenizer.from_pretrained(str(exported), trust_remote_code=True)
    assert (remote._native is not None) == native
    fast = PreTrainedTokenizerFast.from_pretrained(str(exported))
    texts = lines[6100:6130] + EDGE_TEXTS
    for options in [{}, {"padding": True, "truncation": True, "max_length": 12},
                    {"add_special_tokens": False}]:
        a = remote(texts, return_offsets_mapping=True, **options)
        b = fast(texts, return_offsets_mapping=True, **options)
        assert [len(x) for x in a["input_ids"]] == [len(x) for x in b["input_ids"]]
        for ids_a, ids_b, off_a, off_b in zip(a["input_ids"], b["input_ids"], a["offset_mapping"],
                                              b["offset_mapping"]):
            if ids_a == ids_b:  # the same tokens: the same spans
                assert off_a == off_b, options
    single = remote(texts[0], return_offsets_mapping=True)
    assert single["offset_mapping"] == remote(texts[:1], return_offsets_mapping=True)["offset_mapping"][0]
    assert remote(texts[0])["input_ids"] == single["input_ids"]


@pytest.mark.parametrize("call", [
    lambda tok: tok("a b", "c", return_offsets_mapping=True),
    lambda tok: tok(["a", "b"], is_split_into_words=True, return_offsets_mapping=True),
    lambda tok: tok(["a b"], return_offsets_mapping=True, return_overflowing_tokens=True,
                    truncation=True, max_length=3, stride=1),
], ids=["pair", "split-into-words", "overflow"])
def test_offsets_that_cannot_be_given_raise(exported, call):
    remote = AutoTokenizer.from_pretrained(str(exported), trust_remote_code=True)
    with pytest.raises(NotImplementedError, match="return_offsets_mapping is not supported"):
        call(remote)
    with pytest.raises(ValueError, match="word_ids\\(\\) is not available"):
        remote(["a b"]).word_ids(0)


def test_datasets_map_in_two_processes(exported, lines):
    fast = PreTrainedTokenizerFast.from_pretrained(str(exported))
    data = datasets.Dataset.from_dict({"text": lines[6000:6300]})
    two = data.map(lambda b: fast(b["text"], return_offsets_mapping=True), batched=True,
                   batch_size=50, num_proc=2, keep_in_memory=True)
    direct = fast(lines[6000:6300], return_offsets_mapping=True)
    assert two["input_ids"] == direct["input_ids"]
    assert [[tuple(o) for o in row] for row in two["offset_mapping"]] == direct["offset_mapping"]


def test_switches_travel_with_the_directory(lines, tmp_path, monkeypatch):
    punct = "VANTRI_TOKENIZER_FORBID_PUNCT_TOKENS"
    out, _ = train(lines[:3000], tmp_path / "tok", {punct: "1"})
    config = json.loads((out / "tokenizer_config.json").read_text(encoding="utf-8"))
    assert config["encoder_switches"] == [punct]
    texts = lines[3000:3300]
    with_switch = m.DpTokenizer.from_file(out / "vocab.json", switches=[punct]).encode_batch(texts)
    assert with_switch != m.DpTokenizer(out / "vocab.json").encode_batch(texts)
    fast = Tokenizer.from_file(str(out / "tokenizer.json"))
    assert [len(e.ids) for e in fast.encode_batch(texts, add_special_tokens=False)] == [
        len(ids) for ids in with_switch]
    for native in (True, False):
        if not native:
            monkeypatch.setenv("VANTRI_TOKENIZER_DISABLE_NATIVE", "1")
        with warnings.catch_warnings():
            warnings.simplefilter("error")  # the saved switches alone: no warning
            remote = AutoTokenizer.from_pretrained(str(out), trust_remote_code=True)
        assert remote(texts, add_special_tokens=False)["input_ids"] == with_switch
        # The environment adds a switch on top, and says so once (in a fresh
        # interpreter: the warning must not depend on what ran before).
        code = (
            "import sys, warnings, json\n"
            "warnings.simplefilter('always')\n"
            "from transformers import AutoTokenizer\n"
            "with warnings.catch_warnings(record=True) as caught:\n"
            "    warnings.simplefilter('always')\n"
            "    tok = AutoTokenizer.from_pretrained(sys.argv[1], trust_remote_code=True)\n"
            "texts = json.loads(sys.argv[2])\n"
            "print(json.dumps([[str(w.message) for w in caught if issubclass(w.category, UserWarning)],\n"
            "                  tok(texts, add_special_tokens=False)['input_ids']]))\n")
        env = {**os.environ, "VANTRI_TOKENIZER_FORBID_END_INNER": "",
               "PYTHONPATH": os.pathsep.join(sys.path)}
        r = subprocess.run([sys.executable, "-c", code, str(out), json.dumps(texts[:50])],
                           capture_output=True, text=True, timeout=300, env=env)
        assert r.returncode == 0, r.stderr
        caught, ids = json.loads(r.stdout.splitlines()[-1])
        assert len(caught) == 1 and "VANTRI_TOKENIZER_FORBID_END_INNER" in caught[0]
        expected = m.DpTokenizer.from_file(out / "vocab.json", switches=[
            punct, "VANTRI_TOKENIZER_FORBID_END_INNER"]).encode_batch(texts[:50])
        assert ids == expected


def test_word_start_switch_is_not_expressible(lines, tmp_path, exported):
    out = tmp_path / "tok"
    shutil.copytree(exported, out)
    assert (out / "tokenizer.json").exists()
    out, log = train(lines[:6000], out, {"VANTRI_TOKENIZER_CROSS_WORD_WHOLE_ONLY": "1"})
    assert not (out / "tokenizer.json").exists()  # the earlier export's file is gone too
    assert "tokenizer.json not written" in log and "VANTRI_TOKENIZER_CROSS_WORD_WHOLE_ONLY" in log
