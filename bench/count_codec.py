"""Instructions per call of the protobuf codec steps, counted by callgrind: repeatable on a
loaded machine where timings are not, so it is the measure for changes to the encoders.

    python3 bench/count_codec.py [--build DIR] [--reps N] [step-filter]

Each step (envelope encode/decode, OTLP encode_request/span_size/decode) runs in a process of
its own under `valgrind --tool=callgrind`, called through bench/native/codec_shim.cc and
collecting only inside the core function of the step, on models decoded from bytes that our
own encoders produced:

- envelope, llm: bench_envelope.py's envelope (1,000 LLM spans, 2 KiB payloads, 50 snapshots);
- envelope, fields: the same without payloads, so the walk over fields is what is counted;
- OTLP, llm / fields: bench_otlp.py's spans (first 2,000), with and without payloads.

`--build` points at another build's directory (one made from an older commit, say) to
compare the same inputs; the inputs are written once and reused.
"""
from __future__ import annotations

import argparse
import ctypes
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
STEPS = {
    # step: (shim entry point, core function whose calls are counted, input kind)
    "envelope encode": ("korvel_codec_envelope_encode", "korvel::schema::encode_envelope_proto*", "envelope"),
    "envelope decode": ("korvel_codec_envelope_decode", "korvel::schema::decode_envelope_proto*", "envelope"),
    "otlp encode_request": ("korvel_codec_otlp_encode", "korvel::otlp::encode_request*", "otlp"),
    "otlp span_size": ("korvel_codec_otlp_span_size", "korvel::otlp::span_size*", "otlp"),
    "otlp decode": ("korvel_codec_otlp_decode", "korvel::otlp::decode_otlp_request*", "otlp"),
}
OTLP_SPANS = 2000


def write_inputs(directory: pathlib.Path) -> None:
    sys.path.insert(0, str(HERE))
    sys.path.insert(0, str(ROOT / "examples"))
    sys.path.insert(0, str(ROOT / "python"))
    import dataclasses

    import zstandard

    import bench_envelope
    import bench_otlp
    from korvel_sdk._korvel_native import codec

    env = bench_envelope.realistic_envelope()
    bare = dataclasses.replace(
        env,
        spans=[dataclasses.replace(s, input_data=b"", output_data=b"") for s in env.spans],
        state_snapshots=[dataclasses.replace(s, conversation_state=b"") for s in env.state_snapshots])
    for name, e in (("llm", env), ("fields", bare)):
        proto = zstandard.ZstdDecompressor().decompressobj().decompress(codec.encode_envelope_py(e))
        (directory / f"envelope-{name}.pb").write_bytes(proto)

    spans = bench_otlp._spans()
    spans.spans = spans.spans[:OTLP_SPANS]
    (directory / "otlp-llm.pb").write_bytes(codec.encode_otlp_traces(spans))
    for s in spans.spans:
        s.input_data = b""
        s.output_data = b""
    (directory / "otlp-fields.pb").write_bytes(codec.encode_otlp_traces(spans))


def child(build: pathlib.Path, step: str, path: pathlib.Path, reps: int) -> None:
    """Runs one step under callgrind (started by count())."""
    lib = ctypes.CDLL(str(build / "libcodec_shim.so"))
    entry, _, kind = STEPS[step]
    data = path.read_bytes()
    for fn in ("korvel_codec_envelope_new", "korvel_codec_otlp_new"):
        getattr(lib, fn).restype = ctypes.c_void_p
        getattr(lib, fn).argtypes = [ctypes.c_char_p, ctypes.c_size_t]
    getattr(lib, entry).restype = ctypes.c_size_t
    if step.endswith("decode"):
        getattr(lib, entry).argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int]
        result = getattr(lib, entry)(data, len(data), reps)
    else:
        model = getattr(lib, f"korvel_codec_{kind}_new")(data, len(data))
        assert model, f"{path.name} does not decode"
        getattr(lib, entry).argtypes = [ctypes.c_void_p, ctypes.c_int]
        result = getattr(lib, entry)(model, reps)
    assert result, f"{step} produced nothing"


def count(build: pathlib.Path, step: str, path: pathlib.Path, reps: int, work: pathlib.Path) -> int:
    entry, counted, _ = STEPS[step]
    out = work / f"callgrind.{entry}.{path.stem}"
    subprocess.run(["valgrind", "--tool=callgrind", "--collect-atstart=no", f"--toggle-collect={counted}",
                    f"--callgrind-out-file={out}", sys.executable, __file__, "--child", step, str(path),
                    "--build", str(build), "--reps", str(reps)],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    match = re.search(r"^(?:summary|totals): (\d+)", out.read_text(), re.M)
    out.unlink()
    return int(match.group(1)) // reps


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("filter", nargs="?", default="")
    parser.add_argument("--build", type=pathlib.Path, default=pathlib.Path(os.environ.get(
        "KORVEL_BUILD_DIR", ROOT / "build" / "dev")))
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--inputs", type=pathlib.Path, help="where the inputs are kept (made when missing)")
    parser.add_argument("--child", nargs=2, metavar=("STEP", "INPUT"))
    args = parser.parse_args()
    if args.child:
        child(args.build.resolve(), args.child[0], pathlib.Path(args.child[1]), args.reps)
        return 0
    if not shutil.which("valgrind"):
        print("valgrind is not installed", file=sys.stderr)
        return 1
    work = pathlib.Path(tempfile.mkdtemp(prefix="korvel_count_"))
    inputs = args.inputs or work
    inputs.mkdir(parents=True, exist_ok=True)
    if not (inputs / "otlp-fields.pb").exists():
        write_inputs(inputs)
    print(f"build: {args.build}")
    for step, (_, _, kind) in STEPS.items():
        for name in ("llm", "fields"):
            path = inputs / f"{kind}-{name}.pb"
            if args.filter not in f"{step} {name}":
                continue
            n = count(args.build.resolve(), step, path, args.reps, work)
            print(f"{step:22} {name:7} {path.stat().st_size:>10,} bytes {n:>14,} instructions per call", flush=True)
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
