"""HTTP/2 connection parsing: traffic from h2 (Huffman-coded headers, dynamic-table reuse,
trailers), hand-built frames for the edge cases, the stream and header-block bounds, split
invariance and hostile input."""
import inspect
import json
import random
import struct
import subprocess
import sys
import textwrap
import time

import h2.config
import h2.connection
import h2.events
import h2.settings
import hpack
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from korvel_sdk._korvel_native import Limits
from korvel_sdk._korvel_native.protocol import Http2Parser, Http2Transaction

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
END_STREAM, END_HEADERS, PADDED, PRIORITY = 0x1, 0x4, 0x8, 0x20


def tx_fields(t):
    return (t.stream_id, t.method, t.path, t.status, t.request_body, t.response_body, t.truncated,
            t.content_type, t.grpc_status, t.grpc_message)


def run(parser, records):
    """Feeds (from_client, bytes) records in order; returns all ended ids and transactions."""
    ended, done = [], []
    for from_client, data in records:
        e, t = parser.feed(from_client, data)
        ended += e
        done += t
    return ended, [tx_fields(t) for t in done]


# ---- traffic made by h2 ----

def h2_conversation(calls, client_settings=None, window=1 << 24):
    """Runs calls through an h2 client and server in memory; returns the wire records in order.

    Each call: (request headers, request body, response headers, response body, trailers)."""
    client = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    server = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
    client.initiate_connection()
    if client_settings:
        client.update_settings(client_settings)
    server.initiate_connection()
    client.increment_flow_control_window(window)
    server.increment_flow_control_window(window)
    records = []

    def pump():
        moved = True
        while moved:
            moved = False
            up = client.data_to_send()
            if up:
                records.append((True, up))
                for ev in server.receive_data(up):
                    if isinstance(ev, h2.events.DataReceived):
                        server.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                moved = True
            down = server.data_to_send()
            if down:
                records.append((False, down))
                for ev in client.receive_data(down):
                    if isinstance(ev, h2.events.DataReceived):
                        client.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                moved = True

    pump()
    for req_headers, req_body, resp_headers, resp_body, trailers in calls:
        sid = client.get_next_available_stream_id()
        client.send_headers(sid, req_headers, end_stream=not req_body)
        if req_body:
            for i in range(0, len(req_body), 16384):
                client.send_data(sid, req_body[i:i + 16384], end_stream=i + 16384 >= len(req_body))
        pump()
        server.send_headers(sid, resp_headers, end_stream=not resp_body and not trailers)
        if resp_body:
            for i in range(0, len(resp_body), 16384):
                last = i + 16384 >= len(resp_body)
                server.send_data(sid, resp_body[i:i + 16384], end_stream=last and not trailers)
        if trailers:
            server.send_headers(sid, trailers, end_stream=True)
        pump()
    return records


def chat_call(i, body_size=2000):
    req = [(":method", "POST"), (":scheme", "https"), (":authority", "api.openai.com"),
           (":path", f"/v1/chat/completions?n={i}"), ("content-type", "application/json"),
           ("authorization", "Bearer sk-test"), ("user-agent", "agent/1.0")]
    body = (b'{"model":"gpt-4o","messages":[{"role":"user","content":"' + b"x" * body_size + b'"}]}')
    resp = [(":status", "200"), ("content-type", "application/json"), ("x-request-id", f"req-{i}")]
    return req, body, resp, b'{"id":"chatcmpl-%d"}' % i, None


def grpc_call(i):
    req = [(":method", "POST"), (":scheme", "http"), (":authority", "svc"),
           (":path", "/pkg.Svc/Method"), ("content-type", "application/grpc"), ("te", "trailers")]
    msg = b"\x00" + struct.pack(">I", 3) + b"abc"
    resp = [(":status", "200"), ("content-type", "application/grpc+proto")]
    trailers = [("grpc-status", str(i % 17)), ("grpc-message", f"m\u00e9ssage {i}")]
    return req, msg, resp, msg * 2, trailers


def expected_chat(sid, i, body_size=2000):
    req, body, resp, resp_body, _ = chat_call(i, body_size)
    return (sid, "POST", dict(req)[":path"], 200, body, resp_body, False, "application/json", None, None)


def test_h2_many_requests_reusing_the_dynamic_table():
    calls = [chat_call(i) for i in range(40)]
    records = h2_conversation(calls)
    ended, txs = run(Http2Parser(), records)
    ids = [1 + 2 * i for i in range(40)]
    assert ended == ids
    assert txs == [expected_chat(sid, i) for i, sid in enumerate(ids)]
    # The later header blocks are much smaller than the first: they index the dynamic table.
    assert sum(len(d) for c, d in records if c) < 40 * 2200


def test_h2_grpc_trailers_give_status_and_message():
    records = h2_conversation([grpc_call(i) for i in range(20)])
    _, txs = run(Http2Parser(), records)
    assert [(t[8], t[9]) for t in txs] == [(i % 17, f"m\u00e9ssage {i}") for i in range(20)]
    assert {t[7] for t in txs} == {"application/grpc+proto"}
    assert all(t[5] == (b"\x00" + struct.pack(">I", 3) + b"abc") * 2 for t in txs)


def test_h2_large_bodies_in_tcp_sized_pieces():
    calls = [chat_call(i, body_size=60000) for i in range(5)]
    records = h2_conversation(calls)
    whole = run(Http2Parser(), records)
    pieces = [(c, d[i:i + 1460]) for c, d in records for i in range(0, len(d), 1460)]
    assert run(Http2Parser(), pieces) == whole
    assert whole[1] == [expected_chat(1 + 2 * i, i, 60000) for i in range(5)]


