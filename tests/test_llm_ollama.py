"""Ollama's native API: the official ollama client talks to a loopback server that answers with
Ollama-shaped bodies, plain or as newline-delimited JSON streams; the bytes on the wire are read
by parse_llm_semantics and its fields agree with what the client returned. Streams read like
the plain answer, and cut or corrupt streams never raise and keep what arrived."""
import base64
import json

import h11
import pytest

from korvel_sdk._korvel_native import Limits, protocol
from test_llm_clients import as_json, pieces, semantics, server  # noqa: F401 (fixture)

ollama = pytest.importorskip("ollama")

parse = protocol.parse_llm_semantics
HOST = "localhost:11434"
IMAGE = base64.b64encode(b"\x89PNG\r\n\x1a\n" + bytes(range(24))).decode()
STATS = {"total_duration": 4_883_583_458, "load_duration": 1_334_875, "prompt_eval_duration": 342_546_000,
         "eval_duration": 4_535_599_000}


def as_ndjson(lines):
    return ("application/x-ndjson", "".join(json.dumps(line) + "\n" for line in lines).encode())


WEATHER = {"type": "function", "function": {"name": "get_weather", "description": "Weather of a city",
                                            "parameters": {"type": "object", "properties": {"city": {"type": "string"}},
                                                           "required": ["city"]}}}
CHAT_MESSAGES = [
    {"role": "system", "content": "You are terse."},
    {"role": "user", "content": "What is on this picture, and the weather in Paris?", "images": [IMAGE]},
    {"role": "assistant", "content": "", "tool_calls": [
        {"function": {"name": "get_weather", "arguments": {"city": "Paris"}}}]},
    {"role": "tool", "content": "18 °C, sunny", "tool_name": "get_weather"},
]
OPTIONS = {"temperature": 0.4, "top_p": 0.8, "top_k": 40, "num_predict": 256, "seed": 11, "stop": ["<END>"]}

# name -> (message of the answer, done_reason)
CHAT_ANSWERS = {
    "text": ({"role": "assistant", "content": "A cat on a sofa. Paris is sunny, 18 °C."}, "stop"),
    "tools and thinking": ({"role": "assistant", "content": "", "thinking": "Two cities, so two calls.",
                            "tool_calls": [
                                {"function": {"name": "get_weather", "arguments": {"city": "Oslo"}}},
                                {"function": {"index": 1, "name": "get_weather",
                                              "arguments": {"city": "Zürich", "unit": ["c"]}}}]}, "stop"),
    "cut at the limit": ({"role": "assistant", "content": "The history of Rome begins", "thinking": "Long."},
                         "length"),
}


def chat_plain(name):
    message, reason = CHAT_ANSWERS[name]
    return {"model": "qwen3:8b", "created_at": "2026-12-14T20:00:00.000Z", "message": message, "done": True,
            "done_reason": reason, "prompt_eval_count": 57, "eval_count": 93, **STATS}


def chat_lines(name, size=4):
    """The lines Ollama streams for a chat answer: thinking, then content, a piece a line; each
    tool call in a line of its own; then the closing line with the reason and the counts."""
    plain = chat_plain(name)
    message = plain["message"]
    base = {"model": plain["model"], "created_at": plain["created_at"], "done": False}
    lines = [{**base, "message": {"role": "assistant", "content": "", "thinking": p}}
             for p in pieces(message.get("thinking", ""), size)]
    lines += [{**base, "message": {"role": "assistant", "content": p}} for p in pieces(message["content"], size)]
    lines += [{**base, "message": {"role": "assistant", "content": "", "tool_calls": [call]}}
              for call in message.get("tool_calls", [])]
    lines.append({**base, "message": {"role": "assistant", "content": ""}, "done": True,
                  "done_reason": plain["done_reason"], "prompt_eval_count": 57, "eval_count": 93, **STATS})
    return lines


