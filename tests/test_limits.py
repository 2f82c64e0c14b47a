"""System limits: a thread pool the system refuses and memory that runs out are
exceptions of the call, never the end of the process."""
import os
import subprocess
import sys

import pytest

import vantri_tokenizer_native as m
from conftest import SAMPLE_EN

# Runs `body` in a child whose address space is capped at its size after
# import plus `headroom_mb`; prints the outcome of the call.
LIMITED = r"""
import os, resource, sys
import vantri_tokenizer_native as m
def vm_kb():
    for line in open("/proc/self/status"):
        if line.startswith("VmSize:"):
            return int(line.split()[1])
def limit(headroom_mb):
    cap = (vm_kb() + headroom_mb * 1024) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
corpus, out = sys.argv[1], sys.argv[2]
try:
    {body}
    print("ok")
except MemoryError as e:
    print("MemoryError" if str(e) == "out of memory" else "MemoryError with another text: %r" % str(e))
except ValueError as e:
    print("ValueError:", e)
"""


def run_limited(body, tmp_path):
    code = LIMITED.replace("{body}", body)
    env = dict(os.environ, LOG_LEVEL="error", LOG_FILE="", PYTHONPATH=os.pathsep.join(sys.path))
    r = subprocess.run([sys.executable, "-c", code, str(SAMPLE_EN), str(tmp_path / "out")],
                       env=env, capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, f"the process died ({r.returncode}): {r.stderr[-2000:]}"
    return r.stdout.strip()


POOL_REFUSED = "ValueError: building the thread pool failed: "


@pytest.mark.parametrize("call", [
    "m.train_to_hf(corpus, out, num_workers=4096, aim_token_num=500)",
    "m.train_to_hf_iter(open(corpus), out, num_workers=4096, aim_token_num=500)",
], ids=["file", "iter"])
def test_a_refused_thread_pool_is_a_value_error(tmp_path, call):
    # On one CPU the request is held to 4 threads, whose stacks alone need
    # more than 8 MB more.
    out = run_limited(f"os.sched_setaffinity(0, {{0}}); limit(8); {call}", tmp_path)
    assert out.startswith(POOL_REFUSED)
    assert out.endswith(")")  # the system's text with its error number
    assert not (tmp_path / "out").exists()


def test_many_threads_in_little_memory_never_abort(tmp_path):
    # Whether 256 threads fit depends on the machine: either outcome is
    # fine, an abort inside the thread library is not.
    out = run_limited("limit(1500); m.train_to_hf(corpus, out, num_workers=256, aim_token_num=500)",
                      tmp_path)
    assert out == "ok" or out.startswith(POOL_REFUSED)


def test_training_out_of_memory_is_memory_error(tmp_path):
    # Where an allocation fails depends on the headroom (counting, the
    # statistics, a merge step, the thread pool's reservations) and how much
    # training needs depends on the build: whatever the headroom, the call
    # returns or raises, the process lives, and a failed call leaves no
    # out_dir. These headrooms are too small for training.
    outcomes = {}
    for headroom_mb in (70, 85, 100):
        out = run_limited(f"limit({headroom_mb}); m.train_to_hf(corpus, out, aim_token_num=3000)",
                          tmp_path)
        assert out == "ok" or out == "MemoryError" or out.startswith(POOL_REFUSED), out
        assert (tmp_path / "out").exists() == (out == "ok")
        if out == "ok":
            import shutil
            shutil.rmtree(tmp_path / "out")
        outcomes[headroom_mb] = out
    assert "MemoryError" in outcomes.values(), outcomes
    assert "ok" not in outcomes.values(), outcomes


def test_worker_process_training_out_of_memory_never_aborts(tmp_path):
    # The limit holds for the workers too (they inherit it). A thread that
    # first throws when nothing is left used to end the whole interpreter
    # ("cannot allocate memory for thread-local data: ABORT").
    outcomes = set()
    for headroom_mb in (40, 60, 80, 100, 140, 200):
        out = run_limited(f"limit({headroom_mb}); m.train_to_hf(corpus, out, aim_token_num=3000,"
                          " multi_process=True, num_workers=2)", tmp_path)
        assert out in ("ok", "MemoryError") or out.startswith("ValueError: "), out
        assert (tmp_path / "out").exists() == (out == "ok")
        if out == "ok":
            import shutil
            shutil.rmtree(tmp_path / "out")
        outcomes.add(out)
    assert "MemoryError" in outcomes, outcomes


def test_encoding_out_of_memory_is_memory_error(tmp_path):
    body = ("m.train_to_hf(corpus, out, aim_token_num=300); "
            "tok = m.DpTokenizer(out + '/vocab.json'); limit(300); tok.encode('ab ' * 50_000_000)")
    assert run_limited(body, tmp_path) == "MemoryError"


def test_a_length_hint_is_only_a_hint(tmp_path):
    m.train_to_hf(str(SAMPLE_EN), str(tmp_path / "o"), aim_token_num=300)
    tok = m.DpTokenizer(str(tmp_path / "o" / "vocab.json"))

    class Liar:
        def __len__(self):
            return sys.maxsize

        def __getitem__(self, i):
            if i < 3:
                return "in the beginning"
            raise IndexError

    assert tok.encode_batch(Liar()) == [tok.encode("in the beginning")] * 3


def test_the_fault_type_has_a_name():
    assert issubclass(m.InternalFault, BaseException)
    assert not issubclass(m.InternalFault, Exception)
    assert "InternalFault" not in m.__all__
