"""The README's Python snippets run as written, in order, in one interpreter,
in a directory holding the files they name (a small corpus.txt, a.txt, b.txt
and a Parquet directory)."""
import os
import pathlib
import re
import subprocess
import sys

import pyarrow as pa
import pyarrow.parquet as pq

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"


def test_readme_python_blocks_run(sample_en_path, tmp_path):
    blocks = re.findall(r"```python\n(.*?)```", README.read_text(encoding="utf-8"), re.S)
    assert blocks
    lines = sample_en_path.read_text(encoding="utf-8").splitlines()[:300]
    (tmp_path / "corpus.txt").write_text("\n".join(lines) + "\n", encoding="utf-8")
    (tmp_path / "a.txt").write_text("\n".join(lines[:100]) + "\n", encoding="utf-8")
    (tmp_path / "b.txt").write_text("\n".join(lines[100:200]) + "\n", encoding="utf-8")
    (tmp_path / "parquet_dir").mkdir()
    pq.write_table(pa.table({"text": lines}), tmp_path / "parquet_dir" / "part.parquet")
    script = tmp_path / "readme_blocks.py"
    script.write_text("\n".join(blocks), encoding="utf-8")
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path), "LOG_FILE": "",
           "LOG_LEVEL": "warn", "HF_HOME": str(tmp_path / "hf"), "HF_DATASETS_OFFLINE": "1",
           "HF_HUB_OFFLINE": "1"}
    r = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env, capture_output=True,
                       text=True, timeout=600)
    assert r.returncode == 0, r.stderr[-3000:]
