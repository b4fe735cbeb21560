"""Reading the host's envelope objects: the order in which attributes are read, the value
kinds and their refusals (the host's own exceptions pass through unchanged), the flattening
of LLM, agent and tool descriptions, and the encoder's arguments."""
import dataclasses
import enum
import sys
import threading

import pytest

import host_model as hm


@pytest.fixture(scope="session")
def codec(native):
    return native.codec


def first_span(codec, env):
    return codec.decode_envelope_py(codec.encode_envelope_py(env))["items"][0]["span"]


def extra_of(codec, span):
    return [(e["key"], e["value"]) for e in first_span(codec, hm.Envelope(spans=[span]))["extra"]]


# ---- reading order ---------------------------------------------------------------------


class Rec:
    """Wraps a model object and logs every attribute read, with its path."""

    def __init__(self, obj, path, log):
        self.__dict__.update(_obj=obj, _path=path, _log=log)

    def __getattr__(self, name):
        path = f"{self._path}.{name}" if self._path else name
        self._log.append(path)
        return wrap(getattr(self._obj, name), path, self._log)


def wrap(v, path, log):
    if isinstance(v, enum.Enum) or isinstance(v, hm.Tag) or dataclasses.is_dataclass(v):
        return Rec(v, path, log)
    if isinstance(v, list) and v and (isinstance(v[0], enum.Enum) or not isinstance(v[0], (tuple, str, int))):
        return [wrap(x, f"{path}[{i}]", log) for i, x in enumerate(v)]
    return v


def full_span():
    return hm.Span(
        parent_span_id=hm.Id(b"p"), error_type="E", server_address="h", server_port=1, workflow_name="w",
        capture_sources=[hm.CaptureSource.SSL],
        extra=[("k", "v")],
        gen_ai=hm.Llm(provider=hm.Tag("openai")),
        agent=hm.Agent(agent_type=hm.Tag("in_process")),
        tool=hm.Tool(execution_type=hm.Tag("network")),
        transport=hm.Transport(http=hm.HttpMeta(), grpc=hm.GrpcMeta(), websocket=hm.WebSocketMeta(), mcp=hm.McpMeta(),
                               sse=hm.SseMeta(), a2a=hm.A2aMeta()),
        capture_integrity=hm.CaptureIntegrity(limitations=[hm.Tag("ws_no_close")]),
        correlation=hm.Correlation(strategy=hm.Tag("header"), active_span_id_at_capture=hm.Id(b"a")),
        events=[hm.Event()],
        links=[hm.Link(reason=hm.Tag("triggered_by"))],
    )


LLM_ATTRS = [
    "operation", "provider", "provider.value", "request_model", "response_model", "response_id", "prompt_name",
    "input_tokens", "output_tokens", "cache_read_input_tokens", "cache_creation_input_tokens",
    "reasoning_output_tokens", "max_tokens", "seed", "choice_count", "temperature", "top_p", "top_k",
    "frequency_penalty", "presence_penalty", "time_to_first_chunk_s", "stream", "stop_sequences", "finish_reasons",
    "encoding_formats", "output_type",
]

