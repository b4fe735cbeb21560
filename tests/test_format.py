"""Every C++ source is in the house style (.clang-format), as the pinned clang-format writes it;
`make format` rewrites the files that are not."""
import pathlib
import shutil
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
FOLDERS = ("native", "tests/native", "fuzz", "bench/native")


def cxx_sources():
    return sorted(p for folder in FOLDERS for p in (ROOT / folder).rglob("*") if p.suffix in (".h", ".cc"))


def clang_format():
    # The one installed beside the interpreter that runs the tests (requirements-dev.txt pins it).
    beside = pathlib.Path(sys.executable).parent / "clang-format"
    return str(beside) if beside.exists() else shutil.which("clang-format")


def test_sources_are_formatted():
    tool = clang_format()
    assert tool, "clang-format is not installed (requirements-dev.txt)"
    files = cxx_sources()
    assert files
    result = subprocess.run([tool, "--dry-run", "--Werror", *map(str, files)], capture_output=True, text=True)
    unformatted = sorted({line.split(":", 1)[0] for line in result.stderr.splitlines() if ": error:" in line})
    assert result.returncode == 0 and not unformatted, "run `make format`: " + ", ".join(unformatted)
