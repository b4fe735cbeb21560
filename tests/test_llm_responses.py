"""The OpenAI Responses API: the official client talks to a loopback server that answers with
provider-shaped response objects and event streams; the bytes on the wire are read by
parse_llm_semantics and its fields agree with what the client itself returned. Streamed and
plain forms of one response read alike, and cut, reordered or corrupt streams never raise and
keep what arrived."""
import base64
import itertools
import json

import pytest

from korvel_sdk._korvel_native import protocol
from test_llm_clients import as_json, event_stream, pieces, semantics, server  # noqa: F401 (fixture)

openai = pytest.importorskip("openai")

parse = protocol.parse_llm_semantics
PATH = "/v1/responses"
PNG = base64.b64encode(b"\x89PNG\r\n\x1a\n" + bytes(range(30))).decode()

WEATHER = {"type": "function", "name": "get_weather", "strict": True,
           "parameters": {"type": "object", "properties": {"city": {"type": "string"}},
                          "required": ["city"], "additionalProperties": False}}
TIME = {"type": "function", "name": "get_time", "strict": True,
        "parameters": {"type": "object", "properties": {"zone": {"type": "string"}},
                       "required": ["zone"], "additionalProperties": False}}
USAGE = {"input_tokens": 312, "input_tokens_details": {"cached_tokens": 128}, "output_tokens": 95,
         "output_tokens_details": {"reasoning_tokens": 40}, "total_tokens": 407}


def message(*content, item_id="msg_1", status="completed"):
    return {"type": "message", "id": item_id, "status": status, "role": "assistant", "content": list(content)}


def text(t, annotations=()):
    return {"type": "output_text", "text": t, "annotations": list(annotations), "logprobs": []}


def function_call(call_id, name, arguments, item_id):
    return {"type": "function_call", "id": item_id, "call_id": call_id, "name": name, "arguments": arguments,
            "status": "completed"}


CITATION = {"type": "url_citation", "url": "https://example.com/oslo", "title": "Oslo", "start_index": 0, "end_index": 4}
OUTPUTS = {
    "text": ("completed", None, [message(text("Paris is the capital of France. ✓"))]),
    "function tools, several calls": ("completed", None, [
        function_call("call_a", "get_weather", json.dumps({"city": "Zürich"}), "fc_1"),
        function_call("call_b", "get_time", json.dumps({"zone": "Europe/Zurich"}), "fc_2")]),
    "refusal": ("completed", None, [message({"type": "refusal", "refusal": "I can't help with that request."})]),
    "reasoning with a summary": ("completed", None, [
        {"type": "reasoning", "id": "rs_1", "summary": [
            {"type": "summary_text", "text": "The user wants the time; "},
            {"type": "summary_text", "text": "call the clock tool."}], "encrypted_content": None},
        message(text("It is noon in Zürich."), item_id="msg_2")]),
    "built-in web search": ("completed", None, [
        {"type": "web_search_call", "id": "ws_1", "status": "completed",
         "action": {"type": "search", "query": "weather Oslo"}},
        message(text("Oslo: -3 °C today.", [CITATION]), item_id="msg_3")]),
    "incomplete": ("incomplete", "max_output_tokens", [
        message(text("The history of Rome begins with"), status="incomplete")]),
}


def response_object(case, status=None):
    final_status, reason, output = OUTPUTS[case]
    return {"id": "resp_" + case.split()[0], "object": "response", "created_at": 1765650000,
            "status": status or final_status, "error": None,
            "incomplete_details": {"reason": reason} if reason else None,
            "instructions": "Be brief.", "model": "gpt-5-2025-08-07", "output": output,
            "parallel_tool_calls": True, "temperature": 0.3, "top_p": 0.9, "tool_choice": "auto",
            "tools": [WEATHER, TIME], "max_output_tokens": 512, "usage": USAGE}


