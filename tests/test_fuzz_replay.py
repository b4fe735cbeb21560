"""Replays every fuzz harness's seeds and saved crash inputs through the harness built with the
normal compiler, so the harnesses' checks run in every test run and a fixed crash cannot come
back unnoticed. Harnesses are found by their source files (fuzz/*_fuzz.cc); the seeds are made
afresh by fuzz/make_seeds.py, and inputs kept after a finding live in fuzz/crashes/<harness>/.
"""
import contextlib
import io
import os
import pathlib
import runpy
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = pathlib.Path(os.environ.get("KORVEL_BUILD_DIR", ROOT / "build" / "dev"))
HARNESSES = sorted(p.stem for p in (ROOT / "fuzz").glob("*_fuzz.cc"))
CRASHES = ROOT / "fuzz" / "crashes"


@pytest.fixture(scope="module")
def seeds(tmp_path_factory):
    make_seeds = runpy.run_path(str(ROOT / "fuzz" / "make_seeds.py"))
    corpus = tmp_path_factory.mktemp("seeds")
    with contextlib.redirect_stdout(io.StringIO()):
        make_seeds["main"](corpus)
    return corpus


def test_every_seeded_harness_exists(seeds):
    # A seed directory without a harness is a renamed or removed harness whose seeds nobody runs.
    assert sorted(p.name for p in seeds.iterdir()) == HARNESSES
    assert sorted(p.name for p in CRASHES.iterdir() if p.is_dir()) <= HARNESSES


@pytest.mark.parametrize("harness", HARNESSES)
def test_replay(harness, seeds):
    binary = BUILD / f"{harness}_replay"
    assert binary.exists(), f"{binary} not built (run `make build`)"
    inputs = [d for d in (seeds / harness, CRASHES / harness) if d.is_dir()]
    count = sum(1 for d in inputs for f in d.iterdir() if f.is_file())
    assert count > 0, f"{harness} has no seeds: add them to fuzz/make_seeds.py"
    run = subprocess.run([str(binary), *map(str, inputs)], capture_output=True, text=True, timeout=1200)
    # On a broken invariant the last line names the input that broke it.
    assert run.returncode == 0, run.stderr[-4000:]
    assert run.stdout.split() == [str(count), "inputs", "replayed"]
