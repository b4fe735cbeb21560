"""The official openai and anthropic clients against a loopback server: the requests they send
and the canned responses they receive are read by parse_llm_semantics, and for streams our
rebuilt response agrees with the clients' own stream accumulators."""
import base64
import http.server
import itertools
import json
import struct
import threading

import pytest

from korvel_sdk._korvel_native import protocol

openai = pytest.importorskip("openai")
anthropic = pytest.importorskip("anthropic")

parse = protocol.parse_llm_semantics
PNG = base64.b64encode(b"\x89PNG\r\n\x1a\n" + bytes(range(40))).decode()


class Loopback:
    """Records every request and answers from `responses`, keyed by (path, streamed)."""

    def __init__(self):
        self.requests = []
        self.responses = {}
        loop = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                path = self.path.split("?")[0]
                loop.requests.append((path, body))
                streamed = bool(json.loads(body).get("stream"))
                content_type, payload = loop.responses[(path, streamed)](json.loads(body))
                self.send_response(200)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True)

    def exchange(self, index=-1):
        """The last request and the response body that answered it."""
        path, body = self.requests[index]
        streamed = bool(json.loads(body).get("stream"))
        return path, body, self.responses[(path, streamed)](json.loads(body))[1]


@pytest.fixture(scope="module")
def server():
    with pytest.MonkeyPatch.context() as mp:
        for var in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"):
            mp.delenv(var, raising=False)
        yield from _serve()


def _serve():
    loop = Loopback()
    loop.thread.start()
    yield loop
    loop.server.shutdown()
    loop.server.server_close()


def as_json(obj):
    return ("application/json", json.dumps(obj).encode())


def as_sse(events):
    return ("text/event-stream", "".join(events).encode())


def pieces(text, size):
    return [text[i:i + size] for i in range(0, len(text), size)]


def output_parts(rec):
    messages = json.loads(rec.output_messages)
    assert len(messages) == 1
    return messages[0]["parts"]


# ---- OpenAI ----

WEATHER_TOOL = {"type": "function", "function": {
    "name": "get_weather", "strict": True,
    "parameters": {"type": "object", "properties": {"city": {"type": "string"}, "unit": {"type": "string"}},
                   "required": ["city", "unit"], "additionalProperties": False}}}
TIME_TOOL = {"type": "function", "function": {
    "name": "get_time", "strict": True,
    "parameters": {"type": "object", "properties": {"zone": {"type": "string"}},
                   "required": ["zone"], "additionalProperties": False}}}
OPENAI_MESSAGES = [
    {"role": "system", "content": "You are terse."},
    {"role": "user", "content": [
        {"type": "text", "text": "What is in this picture, and the weather in Paris?"},
        {"type": "image_url", "image_url": {"url": f"data:image/png;base64,{PNG}"}},
        {"type": "image_url", "image_url": {"url": "https://example.com/cat.jpg"}},
    ]},
    {"role": "assistant", "content": None, "tool_calls": [
        {"id": "call_0", "type": "function", "function": {"name": "get_time", "arguments": "{\"zone\":\"CET\"}"}}]},
    {"role": "tool", "tool_call_id": "call_0", "content": "12:00"},
]


def openai_chat_response(_req):
    return as_json({
        "id": "chatcmpl-plain", "object": "chat.completion", "created": 1700000000, "model": "gpt-4o-2024-08-06",
        "choices": [{"index": 0, "finish_reason": "tool_calls", "logprobs": None, "message": {
            "role": "assistant", "content": "A cat. Checking the weather.", "refusal": None,
            "tool_calls": [{"id": "call_1", "type": "function",
                            "function": {"name": "get_weather", "arguments": "{\"city\":\"Paris\",\"unit\":\"c\"}"}}]}}],
        "usage": {"prompt_tokens": 120, "completion_tokens": 30, "total_tokens": 150,
                  "prompt_tokens_details": {"cached_tokens": 64},
                  "completion_tokens_details": {"reasoning_tokens": 8}}})


OPENAI_STREAM_TEXT = "Sure, let me look that up for you in two places."
OPENAI_STREAM_TOOLS = [("call_w", "get_weather", json.dumps({"city": "Zürich", "unit": "celsius"})),
                       ("call_t", "get_time", json.dumps({"zone": "Europe/Zurich"}))]