GENERATE_ANSWER = {"model": "llama3.2", "created_at": "2026-12-14T20:00:00.000Z",
                   "response": "Blue, because air scatters short wavelengths more.", "thinking": "Rayleigh.",
                   "done": True, "done_reason": "stop", "context": [1, 2, 3], "prompt_eval_count": 12,
                   "eval_count": 21, **STATS}


def generate_lines(size=5):
    base = {"model": GENERATE_ANSWER["model"], "created_at": GENERATE_ANSWER["created_at"], "done": False}
    lines = [{**base, "response": "", "thinking": p} for p in pieces(GENERATE_ANSWER["thinking"], size)]
    lines += [{**base, "response": p} for p in pieces(GENERATE_ANSWER["response"], size)]
    lines.append({**base, "response": "", "done": True, "done_reason": "stop", "context": [1, 2, 3],
                  "prompt_eval_count": 12, "eval_count": 21, **STATS})
    return lines


EMBED_ANSWER = {"model": "nomic-embed-text", "embeddings": [[0.25, -0.5, 1.0], [0.5, 0.5, 0.0]], **STATS,
                "prompt_eval_count": 9}


@pytest.fixture
def client(server):
    return ollama.Client(host=server.url)


def answer_chat(server, name):
    server.responses[("/api/chat", False)] = lambda _req: as_json(chat_plain(name))
    server.responses[("/api/chat", True)] = lambda _req: as_ndjson(chat_lines(name))


def parts_of(message):
    """Output parts built from the client's own message object."""
    parts = [{"type": "reasoning", "content": message.thinking}] if message.thinking else []
    parts += [{"type": "text", "content": message.content}] if message.content else []
    parts += [{"type": "tool_call", "name": c.function.name, "arguments": dict(c.function.arguments)}
              for c in message.tool_calls or []]
    return parts


def check_chat(rec, message, final, streamed):
    assert (rec.provider, rec.operation, rec.stream, rec.reassembled_from_stream) == (
        "ollama", "chat", streamed, streamed)
    assert (rec.request_model, rec.response_model) == ("qwen3:8b", final.model)
    assert (rec.temperature, rec.top_p, rec.top_k, rec.max_tokens, rec.seed, rec.stop_sequences) == (
        0.4, 0.8, 40.0, 256, 11, ["<END>"])
    assert (rec.input_tokens, rec.output_tokens) == (final.prompt_eval_count, final.eval_count)
    assert rec.finish_reasons == [final.done_reason]
    assert json.loads(rec.system_instructions) == [{"type": "text", "content": "You are terse."}]
    assert json.loads(rec.input_messages) == [
        {"role": "user", "parts": [
            {"type": "text", "content": "What is on this picture, and the weather in Paris?"},
            {"type": "blob", "modality": "image", "content": IMAGE}]},
        {"role": "assistant", "parts": [{"type": "tool_call", "name": "get_weather", "arguments": {"city": "Paris"}}]},
        {"role": "tool", "parts": [{"type": "tool_call_response", "response": "18 °C, sunny"}]}]
    finish = {"stop": "stop", "length": "length"}[final.done_reason]
    assert json.loads(rec.output_messages) == [{"role": "assistant", "finish_reason": finish,
                                                "parts": parts_of(message)}]
    assert rec.response_id is None and not (rec.tool_args_unparsed or rec.output_messages_has_unmapped)


@pytest.mark.parametrize("host", [HOST, "127.0.0.1:8080", "ollama.internal"])
@pytest.mark.parametrize("name", CHAT_ANSWERS)
def test_chat_agrees_with_the_client(server, client, name, host):
    answer_chat(server, name)
    response = client.chat(model="qwen3:8b", messages=CHAT_MESSAGES, tools=[WEATHER], think=True, options=OPTIONS)
    path, req, resp = server.exchange()
    check_chat(parse(host, path, req, resp), response.message, response, streamed=False)