def test_h2_larger_announced_header_table_is_followed():
    # The client allows a 64 KiB table; h2's server encoder then grows its table past 4096
    # octets. Decoding must stay in step instead of giving up on the connection.
    calls = []
    for i in range(12):
        req, body, resp, rbody, _ = chat_call(i)
        resp = resp + [(f"x-long-{i}", "v" * 900)]
        calls.append((req, body, resp, rbody, None))
    calls += [chat_call(i) for i in range(12, 14)]
    records = h2_conversation(calls, client_settings={h2.settings.SettingCodes.HEADER_TABLE_SIZE: 65536})
    _, txs = run(Http2Parser(), records)
    assert [t[0] for t in txs] == [1 + 2 * i for i in range(14)]
    assert all(t[3] == 200 for t in txs)


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.data())
def test_any_split_gives_same_records(data):
    records = SPLIT_RECORDS
    pieces = []
    for c, d in records:
        cuts = sorted(set(data.draw(st.lists(st.integers(0, len(d)), max_size=6))))
        bounds = [0] + cuts + [len(d)]
        pieces += [(c, d[a:b]) for a, b in zip(bounds, bounds[1:])]
    assert run(Http2Parser(), pieces) == SPLIT_EXPECTED


SPLIT_RECORDS = h2_conversation([chat_call(0), grpc_call(1), chat_call(2, 20000), grpc_call(3)])
SPLIT_EXPECTED = run(Http2Parser(), SPLIT_RECORDS)


# ---- hand-built frames ----

