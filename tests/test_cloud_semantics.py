"""The cloud families read by parse_llm_semantics: which calls they take (and which they leave
to the OpenAI and Anthropic readers), the reading rules of their bodies, and their streams
cut or corrupted."""
import json

import pytest

import aws_event_stream as aws
from korvel_sdk._korvel_native import Limits, protocol

parse = protocol.parse_llm_semantics
GEMINI = "generativelanguage.googleapis.com"
VERTEX = "us-east5-aiplatform.googleapis.com"
BEDROCK = "bedrock-runtime.us-west-2.amazonaws.com"
GEMINI_BODY = json.dumps({"candidates": [{"content": {"role": "model", "parts": [{"text": "hi"}]},
                                          "finishReason": "STOP"}]}).encode()
CHAT_BODY = json.dumps({"id": "c", "model": "m", "choices": [{"message": {"content": "hi"}, "finish_reason": "stop"}]}).encode()
ANTHROPIC_SSE = (b'event: message_start\ndata: {"type":"message_start","message":{"id":"msg","model":"claude"}}\n\n'
                 b'event: content_block_delta\ndata: {"type":"content_block_delta","index":0,"delta":{"text":"hi"}}\n\n')
GEMINI_SSE = b'data: {"candidates":[{"content":{"parts":[{"text":"hi"}]},"index":0}]}\n\n'
CONVERSE = json.dumps({"output": {"message": {"role": "assistant", "content": [{"text": "hi"}]}},
                       "stopReason": "end_turn"}).encode()


@pytest.mark.parametrize("host, path, resp, expected", [
    # The OpenAI-compatible endpoints of the clouds stay what the OpenAI reader makes of them.
    (GEMINI, "/v1beta/openai/chat/completions", CHAT_BODY, ("openai", "chat")),
    (VERTEX, "/v1/projects/p/locations/l/endpoints/openapi/chat/completions", CHAT_BODY, ("openai", "chat")),
    # A host that names a provider decides before any cloud path, even where that gives nothing.
    ("api.openai.com", "/v1beta/models/gemini-2.5-flash:generateContent", CHAT_BODY, None),
    ("api.anthropic.com", "/v1/projects/p/locations/l/publishers/anthropic/models/c:streamRawPredict",
     ANTHROPIC_SSE, ("anthropic", "chat")),
    (GEMINI, "/v1beta/models/gemini-2.5-flash:generateContent", GEMINI_BODY, ("gcp.gemini", "generate_content")),
    (GEMINI, "/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse", GEMINI_SSE,
     ("gcp.gemini", "generate_content")),
    (VERTEX, "/v1/projects/p/locations/l/publishers/google/models/gemini-2.5-pro:generateContent", GEMINI_BODY,
     ("gcp.vertex_ai", "generate_content")),
    (GEMINI, "/v1beta/models/text-embedding-004:embedContent", b'{"embedding":{"values":[1]}}', ("gcp.gemini", "embeddings")),
    (VERTEX, "/v1/projects/p/locations/l/publishers/google/models/text-embedding-005:predict", b"{}",
     ("gcp.vertex_ai", "embeddings")),
    # Claude on Vertex AI: its events would name Anthropic, but the host and path name the cloud.
    (VERTEX, "/v1/projects/p/locations/l/publishers/anthropic/models/claude-sonnet-4@20250514:streamRawPredict",
     ANTHROPIC_SSE, ("gcp.vertex_ai", "chat")),
    (VERTEX, "/v1/projects/p/locations/l/publishers/anthropic/models/claude-sonnet-4@20250514:rawPredict",
     b'{"stop_reason":"end_turn"}', ("gcp.vertex_ai", "chat")),
    (BEDROCK, "/model/anthropic.claude-3-haiku-20240307-v1%3A0/converse", CONVERSE, ("aws.bedrock", "chat")),
    (BEDROCK, "/model/cohere.embed-english-v3/invoke", b'{"embeddings":[[1]]}', ("aws.bedrock", "embeddings")),
    # Not cloud calls read here: other publishers' raw predictions, other predictions, other
    # Bedrock methods, a Bedrock path on another host.
    (VERTEX, "/v1/projects/p/locations/l/publishers/mistralai/models/m:rawPredict", b'{"x":1}', None),
    (VERTEX, "/v1/projects/p/locations/l/publishers/google/models/imagen-3:predict", b'{"x":1}', None),
    (BEDROCK, "/model/anthropic.claude-3-haiku-20240307-v1%3A0/count-tokens", b'{"inputTokens":3}', None),
    ("example.com", "/model/anthropic.claude-3-haiku-20240307-v1%3A0/converse", CONVERSE, None),
    # An event stream nothing names stays the record of no provider.
    ("example.com", "/v1/x", GEMINI_SSE, ("", "chat")),
])
def test_recognition_order(host, path, resp, expected):
    rec = parse(host, path, b"{}", resp)
    assert ((rec.provider, rec.operation) if rec else None) == expected


