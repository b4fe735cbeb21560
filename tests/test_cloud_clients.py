"""The official cloud clients (google-genai for Gemini on the Google AI host and on Vertex AI,
boto3 for Amazon Bedrock, anthropic's Vertex client for Claude on Vertex AI) against a loopback
server behind a recording relay: the bytes on the wire are parsed by our HTTP/1 parser, read by
parse_llm_semantics, and compared with what the client itself returned. Streamed and plain
forms of one response give the same record but for `decoded_response` and
`reassembled_from_stream`."""
import base64
import http.server
import json
import threading
import time

import pytest

import aws_event_stream as aws
from korvel_sdk._korvel_native import protocol
from recording_relay import RecordingRelay

genai = pytest.importorskip("google.genai")
boto3 = pytest.importorskip("boto3")
anthropic = pytest.importorskip("anthropic")
from google.genai import types  # noqa: E402
from google.oauth2.credentials import Credentials  # noqa: E402

parse = protocol.parse_llm_semantics
GEMINI_HOST = "generativelanguage.googleapis.com"
VERTEX_HOST = "us-central1-aiplatform.googleapis.com"
BEDROCK_HOST = "bedrock-runtime.us-east-1.amazonaws.com"
PNG = b"\x89PNG\r\n\x1a\n" + bytes(range(40))
SEMANTIC_FIELDS = [name for name in dir(protocol.LlmSemantics) if not name.startswith("_")]


def semantics(rec):
    return {name: getattr(rec, name) for name in SEMANTIC_FIELDS
            if name not in ("decoded_response", "reassembled_from_stream")}


class Loopback:
    """Answers every POST with `answer(path, body)` -> (content type, payload), behind a relay
    that records the bytes of every connection."""

    def __init__(self):
        self.answer = None
        loop = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                loop.last = (self.path, body)
                content_type, payload = loop.answer(self.path, body)
                self.send_response(200)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True).start()
        self.relay = RecordingRelay(self.server.server_address[1])
        self.url = f"http://127.0.0.1:{self.relay.port}"

    def exchanges(self):
        """Every (request, response) the wire carried, read by our HTTP/1 parser."""
        out = []
        for i in range(len(self.relay.connections)):
            requests, responses = protocol.Http1Parser(True), protocol.Http1Parser(False)
            reqs = [m for chunk in self.relay.direction(i, True) for m in requests.feed(chunk)]
            resps = [m for chunk in self.relay.direction(i, False) for m in responses.feed(chunk)]
            out += list(zip(reqs, resps))
        return out

    def read(self, host):
        """The semantics of the exchange the server answered last, and its request."""
        # The relay's threads record a connection as they forward it; a new connection's record may
        # trail the client's return by a scheduling slice on a loaded machine.
        for _ in range(200):
            seen = self.exchanges()
            found = [(q, r) for q, r in seen if (q.path, q.body) == self.last]
            if found:
                break
            time.sleep(0.05)
        assert found, (self.last, [(q.path, q.body[:80], r.status, len(r.body)) for q, r in seen[-3:]])
        req, resp = found[-1]
        assert not resp.truncated and resp.status == 200
        return parse(host, req.path, req.body, resp.body), req


@pytest.fixture(scope="module")
def server():
    with pytest.MonkeyPatch.context() as mp:
        for var in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"):
            mp.delenv(var, raising=False)
        # boto3 signs every request: dummy credentials and a region, never real ones.
        mp.setenv("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE")
        mp.setenv("AWS_SECRET_ACCESS_KEY", "secret")
        mp.setenv("AWS_DEFAULT_REGION", "us-east-1")
        for var in ("AWS_PROFILE", "AWS_SESSION_TOKEN", "AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE"):
            mp.delenv(var, raising=False)
        loop = Loopback()
        yield loop
        loop.relay.close()
        loop.server.shutdown()
        loop.server.server_close()


def as_json(obj):
    return ("application/json", json.dumps(obj).encode())


def pieces(text, size):
    return [text[i:i + size] for i in range(0, len(text), size)] or [""]


# ---------------------------------------------------------------- Gemini

