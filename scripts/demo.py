"""Train on the bundled sample corpus, then encode with the trained vocabulary."""
import json
import pathlib
import sys
import time

import vantri_tokenizer_native as vt

ROOT = pathlib.Path(__file__).resolve().parent.parent
CORPUS = ROOT / "data" / "sample_en.txt"
OUT = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "tokenizer_out"

print(f"vantri_tokenizer_native {vt.__version__}")
t0 = time.perf_counter()
vt.train_to_hf(str(CORPUS), str(OUT), num_merges=8000, aim_token_num=8000, use_heap=True)
print(f"trained in {time.perf_counter() - t0:.1f}s -> {OUT}")
print("files:", sorted(p.name for p in OUT.iterdir()))

vocab = json.loads((OUT / "vocab.json").read_text(encoding="utf-8"))
id_to_token = {i: t for t, i in vocab.items()}
tok = vt.DpTokenizer(str(OUT / "vocab.json"))
lines = [l for l in CORPUS.read_text(encoding="utf-8").splitlines() if l.strip()]
sample = lines[:3]
for text, ids in zip(sample, tok.encode_batch(sample)):
    print(f"{len(text)} chars -> {len(ids)} tokens: {[id_to_token[i] for i in ids][:12]} ...")

t0 = time.perf_counter()
encoded = tok.encode_batch(lines)
dt = time.perf_counter() - t0
chars = sum(len(l) for l in lines)
tokens = sum(len(ids) for ids in encoded)
print(f"encoded {len(lines)} lines ({chars} chars) into {tokens} tokens "
      f"({tokens / chars:.4f} tokens/char) in {dt:.2f}s")
