"""The tokenizer directory that training writes, seen from Python.

The exact bytes of every layout rule are pinned by the C++ units
(src/hf_export/export_test.cc); here a real training run must produce a
directory with the same layout that `transformers` loads and encodes with.
"""
import json
import os
import pathlib
import subprocess
import sys

import pytest
from transformers import AutoTokenizer

import vantri_tokenizer_native as m
from conftest import END, SPECIALS

SRC = pathlib.Path(__file__).resolve().parent.parent / "src" / "hf_export"
FILES = ["vocab.json", "tokenizer_config.json", "special_tokens_map.json", "tokenizer.json",
         "tokenization_vantri_tokenizer.py", "README.md"]

TOKENIZER_CONFIG = """{
  "auto_map": {
    "AutoTokenizer": [
      "tokenization_vantri_tokenizer.VantriTokenizer",
      null
    ]
  },
  "bos_token": "<s>",
  "eos_token": "</s>",
  "mask_token": "<mask>",
  "model_max_length": 1000000000,
  "pad_token": "<pad>",
  "tokenizer_class": "VantriTokenizer",
  "unk_token": "<unk>"
}
"""
SPECIAL_TOKENS_MAP = """{
  "bos_token": "<s>",
  "eos_token": "</s>",
  "mask_token": "<mask>",
  "pad_token": "<pad>",
  "unk_token": "<unk>"
}
"""

# Quotes, a backslash, a control character, digits and non-ASCII: every escaping
# and ordering rule of vocab.json meets a real token.
CORPUS_LINES = [
    "the cat sat on the mat",
    "the dog sat on the log",
    'she said "the cat" \\ and \x01 left',
    "1 2 3 the end",
    "héllo wörld 日本語 the cat",
] * 3


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    path = tmp_path_factory.mktemp("corpus") / "corpus.txt"
    path.write_text("\n".join(CORPUS_LINES) + "\n", encoding="utf-8")
    return path


def train(corpus, out_dir):
    m.train_to_hf(str(corpus), str(out_dir), num_merges=20, n_max=4)


@pytest.fixture(scope="module")
def trained(corpus, tmp_path_factory):
    out = tmp_path_factory.mktemp("trained") / "a" / "b" / "c"  # parents do not exist yet
    train(corpus, out)
    return out


def test_directory_layout(trained):
    assert sorted(os.listdir(trained)) == sorted(FILES)
    assert (trained / "tokenizer_config.json").read_text(encoding="utf-8") == TOKENIZER_CONFIG
    assert (trained / "special_tokens_map.json").read_text(encoding="utf-8") == SPECIAL_TOKENS_MAP
    assert (trained / "tokenization_vantri_tokenizer.py").read_bytes() == (
        SRC / "tokenization_vantri_tokenizer.py").read_bytes()
    assert (trained / "README.md").read_bytes() == (SRC / "export_readme.md").read_bytes()


def test_vocab_ids_and_layout(trained):
    text = (trained / "vocab.json").read_text(encoding="utf-8")
    vocab = json.loads(text)
    # Python's writer with sorted keys produces exactly the export layout.
    assert text == json.dumps(vocab, ensure_ascii=False, indent=2, sort_keys=True) + "\n"
    assert '"\\""' in text and '"\\\\"' in text and '"\\u0001"' in text
    assert [vocab[s] for s in SPECIALS] == [0, 1, 2, 3, 4]
    rest = sorted((t for t in vocab if t not in SPECIALS), key=lambda t: t.encode())
    assert [vocab[t] for t in rest] == list(range(5, 5 + len(rest)))
    # Every character of the corpus and the marker are tokens; some merges happened.
    chars = {ch for line in CORPUS_LINES for ch in "".join(line.split())}
    assert chars | {END} <= set(vocab)
    assert any(len(t) > 1 and t not in SPECIALS for t in vocab)
    assert list(vocab).index("1") < list(vocab).index("</s>") and vocab["1"] > 4


def test_export_again_is_identical(corpus, trained, tmp_path):
    before = {f: (trained / f).read_bytes() for f in FILES}
    (trained / "keep.txt").write_text("mine")
    train(corpus, trained)
    assert {f: (trained / f).read_bytes() for f in FILES} == before
    assert (trained / "keep.txt").read_text() == "mine"