GEMINI_RESPONSE = {
    "candidates": [
        {"content": {"role": "model", "parts": [
            {"text": "Weighing the sky over Paris.", "thought": True},
            {"text": "It is sunny in Paris, caf\u00e9 weather."},
            {"functionCall": {"id": "fc-1", "name": "get_weather", "args": {"city": "Paris", "unit": "c"}}},
        ]}, "finishReason": "STOP", "index": 0},
        {"content": {"role": "model", "parts": [{"text": "Sunny, and warm for the season."}]},
         "finishReason": "MAX_TOKENS", "index": 1},
    ],
    "usageMetadata": {"promptTokenCount": 21, "candidatesTokenCount": 9, "cachedContentTokenCount": 4,
                      "thoughtsTokenCount": 5, "totalTokenCount": 35},
    "modelVersion": "gemini-2.5-flash-001",
    "responseId": "resp-7",
}


def gemini_chunks(response, size=6):
    """The chunks a stream sends for `response`: each candidate's text in pieces, candidates
    interleaved, whole function calls, finish reasons on each candidate's last chunk, usage on
    the last chunk, model version and response id on every chunk."""
    per_candidate = []
    for cand in response["candidates"]:
        steps = []
        for part in cand["content"]["parts"]:
            if "text" in part:
                steps += [dict(part, text=t) for t in pieces(part["text"], size)]
            else:
                steps.append(part)
        per_candidate.append((cand, steps))
    chunks = []
    for step in range(max(len(s) for _, s in per_candidate)):
        for cand, steps in per_candidate:
            if step >= len(steps):
                continue
            c = {"content": {"role": "model", "parts": [steps[step]]}, "index": cand["index"]}
            if step == len(steps) - 1:
                c["finishReason"] = cand["finishReason"]
            chunks.append({"candidates": [c], "modelVersion": response["modelVersion"],
                           "responseId": response["responseId"]})
    chunks[-1]["usageMetadata"] = response["usageMetadata"]
    return chunks


def gemini_sse(chunks):
    return ("text/event-stream", "".join(f"data: {json.dumps(c)}\r\n\r\n" for c in chunks).encode())


def gemini_array(chunks):
    return "[" + ",\r\n".join(json.dumps(c) for c in chunks) + "]"


def gemini_answer(path, _body):
    if ":streamGenerateContent" in path:
        return gemini_sse(gemini_chunks(GEMINI_RESPONSE))
    return as_json(GEMINI_RESPONSE)


GET_WEATHER = types.Tool(function_declarations=[types.FunctionDeclaration(
    name="get_weather", description="Weather in a city",
    parameters=types.Schema(type="OBJECT", properties={"city": types.Schema(type="STRING"),
                                                       "unit": types.Schema(type="STRING")}))])
GEMINI_CONFIG = types.GenerateContentConfig(
    system_instruction="You are terse.", temperature=0.4, top_p=0.9, top_k=32, max_output_tokens=256,
    stop_sequences=["END"], candidate_count=2, seed=7, presence_penalty=0.1, frequency_penalty=0.2,
    thinking_config=types.ThinkingConfig(include_thoughts=True, thinking_budget=64), tools=[GET_WEATHER])
GEMINI_CONTENTS = [
    types.Content(role="user", parts=[
        types.Part.from_text(text="Weather in Paris? And what are these?"),
        types.Part.from_bytes(data=PNG, mime_type="image/png"),
        types.Part.from_uri(file_uri="gs://bucket/report.pdf", mime_type="application/pdf")]),
    types.Content(role="model", parts=[types.Part.from_function_call(name="get_time", args={"zone": "CET"})]),
    types.Content(role="user", parts=[types.Part.from_function_response(name="get_time", response={"time": "12:00"})]),
]


def gemini_client(server, kind):
    options = types.HttpOptions(base_url=server.url)
    if kind == "vertex":
        return genai.Client(vertexai=True, project="proj", location="us-central1",
                            credentials=Credentials(token="token"), http_options=options)
    return genai.Client(api_key="key", http_options=options)


GEMINI_KINDS = [("google_ai", GEMINI_HOST, "gcp.gemini"), ("vertex", VERTEX_HOST, "gcp.vertex_ai")]


