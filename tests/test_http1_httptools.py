"""HTTP/1.x parsing read against httptools over generated messages whose line ends, chunk lines
and trailers are mutated. Where httptools accepts the bytes, our parser returns the same
messages. Where it refuses them, no message of ours begins inside bytes that httptools took as
part of an earlier message, and a message of ours is followed by another only where httptools
with the leniencies our parser shares (a bare LF as a line end, blanks after a chunk size)
read it the same way: a message after one that no peer delimited as we did is invented.

The mutations are those that can move where a message ends; leniencies of ours that cannot
(a plus sign before a chunk size, blanks inside chunk extensions, trailer lines that are not
fields, a bare LF after a request line, which httptools refuses even where it takes a bare LF
elsewhere) have no counterpart in httptools and are left to the unit tests."""
import httptools
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

from korvel_sdk._korvel_native.protocol import Http1Parser

CRLF = b"\r\n"
LINE_ENDS = [b"\n", b"\r", b"", b"\r\r\n", b"\n\r", b" \r\n", b"\r \n", b"\r\n\r\n"]
DATA_ENDS = [b"\n", b"\r", b"", b"XX", b"\rX", b"\r\r\n", b"\n\n"]
SIZE_AROUND = [(b"", b" "), (b"", b"\t"), (b"", b"\r"), (b"\r", b""), (b"", b" \r"), (b"0x", b"")]
EXTENSIONS = st.sampled_from([b""] * 12 + [b";a=b", b";a", b';a="x y"', b';a="\xff"', b";a;b=c", b" ;a",
                                          b";a\rb", b';a="x\ry"', b";\r"])
TRAILER_LINES = st.sampled_from([b"X-T: 1", b"X-Checksum: abc", b"Host: x", b"Server: peer", b"X-T: a\rb", b"X-T:\r1"])
BODY_BYTES = st.binary(max_size=24) | st.sampled_from([b"hello", b"0\r\n\r\n", b"\r\n0\r\n", b"GET / HTTP/1.1\r\n"])


def mutated(draw, usual, mutations):
    """Mostly the usual bytes, so that most messages reach their later, mutated parts."""
    return draw(st.sampled_from(mutations)) if draw(st.integers(0, 29)) == 0 else usual


@st.composite
def chunk_size_line(draw, size):
    digits = draw(st.sampled_from([b"%x", b"%X", b"00%x"])) % size
    before, after = mutated(draw, (b"", b""), SIZE_AROUND)
    extension = draw(EXTENSIONS)
    # A blank that ends an extension is one of ours that httptools has no leniency for.
    ends = [e for e in LINE_ENDS if not e.startswith(b" ")] if extension else LINE_ENDS
    return before + digits + after + extension + mutated(draw, CRLF, ends)


@st.composite
def message(draw, is_request):
    def line_end():
        return mutated(draw, CRLF, LINE_ENDS)

    if is_request:
        method = draw(st.sampled_from(["GET", "POST", "PUT"]))
        target = draw(st.sampled_from(["/", "/v1/chat/completions", "/admin", "/q?a=1"]))
        start = f"{method} {target} HTTP/1.1".encode()
        fields = [b"Host: api.example.com"]
    else:
        start = draw(st.sampled_from([b"HTTP/1.1 200 OK", b"HTTP/1.1 404 Not Found", b"HTTP/1.1 500 Oops"]))
        fields = [b"Server: peer"]
    fields += draw(st.lists(st.sampled_from([b"X-A: 1", b"Content-Type: application/json", b"Accept: */*"]),
                            max_size=2))
    framing = draw(st.sampled_from(["length", "chunked"] + (["none"] if is_request else [])))
    body = b""
    if framing == "length":
        body = draw(BODY_BYTES)
        fields.append(b"Content-Length: %d" % len(body))
    elif framing == "chunked":
        fields.append(b"Transfer-Encoding: chunked")
        for data in draw(st.lists(BODY_BYTES.filter(bool), max_size=3)):
            body += draw(chunk_size_line(len(data))) + data + mutated(draw, CRLF, DATA_ENDS)
        body += draw(chunk_size_line(0))
        for line in draw(st.lists(TRAILER_LINES, max_size=2)):
            body += line + line_end()
        body += line_end()
    start += mutated(draw, CRLF, [e for e in LINE_ENDS if e != b"\n"] if is_request else LINE_ENDS)
    head = start + b"".join(line + line_end() for line in fields)
    return head + line_end() + body