SPAN_ORDER = (
    ["context", "context.trace_id", "context.trace_id.value", "context.span_id", "context.span_id.value", "name",
     "kind", "kind.value", "start_time_ns", "end_time_ns", "status", "status.value", "status_message", "input_data",
     "output_data", "parent_span_id", "parent_span_id.value", "error_type", "server_address", "server_port",
     "workflow_name", "capture_sources", "capture_sources[0].value", "extra", "gen_ai"]
    + [f"gen_ai.{a}" for a in LLM_ATTRS]
    + ["agent", "agent.name", "agent.id", "agent.description", "agent.version", "agent.parent_agent",
       "agent.agent_type", "agent.agent_type.value",
       "tool", "tool.name", "tool.call_id", "tool.description", "tool.type", "tool.execution_type",
       "tool.execution_type.value",
       "transport", "transport.timing", "transport.connection_id", "transport.protocol", "transport.protocol.value",
       "transport.direction", "transport.direction.value"]
    + [f"transport.timing.{t}" for t in ("tcp_connect_ms", "tls_handshake_ms", "ttfb_ms", "transfer_ms", "ttft_ms")]
    + [f"transport.{a}" for a in (
        "request_size", "response_size", "request_modality", "request_modality.value", "response_modality",
        "response_modality.value", "is_streaming", "chunk_index", "is_final_chunk", "connection_reused",
        "http", "http.method", "http.url", "http.status_code",
        "grpc", "grpc.service", "grpc.method", "grpc.stream_id", "grpc.status_code", "grpc.encoding",
        "websocket", "websocket.opcode", "websocket.direction", "mcp", "mcp.rpc_method", "mcp.rpc_id",
        "sse", "sse.event_type", "a2a", "a2a.task_id", "a2a.transport", "request_blob_ref", "response_blob_ref")]
    + ["capture_integrity", "capture_integrity.limitations", "capture_integrity.limitations[0].value"]
    + [f"capture_integrity.{a}" for a in (
        "request_headers_captured", "request_body_captured", "response_headers_captured", "response_body_captured",
        "redacted", "truncated", "dropped_chunk_count")]
    + ["correlation", "correlation.confidence", "correlation.operation_id", "correlation.request_id",
       "correlation.attempt_id", "correlation.strategy", "correlation.strategy.value",
       "correlation.active_span_id_at_capture", "correlation.active_span_id_at_capture.value",
       "events", "events[0].name", "events[0].timestamp_ns", "events[0].attributes",
       "links", "links[0].trace_id", "links[0].trace_id.value", "links[0].span_id", "links[0].span_id.value",
       "links[0].reason", "links[0].reason.value"]
)

SNAPSHOT_ORDER = [
    "trace_id", "trace_id.value", "span_id", "span_id.value", "timestamp_ns", "snapshot_type", "turn_index",
    "conversation_state", "attributes", "input_refs", "input_refs[0].key", "input_refs[0].content_hash",
    "input_refs[0].blob_ref", "tool_definitions", "tool_definitions.set_hash", "tool_definitions.tools",
    "tool_definitions.tools[0].name", "tool_definitions.tools[0].parameters_schema",
    "tool_definitions.tools[0].description", "tool_definitions.tools[0].version", "tool_definitions.tools[0].hash",
    "tool_definitions.tools[0].type", "tool_definitions.tools[0].type.value",
]

HEADER_ORDER = (
    ["header", "header.sdk", "header.event_id", "header.api_key", "header.sent_at_ns"]
    + [f"header.sdk.{a}" for a in ("name", "version", "python_version", "os", "arch", "adapters", "interceptors",
                                    "otel_semconv_version", "shell")]
    + ["header.resource", "header.resource.service_name", "header.resource.release", "header.resource.environment"]
)


def test_reading_order(codec):
    env = hm.Envelope(
        spans=[full_span()],
        state_snapshots=[hm.StateSnapshot(input_refs=[hm.InputRef()], tool_definitions=hm.ToolDefinitionSet(
            tools=[hm.ToolDefinition(type=hm.Tag("function"))]))],
        header=hm.Header(resource=hm.Resource()),
    )
    log = []
    codec.encode_envelope_py(Rec(env, "", log))
    want = (["spans"] + [f"spans[0].{a}" for a in SPAN_ORDER] + ["state_snapshots"]
            + [f"state_snapshots[0].{a}" for a in SNAPSHOT_ORDER] + HEADER_ORDER)
    assert log == want


def test_iteration_is_lazy_and_single_pass(codec):
    consumed = []

    def gen():
        for i in range(3):
            consumed.append(i)
            yield hm.Span(name=f"s{i}")

    got = codec.decode_envelope_py(codec.encode_envelope_py(hm.Envelope(spans=gen(), state_snapshots=iter([]))))
    assert consumed == [0, 1, 2]
    assert [i["span"]["name"] for i in got["items"]] == ["s0", "s1", "s2"]


