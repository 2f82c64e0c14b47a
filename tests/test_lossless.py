"""Lossless text: keep_whitespace and byte_fallback, from training to decode.

With both options, decode(encode(x)) == x for every str x, on every path: the
native DpTokenizer, and the exported tokenizer through AutoTokenizer with the
native encoder and with its pure-Python fallback, single texts and batches.
The property runs over generated strings beside a table of named cases.
"""
import json
import os
import pathlib
import random

import pytest
from transformers import AutoTokenizer

import vantri_tokenizer_native as m
from conftest import END, SPECIALS, read_vocab

ROOT = pathlib.Path(__file__).resolve().parent.parent
BYTE_TOKENS = [f"<0x{b:02X}>" for b in range(256)]

CODE = '''def f(x):
    """Doc."""
    if x:
\treturn x  # tab
    return None


class A:
    def g(self, y):
        return [y, y]\r
'''


def training_texts():
    lines = (ROOT / "data" / "sample_en.txt").read_text(encoding="utf-8").splitlines()[:3000]
    texts = [" ".join(lines[i:i + 3]) for i in range(0, len(lines), 3)]
    # Several lines per text: newlines and indentation are text in this mode.
    texts += [CODE] * 20 + ["  two  spaces  ", "\ttabbed\tline\t", "a\u00a0b c\u3000d"] * 10
    return texts


def load(path, native):
    saved = os.environ.pop("VANTRI_TOKENIZER_DISABLE_NATIVE", None)
    try:
        if not native:
            os.environ["VANTRI_TOKENIZER_DISABLE_NATIVE"] = "1"
        tok = AutoTokenizer.from_pretrained(str(path), trust_remote_code=True)
    finally:
        os.environ.pop("VANTRI_TOKENIZER_DISABLE_NATIVE", None)
        if saved is not None:
            os.environ["VANTRI_TOKENIZER_DISABLE_NATIVE"] = saved
    assert (tok._native is not None) == native
    return tok


@pytest.fixture(scope="module")
def lossless_dir(tmp_path_factory):
    out = tmp_path_factory.mktemp("lossless")
    m.train_to_hf_iter(iter(training_texts()), str(out), aim_token_num=1500, num_workers=2,
                       keep_whitespace=True, byte_fallback=True)
    return out


@pytest.fixture(scope="module")
def toks(lossless_dir):
    """(name, tokenizer) for the three encoders of one directory."""
    return [("native", load(lossless_dir, True)), ("pure", load(lossless_dir, False))]


# --- the exported directory


def test_directory_records_the_options(lossless_dir):
    config = json.loads((lossless_dir / "tokenizer_config.json").read_text(encoding="utf-8"))
    assert config["keep_whitespace"] is True and config["byte_fallback"] is True
    vocab = read_vocab(lossless_dir)
    assert set(BYTE_TOKENS) <= set(vocab)
    assert len(vocab) <= 1500  # the byte tokens count within aim_token_num
    assert [vocab[s] for s in SPECIALS] == [0, 1, 2, 3, 4]
    # White space merges like any other character.
    assert any("\n" in t and len(t) > 1 for t in vocab)
    assert any(t.startswith("\n    ") for t in vocab)
    # No tokenizer.json: its decoders cannot express the kept form (the log says why).
    assert not (lossless_dir / "tokenizer.json").exists()
    native = m.DpTokenizer(lossless_dir / "vocab.json")
    assert native.keep_whitespace and native.byte_fallback
    plain = m.DpTokenizer(lossless_dir / "vocab.json", keep_whitespace=False, byte_fallback=False)
    assert not plain.keep_whitespace and not plain.byte_fallback


def test_default_export_has_no_text_options(tmp_path):
    m.train_to_hf_iter(iter(["a b c", "a b"] * 5), str(tmp_path), aim_token_num=20)
    config = json.loads((tmp_path / "tokenizer_config.json").read_text(encoding="utf-8"))
    assert "keep_whitespace" not in config and "byte_fallback" not in config
    assert not set(BYTE_TOKENS) & set(read_vocab(tmp_path))


