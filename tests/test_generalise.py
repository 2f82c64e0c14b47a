"""generalise=True: a vocabulary for text the trainer never saw.

An n-gram becomes a token only once seen 5 times (7 for three tokens, 2 more
per token beyond), and characters seen fewer than 5 times stay out of the
vocabulary: unknown on encoding, or their byte tokens with byte_fallback.
Every training path gives the same vocabulary with it.
"""
import json
import re

import pytest

import vantri_tokenizer_native as m
from conftest import END, SPECIALS, read_vocab

RARE = {"ж": 1, "ю": 4}  # seen fewer than 5 times
KEPT = {"щ": 5}


@pytest.fixture(scope="module")
def corpus(tmp_path_factory, sample_en_path):
    lines = sample_en_path.read_text(encoding="utf-8").splitlines()[:2500]
    # A phrase seen 4 times and one seen 60 times, each in lines of its own.
    lines += ["zebulonquixotic marmalade"] * 4 + ["xylophonequest"] * 60
    for ch, n in {**RARE, **KEPT}.items():
        lines += [f"the {ch} letter"] * n
    path = tmp_path_factory.mktemp("gen") / "corpus.txt"
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    return path


def train(corpus, out, **kw):
    kw.setdefault("aim_token_num", 1500)
    m.train_to_hf(str(corpus), str(out), num_merges=100000, **kw)
    return read_vocab(out)


def windows(lines, token):
    # Overlapping occurrences of a token in the words-with-end-markers form.
    pattern = re.compile("(?=" + re.escape(token) + ")")
    return sum(len(pattern.findall("".join(w + END for w in line.split()))) for line in lines)


# The lazy heap of a multi-word start picks its own order (keys rejected
# early wait for their next change), so it is checked on its own.
@pytest.mark.parametrize("kw", [{}, {"use_heap": True, "cross_word_start_vocab": 400}])
def test_rare_characters_and_rare_ngrams_stay_out(tmp_path, corpus, kw):
    default = train(corpus, tmp_path / "default", **kw)
    gen = train(corpus, tmp_path / "gen", generalise=True, **kw)
    for ch in RARE:
        assert ch in default and ch not in gen
        assert not any(ch in t for t in gen)
    for ch in KEPT:
        assert ch in default and ch in gen
    # The size aimed at is reached with the freed slots.
    assert len(default) == len(gen) == 1500
    # The default memorises the phrase seen 4 times; generalise does not.
    assert any("zebulonquixotic" in t for t in default)
    assert not any("zebulon" in t for t in gen)
    assert any("xylophonequest" in t for t in gen)
    # Every learned token is seen at least 5 times.
    lines = corpus.read_text(encoding="utf-8").splitlines()
    learned = [t for t in gen if t not in SPECIALS and len(t) > 1]
    assert learned
    rarest = min(learned, key=lambda t: windows(lines, t))
    assert windows(lines, rarest) >= 5, rarest


@pytest.mark.parametrize("byte_fallback", [False, True])
def test_encoding_a_left_out_character(tmp_path, corpus, byte_fallback):
    out = tmp_path / "gen"
    vocab = train(corpus, out, generalise=True, byte_fallback=byte_fallback)
    tok = m.DpTokenizer(str(out / "vocab.json"), byte_fallback=byte_fallback or None)
    ids = tok.encode("the ж letter")
    if byte_fallback:
        # U+0436 is D0 B6 in UTF-8.
        assert vocab["<0xD0>"] in ids and vocab["<0xB6>"] in ids and vocab["<unk>"] not in ids
    else:
        assert ids.count(vocab["<unk>"]) == 1


@pytest.mark.parametrize("kw", [
    {"use_heap": True},
    {"cross_word_start_vocab": 400},
    {"multi_process": True, "num_workers": 2},
    {"n_max": 3, "max_token_words": 1},
])
def test_every_path_gives_the_same_vocabulary(tmp_path, corpus, kw):
    base = {k: v for k, v in kw.items() if k in ("cross_word_start_vocab", "n_max", "max_token_words")}
    train(corpus, tmp_path / "threads", generalise=True, **base)
    train(corpus, tmp_path / "other", generalise=True, **kw)
    assert (tmp_path / "other" / "vocab.json").read_bytes() == \
        (tmp_path / "threads" / "vocab.json").read_bytes()


def test_iterator_and_file_agree(tmp_path, corpus):
    train(corpus, tmp_path / "file", generalise=True)
    texts = corpus.read_text(encoding="utf-8").splitlines()
    m.train_to_hf_iter(iter(texts), str(tmp_path / "iter"), aim_token_num=1500,
                       num_merges=100000, generalise=True, chunk_size=500)
    assert (tmp_path / "iter" / "vocab.json").read_bytes() == \
        (tmp_path / "file" / "vocab.json").read_bytes()


def test_off_is_the_default(tmp_path, corpus):
    train(corpus, tmp_path / "a")
    train(corpus, tmp_path / "b", generalise=False)
    assert (tmp_path / "a" / "vocab.json").read_bytes() == (tmp_path / "b" / "vocab.json").read_bytes()


def test_small_corpus_stops_when_no_candidate_is_left(tmp_path):
    corpus = tmp_path / "c.txt"
    corpus.write_text("abc\n" * 2 + "abd\n" * 2 + "xyz\n" * 6, encoding="utf-8")
    vocab = train(corpus, tmp_path / "out", generalise=True, aim_token_num=100)
    learned = {t for t in vocab if t not in SPECIALS and len(t) > 1}
    # Only what is seen 5 times or more: x, y, z and their end marker.
    assert learned and all(set(t) <= set("xyz" + END) for t in learned)
    assert {"a", "b", "c", "d"}.isdisjoint(vocab)