def openai_stream_response(req):
    base = {"id": "chatcmpl-stream", "object": "chat.completion.chunk", "created": 1700000001,
            "model": "gpt-4o-mini", "system_fingerprint": "fp_1"}

    def chunk(delta, finish=None, index=0, **extra):
        return "data: " + json.dumps({**base, "choices": [
            {"index": index, "delta": delta, "logprobs": None, "finish_reason": finish}], **extra}) + "\n\n"

    events = [chunk({"role": "assistant", "content": ""})]
    for piece in pieces(OPENAI_STREAM_TEXT, 4):
        events.append(chunk({"content": piece}))
        if req.get("n", 1) > 1:  # a second choice streamed in between, under its own index
            events.append(chunk({"content": piece.upper()}, index=1))
    if req.get("n", 1) > 1:
        events.append(chunk({}, finish="stop", index=1))
    for index, (call_id, name, args) in enumerate(OPENAI_STREAM_TOOLS):
        events.append(chunk({"tool_calls": [{"index": index, "id": call_id, "type": "function",
                                             "function": {"name": name, "arguments": ""}}]}))
        events += [chunk({"tool_calls": [{"index": index, "function": {"arguments": part}}]})
                   for part in pieces(args, 3)]
    events.append(chunk({}, finish="tool_calls"))
    events.append("data: " + json.dumps({**base, "choices": [], "usage": {
        "prompt_tokens": 77, "completion_tokens": 41, "total_tokens": 118,
        "prompt_tokens_details": {"cached_tokens": 32, "audio_tokens": 0},
        "completion_tokens_details": {"reasoning_tokens": 16}}}) + "\n\n")
    events.append("data: [DONE]\n\n")
    return as_sse(events)


def openai_embeddings_response(req):
    vector = [0.25, -0.5, 1.0]
    if req.get("encoding_format") == "base64":
        embedding = base64.b64encode(struct.pack("<3f", *vector)).decode()
    else:
        embedding = vector
    return as_json({"object": "list", "model": "text-embedding-3-small",
                    "data": [{"object": "embedding", "index": 0, "embedding": embedding}],
                    "usage": {"prompt_tokens": 6, "total_tokens": 6}})


@pytest.fixture
def openai_client(server):
    server.responses.update({
        ("/v1/chat/completions", False): openai_chat_response,
        ("/v1/chat/completions", True): openai_stream_response,
        ("/v1/embeddings", False): openai_embeddings_response,
    })
    return openai.OpenAI(base_url=server.url + "/v1", api_key="sk-test", max_retries=0)


@pytest.mark.parametrize("host", ["api.openai.com", "127.0.0.1"])
def test_openai_chat_with_tools_and_images(server, openai_client, host):
    completion = openai_client.chat.completions.create(
        model="gpt-4o", messages=OPENAI_MESSAGES, tools=[WEATHER_TOOL, TIME_TOOL],
        temperature=0.2, top_p=0.9, max_completion_tokens=256, seed=7, n=1, stop=["END"],
        frequency_penalty=0.1, presence_penalty=-0.1)
    path, req, resp = server.exchange()
    rec = parse(host, path, req, resp)
    assert (rec.provider, rec.operation, rec.stream) == ("openai", "chat", None)
    assert (rec.request_model, rec.temperature, rec.top_p, rec.max_tokens, rec.seed, rec.choice_count) == (
        "gpt-4o", 0.2, 0.9, 256, 7, 1)
    assert (rec.frequency_penalty, rec.presence_penalty, rec.stop_sequences) == (0.1, -0.1, ["END"])
    assert (rec.response_id, rec.response_model) == (completion.id, completion.model)
    assert rec.finish_reasons == [completion.choices[0].finish_reason]
    usage = completion.usage
    assert (rec.input_tokens, rec.output_tokens, rec.cache_read_input_tokens, rec.reasoning_output_tokens) == (
        usage.prompt_tokens, usage.completion_tokens, usage.prompt_tokens_details.cached_tokens,
        usage.completion_tokens_details.reasoning_tokens)
    assert json.loads(rec.system_instructions) == [{"type": "text", "content": "You are terse."}]
    assert json.loads(rec.input_messages) == [
        {"role": "user", "parts": [
            {"type": "text", "content": "What is in this picture, and the weather in Paris?"},
            {"type": "blob", "modality": "image", "mime_type": "image/png", "content": PNG},
            {"type": "uri", "modality": "image", "uri": "https://example.com/cat.jpg"}]},
        {"role": "assistant", "parts": [
            {"type": "tool_call", "id": "call_0", "name": "get_time", "arguments": {"zone": "CET"}}]},
        {"role": "tool", "parts": [{"type": "tool_call_response", "id": "call_0", "response": "12:00"}]},
    ]
    message = completion.choices[0].message
    assert json.loads(rec.output_messages) == [{"role": "assistant", "finish_reason": "tool_call", "parts": [
        {"type": "text", "content": message.content},
        *({"type": "tool_call", "id": c.id, "name": c.function.name, "arguments": json.loads(c.function.arguments)}
          for c in message.tool_calls)]}]
    assert not (rec.tool_args_unparsed or rec.input_messages_has_unmapped or rec.output_messages_has_unmapped)