def stream_events(response, size=5):
    """The events the service sends for `response`: lifecycle, every item added, filled by its
    deltas and done, then the final event with the whole response."""
    seq = iter(range(10_000))

    def ev(kind, **payload):
        return (kind, {"type": kind, "sequence_number": next(seq), **payload})

    start = {**response, "status": "in_progress", "output": [], "usage": None, "incomplete_details": None}
    events = [ev("response.created", response=start), ev("response.in_progress", response=start)]
    for i, item in enumerate(response["output"]):
        kind, common = item["type"], {"output_index": i, "item_id": item["id"]}
        if kind == "message":
            events.append(ev("response.output_item.added", output_index=i,
                             item={**item, "content": [], "status": "in_progress"}))
            for c, part in enumerate(item["content"]):
                field = "refusal" if part["type"] == "refusal" else "text"
                empty = {**part, field: ""} | ({"annotations": []} if field == "text" else {})
                events.append(ev("response.content_part.added", content_index=c, part=empty, **common))
                delta = "response.refusal.delta" if field == "refusal" else "response.output_text.delta"
                events += [ev(delta, content_index=c, delta=p, **common) for p in pieces(part[field], size)]
                for a, note in enumerate(part.get("annotations", [])):
                    events.append(ev("response.output_text.annotation.added", content_index=c,
                                     annotation_index=a, annotation=note, **common))
                done = delta.replace(".delta", ".done")
                events.append(ev(done, content_index=c, **{field: part[field]}, **common))
                events.append(ev("response.content_part.done", content_index=c, part=part, **common))
        elif kind == "function_call":
            events.append(ev("response.output_item.added", output_index=i,
                             item={**item, "arguments": "", "status": "in_progress"}))
            events += [ev("response.function_call_arguments.delta", delta=p, **common)
                       for p in pieces(item["arguments"], size)]
            events.append(ev("response.function_call_arguments.done", arguments=item["arguments"], **common))
        elif kind == "reasoning":
            events.append(ev("response.output_item.added", output_index=i, item={**item, "summary": []}))
            for s, part in enumerate(item["summary"]):
                events.append(ev("response.reasoning_summary_part.added", summary_index=s,
                                 part={"type": "summary_text", "text": ""}, **common))
                events += [ev("response.reasoning_summary_text.delta", summary_index=s, delta=p, **common)
                           for p in pieces(part["text"], size)]
                events.append(ev("response.reasoning_summary_text.done", summary_index=s, text=part["text"], **common))
                events.append(ev("response.reasoning_summary_part.done", summary_index=s, part=part, **common))
        else:
            events.append(ev("response.output_item.added", output_index=i, item={**item, "status": "in_progress"}))
            for phase in ("in_progress", "searching", "completed"):
                events.append(ev(f"response.{kind}.{phase}", **common))
        events.append(ev("response.output_item.done", output_index=i, item=item))
    final = "response.incomplete" if response["status"] == "incomplete" else "response.completed"
    events.append(ev(final, response=response))
    return events


@pytest.fixture
def client(server):
    return openai.OpenAI(base_url=server.url + "/v1", api_key="sk-test", max_retries=0)


def answer(server, case, line_end="\n"):
    plain = response_object(case)
    server.responses[(PATH, False)] = lambda _req: as_json(plain)
    server.responses[(PATH, True)] = lambda _req: event_stream(stream_events(plain), line_end)
    return plain


REQUEST = dict(
    model="gpt-5", instructions="Be brief.", temperature=0.3, top_p=0.9, max_output_tokens=512,
    tools=[WEATHER, TIME], reasoning={"effort": "low", "summary": "auto"},
    input=[
        {"role": "developer", "content": "Answer in English."},
        {"role": "user", "content": [
            {"type": "input_text", "text": "Weather and time in Zürich? See the chart."},
            {"type": "input_image", "image_url": f"data:image/png;base64,{PNG}", "detail": "auto"},
            {"type": "input_image", "image_url": "https://example.com/chart.png"},
            {"type": "input_file", "file_id": "file-abc"}]},
        {"type": "reasoning", "id": "rs_0", "summary": [{"type": "summary_text", "text": "Need tools."}]},
        {"type": "function_call", "call_id": "call_0", "name": "get_time", "arguments": "{\"zone\":\"CET\"}"},
        {"type": "function_call_output", "call_id": "call_0", "output": "12:00"},
        {"type": "message", "role": "assistant", "content": [{"type": "output_text", "text": "It is noon."}]},
        {"role": "user", "content": "And tomorrow?"},
    ])

