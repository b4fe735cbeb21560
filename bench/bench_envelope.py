"""Envelope encoding against the protobuf runtime with zstandard, on a realistic envelope:
1,000 LLM spans with gen_ai attributes and 2 KiB request and response payloads, plus state
snapshots.

- encode: `encode_envelope_py` (conversion from the host's objects, protobuf encoding, zstd)
  against building the same message with classes generated from our .proto files,
  serializing it and compressing it with zstandard at the same level.
- core step: our encoding and compression alone (the conversion measured separately and
  subtracted) against zstandard compressing the finished protobuf bytes, the floor."""
from __future__ import annotations

import importlib
import json
import random
import pathlib
import subprocess
import sys
import tempfile

import zstandard

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "examples"))

import host_model as hm  # noqa: E402
from korvel_sdk._korvel_native import codec  # noqa: E402
from runner import Case  # noqa: E402

LEVEL = 3
SPANS = 1000
SNAPSHOTS = 50


def load_pb():
    out = tempfile.mkdtemp(prefix="korvel_pb_")
    protos = [str(p.relative_to(ROOT / "proto")) for p in sorted((ROOT / "proto").rglob("*.proto"))]
    subprocess.run([sys.executable, "-m", "grpc_tools.protoc", "-I", str(ROOT / "proto"), f"--python_out={out}",
                    *protos], check=True, cwd=ROOT / "proto")
    sys.path.insert(0, out)
    return importlib.import_module("korvel.v1.envelope_pb2")


WORDS = ("the of and to in is was that for on with as by at from this which be are or an it not have had "
         "revenue growth region quarter report customer model request response token latency stream agent tool "
         "summary analysis forecast market product service account invoice delivery schedule meeting project "
         "budget risk policy update review draft plan team result error retry cache session user assistant "
         "system context window document search query answer question reason step task goal memory").split()


def payload(i: int, role: str) -> bytes:
    """About 2 KiB of chat-completion JSON with prose that varies like natural text."""
    rng = random.Random(i * 7919 + len(role))
    text = " ".join(rng.choice(WORDS) for _ in range(330))
    body = json.dumps({"model": "gpt-4o", "messages": [{"role": role, "content": text}]}).encode()
    return body[:2048]


def realistic_envelope() -> hm.Envelope:
    spans = []
    for i in range(SPANS):
        spans.append(hm.Span(
            context=hm.SpanContext(hm.Id(i.to_bytes(16, "big")), hm.Id((i + 1).to_bytes(8, "big"))),
            name="chat gpt-4o",
            parent_span_id=hm.Id(b"\x01" * 8),
            status=hm.StatusCode.OK,
            input_data=payload(i, "user"),
            output_data=payload(i, "assistant"),
            server_address="api.openai.com",
            server_port=443,
            capture_sources=[hm.CaptureSource.SSL],
            extra=[("session.id", f"s-{i % 7}"), ("retry", 0)],
            gen_ai=hm.Llm(operation="chat", provider="openai", request_model="gpt-4o",
                          response_model="gpt-4o-2024-08-06", response_id=f"chatcmpl-{i}", input_tokens=812,
                          output_tokens=164, max_tokens=1024, temperature=0.2, top_p=1.0, stream=True,
                          finish_reasons=["stop"]),
            transport=hm.Transport(timing=hm.Timing(tcp_connect_ms=3.5, ttfb_ms=220.0, ttft_ms=180.0),
                                   request_size=2048, response_size=2048, is_streaming=True,
                                   http=hm.HttpMeta()),
            capture_integrity=hm.CaptureIntegrity(limitations=["reassembled_from_stream"]),
            correlation=hm.Correlation(confidence=0.9, strategy="contextvar"),
            events=[hm.Event(name="first_token", timestamp_ns=1_700_000_000_200_000_000)],
        ))
    snapshots = [hm.StateSnapshot(turn_index=i, conversation_state=payload(i, "state"), attributes=[("turn", i)],
                                  input_refs=[hm.InputRef()],
                                  tool_definitions=hm.ToolDefinitionSet(tools=[hm.ToolDefinition()]))
                 for i in range(SNAPSHOTS)]
    return hm.Envelope(spans=spans, state_snapshots=snapshots,
                       header=hm.Header(sdk=hm.Sdk(adapters=["openai"]), resource=hm.Resource()))


