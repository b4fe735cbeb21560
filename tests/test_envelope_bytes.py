"""Envelope bytes: our encoding read by the protobuf runtime (classes generated from proto/)
and zstandard, the runtime's encoding read by us, round trips, and the decode error texts."""
import math

import pytest
import zstandard
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import host_model as hm


@pytest.fixture(scope="session")
def codec(native):
    return native.codec


def raw(data: bytes) -> bytes:
    """The protocol-buffers bytes inside our envelope bytes."""
    return zstandard.ZstdDecompressor().decompressobj().decompress(data)


def frame(payload: bytes) -> bytes:
    return zstandard.ZstdCompressor().compress(payload)


def rich_envelope():
    llm = hm.Llm(
        operation="chat", provider="openai", request_model="gpt-4o", response_model="gpt-4o-2024",
        response_id="resp-1", input_tokens=12, output_tokens=34, max_tokens=100, seed=7, top_k=40,
        temperature=0.5, stream=False, stop_sequences=[], finish_reasons=["stop"], output_type="text",
    )
    span = hm.Span(
        name="chat gpt-4o",
        parent_span_id=hm.Id(b"\x09" * 8),
        status=hm.StatusCode.ERROR,
        status_message="boom",
        input_data=b'{"messages":[]}',
        output_data=bytearray(b"\x00\xff"),
        error_type="TimeoutError",
        server_address="api.openai.com",
        server_port=443,
        workflow_name="wf",
        capture_sources=[hm.CaptureSource.SSL, hm.Tag("nonsense")],
        extra=[("k", 1), ("f", 2.5), ("s", "v"), ("b", True)],
        gen_ai=llm,
        agent=hm.Agent(name="planner", id="a1", agent_type=hm.Tag("in_process")),
        tool=hm.Tool(name="search", type="function", execution_type=hm.Tag("network")),
        transport=hm.Transport(
            timing=hm.Timing(ttfb_ms=12.5, ttft_ms=1.5),
            request_size=100, response_size=2000, is_streaming=True, chunk_index=3,
            http=hm.HttpMeta(), grpc=hm.GrpcMeta(stream_id=5), websocket=hm.WebSocketMeta(),
            mcp=hm.McpMeta(rpc_id="7"), sse=hm.SseMeta(event_type="message"), a2a=hm.A2aMeta(),
            request_blob_ref="blob://req",
        ),
        capture_integrity=hm.CaptureIntegrity(limitations=["body_cap_exceeded", "made_up"], truncated=True),
        correlation=hm.Correlation(confidence=0.25, operation_id="op", strategy="contextvar",
                                   active_span_id_at_capture=hm.Id(b"\x07" * 8)),
        events=[hm.Event(name="first_token", timestamp_ns=5, attributes=[("i", 1)])],
        links=[hm.Link(reason="handoff_from"), hm.Link()],
    )
    snapshot = hm.StateSnapshot(
        snapshot_type="SPAN_End", turn_index=2, conversation_state=[1, 2, 3], attributes=[("x", "y")],
        input_refs=[hm.InputRef(key="doc", content_hash="abc", blob_ref="b1"), hm.InputRef()],
        tool_definitions=hm.ToolDefinitionSet(tools=[hm.ToolDefinition(type="function"), hm.ToolDefinition(name="t2")]),
    )
    header = hm.Header(sdk=hm.Sdk(adapters=["openai"], interceptors=["ssl", "socket"]), resource=hm.Resource())
    return hm.Envelope(spans=[span, hm.Span()], state_snapshots=[snapshot], header=header)


# ---- the protobuf runtime as a peer ---------------------------------------------------


