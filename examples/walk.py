"""A walk through the native core: captured bytes in, masked and split export out, and back.

Run with `make demo`. The captures in examples/captures/ were made with real protocol
libraries (examples/make_captures.py); each step prints what a user of the SDK wants to see.
"""
from __future__ import annotations

import base64
import gzip
import json
import pathlib
import sys

from korvel_sdk import _korvel_native as native
from korvel_sdk._korvel_native import protocol

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import host_model as hm  # noqa: E402  (the host SDK's model objects, as the encoders read them)

CAPTURES = HERE / "captures"


def segments(name: str):
    with open(CAPTURES / name) as f:
        for line in f:
            seg = json.loads(line)
            yield seg["dir"] == "client", base64.b64decode(seg["data"])


def step(title: str) -> None:
    print(f"\n== {title}")


def short(value, width: int = 96) -> str:
    text = value.decode("utf-8", "replace") if isinstance(value, (bytes, bytearray)) else str(value)
    text = text.replace("\n", "\\n")
    return text if len(text) <= width else text[: width - 3] + "..."


def http1_exchange():
    step("1. HTTP/1.1 to api.openai.com: two parsers, one per direction")
    client, server = protocol.Http1Parser(True), protocol.Http1Parser(False)
    request = response = None
    for from_client, data in segments("openai_chat_stream.jsonl"):
        for msg in (client if from_client else server).feed(data):
            if msg.is_request:
                request = msg
            else:
                response = msg
    print(f"request : {request.method} {request.path} HTTP/1.{request.version}, "
          f"{len(request.headers)} headers, body {len(request.body)} bytes")
    print(f"response: {response.status}, {dict(response.headers)['Content-Type']}, chunked body "
          f"{len(response.body)} bytes, truncated={response.truncated}, limitations={response.limitations}")
    return request, response


def llm_semantics(request, response):
    step("2. parse_llm_semantics: classify, reassemble the event stream, read the bodies")
    host = dict(request.headers)["Host"]
    sem = protocol.parse_llm_semantics(host, request.path, request.body, response.body)
    print(f"{sem.provider} {sem.operation}: {sem.request_model} -> {sem.response_model} ({sem.response_id})")
    print(f"tokens in/out {sem.input_tokens}/{sem.output_tokens}, temperature {sem.temperature}, "
          f"max_tokens {sem.max_tokens}, stream {sem.stream}, reassembled {sem.reassembled_from_stream}, "
          f"finish {sem.finish_reasons}")
    print(f"input messages : {short(sem.input_messages, 140)}")
    print(f"output messages: {short(sem.output_messages, 140)}")
    return sem