def test_out_dir_is_a_file(corpus, tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("keep")
    with pytest.raises(ValueError) as e:
        train(corpus, blocker)
    assert str(e.value) == "File exists (os error 17)"  # the text as ever; the path is a note
    assert e.value.__notes__ == [f"out_dir: {blocker}"]
    assert blocker.read_text() == "keep" and os.listdir(tmp_path) == ["file"]


RETRAIN_UNDER_A_FULL_DISK = r"""
import resource, signal, sys
import vantri_tokenizer_native as m
corpus, out = sys.argv[1], sys.argv[2]
# What a full disk does to a write, from the first byte past 8 KB.
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (8192, resource.RLIM_INFINITY))
try:
    m.train_to_hf(corpus, out, num_merges=200)
    print("returned")
except ValueError as e:
    print(e)
"""


@pytest.mark.parametrize("previous", [True, False], ids=["over-a-tokenizer", "fresh"])
def test_a_full_disk_keeps_the_previous_tokenizer(sample_en_path, tmp_path, previous):
    out = tmp_path / "tok"
    if previous:
        m.train_to_hf(str(sample_en_path), str(out), num_merges=20)
        before = {f: (out / f).read_bytes() for f in FILES}
    r = subprocess.run([sys.executable, "-c", RETRAIN_UNDER_A_FULL_DISK, str(sample_en_path), str(out)],
                       capture_output=True, text=True, timeout=600,
                       env=dict(os.environ, LOG_LEVEL="error", PYTHONPATH=os.pathsep.join(sys.path)))
    assert r.stdout.strip() == "File too large (os error 27)", r.stderr[-2000:]
    if previous:
        # the old tokenizer is whole and loads; nothing of the new one is left
        assert sorted(os.listdir(out)) == sorted(FILES)
        assert {f: (out / f).read_bytes() for f in FILES} == before
        assert m.DpTokenizer(str(out / "vocab.json")).encode("in the beginning")
    else:
        assert not out.exists()


def test_an_out_dir_that_takes_no_files_fails_before_training(corpus, tmp_path):
    locked = tmp_path / "locked"
    locked.mkdir()
    if subprocess.run(["chattr", "+i", str(locked)], capture_output=True).returncode != 0:
        pytest.skip("no immutable directories here")
    try:
        with pytest.raises(ValueError) as e:
            m.train_to_hf(str(corpus), str(locked), num_merges=20, n_max=4)
        assert str(e.value) == "Operation not permitted (os error 1)"
        assert os.listdir(locked) == []
        # checked before any text is read: a missing corpus is never reached
        with pytest.raises(ValueError, match=r"^Operation not permitted \(os error 1\)"):
            m.train_to_hf(str(tmp_path / "missing.txt"), str(locked), num_merges=20)
    finally:
        subprocess.run(["chattr", "-i", str(locked)])


@pytest.mark.parametrize("native", [True, False], ids=["native", "pure-python"])
def test_trained_directory_loads_and_encodes(trained, monkeypatch, native):
    if not native:
        monkeypatch.setenv("VANTRI_TOKENIZER_DISABLE_NATIVE", "1")
    else:
        monkeypatch.delenv("VANTRI_TOKENIZER_DISABLE_NATIVE", raising=False)
    tok = AutoTokenizer.from_pretrained(str(trained), trust_remote_code=True)
    assert (tok._native is not None) == native
    vocab = json.loads((trained / "vocab.json").read_text(encoding="utf-8"))
    enc = tok(CORPUS_LINES, padding=True)
    for line, ids, mask in zip(CORPUS_LINES, enc["input_ids"], enc["attention_mask"]):
        real = ids[:sum(mask)]
        assert real[0] == vocab["<s>"] and real[-1] == vocab["</s>"]
        assert vocab["<unk>"] not in real  # every character was seen in training
        tokens = tok.convert_ids_to_tokens(real[1:-1])
        assert "".join(tokens) == "".join(w + END for w in line.split())
        assert tok.convert_tokens_to_string(tokens) == " ".join(line.split())