def test_runtime_reads_our_envelope(pb, codec):
    data = codec.encode_envelope_py(rich_envelope())
    env = pb.Envelope.FromString(raw(data))

    h = env.header
    assert (h.event_id, h.api_key, h.sent_at_unix_nano) == ("evt-1", "key", 1_700_000_001_000_000_000)
    assert list(h.sdk.adapters) == ["openai"] and list(h.sdk.interceptors) == ["ssl", "socket"]
    assert h.resource.service_name == "svc" and h.session_status == 0
    assert [i.header.type for i in env.items] == ["span", "span", "state_snapshot"]
    assert [i.WhichOneof("payload") for i in env.items] == ["span", "span", "state_snapshot"]

    s = env.items[0].span
    assert s.trace_id == bytes(range(1, 17)) and s.parent_span_id == b"\x09" * 8
    assert (s.kind, s.status.code, s.status.message) == (2, 2, "boom")
    assert s.output_data == b"\x00\xff" and s.server_port == 443
    assert list(s.capture_sources) == [2, 0]
    extra = [(kv.key, kv.value.WhichOneof("value"), getattr(kv.value, kv.value.WhichOneof("value"))) for kv in s.extra]
    assert extra[:4] == [("k", "int_value", 1), ("f", "double_value", 2.5), ("s", "string_value", "v"),
                         ("b", "bool_value", True)]
    keys = [k for k, _, _ in extra]
    assert keys[4:] == [
        "gen_ai.operation.name", "gen_ai.provider.name", "gen_ai.request.model", "gen_ai.response.model",
        "gen_ai.response.id", "gen_ai.usage.input_tokens", "gen_ai.usage.output_tokens",
        "gen_ai.request.max_tokens", "gen_ai.request.seed", "gen_ai.request.temperature",
        "gen_ai.request.top_k", "gen_ai.request.stream", "gen_ai.request.stop_sequences",
        "gen_ai.response.finish_reasons", "gen_ai.output.type",
        "gen_ai.agent.name", "gen_ai.agent.id", "korvel.agent.type",
        "gen_ai.tool.name", "gen_ai.tool.type", "korvel.tool.execution_type",
        "korvel.limitation.unmapped",
    ]
    by_key = {k: (kind, v) for k, kind, v in extra}
    assert by_key["gen_ai.request.top_k"] == ("double_value", 40.0)
    assert by_key["gen_ai.request.seed"] == ("int_value", 7)
    assert by_key["gen_ai.request.stream"] == ("bool_value", False)
    assert by_key["korvel.agent.type"] == ("string_value", "in_process")
    assert by_key["korvel.limitation.unmapped"] == ("string_value", "made_up")
    stop = next(kv for kv in s.extra if kv.key == "gen_ai.request.stop_sequences").value
    assert stop.WhichOneof("value") == "array_value" and len(stop.array_value.values) == 0
    reasons = next(kv for kv in s.extra if kv.key == "gen_ai.response.finish_reasons").value
    assert [v.string_value for v in reasons.array_value.values] == ["stop"]

    t = s.transport
    assert (t.protocol, t.direction, t.request_modality, t.chunk_index, t.is_streaming) == (1, 1, 1, 3, True)
    assert (t.timing.ttfb_ms, t.timing.ttft_ms, t.timing.tcp_connect_ms) == (12.5, 1.5, 0.0)
    assert t.grpc.stream_id == 5 and t.grpc.status_code == 0 and t.grpc.decoded_payload == ""
    assert t.mcp.rpc_id == "7" and t.sse.event_type == "message" and t.HasField("websocket")
    assert t.request_blob_ref == "blob://req" and t.response_blob_ref == ""
    ci = s.capture_integrity
    assert list(ci.limitation_codes) == [21, 9001] and ci.truncated and ci.request_headers_captured
    assert s.correlation.parent_source == 1 and s.correlation.confidence == 0.25
    assert s.correlation.active_span_id_at_capture == b"\x07" * 8
    assert [l.reason for l in s.links] == [2, 0] and len(s.links[0].attributes) == 0
    assert s.events[0].time_unix_nano == 5
    assert not s.HasField("call_site") and not s.HasField("conversation")

    bare = env.items[1].span
    assert not bare.HasField("transport") and not bare.HasField("capture_integrity") and bare.HasField("status")

    snap = env.items[2].state_snapshot
    assert snap.snapshot_type == 2 and snap.conversation_state == b"\x01\x02\x03"
    assert [(r.key, r.blob_ref) for r in snap.input_refs] == [("doc", "b1"), ("k", "")]
    assert [(t.name, t.type, t.description) for t in snap.tool_definitions.tools] == [
        ("search", "function", ""), ("t2", "", "")]


