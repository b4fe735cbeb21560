"""HTTP/1.x parsing: traffic from h11, the state machine's edge cases, body caps, latches,
split invariance, hostile input and bounded memory."""
import inspect
import subprocess
import sys
import textwrap

import h11
import pytest
import wsproto
import wsproto.events as wsevents
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from korvel_sdk._korvel_native import Limits
from korvel_sdk._korvel_native.protocol import Http1Parser, RawHttpMessage


def fields(m):
    return (m.is_request, m.method, m.path, m.version, m.status, m.headers, m.body,
            m.truncated, m.header_len, m.limitations)


def feed_all(parser, chunks):
    out = []
    for c in chunks:
        out.extend(parser.feed(c))
    return out


# ---- traffic made by h11 ----

def h11_exchange(requests):
    """Bytes of pipelined keep-alive requests and their responses, each side made by h11."""
    client = h11.Connection(h11.CLIENT)
    server = h11.Connection(h11.SERVER)
    up, down = b"", b""
    for method, target, req_headers, req_body, chunked, status, resp_headers, resp_body in requests:
        headers = [("Host", "api.example.com")] + req_headers
        if chunked:
            headers.append(("Transfer-Encoding", "chunked"))
        elif req_body:
            headers.append(("Content-Length", str(len(req_body))))
        data = client.send(h11.Request(method=method, target=target, headers=headers))
        if req_body:
            for i in range(0, len(req_body), 7):
                data += client.send(h11.Data(data=req_body[i:i + 7]))
        data += client.send(h11.EndOfMessage())
        up += data
        server.receive_data(data)
        while True:
            ev = server.next_event()
            if isinstance(ev, h11.EndOfMessage) or ev is h11.NEED_DATA:
                break
        rh = resp_headers + [("Transfer-Encoding", "chunked")] if chunked else resp_headers + [
            ("Content-Length", str(len(resp_body)))]
        resp = server.send(h11.Response(status_code=status, headers=rh))
        if resp_body:
            resp += server.send(h11.Data(data=resp_body))
        resp += server.send(h11.EndOfMessage())
        down += resp
        client.receive_data(resp)
        while not isinstance(client.next_event(), h11.EndOfMessage):
            pass
        client.start_next_cycle()
        server.start_next_cycle()
    return up, down


EXCHANGES = [
    ("POST", "/v1/chat/completions", [("Content-Type", "application/json")],
     b'{"model":"gpt-4o","messages":[{"role":"user","content":"hi"}]}', False,
     200, [("Content-Type", "application/json")], b'{"id":"c1","choices":[]}'),
    ("POST", "/v1/messages", [("Content-Type", "application/json"), ("X-Api-Key", "k")],
     b'{"model":"claude","max_tokens":5}' * 40, True,
     200, [("Content-Type", "text/event-stream; charset=utf-8")], b"data: {}\n\n" * 50),
    ("GET", "/v1/models?limit=2", [], b"", False, 404, [("Content-Type", "text/plain")], b"nope"),
]


def test_h11_pipelined_keep_alive_chunked_and_sized():
    up, down = h11_exchange(EXCHANGES)
    reqs = Http1Parser(True).feed(up)
    resps = Http1Parser(False).feed(down)
    assert [(m.method, m.path, m.body) for m in reqs] == [(e[0], e[1], e[3]) for e in EXCHANGES]
    assert [(m.status, m.body) for m in resps] == [(e[5], e[7]) for e in EXCHANGES]
    for m, e in zip(reqs, EXCHANGES):
        assert m.version == 1 and m.status is None and not m.truncated and m.limitations == []
        assert m.headers[0] == ("Host", "api.example.com")
        assert (("Transfer-Encoding", "chunked") in m.headers) == e[4]
    for m in resps:
        assert m.method is None and m.path is None and isinstance(m.status, int)
    # header_len is the head's size on the wire
    first = up.index(b"\r\n\r\n") + 4
    assert reqs[0].header_len == first


def test_h11_split_into_tcp_sized_pieces_gives_same_records():
    up, down = h11_exchange(EXCHANGES * 3)
    for data, is_request in ((up, True), (down, False)):
        whole = [fields(m) for m in Http1Parser(is_request).feed(data)]
        pieces = [data[i:i + 1460] for i in range(0, len(data), 1460)]
        assert [fields(m) for m in feed_all(Http1Parser(is_request), pieces)] == whole
        assert len(whole) == 9


