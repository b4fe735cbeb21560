"""OTLP export: mapping of envelope spans, byte rendering, truncation, and the entry points."""

import base64
import inspect
import json
import threading

import pytest
from opentelemetry.proto.collector.trace.v1.trace_service_pb2 import ExportTraceServiceRequest

import host_model as hm


@pytest.fixture(scope="module")
def codec(native):
    return native.codec


def new_span(span_id=b"\x02" * 8, parent_span_id=None, trace_id=b"\x01" * 16, **kw):
    """A span of the host model with the short ids and times the assertions read."""
    return hm.Span(context=hm.SpanContext(hm.Id(trace_id), hm.Id(span_id)),
                   parent_span_id=None if parent_span_id is None else hm.Id(parent_span_id),
                   start_time_ns=100, end_time_ns=200, **kw)


def new_envelope(spans, resource=None):
    """An envelope from the SDK the resource and scope assertions read."""
    return hm.Envelope(list(spans), header=hm.Header(sdk=hm.Sdk(name="korvel", version="1.2.3"), resource=resource))


def integrity(limitations, **kw):
    """Capture integrity where headers and bodies were captured only as `kw` says."""
    flags = dict.fromkeys(("request_headers_captured", "request_body_captured", "response_headers_captured",
                           "response_body_captured"), False)
    return hm.CaptureIntegrity(list(limitations), **{**flags, **kw})


def attribute_lists(req):
    """Every attribute list of a request, nested key/value lists included."""
    def nested(kvs):
        yield kvs
        for kv in kvs:
            if kv.value.WhichOneof("value") == "kvlist_value":
                yield from nested(kv.value.kvlist_value.values)

    for rs in req.resource_spans:
        yield from nested(rs.resource.attributes)
        for ss in rs.scope_spans:
            yield from nested(ss.scope.attributes)
            for s in ss.spans:
                yield from nested(s.attributes)
                for part in (*s.events, *s.links):
                    yield from nested(part.attributes)


def assert_unique_keys(req):
    for kvs in attribute_lists(req):
        keys = [kv.key for kv in kvs]
        assert len(keys) == len(set(keys)), keys


def export(codec, *spans, limits=None, **envelope_kw):
    """The one-request encoding parsed by the official OTLP classes; no key repeats in it."""
    req = ExportTraceServiceRequest()
    req.ParseFromString(codec.encode_otlp_traces(new_envelope(spans, **envelope_kw), limits=limits))
    assert_unique_keys(req)
    return req


def plain(value):
    """An official AnyValue as a Python value."""
    which = value.WhichOneof("value")
    if which == "array_value":
        return [plain(v) for v in value.array_value.values]
    if which == "kvlist_value":
        return {kv.key: plain(kv.value) for kv in value.kvlist_value.values}
    return getattr(value, which) if which else None


def attrs(message):
    """Attributes as an ordered list of (key, value), duplicates kept."""
    return [(kv.key, plain(kv.value)) for kv in message.attributes]


def only_span(codec, span, **kw):
    return export(codec, span, **kw).resource_spans[0].scope_spans[0].spans[0]


