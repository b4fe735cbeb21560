"""Event-stream recognition, SSE parsing, and the rebuilding of streamed responses."""
import json

import pytest

from korvel_sdk._korvel_native import protocol

parse = protocol.parse_llm_semantics


def sse(*events, event_lines=True) -> bytes:
    """Anthropic-style events: (type, payload) pairs with the type also as the `event` field."""
    out = []
    for kind, payload in events:
        data = json.dumps({"type": kind, **payload})
        out.append((f"event: {kind}\n" if event_lines else "") + f"data: {data}\n\n")
    return "".join(out).encode()


def chunks(*payloads, done=True) -> bytes:
    body = "".join(f"data: {json.dumps(p)}\n\n" for p in payloads)
    return (body + ("data: [DONE]\n\n" if done else "")).encode()


def events_of(body: bytes):
    """The SSE events as the parser sees them: data of every event joined by LF, read through
    the no-provider branch (data that is not JSON decides no provider)."""
    rec = parse("unknown.host", "/v1/unknown", b"", body)
    return rec and rec.decoded_response


# ---- recognising an event stream ----

@pytest.mark.parametrize("body, is_stream", [
    (b"data: x\n\n", True),
    (b"event: ping\n\n", True),
    (b"\r\n \t\ndata: x", True),
    (b": comment\ndata:x", True),
    (b" {\"a\":1}\ndata: x\n", False),
    (b"[1]\ndata: x", False),
    (b"  data: x", False),       # the field must start the line
    (b"id: 1\nretry: 5\n", False),
    (b"data: \xff\n\n", False),  # not UTF-8
    (b"   \n", False),
    (b": comment\rdata: x\r", True),  # lines end at a lone CR as well
    (b": comment\r\n", False),
    (b"DATA: x", False),
])
def test_event_stream_recognition(body, is_stream):
    rec = parse("unknown.host", "/v1/unknown", b"", body)
    # Only an event stream yields a result on a path that names no endpoint.
    assert (rec is not None) == is_stream
    if is_stream:
        assert rec.provider == "" and rec.operation == "chat" and rec.reassembled_from_stream


@pytest.mark.parametrize("body, joined", [
    (b"data: a\ndata: b\n\n", b"a\nb"),
    (b"data:x\n\ndata: x\n\ndata:  x\n\n", b"x\nx\n x"),
    (b"data: last", b"last"),
    (b"event: e\n\ndata: only\n\n", b"only"),
    (b"event: e\ndata\n\n", b""),  # a field without a colon has an empty value
    (b"data:\n\ndata: z\n\n", b"\nz"),
    (b"data: a\r\ndata: b\r\n\r\n", b"a\nb"),
    (b"data: a\rdata: b\r", b"a\nb"),  # a lone CR ends a line too
    (b"data: a\r\rdata: b\r\r", b"a\nb"),
    (b"data: a\r\r\ndata: b", b"a\nb"),  # CR, then CR LF as the blank line
    (b"data: a\n\rdata: b", b"a\nb"),    # LF, then a lone CR as the blank line
    (b"data: a\r\n\r\n", b"a"),
    (b": comment\ndata: c\nfoo: bar\nid: 7\n\n", b"c"),
    (b"Data: no\ndata: yes\n\n", b"yes"),
])
def test_sse_parsing(body, joined):
    assert events_of(body) == joined


def test_event_type_does_not_carry_over_a_blank_line():
    # An `event` line without data dispatches nothing, and its type is reset by the blank line;
    # the following event is then judged by its JSON alone.
    body = b'event: message_start\n\ndata: {"choices":[{"delta":{"content":"hi"}}]}\n\n'
    rec = parse("unknown.host", "/x", b"", body)
    assert rec.provider == "openai" and json.loads(rec.output_messages)[0]["parts"][0]["content"] == "hi"