def test_h11_chunked_trailers_are_consumed_not_kept():
    conn = h11.Connection(h11.CLIENT)
    data = conn.send(h11.Request(method="POST", target="/t", headers=[
        ("Host", "h"), ("Transfer-Encoding", "chunked")]))
    data += conn.send(h11.Data(data=b"abc")) + conn.send(h11.Data(data=b"defg"))
    data += conn.send(h11.EndOfMessage(headers=[("X-Checksum", "99"), ("X-More", "1")]))
    data += b"GET /next HTTP/1.1\r\nHost: h\r\n\r\n"
    a, b = Http1Parser(True).feed(data)
    assert a.body == b"abcdefg" and all(n != "X-Checksum" for n, _ in a.headers)
    assert b.path == "/next"


# ---- the state machine ----

GET = b"GET /a HTTP/1.1\r\nHost: x\r\n\r\n"


def test_head_split_over_three_feeds():
    p = Http1Parser(True)
    assert p.feed(GET[:5]) == [] and p.feed(GET[5:17]) == []
    (m,) = p.feed(GET[17:])
    assert m.header_len == len(GET) and m.body == b"" and p.disabled_reason() is None


def test_byte_by_byte_returns_message_with_last_byte():
    p = Http1Parser(True)
    got = [p.feed(GET[i:i + 1]) for i in range(len(GET))]
    assert all(g == [] for g in got[:-1]) and len(got[-1]) == 1


@pytest.mark.parametrize("data, expected", [
    (GET + GET.replace(b"/a", b"/b"), [("/a", b""), ("/b", b"")]),
    (b"POST /c HTTP/1.1\r\nContent-Length: 0\r\n\r\n", [("/c", b"")]),
    (b"POST /c HTTP/1.0\r\n\r\nGET /d HTTP/1.0\r\n\r\n", [("/c", b""), ("/d", b"")]),
    (b"POST /c HTTP/1.1\r\nContent-Length: x\r\nContent-Length: 4\r\n\r\nabcdGET / HTTP/1.1\r\n\r\n",
     [("/c", b"abcd"), ("/", b"")]),
    (b"POST /c HTTP/1.1\r\nContent-Length: +7\r\n\r\n1234567", [("/c", b"1234567")]),
    (b"POST /c HTTP/1.1\r\nContent-Length: 12\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n"
     b"3\r\nabc\r\n0\r\n\r\n", [("/c", b"abc")]),
    (b"POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"1a\r\n" + b"a" * 26 + b"\r\n1A;ext=1\r\n" + b"b" * 26 + b"\r\n 1a \r\n" + b"c" * 26 + b"\r\n0\r\n\r\n",
     [("/c", b"a" * 26 + b"b" * 26 + b"c" * 26)]),
    (b"\r\nGET /lead HTTP/1.1\r\n\r\n", [("/lead", b"")]),
])
def test_requests(data, expected):
    p = Http1Parser(True)
    assert [(m.path, m.body) for m in p.feed(data)] == expected
    assert p.disabled_reason() is None


