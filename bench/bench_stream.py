"""Stream family: WebSocket frames against wsproto, JSON-RPC lines against json and orjson."""
from __future__ import annotations

import json

import orjson
from runner import Case
from wsproto.extensions import PerMessageDeflate
from wsproto.frame_protocol import CloseReason, FrameProtocol

from korvel_sdk._korvel_native.protocol import JsonRpcParser, WsParser


# ---- WebSocket ----

def deflate_extension(client: bool) -> PerMessageDeflate:
    """wsproto's permessage-deflate with the default parameters, as negotiated."""
    ext = PerMessageDeflate()
    if client:
        ext.finalize("permessage-deflate")
    else:
        ext.accept("permessage-deflate")
    return ext


def ws_stream(client: bool, compressed: bool = False) -> bytes:
    """A realtime-API-like session: many small JSON text events, some fragmented with pings
    between the fragments, a few audio-sized binary frames, and a close; with `compressed`,
    every message is sent with permessage-deflate (context takeover), and the pings follow
    the fragmented messages (wsproto's inflating side loses its place at a ping between
    compressed fragments)."""
    p = FrameProtocol(client=client, extensions=[deflate_extension(client)] if compressed else [])
    out = []
    for i in range(400):
        event = json.dumps({"type": "response.output_text.delta", "event_id": f"evt_{i:06d}",
                            "response_id": "resp_8f2a", "item_id": "msg_01", "output_index": 0,
                            "content_index": 0, "delta": "token " * (i % 7 + 1)})
        out.append(p.send_data(event, fin=True))
        if i % 50 == 0:
            out.append(p.send_data(event[:40], fin=False))
            if not compressed:
                out.append(p.ping(b"keepalive"))
            out.append(p.send_data(event[40:], fin=True))
            if compressed:
                out.append(p.ping(b"keepalive"))
    for _ in range(4):
        out.append(p.send_data(bytes(range(256)) * 96, fin=True))  # 24 KiB of audio
    out.append(p.close(CloseReason.NORMAL_CLOSURE, "done"))
    return bytes(b"".join(out))


def ours_ws(data: bytes):
    """Every frame's fields and every message are read, as a host building spans does."""
    def run():
        r = WsParser().feed(data)
        return [(f.fin, f.opcode, f.masked, f.payload_len, f.close_code) for f in r.frames], r.messages
    return run


def wsproto_ws(data: bytes, client_sent: bool):
    def run():
        p = FrameProtocol(client=not client_sent, extensions=[])
        p.receive_bytes(data)
        return [(f.opcode, f.payload, f.frame_finished, f.message_finished) for f in p.received_frames()]
    return run


def ours_ws_deflate(data: bytes, client_sent: bool):
    def run():
        r = WsParser(None, "permessage-deflate", client_sent).feed(data)
        return r.frames, r.messages
    return run


def wsproto_ws_deflate(data: bytes, client_sent: bool):
    def run():
        p = FrameProtocol(client=not client_sent, extensions=[deflate_extension(not client_sent)])
        p.receive_bytes(data)
        return list(p.received_frames())
    return run


# ---- JSON-RPC ----

def mcp_lines() -> list[bytes]:
    tool_schema = {
        "name": "search_files", "description": "Search files in the workspace by pattern and content. " * 3,
        "inputSchema": {"type": "object", "required": ["pattern"], "properties": {
            "pattern": {"type": "string", "description": "Glob pattern"},
            "content": {"type": "string", "description": "Regular expression to match in files"},
            "max_results": {"type": "integer", "minimum": 1, "maximum": 1000, "default": 50},
            "include_hidden": {"type": "boolean", "default": False}}},
    }
    lines = [
        {"jsonrpc": "2.0", "id": 0, "method": "initialize", "params": {
            "protocolVersion": "2025-06-18", "capabilities": {"roots": {"listChanged": True}, "sampling": {}},
            "clientInfo": {"name": "claude-code", "version": "2.0.14"}}},
        {"jsonrpc": "2.0", "method": "notifications/initialized"},
        {"jsonrpc": "2.0", "id": 1, "result": {"tools": [dict(tool_schema, name=f"tool_{i}") for i in range(12)]}},
    ]
    for i in range(2, 200):
        lines.append({"jsonrpc": "2.0", "id": i, "method": "tools/call", "params": {
            "name": "search_files", "arguments": {"pattern": "**/*.py", "content": f"def handler_{i}\\(", "max_results": 20},
            "_meta": {"progressToken": i}}})
        lines.append({"jsonrpc": "2.0", "id": i, "result": {"content": [
            {"type": "text", "text": f"src/app/handlers_{i}.py:{i * 7}: def handler_{i}(request, context):\n" * 6}],
            "isError": False, "structuredContent": {"matches": i % 9, "elapsed_ms": 12.5 + i}}})
        if i % 25 == 0:
            lines.append({"jsonrpc": "2.0", "id": i, "error": {"code": -32602, "message": "Invalid params: pattern \u00e9"}})
    return [json.dumps(line, ensure_ascii=False).encode() for line in lines]


