"""Hugging Face remote-code tokenizer for VantriTokenizer vocabularies.

Text is normalized exactly as the native trainer does it: split on white space
(the 25 code points of the Unicode White_Space property) and append "Ġ"
(END_TOKEN, U+0120) after every word. The normalized text is then segmented
with a character trie and dynamic programming into the globally smallest
number of vocabulary tokens; on a tie the longer first token wins, and a
character no token covers becomes the unknown token.

When the native module `vantri_tokenizer_native` can be imported, its
DpTokenizer does the segmentation (and whole batches in parallel); otherwise
the pure-Python code below, which gives the same ids, is used. Setting the
environment variable VANTRI_TOKENIZER_DISABLE_NATIVE (to any value) forces the
pure-Python path. Added tokens, special tokens written in the text and every
call option behave as in any `transformers` tokenizer, on both paths.

A vocabulary trained with keep_whitespace=True (tokenizer_config.json says so)
keeps every white-space character: a single space between two words is the
END_TOKEN after the first word, and any other white space (leading, trailing,
repeated, tabs, newlines) follows it as ordinary characters; a "Ġ" typed in
the text is then no marker, and "<s>", "</s>" and the other special-token
texts in the text are text. With byte_fallback=True a character no token
covers becomes the byte tokens <0x00> to <0xFF> of its UTF-8 bytes instead of
the unknown token. With both, decode(encode(text)) == text for every str.

Usage:

    from transformers import AutoTokenizer
    tok = AutoTokenizer.from_pretrained("path/or/repo", trust_remote_code=True)
    batch = tok(["some text", "more text"], padding=True)
"""

from __future__ import annotations

import bisect
import contextlib
import gc
import itertools
import json
import os
import re
import warnings
from typing import Dict, List, Optional, Tuple

from transformers import PreTrainedTokenizer
from transformers.tokenization_utils_base import BatchEncoding, PaddingStrategy, TruncationStrategy

END_TOKEN = "Ġ"  # U+0120, follows every word

# A "Ġ" typed in the text under keep_whitespace: an item of the normal form
# that is no single character, so no trie edge matches it.
_TYPED_END = END_TOKEN + " (typed)"
# The byte tokens of byte_fallback, as SentencePiece and `tokenizers` name them.
_BYTE_TOKENS = tuple(f"<0x{b:02X}>" for b in range(256))
_BYTE_OF_TOKEN = {tok: b for b, tok in enumerate(_BYTE_TOKENS)}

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

# The encoder switches, in the order _TokenTrie takes them.
_SWITCH_NAMES = (
    "VANTRI_TOKENIZER_FORBID_END_INNER",
    "VANTRI_TOKENIZER_CROSS_WORD_WHOLE_ONLY",
    "VANTRI_TOKENIZER_FORBID_PUNCT_TOKENS",
)

# Runs of white space: exactly the Unicode White_Space code points, which is
# where the native side splits. str.split() would also split at U+001C to
# U+001F, which are word characters there.
_WHITE_SPACE_RUN = re.compile("[\t-\r \x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+")
_WHITE_SPACE = frozenset("\t\n\x0b\x0c\r \x85\xa0\u1680\u2028\u2029\u202f\u205f\u3000") | frozenset(
    map(chr, range(0x2000, 0x200B))
)


def _switch_on(name: str) -> bool:
    """A switch is on when its variable is set to valid UTF-8 (any value, also
    empty), as the native side reads it. Read through os.environ, which
    callers change (some libraries replace it by a copy that os.environb no
    longer follows); bytes that are not UTF-8 arrive as lone surrogates."""
    value = os.environ.get(name)
    if value is None:
        return False
    try:
        value.encode("utf-8")  # strict: refuses the surrogates of undecodable bytes
    except UnicodeEncodeError:
        return False
    return True


@contextlib.contextmanager
def _collector_paused():
    """Suspends the cyclic garbage collector while a batch's lists are built.
    They hold only ints and form no cycles, yet every 700 new lists started a
    collection that walked all the others: most of the time of a large batch.
    The native encoder does the same for the lists it returns."""
    was_enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if was_enabled:
            gc.enable()


def _is_alnum(ch: str) -> bool:
    """Unicode Alphabetic or general category Nd, Nl or No, from the table at
    the end of this file. str.isalnum() differs: it misses combining vowel
    signs and circled letters, and follows the interpreter's Unicode version."""
    cp = ord(ch)
    i = bisect.bisect_right(_ALNUM_STARTS, cp) - 1
    return i >= 0 and cp <= _ALNUM_ENDS[i]


class _Vocabulary(dict):
    """Token to id. Pickles as one JSON text: a pickler written in Python
    (multiprocess sends map functions with one, and datasets hashes every
    transform with one) otherwise spends microseconds on each entry, and does
    so for every worker and every map call."""

    def __reduce__(self):
        return (type(self)._from_json, (json.dumps(self, ensure_ascii=False),))

    @classmethod
    def _from_json(cls, text: str) -> "_Vocabulary":
        return cls(json.loads(text))


class _Inverse(dict):
    """Id to token of a _Vocabulary; pickles as a reference to it."""

    def __init__(self, vocab: _Vocabulary):
        super().__init__((tid, tok) for tok, tid in vocab.items())
        self._vocab = vocab

    def __reduce__(self):
        return (type(self), (self._vocab,))


class _TrieNode:
    __slots__ = ("next", "term_id")

    def __init__(self):
        self.next: Dict[str, int] = {}  # character -> index of the child node
        self.term_id: Optional[int] = None  # id of the token spelled by the path to here


