"""The module surface: attributes, signatures and the argument conversion table."""
import inspect
import re

import numpy as np
import pytest

import vantri_tokenizer_native as m
from conftest import ROOT

ALL = ["__version__", "END_TOKEN", "DpTokenizer", "train_to_hf", "train_to_hf_iter",
       "train_to_hf_parquet", "_run_worker"]

TRAIN_OPTIONS_HEAD = ["num_merges=50000", "aim_token_num=20000", "n_max=6", "max_token_chars=0",
                      "num_workers=0", "multi_process=False", "use_heap=False"]
TRAIN_OPTIONS_TAIL = ["n_min=2", "forbid_punct_word_mix=False", "forbid_punct_tokens=False",
                      "allow_space_punct_tokens=False", "allow_abbrev_tokens=False",
                      "allow_hyphen_tokens=False", "allow_word_final_punct_tokens=False",
                      "allow_apostrophe_tokens=False",
                      "allow_cross_word_punct_word_mix_tokens=False",
                      "cross_word_start_vocab=0", "max_token_words=0",
                      "forbid_incomplete_cross_word=False", "keep_whitespace=False",
                      "byte_fallback=False", "cluster=None", "generalise=False"]
SIGNATURES = {
    "train_to_hf": ["corpus_file", "out_dir"] + TRAIN_OPTIONS_HEAD + TRAIN_OPTIONS_TAIL,
    "train_to_hf_iter": ["texts", "out_dir"] + TRAIN_OPTIONS_HEAD
    + ["max_docs=0", "chunk_size=4096"] + TRAIN_OPTIONS_TAIL,
    "train_to_hf_parquet": ["parquet_path", "out_dir", "text_column='text'", "max_docs=0",
                            "batch_size=8192", "recursive=True"] + TRAIN_OPTIONS_HEAD
    + ["chunk_size=4096"] + TRAIN_OPTIONS_TAIL,
}


def test_attributes_in_registration_order():
    pyproject = (ROOT / "pyproject.toml").read_text(encoding="utf-8")
    assert m.__version__ == re.search(r'^version = "([^"]+)"$', pyproject, re.M).group(1)
    assert m.END_TOKEN == "\u0120" and len(m.END_TOKEN) == 1
    assert m.__all__ == ALL
    assert m.__doc__ == ""


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_training_signatures(name):
    fn = getattr(m, name)
    assert str(inspect.signature(fn)) == "(" + ", ".join(SIGNATURES[name]) + ")"
    assert not fn.__doc__  # empty doc text after the signature
    assert fn.__text_signature__.startswith("(")
    assert len(SIGNATURES[name]) == {"train_to_hf": 25, "train_to_hf_iter": 27,
                                     "train_to_hf_parquet": 30}[name]


def test_other_signatures_and_docs():
    assert str(inspect.signature(m.DpTokenizer)) == \
        "(vocab_file, unk_token=None, keep_whitespace=None, byte_fallback=None)"
    assert m._run_worker.__text_signature__ == "()"
    assert m._run_worker.__doc__.startswith("worker 入口")
    assert m.DpTokenizer.encode.__text_signature__ == "($self, text)"
    assert m.DpTokenizer.encode_batch.__text_signature__ == "($self, texts)"
    assert str(inspect.signature(m.DpTokenizer.encode)) == "(self, /, text)"
    assert m.DpTokenizer.encode.__doc__.startswith("encode：")
    assert m.DpTokenizer.encode_batch.__doc__.startswith("批量 encode")


def test_second_initialisation_fails():
    # The interpreter caches the module after the first import, so call the
    # init function itself a second time.
    import ctypes
    init = ctypes.PyDLL(m.__file__).PyInit_vantri_tokenizer_native
    init.restype = ctypes.py_object
    with pytest.raises(ImportError, match="only once per process"):
        init()


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


# (keyword, value, exception type, message start); every call also passes n_min=1,
# so a conversion that wrongly succeeds would surface as ValueError instead.
CONVERSION_CASES = [
    ("corpus_file", 1, TypeError, "argument 'corpus_file': "),
    ("out_dir", b"x", TypeError, "argument 'out_dir': "),
    ("num_merges", 2.5, TypeError, "argument 'num_merges': "),
    ("num_merges", "5", TypeError, "argument 'num_merges': "),
    ("num_merges", -1, OverflowError, "argument 'num_merges': "),
    ("aim_token_num", 2 ** 64, OverflowError, "argument 'aim_token_num': "),
    ("num_workers", Index(-3), OverflowError, "argument 'num_workers': "),
    ("multi_process", 1, TypeError, "argument 'multi_process': "),
    ("use_heap", None, TypeError, "argument 'use_heap': "),
    ("forbid_punct_tokens", 0, TypeError, "argument 'forbid_punct_tokens': "),
    ("allow_hyphen_tokens", "yes", TypeError, "argument 'allow_hyphen_tokens': "),
    ("max_token_words", None, TypeError, "argument 'max_token_words': "),
]