def check_gemini_request(rec, req, provider):
    sent = json.loads(req.body)
    inline = sent["contents"][0]["parts"][1]
    wire_b64 = (inline.get("inlineData") or inline.get("inline_data"))["data"]
    assert base64.b64decode(wire_b64, altchars=b"-_") == PNG
    assert (rec.provider, rec.operation, rec.request_model) == (provider, "generate_content", "gemini-2.5-flash")
    assert (rec.temperature, rec.top_p, rec.top_k, rec.max_tokens, rec.stop_sequences) == (0.4, 0.9, 32.0, 256, ["END"])
    assert (rec.choice_count, rec.seed, rec.presence_penalty, rec.frequency_penalty) == (2, 7, 0.1, 0.2)
    assert rec.stream is None and not rec.input_messages_has_unmapped
    assert json.loads(rec.system_instructions) == [{"type": "text", "content": "You are terse."}]
    assert json.loads(rec.input_messages) == [
        {"role": "user", "parts": [
            {"type": "text", "content": "Weather in Paris? And what are these?"},
            {"type": "blob", "modality": "image", "mime_type": "image/png", "content": wire_b64},
            {"type": "uri", "modality": "document", "uri": "gs://bucket/report.pdf"}]},
        {"role": "assistant", "parts": [{"type": "tool_call", "name": "get_time", "arguments": {"zone": "CET"}}]},
        {"role": "user", "parts": [{"type": "tool_call_response", "response": {"time": "12:00"}}]},
    ]


def check_gemini_response(rec, candidates, usage, model_version, response_id):
    """`candidates`: per candidate (text, thoughts, [(id, name, args)], finish reason) as the
    client saw them."""
    assert (rec.response_model, rec.response_id) == (model_version, response_id)
    assert (rec.input_tokens, rec.output_tokens, rec.cache_read_input_tokens, rec.reasoning_output_tokens) == (
        usage.prompt_token_count, usage.candidates_token_count, usage.cached_content_token_count,
        usage.thoughts_token_count)
    assert rec.finish_reasons == [c[3] for c in candidates]
    messages = json.loads(rec.output_messages)
    assert len(messages) == len(candidates)
    for message, (text, thoughts, calls, _) in zip(messages, candidates):
        parts = message["parts"]
        assert "".join(p["content"] for p in parts if p["type"] == "text") == text
        assert "".join(p["content"] for p in parts if p["type"] == "reasoning") == thoughts
        assert [(p.get("id"), p["name"], p["arguments"]) for p in parts if p["type"] == "tool_call"] == calls
    assert [m.get("finish_reason") for m in messages] == ["stop", "length"]
    assert not rec.output_messages_has_unmapped and not rec.tool_args_unparsed


def client_candidate(cand):
    parts = cand.content.parts or []
    return ("".join(p.text for p in parts if p.text and not p.thought),
            "".join(p.text for p in parts if p.text and p.thought),
            [(p.function_call.id, p.function_call.name, p.function_call.args) for p in parts if p.function_call],
            cand.finish_reason.value if cand.finish_reason else None)


@pytest.mark.parametrize("kind, host, provider", GEMINI_KINDS)
def test_gemini_generate_content(server, kind, host, provider):
    server.answer = gemini_answer
    client = gemini_client(server, kind)
    got = client.models.generate_content(model="gemini-2.5-flash", contents=GEMINI_CONTENTS, config=GEMINI_CONFIG)
    rec, req = server.read(host)
    assert not rec.reassembled_from_stream
    check_gemini_request(rec, req, provider)
    check_gemini_response(rec, [client_candidate(c) for c in got.candidates], got.usage_metadata,
                          got.model_version, got.response_id)
    plain = semantics(rec)

    # The same response streamed: the client's chunks added up per candidate index agree with
    # our rebuilt response, and the record is the plain one.
    acc, usage, last = {}, None, None
    for chunk in client.models.generate_content_stream(model="gemini-2.5-flash", contents=GEMINI_CONTENTS,
                                                       config=GEMINI_CONFIG):
        for cand in chunk.candidates or []:
            text, thoughts, calls, finish = acc.get(cand.index, ("", "", [], None))
            t, th, c, f = client_candidate(cand)
            acc[cand.index] = (text + t, thoughts + th, calls + c, f or finish)
        usage = chunk.usage_metadata or usage
        last = chunk
    rec, req = server.read(host)
    assert ":streamGenerateContent" in req.path and rec.reassembled_from_stream
    check_gemini_response(rec, [acc[i] for i in sorted(acc)], usage, last.model_version, last.response_id)
    assert semantics(rec) == plain