@pytest.mark.parametrize("host, n", [("api.openai.com", 1), ("127.0.0.1", 1), ("127.0.0.1", 2)])
def test_openai_stream_agrees_with_the_client_accumulator(server, openai_client, host, n):
    with openai_client.chat.completions.stream(
            model="gpt-4o-mini", messages=[{"role": "user", "content": "weather and time in Zürich?"}],
            tools=[WEATHER_TOOL, TIME_TOOL], stream_options={"include_usage": True}, n=n) as stream:
        final = stream.get_final_completion()
    assert len(final.choices) == n
    path, req, resp = server.exchange()
    rec = parse(host, path, req, resp)
    assert rec.reassembled_from_stream and rec.stream is True and rec.provider == "openai"
    assert (rec.response_id, rec.response_model) == (final.id, final.model)
    assert rec.finish_reasons == [c.finish_reason for c in final.choices] == ["tool_calls", "stop"][:n]
    rebuilt = json.loads(rec.decoded_response)["choices"]
    assert [c["index"] for c in rebuilt] == [c.index for c in final.choices]
    messages = json.loads(rec.output_messages)
    assert len(messages) == n
    for ours, parts, choice in zip(rebuilt, messages, final.choices):
        theirs = [(c.id, c.function.name, c.function.arguments) for c in choice.message.tool_calls or []]
        assert ours["message"]["content"] == choice.message.content
        assert [(c["id"], c["function"]["name"], c["function"]["arguments"])
                for c in ours["message"].get("tool_calls", [])] == theirs
        assert parts["parts"] == [{"type": "text", "content": choice.message.content}] + [
            {"type": "tool_call", "id": i, "name": n, "arguments": json.loads(a)} for i, n, a in theirs]
    assert final.choices[0].message.content == OPENAI_STREAM_TEXT
    assert [(c.id, c.function.name, c.function.arguments) for c in final.choices[0].message.tool_calls] == OPENAI_STREAM_TOOLS
    usage = final.usage
    assert (rec.input_tokens, rec.output_tokens, rec.cache_read_input_tokens, rec.reasoning_output_tokens) == (
        usage.prompt_tokens, usage.completion_tokens, usage.prompt_tokens_details.cached_tokens,
        usage.completion_tokens_details.reasoning_tokens)
    assert json.loads(rec.input_messages) == [
        {"role": "user", "parts": [{"type": "text", "content": "weather and time in Zürich?"}]}]


@pytest.mark.parametrize("encoding_format", [None, "float"])
def test_openai_embeddings(server, openai_client, encoding_format):
    extra = {"encoding_format": encoding_format} if encoding_format else {}
    result = openai_client.embeddings.create(model="text-embedding-3-small", input="hello world", **extra)
    assert result.data[0].embedding == [0.25, -0.5, 1.0]
    path, req, resp = server.exchange()
    for host in ("api.openai.com", "127.0.0.1"):
        rec = parse(host, path, req, resp)
        assert (rec.provider, rec.operation, rec.response_model, rec.input_tokens) == (
            "openai", "embeddings", result.model, result.usage.prompt_tokens)
        assert rec.request_model == "text-embedding-3-small"
        assert (rec.output_messages, rec.input_messages, rec.finish_reasons) == (None,) * 3


# ---- Anthropic ----

CALC_TOOL = {"name": "calculator", "description": "Evaluates arithmetic.",
             "input_schema": {"type": "object", "properties": {"expression": {"type": "string"}}}}
ANTHROPIC_MESSAGES = [
    {"role": "user", "content": [
        {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": PNG}},
        {"type": "image", "source": {"type": "url", "url": "https://example.com/chart.png"}},
        {"type": "text", "text": "What does the chart add up to?"},
    ]},
    {"role": "assistant", "content": [
        {"type": "tool_use", "id": "toolu_0", "name": "calculator", "input": {"expression": "1+2"}}]},
    {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "toolu_0", "content": "3"}]},
]


def anthropic_message_response(_req):
    return as_json({
        "id": "msg_plain", "type": "message", "role": "assistant", "model": "claude-sonnet-4-5",
        "stop_reason": "tool_use", "stop_sequence": None,
        "content": [
            {"type": "thinking", "thinking": "Sum the bars.", "signature": "c2ln"},
            {"type": "text", "text": "Let me add them."},
            {"type": "tool_use", "id": "toolu_1", "name": "calculator", "input": {"expression": "3+4+5"}}],
        "usage": {"input_tokens": 900, "output_tokens": 55, "cache_read_input_tokens": 512,
                  "cache_creation_input_tokens": 128}})


ANTHROPIC_THINKING = "The user wants a sum; I should call the calculator with all three bars."
ANTHROPIC_TEXT = "I'll compute that with the calculator."
ANTHROPIC_INPUTS = [("toolu_a", json.dumps({"expression": "12 + 30 + 7", "precision": 2})),
                    ("toolu_b", json.dumps({"expression": "49 / 7", "notes": ["exact", "ünïcode"]}))]