def test_same_message_same_bytes(pb, codec):
    ours = raw(codec.encode_envelope_py(rich_envelope()))
    theirs = pb.Envelope.FromString(ours).SerializeToString(deterministic=True)
    assert ours == theirs


def test_we_read_runtime_envelope(pb, codec):
    env = pb.Envelope()
    env.header.event_id = "e"
    env.header.sdk.name = "sdk"
    env.header.sdk.version = "9"
    env.header.sdk.os = "not rendered"
    item = env.items.add()
    item.client_report.discarded_events["dropped"] = 3
    span = env.items.add().span
    span.name = "n"
    span.trace_id = b"\x01" * 16
    span.status.SetInParent()
    kv = span.extra.add(key="nested")
    kv.value.array_value.values.add().int_value = -1
    kv.value.array_value.values.add().kvlist_value.values.add(key="x")
    kv.value.array_value.values.add().bytes_value = b"\x00"
    span.extra.add(key="empty").value.SetInParent()
    span.extra.add(key="absent")
    span.capture_integrity.limitation_codes.extend([39, 77])
    span.correlation.parent_source = 3
    span.links.add(reason=5)
    env.items.add()
    snap = env.items.add().state_snapshot
    snap.tool_definitions.set_hash = "h"

    got = codec.decode_envelope_py(frame(env.SerializeToString()))
    assert got["header"] == {"event_id": "e", "api_key": "", "sent_at_unix_nano": 0,
                             "sdk": {"name": "sdk", "version": "9"}}
    items = got["items"]
    assert items[0] == {} and items[2] == {}
    s = items[1]["span"]
    assert s["status"] == {"code": 0, "message": ""}
    assert s["extra"] == [
        {"key": "nested", "value": [-1, None, b"\x00"]},
        {"key": "empty", "value": None},
        {"key": "absent", "value": None},
    ]
    assert s["capture_integrity"]["limitations"] == ["otlp_attribute_truncated", "limitation_unrecognized_77"]
    assert s["correlation"] == {"strategy": "unit_active", "confidence": 0.0}
    assert s["links"][0]["reason"] == "cache_source"
    assert items[3] == {"state_snapshot": {"trace_id": b"", "turn_index": 0, "conversation_state": b"",
                                           "input_refs": [], "tool_definitions": {"set_hash": "h", "tool_names": []}}}


def test_decoder_merges_like_the_runtime(pb, codec):
    # Fields out of order, a repeated scalar (the last wins), a message field twice (merged),
    # unpacked enum elements, and unknown fields of every wire type including a group.
    header = ld(1, b"first") + b"\x21" + (7).to_bytes(8, "little") + ld(1, b"second")
    ci = b"\x48\x15" + ld(9, b"\x27\x01") + b"\x48\x02"
    span = bytes([0xCA, 0x01, len(ci)]) + ci + ld(4, b"nm") + bytes([0xCA, 0x01, 2]) + b"\x30\x01"
    unknown = b"\xa8\x1f\x05" + b"\xb1\x1f" + bytes(8) + b"\xbd\x1f" + bytes(4) + ld(15, b"zz") + b"\xbb\x1f\x08\x01\xbc\x1f"
    data = ld(2, ld(2, span)) + unknown + ld(1, header) + ld(1, ld(2, b"key"))
    ours = codec.decode_envelope_py(frame(data))
    theirs = pb.Envelope.FromString(data)
    assert ours["header"]["event_id"] == theirs.header.event_id == "second"
    assert ours["header"]["api_key"] == theirs.header.api_key == "key"
    assert ours["header"]["sent_at_unix_nano"] == theirs.header.sent_at_unix_nano == 7
    s = ours["items"][0]["span"]
    assert s["name"] == "nm"
    assert s["capture_integrity"]["limitations"] == ["body_cap_exceeded", "otlp_attribute_truncated",
                                                     "parent_unresolved", "unit_inferred_sole"]
    assert list(theirs.items[0].span.capture_integrity.limitation_codes) == [21, 39, 1, 2]
    assert s["capture_integrity"]["truncated"] is True


