"""The wheels as a user gets them (`make wheel-test`): for each, its contents and tags and what
the manylinux2014 policy and the stable ABI make of it; and, for every CPython from the abi3 floor
to 3.13 on this machine, the wheel of this machine's architecture installed into a fresh virtual
environment next to a host package, one call per subsystem with the system copies of the
libraries linked into it hidden, and an uninstall that leaves the host's files alone."""
import base64
import gzip
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import zipfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
WHEEL = os.environ.get("KORVEL_WHEEL")
# Every wheel built (one per architecture); the installed one is among them.
WHEELS = os.environ.get("KORVEL_WHEELS", WHEEL or "").split()

pytestmark = pytest.mark.skipif(not WHEEL, reason="needs a built wheel: run `make wheel-test`")

# The libraries the extension links that a user's machine need not have; the wheel carries them,
# linked into the extension. zlib is linked in as well, but CPython itself loads the system's.
BUNDLED = ("libzstd", "libdeflate", "libpcre2-8", "libnghttp2", "libsimdjson")
EXTENSION = "korvel_sdk/_korvel_native.abi3.so"


def wheel_arch(wheel: str) -> str:
    m = re.search(r"_(x86_64|aarch64)\.whl$", wheel)
    return m[1] if m else pathlib.Path(wheel).name


def abi3_floor() -> tuple[int, int]:
    text = (ROOT / "pyproject.toml").read_text()
    major, minor = re.search(r'requires-python = ">=(\d+)\.(\d+)"', text).groups()
    return int(major), int(minor)


def interpreters() -> list[str]:
    """One interpreter per minor version from the floor to 3.13: WHEEL_PYTHONS if set, else
    pyenv's, else the running one."""
    if os.environ.get("WHEEL_PYTHONS"):
        return os.environ["WHEEL_PYTHONS"].split()
    floor = abi3_floor()
    found = {}
    versions = pathlib.Path(os.environ.get("PYENV_ROOT", pathlib.Path.home() / ".pyenv")) / "versions"
    for exe in sorted(versions.glob("3.*/bin/python3")):
        m = re.fullmatch(r"(\d+)\.(\d+)\.\d+", exe.parent.parent.name)
        if m and floor <= (int(m[1]), int(m[2])) <= (3, 13):
            found[(int(m[1]), int(m[2]))] = str(exe)
    return [found[v] for v in sorted(found)] or [sys.executable]


def system_copies() -> list[str]:
    """The files the loader would take for the bundled libraries from the system."""
    listing = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True, check=True).stdout
    paths = set()
    for lib in BUNDLED:
        hits = re.findall(rf"\s{re.escape(lib)}\.so\.\S+ \(.*?\) => (\S+)", listing)
        assert hits, f"{lib} is not installed here, so hiding it would prove nothing"
        paths.update(os.path.realpath(p) for p in hits)
    return sorted(paths)


# Binds /dev/null over each file in a private mount namespace, then runs the command. Done with
# the mount system call itself: the mount program loads PCRE2, one of the libraries hidden.
HIDE = r"""
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
count = int(sys.argv[1])
for path in sys.argv[2:2 + count]:
    if libc.mount(b"/dev/null", path.encode(), None, 4096, None) != 0:  # MS_BIND
        sys.exit("cannot hide %s: %s" % (path, os.strerror(ctypes.get_errno())))
os.execv(sys.argv[2 + count], sys.argv[2 + count:])
"""


def run_hidden(cmd: list[str], hidden: list[str], **kw) -> subprocess.CompletedProcess:
    """Runs cmd where each hidden library is an empty file."""
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}  # only what is installed
    return subprocess.run(
        ["unshare", "--mount", "--propagation", "private", sys.executable, "-c", HIDE, str(len(hidden)),
         *hidden, *cmd],
        capture_output=True, text=True, env=env, **kw,
    )


@pytest.fixture(scope="module")
def hidden():
    if shutil.which("unshare") is None:
        pytest.fail("unshare (util-linux) is needed to hide the system libraries")
    return system_copies()


