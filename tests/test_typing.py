"""The type stubs: they match the module at run time, and a type checker
uses them to catch wrong calls."""
import pathlib
import shutil
import subprocess
import sys

import pytest

STUBS = pathlib.Path(__file__).resolve().parent.parent / "src" / "stubs" / "vantri_tokenizer_native-stubs"

USER_CODE = '''
import pathlib
import vantri_tokenizer_native as vt

tok = vt.DpTokenizer(pathlib.Path("vocab.json"))
ids: list[int] = tok.encode("text")
pairs = tok.encode_batch_with_offsets(t for t in ["a", "b"])
first: tuple[int, int] = pairs[0][1][0]
text: str = tok.decode(ids, skip_special_tokens=True)
maybe: str | None = tok.id_to_token(3)
size: int = len(tok) + tok.vocab_size
vt.train_to_hf(pathlib.Path("c.txt"), "out", aim_token_num=100)
'''


@pytest.fixture(scope="module")
def stub_dir(tmp_path_factory):
    """The stubs as a module of their own (the wheel installs them as a stub package)."""
    d = tmp_path_factory.mktemp("stubs")
    shutil.copy(STUBS / "__init__.pyi", d / "vantri_tokenizer_native.pyi")
    return d


def mypy(args, stub_dir, cwd):
    env = {"MYPYPATH": str(stub_dir), "PYTHONPATH": ":".join(sys.path), "PATH": "/usr/bin:/bin"}
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=600)


def test_stubs_match_the_module(stub_dir, tmp_path):
    r = mypy(["mypy.stubtest", "vantri_tokenizer_native"], stub_dir, tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr


def test_type_checker_catches_wrong_calls(stub_dir, tmp_path):
    (tmp_path / "good.py").write_text(USER_CODE)
    (tmp_path / "bad.py").write_text(USER_CODE + "tok.encode(b'x')\ntok.decode_batch([['a']])\n"
                                     "vt.train_to_hf(1, 'out')\n")
    good = mypy(["mypy", "--strict", "good.py"], stub_dir, tmp_path)
    assert good.returncode == 0, good.stdout
    bad = mypy(["mypy", "--strict", "bad.py"], stub_dir, tmp_path)
    assert bad.returncode == 1
    assert [line.split(":")[1] for line in bad.stdout.splitlines() if ": error:" in line] == [
        "13", "14", "15"], bad.stdout
