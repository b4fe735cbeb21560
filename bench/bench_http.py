"""HTTP/1 parsing against httptools and h11, HTTP/2 parsing against h2, on pipelined
exchanges with LLM-sized bodies, fed whole and in 1,460-byte (one TCP segment) pieces.

Every contender collects the same fields of each message: method and target (or status),
header fields, and the whole body."""
from __future__ import annotations

import json

import h11
import h2.config
import h2.connection
import h2.events
import h2.frame_buffer
import hpack
import httptools
from hyperframe.frame import DataFrame, HeadersFrame

from korvel_sdk._korvel_native.protocol import Http1Parser, Http2Parser
from runner import Case

SEGMENT = 1460
CALLS = 32


def chat_body(i: int, size: int) -> bytes:
    text = ("Summarise the following report in three bullet points. " * (size // 56 + 1))[:size]
    return json.dumps({"model": "gpt-4o", "stream": True, "temperature": 0.2,
                       "messages": [{"role": "system", "content": "You are terse."},
                                    {"role": "user", "content": f"{i}: {text}"}]}).encode()


def request_stream() -> bytes:
    out = []
    for i in range(CALLS):
        body = chat_body(i, 16 * 1024)
        out.append(
            b"POST /v1/chat/completions HTTP/1.1\r\nHost: api.openai.com\r\n"
            b"Accept-Encoding: gzip, deflate\r\nConnection: keep-alive\r\nAccept: application/json\r\n"
            b"Content-Type: application/json\r\nUser-Agent: OpenAI/Python 1.54.0\r\n"
            b"X-Stainless-Lang: python\r\nX-Stainless-Retry-Count: 0\r\n"
            b"Authorization: Bearer sk-proj-0123456789abcdef\r\n"
            b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
    return b"".join(out)


def response_stream(per_event: bool = False):
    """Streamed completions: chunked server-sent events, as LLM APIs answer. With `per_event`
    the pieces as a host's socket reads deliver them when the server flushes each event: the
    head, then one chunk per event (a list of reads instead of one byte string)."""
    out = []
    for i in range(CALLS):
        out.append(
            b"HTTP/1.1 200 OK\r\nDate: Sun, 13 Dec 2026 19:00:00 GMT\r\n"
            b"Content-Type: text/event-stream; charset=utf-8\r\nTransfer-Encoding: chunked\r\n"
            b"Connection: keep-alive\r\nopenai-model: gpt-4o-2024-08-06\r\nopenai-processing-ms: 181\r\n"
            b"x-request-id: req_%032d\r\nCF-RAY: 8f0e1d2c3b4a5968-AMS\r\n\r\n" % i)
        for k in range(60):
            event = (b'data: {"id":"chatcmpl-%d","object":"chat.completion.chunk","choices":[{"index":0,'
                     b'"delta":{"content":"token %d of the answer "}}]}\n\n' % (i, k))
            out.append(b"%x\r\n%s\r\n" % (len(event), event))
        out.append(b"0\r\n\r\n")
    return out if per_event else b"".join(out)


def keeps_last(fn):
    """Holds each round's records until the next round has built its own, as a host holds what it
    collected while it builds spans from it. Without this, the process heap shrinks back after
    every round and each contender mostly measures the kernel handing out fresh pages."""
    held = [None]

    def run():
        held[0] = fn()
    return run


def pieces(data: bytes, size: int) -> list[bytes]:
    return [data[i:i + size] for i in range(0, len(data), size)]


# ---- HTTP/1 contenders ----
# Each returns the same records: (method, target, status, [(name, value)], body), text as str
# (decoded as UTF-8 with replacement, names as sent) and the body as bytes.

def text(b: bytes) -> str:
    return b.decode("utf-8", "replace")


def ours_http1(chunks, is_request):
    def run():
        p = Http1Parser(is_request)
        got = []
        for c in chunks:
            for m in p.feed(c):
                got.append((m.method, m.path, m.status, m.headers, m.body))
        return got
    return run


class HttptoolsCollector:
    def __init__(self, is_request):
        self.is_request = is_request
        self.parser = (httptools.HttpRequestParser if is_request else httptools.HttpResponseParser)(self)
        self.messages = []

    def on_message_begin(self):
        self.url, self.headers, self.body = b"", [], []

    def on_url(self, url):
        self.url += url

    def on_header(self, name, value):
        self.headers.append((text(name), text(value)))

    def on_headers_complete(self):
        if self.is_request:
            self.head = (text(self.parser.get_method()), text(self.url), None)
        else:
            self.head = (None, None, self.parser.get_status_code())

    def on_body(self, body):
        self.body.append(body)

    def on_message_complete(self):
        self.messages.append(self.head + (self.headers, b"".join(self.body)))


def httptools_http1(chunks, is_request):
    def run():
        c = HttptoolsCollector(is_request)
        for chunk in chunks:
            c.parser.feed_data(chunk)
        return c.messages
    return run


def h11_http1(chunks, is_request):
    def run():
        conn = h11.Connection(h11.SERVER if is_request else h11.CLIENT)
        got = []
        head, body = None, []
        if not is_request:
            conn.send(h11.Request(method="POST", target="/", headers=[("Host", "x"), ("Content-Length", "0")]))
            conn.send(h11.EndOfMessage())
        for chunk in chunks:
            conn.receive_data(chunk)
            while True:
                ev = conn.next_event()
                if ev is h11.NEED_DATA:
                    break
                if isinstance(ev, h11.Request):
                    head = (text(ev.method), text(ev.target), None)
                elif isinstance(ev, h11.Response):
                    head = (None, None, ev.status_code)
                if isinstance(ev, (h11.Request, h11.Response)):
                    headers = [(text(n), text(v)) for n, v in ev.headers.raw_items()]
                    body = []
                elif isinstance(ev, h11.Data):
                    body.append(ev.data)
                elif isinstance(ev, h11.EndOfMessage):
                    got.append(head + (headers, b"".join(body)))
                    # h11 follows both sides of the connection: the other side must finish its
                    # message before the next cycle starts.
                    if is_request:
                        conn.send(h11.Response(status_code=200, headers=[("Content-Length", "0")]))
                        conn.send(h11.EndOfMessage())
                    conn.start_next_cycle()
                    if not is_request and len(got) < CALLS:
                        conn.send(h11.Request(method="POST", target="/", headers=[("Host", "x"), ("Content-Length", "0")]))
                        conn.send(h11.EndOfMessage())
        return got
    return run


# ---- HTTP/2 contenders ----

def h2_records() -> list[tuple[bool, bytes]]:
    client = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    server = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
    client.initiate_connection()
    server.initiate_connection()
    client.increment_flow_control_window(1 << 28)
    server.increment_flow_control_window(1 << 28)
    records = []

    def pump():
        moved = True
        while moved:
            moved = False
            for src, dst, from_client in ((client, server, True), (server, client, False)):
                data = src.data_to_send()
                if data:
                    records.append((from_client, data))
                    for ev in dst.receive_data(data):
                        if isinstance(ev, h2.events.DataReceived):
                            dst.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                    moved = True

    pump()
    sids = []
    for i in range(CALLS):
        sid = client.get_next_available_stream_id()
        sids.append(sid)
        client.send_headers(sid, [(":method", "POST"), (":scheme", "https"), (":authority", "api.openai.com"),
                                  (":path", "/v1/chat/completions"), ("content-type", "application/json"),
                                  ("authorization", "Bearer sk-proj-0123456789abcdef"),
                                  ("user-agent", "OpenAI/Python 1.54.0"), ("x-stainless-lang", "python")])
        body = chat_body(i, 16 * 1024)
        for k in range(0, len(body), 16384):
            client.send_data(sid, body[k:k + 16384], end_stream=k + 16384 >= len(body))
    pump()
    for i, sid in enumerate(sids):
        server.send_headers(sid, [(":status", "200"), ("content-type", "text/event-stream; charset=utf-8"),
                                  ("openai-model", "gpt-4o-2024-08-06"), ("x-request-id", f"req_{i:032d}")])
        for k in range(60):
            server.send_data(sid, b'data: {"id":"chatcmpl-%d","choices":[{"delta":{"content":"token %d"}}]}\n\n' % (i, k))
        server.send_data(sid, b"data: [DONE]\n\n", end_stream=True)
    pump()
    return records


def h2_interleaved_records(streams: int = 30, events: int = 40) -> list[tuple[bool, bytes]]:
    """`streams` concurrent streamed calls on one connection whose answers arrive interleaved:
    each server write carries one SSE event of one stream, round-robin over the streams, and
    each write is one read on the capturing side."""
    client = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    server = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
    records = []

    def move(src, dst, from_client):
        data = src.data_to_send()
        if data:
            records.append((from_client, data))
            for ev in dst.receive_data(data):
                if isinstance(ev, h2.events.DataReceived):
                    dst.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            back = dst.data_to_send()
            if back:
                records.append((not from_client, back))
                src.receive_data(back)

    client.initiate_connection()
    client.increment_flow_control_window(1 << 28)
    move(client, server, True)
    server.initiate_connection()
    move(server, client, False)
    sids = []
    for i in range(streams):
        sid = client.get_next_available_stream_id()
        sids.append(sid)
        client.send_headers(sid, [(":method", "POST"), (":scheme", "https"), (":authority", "api.anthropic.com"),
                                  (":path", "/v1/messages"), ("content-type", "application/json")])
        client.send_data(sid, chat_body(i, 1024), end_stream=True)
        move(client, server, True)
    for i, sid in enumerate(sids):
        server.send_headers(sid, [(":status", "200"), ("content-type", "text/event-stream"),
                                  ("request-id", f"req_{i:024d}")])
        move(server, client, False)
    for k in range(events):
        for i, sid in enumerate(sids):
            server.send_data(sid, b'event: content_block_delta\ndata: {"type":"content_block_delta","index":0,'
                                  b'"delta":{"type":"text_delta","text":"token %d of call %d"}}\n\n' % (k, i))
            move(server, client, False)
    for sid in sids:
        server.send_data(sid, b"event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n", end_stream=True)
        move(server, client, False)
    return records


def ours_http2(records):
    def run():
        p = Http2Parser()
        got = []
        for from_client, data in records:
            for t in p.feed(from_client, data)[1]:
                got.append((t.method, t.path, t.status, t.content_type, t.request_body, t.response_body))
        return got
    return run


def h2_http2(records):
    """h2's frame buffer and HPACK decoder, one per direction, gathering the same fields; the
    connection state machine is left out since it cannot follow a connection passively."""
    def run():
        frames = {True: h2.frame_buffer.FrameBuffer(server=True), False: h2.frame_buffer.FrameBuffer()}
        for fb in frames.values():
            fb.max_frame_size = (1 << 24) - 1
        decoders = {True: hpack.Decoder(), False: hpack.Decoder()}
        streams = {}
        got = []
        for from_client, data in records:
            fb = frames[from_client]
            fb.add_data(data)
            for f in fb:
                sid = f.stream_id
                if isinstance(f, HeadersFrame):
                    s = streams.setdefault(sid, {"req": [], "resp": []})
                    s.update(decoders[from_client].decode(f.data))
                elif isinstance(f, DataFrame):
                    streams.setdefault(sid, {"req": [], "resp": []})["req" if from_client else "resp"].append(f.data)
                else:
                    continue
                if "END_STREAM" in f.flags and not from_client:
                    s = streams.pop(sid)
                    got.append((s.get(":method"), s.get(":path"), int(s.get(":status", 0)), s.get("content-type"),
                                b"".join(s["req"]), b"".join(s["resp"])))
        return got
    return run


# ---- HPACK references to one large table entry ----
# A peer raises the header table to 64 KiB, stores one large header and then sends header blocks
# made of one-byte references to it, each block kept under the decoded-list bound. Whether the
# header is one the parser keeps (content-type, :path, grpc-message) or one it drops, the cost
# should follow the bytes on the wire, not the size of what they refer to.

def h2_frame(ftype: int, flags: int, sid: int, payload: bytes) -> bytes:
    return len(payload).to_bytes(3, "big") + bytes([ftype, flags]) + sid.to_bytes(4, "big") + payload


def reference_records(name: str, size: int, wire_bytes: int = 88_000) -> list[tuple[bool, bytes]]:
    # SETTINGS from the server lets the client's encoder use a 64 KiB table.
    records = [(False, h2_frame(4, 0, 0, (1).to_bytes(2, "big") + (65536).to_bytes(4, "big")))]
    encoder = hpack.Encoder()
    encoder.header_table_size = 65536
    first = encoder.encode([(":method", "POST"), (":path", "/"), (name, "v" * size)], huffman=False)
    stored = encoder.header_table.search(name.encode(), b"v" * size)[0]
    records.append((True, PREFACE + h2_frame(1, 0x5, 1, first)))
    # As many as the decoded-list bound lets through (1 MiB, counted as HPACK counts an entry).
    refs = (1 << 20) // (len(name) + size + 32)
    block = bytes([0x80 | stored]) * refs
    sid, sent = 3, 0
    while sent < wire_bytes:
        frame = h2_frame(1, 0x5, sid, block)
        records.append((True, frame))
        sent += len(frame)
        sid += 2
    return records


def ours_reference_blocks(records):
    def run():
        p = Http2Parser()
        ended = []
        for from_client, data in records:
            ended += p.feed(from_client, data)[0]
        return ended, p
    return run


def hpack_reference_blocks(records):
    """hpack's decoder over the same header blocks, keeping the last value of each name."""
    def run():
        decoder = hpack.Decoder()
        decoder.max_allowed_table_size = 65536
        decoder.max_header_list_size = 1 << 20
        ended = []
        for from_client, data in records:
            if data.startswith(PREFACE):
                data = data[len(PREFACE):]
            if data[3] != 1:
                continue
            dict(decoder.decode(data[9:], raw=True))
            ended.append(int.from_bytes(data[5:9], "big"))
        return ended
    return run


PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


# ---- HTTP/2, one large download ----

BIG_FRAME = (1 << 24) - 1  # the largest frame size a peer may allow
BIG_FRAMES = 64            # about 1 GiB in all
READ = 1 << 20             # bytes per socket read on the capturing side


def big_download_reads():
    """A client fetching one ~1 GiB object over a connection that allows the largest frame size:
    64 DATA frames of 16 MiB - 1, read 1 MiB at a time. Every frame is the same, so its reads
    are made once and fed again; the final DATA frame is empty and ends the stream."""
    from hyperframe.frame import SettingsFrame
    client_preface = (b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
                      + SettingsFrame(0, settings={SettingsFrame.MAX_FRAME_SIZE: BIG_FRAME}).serialize())
    encoder = hpack.Encoder()
    request = HeadersFrame(1, encoder.encode([(":method", "GET"), (":scheme", "https"), (":authority", "files.example"),
                                              (":path", "/v1/files/file-abc/content")]), flags=["END_HEADERS", "END_STREAM"])
    server_encoder = hpack.Encoder()
    response = HeadersFrame(1, server_encoder.encode([(":status", "200"), ("content-type", "application/octet-stream")]),
                            flags=["END_HEADERS"]).serialize()
    frame = DataFrame(1, bytes(range(256)) * (BIG_FRAME // 256) + bytes(BIG_FRAME % 256)).serialize()
    frame_reads = [frame[i:i + READ] for i in range(0, len(frame), READ)]
    last = DataFrame(1, b"", flags=["END_STREAM"]).serialize()
    client = [client_preface + request.serialize()]
    server = [response] + frame_reads * BIG_FRAMES + [last]
    return client, server, BIG_FRAME * BIG_FRAMES


def ours_big(client_reads, server_reads):
    def run():
        p = Http2Parser()
        got = []
        for data in client_reads:
            p.feed(True, data)
        for data in server_reads:
            for t in p.feed(False, data)[1]:
                got.append((t.status, t.content_type, len(t.response_body), t.truncated))
        return got
    return run


def h2_big(client_reads, server_reads, cap):
    """h2's frame buffer and HPACK decoder, keeping the body up to the same cap as ours."""
    def run():
        fb_client, fb_server = h2.frame_buffer.FrameBuffer(server=True), h2.frame_buffer.FrameBuffer()
        fb_client.max_frame_size = fb_server.max_frame_size = BIG_FRAME
        dec_client, dec_server = hpack.Decoder(), hpack.Decoder()
        for data in client_reads:
            fb_client.add_data(data)
            for f in fb_client:
                if isinstance(f, HeadersFrame):
                    dec_client.decode(f.data)
        headers, body, truncated, got = {}, [], False, []
        kept = 0
        for data in server_reads:
            fb_server.add_data(data)
            for f in fb_server:
                if isinstance(f, HeadersFrame):
                    headers = dict(dec_server.decode(f.data))
                elif isinstance(f, DataFrame):
                    room = cap - kept
                    if len(f.data) > room:
                        truncated = True
                    if room > 0:
                        piece = f.data[:room]
                        body.append(piece)
                        kept += len(piece)
                    if "END_STREAM" in f.flags:
                        got.append((int(headers[":status"]), headers.get("content-type"), len(b"".join(body)),
                                    truncated))
        return got
    return run


def byte_per_feed(size: int = 16 * 1024) -> list[bytes]:
    """One response whose head comes in one read and whose body then comes one byte per read:
    each feed call has almost nothing to do, so the time per call is its fixed cost."""
    body = chat_body(0, size)[:size]
    head = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body))
    return [head] + [body[i:i + 1] for i in range(len(body))]


def contest(capability, label, ours, peer, peer_name, nbytes, target, calls=CALLS, feeds=0):
    # Both sides must gather the very same records, or the comparison means nothing.
    mine, theirs = ours(), peer()
    assert len(mine) == calls and mine == theirs, f"{label}: {peer_name} gathers different records"
    ours, peer = keeps_last(ours), keeps_last(peer)
    # A few rounds each first, so that neither side pays for growing the process heap.
    for _ in range(5):
        ours()
        peer()
    return Case(capability, label, ours, peer, peer_name, nbytes, target, feeds=feeds)


def cases():
    # Every input is built before the first measurement, so that all cases run on a process heap
    # in the same, settled state.
    requests, responses, records = request_stream(), response_stream(), h2_records()
    per_event = response_stream(per_event=True)
    interleaved = h2_interleaved_records()
    for name, data, is_request in (("32 pipelined chat requests, 16 KiB JSON bodies", requests, True),
                                   ("32 streamed chat responses, chunked SSE, 60 events", responses, False)):
        for how, chunks in (("whole", [data]), ("1460-byte pieces", pieces(data, SEGMENT))):
            label = f"{name}, {how}"
            ours = ours_http1(chunks, is_request)
            yield contest("HTTP/1 parse", label, ours, httptools_http1(chunks, is_request), "httptools", len(data), 2.0)
            yield contest("HTTP/1 parse", label, ours, h11_http1(chunks, is_request), "h11", len(data), 20.0)
    label = f"32 streamed chat responses, one feed per SSE event ({len(per_event)} feeds)"
    yield contest("HTTP/1 parse", label, ours_http1(per_event, False), httptools_http1(per_event, False), "httptools",
                  len(responses), None, feeds=len(per_event))
    single = byte_per_feed()
    yield contest("HTTP/1 parse", f"one response, 16 KiB body one byte per feed ({len(single)} feeds)",
                  ours_http1(single, False), httptools_http1(single, False), "httptools",
                  sum(map(len, single)), None, calls=1, feeds=len(single))
    total = sum(len(d) for _, d in records)
    segmented = [(c, piece) for c, d in records for piece in pieces(d, SEGMENT)]
    for how, recs in (("whole", records), ("1460-byte pieces", segmented)):
        yield contest("HTTP/2 parse", f"32 chat calls, 16 KiB requests, SSE responses, {how}",
                      ours_http2(recs), h2_http2(recs), "h2", total, 20.0)
    for name, size, kept in (("x-filler", 60000, "dropped"), ("content-type", 60000, "kept"),
                             ("x-filler", 4000, "dropped"), (":path", 4000, "kept"),
                             ("grpc-message", 4000, "kept")):
        recs = reference_records(name, size)
        ours, peer = ours_reference_blocks(recs), hpack_reference_blocks(recs)
        assert ours()[0] == peer()
        # The parser, with the streams it holds, lives until the next round has built its own.
        yield Case("HTTP/2 parse", f"one-byte references to a {size}-byte {name} ({kept}), 88 KB",
                   keeps_last(ours), keeps_last(peer), "hpack", sum(len(d) for _, d in recs))
    total = sum(len(d) for _, d in interleaved)
    yield contest("HTTP/2 parse", f"30 interleaved streamed calls, one read per event ({len(interleaved)} reads)",
                  ours_http2(interleaved), h2_http2(interleaved), "h2", total, None, calls=30)
    client, server, size = big_download_reads()
    from korvel_sdk._korvel_native import limits_defaults
    cap = limits_defaults()["max_opaque_body_bytes"]
    yield contest("HTTP/2 parse", f"one {size >> 20} MiB download in 16 MiB DATA frames, 1 MiB reads",
                  ours_big(client, server), h2_big(client, server, cap), "h2", size, None, calls=1)
