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


def _exchange(turns: int = 40, answer_size: int = 70_000, scale: int = 1):
    """A chat exchange of `turns` earlier turns and an answer of `answer_size` characters; the
    default is a long agent conversation, small values give the 2-20 KB bodies of most calls."""
    rng = random.Random(7)
    messages = [{"role": "system", "content": _text(rng, 2000 // scale)}]
    for i in range(turns):
        messages.append({"role": "user", "content": [{"type": "text", "text": _text(rng, 1500 // scale)}]})
        messages.append({"role": "assistant", "content": _text(rng, 600 // scale), "tool_calls": [
            {"id": f"call_{i}", "type": "function",
             "function": {"name": "search", "arguments": json.dumps({"query": _text(rng, 60), "k": i})}}]})
        messages.append({"role": "tool", "tool_call_id": f"call_{i}", "content": _text(rng, 300 // scale)})
    request = {"model": "gpt-4o", "temperature": 0.2, "max_tokens": 4096, "stream": False, "messages": messages}
    answer = _text(rng, answer_size)
    arguments = json.dumps({"query": _text(rng, 400 // scale), "filters": {"lang": "en", "k": 5}})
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


def _fields(request, response_model, response_id, usage, finish_reasons):
    """The scalar fields a host reads off the result, picked out of the decoded bodies."""
    return (request.get("model"), response_model, response_id, usage.get("prompt_tokens"),
            usage.get("completion_tokens"), request.get("temperature"), request.get("max_tokens"),
            request.get("stream"), finish_reasons)


def _baseline_plain(req: bytes, resp: bytes):
    request, response = json.loads(req), json.loads(resp)
    fields = _fields(request, response.get("model"), response.get("id"), response.get("usage") or {},
                     [c.get("finish_reason") for c in response["choices"]])
    return (fields, json.dumps(request["messages"], sort_keys=True, separators=(",", ":"), ensure_ascii=False),
            json.dumps([c["message"] for c in response["choices"]], sort_keys=True, separators=(",", ":"),
                       ensure_ascii=False))


def _baseline_stream(req: bytes, body: bytes):
    request = json.loads(req)
    chunks = [json.loads(line[6:]) for line in body.split(b"\n")
              if line.startswith(b"data: ") and line != b"data: [DONE]"]
    usage = next((c["usage"] for c in chunks if c.get("usage")), {})
    finish = [ch["finish_reason"] for c in chunks for ch in c["choices"] if ch.get("finish_reason")]
    fields = _fields(request, chunks[0].get("model"), chunks[0].get("id"), usage, finish)
    return (fields, json.dumps(request["messages"], sort_keys=True, separators=(",", ":"), ensure_ascii=False),
            json.dumps([c["choices"] for c in chunks], sort_keys=True, separators=(",", ":"), ensure_ascii=False))


FIELDS = [name for name in dir(protocol.LlmSemantics) if not name.startswith("_")]


def _parse_and_read(req: bytes, resp: bytes):
    record = protocol.parse_llm_semantics(HOST, PATH, req, resp)
    return [getattr(record, name) for name in FIELDS]


def cases():
    parse = protocol.parse_llm_semantics
    assert len(FIELDS) == 30
    for turns, answer, scale in ((40, 70_000, 1), (4, 6_000, 2), (1, 600, 4)):
        req, resp, stream_req, stream_body = _exchange(turns, answer, scale)
        plain, streamed = parse(HOST, PATH, req, resp), parse(HOST, PATH, stream_req, stream_body)
        assert plain.output_messages and streamed.output_messages and streamed.input_tokens == 30000
        size = len(req) + len(resp)
        yield Case("LLM semantics", f"plain chat exchange, {_size(size)}",
                   lambda req=req, resp=resp: _parse_and_read(req, resp),
                   lambda req=req, resp=resp: _baseline_plain(req, resp),
                   "json loads+dumps", nbytes=size, target=3)
        size = len(stream_req) + len(stream_body)
        yield Case("LLM semantics", f"streamed chat exchange, {_size(size)}",
                   lambda req=stream_req, body=stream_body: _parse_and_read(req, body),
                   lambda req=stream_req, body=stream_body: _baseline_stream(req, body),
                   "json loads+dumps", nbytes=size, target=3)


def _size(n: int) -> str:
    return f"{n // 1024} KiB" if n >= 10240 else f"{n / 1024:.1f} KiB"
