"""WebSocket frame parser: frames made by wsproto, splits, samples and the oversize latch."""
import inspect
import struct

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from wsproto.frame_protocol import CloseReason, FrameProtocol, Opcode

from korvel_sdk._korvel_native import Limits
from korvel_sdk._korvel_native.protocol import WsFeedResult, WsFrame, WsParser

NAMES = {Opcode.CONTINUATION: "continuation", Opcode.TEXT: "text", Opcode.BINARY: "binary",
         Opcode.CLOSE: "close", Opcode.PING: "ping", Opcode.PONG: "pong"}


def frame_tuple(f):
    return (f.fin, f.opcode, f.masked, f.payload_len, f.close_code)


def run(parser, chunks):
    frames, messages = [], []
    for chunk in chunks:
        r = parser.feed(chunk)
        frames += [frame_tuple(f) for f in r.frames]
        messages += r.messages
    return frames, messages


def conversation(client=True):
    """A client (masked) or server stream: fragments with control frames between them, a
    binary message, an empty text message, and a close with code and reason."""
    p = FrameProtocol(client=client, extensions=[])
    return bytes(b"".join([
        p.send_data("caf\u00e9 ", fin=False),
        p.ping(b"are you there"),
        p.send_data("au ", fin=False),
        p.pong(b""),
        p.send_data("lait", fin=True),
        p.send_data(bytes(range(256)) * 300, fin=True),  # 16-bit length
        p.send_data(b"\x00" * 70000, fin=True),          # 64-bit length
        p.send_data("", fin=True),
        p.close(CloseReason.GOING_AWAY, "bye now"),
    ]))


def wsproto_reading(data, client_sent):
    """What wsproto's receiving side sees in the same bytes: frames and whole messages. It
    reports fragments with the opcode of their message, so a fragment after the first is
    named continuation here."""
    receiver = FrameProtocol(client=not client_sent, extensions=[])
    receiver.receive_bytes(data)
    frames, messages, current = [], [], None
    for f in receiver.received_frames():
        assert f.frame_finished
        payload = f.payload
        if f.opcode is Opcode.CLOSE:
            code, reason = payload
            frames.append((True, "close", client_sent, 2 + len(reason.encode()), int(code)))
            continue
        if isinstance(payload, str):
            payload = payload.encode()
        if f.opcode in (Opcode.PING, Opcode.PONG):
            frames.append((True, NAMES[f.opcode], client_sent, len(payload), None))
            continue
        name = "continuation" if current is not None else NAMES[f.opcode]
        frames.append((f.message_finished, name, client_sent, len(payload), None))
        current = (current or b"") + payload
        if f.message_finished:
            messages.append(current[:65536])
            current = None
    return frames, messages


@pytest.mark.parametrize("client", [True, False], ids=["masked client", "server"])
def test_wsproto_conversation_reads_as_wsproto_reads_it(client):
    data = conversation(client)
    ours = run(WsParser(), [data])
    assert ours == wsproto_reading(data, client)
    frames, messages = ours
    assert [f[1] for f in frames] == ["text", "ping", "continuation", "pong", "continuation",
                                      "binary", "binary", "text", "close"]
    assert messages[0] == "caf\u00e9 au lait".encode()
    assert len(messages[2]) == 65536 and frames[6][3] == 70000
    assert frames[-1][4] == 1001


@settings(max_examples=60, deadline=None)
@given(st.lists(st.integers(min_value=0), max_size=12), st.booleans())
def test_any_split_gives_the_same_result(cuts, client):
    data = conversation(client)
    points = sorted({c % (len(data) + 1) for c in cuts})
    pieces = [data[a:b] for a, b in zip([0] + points, points + [len(data)])]
    assert run(WsParser(), pieces) == run(WsParser(), [data])


def test_byte_by_byte_completes_each_frame_with_its_last_byte():
    data = bytes(FrameProtocol(client=True, extensions=[]).send_data("hello", fin=True))
    p = WsParser()
    for b in data[:-1]:
        r = p.feed(bytes([b]))
        assert r.frames == [] and r.messages == []
    r = p.feed(data[-1:])
    assert [frame_tuple(f) for f in r.frames] == [(True, "text", True, 5, None)]
    assert r.messages == [b"hello"]


