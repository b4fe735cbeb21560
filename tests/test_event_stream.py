"""AWS event-stream framing: botocore's own decoder is the oracle, message by message, on
well-formed streams fed whole, in pieces and byte by byte, and on a table of corrupt ones."""
import struct
import uuid
import zlib

import pytest
from botocore.eventstream import EventStreamBuffer
from hypothesis import given
from hypothesis import strategies as st

import aws_event_stream as aws
from korvel_sdk._korvel_native import Limits
from korvel_sdk._korvel_native.protocol import EventStreamParser

EVERY_TYPE = (
    aws.header("t", aws.BOOL_TRUE) + aws.header("f", aws.BOOL_FALSE) + aws.header("b", aws.BYTE, -7)
    + aws.header("s", aws.SHORT, -300) + aws.header("i", aws.INTEGER, -70000) + aws.header("l", aws.LONG, -(2**40))
    + aws.header("a", aws.BYTE_ARRAY, b"\x00\xff") + aws.header("str", aws.STRING, "caf\u00e9")
    + aws.header("ts", aws.TIMESTAMP, 1_700_000_000_123) + aws.header("u", aws.UUID, uuid.UUID(int=12345).bytes)
    + aws.header("", aws.STRING, "")
)

RECORDED = {
    "converse": b"".join([
        aws.event("messageStart", {"role": "assistant", "p": "abcd"}),
        aws.event("contentBlockDelta", {"contentBlockIndex": 0, "delta": {"text": "Hel"}}),
        aws.event("contentBlockDelta", {"contentBlockIndex": 0, "delta": {"text": "lo \u00e9"}}),
        aws.event("contentBlockStop", {"contentBlockIndex": 0}),
        aws.event("messageStop", {"stopReason": "end_turn"}),
        aws.event("metadata", {"usage": {"inputTokens": 3, "outputTokens": 2, "totalTokens": 5}}),
    ]),
    "every header type": aws.message(EVERY_TYPE, b"payload") + aws.message(b"", b""),
    "empty payloads": aws.message(aws.header(":event-type", aws.STRING, "x"), b"") * 3,
    "large payload": aws.message(aws.header("k", aws.STRING, "v"), bytes(range(256)) * 300),
    "ends with exception": aws.event("messageStart", {"role": "assistant"})
    + aws.exception("throttlingException", "slow down"),
}


def botocore_read(data):
    """Messages as botocore decodes them, and whether it raised."""
    buf = EventStreamBuffer()
    buf.add_data(data)
    out = []
    try:
        for m in buf:
            out.append((m.headers, m.payload))
    except Exception:
        return out, True
    return out, False


def ours(data, pieces=None, limits=None):
    parser = EventStreamParser(limits)
    out = []
    for piece in pieces if pieces is not None else [data]:
        out += [(dict(m.headers), m.payload) for m in parser.feed(piece)]
    return out, parser.disabled_reason(), parser.buffered_len()


def byte_by_byte(data):
    return [data[i:i + 1] for i in range(len(data))]


@pytest.mark.parametrize("name", sorted(RECORDED))
def test_recorded_streams_agree_with_botocore(name):
    data = RECORDED[name]
    expected, raised = botocore_read(data)
    assert not raised and expected
    exception_last = name == "ends with exception"
    for pieces in (None, byte_by_byte(data), [data[:5], data[5:13], data[13:40], data[40:]]):
        got, reason, buffered = ours(data, pieces)
        assert got == expected
        assert reason == ("event_stream_exception" if exception_last else None)
        assert buffered == 0
    # Headers keep their wire order and typed values.
    if name == "every header type":
        parser = EventStreamParser()
        first = parser.feed(data)[0]
        assert [n for n, _ in first.headers] == ["t", "f", "b", "s", "i", "l", "a", "str", "ts", "u", ""]


@given(st.data())
def test_any_split_reads_like_the_whole(data):
    name = data.draw(st.sampled_from(sorted(RECORDED)))
    body = RECORDED[name]
    cuts = sorted(data.draw(st.lists(st.integers(0, len(body)), max_size=6)))
    pieces = [body[a:b] for a, b in zip([0] + cuts, cuts + [len(body)])]
    assert ours(body, pieces) == ours(body)


def with_crcs(total, headers_len, headers, payload, *, prelude_crc=None, message_crc=None):
    """A message with chosen lengths; CRCs are computed unless given."""
    prelude = struct.pack("!II", total, headers_len)
    prelude += struct.pack("!I", zlib.crc32(prelude) if prelude_crc is None else prelude_crc)
    body = prelude + headers + payload
    return body + struct.pack("!I", zlib.crc32(body) if message_crc is None else message_crc)


