"""Runs the C++ tests of core contracts that are not visible from Python."""
import os
import pathlib
import subprocess

import pytest

BUILD = pathlib.Path(os.environ.get("KORVEL_BUILD_DIR", pathlib.Path(__file__).resolve().parent.parent / "build" / "dev"))
SOURCES = sorted((pathlib.Path(__file__).parent / "native").glob("*_test.cc"))


@pytest.mark.parametrize("source", SOURCES, ids=[s.stem for s in SOURCES])
def test_native(source):
    binary = BUILD / source.stem
    assert binary.exists(), f"{binary} not built (run `make build`)"
    run = subprocess.run([str(binary)], capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr
