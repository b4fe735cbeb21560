"""encode_otlp_requests: every body fits the limit as sent and uncompressed, every span is in
exactly one body or counted as dropped, order is kept, and the official OTLP classes read the
bodies as decode_otlp_traces does."""

import copy
import gzip
import json
import os

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from opentelemetry.proto.collector.trace.v1.trace_service_pb2 import ExportTraceServiceRequest

import host_model as hm
from test_otlp_export import assert_unique_keys, new_envelope, new_span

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
        assert_unique_keys(req)
        assert ordered(codec.decode_otlp_traces(raw)) == ordered(official_view(req))
        assert len(req.resource_spans) == 1 and len(req.resource_spans[0].scope_spans) == 1
        ids += [s.span_id for s in req.resource_spans[0].scope_spans[0].spans]
    return ids


PAYLOAD_KEYS = {k + suffix for k in ("korvel.input_data", "korvel.output_data", "gen_ai.tool.call.arguments",
                                     "gen_ai.tool.call.result") for suffix in ("", ".encoding")}
MESSAGE_KEYS = ("gen_ai.input.messages", "gen_ai.output.messages", "gen_ai.system_instructions")


def mark_truncated(span):
    for kv in span.attributes:
        if kv.key == "korvel.limitations":
            values = kv.value.array_value.values if kv.value.WhichOneof("value") == "array_value" else None
            if values is None:
                kv.value.Clear()
                kv.value.array_value.values.add(string_value="otlp_attribute_truncated")
            elif all(v.string_value != "otlp_attribute_truncated" for v in values):
                values.add(string_value="otlp_attribute_truncated")
            return
    kv = span.attributes.add(key="korvel.limitations")
    kv.value.array_value.values.add(string_value="otlp_attribute_truncated")


def shed_stages(span):
    """The span after each step by which a lone span over the limit sheds content: payloads;
    message attributes one at a time, largest first; event attributes; other string attributes
    one at a time, longest first. Each stage is marked truncated."""
    stages = []
    span = copy.deepcopy(span)

    def stage():
        mark_truncated(span)
        stages.append(copy.deepcopy(span))

    def remove_largest(pick):
        strings = [(len(kv.value.string_value.encode()), -i) for i, kv in enumerate(span.attributes)
                   if pick(kv.key) and kv.value.WhichOneof("value") == "string_value"]
        if not strings:
            return False
        del span.attributes[-max(strings)[1]]
        return True

    kept = [kv for kv in span.attributes if kv.key not in PAYLOAD_KEYS]
    if len(kept) < len(span.attributes):
        del span.attributes[:]
        span.attributes.extend(kept)
        stage()
    while remove_largest(lambda key: key in MESSAGE_KEYS):
        stage()
    if any(e.attributes for e in span.events):
        for e in span.events:
            del e.attributes[:]
        stage()
    while remove_largest(lambda key: True):
        stage()
    return stages


def request_size(group, span):
    """Size of a request holding `span` alone in the resource and scope of `group` (a ResourceSpans)."""
    req = ExportTraceServiceRequest()
    rs = req.resource_spans.add(resource=group.resource, schema_url=group.schema_url)
    ss = rs.scope_spans.add(scope=group.scope_spans[0].scope, schema_url=group.scope_spans[0].schema_url)
    ss.spans.append(span)
    return req.ByteSize()


def with_gzip_threads(threads, fn, *args, thread_bytes=None, **kwargs):
    """Runs fn with KORVEL_GZIP_THREADS (and KORVEL_THREAD_BYTES, when given) set."""
    settings = {"KORVEL_GZIP_THREADS": threads, "KORVEL_THREAD_BYTES": thread_bytes}
    saved = {name: os.environ.get(name) for name in settings}
    for name, value in settings.items():
        if value is not None:
            os.environ[name] = value
    try:
        return fn(*args, **kwargs)
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


payloads = st.one_of(st.binary(max_size=1500), st.text(max_size=800).map(str.encode),
                     st.integers(0, 6000).map(lambda n: b"ab" * n))
messages = st.lists(st.fixed_dictionaries({"role": st.sampled_from(["user", "assistant"]), "parts": st.lists(
    st.fixed_dictionaries({"type": st.just("text"), "content": st.text(max_size=400)}), max_size=3)}),
    max_size=4).map(json.dumps)
extras = st.lists(st.one_of(
    st.tuples(st.sampled_from(["k", "korvel.input_data.encoding", "gen_ai.request.model", "x", "korvel.limitations"]),
              st.one_of(st.text(max_size=300), st.integers(-2**63, 2**63 - 1), st.booleans())),
    st.tuples(st.sampled_from(MESSAGE_KEYS), messages)), max_size=5)