# ---- round trips -----------------------------------------------------------------------


def test_round_trip_renders_the_documented_view(codec):
    got = codec.decode_envelope(codec.encode_envelope(rich_envelope()))
    assert list(got) == ["header", "items"]
    assert got["header"] == {
        "event_id": "evt-1", "api_key": "key", "sent_at_unix_nano": 1_700_000_001_000_000_000,
        "sdk": {"name": "korvel-python", "version": "0.1.0"},
        "resource": {"service_name": "svc", "release": "1.0", "environment": "test"},
    }
    span = got["items"][0]["span"]
    assert list(span) == [
        "trace_id", "span_id", "parent_span_id", "name", "kind", "start_time_unix_nano", "end_time_unix_nano",
        "status", "error_type", "server_address", "server_port", "workflow_name", "input_data", "output_data",
        "capture_sources", "extra", "transport", "capture_integrity", "correlation", "events", "links",
    ]
    assert span["trace_id"] == bytes(range(1, 17)) and span["span_id"] == bytes(range(1, 9))
    assert span["status"] == {"code": 2, "message": "boom"}
    assert span["extra"][:2] == [{"key": "k", "value": 1}, {"key": "f", "value": 2.5}]
    assert {"key": "gen_ai.request.stop_sequences", "value": []} in span["extra"]
    assert span["extra"][-1] == {"key": "korvel.limitation.unmapped", "value": "made_up"}
    assert list(span["transport"]) == [
        "protocol", "direction", "request_size", "response_size", "is_streaming", "connection_reused", "timing",
        "http", "a2a", "request_blob_ref", "response_blob_ref",
    ]
    assert span["transport"]["timing"] == {"tcp_connect_ms": 0.0, "tls_handshake_ms": 0.0, "ttfb_ms": 12.5,
                                           "transfer_ms": 0.0, "ttft_ms": 1.5}
    assert span["transport"]["http"] == {"method": "POST", "url": "https://api.openai.com/v1/chat/completions",
                                         "status_code": 200}
    assert span["capture_integrity"] == {"request_body_captured": True, "response_body_captured": True,
                                         "truncated": True, "redacted": False,
                                         "limitations": ["body_cap_exceeded", "vocabulary_unmapped"]}
    assert span["correlation"] == {"strategy": "contextvar", "confidence": 0.25}
    assert span["events"] == [{"name": "first_token", "timestamp_ns": 5, "attributes": [{"key": "i", "value": 1}]}]
    assert span["links"][0] == {"trace_id": b"\x02" * 16, "span_id": b"\x02" * 8, "reason": "handoff_from",
                                "attributes": []}
    assert span["links"][1]["reason"] == ""

    bare = got["items"][1]["span"]
    assert bare["status"] == {"code": 0, "message": ""} and bare["parent_span_id"] == b""
    assert "transport" not in bare and "capture_integrity" not in bare and "correlation" not in bare

    assert got["items"][2] == {"state_snapshot": {
        "trace_id": bytes(range(1, 17)), "turn_index": 2, "conversation_state": b"\x01\x02\x03",
        "input_refs": [{"key": "doc", "content_hash": "abc"}, {"key": "k", "content_hash": "h"}],
        "tool_definitions": {"set_hash": "set", "tool_names": ["search", "t2"]},
    }}


def test_empty_envelope(codec, pb):
    env = hm.Envelope(header=hm.Header(resource=None))
    data = codec.encode_envelope_py(env)
    assert pb.Envelope.FromString(raw(data)).items == []
    assert codec.decode_envelope_py(data)["items"] == []
    assert "resource" not in codec.decode_envelope_py(data)["header"]
    # No header and no items: a frame of empty content.
    assert codec.decode_envelope_py(frame(b"")) == {"header": {}, "items": []}


