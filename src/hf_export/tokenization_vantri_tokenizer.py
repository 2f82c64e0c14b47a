"""Hugging Face remote-code tokenizer for VantriTokenizer vocabularies.

Text is normalized exactly as the native trainer does it: split on white
space and append "Ġ" (END_TOKEN, U+0120) after every word. The normalized
text is then segmented with a character trie and dynamic programming into the
globally smallest number of vocabulary tokens; on a tie the longer first
token wins, and a character no token covers becomes the unknown token.

When the native module `vantri_tokenizer_native` can be imported, its
DpTokenizer does the segmentation (and whole batches in parallel); otherwise
the pure-Python code below, which gives the same ids, is used. Setting the
environment variable VANTRI_TOKENIZER_DISABLE_NATIVE (to any value) forces the
pure-Python path.

Usage:

    from transformers import AutoTokenizer
    tok = AutoTokenizer.from_pretrained("path/or/repo", trust_remote_code=True)
    batch = tok(["some text", "more text"], padding=True)
"""

from __future__ import annotations

import json
import os
from typing import Dict, List, Optional, Tuple

from transformers import PreTrainedTokenizer

END_TOKEN = "Ġ"  # U+0120, follows every word

_NATIVE_AVAILABLE = False
_NativeDpTokenizer = None
try:
    from vantri_tokenizer_native import DpTokenizer as _NativeDpTokenizer

    _NATIVE_AVAILABLE = True
except Exception:
    _NATIVE_AVAILABLE = False
    _NativeDpTokenizer = None

# The model_max_length the exported tokenizer_config.json carries. It means
# "no limit": padding every text to it would allocate gigabytes.
_NO_LENGTH_LIMIT = 1_000_000_000


class _TrieNode:
    __slots__ = ("next", "term_id")

    def __init__(self):
        self.next: Dict[str, int] = {}  # character -> index of the child node
        self.term_id: Optional[int] = None  # id of the token spelled by the path to here


class _TokenTrie:
    """Character trie over the vocabulary, with the minimal-token segmentation."""

    def __init__(self, vocab: Dict[str, int]):
        self.nodes: List[_TrieNode] = [_TrieNode()]
        forbid_end_inner = "VANTRI_TOKENIZER_FORBID_END_INNER" in os.environ
        cross_word_whole_only = (
            not forbid_end_inner and "VANTRI_TOKENIZER_CROSS_WORD_WHOLE_ONLY" in os.environ
        )
        forbid_punct_tokens = "VANTRI_TOKENIZER_FORBID_PUNCT_TOKENS" in os.environ
        # Tokens that may only start where a word begins.
        self._require_word_start = set()

        for tok, tid in vocab.items():
            if forbid_punct_tokens and len(tok) > 1:
                if any(ch != END_TOKEN and not ch.isalnum() for ch in tok):
                    continue
            end_inner = END_TOKEN in tok[:-1]
            if forbid_end_inner and end_inner:
                continue
            if cross_word_whole_only and end_inner:
                if not tok.endswith(END_TOKEN) or tok.startswith(END_TOKEN):
                    continue
                self._require_word_start.add(int(tid))
            self._insert(tok, tid)

    def _insert(self, tok: str, tid: int) -> None:
        node = self.nodes[0]
        for ch in tok:
            child = node.next.get(ch)
            if child is None:
                child = len(self.nodes)
                node.next[ch] = child
                self.nodes.append(_TrieNode())
            node = self.nodes[child]
        node.term_id = tid

    def dp_min_ids(self, s: str, unk_id: int) -> List[int]:
        """Ids of the fewest tokens that spell `s` (a normalized text).

        dp[i] is the smallest number of tokens covering s[i:], back[i] the first
        of them as (end position, id). Positions are filled from the end, and at
        each start every token along the trie path is a candidate; an equal cost
        goes to the longer token, so ties prefer long tokens early in the text.
        """
        n = len(s)
        if n == 0:
            return []
        infinity = 10**18
        dp = [infinity] * (n + 1)
        dp[n] = 0
        back: List[Optional[Tuple[int, int]]] = [None] * (n + 1)
        nodes = self.nodes

        for i in range(n - 1, -1, -1):
            at_word_start = i == 0 or s[i - 1] == END_TOKEN
            node = nodes[0]
            for j in range(i, n):
                child = node.next.get(s[j])
                if child is None:
                    break
                node = nodes[child]
                tid = node.term_id
                if tid is None:
                    continue
                if not at_word_start and tid in self._require_word_start:
                    continue  # longer tokens on the same path are still candidates
                cost = dp[j + 1] + 1
                if cost < dp[i] or (cost == dp[i] and (back[i] is None or j + 1 > back[i][0])):
                    dp[i] = cost
                    back[i] = (j + 1, tid)
            if back[i] is None:
                # No token starts here: this one character becomes the unknown token.
                dp[i] = dp[i + 1] + 1
                back[i] = (i + 1, unk_id)

        ids: List[int] = []
        i = 0
        while i < n:
            step = back[i]
            if step is None:
                ids.append(unk_id)
                i += 1
            else:
                ids.append(step[1])
                i = step[0]
        return ids