def cloud_exchanges():
    step("2b. The clouds: Gemini streamed as server-sent events, Bedrock ConverseStream in AWS event-stream framing")
    import aws_event_stream as aws

    request = json.dumps({"contents": [{"role": "user", "parts": [{"text": "Weather in Paris?"}]}],
                          "generationConfig": {"temperature": 0.3, "maxOutputTokens": 200}}).encode()
    chunks = [{"candidates": [{"content": {"role": "model", "parts": [{"text": t}]}, "index": 0}],
               "modelVersion": "gemini-2.5-flash-001", "responseId": "resp-1"} for t in ("It is sun", "ny in Paris.")]
    chunks[-1]["candidates"][0]["finishReason"] = "STOP"
    chunks[-1]["usageMetadata"] = {"promptTokenCount": 6, "candidatesTokenCount": 5}
    body = "".join(f"data: {json.dumps(c)}\r\n\r\n" for c in chunks).encode()
    sem = protocol.parse_llm_semantics("generativelanguage.googleapis.com",
                                       "/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse", request, body)
    print(f"{sem.provider} {sem.operation}: {sem.request_model} -> {sem.response_model} ({sem.response_id}), "
          f"tokens in/out {sem.input_tokens}/{sem.output_tokens}, finish {sem.finish_reasons}")
    print(f"  output messages: {short(sem.output_messages, 120)}")

    request = json.dumps({"messages": [{"role": "user", "content": [{"text": "Weather in Paris?"}]}],
                          "inferenceConfig": {"maxTokens": 200}}).encode()
    frames = b"".join([
        aws.event("messageStart", {"role": "assistant"}),
        aws.event("contentBlockStart", {"contentBlockIndex": 0, "start": {
            "toolUse": {"toolUseId": "tool-1", "name": "get_weather"}}}),
        aws.event("contentBlockDelta", {"contentBlockIndex": 0, "delta": {"toolUse": {"input": '{"city":'}}}),
        aws.event("contentBlockDelta", {"contentBlockIndex": 0, "delta": {"toolUse": {"input": '"Paris"}'}}}),
        aws.event("messageStop", {"stopReason": "tool_use"}),
        aws.event("metadata", {"usage": {"inputTokens": 9, "outputTokens": 12, "totalTokens": 21}}),
    ])
    parser = protocol.EventStreamParser()
    messages = [m for i in range(0, len(frames), 50) for m in parser.feed(frames[i:i + 50])]
    print(f"{len(frames)} bytes in 50-byte feeds: {len(messages)} frames "
          f"{[dict(m.headers)[':event-type'] for m in messages]}, stopped: {parser.disabled_reason()}")
    sem = protocol.parse_llm_semantics("bedrock-runtime.us-east-1.amazonaws.com",
                                       "/model/anthropic.claude-3-7-sonnet-20250219-v1%3A0/converse-stream", request, frames)
    print(f"{sem.provider} {sem.operation}: {sem.request_model}, tokens in/out {sem.input_tokens}/{sem.output_tokens}, "
          f"finish {sem.finish_reasons}, reassembled {sem.reassembled_from_stream}")
    print(f"  output messages: {short(sem.output_messages, 120)}")


def more_apis():
    step("2c. the same reading for two more APIs: an OpenAI Responses stream and an Ollama chat stream")
    for name in ("openai_responses_stream.jsonl", "ollama_chat_stream.jsonl"):
        client, server = protocol.Http1Parser(True), protocol.Http1Parser(False)
        request = response = None
        for from_client, data in segments(name):
            for msg in (client if from_client else server).feed(data):
                if msg.is_request:
                    request = msg
                else:
                    response = msg
        headers = dict(response.headers)
        sem = protocol.parse_llm_semantics(dict(request.headers)["Host"], request.path, request.body, response.body)
        print(f"{request.path} ({headers['Content-Type']}, {len(response.body)} bytes) -> {sem.provider} "
              f"{sem.operation}: {sem.request_model} -> {sem.response_model} ({sem.response_id})")
        print(f"  tokens in/out {sem.input_tokens}/{sem.output_tokens}, stream {sem.stream}, "
              f"reassembled {sem.reassembled_from_stream}, finish {sem.finish_reasons}")
        print(f"  system: {short(sem.system_instructions, 120)}")
        print(f"  output: {short(sem.output_messages, 150)}")