def set_value(anyv, v):
    if isinstance(v, bool):
        anyv.bool_value = v
    elif isinstance(v, int):
        anyv.int_value = v
    elif isinstance(v, float):
        anyv.double_value = v
    elif isinstance(v, list):
        anyv.array_value.SetInParent()
        for x in v:
            set_value(anyv.array_value.values.add(), x)
    else:
        anyv.string_value = v


LLM_KEYS = [
    ("operation", "gen_ai.operation.name"), ("provider", "gen_ai.provider.name"),
    ("request_model", "gen_ai.request.model"), ("response_model", "gen_ai.response.model"),
    ("response_id", "gen_ai.response.id"), ("prompt_name", "gen_ai.prompt.name"),
    ("input_tokens", "gen_ai.usage.input_tokens"), ("output_tokens", "gen_ai.usage.output_tokens"),
    ("cache_read_input_tokens", "gen_ai.usage.cache_read.input_tokens"),
    ("cache_creation_input_tokens", "gen_ai.usage.cache_creation.input_tokens"),
    ("reasoning_output_tokens", "gen_ai.usage.reasoning.output_tokens"), ("max_tokens", "gen_ai.request.max_tokens"),
    ("seed", "gen_ai.request.seed"), ("choice_count", "gen_ai.request.choice.count"),
    ("temperature", "gen_ai.request.temperature"), ("top_p", "gen_ai.request.top_p"),
    ("top_k", "gen_ai.request.top_k"), ("frequency_penalty", "gen_ai.request.frequency_penalty"),
    ("presence_penalty", "gen_ai.request.presence_penalty"),
    ("time_to_first_chunk_s", "gen_ai.response.time_to_first_chunk"), ("stream", "gen_ai.request.stream"),
    ("stop_sequences", "gen_ai.request.stop_sequences"), ("finish_reasons", "gen_ai.response.finish_reasons"),
    ("encoding_formats", "gen_ai.request.encoding_formats"), ("output_type", "gen_ai.output.type"),
]
FLOAT_KEYS = {"temperature", "top_p", "top_k", "frequency_penalty", "presence_penalty", "time_to_first_chunk_s"}