@pytest.mark.parametrize("name", CHAT_ANSWERS)
def test_streamed_chat_agrees_with_the_chunks_the_client_yielded(server, client, name):
    answer_chat(server, name)
    chunks = list(client.chat(model="qwen3:8b", messages=CHAT_MESSAGES, tools=[WEATHER], think=True,
                              options=OPTIONS, stream=True))
    # What a user of the client gathers from its chunks.
    gathered = ollama.Message(role="assistant", content="".join(c.message.content for c in chunks),
                              thinking="".join(c.message.thinking or "" for c in chunks) or None,
                              tool_calls=[t for c in chunks for t in c.message.tool_calls or []] or None)
    path, req, resp = server.exchange()
    check_chat(parse(HOST, path, req, resp), gathered, chunks[-1], streamed=True)


@pytest.mark.parametrize("stream", [False, True])
def test_generate_agrees_with_the_client(server, client, stream):
    server.responses[("/api/generate", False)] = lambda _req: as_json(GENERATE_ANSWER)
    server.responses[("/api/generate", True)] = lambda _req: as_ndjson(generate_lines())
    result = client.generate(model="llama3.2", prompt="Why is the sky blue?", system="Answer in one line.",
                             images=[IMAGE], think=True, options={"temperature": 0.0, "num_predict": 64},
                             stream=stream)
    chunks = list(result) if stream else [result]
    path, req, resp = server.exchange()
    rec = parse("127.0.0.1:11434", path, req, resp)
    final = chunks[-1]
    assert (rec.provider, rec.operation, rec.stream, rec.reassembled_from_stream) == (
        "ollama", "text_completion", stream, stream)
    assert (rec.request_model, rec.response_model, rec.temperature, rec.max_tokens) == (
        "llama3.2", final.model, 0.0, 64)
    assert (rec.input_tokens, rec.output_tokens, rec.finish_reasons) == (
        final.prompt_eval_count, final.eval_count, [final.done_reason])
    assert json.loads(rec.system_instructions) == [{"type": "text", "content": "Answer in one line."}]
    assert json.loads(rec.input_messages) == [{"role": "user", "parts": [
        {"type": "text", "content": "Why is the sky blue?"}, {"type": "blob", "modality": "image", "content": IMAGE}]}]
    assert json.loads(rec.output_messages) == [{"role": "assistant", "finish_reason": "stop", "parts": [
        {"type": "reasoning", "content": "".join(c.thinking or "" for c in chunks)},
        {"type": "text", "content": "".join(c.response for c in chunks)}]}]


def test_embed_and_embeddings_agree_with_the_client(server, client):
    server.responses[("/api/embed", False)] = lambda _req: as_json(EMBED_ANSWER)
    server.responses[("/api/embeddings", False)] = lambda _req: as_json({"embedding": [0.1, 0.2]})
    result = client.embed(model="nomic-embed-text", input=["first text", "second text"])
    path, req, resp = server.exchange()
    rec = parse(HOST, path, req, resp)
    assert (rec.provider, rec.operation, rec.request_model, rec.response_model, rec.input_tokens) == (
        "ollama", "embeddings", "nomic-embed-text", result.model, result.prompt_eval_count)
    assert (rec.output_messages, rec.input_messages, rec.finish_reasons, rec.stream) == (None,) * 4

    legacy = client.embeddings(model="all-minilm", prompt="hello")
    assert legacy.embedding == [0.1, 0.2]
    path, req, resp = server.exchange()
    rec = parse(HOST, path, req, resp)
    assert (rec.provider, rec.operation, rec.request_model, rec.response_model) == (
        "ollama", "embeddings", "all-minilm", None)


# ---- streamed and plain forms of one answer ----

CHAT_REQUEST = json.dumps({"model": "qwen3:8b", "messages": CHAT_MESSAGES, "options": OPTIONS}).encode()
FORMS = {
    "chat: " + name: (lambda name=name: (chat_plain(name), chat_lines(name)), "/api/chat") for name in CHAT_ANSWERS
} | {"generate": (lambda: (GENERATE_ANSWER, generate_lines()), "/api/generate")}
LINE_FORMS = {
    "lf": lambda lines: "".join(json.dumps(x) + "\n" for x in lines),
    "crlf, no final line end": lambda lines: "\r\n".join(json.dumps(x) for x in lines),
    "blank lines between": lambda lines: "\n\n".join(json.dumps(x) for x in lines) + "\n \n",
    "compact, one character a piece": None,
}