EXPECTED_INPUT = [
    {"role": "user", "parts": [
        {"type": "text", "content": "Weather and time in Zürich? See the chart."},
        {"type": "blob", "modality": "image", "mime_type": "image/png", "content": PNG},
        {"type": "uri", "modality": "image", "uri": "https://example.com/chart.png"},
        {"type": "file", "modality": "document", "file_id": "file-abc"}]},
    {"role": "assistant", "parts": [
        {"type": "reasoning", "content": "Need tools."},
        {"type": "tool_call", "id": "call_0", "name": "get_time", "arguments": {"zone": "CET"}}]},
    {"role": "tool", "parts": [{"type": "tool_call_response", "id": "call_0", "response": "12:00"}]},
    {"role": "assistant", "parts": [{"type": "text", "content": "It is noon."}]},
    {"role": "user", "parts": [{"type": "text", "content": "And tomorrow?"}]},
]


def expected_parts(response):
    """The output parts, built from the client's own typed response objects."""
    parts = []
    for item in response.output:
        if item.type == "message":
            for c in item.content:
                parts.append({"type": "text", "content": c.text if c.type == "output_text" else c.refusal})
        elif item.type == "function_call":
            parts.append({"type": "tool_call", "id": item.call_id, "name": item.name,
                          "arguments": json.loads(item.arguments)})
        elif item.type == "reasoning":
            parts += [{"type": "reasoning", "content": s.text} for s in item.summary]
        elif item.type == "web_search_call":
            parts.append({"type": "server_tool_call", "id": item.id, "name": "web_search",
                          "server_tool_call": item.action.to_dict()})
    return parts


def expected_finish(response):
    if response.incomplete_details:
        return "length"
    return "tool_call" if any(i.type == "function_call" for i in response.output) else "stop"


def check_against_client(rec, response, streamed):
    assert (rec.provider, rec.operation, rec.stream) == ("openai", "chat", streamed or None)
    assert rec.reassembled_from_stream == streamed
    assert (rec.request_model, rec.temperature, rec.top_p, rec.max_tokens) == ("gpt-5", 0.3, 0.9, 512)
    assert (rec.response_id, rec.response_model) == (response.id, response.model)
    reason = response.incomplete_details.reason if response.incomplete_details else response.status
    assert rec.finish_reasons == [reason]
    u = response.usage
    assert (rec.input_tokens, rec.output_tokens, rec.cache_read_input_tokens, rec.reasoning_output_tokens) == (
        u.input_tokens, u.output_tokens, u.input_tokens_details.cached_tokens, u.output_tokens_details.reasoning_tokens)
    assert json.loads(rec.system_instructions) == [
        {"type": "text", "content": "Be brief."}, {"type": "text", "content": "Answer in English."}]
    assert json.loads(rec.input_messages) == EXPECTED_INPUT
    assert json.loads(rec.output_messages) == [
        {"role": "assistant", "finish_reason": expected_finish(response), "parts": expected_parts(response)}]
    assert not (rec.tool_args_unparsed or rec.input_messages_has_unmapped or rec.output_messages_has_unmapped)


@pytest.mark.parametrize("host", ["api.openai.com", "127.0.0.1"])
@pytest.mark.parametrize("case", OUTPUTS)
def test_plain_responses_agree_with_the_client(server, client, case, host):
    answer(server, case)
    response = client.responses.create(**REQUEST)
    path, req, resp = server.exchange()
    assert path == PATH
    check_against_client(parse(host, path, req, resp), response, streamed=False)


@pytest.mark.parametrize("host", ["api.openai.com", "127.0.0.1"])
@pytest.mark.parametrize("case", [c for c in OUTPUTS if c != "incomplete"])
def test_streamed_responses_agree_with_the_client_accumulator(server, client, case, host):
    answer(server, case)
    with client.responses.stream(**REQUEST) as stream:
        final = stream.get_final_response()
    path, req, resp = server.exchange()
    check_against_client(parse(host, path, req, resp), final, streamed=True)


@pytest.mark.parametrize("host", ["api.openai.com", "127.0.0.1"])
def test_incomplete_stream_agrees_with_the_clients_last_event(server, client, host):
    answer(server, "incomplete", "\r\n")
    events = list(client.responses.create(**REQUEST, stream=True))
    assert events[-1].type == "response.incomplete"
    path, req, resp = server.exchange()
    rec = parse(host, path, req, resp)
    check_against_client(rec, events[-1].response, streamed=True)
    deltas = "".join(e.delta for e in events if e.type == "response.output_text.delta")
    assert json.loads(rec.output_messages)[0]["parts"] == [{"type": "text", "content": deltas}]


# ---- streamed and plain forms of one response ----

