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
import select
import subprocess
import sys
import time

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


# --- a training call in a child interpreter, to be interrupted ------------------

# The child says "ready" just before the call; after it, one line for how the
# call ended ("returned", "KeyboardInterrupt", or the error and its notes
# joined by " | "), then whether out_dir exists and the CPU seconds used in
# the half second after the call (a thread still working would show there).
TRAINING_CHILD = r"""
import json, os, sys, time
import vantri_tokenizer_native as m
spec = json.loads(sys.argv[1])
corpus, out, kw = spec["corpus"], spec["out"], spec["kw"]
if spec["executable"]:
    sys.executable = spec["executable"]
print("ready", flush=True)
try:
    if spec["entry"] == "file":
        m.train_to_hf(corpus, out, **kw)
    elif spec["entry"] == "iter":
        with open(corpus, encoding="utf-8") as f:
            m.train_to_hf_iter(f, out, **kw)
    else:
        m.train_to_hf_parquet(corpus, out, **kw)
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
except BaseException as e:
    outcome = " | ".join([type(e).__name__ + ": " + str(e)] + getattr(e, "__notes__", []))
print(outcome, flush=True)
cpu0 = sum(os.times()[:2])
time.sleep(0.5)
busy = sum(os.times()[:2]) - cpu0
print(os.path.exists(out), round(busy, 3), flush=True)
"""


class TrainingChild:
    """One training call in a fresh interpreter, used as a context manager: it
    waits for "ready" on entry, and on exit kills the child and every worker
    seen, whatever happened. Every wait is bounded."""

    def __init__(self, tmp_path, corpus, out, entry="file", env=None, executable=None, **kw):
        spec = dict(entry=entry, corpus=str(corpus), out=str(out), kw=kw,
                    executable=str(executable) if executable else None)
        full_env = dict(os.environ, LOG_LEVEL="warn", LOG_FILE="",
                        PYTHONPATH=os.pathsep.join(sys.path))
        full_env.update(env or {})
        self.stderr_path = pathlib.Path(tmp_path) / "child_stderr.txt"
        with open(self.stderr_path, "wb") as err:
            self.p = subprocess.Popen([sys.executable, "-c", TRAINING_CHILD, json.dumps(spec)],
                                      env=full_env, stdout=subprocess.PIPE, stderr=err)
        self.pid = self.p.pid
        self.seen = set()
        self.interrupted_at = None
        self._buf = b""

    def __enter__(self):
        try:
            line = self.line(60)
            assert line == "ready", (line, self.stderr())
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        self.p.kill()
        for w in self.seen:
            try:
                os.kill(w, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.p.wait()
        self.p.stdout.close()

    def line(self, within=60):
        """The child's next line of output, or None when none came within `within` seconds."""
        deadline = time.monotonic() + within
        while b"\n" not in self._buf:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.p.stdout], [], [], left)[0]:
                return None
            chunk = os.read(self.p.stdout.fileno(), 4096)
            if not chunk:  # ended without a full line
                return None
            self._buf += chunk
        line, self._buf = self._buf.split(b"\n", 1)
        return line.decode(errors="replace").strip()

    def after_the_call(self, within=60):
        """(whether out_dir existed, CPU seconds) from the line after the outcome."""
        line = self.line(within)
        assert line is not None, self.stderr()
        exists, busy = line.split()
        return exists == "True", float(busy)

    def workers(self):
        """The child's running children now; each is killed on exit."""
        kids = children_of(self.pid)
        self.seen.update(kids)
        return kids

    def wait_until(self, condition, within=60, poll=0.05):
        """Polls condition() until true; fails if the child ends or `within` seconds pass."""
        deadline = time.monotonic() + within
        while not condition():
            assert time.monotonic() < deadline and self.p.poll() is None, self.stderr()
            time.sleep(poll)

    def interrupt(self):
        """Ctrl-C, sent to the child only: ending its workers is the call's job."""
        self.p.send_signal(signal.SIGINT)
        self.interrupted_at = time.monotonic()

    def since_interrupt(self):
        return time.monotonic() - self.interrupted_at

    def finish(self, within=30):
        """The child's exit status once it ends."""
        return self.p.wait(timeout=within)

    def stderr(self):
        return self.stderr_path.read_text(errors="replace")
