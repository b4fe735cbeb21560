"""encode_otlp_requests: every body fits the limit as sent and uncompressed, every span is in
exactly one body or counted as dropped, order is kept, and the official OTLP classes read the
bodies as decode_otlp_traces does."""

import gzip

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from opentelemetry.proto.collector.trace.v1.trace_service_pb2 import ExportTraceServiceRequest

import host_objects as h

GZIP_HEADER = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff"


def official_value(v):
    which = v.WhichOneof("value")
    if which == "array_value":
        return [official_value(e) for e in v.array_value.values]
    if which in (None, "kvlist_value"):
        return None
    return getattr(v, which)


def official_attrs(message):
    return {kv.key: official_value(kv.value) if kv.HasField("value") else None for kv in message.attributes}


def official_view(req):
    """The dict decode_otlp_traces renders, built from the official classes' parse."""
    out = []
    for rs in req.resource_spans:
        resource = ({"attributes": official_attrs(rs.resource),
                     "dropped_attributes_count": rs.resource.dropped_attributes_count}
                    if rs.HasField("resource") else {})
        scopes = []
        for ss in rs.scope_spans:
            scope = ({"name": ss.scope.name, "version": ss.scope.version,
                      "attributes": official_attrs(ss.scope),
                      "dropped_attributes_count": ss.scope.dropped_attributes_count}
                     if ss.HasField("scope") else {})
            spans = [{
                "name": s.name, "trace_id": s.trace_id.hex(), "span_id": s.span_id.hex(),
                "parent_span_id": s.parent_span_id.hex(), "trace_state": s.trace_state, "kind": s.kind,
                "start_time_unix_nano": s.start_time_unix_nano, "end_time_unix_nano": s.end_time_unix_nano,
                "dropped_attributes_count": s.dropped_attributes_count,
                "dropped_events_count": s.dropped_events_count, "dropped_links_count": s.dropped_links_count,
                "status": {"code": s.status.code, "message": s.status.message} if s.HasField("status") else {},
                "attributes": official_attrs(s),
                "events": [{"name": e.name, "time_unix_nano": e.time_unix_nano, "attributes": official_attrs(e)}
                           for e in s.events],
                "links": [{"trace_id": l.trace_id.hex(), "span_id": l.span_id.hex(),
                           "attributes": official_attrs(l)} for l in s.links],
            } for s in ss.spans]
            scopes.append({"scope": scope, "spans": spans})
        out.append({"resource": resource, "scope_spans": scopes})
    return {"resource_spans": out}


def ordered(x):
    """Dicts as lists of items, recursively, so that comparisons see key order too."""
    if isinstance(x, dict):
        return [(k, ordered(v)) for k, v in x.items()]
    if isinstance(x, list):
        return [ordered(v) for v in x]
    return x


def read_bodies(codec, bodies, compressed, limit):
    """Checks each body against the limit and the official parse; returns the span ids in order."""
    ids = []
    for body in bodies:
        assert len(body) <= limit
        raw = body
        if compressed:
            assert body[:10] == GZIP_HEADER
            raw = gzip.decompress(body)
            assert len(raw) <= limit
        req = ExportTraceServiceRequest()
        req.ParseFromString(raw)
        assert ordered(codec.decode_otlp_traces(raw)) == ordered(official_view(req))
        assert len(req.resource_spans) == 1 and len(req.resource_spans[0].scope_spans) == 1
        ids += [s.span_id for s in req.resource_spans[0].scope_spans[0].spans]
    return ids


payloads = st.one_of(st.binary(max_size=1500), st.text(max_size=800).map(str.encode),
                     st.integers(0, 6000).map(lambda n: b"ab" * n))
extras = st.lists(st.tuples(st.sampled_from(["k", "korvel.input_data.encoding", "gen_ai.request.model", "x"]),
                            st.one_of(st.text(max_size=300), st.integers(-2**63, 2**63 - 1), st.booleans())),
                  max_size=4)
spans = st.lists(st.tuples(st.text(max_size=200), payloads, payloads, extras,
                           st.sampled_from([None, "execute_tool", "chat"])), max_size=14)


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(spans=spans, limit=st.integers(0, 12000), attr_limit=st.sampled_from([0, 5, 700, 1 << 20]),
       compress=st.booleans())
def test_split_properties(native, spans, limit, attr_limit, compress):
    codec = native.codec
    objs = [h.span(name=name, span_id=i.to_bytes(8, "big"), input_data=inp, output_data=out, extra=extra,
                   gen_ai=h.gen_ai(op, request_model="m") if op else None)
            for i, (name, inp, out, extra, op) in enumerate(spans)]
    limits = native.Limits(max_otlp_request_bytes=limit, max_otlp_attribute_bytes=attr_limit)
    bodies, dropped = codec.encode_otlp_requests(h.envelope(objs), limits=limits, compress=compress)
    ids = read_bodies(codec, bodies, compress, limit)
    order = [i.to_bytes(8, "big") for i in range(len(objs))]
    assert len(ids) == len(set(ids)) and len(ids) + dropped == len(objs)
    assert ids == [i for i in order if i in set(ids)]