# One call per subsystem, against bytes made by real peers in the test process.
SMOKE = r"""
import base64, json, sys
inputs = json.loads(sys.stdin.read())
b = lambda k: base64.b64decode(inputs[k])
sys.path.insert(0, inputs["examples"])
import host_model as hm
import korvel_sdk._korvel_native as native
from korvel_sdk._korvel_native import codec, protocol

out = {"file": native.__file__, "limits": native.limits_defaults()["max_headers"]}
msgs = protocol.Http1Parser(True).feed(b("http1"))
out["http1"] = [m.method for m in msgs]
h2 = protocol.Http2Parser()
h2.feed(True, b("h2_client"))
ended, txs = h2.feed(False, b("h2_server"))
out["h2"] = [[t.method, t.path, t.status] for t in txs]
sem = protocol.parse_llm_semantics("api.openai.com", "/v1/chat/completions", b("req"), b("resp"))
out["llm"] = [sem.request_model, sem.output_tokens]
span = hm.Span(name="mail jane.doe@example.com", input_data=b"call 4111 1111 1111 1111")
env = hm.Envelope(spans=[span], header=hm.Header())
decoded = codec.decode_envelope_py(codec.encode_envelope_py(env, pii_mode="mask"))
out["envelope"] = decoded["items"][0]["span"]["name"]
bodies, dropped = codec.encode_otlp_requests(env, pii_mode="mask")
out["otlp"] = [len(bodies), dropped]
out["otlp_decoded"] = codec.decode_otlp_traces(codec.encode_otlp_traces(env))["resource_spans"][0]["scope_spans"][0]["spans"][0]["name"]
out["vocabulary"] = codec.vocabulary_tables()["Limitation"]["body_cap_exceeded"]
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def smoke_inputs():
    import h2.config
    import h2.connection

    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    conn.send_headers(1, [(":method", "POST"), (":path", "/v1/chat"), (":scheme", "https"),
                          (":authority", "api.openai.com")], end_stream=True)
    client_bytes = conn.data_to_send()
    server = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
    server.initiate_connection()
    server.receive_data(client_bytes)
    server.send_headers(1, [(":status", "200"), ("content-type", "application/json")])
    server.send_data(1, b"{}", end_stream=True)
    request = {"model": "gpt-4o", "messages": [{"role": "user", "content": "hi"}]}
    response = {"id": "c1", "model": "gpt-4o", "choices": [{"index": 0, "finish_reason": "stop",
                "message": {"role": "assistant", "content": "hello"}}],
                "usage": {"prompt_tokens": 3, "completion_tokens": 7}}
    raw = {
        "http1": b"GET /a HTTP/1.1\r\nHost: x\r\n\r\nPOST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}",
        "h2_client": client_bytes,
        "h2_server": server.data_to_send(),
        "req": json.dumps(request).encode(),
        "resp": gzip.compress(json.dumps(response).encode()),
    }
    data = {k: base64.b64encode(v).decode() for k, v in raw.items()}
    data["examples"] = str(ROOT / "examples")
    return json.dumps(data)


@pytest.mark.parametrize("wheel", WHEELS, ids=wheel_arch)
def test_wheel_contents_and_tags(wheel):
    name = pathlib.Path(wheel).name
    major, minor = abi3_floor()
    assert re.fullmatch(rf"korvel_sdk_native-0\.1\.0-cp{major}{minor}-abi3-manylinux2014_(x86_64|aarch64)"
                        r"\.manylinux_2_17_\1\.whl", name), name
    with zipfile.ZipFile(wheel) as whl:
        names = whl.namelist()
        metadata = whl.read("korvel_sdk_native-0.1.0.dist-info/METADATA").decode()
    # A namespace portion: the host package owns korvel_sdk/__init__.py and nothing of ours
    # sits at its top level but the extension, which holds the libraries: no copies beside it.
    assert not any(n.startswith("korvel_sdk/") and n.endswith("__init__.py") for n in names)
    ours = sorted(n for n in names if n.startswith("korvel_sdk/") and not n.endswith("/"))
    assert ours == [
        EXTENSION,
        "korvel_sdk/_korvel_native/__init__.pyi",
        "korvel_sdk/_korvel_native/codec.pyi",
        "korvel_sdk/_korvel_native/protocol.pyi",
        "korvel_sdk/_korvel_native/py.typed",
    ]
    assert not [n for n in names if n.startswith("korvel_sdk_native.libs/")]
    assert f"Requires-Python: >={major}.{minor}" in metadata
    assert f"Classifier: Programming Language :: Python :: {major}.{minor}" in metadata


@pytest.mark.parametrize("wheel", WHEELS, ids=wheel_arch)
def test_wheel_meets_the_policy_and_the_stable_abi(wheel, tmp_path):
    """auditwheel finds nothing beyond manylinux2014's libraries and glibc 2.17's symbols;
    abi3audit finds nothing beyond the stable ABI of the floor; and the extension exports its
    init function alone, so the C++ runtime linked into it never binds to another extension's."""
    arch = wheel_arch(wheel)
    show = subprocess.run([sys.executable, "-m", "auditwheel", "show", wheel], capture_output=True, text=True)
    assert show.returncode == 0, show.stderr
    assert f'consistent with the following platform tag: "manylinux_2_17_{arch}"' in " ".join(show.stdout.split())
    major, minor = abi3_floor()
    audit = subprocess.run([sys.executable, "-m", "abi3audit", "--strict", "--report", wheel],
                           capture_output=True, text=True)
    assert audit.returncode == 0, audit.stdout + audit.stderr
    (result,) = json.loads(audit.stdout)["specs"][wheel]["wheel"]
    assert result["result"]["is_abi3"] and result["result"]["computed"] == f"{major}.{minor}", result

    from elftools.elf.elffile import ELFFile

    with zipfile.ZipFile(wheel) as whl:
        whl.extract(EXTENSION, tmp_path)
    with open(tmp_path / EXTENSION, "rb") as f:
        elf = ELFFile(f)
        assert elf["e_machine"] == {"x86_64": "EM_X86_64", "aarch64": "EM_AARCH64"}[arch]
        dynsym = elf.get_section_by_name(".dynsym")
        exported = sorted(sym.name for sym in dynsym.iter_symbols()
                          if sym["st_shndx"] != "SHN_UNDEF" and sym["st_info"]["bind"] != "STB_LOCAL" and sym.name)
        needed = sorted(tag.needed for tag in elf.get_section_by_name(".dynamic").iter_tags() if tag.entry.d_tag == "DT_NEEDED")
    assert exported == ["PyInit__korvel_native"]
    assert not [lib for lib in needed if lib.startswith((*BUNDLED, "libz.")) or "c++" in lib], needed