def raw_headers(*parts):
    return b"".join(parts)


GOOD = aws.event("messageStart", {"role": "assistant"})
NAME = b"\x03abc"

CORRUPT = [
    ("prelude crc", with_crcs(20, 0, b"", b"abcd", prelude_crc=1), "event_stream_prelude_crc_mismatch"),
    ("message crc", with_crcs(20, 0, b"", b"abcd", message_crc=1), "event_stream_message_crc_mismatch"),
    ("payload byte flipped", GOOD[:-6] + bytes([GOOD[-6] ^ 1]) + GOOD[-5:], "event_stream_message_crc_mismatch"),
    ("total below the frame overhead", with_crcs(8, 0, b"", b"") + b"\x00" * 16, "event_stream_length_invalid"),
    ("headers past the total", with_crcs(20, 10, b"", b"abcd") + b"\x00" * 16, "event_stream_length_invalid"),
    ("headers over 128 KiB", with_crcs(16 + 131073, 131073, b"\x00" * 16, b""), "event_stream_length_invalid"),
    ("payload over 24 MiB", struct.pack("!II", 16 + 24 * 2**20 + 1, 0) + struct.pack(
        "!I", zlib.crc32(struct.pack("!II", 16 + 24 * 2**20 + 1, 0))), "event_stream_length_invalid"),
    ("unknown header type", with_crcs(16 + 5, 5, NAME + b"\x0a", b""), "event_stream_header_invalid"),
    ("duplicate header", with_crcs(16 + 10, 10, NAME + b"\x00" + NAME + b"\x01", b""), "event_stream_header_invalid"),
    ("header name not UTF-8", with_crcs(16 + 3, 3, b"\x01\xff\x00", b""), "event_stream_header_invalid"),
    ("string header not UTF-8", with_crcs(16 + 8, 8, NAME + b"\x07\x00\x01\xff", b""), "event_stream_header_invalid"),
    ("integer header cut short", with_crcs(16 + 7, 7, NAME + b"\x04\x00\x01", b""), "event_stream_header_invalid"),
    ("header without its type byte", with_crcs(16 + 4, 4, NAME, b""), "event_stream_header_invalid"),
]


@pytest.mark.parametrize("name, bad, reason", CORRUPT, ids=[c[0] for c in CORRUPT])
def test_corrupt_streams_stop_where_botocore_stops(name, bad, reason):
    data = GOOD + GOOD + bad + GOOD
    expected, raised = botocore_read(data)
    assert raised and len(expected) == 2
    for pieces in (None, byte_by_byte(data) if len(data) < 4096 else None, [data[:len(GOOD) + 3], data[len(GOOD) + 3:]]):
        got, got_reason, _ = ours(data, pieces)
        assert (got, got_reason) == (expected, reason)


def test_nothing_after_an_exception_is_read():
    data = RECORDED["ends with exception"] + GOOD
    got, reason, buffered = ours(data)
    assert [h[":message-type"] for h, _ in got] == ["event", "exception"]
    assert (reason, buffered) == ("event_stream_exception", 0)


def test_error_messages_end_the_stream_too():
    error = aws.message(aws.header(":message-type", aws.STRING, "error") + aws.header(":error-code", aws.STRING, "E"), b"")
    got, reason, _ = ours(error + GOOD)
    assert [h[":error-code"] for h, _ in got] == ["E"]
    assert reason == "event_stream_exception"


def test_decoded_bytes_bound_keeps_the_messages_before_it():
    data = GOOD * 3
    got, reason, buffered = ours(data, limits=Limits(max_decoded_bytes=2 * len(GOOD)))
    assert (len(got), reason, buffered) == (2, "event_stream_limit_exceeded", 0)
    # A message that fits exactly is read; the bound is checked at the prelude, before buffering.
    got, reason, buffered = ours(data[:len(GOOD) + 12], limits=Limits(max_decoded_bytes=len(GOOD)))
    assert (len(got), reason, buffered) == (1, "event_stream_limit_exceeded", 0)


def test_a_cut_stream_holds_its_unfinished_message():
    data = GOOD + GOOD[:30]
    got, reason, buffered = ours(data, byte_by_byte(data))
    assert (len(got), reason, buffered) == (1, None, 30)


def test_nothing_is_read_once_latched():
    parser = EventStreamParser()
    assert parser.feed(with_crcs(20, 0, b"", b"abcd", prelude_crc=1)) == []
    assert parser.feed(GOOD) == []
    assert parser.disabled_reason() == "event_stream_prelude_crc_mismatch"