def test_split_bodies_hold_the_spans_of_one_request(native):
    codec = native.codec
    objs = [h.span(name=f"s{i}", span_id=i.to_bytes(8, "big"), input_data=bytes([i % 7]) * 3000,
                   gen_ai=h.gen_ai("chat", request_model="m"), extra=[("i", i)]) for i in range(40)]
    env = h.envelope(objs, resource=h.resource("svc", "1", "dev"))
    whole = ExportTraceServiceRequest()
    whole.ParseFromString(codec.encode_otlp_traces(env))
    (rs,) = whole.resource_spans
    bodies, dropped = codec.encode_otlp_requests(env, limits=native.Limits(max_otlp_request_bytes=30000),
                                                 compress=False)
    assert dropped == 0 and len(bodies) > 1
    seen = []
    for body in bodies:
        part = ExportTraceServiceRequest()
        part.ParseFromString(body)
        (prs,) = part.resource_spans
        assert prs.resource == rs.resource and prs.scope_spans[0].scope == rs.scope_spans[0].scope
        seen += list(prs.scope_spans[0].spans)
    assert seen == list(rs.scope_spans[0].spans)


def test_lone_oversized_span(native):
    codec = native.codec
    limits = native.Limits(max_otlp_request_bytes=1000)
    # A compressible payload still counts at its uncompressed size.
    big = h.span(name="big", input_data=b"a" * 5000, output_data=b"\x00" * 10,
                 extra=[("korvel.output_data.encoding", "x"), ("keep", 1)])
    named = h.span(name="n" * 2000)
    bodies, dropped = codec.encode_otlp_requests(h.envelope([big, named]), limits=limits)
    assert dropped == 1 and len(bodies) == 1
    (span,) = codec.decode_otlp_traces(gzip.decompress(bodies[0]))["resource_spans"][0]["scope_spans"][0]["spans"]
    assert span["name"] == "big"
    assert span["attributes"] == {"keep": 1, "korvel.limitations": ["otlp_attribute_truncated"]}


def test_fitting_list_is_one_body(native):
    codec = native.codec
    env = h.envelope([h.span(name=f"s{i}") for i in range(3)])
    bodies, dropped = codec.encode_otlp_requests(env)
    assert dropped == 0 and len(bodies) == 1
    assert gzip.decompress(bodies[0]) == codec.encode_otlp_traces(env)
    assert codec.encode_otlp_requests(env, compress=False) == ([codec.encode_otlp_traces(env)], 0)


def test_gzip_body_is_not_read_as_otlp(native):
    codec = native.codec
    (body,), _ = codec.encode_otlp_requests(h.envelope([h.span()]))
    with pytest.raises(ValueError) as err:
        codec.decode_otlp_traces(body)
    assert str(err.value) == "protobuf decode failed: failed to decode Protobuf message: invalid wire type value: 7"


def test_parallel_compression_gives_the_serial_bytes(native, monkeypatch):
    """Spans of a few KiB with compressible and random payloads, cut into many bodies, and spans
    too large even without their payloads: the same bodies whether compressed on one thread or
    on several."""
    import random
    rng = random.Random(5)
    spans = []
    for i in range(900):
        sid = (i + 1).to_bytes(8, "big")
        if i % 300 == 150:
            spans.append(h.span(name="n" * 70000, span_id=sid))
        else:
            words = " ".join(rng.choice(["alpha", "beta", "gamma", "delta", str(i)]) for _ in range(600))
            spans.append(h.span(name=f"s{i}", span_id=sid, input_data=words.encode(),
                                output_data=rng.randbytes(rng.randint(0, 3000)), extra=[("i", i)]))
    env, limits = h.envelope(spans), native.Limits(max_otlp_request_bytes=64 * 1024)
    runs = {}
    for threads in ("1", "4", "3"):
        monkeypatch.setenv("KORVEL_GZIP_THREADS", threads)
        runs[threads] = native.codec.encode_otlp_requests(env, limits=limits)
    bodies, dropped = runs["1"]
    assert len(bodies) > 20 and dropped == 3
    assert runs["4"] == runs["1"] and runs["3"] == runs["1"]
    kept = [s.context.span_id.value for s in spans if len(s.name) < 70000]
    assert read_bodies(native.codec, bodies, True, 64 * 1024) == kept