def test_hiding_takes_the_libraries_away(hidden):
    """The hidden system copies of the libraries cannot be loaded, so a run that works while they
    are hidden needs none of them."""
    for path in hidden:
        proc = run_hidden([sys.executable, "-c", "import ctypes, sys; ctypes.CDLL(sys.argv[1])", path], hidden)
        assert proc.returncode != 0 and path in proc.stderr, (path, proc.stderr)


@pytest.mark.parametrize("python", interpreters())
def test_wheel_installs_and_runs_without_system_libraries(python, hidden, smoke_inputs, tmp_path):
    venv = tmp_path / "venv"
    subprocess.run([python, "-m", "venv", str(venv)], check=True)
    vpy = str(venv / "bin" / "python")
    site = pathlib.Path(subprocess.run([vpy, "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"],
                                       capture_output=True, text=True, check=True).stdout.strip())
    host_init = site / "korvel_sdk" / "__init__.py"
    host_init.parent.mkdir(parents=True)
    host_init.write_text("HOST = True\n")

    subprocess.run([vpy, "-m", "pip", "install", "-q", "--no-index", "--no-deps", WHEEL], check=True)
    assert host_init.read_text() == "HOST = True\n"

    proc = run_hidden([vpy, "-W", "error", "-c", SMOKE], hidden, input=smoke_inputs, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout)
    assert out["file"].startswith(str(site))
    assert out["limits"] == 96
    assert out["http1"] == ["GET", "POST"]
    assert out["h2"] == [["POST", "/v1/chat", 200]]
    assert out["llm"] == ["gpt-4o", 7]
    assert out["envelope"] == "mail [EMAIL]"
    assert out["otlp"] == [1, 0]
    assert out["otlp_decoded"] == "mail jane.doe@example.com"  # not masked: pii_mode defaults to off
    assert out["vocabulary"] == 21

    subprocess.run([vpy, "-m", "pip", "uninstall", "-q", "-y", "korvel-sdk-native"], check=True)
    assert host_init.read_text() == "HOST = True\n"
    assert sorted(p.name for p in host_init.parent.iterdir()) == ["__init__.py"]


def test_installed_wheel_is_typed(tmp_path):
    """Type checkers find the stub package of an installed wheel (py.typed sits in the portion
    we own, not in the host's korvel_sdk/)."""
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True)
    subprocess.run([sys.executable, "-m", "pip", "--python", str(venv / "bin" / "python"), "install", "-q",
                    "--no-index", "--no-deps", WHEEL], check=True)
    (tmp_path / "use.py").write_text(
        "from korvel_sdk._korvel_native import Limits, protocol\n"
        "frames = protocol.parse_grpc_frames(b'')\n"
        "reveal_type(frames.truncated)\n"
        "reveal_type(Limits().max_headers)\n"
        "protocol.Http1Parser(True).feed('text')\n"
    )
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "MYPYPATH")}
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--python-executable",
         str(venv / "bin" / "python"), "use.py"],
        capture_output=True, text=True, cwd=tmp_path, env=env,
    )
    assert 'Revealed type is "builtins.bool"' in proc.stdout or 'Revealed type is "bool"' in proc.stdout, proc.stdout
    assert 'Revealed type is "builtins.int"' in proc.stdout or 'Revealed type is "int"' in proc.stdout
    assert 'Argument 1 to "feed" of "Http1Parser" has incompatible type "str"' in proc.stdout
    assert "Found 1 error" in proc.stdout
