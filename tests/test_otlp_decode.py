"""codec.decode_otlp_traces: OTLP export requests read back as plain Python structures."""

import gzip
import subprocess
import sys
import textwrap

import pytest
from opentelemetry.proto.collector.trace.v1.trace_service_pb2 import ExportTraceServiceRequest
from opentelemetry.proto.common.v1.common_pb2 import AnyValue, ArrayValue, KeyValue, KeyValueList
from opentelemetry.proto.trace.v1 import trace_pb2

PREFIX = "protobuf decode failed: failed to decode Protobuf message: "


def kv(key, **value):
    return KeyValue(key=key, value=AnyValue(**value))


def full_request():
    span = trace_pb2.Span(
        trace_id=bytes(range(16)), span_id=bytes(range(8)), parent_span_id=b"\xff" * 8,
        trace_state="k=v", name="chat m1", kind=3, start_time_unix_nano=10,
        end_time_unix_nano=2**64 - 1, dropped_attributes_count=1, dropped_events_count=2,
        dropped_links_count=3, flags=0x101,
        status=trace_pb2.Status(code=2, message="boom"),
        attributes=[
            kv("s", string_value="héllo"), kv("b", bool_value=False), kv("i", int_value=-5),
            kv("d", double_value=0.5), kv("y", bytes_value=b"\x00\x01"),
            kv("a", array_value=ArrayValue(values=[AnyValue(string_value="x"), AnyValue(int_value=1),
                                                   AnyValue(array_value=ArrayValue())])),
            kv("kvl", kvlist_value=KeyValueList(values=[kv("inner", string_value="v")])),
            KeyValue(key="unset"), KeyValue(key="empty", value=AnyValue()),
            kv("s", string_value="later wins"),
        ],
        events=[trace_pb2.Span.Event(time_unix_nano=7, name="ev", dropped_attributes_count=9,
                                     attributes=[kv("e", int_value=1)])],
        links=[trace_pb2.Span.Link(trace_id=b"\x01" * 16, span_id=b"\x02" * 8, trace_state="t",
                                   flags=1, attributes=[kv("l", bool_value=True)])],
    )
    bare = trace_pb2.Span(name="")
    return ExportTraceServiceRequest(resource_spans=[
        trace_pb2.ResourceSpans(
            resource={"attributes": [kv("service.name", string_value="svc")], "dropped_attributes_count": 4},
            schema_url="https://r",
            scope_spans=[
                trace_pb2.ScopeSpans(scope={"name": "sc", "version": "1", "dropped_attributes_count": 2,
                                            "attributes": [kv("sa", int_value=3)]},
                                     spans=[span, bare], schema_url="https://s"),
                trace_pb2.ScopeSpans(),
            ]),
        trace_pb2.ResourceSpans(),
    ])


def test_every_rendered_field_in_order():
    from korvel_sdk._korvel_native import codec

    got = codec.decode_otlp_traces(full_request().SerializeToString())
    span = {
        "name": "chat m1", "trace_id": bytes(range(16)).hex(), "span_id": "0001020304050607",
        "parent_span_id": "ff" * 8, "trace_state": "k=v", "kind": 3,
        "start_time_unix_nano": 10, "end_time_unix_nano": 2**64 - 1,
        "dropped_attributes_count": 1, "dropped_events_count": 2, "dropped_links_count": 3,
        "status": {"code": 2, "message": "boom"},
        "attributes": {"s": "later wins", "b": False, "i": -5, "d": 0.5, "y": b"\x00\x01",
                       "a": ["x", 1, []], "kvl": None, "unset": None, "empty": None},
        "events": [{"name": "ev", "time_unix_nano": 7, "attributes": {"e": 1}}],
        "links": [{"trace_id": "01" * 16, "span_id": "02" * 8, "attributes": {"l": True}}],
    }
    bare = dict(span, name="", trace_id="", span_id="", parent_span_id="", trace_state="", kind=0,
                start_time_unix_nano=0, end_time_unix_nano=0, dropped_attributes_count=0,
                dropped_events_count=0, dropped_links_count=0, status={}, attributes={},
                events=[], links=[])
    assert got == {"resource_spans": [
        {"resource": {"attributes": {"service.name": "svc"}, "dropped_attributes_count": 4},
         "scope_spans": [
             {"scope": {"name": "sc", "version": "1", "attributes": {"sa": 3}, "dropped_attributes_count": 2},
              "spans": [span, bare]},
             {"scope": {}, "spans": []},
         ]},
        {"resource": {}, "scope_spans": []},
    ]}
    # Insertion order is part of the view.
    decoded = got["resource_spans"][0]["scope_spans"][0]["spans"][0]
    assert list(decoded) == list(span)
    assert list(decoded["attributes"]) == ["s", "b", "i", "d", "y", "a", "kvl", "unset", "empty"]