# ---- failures pass through unchanged -------------------------------------------------


class Boom(Exception):
    pass


def raising_iter():
    yield hm.Span()
    raise Boom("iterator failed")


def without(obj, name):
    """A copy of a dataclass object that lacks one attribute."""
    fields = {f.name: getattr(obj, f.name) for f in dataclasses.fields(obj) if f.name != name}
    return type(f"Without_{name}", (), fields)()


def span_env(**changes):
    return hm.Envelope(spans=[dataclasses.replace(hm.Span(), **changes)])


def snapshot_env(**changes):
    return hm.Envelope(state_snapshots=[dataclasses.replace(hm.StateSnapshot(), **changes)])


FAILURES = [
    ("no state_snapshots", without(hm.Envelope(), "state_snapshots"), AttributeError),
    ("spans None", hm.Envelope(spans=None), TypeError),
    ("iterator raises", hm.Envelope(spans=raising_iter()), Boom),
    ("span lacks links", hm.Envelope(spans=[without(hm.Span(), "links")]), AttributeError),
    ("kind as plain str", span_env(kind="client"), TypeError),
    ("kind value not str", span_env(kind=hm.Tag(2)), TypeError),
    ("operation None", span_env(gen_ai=hm.Llm(operation=None)), TypeError),
    ("trace id str", span_env(context=hm.SpanContext(trace_id=hm.Id("abc"))), TypeError),
    ("trace id item > 255", span_env(context=hm.SpanContext(trace_id=hm.Id([1, 256]))), OverflowError),
    ("trace id item negative", span_env(context=hm.SpanContext(trace_id=hm.Id([-1]))), OverflowError),
    ("trace id item not int", span_env(context=hm.SpanContext(trace_id=hm.Id([1.0]))), TypeError),
    ("trace id not a sequence", span_env(context=hm.SpanContext(trace_id=hm.Id(7))), TypeError),
    ("name not str", span_env(name=b"x"), TypeError),
    ("name lone surrogate", span_env(name="\ud800"), UnicodeEncodeError),
    ("start negative", span_env(start_time_ns=-1), OverflowError),
    ("start past u64", span_env(start_time_ns=2**64), OverflowError),
    ("start float", span_env(start_time_ns=1.5), TypeError),
    ("port past i32", span_env(server_port=2**31), OverflowError),
    ("input_data str", span_env(input_data="x"), TypeError),
    ("extra None", span_env(extra=None), TypeError),
    ("events None", span_env(events=None), TypeError),
    ("links None", span_env(links=None), TypeError),
    ("capture_sources None", span_env(capture_sources=None), TypeError),
    ("capture source plain str", span_env(capture_sources=["ssl"]), TypeError),
    ("pair value None", span_env(extra=[("a", None)]), TypeError),
    ("pair key not str", span_env(extra=[(1, "a")]), TypeError),
    ("pair value huge int", span_env(extra=[("a", 10**400)]), TypeError),
    ("pair too short", span_env(extra=[("a",)]), IndexError),
    ("stream as int", span_env(gen_ai=hm.Llm(stream=1)), TypeError),
    ("tokens past i64", span_env(gen_ai=hm.Llm(input_tokens=2**63)), OverflowError),
    ("stop_sequences str", span_env(gen_ai=hm.Llm(stop_sequences="stop")), TypeError),
    ("agent without name", span_env(agent=without(hm.Agent(), "name")), AttributeError),
    ("timing None", span_env(transport=hm.Transport(timing=None)), AttributeError),
    ("timing not a number", span_env(transport=hm.Transport(timing=hm.Timing(ttfb_ms="1"))), TypeError),
    ("websocket direction enum", span_env(transport=hm.Transport(websocket=hm.WebSocketMeta(direction=hm.Tag("x")))),
     TypeError),
    ("limitation not str", span_env(capture_integrity=hm.CaptureIntegrity(limitations=[5])), TypeError),
    ("redacted None", span_env(capture_integrity=hm.CaptureIntegrity(redacted=None)), TypeError),
    ("confidence None", span_env(correlation=hm.Correlation(confidence=None)), TypeError),
    ("snapshot trace id str", snapshot_env(trace_id=hm.Id("abc")), TypeError),
    ("snapshot type enum object", snapshot_env(snapshot_type=hm.Tag("span_start")), TypeError),
    ("turn index past i32", snapshot_env(turn_index=-(2**31) - 1), OverflowError),
    ("tool type bad value", snapshot_env(tool_definitions=hm.ToolDefinitionSet(
        tools=[hm.ToolDefinition(type=hm.Tag(1))])), TypeError),
    ("adapters str", hm.Envelope(header=hm.Header(sdk=hm.Sdk(adapters="abc"))), TypeError),
    ("adapters item not str", hm.Envelope(header=hm.Header(sdk=hm.Sdk(adapters=[1]))), TypeError),
    ("sdk None", hm.Envelope(header=hm.Header(sdk=None)), AttributeError),
    ("sent_at negative", hm.Envelope(header=hm.Header(sent_at_ns=-1)), OverflowError),
]