def _texts_file(tmp_path, texts):
    path = tmp_path / "corpus.txt"
    path.write_text("".join(t + "\n" for t in texts), encoding="utf-8")
    return path


LINES = ["  def f(x):", "\treturn  x ", "x\u0120y and \u0120 z", "the  cat\u3000sat", " <s> a </s>"] * 40


@pytest.mark.parametrize("options", [
    {"keep_whitespace": True, "byte_fallback": True},
    {"keep_whitespace": True},
    {"byte_fallback": True},
], ids=lambda o: "+".join(o))
def test_entries_threads_and_workers_agree(tmp_path, options):
    # The file entry (one text per line), the iterator, Parquet data and
    # worker processes give the same vocabulary.
    corpus = _texts_file(tmp_path, LINES)
    common = dict(aim_token_num=400, num_workers=2, **options)
    m.train_to_hf(str(corpus), str(tmp_path / "file"), **common)
    m.train_to_hf_iter(iter(LINES), str(tmp_path / "iter"), **common)
    m.train_to_hf_iter(iter(LINES), str(tmp_path / "mp"), multi_process=True, **common)
    m.train_to_hf(str(corpus), str(tmp_path / "file_mp"), multi_process=True, **common)
    import pyarrow as pa
    import pyarrow.parquet as pq
    (tmp_path / "pq").mkdir()
    pq.write_table(pa.table({"text": LINES}), tmp_path / "pq" / "part.parquet")
    m.train_to_hf_parquet(str(tmp_path / "pq"), str(tmp_path / "parquet"), **common)
    vocab = read_vocab(tmp_path / "file")
    for other in ["iter", "mp", "file_mp", "parquet"]:
        assert read_vocab(tmp_path / other) == vocab, other
    assert (set(BYTE_TOKENS) <= set(vocab)) == bool(options.get("byte_fallback"))
    if options.get("keep_whitespace"):
        assert "  " in "".join(vocab)  # runs of spaces are text


def test_typed_marker_is_no_marker_in_training(tmp_path):
    m.train_to_hf_iter(iter(["x\u0120y"] * 50), str(tmp_path), aim_token_num=300,
                       keep_whitespace=True)
    vocab = read_vocab(tmp_path)
    # The sequences are cut at the typed character: only "y" + marker merges
    # ("xĠyĠ" would have formed had it been a marker).
    assert set(vocab) - set(SPECIALS) == {"x", "y", END, "y" + END}


# --- the round trip

WHITE = [" ", "  ", "\t", "\n", "\r\n", "\r", "\n\n    ", "\u00a0", "\u3000", "\u2028", "\u2003",
         "\x0b", "\x0c", "\x85", " \t "]
WORDS = ["the", "God", "said", "def", "return", "x", "(", "):", "e\u0301", "na\u00efve",
         "\U0001F600", "\U0001F468\u200d\U0001F469", "\u8981\u6709\u793c\u8c8c", "\u0645\u0631\u062d\u0628\u0627",
         "\u0e2a\u0e27\u0e31\u0e2a\u0e14\u0e35", "\U00010348", "\u0120", "x\u0120y", "<s>", "</s>", "<pad>",
         "<unk>", "<mask>", "<0x41>", "\u200b", "\ufeff", "\x00", "\x1c", "a\u0300\u0301\u0302", "\ufffd",
         "\U0010FFFF", "\ue000"]

NAMED = {
    "empty": "",
    "one space": " ",
    "spaces only": "   ",
    "newline only": "\n",
    "code": "def f(x):\n    return x\n",
    "tabs": "a\tb\t\tc\t",
    "leading and trailing": "  hello world  ",
    "repeated spaces": "a  b   c",
    "crlf": "line one\r\nline two\r\n",
    "unseen scripts": "na\u00efve \u8981\u6709\u793c\u8c8c \U0001F600",
    "chinese sentence": "\u6211\u4eec\u5e94\u8be5\u8981\u6709\u793c\u8c8c\u3002",
    "typed marker": "x\u0120y \u0120 \u0120\u0120",
    "special texts": "<s>hello</s> <pad><unk><mask>",
    "byte token text": "<0x41><0xFF>",
    "combining marks": "e\u0301 a\u0300\u0301",
    "no-break and ideographic spaces": "a\u00a0b\u3000c",
    "marker before space": "x\u0120 ",
    "only typed marker": "\u0120",
    "control characters": "\x00\x01\x1c\x1f\x7f",
    "astral": "\U00010348\U0001F600\U0010FFFF",
    "one-letter words between tabs": "a\tb\tc\td e\t" * 20,
    "long run of spaces": " " * 300,
}