def _varint(n):
    out = b""
    while n >= 0x80:
        out += bytes([n & 0x7F | 0x80])
        n >>= 7
    return out + bytes([n])


def _ld(field, payload):
    """A length-delimited field."""
    return _varint(field << 3 | 2) + _varint(len(payload)) + payload


def _span_in_request(span_body):
    return _ld(1, _ld(2, _ld(2, span_body)))


def _nested_array(depth):
    value = b""
    for _ in range(depth):
        value = _ld(5, _ld(1, value))  # AnyValue.array_value -> ArrayValue.values -> AnyValue
    return _span_in_request(_ld(9, _ld(1, b"k") + _ld(2, value)))


SPAN_PATH = "Span.{}: ScopeSpans.spans: ResourceSpans.scope_spans: ExportTraceServiceRequest.resource_spans: "


@pytest.mark.parametrize("data, message", [
    (b"\x0a\x05\x0a", "ExportTraceServiceRequest.resource_spans: buffer underflow"),
    (b"\x1f", "invalid wire type value: 7"),  # a gzip body's first byte, alone
    (b"\x80", "invalid varint"),
    (b"\x08", "ExportTraceServiceRequest.resource_spans: invalid wire type: Varint (expected LengthDelimited)"),
    (b"\x00", "invalid tag value: 0"),
    (_span_in_request(b"\x28\x01"), SPAN_PATH.format("name") + "invalid wire type: Varint (expected LengthDelimited)"),
    (_span_in_request(_ld(5, b"\xff")), SPAN_PATH.format("name") + "invalid string value: data is not UTF-8 encoded"),
    (_span_in_request(b"\x39\x01\x02"), SPAN_PATH.format("start_time_unix_nano") + "buffer underflow"),
    (_span_in_request(b"\x85\x01\x00"), SPAN_PATH.format("flags") + "buffer underflow"),
    (_span_in_request(_ld(9, _ld(2, b"\x10")) ),
     "AnyValue.value: KeyValue.value: " + SPAN_PATH.format("attributes") + "invalid varint"),
    (b"\x0a\x02\x1a\x05abcde", "ExportTraceServiceRequest.resource_spans: delimited length exceeded"),
    (b"\x14", "unexpected end group tag"),
])
def test_malformed_input_names_message_and_field(data, message):
    from korvel_sdk._korvel_native import codec

    with pytest.raises(ValueError) as err:
        codec.decode_otlp_traces(data)
    assert str(err.value) == PREFIX + message


def test_nesting_limit():
    from korvel_sdk._korvel_native import codec

    # Request -> ResourceSpans -> ScopeSpans -> Span -> KeyValue -> AnyValue is five levels;
    # each array adds two more, so 47 arrays reach 99 + 1 = 100 levels and 48 exceed them.
    codec.decode_otlp_traces(_nested_array(47))
    with pytest.raises(ValueError, match="recursion limit reached$"):
        codec.decode_otlp_traces(_nested_array(48))


def test_empty_and_unknown_fields():
    from korvel_sdk._korvel_native import codec

    assert codec.decode_otlp_traces(b"") == {"resource_spans": []}
    # Field 99 in a span (varint) and field 50 at the top (length-delimited) are skipped.
    data = _ld(50, b"zz") + _span_in_request(b"\x98\x06\x05" + _ld(5, b"n"))
    spans = codec.decode_otlp_traces(data)["resource_spans"][0]["scope_spans"][0]["spans"]
    assert [s["name"] for s in spans] == ["n"]


@pytest.mark.parametrize("bad", [[], 0, "", None])
def test_data_must_be_bytes(bad):
    from korvel_sdk._korvel_native import codec

    with pytest.raises(TypeError, match="data"):
        codec.decode_otlp_traces(bad)


# ---- random requests built with the official classes ----

from hypothesis import given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

from test_otlp_split import official_view, ordered  # noqa: E402