def anthropic_stream_response(_req):
    def event(kind, **payload):
        return f"event: {kind}\ndata: {json.dumps({'type': kind, **payload})}\n\n"

    events = [event("message_start", message={
        "id": "msg_stream", "type": "message", "role": "assistant", "model": "claude-sonnet-4-5",
        "content": [], "stop_reason": None, "stop_sequence": None,
        "usage": {"input_tokens": 321, "output_tokens": 1, "cache_read_input_tokens": 200,
                  "cache_creation_input_tokens": 0}})]
    events.append(event("ping"))
    events.append(event("content_block_start", index=0, content_block={"type": "thinking", "thinking": "", "signature": ""}))
    events += [event("content_block_delta", index=0, delta={"type": "thinking_delta", "thinking": p})
               for p in pieces(ANTHROPIC_THINKING, 7)]
    events.append(event("content_block_delta", index=0, delta={"type": "signature_delta", "signature": "c2ln"}))
    events.append(event("content_block_stop", index=0))
    events.append(event("content_block_start", index=1, content_block={"type": "text", "text": ""}))
    events += [event("content_block_delta", index=1, delta={"type": "text_delta", "text": p})
               for p in pieces(ANTHROPIC_TEXT, 5)]
    events.append(event("content_block_stop", index=1))
    for index, (tool_id, arguments) in enumerate(ANTHROPIC_INPUTS, start=2):
        events.append(event("content_block_start", index=index, content_block={
            "type": "tool_use", "id": tool_id, "name": "calculator", "input": {}}))
        events += [event("content_block_delta", index=index, delta={"type": "input_json_delta", "partial_json": p})
                   for p in pieces(arguments, 4)]
        events.append(event("content_block_stop", index=index))
    events.append(event("message_delta", delta={"stop_reason": "tool_use", "stop_sequence": None},
                        usage={"output_tokens": 87}))
    events.append(event("message_stop"))
    return as_sse(events)


@pytest.fixture
def anthropic_client(server):
    server.responses.update({
        ("/v1/messages", False): anthropic_message_response,
        ("/v1/messages", True): anthropic_stream_response,
    })
    return anthropic.Anthropic(base_url=server.url, api_key="sk-ant-test", max_retries=0)


@pytest.mark.parametrize("host", ["api.anthropic.com", "127.0.0.1"])
def test_anthropic_messages_with_tools_and_images(server, anthropic_client, host):
    message = anthropic_client.messages.create(
        model="claude-sonnet-4-5", max_tokens=1024, system="Answer with numbers.",
        messages=ANTHROPIC_MESSAGES, tools=[CALC_TOOL], stop_sequences=["STOP"],
        extra_body={"temperature": 0.5, "top_k": 40, "top_p": 0.95})
    path, req, resp = server.exchange()
    rec = parse(host, path, req, resp)
    assert (rec.provider, rec.operation) == ("anthropic", "chat")
    assert (rec.request_model, rec.max_tokens, rec.temperature, rec.top_k, rec.top_p, rec.stop_sequences) == (
        "claude-sonnet-4-5", 1024, 0.5, 40.0, 0.95, ["STOP"])
    assert type(rec.top_k) is float
    assert (rec.response_id, rec.response_model, rec.finish_reasons) == (message.id, message.model, [message.stop_reason])
    u = message.usage
    assert (rec.input_tokens, rec.output_tokens, rec.cache_read_input_tokens, rec.cache_creation_input_tokens) == (
        u.input_tokens, u.output_tokens, u.cache_read_input_tokens, u.cache_creation_input_tokens)
    assert json.loads(rec.system_instructions) == [{"type": "text", "content": "Answer with numbers."}]
    assert json.loads(rec.input_messages) == [
        {"role": "user", "parts": [
            {"type": "blob", "modality": "image", "mime_type": "image/png", "content": PNG},
            {"type": "uri", "modality": "image", "uri": "https://example.com/chart.png"},
            {"type": "text", "content": "What does the chart add up to?"}]},
        {"role": "assistant", "parts": [
            {"type": "tool_call", "id": "toolu_0", "name": "calculator", "arguments": {"expression": "1+2"}}]},
        {"role": "user", "parts": [{"type": "tool_call_response", "id": "toolu_0", "response": "3"}]},
    ]
    thinking, text, tool = message.content
    assert json.loads(rec.output_messages) == [{"role": "assistant", "finish_reason": "tool_call", "parts": [
        {"type": "reasoning", "content": thinking.thinking},
        {"type": "text", "content": text.text},
        {"type": "tool_call", "id": tool.id, "name": tool.name, "arguments": tool.input}]}]