def test_full_span_mapping(codec):
    span = new_span(
        name="llm", parent_span_id=b"\x09" * 8, kind=hm.SpanKind.SERVER, status=hm.StatusCode.ERROR,
        status_message="bad", input_data=b'{"q": 1}', output_data=b"\x00\x01",
        error_type="Timeout", server_address="api.example", server_port=443,
        extra=[("custom", 1), ("server.address", "dup")],
        gen_ai=hm.Llm("chat", request_model="gpt", input_tokens=3, temperature=0.5),
        transport=hm.Transport(protocol=hm.Protocol.HTTP,
                               http=hm.HttpMeta("POST", "https://api.example/v1/x?key=secret#frag", 200)),
        correlation=hm.Correlation(0.1, strategy="contextvar", request_id="r1", operation_id="o1", attempt_id="a1"),
        capture_integrity=integrity(["body_cap_exceeded", "mystery"], request_body_captured=True,
                                    truncated=True, redacted=True, dropped_chunk_count=2),
        events=[hm.Event("first", 7, [("n", 2)])],
        links=[hm.Link(hm.Id(b"\x03" * 16), hm.Id(b"\x04" * 8), reason)
               for reason in ("handoff_from", None)],
    )
    req = export(codec, span)
    (rs,) = req.resource_spans
    assert attrs(rs.resource) == [("service.name", "unknown_service:python"), ("telemetry.sdk.name", "korvel"),
                                  ("telemetry.sdk.version", "1.2.3"), ("telemetry.sdk.language", "python")]
    (ss,) = rs.scope_spans
    assert (ss.scope.name, ss.scope.version, len(ss.scope.attributes)) == ("korvel.python", "1.2.3", 0)
    (s,) = ss.spans
    assert s.name == "chat gpt"
    assert (s.trace_id, s.span_id, s.parent_span_id) == (b"\x01" * 16, b"\x02" * 8, b"\x09" * 8)
    assert (s.kind, s.start_time_unix_nano, s.end_time_unix_nano) == (2, 100, 200)
    assert (s.status.code, s.status.message, s.trace_state, s.flags) == (2, "bad", "", 0)
    # The span's own server.address wins over the extra entry of the same key.
    assert attrs(s) == [
        ("custom", 1),
        ("gen_ai.operation.name", "chat"), ("gen_ai.request.model", "gpt"),
        ("gen_ai.usage.input_tokens", 3), ("gen_ai.request.temperature", 0.5),
        ("korvel.limitation.unmapped", ["mystery"]),
        ("server.address", "api.example"), ("server.port", 443),
        ("network.protocol.name", "http"),
        ("http.request.method", "POST"), ("http.response.status_code", 200),
        ("url.full", "https://api.example/v1/x"),
        ("korvel.input_data", '{"q": 1}'), ("korvel.output_data", "AAE="),
        ("korvel.parent_source", "contextvar"), ("korvel.parent_confidence", 0.1),
        ("korvel.correlation.request_id", "r1"), ("korvel.correlation.operation_id", "o1"),
        ("korvel.correlation.attempt_id", "a1"),
        ("korvel.limitations", ["body_cap_exceeded", "vocabulary_unmapped"]),
        ("korvel.capture.request_headers", False), ("korvel.capture.request_body", True),
        ("korvel.capture.response_headers", False), ("korvel.capture.response_body", False),
        ("korvel.capture.truncated", True), ("korvel.capture.redacted", True),
        ("korvel.capture.dropped_chunks", 2),
        ("error.type", "Timeout"),
        ("korvel.output_data.encoding", "base64"),
    ]
    assert [(e.name, e.time_unix_nano, attrs(e)) for e in s.events] == [("first", 7, [("n", 2)])]
    assert [(l.trace_id, l.span_id, attrs(l)) for l in s.links] == [
        (b"\x03" * 16, b"\x04" * 8, [("korvel.link.reason", "handoff_from")]),
        (b"\x03" * 16, b"\x04" * 8, []),
    ]


def test_resource_from_header(codec):
    rs = export(codec, new_span(), resource=hm.Resource("shop", "v9", "prod")).resource_spans[0]
    assert attrs(rs.resource) == [
        ("service.name", "shop"), ("telemetry.sdk.name", "korvel"), ("telemetry.sdk.version", "1.2.3"),
        ("telemetry.sdk.language", "python"), ("service.version", "v9"), ("deployment.environment.name", "prod")]
    rs = export(codec, new_span(), resource=hm.Resource("", "", "")).resource_spans[0]
    assert attrs(rs.resource)[0] == ("service.name", "unknown_service:python")
    assert len(rs.resource.attributes) == 4


@pytest.mark.parametrize("extra, gen_ai, name", [
    ([("gen_ai.operation.name", "Chat"), ("gen_ai.request.model", ""), ("gen_ai.response.model", "m1")], None,
     "Chat m1"),
    ([], hm.Llm("embeddings", response_model="e5"), "embeddings e5"),
    ([], hm.Llm("generate_content", request_model="g", response_model="ignored"), "generate_content g"),
    ([], hm.Llm("text_completion"), "own"),                    # no model
    ([], hm.Llm("invoke_agent", request_model="m"), "own"),    # not a model operation
    ([("gen_ai.operation.name", 1), ("gen_ai.request.model", "m")], hm.Llm("chat"), "own"),  # first is no string
    ([("gen_ai.request.model", 5)], hm.Llm("chat", response_model="r"), "chat r"),
])
def test_span_name(codec, extra, gen_ai, name):
    assert only_span(codec, new_span(name="own", extra=extra, gen_ai=gen_ai)).name == name