def without_final_output(events):
    """The final event's response without `output`, which the client then rebuilds from the
    items that were done."""
    *rest, (kind, final) = events
    return rest + [(kind, {**final, "response": {k: v for k, v in final["response"].items() if k != "output"}})]


FORMS = {
    "lf": lambda events: event_stream(events, "\n"),
    "crlf": lambda events: event_stream(events, "\r\n"),
    "no event names": lambda events: event_stream([(None, data) for _, data in events], "\n"),
    "one-byte deltas": lambda events: event_stream(events, "\n"),
    "final without output": lambda events: event_stream(without_final_output(events), "\n"),
}


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("case", OUTPUTS)
def test_streamed_and_plain_forms_read_alike(case, form):
    plain = response_object(case)
    req = json.dumps({"model": "gpt-5", "input": "go", "stream": True}).encode()
    events = stream_events(plain, size=1 if form == "one-byte deltas" else 7)
    _, body = FORMS[form](events)
    for host in ("api.openai.com", "localhost:8000"):
        streamed = parse(host, PATH, req, body)
        from_plain = parse(host, PATH, req, json.dumps(plain).encode())
        assert semantics(streamed) == semantics(from_plain)
        assert streamed.reassembled_from_stream and not from_plain.reassembled_from_stream
        assert json.loads(streamed.decoded_response)["output"] == plain["output"] or form == "final without output"


# ---- cut, reordered and corrupt streams ----

def full_text(response):
    return "".join(c.get("text", c.get("refusal", "")) for i in response["output"] if i["type"] == "message"
                   for c in i["content"])


def output_text(rec):
    if not rec.output_messages:
        return ""
    return "".join(p["content"] for p in json.loads(rec.output_messages)[0]["parts"] if p["type"] == "text")


@pytest.mark.parametrize("case", ["text", "function tools, several calls", "reasoning with a summary"])
def test_a_stream_cut_anywhere_keeps_what_arrived(case):
    plain = response_object(case)
    _, body = event_stream([(None, data) for _, data in stream_events(plain, size=3)], "\n")
    text_so_far, calls_so_far = "", 0
    for cut in range(0, len(body), 11):
        rec = parse("api.openai.com", PATH, b"", body[:cut])
        assert rec is not None and rec.provider == "openai"
        assert len(rec.decoded_response or b"") <= cut + 16  # never much more than what arrived
        text = output_text(rec)
        assert full_text(plain).startswith(text) and len(text) >= len(text_so_far)
        text_so_far = text
        calls = [p for p in json.loads(rec.output_messages or "[{\"parts\":[]}]")[0]["parts"] if p["type"] == "tool_call"]
        want = {(i["call_id"], i["name"]) for i in plain["output"] if i["type"] == "function_call"}
        assert {(p["id"], p["name"]) for p in calls} <= want and len(calls) >= calls_so_far
        calls_so_far = len(calls)
    assert text_so_far == full_text(plain)


def drop(kinds):
    return lambda events: [e for e in events if e[0] not in kinds]


def delta_before_item(events):
    """An item's first delta arrives before the item itself."""
    added = next(i for i, e in enumerate(events) if e[0] == "response.output_item.added")
    first = next(i for i, e in enumerate(events) if e[0].endswith(".delta"))
    events = list(events)
    events.insert(added, events.pop(first))
    return events


def interleave_calls(events):
    """The argument events of two calls interleaved after both calls were added, as parallel
    calls may arrive."""
    head = [e for e in events if not e[0].startswith("response.function_call_arguments.")]
    by_item = {}
    for e in events:
        if e[0].startswith("response.function_call_arguments."):
            by_item.setdefault(e[1]["output_index"], []).append(e)
    assert len(by_item) == 2
    return head + [e for pair in itertools.zip_longest(*by_item.values()) for e in pair if e]


def corrupt(kind):
    def go(events):
        return [(k, "{not json" if k == kind else d) for k, d in events]
    return go


def error_at_end(events):
    return events[:-1] + [("error", {"type": "error", "code": "server_error", "message": "The server had an error."})]


