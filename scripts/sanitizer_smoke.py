"""A short training and encoding through the module built with AddressSanitizer and
UndefinedBehaviorSanitizer (run by scripts/run_tests.sh with the runtime preloaded).
Any sanitizer report ends the process with a non-zero status."""
import os
import pathlib
import sys
import tempfile

import vantri_tokenizer_native as m

ROOT = pathlib.Path(__file__).resolve().parent.parent
lines = (ROOT / "data" / "sample_en.txt").read_text(encoding="utf-8").splitlines()[:3000]
# Thousands of distinct characters next to one frequent pair: the entry
# index grows while the first merge rewrites every line that holds the pair.
crafted = [chr(0x4E00 + i) + "ab" for i in range(6000)]

with tempfile.TemporaryDirectory() as tmp:
    corpus = pathlib.Path(tmp) / "c.txt"
    corpus.write_text("\n".join(lines) + "\n", encoding="utf-8")
    runs = [
        dict(aim_token_num=1500),
        dict(aim_token_num=1500, use_heap=True, num_workers=2),
        dict(aim_token_num=1200, max_token_words=1, forbid_incomplete_cross_word=True),
        dict(aim_token_num=1200, use_heap=True, cross_word_start_vocab=600, forbid_punct_tokens=True,
             allow_abbrev_tokens=True, allow_word_final_punct_tokens=True),
    ]
    crafted_corpus = pathlib.Path(tmp) / "crafted.txt"
    crafted_corpus.write_text("\n".join(crafted) + "\n", encoding="utf-8")
    m.train_to_hf(str(crafted_corpus), str(pathlib.Path(tmp) / "crafted"), n_max=3, num_merges=3)
    for i, kw in enumerate(runs):
        out = pathlib.Path(tmp) / f"o{i}"
        m.train_to_hf(str(corpus), str(out), **kw)
        tok = m.DpTokenizer(str(out / "vocab.json"))
        ids = tok.encode_batch(lines[:500])
        assert ids[0] == tok.encode(lines[0])
        print(f"run {i}: {len(tok.encode(' '.join(lines[:50])))} tokens for 50 lines", flush=True)
    m.train_to_hf_iter(iter(lines), str(pathlib.Path(tmp) / "it"), aim_token_num=800, chunk_size=700)
    # Lossless text: the kept form has more symbols than the text has bytes
    # ("a\tb\tc": a marker after every one-byte word, and the tab).
    texts = ["\n".join(lines[i:i + 4]) + "  \t" for i in range(0, 2000, 4)]
    out = pathlib.Path(tmp) / "lossless"
    m.train_to_hf_iter(iter(texts), str(out), aim_token_num=900, keep_whitespace=True, byte_fallback=True)
    tok = m.DpTokenizer(str(out / "vocab.json"))
    dense = ["a\tb\tc\t" * 300, "x\u0120y " * 200, "\U0001F600 \u8981\n" * 100, " " * 999] + texts[:100]
    for text, ids in zip(dense, tok.encode_batch(dense)):
        assert tok.decode(ids) == text
        assert tok.encode_with_offsets(text)[0] == ids
    print("lossless: round trip", flush=True)
    # Worker processes inherit the preloaded runtime: a report in one ends it,
    # and the call then fails.
    short = pathlib.Path(tmp) / "short.txt"
    short.write_text("\n".join(lines[:400]) + "\n", encoding="utf-8")
    os.environ["MP_USE_HEAP"] = "1"
    for mp in (False, True):
        m.train_to_hf(str(short), str(pathlib.Path(tmp) / f"mp{mp}"), num_merges=120, n_max=4,
                      multi_process=mp, num_workers=2)
    assert (pathlib.Path(tmp) / "mpTrue" / "vocab.json").read_bytes() == \
        (pathlib.Path(tmp) / "mpFalse" / "vocab.json").read_bytes()
    print("worker processes: same vocabulary", flush=True)
print("sanitizer smoke: ok")