@pytest.mark.parametrize("env, exc", [f[1:] for f in FAILURES], ids=[f[0] for f in FAILURES])
def test_conversion_failures(codec, env, exc):
    with pytest.raises(exc):
        codec.encode_envelope_py(env)


@pytest.mark.parametrize("env, exc, field, expected", [
    (span_env(kind="client"), TypeError, "Span.kind", "expected an enum member whose value is a str, got str"),
    (span_env(kind=hm.Tag(2)), TypeError, "Span.kind", "got a value of type int"),
    (span_env(capture_sources=["ssl"]), TypeError, "Span.capture_sources", "expected an enum member"),
    (span_env(name=b"x"), TypeError, "Span.name", "expected str, got bytes"),
    (span_env(start_time_ns=-1), OverflowError, "Span.start_time_ns", "negative"),
    (span_env(context=hm.SpanContext(trace_id=hm.Id("abc"))), TypeError, "SpanContext.trace_id", "str"),
    (span_env(extra=[("a", None)]), TypeError, "Span.extra", "expected str, got NoneType"),
    (span_env(gen_ai=hm.Llm(stream=1)), TypeError, "Llm.stream", "expected bool, got int"),
    (span_env(transport=hm.Transport(http=hm.HttpMeta(status_code="200"))), TypeError, "HttpMeta.status_code",
     "cannot be interpreted as an integer"),
    (span_env(transport=hm.Transport(timing=hm.Timing(ttfb_ms="1"))), TypeError, "Timing.ttfb_ms", "str"),
    (snapshot_env(turn_index=2**31), OverflowError, "StateSnapshot.turn_index", "greater than maximum"),
    (hm.Envelope(header=hm.Header(sdk=hm.Sdk(adapters="abc"))), TypeError, "Sdk.adapters", "cannot be taken as a list"),
    # Lists, and what is inside them: a list that is no iterable, a value of the wrong kind in a
    # list of values or in the pairs of a nested record.
    (span_env(capture_integrity=hm.CaptureIntegrity(limitations=[21])), TypeError, "CaptureIntegrity.limitations",
     "expected str, got int"),
    (span_env(events=[hm.Event(attributes=[("k", None)])]), TypeError, "Event.attributes",
     "expected str, got NoneType"),
    (span_env(events=[hm.Event(attributes=None)]), TypeError, "Event.attributes", "not iterable"),
    (snapshot_env(attributes=[("k", None)]), TypeError, "StateSnapshot.attributes", "expected str, got NoneType"),
    (span_env(links=None), TypeError, "Span.links", "'NoneType' object is not iterable"),
    (span_env(events=5), TypeError, "Span.events", "'int' object is not iterable"),
    (span_env(capture_sources=None), TypeError, "Span.capture_sources", "not iterable"),
    (span_env(extra=None), TypeError, "Span.extra", "not iterable"),
    (hm.Envelope(spans=None), TypeError, "Envelope.spans", "not iterable"),
    (hm.Envelope(state_snapshots=3), TypeError, "Envelope.state_snapshots", "not iterable"),
    (snapshot_env(input_refs=None), TypeError, "StateSnapshot.input_refs", "not iterable"),
    (snapshot_env(tool_definitions=hm.ToolDefinitionSet(tools=None)), TypeError, "ToolDefinitionSet.tools",
     "not iterable"),
])
def test_conversion_errors_name_the_field(codec, env, exc, field, expected):
    """A value of the wrong kind names the record type and attribute it was read from (the
    innermost one for nested objects) and what was expected; the converter's own error is the cause."""
    for encode in (codec.encode_envelope_py, codec.encode_otlp_traces):
        if encode is codec.encode_otlp_traces and not env.spans:
            continue
        with pytest.raises(exc) as e:
            encode(env)
        assert str(e.value).startswith(f"{field}: ")
        assert expected in str(e.value)
        assert e.value.field == field
        assert isinstance(e.value.__cause__, (TypeError, AttributeError, OverflowError))
        assert str(e.value) == f"{field}: {e.value.__cause__}"


