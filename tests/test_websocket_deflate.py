"""Compressed WebSocket messages (permessage-deflate): real conversations between the websockets
library's client and server and between aiohttp's, recorded on 127.0.0.1 and read with the
extension their handshake negotiated, fed whole, in TCP-read pieces and byte by byte; the
bound on inflation, undecodable messages and what a parser told nothing reports."""
import asyncio
import zlib

import pytest

from korvel_sdk._korvel_native import Limits
from korvel_sdk._korvel_native.protocol import Http1Parser, WsParser
from recording_relay import RecordingRelay

websockets = pytest.importorskip("websockets")
from websockets.asyncio.client import connect  # noqa: E402
from websockets.asyncio.server import serve  # noqa: E402
from websockets.extensions.permessage_deflate import (  # noqa: E402
    ClientPerMessageDeflateFactory,
    ServerPerMessageDeflateFactory,
)

# Repetitive texts (so that later messages refer back into earlier ones under context
# takeover), binary data, an empty message, one longer than the sample and a fragmented one.
TEXTS = [
    "hello, model",
    '{"type":"response.create","response":{"modalities":["text"],"instructions":"be brief"}}',
    '{"type":"response.create","response":{"modalities":["text"],"instructions":"be brief"}}',
    "",
    bytes(range(256)) * 8,
    "delta " * 20000,
    ["frag", "mented ", "message " * 50],
    '{"type":"response.done","response":{"status":"completed"}}',
]


def as_bytes(m):
    if isinstance(m, list):
        return "".join(m).encode()
    return m.encode() if isinstance(m, str) else m


def split_handshake(records, from_client):
    """The direction's bytes after its handshake head, in the pieces they were read in, and
    the head itself."""
    data = [d for c, d in records if c == from_client]
    joined = b"".join(data)
    end = joined.index(b"\r\n\r\n") + 4
    pieces, seen = [], 0
    for d in data:
        if seen + len(d) > end:
            pieces.append(d[max(0, end - seen):])
        seen += len(d)
    return joined[:end], pieces


def negotiated(records):
    """The Sec-WebSocket-Extensions value of the 101 response, read as a host reads it."""
    head, _ = split_handshake(records, False)
    (response,) = Http1Parser(False).feed(head)
    assert response.status == 101
    values = [v for n, v in response.headers if n.lower() == "sec-websocket-extensions"]
    return ", ".join(values) if values else None


def read(pieces, extensions, from_client, limits=None, step=None):
    if step:
        pieces = [p[i:i + step] for p in pieces for i in range(0, len(p), step)]
    parser = WsParser(limits, extensions, from_client)
    frames, messages, marks = [], [], []
    for piece in pieces:
        r = parser.feed(piece)
        frames += r.frames
        messages += r.messages
        marks += r.message_limitations
    assert not parser.is_disabled()
    return frames, messages, marks


async def websockets_conversation(server_port_box, client_factory, server_factory, texts):
    received_by_server, received_by_client = [], []

    async def handler(ws):
        async for message in ws:
            received_by_server.append(message)
            await ws.send(message)

    kwargs = {"compression": None, "extensions": [server_factory]} if server_factory else {}
    async with serve(handler, "127.0.0.1", 0, max_size=None, **kwargs) as server:
        server_port_box.append(server.sockets[0].getsockname()[1])
        relay = RecordingRelay(server_port_box[0])
        ckwargs = {"compression": None, "extensions": [client_factory]} if client_factory else {}
        async with connect(f"ws://127.0.0.1:{relay.port}", max_size=None, **ckwargs) as ws:
            for t in texts:
                await ws.send(t)
                received_by_client.append(await ws.recv())
        await asyncio.sleep(0)
    relay.wait()
    relay.close()
    return relay, received_by_server, received_by_client


def run_websockets(client_factory=None, server_factory=None, texts=TEXTS):
    box = []
    return asyncio.run(websockets_conversation(box, client_factory, server_factory, texts))


SETUPS = {
    "defaults": (None, None),
    "no context takeover": (
        ClientPerMessageDeflateFactory(client_no_context_takeover=True, server_no_context_takeover=True),
        ServerPerMessageDeflateFactory(),
    ),
    "reduced window bits": (
        ClientPerMessageDeflateFactory(client_max_window_bits=9, server_max_window_bits=10),
        ServerPerMessageDeflateFactory(),
    ),
    "server alone without takeover": (
        ClientPerMessageDeflateFactory(server_no_context_takeover=True, client_max_window_bits=11),
        ServerPerMessageDeflateFactory(),
    ),
}