@pytest.mark.parametrize("body, provider", [
    (b"event: message_start\ndata: not json\n\n", "anthropic"),
    (b'data: {"type":"message_start","message":{"id":"m"}}\n\n', "anthropic"),
    (b'data: {"choices":null}\n\n', "openai"),
    (b'data: {}\n\ndata: [DONE]\n\ndata: {"choices":[]}\n\n', "openai"),
    (b'data: {}\n\n', ""),
    (b'data: [1]\n\n', ""),
])
def test_provider_from_events(body, provider):
    rec = parse("proxy.local", "/v1/unknown", b"", body)
    assert rec.provider == provider
    if provider == "":
        assert rec.decoded_response == b"\n".join(
            line[6:] for line in body.split(b"\n") if line.startswith(b"data: "))
        assert rec.output_messages is None and rec.output_type == "text"


def test_stream_on_embeddings_path_is_read_as_chat():
    rec = parse("api.openai.com", "/v1/embeddings", b"", chunks({"id": "x", "choices": [
        {"delta": {"content": "t"}, "finish_reason": "stop"}]}))
    assert rec.operation == "embeddings" and rec.finish_reasons == ["stop"]
    assert json.loads(rec.output_messages)[0]["parts"] == [{"type": "text", "content": "t"}]


# ---- OpenAI chunks ----