def generated(n, seed=23):
    rng = random.Random(seed)
    out = []
    for _ in range(n):
        parts = [rng.choice(WHITE if rng.random() < 0.4 else WORDS) for _ in range(rng.randint(0, 12))]
        if rng.random() < 0.2:  # random scalar values, any plane, no surrogates
            parts.append("".join(chr(rng.choice([rng.randint(0, 0xD7FF), rng.randint(0xE000, 0x10FFFF)]))
                                 for _ in range(rng.randint(1, 4))))
        out.append("".join(parts))
    return out


CASES = list(NAMED.values()) + generated(1000)


def test_round_trip_native_dp_tokenizer(lossless_dir):
    tok = m.DpTokenizer(lossless_dir / "vocab.json")
    unk = tok.token_to_id("<unk>")
    batch = tok.encode_batch(CASES)
    for text, ids in zip(CASES, batch):
        assert tok.encode(text) == ids
        assert unk not in ids, repr(text)
        assert tok.decode(ids) == text, repr(text)
    assert tok.decode_batch(batch, skip_special_tokens=True) == CASES


@pytest.mark.parametrize("name", sorted(NAMED))
def test_round_trip_named(toks, name):
    text = NAMED[name]
    results = []
    for path, tok in toks:
        ids = tok(text)["input_ids"]
        assert tok.decode(ids, skip_special_tokens=True) == text, path
        assert tok.decode(tok(text, add_special_tokens=False)["input_ids"]) == text, path
        results.append(ids)
    assert results[0] == results[1]


def test_round_trip_generated(toks):
    ids = {}
    for path, tok in toks:
        batch = tok(CASES)["input_ids"]
        assert tok.batch_decode(batch, skip_special_tokens=True) == CASES, path
        for text, row in zip(CASES[:60], batch):
            assert tok(text)["input_ids"] == row, (path, text)
            assert tok.decode(row, skip_special_tokens=True) == text, (path, text)
        ids[path] = batch
    assert ids["native"] == ids["pure"]


def test_special_texts_are_text_and_specials_stay_specials(toks):
    for _, tok in toks:
        ids = tok("<s>")["input_ids"]
        assert ids[0] == tok.bos_token_id and ids[-1] == tok.eos_token_id
        assert tok.bos_token_id not in ids[1:-1] and len(ids) > 3
        assert tok.decode(ids) == "<s><s></s>"


def test_added_tokens_round_trip(lossless_dir):
    for native in (True, False):
        tok = load(lossless_dir, native)
        tok.add_tokens(["GPU"])
        gpu = tok.convert_tokens_to_ids("GPU")
        for text in ["hello GPU world", "GPUs  GPU\nGPU", " GPU "]:
            ids = tok(text)["input_ids"]
            assert gpu in ids
            assert tok.decode(ids, skip_special_tokens=True) == text
            assert tok.batch_decode([ids], skip_special_tokens=True) == [text]


def test_offsets_agree_and_cover_the_text(toks, lossless_dir):
    spans = {}
    for path, tok in toks:
        enc = tok(CASES[:80], return_offsets_mapping=True, add_special_tokens=False)
        spans[path] = enc["offset_mapping"]
        for text, row in zip(CASES[:80], enc["offset_mapping"]):
            assert all(0 <= a <= b <= len(text) for a, b in row)
    assert spans["native"] == spans["pure"]
    tok = m.DpTokenizer(lossless_dir / "vocab.json")
    ids, offsets = tok.encode_with_offsets("a\U0001F600")
    emoji = [o for i, o in zip(ids, offsets) if tok.id_to_token(i) in BYTE_TOKENS]
    assert emoji == [(1, 2)] * 4  # each byte token spans its character


