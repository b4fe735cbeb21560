"""parse_llm_semantics on a ~200 KiB chat exchange (request and response together), plain and
streamed, and on streamed Responses and Ollama exchanges of the same sizes, against the json
module parsing the same bodies and re-dumping the message lists with sorted keys: the least a
pure-Python reader of these bodies would do. Our side reads every attribute of the result, as a
host copying it into a span does. The cloud streams have rows of their own: a Gemini
server-sent-event stream, and a Bedrock ConverseStream whose AWS event-stream framing the peer
decodes with botocore's own decoder."""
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


def _responses_exchange(answer_size: int, scale: int):
    """A Responses call of an agent: earlier turns as input items, an answer streamed as text
    deltas and a function call, closed by the final response object."""
    rng = random.Random(11)
    items = []
    for i in range(max(1, 40 // scale // 4)):
        items.append({"role": "user", "content": [{"type": "input_text", "text": _text(rng, 1500 // scale)}]})
        items.append({"type": "function_call", "call_id": f"call_{i}", "name": "search",
                      "arguments": json.dumps({"query": _text(rng, 60), "k": i})})
        items.append({"type": "function_call_output", "call_id": f"call_{i}", "output": _text(rng, 300 // scale)})
    request = {"model": "gpt-5", "instructions": _text(rng, 2000 // scale), "input": items, "stream": True,
               "temperature": 0.2, "max_output_tokens": 4096}
    answer = _text(rng, answer_size)
    arguments = json.dumps({"query": _text(rng, 400 // scale), "filters": {"lang": "en", "k": 5}})
    message = {"type": "message", "id": "msg_1", "status": "completed", "role": "assistant",
               "content": [{"type": "output_text", "text": answer, "annotations": []}]}
    call = {"type": "function_call", "id": "fc_1", "call_id": "call_x", "name": "search", "arguments": arguments,
            "status": "completed"}
    response = {"id": "resp_1", "object": "response", "status": "completed", "model": "gpt-5-2025-08-07",
                "output": [message, call], "usage": {"input_tokens": 30000, "output_tokens": 20000,
                                                     "input_tokens_details": {"cached_tokens": 0},
                                                     "output_tokens_details": {"reasoning_tokens": 0}}}
    events = [{"type": "response.created", "response": {**response, "status": "in_progress", "output": []}},
              {"type": "response.output_item.added", "output_index": 0, "item": {**message, "content": []}}]
    events += [{"type": "response.output_text.delta", "output_index": 0, "item_id": "msg_1", "content_index": 0,
                "delta": answer[i:i + 120]} for i in range(0, len(answer), 120)]
    events += [{"type": "response.output_text.done", "output_index": 0, "item_id": "msg_1", "content_index": 0,
                "text": answer},
               {"type": "response.output_item.done", "output_index": 0, "item": message},
               {"type": "response.output_item.added", "output_index": 1, "item": {**call, "arguments": ""}}]
    events += [{"type": "response.function_call_arguments.delta", "output_index": 1, "item_id": "fc_1",
                "delta": arguments[i:i + 40]} for i in range(0, len(arguments), 40)]
    events += [{"type": "response.output_item.done", "output_index": 1, "item": call},
               {"type": "response.completed", "response": response}]
    body = "".join(f"event: {e['type']}\ndata: {json.dumps(e)}\n\n" for e in events).encode()
    return json.dumps(request).encode(), body


def _baseline_responses_stream(req: bytes, body: bytes):
    request = json.loads(req)
    events = [json.loads(line[6:]) for line in body.split(b"\n") if line.startswith(b"data: ")]
    final = next(e["response"] for e in reversed(events) if e["type"] == "response.completed")
    usage = final.get("usage") or {}
    fields = (request.get("model"), final.get("model"), final.get("id"), usage.get("input_tokens"),
              usage.get("output_tokens"), request.get("temperature"), request.get("max_output_tokens"),
              request.get("stream"), final.get("status"))
    return (fields, json.dumps([request["instructions"], request["input"]], sort_keys=True, separators=(",", ":"),
                               ensure_ascii=False),
            json.dumps(final["output"], sort_keys=True, separators=(",", ":"), ensure_ascii=False))


def _ollama_exchange(turns: int, answer_size: int, scale: int):
    """An Ollama chat streamed as newline-delimited JSON, a line per few tokens."""
    rng = random.Random(13)
    messages = [{"role": "system", "content": _text(rng, 2000 // scale)}]
    for _ in range(turns):
        messages.append({"role": "user", "content": _text(rng, 1500 // scale)})
        messages.append({"role": "assistant", "content": _text(rng, 600 // scale)})
    request = {"model": "qwen3:8b", "messages": messages, "options": {"temperature": 0.2, "num_predict": 4096}}
    answer = _text(rng, answer_size)
    base = {"model": "qwen3:8b", "created_at": "2026-12-14T20:00:00.000000Z", "done": False}
    lines = [{**base, "message": {"role": "assistant", "content": answer[i:i + 24]}}
             for i in range(0, len(answer), 24)]
    lines.append({**base, "message": {"role": "assistant", "content": ""}, "done": True, "done_reason": "stop",
                  "total_duration": 4883583458, "prompt_eval_count": 3000, "eval_count": 2000})
    body = "".join(json.dumps(line) + "\n" for line in lines).encode()
    return json.dumps(request).encode(), body


def _baseline_ollama_stream(req: bytes, body: bytes):
    request = json.loads(req)
    chunks = [json.loads(line) for line in body.splitlines() if line.strip()]
    final = chunks[-1]
    text = "".join(c["message"]["content"] for c in chunks)
    options = request.get("options") or {}
    fields = (request.get("model"), chunks[0].get("model"), final.get("prompt_eval_count"), final.get("eval_count"),
              options.get("temperature"), options.get("num_predict"), request.get("stream", True),
              final.get("done_reason"))
    return (fields, json.dumps(request["messages"], sort_keys=True, separators=(",", ":"), ensure_ascii=False),
            json.dumps({"role": "assistant", "content": text}, sort_keys=True, separators=(",", ":"),
                       ensure_ascii=False))


FIELDS = [name for name in dir(protocol.LlmSemantics) if not name.startswith("_")]


def _parse_and_read(req: bytes, resp: bytes, host: str = HOST, path: str = PATH):
    record = protocol.parse_llm_semantics(host, path, req, resp)
    return [getattr(record, name) for name in FIELDS]


GEMINI_HOST, GEMINI_PATH = "generativelanguage.googleapis.com", "/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse"
BEDROCK_HOST = "bedrock-runtime.us-east-1.amazonaws.com"
BEDROCK_PATH = "/model/anthropic.claude-3-7-sonnet-20250219-v1%3A0/converse-stream"


def _conversation(rng: random.Random, turns: int, scale: int):
    """(role, text, tool call) turns of an agent conversation."""
    out = []
    for i in range(turns):
        out.append(("user", _text(rng, 1500 // scale), None))
        out.append(("assistant", _text(rng, 600 // scale), (f"call_{i}", {"query": _text(rng, 60), "k": i})))
    return out


def _gemini_exchange(turns: int, answer_size: int, scale: int):
    rng = random.Random(11)
    contents = []
    for role, text, call in _conversation(rng, turns, scale):
        parts = [{"text": text}]
        if call:
            parts.append({"functionCall": {"id": call[0], "name": "search", "args": call[1]}})
        contents.append({"role": "model" if role == "assistant" else "user", "parts": parts})
        if call:
            contents.append({"role": "user", "parts": [{"functionResponse": {
                "id": call[0], "name": "search", "response": {"result": _text(rng, 300 // scale)}}}]})
    request = {"contents": contents, "systemInstruction": {"parts": [{"text": _text(rng, 2000 // scale)}]},
               "generationConfig": {"temperature": 0.2, "maxOutputTokens": 4096}}
    answer = _text(rng, answer_size)
    chunks = [{"candidates": [{"content": {"role": "model", "parts": [{"text": answer[i:i + 120]}]}, "index": 0}],
               "modelVersion": "gemini-2.5-flash-001", "responseId": "resp-1"} for i in range(0, len(answer), 120)]
    chunks.append({"candidates": [{"content": {"role": "model", "parts": [
        {"functionCall": {"name": "search", "args": {"query": _text(rng, 400 // scale)}}}]},
        "finishReason": "STOP", "index": 0}], "modelVersion": "gemini-2.5-flash-001", "responseId": "resp-1",
        "usageMetadata": {"promptTokenCount": 30000, "candidatesTokenCount": 20000, "totalTokenCount": 50000}})
    body = "".join(f"data: {json.dumps(c)}\r\n\r\n" for c in chunks).encode()
    return json.dumps(request).encode(), body


def _gemini_baseline(req: bytes, body: bytes):
    """json reading the request and every chunk, merging each candidate's parts as the chunks
    add up, and writing the message lists with sorted keys."""
    request = json.loads(req)
    chunks = [json.loads(line[6:]) for line in body.split(b"\r\n") if line.startswith(b"data: ")]
    candidates, usage, finish = {}, {}, []
    for chunk in chunks:
        usage = chunk.get("usageMetadata") or usage
        for cand in chunk.get("candidates", []):
            parts = candidates.setdefault(cand.get("index", 0), [])
            for part in cand.get("content", {}).get("parts", []):
                if "text" in part and parts and "text" in parts[-1]:
                    parts[-1] = {"text": parts[-1]["text"] + part["text"]}
                else:
                    parts.append(part)
            if cand.get("finishReason"):
                finish.append(cand["finishReason"])
    config = request.get("generationConfig", {})
    fields = (chunks[0].get("modelVersion"), chunks[0].get("responseId"), usage.get("promptTokenCount"),
              usage.get("candidatesTokenCount"), config.get("temperature"), config.get("maxOutputTokens"), finish)
    return (fields, json.dumps(request["contents"], sort_keys=True, separators=(",", ":"), ensure_ascii=False),
            json.dumps(request["systemInstruction"], sort_keys=True, separators=(",", ":"), ensure_ascii=False),
            json.dumps(candidates, sort_keys=True, separators=(",", ":"), ensure_ascii=False))


def _converse_exchange(turns: int, answer_size: int, scale: int):
    import aws_event_stream as aws

    rng = random.Random(13)
    messages = []
    for role, text, call in _conversation(rng, turns, scale):
        content = [{"text": text}]
        if call:
            content.append({"toolUse": {"toolUseId": call[0], "name": "search", "input": call[1]}})
        messages.append({"role": role, "content": content})
        if call:
            messages.append({"role": "user", "content": [{"toolResult": {
                "toolUseId": call[0], "content": [{"text": _text(rng, 300 // scale)}]}}]})
    request = {"messages": messages, "system": [{"text": _text(rng, 2000 // scale)}],
               "inferenceConfig": {"maxTokens": 4096, "temperature": 0.2}}
    answer = _text(rng, answer_size)
    arguments = json.dumps({"query": _text(rng, 400 // scale), "filters": {"lang": "en", "k": 5}})
    events = [aws.event("messageStart", {"role": "assistant"})]
    events += [aws.event("contentBlockDelta", {"contentBlockIndex": 0, "delta": {"text": answer[i:i + 120]}, "p": "abcdef"})
               for i in range(0, len(answer), 120)]
    events.append(aws.event("contentBlockStop", {"contentBlockIndex": 0}))
    events.append(aws.event("contentBlockStart", {"contentBlockIndex": 1, "start": {
        "toolUse": {"toolUseId": "tool_x", "name": "search"}}}))
    events += [aws.event("contentBlockDelta", {"contentBlockIndex": 1, "delta": {"toolUse": {"input": arguments[i:i + 40]}}})
               for i in range(0, len(arguments), 40)]
    events.append(aws.event("contentBlockStop", {"contentBlockIndex": 1}))
    events.append(aws.event("messageStop", {"stopReason": "tool_use"}))
    events.append(aws.event("metadata", {"usage": {"inputTokens": 30000, "outputTokens": 20000, "totalTokens": 50000},
                                         "metrics": {"latencyMs": 900}}))
    return json.dumps(request).encode(), b"".join(events)


def _converse_baseline(req: bytes, body: bytes):
    """botocore's decoder over the frames, json reading the request and every payload, the
    content blocks rebuilt by index, and the message lists written with sorted keys."""
    from botocore.eventstream import EventStreamBuffer

    request = json.loads(req)
    frames = EventStreamBuffer()
    frames.add_data(body)
    blocks, usage, stop = {}, {}, None
    for frame in frames:
        kind, payload = frame.headers[":event-type"], json.loads(frame.payload)
        if kind == "contentBlockStart":
            blocks[payload["contentBlockIndex"]] = {"toolUse": dict(payload["start"]["toolUse"], input="")}
        elif kind == "contentBlockDelta":
            delta, block = payload["delta"], blocks.setdefault(payload["contentBlockIndex"], {})
            if "text" in delta:
                block["text"] = block.get("text", "") + delta["text"]
            elif "toolUse" in delta:
                block["toolUse"]["input"] += delta["toolUse"]["input"]
        elif kind == "messageStop":
            stop = payload["stopReason"]
        elif kind == "metadata":
            usage = payload["usage"]
    for block in blocks.values():
        if "toolUse" in block:
            block["toolUse"]["input"] = json.loads(block["toolUse"]["input"])
    config = request["inferenceConfig"]
    fields = (usage.get("inputTokens"), usage.get("outputTokens"), config.get("temperature"), config.get("maxTokens"), stop)
    return (fields, json.dumps(request["messages"], sort_keys=True, separators=(",", ":"), ensure_ascii=False),
            json.dumps(request["system"], sort_keys=True, separators=(",", ":"), ensure_ascii=False),
            json.dumps([blocks[i] for i in sorted(blocks)], sort_keys=True, separators=(",", ":"), ensure_ascii=False))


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
    for turns, answer, scale in ((40, 70_000, 1), (4, 6_000, 2)):
        req, body = _gemini_exchange(turns, answer, scale)
        rec = parse(GEMINI_HOST, GEMINI_PATH, req, body)
        assert rec.provider == "gcp.gemini" and rec.input_tokens == 30000 and rec.input_messages
        yield Case("LLM semantics", f"Gemini SSE stream exchange, {_size(len(req) + len(body))}",
                   lambda req=req, body=body: _parse_and_read(req, body, GEMINI_HOST, GEMINI_PATH),
                   lambda req=req, body=body: _gemini_baseline(req, body),
                   "json loads+dumps", nbytes=len(req) + len(body), target=3)
        req, body = _converse_exchange(turns, answer, scale)
        rec = parse(BEDROCK_HOST, BEDROCK_PATH, req, body)
        assert rec.provider == "aws.bedrock" and rec.finish_reasons == ["tool_use"] and rec.input_messages
        yield Case("LLM semantics", f"Bedrock ConverseStream exchange, {_size(len(req) + len(body))}",
                   lambda req=req, body=body: _parse_and_read(req, body, BEDROCK_HOST, BEDROCK_PATH),
                   lambda req=req, body=body: _converse_baseline(req, body),
                   "botocore eventstream + json", nbytes=len(req) + len(body), target=3)
    for answer, scale in ((70_000, 1), (6_000, 2), (600, 4)):
        req, body = _responses_exchange(answer, scale)
        streamed = parse(HOST, "/v1/responses", req, body)
        assert streamed.provider == "openai" and streamed.output_messages and streamed.input_tokens == 30000
        size = len(req) + len(body)
        yield Case("LLM semantics", f"streamed Responses exchange, {_size(size)}",
                   lambda req=req, body=body: _parse_and_read(req, body, HOST, "/v1/responses"),
                   lambda req=req, body=body: _baseline_responses_stream(req, body),
                   "json loads+dumps", nbytes=size, target=3)
        req, body = _ollama_exchange(max(1, 40 // scale // 4), answer, scale)
        streamed = parse("localhost:11434", "/api/chat", req, body)
        assert streamed.provider == "ollama" and streamed.output_messages and streamed.input_tokens == 3000
        size = len(req) + len(body)
        yield Case("LLM semantics", f"streamed Ollama chat, {_size(size)}",
                   lambda req=req, body=body: _parse_and_read(req, body, "localhost:11434", "/api/chat"),
                   lambda req=req, body=body: _baseline_ollama_stream(req, body),
                   "json loads+dumps", nbytes=size, target=3)


def _size(n: int) -> str:
    return f"{n // 1024} KiB" if n >= 10240 else f"{n / 1024:.1f} KiB"