@pytest.mark.parametrize("host", ["api.anthropic.com", "127.0.0.1"])
def test_anthropic_stream_agrees_with_the_client_accumulator(server, anthropic_client, host):
    with anthropic_client.messages.stream(
            model="claude-sonnet-4-5", max_tokens=2048, messages=[{"role": "user", "content": "12+30+7?"}],
            tools=[CALC_TOOL], thinking={"type": "enabled", "budget_tokens": 1024}) as stream:
        final = stream.get_final_message()
    path, req, resp = server.exchange()
    rec = parse(host, path, req, resp)
    assert rec.reassembled_from_stream and rec.stream is True and rec.provider == "anthropic"
    assert (rec.response_id, rec.response_model, rec.finish_reasons) == (final.id, final.model, [final.stop_reason])
    u = final.usage
    assert (rec.input_tokens, rec.output_tokens, rec.cache_read_input_tokens, rec.cache_creation_input_tokens) == (
        u.input_tokens, u.output_tokens, u.cache_read_input_tokens, u.cache_creation_input_tokens)
    assert [b.type for b in final.content] == ["thinking", "text", "tool_use", "tool_use"]
    thinking, text, *tools = final.content
    assert (thinking.thinking, text.text) == (ANTHROPIC_THINKING, ANTHROPIC_TEXT)
    assert [(t.id, t.input) for t in tools] == [(i, json.loads(a)) for i, a in ANTHROPIC_INPUTS]
    rebuilt = json.loads(rec.decoded_response)["content"]
    assert rebuilt == [
        {"type": "thinking", "thinking": thinking.thinking},
        {"type": "text", "text": text.text},
        *({"type": "tool_use", "id": t.id, "name": t.name, "input": t.input} for t in tools)]
    assert output_parts(rec) == [
        {"type": "reasoning", "content": thinking.thinking},
        {"type": "text", "content": text.text},
        *({"type": "tool_call", "id": t.id, "name": t.name, "arguments": t.input} for t in tools)]


# ---- recordings replayed through the clients: streamed and plain forms agree ----
#
# A plain response is turned into the stream the service would send for it; the client's own
# accumulator must rebuild that response from the stream (so the recording is faithful), and
# parse_llm_semantics must read the stream exactly as it reads the plain response. Only
# `decoded_response` and `reassembled_from_stream` tell the two apart.

SEMANTIC_FIELDS = [name for name in dir(protocol.LlmSemantics) if not name.startswith("_")]
LINE_ENDS = {"lf": "\n", "crlf": "\r\n", "cr": "\r"}


def semantics(rec):
    return {name: getattr(rec, name) for name in SEMANTIC_FIELDS
            if name not in ("decoded_response", "reassembled_from_stream")}


def event_stream(events, line_end):
    """(event type or None, payload) pairs as an event-stream body; json.dumps escapes CR and LF."""
    out = []
    for kind, payload in events:
        lines = ([f"event: {kind}"] if kind else []) + [f"data: {payload if isinstance(payload, str) else json.dumps(payload)}"]
        out.append("".join(line + line_end for line in lines) + line_end)
    return ("text/event-stream", "".join(out).encode())


def openai_chunks(response, size=4):
    """The chunks of a streamed chat completion: each choice's deltas, choices interleaved as
    the service sends them, then a usage chunk."""
    base = {"id": response["id"], "object": "chat.completion.chunk", "created": 1700000002,
            "model": response["model"], "system_fingerprint": "fp_2"}

    def chunk(index, delta, finish=None):
        return {**base, "choices": [{"index": index, "delta": delta, "logprobs": None, "finish_reason": finish}]}

    per_choice = []
    for choice in response["choices"]:
        index, message = choice["index"], choice["message"]
        chunks = [chunk(index, {"role": "assistant", "content": "" if message.get("content") is not None else None})]
        chunks += [chunk(index, {"content": p}) for p in pieces(message.get("content") or "", size)]
        chunks += [chunk(index, {"refusal": p}) for p in pieces(message.get("refusal") or "", size)]
        for k, call in enumerate(message.get("tool_calls") or []):
            chunks.append(chunk(index, {"tool_calls": [{"index": k, "id": call["id"], "type": "function", "function": {
                "name": call["function"]["name"], "arguments": ""}}]}))
            chunks += [chunk(index, {"tool_calls": [{"index": k, "function": {"arguments": p}}]})
                       for p in pieces(call["function"]["arguments"], size)]
        chunks.append(chunk(index, {}, choice["finish_reason"]))
        per_choice.append(chunks)
    stream = [c for group in itertools.zip_longest(*per_choice) for c in group if c is not None]
    stream.append({**base, "choices": [], "usage": response["usage"]})
    return stream