@pytest.mark.parametrize("key,value,exc,prefix", CONVERSION_CASES,
                         ids=[f"{c[0]}-{type(c[1]).__name__}" for c in CONVERSION_CASES])
def test_conversion_failures(tmp_path, key, value, exc, prefix):
    kwargs = {"corpus_file": str(tmp_path / "c.txt"), "out_dir": str(tmp_path / "o"), "n_min": 1}
    kwargs[key] = value
    with pytest.raises(exc) as info:
        m.train_to_hf(**kwargs)
    assert str(info.value).startswith(prefix)


@pytest.mark.parametrize("value", [True, False, np.bool_(True), np.bool_(False)])
def test_bools_and_numpy_bools_are_accepted(tmp_path, value):
    with pytest.raises(ValueError, match="^n_min must be >= 2$"):
        m.train_to_hf(str(tmp_path / "c"), str(tmp_path / "o"), use_heap=value, n_min=1)


@pytest.mark.parametrize("value", [0, 7, 2 ** 64 - 1, Index(5), np.int64(3), True])
def test_unsigned_accepts_index_objects(tmp_path, value):
    # bool is an int subclass with __index__: accepted as an integer argument
    with pytest.raises(ValueError, match="^n_min must be >= 2$"):
        m.train_to_hf(str(tmp_path / "c"), str(tmp_path / "o"), num_merges=value, n_min=1)


def test_conversion_stops_at_first_bad_parameter_in_signature_order(tmp_path):
    # keyword order does not matter: the first bad parameter by signature is named
    with pytest.raises(TypeError, match="^argument 'num_merges'"):
        m.train_to_hf(use_heap=1, num_merges="x", corpus_file="c", out_dir="o")
    with pytest.raises(TypeError, match="^argument 'out_dir'"):
        m.train_to_hf("c", 5, num_merges="x")


@pytest.mark.parametrize("call,fragment", [
    (lambda: m.train_to_hf("c"), "missing required argument 'out_dir'"),
    (lambda: m.train_to_hf(), "missing required argument 'corpus_file'"),
    (lambda: m.train_to_hf("c", "o", corpus_file="c"), "given by name ('corpus_file') and position (1)"),
    (lambda: m.train_to_hf("c", "o", bogus=1), "'bogus' is an invalid keyword argument for train_to_hf()"),
    (lambda: m.train_to_hf(*(["c", "o"] + [0] * 24)), "takes at most 25 positional arguments (26 given)"),
    (lambda: m._run_worker(1), "takes no arguments (1 given)"),
    (lambda: m.DpTokenizer(), "missing required argument 'vocab_file'"),
    (lambda: m.DpTokenizer("v", None, None, None, None), "takes at most 4 positional arguments (5 given)"),
    (lambda: m.train_to_hf_iter([], "o", texts=[]), "given by name ('texts') and position (1)"),
    (lambda: m.train_to_hf_parquet("p", "o", "t", 0, 0, True, 1, x=1), "'x' is an invalid keyword"),
])
def test_interpreter_style_type_errors(call, fragment):
    with pytest.raises(TypeError) as info:
        call()
    assert fragment in str(info.value)


def test_validation_messages_of_the_entries(tmp_path):
    with pytest.raises(ValueError, match="^n_max must be >= n_min$"):
        m.train_to_hf(str(tmp_path / "missing.txt"), str(tmp_path / "o"), n_min=3, n_max=2)
    with pytest.raises(ValueError, match="^chunk_size must be >= 1$"):
        m.train_to_hf_iter(iter([]), str(tmp_path / "o"), chunk_size=0)


def test_internal_fault_type_is_not_an_exception():
    # The fault type is created once and derives directly from BaseException.
    import gc
    faults = [o for o in gc.get_objects()
              if isinstance(o, type) and o.__name__ == "InternalFault"
              and o.__module__ == "vantri_tokenizer_native"]
    assert faults and faults[0].__bases__ == (BaseException,)