def test_missing_attributes_and_host_errors_are_not_renamed(codec):
    with pytest.raises(AttributeError, match="has no attribute 'links'"):
        codec.encode_envelope_py(hm.Envelope(spans=[without(hm.Span(), "links")]))
    with pytest.raises(IndexError):
        codec.encode_envelope_py(span_env(extra=[("a",)]))


def test_host_exception_is_passed_up_as_is(codec):
    err = Boom("property failed")

    class Exploding:
        def __getattr__(self, name):
            if name == "status_message":
                raise err
            return getattr(hm.Span(), name)

    with pytest.raises(Boom) as e:
        codec.encode_envelope_py(hm.Envelope(spans=[Exploding()]))
    assert e.value is err

    class FailingList:  # an iteration that fails with the host's own error
        def __iter__(self):
            yield hm.Event()
            raise err

    with pytest.raises(Boom) as e:
        codec.encode_envelope_py(span_env(events=FailingList()))
    assert e.value is err


def test_enum_or_str_propagates_lookup_errors_other_than_attribute_error(codec):
    class Odd:
        @property
        def value(self):
            raise Boom("value")

    with pytest.raises(Boom):
        codec.encode_envelope_py(span_env(gen_ai=hm.Llm(provider=Odd())))

    class NoValue(str):
        @property
        def value(self):
            raise AttributeError("value")

    assert ("gen_ai.provider.name", "openai") in extra_of(codec, hm.Span(gen_ai=hm.Llm(provider=NoValue("openai"))))


def test_envelope_error_wins_over_pii_mode(codec):
    with pytest.raises(TypeError):
        codec.encode_envelope_py(span_env(kind="client"), pii_mode="nonsense")


# ---- conversions -----------------------------------------------------------------------


def test_extra_order_and_flattening(codec):
    span = hm.Span(extra=[("k", 1)], gen_ai=hm.Llm(operation="chat", provider="openai"), agent=hm.Agent(name="a"),
                   tool=hm.Tool(name="t"))
    assert extra_of(codec, span) == [
        ("k", 1), ("gen_ai.operation.name", "chat"), ("gen_ai.provider.name", "openai"), ("gen_ai.agent.name", "a"),
        ("gen_ai.tool.name", "t")]


def test_llm_only_operation(codec):
    assert extra_of(codec, hm.Span(gen_ai=hm.Llm(operation="chat"))) == [("gen_ai.operation.name", "chat")]


