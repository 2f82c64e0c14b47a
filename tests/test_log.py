"""The log: level table, switches, file handling and line format, one process per configuration."""
import os
import re

import pytest

from conftest import run_python

LINE = re.compile(r"^\[(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{3})Z\]\[pid=(\d+)\]\[([a-z_]+)\] (.*)$")

# A run that writes info lines (stats, train_single, merge, tpc) and, through
# DEBUG_PAIR, debug lines; nothing in it logs at warn or error level.
TRAIN = ("import vantri_tokenizer_native as m, pathlib; "
         "pathlib.Path('c.txt').write_text('ab ab ab\\n'); "
         "m.train_to_hf('c.txt', 'out', num_merges=1, aim_token_num=0)")


def levels_seen(stderr):
    tags = [LINE.match(l).group(9) for l in stderr.splitlines() if LINE.match(l)]
    msgs = [LINE.match(l).group(10) for l in stderr.splitlines() if LINE.match(l)]
    info = any(t in ("stats", "merge", "tpc") for t in tags)
    debug = any(m.startswith("[debug-pair") for m in msgs)
    return info, debug


@pytest.mark.parametrize("env,info,debug", [
    ({}, True, False),
    ({"LOG_LEVEL": " WARNING "}, False, False),
    ({"LOG_LEVEL": "verbose"}, True, False),
    ({"LOG_LEVEL": ""}, True, False),
    ({"LOG_LEVEL": "Debug"}, True, True),
    ({"LOG_LEVEL": "3"}, True, True),
    ({"LOG_LEVEL": "e"}, False, False),
    ({"LOG_LEVEL": "error", "LOG_DEBUG": "1"}, False, False),
    ({"LOG_DEBUG": "0"}, True, True),
    ({"LOG_DEBUG": ""}, True, True),
    ({"LOG_LEVEL": "info", "LOG_DEBUG": "1"}, True, False),
], ids=lambda v: repr(v))
def test_level_table(tmp_path, env, info, debug):
    r = run_python(TRAIN, {"DEBUG_PAIR": "a,b", "LOG_FILE": "", **env}, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert levels_seen(r.stderr) == (info, debug)


def test_default_file_in_the_current_directory_is_appended(tmp_path):
    (tmp_path / "vantri_tokenizer.log").write_text("earlier line\n")
    r = run_python(TRAIN, {}, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    text = (tmp_path / "vantri_tokenizer.log").read_text()
    assert text.startswith("earlier line\n")
    assert text[len("earlier line\n"):].splitlines() == r.stderr.splitlines()


@pytest.mark.parametrize("log_file", ["", "missing_dir/sub/log.txt"])
def test_unusable_log_file_leaves_standard_error(tmp_path, log_file):
    r = run_python(TRAIN, {"LOG_FILE": log_file}, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert levels_seen(r.stderr)[0]
    assert not (tmp_path / "vantri_tokenizer.log").exists()
    assert not (tmp_path / "missing_dir").exists()


def test_two_processes_append_to_one_file(tmp_path):
    log = tmp_path / "shared.log"
    for _ in range(2):
        r = run_python(TRAIN, {"LOG_FILE": str(log)}, cwd=tmp_path)
        assert r.returncode == 0, r.stderr
    pids = {LINE.match(l).group(8) for l in log.read_text().splitlines()}
    assert len(pids) == 2


def test_line_format_and_clock(tmp_path):
    code = "import time; t0 = time.time(); " + TRAIN + "; print(repr(t0), repr(time.time()))"
    r = run_python(code, {"LOG_FILE": ""}, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    t0, t1 = map(float, r.stdout.split())
    import calendar
    for line in r.stderr.splitlines():
        g = LINE.match(line)
        assert g, line
        y, mo, d, h, mi, s, ms = map(int, g.groups()[:7])
        stamp = calendar.timegm((y, mo, d, h, mi, s)) + ms / 1000
        assert t0 - 0.002 <= stamp <= t1 + 0.002  # UTC, milliseconds
        assert int(g.group(8)) != os.getpid()     # the child's own pid