class _TokenTrie:
    """Character trie over the vocabulary, with the minimal-token segmentation.

    `switches` is (forbid_end_inner, cross_word_whole_only, forbid_punct_tokens);
    None reads them from the environment. The tokens in `skipped` are never
    matched in text (the byte tokens of byte_fallback; the special tokens
    under keep_whitespace).
    """

    def __init__(
        self,
        vocab: Dict[str, int],
        switches: Optional[Tuple[bool, bool, bool]] = None,
        skipped: frozenset = frozenset(),
    ):
        if switches is None:
            forbid_end_inner = _switch_on("VANTRI_TOKENIZER_FORBID_END_INNER")
            switches = (
                forbid_end_inner,
                not forbid_end_inner and _switch_on("VANTRI_TOKENIZER_CROSS_WORD_WHOLE_ONLY"),
                _switch_on("VANTRI_TOKENIZER_FORBID_PUNCT_TOKENS"),
            )
        self.switches = switches
        self._skipped = frozenset(skipped)
        self._vocab = vocab
        self._build()

    def _build(self) -> None:
        forbid_end_inner, cross_word_whole_only, forbid_punct_tokens = self.switches
        self.nodes: List[_TrieNode] = [_TrieNode()]
        # Tokens that may only start where a word begins.
        self._require_word_start = set()

        for tok, tid in self._vocab.items():
            if tok in self._skipped:
                continue
            if forbid_punct_tokens and len(tok) > 1:
                if any(ch != END_TOKEN and not _is_alnum(ch) for ch in tok):
                    continue
            end_inner = END_TOKEN in tok[:-1]
            if forbid_end_inner and end_inner:
                continue
            if cross_word_whole_only and end_inner:
                if not tok.endswith(END_TOKEN) or tok.startswith(END_TOKEN):
                    continue
                self._require_word_start.add(int(tid))
            self._insert(tok, tid)

    # A pickle holds the vocabulary (the tokenizer's own, so once) and the
    # switches, not the nodes. The copy builds its nodes when first used: with
    # the native encoder present that is never, and every worker process of a
    # pool or of datasets.map unpickles the tokenizer again.

    def __reduce__(self):
        return (type(self)._unbuilt, (self._vocab, self.switches, self._skipped))

    @classmethod
    def _unbuilt(
        cls, vocab: Dict[str, int], switches: Tuple[bool, bool, bool], skipped: frozenset = frozenset()
    ) -> "_TokenTrie":
        trie = cls.__new__(cls)
        trie.switches = tuple(switches)
        trie._skipped = frozenset(skipped)
        trie._vocab = vocab
        return trie

    def __getattr__(self, name):
        # Called only for missing attributes: the nodes of an unbuilt copy.
        if name in ("nodes", "_require_word_start") and "_vocab" in self.__dict__:
            self._build()
            return self.__dict__[name]
        raise AttributeError(name)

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

    def dp_min_ids(self, s, unk_id: int) -> List[int]:
        """Ids of the fewest tokens that spell `s` (a normalized text, or a
        list of its items)."""
        return [tid for _, tid in self.dp_min_steps(s, unk_id)]

    def dp_min_steps(self, s, unk_id: int) -> List[Tuple[int, int]]:
        """(end position, id) of each of the fewest tokens that spell `s`.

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

        steps: List[Tuple[int, int]] = []
        i = 0
        while i < n:
            step = back[i]
            if step is None:
                step = (i + 1, unk_id)
            steps.append(step)
            i = step[0]
        return steps


def _normalize(text: str) -> str:
    """Every white-space separated word followed by END_TOKEN, all joined."""
    return "".join(word + END_TOKEN for word in _WHITE_SPACE_RUN.split(text) if word)


_WORD = re.compile("[^\t-\r \x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+")


def _normalize_with_chars(text: str) -> Tuple[str, List[int]]:
    """_normalize(text), and for each of its characters the index in `text` it
    comes from: its own for a word character, the word's last one for the
    END_TOKEN after it (which has no character of its own)."""
    parts: List[str] = []
    chars: List[int] = []
    for word in _WORD.finditer(text):
        start, end = word.span()
        parts.append(word.group())
        parts.append(END_TOKEN)
        chars.extend(range(start, end))
        chars.append(end - 1)
    return "".join(parts), chars


def _normalize_kept_with_chars(text: str) -> Tuple[List[str], List[int]]:
    """The keep_whitespace form of `text` as a list of items (characters,
    END_TOKEN for a marker, _TYPED_END for a typed "Ġ"), and for each the
    index in `text` it comes from (a marker: its word's last character).
    A single space between two words is the marker alone; all other white
    space is kept as it is."""
    items: List[str] = []
    chars: List[int] = []
    done = 0  # text[:done] is in items
    for word in _WORD.finditer(text):
        start, end = word.span()
        if start > done and not (done > 0 and text[done:start] == " "):
            items.extend(text[done:start])
            chars.extend(range(done, start))
        items.extend(_TYPED_END if ch == END_TOKEN else ch for ch in word.group())
        chars.extend(range(start, end))
        items.append(END_TOKEN)
        chars.append(end - 1)
        done = end
    items.extend(text[done:])
    chars.extend(range(done, len(text)))
    return items, chars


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
            self.vocab = _Vocabulary((tok, int(tid)) for tok, tid in json.load(f).items())
        self.id_to_token = _Inverse(self.vocab)
        # (the tokens it finds, sorted; the pattern): a cache of _added_tokens_pattern.
        self._added_pattern: Tuple[Tuple[str, ...], Optional[re.Pattern]] = ((), None)
        # The text options the vocabulary was trained with (tokenizer_config.json).
        self._keep_whitespace = bool(kwargs.get("keep_whitespace", False))
        self._byte_fallback = bool(kwargs.get("byte_fallback", False))
        self._byte_ids: Optional[List[int]] = None
        if self._byte_fallback:
            missing = [tok for tok in _BYTE_TOKENS if tok not in self.vocab]
            if missing:
                raise ValueError(
                    "byte_fallback needs the 256 byte tokens <0x00> to <0xFF> in the vocabulary; "
                    f"{missing[0]} is missing"
                )
            self._byte_ids = [self.vocab[tok] for tok in _BYTE_TOKENS]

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
        # The switches saved with the tokenizer (encoder_switches in
        # tokenizer_config.json), if any, else the environment's, as always.
        saved = kwargs.get("encoder_switches")
        switches = None if saved is None else self._switches_over_environment(saved)
        skipped = set(_BYTE_TOKENS) if self._byte_fallback else set()
        if self._keep_whitespace:
            skipped.update(self._text_specials())
        self._trie = _TokenTrie(self.vocab, switches, frozenset(skipped))

        self._native = None
        if _NATIVE_AVAILABLE and "VANTRI_TOKENIZER_DISABLE_NATIVE" not in os.environ:
            text = {"keep_whitespace": self._keep_whitespace, "byte_fallback": self._byte_fallback}
            try:
                if switches is None:
                    self._native = _NativeDpTokenizer(vocab_file, unk, **text)
                else:
                    names = [name for name, on in zip(_SWITCH_NAMES, switches) if on]
                    self._native = _NativeDpTokenizer.from_file(vocab_file, unk, names, **text)
            except Exception:
                self._native = None

    def _text_specials(self) -> frozenset:
        """The five special tokens of the vocabulary: under keep_whitespace
        their texts in the input are text, never the special ids."""
        names = (self.unk_token, self.pad_token, self.bos_token, self.eos_token, self.mask_token)
        return frozenset(str(t) for t in names if t is not None) & frozenset(self.vocab)

    @staticmethod
    def _switches_over_environment(saved) -> Tuple[bool, bool, bool]:
        """The saved switches (a list of variable names), each one the
        environment sets on top of them turned on too, with a warning."""
        unknown = sorted(set(saved) - set(_SWITCH_NAMES))
        if unknown:
            raise ValueError(f"unknown encoder switch in encoder_switches: {unknown[0]!r}")
        on = set(saved)
        for name in _SWITCH_NAMES:
            if name not in on and _switch_on(name):
                warnings.warn(
                    f"{name} is set in the environment and overrides the encoder switches saved "
                    f"with this tokenizer ({', '.join(saved) or 'none'})",
                    stacklevel=3,
                )
                on.add(name)
        forbid_end_inner = _SWITCH_NAMES[0] in on
        return (
            forbid_end_inner,
            not forbid_end_inner and _SWITCH_NAMES[1] in on,
            _SWITCH_NAMES[2] in on,
        )

    @property
    def vocab_size(self) -> int:
        return len(self.vocab)

    def get_vocab(self) -> Dict[str, int]:
        """The vocabulary with the added tokens: len(tok) counts both."""
        vocab = dict(self.vocab)
        vocab.update(self._added_tokens_encoder)
        return vocab

    def _tokenize(self, text: str, **kwargs) -> List[str]:
        if self._native is not None:
            ids = self._native.encode(text)
        elif self._keep_whitespace or self._byte_fallback:
            ids = self._encode_pure(text)[0]
        else:
            ids = self._trie.dp_min_ids(_normalize(text), self._unk_id)
        return [self.id_to_token[i] for i in ids]

    def _encode_pure(self, text: str) -> Tuple[List[int], List[Tuple[int, int]]]:
        """Ids and (start, end) spans of one text on the pure-Python path,
        under the text options: the keep_whitespace form, and with
        byte_fallback every position no token covers as the byte tokens of
        its character (each with that character's span)."""
        if self._keep_whitespace:
            normal, chars = _normalize_kept_with_chars(text)
        else:
            normal, chars = _normalize_with_chars(text)
        fallback = -1 if self._byte_ids is not None else self._unk_id
        ids: List[int] = []
        spans: List[Tuple[int, int]] = []
        begin = 0
        for end, tid in self._trie.dp_min_steps(normal, fallback):
            span = (chars[begin], chars[end - 1] + 1)
            item = normal[begin]
            if tid != -1:
                ids.append(tid)
                spans.append(span)
            elif item == END_TOKEN:  # a marker no token covers stays unknown
                ids.append(self._unk_id)
                spans.append(span)
            else:
                for b in (END_TOKEN if item == _TYPED_END else item).encode("utf-8"):
                    ids.append(self._byte_ids[b])
                    spans.append(span)
            begin = end
        return ids, spans

    # --- special tokens: <s> text </s>, and <s> a </s> b </s> for pairs. The
    # base class and the native batch path both build sequences through these.

    def _token_id_or_none(self, token) -> Optional[int]:
        if token is None:
            return None
        token = str(token)
        tid = self._added_tokens_encoder.get(token)
        return self.vocab.get(token) if tid is None else tid

    def _bos_eos_ids(self) -> Tuple[Optional[int], Optional[int]]:
        return self._token_id_or_none(self.bos_token), self._token_id_or_none(self.eos_token)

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
    #
    # The base class's __call__ resolves every argument (text_target, a bare
    # max_length, tokenizer_kwargs, ...) and hands each batch to _encode_plus.
    # There a plain batch of texts, with options whose result the native batch
    # path reproduces exactly, is encoded natively; everything else goes on to
    # the base class, which encodes through _tokenize.

    def _get_padding_truncation_strategies(
        self, padding=False, truncation=None, max_length=None, pad_to_multiple_of=None, verbose=True, **kwargs
    ):
        padding_strategy, truncation_strategy, resolved_length, kwargs = super()._get_padding_truncation_strategies(
            padding=padding,
            truncation=truncation,
            max_length=max_length,
            pad_to_multiple_of=pad_to_multiple_of,
            verbose=verbose,
            **kwargs,
        )
        if max_length is None and padding_strategy == PaddingStrategy.MAX_LENGTH and self._length_limit() is None:
            # Padding to the exported "no limit" would allocate gigabytes.
            padding_strategy = PaddingStrategy.DO_NOT_PAD
        return padding_strategy, truncation_strategy, resolved_length, kwargs

    def _length_limit(self) -> Optional[int]:
        """model_max_length when it is a real limit; None for the exported "no limit"."""
        limit = self.model_max_length
        return limit if limit is not None and limit < _NO_LENGTH_LIMIT else None

    def _encode_plus(self, text, text_pair=None, **kwargs):
        if kwargs.get("return_offsets_mapping"):
            return self._encode_with_offsets(text, text_pair, **kwargs)
        if text_pair is None and self._takes_native_batch_path(text, kwargs):
            return self._batch_encode_native(list(text), **kwargs)
        return super()._encode_plus(text, text_pair=text_pair, **kwargs)

    # --- offsets: (start, end) character spans into the original text. A
    # word's END_TOKEN spans the word's last character (it has none of its
    # own), so a token spanning words covers them and the white space between.
    # The native DpTokenizer and the fast tokenizer of tokenizer.json give the
    # same spans.

    def _encode_with_offsets(
        self,
        text,
        text_pair=None,
        add_special_tokens=True,
        padding_strategy=PaddingStrategy.DO_NOT_PAD,
        truncation_strategy=TruncationStrategy.DO_NOT_TRUNCATE,
        max_length=None,
        stride=0,
        is_split_into_words=False,
        pad_to_multiple_of=None,
        padding_side=None,
        return_tensors=None,
        return_token_type_ids=None,
        return_attention_mask=None,
        return_overflowing_tokens=False,
        return_special_tokens_mask=False,
        return_offsets_mapping=True,
        return_length=False,
        split_special_tokens=None,
        verbose=True,
        **unused,
    ):
        refused = [
            name
            for name, given in (
                ("text pairs", text_pair is not None),
                ("is_split_into_words", is_split_into_words),
                ("stride", stride),
                ("return_overflowing_tokens", return_overflowing_tokens),
                ("return_special_tokens_mask", return_special_tokens_mask),
            )
            if given
        ]
        single = isinstance(text, str)
        if not single and not (
            isinstance(text, (list, tuple)) and all(map(isinstance, text, itertools.repeat(str)))
        ):
            refused.append("input other than str or a list of str")
        if refused:
            raise NotImplementedError(
                "return_offsets_mapping is not supported here with "
                + ", ".join(refused)
                + "; the fast tokenizer (PreTrainedTokenizerFast on this directory's tokenizer.json) "
                "supports it"
            )
        padding_strategy = PaddingStrategy(padding_strategy)
        truncation_strategy = TruncationStrategy(truncation_strategy)
        if return_attention_mask is None:
            return_attention_mask = "attention_mask" in self.model_input_names
        if return_token_type_ids is None:
            return_token_type_ids = "token_type_ids" in self.model_input_names
        if split_special_tokens is None:
            split_special_tokens = self.split_special_tokens
        texts = [text] if single else list(text)
        input_ids, offsets = [], []
        for t in texts:
            ids, spans = self._ids_and_offsets(t, split_special_tokens)
            input_ids.append(ids)
            offsets.append(spans)
        enc = self._finish_batch(
            input_ids, add_special_tokens, padding_strategy, truncation_strategy, max_length,
            pad_to_multiple_of, padding_side, return_tensors, return_token_type_ids,
            return_attention_mask, return_length, verbose, offsets=offsets,
        )
        if single and return_tensors is None:
            return BatchEncoding({key: value[0] for key, value in enc.items()})
        return enc

    def _ids_and_offsets(self, text: str, split_special_tokens: bool):
        """The ids tokenize() and convert_tokens_to_ids() give, with their spans."""
        ids: List[int] = []
        spans: List[Tuple[int, int]] = []
        for start, piece, whole in self._pieces_with_starts(text, split_special_tokens):
            if whole:
                ids.append(self._convert_token_to_id_with_added_voc(piece))
                spans.append((start, start + len(piece)))
                continue
            if self._native is not None:
                piece_ids, piece_spans = self._native.encode_with_offsets(piece)
            elif self._keep_whitespace or self._byte_fallback:
                piece_ids, piece_spans = self._encode_pure(piece)
            else:
                normal, chars = _normalize_with_chars(piece)
                piece_ids, piece_spans, begin = [], [], 0
                for end, tid in self._trie.dp_min_steps(normal, self._unk_id):
                    piece_ids.append(tid)
                    piece_spans.append((chars[begin], chars[end - 1] + 1))
                    begin = end
            ids.extend(piece_ids)
            spans.extend((start + a, start + b) for a, b in piece_spans)
        return ids, spans

    def _pieces_with_starts(self, text: str, split_special_tokens: bool):
        """(start, piece, is an added or special token) for the pieces the base
        class's tokenize() cuts `text` into, with their start in `text`."""
        if split_special_tokens:
            return [(0, text, False)]
        no_split = self._added_tokens_encoder.keys()
        if self._keep_whitespace:
            # The added tokens but the five special ones, whose texts are text
            # here: a split with a group alternates text and token.
            pattern = self._added_tokens_pattern()
            pieces = [text] if pattern is None else pattern.split(text)
            is_token = [i % 2 == 1 for i in range(len(pieces))]
        else:
            pieces = self.tokens_trie.split(text)
            is_token = [piece in no_split for piece in pieces]
        starts, at = [], 0
        for piece in pieces:
            starts.append(at)
            at += len(piece)
        # The base class's lstrip, rstrip and single_word handling, moving starts along.
        for i, token in enumerate(pieces):
            if not is_token[i] or token not in no_split:
                continue
            extended = self._added_tokens_decoder.get(self._added_tokens_encoder[token])
            left = pieces[i - 1] if i > 0 else None
            right = pieces[i + 1] if i < len(pieces) - 1 else None
            if not hasattr(extended, "single_word"):
                continue
            if extended.rstrip and right:
                stripped = right.lstrip()
                starts[i + 1] += len(right) - len(stripped)
                pieces[i + 1] = stripped
            if extended.lstrip and left:
                pieces[i - 1] = left.rstrip()
            if extended.single_word:
                if left and left[-1] != " ":
                    pieces[i - 1] += token
                    pieces[i] = ""
                elif right and right[0] != " ":
                    pieces[i + 1] = token + pieces[i + 1]
                    starts[i + 1] = starts[i]
                    pieces[i] = ""
        if self._keep_whitespace:
            return [(start, piece, whole) for start, piece, whole in zip(starts, pieces, is_token) if piece]
        specials = set(self.all_special_tokens)
        return [
            (start, piece, piece in no_split or piece in specials)
            for start, piece in zip(starts, pieces)
            if piece
        ]

    def tokenize(self, text: str, **kwargs) -> List[str]:
        """The base class's tokenize; under keep_whitespace the five special
        tokens' texts in `text` are text, segmented like the rest."""
        if not self._keep_whitespace:
            return super().tokenize(text, **kwargs)
        split_special_tokens = kwargs.pop("split_special_tokens", self.split_special_tokens)
        text, kwargs = self.prepare_for_tokenization(text, **kwargs)
        tokens: List[str] = []
        for _, piece, whole in self._pieces_with_starts(text, split_special_tokens):
            if whole:
                tokens.append(piece)
            else:
                tokens.extend(self._tokenize(piece))
        return tokens

    def batch_encode_plus(self, batch_text_or_text_pairs, **kwargs):
        base_batch_encode_plus = getattr(super(), "batch_encode_plus", None)
        if base_batch_encode_plus is not None:
            return base_batch_encode_plus(batch_text_or_text_pairs, **kwargs)
        # transformers 5 has no batch_encode_plus; its __call__ encodes batches.
        return self(batch_text_or_text_pairs, **kwargs)

    # The options _batch_encode_native takes; any other keyword goes to the base class.
    _NATIVE_BATCH_OPTIONS = frozenset(
        [
            "add_special_tokens",
            "padding_strategy",
            "truncation_strategy",
            "max_length",
            "stride",
            "is_split_into_words",
            "pad_to_multiple_of",
            "padding_side",
            "return_tensors",
            "return_token_type_ids",
            "return_attention_mask",
            "return_overflowing_tokens",
            "return_special_tokens_mask",
            "return_offsets_mapping",
            "return_length",
            "verbose",
            "split_special_tokens",
        ]
    )

    def _takes_native_batch_path(self, text, options) -> bool:
        """Whether _encode_plus(text, **options) goes to the native batch path:
        a batch of str, with options whose base-class result that path
        reproduces exactly."""
        if not isinstance(text, (list, tuple)) or not all(map(isinstance, text, itertools.repeat(str))):
            return False
        # The base class raises on an empty batch; it is answered here on both paths.
        if self._native is None and text:
            return False
        if not self._NATIVE_BATCH_OPTIONS.issuperset(options):
            return False
        if (
            options.get("is_split_into_words")
            or options.get("stride", 0) != 0
            or options.get("return_overflowing_tokens")
            or options.get("return_special_tokens_mask")
            or options.get("return_offsets_mapping")
        ):
            return False
        try:
            padding = PaddingStrategy(options.get("padding_strategy", PaddingStrategy.DO_NOT_PAD))
            truncation = TruncationStrategy(options.get("truncation_strategy", TruncationStrategy.DO_NOT_TRUNCATE))
        except ValueError:
            return False
        if truncation not in (
            TruncationStrategy.DO_NOT_TRUNCATE,
            TruncationStrategy.LONGEST_FIRST,
            TruncationStrategy.ONLY_FIRST,
        ):
            return False
        max_length = options.get("max_length")
        multiple = options.get("pad_to_multiple_of")
        if max_length is not None and (isinstance(max_length, bool) or not isinstance(max_length, int)):
            return False
        if multiple is not None and (isinstance(multiple, bool) or not isinstance(multiple, int) or multiple <= 0):
            return False
        if padding != PaddingStrategy.DO_NOT_PAD:
            side = options.get("padding_side") or self.padding_side
            if side not in ("left", "right") or self.pad_token_id is None:
                return False
            if padding == PaddingStrategy.MAX_LENGTH and max_length is None:
                return False
        return True

    def _batch_encode_native(
        self,
        texts,
        add_special_tokens=True,
        padding_strategy=PaddingStrategy.DO_NOT_PAD,
        truncation_strategy=TruncationStrategy.DO_NOT_TRUNCATE,
        max_length=None,
        pad_to_multiple_of=None,
        padding_side=None,
        return_tensors=None,
        return_token_type_ids=None,
        return_attention_mask=None,
        return_length=False,
        split_special_tokens=False,
        verbose=True,
        **unused,
    ):
        """The base class's batch result, computed from one native encode_batch
        call: truncation, special tokens, padding, then the same keys in the
        same order (input_ids, token_type_ids, length, attention_mask)."""
        padding_strategy = PaddingStrategy(padding_strategy)
        truncation_strategy = TruncationStrategy(truncation_strategy)
        if return_attention_mask is None:
            return_attention_mask = "attention_mask" in self.model_input_names
        if return_token_type_ids is None:
            return_token_type_ids = "token_type_ids" in self.model_input_names

        input_ids = self._encode_texts(texts, split_special_tokens)
        with _collector_paused():
            return self._finish_batch(
                input_ids, add_special_tokens, padding_strategy, truncation_strategy, max_length,
                pad_to_multiple_of, padding_side, return_tensors, return_token_type_ids,
                return_attention_mask, return_length, verbose,
            )

    def _finish_batch(
        self,
        input_ids,
        add_special_tokens,
        padding_strategy,
        truncation_strategy,
        max_length,
        pad_to_multiple_of,
        padding_side,
        return_tensors,
        return_token_type_ids,
        return_attention_mask,
        return_length,
        verbose,
        offsets=None,
    ):
        # offsets: None, or one list of (start, end) per text, kept in step
        # with the ids; special and padding tokens get (0, 0).
        # 1. Truncation leaves room for the special tokens, as the base class does.
        if truncation_strategy != TruncationStrategy.DO_NOT_TRUNCATE and max_length:
            keep_end = self.truncation_side == "left"
            n_special = self.num_special_tokens_to_add() if add_special_tokens else 0
            for i, ids in enumerate(input_ids):
                excess = len(ids) + n_special - max_length
                if excess > 0:
                    input_ids[i] = ids[excess:] if keep_end else ids[:-excess]
                    if offsets is not None:
                        offsets[i] = offsets[i][excess:] if keep_end else offsets[i][:-excess]

        # 2. Special tokens, in place: the lists are this call's own.
        if add_special_tokens:
            bos, eos = self._bos_eos_ids()
            for i, ids in enumerate(input_ids):
                if bos is not None:
                    ids.insert(0, bos)
                    if offsets is not None:
                        offsets[i].insert(0, (0, 0))
                if eos is not None:
                    ids.append(eos)
                    if offsets is not None:
                        offsets[i].append((0, 0))
        lengths = [len(ids) for ids in input_ids]  # before padding, as the base class counts
        if max_length is None and verbose:
            # The base class's warning about the first sequence beyond model_max_length.
            limit = self.model_max_length
            too_long = next((ids for ids in input_ids if len(ids) > limit), None)
            if too_long is not None:
                self._eventual_warn_about_too_long_sequence(too_long, max_length, verbose)

        # 3. Padding to the target length, on the padding side.
        target = None
        if padding_strategy == PaddingStrategy.LONGEST:
            target = max(lengths, default=0)
        elif padding_strategy == PaddingStrategy.MAX_LENGTH:
            target = max_length
        if target is not None and pad_to_multiple_of and target % pad_to_multiple_of:
            target = (target // pad_to_multiple_of + 1) * pad_to_multiple_of
        pad_left = (padding_side or self.padding_side) == "left"
        type_ids = [[0] * n for n in lengths] if return_token_type_ids else None
        masks = [[1] * n for n in lengths] if return_attention_mask else None
        if target is not None:
            pad_id, pad_type_id = self.pad_token_id, self.pad_token_type_id
            for i, n in enumerate(lengths):
                missing = target - n
                if missing <= 0:
                    continue
                if pad_left:
                    input_ids[i] = [pad_id] * missing + input_ids[i]
                    if masks is not None:
                        masks[i] = [0] * missing + masks[i]
                    if type_ids is not None:
                        type_ids[i] = [pad_type_id] * missing + type_ids[i]
                    if offsets is not None:
                        offsets[i] = [(0, 0)] * missing + offsets[i]
                else:
                    input_ids[i] += [pad_id] * missing
                    if masks is not None:
                        masks[i] += [0] * missing
                    if type_ids is not None:
                        type_ids[i] += [pad_type_id] * missing
                    if offsets is not None:
                        offsets[i] += [(0, 0)] * missing

        data = {"input_ids": input_ids}
        if type_ids is not None:
            data["token_type_ids"] = type_ids
        if return_length:
            data["length"] = lengths
        if masks is not None:
            data["attention_mask"] = masks
        if offsets is not None:
            data["offset_mapping"] = offsets
        return BatchEncoding(data, tensor_type=return_tensors)

    def _encode_texts(self, texts: List[str], split_special_tokens: bool) -> List[List[int]]:
        """The ids the base class gives each text: tokenize() then
        convert_tokens_to_ids(). A text without added tokens (special tokens
        included) is one piece for _tokenize, so the whole batch but the texts
        that contain one goes to the native encoder at once."""
        if not texts:
            return []
        if split_special_tokens:
            return self._native.encode_batch(texts)
        pattern = self._added_tokens_pattern()
        # A text that is one of them stays whole (under keep_whitespace it is text).
        specials = set() if self._keep_whitespace else set(self.all_special_tokens)
        # Each text is a piece of the joined one: no match there, none in any text.
        if specials.isdisjoint(texts) and (pattern is None or pattern.search("\n".join(texts)) is None):
            return self._native.encode_batch(texts)
        marked = [i for i, t in enumerate(texts) if t in specials or (pattern and pattern.search(t))]
        is_marked = set(marked)
        plain = [i for i in range(len(texts)) if i not in is_marked]
        ids: List[Optional[List[int]]] = [None] * len(texts)
        for i, row in zip(plain, self._native.encode_batch([texts[i] for i in plain])):
            ids[i] = row
        for i in marked:
            ids[i] = self.convert_tokens_to_ids(self.tokenize(texts[i], split_special_tokens=False))
        return ids

    def _added_tokens_pattern(self) -> Optional[re.Pattern]:
        """A regular expression that finds any token the base class splits the
        text at (None when there is none), rebuilt when tokens are added. Under
        keep_whitespace the five special tokens are left out (their texts are
        text), and the whole expression is one group, so that re.split keeps
        the tokens."""
        tokens = set(self._added_tokens_encoder)
        tokens.update(getattr(self.tokens_trie, "_tokens", ()))
        tokens.discard("")
        if self._keep_whitespace:
            tokens -= self._text_specials()
        key = tuple(sorted(tokens))
        if key != self._added_pattern[0]:
            alternatives = sorted(key, key=len, reverse=True)  # the longest match first
            pattern = re.compile("(" + "|".join(map(re.escape, alternatives)) + ")") if alternatives else None
            self._added_pattern = (key, pattern)
        return self._added_pattern[1]

    # --- ids and strings

    def _convert_token_to_id(self, token: str) -> int:
        return self.vocab.get(token, self._unk_id)

    def _convert_id_to_token(self, index: int) -> str:
        return self.id_to_token.get(int(index), self.unk_token)

    def convert_tokens_to_string(self, tokens: List[str]) -> str:
        if not (self._keep_whitespace or self._byte_fallback):
            return "".join(tokens).replace(END_TOKEN, " ").strip()
        # Runs of byte tokens become the characters of their bytes (an invalid
        # sequence U+FFFD); under keep_whitespace a marker is a space only
        # before a non-white-space character and nothing is stripped.
        out: List[str] = []
        marker = False  # a marker waiting for the next character
        pending = bytearray()

        def put(s: str) -> None:
            nonlocal marker
            if not s:
                return
            if marker:
                if s[0] not in _WHITE_SPACE:
                    out.append(" ")
                marker = False
            out.append(s)

        for tok in tokens:
            b = _BYTE_OF_TOKEN.get(tok) if self._byte_fallback else None
            if b is not None:
                pending.append(b)
                continue
            if pending:
                put(pending.decode("utf-8", "replace"))
                pending.clear()
            if not self._keep_whitespace:
                put(tok.replace(END_TOKEN, " "))
                continue
            for k, part in enumerate(tok.split(END_TOKEN)):
                if k:
                    marker = True
                put(part)
        if pending:
            put(pending.decode("utf-8", "replace"))
        text = "".join(out)
        return text if self._keep_whitespace else text.strip()

    def _decode(
        self,
        token_ids,
        skip_special_tokens: bool = False,
        clean_up_tokenization_spaces: Optional[bool] = None,
        spaces_between_special_tokens: bool = True,
        **kwargs,
    ) -> str:
        """The text of the ids. Each run of vocabulary tokens is decoded as a
        whole (convert_tokens_to_string); an added token, or a special token
        that is kept, is a piece of its own, set off from the words around it
        by one space: the normal form keeps no trace of the white space beside
        it ("hello GPU world" comes back so, not as "hello GPUworld"). Under
        keep_whitespace the pieces are joined as they are: the white space
        beside an added token was encoded with the text around it. The unknown
        token stays inside its run, where segmentation put it."""
        if isinstance(token_ids, int):
            token_ids = [token_ids]
        skip = set(self.all_special_ids) if skip_special_tokens else set()
        apart = self._added_tokens_decoder
        pieces: List[str] = []
        run: List[str] = []
        for index in token_ids:
            index = int(index)
            if index in skip:
                continue
            added = apart.get(index)
            if added is None or index == self._unk_id:
                run.append(self._convert_id_to_token(index))
                continue
            if run:
                pieces.append(self.convert_tokens_to_string(run))
                run = []
            pieces.append(added.content)
        if run:
            pieces.append(self.convert_tokens_to_string(run))
        joiner = " " if spaces_between_special_tokens and not self._keep_whitespace else ""
        text = joiner.join(piece for piece in pieces if piece)
        if clean_up_tokenization_spaces is None:
            clean_up_tokenization_spaces = self.clean_up_tokenization_spaces
        if clean_up_tokenization_spaces:
            text = self.clean_up_tokenization(text)
        return text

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


# Alphanumeric code points as the native side classifies them (Unicode 15.0:
# Alphabetic, or general category Nd, Nl or No), as ranges "first-last" or
# single code points, in hexadecimal. The native unit tests compare this table
# with the native classification of every code point.
_ALNUM_RANGES = """
30-39 41-5A 61-7A AA B2-B3 B5 B9-BA BC-BE C0-D6 D8-F6 F8-2C1 2C6-2D1 2E0-2E4 2EC 2EE 345
370-374 376-377 37A-37D 37F 386 388-38A 38C 38E-3A1 3A3-3F5 3F7-481 48A-52F 531-556 559
560-588 5B0-5BD 5BF 5C1-5C2 5C4-5C5 5C7 5D0-5EA 5EF-5F2 610-61A 620-657 659-669 66E-6D3
6D5-6DC 6E1-6E8 6ED-6FC 6FF 710-73F 74D-7B1 7C0-7EA 7F4-7F5 7FA 800-817 81A-82C 840-858
860-86A 870-887 889-88E 8A0-8C9 8D4-8DF 8E3-8E9 8F0-93B 93D-94C 94E-950 955-963 966-96F
971-983 985-98C 98F-990 993-9A8 9AA-9B0 9B2 9B6-9B9 9BD-9C4 9C7-9C8 9CB-9CC 9CE 9D7 9DC-9DD
9DF-9E3 9E6-9F1 9F4-9F9 9FC A01-A03 A05-A0A A0F-A10 A13-A28 A2A-A30 A32-A33 A35-A36 A38-A39
A3E-A42 A47-A48 A4B-A4C A51 A59-A5C A5E A66-A75 A81-A83 A85-A8D A8F-A91 A93-AA8 AAA-AB0
AB2-AB3 AB5-AB9 ABD-AC5 AC7-AC9 ACB-ACC AD0 AE0-AE3 AE6-AEF AF9-AFC B01-B03 B05-B0C B0F-B10
B13-B28 B2A-B30 B32-B33 B35-B39 B3D-B44 B47-B48 B4B-B4C B56-B57 B5C-B5D B5F-B63 B66-B6F
B71-B77 B82-B83 B85-B8A B8E-B90 B92-B95 B99-B9A B9C B9E-B9F BA3-BA4 BA8-BAA BAE-BB9 BBE-BC2
BC6-BC8 BCA-BCC BD0 BD7 BE6-BF2 C00-C0C C0E-C10 C12-C28 C2A-C39 C3D-C44 C46-C48 C4A-C4C
C55-C56 C58-C5A C5D C60-C63 C66-C6F C78-C7E C80-C83 C85-C8C C8E-C90 C92-CA8 CAA-CB3 CB5-CB9
CBD-CC4 CC6-CC8 CCA-CCC CD5-CD6 CDD-CDE CE0-CE3 CE6-CEF CF1-CF3 D00-D0C D0E-D10 D12-D3A
D3D-D44 D46-D48 D4A-D4C D4E D54-D63 D66-D78 D7A-D7F D81-D83 D85-D96 D9A-DB1 DB3-DBB DBD
DC0-DC6 DCF-DD4 DD6 DD8-DDF DE6-DEF DF2-DF3 E01-E3A E40-E46 E4D E50-E59 E81-E82 E84 E86-E8A
E8C-EA3 EA5 EA7-EB9 EBB-EBD EC0-EC4 EC6 ECD ED0-ED9 EDC-EDF F00 F20-F33 F40-F47 F49-F6C
F71-F83 F88-F97 F99-FBC 1000-1036 1038 103B-1049 1050-109D 10A0-10C5 10C7 10CD 10D0-10FA
10FC-1248 124A-124D 1250-1256 1258 125A-125D 1260-1288 128A-128D 1290-12B0 12B2-12B5
12B8-12BE 12C0 12C2-12C5 12C8-12D6 12D8-1310 1312-1315 1318-135A 1369-137C 1380-138F
13A0-13F5 13F8-13FD 1401-166C 166F-167F 1681-169A 16A0-16EA 16EE-16F8 1700-1713 171F-1733
1740-1753 1760-176C 176E-1770 1772-1773 1780-17B3 17B6-17C8 17D7 17DC 17E0-17E9 17F0-17F9
1810-1819 1820-1878 1880-18AA 18B0-18F5 1900-191E 1920-192B 1930-1938 1946-196D 1970-1974
1980-19AB 19B0-19C9 19D0-19DA 1A00-1A1B 1A20-1A5E 1A61-1A74 1A80-1A89 1A90-1A99 1AA7
1ABF-1AC0 1ACC-1ACE 1B00-1B33 1B35-1B43 1B45-1B4C 1B50-1B59 1B80-1BA9 1BAC-1BE5 1BE7-1BF1
1C00-1C36 1C40-1C49 1C4D-1C7D 1C80-1C88 1C90-1CBA 1CBD-1CBF 1CE9-1CEC 1CEE-1CF3 1CF5-1CF6
1CFA 1D00-1DBF 1DE7-1DF4 1E00-1F15 1F18-1F1D 1F20-1F45 1F48-1F4D 1F50-1F57 1F59 1F5B 1F5D
1F5F-1F7D 1F80-1FB4 1FB6-1FBC 1FBE 1FC2-1FC4 1FC6-1FCC 1FD0-1FD3 1FD6-1FDB 1FE0-1FEC
1FF2-1FF4 1FF6-1FFC 2070-2071 2074-2079 207F-2089 2090-209C 2102 2107 210A-2113 2115
2119-211D 2124 2126 2128 212A-212D 212F-2139 213C-213F 2145-2149 214E 2150-2189 2460-249B
24B6-24FF 2776-2793 2C00-2CE4 2CEB-2CEE 2CF2-2CF3 2CFD 2D00-2D25 2D27 2D2D 2D30-2D67 2D6F
2D80-2D96 2DA0-2DA6 2DA8-2DAE 2DB0-2DB6 2DB8-2DBE 2DC0-2DC6 2DC8-2DCE 2DD0-2DD6 2DD8-2DDE
2DE0-2DFF 2E2F 3005-3007 3021-3029 3031-3035 3038-303C 3041-3096 309D-309F 30A1-30FA
30FC-30FF 3105-312F 3131-318E 3192-3195 31A0-31BF 31F0-31FF 3220-3229 3248-324F 3251-325F
3280-3289 32B1-32BF 3400-4DBF 4E00-A48C A4D0-A4FD A500-A60C A610-A62B A640-A66E A674-A67B
A67F-A6EF A717-A71F A722-A788 A78B-A7CA A7D0-A7D1 A7D3 A7D5-A7D9 A7F2-A805 A807-A827
A830-A835 A840-A873 A880-A8C3 A8C5 A8D0-A8D9 A8F2-A8F7 A8FB A8FD-A92A A930-A952 A960-A97C
A980-A9B2 A9B4-A9BF A9CF-A9D9 A9E0-A9FE AA00-AA36 AA40-AA4D AA50-AA59 AA60-AA76 AA7A-AABE
AAC0 AAC2 AADB-AADD AAE0-AAEF AAF2-AAF5 AB01-AB06 AB09-AB0E AB11-AB16 AB20-AB26 AB28-AB2E
AB30-AB5A AB5C-AB69 AB70-ABEA ABF0-ABF9 AC00-D7A3 D7B0-D7C6 D7CB-D7FB F900-FA6D FA70-FAD9
FB00-FB06 FB13-FB17 FB1D-FB28 FB2A-FB36 FB38-FB3C FB3E FB40-FB41 FB43-FB44 FB46-FBB1
FBD3-FD3D FD50-FD8F FD92-FDC7 FDF0-FDFB FE70-FE74 FE76-FEFC FF10-FF19 FF21-FF3A FF41-FF5A
FF66-FFBE FFC2-FFC7 FFCA-FFCF FFD2-FFD7 FFDA-FFDC 10000-1000B 1000D-10026 10028-1003A
1003C-1003D 1003F-1004D 10050-1005D 10080-100FA 10107-10133 10140-10178 1018A-1018B
10280-1029C 102A0-102D0 102E1-102FB 10300-10323 1032D-1034A 10350-1037A 10380-1039D
103A0-103C3 103C8-103CF 103D1-103D5 10400-1049D 104A0-104A9 104B0-104D3 104D8-104FB
10500-10527 10530-10563 10570-1057A 1057C-1058A 1058C-10592 10594-10595 10597-105A1
105A3-105B1 105B3-105B9 105BB-105BC 10600-10736 10740-10755 10760-10767 10780-10785
10787-107B0 107B2-107BA 10800-10805 10808 1080A-10835 10837-10838 1083C 1083F-10855
10858-10876 10879-1089E 108A7-108AF 108E0-108F2 108F4-108F5 108FB-1091B 10920-10939
10980-109B7 109BC-109CF 109D2-10A03 10A05-10A06 10A0C-10A13 10A15-10A17 10A19-10A35
10A40-10A48 10A60-10A7E 10A80-10A9F 10AC0-10AC7 10AC9-10AE4 10AEB-10AEF 10B00-10B35
10B40-10B55 10B58-10B72 10B78-10B91 10BA9-10BAF 10C00-10C48 10C80-10CB2 10CC0-10CF2
10CFA-10D27 10D30-10D39 10E60-10E7E 10E80-10EA9 10EAB-10EAC 10EB0-10EB1 10F00-10F27
10F30-10F45 10F51-10F54 10F70-10F81 10FB0-10FCB 10FE0-10FF6 11000-11045 11052-1106F
11071-11075 11080-110B8 110C2 110D0-110E8 110F0-110F9 11100-11132 11136-1113F 11144-11147
11150-11172 11176 11180-111BF 111C1-111C4 111CE-111DA 111DC 111E1-111F4 11200-11211
11213-11234 11237 1123E-11241 11280-11286 11288 1128A-1128D 1128F-1129D 1129F-112A8
112B0-112E8 112F0-112F9 11300-11303 11305-1130C 1130F-11310 11313-11328 1132A-11330
11332-11333 11335-11339 1133D-11344 11347-11348 1134B-1134C 11350 11357 1135D-11363
11400-11441 11443-11445 11447-1144A 11450-11459 1145F-11461 11480-114C1 114C4-114C5 114C7
114D0-114D9 11580-115B5 115B8-115BE 115D8-115DD 11600-1163E 11640 11644 11650-11659
11680-116B5 116B8 116C0-116C9 11700-1171A 1171D-1172A 11730-1173B 11740-11746 11800-11838
118A0-118F2 118FF-11906 11909 1190C-11913 11915-11916 11918-11935 11937-11938 1193B-1193C
1193F-11942 11950-11959 119A0-119A7 119AA-119D7 119DA-119DF 119E1 119E3-119E4 11A00-11A32
11A35-11A3E 11A50-11A97 11A9D 11AB0-11AF8 11C00-11C08 11C0A-11C36 11C38-11C3E 11C40
11C50-11C6C 11C72-11C8F 11C92-11CA7 11CA9-11CB6 11D00-11D06 11D08-11D09 11D0B-11D36 11D3A
11D3C-11D3D 11D3F-11D41 11D43 11D46-11D47 11D50-11D59 11D60-11D65 11D67-11D68 11D6A-11D8E
11D90-11D91 11D93-11D96 11D98 11DA0-11DA9 11EE0-11EF6 11F00-11F10 11F12-11F3A 11F3E-11F40
11F50-11F59 11FB0 11FC0-11FD4 12000-12399 12400-1246E 12480-12543 12F90-12FF0 13000-1342F
13441-13446 14400-14646 16800-16A38 16A40-16A5E 16A60-16A69 16A70-16ABE 16AC0-16AC9
16AD0-16AED 16B00-16B2F 16B40-16B43 16B50-16B59 16B5B-16B61 16B63-16B77 16B7D-16B8F
16E40-16E96 16F00-16F4A 16F4F-16F87 16F8F-16F9F 16FE0-16FE1 16FE3 16FF0-16FF1 17000-187F7
18800-18CD5 18D00-18D08 1AFF0-1AFF3 1AFF5-1AFFB 1AFFD-1AFFE 1B000-1B122 1B132 1B150-1B152
1B155 1B164-1B167 1B170-1B2FB 1BC00-1BC6A 1BC70-1BC7C 1BC80-1BC88 1BC90-1BC99 1BC9E
1D2C0-1D2D3 1D2E0-1D2F3 1D360-1D378 1D400-1D454 1D456-1D49C 1D49E-1D49F 1D4A2 1D4A5-1D4A6
1D4A9-1D4AC 1D4AE-1D4B9 1D4BB 1D4BD-1D4C3 1D4C5-1D505 1D507-1D50A 1D50D-1D514 1D516-1D51C
1D51E-1D539 1D53B-1D53E 1D540-1D544 1D546 1D54A-1D550 1D552-1D6A5 1D6A8-1D6C0 1D6C2-1D6DA
1D6DC-1D6FA 1D6FC-1D714 1D716-1D734 1D736-1D74E 1D750-1D76E 1D770-1D788 1D78A-1D7A8
1D7AA-1D7C2 1D7C4-1D7CB 1D7CE-1D7FF 1DF00-1DF1E 1DF25-1DF2A 1E000-1E006 1E008-1E018
1E01B-1E021 1E023-1E024 1E026-1E02A 1E030-1E06D 1E08F 1E100-1E12C 1E137-1E13D 1E140-1E149
1E14E 1E290-1E2AD 1E2C0-1E2EB 1E2F0-1E2F9 1E4D0-1E4EB 1E4F0-1E4F9 1E7E0-1E7E6 1E7E8-1E7EB
1E7ED-1E7EE 1E7F0-1E7FE 1E800-1E8C4 1E8C7-1E8CF 1E900-1E943 1E947 1E94B 1E950-1E959
1EC71-1ECAB 1ECAD-1ECAF 1ECB1-1ECB4 1ED01-1ED2D 1ED2F-1ED3D 1EE00-1EE03 1EE05-1EE1F
1EE21-1EE22 1EE24 1EE27 1EE29-1EE32 1EE34-1EE37 1EE39 1EE3B 1EE42 1EE47 1EE49 1EE4B
1EE4D-1EE4F 1EE51-1EE52 1EE54 1EE57 1EE59 1EE5B 1EE5D 1EE5F 1EE61-1EE62 1EE64 1EE67-1EE6A
1EE6C-1EE72 1EE74-1EE77 1EE79-1EE7C 1EE7E 1EE80-1EE89 1EE8B-1EE9B 1EEA1-1EEA3 1EEA5-1EEA9
1EEAB-1EEBB 1F100-1F10C 1F130-1F149 1F150-1F169 1F170-1F189 1FBF0-1FBF9 20000-2A6DF
2A700-2B739 2B740-2B81D 2B820-2CEA1 2CEB0-2EBE0 2F800-2FA1D 30000-3134A 31350-323AF
"""


def _parse_ranges(packed: str) -> Tuple[List[int], List[int]]:
    starts, ends = [], []
    for item in packed.split():
        first, _, last = item.partition("-")
        starts.append(int(first, 16))
        ends.append(int(last or first, 16))
    return starts, ends


_ALNUM_STARTS, _ALNUM_ENDS = _parse_ranges(_ALNUM_RANGES)