_scalars = st.one_of(
    st.builds(lambda s: AnyValue(string_value=s), st.text(max_size=8)),
    st.builds(lambda b: AnyValue(bool_value=b), st.booleans()),
    st.builds(lambda i: AnyValue(int_value=i), st.integers(-2**63, 2**63 - 1)),
    st.builds(lambda d: AnyValue(double_value=d), st.floats(allow_nan=False)),
    st.builds(lambda b: AnyValue(bytes_value=b), st.binary(max_size=8)),
    st.just(AnyValue()),
)
_values = st.recursive(_scalars, lambda inner: st.one_of(
    st.builds(lambda vs: AnyValue(array_value=ArrayValue(values=vs)), st.lists(inner, max_size=3)),
    st.builds(lambda kvs: AnyValue(kvlist_value=KeyValueList(values=[KeyValue(key=k, value=v) for k, v in kvs])),
              st.lists(st.tuples(st.text(max_size=4), inner), max_size=3)),
), max_leaves=6)
_attrs = st.lists(st.one_of(st.builds(lambda k, v: KeyValue(key=k, value=v), st.sampled_from("abc"), _values),
                            st.builds(lambda k: KeyValue(key=k), st.sampled_from("abc"))), max_size=4)
_u32 = st.integers(0, 2**32 - 1)
_u64 = st.integers(0, 2**64 - 1)
_spans = st.builds(
    lambda ids, name, kind, times, attrs, counts, events, links, status, flags: trace_pb2.Span(
        trace_id=ids[0], span_id=ids[1], parent_span_id=ids[2], name=name, kind=kind,
        start_time_unix_nano=times[0], end_time_unix_nano=times[1], attributes=attrs,
        dropped_attributes_count=counts[0], dropped_events_count=counts[1], dropped_links_count=counts[2],
        events=events, links=links, flags=flags, **({"status": status} if status else {})),
    st.tuples(st.binary(max_size=16), st.binary(max_size=8), st.binary(max_size=8)), st.text(max_size=10),
    st.integers(0, 7), st.tuples(_u64, _u64), _attrs, st.tuples(_u32, _u32, _u32),
    st.lists(st.builds(lambda t, n, a: trace_pb2.Span.Event(time_unix_nano=t, name=n, attributes=a),
                       _u64, st.text(max_size=5), _attrs), max_size=2),
    st.lists(st.builds(lambda t, s, a: trace_pb2.Span.Link(trace_id=t, span_id=s, attributes=a, trace_state="x"),
                       st.binary(max_size=16), st.binary(max_size=8), _attrs), max_size=2),
    st.one_of(st.none(), st.builds(lambda c, m: trace_pb2.Status(code=c, message=m), st.integers(0, 2),
                                   st.text(max_size=5))),
    _u32,
)
_requests = st.builds(lambda rss: ExportTraceServiceRequest(resource_spans=rss), st.lists(st.builds(
    lambda attrs, scopes, with_resource: trace_pb2.ResourceSpans(
        scope_spans=scopes, **({"resource": {"attributes": attrs}} if with_resource else {})),
    _attrs,
    st.lists(st.builds(lambda spans, name: trace_pb2.ScopeSpans(spans=spans, scope={"name": name}),
                       st.lists(_spans, max_size=3), st.text(max_size=5)), max_size=2),
    st.booleans()), max_size=2))


@settings(max_examples=150, deadline=None)
@given(_requests)
def test_random_official_requests_decode_as_the_official_parse_reads_them(native, req):
    data = req.SerializeToString()
    parsed = ExportTraceServiceRequest()
    parsed.ParseFromString(data)
    assert ordered(native.codec.decode_otlp_traces(data)) == ordered(official_view(parsed))


@settings(max_examples=300, deadline=None)
@given(st.binary(max_size=64))
def test_arbitrary_bytes_decode_or_fail_with_the_decode_prefix(native, data):
    try:
        result = native.codec.decode_otlp_traces(data)
    except ValueError as err:
        assert str(err).startswith("protobuf decode failed: failed to decode Protobuf message: ")
    else:
        assert isinstance(result["resource_spans"], list)


# ---- gzip bodies ----

GZIP_PREFIX = "gzip decompress failed: "


def test_gzip_bodies_decode_like_their_content(native):
    from test_otlp_export import new_envelope, new_span

    codec = native.codec
    env = new_envelope([new_span(name=f"s{i}", span_id=i.to_bytes(8, "big"), input_data=b"x" * 3000)
                      for i in range(20)])
    limits = native.Limits(max_otlp_request_bytes=20000)
    bodies, dropped = codec.encode_otlp_requests(env, limits=limits)
    assert dropped == 0 and len(bodies) > 1
    for body in bodies:
        assert codec.decode_otlp_traces(body, limits=limits) == codec.decode_otlp_traces(gzip.decompress(body))
        assert codec.decode_otlp_traces(body) == codec.decode_otlp_traces(body, limits)
    # Concatenated members inflate as one stream, as gzip readers do.
    raw = full_request().SerializeToString()
    two = gzip.compress(raw[:7]) + gzip.compress(raw[7:])
    assert codec.decode_otlp_traces(two) == codec.decode_otlp_traces(raw)


