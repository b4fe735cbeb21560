"""The official openai and anthropic clients against a loopback server: the requests they send
and the canned responses they receive are read by parse_llm_semantics, and for streams our
rebuilt response agrees with the clients' own stream accumulators."""
import base64
import http.server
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
