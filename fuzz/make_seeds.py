"""Writes the seed corpus of every fuzz harness into fuzz/corpus/<harness>/ (gitignored), or
into DIR/<harness>/ when given a directory; the test suite replays them (tests/test_fuzz_replay.py).

Seeds come from the committed captures in examples/captures/, from traffic made by the real
protocol libraries (h11, h2, wsproto), from provider bodies like those in the tests, and from
envelopes and OTLP requests that our own encoders write from the example host objects (so
the extension must be built). Each seed carries the harness's parameter bytes in front of
its payload, in the layout the harness reads them.

    python3 fuzz/make_seeds.py [DIR]
"""
from __future__ import annotations

import base64
import contextlib
import gzip
import hashlib
import io
import json
import pathlib
import struct
import sys
import zlib

import h2.config
import h2.connection
import h11
import wsproto.frame_protocol as wsframes
import zstandard

ROOT = pathlib.Path(__file__).resolve().parent.parent
CORPUS = ROOT / "fuzz" / "corpus"
CAPTURES = ROOT / "examples" / "captures"


def write(corpus: pathlib.Path, name: str, seeds) -> None:
    out = corpus / name
    out.mkdir(parents=True, exist_ok=True)
    n = 0
    for seed in seeds:
        (out / ("seed-" + hashlib.sha1(seed).hexdigest()[:16])).write_bytes(seed)
        n += 1
    print(f"{name}: {n} seeds")


def capture(name: str):
    with open(CAPTURES / name) as f:
        return [(json.loads(l)["dir"] == "client", base64.b64decode(json.loads(l)["data"])) for l in f]


def joined(name: str, from_client: bool) -> bytes:
    return b"".join(d for c, d in capture(name) if c == from_client)


# Parameter prefixes: a limits profile (0 defaults, 1 small bounds, 2 small stream buffer)
# and six bytes of cut points.
CUTS = bytes([7, 0, 50, 0, 200, 1])


def http1_seeds():
    def exchange(method, target, req_headers, req_body, status, resp_headers, resp_body, chunked=False):
        client, server = h11.Connection(h11.CLIENT), h11.Connection(h11.SERVER)
        req = client.send(h11.Request(method=method, target=target, headers=req_headers))
        req += client.send(h11.Data(data=req_body)) if req_body else b""
        req += client.send(h11.EndOfMessage())
        server.receive_data(req)
        while server.next_event() not in (h11.NEED_DATA,):
            if server.their_state is h11.DONE:
                break
        resp = server.send(h11.Response(status_code=status, headers=resp_headers))
        if chunked:
            for i in range(0, len(resp_body), 7):
                resp += server.send(h11.Data(data=resp_body[i:i + 7]))
        elif resp_body:
            resp += server.send(h11.Data(data=resp_body))
        resp += server.send(h11.EndOfMessage())
        return req, resp

    body = b'{"model":"gpt-4o","messages":[{"role":"user","content":"hi"}]}'
    pairs = [
        exchange("POST", "/v1/chat/completions", [("Host", "api.openai.com"), ("Content-Type", "application/json"),
                 ("Content-Length", str(len(body)))], body, 200,
                 [("Content-Type", "application/json"), ("Content-Length", "11")], b'{"ok":true}'),
        exchange("GET", "/", [("Host", "x")], b"", 200,
                 [("Content-Type", "text/event-stream"), ("Transfer-Encoding", "chunked")],
                 b"data: {\"a\":1}\n\ndata: [DONE]\n\n", chunked=True),
        exchange("GET", "/blob", [("Host", "x")], b"", 200,
                 [("Content-Type", "application/octet-stream"), ("Content-Length", "40")], bytes(range(40))),
    ]
    seeds = []
    for req, resp in pairs:
        for profile in (0, 1):
            seeds.append(bytes([profile, 1]) + CUTS + req + req)  # pipelined
            seeds.append(bytes([profile, 0]) + CUTS + resp)
    seeds.append(bytes([0, 1]) + CUTS + joined("openai_chat_stream.jsonl", True))
    seeds.append(bytes([0, 0]) + CUTS + joined("openai_chat_stream.jsonl", False))
    seeds.append(bytes([1, 0]) + CUTS + b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nclose-delimited")
    seeds.append(bytes([2, 0]) + CUTS + b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n\x81\x02hi")
    seeds.append(bytes([1, 0]) + CUTS + b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                 b"5;ext=1\r\nhello\r\n0\r\nTrailer: x\r\n\r\n")
    # Chunk framing that peers split differently, each followed by a request that must not
    # be read, and a CONNECT request followed by its tunnel.
    upload = b"POST /u HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
    admin = b"GET /admin HTTP/1.1\r\nHost: x\r\n\r\n"
    for framing in (b"6\r\r;ABCD\r\nhello!\n0\r\n\r\n", b"5\r\nhello\r\n0\n\n", b"5\nhello\n0\r\nX: 1\n\n",
                    b"5\r\nhelloXX0\r\n\r\n"):
        seeds.append(bytes([0, 1]) + CUTS + upload + framing + admin)
    seeds.append(bytes([0, 1]) + CUTS + b"CONNECT api.example.com:443 HTTP/1.1\r\nHost: api.example.com:443\r\n\r\n"
                 b"\x16\x03\x01\x00\x05hello" + admin)
    return seeds


def segments(parts):
    out = b""
    for from_client, data in parts:
        for i in range(0, max(len(data), 1), 0xFFFF):
            piece = data[i:i + 0xFFFF]
            out += struct.pack("<BH", 1 if from_client else 0, len(piece)) + piece
    return out


def http2_conversation(bodies, grpc=False):
    client = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    server = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, validate_inbound_headers=False))
    client.initiate_connection()
    parts = [(True, client.data_to_send())]
    server.initiate_connection()
    server.receive_data(parts[0][1])
    parts.append((False, server.data_to_send()))
    client.receive_data(parts[1][1])
    for i, body in enumerate(bodies):
        sid = client.get_next_available_stream_id()
        ctype = "application/grpc" if grpc else "application/json"
        client.send_headers(sid, [(":method", "POST"), (":path", f"/svc/{i}"), (":scheme", "https"),
                                  (":authority", "api.openai.com"), ("content-type", ctype)])
        client.send_data(sid, body, end_stream=True)
        data = client.data_to_send()
        parts.append((True, data))
        server.receive_data(data)
        server.send_headers(sid, [(":status", "200"), ("content-type", ctype)])
        server.send_data(sid, body[::-1], end_stream=not grpc)
        if grpc:
            server.send_headers(sid, [("grpc-status", "0"), ("grpc-message", "ok")], end_stream=True)
        data = server.data_to_send()
        parts.append((False, data))
        client.receive_data(data)
    return parts


