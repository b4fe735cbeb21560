"""Every entry point, called in a loop on real traffic and on malformed input, leaves the Python
heap (tracemalloc) and the process's resident memory flat. A few thousand calls each in the
normal suite; KORVEL_LEAK_ITERATIONS=100000 for a long manual run."""
import base64
import gzip
import json
import os
import pathlib
import tracemalloc
import zlib

import pytest

import host_model as hm

ITERATIONS = int(os.environ.get("KORVEL_LEAK_ITERATIONS", "2000"))
CAPTURES = pathlib.Path(__file__).resolve().parent.parent / "examples" / "captures"

pytestmark = pytest.mark.leak


def segments(name):
    with open(CAPTURES / name) as f:
        return [(json.loads(line)["dir"] == "client", base64.b64decode(json.loads(line)["data"])) for line in f]


def joined(name, from_client):
    return b"".join(d for c, d in segments(name) if c == from_client)


def rss_bytes():
    try:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except OSError:
        return None


# Large payloads make a leak of any of them per call plain in the resident size.
BIG = ("mail bob@example.org, card 4111 1111 1111 1111, ip 10.0.0.7. " * 500).encode()


def envelope():
    span = hm.Span(name="chat bob@example.org", input_data=BIG, output_data=gzip.compress(BIG),
                   extra=[("note", BIG.decode()[:5000]), ("n", 7)],
                   gen_ai=hm.Llm(operation="chat", provider="openai", request_model="gpt-4o", input_tokens=3),
                   events=[hm.Event(name="e", attributes=[("k", "v")])])
    return hm.Envelope(spans=[span, hm.Span(name="tool")],
                       state_snapshots=[hm.StateSnapshot(conversation_state=BIG)])


def run_cases(native):
    p, c = native.protocol, native.codec
    http1_request = joined("openai_chat_stream.jsonl", True)
    http1_response = joined("openai_chat_stream.jsonl", False)
    grpc_call = segments("grpc_call.jsonl")
    ws_client = joined("websocket_session.jsonl", True)
    rpc_server = joined("mcp_stdio_session.jsonl", False)
    stream_lines = [line for _, d in segments("claude_stream_json_session.jsonl") for line in d.split(b"\n") if line]
    env = envelope()
    env_bytes = c.encode_envelope_py(env)
    otlp_bytes = c.encode_otlp_traces(env)
    small = native.Limits(max_otlp_request_bytes=8192, max_body_bytes=1024, max_headers=4)
    chat_resp = json.dumps({"id": "c", "model": "m", "choices": [{"finish_reason": "stop",
                            "message": {"content": BIG.decode()[:20000]}}],
                            "usage": {"prompt_tokens": 1, "completion_tokens": 2}}).encode()
    chat_req = json.dumps({"model": "m", "messages": [{"role": "user", "content": BIG.decode()[:20000]}]}).encode()

    def read_all(obj, names):
        return [getattr(obj, n) for n in names]

    def http1():
        for is_request, data in ((True, http1_request), (False, http1_response)):
            parser = p.Http1Parser(is_request)
            for m in parser.feed(data):
                read_all(m, ["method", "path", "version", "status", "headers", "body", "truncated",
                             "header_len", "limitations"])
            parser.flush_truncated()
            parser.disabled_reason()
        # Capped and latched: a big body over a small cap, then garbage.
        parser = p.Http1Parser(False, small)
        parser.feed(b"HTTP/1.1 200 OK\r\nContent-Length: 60000\r\n\r\n" + BIG[:30000])
        parser.flush_truncated()
        parser.feed(b"\x00not http\r\n\r\n")
        # Told the requests: a HEAD response, then a CONNECT tunnel.
        parser = p.Http1Parser(False)
        for method in ("HEAD", "CONNECT"):
            parser.expect_response(method)
        parser.feed(b"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nHTTP/1.1 200 OK\r\n\r\n" + BIG[:3000])

    def http2():
        parser = p.Http2Parser()
        for from_client, data in grpc_call:
            _, done = parser.feed(from_client, data)
            for t in done:
                read_all(t, ["stream_id", "method", "path", "status", "request_body", "response_body",
                             "truncated", "content_type", "grpc_status", "grpc_message"])
        p.Http2Parser(small).feed(True, b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + BIG[:2000])

    def grpc():
        for _, data in grpc_call:
            frames = p.parse_grpc_frames(data)
            [(m.compressed, m.length) for m in frames.messages]
            frames.truncated
        p.grpc_status_name(14)
        p.grpc_status_name(-1)

    def websocket():
        result = p.WsParser().feed(ws_client)
        [read_all(f, ["fin", "opcode", "masked", "payload_len", "close_code"]) for f in result.frames]
        list(result.messages)
        parser = p.WsParser(native.Limits(max_ws_frame_bytes=10))
        parser.feed(b"\x82\x7f" + (1 << 40).to_bytes(8, "big"))
        parser.is_disabled()
        # Compressed messages: inflated, one past the inflation bound, one undecodable; and a
        # parser dropped while its inflater holds a message.
        deflate = zlib.compressobj(6, zlib.DEFLATED, -15)
        packed = [deflate.compress(m) + deflate.flush(zlib.Z_SYNC_FLUSH) for m in (BIG[:5000], BIG * 4)]
        frames = b"".join(b"\xc2\x7f" + (len(d) - 4).to_bytes(8, "big") + d[:-4] for d in packed)
        frames += b"\xc2\x04\xff\xff\xff\xff"
        parser = p.WsParser(native.Limits(max_decoded_bytes=100000), "permessage-deflate")
        result = parser.feed(frames + frames[:50])
        list(result.message_limitations), [f.compressed for f in result.frames]

    def json_rpc():
        parser = p.JsonRpcParser()
        for m in parser.feed(rpc_server + b"not json\n{\"id\":1}\n"):
            read_all(m, ["kind", "id", "method", "params", "result", "error"])
        parser.feed(b'{"partial":')
        parser.buffered_len()
        parser.disabled_reason()

    def claude_stream():
        for line in stream_lines:
            event = p.parse_claude_stream_line(line, False)
            if event is not None:
                event.tool_uses, event.content_json, event.total_cost_usd
        p.parse_claude_stream_line(b"{broken", True)

    def llm_semantics():
        for resp in (chat_resp, gzip.compress(chat_resp), b"\x1f\x8bbroken", http1_response.split(b"\r\n\r\n", 1)[1]):
            sem = p.parse_llm_semantics("api.openai.com", "/v1/chat/completions", chat_req, resp)
            if sem is not None:
                sem.input_messages, sem.output_messages, sem.decoded_response, sem.finish_reasons

    def encode_envelope():
        c.encode_envelope_py(env, pii_mode="mask")
        c.encode_envelope_py(env, pii_mode="mask", pii_disabled=["email"])

    def decode_envelope():
        c.decode_envelope_py(env_bytes)
        with pytest.raises(ValueError):
            c.decode_envelope_py(env_bytes[:-7])

    def otlp():
        c.encode_otlp_traces(env, pii_mode="mask")
        c.encode_otlp_requests(env, pii_mode="mask", limits=small)
        c.decode_otlp_traces(otlp_bytes)
        with pytest.raises(ValueError):
            c.decode_otlp_traces(otlp_bytes[:-3])

    def argument_errors():
        for call in (lambda: p.Http1Parser("yes"), lambda: c.encode_envelope_py(env, pii_mode="nope"),
                     lambda: c.encode_otlp_traces(object()), lambda: p.parse_grpc_frames("text"),
                     lambda: native.Limits(max_headers=-1)):
            try:
                call()
            except (TypeError, ValueError, OverflowError, AttributeError):
                pass

    def small_entry_points():
        native.Limits(max_headers=10).max_headers
        native.limits_defaults()
        c.vocabulary_tables()

    return {f.__name__: f for f in (http1, http2, grpc, websocket, json_rpc, claude_stream, llm_semantics,
                                    encode_envelope, decode_envelope, otlp, argument_errors,
                                    small_entry_points)}