@pytest.mark.parametrize("level", [-7, 0, 1, 19, 22, 1000])
def test_levels_change_only_the_size(codec, native, level):
    env = rich_envelope()
    default = codec.encode_envelope_py(env)
    data = codec.encode_envelope_py(env, limits=native.Limits(zstd_level=level))
    assert raw(data) == raw(default)
    assert codec.decode_envelope_py(data) == codec.decode_envelope_py(default)
    # The level of one call does not leak into the next.
    assert codec.encode_envelope_py(env) == default


def test_encoder_memory_reused_across_calls_and_threads(codec):
    """Encoders keep per-thread buffers between calls; any sequence of sizes (including
    outputs too big to be kept) and concurrent threads must give each call its own bytes."""
    import os
    from concurrent.futures import ThreadPoolExecutor

    def env(data: bytes) -> hm.Envelope:
        return hm.Envelope(spans=[hm.Span(name="s", input_data=data)])

    cases = [env(os.urandom(9 << 20)), env(b""), env(b"ab" * 300_000), rich_envelope(), env(os.urandom(70_000))]
    first = [codec.encode_envelope_py(e) for e in cases]
    for e, data in zip(cases, first):
        assert codec.decode_envelope_py(data) == codec.decode_envelope_py(codec.encode_envelope_py(e))
    assert len(raw(first[0])) > 9 << 20 and raw(first[2]).count(b"ab" * 1000) > 0
    assert [codec.encode_envelope_py(e) for e in reversed(cases)] == first[::-1]
    with ThreadPoolExecutor(4) as pool:
        assert list(pool.map(codec.encode_envelope_py, cases * 3)) == first * 3


def test_defaults_and_alias_give_identical_bytes(codec):
    env = rich_envelope()
    a = codec.encode_envelope_py(env)
    assert codec.encode_envelope_py(env, "off", [], None) == a
    assert codec.encode_envelope(env) == a
    assert codec.encode_envelope is codec.encode_envelope_py and codec.decode_envelope is codec.decode_envelope_py


def test_concatenated_frames_decode_as_one_stream(codec, pb):
    first = pb.Envelope()
    first.header.event_id = "a"
    second = pb.Envelope()
    second.items.add().span.name = "s"
    got = codec.decode_envelope_py(frame(first.SerializeToString()) + frame(second.SerializeToString()))
    assert got["header"]["event_id"] == "a" and got["items"][0]["span"]["name"] == "s"


texts = st.text(max_size=12)
ids = st.binary(max_size=20)
pair_values = st.one_of(st.booleans(), st.integers(-(2**63), 2**63 - 1), st.floats(allow_nan=False), texts)
pair_lists = st.lists(st.tuples(texts, pair_values), max_size=4)
u64 = st.integers(0, 2**64 - 1)
i32 = st.integers(-(2**31), 2**31 - 1)


@st.composite
def spans(draw):
    return hm.Span(
        context=hm.SpanContext(hm.Id(draw(ids)), hm.Id(draw(ids))),
        name=draw(texts),
        kind=draw(st.sampled_from(list(hm.SpanKind))),
        start_time_ns=draw(u64),
        end_time_ns=draw(u64),
        status=draw(st.sampled_from(list(hm.StatusCode))),
        status_message=draw(texts),
        input_data=draw(ids),
        output_data=draw(ids),
        parent_span_id=draw(st.none() | ids.map(hm.Id)),
        server_port=draw(st.none() | i32),
        extra=draw(pair_lists),
        capture_integrity=draw(st.none() | st.builds(
            hm.CaptureIntegrity, limitations=st.lists(st.sampled_from(["body_cap_exceeded", "x", "ws_no_close"])),
            dropped_chunk_count=i32)),
        transport=draw(st.none() | st.builds(
            hm.Transport, timing=st.builds(hm.Timing, ttfb_ms=st.floats(width=32, allow_nan=False)),
            request_size=i32, http=st.none() | st.builds(hm.HttpMeta, status_code=i32))),
        events=draw(st.lists(st.builds(hm.Event, name=texts, timestamp_ns=u64, attributes=pair_lists), max_size=2)),
    )


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.lists(spans(), max_size=3), st.lists(st.builds(hm.StateSnapshot, turn_index=i32, conversation_state=ids,
                                                          attributes=pair_lists), max_size=2))