@pytest.mark.parametrize("operation, prefix", [
    ("execute_tool", "gen_ai.tool.call"), ("Execute_Tool", None), ("chat", None)])
def test_tool_span_payload_keys(codec, operation, prefix):
    s = only_span(codec, new_span(name="t", gen_ai=hm.Llm(operation), input_data=b"in", output_data=b"out"))
    keys = dict(attrs(s))
    if prefix:
        assert (keys["gen_ai.tool.call.arguments"], keys["gen_ai.tool.call.result"]) == ("in", "out")
        assert "korvel.input_data" not in keys and s.name == "t"
    else:
        assert (keys["korvel.input_data"], keys["korvel.output_data"]) == ("in", "out")


@pytest.mark.parametrize("kind, otlp", [("internal", 1), ("client", 3), ("server", 2), ("producer", 4),
                                        ("consumer", 5), ("unspecified", 0), ("bogus", 0)])
def test_kind(codec, kind, otlp):
    assert only_span(codec, new_span(kind=hm.Tag(kind))).kind == otlp


@pytest.mark.parametrize("status, code", [("ok", 1), ("error", 2), ("unset", 0), ("other", 0)])
def test_status_always_present(codec, status, code):
    s = only_span(codec, new_span(status=hm.Tag(status), status_message="m"))
    assert s.HasField("status") and (s.status.code, s.status.message) == (code, "m")


@pytest.mark.parametrize("protocol, expected", [
    ("sse", [("network.protocol.name", "http"), ("korvel.transport.protocol", "sse")]),
    ("grpc", [("network.protocol.name", "grpc")]),
    ("nonsense", [("network.protocol.name", "")]),
])
def test_protocol(codec, protocol, expected):
    assert attrs(only_span(codec, new_span(transport=hm.Transport(protocol=hm.Tag(protocol))))) == expected


@pytest.mark.parametrize("url, full", [("/a/b?q=1#f", "/a/b"), ("/a#f", "/a"), ("?x", None), ("", None),
                                       ("https://h/p", "https://h/p")])
def test_url_is_cut_before_query_and_fragment(codec, url, full):
    got = dict(attrs(only_span(codec, new_span(transport=hm.Transport(http=hm.HttpMeta("", url, 0))))))
    assert (got["http.request.method"], got["http.response.status_code"]) == ("", 0)
    assert got.get("url.full") == full


@pytest.mark.parametrize("payload, exported, encoding", [
    (b"\x00\x01", "AAE=", "base64"),
    ("héllo\n\t\r".encode(), "héllo\n\t\r", None),
    (b"\xff\xfe", "//4=", "base64"),
    (b"a\x1bb", base64.b64encode(b"a\x1bb").decode(), "base64"),
    (b"x" * 13 + b"\x1f" + b"y" * 9, base64.b64encode(b"x" * 13 + b"\x1f" + b"y" * 9).decode(), "base64"),
    (b"x" * 17 + b"\x7f", "x" * 17 + "\x7f", None),
    (("é" * 9 + "\t\n\r" + "z" * 8).encode(), "é" * 9 + "\t\n\r" + "z" * 8, None),
])
def test_byte_rendering(codec, payload, exported, encoding):
    stale = [("korvel.input_data.encoding", "stale"), ("x", 1)]
    s = only_span(codec, new_span(input_data=payload, extra=stale))
    expected = [("x", 1), ("korvel.input_data", exported)]
    if encoding:
        expected.append(("korvel.input_data.encoding", "base64"))
    assert attrs(s) == expected


def test_confidence_is_the_shortest_decimal(codec):
    got = dict(attrs(only_span(codec, new_span(correlation=hm.Correlation(0.1)))))
    assert got["korvel.parent_confidence"] == 0.1
    assert "korvel.parent_source" not in got


def test_no_span_items_give_empty_output(codec):
    env = new_envelope([])
    assert codec.encode_otlp_traces(env) == b""
    assert codec.encode_otlp_requests(env) == ([], 0)
    assert codec.decode_otlp_traces(codec.encode_otlp_traces(env)) == {"resource_spans": []}


