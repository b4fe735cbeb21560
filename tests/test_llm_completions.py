"""The legacy text completions endpoint (`/completions`), which OpenAI-compatible servers still
serve: the official openai client against a loopback server, plain and streamed, read by
parse_llm_semantics."""
import json

import pytest

from korvel_sdk._korvel_native import protocol
from test_llm_clients import as_json, event_stream, pieces, semantics, server  # noqa: F401 (fixture)

openai = pytest.importorskip("openai")

parse = protocol.parse_llm_semantics
PATH = "/v1/completions"
USAGE = {"prompt_tokens": 9, "completion_tokens": 14, "total_tokens": 23}
CHOICES = [("Paris, the capital of France.", "stop"), ("Paris, on the Seine, is", "length")]


def completion(choices=CHOICES, usage=USAGE):
    return {"id": "cmpl-1", "object": "text_completion", "created": 1765650000, "model": "gpt-3.5-turbo-instruct",
            "choices": [{"index": i, "text": t, "logprobs": None, "finish_reason": f} for i, (t, f) in enumerate(choices)],
            "usage": usage}


def completion_chunks(plain, size=4):
    """The chunks a streamed completion arrives in: each choice's text a piece at a time,
    choices interleaved, each finish reason with an empty piece, then the usage chunk."""
    base = {"id": plain["id"], "object": "text_completion", "created": plain["created"], "model": plain["model"]}
    per_choice = [[{"index": c["index"], "text": p, "logprobs": None, "finish_reason": None}
                   for p in pieces(c["text"], size)] +
                  [{"index": c["index"], "text": "", "logprobs": None, "finish_reason": c["finish_reason"]}]
                  for c in plain["choices"]]
    longest = max(len(c) for c in per_choice)
    chunks = [{**base, "choices": [c[k]]} for k in range(longest) for c in per_choice if k < len(c)]
    chunks.append({**base, "choices": [], "usage": plain["usage"]})
    return chunks


@pytest.fixture
def client(server):
    plain = completion()
    server.responses[(PATH, False)] = lambda _req: as_json(plain)
    server.responses[(PATH, True)] = lambda _req: event_stream(
        [(None, c) for c in completion_chunks(plain)] + [(None, "[DONE]")], "\n")
    return openai.OpenAI(base_url=server.url + "/v1", api_key="sk-test", max_retries=0)


REQUEST = dict(model="gpt-3.5-turbo-instruct", prompt="The capital of France is", max_tokens=16, temperature=0.5,
               top_p=0.9, n=2, stop=["\n"], seed=3, frequency_penalty=0.1, presence_penalty=0.2)


@pytest.mark.parametrize("host, provider", [("api.openai.com", "openai"), ("localhost:8000", "openai")])
@pytest.mark.parametrize("stream", [False, True])
def test_completions_agree_with_the_client(server, client, stream, host, provider):
    if stream:
        chunks = list(client.completions.create(**REQUEST, stream=True, stream_options={"include_usage": True}))
        texts = {}
        for chunk in chunks:
            for c in chunk.choices:
                texts[c.index] = texts.get(c.index, "") + c.text
        finish = {c.index: c.finish_reason for chunk in chunks for c in chunk.choices if c.finish_reason}
        usage, model, response_id = chunks[-1].usage, chunks[0].model, chunks[0].id
        choices = [(texts[i], finish[i]) for i in sorted(texts)]
    else:
        result = client.completions.create(**REQUEST)
        usage, model, response_id = result.usage, result.model, result.id
        choices = [(c.text, c.finish_reason) for c in result.choices]
    path, req, resp = server.exchange()
    rec = parse(host, path, req, resp)
    assert (rec.provider, rec.operation, rec.reassembled_from_stream, rec.stream) == (
        provider, "text_completion", stream, stream or None)
    assert (rec.request_model, rec.max_tokens, rec.temperature, rec.top_p, rec.choice_count, rec.seed) == (
        "gpt-3.5-turbo-instruct", 16, 0.5, 0.9, 2, 3)
    assert (rec.stop_sequences, rec.frequency_penalty, rec.presence_penalty) == (["\n"], 0.1, 0.2)
    assert (rec.response_id, rec.response_model, rec.input_tokens, rec.output_tokens) == (
        response_id, model, usage.prompt_tokens, usage.completion_tokens)
    assert rec.finish_reasons == [f for _, f in choices] == ["stop", "length"]
    assert json.loads(rec.input_messages) == [
        {"role": "user", "parts": [{"type": "text", "content": "The capital of France is"}]}]
    assert json.loads(rec.output_messages) == [
        {"role": "assistant", "finish_reason": f, "parts": [{"type": "text", "content": t}]} for t, f in choices]


@pytest.mark.parametrize("line_end", ["\n", "\r\n"])
@pytest.mark.parametrize("choices", [CHOICES, CHOICES[:1], [("", "length")]], ids=["two", "one", "empty"])
def test_streamed_and_plain_forms_read_alike(choices, line_end):
    plain = completion(choices)
    req = json.dumps({"model": "m", "prompt": ["a", "b", [1, 2]], "stream": True}).encode()
    _, body = event_stream([(None, c) for c in completion_chunks(plain, size=3)] + [(None, "[DONE]")], line_end)
    for host in ("api.openai.com", "127.0.0.1"):
        streamed, from_plain = parse(host, PATH, req, body), parse(host, PATH, req, json.dumps(plain).encode())
        assert semantics(streamed) == semantics(from_plain)
        assert json.loads(streamed.input_messages) == [
            {"role": "user", "parts": [{"type": "text", "content": p}]} for p in "ab"]


@pytest.mark.parametrize("host, path, body, expected", [
    ("api.openai.com", PATH, json.dumps(completion()).encode(), ("openai", "text_completion")),
    ("localhost:8000", PATH, json.dumps(completion()).encode(), ("openai", "text_completion")),
    ("localhost:8000", PATH, b'{"text":"x"}', ("", "text_completion")),   # nothing names a provider
    ("localhost:8000", PATH, b"", ("", "text_completion")),
    ("localhost:8000", "/v1/chat/completions", json.dumps(completion()).encode(), ("openai", "chat")),
    ("api.anthropic.com", PATH, b'data: {"choices":[{"text":"x"}]}\n\n', ("anthropic", "chat")),
    ("localhost:8000", PATH, b'data: {"choices":[{"text":"x"}]}\n\n', ("openai", "text_completion")),
    ("localhost:8000", PATH, b"data: [DONE]\n\n", ("", "text_completion")),
])
def test_recognition(host, path, body, expected):
    rec = parse(host, path, b"", body)
    assert (rec.provider, rec.operation) == expected


@pytest.mark.parametrize("body", [
    b'data: {"choices":[{"text":"Par","index":0}]}\n\ndata: {"choices":[{"text":"is","index":0}]}\n\ndata: {"cho',
    b'data: {"choices":[{"text":"Par","index":0}]}\n\ndata: not json\n\ndata: {"choices":[{"text":"is"}]}\n\n',
    b'data: {"choices":[{"text":"is","index":1}]}\n\ndata: {"choices":[{"text":"Par","index":0}]}\n\n',
])
def test_cut_and_corrupt_streams_keep_what_arrived(body):
    rec = parse("api.openai.com", PATH, b"", body)
    texts = [m["parts"][0]["content"] for m in json.loads(rec.output_messages)]
    assert "".join(texts) == "Paris" and rec.finish_reasons is None