@pytest.mark.parametrize("kind, host, provider", GEMINI_KINDS)
def test_gemini_embeddings(server, kind, host, provider):
    def answer(path, body):
        if path.split("?")[0].endswith(":predict"):
            n = len(json.loads(body)["instances"])
            return as_json({"predictions": [
                {"embeddings": {"values": [0.1 * i, 0.2], "statistics": {"token_count": 3.0 + i, "truncated": False}}}
                for i in range(n)], "metadata": {"billableCharacterCount": 2}})
        n = len(json.loads(body).get("requests", [None]))
        return as_json({"embeddings": [{"values": [0.1 * i, 0.2]} for i in range(n)]})

    server.answer = answer
    client = gemini_client(server, kind)
    got = client.models.embed_content(model="text-embedding-004", contents=["a", "b"])
    rec, _ = server.read(host)
    assert len(got.embeddings) == 2
    assert (rec.provider, rec.operation, rec.request_model) == (provider, "embeddings", "text-embedding-004")
    assert rec.output_messages is None and rec.input_messages is None
    counts = [e.statistics.token_count for e in got.embeddings if e.statistics]
    assert rec.input_tokens == (int(sum(counts)) if counts else None)


GEMINI_PATH = "/v1beta/models/gemini-2.5-flash:streamGenerateContent"


def test_gemini_array_stream_reads_like_sse_and_keeps_whole_chunks_of_a_cut():
    chunks = gemini_chunks(GEMINI_RESPONSE, size=5)
    whole = parse(GEMINI_HOST, GEMINI_PATH, b"{}", gemini_array(chunks).encode())
    sse = parse(GEMINI_HOST, GEMINI_PATH + "?alt=sse", b"{}", gemini_sse(chunks)[1])
    plain = parse(GEMINI_HOST, "/v1beta/models/gemini-2.5-flash:generateContent", b"{}", json.dumps(GEMINI_RESPONSE).encode())
    assert semantics(whole) == semantics(sse) == semantics(plain)
    assert whole.decoded_response == sse.decoded_response and whole.reassembled_from_stream

    text = gemini_array(chunks)
    ends = [text.index(json.dumps(c)) + len(json.dumps(c)) for c in chunks]
    for cut in (ends[2], ends[2] + 1, ends[2] + 3, ends[3] - 1, ends[3] - 10):
        got = parse(GEMINI_HOST, GEMINI_PATH, b"{}", text[:cut].encode())
        whole_chunks = sum(1 for e in ends if e <= cut)
        expected = parse(GEMINI_HOST, GEMINI_PATH + "?alt=sse", b"{}", gemini_sse(chunks[:whole_chunks])[1])
        assert semantics(got) == semantics(expected), cut


# ---------------------------------------------------------------- Bedrock

CLAUDE_ID = "anthropic.claude-3-7-sonnet-20250219-v1:0"
PROFILE_ARN = "arn:aws:bedrock:us-east-1:123456789012:inference-profile/us." + CLAUDE_ID

CONVERSE_RESPONSE = {
    "output": {"message": {"role": "assistant", "content": [
        {"reasoningContent": {"reasoningText": {"text": "The user wants the weather.", "signature": "sig-1"}}},
        {"text": "Let me look that up for Paris."},
        {"toolUse": {"toolUseId": "tool-1", "name": "get_weather", "input": {"city": "Paris", "unit": "c"}}},
    ]}},
    "stopReason": "tool_use",
    "usage": {"inputTokens": 40, "outputTokens": 25, "totalTokens": 65, "cacheReadInputTokens": 12,
              "cacheWriteInputTokens": 3},
    "metrics": {"latencyMs": 321},
}