def frame(ftype, flags, sid, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", sid) + payload


def headers_frame(sid, block, flags=END_HEADERS):
    return frame(1, flags, sid, block)


def data_frame(sid, payload, flags=0):
    return frame(0, flags, sid, payload)


SETTINGS = frame(4, 0, 0)


class Wire:
    """HPACK encoders for both directions, so hand-built header blocks stay in step."""

    def __init__(self):
        self.client = hpack.Encoder()
        self.server = hpack.Encoder()

    def req(self, path="/x", method="POST", extra=()):
        return self.client.encode([(":method", method), (":path", path), (":scheme", "https"),
                                   (":authority", "h")] + list(extra))

    def resp(self, status="200", extra=()):
        return self.server.encode([(":status", status)] + list(extra))


def test_preface_split_and_absent():
    p = Http2Parser()
    w = Wire()
    assert p.feed(True, PREFACE[:10]) == ([], [])
    assert p.feed(True, PREFACE[10:] + headers_frame(1, w.req(), END_HEADERS | END_STREAM)) == ([1], [])
    q = Http2Parser()
    w = Wire()
    assert q.feed(True, SETTINGS + headers_frame(3, w.req(), END_HEADERS | END_STREAM)) == ([3], [])


def test_get_then_response():
    p, w = Http2Parser(), Wire()
    assert p.feed(True, PREFACE + SETTINGS + headers_frame(1, w.req("/g", "GET"), END_HEADERS | END_STREAM)) == ([1], [])
    ended, (t,) = p.feed(False, SETTINGS + headers_frame(1, w.resp()) + data_frame(1, b"hello", END_STREAM))
    assert ended == [] and tx_fields(t) == (1, "GET", "/g", 200, b"", b"hello", False, None, None, None)


def test_header_block_over_continuations_applied_once_with_headers_end_stream():
    p, w = Http2Parser(), Wire()
    p.feed(True, PREFACE + headers_frame(1, w.req("/c", "GET"), END_HEADERS | END_STREAM))
    block = w.resp("201", [("content-type", "text/plain"), ("grpc-message", "x" * 50)])
    a, b, c = block[:5], block[5:20], block[20:]
    out = p.feed(False, headers_frame(1, a, END_STREAM) + frame(9, 0, 1, b))
    assert out == ([], [])
    ended, (t,) = p.feed(False, frame(9, END_HEADERS, 1, c))
    assert (t.status, t.content_type, t.grpc_message) == (201, "text/plain", "x" * 50)


def test_continuation_without_pending_block_latches_keeping_earlier_results():
    p, w = Http2Parser(), Wire()
    p.feed(True, PREFACE + headers_frame(1, w.req(), END_HEADERS | END_STREAM))
    ended, txs = p.feed(False, headers_frame(1, w.resp(), END_HEADERS | END_STREAM) + frame(9, END_HEADERS, 3, b"\x82"))
    assert [t.stream_id for t in txs] == [1]
    assert p.feed(True, headers_frame(5, w.req(), END_HEADERS | END_STREAM)) == ([], [])
    assert p.feed(False, b"") == ([], [])


@pytest.mark.parametrize("bad", [
    headers_frame(1, b"", END_HEADERS | PADDED),  # padded with no pad length byte
    headers_frame(1, b"\x00\x00\x00", END_HEADERS | PRIORITY),  # priority needs 5 bytes
    headers_frame(1, b"\x05\x82", END_HEADERS | PADDED),  # pad longer than the rest
    headers_frame(1, b"\xff\xff\xff"),  # undecodable block
    frame(5, 0, 1, b"\x00\x00\x00\x02\x82"),  # PUSH_PROMISE without END_HEADERS
    frame(5, END_HEADERS, 1, b"\x00\x00\x02"),  # PUSH_PROMISE too short
    frame(5, END_HEADERS | PADDED, 1, b"\x03\x00\x00\x00\x02"),  # pad beyond promised id
])
def test_malformed_header_frames_latch(bad):
    p, w = Http2Parser(), Wire()
    p.feed(True, PREFACE + headers_frame(1, w.req(), END_HEADERS | END_STREAM))
    assert p.feed(False, bad + headers_frame(1, w.resp(), END_HEADERS | END_STREAM)) == ([], [])
    assert p.feed(False, headers_frame(1, w.resp(), END_HEADERS | END_STREAM)) == ([], [])


def test_push_promise_keeps_server_table_in_step():
    p, w = Http2Parser(), Wire()
    p.feed(True, PREFACE + headers_frame(1, w.req(), END_HEADERS | END_STREAM))
    promised = w.server.encode([(":method", "GET"), (":path", "/pushed"), ("x-push", "y" * 40)])
    out = p.feed(False, frame(5, END_HEADERS | PADDED, 1, b"\x02" + struct.pack(">I", 2) + promised + b"\x00\x00"))
    assert out == ([], [])
    _, (t,) = p.feed(False, headers_frame(1, w.server.encode([(":status", "200"), ("x-push", "y" * 40)]),
                                         END_HEADERS | END_STREAM))
    assert t.status == 200 and t.path == "/x"


def test_padded_data_rules():
    p, w = Http2Parser(), Wire()
    p.feed(True, PREFACE + headers_frame(1, w.req()))
    p.feed(True, data_frame(1, b"\x02abc\x00\x00", PADDED) + data_frame(1, b"\x04abc", PADDED | END_STREAM)
           + data_frame(1, b"", PADDED | END_STREAM))
    # the second and third frames are malformed and skipped with their END_STREAM
    assert p.feed(True, data_frame(1, b"d", END_STREAM)) == ([1], [])
    _, (t,) = p.feed(False, headers_frame(1, w.resp(), END_HEADERS | END_STREAM))
    assert t.request_body == b"abcd"


def data_frame_records():
    """DATA frames of every shape, from both sides: padded ones (h2 pads its frames when asked),
    malformed padding (skipped whole with its END_STREAM), empty ones, bodies over the
    octet-stream cap, and a content type that arrives after the first DATA frame of a stream."""
    client = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    server = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
    records = []

    def move(src, dst, from_client):
        data = src.data_to_send()
        if data:
            records.append((from_client, data))
            dst.receive_data(data)

    client.initiate_connection()
    server.initiate_connection()
    server.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 1 << 24})
    server.increment_flow_control_window(1 << 24)
    move(client, server, True)
    move(server, client, False)
    move(client, server, True)
    client.send_headers(1, [(":method", "POST"), (":path", "/up"), (":scheme", "https"), (":authority", "h"),
                            ("content-type", "application/octet-stream")])
    body = random.Random(3).randbytes(300000)
    for i in range(0, len(body), 16000):
        client.send_data(1, body[i:i + 16000], pad_length=(i // 16000) * 13 % 256)
    client.end_stream(1)
    move(client, server, True)
    server.send_headers(1, [(":status", "200"), ("content-type", "text/event-stream")])
    server.send_data(1, b"data: one\n\n", pad_length=9)
    server.send_data(1, b"", pad_length=0)
    server.send_data(1, b"data: two\n\n", pad_length=255 - 12, end_stream=True)
    move(server, client, False)
    hand = [
        data_frame(3, b"early"),  # before its header block: the default cap applies at first
        headers_frame(3, hpack.Encoder().encode([(":method", "PUT"), (":path", "/img"), ("content-type", "image/png")])),
        data_frame(3, b"\x02abc\x00\x00", PADDED),
        data_frame(3, b"\x04abc", PADDED | END_STREAM),  # pad longer than the rest
        data_frame(3, b"", PADDED | END_STREAM),  # no room for the pad length
        data_frame(3, b"p" * 300000),
        data_frame(3, b"", END_STREAM),
    ]
    return records, hand


def test_data_frames_in_any_split_give_the_same_records():
    records, hand = data_frame_records()
    rng = random.Random(11)
    whole = run(Http2Parser(), records)
    assert len(whole[1]) == 1
    (t,) = whole[1]
    assert t[4] == random.Random(3).randbytes(300000)[:262144] and t[6] is True  # the octet-stream cap
    assert t[5] == b"data: one\n\ndata: two\n\n"
    # The hand-built stream needs its own parser: its header block uses a fresh encoder.
    p = Http2Parser()
    p.feed(True, PREFACE)
    hand_whole = run(p, [(True, f) for f in hand])
    assert hand_whole[0] == [3]
    for _ in range(12):
        step = rng.choice([1, 2, 7, 9, 10, 11, 1000, 16393, 65536])
        pieces = [(c, d[i:i + step]) for c, d in records for i in range(0, len(d), step)]
        assert run(Http2Parser(), pieces) == whole, step
        joined = b"".join(hand)
        cuts = sorted(rng.sample(range(1, len(joined)), 40))
        p = Http2Parser()
        p.feed(True, PREFACE)
        parts = [joined[a:b] for a, b in zip([0] + cuts, cuts + [len(joined)])]
        assert run(p, [(True, part) for part in parts]) == hand_whole
    p = Http2Parser()
    p.feed(True, PREFACE)
    for f in hand:
        p.feed(True, f)
    _, (t,) = p.feed(False, headers_frame(3, hpack.Encoder().encode([(":status", "201")]), END_HEADERS | END_STREAM))
    # The image cap counts from the start of the body, "early" included.
    assert t.request_body == (b"earlyabc" + b"p" * 300000)[:262144] and t.truncated


@pytest.mark.parametrize("ctype, size, kept, truncated", [
    ("application/octet-stream", 300000, 262144, True),
    ("application/json", 300000, 300000, False),
    ("application/x-ndjson", 300000, 300000, False),
    (None, 300000, 300000, False),
])
def test_request_body_caps(ctype, size, kept, truncated):
    p, w = Http2Parser(), Wire()
    extra = [("content-type", ctype)] if ctype else []
    body = bytes(random.Random(1).randbytes(size))
    frames = b"".join(data_frame(1, body[i:i + 16384]) for i in range(0, size, 16384))
    p.feed(True, PREFACE + headers_frame(1, w.req(extra=extra)) + frames + data_frame(1, b"", END_STREAM))
    _, (t,) = p.feed(False, headers_frame(1, w.resp(), END_HEADERS | END_STREAM))
    assert t.request_body == body[:kept] and t.truncated is truncated
    assert t.content_type == ctype


def test_response_cap_uses_response_content_type():
    p, w = Http2Parser(Limits(max_body_bytes=10, max_opaque_body_bytes=4)), Wire()
    p.feed(True, PREFACE + headers_frame(1, w.req(extra=[("content-type", "image/png")]), END_HEADERS | END_STREAM))
    _, (t,) = p.feed(False, headers_frame(1, w.resp(extra=[("content-type", "text/plain")]))
                     + data_frame(1, b"0123456789abc", END_STREAM))
    assert (t.response_body, t.truncated, t.content_type) == (b"0123456789", True, "text/plain")


@pytest.mark.parametrize("status, grpc_status, want_status, want_grpc", [
    ("99999", "-1", 0, -1),
    ("abc", " 14 ", 0, 14),
    ("+204", "2147483648", 204, None),
    (" 200 ", "x", 200, None),
])
def test_status_parsing(status, grpc_status, want_status, want_grpc):
    p, w = Http2Parser(), Wire()
    p.feed(True, PREFACE + headers_frame(1, w.req(), END_HEADERS | END_STREAM))
    _, (t,) = p.feed(False, headers_frame(1, w.resp(status, [("grpc-status", grpc_status)]), END_HEADERS | END_STREAM))
    assert (t.status, t.grpc_status) == (want_status, want_grpc)


def test_header_values_decoded_lossily():
    p, w = Http2Parser(), Wire()
    block = w.client.encode([(b":method", b"P\xffST"), (b":path", b"/\xc3\xa9\xc3")])
    p.feed(True, PREFACE + headers_frame(1, block, END_HEADERS | END_STREAM))
    _, (t,) = p.feed(False, headers_frame(1, w.resp(), END_HEADERS | END_STREAM))
    assert (t.method, t.path) == ("P\ufffdST", "/\u00e9\ufffd")


def test_rst_stream_drops_stream_and_later_data_starts_fresh():
    p, w = Http2Parser(), Wire()
    p.feed(True, PREFACE + headers_frame(1, w.req("/r")) + data_frame(1, b"lost"))
    p.feed(False, frame(3, 0, 1, b"\x00\x00\x00\x08"))
    p.feed(True, data_frame(1, b"new", END_STREAM))
    _, (t,) = p.feed(False, data_frame(1, b"", END_STREAM))
    assert (t.path, t.request_body, t.method) == ("", b"new", "")


def test_client_end_after_server_end_creates_fresh_entry():
    p, w = Http2Parser(), Wire()
    p.feed(True, PREFACE + headers_frame(1, w.req()))
    _, (t,) = p.feed(False, headers_frame(1, w.resp(), END_HEADERS | END_STREAM))
    assert p.feed(True, data_frame(1, b"", END_STREAM)) == ([1], [])
    assert p.feed(True, data_frame(1, b"", END_STREAM)) == ([], [])


# ---- bounds on streams and pending header blocks ----

def open_streams(p, w, ids):
    for sid in ids:
        p.feed(True, headers_frame(sid, w.req(f"/{sid}")) + data_frame(sid, b"body"))


def finish(p, w, ids):
    done = []
    for sid in ids:
        done += p.feed(False, headers_frame(sid, w.resp(), END_HEADERS | END_STREAM))[1]
    return done


def test_stream_table_bound_on_header_blocks():
    p, w = Http2Parser(Limits(max_streams=2)), Wire()
    p.feed(True, PREFACE)
    open_streams(p, w, [1, 3, 5, 7])
    # Answered newest first, so that no answer to a dropped stream creates an entry itself.
    done = finish(p, w, [7, 5, 3, 1])
    # One of the three open streams was dropped when the fourth arrived.
    assert sorted(t.path for t in done if t.request_body) == ["/3", "/5", "/7"]


def test_stream_table_bound_on_data_frames():
    p, w = Http2Parser(Limits(max_streams=2)), Wire()
    p.feed(True, PREFACE)
    for sid in range(1, 2001, 2):
        p.feed(True, data_frame(sid, b"x" * 100))
    done = p.feed(False, b"".join(data_frame(sid, b"", END_STREAM) for sid in range(1999, 0, -2)))[1]
    assert len(done) == 1000
    assert sum(1 for t in done if t.request_body) == 3


def test_stream_table_bound_on_client_stream_ends():
    p = Http2Parser(Limits(max_streams=3))
    ids = list(range(1, 41, 2))
    ended, _ = p.feed(True, PREFACE + b"".join(data_frame(s, b"q", END_STREAM) for s in ids))
    assert ended == ids
    done = p.feed(False, b"".join(data_frame(s, b"", END_STREAM) for s in reversed(ids)))[1]
    assert sum(1 for t in done if t.request_body) == 4


def table_model(ops, max_streams):
    """What a table that gives up its lowest stream id when full answers for `ops`: ("open",
    sid) is a request head and one body byte; ("answer", sid) the server's response, which ends
    the stream (making an entry first if it has none)."""
    table, done = {}, []

    def stream(sid):
        if sid not in table:
            if len(table) > max_streams:
                del table[min(table)]
            table[sid] = ["", b""]
        return table[sid]

    for op, sid in ops:
        s = stream(sid)
        if op == "open":
            s[0], s[1] = f"/{sid}", s[1] + b"b"
        else:
            del table[sid]
            done.append((sid, s[0], s[1]))
    return done


@settings(max_examples=150, deadline=None)
@given(st.integers(1, 4), st.lists(st.tuples(st.sampled_from(["open", "open", "answer"]),
                                             st.integers(0, 40).map(lambda k: 2 * k + 1)), max_size=120))
def test_full_stream_table_gives_up_its_lowest_id(max_streams, ops):
    # Ids opened in any order: the stream dropped is always the lowest id, not the oldest entry
    # nor whichever a hash table happens to list first.
    p, w = Http2Parser(Limits(max_streams=max_streams)), Wire()
    p.feed(True, PREFACE)
    done = []
    for op, sid in ops:
        if op == "open":
            p.feed(True, headers_frame(sid, w.req(f"/{sid}")) + data_frame(sid, b"b"))
        else:
            done += p.feed(False, headers_frame(sid, w.resp(), END_HEADERS | END_STREAM))[1]
    assert [(t.stream_id, t.path, t.request_body) for t in done] == table_model(ops, max_streams)


def test_stream_flood_through_a_small_table():
    # Thousands of streams through a small table, in batches of one feed each, shuffled within
    # a batch and answered now and then: every drop is still the lowest id of the table.
    p, w = Http2Parser(Limits(max_streams=8)), Wire()
    p.feed(True, PREFACE)
    rng, ops, done = random.Random(7), [], []
    for batch in range(300):
        chunk = [2 * (batch * 10 + k) + 1 for k in range(10)]
        rng.shuffle(chunk)
        ops += [("open", sid) for sid in chunk]
        p.feed(True, b"".join(headers_frame(sid, w.req(f"/{sid}")) + data_frame(sid, b"b") for sid in chunk))
        if batch % 7 == 0:
            answered = rng.sample(chunk, 3)
            ops += [("answer", sid) for sid in answered]
            done += p.feed(False, b"".join(headers_frame(sid, w.resp(), END_HEADERS | END_STREAM)
                                           for sid in answered))[1]
    last = [2 * k + 1 for k in range(2999, 2980, -1)]
    ops += [("answer", sid) for sid in last]
    done += p.feed(False, b"".join(headers_frame(sid, w.resp(), END_HEADERS | END_STREAM) for sid in last))[1]
    assert [(t.stream_id, t.path, t.request_body) for t in done] == table_model(ops, 8)


def test_pending_header_bytes_bounded():
    p, w = Http2Parser(Limits(max_stream_buffer_bytes=1000)), Wire()
    p.feed(True, PREFACE + headers_frame(1, w.req(), END_HEADERS | END_STREAM))
    assert p.feed(True, headers_frame(3, b"\x82" * 600, 0)) == ([], [])
    # Another stream's open block pushes the total past the bound: the connection is given up.
    p.feed(True, headers_frame(5, b"\x82" * 600, 0))
    assert p.feed(False, headers_frame(1, w.resp(), END_HEADERS | END_STREAM)) == ([], [])


def test_pending_header_bytes_bounded_across_continuations():
    p, w = Http2Parser(Limits(max_stream_buffer_bytes=5000)), Wire()
    p.feed(True, PREFACE + headers_frame(1, w.req(), END_HEADERS | END_STREAM))
    p.feed(True, headers_frame(3, b"", 0))
    for _ in range(6):
        p.feed(True, frame(9, 0, 3, b"\x82" * 1000))
    assert p.feed(False, headers_frame(1, w.resp(), END_HEADERS | END_STREAM)) == ([], [])


def test_pending_block_count_bounded():
    p, w = Http2Parser(Limits(max_streams=4)), Wire()
    p.feed(True, PREFACE + headers_frame(1, w.req(), END_HEADERS | END_STREAM))
    p.feed(True, b"".join(headers_frame(sid, b"", 0) for sid in range(3, 1003, 2)))
    assert p.feed(False, headers_frame(1, w.resp(), END_HEADERS | END_STREAM)) == ([], [])


def test_pending_blocks_within_bounds_complete():
    p, w = Http2Parser(Limits(max_stream_buffer_bytes=400)), Wire()
    block = w.req("/ok")
    p.feed(True, PREFACE + headers_frame(1, block[:10], 0))
    p.feed(True, frame(9, END_HEADERS | END_STREAM, 1, block[10:]))
    assert p.feed(True, data_frame(1, b"", END_STREAM)) == ([1], [])
    _, (t,) = p.feed(False, headers_frame(1, w.resp(), END_HEADERS | END_STREAM))
    assert t.path == "/ok"


def test_decoded_header_list_bounded_on_its_own():
    # A few bytes that index one large table entry hundreds of times decode to a long list.
    # The list has a fixed bound of 1 MiB (counted as HPACK counts entries), however small the
    # stream buffer bound: a list at the bound is read, one entry more refuses the block like
    # an undecodable one.
    big = (b"x-big", b"v" * 3000)
    base = [(b":method", b"POST"), (b":path", b"/x"), (b":scheme", b"https"), (b":authority", b"h")]
    fits = (2 ** 20 - sum(len(n) + len(v) + 32 for n, v in base)) // (len(big[0]) + len(big[1]) + 32)
    for repeats, read in ((fits, True), (fits + 1, False)):
        p, w = Http2Parser(Limits(max_stream_buffer_bytes=4096)), Wire()
        p.feed(True, PREFACE + headers_frame(1, w.req(extra=[big]), END_HEADERS | END_STREAM))
        index = w.client.header_table.search(*big)[0]
        assert index < 127
        p.feed(True, headers_frame(3, w.req() + bytes([0x80 | index]) * repeats, END_HEADERS | END_STREAM))
        done = p.feed(False, headers_frame(1, w.resp(), END_HEADERS | END_STREAM))[1]
        assert [t.stream_id for t in done] == ([1] if read else [])


@pytest.mark.parametrize("extra, limits", [
    # a 5 KB cookie on a host that lowered the stream buffer bound to 4 KiB
    ([("cookie", "session=" + "c" * 5000)], Limits(max_stream_buffer_bytes=4096)),
    # 64 KiB of metadata in a block that spans CONTINUATION frames
    ([(f"x-meta-{i}", "m" * 4000) for i in range(16)], None),
])
@pytest.mark.parametrize("step", [None, 1460, 1])
def test_h2_long_header_lists_are_read(extra, limits, step):
    req, body, resp, rbody, _ = chat_call(0)
    records = h2_conversation([(req + extra, body, resp + extra, rbody, None), chat_call(1)])
    if step:
        records = [(c, d[i:i + step]) for c, d in records for i in range(0, len(d), step)]
    _, txs = run(Http2Parser(limits), records)
    assert txs == [expected_chat(1, 0), expected_chat(3, 1)]


# ---- reset streams ----

def grpc_request(w, sid, path):
    return headers_frame(sid, w.req(path, extra=[("content-type", "application/grpc")])) + \
        data_frame(sid, b"\x00\x00\x00\x00\x02hi", END_STREAM)


def rst(sid):
    return frame(3, 0, sid, b"\x00\x00\x00\x08")


@pytest.mark.parametrize("steps", [
    # the server's answer crosses the client's reset: response headers and trailers after it
    ["request", "client rst", "response head", "trailers"],
    # ... or only the trailers after it
    ["request", "response head", "client rst", "trailers"],
    # a trailers-only answer after the reset
    ["request", "client rst", "trailers only"],
])
def test_reset_stream_answered_late_completes_with_its_request_head(steps):
    p, w = Http2Parser(), Wire()
    made = {
        "request": lambda: (True, PREFACE + grpc_request(w, 1, "/pkg.Svc/Slow")),
        "client rst": lambda: (True, rst(1)),
        "response head": lambda: (False, headers_frame(1, w.resp(extra=[("content-type", "application/grpc")]))),
        "trailers": lambda: (False, headers_frame(1, w.server.encode([("grpc-status", "4")]),
                                                  END_HEADERS | END_STREAM)),
        "trailers only": lambda: (False, headers_frame(1, w.resp(extra=[
            ("content-type", "application/grpc"), ("grpc-status", "4")]), END_HEADERS | END_STREAM)),
    }
    ended, txs = run(p, [made[s]() for s in steps])
    assert ended == [1]
    assert txs == [(1, "POST", "/pkg.Svc/Slow", 200, b"\x00\x00\x00\x00\x02hi", b"", False,
                    "application/grpc", 4, None)]


def test_reset_stream_without_answer_gives_nothing_and_a_client_frame_starts_afresh():
    p, w = Http2Parser(), Wire()
    assert run(p, [(True, PREFACE + grpc_request(w, 1, "/a")), (True, rst(1))]) == ([1], [])
    ended, txs = run(p, [(True, data_frame(1, b"again", END_STREAM)), (False, data_frame(1, b"", END_STREAM))])
    assert ended == [1] and [(t[1], t[2], t[4]) for t in txs] == [("", "", b"again")]


def test_reset_streams_give_way_first_when_the_table_is_full():
    p, w = Http2Parser(Limits(max_streams=2)), Wire()
    p.feed(True, PREFACE)
    for sid in (1, 3, 5):
        p.feed(True, grpc_request(w, sid, f"/{sid}"))
    p.feed(True, rst(5))
    p.feed(True, grpc_request(w, 7, "/7"))  # the table is full: reset stream 5 gives way
    done = []
    for sid in (7, 3, 1, 5):
        done += p.feed(False, headers_frame(sid, w.resp(), END_HEADERS | END_STREAM))[1]
    assert [(t.stream_id, t.path) for t in done] == [(7, "/7"), (3, "/3"), (1, "/1"), (5, "")]


def test_stream_reset_again_and_again_keeps_every_late_answer():
    p, w = Http2Parser(Limits(max_streams=4)), Wire()
    p.feed(True, PREFACE + grpc_request(w, 1, "/1"))
    for _ in range(2000):
        p.feed(True, rst(1))
        p.feed(False, data_frame(1, b"x"))
    _, (t,) = p.feed(False, data_frame(1, b"", END_STREAM))
    assert (t.path, len(t.response_body)) == ("/1", 2000)


# Values sized so that a 4096-octet table holds one or two of the large ones: storing a header
# often evicts another, also within the block that still refers to it, and a value of the same
# size may then be stored where the evicted one lay.
KEPT_NAMES = [b":path", b":method", b":status", b"grpc-status", b"grpc-message", b"content-type", b"x-other"]
HEADER_VALUES = [b"", b"200", b"-1", b" 204 ", b"abc", b"/\xc3\xa9\xff", b"x" * 1500, b"y" * 2600, b"w" * 2600,
                 b"z" * 2600 + b"\xc3"]


def last_values(headers, from_client, stream):
    """What the parser keeps of a decoded block: the last value of each name it knows."""
    for name, value in headers:
        text = value.decode("utf-8", "replace")
        if name == b":path":
            stream["path"] = text
        elif name == b":method":
            stream["method"] = text
        elif name == b":status":
            stream["status"] = {b"200": 200, b" 204 ": 204}.get(value)
        elif name == b"grpc-status":
            stream["grpc_status"] = {b"200": 200, b" 204 ": 204, b"-1": -1}.get(value)
        elif name == b"grpc-message":
            stream["grpc_message"] = text
        elif name == b"content-type":
            stream["response_type" if not from_client else "request_type"] = text


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.lists(st.tuples(*[st.lists(st.tuples(st.sampled_from(KEPT_NAMES), st.sampled_from(HEADER_VALUES)),
                                     max_size=10)] * 2), min_size=1, max_size=8),
       st.booleans())
def test_kept_values_follow_table_references_and_evictions(calls, huffman):
    # hpack's decoder reading the same blocks is the oracle. Repeated headers become references
    # to table entries, which later headers of the same block may evict.
    encoders = {True: hpack.Encoder(), False: hpack.Encoder()}
    decoders = {True: hpack.Decoder(), False: hpack.Decoder()}
    p = Http2Parser()
    p.feed(True, PREFACE)
    for i, blocks in enumerate(calls):
        sid, stream = 1 + 2 * i, {}
        for from_client, headers in zip((True, False), blocks):
            block = encoders[from_client].encode(headers, huffman=huffman)
            last_values(decoders[from_client].decode(block, raw=True), from_client, stream)
            _, txs = p.feed(from_client, headers_frame(sid, block, END_HEADERS | END_STREAM))
        assert [tx_fields(t) for t in txs] == [(
            sid, stream.get("method", ""), stream.get("path", ""), stream.get("status") or 0, b"", b"", False,
            stream.get("response_type", stream.get("request_type")), stream.get("grpc_status"),
            stream.get("grpc_message"))]


PEAK_PROGRAM = textwrap.dedent("""
    import struct
    import hpack
    from korvel_sdk._korvel_native.protocol import Http2Parser

    def peak_kib():
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))

    def frame(ftype, flags, sid, payload):
        return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", sid) + payload

    block = hpack.Encoder().encode([(":method", "POST"), (":path", "/up"), ("content-type", "image/png")])
    p = Http2Parser()
    p.feed(True, b"PRI * HTTP/2.0\\r\\n\\r\\nSM\\r\\n\\r\\n" + frame(1, 4, 1, block))
    chunk = frame(0, 0, 1, bytes(16384))
    stream = chunk * 4096 + frame(0, 1, 1, b"")  # 64 MiB of body in one feed
    head, rest = stream[:5], stream[5:]
    del stream
    p.feed(True, head)
    before = peak_kib()
    ended, _ = p.feed(True, rest)
    print(peak_kib() - before, ended)
""")


def test_frame_begun_earlier_completed_by_a_large_feed_does_not_copy_it(child_env):
    run = subprocess.run([sys.executable, "-c", PEAK_PROGRAM], capture_output=True, text=True, env=child_env,
                         timeout=60)
    assert run.returncode == 0, run.stderr
    grown_kib, ended = run.stdout.split(maxsplit=1)
    assert ended.strip() == "[1]" and int(grown_kib) < 8 * 1024


# ---- costs the peer cannot inflate ----

def test_stream_ids_chosen_to_share_a_bucket_cost_about_what_consecutive_ids_cost():
    # A table hashed by the id alone puts ids that differ by a multiple of its bucket count in
    # one bucket; 1,109 buckets is what such a table of 1,024 streams has. Each DATA frame on
    # those ids would walk the whole chain.
    ids = {"consecutive": [1 + 2 * k for k in range(1024)], "colliding": [1 + 2 * 1109 * k for k in range(1024)]}
    parsers, rounds = {}, {}
    for name, sids in ids.items():
        rounds[name] = b"".join(data_frame(sid, b"x" * 8) for sid in sids)
        parsers[name] = Http2Parser()
        assert parsers[name].feed(True, PREFACE + rounds[name]) == ([], [])  # opens every stream
    best = dict.fromkeys(ids, float("inf"))
    for _ in range(7):  # interleaved, the best of each
        for name, p in parsers.items():
            start = time.perf_counter()
            for _ in range(3):
                p.feed(True, rounds[name])
            best[name] = min(best[name], time.perf_counter() - start)
    ratio = best["colliding"] / best["consecutive"]
    assert ratio < 5, f"colliding ids cost {ratio:.1f} times consecutive ones"
    # The streams are all still there, each with all its data.
    _, txs = parsers["colliding"].feed(False, b"".join(data_frame(sid, b"", END_STREAM) for sid in ids["colliding"]))
    assert [(t.stream_id, t.request_body) for t in txs] == [(sid, b"x" * 8 * 22) for sid in ids["colliding"]]


CLAIM_PROGRAM = textwrap.dedent("""
    import json, os, sys
    from korvel_sdk._korvel_native.protocol import Http2Parser

    def address_space():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")

    def header(length, ftype, flags, sid):
        return length.to_bytes(3, "big") + bytes([ftype, flags]) + sid.to_bytes(4, "big")

    CLAIM = (1 << 24) - 1  # the most a frame header can claim
    kinds = {
        "nothing claimed": b"",
        "HEADERS": header(CLAIM, 1, 0, 1),
        "HEADERS with END_HEADERS": header(CLAIM, 1, 0x4, 1),
        "CONTINUATION": header(1, 1, 0, 1) + b"\\x82" + header(CLAIM, 9, 0, 1),
        "PUSH_PROMISE": header(CLAIM, 5, 0x4, 1),
        "SETTINGS": header(CLAIM, 4, 0, 0),
        "RST_STREAM": header(CLAIM, 3, 0, 1),
        "GOAWAY": header(CLAIM, 7, 0, 0),
        "unknown type": header(CLAIM, 0xEE, 0, 0),
    }
    kept, grown = [], {}
    for name, claim in kinds.items():
        before = address_space()
        for from_client in (True, False) * 50:
            p = Http2Parser()
            p.feed(True, b"PRI * HTTP/2.0\\r\\n\\r\\nSM\\r\\n\\r\\n")
            p.feed(from_client, claim + bytes(16))  # a few bytes of the claimed payload
            kept.append(p)
        grown[name] = (address_space() - before) // 100
    print(json.dumps(grown))
""")


def test_parsers_take_memory_for_bytes_that_arrive_not_for_claimed_lengths(child_env):
    run = subprocess.run([sys.executable, "-c", CLAIM_PROGRAM], capture_output=True, text=True, env=child_env,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    per_parser = json.loads(run.stdout)
    assert len(per_parser) == 9
    # A parser costs a few kilobytes of its own; a claimed 16 MiB must add nothing like it.
    assert {name: grown for name, grown in per_parser.items() if grown > 64 * 1024} == {}


@pytest.mark.parametrize("passed_over", [
    frame(2, 0, 1, bytes(5)),  # PRIORITY
    frame(6, 0, 0, bytes(8)),  # PING
    frame(7, 0, 0, bytes(8) + b"debug data"),  # GOAWAY
    frame(8, 0, 1, b"\x00\x01\x00\x00"),  # WINDOW_UPDATE
    frame(0xEE, 0xFF, 1, b"\x82" * 300),  # an unknown type, with every flag
    frame(0xEE, 0, 0, b""),
])
@pytest.mark.parametrize("step", [None, 1, 7])
def test_frames_carrying_nothing_kept_are_passed_over_in_any_split(passed_over, step):
    w = Wire()
    client = PREFACE + passed_over + headers_frame(1, w.req("/p")) + passed_over + data_frame(1, b"body", END_STREAM)
    server = passed_over + headers_frame(1, w.resp(), END_HEADERS | END_STREAM) + passed_over
    records = [(True, client), (False, server)]
    if step:
        records = [(c, d[i:i + step]) for c, d in records for i in range(0, len(d), step)]
    assert run(Http2Parser(), records) == ([1], [(1, "POST", "/p", 200, b"body", b"", False, None, None, None)])


# ---- hostile input ----

@settings(max_examples=300, deadline=None)
@given(st.lists(st.tuples(st.booleans(), st.binary(max_size=80)), max_size=10), st.booleans())
def test_random_bytes_never_raise(records, with_preface):
    p = Http2Parser(Limits(max_streams=4, max_stream_buffer_bytes=200))
    if with_preface:
        p.feed(True, PREFACE)
    for c, d in records:
        ended, txs = p.feed(c, d)
        assert all(isinstance(i, int) for i in ended)
        assert all(isinstance(t, Http2Transaction) for t in txs)


@settings(max_examples=200, deadline=None)
@given(st.lists(st.tuples(st.integers(0, 10), st.integers(0, 255), st.integers(0, 9), st.binary(max_size=40)),
                max_size=12))
def test_random_frames_never_raise(frames):
    p = Http2Parser(Limits(max_streams=3, max_stream_buffer_bytes=100))
    w = Wire()
    p.feed(True, PREFACE + headers_frame(1, w.req()))
    for i, (ftype, flags, sid, payload) in enumerate(frames):
        p.feed(i % 2 == 0, frame(ftype, flags, sid, payload))


# ---- the Python surface ----

def test_python_surface():
    assert str(inspect.signature(Http2Parser)) == "(limits=None)"
    assert Http2Parser.__doc__ == "Incremental parser for a single h2 connection."
    assert Http2Transaction.__doc__ == "A completed HTTP/2 transaction (for Python exposure)."
    assert str(inspect.signature(Http2Parser().feed)) == "(from_client, data)"
    assert not hasattr(Http2Parser, "disabled_reason") and not hasattr(Http2Parser, "flush_truncated")
    names = [n for n, v in vars(Http2Transaction).items() if inspect.isdatadescriptor(v) and not n.startswith("__")]
    assert names == ["stream_id", "method", "path", "status", "request_body", "response_body", "truncated",
                     "content_type", "grpc_status", "grpc_message"]
    out = Http2Parser().feed(True, b"")
    assert type(out) is tuple and out == ([], [])


@pytest.mark.parametrize("call, name", [
    (lambda: Http2Parser().feed(1, b""), "from_client"),
    (lambda: Http2Parser().feed(True, ""), "data"),
    (lambda: Http2Parser(limits=3), "limits"),
])
def test_argument_types(call, name):
    with pytest.raises(TypeError, match=name):
        call()


class Bytes(bytes):
    pass


@pytest.mark.parametrize("call", [
    lambda p, c, d: p.feed(c, d),
    lambda p, c, d: p.feed(c, data=d),
    lambda p, c, d: p.feed(from_client=c, data=d),
    lambda p, c, d: p.feed(c, Bytes(d)),
])
def test_feed_argument_forms_read_alike(call):
    # The plain positional call takes a shorter road than keywords or a bytes subclass.
    p, w = Http2Parser(), Wire()
    assert call(p, True, PREFACE + headers_frame(1, w.req("/f"), END_HEADERS | END_STREAM)) == ([1], [])
    _, (t,) = call(p, False, headers_frame(1, w.resp(), END_HEADERS) + data_frame(1, b"ok", END_STREAM))
    assert (t.path, t.status, t.response_body) == ("/f", 200, b"ok")


def test_records_read_only_and_not_constructible():
    p, w = Http2Parser(), Wire()
    p.feed(True, PREFACE + headers_frame(1, w.req(), END_HEADERS | END_STREAM))
    _, (t,) = p.feed(from_client=False, data=headers_frame(1, w.resp(), END_HEADERS | END_STREAM))
    with pytest.raises(AttributeError):
        t.status = 1
    with pytest.raises(TypeError):
        Http2Transaction()
