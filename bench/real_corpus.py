"""Real-text benchmark corpora built from Debian packages.

What it fetches: Debian (bookworm, main) .deb packages, with `apt-get download`
into bench/out/debs/ (kept as a cache; nothing is installed). Each package is
unpacked with `dpkg-deb -x` into a temporary folder, turned into text, and the
text is cached per package in bench/out/parts/. See EN_SOURCES and CODE_SOURCES
below for the packages: English documentation prose (HTML manuals, info
manuals, POD, man pages rendered by groff), dictionaries (GCIDE, WordNet,
FOLDOC, Jargon File, Devil's Dictionary, V.E.R.A.) and fortunes; and source
code in Python, Perl, Go, Rust, C, C++, Java, Emacs Lisp, Erlang, Ruby and
Scheme.

What it writes (bench/out/, git-ignored):
  real_en_4mb.txt, real_en_40mb.txt, real_en_200mb.txt
  real_code_4mb.txt, real_code_40mb.txt
  real_en_heldout.txt, real_code_heldout.txt  (2 MB each: the distinct lines
      that follow the largest prefix, for held-out measurements)
  real_corpus.json  (packages and versions, sizes, line counts, sha256s)
Sizes are in decimal MB (10**6 bytes); each file is the longest prefix of its
corpus, cut at a line boundary, that fits. The smaller files are prefixes of
the larger ones.

English corpus: one paragraph per line (wrapped lines joined by single
spaces), text only: code blocks, tables, headings, navigation and markup are
dropped, and a paragraph must look like English prose (enough words, mostly
letters, few digits or code symbols, common English words present). Exact
duplicate lines are dropped, first occurrence kept. Dictionaries are about a
fifth of the text (the manifest records the share; a share over half is
reported as an error).

Code corpus: one line of code per line, as in the source file (indentation
kept, trailing blanks removed), empty lines and exact duplicate lines dropped.
Lines, not whole files, because a file flattened into one line would be a
single huge "line" with its newlines turned into some stand-in character that
real code never has; line by line keeps code as code, keeps lines short like
the English corpus, and the duplicate filter then removes the boilerplate
(`}`, `else:`, `#include <stdio.h>`) that would otherwise dominate the counts.
Lines over 300 characters (generated tables, minified data) and files that
are not valid UTF-8 are skipped. Each language is capped in size, files
picked in a hash order of their paths, so that no one tree dominates.

Order: every source is split into blocks of about 64 KB (whole documents or
files where possible) and the blocks of all sources are interleaved in
proportion to the sources' sizes, so every prefix has about the same mix.
The output depends only on the package versions (recorded in the manifest):
the same packages give the same bytes.

Usage (as root, for apt-get download):
  python3 bench/real_corpus.py            # fetch what is missing, build
  python3 bench/real_corpus.py --jobs 2   # unpack/convert 2 packages at a time
  python3 bench/real_corpus.py --check    # verify files against the manifest

Here (2 shared cores, --jobs 2 under nice, local Debian mirror): 126 packages,
1.3 GB of .debs fetched in under a minute; converting them took 10 minutes
(cached parts, 344 MB, in bench/out/parts/); a run with the parts cached only
re-assembles the corpora, in under a minute. The English text available after
filtering and de-duplication is about 219 MB (dictionaries about 20% of the
200 MB file), the code about 84 MB. Two runs from scratch gave the same bytes.
"""
import argparse
import bz2
import concurrent.futures
import functools
import gzip
import hashlib
import html
import html.parser
import json
import lzma
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import zipfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "bench" / "out"
DEBS = OUT / "debs"
PARTS = OUT / "parts"
MANIFEST = OUT / "real_corpus.json"
MB = 1_000_000
BLOCK = 64 * 1024
# Bump when a conversion changes, so its cached parts are rebuilt.
REV = {"en": 2, "code": 3}

EN_TARGETS = (4, 40, 200)
CODE_TARGETS = (4, 40)
# Text after the largest prefix, for held-out measurements: in no training file.
HELD_OUT_MB = 2

SPHINX_SKIP = r"/_sources/|/_static/|/_images/|/genindex|/search\.html$|/py-modindex|/searchindex"


def src(pkg, include, exclude=None, kind=None, min_words=5, cap_mb=None, dictionary=False,
        archives=False):
    return dict(pkg=pkg, include=include, exclude=exclude, kind=kind, min_words=min_words,
                cap=int(cap_mb * MB) if cap_mb else None, dictionary=dictionary, archives=archives)