def h2_frame(ftype, flags, sid, payload=b"", length=None):
    size = len(payload) if length is None else length
    return struct.pack(">I", size)[1:] + bytes([ftype, flags]) + struct.pack(">I", sid) + payload


def with_passed_over_frames(parts):
    """A conversation with frames that carry nothing kept (PING, PRIORITY, an unknown type)
    before each piece, a padded DATA frame, and at the end headers that claim 16 MiB and stop."""
    extra = h2_frame(6, 0, 0, bytes(8)) + h2_frame(2, 0, 1, bytes(5)) + h2_frame(0xEE, 0xFF, 1, b"\x82" * 20)
    out = [(c, extra + d) for c, d in parts]
    out.append((True, h2_frame(0, 0x8, 1, b"\x03abc\x00\x00\x00")))
    out.append((False, h2_frame(1, 0, 3, b"\x88", length=(1 << 24) - 1)))
    return out


def http2_seeds():
    grpc_body = b"\x00" + struct.pack(">I", 5) + b"hello"
    convs = [
        capture("grpc_call.jsonl"),
        http2_conversation([b'{"model":"m"}', b"x" * 300]),
        http2_conversation([grpc_body, grpc_body * 3], grpc=True),
        with_passed_over_frames(http2_conversation([b'{"model":"m"}'])),
    ]
    return [bytes([profile, cut]) + segments(c) for c in convs for profile, cut in ((0, 128), (1, 77))]


def grpc_seeds():
    msg = lambda flag, payload: bytes([flag]) + struct.pack(">I", len(payload)) + payload
    seeds = [msg(0, b"hello") + msg(1, b"\x1f\x8b"), msg(0, b"") * 3, msg(0, b"abc")[:-1]]
    for _, data in capture("grpc_call.jsonl"):
        seeds.append(data)
    return seeds