def to_pb(pb, env):
    """What a host would write with the protobuf runtime: the same message, field by field."""
    from korvel.v1 import common_pb2 as c

    out = pb.Envelope()
    for s in env.spans:
        item = out.items.add()
        item.header.type = "span"
        p = item.span
        p.trace_id = s.context.trace_id.value
        p.span_id = s.context.span_id.value
        p.name = s.name
        p.kind = c.SpanKind.Value("SPAN_KIND_" + s.kind.value.upper())
        p.start_time_unix_nano = s.start_time_ns
        p.end_time_unix_nano = s.end_time_ns
        p.status.code = c.StatusCode.Value("STATUS_CODE_" + s.status.value.upper())
        p.status.message = s.status_message
        p.input_data = s.input_data
        p.output_data = s.output_data
        if s.parent_span_id is not None:
            p.parent_span_id = s.parent_span_id.value
        p.server_address = s.server_address or ""
        p.server_port = s.server_port or 0
        p.capture_sources.extend(c.CaptureSource.Value("CAPTURE_SOURCE_" + x.value.upper()) for x in s.capture_sources)
        for k, v in s.extra:
            kv = p.extra.add(key=k)
            set_value(kv.value, v)
        if s.gen_ai is not None:
            for attr, key in LLM_KEYS:
                v = getattr(s.gen_ai, attr)
                if v is not None:
                    kv = p.extra.add(key=key)
                    set_value(kv.value, float(v) if attr in FLOAT_KEYS else v)
        t = s.transport
        if t is not None:
            pt = p.transport
            pt.connection_id = t.connection_id
            pt.protocol = c.Protocol.Value("PROTOCOL_" + t.protocol.value.upper())
            pt.direction = c.Direction.Value("DIRECTION_" + t.direction.value.upper())
            pt.timing.tcp_connect_ms = t.timing.tcp_connect_ms
            pt.timing.tls_handshake_ms = t.timing.tls_handshake_ms
            pt.timing.ttfb_ms = t.timing.ttfb_ms
            pt.timing.transfer_ms = t.timing.transfer_ms
            pt.timing.ttft_ms = t.timing.ttft_ms
            pt.request_size = t.request_size
            pt.response_size = t.response_size
            pt.request_modality = c.Modality.Value("MODALITY_" + t.request_modality.value.upper())
            pt.response_modality = c.Modality.Value("MODALITY_" + t.response_modality.value.upper())
            pt.is_streaming = t.is_streaming
            if t.http is not None:
                pt.http.method = t.http.method
                pt.http.url = t.http.url
                pt.http.status_code = t.http.status_code
        ci = s.capture_integrity
        if ci is not None:
            pc = p.capture_integrity
            pc.limitation_codes.extend(c.Limitation.Value("LIMITATION_" + x.upper()) for x in ci.limitations)
            pc.request_headers_captured = ci.request_headers_captured
            pc.request_body_captured = ci.request_body_captured
            pc.response_headers_captured = ci.response_headers_captured
            pc.response_body_captured = ci.response_body_captured
        if s.correlation is not None:
            p.correlation.confidence = s.correlation.confidence
            p.correlation.parent_source = c.ParentSource.Value("PARENT_SOURCE_" + s.correlation.strategy.upper())
        for e in s.events:
            p.events.add(name=e.name, time_unix_nano=e.timestamp_ns)
    for s in env.state_snapshots:
        item = out.items.add()
        item.header.type = "state_snapshot"
        p = item.state_snapshot
        p.trace_id = s.trace_id.value
        p.span_id = s.span_id.value
        p.timestamp_ns = s.timestamp_ns
        p.snapshot_type = c.SnapshotType.Value("SNAPSHOT_TYPE_" + s.snapshot_type.upper())
        p.turn_index = s.turn_index
        p.conversation_state = s.conversation_state
        for k, v in s.attributes:
            set_value(p.attributes.add(key=k).value, v)
        for r in s.input_refs:
            p.input_refs.add(key=r.key, content_hash=r.content_hash, blob_ref=r.blob_ref or "")
        if s.tool_definitions is not None:
            p.tool_definitions.set_hash = s.tool_definitions.set_hash
            for td in s.tool_definitions.tools:
                p.tool_definitions.tools.add(name=td.name, parameters_schema=td.parameters_schema)
    h, sdk = env.header, env.header.sdk
    out.header.event_id = h.event_id
    out.header.api_key = h.api_key
    out.header.sent_at_unix_nano = h.sent_at_ns
    out.header.sdk.name = sdk.name
    out.header.sdk.version = sdk.version
    out.header.sdk.python_version = sdk.python_version
    out.header.sdk.os = sdk.os
    out.header.sdk.arch = sdk.arch
    out.header.sdk.adapters.extend(sdk.adapters)
    out.header.sdk.interceptors.extend(sdk.interceptors)
    out.header.sdk.otel_semconv_version = sdk.otel_semconv_version
    out.header.sdk.shell = sdk.shell
    if h.resource is not None:
        out.header.resource.service_name = h.resource.service_name
        out.header.resource.release = h.resource.release
        out.header.resource.environment = h.resource.environment
    return out


def cases():
    pb = load_pb()
    env = realistic_envelope()
    ours_bytes = codec.encode_envelope_py(env)
    proto = zstandard.ZstdDecompressor().decompressobj().decompress(ours_bytes)
    peer_msg = to_pb(pb, env)
    # Both sides encode the same message.
    assert peer_msg.SerializeToString() == proto, "peer and ours disagree on the message"
    compressor = zstandard.ZstdCompressor(level=LEVEL)

    def peer_encode():
        return compressor.compress(to_pb(pb, env).SerializeToString())

    def conversion_only():
        # An unsupported mode fails right after the conversion, before encoding.
        try:
            codec.encode_envelope_py(env, "convert-only")
        except ValueError:
            pass

    label = f"{SPANS} spans, 2 KiB payloads, {SNAPSHOTS} snapshots"
    yield Case("envelope encode", label, lambda: codec.encode_envelope_py(env), peer_encode,
               "protobuf+zstandard", nbytes=len(proto), target=3.0)
    yield Case("envelope core step", label + " (encode+zstd)", lambda: codec.encode_envelope_py(env),
               lambda: compressor.compress(proto), "zstandard alone", nbytes=len(proto),
               ours_overhead=conversion_only)