def _normalize(text: str) -> str:
    """Every white-space separated word followed by END_TOKEN, all joined."""
    return "".join(piece + END_TOKEN for piece in text.split())


class VantriTokenizer(PreTrainedTokenizer):
    """Minimal-token tokenizer; every sequence is wrapped as <s> ... </s>."""

    vocab_files_names = {"vocab_file": "vocab.json"}
    model_input_names = ["input_ids", "attention_mask"]

    def __init__(
        self,
        vocab_file,
        unk_token="<unk>",
        pad_token="<pad>",
        bos_token="<s>",
        eos_token="</s>",
        mask_token="<mask>",
        **kwargs,
    ):
        if not os.path.isfile(vocab_file):
            raise FileNotFoundError(f"vocab_file not found: {vocab_file}")
        with open(vocab_file, "r", encoding="utf-8") as f:
            self.vocab = {tok: int(tid) for tok, tid in json.load(f).items()}
        self.id_to_token = {tid: tok for tok, tid in self.vocab.items()}

        # The native encoder segments a text as it stands, "<s>" included, so the
        # base class must not cut special-token strings out of the text first.
        kwargs.setdefault("split_special_tokens", True)
        super().__init__(
            unk_token=unk_token,
            pad_token=pad_token,
            bos_token=bos_token,
            eos_token=eos_token,
            mask_token=mask_token,
            **kwargs,
        )

        unk = str(self.unk_token) if self.unk_token is not None else None
        if unk not in self.vocab:
            raise ValueError(f"unk_token {unk!r} not in vocab")
        self._unk_id = self.vocab[unk]
        self._trie = _TokenTrie(self.vocab)

        self._native = None
        if _NATIVE_AVAILABLE and "VANTRI_TOKENIZER_DISABLE_NATIVE" not in os.environ:
            try:
                self._native = _NativeDpTokenizer(vocab_file, unk)
            except Exception:
                self._native = None

    @property
    def vocab_size(self) -> int:
        return len(self.vocab)

    def get_vocab(self) -> Dict[str, int]:
        return dict(self.vocab)

    def _tokenize(self, text: str, **kwargs) -> List[str]:
        if self._native is not None:
            ids = self._native.encode(text)
        else:
            ids = self._trie.dp_min_ids(_normalize(text), self._unk_id)
        return [self.id_to_token[i] for i in ids]

    # --- special tokens: <s> text </s>, and <s> a </s> b </s> for pairs. The
    # base class and the native batch path both build sequences through these.

    def _bos_eos_ids(self) -> Tuple[Optional[int], Optional[int]]:
        bos = None if self.bos_token is None else self.vocab.get(str(self.bos_token))
        eos = None if self.eos_token is None else self.vocab.get(str(self.eos_token))
        return bos, eos

    def build_inputs_with_special_tokens(
        self, token_ids_0: List[int], token_ids_1: Optional[List[int]] = None
    ) -> List[int]:
        bos, eos = self._bos_eos_ids()
        prefix = [] if bos is None else [bos]
        suffix = [] if eos is None else [eos]
        if token_ids_1 is None:
            return prefix + list(token_ids_0) + suffix
        return prefix + list(token_ids_0) + suffix + list(token_ids_1) + suffix

    def get_special_tokens_mask(
        self,
        token_ids_0: List[int],
        token_ids_1: Optional[List[int]] = None,
        already_has_special_tokens: bool = False,
    ) -> List[int]:
        if already_has_special_tokens:
            return super().get_special_tokens_mask(
                token_ids_0=token_ids_0, token_ids_1=token_ids_1, already_has_special_tokens=True
            )
        bos, eos = self._bos_eos_ids()
        prefix = [] if bos is None else [1]
        suffix = [] if eos is None else [1]
        mask = prefix + [0] * len(token_ids_0) + suffix
        if token_ids_1 is not None:
            mask += [0] * len(token_ids_1) + suffix
        return mask

    def create_token_type_ids_from_sequences(
        self, token_ids_0: List[int], token_ids_1: Optional[List[int]] = None
    ) -> List[int]:
        return [0] * len(self.build_inputs_with_special_tokens(token_ids_0, token_ids_1))

    def num_special_tokens_to_add(self, pair: bool = False) -> int:
        return len(self.build_inputs_with_special_tokens([], [] if pair else None))

    # --- encoding calls

    def __call__(
        self,
        text,
        text_pair=None,
        add_special_tokens=True,
        padding=False,
        truncation=False,
        max_length=None,
        stride=0,
        is_split_into_words=False,
        pad_to_multiple_of=None,
        return_tensors=None,
        return_token_type_ids=None,
        return_attention_mask=None,
        return_overflowing_tokens=False,
        return_special_tokens_mask=False,
        return_offsets_mapping=False,
        return_length=False,
        verbose=True,
        **kwargs,
    ):
        if self._takes_fast_path(
            text,
            text_pair=text_pair,
            add_special_tokens=add_special_tokens,
            padding=padding,
            truncation=truncation,
            max_length=max_length,
            stride=stride,
            is_split_into_words=is_split_into_words,
            pad_to_multiple_of=pad_to_multiple_of,
            return_overflowing_tokens=return_overflowing_tokens,
            return_special_tokens_mask=return_special_tokens_mask,
            return_offsets_mapping=return_offsets_mapping,
            **kwargs,
        ):
            return self._batch_encode_native(
                list(text),
                add_special_tokens=add_special_tokens,
                padding=padding,
                truncation=truncation,
                max_length=max_length,
                pad_to_multiple_of=pad_to_multiple_of,
                return_tensors=return_tensors,
                return_token_type_ids=return_token_type_ids,
                return_attention_mask=return_attention_mask,
                return_length=return_length,
            )
        return super().__call__(
            text,
            text_pair=text_pair,
            add_special_tokens=add_special_tokens,
            padding=self._bounded_padding(padding, max_length),
            truncation=truncation,
            max_length=max_length,
            stride=stride,
            is_split_into_words=is_split_into_words,
            pad_to_multiple_of=pad_to_multiple_of,
            return_tensors=return_tensors,
            return_token_type_ids=return_token_type_ids,
            return_attention_mask=return_attention_mask,
            return_overflowing_tokens=return_overflowing_tokens,
            return_special_tokens_mask=return_special_tokens_mask,
            return_offsets_mapping=return_offsets_mapping,
            return_length=return_length,
            verbose=verbose,
            **kwargs,
        )

    def batch_encode_plus(self, batch_text_or_text_pairs, **kwargs):
        # Only a call that __call__ answers natively goes back through __call__:
        # the base __call__ of transformers 4 routes batches into this method,
        # so forwarding anything else would never end.
        if self._takes_fast_path(batch_text_or_text_pairs, **kwargs):
            return self.__call__(list(batch_text_or_text_pairs), **kwargs)
        if "padding" in kwargs:
            kwargs["padding"] = self._bounded_padding(kwargs["padding"], kwargs.get("max_length"))
        base_batch_encode_plus = getattr(super(), "batch_encode_plus", None)
        if base_batch_encode_plus is None:
            # transformers 5 has no batch_encode_plus; its __call__ encodes batches.
            return super().__call__(batch_text_or_text_pairs, **kwargs)
        return base_batch_encode_plus(batch_text_or_text_pairs, **kwargs)

    def _takes_fast_path(
        self,
        text,
        text_pair=None,
        add_special_tokens=True,
        padding=False,
        truncation=False,
        max_length=None,
        stride=0,
        is_split_into_words=False,
        pad_to_multiple_of=None,
        return_tensors=None,
        return_token_type_ids=None,
        return_attention_mask=None,
        return_overflowing_tokens=False,
        return_special_tokens_mask=False,
        return_offsets_mapping=False,
        return_length=False,
        verbose=True,
        **kwargs,
    ) -> bool:
        """Whether __call__ with these arguments takes the native batch path: a plain
        batch of texts, with options whose base-class result that path reproduces."""
        if not isinstance(text, (list, tuple)) or not all(isinstance(t, str) for t in text):
            return False
        # An empty batch needs no encoder, so it is answered here even without the
        # native module (the base class raises on it).
        if self._native is None and text:
            return False
        return (
            text_pair is None
            and not is_split_into_words
            and stride == 0
            and not return_overflowing_tokens
            and not return_special_tokens_mask
            and not return_offsets_mapping
            and not kwargs
            and self._cut_and_pad(padding, truncation, max_length, pad_to_multiple_of, add_special_tokens)
            is not None
        )

    def _length_limit(self) -> Optional[int]:
        """model_max_length when it is a real limit; None for the exported "no limit"."""
        limit = self.model_max_length
        return limit if limit is not None and limit < _NO_LENGTH_LIMIT else None

    def _bounded_padding(self, padding, max_length):
        """padding="max_length" without a max_length and without a real model limit
        pads nothing, on the base-class path as on the native one."""
        if padding == "max_length" and max_length is None and self._length_limit() is None:
            return False
        return padding

    def _cut_and_pad(self, padding, truncation, max_length, pad_to_multiple_of, add_special_tokens):
        """(cut, pad) as the base class resolves these options for a batch of single
        texts: cut is the length every sequence, special tokens included, is cut to
        (None: no cut); pad is "longest", a length, or None (no padding). None for
        options whose base-class result the native batch path does not reproduce;
        such calls take the base-class path."""
        if truncation is None and max_length is not None and padding is False:
            truncation = True  # the base class truncates when only max_length is given
        if truncation in (False, None, "do_not_truncate"):
            cut = None
        elif truncation in (True, "longest_first", "only_first"):
            cut = max_length if max_length is not None else self._length_limit()
            if cut is not None and cut <= self._num_special(add_special_tokens):
                # transformers releases differ when even the text cannot stay
                return None
        else:
            return None

        if padding in (False, "do_not_pad"):
            pad = None
        elif padding in (True, "longest"):
            pad = "longest"
        elif padding == "max_length":
            pad = max_length if max_length is not None else self._length_limit()
        else:
            return None
        if pad is not None and self.pad_token_id is None:
            return None  # the base class raises: padding needs a pad token
        if cut is not None and pad is not None and pad_to_multiple_of and cut % pad_to_multiple_of:
            return None  # the base class raises: the cut length is no multiple
        return cut, pad

    def _num_special(self, add_special_tokens) -> int:
        return self.num_special_tokens_to_add() if add_special_tokens else 0

    def _batch_encode_native(
        self,
        texts,
        add_special_tokens,
        padding,
        truncation,
        max_length,
        pad_to_multiple_of,
        return_tensors,
        return_token_type_ids,
        return_attention_mask,
        return_length,
    ):
        from transformers.tokenization_utils_base import BatchEncoding

        lengths = self._cut_and_pad(padding, truncation, max_length, pad_to_multiple_of, add_special_tokens)
        if lengths is None:
            raise ValueError("these padding and truncation options need the base-class path")
        cut, pad = lengths
        input_ids = self._native.encode_batch(texts) if texts else []

        # 1. Truncation leaves room for the special tokens, as the base class does.
        if cut is not None:
            keep = cut - self._num_special(add_special_tokens)
            if self.truncation_side == "left":
                input_ids = [ids[-keep:] for ids in input_ids]
            else:
                input_ids = [ids[:keep] for ids in input_ids]

        # 2. Special tokens.
        if add_special_tokens:
            input_ids = [self.build_inputs_with_special_tokens(ids) for ids in input_ids]
        seq_lengths = [len(ids) for ids in input_ids]  # before padding, as the base class counts

        # 3. Padding to the target length, on the tokenizer's padding side.
        if pad == "longest":
            target = max(seq_lengths, default=0)
        else:
            target = pad
        if target is not None and pad_to_multiple_of and target % pad_to_multiple_of:
            target = (target // pad_to_multiple_of + 1) * pad_to_multiple_of
        if return_attention_mask is None:
            return_attention_mask = "attention_mask" in self.model_input_names
        if return_token_type_ids is None:
            return_token_type_ids = "token_type_ids" in self.model_input_names

        pad_id = self.pad_token_id
        padded, masks = [], []
        for ids in input_ids:
            missing = max(target - len(ids), 0) if target is not None else 0
            if self.padding_side == "left":
                padded.append([pad_id] * missing + ids)
                masks.append([0] * missing + [1] * len(ids))
            else:
                padded.append(ids + [pad_id] * missing)
                masks.append([1] * len(ids) + [0] * missing)

        data = {"input_ids": padded}
        if return_attention_mask:
            data["attention_mask"] = masks
        if return_token_type_ids:
            data["token_type_ids"] = [[0] * len(ids) for ids in padded]
        if return_length:
            data["length"] = seq_lengths
        return BatchEncoding(data, tensor_type=return_tensors)

    # --- ids and strings

    def _convert_token_to_id(self, token: str) -> int:
        return self.vocab.get(token, self._unk_id)

    def _convert_id_to_token(self, index: int) -> str:
        return self.id_to_token.get(int(index), self.unk_token)

    def convert_tokens_to_string(self, tokens: List[str]) -> str:
        return "".join(tokens).replace(END_TOKEN, " ").strip()

    def save_vocabulary(self, save_directory: str, filename_prefix: Optional[str] = None) -> Tuple[str]:
        os.makedirs(save_directory, exist_ok=True)
        name = self.vocab_files_names["vocab_file"]
        if isinstance(filename_prefix, str) and filename_prefix:
            name = filename_prefix + "-" + name
        path = os.path.join(save_directory, name)
        with open(path, "w", encoding="utf-8") as f:
            json.dump(self.vocab, f, ensure_ascii=False, indent=2)
            f.write("\n")
        return (path,)