def test_gzip_body_is_bounded_by_the_request_limit(native):
    codec = native.codec
    raw = full_request().SerializeToString()
    body = gzip.compress(raw)
    assert codec.decode_otlp_traces(body, limits=native.Limits(max_otlp_request_bytes=len(raw)))
    with pytest.raises(ValueError) as err:
        codec.decode_otlp_traces(body, limits=native.Limits(max_otlp_request_bytes=len(raw) - 1))
    assert str(err.value) == (GZIP_PREFIX + f"body inflates to more than {len(raw) - 1} bytes "
                              "(max_otlp_request_bytes)")


@pytest.mark.parametrize("data, message", [
    (gzip.compress(b"\x0a\x05\x0a"), PREFIX + "ExportTraceServiceRequest.resource_spans: buffer underflow"),
    (gzip.compress(b"abc")[:-4], GZIP_PREFIX + "not a valid gzip body"),                # no length trailer
    (gzip.compress(b"abc")[:-8] + b"\x00" * 8, GZIP_PREFIX + "not a valid gzip body"),  # CRC mismatch
    (b"\x1f\x8b", GZIP_PREFIX + "not a valid gzip body"),
    (b"\x1f", PREFIX + "invalid wire type value: 7"),  # one byte is no gzip magic
])
def test_bad_gzip_bodies(data, message):
    from korvel_sdk._korvel_native import codec

    with pytest.raises(ValueError) as err:
        codec.decode_otlp_traces(data)
    assert str(err.value) == message


BOMB_PROGRAM = textwrap.dedent("""
    import zlib
    from korvel_sdk._korvel_native import codec

    def peak_kib():
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))

    packer = zlib.compressobj(9, zlib.DEFLATED, 31)
    zeros = bytes(1 << 20)
    bomb = b"".join(packer.compress(zeros) for _ in range(1024)) + packer.flush()
    before = peak_kib()
    try:
        codec.decode_otlp_traces(bomb)
    except ValueError as e:
        print(len(bomb), peak_kib() - before, e)
""")


def test_gzip_bomb_fails_without_taking_the_memory(rss_is_meaningful, child_env):
    run = subprocess.run([sys.executable, "-c", BOMB_PROGRAM], capture_output=True, text=True, env=child_env,
                         timeout=600)
    assert run.returncode == 0, run.stderr
    size, grown_kib, message = run.stdout.split(maxsplit=2)
    # About 1 MiB that would inflate to 1 GiB: refused at the default 4 MiB bound.
    assert int(size) < 2 << 20
    assert message.strip() == GZIP_PREFIX + "body inflates to more than 4194304 bytes (max_otlp_request_bytes)"
    if rss_is_meaningful:
        assert int(grown_kib) < 64 * 1024


CLAIM_PROGRAM = textwrap.dedent("""
    import sys
    from korvel_sdk._korvel_native import Limits, codec
    from korvel_sdk._korvel_native.protocol import parse_llm_semantics

    def peak_kib():
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))

    # 20 bytes: gzip magic, no valid member, and a size trailer that claims 4 GiB - 1.
    body = b"\\x1f\\x8b\\x08\\x00" + bytes(12) + b"\\xff\\xff\\xff\\xff"
    limits = Limits(max_otlp_request_bytes=64 << 20, max_decoded_bytes=64 << 20)
    before = peak_kib()
    if sys.argv[1] == "otlp":
        try:
            codec.decode_otlp_traces(body, limits=limits)
        except ValueError as e:
            print(peak_kib() - before, e)
    else:
        llm = parse_llm_semantics("api.openai.com", "/v1/chat/completions", b"{}", body, limits)
        print(peak_kib() - before, "body kept as sent" if llm.decoded_response == body else llm.decoded_response)
""")


@pytest.mark.parametrize("reader, outcome", [("otlp", GZIP_PREFIX + "not a valid gzip body"),
                                             ("llm", "body kept as sent")], ids=["otlp", "llm"])
def test_gzip_size_field_is_trusted_only_in_proportion_to_the_body(rss_is_meaningful, child_env, reader, outcome):
    """The size a gzip trailer states sizes the first output buffer only when it is in
    proportion to the body: a 20-byte body claiming 4 GiB under a 64 MiB bound takes kilobytes."""
    run = subprocess.run([sys.executable, "-c", CLAIM_PROGRAM, reader], capture_output=True, text=True,
                         env=child_env, timeout=600)
    assert run.returncode == 0, run.stderr
    grown_kib, message = run.stdout.split(maxsplit=1)
    assert message.strip() == outcome
    if rss_is_meaningful:
        assert int(grown_kib) < 8 * 1024