def test_llm_value_types(codec):
    class Op(str, enum.Enum):
        EMBEDDINGS = "embeddings"

    llm = hm.Llm(operation=Op.EMBEDDINGS, top_k=40, seed=7, temperature=1, stream=False, stop_sequences=[],
                 encoding_formats=("float",), time_to_first_chunk_s=0.25, cache_read_input_tokens=3,
                 output_type=hm.Tag("json"))
    assert extra_of(codec, hm.Span(gen_ai=llm)) == [
        ("gen_ai.operation.name", "embeddings"), ("gen_ai.usage.cache_read.input_tokens", 3),
        ("gen_ai.request.seed", 7), ("gen_ai.request.temperature", 1.0), ("gen_ai.request.top_k", 40.0),
        ("gen_ai.response.time_to_first_chunk", 0.25), ("gen_ai.request.stream", False),
        ("gen_ai.request.stop_sequences", []), ("gen_ai.request.encoding_formats", ["float"]),
        ("gen_ai.output.type", "json")]
    types = [type(v) for _, v in extra_of(codec, hm.Span(gen_ai=llm))]
    assert types[4] is float and types[2] is int


class PlainKind(enum.Enum):
    CLIENT = "client"


class RenamedKind(str, enum.Enum):
    """`value` overridden: the text read is what the property returns, not `_value_`."""
    A = "server"

    @property
    def value(self):
        return "client"


class InspectedKind(enum.Enum):
    B = "server"

    def __getattribute__(self, name):
        return "consumer" if name == "value" else super().__getattribute__(name)


class ChildOfRenamed(enum.Enum):
    C = "server"


ChildOfRenamed.value = RenamedKind.value  # replaced on the class after creation


@pytest.mark.parametrize("kind, want", [
    (PlainKind.CLIENT, "client"), (RenamedKind.A, "client"), (InspectedKind.B, "consumer"),
    (ChildOfRenamed.C, "client"), (hm.Tag("producer"), "producer"), (hm.SpanKind.SERVER, "server"),
])
def test_enum_values_read_as_the_host_sees_them(codec, kind, want):
    expected_kind = first_span(codec, hm.Envelope(spans=[hm.Span(kind=hm.Tag(want))]))["kind"]
    assert expected_kind != first_span(codec, hm.Envelope(spans=[hm.Span(kind=hm.Tag("server"))]))["kind"] or want == "server"
    # Twice: the second read goes through whatever was remembered about the class.
    for _ in range(2):
        assert first_span(codec, hm.Envelope(spans=[hm.Span(kind=kind)]))["kind"] == expected_kind
        assert extra_of(codec, hm.Span(gen_ai=hm.Llm(operation=kind)))[0] == ("gen_ai.operation.name", want)


def test_agent_and_tool_values_are_strings(codec):
    span = hm.Span(agent=hm.Agent(name="a", id="1", description="d", version="v", parent_agent="p",
                                  agent_type=hm.Tag("planner")),
                   tool=hm.Tool(name="t", call_id="c", description="td", type=hm.Tag("function"),
                                execution_type=hm.Tag("in_process")))
    assert extra_of(codec, span) == [
        ("gen_ai.agent.name", "a"), ("gen_ai.agent.id", "1"), ("gen_ai.agent.description", "d"),
        ("korvel.agent.version", "v"), ("korvel.agent.parent", "p"), ("korvel.agent.type", "planner"),
        ("gen_ai.tool.name", "t"), ("gen_ai.tool.call.id", "c"), ("gen_ai.tool.description", "td"),
        ("gen_ai.tool.type", "function"), ("korvel.tool.execution_type", "in_process")]


def test_pair_values(codec):
    pairs = [("a", True), ("b", 2), ("c", 2.5), ("d", "x"), ("e", 2**70), ("f", -(2**63))]
    got = extra_of(codec, hm.Span(extra=pairs))
    assert got == [("a", True), ("b", 2), ("c", 2.5), ("d", "x"), ("e", float(2**70)), ("f", -(2**63))]
    assert [type(v) for _, v in got] == [bool, int, float, str, float, int]
    # A dict's items view works as pairs.
    assert extra_of(codec, hm.Span(extra={"x": 1}.items())) == [("x", 1)]