EN_SOURCES = [
    src("linux-doc-6.1", r"/html/.*\.html$", SPHINX_SKIP + r"|/translations/"),
    src("python3.11-doc", r"/html/.*\.html$", SPHINX_SKIP + r"|/whatsnew/changelog"),
    src("perl-doc", r"/pod/.*\.pod$"),
    src("debian-handbook", r"/html/en-US/.*\.html$"),
    src("debian-reference-en", r"\.html$"),
    src("debian-policy", r"\.html$", SPHINX_SKIP),
    src("developers-reference", r"\.html$", SPHINX_SKIP),
    src("debian-faq", r"\.html$"),
    src("maint-guide", r"\.html$"),
    src("installation-guide-amd64", r"/en/.*\.html$"),
    src("debian-edu-doc-en", r"\.html$"),
    src("freedombox-doc-en", r"/manual/en/.*\.html$"),
    src("postgresql-doc-15", r"\.html$"),
    src("rust-doc", r"\.html$",
        r"/arch/|/core_arch/|/src/|/all\.html$|/implementors/|/settings\.html$|/help\.html$"
        r"|/search-index|/print\.html$"),
    src("openjdk-17-doc", r"\.html$",
        r"/class-use/|/index-files/|-tree\.html$|/allclasses|/allpackages|/legal/"
        r"|/serialized-form\.html$|/deprecated-list\.html$|/search\.html$|/index-all\.html$"),
    src("racket-doc", r"\.html$", r"/doc-index|/search/|/local-redirect/"),
    src("erlang-doc", r"/html/.*\.html$", r"/index\.html$|_app\.html$"),
    src("ghc-doc", r"\.html$", SPHINX_SKIP + r"|/src/|doc-index"),
    src("qtbase5-doc-html", r"\.html$", r"-members\.html$|-obsolete\.html$"),
    src("cppreference-doc-en-html", r"\.html$"),
    src("libstdc++-12-doc", r"/libstdc\+\+/manual/.*\.html$"),
    src("gimp-help-en", r"/help/en/.*\.html$"),
    src("gnucash-docs", r"/gnucash-docs/gnucash-(guide|manual|help)-(en|C)/.*\.html$"),
    src("gnome-user-docs", r"/help/C/.*\.page$"),
    src("libreoffice-help-en-us", r"/en-US/.*\.html$"),
    src("apache2-doc", r"\.html\.en$"),
    src("kicad-doc-en", r"/help/en/.*\.html$"),
    src("png-definitive-guide", r"\.html$"),
    src("abs-guide", r"\.html$"),
    src("sphinx-doc", r"\.html$", SPHINX_SKIP),
    src("python-django-doc", r"\.html$", SPHINX_SKIP + r"|/releases/"),
    src("cmake-doc", r"\.html$", SPHINX_SKIP),
    src("sqlite3-doc", r"\.html$", r"/releaselog/|/changes\.html$"),
    src("gnuplot-doc", r"\.html$"),
    src("octave-doc", r"\.html$"),
    src("git-doc", r"\.html$", r"/RelNotes/"),
    src("maxima-doc", r"\.html$"),
    src("zsh-doc", r"\.html$"),
    src("gcl-doc", r"\.html$"),
    src("mit-scheme-doc", r"\.html$"),
    src("asymptote-doc", r"\.html$"),
    src("gettext-doc", r"\.html$"),
    src("bash-doc", r"\.html$"),
    src("libboost1.74-doc", r"\.html?$", r"/reference/|/doxygen/|/boostbook/|/html/boost/"),
    src("llvm-15-doc", r"\.html$", SPHINX_SKIP + r"|/ReleaseNotes"),
    src("clang-15-doc", r"\.html$", SPHINX_SKIP + r"|/ReleaseNotes"),
    src("nodejs-doc", r"/api/.*\.html$", r"/all\.html$"),
    src("libgtk-3-doc", r"\.html$"),
    src("libgtk-4-doc", r"\.html$"),
    src("libglib2.0-doc", r"\.html$"),
    src("python-scipy-doc", r"\.html$", SPHINX_SKIP),
    src("python-pandas-doc", r"\.html$", SPHINX_SKIP + r"|/whatsnew/"),
    src("bind9-doc", r"\.html$", SPHINX_SKIP),
    src("exim4-doc-html", r"\.html$"),
    src("imagemagick-6-doc", r"\.html$"),
    src("fp-docs-3.2.2", r"\.html$"),
    src("lazarus-doc-2.2", r"\.html$"),
    src("ncurses-doc", r"\.html$"),
    src("libsdl2-doc", r"\.html$"),
    src("wireshark-doc", r"\.html$"),
    src("lilypond-doc-html", r"\.html$", r"\.[a-z]{2}(_[a-zA-Z]{2})?\.html$"),
    src("postfix-doc", r"\.html$"),
    src("swig4.0-doc", r"\.html$"),
    src("pypy3-doc", r"\.html$", SPHINX_SKIP),
    src("python-flask-doc", r"\.html$", SPHINX_SKIP),
    src("python-werkzeug-doc", r"\.html$", SPHINX_SKIP),
    src("python-setuptools-doc", r"\.html$", SPHINX_SKIP),
    src("xorg-docs", r"/doc/xorg-docs/.*\.(html|txt)$"),
    *[src(f"qt{m}5-doc-html", r"\.html$", r"-members\.html$|-obsolete\.html$")
      for m in ("declarative", "tools", "multimedia", "charts", "3d", "location", "connectivity",
                "sensors", "webengine")],
    src("qtquickcontrols2-5-doc-html", r"\.html$", r"-members\.html$|-obsolete\.html$"),
    *[src(f"python-{m}-doc", r"\.html$", SPHINX_SKIP + r"|/whatsnew/|/changelog|/release")
      for m in ("sqlalchemy", "sklearn", "astropy", "sympy", "statsmodels", "skimage", "xarray",
                "dask", "mpmath", "ase", "celery", "lxml", "hypothesis")],
    src("docutils-doc", r"\.html$"),
    src("scons-doc", r"\.html$"),
    src("sbcl-doc", r"/info/.*\.info"),
    src("guile-3.0-doc", r"/info/.*\.info"),
    src("r-doc-info", r"/info/.*\.info"),
    src("autoconf-doc", r"/info/.*\.info"),
    src("gnu-standards", r"/info/.*\.info"),
    src("emacs-common", r"/info/.*\.info"),
    src("manpages", r"/man/man\d/"),
    src("manpages-dev", r"/man/man\d/"),
    src("tcl8.6-doc", r"/man/mann?\d?\w*/"),
    src("tk8.6-doc", r"/man/mann?\d?\w*/"),
    src("libssl-doc", r"/man/man\d/"),
    src("git-man", r"/man/man\d/"),
    src("libx11-doc", r"/man/man\d/"),
    src("openmpi-doc", r"/man/man\d/"),
    src("fortunes", r"/games/fortunes/[^/.]+$", kind="fortune", min_words=4),
    src("dict-gcide", r"\.dict\.dz$", min_words=3, dictionary=True),
    src("dict-wn", r"\.dict\.dz$", min_words=3, dictionary=True),
    src("dict-foldoc", r"\.dict\.dz$", min_words=3, dictionary=True),
    src("dict-jargon", r"\.dict\.dz$", min_words=3, dictionary=True),
    src("dict-devil", r"\.dict\.dz$", min_words=3, dictionary=True),
    src("dict-vera", r"\.dict\.dz$", min_words=3, dictionary=True),
]