def ws_seeds():
    seeds = []
    for from_client in (True, False):
        for profile in (0, 1):
            seeds.append(bytes([profile]) + CUTS + joined("websocket_session.jsonl", from_client))
    for client in (True, False):
        proto = wsframes.FrameProtocol(client=client, extensions=[])
        data = proto.send_data("hello " * 10, fin=False) + proto.send_data(" world", fin=True)
        data += proto.ping(b"p") + proto.send_data(b"\x00\x01" * 70000, fin=True)
        data += proto.close(wsframes.CloseReason.NORMAL_CLOSURE, "bye")
        seeds.append(bytes([0]) + CUTS + data[:4096])
        seeds.append(bytes([1]) + CUTS + data[:4096])
    # Compressed messages for each deflate set-up the harness picks from its profile byte
    # (profile // 3 % 4: takeover, no takeover, 9-bit window; profile // 12 & 1: the client sends).
    for client in (True, False):
        for pick, wbits, takeover in ((1, 15, True), (2, 15, False), (3, 9, True)):
            compressor = zlib.compressobj(6, zlib.DEFLATED, -wbits)
            proto = wsframes.FrameProtocol(client=client, extensions=[])
            data = b""
            for text in (b"hello hello hello", b"hello again " * 30, b"\x00" * 5000):
                if not takeover:
                    compressor = zlib.compressobj(6, zlib.DEFLATED, -wbits)
                body = compressor.compress(text) + compressor.flush(zlib.Z_SYNC_FLUSH)
                body = body[:-4]
                frame = proto.send_data(body, fin=True)
                frame = bytes([frame[0] | 0x40]) + frame[1:]  # RSV1: a compressed message
                data += frame
            for base in (0, 1):
                profile = base + 3 * pick + (12 if client else 0)
                seeds.append(bytes([profile]) + CUTS + data[:4096])
    return seeds


def jsonrpc_seeds():
    lines = [
        b'{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x","arguments":{"b":[1,2.5e3,true,null],"a":"\\u00e9"}}}\n',
        b'{"jsonrpc":"2.0","id":"a","result":{"content":[{"type":"text","text":"ok"}]}}\r\n',
        b'{"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"nope"}}\n',
        b'{"jsonrpc":"2.0","method":"notifications/progress"}\nnot json\n[1,2]\n',
    ]
    seeds = [bytes([p]) + CUTS + b"".join(lines) for p in (0, 1, 2)]
    for from_client in (True, False):
        seeds.append(bytes([0]) + CUTS + joined("mcp_stdio_session.jsonl", from_client))
    return seeds


def event_stream_seeds():
    import aws_event_stream as aws

    every_type = (
        aws.header("t", aws.BOOL_TRUE) + aws.header("f", aws.BOOL_FALSE) + aws.header("b", aws.BYTE, -7)
        + aws.header("s", aws.SHORT, -300) + aws.header("i", aws.INTEGER, 70000) + aws.header("l", aws.LONG, -(2**40))
        + aws.header("a", aws.BYTE_ARRAY, b"\x00\xff") + aws.header("str", aws.STRING, "caf\u00e9")
        + aws.header("ts", aws.TIMESTAMP, 1_700_000_000_123) + aws.header("u", aws.UUID, bytes(range(16))))
    converse = b"".join([
        aws.event("messageStart", {"role": "assistant"}),
        aws.event("contentBlockStart", {"contentBlockIndex": 1, "start": {"toolUse": {"toolUseId": "t1", "name": "f"}}}),
        aws.event("contentBlockDelta", {"contentBlockIndex": 1, "delta": {"toolUse": {"input": "{\"a\":1}"}}}),
        aws.event("messageStop", {"stopReason": "tool_use"}),
    ])
    streams = [
        converse,
        aws.message(every_type, b"payload") + aws.message(b"", b""),
        aws.chunk({"type": "message_start", "message": {"id": "m", "model": "claude"}}),
        converse[:40] + aws.exception("throttlingException", "slow down"),
        converse[:-1] + bytes([converse[-1] ^ 1]),
    ]
    return [bytes([p]) + CUTS + s for s in streams for p in (0, 1)]


