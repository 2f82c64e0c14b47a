"""How close tokenizer.json comes to the native encoder.

Trains a vocabulary on nine tenths of the lines of each corpus given (shuffled
with a fixed seed), exports it, and encodes the held-out tenth with the native
DpTokenizer and with tokenizers.Tokenizer.from_file(tokenizer.json). Reports
the share of lines whose token counts agree (it must be every line) and whose
ids are identical (ties broken differently make the rest).

    python bench/bench_tokenizer_json.py data/sample_en.txt other.txt ...
"""
import pathlib
import random
import sys
import tempfile

from tokenizers import Tokenizer

import vantri_tokenizer_native as vt


def measure(path, work, aim=20000):
    lines = [l for l in pathlib.Path(path).read_text(encoding="utf-8").splitlines() if l.strip()]
    random.Random(0).shuffle(lines)
    cut = len(lines) * 9 // 10
    corpus = work / "train.txt"
    corpus.write_text("\n".join(lines[:cut]) + "\n", encoding="utf-8")
    out = work / "tok"
    vt.train_to_hf(corpus, out, aim_token_num=aim)
    held = lines[cut:]
    native = vt.DpTokenizer(out / "vocab.json").encode_batch(held)
    fast = Tokenizer.from_file(str(out / "tokenizer.json")).encode_batch(held, add_special_tokens=False)
    same_count = sum(len(a) == len(b.ids) for a, b in zip(native, fast))
    same_ids = sum(a == b.ids for a, b in zip(native, fast))
    tokens = sum(map(len, native))
    same_tokens = sum(sum(x == y for x, y in zip(a, b.ids)) for a, b in zip(native, fast) if len(a) == len(b.ids))
    print(f"{path}: {len(held)} held-out lines, {tokens} tokens; same count {same_count / len(held):.4f}, "
          f"identical ids {same_ids / len(held):.4f} of lines, {same_tokens / tokens:.4f} of positions")


if __name__ == "__main__":
    for p in sys.argv[1:]:
        with tempfile.TemporaryDirectory() as d:
            measure(p, pathlib.Path(d))