CODE_CAP = 8
CODE_SOURCES = [
    src("libpython3.11-stdlib", r"\.py$", r"/encodings/", kind="code", cap_mb=CODE_CAP),
    src("perl-modules-5.36", r"\.(pm|pl)$", r"/unicore/", kind="code", cap_mb=CODE_CAP),
    src("golang-1.19-src", r"\.go$", r"/testdata/|/vendor/|tables\.go$|/z\w+\.go$", kind="code",
        cap_mb=CODE_CAP),
    src("rust-src", r"\.rs$", r"/core_arch/", kind="code", cap_mb=CODE_CAP),
    src("linux-source-6.1", r"/(kernel|mm|fs|lib|net|block|ipc|security|crypto|init)/.*\.[ch]$",
        kind="code", cap_mb=CODE_CAP, archives=True),
    src("libstdc++-12-dev", r"/include/c\+\+/12/", kind="code", cap_mb=CODE_CAP),
    src("libboost1.74-dev", r"\.hpp$", r"/preprocessed/", kind="code", cap_mb=CODE_CAP),
    src("openjdk-17-source", r"\.java$", kind="code", cap_mb=CODE_CAP, archives=True),
    src("emacs-el", r"\.el(\.gz)?$", kind="code", cap_mb=CODE_CAP),
    src("erlang-src", r"\.[he]rl$", kind="code", cap_mb=CODE_CAP),
    src("libruby3.1", r"\.rb$", kind="code", cap_mb=CODE_CAP),
    src("guile-3.0-libs", r"\.scm$", kind="code", cap_mb=CODE_CAP),
]


# ---------------------------------------------------------------- fetching

def log(*a):
    print(*a, flush=True)


def deb_version(deb):
    return subprocess.run(["dpkg-deb", "-f", str(deb), "Version"], check=True,
                          capture_output=True, text=True).stdout.strip()


def newest(debs):
    def cmp(a, b):
        if subprocess.run(["dpkg", "--compare-versions", deb_version(a), "gt",
                           deb_version(b)]).returncode == 0:
            return 1
        return -1 if deb_version(a) != deb_version(b) else 0
    return max(debs, key=functools.cmp_to_key(cmp))


# Downloads land in a root-owned folder, which apt's unprivileged fetcher cannot write.
APT_DL = ["apt-get", "-q", "-o", "APT::Sandbox::User=root", "download"]


def fetch(pkgs):
    DEBS.mkdir(parents=True, exist_ok=True)
    missing = [p for p in pkgs if not list(DEBS.glob(f"{p}_*.deb"))]
    if missing:
        log(f"fetching {len(missing)} packages: {' '.join(missing)}")
        r = subprocess.run(APT_DL + missing, cwd=DEBS)
        if r.returncode != 0:
            # Package lists may be stale or absent: refresh once, then retry.
            subprocess.run(["apt-get", "update"], check=True)
            subprocess.run(APT_DL + missing, cwd=DEBS, check=True)
    found = {}
    for p in pkgs:
        debs = sorted(DEBS.glob(f"{p}_*.deb"))
        if not debs:
            sys.exit(f"no .deb for {p}")
        found[p] = newest(debs) if len(debs) > 1 else debs[0]
    return found


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