def cloud_semantics_seeds():
    import aws_event_stream as aws

    def seed(choice, req, resp):
        return bytes([choice]) + struct.pack("<H", len(req)) + req + resp

    gemini_req = json.dumps({
        "contents": [{"role": "user", "parts": [{"text": "hi"}, {"inline_data": {"mime_type": "image/png", "data": "AAAA"}},
                                                {"fileData": {"fileUri": "gs://b/x", "mimeType": "application/pdf"}}]},
                     {"role": "model", "parts": [{"functionCall": {"name": "f", "args": {"a": 1}}}]},
                     {"role": "user", "parts": [{"functionResponse": {"name": "f", "response": {"r": 2}}}]}],
        "systemInstruction": {"parts": [{"text": "be brief"}]},
        "generationConfig": {"temperature": 0.5, "topK": 3, "max_output_tokens": 9, "stopSequences": ["x"]}}).encode()
    chunks = [{"candidates": [{"content": {"role": "model", "parts": [{"text": "Hel", "thought": True}]}, "index": 0}]},
              {"candidates": [{"content": {"parts": [{"text": "lo"}, {"executableCode": {"code": "1"}}]},
                               "finishReason": "STOP", "index": 1}],
               "usageMetadata": {"promptTokenCount": 3, "candidatesTokenCount": 2}, "modelVersion": "g", "responseId": "r"}]
    sse = "".join(f"data: {json.dumps(c)}\r\n\r\n" for c in chunks).encode()
    array = ("[" + ",\r\n".join(json.dumps(c) for c in chunks) + "]").encode()
    converse_req = json.dumps({"messages": [{"role": "user", "content": [{"text": "hi"}, {"image": {"format": "png", "source": {"bytes": "AAAA"}}}]}],
                               "system": [{"text": "s"}], "inferenceConfig": {"maxTokens": 5, "temperature": 0.1}}).encode()
    converse = b"".join([
        aws.event("messageStart", {"role": "assistant"}),
        aws.event("contentBlockDelta", {"contentBlockIndex": 0, "delta": {"reasoningContent": {"text": "r"}}}),
        aws.event("contentBlockStart", {"contentBlockIndex": 1, "start": {"toolUse": {"toolUseId": "t", "name": "f"}}}),
        aws.event("contentBlockDelta", {"contentBlockIndex": 1, "delta": {"toolUse": {"input": "{\"a\":1}"}}}),
        aws.event("messageStop", {"stopReason": "tool_use"}),
        aws.event("metadata", {"usage": {"inputTokens": 1, "outputTokens": 2}})])
    anthropic_events = [{"type": "message_start", "message": {"id": "m", "model": "c", "usage": {"input_tokens": 1}}},
                        {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "hi"}},
                        {"type": "message_delta", "delta": {"stop_reason": "end_turn"}, "usage": {"output_tokens": 2}}]
    anthropic_req = json.dumps({"anthropic_version": "v", "max_tokens": 5, "messages": [{"role": "user", "content": "hi"}]}).encode()
    anthropic_sse = "".join(f"event: {e['type']}\ndata: {json.dumps(e)}\n\n" for e in anthropic_events).encode()
    seeds = []
    for profile in (0, 8):
        seeds += [seed(profile + 0, gemini_req, json.dumps(dict(chunks[1], candidates=chunks[0]["candidates"] + chunks[1]["candidates"])).encode()),
                  seed(profile + 1, gemini_req, sse), seed(profile + 2, gemini_req, array),
                  seed(profile + 3, b'{"requests":[]}', b'{"embeddings":[{"values":[1]}]}'),
                  seed(profile + 4, anthropic_req, anthropic_sse),
                  seed(profile + 5, converse_req, converse), seed(profile + 5, converse_req, converse[:-3]),
                  seed(profile + 6, anthropic_req, b"".join(aws.chunk(e) for e in anthropic_events)),
                  seed(profile + 7, b'{"inputText":"x"}', b'{"embedding":[1]}')]
    return seeds


def claude_stream_seeds():
    seeds = []
    for _, data in capture("claude_stream_json_session.jsonl"):
        seeds.extend(line for line in data.split(b"\n") if line)
    return seeds