def anthropic_events(message, size=5):
    """The events of a streamed message: each block started empty (other block types whole),
    filled by deltas, and stopped; usage as the service splits it between start and delta."""
    start = {**message, "content": [], "stop_reason": None, "stop_sequence": None,
             "usage": {**message["usage"], "output_tokens": 1}}
    events = [("message_start", {"message": start}), ("ping", {})]
    for index, block in enumerate(message["content"]):
        kind, deltas = block["type"], []
        if kind == "text":
            first = {"type": "text", "text": "", **({"citations": []} if "citations" in block else {})}
            deltas = [{"type": "text_delta", "text": p} for p in pieces(block["text"], size)]
            deltas += [{"type": "citations_delta", "citation": c} for c in block.get("citations", [])]
        elif kind == "thinking":
            first = {"type": "thinking", "thinking": "", "signature": ""}
            deltas = [{"type": "thinking_delta", "thinking": p} for p in pieces(block["thinking"], size)]
            deltas.append({"type": "signature_delta", "signature": block["signature"]})
        elif kind in ("tool_use", "server_tool_use"):
            first = {**block, "input": {}}
            deltas = [{"type": "input_json_delta", "partial_json": p} for p in pieces(json.dumps(block["input"]), size)]
        else:
            first = block
        events.append(("content_block_start", {"index": index, "content_block": first}))
        events += [("content_block_delta", {"index": index, "delta": d}) for d in deltas]
        events.append(("content_block_stop", {"index": index}))
    events.append(("message_delta", {"delta": {"stop_reason": message["stop_reason"], "stop_sequence": None},
                                     "usage": {"output_tokens": message["usage"]["output_tokens"]}}))
    events.append(("message_stop", {}))
    return [(kind, {"type": kind, **payload}) for kind, payload in events]


def replay_openai(server, client, recording, **request):
    server.responses[("/v1/chat/completions", True)] = lambda _req: recording
    with client.chat.completions.stream(model="gpt-4o", messages=[{"role": "user", "content": "go"}],
                                        stream_options={"include_usage": True}, **request) as stream:
        # The accumulated completion: get_final_completion refuses "length" and "content_filter".
        final = stream.until_done().current_completion_snapshot
    path, req, resp = server.exchange()
    return parse("api.openai.com", path, req, resp), final.to_dict(warnings=False), (path, req)


def replay_anthropic(server, client, recording):
    server.responses[("/v1/messages", True)] = lambda _req: recording
    with client.messages.stream(model="claude-sonnet-4-5", max_tokens=4096,
                                messages=[{"role": "user", "content": "go"}]) as stream:
        final = stream.get_final_message()
    path, req, resp = server.exchange()
    return parse("api.anthropic.com", path, req, resp), final.to_dict(warnings=False), (path, req)


def call(tool_id, name, arguments):
    return {"id": tool_id, "type": "function", "function": {"name": name, "arguments": arguments}}


OPENAI_USAGE = {"prompt_tokens": 61, "completion_tokens": 93, "total_tokens": 154,
                "prompt_tokens_details": {"cached_tokens": 32, "audio_tokens": 0},
                "completion_tokens_details": {"reasoning_tokens": 12, "audio_tokens": 0}}
OPENAI_RESPONSES = {
    "text": [("stop", {"content": "Paris is the capital of France. ✓"})],
    "tools": [("tool_calls", {"content": None, "tool_calls": [
        call("call_a", "get_weather", json.dumps({"city": "Zürich", "unit": "celsius"})),
        call("call_b", "get_time", json.dumps({"zone": "Europe/Zurich", "format": ["24h"]}))]})],
    "refusal": [("stop", {"content": None, "refusal": "I can't help with that request."})],
    "n=3, tools, refusal": [
        ("tool_calls", {"content": "Checking both.", "tool_calls": [
            call("call_1", "get_weather", json.dumps({"city": "Oslo", "unit": "c"})),
            call("call_2", "get_time", json.dumps({"zone": "CET"}))]}),
        ("content_filter", {"content": None, "refusal": "I won't answer that."}),
        ("length", {"content": "It is cold in Oslo and the time there is"})],
    "arguments cut short": [
        ("length", {"content": None, "tool_calls": [call("call_x", "get_weather", "{\"city\": \"Ber")]}),
        ("tool_calls", {"content": None, "tool_calls": [call("call_y", "get_time", "{}")]})],
}


def openai_response(choices):
    return {"id": "chatcmpl-rec", "object": "chat.completion", "created": 1700000002, "model": "gpt-4o-2024-08-06",
            "choices": [{"index": i, "finish_reason": finish, "logprobs": None,
                         "message": {"role": "assistant", "refusal": None, **message}}
                        for i, (finish, message) in enumerate(choices)],
            "usage": OPENAI_USAGE}