def test_unmapped_limitations_are_kept(codec):
    span = hm.Span(gen_ai=hm.Llm(), tool=hm.Tool(name="t"),
                   capture_integrity=hm.CaptureIntegrity(limitations=["new_thing", "other", hm.Tag("BODY_CAP_EXCEEDED")]))
    s = first_span(codec, hm.Envelope(spans=[span]))
    assert s["capture_integrity"]["limitations"] == ["vocabulary_unmapped", "vocabulary_unmapped", "body_cap_exceeded"]
    assert [(e["key"], e["value"]) for e in s["extra"]] == [
        ("gen_ai.operation.name", "chat"), ("gen_ai.tool.name", "t"),
        ("korvel.limitation.unmapped", "new_thing"), ("korvel.limitation.unmapped", "other")]


@pytest.mark.parametrize("reason, want", [(None, ""), ("handoff_from", "handoff_from"), ("HANDOFF_FROM", "handoff_from"),
                                          (hm.Tag("cache_source"), "cache_source"), ("no_such_reason", "")])
def test_link_reason(codec, reason, want):
    assert first_span(codec, span_env(links=[hm.Link(reason=reason)]))["links"][0]["reason"] == want


@pytest.mark.parametrize("strategy, want", [(None, ""), ("unit_sole", "unit_sole"), (hm.Tag("trace_root"), "trace_root")])
def test_correlation_strategy(codec, strategy, want):
    got = first_span(codec, span_env(correlation=hm.Correlation(strategy=strategy, confidence=0.5)))["correlation"]
    assert got == {"strategy": want, "confidence": 0.5}


def test_optional_fields_default(codec):
    s = first_span(codec, span_env(server_port=None, error_type=None, parent_span_id=None))
    assert (s["server_port"], s["error_type"], s["parent_span_id"]) == (0, "", b"")
    assert first_span(codec, span_env(server_port=70000))["server_port"] == 70000


def test_transport_meta_presence(codec):
    t = first_span(codec, span_env(transport=hm.Transport(http=hm.HttpMeta(), grpc=None)))["transport"]
    assert "http" in t and "timing" in t and "a2a" not in t
    assert t["protocol"] == 1 and t["direction"] == 1


def test_ids_from_any_byte_sequence(codec):
    got = codec.decode_envelope_py(codec.encode_envelope_py(snapshot_env(trace_id=hm.Id([1, 2, 3]))))
    assert got["items"][0]["state_snapshot"]["trace_id"] == b"\x01\x02\x03"
    s = first_span(codec, span_env(context=hm.SpanContext(trace_id=hm.Id(bytearray(b"ab")),
                                                          span_id=hm.Id((9, 8)))))
    assert (s["trace_id"], s["span_id"]) == (b"ab", b"\x09\x08")


# ---- arguments and pii_mode -----------------------------------------------------------


@pytest.mark.parametrize("mode, shown", [
    ("Mask", "Mask"),
    ("", ""),
    (" off", " off"),
    ('a"b\\c', 'a\\"b\\\\c'),
    ("\t\r\n\x00", "\\t\\r\\n\\0"),
    ("\x07\x7f", "\\u{7}\\u{7f}"),
    ("é日本", "é日本"),
    ("\u200b\u2028", "\\u{200b}\\u{2028}"),
])
def test_unsupported_pii_mode(codec, mode, shown):
    with pytest.raises(ValueError) as e:
        codec.encode_envelope_py(hm.Envelope(), pii_mode=mode)
    assert str(e.value) == f'unsupported pii_mode "{shown}" (expected "mask" or "off")'


def test_pii_disabled_only_checked_when_masking(codec):
    env = span_env(input_data=b"mail bob@example.com")
    codec.encode_envelope_py(env, "off", ["no_such_category"])
    with pytest.raises(ValueError, match="no_such_category"):
        codec.encode_envelope_py(env, "mask", ["no_such_category"])
    masked = codec.decode_envelope_py(codec.encode_envelope_py(env, "mask"))
    assert b"bob@example.com" not in masked["items"][0]["span"]["input_data"]
    kept = codec.decode_envelope_py(codec.encode_envelope_py(env, "mask", ("email",)))
    assert kept["items"][0]["span"]["input_data"] == b"mail bob@example.com"