OPENAI_REQ = json.dumps({
    "model": "gpt-4o", "temperature": 0.5, "top_p": 1, "max_tokens": 100, "seed": 7, "n": 2, "stop": ["x"],
    "frequency_penalty": 0.1, "presence_penalty": 0.2, "stream": False,
    "messages": [{"role": "system", "content": "be brief"},
                 {"role": "user", "content": [{"type": "text", "text": "hi"},
                                              {"type": "image_url", "image_url": {"url": "data:image/png;base64,AA=="}}]},
                 {"role": "assistant", "content": None, "tool_calls": [
                     {"id": "c1", "type": "function", "function": {"name": "f", "arguments": "{\"a\":1}"}}]},
                 {"role": "tool", "tool_call_id": "c1", "content": "42"}],
}).encode()
OPENAI_RESP = json.dumps({
    "id": "chatcmpl-1", "model": "gpt-4o-2024", "object": "chat.completion",
    "choices": [{"index": 0, "finish_reason": "tool_calls", "message": {"role": "assistant", "content": "ok",
                 "tool_calls": [{"id": "c2", "type": "function", "function": {"name": "g", "arguments": "{bad"}}]}}],
    "usage": {"prompt_tokens": 10, "completion_tokens": 5, "prompt_tokens_details": {"cached_tokens": 2},
              "completion_tokens_details": {"reasoning_tokens": 1}},
}).encode()
ANTHROPIC_REQ = json.dumps({
    "model": "claude-sonnet-4-5", "max_tokens": 512, "temperature": 0.3, "top_k": 5,
    "system": [{"type": "text", "text": "sys"}], "stop_sequences": ["END"],
    "messages": [{"role": "user", "content": "hi"},
                 {"role": "assistant", "content": [{"type": "tool_use", "id": "t1", "name": "f", "input": {"q": 1}}]},
                 {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "t1", "content": "r"}]}],
}).encode()
ANTHROPIC_RESP = json.dumps({
    "id": "msg_1", "type": "message", "model": "claude-sonnet-4-5", "role": "assistant", "stop_reason": "end_turn",
    "content": [{"type": "thinking", "thinking": "hm"}, {"type": "text", "text": "hello"}],
    "usage": {"input_tokens": 3, "output_tokens": 4, "cache_read_input_tokens": 1,
              "cache_creation_input_tokens": 0},
}).encode()
EMBED_RESP = json.dumps({"object": "list", "model": "text-embedding-3-small", "data": [{"embedding": [0.1]}],
                         "usage": {"prompt_tokens": 3, "total_tokens": 3}}).encode()


def sse(*events):
    return b"".join((f"event: {e}\n".encode() if e else b"") + b"data: " + json.dumps(d).encode() + b"\n\n"
                    for e, d in events)