@pytest.mark.parametrize("line_end", LINE_ENDS.values(), ids=LINE_ENDS.keys())
@pytest.mark.parametrize("case", OPENAI_RESPONSES)
def test_openai_streamed_and_plain_forms_agree(server, openai_client, case, line_end):
    plain = openai_response(OPENAI_RESPONSES[case])
    recording = event_stream([(None, c) for c in openai_chunks(plain)] + [(None, "[DONE]")], line_end)
    streamed, sdk_final, (path, req) = replay_openai(server, openai_client, recording, n=len(plain["choices"]))
    # The client rebuilds the plain response from the recording (an absent content and an
    # empty one are the same to it) ...
    assert len(sdk_final["choices"]) == len(plain["choices"])
    for theirs, ours in zip(sdk_final["choices"], plain["choices"]):
        assert theirs["finish_reason"] == ours["finish_reason"]
        assert (theirs["message"].get("content") or None) == ours["message"]["content"]
        assert theirs["message"].get("refusal") == ours["message"]["refusal"]
        assert [(c["id"], c["function"]["name"], c["function"]["arguments"])
                for c in theirs["message"].get("tool_calls") or []] == [
            (c["id"], c["function"]["name"], c["function"]["arguments"]) for c in ours["message"].get("tool_calls", [])]
    # ... and so do we, whether we read the stream, the plain body or the client's result.
    from_plain = parse("api.openai.com", path, req, json.dumps(plain).encode())
    from_sdk = parse("api.openai.com", path, req, json.dumps(sdk_final).encode())
    assert semantics(streamed) == semantics(from_plain) == semantics(from_sdk)
    assert streamed.reassembled_from_stream and not from_plain.reassembled_from_stream
    assert streamed.finish_reasons == [c["finish_reason"] for c in plain["choices"]]
    assert len(json.loads(streamed.output_messages)) == len(plain["choices"])
    assert streamed.tool_args_unparsed == (case == "arguments cut short")


def test_openai_n3_stream_maps_each_choice_apart(server, openai_client):
    plain = openai_response(OPENAI_RESPONSES["n=3, tools, refusal"])
    streamed, _, _ = replay_openai(server, openai_client, event_stream(
        [(None, c) for c in openai_chunks(plain, size=3)], "\n"), n=3)
    assert json.loads(streamed.output_messages) == [
        {"role": "assistant", "finish_reason": "tool_call", "parts": [
            {"type": "text", "content": "Checking both."},
            {"type": "tool_call", "id": "call_1", "name": "get_weather", "arguments": {"city": "Oslo", "unit": "c"}},
            {"type": "tool_call", "id": "call_2", "name": "get_time", "arguments": {"zone": "CET"}}]},
        {"role": "assistant", "finish_reason": "content_filter", "parts": [
            {"type": "text", "content": "I won't answer that."}]},
        {"role": "assistant", "finish_reason": "length", "parts": [
            {"type": "text", "content": "It is cold in Oslo and the time there is"}]}]
    assert (streamed.choice_count, streamed.input_tokens, streamed.output_tokens, streamed.reasoning_output_tokens) == (
        3, 61, 93, 12)


ANTHROPIC_USAGE = {"input_tokens": 410, "output_tokens": 96, "cache_read_input_tokens": 256,
                   "cache_creation_input_tokens": 0}
SEARCH_RESULTS = [{"type": "web_search_result", "url": "https://example.com/oslo", "title": "Oslo weather",
                   "encrypted_content": "EqQBCioIAh", "page_age": "2 days ago"}]
CITATION = {"type": "web_search_result_location", "url": "https://example.com/oslo", "title": "Oslo weather",
            "encrypted_index": "Eo8BCioIAh", "cited_text": "Oslo: -3 °C"}
ANTHROPIC_CONTENT = {
    "text": ("end_turn", [{"type": "text", "text": "Four. Two plus two is four — ünïcode too."}]),
    "thinking, text, tools": ("tool_use", [
        {"type": "thinking", "thinking": "Two lookups are needed; call both tools.", "signature": "c2lnbmF0dXJl"},
        {"type": "text", "text": "Let me check."},
        {"type": "tool_use", "id": "toolu_1", "name": "get_weather", "input": {"city": "Oslo", "days": [1, 2]}},
        {"type": "tool_use", "id": "toolu_2", "name": "get_time", "input": {}}]),
    "server tool": ("end_turn", [
        {"type": "text", "text": "I'll search for that."},
        {"type": "server_tool_use", "id": "srvtoolu_1", "name": "web_search", "input": {"query": "Oslo weather"}},
        {"type": "web_search_tool_result", "tool_use_id": "srvtoolu_1", "content": SEARCH_RESULTS}]),
    "block of another type": ("end_turn", [
        {"type": "text", "text": "Summarised."},
        {"type": "compaction", "content": "The user asked about Oslo twice."}]),
    "refusal": ("refusal", []),
}


def anthropic_message(stop_reason, content):
    return {"id": "msg_rec", "type": "message", "role": "assistant", "model": "claude-sonnet-4-5",
            "content": content, "stop_reason": stop_reason, "stop_sequence": None, "usage": ANTHROPIC_USAGE}


