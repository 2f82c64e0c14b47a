"""Prose-like corpora of distinct lines, generated from the words of the bundled
sample with a seeded word-pair chain: the same size and seed give the same bytes.
Used by the scale benchmark and by the tests that compare trained vocabularies."""
import bisect
import collections
import pathlib
import random

ROOT = pathlib.Path(__file__).resolve().parent.parent
SAMPLE = ROOT / "data" / "sample_en.txt"


class Chain:
    """Word-pair chain over the sample: prose-like word sequences."""

    def __init__(self):
        text = SAMPLE.read_text(encoding="utf-8")
        words = [w for line in text.splitlines() for w in line.split()[1:]]  # drop verse numbers
        follow = collections.defaultdict(collections.Counter)
        for a, b in zip(words, words[1:]):
            follow[a][b] += 1
        self.words = sorted(follow)
        self.next = {}
        for a, counter in follow.items():
            items = sorted(counter.items())
            cum, total = [], 0
            for _, n in items:
                total += n
                cum.append(total)
            self.next[a] = ([w for w, _ in items], cum, total)

    def line(self, rng, chars):
        w = rng.choice(self.words)
        out, n = [w], len(w)
        while n < chars:
            nxt = self.next.get(w)
            if nxt is None or rng.random() < 0.02:  # now and then a fresh start
                w = rng.choice(self.words)
            else:
                ws, cum, total = nxt
                w = ws[bisect.bisect_right(cum, rng.randrange(total))]
            out.append(w)
            n += len(w) + 1
        return " ".join(out)


def line_length(rng):
    # Mostly sentences and paragraphs, some long documents: median ~100
    # characters, a long tail up to 4000.
    return min(4000, max(8, int(rng.lognormvariate(4.6, 1.0))))


def generate(path, mb, seed, chain):
    rng = random.Random(seed)
    seen = set()
    size, target = 0, mb * 2**20
    tmp = path.with_suffix(".part")
    with open(tmp, "w", encoding="utf-8") as f:
        while size < target:
            line = chain.line(rng, line_length(rng))
            if line in seen:
                continue
            seen.add(line)
            f.write(line + "\n")
            size += len(line.encode("utf-8")) + 1
    tmp.rename(path)