# (case, change, expected text, expected finish reasons, expected call ids)
DAMAGE = {
    "final event lost": ("text", drop({"response.completed"}), None, ["in_progress"]),
    "final and item-done events lost": ("function tools, several calls",
                                        drop({"response.completed", "response.output_item.done"}), None, ["in_progress"]),
    "deltas lost, done events kept": ("text", drop({"response.output_text.delta", "response.completed"}), None,
                                      ["in_progress"]),
    "done events lost, deltas kept": ("refusal", drop({"response.refusal.done", "response.output_item.done",
                                                       "response.content_part.done", "response.completed"}),
                                      None, ["in_progress"]),
    "a delta before its item": ("text", lambda e: delta_before_item(drop({"response.completed"})(e)), None,
                                ["in_progress"]),
    "calls interleaved": ("function tools, several calls",
                          lambda e: interleave_calls(drop({"response.completed", "response.output_item.done"})(e)),
                          None, ["in_progress"]),
    "corrupt delta events": ("text", lambda e: corrupt("response.output_text.delta")(drop({"response.completed"})(e)),
                             None, ["in_progress"]),
    "error instead of the final event": ("text", error_at_end, None, ["failed"]),
    "only lifecycle events": ("text", lambda e: [x for x in e if x[0] in ("response.created", "response.in_progress")],
                              "", ["in_progress"]),
}


@pytest.mark.parametrize("damage", DAMAGE)
def test_damaged_streams_keep_what_arrived(damage):
    case, change, text, finish = DAMAGE[damage]
    plain = response_object(case)
    events = change(stream_events(plain, size=4))
    _, body = event_stream(events, "\n")
    rec = parse("api.openai.com", PATH, b"", body)
    assert rec.reassembled_from_stream and rec.finish_reasons == finish
    assert rec.response_id == plain["id"] and rec.response_model == plain["model"]
    assert output_text(rec) == (full_text(plain) if text is None else text)
    calls = [(p["id"], p["name"], p["arguments"]) for p in json.loads(rec.output_messages)[0]["parts"]
             if p["type"] == "tool_call"]
    assert calls == [(i["call_id"], i["name"], json.loads(i["arguments"])) for i in plain["output"]
                     if i["type"] == "function_call"]
    assert len(rec.decoded_response) <= len(body)
    assert not rec.tool_args_unparsed


def test_cut_arguments_are_kept_as_text_and_flagged():
    plain = response_object("function tools, several calls")
    events = drop({"response.completed", "response.output_item.done", "response.function_call_arguments.done"})(
        stream_events(plain, size=4))
    last = max(i for i, e in enumerate(events) if e[0] == "response.function_call_arguments.delta")
    _, body = event_stream(events[:last], "\n")
    rec = parse("api.openai.com", PATH, b"", body)
    args = [p["arguments"] for p in json.loads(rec.output_messages)[0]["parts"] if p["type"] == "tool_call"]
    assert args[0] == {"city": "Zürich"} and isinstance(args[1], str)
    assert plain["output"][1]["arguments"].startswith(args[1]) and rec.tool_args_unparsed


@pytest.mark.parametrize("body", [
    b"data: {\"type\":\"response.created\",\"response\":7}\n\n",
    b"event: response.created\ndata: [1,2]\n\n",
    b"data: {\"type\":\"response.output_text.delta\",\"output_index\":-9223372036854775808,\"delta\":\"x\"}\n\n",
    b"data: {\"type\":\"response.output_text.delta\",\"output_index\":1e400,\"delta\":\"x\"}\n\n",
    b"data: {\"type\":\"response.output_item.done\",\"output_index\":0,\"item\":null}\n\n",
    b"data: {\"type\":\"response.completed\",\"response\":{\"output\":{}}}\n\n",
    b"data: {\"type\":\"response.completed\",\"response\":{\"output\":[{\"type\":\"message\",\"content\":7}]}}\n\n",
    b"event: response.completed\ndata: {\"response\":{\"output\":[1,\"x\",null]}}\n\n",
    b"data: {\"type\":\"response.reasoning_summary_text.delta\",\"item_id\":\"nope\",\"delta\":\"x\"}\n\n",
])
def test_odd_events_never_raise(body):
    rec = parse("api.openai.com", PATH, b"{\"input\": [1, null, {\"type\": 5}]}", body)
    assert rec.provider == "openai" and rec.reassembled_from_stream
    json.loads(rec.decoded_response)


# ---- recognition ----

CHAT_CHUNK = b'data: {"id":"c","choices":[{"index":0,"delta":{"content":"hi"}}]}\n\n'
RESPONSES_EVENT = b'event: response.created\ndata: {"type":"response.created","response":{"id":"r","model":"m"}}\n\n'
RESPONSE_BODY = json.dumps(response_object("text")).encode()


