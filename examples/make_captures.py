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


def http1_exchange(name, host, path, request_body, content_type, body_pieces):
    """One HTTP/1.1 exchange made by h11 on both sides: the request, then a chunked response
    sent in `body_pieces`."""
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

    client_send(h11.Request(method="POST", target=path, headers=[
        ("Host", host), ("Content-Type", "application/json"), ("Content-Length", str(len(request_body)))]))
    client_send(h11.Data(data=request_body))
    client_send(h11.EndOfMessage())
    while not isinstance(server.next_event(), h11.EndOfMessage):
        pass
    server_send(h11.Response(status_code=200, headers=[("Content-Type", content_type),
                                                       ("Transfer-Encoding", "chunked")]))
    for piece in body_pieces:
        server_send(h11.Data(data=piece))
    server_send(h11.EndOfMessage())
    write(name, segments)


def openai_responses_stream() -> None:
    """An OpenAI Responses call with a function tool, streamed back as server-sent events."""
    request_body = json.dumps({
        "model": "gpt-5-mini", "stream": True, "instructions": "You are a billing assistant.",
        "max_output_tokens": 512,
        "input": [{"role": "user", "content": [{"type": "input_text", "text":
                   "Refund the double charge on card 4111 1111 1111 1111, please."}]}],
        "tools": [{"type": "function", "name": "issue_refund", "parameters": {
            "type": "object", "properties": {"card_last4": {"type": "string"}}, "required": ["card_last4"]}}],
    }).encode()
    text = "I am issuing the refund now."
    arguments = json.dumps({"card_last4": "1111"})
    message = {"type": "message", "id": "msg_demo", "status": "completed", "role": "assistant",
               "content": [{"type": "output_text", "text": text, "annotations": []}]}
    call = {"type": "function_call", "id": "fc_demo", "call_id": "call_demo", "name": "issue_refund",
            "arguments": arguments, "status": "completed"}
    response = {"id": "resp_demo42", "object": "response", "created_at": 1765650000, "status": "completed",
                "model": "gpt-5-mini-2025-08-07", "output": [message, call], "incomplete_details": None,
                "usage": {"input_tokens": 88, "input_tokens_details": {"cached_tokens": 0}, "output_tokens": 31,
                          "output_tokens_details": {"reasoning_tokens": 0}, "total_tokens": 119}}
    start = {**response, "status": "in_progress", "output": [], "usage": None}
    events = [("response.created", {"response": start}),
              ("response.output_item.added", {"output_index": 0, "item": {**message, "content": []}}),
              ("response.content_part.added", {"output_index": 0, "item_id": "msg_demo", "content_index": 0,
                                               "part": {"type": "output_text", "text": "", "annotations": []}})]
    events += [("response.output_text.delta", {"output_index": 0, "item_id": "msg_demo", "content_index": 0,
                                               "delta": text[i:i + 8]}) for i in range(0, len(text), 8)]
    events += [("response.output_item.done", {"output_index": 0, "item": message}),
               ("response.output_item.added", {"output_index": 1, "item": {**call, "arguments": ""}})]
    events += [("response.function_call_arguments.delta", {"output_index": 1, "item_id": "fc_demo",
                                                           "delta": arguments[i:i + 6]})
               for i in range(0, len(arguments), 6)]
    events += [("response.output_item.done", {"output_index": 1, "item": call}),
               ("response.completed", {"response": response})]
    http1_exchange("openai_responses_stream.jsonl", "api.openai.com", "/v1/responses", request_body,
                   "text/event-stream", [
                       f"event: {kind}\ndata: {json.dumps({'type': kind, 'sequence_number': n, **payload})}\n\n".encode()
                       for n, (kind, payload) in enumerate(events)])


def ollama_chat_stream() -> None:
    """A chat with a local Ollama server, streamed back as newline-delimited JSON."""
    request_body = json.dumps({
        "model": "qwen3:8b", "stream": True, "think": True, "options": {"temperature": 0.2, "num_predict": 200},
        "messages": [{"role": "system", "content": "Answer briefly."},
                     {"role": "user", "content": "Which customer owns jane.doe@example.com?"}],
    }).encode()
    base = {"model": "qwen3:8b", "created_at": "2026-12-14T20:00:00.000Z", "done": False}
    lines = [{**base, "message": {"role": "assistant", "content": "", "thinking": t}}
             for t in ["Look up ", "the CRM."]]
    lines += [{**base, "message": {"role": "assistant", "content": c}}
              for c in ["Customer ", "8812 owns ", "that address."]]
    lines.append({**base, "message": {"role": "assistant", "content": ""}, "done": True, "done_reason": "stop",
                  "total_duration": 912_000_000, "prompt_eval_count": 27, "eval_count": 14})
    http1_exchange("ollama_chat_stream.jsonl", "localhost:11434", "/api/chat", request_body,
                   "application/x-ndjson", [(json.dumps(line) + "\n").encode() for line in lines])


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
    openai_responses_stream()
    ollama_chat_stream()
    grpc_call()
    websocket_session()
    mcp_stdio_session()
    claude_stream_json_session()
    for path in sorted(OUT.iterdir()):
        print(f"{path.name}: {path.stat().st_size} bytes")


if __name__ == "__main__":
    main()
