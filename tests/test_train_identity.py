"""The trained vocabulary does not depend on how training is carried out: every
vocab.json equals the golden file written by the exact-count trainer of commit
6e48b8d (it counted every window of every length exactly) for the same corpus and
options, whatever the selection mode and the thread count."""
import gzip
import pathlib
import sys

import pytest

import vantri_tokenizer_native as m
from conftest import ROOT, SAMPLE_EN

sys.path.insert(0, str(ROOT / "bench"))
from corpus_gen import Chain, generate  # noqa: E402

GOLDEN = pathlib.Path(__file__).resolve().parent / "data" / "golden"

WORD = {"max_token_words": 1, "forbid_incomplete_cross_word": True}
PUNCT = {"n_max": 3, "forbid_punct_tokens": True, "allow_abbrev_tokens": True,
         "allow_word_final_punct_tokens": True, "cross_word_start_vocab": 3000}

# name: (corpus, options); every run also sets aim_token_num and num_merges.
CASES = {
    "sample-default": ("sample", {}),
    "sample-word": ("sample", WORD),
    "generated-default": ("generated", {}),
    "generated-word": ("generated", WORD),
    "sample-punct-trigrams": ("sample", PUNCT),
}
TARGET = 8000


def corpus_path(name, tmp_dir):
    if name == "sample":
        return SAMPLE_EN
    path = pathlib.Path(tmp_dir) / "generated_4mb_seed7.txt"
    if not path.exists():
        generate(path, 4, 7, Chain())
    return path


@pytest.fixture(scope="module")
def corpora(tmp_path_factory):
    d = tmp_path_factory.mktemp("corpora")
    return {name: corpus_path(name, d) for name in ("sample", "generated")}


def golden(case, use_heap):
    # With a multi-word start, heap mode may choose differently from a scan
    # (a key rejected while the vocabulary was small waits for its next
    # change): such cases have a golden file per mode.
    name = case
    if CASES[case][1].get("cross_word_start_vocab") and not use_heap:
        name += ".scan"
    return gzip.decompress((GOLDEN / f"{name}.vocab.json.gz").read_bytes())


@pytest.mark.parametrize("use_heap,num_workers", [(False, 0), (True, 1), (True, 2), (False, 1)],
                         ids=["scan", "heap-1-thread", "heap-2-threads", "scan-1-thread"])
@pytest.mark.parametrize("case", sorted(CASES))
def test_vocabulary_equals_that_of_the_exact_count_trainer(tmp_path, corpora, case, use_heap, num_workers):
    corpus, options = CASES[case]
    out = tmp_path / "o"
    m.train_to_hf(str(corpora[corpus]), str(out), aim_token_num=TARGET, num_merges=TARGET,
                  use_heap=use_heap, num_workers=num_workers, **options)
    got = (out / "vocab.json").read_bytes()
    if got != golden(case, use_heap):
        import json
        want = set(json.loads(golden(case, use_heap)))
        have = set(json.loads(got))
        pytest.fail(f"{len(have - want)} tokens the exact-count trainer (6e48b8d) did not learn, "
                    f"e.g. {sorted(have - want)[:5]}; {len(want - have)} of its tokens missing, "
                    f"e.g. {sorted(want - have)[:5]}")