@pytest.mark.parametrize("line_end", LINE_ENDS.values(), ids=LINE_ENDS.keys())
@pytest.mark.parametrize("case", ANTHROPIC_CONTENT)
def test_anthropic_streamed_and_plain_forms_agree(server, anthropic_client, case, line_end):
    plain = anthropic_message(*ANTHROPIC_CONTENT[case])
    streamed, sdk_final, (path, req) = replay_anthropic(server, anthropic_client,
                                                        event_stream(anthropic_events(plain), line_end))
    assert [{k: v for k, v in b.items() if v is not None} for b in sdk_final["content"]] == plain["content"]
    from_plain = parse("api.anthropic.com", path, req, json.dumps(plain).encode())
    from_sdk = parse("api.anthropic.com", path, req, json.dumps(sdk_final).encode())
    assert semantics(streamed) == semantics(from_plain) == semantics(from_sdk)
    assert streamed.output_messages_has_unmapped == (case == "block of another type")
    assert not streamed.tool_args_unparsed


def grouped(content):
    """A message's blocks in the order a rebuilt stream holds them: thinking and text each merged
    into one block, then tool_use, server_tool_use, web_search_tool_result and every other type,
    each group in stream order."""
    thinking = "".join(b["thinking"] for b in content if b["type"] == "thinking")
    text = "".join(b["text"] for b in content if b["type"] == "text")
    merged = ([{"type": "thinking", "thinking": thinking}] if thinking else []) + (
        [{"type": "text", "text": text}] if text else [])
    order = ["tool_use", "server_tool_use", "web_search_tool_result"]
    rest = [b for b in content if b["type"] not in ("thinking", "text")]
    return merged + sorted(rest, key=lambda b: order.index(b["type"]) if b["type"] in order else len(order))


def test_anthropic_server_tool_turn_cut_short_agrees_with_the_client(server, anthropic_client):
    # Blocks interleaved as the service sends them: a web search, cited text, a block of a type
    # the client does not know, more text, then a tool call whose input is cut off.
    cut_input = ["{\"city\": ", "\"Os"]
    events = anthropic_events(anthropic_message("max_tokens", [
        {"type": "server_tool_use", "id": "srvtoolu_9", "name": "web_search", "input": {"query": "weather Oslo"}},
        {"type": "web_search_tool_result", "tool_use_id": "srvtoolu_9", "content": SEARCH_RESULTS},
        {"type": "text", "text": "Oslo is at -3 °C", "citations": [CITATION]},
        {"type": "fallback", "reason": "overloaded", "detail": {"retry": True}},
        {"type": "text", "text": " today."},
        {"type": "tool_use", "id": "toolu_9", "name": "get_forecast", "input": {}},
    ]))
    stop = next(i for i, (kind, _) in enumerate(events) if kind == "content_block_stop" and _["index"] == 5)
    events[stop - 1:stop] = [("content_block_delta", {"type": "content_block_delta", "index": 5, "delta": {
        "type": "input_json_delta", "partial_json": p}}) for p in cut_input]
    streamed, sdk_final, (path, req) = replay_anthropic(server, anthropic_client, event_stream(events, "\r\n"))

    assert [b["type"] for b in sdk_final["content"]] == [
        "server_tool_use", "web_search_tool_result", "text", "fallback", "text", "tool_use"]
    sdk_guess = sdk_final["content"][5]["input"]
    assert isinstance(sdk_guess, dict)  # what the client made of the partial input
    # What the client kept, in our block order, with the tool input as it arrived.
    expected = dict(sdk_final, content=grouped(sdk_final["content"]))
    next(b for b in expected["content"] if b["type"] == "tool_use")["input"] = "".join(cut_input)
    from_client = parse("api.anthropic.com", path, req, json.dumps(expected).encode())
    ours, theirs = semantics(streamed), semantics(from_client)
    assert (ours.pop("tool_args_unparsed"), theirs.pop("tool_args_unparsed")) == (True, False)
    assert ours == theirs
    assert json.loads(streamed.output_messages) == [{"role": "assistant", "finish_reason": "length", "parts": [
        {"type": "text", "content": "Oslo is at -3 °C today."},
        {"type": "tool_call", "id": "toolu_9", "name": "get_forecast", "arguments": "{\"city\": \"Os"},
        {"type": "server_tool_call", "id": "srvtoolu_9", "name": "web_search",
         "server_tool_call": {"query": "weather Oslo"}},
        {"type": "server_tool_call_response", "id": "srvtoolu_9", "server_tool_call_response": SEARCH_RESULTS},
        {"type": "fallback"}]}]
    assert streamed.output_messages_has_unmapped and streamed.finish_reasons == ["max_tokens"]
    assert (streamed.input_tokens, streamed.output_tokens, streamed.cache_read_input_tokens) == (
        sdk_final["usage"]["input_tokens"], sdk_final["usage"]["output_tokens"],
        sdk_final["usage"]["cache_read_input_tokens"])
