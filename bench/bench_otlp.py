"""OTLP export of 10,000 gen_ai spans (2 KiB request and response payloads, a dozen gen_ai
attributes each) under the default 4 MiB request limit.

- against the OpenTelemetry Python SDK's OTLP protobuf span encoder, SerializeToString and
  gzip at the same deflate level on the same spans;
- the same without compression on either side, to show the encoding alone;
- against the floor: libdeflate alone (through ctypes, the very library the core links) gzipping
  the same serialized request bodies at level 6. Our side is the whole call, envelope conversion
  included, so the ratio is a conservative bound for the core step (target: within 1.5x, that
  is a ratio of at least 0.67).
"""
from __future__ import annotations

import ctypes
import ctypes.util
import gzip
import os
import random

from runner import Case

N_SPANS = 10_000
PAYLOAD = 2048


def _payloads(rng):
    words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
             for _ in range(800)]

    def text(prefix):
        out = prefix
        while len(out) < PAYLOAD - 3:
            out += rng.choice(words) + " "
        return (out[:PAYLOAD - 3] + '"}]').encode()

    return text


def _spans():
    import host_model as hm

    rng = random.Random(7)
    text = _payloads(rng)
    spans = []
    for i in range(N_SPANS):
        g = hm.Llm("chat", provider="openai", request_model="gpt-4o", response_model="gpt-4o-2024-08-06",
                   response_id=f"chatcmpl-{i:08d}", input_tokens=rng.randint(10, 4000),
                   output_tokens=rng.randint(10, 800), max_tokens=1024, temperature=0.7, top_p=0.9,
                   stream=False, finish_reasons=["stop"])
        spans.append(hm.Span(
            name="openai.chat", context=hm.SpanContext(hm.Id(rng.randbytes(16)), hm.Id(rng.randbytes(8))),
            parent_span_id=hm.Id(rng.randbytes(8)), start_time_ns=1_700_000_000_000_000_000 + i,
            end_time_ns=1_700_000_000_500_000_000 + i, status=hm.StatusCode.OK,
            input_data=text('{"model":"gpt-4o","messages":[{"role":"user","content":"'),
            output_data=text('{"id":"chatcmpl","choices":[{"message":{"content":"'),
            server_address="api.openai.com", server_port=443, gen_ai=g))
    return hm.Envelope(spans, header=hm.Header(resource=hm.Resource("agent", "1.0", "bench")))


def _sdk_spans(env):
    from opentelemetry.sdk.resources import Resource
    from opentelemetry.sdk.trace import ReadableSpan
    from opentelemetry.sdk.util.instrumentation import InstrumentationScope
    from opentelemetry.trace import SpanContext, SpanKind, Status, StatusCode

    header = env.header
    resource = Resource({"service.name": header.resource.service_name, "telemetry.sdk.name": "korvel",
                         "telemetry.sdk.version": header.sdk.version, "telemetry.sdk.language": "python",
                         "service.version": header.resource.release,
                         "deployment.environment.name": header.resource.environment})
    scope = InstrumentationScope("korvel.python", header.sdk.version)
    out = []
    for s in env.spans:
        g = s.gen_ai
        attributes = {
            "gen_ai.operation.name": g.operation, "gen_ai.provider.name": g.provider,
            "gen_ai.request.model": g.request_model, "gen_ai.response.model": g.response_model,
            "gen_ai.response.id": g.response_id, "gen_ai.usage.input_tokens": g.input_tokens,
            "gen_ai.usage.output_tokens": g.output_tokens, "gen_ai.request.max_tokens": g.max_tokens,
            "gen_ai.request.temperature": g.temperature, "gen_ai.request.top_p": g.top_p,
            "gen_ai.request.stream": g.stream, "gen_ai.response.finish_reasons": tuple(g.finish_reasons),
            "server.address": s.server_address, "server.port": s.server_port,
            "korvel.input_data": s.input_data.decode(), "korvel.output_data": s.output_data.decode(),
        }
        ctx = SpanContext(int.from_bytes(s.context.trace_id.value, "big"),
                          int.from_bytes(s.context.span_id.value, "big"), is_remote=False)
        parent = SpanContext(ctx.trace_id, int.from_bytes(s.parent_span_id.value, "big"), is_remote=False)
        out.append(ReadableSpan(name="chat gpt-4o", context=ctx, parent=parent, resource=resource,
                                attributes=attributes, kind=SpanKind.CLIENT, status=Status(StatusCode.OK),
                                start_time=s.start_time_ns, end_time=s.end_time_ns, instrumentation_scope=scope))
    return out