# ---------------------------------------------------------------- prose

STOP = frozenset("""the of and to is that it with for this are be you not or by which can from
on as an if your will when has have was its into than then these there their they such
may must should would been also only other more any each but what how all some use""".split())
CODE_SYM = set("{}[]<>=;|\\$#@^~*_`")
WS = re.compile(r"\s+")
CTRL = re.compile(r"[\x00-\x08\x0b-\x1f\x7f\u00ad\u200b-\u200f\u2028\u2029\ufeff]")
CODE_START = re.compile(r"^(#include|#define|def |class |import |from \S+ import|return\b|\$ |>>> |% |"
                        r"public |private |static |void |int |char |struct |fn |let |var |const )")


SPACE_PUNCT = re.compile(r" ([,.;:!?])(?= |$)")


def norm(text):
    text = CTRL.sub("", text.replace("\u00a0", " ").replace("\u00b6", "").replace("\u00a7", ""))
    # Inline markup on its own source line leaves a space before the punctuation.
    return SPACE_PUNCT.sub(r"\1", WS.sub(" ", text).strip())


def prose_ok(p, min_words):
    n = len(p)
    if n < 20 or n > 20000:
        return False
    words = p.split()
    if len(words) < min_words:
        return False
    letters = digits = sym = nonascii = lower = 0
    for c in p:
        if c.isalpha():
            letters += 1
            if c > "\x7f":
                nonascii += 1
            elif "a" <= c <= "z":
                lower += 1
        elif c.isdigit():
            digits += 1
        elif c in CODE_SYM:
            sym += 1
    nonspace = n - len(words) + 1
    if letters < 0.72 * nonspace or digits > 0.1 * n or sym > 0.02 * n + 1:
        return False
    if nonascii > 0.05 * letters or lower < 0.5 * letters:
        return False
    if CODE_START.match(p) or p.endswith(("{", ";", "};")):
        return False
    hits = len({w.strip(".,;:()\"'").lower() for w in words} & STOP)
    return hits >= (2 if len(words) >= 12 else 1)


# ---------------------------------------------------------------- markup

BLOCK_TAGS = frozenset("""p div li dd td th tr table tbody thead ul ol dl blockquote section article
aside figure figcaption caption hr center main body html summary details form fieldset legend
address para simpara formalpara listitem entry row term varlistentry itemizedlist orderedlist
variablelist note tip warning caution important sect1 sect2 sect3 sect4 sect5 chapter appendix
abstract example page desc item list terms tree steps""".split())
SKIP_TAGS = frozenset("""script style pre head svg math textarea noscript template nav header footer
button select title h1 h2 h3 h4 h5 h6 programlisting screen synopsis funcsynopsis cmdsynopsis
literallayout indexterm remark code-block listing info bookinfo credit links""".split())
# Only containers that pages close properly: an unclosed one would hide the rest of the page.
SKIP_CLASSES = frozenset("""sphinxsidebar sphinxsidebarwrapper related footer navheader
navfooter breadcrumbs breadcrumb sidebar-elems toctree-wrapper headerlink highlight
sub-nav top-nav nav navbar navigation menu search searchbox copyright programlisting screen
synopsis code-block sourcecode literal-block codeblock prettyprint line-numbers example-wrap
out-of-band srclink since tocsect tocview tocset navsettop navsetbottom
refnav mw-jump-link printfooter catlinks t-navbar t-dcl-begin t-dcl t-dsc-begin""".split())
VOID = frozenset("br img hr meta link input area base col embed param source track wbr".split())


