"""parse_llm_semantics on a ~200 KiB chat exchange (request and response together), plain and
streamed, against the json module parsing the same bodies and re-dumping the message lists
with sorted keys: the least a pure-Python reader of these bodies would do. Our side reads every
attribute of the result, as a host copying it into a span does."""
from __future__ import annotations

import json
import random

from runner import Case

from korvel_sdk._korvel_native import protocol

HOST, PATH = "api.openai.com", "/v1/chat/completions"


def _text(rng: random.Random, n: int) -> str:
    words = ["the", "model", "returns", "a", "tool", "call", "with", "arguments", "für", "naïve",
             "users", "\"quoted\"", "line\nbreak", "observability", "span", "token"]
    out, size = [], 0
    while size < n:
        w = rng.choice(words)
        out.append(w)
        size += len(w) + 1
    return " ".join(out)


def _exchange():
    rng = random.Random(7)
    messages = [{"role": "system", "content": _text(rng, 2000)}]
    for i in range(40):
        messages.append({"role": "user", "content": [{"type": "text", "text": _text(rng, 1500)}]})
        messages.append({"role": "assistant", "content": _text(rng, 600), "tool_calls": [
            {"id": f"call_{i}", "type": "function",
             "function": {"name": "search", "arguments": json.dumps({"query": _text(rng, 60), "k": i})}}]})
        messages.append({"role": "tool", "tool_call_id": f"call_{i}", "content": _text(rng, 300)})
    request = {"model": "gpt-4o", "temperature": 0.2, "max_tokens": 4096, "stream": False, "messages": messages}
    answer = _text(rng, 70_000)
    arguments = json.dumps({"query": _text(rng, 400), "filters": {"lang": "en", "k": 5}})
    response = {"id": "chatcmpl-1", "object": "chat.completion", "model": "gpt-4o-2024-08-06",
                "choices": [{"index": 0, "finish_reason": "tool_calls", "message": {
                    "role": "assistant", "content": answer,
                    "tool_calls": [{"id": "call_x", "type": "function",
                                    "function": {"name": "search", "arguments": arguments}}]}}],
                "usage": {"prompt_tokens": 30000, "completion_tokens": 20000}}

    base = {"id": "chatcmpl-1", "object": "chat.completion.chunk", "model": "gpt-4o-2024-08-06"}
    events = []
    for i in range(0, len(answer), 120):
        events.append({**base, "choices": [{"index": 0, "delta": {"content": answer[i:i + 120]}}]})
    events.append({**base, "choices": [{"index": 0, "delta": {"tool_calls": [
        {"index": 0, "id": "call_x", "type": "function", "function": {"name": "search", "arguments": ""}}]}}]})
    for i in range(0, len(arguments), 40):
        events.append({**base, "choices": [{"index": 0, "delta": {"tool_calls": [
            {"index": 0, "function": {"arguments": arguments[i:i + 40]}}]}}]})
    events.append({**base, "choices": [{"index": 0, "delta": {}, "finish_reason": "tool_calls"}]})
    events.append({**base, "choices": [], "usage": response["usage"]})
    stream_body = ("".join(f"data: {json.dumps(e)}\n\n" for e in events) + "data: [DONE]\n\n").encode()
    stream_request = json.dumps({**request, "stream": True}).encode()
    return json.dumps(request).encode(), json.dumps(response).encode(), stream_request, stream_body


def _baseline_plain(req: bytes, resp: bytes):
    request, response = json.loads(req), json.loads(resp)
    return (json.dumps(request["messages"], sort_keys=True, separators=(",", ":"), ensure_ascii=False),
            json.dumps([c["message"] for c in response["choices"]], sort_keys=True, separators=(",", ":"),
                       ensure_ascii=False))


def _baseline_stream(req: bytes, body: bytes):
    request = json.loads(req)
    chunks = [json.loads(line[6:]) for line in body.split(b"\n")
              if line.startswith(b"data: ") and line != b"data: [DONE]"]
    return (json.dumps(request["messages"], sort_keys=True, separators=(",", ":"), ensure_ascii=False),
            json.dumps([c["choices"] for c in chunks], sort_keys=True, separators=(",", ":"), ensure_ascii=False))


FIELDS = [name for name in dir(protocol.LlmSemantics) if not name.startswith("_")]


def _parse_and_read(req: bytes, resp: bytes):
    record = protocol.parse_llm_semantics(HOST, PATH, req, resp)
    return [getattr(record, name) for name in FIELDS]


def cases():
    req, resp, stream_req, stream_body = _exchange()
    parse = protocol.parse_llm_semantics
    assert len(FIELDS) == 30
    assert parse(HOST, PATH, req, resp).output_messages
    assert parse(HOST, PATH, stream_req, stream_body).output_messages
    yield Case("LLM semantics", f"plain chat exchange, {(len(req) + len(resp)) // 1024} KiB",
               lambda: _parse_and_read(req, resp), lambda: _baseline_plain(req, resp),
               "json loads+dumps", nbytes=len(req) + len(resp), target=3)
    yield Case("LLM semantics", f"streamed chat exchange, {(len(stream_req) + len(stream_body)) // 1024} KiB",
               lambda: _parse_and_read(stream_req, stream_body), lambda: _baseline_stream(stream_req, stream_body),
               "json loads+dumps", nbytes=len(stream_req) + len(stream_body), target=3)