# ---- unique keys ----

@pytest.mark.parametrize("span_kw, expected", [
    # The span's own fields win over extra entries of their key; among extras the first wins.
    (dict(extra=[("server.address", "dup"), ("a", 1), ("a", 2)], server_address="real"),
     [("a", 1), ("server.address", "real")]),
    (dict(extra=[("korvel.input_data", "stale"), ("k", "v"), ("k", 2)], input_data=b"in"),
     [("k", "v"), ("korvel.input_data", "in")]),
    (dict(extra=[("korvel.limitations", "host"), ("error.type", "x")], error_type="Timeout",
          capture_integrity=integrity(["body_cap_exceeded"])),
     [("korvel.limitations", ["body_cap_exceeded"]), ("korvel.capture.request_headers", False),
      ("korvel.capture.request_body", False), ("korvel.capture.response_headers", False),
      ("korvel.capture.response_body", False), ("error.type", "Timeout")]),
    # Without the field, the extra entry stays.
    (dict(extra=[("korvel.limitations", "host"), ("error.type", "x")]),
     [("korvel.limitations", "host"), ("error.type", "x")]),
    # The host's pair comes before the flattened gen_ai fields, and the name reads it too.
    (dict(extra=[("gen_ai.request.model", "host")], gen_ai=hm.Llm("chat", request_model="g")),
     [("gen_ai.request.model", "host"), ("gen_ai.operation.name", "chat")]),
    # Every unknown limitation text survives, in order, in one array.
    (dict(extra=[("korvel.limitation.unmapped", "host")],
          capture_integrity=integrity(["u1", "body_cap_exceeded", "u2", "u1"])),
     [("korvel.limitation.unmapped", ["host", "u1", "u2", "u1"]),
      ("korvel.limitations", ["vocabulary_unmapped", "body_cap_exceeded", "vocabulary_unmapped",
                              "vocabulary_unmapped"]),
      ("korvel.capture.request_headers", False), ("korvel.capture.request_body", False),
      ("korvel.capture.response_headers", False), ("korvel.capture.response_body", False)]),
    (dict(capture_integrity=integrity(["only"])),
     [("korvel.limitation.unmapped", ["only"]), ("korvel.limitations", ["vocabulary_unmapped"]),
      ("korvel.capture.request_headers", False), ("korvel.capture.request_body", False),
      ("korvel.capture.response_headers", False), ("korvel.capture.response_body", False)]),
])
def test_each_attribute_key_is_sent_once(codec, span_kw, expected):
    s = only_span(codec, new_span(**span_kw))
    assert attrs(s) == expected
    if span_kw.get("gen_ai"):
        assert s.name == "chat host"


def test_event_attribute_keys_are_sent_once(codec):
    s = only_span(codec, new_span(events=[hm.Event(attributes=[("n", 1), ("m", "x"), ("n", 2)])]))
    assert attrs(s.events[0]) == [("n", 1), ("m", "x")]


# ---- truncation ----

@pytest.mark.parametrize("limit, extra, input_data, expected", [
    (3, [("s", "a€")], b"", [("s", "a")]),
    (8, [], bytes(range(10)), [("korvel.input_data", base64.b64encode(bytes(range(6))).decode()),
                               ("korvel.input_data.encoding", "base64")]),
    (8, [], b"0123456789", [("korvel.input_data", "01234567")]),
    (4, [], "aé€".encode(), [("korvel.input_data", "aé")]),
])
def test_truncation(native, codec, limit, extra, input_data, expected):
    limits = native.Limits(max_otlp_attribute_bytes=limit)
    got = attrs(only_span(codec, new_span(extra=extra, input_data=input_data), limits=limits))
    marker = ("korvel.limitations", ["otlp_attribute_truncated"])
    assert got == expected[:1] + [marker] + expected[1:]


@pytest.mark.parametrize("limit, payload", [
    (8, bytes(range(6))),        # base64 takes exactly 8
    (8, b"01234567"),            # text of exactly 8
    (7, bytes([0x80]) * 3),      # K = 3 bytes fit in either form
])
def test_values_that_fit_are_untouched(native, codec, limit, payload):
    limits = native.Limits(max_otlp_attribute_bytes=limit)
    got = dict(attrs(only_span(codec, new_span(input_data=payload), limits=limits)))
    assert "korvel.limitations" not in got
    assert got["korvel.input_data"] in (payload.decode("utf-8", "replace"), base64.b64encode(payload).decode())