def stream(is_request):
    return st.lists(message(is_request), min_size=1, max_size=3).map(b"".join)


class Peer:
    """httptools fed one byte at a time: each message with the offset just past its last
    byte, and the offset of the byte it refused, if any."""

    def __init__(self, is_request, data, lenient=False):
        self.is_request = is_request
        self.parser = (httptools.HttpRequestParser if is_request else httptools.HttpResponseParser)(self)
        if lenient:
            self.parser.set_dangerous_leniencies(lenient_optional_cr_before_lf=True,
                                                 lenient_spaces_after_chunk_size=True)
        self.messages = []
        self.refused_at = None
        for i in range(len(data)):
            self.end = i + 1
            try:
                self.parser.feed_data(data[i:i + 1])
            except httptools.HttpParserError:
                self.refused_at = i
                break

    def on_message_begin(self):
        self.target, self.fields, self.body, self.in_head = b"", [], b"", True

    def on_url(self, url):
        self.target += url

    def on_header(self, name, value):
        # Trailer fields are not part of the message's headers; httptools keeps the blanks
        # that end a value, which are not part of it.
        if self.in_head:
            self.fields.append((name.decode(), value.decode().rstrip(" \t")))

    def on_headers_complete(self):
        self.in_head = False
        self.head = (self.parser.get_method().decode() if self.is_request else None,
                     self.target.decode() if self.is_request else None,
                     None if self.is_request else self.parser.get_status_code(),
                     int(self.parser.get_http_version().split(".")[1]))

    def on_body(self, body):
        self.body += body

    def on_message_complete(self):
        self.messages.append((self.end, *self.head, self.fields, self.body))


def ours(is_request, pieces):
    p = Http1Parser(is_request)
    got = []
    end = 0
    for piece in pieces:
        end += len(piece)
        got += [(end, m.method, m.path, m.status, m.version, m.headers, m.body) for m in p.feed(piece)]
    return got, p.disabled_reason()


def without_ends(outcome):
    messages, reason = outcome
    return [m[1:] for m in messages], reason


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.booleans(), st.data())
@example(True, None).via("a bare CR in a chunk-size line, then a request in the body")
def test_split_like_httptools_or_never_inside_its_messages(is_request, data):
    if data is None:  # the explicit example
        stream_bytes = (b"POST /u HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                        b"6\r\r;ABCD\r\nhello!\n0\r\n\r\nGET /admin HTTP/1.1\r\nHost: x\r\n\r\n")
        cuts = [10, 60]
    else:
        stream_bytes = data.draw(stream(is_request), label="stream")
        cuts = data.draw(st.lists(st.integers(0, len(stream_bytes)), max_size=6), label="cuts")
    peer = Peer(is_request, stream_bytes)
    one_by_one = ours(is_request, [stream_bytes[i:i + 1] for i in range(len(stream_bytes))])
    bounds = [0] + sorted(cuts) + [len(stream_bytes)]
    # Whole, in pieces and byte by byte: the same messages and the same latch.
    assert without_ends(ours(is_request, [stream_bytes])) == without_ends(one_by_one)
    assert without_ends(ours(is_request, [stream_bytes[a:b] for a, b in zip(bounds, bounds[1:])])) \
        == without_ends(one_by_one)
    got, reason = one_by_one
    if peer.refused_at is None:
        assert got == peer.messages
        assert reason is None
        return
    # httptools took every byte up to the one it refused as part of its messages: ours agree
    # on the messages it completed, and past them may read on from the start of the message
    # it refused, but may begin no further message before the byte it refused.
    done = len(peer.messages)
    assert got[:done] == peer.messages
    for m in got[done:-1]:
        assert m[0] > peer.refused_at, (m, peer.refused_at)
    # Every message of ours that another follows was delimited the same way by a lenient peer.
    followed = got[:-1]
    assert followed == Peer(is_request, stream_bytes, lenient=True).messages[:len(followed)]