events = st.lists(st.lists(st.tuples(st.sampled_from(["e", "f"]), st.text(max_size=300)), max_size=2)
                  .map(lambda a: hm.Event(attributes=a)), max_size=2)
spans = st.lists(st.tuples(st.text(max_size=200), payloads, payloads, extras,
                           st.sampled_from([None, "execute_tool", "chat"]), events), max_size=14)


@settings(max_examples=80, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(spans=spans, limit=st.integers(0, 12000), attr_limit=st.sampled_from([0, 5, 700, 1 << 20]),
       compress=st.booleans())
def test_split_properties(native, spans, limit, attr_limit, compress):
    codec = native.codec
    objs = [new_span(name=name, span_id=i.to_bytes(8, "big"), input_data=inp, output_data=out, extra=extra,
                     gen_ai=hm.Llm(op, request_model="m") if op else None, events=evs)
            for i, (name, inp, out, extra, op, evs) in enumerate(spans)]
    limits = native.Limits(max_otlp_request_bytes=limit, max_otlp_attribute_bytes=attr_limit)
    env = new_envelope(objs)
    bodies, dropped = with_gzip_threads("1", codec.encode_otlp_requests, env, limits=limits, compress=compress)
    # Compressing on several threads sheds and cuts exactly as one thread does; with a byte of
    # work enough for a thread, every stage (preparing, sizing, writing, compressing) spreads
    # its spans or pieces over the threads even for these small lists.
    assert with_gzip_threads("4", codec.encode_otlp_requests, env, limits=limits, compress=compress) == (
        bodies, dropped)
    assert with_gzip_threads("4", codec.encode_otlp_requests, env, limits=limits, compress=compress,
                             thread_bytes="1") == (bodies, dropped)
    assert with_gzip_threads("3", codec.encode_otlp_traces, env, limits=limits, thread_bytes="1") == (
        codec.encode_otlp_traces(env, limits=limits))
    ids = read_bodies(codec, bodies, compress, limit)
    order = [i.to_bytes(8, "big") for i in range(len(objs))]
    assert len(ids) == len(set(ids)) and len(ids) + dropped == len(objs)
    assert ids == [i for i in order if i in set(ids)]
    # A span is dropped only when no form of it fits: neither whole nor with everything shed
    # (uncompressed sizes are exact; with gzip, a span whose smallest encoding is over the
    # limit must be dropped).
    whole = ExportTraceServiceRequest()
    whole.ParseFromString(codec.encode_otlp_traces(env, limits=limits))
    for group in whole.resource_spans:
        for span in group.scope_spans[0].spans:
            smallest = min(request_size(group, s) for s in [span, *shed_stages(span)[-1:]])
            if not compress:
                assert (span.span_id not in ids) == (smallest > limit)
            elif smallest > limit:
                assert span.span_id not in ids


def test_split_bodies_hold_the_spans_of_one_request(native):
    codec = native.codec
    objs = [new_span(name=f"s{i}", span_id=i.to_bytes(8, "big"), input_data=bytes([i % 7]) * 3000,
                     gen_ai=hm.Llm("chat", request_model="m"), extra=[("i", i)]) for i in range(40)]
    env = new_envelope(objs, resource=hm.Resource("svc", "1", "dev"))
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
    big = new_span(name="big", input_data=b"a" * 5000, output_data=b"\x00" * 10,
                   extra=[("korvel.output_data.encoding", "x"), ("keep", 1)])
    named = new_span(name="n" * 2000)
    bodies, dropped = codec.encode_otlp_requests(new_envelope([big, named]), limits=limits)
    assert dropped == 1 and len(bodies) == 1
    (span,) = codec.decode_otlp_traces(gzip.decompress(bodies[0]))["resource_spans"][0]["scope_spans"][0]["spans"]
    assert span["name"] == "big"
    assert span["attributes"] == {"keep": 1, "korvel.limitations": ["otlp_attribute_truncated"]}


@pytest.fixture
def heavy_span(native):
    """One LLM span with content for every shedding step, exported whole, and its group."""
    span = new_span(
        name="llm", input_data=b"\x00" * 900, output_data=b"out " * 200,
        gen_ai=hm.Llm("chat", request_model="gpt-4o", response_model="gpt-4o-1"),
        extra=[("gen_ai.input.messages", json.dumps([{"role": "user", "parts": [{"type": "text", "content": "q" * 700}]}])),
               ("gen_ai.output.messages", json.dumps([{"role": "assistant", "parts": [{"type": "text", "content": "a" * 1500}]}])),
               ("gen_ai.system_instructions", json.dumps([{"type": "text", "content": "s" * 300}])),
               ("note", "n" * 400), ("tag", "t" * 60), ("count", 7)],
        events=[hm.Event("thought", attributes=[("text", "e" * 500)]), hm.Event("tick", attributes=[("n", 1)])])
    env = new_envelope([span])
    whole = ExportTraceServiceRequest()
    whole.ParseFromString(native.codec.encode_otlp_traces(env))
    return env, whole.resource_spans[0]


def test_lone_span_sheds_in_order_before_it_is_dropped(native, heavy_span):
    env, group = heavy_span
    span = group.scope_spans[0].spans[0]
    stages = shed_stages(span)
    sizes = [request_size(group, s) for s in [span, *stages]]
    assert sizes == sorted(sizes, reverse=True) and len(set(sizes)) == len(sizes)
    # The order is the documented one: payloads, messages largest first, events, strings.
    names = [[kv.key for kv in s.attributes] for s in stages]
    assert not PAYLOAD_KEYS & set(names[0]) and PAYLOAD_KEYS & {kv.key for kv in span.attributes}
    assert [k for k in MESSAGE_KEYS if k in names[1]] == ["gen_ai.input.messages", "gen_ai.system_instructions"]
    assert [k for k in MESSAGE_KEYS if k in names[2]] == ["gen_ai.system_instructions"]
    assert not any(e.attributes for e in stages[4].events) and len(stages[3].events[0].attributes) == 1
    assert "note" not in names[5] and "tag" in names[5]
    codec = native.codec
    for k, stage in enumerate(stages, start=1):
        for limit, expected in [(sizes[k], stage), (sizes[k - 1] - 1, stage)]:
            bodies, dropped = codec.encode_otlp_requests(
                env, limits=native.Limits(max_otlp_request_bytes=limit), compress=False)
            assert dropped == 0 and len(bodies) == 1
            req = ExportTraceServiceRequest()
            req.ParseFromString(bodies[0])
            assert req.resource_spans[0].scope_spans[0].spans[0] == expected
    # Below the smallest form: dropped, and counted.
    assert codec.encode_otlp_requests(env, limits=native.Limits(max_otlp_request_bytes=sizes[-1] - 1),
                                      compress=False) == ([], 1)
    # The shed span still carries its name, ids, times and non-string attributes.
    last = stages[-1]
    assert (last.name, last.span_id, last.start_time_unix_nano) == ("chat gpt-4o", span.span_id, 100)
    assert [kv.key for kv in last.attributes] == ["count", "korvel.limitations"]


def test_fitting_list_is_one_body(native):
    codec = native.codec
    env = new_envelope([new_span(name=f"s{i}") for i in range(3)])
    bodies, dropped = codec.encode_otlp_requests(env)
    assert dropped == 0 and len(bodies) == 1
    assert gzip.decompress(bodies[0]) == codec.encode_otlp_traces(env)
    assert codec.encode_otlp_requests(env, compress=False) == ([codec.encode_otlp_traces(env)], 0)


def test_gzip_bodies_read_back_whole(native):
    codec = native.codec
    (body,), _ = codec.encode_otlp_requests(new_envelope([new_span()]))
    assert codec.decode_otlp_traces(body) == codec.decode_otlp_traces(gzip.decompress(body))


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
            spans.append(new_span(name="n" * 70000, span_id=sid))
        else:
            words = " ".join(rng.choice(["alpha", "beta", "gamma", "delta", str(i)]) for _ in range(600))
            spans.append(new_span(name=f"s{i}", span_id=sid, input_data=words.encode(),
                                  output_data=rng.randbytes(rng.randint(0, 3000)), extra=[("i", i)]))
    env, limits = new_envelope(spans), native.Limits(max_otlp_request_bytes=64 * 1024)
    runs = {}
    for threads in ("1", "4", "3"):
        monkeypatch.setenv("KORVEL_GZIP_THREADS", threads)
        runs[threads] = native.codec.encode_otlp_requests(env, limits=limits)
    bodies, dropped = runs["1"]
    assert len(bodies) > 20 and dropped == 3
    assert runs["4"] == runs["1"] and runs["3"] == runs["1"]
    kept = [s.context.span_id.value for s in spans if len(s.name) < 70000]
    assert read_bodies(native.codec, bodies, True, 64 * 1024) == kept


def pii_text(rng, i):
    words = ["alpha", "beta", "gamma", "delta", str(i), f"user{i}@example.com", "call +1 415 555 0100",
             "card 4111 1111 1111 1111", "AKIAIOSFODNN7EXAMPLE", "ssn 078-05-1120"]
    return " ".join(rng.choice(words) for _ in range(rng.randint(100, 700)))


# Each case reaches a stage that runs per span or per body on several threads: masking,
# attribute truncation, base64 rendering, shedding of lone spans, raw (uncompressed) bodies and
# the single request of encode_otlp_traces.
PARALLEL_CASES = {
    "masked": dict(call="requests", pii_mode="mask", limits={}, dropped=3),
    "masked, cut attributes": dict(call="requests", pii_mode="mask", limits={"max_otlp_attribute_bytes": 1500},
                                   dropped=3),
    "raw bodies": dict(call="requests", pii_mode="off", compress=False, limits={"max_otlp_request_bytes": 200_000},
                       dropped=0),
    "one request, masked": dict(call="traces", pii_mode="mask", limits={"max_otlp_attribute_bytes": 900}),
}


@pytest.mark.parametrize("case", PARALLEL_CASES.values(), ids=PARALLEL_CASES.keys())
def test_parallel_stages_give_the_serial_bytes(native, monkeypatch, case):
    """Megabytes of spans, enough for the default work per thread: the export is the same on
    one thread as on several, and every thread started for it is gone when it returns."""
    import random
    rng = random.Random(11)
    spans = []
    for i in range(700):
        sid = (i + 1).to_bytes(8, "big")
        if i % 250 == 100:  # too big even without payloads: shed, then dropped
            spans.append(new_span(name="n" * 90000, span_id=sid, input_data=pii_text(rng, i).encode()))
            continue
        spans.append(new_span(
            name=f"s{i}", span_id=sid, input_data=pii_text(rng, i).encode(),
            output_data=rng.randbytes(rng.randint(0, 4000)) if i % 3 else pii_text(rng, i).encode(),
            extra=[("note", pii_text(rng, i)), ("i", i)],
            events=[hm.Event("e", attributes=[("text", pii_text(rng, i))])] if i % 5 == 0 else []))
    env = new_envelope(spans, resource=hm.Resource("svc", "1", "dev"))
    limits = native.Limits(**{"max_otlp_request_bytes": 64 * 1024, **case["limits"]})
    if case["call"] == "traces":
        def call():
            return native.codec.encode_otlp_traces(env, pii_mode=case["pii_mode"], limits=limits)
    else:
        def call():
            return native.codec.encode_otlp_requests(env, pii_mode=case["pii_mode"], limits=limits,
                                                     compress=case.get("compress", True))
    tasks = "/proc/self/task"
    runs = {}
    for threads in ("1", "4", "2"):
        monkeypatch.setenv("KORVEL_GZIP_THREADS", threads)
        before = len(os.listdir(tasks)) if os.path.isdir(tasks) else None
        runs[threads] = call()
        if before is not None:
            assert len(os.listdir(tasks)) == before, "a thread outlived the call"
    assert runs["4"] == runs["1"] and runs["2"] == runs["1"]
    if case["call"] == "requests":
        bodies, dropped = runs["1"]
        assert len(bodies) > 10 and dropped == case["dropped"]
    if case["pii_mode"] == "mask":
        exported = runs["1"] if case["call"] == "traces" else b"".join(
            gzip.decompress(b) if case.get("compress", True) else b for b in runs["1"][0])
        assert b"4111 1111 1111 1111" not in exported and b"@example.com" not in exported


@pytest.mark.parametrize("threads, thread_bytes", [
    ("0", None), ("abc", None), ("", None), ("-3", None), ("99999999999999999999", None),
    ("2", "0"), ("2", "x"), ("2", "-1"), ("2", "99999999999999999999999"), ("4", " 1"),
])
def test_thread_settings_out_of_range_or_unreadable_change_nothing(native, threads, thread_bytes):
    """The environment settings are the host's to get wrong: any value still gives the bodies
    of a one-thread run."""
    import random
    rng = random.Random(3)
    env = new_envelope([new_span(name=f"s{i}", span_id=(i + 1).to_bytes(8, "big"),
                             input_data=pii_text(rng, i).encode()) for i in range(40)])
    limits = native.Limits(max_otlp_request_bytes=16 * 1024)
    serial = with_gzip_threads("1", native.codec.encode_otlp_requests, env, limits=limits)
    assert len(serial[0]) > 2
    assert with_gzip_threads(threads, native.codec.encode_otlp_requests, env, limits=limits,
                             thread_bytes=thread_bytes) == serial