CASES = ["http1", "http2", "grpc", "websocket", "json_rpc", "claude_stream", "llm_semantics",
         "encode_envelope", "decode_envelope", "otlp", "argument_errors", "small_entry_points"]
# Heavier calls (a few hundred kilobytes each) run a tenth as often; a leak of their payloads
# would still grow the process by tens of megabytes.
HEAVY = {"encode_envelope", "decode_envelope", "otlp", "llm_semantics"}


@pytest.fixture(scope="module")
def cases(native):
    return run_cases(native)


@pytest.mark.parametrize("name", CASES)
def test_entry_point_in_a_loop_leaves_memory_flat(cases, name, rss_is_meaningful):
    call = cases[name]
    n = max(ITERATIONS // 10, 50) if name in HEAVY else ITERATIONS
    for _ in range(max(n // 10, 20)):  # caches, free lists and per-thread buffers settle first
        call()
    tracemalloc.start()
    try:
        # A whole traced round first: a buffer made before tracing began shows up in full
        # once it is resized while tracing, which is not growth; a leak grows in both rounds.
        for _ in range(n):
            call()
        heap_before, rss_before = tracemalloc.get_traced_memory()[0], rss_bytes()
        for _ in range(n):
            call()
        heap_growth = tracemalloc.get_traced_memory()[0] - heap_before
    finally:
        tracemalloc.stop()
    rss_after = rss_bytes()
    assert heap_growth < 64 * 1024, f"Python heap grew by {heap_growth} bytes over {n} calls"
    if rss_before is not None and rss_is_meaningful:
        growth = rss_after - rss_before
        assert growth < 8 * 1024 * 1024, f"resident memory grew by {growth} bytes over {n} calls"


# Records that carry large values, each made and dropped many times: a record whose value is not
# destroyed with it (records keep their values in the object or on the heap) leaks megabytes.
LARGE = b"x" * (256 * 1024)


def large_records(native):
    p = native.protocol
    frame = b"\x00\x00\x00\x00\x00"
    return {
        "RawHttpMessage": lambda: p.Http1Parser(False).feed(
            b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n%s" % (len(LARGE), LARGE)),
        "Http2Transaction": lambda: p.Http2Parser().feed(
            False, len(LARGE).to_bytes(3, "big") + b"\x00\x01\x00\x00\x00\x01" + LARGE)[1],
        "JsonRpcMessage": lambda: p.JsonRpcParser().feed(
            b'{"jsonrpc":"2.0","id":1,"result":"' + LARGE + b'"}\n'),
        "WsFeedResult": lambda: p.WsParser().feed(b"\x82\x7f" + len(LARGE[:65536]).to_bytes(8, "big") + LARGE[:65536]),
        "GrpcMessage": lambda: p.parse_grpc_frames(frame * 20000).messages,
    }


@pytest.mark.parametrize("name", ["RawHttpMessage", "Http2Transaction", "JsonRpcMessage", "WsFeedResult",
                                  "GrpcMessage"])
def test_dropped_records_release_their_values(native, name, rss_is_meaningful):
    make = large_records(native)[name]
    made = make()
    assert len(made) > 0 if isinstance(made, list) else made.messages
    for _ in range(20):
        make()
    before = rss_bytes()
    for _ in range(200):
        make()
    if before is not None and rss_is_meaningful:
        growth = rss_bytes() - before
        assert growth < 8 * 1024 * 1024, f"resident memory grew by {growth} bytes over 200 {name} records"
