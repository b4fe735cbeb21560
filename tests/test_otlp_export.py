"""OTLP export: mapping of envelope spans, byte rendering, truncation, and the entry points."""

import base64
import inspect
import threading

import pytest
from opentelemetry.proto.collector.trace.v1.trace_service_pb2 import ExportTraceServiceRequest

import host_objects as h


@pytest.fixture(scope="module")
def codec(native):
    return native.codec


def export(codec, *spans, limits=None, **envelope_kw):
    """The one-request encoding parsed by the official OTLP classes."""
    req = ExportTraceServiceRequest()
    req.ParseFromString(codec.encode_otlp_traces(h.envelope(spans, **envelope_kw), limits=limits))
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
    span = h.span(
        name="llm", parent_span_id=b"\x09" * 8, kind=h.Value("server"), status=h.Value("error"),
        status_message="bad", input_data=b'{"q": 1}', output_data=b"\x00\x01",
        error_type="Timeout", server_address="api.example", server_port=443,
        extra=[("custom", 1), ("server.address", "dup")],
        gen_ai=h.gen_ai("chat", request_model="gpt", input_tokens=3, temperature=0.5),
        transport=h.transport("http", http=h.http("POST", "https://api.example/v1/x?key=secret#frag", 200)),
        correlation=h.correlation(0.1, strategy="contextvar", request_id="r1", operation_id="o1", attempt_id="a1"),
        capture_integrity=h.capture_integrity(["body_cap_exceeded", "mystery"], request_body_captured=True,
                                              truncated=True, redacted=True, dropped_chunk_count=2),
        events=[h.event("first", 7, [("n", 2)])],
        links=[h.link(reason="handoff_from"), h.link(reason=None)],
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
    assert attrs(s) == [
        ("custom", 1), ("server.address", "dup"),
        ("gen_ai.operation.name", "chat"), ("gen_ai.request.model", "gpt"),
        ("gen_ai.usage.input_tokens", 3), ("gen_ai.request.temperature", 0.5),
        ("korvel.limitation.unmapped", "mystery"),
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
    rs = export(codec, h.span(), resource=h.resource("shop", "v9", "prod")).resource_spans[0]
    assert attrs(rs.resource) == [
        ("service.name", "shop"), ("telemetry.sdk.name", "korvel"), ("telemetry.sdk.version", "1.2.3"),
        ("telemetry.sdk.language", "python"), ("service.version", "v9"), ("deployment.environment.name", "prod")]
    rs = export(codec, h.span(), resource=h.resource("", "", "")).resource_spans[0]
    assert attrs(rs.resource)[0] == ("service.name", "unknown_service:python")
    assert len(rs.resource.attributes) == 4


@pytest.mark.parametrize("extra, gen_ai, name", [
    ([("gen_ai.operation.name", "Chat"), ("gen_ai.request.model", ""), ("gen_ai.response.model", "m1")], None,
     "Chat m1"),
    ([], h.gen_ai("embeddings", response_model="e5"), "embeddings e5"),
    ([], h.gen_ai("generate_content", request_model="g", response_model="ignored"), "generate_content g"),
    ([], h.gen_ai("text_completion"), "own"),                    # no model
    ([], h.gen_ai("invoke_agent", request_model="m"), "own"),    # not a model operation
    ([("gen_ai.operation.name", 1), ("gen_ai.request.model", "m")], h.gen_ai("chat"), "own"),  # first is no string
    ([("gen_ai.request.model", 5)], h.gen_ai("chat", response_model="r"), "chat r"),
])
def test_span_name(codec, extra, gen_ai, name):
    assert only_span(codec, h.span(name="own", extra=extra, gen_ai=gen_ai)).name == name


@pytest.mark.parametrize("operation, prefix", [
    ("execute_tool", "gen_ai.tool.call"), ("Execute_Tool", None), ("chat", None)])
def test_tool_span_payload_keys(codec, operation, prefix):
    s = only_span(codec, h.span(name="t", gen_ai=h.gen_ai(operation), input_data=b"in", output_data=b"out"))
    keys = dict(attrs(s))
    if prefix:
        assert (keys["gen_ai.tool.call.arguments"], keys["gen_ai.tool.call.result"]) == ("in", "out")
        assert "korvel.input_data" not in keys and s.name == "t"
    else:
        assert (keys["korvel.input_data"], keys["korvel.output_data"]) == ("in", "out")


@pytest.mark.parametrize("kind, otlp", [("internal", 1), ("client", 3), ("server", 2), ("producer", 4),
                                        ("consumer", 5), ("unspecified", 0), ("bogus", 0)])
def test_kind(codec, kind, otlp):
    assert only_span(codec, h.span(kind=h.Value(kind))).kind == otlp


@pytest.mark.parametrize("status, code", [("ok", 1), ("error", 2), ("unset", 0), ("other", 0)])
def test_status_always_present(codec, status, code):
    s = only_span(codec, h.span(status=h.Value(status), status_message="m"))
    assert s.HasField("status") and (s.status.code, s.status.message) == (code, "m")


@pytest.mark.parametrize("protocol, expected", [
    ("sse", [("network.protocol.name", "http"), ("korvel.transport.protocol", "sse")]),
    ("grpc", [("network.protocol.name", "grpc")]),
    ("nonsense", [("network.protocol.name", "")]),
])
def test_protocol(codec, protocol, expected):
    assert attrs(only_span(codec, h.span(transport=h.transport(protocol)))) == expected


@pytest.mark.parametrize("url, full", [("/a/b?q=1#f", "/a/b"), ("/a#f", "/a"), ("?x", None), ("", None),
                                       ("https://h/p", "https://h/p")])
def test_url_is_cut_before_query_and_fragment(codec, url, full):
    got = dict(attrs(only_span(codec, h.span(transport=h.transport(http=h.http("", url, 0))))))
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
    s = only_span(codec, h.span(input_data=payload, extra=stale))
    expected = [("x", 1), ("korvel.input_data", exported)]
    if encoding:
        expected.append(("korvel.input_data.encoding", "base64"))
    assert attrs(s) == expected


def test_confidence_is_the_shortest_decimal(codec):
    got = dict(attrs(only_span(codec, h.span(correlation=h.correlation(0.1)))))
    assert got["korvel.parent_confidence"] == 0.1
    assert "korvel.parent_source" not in got


def test_no_span_items_give_empty_output(codec):
    env = h.envelope([])
    assert codec.encode_otlp_traces(env) == b""
    assert codec.encode_otlp_requests(env) == ([], 0)
    assert codec.decode_otlp_traces(codec.encode_otlp_traces(env)) == {"resource_spans": []}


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
    got = attrs(only_span(codec, h.span(extra=extra, input_data=input_data), limits=limits))
    marker = ("korvel.limitations", ["otlp_attribute_truncated"])
    assert got == expected[:1] + [marker] + expected[1:]


@pytest.mark.parametrize("limit, payload", [
    (8, bytes(range(6))),        # base64 takes exactly 8
    (8, b"01234567"),            # text of exactly 8
    (7, bytes([0x80]) * 3),      # K = 3 bytes fit in either form
])
def test_values_that_fit_are_untouched(native, codec, limit, payload):
    limits = native.Limits(max_otlp_attribute_bytes=limit)
    got = dict(attrs(only_span(codec, h.span(input_data=payload), limits=limits)))
    assert "korvel.limitations" not in got
    assert got["korvel.input_data"] in (payload.decode("utf-8", "replace"), base64.b64encode(payload).decode())


def test_truncation_marks_once_and_reaches_events_and_links(native, codec):
    limits = native.Limits(max_otlp_attribute_bytes=30)
    span = h.span(capture_integrity=h.capture_integrity(["otlp_attribute_truncated", "body_cap_exceeded"]),
                  events=[h.event(attributes=[("e", "x" * 40)])])
    s = only_span(codec, span, limits=limits)
    assert dict(attrs(s))["korvel.limitations"] == ["otlp_attribute_truncated", "body_cap_exceeded"]
    assert attrs(s.events[0]) == [("e", "x" * 30)]
    # Untouched spans get no marker, and resource attributes are never cut.
    rs = export(codec, h.span(), limits=limits, resource=h.resource("s" * 40)).resource_spans[0]
    assert "korvel.limitations" not in dict(attrs(rs.scope_spans[0].spans[0]))
    assert attrs(rs.resource)[0] == ("service.name", "s" * 40)


def test_limit_zero_empties_values_and_drops_every_span(native, codec):
    limits = native.Limits(max_otlp_attribute_bytes=0, max_otlp_request_bytes=0)
    s = only_span(codec, h.span(extra=[("s", "x"), ("n", 1)], input_data=b"\x00"), limits=limits)
    assert attrs(s) == [("s", ""), ("n", 1), ("korvel.input_data", ""),
                        ("korvel.limitations", ["otlp_attribute_truncated"])]
    assert codec.encode_otlp_requests(h.envelope([h.span(), h.span()]), limits=limits) == ([], 2)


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
        codec.encode_otlp_requests(h.envelope([h.span()]), **kwargs)


def test_envelope_errors_win_and_snapshots_are_not_read(codec):
    broken = h.envelope([h.span()])
    del broken.spans[0].name
    with pytest.raises(AttributeError):
        codec.encode_otlp_traces(broken, pii_mode="bogus")
    env = h.envelope([h.span()])
    assert not hasattr(env, "state_snapshots")
    assert codec.encode_otlp_traces(env)
    # Unknown categories are not checked while masking is off.
    assert codec.encode_otlp_traces(env, "off", ["no-such-category"]) == codec.encode_otlp_traces(env)


def test_encoders_run_in_parallel_threads(codec):
    env = h.envelope([h.span(name=f"s{i}", input_data=bytes(range(256)) * 64) for i in range(200)])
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
    req.ParseFromString(codec.encode_otlp_traces(h.envelope([span]), pii_mode="mask", **kw))
    return req.resource_spans[0].scope_spans[0].spans[0]


def test_mask_marks_changed_spans_before_truncation(native, codec):
    span = h.span(name="mail bob@example.com", input_data=b'{"to": "bob@example.com"}', extra=[("k", "x")],
                  gen_ai=h.gen_ai("chat", stop_sequences=["a@b.io", "ok"]),
                  events=[h.event("e", attributes=[("v", "a@b.io")])])
    s = masked_span(codec, span)
    assert s.name == "mail [EMAIL]"
    assert attrs(s) == [("k", "x"), ("gen_ai.operation.name", "chat"),
                        ("gen_ai.request.stop_sequences", ["[EMAIL]", "ok"]),
                        ("korvel.input_data", '{"to": "[EMAIL]"}'), ("korvel.redacted", True)]
    assert attrs(s.events[0]) == [("v", "[EMAIL]")]
    # Masking sees the whole payload: an address cut in half by truncation would leak.
    cut = masked_span(codec, h.span(input_data=b"x" * 20 + b" bob@example.com"),
                      limits=native.Limits(max_otlp_attribute_bytes=24))
    assert dict(attrs(cut))["korvel.input_data"] == "x" * 20 + " [EM"


def test_mask_leaves_clean_spans_and_honours_disabled_categories(codec):
    clean = h.span(name="plain", extra=[("k", "v")])
    assert attrs(masked_span(codec, clean)) == [("k", "v")]
    s = masked_span(codec, h.span(name="bob@example.com"), pii_disabled=["email"])
    assert s.name == "bob@example.com" and attrs(s) == []
    with pytest.raises(ValueError, match="^unknown PII category: nope"):
        codec.encode_otlp_requests(h.envelope([clean]), pii_mode="mask", pii_disabled=["nope"])