def test_response_body_in_pieces_returned_by_last_piece():
    p = Http1Parser(False)
    assert p.feed(b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n012") == []
    assert p.feed(b"345") == []
    (m,) = p.feed(b"6789")
    assert m.body == b"0123456789" and m.status == 200


@pytest.mark.parametrize("status", [204, 304, 100, 199])
def test_bodiless_statuses_ignore_length(status):
    p = Http1Parser(False)
    head = f"HTTP/1.1 {status} X\r\nContent-Length: 100\r\n\r\n".encode()
    out = p.feed(head + b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
    assert [(m.status, m.body) for m in out] == [(status, b""), (200, b"ok")]




def test_read_until_close_and_flush():
    p = Http1Parser(False)
    assert p.feed(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nall of it") == []
    m = p.flush_truncated()
    assert (m.body, m.truncated, m.limitations, m.version) == (b"all of it", True, [], 0)
    assert p.flush_truncated() is None
    assert [x.status for x in p.feed(b"HTTP/1.1 204 No\r\n\r\n")] == [204]


def test_flush_on_request_parser_returns_nothing_midway():
    p = Http1Parser(True)
    p.feed(b"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n12345")
    assert p.flush_truncated() is None
    (m,) = p.feed(b"67890")
    assert m.body == b"1234567890"


def test_chunked_response_flushed_midway():
    p = Http1Parser(False)
    p.feed(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n5\r\nef")
    m = p.flush_truncated()
    assert m.body == b"abcdef" and m.truncated


def test_headers_keep_case_order_duplicates_and_decode_lossily():
    p = Http1Parser(True)
    (m,) = p.feed(b"GET /p\xc3\xa9\xff HTTP/1.1\r\nX-A: 1\r\nx-a:  2 \t\r\nX-Bin: a\xffb\xc3\r\n"
                  b"Empty:\r\n\r\n")
    assert m.headers == [("X-A", "1"), ("x-a", "2"), ("X-Bin", "a\ufffdb\ufffd"), ("Empty", "")]
    assert m.path == "/p\u00e9\ufffd"
    assert all(type(h) is tuple for h in m.headers)


def test_bare_lf_line_ends_are_accepted():
    (m,) = Http1Parser(False).feed(b"HTTP/1.1 200 OK\nContent-Length: 2\n\nok")
    assert (m.status, m.body, m.header_len) == (200, b"ok", 35)


# ---- body caps ----

@pytest.mark.parametrize("content_type, capped_at", [
    (b"application/octet-stream", 8),
    (b"image/png", 8),
    (b"multipart/form-data; boundary=x", 8),
    (b"abc", 8),
    (b"text/event-stream; charset=utf-8", 16),
    (b"application/vnd.amazon.eventstream", 16),
    (b"Application/Vnd.Amazon.EventStream; charset=x", 16),
    (b"application/vnd.amazon.eventstream-extra", 8),
    (b"application/x-ndjson", 16),
    (b"Application/JSONL; charset=utf-8", 16),
    (b"application/x-ndjson-seq", 8),
    (b"application/vnd.api+json", 16),
    (b"Application/JSON", 16),
    (b"application/grpc+proto", 16),
    (b"application/x-www-form-urlencoded", 16),
    (b" ; charset=utf-8", 16),
    (None, 16),
])
def test_body_cap_by_content_type(content_type, capped_at):
    limits = Limits(max_body_bytes=16, max_opaque_body_bytes=8)
    body = bytes(range(40))
    ct = b"Content-Type: " + content_type + b"\r\n" if content_type is not None else b""
    data = b"HTTP/1.1 200 OK\r\n" + ct + b"Content-Length: 40\r\n\r\n" + body
    (m,) = Http1Parser(False, limits).feed(data)
    assert m.body == body[:capped_at] and m.truncated
    assert m.limitations == ["body_cap_exceeded"]


def test_chunked_json_over_cap_marks_once():
    p = Http1Parser(False, Limits(max_body_bytes=5))
    data = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
            b"4\r\n{\"a\"\r\n4\r\n:123\r\n4\r\n456}\r\n0\r\n\r\n")
    (m,) = feed_all(p, [data[i:i + 3] for i in range(0, len(data), 3)])
    assert (m.body, m.truncated, m.limitations) == (b'{"a":', True, ["body_cap_exceeded"])


def test_zero_cap_keeps_nothing():
    (m,) = Http1Parser(True, Limits(max_body_bytes=0)).feed(
        b"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc")
    assert m.body == b"" and m.limitations == ["body_cap_exceeded"]


# ---- latches ----

@pytest.mark.parametrize("data, reason", [
    (b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", "not_http"),
    (b"GET / HTTP/2.0\r\n\r\n", "not_http"),
    (b"GET / HTTP/1.2\r\n\r\n", "not_http"),
    (b"GET  / HTTP/1.1\r\n\r\n", "not_http"),
    (b"GET / HTTP/1.1\r\nHost : x\r\n\r\n", "not_http"),
    (b"GET / HTTP/1.1\r\nA: 1\r\n folded\r\n\r\n", "not_http"),
    (b"GET / HTTP/1.1\r\nA: \x00\r\n\r\n", "not_http"),
    (b"GET / HTTP/1.1\rX", "not_http"),
    (b"GET / HTTP/1.1\r\n" + b"A: 1\r\n" * 97 + b"\r\n", "headers_exceeded"),
    (b"GET / HTTP/1.1\r\n" + b"A: 1\r\n" * 97, "headers_exceeded"),
    (b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0x10\r\n", "not_http"),
    (b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\n", "not_http"),
    (b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n+\r\n", "not_http"),
    (b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n\r\n", "not_http"),
    (b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\xff\r\n", "not_http"),
    (b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n11111111111111111\r\n", "not_http"),
    (b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10000000001\r\n", "chunk_size_exceeded"),
])
def test_latch_reasons(data, reason):
    p = Http1Parser(True)
    assert p.feed(data) == []
    assert p.disabled_reason() == reason
    assert p.feed(GET) == [] and p.flush_truncated() is None
    assert p.disabled_reason() == reason


def test_max_chunk_size_accepted():
    p = Http1Parser(True)
    p.feed(b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10000000000\r\nabc")
    assert p.disabled_reason() is None


@pytest.mark.parametrize("line, size", [
    (b"a", 10), (b"A", 10), (b"aB", 0xAB), (b"0", 0), (b"00000000a", 10), (b"000000000a", 10),
    (b"0000000000a", 10),  # eleven digits
    (b"fffffffff", 0xFFFFFFFFF), (b"ffffffffff", 0xFFFFFFFFFF),
    (b"+a", 10), (b" a\t", 10), (b"a;name=value", 10), (b"a ; ext", 10), (b"5;\xff", 5), (b"5;a=\"\xff\"", 5),
    (b"a\x00", None), (b"g", None), (b"a b", None),
])
def test_chunk_size_lines(line, size):
    # Each line heads a chunk of `size` bytes followed by the last chunk; None: not HTTP.
    head = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
    p = Http1Parser(False)
    body = b"x" * min(size or 0, 64)
    out = p.feed(head + line + b"\r\n" + body)
    if size is None:
        assert out == [] and p.disabled_reason() == "not_http"
        return
    assert out == [] and p.disabled_reason() is None
    if size <= 64:
        (m,) = p.feed(b"\r\n" if size == 0 else b"\r\n0\r\n\r\n")
        assert m.body == body
    else:
        assert p.flush_truncated().body == body


@pytest.mark.parametrize("step", [1, 7, 64])
def test_empty_feeds_between_pieces_change_nothing(step):
    # A read that returned nothing, in the middle of a head, a chunk-size line, chunk data,
    # trailers or a sized body, leaves the parse where it was.
    data = (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n0\r\nT: 1\r\n\r\n"
            b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc")
    p, got = Http1Parser(False), []
    for i in range(0, len(data), step):
        assert p.feed(b"") == []
        got += p.feed(data[i:i + step])
    assert [(m.status, m.body) for m in got] == [(200, b"hello"), (200, b"abc")]
    assert p.feed(b"") == [] and p.disabled_reason() is None


def test_96_headers_fit_by_default():
    (m,) = Http1Parser(True).feed(b"GET / HTTP/1.1\r\n" + b"A: 1\r\n" * 96 + b"\r\n")
    assert len(m.headers) == 96


def test_stream_buffer_bound_keeps_earlier_messages():
    p = Http1Parser(True, Limits(max_stream_buffer_bytes=64))
    out = p.feed(GET + b"GET /" + b"a" * 100)
    assert [m.path for m in out] == ["/a"]
    assert p.disabled_reason() == "stream_buffer_exceeded"


@pytest.mark.parametrize("pieces, reason", [
    ([b"GET / HTTP/1.1\r\n", b"Hos", b"t x\r"], "not_http"),
    ([b"GET /", b"a", b" HTTP/1", b".3"], "not_http"),
    ([b"HTTP/1.1 2", b"0x"], "not_http"),
    ([b"GET / HTTP/1.1\r\n"] + [b"A: 1\r\n"] * 4 + [b"B:"], "headers_exceeded"),
])
def test_head_fault_latches_with_the_piece_that_brings_it(pieces, reason):
    p = Http1Parser(pieces[0].startswith(b"GET"), Limits(max_headers=4))
    for piece in pieces[:-1]:
        assert p.feed(piece) == [] and p.disabled_reason() is None
    p.feed(pieces[-1])
    assert p.disabled_reason() == reason


def test_slow_head_stays_linear_and_completes():
    p = Http1Parser(True)
    # Fed byte by byte, a head is scanned once overall, not once per piece.
    head = b"GET /" + b"x" * 100000 + b" HTTP/1.1\r\nHost: y\r\n\r\n"
    out = feed_all(p, [head[i:i + 1] for i in range(len(head))])
    assert len(out) == 1 and len(out[0].path) == 100001


def test_chunk_size_line_in_pieces():
    p = Http1Parser(True)
    data = b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n00000003;" + b"e" * 3000 + b"\r\nabc\r\n0\r\n\r\n"
    out = feed_all(p, [data[i:i + 1] for i in range(len(data))])
    assert [m.body for m in out] == [b"abc"]


# ---- properties ----

def reference_stream():
    up, _ = h11_exchange(EXCHANGES)
    return (up + b"POST /x HTTP/1.1\r\nContent-Type: image/png\r\nContent-Length: 300000\r\n\r\n"
            + b"\x89" * 300000 + GET)


REFERENCE = reference_stream()
REFERENCE_RECORDS = [fields(m) for m in Http1Parser(True).feed(REFERENCE)]


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.lists(st.integers(min_value=0, max_value=len(REFERENCE)), max_size=40))
def test_any_split_gives_same_records(cuts):
    cuts = sorted(set(cuts))
    bounds = [0] + cuts + [len(REFERENCE)]
    pieces = [REFERENCE[a:b] for a, b in zip(bounds, bounds[1:])]
    assert [fields(m) for m in feed_all(Http1Parser(True), pieces)] == REFERENCE_RECORDS
    assert len(REFERENCE_RECORDS) == 5 and REFERENCE_RECORDS[3][9] == ["body_cap_exceeded"]


@settings(max_examples=300, deadline=None)
@given(st.booleans(), st.lists(st.binary(max_size=64), max_size=8),
       st.sampled_from([b"", b"GET / HTTP/1.1\r\n", b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"]))
def test_random_bytes_never_raise(is_request, chunks, prefix):
    p = Http1Parser(is_request, Limits(max_stream_buffer_bytes=256, max_headers=4))
    for c in [prefix] + chunks:
        for m in p.feed(c):
            assert isinstance(m, RawHttpMessage)
    p.flush_truncated()
    assert p.disabled_reason() in (None, "not_http", "headers_exceeded", "chunk_size_exceeded",
                                   "stream_buffer_exceeded")


@settings(max_examples=100, deadline=None)
@given(st.binary(min_size=1, max_size=300), st.integers(min_value=1, max_value=50))
def test_random_bytes_same_outcome_in_any_split(data, step):
    def run(pieces):
        p = Http1Parser(True, Limits(max_stream_buffer_bytes=1 << 20))
        return [fields(m) for m in feed_all(p, pieces)], p.disabled_reason()
    whole = run([data])
    assert run([data[i:i + step] for i in range(0, len(data), step)]) == whole


# ---- bounded memory ----

MEMORY_PROGRAM = textwrap.dedent("""
    import sys
    from korvel_sdk._korvel_native.protocol import Http1Parser

    def rss_kib(field):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field):
                    return int(line.split()[1])

    head, = sys.argv[1:]
    chunk = b"x" * (1 << 20)
    p = Http1Parser(False)
    p.feed(head.encode().replace(b"|", b"\\r\\n"))
    p.feed(chunk)
    base = rss_kib("VmRSS:")
    for _ in range(1024):
        assert p.feed(chunk) == []
    m = p.flush_truncated()
    print(rss_kib("VmRSS:") - base, len(m.body), m.limitations, m.truncated)
""")


@pytest.mark.parametrize("head, kept", [
    ("HTTP/1.1 200 OK|Content-Type: application/octet-stream|Content-Length: 2000000000||", 262144),
    ("HTTP/1.1 200 OK|Content-Type: application/json||", 33554432),
])
def test_gigabyte_body_past_cap_keeps_memory_flat(head, kept, rss_is_meaningful, child_env):
    run = subprocess.run([sys.executable, "-c", MEMORY_PROGRAM, head], capture_output=True, text=True,
                         env=child_env, timeout=120)
    assert run.returncode == 0, run.stderr
    grown_kib, body_len, limitations, truncated = run.stdout.split(maxsplit=3)
    assert int(body_len) == kept and "body_cap_exceeded" in limitations
    # 1 GiB went through; at most the kept body (already partly held at the baseline) may grow.
    if rss_is_meaningful:
        assert int(grown_kib) < kept // 1024 + 8 * 1024


PEAK_PROGRAM = textwrap.dedent("""
    from korvel_sdk._korvel_native.protocol import Http1Parser

    def peak_kib():
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))

    head = b"HTTP/1.1 200 OK\\r\\nContent-Type: image/png\\r\\nContent-Length: 67108864\\r\\n\\r\\n"
    p = Http1Parser(False)
    p.feed(head[:-3])
    rest = head[-3:] + bytes(64 << 20)
    before = peak_kib()
    (m,) = p.feed(rest)
    print(peak_kib() - before, len(m.body))
""")


def test_held_head_completed_by_a_large_feed_does_not_copy_it(child_env):
    run = subprocess.run([sys.executable, "-c", PEAK_PROGRAM], capture_output=True, text=True, env=child_env,
                         timeout=60)
    assert run.returncode == 0, run.stderr
    grown_kib, kept = map(int, run.stdout.split())
    assert kept == 262144 and grown_kib < 8 * 1024


# ---- the Python surface ----

def test_python_surface():
    assert str(inspect.signature(Http1Parser)) == "(is_request, limits=None)"
    assert Http1Parser.__doc__ == "Incremental HTTP/1.x parser for one direction of a connection."
    assert RawHttpMessage.__doc__ == "A single parsed HTTP message (for Python exposure)."
    assert str(inspect.signature(Http1Parser(True).feed)) == "(data)"
    assert str(inspect.signature(Http1Parser(False).expect_response)) == "(method)"
    assert "once the parser has latched off" in Http1Parser.disabled_reason.__doc__
    assert RawHttpMessage.limitations.__doc__.startswith("Capture-limitation markers")
    names = [n for n, v in vars(RawHttpMessage).items() if isinstance(v, type(RawHttpMessage.body))]
    assert names == ["is_request", "method", "path", "version", "status", "headers", "body",
                     "truncated", "header_len", "limitations"]


@pytest.mark.parametrize("call, name", [
    (lambda: Http1Parser(1), "is_request"),
    (lambda: Http1Parser(True, {}), "limits"),
    (lambda: Http1Parser(True).feed([71]), "data"),
    (lambda: Http1Parser(True).feed(None), "data"),
    (lambda: Http1Parser(True).feed("GET"), "data"),
    (lambda: Http1Parser(False).expect_response(b"HEAD"), "method"),
    (lambda: Http1Parser(False).expect_response(None), "method"),
])
def test_argument_types(call, name):
    with pytest.raises(TypeError, match=name):
        call()


def test_records_are_read_only_fresh_and_not_constructible():
    (m,) = Http1Parser(is_request=True, limits=Limits()).feed(data=b"GET / HTTP/1.1\r\nA: b\r\n\r\n")
    assert m.headers == m.headers and m.headers is not m.headers
    with pytest.raises(AttributeError):
        m.body = b""
    with pytest.raises(TypeError):
        RawHttpMessage()
    assert Http1Parser(True).feed(b"") == []


# ---- responses told which requests they answer ----

def feed_told(methods, data, step=None, limits=None):
    p = Http1Parser(False, limits)
    kept = [p.expect_response(m) for m in methods]
    pieces = [data] if step is None else [data[i:i + step] for i in range(0, len(data), step)]
    return p, kept, feed_all(p, pieces)


NEXT = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"


@pytest.mark.parametrize("methods, data, want", [
    # HEAD: no body whatever the length headers say
    (["HEAD", "GET"], b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + NEXT, [(200, b""), (200, b"ok")]),
    (["HEAD", "GET"], b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + NEXT, [(200, b""), (200, b"ok")]),
    (["HEAD", "GET"], b"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n" + NEXT, [(200, b""), (200, b"ok")]),
    # an interim response answers no request; the final one after it answers the HEAD
    (["HEAD", "GET"], b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n" + NEXT,
     [(100, b""), (200, b""), (200, b"ok")]),
    # a GET before the HEAD reads its body; runs of one method are kept in order
    (["GET", "GET", "HEAD", "GET"], NEXT + NEXT + b"HTTP/1.1 404 No\r\nContent-Length: 5\r\n\r\n" + NEXT,
     [(200, b"ok"), (200, b"ok"), (404, b""), (200, b"ok")]),
    # methods are case-sensitive: "head" is not HEAD
    (["head"], b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", [(200, b"ok")]),
    # a refused CONNECT has an ordinary body and the connection goes on
    (["CONNECT", "GET"], b"HTTP/1.1 407 Auth\r\nContent-Length: 4\r\n\r\nauth" + NEXT, [(407, b"auth"), (200, b"ok")]),
    # told nothing, or told fewer requests than responses come: read by the headers
    ([], NEXT + NEXT, [(200, b"ok"), (200, b"ok")]),
    (["HEAD"], b"HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n" + b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc",
     [(200, b""), (200, b"abc")]),
])
@pytest.mark.parametrize("step", [None, 7, 1])
def test_responses_read_by_the_requests_they_answer(methods, data, want, step):
    p, kept, out = feed_told(methods, data, step)
    assert all(kept)
    assert [(m.status, m.body) for m in out] == want
    assert all(not m.truncated for m in out) and p.disabled_reason() is None
    assert p.flush_truncated() is None


@pytest.mark.parametrize("status", [200, 204, 299])
@pytest.mark.parametrize("step", [None, 5, 1])
def test_connect_tunnel_stops_quietly(status, step):
    head = f"HTTP/1.1 {status} Connection established\r\nContent-Length: 50\r\n\r\n".encode()
    tunnel = b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + bytes(range(256)) * 4
    p, _, out = feed_told(["CONNECT"], head + tunnel, step)
    assert [(m.status, m.body, m.header_len) for m in out] == [(status, b"", len(head))]
    assert p.disabled_reason() is None
    assert p.feed(NEXT) == [] and p.flush_truncated() is None
    assert p.expect_response("GET") is False


def test_connect_response_without_being_told_is_read_as_before():
    # The untold parser cannot know the request was CONNECT: the tunnel bytes are its body.
    p = Http1Parser(False)
    assert p.feed(b"HTTP/1.1 200 OK\r\n\r\ntunnel bytes") == []
    assert p.flush_truncated().body == b"tunnel bytes"


def test_expect_response_on_a_request_parser_or_a_failed_one_keeps_nothing():
    assert Http1Parser(True).expect_response("HEAD") is False
    p = Http1Parser(False)
    p.feed(b"garbage\r\n\r\n")
    assert p.disabled_reason() == "not_http" and p.expect_response("GET") is False


def test_requests_waiting_beyond_the_bound_stop_the_matching_for_good():
    limits = Limits(max_streams=2)
    p = Http1Parser(False, limits)
    # Runs of one method take one entry however long they are.
    assert all(p.expect_response(m) for m in ["GET"] * 50 + ["HEAD"] * 50)
    assert p.expect_response("GET") is False
    # From then on nothing is matched, not even what was told before or is told later.
    assert p.expect_response("HEAD") is False
    out = p.feed(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok" * 51)
    assert [m.body for m in out] == [b"ok"] * 51


# ---- stray empty lines and bare LF line ends ----

@pytest.mark.parametrize("before, stray", [
    (b"HTTP/1.1 100 Continue\r\n\r\n", b"\r\n"),
    (b"HTTP/1.1 304 Not Modified\r\nETag: x\r\n\r\n", b"\r\n"),
    (b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", b"\r\n"),
    (b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", b"\n\r\n\n"),
    (b"", b"\r\n\r\n"),
])
@pytest.mark.parametrize("step", [None, 3, 1])
def test_stray_empty_lines_before_a_status_line_are_skipped_and_counted(before, stray, step):
    after = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
    data = before + stray + after
    pieces = [data] if step is None else [data[i:i + step] for i in range(0, len(data), step)]
    p = Http1Parser(False)
    out = feed_all(p, pieces)
    assert p.disabled_reason() is None
    assert out[-1].body == b"ok" and out[-1].header_len == len(stray) + after.index(b"ok")
    assert len(out) == (2 if before else 1)


@pytest.mark.parametrize("stray", [b"\r\r\n", b" \r\n", b"\rHTTP"])
def test_a_line_that_is_not_empty_before_a_status_line_still_latches(stray):
    p = Http1Parser(False)
    p.feed(stray + b"HTTP/1.1 200 OK\r\n\r\n")
    assert p.disabled_reason() == "not_http"


def split(data, step):
    return [data] if step is None else [data[i:i + step] for i in range(0, len(data), step)]


CRLF_CHUNKED = (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                b"5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\nX-Trailer: 1\r\n\r\n")


@pytest.mark.parametrize("data", [
    CRLF_CHUNKED.replace(b"\r\n", b"\n"),
    CRLF_CHUNKED.replace(b"5\r\n", b"5\n"),
    CRLF_CHUNKED.replace(b"hello\r\n", b"hello\n"),
    CRLF_CHUNKED.replace(b"0\r\nX-Trailer: 1\r\n\r\n", b"0\nX-Trailer: 1\n\n"),
    CRLF_CHUNKED.replace(b"0\r\nX-Trailer: 1\r\n\r\n", b"0\r\n\n"),
])
@pytest.mark.parametrize("step", [None, 4, 1])
def test_bare_lf_in_chunk_lines_reads_like_crlf_and_ends_the_stream(data, step):
    # The message reads as with CR LF; where the next one would begin is read differently by
    # peers that take a bare LF as a line end and peers that do not, so nothing more is read.
    p = Http1Parser(False)
    (m,) = feed_all(p, split(data, step))
    assert (m.status, m.body) == (200, b"hello, world") and p.disabled_reason() is None
    assert feed_all(p, split(NEXT, step)) == [] and p.disabled_reason() == "not_http"


def test_crlf_chunk_lines_go_on_to_the_next_message():
    out = Http1Parser(False).feed(CRLF_CHUNKED + b"\r\n" + NEXT)
    assert [(m.status, m.body) for m in out] == [(200, b"hello, world"), (200, b"ok")]


UPLOAD = b"POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
ADMIN = b"GET /admin HTTP/1.1\r\nHost: x\r\n\r\n"


@pytest.mark.parametrize("framing", [
    b"6\r\r;ABCD\r\nhello!\n0\r\n\r\n",  # a bare CR in the size line, read by some as a blank
    b"2\r;x\r\nhi\r\n0\r\n\r\n",
    b"5\r \r\nhello\r\n0\r\n\r\n",
    b"5;a\rb\r\nhello\r\n0\r\n\r\n",  # in a chunk extension
    b"5;\r\r\nhello\r\n0\r\n\r\n",
    b"5\r\nhello\r\n0;x\r\r\n\r\n",
    b"5\r\nhello\r\n0\r\nX-T: 1\r2\r\n\r\n",  # in a trailer line
    b"5\r\nhello\r\n0\r\n\r\r\n",
    b"5\r\nhelloXX0\r\n\r\n",  # no line end after chunk data
    b"5\r\nhello\r0\r\n\r\n",
    b"5\r\nhello\rX\r\n0\r\n\r\n",
])
@pytest.mark.parametrize("step", [None, 3, 1])
def test_bare_cr_or_a_missing_line_end_in_chunk_framing_latches(framing, step):
    p = Http1Parser(True)
    assert feed_all(p, split(UPLOAD + framing + ADMIN, step)) == []
    assert p.disabled_reason() == "not_http"


@pytest.mark.parametrize("framing", [
    b"5\r\nhello\r\n0\n\n",
    b"5\r\nhello\r\n0\r\n\n",
    b"5\r\nhello\r\n0\n\r\n",
    b"5\r\nhello\r\n0\nX-T: 1\n\n",
    b"5\r\nhello\r\n0\r\nX-T: 1\n\r\n",
    b"5\nhello\r\n0\r\n\r\n",
    b"5\r\nhello\n0\r\n\r\n",
])
@pytest.mark.parametrize("after", [ADMIN, b"X-Forwarded-For: 10.0.0.1\r\n\r\n" + ADMIN, b"\r\n" + ADMIN])
@pytest.mark.parametrize("step", [None, 3, 1])
def test_no_request_follows_chunk_framing_with_bare_lf(framing, after, step):
    # Servers that need CR LF read what follows such a last chunk as trailer fields, or the
    # last-chunk line as running on: a request there is one that no such server received.
    p = Http1Parser(True)
    out = feed_all(p, split(UPLOAD + framing + after, step))
    assert [(m.path, m.body) for m in out] == [("/upload", b"hello")]
    assert p.disabled_reason() == "not_http"


# ---- after a protocol switch ----

def websocket_upgrade():
    """A WebSocket opening handshake made by wsproto, and frames each side sends after it."""
    client = wsproto.WSConnection(wsproto.ConnectionType.CLIENT)
    server = wsproto.WSConnection(wsproto.ConnectionType.SERVER)
    up = client.send(wsevents.Request(host="api.example.com", target="/v1/realtime"))
    server.receive_data(up)
    assert isinstance(next(server.events()), wsevents.Request)
    down = server.send(wsevents.AcceptConnection())
    client.receive_data(down)
    assert isinstance(next(client.events()), wsevents.AcceptConnection)
    frames_up = client.send(wsevents.TextMessage(data="GET /admin HTTP/1.1\r\nHost: x\r\n\r\n"))
    frames_down = server.send(wsevents.TextMessage(data='{"type":"session.created"}'))
    return up, down, frames_up, frames_down


@pytest.mark.parametrize("told", [[], ["GET"]])
@pytest.mark.parametrize("after", ["frames", "http"])
@pytest.mark.parametrize("step", [None, 5, 1])
def test_switching_protocols_stops_the_response_parser_quietly(told, after, step):
    _, down, _, frames = websocket_upgrade()
    tail = frames if after == "frames" else NEXT + NEXT
    p, kept, out = feed_told(told, down + tail, step)
    assert all(kept)
    assert [(m.status, m.header_len) for m in out] == [(101, len(down))]
    assert p.disabled_reason() is None
    assert p.feed(NEXT) == [] and p.flush_truncated() is None and p.expect_response("GET") is False


CONNECT = b"CONNECT api.example.com:443 HTTP/1.1\r\nHost: api.example.com:443\r\n\r\n"
TLS_HELLO = b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + bytes(range(256)) * 4


@pytest.mark.parametrize("tunnel", [TLS_HELLO, GET + GET])
@pytest.mark.parametrize("step", [None, 5, 1])
def test_connect_request_is_the_last_one_the_request_parser_reads(tunnel, step):
    p = Http1Parser(True)
    out = feed_all(p, split(CONNECT + tunnel, step))
    assert [(m.method, m.path, m.header_len) for m in out] == [("CONNECT", "api.example.com:443", len(CONNECT))]
    assert p.disabled_reason() is None
    assert p.feed(GET) == [] and p.flush_truncated() is None and p.disabled_reason() is None


def test_websocket_upgrade_request_then_http_requests_is_read_on():
    # Methods are case-sensitive: only CONNECT opens a tunnel, and an upgrade request may be
    # refused, after which the client may go on with plain requests.
    up, _, _, _ = websocket_upgrade()
    out = Http1Parser(True).feed(up + CONNECT.replace(b"CONNECT", b"connect") + GET)
    assert [m.method for m in out] == ["GET", "connect", "GET"]


def test_bare_lf_chunk_lines_bounded_like_any_line():
    p = Http1Parser(False, Limits(max_stream_buffer_bytes=64))
    p.feed(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
    p.feed(b"5" + b" " * 100)
    assert p.disabled_reason() == "stream_buffer_exceeded"