def classify(obj, dumps):
    """What the parser computes for one decoded line, done with a JSON library (`dumps` gives
    UTF-8 bytes, as the parser's members are)."""
    if not isinstance(obj, dict):
        return None
    ident = obj.get("id")
    if not isinstance(ident, str):
        ident = dumps(ident).decode() if isinstance(ident, (int, float)) and not isinstance(ident, bool) else None
    method = obj.get("method")
    method = method if isinstance(method, str) else None
    members = [dumps(obj[k]) if k in obj else None for k in ("params", "result", "error")]
    if method is not None:
        kind = "request" if ident is not None else "notification"
    elif members[1] is not None or members[2] is not None:
        kind = "response"
    else:
        return None
    return (kind, ident, method, *members)


def ours_jsonrpc(data: bytes):
    def run():
        return [(m.kind, m.id, m.method, m.params, m.result, m.error) for m in JsonRpcParser().feed(data)]
    return run


def json_module(data: bytes):
    def dumps(v):
        return json.dumps(v, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()

    def run():
        out = []
        for line in data.split(b"\n"):
            if line.strip():
                try:
                    out.append(classify(json.loads(line), dumps))
                except ValueError:
                    pass
        return out
    return run


def orjson_peer(data: bytes):
    def dumps(v):
        return orjson.dumps(v, option=orjson.OPT_SORT_KEYS)

    def run():
        out = []
        for line in data.split(b"\n"):
            if line.strip():
                try:
                    out.append(classify(orjson.loads(line), dumps))
                except orjson.JSONDecodeError:
                    pass
        return out
    return run


def cases():
    for client in (True, False):
        data = ws_stream(client)
        label = "masked client" if client else "server"
        yield Case("WebSocket frames", f"{label} session, 413 messages, {len(data) // 1024} KiB",
                   ours_ws(data), wsproto_ws(data, client), "wsproto", nbytes=len(data), target=20)
    for client in (True, False):
        data = ws_stream(client, compressed=True)
        # Same messages before timing anything.
        plain = ws_stream(client)
        assert ours_ws_deflate(data, client)()[1] == ours_ws(plain)()[1]
        label = "masked client" if client else "server"
        # MB/s counts the session as sent uncompressed.
        yield Case("WebSocket deflate", f"{label} session, {len(data) // 1024} KiB deflated from {len(plain) // 1024} KiB",
                   ours_ws_deflate(data, client), wsproto_ws_deflate(data, client), "wsproto + deflate",
                   nbytes=len(plain))

    lines = mcp_lines()
    data = b"\n".join(lines) + b"\n"
    # Same answers before timing anything.
    assert ours_jsonrpc(data)() == [m for m in json_module(data)() if m is not None]
    assert ours_jsonrpc(data)() == [m for m in orjson_peer(data)() if m is not None]
    text = f"MCP session, {len(lines)} lines, {len(data) // 1024} KiB"
    yield Case("JSON-RPC lines", text, ours_jsonrpc(data), json_module(data), "json loads+dumps(sort_keys)",
               nbytes=len(data), target=3)
    yield Case("JSON-RPC lines", text, ours_jsonrpc(data), orjson_peer(data), "orjson OPT_SORT_KEYS",
               nbytes=len(data), target=1)
