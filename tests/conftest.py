import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
SAMPLE_EN = ROOT / "data" / "sample_en.txt"


@pytest.fixture(scope="session")
def sample_en_path():
    return SAMPLE_EN