@pytest.fixture(scope="module", params=list(SETUPS))
def conversation(request):
    client_factory, server_factory = SETUPS[request.param]
    relay, by_server, by_client = run_websockets(client_factory, server_factory)
    return request.param, relay.records(0), by_server, by_client


@pytest.mark.parametrize("step", [None, 1], ids=["TCP reads", "byte by byte"])
@pytest.mark.parametrize("from_client", [True, False], ids=["client sends", "server sends"])
def test_websockets_conversation_inflates_as_the_peer_received_it(conversation, from_client, step):
    name, records, by_server, by_client = conversation
    received = by_server if from_client else by_client
    assert [as_bytes(r) for r in received] == [as_bytes(t) for t in TEXTS]
    extensions = negotiated(records)
    assert extensions.startswith("permessage-deflate")
    _, pieces = split_handshake(records, from_client)
    frames, messages, marks = read(pieces, extensions, from_client, step=step)
    assert messages == [as_bytes(r)[:65536] for r in received]
    assert marks == [[]] * len(TEXTS)
    data = [f for f in frames if f.opcode in ("text", "binary", "continuation")]
    assert any(f.compressed for f in data)
    # Every frame of a message reports the compression bit of its first frame.
    first = None
    for f in data:
        if f.opcode != "continuation":
            first = f.compressed
        assert f.compressed == first
    if from_client:  # the server echoes the fragmented message whole
        assert sum(f.opcode == "continuation" for f in data) >= 2
    # Fed whole, the same.
    assert read([b"".join(pieces)], extensions, from_client)[1:] == (messages, marks)


def test_a_parser_told_nothing_reports_compressed_messages_as_such(conversation):
    _, records, by_server, _ = conversation
    _, pieces = split_handshake(records, True)
    frames, messages, marks = read(pieces, None, True)
    compressed = [f.compressed for f in frames if f.opcode in ("text", "binary")]
    assert len(marks) == len(TEXTS) and any(compressed)
    for was_compressed, sample, mark, sent in zip(compressed, messages, marks, by_server):
        # Not inflated: the sample is the compressed data, and the mark says so.
        assert mark == (["payload_compressed"] if was_compressed else [])
        if was_compressed and as_bytes(sent):
            assert sample != as_bytes(sent)[:65536]


def test_sample_size_applies_to_the_inflated_message(conversation):
    _, records, by_server, _ = conversation
    extensions = negotiated(records)
    _, pieces = split_handshake(records, True)
    _, messages, marks = read(pieces, extensions, True, Limits(ws_sample_bytes=10))
    assert messages == [as_bytes(r)[:10] for r in by_server] and marks == [[]] * len(TEXTS)


@pytest.mark.parametrize("setup", ["defaults", "no context takeover"])
def test_message_inflating_past_the_bound_keeps_its_sample_and_later_messages_stay_readable(setup):
    bomb = "0" * 3_000_000  # inflates about a thousand times its compressed size
    texts = ["before", bomb, "after the bomb", "after the bomb", "x" * 70000]
    relay, by_server, _ = run_websockets(*SETUPS[setup], texts=texts)
    records = relay.records(0)
    _, pieces = split_handshake(records, True)
    limits = Limits(max_decoded_bytes=1 << 20, ws_sample_bytes=1000)
    for step in (None, 4096):
        _, messages, marks = read(pieces, negotiated(records), True, limits, step=step)
        assert messages[:2] == [b"before", b"0" * 1000]
        # Without context takeover inflation stops at the full sample, short of the bound.
        assert marks[:2] == [[], [] if setup == "no context takeover" else ["ws_payload_truncated"]]
        for sample, mark, sent in zip(messages[2:], marks[2:], texts[2:]):
            if setup == "no context takeover":
                assert (sample, mark) == (sent.encode()[:1000], [])
            else:
                # The history the bomb left is unknown here: a message either inflates to what
                # was sent or is marked, never read wrongly.
                assert mark in ([], ["payload_compressed"])
                if not mark:
                    assert sample == sent.encode()[:1000]