class _Libdeflate:
    """libdeflate's gzip compressor at level 6 with a preallocated output buffer."""

    def __init__(self, max_input):
        lib = ctypes.CDLL(ctypes.util.find_library("deflate") or "libdeflate.so.0")
        lib.libdeflate_alloc_compressor.restype = ctypes.c_void_p
        lib.libdeflate_alloc_compressor.argtypes = [ctypes.c_int]
        lib.libdeflate_gzip_compress_bound.restype = ctypes.c_size_t
        lib.libdeflate_gzip_compress_bound.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
        lib.libdeflate_gzip_compress.restype = ctypes.c_size_t
        lib.libdeflate_gzip_compress.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t,
                                                 ctypes.c_void_p, ctypes.c_size_t]
        self.lib = lib
        self.compressor = lib.libdeflate_alloc_compressor(6)
        self.bound = lib.libdeflate_gzip_compress_bound(self.compressor, max_input)
        self.out = ctypes.create_string_buffer(self.bound)

    def gzip(self, data):
        n = self.lib.libdeflate_gzip_compress(self.compressor, data, len(data), self.out, self.bound)
        return n


def cases():
    from korvel_sdk._korvel_native import codec
    from opentelemetry.exporter.otlp.proto.common.trace_encoder import encode_spans

    env = _spans()
    sdk_spans = _sdk_spans(env)
    raw_bodies, dropped = codec.encode_otlp_requests(env, compress=False)
    assert dropped == 0
    nbytes = sum(map(len, raw_bodies))
    label = f"{N_SPANS:,} gen_ai spans, 2 KiB payloads, {len(raw_bodies)} bodies"

    def ours():
        return codec.encode_otlp_requests(env)

    def sdk():
        return gzip.compress(encode_spans(sdk_spans).SerializeToString(), compresslevel=6)

    floor = _Libdeflate(max(map(len, raw_bodies)))

    def libdeflate_alone():
        return [floor.gzip(b) for b in raw_bodies]

    yield Case("OTLP export (encode_otlp_requests)", label, ours, sdk,
               "otel-sdk encode+serialize+gzip", nbytes=nbytes, target=10, threaded=True)
    yield Case("OTLP export, no gzip (compress=False)", label,
               lambda: codec.encode_otlp_requests(env, compress=False),
               lambda: encode_spans(sdk_spans).SerializeToString(),
               "otel-sdk encode+serialize", nbytes=nbytes, threaded=True)
    yield Case("OTLP export vs deflate floor", label, ours, libdeflate_alone,
               "libdeflate gzip alone", nbytes=nbytes, target=0.67, threaded=True)

    def with_threads(n):
        def run():
            os.environ["KORVEL_GZIP_THREADS"] = n
            try:
                return codec.encode_otlp_requests(env)
            finally:
                del os.environ["KORVEL_GZIP_THREADS"]
        return run

    parallel, serial = with_threads(str(os.cpu_count() or 1)), with_threads("1")
    assert parallel() == serial(), "bodies compressed in parallel differ from the serial ones"
    yield Case("OTLP export, bodies gzipped in parallel", f"{label}, {os.cpu_count()} threads", parallel, serial,
               "the same call on one thread", nbytes=nbytes, threaded=True)

    def conversion_alone():
        # What stays on the calling thread, under the lock, whatever the threads: reading the
        # host's objects into the core's records. An unknown pii_mode ends the call right after.
        try:
            return codec.encode_otlp_traces(env, pii_mode="conversion only")
        except ValueError:
            return None

    # The ratio is the one-thread call over its serial part (1 / serial share), so the parallel
    # figure above can be read against its bound on n cores, n / (1 + (n - 1) * share), even
    # when a loaded machine keeps the cores from running the threads at once.
    yield Case("OTLP export, serial part", f"{label}: conversion of the host's objects", conversion_alone, serial,
               "the whole call on one thread", nbytes=nbytes)
