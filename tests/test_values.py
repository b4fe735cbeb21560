"""What Python users expect of values: every bytes parameter takes any bytes-like object;
records compare, hash, copy and pickle by value; modules and functions say where they live."""
import array
import copy
import mmap
import pickle
import pydoc

import numpy
import pytest

import aws_event_stream as aws
import walk
from korvel_sdk import _korvel_native as native
from korvel_sdk._korvel_native import codec, protocol


def joined(capture, from_client):
    return b"".join(data for client, data in walk.segments(capture) if client == from_client)


def anonymous_map(data):
    m = mmap.mmap(-1, len(data))
    m.write(data)
    return m


# Each way a host may hold bytes; all but bytes itself are read through the buffer protocol.
BUFFERS = {
    "bytearray": bytearray,
    "memoryview": memoryview,
    "memoryview slice": lambda b: memoryview(b"<<" + b + b">>")[2:-2],
    "memoryview of bytearray": lambda b: memoryview(bytearray(b)),
    "array": lambda b: array.array("B", b),
    "numpy": lambda b: numpy.frombuffer(b, dtype=numpy.uint8).copy(),
    "mmap": anonymous_map,
}


def run_http1(conv):
    client, server = protocol.Http1Parser(True), protocol.Http1Parser(False)
    return (client.feed(conv(joined("openai_chat_stream.jsonl", True))),
            server.feed(data=conv(joined("openai_chat_stream.jsonl", False))))


def run_http2(conv):
    parser = protocol.Http2Parser()
    return [parser.feed(client, conv(data)) for client, data in walk.segments("grpc_call.jsonl")]


def run_json_rpc(conv):
    parsers = {True: protocol.JsonRpcParser(), False: protocol.JsonRpcParser()}
    return [parsers[client].feed(conv(data)) for client, data in walk.segments("mcp_stdio_session.jsonl")]


def run_websocket(conv):
    parsers = {True: protocol.WsParser(), False: protocol.WsParser()}
    return [parsers[client].feed(conv(data)) for client, data in walk.segments("websocket_session.jsonl")]


def run_event_stream(conv):
    stream = (aws.event("messageStart", {"role": "assistant"})
              + aws.event("messageStop", {"stopReason": "end_turn"}))
    return protocol.EventStreamParser().feed(conv(stream))


def run_llm_semantics(conv):
    (request,), (response,) = run_http1(bytes)
    return protocol.parse_llm_semantics("api.openai.com", request.path, conv(request.body), resp=conv(response.body))


def grpc_response_body():
    (_, done), = [r for r in run_http2(bytes) if r[1]]
    return done[0].response_body


def run_grpc_frames(conv):
    return protocol.parse_grpc_frames(conv(grpc_response_body()))


def run_claude_stream(conv):
    events = [protocol.parse_claude_stream_line(conv(data), client)
              for client, data in walk.segments("claude_stream_json_session.jsonl")]
    return [e for e in events if e is not None]


def example_envelope():
    request, response = walk.http1_exchange()
    sem = walk.llm_semantics(request, response)
    return walk.build_envelope(request, response, sem, *walk.other_protocols())


def run_decode_envelope(conv):
    return codec.decode_envelope_py(conv(codec.encode_envelope_py(example_envelope())))


def run_decode_otlp(conv):
    return codec.decode_otlp_traces(conv(codec.encode_otlp_traces(example_envelope())), limits=None)


# Every entry point with a bytes parameter, run over real traffic with each bytes argument
# converted by `conv`.
ENTRY_POINTS = {
    "Http1Parser.feed": run_http1,
    "Http2Parser.feed": run_http2,
    "JsonRpcParser.feed": run_json_rpc,
    "WsParser.feed": run_websocket,
    "EventStreamParser.feed": run_event_stream,
    "parse_llm_semantics": run_llm_semantics,
    "parse_grpc_frames": run_grpc_frames,
    "parse_claude_stream_line": run_claude_stream,
    "decode_envelope_py": run_decode_envelope,
    "decode_otlp_traces": run_decode_otlp,
}


@pytest.mark.parametrize("buffer", BUFFERS)
@pytest.mark.parametrize("entry", ENTRY_POINTS)
def test_every_bytes_parameter_takes_any_buffer(entry, buffer):
    assert ENTRY_POINTS[entry](BUFFERS[buffer]) == ENTRY_POINTS[entry](bytes)


@pytest.mark.parametrize("entry", ENTRY_POINTS)
@pytest.mark.parametrize("bad, shown", [("text", "str"), ([104, 105], "list"), (7, "int")])
def test_what_is_not_bytes_like_is_refused(entry, bad, shown):
    with pytest.raises(TypeError, match=f"expected a bytes-like object, got {shown}"):
        ENTRY_POINTS[entry](lambda b: bad)