def converse_events(response, size=7):
    """The ConverseStream events of `response`: text, reasoning and tool input in pieces."""
    message = response["output"]["message"]
    out = [aws.event("messageStart", {"role": message["role"]})]
    for i, block in enumerate(message["content"]):
        if "toolUse" in block:
            tool = block["toolUse"]
            out.append(aws.event("contentBlockStart", {"contentBlockIndex": i, "start": {
                "toolUse": {"toolUseId": tool["toolUseId"], "name": tool["name"]}}}))
            deltas = [{"toolUse": {"input": p}} for p in pieces(json.dumps(tool["input"]), size)]
        elif "reasoningContent" in block:
            said = block["reasoningContent"]["reasoningText"]
            deltas = [{"reasoningContent": {"text": p}} for p in pieces(said["text"], size)]
            deltas.append({"reasoningContent": {"signature": said["signature"]}})
        else:
            deltas = [{"text": p} for p in pieces(block["text"], size)]
        out += [aws.event("contentBlockDelta", {"contentBlockIndex": i, "delta": d, "p": "abc"}) for d in deltas]
        out.append(aws.event("contentBlockStop", {"contentBlockIndex": i}))
    out.append(aws.event("messageStop", {"stopReason": response["stopReason"]}))
    out.append(aws.event("metadata", {"usage": response["usage"], "metrics": response["metrics"]}))
    return out


def converse_answer(path, _body):
    if path.endswith("/converse-stream"):
        return ("application/vnd.amazon.eventstream", b"".join(converse_events(CONVERSE_RESPONSE)))
    return as_json(CONVERSE_RESPONSE)


CONVERSE_REQUEST = dict(
    system=[{"text": "You are terse."}, {"cachePoint": {"type": "default"}}],
    messages=[
        {"role": "user", "content": [
            {"text": "Weather in Paris? And what are these?"},
            {"image": {"format": "png", "source": {"bytes": PNG}}},
            {"document": {"format": "pdf", "name": "report", "source": {"bytes": b"%PDF-1.7"}}},
            {"image": {"format": "jpeg", "source": {"s3Location": {"uri": "s3://bucket/cat.jpg"}}}}]},
        {"role": "assistant", "content": [
            {"toolUse": {"toolUseId": "tool-0", "name": "get_time", "input": {"zone": "CET"}}}]},
        {"role": "user", "content": [
            {"toolResult": {"toolUseId": "tool-0", "content": [{"json": {"time": "12:00"}}], "status": "success"}}]},
    ],
    inferenceConfig={"maxTokens": 512, "temperature": 0.3, "topP": 0.8, "stopSequences": ["END"]},
    toolConfig={"tools": [{"toolSpec": {"name": "get_weather", "inputSchema": {"json": {"type": "object"}}}}]},
)


def bedrock_client(server):
    return boto3.client("bedrock-runtime", endpoint_url=server.url, region_name="us-east-1")


def check_converse(rec, model, stop_reason, content, usage):
    """Against what boto3 returned: the stop reason, the content blocks and the usage."""
    assert (rec.provider, rec.operation, rec.request_model) == ("aws.bedrock", "chat", model)
    assert (rec.max_tokens, rec.temperature, rec.top_p, rec.stop_sequences) == (512, 0.3, 0.8, ["END"])
    assert rec.finish_reasons == [stop_reason]
    assert (rec.input_tokens, rec.output_tokens, rec.cache_read_input_tokens, rec.cache_creation_input_tokens) == (
        usage["inputTokens"], usage["outputTokens"], usage.get("cacheReadInputTokens"),
        usage.get("cacheWriteInputTokens"))
    (message,) = json.loads(rec.output_messages)
    expected = []
    for block in content:
        if "text" in block:
            expected.append({"type": "text", "content": block["text"]})
        elif "reasoningContent" in block:
            expected.append({"type": "reasoning", "content": block["reasoningContent"]["reasoningText"]["text"]})
        elif "toolUse" in block:
            t = block["toolUse"]
            expected.append({"type": "tool_call", "id": t["toolUseId"], "name": t["name"], "arguments": t["input"]})
    assert message == {"role": "assistant", "finish_reason": "tool_call", "parts": expected}
    assert not rec.output_messages_has_unmapped and not rec.tool_args_unparsed


