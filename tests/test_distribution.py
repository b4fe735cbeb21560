"""What users and their tools see of the built module: a clean import, help(), the stubs against
the runtime, the README's examples under mypy --strict, and an honest abi3 floor."""
import os
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent

# mypy and abi3audit run as subprocesses; under the sanitizer run the preloaded runtime would
# instrument them too, for no gain (these checks are about declarations, not memory).
pytestmark = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""), reason="declaration checks, not run under the sanitizer"
)


def package_root(native) -> pathlib.Path:
    """The directory holding korvel_sdk/ of the module under test (the stubs sit beside it)."""
    return pathlib.Path(native.__file__).resolve().parent.parent


def run(args, native, **kw):
    env = dict(os.environ, PYTHONPATH=str(package_root(native)), MYPYPATH=str(package_root(native)))
    return subprocess.run(args, env=env, capture_output=True, text=True, **kw)


def abi3_floor() -> str:
    tomllib = pytest.importorskip("tomllib")
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())
    floor = re.fullmatch(r">=(3\.\d+)", project["project"]["requires-python"]).group(1)
    return floor


def test_import_is_clean_under_warnings_as_errors(native):
    code = (
        "import korvel_sdk._korvel_native as n, korvel_sdk._korvel_native.protocol, "
        "korvel_sdk._korvel_native.codec; print(n.protocol.Http1Parser(True).feed(b'GET / HTTP/1.1\\r\\n\\r\\n'))"
    )
    proc = run([sys.executable, "-W", "error", "-c", code], native)
    assert proc.returncode == 0, proc.stderr
    assert "RawHttpMessage" in proc.stdout
    assert proc.stderr == ""


def test_help_describes_classes_and_attributes(native):
    proc = run([sys.executable, "-c", "import korvel_sdk._korvel_native as n; help(n.protocol.RawHttpMessage)"], native)
    assert proc.returncode == 0, proc.stderr
    assert "class RawHttpMessage" in proc.stdout
    assert "A single parsed HTTP message" in proc.stdout
    assert "body_cap_exceeded" in proc.stdout  # an attribute's docstring


def test_stubs_match_the_runtime(native):
    proc = run([sys.executable, "-m", "mypy.stubtest", "korvel_sdk._korvel_native"], native, cwd=package_root(native))
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "Success" in proc.stdout


def test_stubs_declare_the_runtime_exports(native):
    """stubtest compares what the stubs declare; __all__ must also list exactly the runtime's names."""
    stub_dir = package_root(native) / "korvel_sdk" / "_korvel_native"
    for module, stub in ((native, "__init__.pyi"), (native.protocol, "protocol.pyi"), (native.codec, "codec.pyi")):
        text = (stub_dir / stub).read_text()
        declared = re.search(r"^__all__ = \[(.*?)\]", text, re.S | re.M).group(1)
        assert re.findall(r'"(\w+)"', declared) == module.__all__, stub
    protocol_stub = (stub_dir / "protocol.pyi").read_text()
    for name in native.protocol.__all__:
        if isinstance(getattr(native.protocol, name), type):
            assert f"@final\nclass {name}:" in protocol_stub, name


# Inputs the README's examples take from the reader's own capture; declared with their types.
README_INPUTS = """\
from typing import Any
captured_bytes: bytes
client_bytes: bytes
data: bytes
line: bytes
req_body: bytes
resp_body: bytes
envelope: Any
uncompressed_request: bytes
"""


def test_readme_examples_pass_mypy_strict(native, tmp_path):
    blocks = re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(), re.S)
    assert blocks
    for i, block in enumerate(blocks):
        (tmp_path / f"readme_{i}.py").write_text(README_INPUTS + block)
    proc = run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
         *sorted(str(p) for p in tmp_path.glob("readme_*.py"))],
        native,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_mypy_strict_catches_a_misuse(native, tmp_path):
    """The check above can fail: a wrong argument type and a tuple-style read are errors."""
    (tmp_path / "misuse.py").write_text(
        "from korvel_sdk._korvel_native import protocol\n"
        "protocol.Http1Parser(True).feed('text')\n"
        "messages, truncated = protocol.parse_grpc_frames(b'')\n"
        "protocol.Http1Parser(True).feed(b'')[0].body = b''\n"
    )
    proc = run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
                str(tmp_path / "misuse.py")], native)
    assert proc.returncode == 1
    assert 'Argument 1 to "feed" of "Http1Parser" has incompatible type "str"' in proc.stdout
    assert '"GrpcFrames" object is not iterable' in proc.stdout
    assert 'Property "body" defined in "RawHttpMessage" is read-only' in proc.stdout


def test_abi3_floor_is_declared_consistently():
    floor = abi3_floor()
    pyproject = (ROOT / "pyproject.toml").read_text()
    assert f'wheel.py-api = "cp{floor.replace(".", "")}"' in pyproject
    assert f"set(KORVEL_ABI3_FLOOR {floor})" in (ROOT / "CMakeLists.txt").read_text()
    versions = re.findall(r'"Programming Language :: Python :: (3\.\d+)"', pyproject)
    assert versions and min(versions, key=lambda v: int(v.split(".")[1])) == floor


def test_extension_uses_only_the_stable_abi_of_its_floor(native):
    floor = abi3_floor()
    so = pathlib.Path(native.__file__)
    assert so.name.endswith(".abi3.so")
    proc = run([sys.executable, "-m", "abi3audit", "--assume-minimum-abi3", floor, "--verbose", str(so)], native)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    # The audit really reads the symbols: one floor lower, the 3.10-only functions are flagged.
    older = f"3.{int(floor.split('.')[1]) - 1}"
    proc = run([sys.executable, "-m", "abi3audit", "--assume-minimum-abi3", older, "--verbose", str(so)], native)
    assert proc.returncode != 0
    assert "PyUnicode_AsUTF8AndSize" in proc.stdout + proc.stderr