def test_openai_stream_rebuilds_a_plain_response():
    body = chunks(
        {"id": "chatcmpl-1", "model": "gpt-4o", "choices": [{"index": 0, "delta": {"role": "assistant", "content": "Hel"}}]},
        {"id": "chatcmpl-2", "model": "other", "choices": [{"index": 0, "delta": {"content": "lo"}}]},
        {"id": "chatcmpl-1", "choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]},
        {"id": "chatcmpl-1", "choices": [{"index": 0, "delta": {}, "finish_reason": None}]},
        {"id": "chatcmpl-1", "choices": [], "usage": {"prompt_tokens": 5, "completion_tokens": 2, "total_tokens": 7}},
    )
    req = json.dumps({"model": "gpt-4o", "stream": True, "messages": [{"role": "user", "content": "hi"}]}).encode()
    rec = parse("api.openai.com", "/v1/chat/completions", req, body)
    rebuilt = {"choices": [{"finish_reason": "stop", "index": 0, "message": {"content": "Hello", "role": "assistant"}}],
               "id": "chatcmpl-1", "model": "gpt-4o",
               "usage": {"completion_tokens": 2, "prompt_tokens": 5, "total_tokens": 7}}
    assert rec.decoded_response == json.dumps(rebuilt, separators=(",", ":"), sort_keys=True).encode()
    plain = parse("api.openai.com", "/v1/chat/completions", req, rec.decoded_response)
    for name in ("response_id", "response_model", "finish_reasons", "output_messages", "input_tokens",
                 "output_tokens", "input_messages", "stream", "request_model"):
        assert getattr(rec, name) == getattr(plain, name), name
    assert rec.reassembled_from_stream and not plain.reassembled_from_stream


def test_openai_tool_call_deltas_by_index():
    body = chunks(
        {"choices": [{"delta": {"tool_calls": [{"index": 1, "id": "b", "function": {"name": "g", "arguments": "{\"y\""}}]}}]},
        {"choices": [{"delta": {"tool_calls": [{"index": 0, "id": "a", "function": {"name": "f", "arguments": ""}}]}}]},
        {"choices": [{"delta": {"tool_calls": [{"index": 1, "id": "ignored", "function": {"name": "no", "arguments": ":2}"}}]}}]},
        {"choices": [{"delta": {"tool_calls": [{"index": 0, "function": {"arguments": "{\"x\":1}"}}]}}]},
        {"choices": [{"delta": {"tool_calls": [{"index": 1.5, "function": {"arguments": "bad"}}]}}]},
        {"choices": [{"delta": {"tool_calls": [{"index": -3, "id": "neg", "function": {"arguments": "{}"}}]}}]},
        {"choices": [{"finish_reason": "tool_calls", "delta": {}}, {"index": 1, "delta": {"content": "other choice"}}]},
        done=False,
    )
    rec = parse("api.openai.com", "/v1/chat/completions", b"", body)
    first, second = json.loads(rec.decoded_response)["choices"]
    calls = first["message"]["tool_calls"]
    assert [(c["id"], c["function"]["name"], c["function"]["arguments"]) for c in calls] == [
        ("neg", None, "{}"), ("a", "f", "{\"x\":1}bad"), ("b", "g", "{\"y\":2}")]
    assert rec.tool_args_unparsed is True  # index 1.5 counted as 0, spoiling its arguments
    assert first["message"]["content"] == "" and first["finish_reason"] == "tool_calls"
    assert second == {"finish_reason": None, "index": 1, "message": {"content": "other choice", "role": "assistant"}}
    assert rec.finish_reasons == ["tool_calls"]


def test_openai_stream_rebuilds_every_choice_apart():
    # Deltas of several choices arrive interleaved and out of index order; elements without an
    # integer index belong to choice 0.
    body = chunks(
        {"id": "x", "choices": [{"index": 2, "delta": {"refusal": "No"}}]},
        {"id": "x", "choices": [{"index": 1, "delta": {"content": "B1"}}]},
        {"id": "x", "choices": [{"index": 0, "delta": {"content": "A1"}}]},
        {"id": "x", "choices": [{"index": 1, "delta": {"content": "B2"}, "finish_reason": "length"}]},
        {"id": "x", "choices": [{"index": 2, "delta": {"refusal": "pe."}, "finish_reason": "content_filter"}]},
        {"id": "x", "choices": [{"index": 1, "delta": {}}, {"delta": {"content": "A2"}, "finish_reason": "stop"}]},
        {"id": "x", "choices": [{"index": "1", "delta": {"content": "A3"}}]},
    )
    rec = parse("api.openai.com", "/v1/chat/completions", b"", body)
    assert json.loads(rec.decoded_response)["choices"] == [
        {"finish_reason": "stop", "index": 0, "message": {"content": "A1A2A3", "role": "assistant"}},
        {"finish_reason": "length", "index": 1, "message": {"content": "B1B2", "role": "assistant"}},
        {"finish_reason": "content_filter", "index": 2,
         "message": {"content": "", "refusal": "Nope.", "role": "assistant"}}]
    assert rec.finish_reasons == ["stop", "length", "content_filter"]
    assert json.loads(rec.output_messages) == [
        {"finish_reason": "stop", "parts": [{"content": "A1A2A3", "type": "text"}], "role": "assistant"},
        {"finish_reason": "length", "parts": [{"content": "B1B2", "type": "text"}], "role": "assistant"},
        {"finish_reason": "content_filter", "parts": [{"content": "Nope.", "type": "text"}], "role": "assistant"}]


def test_openai_stream_without_usable_events():
    rec = parse("api.openai.com", "/v1/chat/completions", b"", b"data: [DONE]\n\ndata: {oops\n\n")
    assert json.loads(rec.decoded_response) == {
        "choices": [{"finish_reason": None, "index": 0, "message": {"content": "", "role": "assistant"}}],
        "id": None, "model": None}
    assert rec.response_id is None and rec.finish_reasons is None
    assert json.loads(rec.output_messages) == [{"parts": [], "role": "assistant"}]


# ---- Anthropic events ----

def anthropic_stream(event_lines=True):
    return sse(
        ("message_start", {"message": {"id": "msg_1", "model": "claude-x", "usage": {
            "input_tokens": 5, "output_tokens": 1, "cache_read_input_tokens": 2}}}),
        ("content_block_start", {"index": 0, "content_block": {"type": "thinking", "thinking": ""}}),
        ("content_block_delta", {"index": 0, "delta": {"type": "thinking_delta", "thinking": "let me "}}),
        ("content_block_delta", {"index": 0, "delta": {"type": "thinking_delta", "thinking": "think"}}),
        ("content_block_delta", {"index": 0, "delta": {"type": "signature_delta", "signature": "sig"}}),
        ("content_block_stop", {"index": 0}),
        ("content_block_start", {"index": 1, "content_block": {"type": "text", "text": "ignored"}}),
        ("content_block_delta", {"index": 1, "delta": {"type": "text_delta", "text": "Hello "}}),
        ("content_block_start", {"index": 2, "content_block": {"type": "tool_use", "id": "tu", "name": "calc", "input": {}}}),
        ("content_block_delta", {"index": 2, "delta": {"type": "input_json_delta", "partial_json": "{\"a\": "}}),
        ("content_block_delta", {"index": 2, "delta": {"type": "input_json_delta", "partial_json": "[1, 2]}"}}),
        ("content_block_delta", {"index": 3, "delta": {"type": "text_delta", "text": "world"}}),
        ("content_block_start", {"index": 4, "content_block": {"type": "tool_use", "id": "empty", "name": "noop"}}),
        ("content_block_start", {"index": 5, "content_block": {"type": "server_tool_use", "id": "st", "name": "web_search"}}),
        ("content_block_delta", {"index": 5, "delta": {"partial_json": "{\"query\":\"q\"}"}}),
        ("content_block_delta", {"index": 9, "delta": {"partial_json": "dropped"}}),
        ("content_block_start", {"index": 6, "content_block": {"type": "web_search_tool_result", "tool_use_id": "st",
                                                               "content": [{"type": "web_search_result", "url": "u"}]}}),
        ("message_delta", {"delta": {"stop_reason": "tool_use"}, "usage": {"output_tokens": 17, "input_tokens": 99}}),
        ("message_delta", {"delta": {"stop_reason": None}, "usage": {"output_tokens": 1.5}}),
        ("message_stop", {}),
        event_lines=event_lines,
    )


@pytest.mark.parametrize("event_lines", [True, False], ids=["event-lines", "json-type-only"])
def test_anthropic_stream_rebuild(event_lines):
    rec = parse("api.anthropic.com", "/v1/messages", b"", anthropic_stream(event_lines))
    assert json.loads(rec.decoded_response) == {
        "id": "msg_1", "model": "claude-x", "stop_reason": "tool_use",
        "usage": {"input_tokens": 5, "output_tokens": 17, "cache_read_input_tokens": 2},
        "content": [
            {"type": "thinking", "thinking": "let me think"},
            {"type": "text", "text": "Hello world"},
            {"type": "tool_use", "id": "tu", "name": "calc", "input": {"a": [1, 2]}},
            {"type": "tool_use", "id": "empty", "name": "noop", "input": {}},
            {"type": "server_tool_use", "id": "st", "name": "web_search", "input": {"query": "q"}},
            {"type": "web_search_tool_result", "tool_use_id": "st",
             "content": [{"type": "web_search_result", "url": "u"}]},
        ]}
    body = json.loads(rec.decoded_response)
    assert rec.decoded_response == json.dumps(body, separators=(",", ":"), sort_keys=True).encode()
    assert (rec.input_tokens, rec.output_tokens, rec.cache_read_input_tokens, rec.cache_creation_input_tokens) == (5, 17, 2, None)
    assert rec.finish_reasons == ["tool_use"] and rec.provider == "anthropic"


def test_anthropic_text_blocks_merge_before_tools():
    body = sse(
        ("content_block_delta", {"index": 0, "delta": {"text": "a"}}),
        ("content_block_start", {"index": 1, "content_block": {"type": "tool_use", "id": "t", "name": "n"}}),
        ("content_block_delta", {"index": 2, "delta": {"text": "b"}}),
    )
    rec = parse("api.anthropic.com", "/v1/messages", b"", body)
    assert json.loads(rec.output_messages)[0]["parts"] == [
        {"type": "text", "content": "ab"}, {"type": "tool_call", "id": "t", "name": "n", "arguments": {}}]
    assert rec.tool_args_unparsed is False


@pytest.mark.parametrize("fragments", [["not json"], ["{\"city\": \"Par"], ["{\"a\":1}", "{\"b\":2}"], [" "]])
@pytest.mark.parametrize("block_type, part_type, key", [
    ("tool_use", "tool_call", "arguments"), ("server_tool_use", "server_tool_call", "server_tool_call")])
def test_anthropic_tool_input_that_never_becomes_json_is_kept(fragments, block_type, part_type, key):
    body = sse(
        ("content_block_start", {"index": 0, "content_block": {"type": block_type, "id": "t", "name": "n", "input": {}}}),
        *(("content_block_delta", {"index": 0, "delta": {"type": "input_json_delta", "partial_json": f}})
          for f in fragments),
        ("content_block_start", {"index": 1, "content_block": {"type": "tool_use", "id": "ok", "name": "m"}}),
        ("content_block_delta", {"index": 1, "delta": {"type": "input_json_delta", "partial_json": "[1]"}}),
    )
    rec = parse("api.anthropic.com", "/v1/messages", b"", body)
    parts = json.loads(rec.output_messages)[0]["parts"]
    kept = next(p for p in parts if p["id"] == "t")
    assert kept == {"type": part_type, "id": "t", "name": "n", key: "".join(fragments)}
    assert next(p for p in parts if p["id"] == "ok")["arguments"] == [1]
    assert rec.tool_args_unparsed is True


def test_anthropic_stream_without_usable_events():
    rec = parse("api.anthropic.com", "/v1/messages", b"", b"event: ping\ndata: {broken\n\ndata: {}\n\n")
    assert json.loads(rec.decoded_response) == {
        "content": [], "id": None, "model": None, "stop_reason": None,
        "usage": {"input_tokens": None, "output_tokens": None}}
    assert json.loads(rec.output_messages) == [{"parts": [], "role": "assistant"}]
    assert rec.input_tokens is None and rec.finish_reasons is None


def test_anthropic_message_start_resets_and_unreadable_counts():
    body = sse(
        ("message_start", {"message": {"id": "one", "usage": {"input_tokens": 3, "cache_creation_input_tokens": 8}}}),
        ("message_start", {"message": {"model": "m2", "usage": {"input_tokens": 2**63}}}),
    )
    rec = parse("api.anthropic.com", "/v1/messages", b"", body)
    assert json.loads(rec.decoded_response)["usage"] == {"input_tokens": None, "output_tokens": None}
    assert (rec.response_id, rec.response_model) == (None, "m2")


def test_anthropic_blocks_of_other_types_are_kept_as_they_started():
    # Blocks the rebuild does not accumulate come after the accumulated groups, in index order,
    # exactly as they started; deltas do not change them.
    compaction = {"type": "compaction", "content": "summary of earlier turns"}
    future = {"type": "some_future_block", "payload": {"b": [1, 2], "a": None}}
    body = sse(
        ("message_start", {"message": {"id": "m", "usage": {"input_tokens": 1}}}),
        ("content_block_start", {"index": 3, "content_block": future}),
        ("content_block_start", {"index": 0, "content_block": compaction}),
        ("content_block_start", {"index": 1, "content_block": {"type": "redacted_thinking", "data": "opaque"}}),
        ("content_block_delta", {"index": 1, "delta": {"type": "unknown_delta", "data": "more"}}),
        ("content_block_start", {"index": 2, "content_block": {"type": "text", "text": ""}}),
        ("content_block_delta", {"index": 2, "delta": {"type": "text_delta", "text": "hi"}}),
        ("content_block_start", {"index": 4, "content_block": {"no_type": True}}),
        ("content_block_start", {"index": 5, "content_block": 7}),
        ("message_delta", {"delta": {"stop_reason": "end_turn"}, "usage": {"output_tokens": 2}}),
    )
    rec = parse("api.anthropic.com", "/v1/messages", b"", body)
    assert json.loads(rec.decoded_response)["content"] == [
        {"type": "text", "text": "hi"}, compaction, {"type": "redacted_thinking", "data": "opaque"}, future,
        {"no_type": True}, 7]
    assert json.loads(rec.output_messages)[0]["parts"] == [
        {"type": "text", "content": "hi"}, {"type": "compaction"}, {"type": "reasoning"},
        {"type": "some_future_block"}, {"type": ""}, {"type": ""}]
    assert rec.output_messages_has_unmapped is True
    plain = parse("api.anthropic.com", "/v1/messages", b"", rec.decoded_response)
    assert (plain.output_messages, plain.output_messages_has_unmapped) == (rec.output_messages, True)


def test_anthropic_stream_of_known_blocks_raises_no_unmapped_flag():
    body = sse(
        ("content_block_start", {"index": 0, "content_block": {"type": "redacted_thinking", "data": "x"}}),
        ("content_block_start", {"index": 1, "content_block": {"type": "text", "text": ""}}),
        ("content_block_delta", {"index": 1, "delta": {"type": "text_delta", "text": "hi"}}),
    )
    rec = parse("api.anthropic.com", "/v1/messages", b"", body)
    assert json.loads(rec.output_messages)[0]["parts"] == [{"type": "text", "content": "hi"}, {"type": "reasoning"}]
    assert rec.output_messages_has_unmapped is False


# ---- invariants over generated streams ----

from hypothesis import given, settings, strategies as st  # noqa: E402

VALUE = st.text(st.sampled_from(list("ab :é😀{}\"")), max_size=8)
FIELD_LINE = st.one_of(
    st.tuples(st.sampled_from(["data", "event", "id", "retry", "x"]), VALUE).map(lambda f: f"{f[0]}: {f[1]}"),
    st.just(""), VALUE.map(lambda v: ":" + v), st.just("data"))


@settings(max_examples=300, deadline=None)
@given(st.lists(FIELD_LINE, min_size=1, max_size=12), st.data())
def test_every_line_end_style_gives_the_same_events(lines, data):
    # The same lines ended by LF, by CR LF, by a lone CR, or by any mixture read alike.
    lines = ["data: first"] + lines
    ends = data.draw(st.lists(st.sampled_from(["\n", "\r\n", "\r"]), min_size=len(lines), max_size=len(lines)))
    reference = events_of("".join(line + "\n" for line in lines).encode())
    for body in ("".join(line + "\r\n" for line in lines), "".join(line + "\r" for line in lines),
                 "".join(line + end for line, end in zip(lines, ends))):
        assert events_of(body.encode()) == reference


CHOICE_DELTAS = st.lists(st.one_of(
    st.builds(lambda t: {"content": t}, VALUE),
    st.builds(lambda t: {"refusal": t}, VALUE),
    st.builds(lambda k, a: {"tool_calls": [{"index": k, "id": f"c{k}", "function": {"name": f"f{k}", "arguments": a}}]},
              st.integers(0, 2), VALUE)), max_size=6)


@settings(max_examples=200, deadline=None)
@given(st.lists(CHOICE_DELTAS, min_size=1, max_size=4), st.randoms(use_true_random=False))
def test_interleaving_of_choices_does_not_matter(per_choice, rnd):
    # A choice's deltas keep their order; how the choices interleave must not change the rebuild.
    tagged = [(i, {"index": i, "delta": d}) for i, deltas in enumerate(per_choice) for d in deltas]
    tagged += [(i, {"index": i, "delta": {}, "finish_reason": f"end{i}"}) for i in range(len(per_choice))]
    shuffled = tagged[:]
    rnd.shuffle(shuffled)
    by_choice = {i: [e for c, e in tagged if c == i] for i in range(len(per_choice))}
    interleaved = [by_choice[c].pop(0) for c, _ in shuffled]  # which choice comes next, from the shuffle
    grouped = [e for _, e in tagged]
    as_chunks = lambda elements: chunks(*({"id": "x", "choices": [e]} for e in elements))  # noqa: E731
    one, other = (parse("api.openai.com", "/v1/chat/completions", b"", as_chunks(e)) for e in (grouped, interleaved))
    assert one.decoded_response == other.decoded_response
    rebuilt = json.loads(one.decoded_response)["choices"]
    assert [c["index"] for c in rebuilt] == list(range(len(per_choice)))
    assert one.finish_reasons == [f"end{i}" for i in range(len(per_choice))]
    for choice, deltas in zip(rebuilt, per_choice):
        assert choice["message"]["content"] == "".join(d.get("content", "") for d in deltas)
        refusals = [d["refusal"] for d in deltas if "refusal" in d]
        assert choice["message"].get("refusal") == ("".join(refusals) if refusals else None)