def test_masked_text_in_two_pieces():
    key = b"\x37\xfa\x21\x3d"
    payload = bytes(c ^ key[i % 4] for i, c in enumerate(b"Hello"))
    data = b"\x81\x85" + key + payload
    p = WsParser()
    first = p.feed(data[:4])
    assert (first.frames, first.messages) == ([], [])
    second = p.feed(data[4:])
    assert [frame_tuple(f) for f in second.frames] == [(True, "text", True, 5, None)]
    assert second.messages == [b"Hello"]


def frame(opcode, payload=b"", fin=True, key=None):
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    mask_bit = 0x80 if key else 0
    if n < 126:
        head += bytes([mask_bit | n])
    elif n < 65536:
        head += bytes([mask_bit | 126]) + struct.pack(">H", n)
    else:
        head += bytes([mask_bit | 127]) + struct.pack(">Q", n)
    if key:
        payload = bytes(c ^ key[i % 4] for i, c in enumerate(payload))
        head += key
    return head + payload


@pytest.mark.parametrize("sample, frames, lengths, messages, close_code", [
    (4, [frame(2, b"0123456789")], [10], [b"0123"], None),
    (4, [frame(1, b"abc", fin=False), frame(0, b"def")], [3, 3], [b"abcd"], None),
    (4, [frame(1, b"abcde", fin=False), frame(0, b"fg")], [5, 2], [b"abcd"], None),
    (0, [frame(1, b"abc")], [3], [b""], None),
    (65536, [frame(8, b"\x03\xe8normal")], [8], [], 1000),
    (65536, [frame(8, b"\x03\xe8normal", key=b"\x01\x02\x03\x04")], [8], [], 1000),
    (65536, [frame(8)], [0], [], None),
    (65536, [frame(8, b"\x03")], [1], [], None),
    (1, [frame(8, b"\x03\xe8")], [2], [], None),
    (2, [frame(8, b"\x0f\xa0long reason")], [13], [], 4000),
])
def test_samples_and_close_codes(sample, frames, lengths, messages, close_code):
    r = WsParser(Limits(ws_sample_bytes=sample)).feed(b"".join(frames))
    assert r.messages == messages
    assert [f.payload_len for f in r.frames] == lengths
    assert r.frames[-1].close_code == close_code


@settings(max_examples=60, deadline=None)
@given(st.lists(st.integers(0, 40000), min_size=1, max_size=40), st.integers(1, 9))
def test_many_messages_of_mixed_sizes_in_one_feed(sizes, fragments):
    # Small and large messages, some fragmented, all completed by one feed: each sample is its
    # own message's start, however the samples are stored side by side.
    sample = 30000
    frames, expected = [], []
    for i, n in enumerate(sizes):
        payload = bytes((i * 7 + k) % 251 for k in range(n))
        expected.append(payload[:sample])
        if i % 3 == 0 and n > fragments:
            cut = n // fragments
            frames.append(frame(2, payload[:cut], fin=False))
            frames.append(frame(9, b"ping"))
            frames.append(frame(0, payload[cut:]))
        else:
            frames.append(frame(1 + i % 2, payload))
    r = WsParser(Limits(ws_sample_bytes=sample)).feed(b"".join(frames))
    assert r.messages == expected


def test_message_assembly_rules():
    p = WsParser()
    # A continuation with nothing in progress is reported and forgotten.
    r = p.feed(frame(0, b"stray"))
    assert [f.opcode for f in r.frames] == ["continuation"] and r.messages == []
    # Reserved opcodes and control frames between fragments leave the message alone.
    r = p.feed(frame(1, b"one ", fin=False) + frame(3, b"rsv") + frame(11, b"") + frame(9, b"p")
               + frame(0, b"two ", fin=False) + frame(0, b"three"))
    assert [f.opcode for f in r.frames] == ["text", "reserved", "reserved", "ping", "continuation",
                                            "continuation"]
    assert r.messages == [b"one two three"]
    # A new data frame drops an unfinished message; RSV bits are ignored.
    r = p.feed(frame(2, b"lost", fin=False) + bytes([0xF1, 3]) + b"new")
    assert r.messages == [b"new"]
    assert [(f.fin, f.opcode) for f in r.frames] == [(False, "binary"), (True, "text")]


