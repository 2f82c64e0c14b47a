"""Type stubs of the native module vantri_tokenizer_native."""

import os
from collections.abc import Iterable
from typing import Any, Final, TypeAlias, final

_Path: TypeAlias = str | os.PathLike[str] | os.PathLike[bytes]
_Offsets: TypeAlias = list[tuple[int, int]]
# A distributed.Client or a scheduler address (str); the package needs no Dask.
_Cluster: TypeAlias = Any

__version__: Final[str]
END_TOKEN: Final[str]
__all__ = [
    "__version__",
    "END_TOKEN",
    "DpTokenizer",
    "train_to_hf",
    "train_to_hf_iter",
    "train_to_hf_parquet",
    "_run_worker",
]

class InternalFault(BaseException):
    """A broken internal invariant; please report it."""

@final
class DpTokenizer:
    """Minimal-token encoder over a vocab.json."""

    def __new__(
        cls,
        vocab_file: _Path,
        unk_token: str | None = None,
        keep_whitespace: bool | None = None,
        byte_fallback: bool | None = None,
    ) -> DpTokenizer: ...
    @classmethod
    def from_file(
        cls,
        vocab_file: _Path,
        unk_token: str | None = None,
        switches: Iterable[str] | None = None,
        keep_whitespace: bool | None = None,
        byte_fallback: bool | None = None,
    ) -> DpTokenizer: ...
    def encode(self, text: str) -> list[int]: ...
    def encode_batch(self, texts: Iterable[str]) -> list[list[int]]: ...
    def encode_with_offsets(self, text: str) -> tuple[list[int], _Offsets]: ...
    def encode_batch_with_offsets(self, texts: Iterable[str]) -> list[tuple[list[int], _Offsets]]: ...
    def decode(self, ids: Iterable[int], skip_special_tokens: bool = False) -> str: ...
    def decode_batch(
        self, batch: Iterable[Iterable[int]], skip_special_tokens: bool = False
    ) -> list[str]: ...
    def id_to_token(self, id: int) -> str | None: ...
    def token_to_id(self, token: str) -> int | None: ...
    @property
    def vocab_size(self) -> int: ...
    @property
    def switches(self) -> tuple[str, ...]: ...
    @property
    def keep_whitespace(self) -> bool: ...
    @property
    def byte_fallback(self) -> bool: ...
    def __len__(self) -> int: ...

def train_to_hf(
    corpus_file: _Path,
    out_dir: _Path,
    num_merges: int = 50000,
    aim_token_num: int = 20000,
    n_max: int = 6,
    max_token_chars: int = 0,
    num_workers: int = 0,
    multi_process: bool = False,
    use_heap: bool = False,
    n_min: int = 2,
    forbid_punct_word_mix: bool = False,
    forbid_punct_tokens: bool = False,
    allow_space_punct_tokens: bool = False,
    allow_abbrev_tokens: bool = False,
    allow_hyphen_tokens: bool = False,
    allow_word_final_punct_tokens: bool = False,
    allow_apostrophe_tokens: bool = False,
    allow_cross_word_punct_word_mix_tokens: bool = False,
    cross_word_start_vocab: int = 0,
    max_token_words: int = 0,
    forbid_incomplete_cross_word: bool = False,
    keep_whitespace: bool = False,
    byte_fallback: bool = False,
    cluster: _Cluster | None = None,
    generalise: bool = False,
) -> None: ...
def train_to_hf_iter(
    texts: Iterable[str],
    out_dir: _Path,
    num_merges: int = 50000,
    aim_token_num: int = 20000,
    n_max: int = 6,
    max_token_chars: int = 0,
    num_workers: int = 0,
    multi_process: bool = False,
    use_heap: bool = False,
    max_docs: int = 0,
    chunk_size: int = 4096,
    n_min: int = 2,
    forbid_punct_word_mix: bool = False,
    forbid_punct_tokens: bool = False,
    allow_space_punct_tokens: bool = False,
    allow_abbrev_tokens: bool = False,
    allow_hyphen_tokens: bool = False,
    allow_word_final_punct_tokens: bool = False,
    allow_apostrophe_tokens: bool = False,
    allow_cross_word_punct_word_mix_tokens: bool = False,
    cross_word_start_vocab: int = 0,
    max_token_words: int = 0,
    forbid_incomplete_cross_word: bool = False,
    keep_whitespace: bool = False,
    byte_fallback: bool = False,
    cluster: _Cluster | None = None,
    generalise: bool = False,
) -> None: ...
def train_to_hf_parquet(
    parquet_path: _Path,
    out_dir: _Path,
    text_column: str = "text",
    max_docs: int = 0,
    batch_size: int = 8192,
    recursive: bool = True,
    num_merges: int = 50000,
    aim_token_num: int = 20000,
    n_max: int = 6,
    max_token_chars: int = 0,
    num_workers: int = 0,
    multi_process: bool = False,
    use_heap: bool = False,
    chunk_size: int = 4096,
    n_min: int = 2,
    forbid_punct_word_mix: bool = False,
    forbid_punct_tokens: bool = False,
    allow_space_punct_tokens: bool = False,
    allow_abbrev_tokens: bool = False,
    allow_hyphen_tokens: bool = False,
    allow_word_final_punct_tokens: bool = False,
    allow_apostrophe_tokens: bool = False,
    allow_cross_word_punct_word_mix_tokens: bool = False,
    cross_word_start_vocab: int = 0,
    max_token_words: int = 0,
    forbid_incomplete_cross_word: bool = False,
    keep_whitespace: bool = False,
    byte_fallback: bool = False,
    cluster: _Cluster | None = None,
    generalise: bool = False,
) -> None: ...
def _run_worker() -> None: ...