def deflated(text, compressor=None):
    c = compressor or zlib.compressobj(6, zlib.DEFLATED, -15)
    out = c.compress(text) + c.flush(zlib.Z_SYNC_FLUSH)
    assert out.endswith(b"\x00\x00\xff\xff")
    return out[:-4]


@pytest.mark.parametrize("step", [None, 1])
def test_undecodable_message_is_marked_and_the_next_one_read(step):
    good = deflated(b"first")
    stream = (frame(good) + frame(b"\xff\xff\xff\xff") +
              frame(deflated(b"second")) + frame(b"plain", 0x81))
    _, messages, marks = read([stream], "permessage-deflate", False, step=step)
    assert marks == [[], ["payload_compressed"], [], []]
    assert messages[0] == b"first" and messages[2:] == [b"second", b"plain"]


def test_reference_into_lost_history_is_marked_not_misread():
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    first = deflated(b"shared words shared words", c)
    second = deflated(b"shared words shared words again", c)  # refers back into the first
    stream = frame(b"\xff" + first[1:]) + frame(second)
    _, messages, marks = read([stream], "permessage-deflate", False)
    assert marks == [["payload_compressed"], ["payload_compressed"]]
    # With the history intact the second reads whole.
    _, messages, marks = read([frame(first) + frame(second)], "permessage-deflate", False)
    assert (messages, marks) == ([b"shared words shared words", b"shared words shared words again"], [[], []])


def frame(payload, first=0xC1, masked=False):
    """One frame, FIN and RSV1 set by default (a whole compressed text); masked with a fixed
    key, as clients send."""
    assert len(payload) < 65536
    size = bytes([len(payload)]) if len(payload) < 126 else bytes([126]) + len(payload).to_bytes(2, "big")
    if not masked:
        return bytes([first]) + size + payload
    key = b"\x12\x34\x56\x78"
    return bytes([first, size[0] | 0x80]) + size[1:] + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


# The sender keeps its compressor across messages, and the second message refers back into
# the first.
SHARED = bytes(range(97, 123)) * 3
_c = zlib.compressobj(6, zlib.DEFLATED, -15)
TAKEOVER_STREAM = [deflated(SHARED, _c), deflated(SHARED + b" again", _c)]


@pytest.mark.parametrize("extensions, from_client, keeps_history", [
    ("permessage-deflate", True, True),
    ("permessage-deflate", False, True),
    ("permessage-deflate; server_no_context_takeover", False, False),
    ("permessage-deflate; server_no_context_takeover", True, True),
    ("x-webkit-deflate-frame, PerMessage-Deflate; Client_No_Context_Takeover", True, False),
    ('permessage-deflate; client_max_window_bits="9"; client_no_context_takeover', True, False),
    ("permessage-deflate; server_max_window_bits=10; client_no_context_takeover", False, True),
])
def test_negotiated_parameters_apply_to_their_own_sender(extensions, from_client, keeps_history):
    stream = b"".join(frame(p, masked=from_client) for p in TAKEOVER_STREAM)
    for step in (None, 1):
        _, messages, marks = read([stream], extensions, from_client, step=step)
        assert (messages[0], marks[0]) == (SHARED, [])
        # A sender that negotiated no context takeover resets its compressor for every message,
        # so the reader starts each message afresh; a reference back is then undecodable.
        if keeps_history:
            assert (messages[1], marks[1]) == (SHARED + b" again", [])
        else:
            assert marks[1] == ["payload_compressed"]


def test_window_beyond_the_negotiated_size_is_still_read_the_same_in_any_split():
    # The sender oversteps its negotiated 9-bit window (a reference 2040 bytes back): read
    # with the largest window, the outcome cannot depend on how the bytes arrive.
    import random
    far = random.Random(7).randbytes(2000)
    text = far[:40] + far + far[:40]
    stream = frame(deflated(text), masked=True)
    for step in (None, 1, 100):
        _, messages, marks = read([stream], "permessage-deflate; client_max_window_bits=9", True, step=step)
        assert (messages, marks) == ([text], [[]])


@pytest.mark.parametrize("extensions", ["", "permessage-foo", "x-deflate; permessage-deflate=1", ",",
                                        "x-private; permessage-deflate",
                                        "server_no_context_takeover; permessage-deflate"])