def test_round_trip_and_runtime_agree(pb, codec, span_list, snapshots):
    env = hm.Envelope(spans=span_list, state_snapshots=snapshots)
    data = codec.encode_envelope_py(env)
    ours = raw(data)
    assert pb.Envelope.FromString(ours).SerializeToString(deterministic=True) == ours
    got = codec.decode_envelope_py(data)
    assert len(got["items"]) == len(span_list) + len(snapshots)
    for item, span in zip(got["items"], span_list):
        s = item["span"]
        assert s["trace_id"] == span.context.trace_id.value and s["name"] == span.name
        assert s["start_time_unix_nano"] == span.start_time_ns
        assert s["parent_span_id"] == (span.parent_span_id.value if span.parent_span_id else b"")
        assert s["server_port"] == (span.server_port or 0)
        want_extra = [{"key": k, "value": v} for k, v in span.extra]
        got_extra = s["extra"][: len(want_extra)]
        for g, w in zip(got_extra, want_extra):
            assert g["key"] == w["key"] and type(g["value"]) is type(w["value"])
            assert g["value"] == w["value"] or (isinstance(w["value"], float) and math.isnan(w["value"]))
        if span.transport:
            assert s["transport"]["timing"]["ttfb_ms"] == span.transport.timing.ttfb_ms
        assert ("transport" in s) == (span.transport is not None)
        assert [e["timestamp_ns"] for e in s["events"]] == [e.timestamp_ns for e in span.events]


# ---- decode errors ---------------------------------------------------------------------

P = "protobuf decode failed: failed to decode Protobuf message: "


def ld(field: int, payload: bytes) -> bytes:
    """A length-delimited field with a one-byte key."""
    n, prefix = len(payload), b""
    while True:
        prefix += bytes([(n & 0x7F) | (0x80 if n >> 7 else 0)])
        n >>= 7
        if not n:
            break
    return bytes([field << 3 | 2]) + prefix + payload


def nested_any_values(levels: int) -> bytes:
    """An envelope whose first span's extra value nests arrays so that `levels` messages
    below the Envelope are entered: item 1, span 2, KeyValue 3, then AnyValue at even and
    ArrayValue at odd levels."""
    payload = b""
    for level in range(levels, 3, -1):
        if level == 4:
            payload = ld(2, payload)  # KeyValue.value
        elif level % 2 == 0:
            payload = ld(1, payload)  # ArrayValue.values
        else:
            payload = ld(6, payload)  # AnyValue.array_value
    return ld(2, ld(2, ld(9, payload)))