@pytest.mark.parametrize("host, path, body, expected", [
    ("api.openai.com", PATH, RESPONSES_EVENT, ("openai", "chat", "r")),
    ("localhost:8000", PATH, RESPONSES_EVENT, ("openai", "chat", "r")),
    ("localhost:8000", "/anything", RESPONSES_EVENT, ("openai", "chat", "r")),
    ("api.anthropic.com", PATH, RESPONSES_EVENT, ("anthropic", "chat", None)),   # the host decides first
    ("api.openai.com", PATH, CHAT_CHUNK, ("openai", "chat", "c")),               # a chat stream stays one
    ("api.openai.com", PATH, RESPONSE_BODY, ("openai", "chat", "resp_text")),
    ("localhost:8000", PATH, RESPONSE_BODY, ("openai", "chat", "resp_text")),
    ("localhost:8000", "/v1/other", RESPONSE_BODY, None),
    ("localhost:8000", PATH, b'{"id":"x"}', None),
    ("api.openai.com", PATH, b"", ("openai", "chat", None)),
    # A Responses object on the chat endpoint is judged by the chat rules, as before.
    ("localhost:8000", "/v1/chat/completions", RESPONSE_BODY, ("anthropic", "chat", "resp_text")),
])
def test_recognition(host, path, body, expected):
    rec = parse(host, path, b"", body)
    assert (rec and (rec.provider, rec.operation, rec.response_id)) == expected


def test_request_item_kinds():
    req = {"model": "gpt-5", "stream": False, "instructions": None, "input": [
        {"type": "message", "role": "system", "content": [{"type": "input_text", "text": "Rule one."}]},
        {"role": "user", "content": [
            {"type": "input_file", "file_data": "data:application/pdf;base64,JVBERi0=", "filename": "a.pdf"},
            {"type": "input_file", "file_url": "https://example.com/a.pdf"},
            {"type": "input_image", "file_id": "file-img"},
            {"type": "input_audio", "input_audio": {"data": "UklGRg==", "format": "wav"}},
            {"type": "input_video", "video_url": "https://example.com/v.mp4"}]},
        {"type": "web_search_call", "id": "ws_0", "status": "completed", "action": {"type": "search", "query": "q"}},
        {"type": "custom_tool_call", "call_id": "ct_0", "name": "patch", "input": "*** Begin Patch"},
        {"type": "custom_tool_call_output", "call_id": "ct_0", "output": "done"},
        {"type": "item_reference", "id": "msg_9"},
    ]}
    rec = parse("api.openai.com", PATH, json.dumps(req).encode(), b"")
    assert rec.stream is False and rec.system_instructions == '[{"content":"Rule one.","type":"text"}]'
    assert json.loads(rec.input_messages) == [
        {"role": "user", "parts": [
            {"type": "blob", "modality": "document", "mime_type": "application/pdf", "content": "JVBERi0="},
            {"type": "uri", "modality": "document", "uri": "https://example.com/a.pdf"},
            {"type": "file", "modality": "image", "file_id": "file-img"},
            {"type": "blob", "modality": "audio", "mime_type": "audio/wav", "content": "UklGRg=="},
            {"type": "input_video"}]},
        {"role": "assistant", "parts": [
            {"type": "server_tool_call", "id": "ws_0", "name": "web_search",
             "server_tool_call": {"type": "search", "query": "q"}},
            {"type": "tool_call", "id": "ct_0", "name": "patch", "arguments": "*** Begin Patch"}]},
        {"role": "tool", "parts": [{"type": "tool_call_response", "id": "ct_0", "response": "done"}]},
        {"role": "user", "parts": [{"type": "item_reference"}]},
    ]
    assert rec.input_messages_has_unmapped


@pytest.mark.parametrize("body", [
    {"model": 5, "input": "hi"},
    {"model": "m", "input": "hi", "temperature": "hot"},
    {"model": "m", "input": "hi", "max_output_tokens": 1.5},
    {"model": "m", "input": "hi", "stream": "true"},
])
def test_a_request_of_the_wrong_shape_adds_nothing(body):
    rec = parse("api.openai.com", PATH, json.dumps(body).encode(), RESPONSE_BODY)
    assert rec.response_id == "resp_text" and rec.request_model is None and rec.input_messages is None