def check_converse_request(rec, req):
    sent = json.loads(req.body)
    image_b64 = sent["messages"][0]["content"][1]["image"]["source"]["bytes"]
    doc_b64 = sent["messages"][0]["content"][2]["document"]["source"]["bytes"]
    assert base64.b64decode(image_b64) == PNG
    assert json.loads(rec.system_instructions) == [{"type": "text", "content": "You are terse."}]
    assert json.loads(rec.input_messages) == [
        {"role": "user", "parts": [
            {"type": "text", "content": "Weather in Paris? And what are these?"},
            {"type": "blob", "modality": "image", "mime_type": "image/png", "content": image_b64},
            {"type": "blob", "modality": "document", "mime_type": "application/pdf", "content": doc_b64},
            {"type": "uri", "modality": "image", "uri": "s3://bucket/cat.jpg"}]},
        {"role": "assistant", "parts": [
            {"type": "tool_call", "id": "tool-0", "name": "get_time", "arguments": {"zone": "CET"}}]},
        {"role": "user", "parts": [
            {"type": "tool_call_response", "id": "tool-0", "response": [{"json": {"time": "12:00"}}]}]},
    ]
    assert not rec.input_messages_has_unmapped


@pytest.mark.parametrize("model", [CLAUDE_ID, PROFILE_ARN])
def test_bedrock_converse_plain_and_streamed(server, model):
    server.answer = converse_answer
    client = bedrock_client(server)
    got = client.converse(modelId=model, **CONVERSE_REQUEST)
    rec, req = server.read(BEDROCK_HOST)
    assert "%3A" in req.path and not rec.reassembled_from_stream
    check_converse_request(rec, req)
    check_converse(rec, model, got["stopReason"], got["output"]["message"]["content"], got["usage"])
    plain = semantics(rec)

    # boto3's own events, added up as a user of converse_stream would.
    blocks, stop_reason, usage = {}, None, None
    for ev in client.converse_stream(modelId=model, **CONVERSE_REQUEST)["stream"]:
        if "contentBlockStart" in ev:
            start = ev["contentBlockStart"]
            tool = start["start"]["toolUse"]
            blocks[start["contentBlockIndex"]] = {"toolUse": {"toolUseId": tool["toolUseId"], "name": tool["name"], "input": ""}}
        elif "contentBlockDelta" in ev:
            i, delta = ev["contentBlockDelta"]["contentBlockIndex"], ev["contentBlockDelta"]["delta"]
            if "text" in delta:
                blocks.setdefault(i, {"text": ""})["text"] += delta["text"]
            elif "toolUse" in delta:
                blocks[i]["toolUse"]["input"] += delta["toolUse"]["input"]
            elif "text" in delta.get("reasoningContent", {}):
                said = blocks.setdefault(i, {"reasoningContent": {"reasoningText": {"text": ""}}})
                said["reasoningContent"]["reasoningText"]["text"] += delta["reasoningContent"]["text"]
        elif "messageStop" in ev:
            stop_reason = ev["messageStop"]["stopReason"]
        elif "metadata" in ev:
            usage = ev["metadata"]["usage"]
    for block in blocks.values():
        if "toolUse" in block:
            block["toolUse"]["input"] = json.loads(block["toolUse"]["input"])
    rec, req = server.read(BEDROCK_HOST)
    assert req.path.endswith("/converse-stream") and rec.reassembled_from_stream
    check_converse(rec, model, stop_reason, [blocks[i] for i in sorted(blocks)], usage)
    assert semantics(rec) == plain


def test_bedrock_converse_stream_cut_by_an_exception_keeps_what_arrived(server):
    events = converse_events(CONVERSE_RESPONSE)
    server.answer = lambda path, body: ("application/vnd.amazon.eventstream",
                                        b"".join(events[:6]) + aws.exception("throttlingException", "slow down")
                                        + b"".join(events[6:]))
    seen = []
    with pytest.raises(Exception, match="slow down"):
        for ev in bedrock_client(server).converse_stream(modelId=CLAUDE_ID, **CONVERSE_REQUEST)["stream"]:
            seen.append(ev)
    rec, _ = server.read(BEDROCK_HOST)
    assert len(seen) == 6 and rec.reassembled_from_stream
    reasoning = "".join(e["contentBlockDelta"]["delta"]["reasoningContent"].get("text", "")
                        for e in seen if "contentBlockDelta" in e)
    (message,) = json.loads(rec.output_messages)
    assert message["parts"] == [{"type": "reasoning", "content": reasoning}]
    assert rec.finish_reasons is None and rec.input_tokens is None