@pytest.mark.parametrize("data, message", [
    (b"", "zstd decompress failed: incomplete frame"),
    (frame(b"\x0a\x02\x08\x80")[:-1], "zstd decompress failed: incomplete frame"),
    (frame(b"\x0a\x02\x08\x80"),
     P + "EnvelopeHeader.event_id: Envelope.header: invalid wire type: Varint (expected LengthDelimited)"),
    (frame(b"\x0a\x05\x0a"), P + "Envelope.header: buffer underflow"),
    (frame(b"\x80"), P + "invalid varint"),
    (frame(b"\x00"), P + "invalid tag value: 0"),
    (frame(b"\x0f"), P + "invalid wire type value: 7"),
    (frame(b"\x80\x80\x80\x80\x10"), P + "invalid key value: 4294967296"),
    (frame(b"\x1c"), P + "unexpected end group tag"),
    (frame(b"\x0c"), P + "Envelope.header: invalid wire type: EndGroup (expected LengthDelimited)"),
    (frame(b"\x0a\x02\x0a\x05abcde"), P + "Envelope.header: delimited length exceeded"),
    (frame(b"\x0a\x03\x0a\x01\xff"),
     P + "EnvelopeHeader.event_id: Envelope.header: invalid string value: data is not UTF-8 encoded"),
    (frame(b"\x12\x04\x12\x02\x28\x80"), P + "Span.kind: EnvelopeItem.payload: Envelope.items: invalid varint"),
    (frame(b"\x12\x04\x12\x02\x31\x00"),
     P + "Span.start_time_unix_nano: EnvelopeItem.payload: Envelope.items: buffer underflow"),
    (frame(b"\x12\x05\x12\x03\xc1\x01\x00"),
     P + "Span.capture_sources: EnvelopeItem.payload: Envelope.items: invalid wire type: SixtyFourBit (expected Varint)"),
    (frame(b"\x12\x06\x12\x04\x4a\x02\x10\x01"),
     P + "KeyValue.value: Span.extra: EnvelopeItem.payload: Envelope.items: invalid wire type: Varint (expected LengthDelimited)"),
    (frame(b"\x12\x08\x12\x06\x4a\x04\x12\x02\x08\x01"),
     P + "AnyValue.value: KeyValue.value: Span.extra: EnvelopeItem.payload: Envelope.items: "
         "invalid wire type: Varint (expected LengthDelimited)"),
])
def test_decode_error_texts(codec, data, message):
    with pytest.raises(ValueError) as e:
        codec.decode_envelope_py(data)
    assert str(e.value) == message


def test_nesting_limit(codec, pb):
    ok = codec.decode_envelope_py(frame(nested_any_values(100)))
    assert ok["items"][0]["span"]["extra"][0]["key"] == ""
    pb.Envelope.FromString(nested_any_values(100))  # the runtime agrees the shape is valid
    with pytest.raises(ValueError) as e:
        codec.decode_envelope_py(frame(nested_any_values(101)))
    text = str(e.value)
    assert text.startswith(P + "AnyValue.value: ArrayValue.values: AnyValue.value: ")
    assert text.endswith("KeyValue.value: Span.extra: EnvelopeItem.payload: Envelope.items: recursion limit reached")
    assert text.count("AnyValue.value") == 49


@pytest.mark.parametrize("data, prefix", [
    (b"not zstd at all", "zstd decompress failed: "),
    (frame(b"") + b"\x00\x01\x02\x03\x04\x05\x06\x07", "zstd decompress failed: "),
])
def test_not_zstd(codec, data, prefix):
    with pytest.raises(ValueError) as e:
        codec.decode_envelope_py(data)
    assert str(e.value).startswith(prefix) and str(e.value) != prefix


def test_truncations_fail_cleanly(codec):
    data = codec.encode_envelope_py(rich_envelope())
    for cut in range(len(data)):
        with pytest.raises(ValueError):
            codec.decode_envelope_py(data[:cut])
    body = raw(data)
    for cut in range(0, len(body), 7):
        try:
            codec.decode_envelope_py(frame(body[:cut]))
        except ValueError as e:
            assert str(e).startswith(P)


@settings(max_examples=300, deadline=None)
@given(st.binary(max_size=200))
def test_random_protobuf_never_crashes(codec, pb, body):
    try:
        got = codec.decode_envelope_py(frame(body))
    except ValueError as e:
        assert str(e).startswith(P)
        return
    # What we accept, the runtime accepts too, with the same items.
    assert len(pb.Envelope.FromString(body).items) == len(got["items"])


@settings(max_examples=100, deadline=None)
@given(st.binary(max_size=100))
def test_random_bytes_never_crash(codec, data):
    try:
        codec.decode_envelope_py(data)
    except ValueError:
        pass


@pytest.mark.parametrize("bad", [[120], 120, "x", None])
def test_decode_takes_only_bytes(codec, bad):
    with pytest.raises(TypeError, match="data"):
        codec.decode_envelope_py(bad)
