import os
import pathlib

import pytest

# The log configuration is read once per process: keep the suite's own log
# lines out of the working tree. Tests of the log run their own processes.
os.environ["LOG_FILE"] = ""

# A runner started in the background without job control ignores SIGINT,
# and every child would inherit that: the Ctrl-C tests' children must start
# with the interpreter's usual handling, as under a terminal.
import signal

if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

ROOT = pathlib.Path(__file__).resolve().parent.parent
SAMPLE_EN = ROOT / "data" / "sample_en.txt"


@pytest.fixture(scope="session")
def sample_en_path():
    return SAMPLE_EN


import ctypes
import json
import subprocess
import sys

END = "\u0120"  # the end-of-word marker, END_TOKEN
SPECIALS = ["<unk>", "<pad>", "<s>", "</s>", "<mask>"]  # in id order
_LIBC = ctypes.CDLL(None)
_LIBC.getenv.restype = ctypes.c_char_p


def c_getenv(name):
    """The C-level value: os.environ is a snapshot, the entries change the C environment."""
    return _LIBC.getenv(name.encode())


def set_worker_var(value):
    """Sets MP_PY_WORKER to value (bytes, so non-UTF-8 values survive) or removes it (None)."""
    if value is None:
        os.environb.pop(b"MP_PY_WORKER", None)
    else:
        os.environb[b"MP_PY_WORKER"] = value


@pytest.fixture
def worker_var():
    """Yields set_worker_var; restores MP_PY_WORKER after the test."""
    saved = os.environb.get(b"MP_PY_WORKER")
    yield set_worker_var
    set_worker_var(saved)


def run_python(code, env_extra=None, cwd=None, env_drop=()):
    """Runs code in a fresh interpreter: the log configuration is read once per process."""
    env = dict(os.environ)
    for k in ("LOG_LEVEL", "LOG_DEBUG", "LOG_FILE", "VERIFY_STATS", "VERIFY_PRE", "DEBUG_PAIR",
              *env_drop):
        env.pop(k, None)
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    env.update(env_extra or {})
    return subprocess.run([sys.executable, "-c", code], env=env, cwd=cwd, capture_output=True,
                          text=True, timeout=600)


def read_vocab(out_dir):
    return json.loads((pathlib.Path(out_dir) / "vocab.json").read_text(encoding="utf-8"))


def learned_tokens(out_dir):
    """Tokens of the exported vocabulary that are neither special nor single characters."""
    return {t for t in read_vocab(out_dir) if t not in SPECIALS and len(t) > 1}


def children_of(pid):
    """The pids of the running processes whose parent is pid."""
    kids = []
    for d in pathlib.Path("/proc").iterdir():
        if d.name.isdigit():
            try:
                stat = (d / "stat").read_text()
            except OSError:
                continue
            if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
                kids.append(int(d.name))
    return kids


def readline_within(p, seconds):
    """The next line of p's stdout (text mode), or None when none came within `seconds`."""
    import select
    ready, _, _ = select.select([p.stdout], [], [], seconds)
    return p.stdout.readline().strip() if ready else None