def test_a_bytearray_is_free_again_after_the_call():
    # The bytearray is held against resizing only while the call reads it.
    data = bytearray(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
    (message,) = protocol.Http1Parser(True).feed(data)
    data.extend(b"more")
    data[:] = b""
    assert message.path == "/" and message.headers == [("Host", "a")]


# ---- records as values ----

def records_in(value):
    """Every record reachable from a result: in lists, tuples, dict values and attributes."""
    if isinstance(value, (list, tuple)):
        for item in value:
            yield from records_in(item)
    elif isinstance(value, dict):
        for item in value.values():
            yield from records_in(item)
    elif type(value).__module__ == "korvel_sdk._korvel_native.protocol":
        yield value
        for name in dir(type(value)):
            if not name.startswith("_"):
                yield from records_in(getattr(value, name))


RECORD_CLASSES = [getattr(protocol, n) for n in protocol.__all__
                  if isinstance(getattr(protocol, n), type) and not hasattr(getattr(protocol, n), "feed")]


@pytest.fixture(scope="module")
def samples():
    found = {}
    for run in ENTRY_POINTS.values():
        for record in records_in(run(bytes)):
            found.setdefault(type(record), []).append(record)
    return found


def test_the_samples_hold_every_record_class(samples):
    assert sorted(c.__name__ for c in RECORD_CLASSES) == sorted(c.__name__ for c in samples)


def attributes(record):
    return {n: getattr(record, n) for n in dir(type(record)) if not n.startswith("_")}


@pytest.mark.parametrize("cls", RECORD_CLASSES, ids=lambda c: c.__name__)
def test_records_pickle_and_copy_to_equal_values(cls, samples):
    for record in samples[cls]:
        for proto in range(pickle.HIGHEST_PROTOCOL + 1):
            back = pickle.loads(pickle.dumps(record, protocol=proto))
            assert type(back) is cls
            assert back == record and not back != record
            assert hash(back) == hash(record)
            assert attributes(back) == attributes(record)
            assert repr(back) == repr(record)
        assert copy.copy(record) == record and copy.deepcopy(record) == record
        # A restored record pickles again, and its lists are its own.
        back = pickle.loads(pickle.dumps(pickle.loads(pickle.dumps(record))))
        for name, value in attributes(back).items():
            if isinstance(value, list):
                value.append("changed")
                assert getattr(back, name) == getattr(record, name)
        assert back == record


def test_records_compare_by_value():
    def request(path):
        (message,) = protocol.Http1Parser(True).feed(f"GET {path} HTTP/1.1\r\nHost: a\r\n\r\n".encode())
        return message

    a, same, other = request("/x"), request("/x"), request("/y")
    assert a is not same and a == same and hash(a) == hash(same) and len({a, same}) == 1
    assert a != other and len({a, other}) == 2
    # Another type, even one with the same fields, is never equal; order is not defined.
    assert a != a.path and a != pickle.loads(pickle.dumps(protocol.parse_grpc_frames(b"")))
    with pytest.raises(TypeError):
        a < same  # noqa: B015


def test_restoring_checks_the_number_of_values():
    record = protocol.parse_grpc_frames(b"")
    with pytest.raises(TypeError, match="tuple of 2 attribute values"):
        protocol.GrpcFrames._restore((1,))
    assert protocol.GrpcFrames._restore(([], False)) == record


def test_limits_are_values():
    assert native.Limits() == native.Limits() and hash(native.Limits()) == hash(native.Limits())
    small = native.Limits(max_headers=5, max_body_bytes=7)
    assert small != native.Limits() and small == native.Limits(max_body_bytes=7, max_headers=5)
    for proto in range(pickle.HIGHEST_PROTOCOL + 1):
        back = pickle.loads(pickle.dumps(small, protocol=proto))
        assert type(back) is native.Limits and back == small and back.max_headers == 5
    # What a restored Limits holds is a real limit: a parser built with it enforces it.
    (message,) = protocol.Http1Parser(True, copy.deepcopy(small)).feed(
        b"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789")
    assert message.body == b"0123456" and message.truncated


# ---- where things live ----

@pytest.mark.parametrize("module", [protocol, codec])
def test_submodules_carry_their_full_names(module):
    name = module.__name__
    assert name.startswith("korvel_sdk._korvel_native.")
    for attr in module.__all__:
        obj = getattr(module, attr)
        assert obj.__module__ == name, attr
        if not isinstance(obj, type):
            # Functions pickle by reference, as those of any module do.
            assert pickle.loads(pickle.dumps(obj)) is obj
    assert f"korvel_sdk._korvel_native.{name.rsplit('.', 1)[1]}" in pydoc.render_doc(module)
    assert "in module korvel_sdk._korvel_native.protocol" in pydoc.render_doc(protocol.Http1Parser)