ANTHROPIC_MESSAGE = {
    "id": "msg_bdrk_01", "type": "message", "role": "assistant", "model": "claude-3-7-sonnet-20250219",
    "content": [{"type": "thinking", "thinking": "Paris, then.", "signature": "s"},
                {"type": "text", "text": "Checking the weather in Paris."},
                {"type": "tool_use", "id": "toolu_1", "name": "get_weather", "input": {"city": "Paris"}}],
    "stop_reason": "tool_use", "stop_sequence": None,
    "usage": {"input_tokens": 30, "output_tokens": 20, "cache_read_input_tokens": 5, "cache_creation_input_tokens": 1},
}


def anthropic_events(message, size=6):
    """The message events a streamed call sends for `message`, as dicts."""
    start = dict(message, content=[], stop_reason=None, usage=dict(message["usage"], output_tokens=1))
    out = [{"type": "message_start", "message": start}]
    for i, block in enumerate(message["content"]):
        if block["type"] == "tool_use":
            out.append({"type": "content_block_start", "index": i, "content_block": dict(block, input={})})
            out += [{"type": "content_block_delta", "index": i, "delta": {"type": "input_json_delta", "partial_json": p}}
                    for p in pieces(json.dumps(block["input"]), size)]
        elif block["type"] == "thinking":
            out.append({"type": "content_block_start", "index": i, "content_block": {"type": "thinking", "thinking": "", "signature": ""}})
            out += [{"type": "content_block_delta", "index": i, "delta": {"type": "thinking_delta", "thinking": p}}
                    for p in pieces(block["thinking"], size)]
            out.append({"type": "content_block_delta", "index": i, "delta": {"type": "signature_delta", "signature": "s"}})
        else:
            out.append({"type": "content_block_start", "index": i, "content_block": {"type": "text", "text": ""}})
            out += [{"type": "content_block_delta", "index": i, "delta": {"type": "text_delta", "text": p}}
                    for p in pieces(block["text"], size)]
        out.append({"type": "content_block_stop", "index": i})
    out.append({"type": "message_delta", "delta": {"stop_reason": message["stop_reason"], "stop_sequence": None},
                "usage": {"output_tokens": message["usage"]["output_tokens"]}})
    out.append({"type": "message_stop"})
    return out