@pytest.mark.parametrize("path, model", [
    ("/model/anthropic.claude-3-haiku-20240307-v1%3A0/converse", "anthropic.claude-3-haiku-20240307-v1:0"),
    ("/model/arn%3Aaws%3Abedrock%3Aus-west-2%3A1%3Aapplication-inference-profile%2Fabc/converse",
     "arn:aws:bedrock:us-west-2:1:application-inference-profile/abc"),
    ("/model/bad%zzescape%4/converse", "bad%zzescape%4"),
])
def test_bedrock_model_ids_are_decoded_from_the_path(path, model):
    assert parse(BEDROCK, path, b"{}", CONVERSE).request_model == model


GEMINI_PATH = "/v1beta/models/gemini-2.5-flash:generateContent"


@pytest.mark.parametrize("request_body, expected", [
    ({"generationConfig": {"temperature": 1, "topK": 40, "maxOutputTokens": 10}}, (1.0, 40.0, 10)),
    ({"generation_config": {"temperature": 0.5, "top_k": 3, "max_output_tokens": 7}}, (0.5, 3.0, 7)),
    # Both spellings of one member are that member written twice; so is a wrong type anywhere.
    ({"generationConfig": {"topK": 1, "top_k": 2}}, None),
    ({"generationConfig": {"temperature": 0.5}, "generation_config": {}}, None),
    ({"generationConfig": {"maxOutputTokens": 10.0}}, None),
    ({"generationConfig": {"stopSequences": "END"}}, None),
    ({"contents": {"role": "user"}}, None),
])
def test_gemini_request_reading_rules(request_body, expected):
    rec = parse(GEMINI, GEMINI_PATH, json.dumps(request_body).encode(), GEMINI_BODY)
    got = (rec.temperature, rec.top_k, rec.max_tokens) if rec.temperature is not None or rec.max_tokens else None
    assert got == expected
    assert rec.request_model == "gemini-2.5-flash" and rec.finish_reasons == ["STOP"]


def test_gemini_parts_map_to_the_parts_that_mean_the_same():
    parts = [
        {"text": "plan", "thought": True, "thoughtSignature": "c2ln"},
        {"executableCode": {"language": "PYTHON", "code": "print(1)"}},
        {"code_execution_result": {"outcome": "OUTCOME_OK", "output": "1\n"}},
        {"function_call": {"name": "f", "args": {"a": 1}}},
        {"thoughtSignature": "c2ln"},
        {"text": ""},
        {"videoMetadata": {"fps": 1}, "someNewPart": {"x": 1}},
    ]
    resp = json.dumps({"candidates": [{"content": {"role": "model", "parts": parts}, "finishReason": "SAFETY"}]})
    rec = parse(GEMINI, GEMINI_PATH, b"{}", resp.encode())
    (message,) = json.loads(rec.output_messages)
    assert message == {"role": "assistant", "finish_reason": "content_filter", "parts": [
        {"type": "reasoning", "content": "plan"},
        {"type": "server_tool_call", "name": "code_execution",
         "server_tool_call": {"code": "print(1)", "language": "PYTHON"}},
        {"type": "server_tool_call_response", "server_tool_call_response": {"outcome": "OUTCOME_OK", "output": "1\n"}},
        {"type": "tool_call", "name": "f", "arguments": {"a": 1}},
        {"type": "someNewPart"},
    ]}
    assert rec.output_messages_has_unmapped and not rec.input_messages_has_unmapped


def frames_of(*events):
    return b"".join(aws.event(kind, payload) for kind, payload in events)