def test_truncation_marks_once_and_reaches_events_and_links(native, codec):
    limits = native.Limits(max_otlp_attribute_bytes=30)
    span = new_span(capture_integrity=integrity(["otlp_attribute_truncated", "body_cap_exceeded"]),
                    events=[hm.Event(attributes=[("e", "x" * 40)])])
    s = only_span(codec, span, limits=limits)
    assert dict(attrs(s))["korvel.limitations"] == ["otlp_attribute_truncated", "body_cap_exceeded"]
    assert attrs(s.events[0]) == [("e", "x" * 30)]
    # Untouched spans get no marker, and resource attributes are never cut.
    rs = export(codec, new_span(), limits=limits, resource=hm.Resource("s" * 40)).resource_spans[0]
    assert "korvel.limitations" not in dict(attrs(rs.scope_spans[0].spans[0]))
    assert attrs(rs.resource)[0] == ("service.name", "s" * 40)


MESSAGE_KEYS = ("gen_ai.input.messages", "gen_ai.output.messages", "gen_ai.system_instructions")
# The members that name a message or part rather than carry its content.
NAMING = {"type", "role", "finish_reason", "id", "name", "modality", "mime_type", "file_id"}


@pytest.fixture(scope="module")
def conversation(native):
    """The three message attributes of a tool-using chat, as the semantic extraction writes them."""
    long = "Ünïcödé ✓ \"quoted\"\tand\n\u0001 controls 😀. " * 40
    request = {"model": "gpt-4o", "messages": [
        {"role": "system", "content": "You are terse. " * 30},
        {"role": "system", "content": "Cite sources."},
        {"role": "user", "content": [{"type": "text", "text": "Look this up: " + long},
                                     {"type": "image_url", "image_url": {"url": "https://img.example/a.png"}}]},
        {"role": "assistant", "content": "Searching. " * 20, "tool_calls": [
            {"id": "call_1", "type": "function",
             "function": {"name": "search", "arguments": json.dumps({"q": "ü" * 300, "n": 3})}}]},
        {"role": "tool", "tool_call_id": "call_1", "content": "result " * 200},
        {"role": "user", "content": "Thanks, now summarise."}]}
    response = {"id": "c", "object": "chat.completion", "model": "gpt-4o", "choices": [
        {"index": 0, "finish_reason": "stop", "message": {"role": "assistant", "content": long * 2}}]}
    rec = native.protocol.parse_llm_semantics("api.openai.com", "/v1/chat/completions",
                                              json.dumps(request).encode(), json.dumps(response).encode())
    return {"gen_ai.input.messages": rec.input_messages, "gen_ai.output.messages": rec.output_messages,
            "gen_ai.system_instructions": rec.system_instructions}


def texts_and_shape(cut, whole, naming=True):
    """Checks that `cut` is `whole` with only content strings shortened to prefixes; returns the
    (cut, whole) pairs of those strings."""
    assert type(cut) is type(whole)
    if isinstance(whole, str):
        assert whole.startswith(cut)
        return [(cut, whole)]
    if isinstance(whole, list):
        assert len(cut) == len(whole)
        return [p for c, w in zip(cut, whole) for p in texts_and_shape(c, w, naming)]
    if isinstance(whole, dict):
        assert cut.keys() == whole.keys()
        pairs = []
        for key, value in whole.items():
            if naming and key in NAMING:
                assert cut[key] == value
            elif naming and key == "parts":
                assert len(cut[key]) == len(value)
                pairs += [p for c, w in zip(cut[key], value) for p in texts_and_shape(c, w, True)]
            else:
                pairs += texts_and_shape(cut[key], value, False)
        return pairs
    assert cut == whole
    return []


def emptied(entry, naming=True):
    """An entry with every content string emptied: what it takes at the least."""
    if isinstance(entry, str):
        return ""
    if isinstance(entry, list):
        return [emptied(e, naming) for e in entry]
    if isinstance(entry, dict):
        return {k: v if naming and k in NAMING else
                [emptied(p, True) for p in v] if naming and k == "parts" and isinstance(v, list) else
                emptied(v, False) for k, v in entry.items()}
    return entry