class Markup(html.parser.HTMLParser):
    """Paragraph text of an HTML, DocBook or Mallard page, minus code and chrome."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.paras, self.buf, self.skip = [], [], []

    def flush(self):
        if self.buf:
            self.paras.append("".join(self.buf))
            self.buf = []

    def handle_starttag(self, tag, attrs):
        if tag in VOID:
            if tag == "br":
                self.buf.append(" ")
            return
        if tag == "body":
            self.skip.clear()  # an unclosed <head>
        if self.skip:
            if tag == self.skip[-1][0]:
                self.skip[-1][1] += 1
            return
        cls = set()
        for k, v in attrs:
            if k in ("class", "role") and v:
                cls.update(v.split())
        if tag in SKIP_TAGS or cls & SKIP_CLASSES:
            self.flush()
            self.skip.append([tag, 1])
            return
        if tag in BLOCK_TAGS:
            self.flush()

    def handle_endtag(self, tag):
        if self.skip:
            if tag == self.skip[-1][0]:
                self.skip[-1][1] -= 1
                if self.skip[-1][1] == 0:
                    self.skip.pop()
            return
        if tag in BLOCK_TAGS:
            self.flush()

    def handle_startendtag(self, tag, attrs):
        if tag == "br" and not self.skip:
            self.buf.append(" ")

    def handle_data(self, data):
        if not self.skip:
            self.buf.append(data)


def markup_paragraphs(text):
    p = Markup()
    try:
        p.feed(text)
        p.close()
    except Exception:  # a broken page loses only itself
        pass
    p.flush()
    return p.paras


# ---------------------------------------------------------------- plain text, info, POD, man

UNDERLINE = re.compile(r"^\s*([=\-*.~^_#+])\1{2,}\s*$")


def text_paragraphs(text):
    """Blank-line separated blocks; preformatted examples and menus dropped."""
    out = []
    for block in re.split(r"\n[ \t]*\n", text):
        lines = [l.rstrip() for l in block.split("\n") if l.strip()]
        if not lines:
            continue
        if len(lines) >= 2 and UNDERLINE.match(lines[-1]):
            continue  # a heading
        lines = [l for l in lines if not UNDERLINE.match(l)]
        if not lines or lines[0].lstrip().startswith("* ") and "::" in lines[0]:
            continue  # an info menu
        if lines[0].startswith(" -- "):
            continue  # an info definition header
        indent = min(len(l) - len(l.lstrip()) for l in lines)
        if len(lines) >= 2 and indent >= 5 and max(len(l) for l in lines) < 56:
            continue  # an indented example
        out.append(" ".join(l.strip() for l in lines))
    return out


def info_paragraphs(text):
    out = []
    for node in text.split("\x1f"):
        node = node.lstrip("\n")
        if not node.startswith("File:"):
            continue  # tag tables, indirect tables, preamble
        out.extend(text_paragraphs(node.split("\n", 1)[1] if "\n" in node else ""))
    return out


POD_ESC = {"lt": "<", "gt": ">", "sol": "/", "verbar": "|", "quot": '"', "amp": "&"}


def pod_codes(s):
    s = re.sub(r"[A-Z](<{2,})\s+(.*?)\s+\1?>{2,}", lambda m: "\x00" + m.group(2) + "\x01", s, flags=re.S)
    for _ in range(10):
        t = re.sub(r"E<([^<>]*)>", lambda m: POD_ESC.get(m.group(1)) or html.unescape(
            "&" + (("#" + m.group(1)) if m.group(1).isdigit() else m.group(1)) + ";"), s)
        t = re.sub(r"[XZ]<[^<>]*>", "", t)
        t = re.sub(r"L<([^<>|]*)\|[^<>]*>", r"\1", t)
        t = re.sub(r"L<([^<>]*)>", lambda m: m.group(1).replace('/"', ' "'), t)
        t = re.sub(r"[A-Z]<([^<>]*)>", r"\1", t)
        if t == s:
            break
        s = t
    return s.replace("\x00", "").replace("\x01", "")


def pod_paragraphs(text):
    out, skipping = [], None
    for p in re.split(r"\n[ \t]*\n", text):
        if not p.strip():
            continue
        if skipping:
            if p.startswith("=end"):
                skipping = None
            continue
        if p.startswith("="):
            if p.startswith("=begin"):
                skipping = True
            continue  # headings, items, directives
        if p[0] in " \t":
            continue  # verbatim
        out.append(pod_codes(p.replace("\n", " ")))
    return out


ROFF_PRE = re.compile(r"^\.(EX|nf|TS|EQ|PS|DS)\b.*?^\.(EE|fi|TE|EN|PE|DE)\b.*?$",
                      re.M | re.S)
GROFF = ["groff", "-man", "-Tutf8", "-t", "-k", "-rLL=30000n", "-rHY=0", "-dAD=l", "-rcR=1",
         "-P-c", "-P-b", "-P-o", "-P-u"]


def man_paragraphs(raw):
    text = raw.decode("utf-8", "replace")
    if text.lstrip().startswith(".so "):
        return []  # a link to another page
    src_ = ROFF_PRE.sub("", text).encode("utf-8")
    r = subprocess.run(GROFF, input=src_, capture_output=True, timeout=120)
    lines = [l.strip() for l in r.stdout.decode("utf-8", "replace").split("\n") if l.strip()]
    return lines[1:-1]  # header and footer


def fortune_paragraphs(text):
    out = []
    for rec in re.split(r"^%\s*$", text, flags=re.M):
        for block in re.split(r"\n[ \t]*\n", rec):
            lines = [l.strip() for l in block.split("\n") if l.strip()]
            if lines:
                out.append(" ".join(lines))
    return out


B64 = {c: i for i, c in enumerate("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")}


def b64num(s):
    n = 0
    for c in s:
        n = n * 64 + B64[c]
    return n


DICT_CLEAN = [
    (re.compile(r"\\[^\\\n]{0,80}\\"), ""),  # GCIDE pronunciation keys
    (re.compile(r"\[([=^\"'`.~]?)([a-zA-Z]{1,2})([=^\"'`~]?)\]"),
     lambda m: m.group(2) if (m.group(1) or m.group(3)) else m.group(0)),  # GCIDE accent codes
    (re.compile(r"\[(1913 Webster|WordNet 1\.5|PJC|Century Dict\.|Webster 1913 Suppl\."
                r"|[^\]]{0,30}Webster)\]"), ""),  # GCIDE source tags
    (re.compile(r"</?[a-z][a-z ,.-]{0,30}>"), ""),  # FOLDOC subject tags
    (re.compile(r"[{}]"), ""),
    (re.compile(r"\s+([,.;:])(?=\s|$)"), r"\1"),
]


def dict_documents(dz, index):
    data = gzip.open(dz).read()
    spans = set()
    for line in index.read_text(encoding="utf-8", errors="replace").splitlines():
        parts = line.split("\t")
        if len(parts) >= 3 and not parts[0].startswith(("00-database", "00database")):
            try:
                spans.add((b64num(parts[1]), b64num(parts[2])))
            except KeyError:
                pass
    docs, cur = [], []
    for off, ln in sorted(spans):
        entry = data[off:off + ln].decode("utf-8", "replace")
        paras = []
        for block in re.split(r"\n[ \t]*\n", entry):
            lines = [l.strip() for l in block.split("\n") if l.strip()]
            if lines:
                p = " ".join(lines)
                for rx, rep in DICT_CLEAN:
                    p = rx.sub(rep, p)
                paras.append(p)
        cur.extend(paras)
        if sum(map(len, cur)) >= BLOCK // 2:  # group entries into block-sized documents
            docs.append(cur)
            cur = []
    if cur:
        docs.append(cur)
    return docs


# ---------------------------------------------------------------- code

def code_lines(text):
    out = []
    for line in text.split("\n"):
        line = line.rstrip()
        if not line.strip() or len(line) > 300 or CTRL.search(line.replace("\t", "")):
            continue
        out.append(line)
    return out


def strip_pod(text):
    return re.sub(r"^=[a-zA-Z].*?(^=cut\b.*?$|\Z)", "", text, flags=re.M | re.S)


# ---------------------------------------------------------------- per package

def read_maybe_compressed(path):
    raw = path.read_bytes()
    if path.name.endswith(".gz") or path.name.endswith(".dz"):
        raw = gzip.decompress(raw)
    elif path.name.endswith(".xz"):
        raw = lzma.decompress(raw)
    elif path.name.endswith(".bz2"):
        raw = bz2.decompress(raw)
    return raw


def walk(root):
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for f in sorted(filenames):
            p = pathlib.Path(dirpath, f)
            if not p.is_symlink() and p.is_file():
                yield p


def en_documents(s, root):
    inc, exc = re.compile(s["include"]), re.compile(s["exclude"]) if s["exclude"] else None
    for path in walk(root):
        rel = "/" + re.sub(r"\.(gz|bz2|xz)$", "", str(path.relative_to(root)))
        if not inc.search(rel) or (exc and exc.search(rel)):
            continue
        name = re.sub(r"\.(gz|dz|bz2|xz)$", "", path.name)
        if name.endswith(".dict"):
            index = path.with_name(name[:-5] + ".index")
            yield from dict_documents(path, index)
            continue
        raw = read_maybe_compressed(path)
        if s["kind"] == "fortune":
            paras = fortune_paragraphs(raw.decode("utf-8", "replace"))
        elif re.search(r"/man/man", rel):
            paras = man_paragraphs(raw)
        elif re.search(r"\.info(-\d+)?$", name):
            paras = info_paragraphs(raw.decode("utf-8", "replace"))
        elif name.endswith(".pod"):
            paras = pod_paragraphs(raw.decode("utf-8", "replace"))
        elif re.search(r"\.(html?|xhtml|page|xml)(\.en)?$", name):
            paras = markup_paragraphs(raw.decode("utf-8", "replace"))
        else:
            paras = text_paragraphs(raw.decode("utf-8", "replace"))
        yield paras


def code_files(s, root):
    """(relative path, text) of matching source files, in a hash order of their paths."""
    inc, exc = re.compile(s["include"]), re.compile(s["exclude"]) if s["exclude"] else None
    items = []
    for path in walk(root):
        rel = "/" + str(path.relative_to(root))
        if s["archives"] and path.name.endswith((".zip", ".tar.xz", ".tar.bz2")):
            items.extend(archive_members(path, rel, inc, exc))
        elif inc.search(rel) and not (exc and exc.search(rel)):
            items.append((rel, path))
    items.sort(key=lambda it: hashlib.blake2b(it[0].encode(), digest_size=8).digest())
    for rel, obj in items:
        raw = obj() if callable(obj) else read_maybe_compressed(obj)
        yield rel, raw


def archive_members(path, rel, inc, exc):
    if path.name.endswith(".zip"):
        z = zipfile.ZipFile(path)
        for name in z.namelist():
            r = rel + "/" + name
            if inc.search(r) and not (exc and exc.search(r)):
                yield r, functools.partial(z.read, name)
    else:
        # Unpack the matching members once to a folder beside the archive.
        dest = path.parent / (path.name + ".d")
        dest.mkdir()
        with tarfile.open(path) as t:
            for m in t:
                r = rel + "/" + m.name
                if m.isfile() and inc.search(r) and not (exc and exc.search(r)):
                    t.extract(m, dest, set_attrs=False)
        for p in walk(dest):
            r = rel + "/" + str(p.relative_to(dest))
            yield r, p


def build_part(s, deb, kind):
    """Convert one package to its cached part file: one line per paragraph (or code
    line), documents separated by an empty line."""
    part = PARTS / kind / f"{s['pkg']}.txt"
    meta = part.with_suffix(".json")
    version = deb_version(deb)
    want = {"pkg": s["pkg"], "version": version, "deb": deb.name, "rev": REV[kind],
            "spec": {k: v for k, v in s.items() if k != "pkg"}}
    if part.exists() and meta.exists():
        have = json.loads(meta.read_text())
        if {k: have.get(k) for k in want} == want:
            return have
    t0 = time.time()
    part.parent.mkdir(parents=True, exist_ok=True)
    tmp_root = OUT / "tmp"
    tmp_root.mkdir(parents=True, exist_ok=True)
    n_docs = n_paras = n_bytes = 0
    with tempfile.TemporaryDirectory(dir=tmp_root) as tmp:
        subprocess.run(["dpkg-deb", "-x", str(deb), tmp], check=True)
        with open(str(part) + ".tmp", "w", encoding="utf-8", newline="\n") as f:
            if kind == "en":
                for paras in en_documents(s, pathlib.Path(tmp)):
                    keep = [q for q in (norm(p) for p in paras) if prose_ok(q, s["min_words"])]
                    if keep:
                        body = "\n".join(keep) + "\n\n"
                        f.write(body)
                        n_docs += 1
                        n_paras += len(keep)
                        n_bytes += len(body.encode("utf-8"))
            else:
                # Repeats within a package do not count towards its cap (one Go test file
                # is 20,000 copies of a line).
                seen = set()
                for rel, raw in code_files(s, pathlib.Path(tmp)):
                    if rel.endswith((".pm", ".pl")):
                        raw = strip_pod(raw.decode("utf-8", "replace")).encode("utf-8")
                    try:
                        text = raw.decode("utf-8")
                    except UnicodeDecodeError:
                        continue
                    lines = []
                    for line in code_lines(text):
                        if line not in seen:
                            seen.add(line)
                            lines.append(line)
                    if not lines:
                        continue
                    body = "\n".join(lines) + "\n\n"
                    f.write(body)
                    n_docs += 1
                    n_paras += len(lines)
                    n_bytes += len(body.encode("utf-8"))
                    if s["cap"] and n_bytes >= s["cap"]:
                        break
    os.replace(str(part) + ".tmp", part)
    want.update(docs=n_docs, lines=n_paras, bytes=n_bytes, seconds=round(time.time() - t0, 1))
    meta.write_text(json.dumps(want, indent=1))
    log(f"  {kind} {s['pkg']} {version}: {n_docs} docs, {n_paras} lines, "
        f"{n_bytes / MB:.1f} MB in {time.time() - t0:.0f}s")
    return want


# ---------------------------------------------------------------- assembly

def blocks(path):
    """Blocks of about BLOCK bytes of a part file, split at document ends when possible."""
    cur, size = [], 0
    with open(path, encoding="utf-8", newline="\n") as f:
        for line in f:
            if line == "\n":
                if size >= BLOCK:
                    yield cur, size
                    cur, size = [], 0
                continue
            cur.append(line)
            size += len(line.encode("utf-8"))
            if size >= 4 * BLOCK:  # a long document is split
                yield cur, size
                cur, size = [], 0
    if cur:
        yield cur, size


def assemble(kind, metas, targets, dict_pkgs=()):
    """Interleave the parts in proportion to their sizes, drop repeated lines and write
    the prefixes. Returns the manifest entries."""
    names = [m["pkg"] for m in metas if m["bytes"] > 0]
    total = {m["pkg"]: m["bytes"] for m in metas}
    gens = {n: blocks(PARTS / kind / f"{n}.txt") for n in names}
    emitted = {n: 0 for n in names}
    seen = set()
    limits = sorted(t * MB for t in targets)
    outs = [open(OUT / f"real_{kind}_{t // MB}mb.txt", "wb") for t in limits]
    hashes = [hashlib.sha256() for _ in limits]
    sizes = [0] * len(limits)
    lines = [0] * len(limits)
    closed = [False] * len(limits)
    per_src = [{n: 0 for n in names} for _ in limits]
    held_name = f"real_{kind}_heldout.txt"
    held = open(OUT / held_name, "wb")
    held_hash, held_size, held_lines = hashlib.sha256(), 0, 0
    written = 0
    active = list(names)
    while active and held_size < HELD_OUT_MB * MB:
        # Each source's blocks are spread evenly over the stream, half a block in.
        n = min(active, key=lambda x: ((emitted[x] + BLOCK / 2) / total[x], names.index(x)))
        try:
            block, size = next(gens[n])
        except StopIteration:
            active.remove(n)
            continue
        emitted[n] += size
        for line in block:
            b = line.encode("utf-8")
            h = hashlib.blake2b(b, digest_size=16).digest()
            if h in seen:
                continue
            seen.add(h)
            written += len(b)
            for i, lim in enumerate(limits):
                if closed[i]:
                    continue
                if sizes[i] + len(b) > lim:
                    closed[i] = True
                    outs[i].close()
                    continue
                outs[i].write(b)
                hashes[i].update(b)
                sizes[i] += len(b)
                lines[i] += 1
                per_src[i][n] += len(b)
            if closed[-1] and held_size + len(b) <= HELD_OUT_MB * MB:
                held.write(b)
                held_hash.update(b)
                held_size += len(b)
                held_lines += 1
    held.close()
    for f in outs:
        if not f.closed:
            f.close()
    files = {}
    for i, lim in enumerate(limits):
        name = f"real_{kind}_{lim // MB}mb.txt"
        share = sum(v for k, v in per_src[i].items() if k in dict_pkgs) / max(sizes[i], 1)
        files[name] = {"bytes": sizes[i], "lines": lines[i], "sha256": hashes[i].hexdigest(),
                       "complete": closed[i] or sizes[i] >= lim,
                       "bytes_by_package": {k: v for k, v in per_src[i].items() if v}}
        if dict_pkgs:
            files[name]["dictionary_share"] = round(share, 3)
        flag = "" if files[name]["complete"] else "  (SHORT: ran out of text)"
        log(f"  {name}: {sizes[i]:,} bytes, {lines[i]:,} lines{flag}")
    files[held_name] = {"bytes": held_size, "lines": held_lines, "sha256": held_hash.hexdigest(),
                        "complete": held_size > HELD_OUT_MB * MB * 9 // 10}
    log(f"  {held_name}: {held_size:,} bytes, {held_lines:,} lines (after the largest prefix)")
    return files, written


# ---------------------------------------------------------------- main

def check():
    man = json.loads(MANIFEST.read_text())
    bad = 0
    for name, info in man["files"].items():
        p = OUT / name
        ok = p.exists() and p.stat().st_size == info["bytes"] and sha256_file(p) == info["sha256"]
        print(f"{'ok ' if ok else 'BAD'} {name}")
        bad += not ok
    return 1 if bad else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--check", action="store_true", help="verify the files against the manifest")
    ap.add_argument("--jobs", type=int, default=1, help="packages converted at a time")
    args = ap.parse_args()
    if args.check:
        return check()
    t0 = time.time()
    sources = [(s, "en") for s in EN_SOURCES] + [(s, "code") for s in CODE_SOURCES]
    debs = fetch([s["pkg"] for s, _ in sources])
    log(f"fetched in {time.time() - t0:.0f}s; converting {len(sources)} packages")
    shutil.rmtree(OUT / "tmp", ignore_errors=True)
    with concurrent.futures.ProcessPoolExecutor(max_workers=max(1, args.jobs)) as ex:
        futs = [ex.submit(build_part, s, debs[s["pkg"]], kind) for s, kind in sources]
        metas = [f.result() for f in futs]
    shutil.rmtree(OUT / "tmp", ignore_errors=True)
    en = [m for m, (_, k) in zip(metas, sources) if k == "en"]
    code = [m for m, (_, k) in zip(metas, sources) if k == "code"]
    dict_pkgs = {s["pkg"] for s in EN_SOURCES if s["dictionary"]}
    log("assembling English")
    en_files, en_total = assemble("en", en, EN_TARGETS, dict_pkgs)
    log("assembling code")
    code_files_, code_total = assemble("code", code, CODE_TARGETS)
    packages = [{"package": m["pkg"], "version": m["version"], "deb": m["deb"],
                 "deb_sha256": sha256_file(debs[m["pkg"]]), "corpus": kind,
                 "part_bytes": m["bytes"], "part_lines": m["lines"]}
                for m, (_, kind) in zip(metas, sources)]
    groff = subprocess.run(["groff", "--version"], capture_output=True, text=True).stdout.split("\n")[0]
    manifest = {
        "mb": MB, "block_bytes": BLOCK, "rev": REV, "groff": groff,
        "python": sys.version.split()[0],
        "distinct_bytes_available": {"en": en_total, "code": code_total},
        "files": {**en_files, **code_files_},
        "packages": packages,
        "seconds": round(time.time() - t0, 1),
    }
    MANIFEST.write_text(json.dumps(manifest, indent=1) + "\n")
    log(f"done in {time.time() - t0:.0f}s; manifest {MANIFEST}")
    short = [n for n, f in manifest["files"].items() if not f["complete"]]
    heavy = [n for n, f in en_files.items() if f.get("dictionary_share", 0) > 0.5]
    for n in heavy:
        log(f"ERROR: {n} is more than half dictionary text")
    return 1 if short or heavy else 0


if __name__ == "__main__":
    sys.exit(main())