ANTHROPIC_BODY = {
    "anthropic_version": "bedrock-2023-05-31", "max_tokens": 300, "temperature": 0.5, "top_k": 40,
    "system": "You are terse.", "stop_sequences": ["END"],
    "messages": [{"role": "user", "content": [
        {"type": "text", "text": "Weather in Paris?"},
        {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": base64.b64encode(PNG).decode()}}]}],
}


def check_anthropic(rec, provider, model, got):
    """Against the message the client returned."""
    assert (rec.provider, rec.operation, rec.request_model) == (provider, "chat", model)
    assert (rec.response_id, rec.response_model, rec.finish_reasons) == (got["id"], got["model"], [got["stop_reason"]])
    assert (rec.input_tokens, rec.output_tokens, rec.cache_read_input_tokens, rec.cache_creation_input_tokens) == (
        got["usage"]["input_tokens"], got["usage"]["output_tokens"], got["usage"]["cache_read_input_tokens"],
        got["usage"]["cache_creation_input_tokens"])
    (message,) = json.loads(rec.output_messages)
    calls = [(p["id"], p["name"], p["arguments"]) for p in message["parts"] if p["type"] == "tool_call"]
    assert calls == [(b["id"], b["name"], b["input"]) for b in got["content"] if b["type"] == "tool_use"]
    assert [p["content"] for p in message["parts"] if p["type"] == "text"] == [
        b["text"] for b in got["content"] if b["type"] == "text"]
    assert [p["content"] for p in message["parts"] if p["type"] == "reasoning"] == [
        b["thinking"] for b in got["content"] if b["type"] == "thinking"]
    assert (rec.max_tokens, rec.temperature, rec.top_k, rec.stop_sequences) == (300, 0.5, 40.0, ["END"])
    assert json.loads(rec.system_instructions) == [{"type": "text", "content": "You are terse."}]
    (user,) = json.loads(rec.input_messages)
    assert [p["type"] for p in user["parts"]] == ["text", "blob"]


def test_bedrock_invoke_model_with_an_anthropic_body(server):
    def answer(path, _body):
        if path.endswith("/invoke-with-response-stream"):
            return ("application/vnd.amazon.eventstream", b"".join(aws.chunk(e) for e in anthropic_events(ANTHROPIC_MESSAGE)))
        return as_json(ANTHROPIC_MESSAGE)

    server.answer = answer
    client = bedrock_client(server)
    got = json.loads(client.invoke_model(modelId=CLAUDE_ID, body=json.dumps(ANTHROPIC_BODY))["body"].read())
    rec, _ = server.read(BEDROCK_HOST)
    check_anthropic(rec, "aws.bedrock", CLAUDE_ID, got)
    plain = semantics(rec)

    # The client's chunks, each the provider's own event, added up by the anthropic package's
    # own stream accumulator.
    from anthropic.lib.streaming._messages import accumulate_event
    from anthropic.types import RawMessageStreamEvent
    import pydantic

    adapter = pydantic.TypeAdapter(RawMessageStreamEvent)
    snapshot, json_bufs = None, {}
    for ev in client.invoke_model_with_response_stream(modelId=CLAUDE_ID, body=json.dumps(ANTHROPIC_BODY))["body"]:
        snapshot = accumulate_event(event=adapter.validate_python(json.loads(ev["chunk"]["bytes"])),
                                    current_snapshot=snapshot, json_bufs=json_bufs)
    rec, _ = server.read(BEDROCK_HOST)
    assert rec.reassembled_from_stream
    check_anthropic(rec, "aws.bedrock", CLAUDE_ID, snapshot.model_dump())
    assert semantics(rec) == plain


@pytest.mark.parametrize("model, body, operation", [
    ("amazon.titan-embed-text-v2:0", {"inputText": "hello"}, "embeddings"),
    ("meta.llama3-70b-instruct-v1:0", {"prompt": "hello", "max_gen_len": 20, "temperature": 0.5}, "chat"),
])
def test_bedrock_invoke_model_of_other_families_gives_provider_operation_model(server, model, body, operation):
    server.answer = lambda path, _b: as_json({"embedding": [0.1], "inputTextTokenCount": 2, "generation": "hi",
                                              "prompt_token_count": 2, "stop_reason": "stop"})
    bedrock_client(server).invoke_model(modelId=model, body=json.dumps(body))
    rec, _ = server.read(BEDROCK_HOST)
    assert (rec.provider, rec.operation, rec.request_model) == ("aws.bedrock", operation, model)
    fields = semantics(rec)
    assert {k for k, v in fields.items() if v not in (None, False)} == {"provider", "operation", "request_model", "output_type"}


# ---------------------------------------------------------------- Claude on Vertex AI

def test_vertex_anthropic_raw_predict_plain_and_streamed(server):
    def answer(path, _body):
        if ":streamRawPredict" in path:
            events = anthropic_events(ANTHROPIC_MESSAGE)
            return ("text/event-stream",
                    "".join(f"event: {e['type']}\ndata: {json.dumps(e)}\n\n" for e in events).encode())
        return as_json(ANTHROPIC_MESSAGE)

    server.answer = answer
    client = anthropic.AnthropicVertex(region="us-east5", project_id="proj", access_token="token", base_url=server.url)
    request = {k: v for k, v in ANTHROPIC_BODY.items() if k not in ("anthropic_version", "temperature", "top_k")}
    request["extra_body"] = {"temperature": 0.5, "top_k": 40}
    got = client.messages.create(model="claude-3-7-sonnet@20250219", **request)
    rec, req = server.read(VERTEX_HOST)
    assert req.path.endswith("/publishers/anthropic/models/claude-3-7-sonnet@20250219:rawPredict")
    check_anthropic(rec, "gcp.vertex_ai", "claude-3-7-sonnet@20250219", got.model_dump())
    plain = semantics(rec)

    with client.messages.stream(model="claude-3-7-sonnet@20250219", **request) as stream:
        final = stream.get_final_message()
    rec, req = server.read(VERTEX_HOST)
    assert req.path.endswith(":streamRawPredict") and rec.reassembled_from_stream
    check_anthropic(rec, "gcp.vertex_ai", "claude-3-7-sonnet@20250219", final.model_dump())
    # The client asks for the stream in the body, so only `stream` tells the requests apart.
    assert (rec.stream, plain["stream"]) == (True, None)
    assert semantics(rec) == dict(plain, stream=True)