CONVERSE_EVENTS = [
    ("messageStart", {"role": "assistant"}),
    ("contentBlockDelta", {"contentBlockIndex": 0, "delta": {"text": "Hel"}}),
    ("contentBlockDelta", {"contentBlockIndex": 0, "delta": {"text": "lo"}}),
    ("contentBlockStart", {"contentBlockIndex": 1, "start": {"toolUse": {"toolUseId": "t", "name": "f"}}}),
    ("contentBlockDelta", {"contentBlockIndex": 1, "delta": {"toolUse": {"input": "{\"a\":"}}}),
    ("contentBlockDelta", {"contentBlockIndex": 1, "delta": {"toolUse": {"input": "1}"}}}),
    ("messageStop", {"stopReason": "tool_use"}),
    ("metadata", {"usage": {"inputTokens": 3, "outputTokens": 4, "totalTokens": 7}}),
]
CONVERSE_STREAM = "/model/anthropic.claude-3-haiku-20240307-v1%3A0/converse-stream"


def test_converse_stream_cut_or_corrupt_keeps_the_frames_before():
    whole = frames_of(*CONVERSE_EVENTS)
    first_three = len(frames_of(*CONVERSE_EVENTS[:3]))
    expected_parts = [{"type": "text", "content": "Hello"}]
    flipped = bytearray(whole)
    flipped[first_three + 20] ^= 0xFF  # inside the fourth frame's headers: its message CRC fails
    for body in (whole[:first_three + 30], bytes(flipped),
                 frames_of(*CONVERSE_EVENTS[:3]) + aws.exception("modelStreamErrorException", "boom") + whole[first_three:]):
        rec = parse(BEDROCK, CONVERSE_STREAM, b"{}", body)
        (message,) = json.loads(rec.output_messages)
        assert (message["parts"], rec.finish_reasons, rec.reassembled_from_stream) == (expected_parts, None, True)
    # The decoded-bytes bound stops the reading the same way.
    rec = parse(BEDROCK, CONVERSE_STREAM, b"{}", whole, Limits(max_decoded_bytes=first_three))
    assert json.loads(rec.output_messages)[0]["parts"] == expected_parts

    rec = parse(BEDROCK, CONVERSE_STREAM, b"{}", whole)
    assert json.loads(rec.output_messages)[0]["parts"] == expected_parts + [
        {"type": "tool_call", "id": "t", "name": "f", "arguments": {"a": 1}}]
    assert (rec.finish_reasons, rec.input_tokens, rec.output_tokens) == (["tool_use"], 3, 4)


def test_converse_stream_tool_input_that_never_parses_is_kept_as_text_and_flagged():
    body = frames_of(*CONVERSE_EVENTS[:5], ("messageStop", {"stopReason": "max_tokens"}))
    rec = parse(BEDROCK, CONVERSE_STREAM, b"{}", body)
    (message,) = json.loads(rec.output_messages)
    assert message["parts"][-1] == {"type": "tool_call", "id": "t", "name": "f", "arguments": "{\"a\":"}
    assert rec.tool_args_unparsed and message["finish_reason"] == "length"


@pytest.mark.parametrize("request_body, readable", [
    ({"inferenceConfig": {"maxTokens": 5}, "messages": [{"role": "user", "content": [{"text": "x"}]}]}, True),
    ({"inferenceConfig": {"maxTokens": "5"}}, False),
    ({"system": "not a list"}, False),
    ({"messages": [{"role": "user", "content": [{"cachePoint": {"type": "default"}}, {"citationsContent": {}}]}]}, True),
])
def test_converse_request_reading_rules(request_body, readable):
    rec = parse(BEDROCK, "/model/m/converse", json.dumps(request_body).encode(), CONVERSE)
    assert (rec.max_tokens == 5 or rec.input_messages is not None) == readable
    if "cachePoint" in json.dumps(request_body):
        assert json.loads(rec.input_messages) == [{"role": "user", "parts": [{"type": "citationsContent"}]}]
        assert rec.input_messages_has_unmapped


def test_invoke_stream_chunks_that_are_not_base64_are_skipped():
    start = {"type": "message_start", "message": {"id": "m", "model": "claude", "usage": {"input_tokens": 2}}}
    bad = aws.event("chunk", {"bytes": "%%%not base64"})
    delta = {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "ok"}}
    body = aws.chunk(start) + bad + aws.chunk(delta)
    rec = parse(BEDROCK, "/model/anthropic.claude-v2/invoke-with-response-stream", b"{}", body)
    assert (rec.response_id, rec.input_tokens) == ("m", 2)
    assert json.loads(rec.output_messages)[0]["parts"] == [{"type": "text", "content": "ok"}]