def test_extensions_without_permessage_deflate_leave_messages_raw(extensions):
    stream = frame(deflated(b"zipped"))
    _, messages, marks = read([stream], extensions, False)
    assert messages == [deflated(b"zipped")] and marks == [["payload_compressed"]]


def test_aiohttp_client_and_server_through_relay():
    aiohttp = pytest.importorskip("aiohttp")
    from aiohttp import web

    received = []

    async def handler(request):
        ws = web.WebSocketResponse()  # compression on by default
        await ws.prepare(request)
        async for msg in ws:
            received.append(msg.data)
            await ws.send_str(msg.data) if isinstance(msg.data, str) else await ws.send_bytes(msg.data)
        return ws

    texts = ["ping " * 200, "ping " * 200 + "pong", bytes(range(256)) * 100, "bye"]

    async def main():
        app = web.Application()
        app.router.add_get("/ws", handler)
        runner = web.AppRunner(app)
        await runner.setup()
        site = web.TCPSite(runner, "127.0.0.1", 0)
        await site.start()
        port = runner.addresses[0][1]
        relay = RecordingRelay(port)
        echoed = []
        async with aiohttp.ClientSession() as session:
            async with session.ws_connect(f"http://127.0.0.1:{relay.port}/ws", compress=15) as ws:
                for t in texts:
                    await (ws.send_str(t) if isinstance(t, str) else ws.send_bytes(t))
                    echoed.append((await ws.receive()).data)
        await runner.cleanup()
        relay.wait()
        relay.close()
        return relay, echoed

    relay, echoed = asyncio.run(main())
    assert received == texts and echoed == texts
    records = relay.records(0)
    extensions = negotiated(records)
    assert extensions and "permessage-deflate" in extensions
    for from_client, got in ((True, received), (False, echoed)):
        _, pieces = split_handshake(records, from_client)
        for step in (None, 1):
            frames, messages, marks = read(pieces, extensions, from_client, step=step)
            assert messages == [as_bytes(t)[:65536] for t in got] and marks == [[]] * len(texts)
            assert any(f.compressed for f in frames)


@pytest.mark.parametrize("extensions", ["permessage-deflate", "permessage-deflate; server_no_context_takeover"])
@pytest.mark.parametrize("size", [9, 10, 11, 5000])
def test_inflated_sample_never_exceeds_the_bound(extensions, size):
    text = bytes(range(97, 123)) * 200
    stream = frame(deflated(text[:size])) + frame(deflated(b"next"))
    _, messages, marks = read([stream], extensions, False, Limits(max_decoded_bytes=10))
    assert messages == [text[:min(size, 10)], b"next"]
    assert marks == [["ws_payload_truncated"] if size > 10 else [], []]


def broken_after(text):
    """A compressed message that inflates to `text` and then holds undecodable data."""
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    return c.compress(text) + c.flush(zlib.Z_SYNC_FLUSH) + b"\xff\xff\xff\xff"


@pytest.mark.parametrize("text, message, with_takeover, without_takeover", [
    # longer than the bound: followed to the bound only where the history must be kept
    (b"long " * 1000, deflated(b"long " * 1000), ["ws_payload_truncated"], []),
    # undecodable past the sample: never reached without context takeover
    (b"sample and more " * 4, broken_after(b"sample and more " * 4), ["payload_compressed"], []),
    # undecodable within the sample: seen either way
    (b"short", broken_after(b"short"), ["payload_compressed"], ["payload_compressed"]),
], ids=["longer than the bound", "undecodable past the sample", "undecodable within the sample"])
@pytest.mark.parametrize("step", [None, 1])
def test_without_context_takeover_inflation_stops_once_the_sample_is_full(text, message, with_takeover,
                                                                          without_takeover, step):
    stream = frame(message) + frame(deflated(b"next"))
    limits = Limits(max_decoded_bytes=1000, ws_sample_bytes=16)
    for extensions, want in (("permessage-deflate", with_takeover),
                             ("permessage-deflate; server_no_context_takeover", without_takeover)):
        _, messages, marks = read([stream], extensions, False, limits, step=step)
        assert (messages, marks) == ([text[:16], b"next"], [want, []]), extensions