def compact(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def escaped(text):
    return len(compact(text).encode()) - 2


@pytest.mark.parametrize("limit", [2, 3, 40, 100, 257, 600, 1001, 1500, 2500, 4000, 6000, 9000])
def test_message_attributes_stay_json_of_the_same_schema(native, codec, conversation, limit):
    s = only_span(codec, new_span(extra=list(conversation.items())),
                  limits=native.Limits(max_otlp_attribute_bytes=limit))
    got = dict(attrs(s))
    over = any(len(text.encode()) > limit for text in conversation.values())
    assert got.pop("korvel.limitations", None) == (["otlp_attribute_truncated"] if over else None)
    assert got.keys() == conversation.keys()
    for key, text in conversation.items():
        whole = json.loads(text)
        assert len(got[key].encode()) <= limit
        if len(text.encode()) <= limit:
            assert got[key] == text
            continue
        cut = json.loads(got[key])
        # Conversations keep their latest messages, instructions their first parts.
        kept = whole[:len(cut)] if key == "gen_ai.system_instructions" else whole[len(whole) - len(cut):]
        pairs = texts_and_shape(cut, kept)
        # Whole entries go only when the texts alone could not make room: one more entry,
        # even emptied, would not fit.
        if len(cut) < len(whole):
            more = (whole[:len(cut) + 1] if key == "gen_ai.system_instructions"
                    else whole[len(whole) - len(cut) - 1:])
            assert len(compact([emptied(e) for e in more]).encode()) > limit
        # The longest texts are cut first: no text left whole is longer than a cut one (up to
        # the last character or escape, which may not fit).
        cut_sizes = [escaped(c) for c, w in pairs if c != w]
        whole_sizes = [escaped(c) for c, w in pairs if c == w]
        assert cut_sizes or len(cut) < len(whole)
        if cut_sizes and whole_sizes:
            assert max(whole_sizes) <= min(cut_sizes) + 6


def test_message_attributes_keep_more_as_the_limit_grows(native, codec, conversation):
    kept = []
    for limit in range(200, 12000, 350):
        got = dict(attrs(only_span(codec, new_span(extra=list(conversation.items())),
                                   limits=native.Limits(max_otlp_attribute_bytes=limit))))
        kept.append([len(got[k]) for k in MESSAGE_KEYS] + [len(json.loads(got[k])) for k in MESSAGE_KEYS])
    assert all(a <= b for x, y in zip(kept, kept[1:]) for a, b in zip(x, y))


@pytest.mark.parametrize("limit, value, expected", [
    (0, '[{"role":"user","parts":[]}]', ""),
    (1, '[{"role":"user","parts":[]}]', ""),
    (12, '[{"role":"user","parts":[]}]', "[]"),
    (5, "not json at all", "not j"),           # not JSON: an ordinary cut
    (6, '{"role": "x"}', '{"role'),            # not an array: an ordinary cut
    (9, '[ "ab" , "cdef" ]', '["a","c"]'),    # reformatted compactly, then cut
])
def test_message_attribute_edge_cases(native, codec, limit, value, expected):
    got = dict(attrs(only_span(codec, new_span(extra=[("gen_ai.input.messages", value)]),
                               limits=native.Limits(max_otlp_attribute_bytes=limit))))
    assert got["gen_ai.input.messages"] == expected


def test_limit_zero_empties_values_and_drops_every_span(native, codec):
    limits = native.Limits(max_otlp_attribute_bytes=0, max_otlp_request_bytes=0)
    s = only_span(codec, new_span(extra=[("s", "x"), ("n", 1)], input_data=b"\x00"), limits=limits)
    assert attrs(s) == [("s", ""), ("n", 1), ("korvel.input_data", ""),
                        ("korvel.limitations", ["otlp_attribute_truncated"])]
    assert codec.encode_otlp_requests(new_envelope([new_span(), new_span()]), limits=limits) == ([], 2)


# ---- entry points ----

def test_encode_otlp_requests_signature(codec):
    params = inspect.signature(codec.encode_otlp_requests).parameters
    assert list(params) == ["envelope", "pii_mode", "pii_disabled", "limits", "compress"]
    assert params["compress"].default is True


@pytest.mark.parametrize("kwargs, exc, match", [
    ({"pii_mode": b"off"}, TypeError, "pii_mode"),
    ({"pii_disabled": "email"}, TypeError, "pii_disabled"),
    ({"limits": {}}, TypeError, "limits"),
    ({"compress": 1}, TypeError, "compress"),
    ({"pii_mode": "Mask"}, ValueError, r'^unsupported pii_mode "Mask" \(expected "mask" or "off"\)$'),
    ({"pii_mode": 'a"b\\\t'}, ValueError, r'^unsupported pii_mode "a\\"b\\\\\\t" '),
])
def test_argument_errors(codec, kwargs, exc, match):
    with pytest.raises(exc, match=match):
        codec.encode_otlp_requests(new_envelope([new_span()]), **kwargs)


def test_envelope_errors_win_and_snapshots_are_not_read(codec):
    broken = new_envelope([new_span()])
    del broken.spans[0].context
    with pytest.raises(AttributeError):
        codec.encode_otlp_traces(broken, pii_mode="bogus")
    env = new_envelope([new_span()])
    del env.state_snapshots
    assert codec.encode_otlp_traces(env)
    # Unknown categories are not checked while masking is off.
    assert codec.encode_otlp_traces(env, "off", ["no-such-category"]) == codec.encode_otlp_traces(env)


def test_encoders_run_in_parallel_threads(codec):
    env = new_envelope([new_span(name=f"s{i}", input_data=bytes(range(256)) * 64) for i in range(200)])
    want = codec.encode_otlp_requests(env)
    got = []

    def work():
        got.append(codec.encode_otlp_requests(env))

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert got == [want] * 4


# ---- masking ----

def masked_span(codec, span, **kw):
    req = ExportTraceServiceRequest()
    req.ParseFromString(codec.encode_otlp_traces(new_envelope([span]), pii_mode="mask", **kw))
    return req.resource_spans[0].scope_spans[0].spans[0]


def test_mask_marks_changed_spans_before_truncation(native, codec):
    span = new_span(name="mail bob@example.com", input_data=b'{"to": "bob@example.com"}', extra=[("k", "x")],
                    gen_ai=hm.Llm("chat", stop_sequences=["a@b.io", "ok"]),
                    events=[hm.Event("e", attributes=[("v", "a@b.io")])])
    s = masked_span(codec, span)
    assert s.name == "mail [EMAIL]"
    assert attrs(s) == [("k", "x"), ("gen_ai.operation.name", "chat"),
                        ("gen_ai.request.stop_sequences", ["[EMAIL]", "ok"]),
                        ("korvel.input_data", '{"to": "[EMAIL]"}'), ("korvel.redacted", True)]
    assert attrs(s.events[0]) == [("v", "[EMAIL]")]
    # Masking sees the whole payload: an address cut in half by truncation would leak.
    cut = masked_span(codec, new_span(input_data=b"x" * 20 + b" bob@example.com"),
                      limits=native.Limits(max_otlp_attribute_bytes=24))
    assert dict(attrs(cut))["korvel.input_data"] == "x" * 20 + " [EM"


def test_mask_leaves_clean_spans_and_honours_disabled_categories(codec):
    clean = new_span(name="plain", extra=[("k", "v")])
    assert attrs(masked_span(codec, clean)) == [("k", "v")]
    s = masked_span(codec, new_span(name="bob@example.com"), pii_disabled=["email"])
    assert s.name == "bob@example.com" and attrs(s) == []
    with pytest.raises(ValueError, match="^unknown PII category: nope"):
        codec.encode_otlp_requests(new_envelope([clean]), pii_mode="mask", pii_disabled=["nope"])


def test_redacted_marker_stays_unique(codec):
    s = masked_span(codec, new_span(name="bob@example.com", extra=[("korvel.redacted", False), ("k", "v")]))
    assert attrs(s) == [("korvel.redacted", True), ("k", "v")]
    # Nothing masked: the host's own entry is left as it was.
    s = masked_span(codec, new_span(name="plain", extra=[("korvel.redacted", False)]))
    assert attrs(s) == [("korvel.redacted", False)]