@pytest.mark.parametrize("encode", [
    lambda codec, env, **kw: [codec.decode_envelope_py(codec.encode_envelope_py(env, **kw))["items"][0]["span"]["input_data"]],
    lambda codec, env, **kw: [codec.encode_otlp_traces(env, **kw)],
    lambda codec, env, **kw: codec.encode_otlp_requests(env, compress=False, **kw)[0],
], ids=["envelope", "otlp_traces", "otlp_requests"])
def test_pii_disabled_none_is_the_default(codec, encode):
    env = span_env(input_data=b"mail bob@example.com")
    masked = encode(codec, env, pii_mode="mask")
    assert encode(codec, env, pii_mode="mask", pii_disabled=None) == masked
    assert not any(b"bob@example.com" in body for body in masked)
    assert any(b"bob@example.com" in body for body in encode(codec, env, pii_mode="mask", pii_disabled=["email"]))


@pytest.mark.parametrize("kwargs, name", [
    ({"pii_mode": 5}, "pii_mode"),
    ({"pii_mode": b"off"}, "pii_mode"),
    ({"pii_disabled": "email"}, "pii_disabled"),
    ({"pii_disabled": [1]}, "pii_disabled"),
    ({"pii_disabled": 5}, "pii_disabled"),
    ({"limits": {}}, "limits"),
])
def test_argument_type_errors(codec, kwargs, name):
    with pytest.raises(TypeError, match=name) as e:
        codec.encode_envelope_py(hm.Envelope(), **kwargs)
    assert e.value.__cause__ is not None


class Claims:
    """A sequence whose length is only its claim: it holds one item."""

    def __init__(self, length, item):
        self.length, self.item = length, item

    def __len__(self):
        return self.length

    def __getitem__(self, i):
        if i == 0:
            return self.item
        raise IndexError(i)


@pytest.mark.parametrize("encoder", ["encode_envelope_py", "encode_otlp_traces", "encode_otlp_requests"])
@pytest.mark.parametrize("place", ["pii_disabled", "adapters", "stop_sequences", "input_data"])
def test_claimed_lengths_are_requests_that_can_fail(codec, encoder, place):
    # A length no list could hold is refused as memory the process cannot have; a large one
    # that merely is not true costs nothing up front and ends in the sequence's own error.
    def call(length):
        if place == "pii_disabled":
            return getattr(codec, encoder)(hm.Envelope(), "mask", Claims(length, "email"))
        if place == "adapters":
            return getattr(codec, encoder)(hm.Envelope(header=hm.Header(sdk=hm.Sdk(adapters=Claims(length, "a")))))
        if place == "stop_sequences":
            return getattr(codec, encoder)(span_env(gen_ai=hm.Llm(stop_sequences=Claims(length, "stop"))))
        return getattr(codec, encoder)(span_env(input_data=Claims(length, 7)))

    with pytest.raises(MemoryError):
        call(sys.maxsize)
    with pytest.raises((IndexError, TypeError)) as e:
        call(10**15)
    assert isinstance(e.value if isinstance(e.value, IndexError) else e.value.__cause__, IndexError)


def test_argument_errors_come_before_the_envelope(codec):
    with pytest.raises(TypeError, match="limits"):
        codec.encode_envelope_py(hm.Envelope(spans=None), limits=3)
    with pytest.raises(TypeError):
        codec.encode_envelope_py()


def test_parallel_encoders_agree(codec):
    env = hm.Envelope(spans=[hm.Span(name=f"s{i}", input_data=bytes(2000)) for i in range(200)])
    want = codec.encode_envelope_py(env)
    results, errors = [], []

    def run():
        try:
            for _ in range(5):
                results.append(codec.encode_envelope_py(env))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=run) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors and len(results) == 20 and all(r == want for r in results)