def test_invalid_bytes_decode_as_python_does(lossless_dir):
    tok = m.DpTokenizer(lossless_dir / "vocab.json")
    byte_id = {b: tok.token_to_id(t) for b, t in enumerate(BYTE_TOKENS)}
    rng = random.Random(5)
    samples = [bytes([0xC4]), bytes([0xE2, 0x82]), bytes([0xF0, 0x9F, 0x98]), bytes([0xED, 0xA0, 0x80]),
               bytes([0xC0, 0xAF]), bytes([0xF4, 0x90, 0x80, 0x80]), bytes([0xFF, 0x41])]
    samples += [bytes(rng.randrange(256) for _ in range(rng.randint(1, 8))) for _ in range(300)]
    for data in samples:
        want = data.decode("utf-8", "replace")
        assert tok.decode([byte_id[b] for b in data]) == want, data
    hf = load(lossless_dir, False)
    for data in samples[:50]:
        assert hf.decode([byte_id[b] for b in data]) == data.decode("utf-8", "replace")


def test_pickled_native_keeps_the_options(lossless_dir):
    import pickle
    tok = m.DpTokenizer(lossless_dir / "vocab.json")
    copy = pickle.loads(pickle.dumps(tok))
    assert copy.keep_whitespace and copy.byte_fallback
    assert copy.encode("a  \U0001F600") == tok.encode("a  \U0001F600")


# --- the options one at a time


def test_byte_fallback_alone(tmp_path):
    m.train_to_hf_iter(iter(training_texts()[:300]), str(tmp_path), aim_token_num=600,
                       byte_fallback=True)
    native = m.DpTokenizer(tmp_path / "vocab.json")
    assert native.byte_fallback and not native.keep_whitespace
    unk = native.token_to_id("<unk>")
    text = "na\u00efve  \u8981\u6709\u793c\u8c8c \U0001F600"
    ids = native.encode(text)
    assert unk not in ids
    # White space is normalised as by default; every character comes back.
    assert native.decode(ids) == "na\u00efve \u8981\u6709\u793c\u8c8c \U0001F600"
    for tok in (load(tmp_path, True), load(tmp_path, False)):
        assert tok(text)["input_ids"][1:-1] == ids
        assert tok.decode(tok(text)["input_ids"], skip_special_tokens=True) == native.decode(ids)
    # tokenizer.json carries the byte fallback and gives the native count.
    from tokenizers import Tokenizer
    fast = Tokenizer.from_file(str(tmp_path / "tokenizer.json"))
    # (Special-token texts aside: the fast tokenizer splits them off as added
    # tokens before its normalizer, without the marker the native form gives.)
    texts = [text, "x\u0120y <0x41> \U0001F468\u200d\U0001F469"] + [
        t for t in generated(200, seed=7) if not any(s in t for s in SPECIALS)]
    for t, want in zip(texts, native.encode_batch(texts)):
        enc = fast.encode(t, add_special_tokens=False)
        assert len(enc.ids) == len(want) and (unk in enc.ids) == (unk in want), t
        assert fast.decode(enc.ids) == native.decode(want), t


def test_keep_whitespace_alone(tmp_path):
    m.train_to_hf_iter(iter(training_texts()[:200] + [CODE] * 5), str(tmp_path), aim_token_num=600,
                       keep_whitespace=True)
    native = m.DpTokenizer(tmp_path / "vocab.json")
    assert native.keep_whitespace and not native.byte_fallback
    text = "  def f(x):\n\treturn x \u8981 "
    ids = native.encode(text)
    # Every white-space character comes back; an unseen character is <unk>.
    assert native.decode(ids) == text.replace("\u8981", "<unk>")
    for tok in (load(tmp_path, True), load(tmp_path, False)):
        assert tok(text, add_special_tokens=False)["input_ids"] == ids
        assert tok.decode(ids) == native.decode(ids)