def other_protocols():
    step("3. the other captured sessions")
    h2 = protocol.Http2Parser()
    for from_client, data in segments("grpc_call.jsonl"):
        _, done = h2.feed(from_client, data)
        for tx in done:
            frames = protocol.parse_grpc_frames(tx.response_body)
            print(f"gRPC over HTTP/2: stream {tx.stream_id} {tx.method} {tx.path} -> {tx.status}, "
                  f"grpc-status {tx.grpc_status} ({protocol.grpc_status_name(tx.grpc_status or 0)}), "
                  f"{len(frames.messages)} response message(s) of {[m.length for m in frames.messages]} bytes")
            grpc_tx = tx

    ws = {True: protocol.WsParser(), False: protocol.WsParser()}
    for from_client, data in segments("websocket_session.jsonl"):
        result = ws[from_client].feed(data)
        side = "client" if from_client else "server"
        for frame in result.frames:
            extra = f" code {frame.close_code}" if frame.close_code is not None else ""
            print(f"WebSocket {side}: {frame.opcode} fin={frame.fin} masked={frame.masked} "
                  f"{frame.payload_len} bytes{extra}")
        for message in result.messages:
            print(f"WebSocket {side} message: {short(message)}")

    rpc = {True: protocol.JsonRpcParser(), False: protocol.JsonRpcParser()}
    tool_call = tool_result = None
    for from_client, data in segments("mcp_stdio_session.jsonl"):
        for msg in rpc[from_client].feed(data):
            body = msg.params or msg.result or msg.error or b""
            print(f"MCP {'->' if from_client else '<-'} {msg.kind:12} id={msg.id} "
                  f"method={msg.method} {short(body, 70)}")
            if msg.method == "tools/call":
                tool_call = msg
            elif tool_call is not None and msg.id == tool_call.id and msg.kind == "response":
                tool_result = msg

    for from_client, data in segments("claude_stream_json_session.jsonl"):
        event = protocol.parse_claude_stream_line(data, from_client)
        if event is None:
            continue
        details = {k: getattr(event, k) for k in ("session_id", "model", "subtype", "stop_reason",
                                                   "tool_result_id", "input_tokens", "output_tokens",
                                                   "num_turns", "total_cost_usd")
                   if getattr(event, k) not in (None, False)}
        tools = [(t[0], t[1], bytes(t[2]).decode()) for t in event.tool_uses]
        print(f"stream-json {event.kind:15} {details}{f' tool_uses={tools}' if tools else ''}")
    return grpc_tx, tool_call, tool_result


def build_envelope(request, response, sem, grpc_tx, tool_call, tool_result):
    step("4. host-style spans built from the records")
    trace = hm.Id(bytes.fromhex("4bf92f3577b34da6a3ce929d0e0e4736"))
    t0 = 1_765_650_000_000_000_000
    llm = hm.Span(
        context=hm.SpanContext(trace_id=trace, span_id=hm.Id(bytes.fromhex("00f067aa0ba902b7"))),
        name=f"chat {sem.request_model}", kind=hm.SpanKind.CLIENT,
        start_time_ns=t0, end_time_ns=t0 + 1_840_000_000, status=hm.StatusCode.OK,
        input_data=request.body, output_data=sem.decoded_response or response.body,
        server_address="api.openai.com", server_port=443,
        capture_sources=[hm.CaptureSource.SSL],
        gen_ai=hm.Llm(operation=sem.operation, provider=sem.provider, request_model=sem.request_model,
                      response_model=sem.response_model, response_id=sem.response_id,
                      input_tokens=sem.input_tokens, output_tokens=sem.output_tokens,
                      max_tokens=sem.max_tokens, temperature=sem.temperature, stream=sem.stream,
                      finish_reasons=sem.finish_reasons),
        transport=hm.Transport(protocol=hm.Protocol.HTTP, is_streaming=True,
                               request_size=len(request.body), response_size=len(response.body),
                               http=hm.HttpMeta(method=request.method,
                                                url=f"https://api.openai.com{request.path}",
                                                status_code=response.status)),
        capture_integrity=hm.CaptureIntegrity(
            limitations=response.limitations + (["reassembled_from_stream"] if sem.reassembled_from_stream else [])),
        extra=[("gen_ai.input.messages", sem.input_messages or ""),
               ("gen_ai.output.messages", sem.output_messages or "")],
    )
    tool = hm.Span(
        context=hm.SpanContext(trace_id=trace, span_id=hm.Id(bytes.fromhex("00f067aa0ba902b8"))),
        name="execute_tool lookup_customer", kind=hm.SpanKind.INTERNAL,
        start_time_ns=t0 + 1_900_000_000, end_time_ns=t0 + 2_100_000_000, status=hm.StatusCode.OK,
        input_data=tool_call.params or b"", output_data=tool_result.result or b"",
        parent_span_id=hm.Id(bytes.fromhex("00f067aa0ba902b7")),
        gen_ai=hm.Llm(operation="execute_tool"),
        tool=hm.Tool(name="lookup_customer", call_id=tool_call.id, type="function"),
    )
    search = hm.Span(
        context=hm.SpanContext(trace_id=trace, span_id=hm.Id(bytes.fromhex("00f067aa0ba902b9"))),
        name=f"grpc {grpc_tx.path}", kind=hm.SpanKind.CLIENT,
        start_time_ns=t0 + 2_200_000_000, end_time_ns=t0 + 2_260_000_000, status=hm.StatusCode.OK,
        input_data=grpc_tx.request_body, output_data=grpc_tx.response_body,
        transport=hm.Transport(protocol=hm.Protocol.GRPC,
                               grpc=hm.GrpcMeta(service="kb.v1.Search", method="Query",
                                                stream_id=grpc_tx.stream_id, status_code=grpc_tx.grpc_status)),
    )
    header = hm.Header(resource=hm.Resource(service_name="billing-agent", release="2026.12", environment="demo"),
                       api_key="kv_live_demo_key")
    envelope = hm.Envelope(spans=[llm, tool, search], header=header)
    for span in envelope.spans:
        print(f"span {span.context.span_id.value.hex()} {span.name!r}: input {len(span.input_data)} bytes, "
              f"output {len(span.output_data)} bytes")
    return envelope