OPENAI_STREAM = sse(
    (None, {"id": "c", "model": "m", "choices": [{"index": 0, "delta": {"role": "assistant", "content": "he"}}]}),
    (None, {"id": "c", "model": "m", "choices": [{"index": 0, "delta": {"tool_calls": [
        {"index": 0, "id": "t", "function": {"name": "f", "arguments": "{\"a\""}}]}}]}),
    (None, {"id": "c", "model": "m", "choices": [{"index": 0, "delta": {"tool_calls": [
        {"index": 0, "function": {"arguments": ":1}"}}]}, "finish_reason": "stop"}]}),
    (None, {"id": "c", "model": "m", "choices": [], "usage": {"prompt_tokens": 1, "completion_tokens": 2}}),
) + b"data: [DONE]\n\n"
ANTHROPIC_STREAM = sse(
    ("message_start", {"type": "message_start", "message": {"id": "m", "model": "c", "usage": {"input_tokens": 2}}}),
    ("content_block_start", {"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}}),
    ("content_block_delta", {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "hi"}}),
    ("content_block_start", {"type": "content_block_start", "index": 1,
                             "content_block": {"type": "tool_use", "id": "t", "name": "f", "input": {}}}),
    ("content_block_delta", {"type": "content_block_delta", "index": 1,
                             "delta": {"type": "input_json_delta", "partial_json": "{\"q\":"}}),
    ("content_block_delta", {"type": "content_block_delta", "index": 1,
                             "delta": {"type": "input_json_delta", "partial_json": "2}"}}),
    ("message_delta", {"type": "message_delta", "delta": {"stop_reason": "tool_use"}, "usage": {"output_tokens": 9}}),
    ("message_stop", {"type": "message_stop"}),
)


def llm_seeds():
    # choice byte: endpoint index (low three bits) and limits profile (choice / 8).
    def seed(choice, req, resp):
        return bytes([choice]) + struct.pack("<H", len(req)) + req + resp

    seeds = []
    for choice in (0, 4, 8):
        seeds += [seed(choice, OPENAI_REQ, OPENAI_RESP), seed(choice, OPENAI_REQ, OPENAI_STREAM),
                  seed(choice, OPENAI_REQ, gzip.compress(OPENAI_RESP)), seed(choice, OPENAI_REQ, zlib.compress(OPENAI_STREAM))]
    for choice in (1, 5, 9):
        seeds += [seed(choice, ANTHROPIC_REQ, ANTHROPIC_RESP), seed(choice, ANTHROPIC_REQ, ANTHROPIC_STREAM),
                  seed(choice, ANTHROPIC_REQ, gzip.compress(ANTHROPIC_STREAM))]
    seeds += [seed(2, b'{"model":"e","input":"x"}', EMBED_RESP), seed(6, b"", EMBED_RESP), seed(3, b"{}", EMBED_RESP)]
    # The captured streamed call: its request and de-chunked response bodies.
    req = joined("openai_chat_stream.jsonl", True)
    resp = joined("openai_chat_stream.jsonl", False)
    req_body = req.split(b"\r\n\r\n", 1)[1]
    chunks, rest = [], resp.split(b"\r\n\r\n", 1)[1]
    while rest:
        size_line, rest = rest.split(b"\r\n", 1)
        n = int(size_line.split(b";")[0], 16)
        if n == 0:
            break
        chunks.append(rest[:n])
        rest = rest[n + 2:]
    seeds.append(seed(0, req_body, b"".join(chunks)))
    return seeds


PII_TEXTS = [
    "Mail jane.doe@example.com or call +1 (415) 555-0134 / 415.555.0134 today.",
    "Card 4111 1111 1111 1111, also 5500-0000-0000-0004 and 378282246310005; not 4111 1111 1111 1112.",
    "SSN 123-45-6789 and 078-05-1120, routing 021000021, IBAN GB82 WEST 1234 5698 7654 32 and DE89370400440532013000.",
    "hosts 192.168.1.1 and 2001:db8::1 and fe80::1%eth0, 999.1.1.1 is not one; 1.2.3.4.5",
    "keys sk-proj-abcdefghijklmnopqrstuvwx AKIAIOSFODNN7EXAMPLE ghp_0123456789abcdefghijklmnopqrstuvwxyz "
    "xoxb-123-456-abcdef Authorization: Bearer eyJhbGciOi.eyJzdWIi.sig",
    "-----BEGIN RSA PRIVATE KEY-----\nMIIBOgIBAAJBAK\n-----END RSA PRIVATE KEY-----\n",
    "ünïcödé ✉ jöhn@exämple.de 電話 +44 20 7946 0958 😀",
]


def pii_seeds():
    return [bytes([off]) + t.encode() for t in PII_TEXTS for off in (0, 0x80, 0x01)]


def codec_seeds():
    """Envelope protobuf bytes (zstd removed) and OTLP requests from the example session."""
    import walk
    import host_model as hm
    from korvel_sdk import _korvel_native as native

    with contextlib.redirect_stdout(io.StringIO()):
        request, response = walk.http1_exchange()
        sem = walk.llm_semantics(request, response)
        grpc_tx, tool_call, tool_result = walk.other_protocols()
        envelope = walk.build_envelope(request, response, sem, grpc_tx, tool_call, tool_result)
    small = hm.Envelope(spans=[hm.Span()], state_snapshots=[hm.StateSnapshot(
        tool_definitions=hm.ToolDefinitionSet(tools=[hm.ToolDefinition(description="d")]),
        input_refs=[hm.InputRef()] if hasattr(hm, "InputRef") else [])])
    snapshots = hm.Envelope(spans=[], state_snapshots=[hm.StateSnapshot(), hm.StateSnapshot(turn_index=3)])
    envelopes, otlp = [], []
    for env in (envelope, small, snapshots):
        raw = zstandard.ZstdDecompressor().decompressobj().decompress(native.codec.encode_envelope_py(env))
        envelopes += [bytes([m]) + raw for m in (0, 4, 20, 36)]
        body = native.codec.encode_otlp_traces(env)
        otlp += [struct.pack("<H", n) + body for n in (0, 700)]
    return envelopes, otlp


def main(corpus: pathlib.Path = CORPUS) -> None:
    write(corpus, "http1_fuzz", http1_seeds())
    write(corpus, "http2_fuzz", http2_seeds())
    write(corpus, "grpc_fuzz", grpc_seeds())
    write(corpus, "websocket_fuzz", ws_seeds())
    write(corpus, "json_rpc_fuzz", jsonrpc_seeds())
    write(corpus, "claude_stream_fuzz", claude_stream_seeds())
    write(corpus, "event_stream_fuzz", event_stream_seeds())
    write(corpus, "cloud_semantics_fuzz", cloud_semantics_seeds())
    write(corpus, "llm_semantics_fuzz", llm_seeds())
    write(corpus, "pii_fuzz", pii_seeds())
    envelopes, otlp = codec_seeds()
    write(corpus, "envelope_fuzz", envelopes)
    write(corpus, "otlp_fuzz", otlp)


if __name__ == "__main__":
    sys.path[:0] = [str(ROOT / "python"), str(ROOT / "examples")]
    main(pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else CORPUS)
