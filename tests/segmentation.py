"""The minimal-token segmentation restated in plain Python, with the example
rows every implementation must reproduce (data/segment_examples.tsv, which the
C++ units read too) and the normal form. Shared by the tests of DpTokenizer
and of the exported script."""
import collections

from conftest import END, ROOT

# The 25 code points of Unicode's White_Space property: the only separators.
WHITE_SPACE = frozenset("\t\n\x0b\x0c\r \x85\xa0\u1680\u2028\u2029\u202f\u205f\u3000"
                        + "".join(chr(c) for c in range(0x2000, 0x200B)))


def normal_form(text):
    """Every run of non-White_Space characters followed by END (str.split()
    would also cut at U+001C..U+001F)."""
    out, word = [], ""
    for ch in text + " ":
        if ch in WHITE_SPACE:
            if word:
                out.append(word + END)
            word = ""
        else:
            word += ch
    return "".join(out)


def usable(vocab, forbid_end_inner=False, cross_word_whole_only=False, forbid_punct=False):
    """The encoder's vocabulary under its three switches: (the tokens it keeps,
    the ids it keeps only for word starts). The second switch is ignored while
    the first is on."""
    kept, word_start = {}, set()
    for tok, tid in vocab.items():
        if forbid_punct and len(tok) > 1 and any(c != END and not c.isalnum() for c in tok):
            continue
        if END in tok[:-1]:
            if forbid_end_inner:
                continue
            if cross_word_whole_only:
                if not tok.endswith(END) or tok.startswith(END):
                    continue
                word_start.add(tid)
        kept[tok] = tid
    return kept, word_start


class ReferenceSegmenter:
    """The fewest tokens; on a tie the longer first token; the unknown id for a
    character where no token starts. An id in `word_start` is used only at the
    start of the text or right after END."""

    def __init__(self, vocab, word_start=()):
        self.word_start = set(word_start)
        self.nodes = [({}, None)]  # (children by character, id of the token ending here)
        for tok, tid in vocab.items():
            node = 0
            for ch in tok:
                children = self.nodes[node][0]
                if ch not in children:
                    self.nodes.append(({}, None))
                    children[ch] = len(self.nodes) - 1
                node = children[ch]
            self.nodes[node] = (self.nodes[node][0], tid)

    def ids(self, chars, unk_id):
        """best[i] = (tokens to cover chars[i:], end of the first, its id), right to left."""
        n = len(chars)
        best = [None] * n + [(0, n, None)]
        for i in range(n - 1, -1, -1):
            at_word_start = i == 0 or chars[i - 1] == END
            node, choice = 0, None
            for j in range(i, n):
                node = self.nodes[node][0].get(chars[j])
                if node is None:
                    break
                tid = self.nodes[node][1]
                if tid is None or (tid in self.word_start and not at_word_start):
                    continue
                cost = best[j + 1][0] + 1
                if choice is None or cost <= choice[0]:  # equal cost: the longer one, seen later
                    choice = (cost, j + 1, tid)
            best[i] = choice or (best[i + 1][0] + 1, i + 1, unk_id)
        out, i = [], 0
        while i < n:
            _, i, tid = best[i]
            out.append(tid)
        return out


Example = collections.namedtuple("Example", "name vocab word_start text expected")


def _read_examples():
    rows = []
    for line in (ROOT / "tests" / "data" / "segment_examples.tsv").read_text("utf-8").splitlines():
        if not line or line.startswith("#"):
            continue
        name, vocab, word_start, text, expected = line.split("\t")
        pairs = (item.rpartition("=") for item in vocab.split())
        rows.append(Example(name, {tok: int(tid) for tok, _, tid in pairs},
                            {int(t) for t in word_start.split()}, text,
                            [int(t) for t in expected.split()]))
    return rows


EXAMPLES = _read_examples()