def envelope_codec(envelope):
    step("5. encode_envelope_py with pii_mode=\"mask\", then decode_envelope_py")
    plain = native.codec.encode_envelope_py(envelope)
    masked = native.codec.encode_envelope_py(envelope, pii_mode="mask")
    print(f"envelope: {len(plain)} bytes zstd (unmasked), {len(masked)} bytes (masked)")
    decoded = native.codec.decode_envelope_py(masked)
    for item in decoded["items"]:
        span = item.get("span")
        if not span:
            continue
        integrity = span.get("capture_integrity") or {}
        print(f"span {span['name']!r}: redacted={integrity.get('redacted')}, "
              f"limitations={integrity.get('limitations')}")
        text = span["input_data"].decode("utf-8", "replace")
        print(f"  input_data: ...{short(text[-110:], 120)}")
    print(f"header api_key kept for the receiver: {decoded['header']['api_key']}")


def otlp_export(envelope):
    step("6. encode_otlp_requests with pii_mode=\"mask\", cut under a small request limit")
    limit = 2048
    bodies, dropped = native.codec.encode_otlp_requests(
        envelope, pii_mode="mask", limits=native.Limits(max_otlp_request_bytes=limit))
    print(f"{len(bodies)} gzip bodies under {limit} bytes: {[len(b) for b in bodies]}, dropped spans: {dropped}")
    for i, body in enumerate(bodies):
        request = native.codec.decode_otlp_traces(gzip.decompress(body))
        for rs in request["resource_spans"]:
            for ss in rs["scope_spans"]:
                for span in ss["spans"]:
                    attrs = span["attributes"]
                    print(f"body {i}: span {span['name']!r} ({len(attrs)} attributes, "
                          f"redacted={attrs.get('korvel.redacted', False)})")
                    for key in ("gen_ai.usage.input_tokens", "gen_ai.usage.output_tokens",
                                "gen_ai.input.messages", "korvel.input_data"):
                        if key in attrs:
                            print(f"    {key} = {short(attrs[key], 110)}")


def main() -> None:
    print(f"korvel_sdk._korvel_native {native.__version__}")
    request, response = http1_exchange()
    sem = llm_semantics(request, response)
    cloud_exchanges()
    more_apis()
    grpc_tx, tool_call, tool_result = other_protocols()
    envelope = build_envelope(request, response, sem, grpc_tx, tool_call, tool_result)
    envelope_codec(envelope)
    otlp_export(envelope)


if __name__ == "__main__":
    main()