@pytest.mark.parametrize("line_form", LINE_FORMS)
@pytest.mark.parametrize("form", FORMS)
def test_streamed_and_plain_forms_read_alike(form, line_form):
    make, path = FORMS[form]
    plain, lines = make()
    if LINE_FORMS[line_form] is None:
        lines = chat_lines(form[6:], size=1) if path == "/api/chat" else generate_lines(size=1)
        body = "".join(json.dumps(x, separators=(",", ":"), ensure_ascii=False) + "\n" for x in lines)
    else:
        body = LINE_FORMS[line_form](lines)
    streamed = parse(HOST, path, CHAT_REQUEST, body.encode())
    from_plain = parse(HOST, path, CHAT_REQUEST, json.dumps(plain).encode())
    assert semantics(streamed) == semantics(from_plain)
    assert streamed.reassembled_from_stream and not from_plain.reassembled_from_stream
    assert from_plain.output_messages and from_plain.input_tokens == plain["prompt_eval_count"]


# ---- cut and corrupt streams ----

def output_text(rec):
    if not rec or not rec.output_messages:
        return ""
    return "".join(p["content"] for p in json.loads(rec.output_messages)[0]["parts"] if p["type"] == "text")


def test_a_stream_cut_anywhere_keeps_what_arrived():
    plain = chat_plain("text")
    body = "".join(json.dumps(x) + "\n" for x in chat_lines("text", size=3)).encode()
    so_far = ""
    for cut in range(0, len(body) + 1, 7):
        rec = parse(HOST, "/api/chat", CHAT_REQUEST, body[:cut])
        text = output_text(rec)
        assert plain["message"]["content"].startswith(text) and len(text) >= len(so_far)
        so_far = text
        if rec:
            assert rec.provider == "ollama" and len(rec.decoded_response) <= cut + 64
    assert so_far == plain["message"]["content"]