@pytest.mark.parametrize("header", [
    b"\x82\x7f" + struct.pack(">Q", 2**63),
    b"\x82\x7f" + struct.pack(">Q", 1024 * 1024 + 1),
    b"\x82\xfe" + struct.pack(">H", 1001),  # masked; the key has not arrived yet
], ids=["64-bit huge", "64-bit just over", "16-bit over a small limit"])
def test_oversize_latches_from_the_header_alone(header):
    limits = Limits(max_ws_frame_bytes=1000) if header[1] & 0x7F == 126 else None
    p = WsParser(limits)
    before = frame(1, b"ok")
    r = p.feed(before + header[:-1])
    assert [f.opcode for f in r.frames] == ["text"] and r.messages == [b"ok"] and not p.is_disabled()
    r = p.feed(header[-1:])
    assert (r.frames, r.messages) == ([], [])
    assert p.is_disabled()
    later = p.feed(frame(1, b"after"))
    assert (later.frames, later.messages) == ([], [])


def test_frame_of_exactly_the_limit_is_read():
    p = WsParser(Limits(max_ws_frame_bytes=300, ws_sample_bytes=10))
    r = p.feed(frame(2, b"x" * 300, key=b"abcd"))
    assert [(f.payload_len, f.masked) for f in r.frames] == [(300, True)]
    assert r.messages == [b"x" * 10] and not p.is_disabled()


def test_big_frames_stream_through_in_pieces():
    payload = bytes(range(256)) * 4096  # 1 MiB
    data = frame(2, payload, key=b"\x00\xff\x10\x01")
    p = WsParser(Limits(ws_sample_bytes=1000))
    got = [p.feed(data[i:i + 65536]) for i in range(0, len(data), 65536)]
    assert all(r.frames == [] for r in got[:-1])
    assert [f.payload_len for f in got[-1].frames] == [len(payload)]
    assert got[-1].messages == [payload[:1000]]


def test_python_surface():
    assert str(inspect.signature(WsParser)) == "(limits=None, extensions=None, from_client=False)"
    assert WsParser.__doc__ == "Incremental WS stream parser for one direction (for Python exposure)."
    assert WsFrame.__doc__ == "A single WS frame (for Python exposure)."
    assert WsFeedResult.__doc__ == "Result of a single feed call (for Python exposure)."
    assert str(inspect.signature(WsParser().feed)) == "(data)"
    assert str(inspect.signature(WsParser().is_disabled)) == "()"
    getset = type(WsFrame.fin)
    assert [n for n, v in vars(WsFrame).items() if isinstance(v, getset)] == [
        "fin", "opcode", "masked", "payload_len", "close_code", "compressed"]
    assert [n for n, v in vars(WsFeedResult).items() if isinstance(v, getset)] == [
        "frames", "messages", "message_limitations"]
    for cls in (WsFrame, WsFeedResult):
        with pytest.raises(TypeError):
            cls()
    r = WsParser(limits=Limits()).feed(data=frame(1, b"x"))
    assert r.frames is not r.frames and r.messages == r.messages
    with pytest.raises(AttributeError):
        r.frames[0].fin = False
    for bad in ([120], 120, "x"):
        with pytest.raises(TypeError, match="data"):
            WsParser().feed(bad)
    with pytest.raises(TypeError, match="limits"):
        WsParser({})
    with pytest.raises(TypeError, match="extensions"):
        WsParser(None, b"permessage-deflate")
    with pytest.raises(TypeError, match="from_client"):
        WsParser(None, "permessage-deflate", 1)
    assert not WsParser(None, None, None).is_disabled()
