"""gRPC message framing and status names."""
import inspect
import struct

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from korvel_sdk._korvel_native.protocol import GrpcFrames, GrpcMessage, grpc_status_name, parse_grpc_frames


def msg(payload, flag=0):
    return bytes([flag]) + struct.pack(">I", len(payload)) + payload


def summary(frames):
    return [(m.compressed, m.length) for m in frames.messages], frames.truncated


@pytest.mark.parametrize("body, expected", [
    (b"", ([], False)),
    (b"\x00\x00\x00\x00", ([], True)),
    (b"\x00" * 5, ([(False, 0)], False)),
    (msg(b"ab") + msg(b"cde", 1) + b"\x00\x00\x00", ([(False, 2), (True, 3)], True)),
    (msg(b"ok") + b"\x00" + struct.pack(">I", 1000) + b"x" * 10, ([(False, 2)], True)),
    (msg(b"z", 2), ([(True, 1)], False)),
    (msg(b"") + b"\xff" + struct.pack(">I", 0xFFFFFFFF), ([(False, 0)], True)),
])
def test_framing(body, expected):
    assert summary(parse_grpc_frames(body)) == expected


@settings(deadline=None)
@given(st.lists(st.tuples(st.binary(max_size=40), st.integers(0, 255)), max_size=10), st.binary(max_size=4))
def test_framing_matches_what_was_framed(messages, tail):
    body = b"".join(msg(p, f) for p, f in messages) + tail
    assert summary(parse_grpc_frames(body)) == ([(f != 0, len(p)) for p, f in messages], bool(tail))


@pytest.mark.parametrize("code, name", [
    (0, "OK"), (1, "CANCELLED"), (2, "UNKNOWN"), (3, "INVALID_ARGUMENT"), (4, "DEADLINE_EXCEEDED"),
    (5, "NOT_FOUND"), (6, "ALREADY_EXISTS"), (7, "PERMISSION_DENIED"), (8, "RESOURCE_EXHAUSTED"),
    (9, "FAILED_PRECONDITION"), (10, "ABORTED"), (11, "OUT_OF_RANGE"), (12, "UNIMPLEMENTED"),
    (13, "INTERNAL"), (14, "UNAVAILABLE"), (15, "DATA_LOSS"), (16, "UNAUTHENTICATED"),
    (17, "UNKNOWN_CODE"), (-1, "UNKNOWN_CODE"), (2**31 - 1, "UNKNOWN_CODE"), (-2**31, "UNKNOWN_CODE"),
])
def test_status_names(code, name):
    assert grpc_status_name(code) == name


def test_status_names_agree_with_grpcio():
    grpc = pytest.importorskip("grpc")
    for status in grpc.StatusCode:
        assert grpc_status_name(status.value[0]) == status.name


@pytest.mark.parametrize("call, error", [
    (lambda: grpc_status_name(2**31), OverflowError),
    (lambda: grpc_status_name(-2**31 - 1), OverflowError),
    (lambda: grpc_status_name("1"), TypeError),
    (lambda: parse_grpc_frames([0, 0, 0, 0, 0]), TypeError),
    (lambda: parse_grpc_frames("\0\0\0\0\0"), TypeError),
    (lambda: GrpcFrames(), TypeError),
    (lambda: GrpcMessage(), TypeError),
])
def test_argument_errors(call, error):
    with pytest.raises(error):
        call()


def test_python_surface():
    assert str(inspect.signature(parse_grpc_frames)) == "(body)"
    assert str(inspect.signature(grpc_status_name)) == "(code)"
    assert grpc_status_name(code=14) == "UNAVAILABLE"
    assert GrpcFrames.__doc__ == "gRPC framing result for one direction's body (for Python exposure)."
    assert GrpcMessage.__doc__ == "Metadata for a single gRPC message (for Python exposure)."
    frames = parse_grpc_frames(body=msg(b"abc"))
    first, second = frames.messages, frames.messages
    assert first is not second and first[0] is not second[0]
    assert (first[0].compressed, first[0].length) == (second[0].compressed, second[0].length)
    with pytest.raises(AttributeError):
        frames.truncated = True
    assert [n for n in vars(GrpcFrames) if not n.startswith("_")] == ["messages", "truncated"]
    assert [n for n in vars(GrpcMessage) if not n.startswith("_")] == ["compressed", "length"]