def corrupt_line(lines, at):
    out = [json.dumps(x) for x in lines]
    out[at] = out[at][: len(out[at]) // 2]
    return "\n".join(out)


CHAT_TEXT = chat_plain("text")["message"]["content"]
DAMAGE = {
    # change of the body -> (expected text, finish reasons, output tokens)
    "closing line lost": (lambda ls: "\n".join(json.dumps(x) for x in ls[:-1]), CHAT_TEXT, None, None),
    "a line cut in half": (lambda ls: corrupt_line(ls, 2), None, ["stop"], 93),
    "a line not UTF-8": (lambda ls: "\n".join(json.dumps(x) for x in ls[:2]) + "\n\udcff{}\n" +
                         "\n".join(json.dumps(x) for x in ls[2:]), CHAT_TEXT, ["stop"], 93),
    "an error line at the end": (lambda ls: "\n".join(json.dumps(x) for x in ls[:-1]) +
                                 '\n{"error":"model runner has unexpectedly stopped"}\n', CHAT_TEXT, None, None),
    "lines of other values": (lambda ls: "[1]\n\"x\"\nnull\n" + "\n".join(json.dumps(x) for x in ls),
                              CHAT_TEXT, ["stop"], 93),
}


@pytest.mark.parametrize("damage", DAMAGE)
def test_damaged_streams_keep_what_arrived(damage):
    change, text, finish, output_tokens = DAMAGE[damage]
    lines = chat_lines("text", size=3)
    body = change(lines).encode("utf-8", "surrogateescape")
    rec = parse(HOST, "/api/chat", CHAT_REQUEST, body)
    assert rec.provider == "ollama" and rec.reassembled_from_stream
    got = output_text(rec)
    if text is None:  # the lost piece is missing, the rest is in order
        assert got == "".join(x["message"]["content"] for i, x in enumerate(lines) if i != 2)
    else:
        assert got == text
    assert (rec.finish_reasons, rec.output_tokens, rec.response_model) == (finish, output_tokens, "qwen3:8b")
    assert rec.request_model == "qwen3:8b" and len(rec.decoded_response) <= len(body)


# ---- recognition ----

CHAT_BODY = json.dumps(chat_plain("text")).encode()


@pytest.mark.parametrize("host, path, body, expected", [
    (HOST, "/api/chat", CHAT_BODY, ("ollama", "chat")),
    ("127.0.0.1:8080", "/api/chat", CHAT_BODY, ("ollama", "chat")),              # the body decides
    ("127.0.0.1:8080", "/api/chat", b'{"message":"hi"}', None),                  # ... or nothing does
    ("127.0.0.1:8080", "/api/chat", b'{"error":"model not found"}', None),
    (HOST, "/api/chat", b'{"error":"model not found"}', ("ollama", "chat")),     # the port decides
    ("ollama.internal", "/api/generate", b"", ("ollama", "text_completion")),
    ("127.0.0.1", "/api/embeddings", b'{"embedding":[1]}', ("ollama", "embeddings")),
    ("127.0.0.1", "/api/embed", b'{"embeddings":[[1]]}', ("ollama", "embeddings")),
    ("127.0.0.1", "/api/tags", b'{"models":[],"done":true}', None),
    # Ollama's OpenAI-compatible endpoints read as OpenAI, as before.
    (HOST, "/v1/chat/completions", b'{"choices":[]}', ("openai", "chat")),
    ("api.openai.com", "/api/embeddings", b'{"embedding":[1]}', ("openai", "embeddings")),
])
def test_recognition(host, path, body, expected):
    rec = parse(host, path, b"", body)
    assert (rec and (rec.provider, rec.operation)) == expected


@pytest.mark.parametrize("request_body, stream", [
    ({"model": "m", "messages": []}, True),          # streaming is the default
    ({"model": "m", "stream": False}, False),
    ({"model": "m", "stream": None}, True),
])
def test_stream_defaults_to_true(request_body, stream):
    rec = parse(HOST, "/api/chat", json.dumps(request_body).encode(), CHAT_BODY)
    assert rec.stream is stream and rec.request_model == "m"


@pytest.mark.parametrize("request_body", [
    {"model": "m", "options": {"num_predict": 1.5}},
    {"model": "m", "options": {"temperature": "hot"}},
    {"model": "m", "options": []},
    {"model": "m", "messages": {}},
    {"model": "m", "stream": "yes"},
])
def test_a_request_of_the_wrong_shape_adds_nothing(request_body):
    rec = parse(HOST, "/api/chat", json.dumps(request_body).encode(), CHAT_BODY)
    assert rec.request_model is None and rec.stream is None and rec.response_model == "qwen3:8b"


def test_a_long_stream_arrives_whole_through_the_http_parser():
    """A stream past the opaque-body cap: its content type gives it the full body cap, so the
    reading sees every line."""
    lines = chat_lines("text", size=1) * 200
    body = "".join(json.dumps(x) + "\n" for x in lines).encode()
    assert len(body) > 2 * 262144
    server = h11.Connection(h11.SERVER)
    server.receive_data(b"POST /api/chat HTTP/1.1\r\nHost: localhost:11434\r\nContent-Length: 2\r\n\r\n{}")
    server.next_event(), server.next_event()
    wire = server.send(h11.Response(status_code=200, headers=[("Content-Type", "application/x-ndjson"),
                                                               ("Transfer-Encoding", "chunked")]))
    wire += b"".join(server.send(h11.Data(data=body[i:i + 4096])) for i in range(0, len(body), 4096))
    wire += server.send(h11.EndOfMessage())
    (message,) = protocol.Http1Parser(False, Limits()).feed(wire)
    assert message.body == body and not message.truncated
    rec = parse(HOST, "/api/chat", b"{}", message.body)
    assert output_text(rec) == CHAT_TEXT * 200
