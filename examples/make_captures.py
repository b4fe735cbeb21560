"""Regenerates the captured sessions in examples/captures/ with real protocol libraries.

Each capture is a JSON-lines file of segments {"dir": "client" | "server", "data": base64},
in the order the bytes crossed the wire. The files are committed; run this only to change them.

    python3 examples/make_captures.py
"""
from __future__ import annotations

import base64
import json
import pathlib
import struct

import h11
import h2.config
import h2.connection
import h2.events
import wsproto
import wsproto.events

OUT = pathlib.Path(__file__).resolve().parent / "captures"


def write(name: str, segments: list[tuple[str, bytes]]) -> None:
    with open(OUT / name, "w") as f:
        for direction, data in segments:
            if data:
                f.write(json.dumps({"dir": direction, "data": base64.b64encode(data).decode()}) + "\n")


def openai_chat_stream() -> None:
    """An OpenAI chat completion over HTTP/1.1, streamed back as server-sent events."""
    request_body = json.dumps({
        "model": "gpt-4o-mini",
        "stream": True,
        "stream_options": {"include_usage": True},
        "temperature": 0.2,
        "max_tokens": 256,
        "messages": [
            {"role": "system", "content": "You are a billing assistant."},
            {"role": "user", "content": "My card 4111 1111 1111 1111 was charged twice. "
                                        "Reach me at jane.doe@example.com or +1 415 555 0134."},
        ],
    }).encode()
    client = h11.Connection(h11.CLIENT)
    server = h11.Connection(h11.SERVER)
    segments = []

    def client_send(event):
        data = client.send(event)
        server.receive_data(data)
        segments.append(("client", data))

    def server_send(event):
        data = server.send(event)
        client.receive_data(data)
        segments.append(("server", data))

    client_send(h11.Request(method="POST", target="/v1/chat/completions", headers=[
        ("Host", "api.openai.com"),
        ("Authorization", "Bearer sk-proj-DEMOKEYdemokey0123456789abcdefABCDEF"),
        ("Content-Type", "application/json"),
        ("Content-Length", str(len(request_body))),
    ]))
    client_send(h11.Data(data=request_body))
    client_send(h11.EndOfMessage())
    while not isinstance(server.next_event(), h11.EndOfMessage):
        pass

    server_send(h11.Response(status_code=200, headers=[
        ("Content-Type", "text/event-stream"),
        ("Transfer-Encoding", "chunked"),
    ]))
    base = {"id": "chatcmpl-demo42", "object": "chat.completion.chunk", "created": 1765650000,
            "model": "gpt-4o-mini-2024-07-18"}
    pieces = ["I'm sorry about ", "the double charge. ", "I have opened a refund ", "for you."]
    events = [{**base, "choices": [{"index": 0, "delta": {"role": "assistant", "content": ""}}]}]
    events += [{**base, "choices": [{"index": 0, "delta": {"content": p}}]} for p in pieces]
    events.append({**base, "choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]})
    events.append({**base, "choices": [], "usage": {"prompt_tokens": 41, "completion_tokens": 19,
                                                    "total_tokens": 60}})
    for e in events:
        server_send(h11.Data(data=f"data: {json.dumps(e)}\n\n".encode()))
    server_send(h11.Data(data=b"data: [DONE]\n\n"))
    server_send(h11.EndOfMessage())
    write("openai_chat_stream.jsonl", segments)


def grpc_call() -> None:
    """One unary gRPC call over HTTP/2 with its status trailers."""
    client = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    server = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
    segments = []

    def flush():
        moved = True
        while moved:
            moved = False
            data = client.data_to_send()
            if data:
                segments.append(("client", data))
                server.receive_data(data)
                moved = True
            data = server.data_to_send()
            if data:
                segments.append(("server", data))
                client.receive_data(data)
                moved = True

    client.initiate_connection()
    server.initiate_connection()
    flush()
    stream = client.get_next_available_stream_id()
    client.send_headers(stream, [
        (":method", "POST"), (":scheme", "http"), (":path", "/kb.v1.Search/Query"),
        (":authority", "kb.internal:50051"), ("content-type", "application/grpc"), ("te", "trailers"),
    ])
    query = b"\x0a\x16refund policy for cards"
    client.send_data(stream, b"\x00" + struct.pack(">I", len(query)) + query, end_stream=True)
    flush()
    answer = b"\x0a\x2cRefunds for double charges take 3-5 days."
    server.send_headers(stream, [(":status", "200"), ("content-type", "application/grpc")])
    server.send_data(stream, b"\x00" + struct.pack(">I", len(answer)) + answer)
    server.send_headers(stream, [("grpc-status", "0"), ("grpc-message", "")], end_stream=True)
    flush()
    write("grpc_call.jsonl", segments)


def websocket_session() -> None:
    """A realtime-style WebSocket session: a fragmented client message, a ping, a reply, close."""
    client = wsproto.connection.Connection(wsproto.ConnectionType.CLIENT)
    server = wsproto.connection.Connection(wsproto.ConnectionType.SERVER)
    segments = [
        ("client", client.send(wsproto.events.TextMessage(data='{"type":"input_text","text":"he', message_finished=False))),
        ("client", client.send(wsproto.events.Ping(payload=b"keepalive"))),
        ("client", client.send(wsproto.events.TextMessage(data='llo, call me at 415-555-0134"}'))),
        ("server", server.send(wsproto.events.Pong(payload=b"keepalive"))),
        ("server", server.send(wsproto.events.TextMessage(data='{"type":"output_text","text":"Hello!"}'))),
        ("client", client.send(wsproto.events.CloseConnection(code=1000, reason="done"))),
        ("server", server.send(wsproto.events.CloseConnection(code=1000))),
    ]
    write("websocket_session.jsonl", segments)


def mcp_stdio_session() -> None:
    """An MCP tool server over standard input and output: newline-delimited JSON-RPC."""
    def line(obj):
        return (json.dumps(obj) + "\n").encode()

    segments = [
        ("client", line({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                         "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                                    "clientInfo": {"name": "agent", "version": "1.0"}}})),
        ("server", line({"jsonrpc": "2.0", "id": 1, "result": {
            "protocolVersion": "2025-06-18", "capabilities": {"tools": {}},
            "serverInfo": {"name": "crm", "version": "0.3"}}})),
        ("client", line({"jsonrpc": "2.0", "method": "notifications/initialized"})),
        ("client", line({"jsonrpc": "2.0", "id": 2, "method": "tools/call",
                         "params": {"name": "lookup_customer",
                                    "arguments": {"email": "jane.doe@example.com"}}})[:40]),
        ("client", line({"jsonrpc": "2.0", "id": 2, "method": "tools/call",
                         "params": {"name": "lookup_customer",
                                    "arguments": {"email": "jane.doe@example.com"}}})[40:]),
        ("server", line({"jsonrpc": "2.0", "id": 2, "result": {
            "content": [{"type": "text", "text": "customer 8812, card on file ending 1111"}]}})),
        ("server", b"not json: a log line the server printed\n"),
    ]
    write("mcp_stdio_session.jsonl", segments)


def claude_stream_json_session() -> None:
    """A claude agent's stream-json session: our prompt out, its events back."""
    def line(obj):
        return (json.dumps(obj) + "\n").encode()

    sid = "5f0c2a4e-demo"
    segments = [
        ("client", line({"type": "user", "session_id": sid, "parent_tool_use_id": None,
                         "message": {"role": "user", "content": "List the open refund tickets."}})),
        ("server", line({"type": "system", "subtype": "init", "session_id": sid,
                         "model": "claude-sonnet-4-5", "tools": ["Bash", "Read"]})),
        ("server", line({"type": "assistant", "session_id": sid, "parent_tool_use_id": None,
                         "message": {"id": "msg_01demo", "model": "claude-sonnet-4-5",
                                     "role": "assistant", "stop_reason": "tool_use",
                                     "content": [{"type": "text", "text": "Checking the tracker."},
                                                 {"type": "tool_use", "id": "toolu_01", "name": "Bash",
                                                  "input": {"command": "tickets --open --tag refund"}}],
                                     "usage": {"input_tokens": 812, "output_tokens": 64,
                                               "cache_read_input_tokens": 4096}}})),
        ("server", line({"type": "user", "session_id": sid, "parent_tool_use_id": None,
                         "message": {"role": "user", "content": [
                             {"type": "tool_result", "tool_use_id": "toolu_01", "is_error": False,
                              "content": "2 open: #311 (jane.doe@example.com), #312"}]}})),
        ("server", line({"type": "result", "subtype": "success", "session_id": sid,
                         "is_error": False, "num_turns": 2, "total_cost_usd": 0.0132,
                         "duration_ms": 5230, "duration_api_ms": 4410})),
    ]
    write("claude_stream_json_session.jsonl", segments)


def main() -> None:
    OUT.mkdir(exist_ok=True)
    openai_chat_stream()
    grpc_call()
    websocket_session()
    mcp_stdio_session()
    claude_stream_json_session()
    for path in sorted(OUT.iterdir()):
        print(f"{path.name}: {path.stat().st_size} bytes")


if __name__ == "__main__":
    main()
