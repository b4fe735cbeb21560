"""LLM call classification, response decoding, provider body reading and message mapping."""
import gzip
import json
import zlib

import pytest

from korvel_sdk._korvel_native import Limits, protocol

parse = protocol.parse_llm_semantics
OPENAI = ("api.openai.com", "/v1/chat/completions")
ANTHROPIC = ("api.anthropic.com", "/v1/messages")

FIELDS = [
    "provider", "operation", "request_model", "response_model", "response_id", "input_tokens",
    "output_tokens", "cache_read_input_tokens", "cache_creation_input_tokens",
    "reasoning_output_tokens", "temperature", "top_p", "top_k", "frequency_penalty",
    "presence_penalty", "max_tokens", "seed", "choice_count", "stop_sequences", "stream",
    "finish_reasons", "output_type", "decoded_response", "reassembled_from_stream",
    "output_messages", "tool_args_unparsed", "output_messages_has_unmapped", "input_messages",
    "system_instructions", "input_messages_has_unmapped",
]


def j(value) -> bytes:
    return json.dumps(value).encode()


def fields(record) -> dict:
    return {name: getattr(record, name) for name in FIELDS}


def msgs(text):
    return None if text is None else json.loads(text)


# ---- the record and the Python class ----

def test_record_class_shape():
    rec = parse(*OPENAI, j({"stop": ["a"]}), b"")
    assert [n for n in dir(type(rec)) if not n.startswith("_")] == sorted(FIELDS)
    assert protocol.__all__.index("LlmSemantics") < protocol.__all__.index("parse_llm_semantics")
    with pytest.raises(TypeError):
        protocol.LlmSemantics()
    with pytest.raises(AttributeError):
        rec.provider = "x"
    assert rec.stop_sequences is not rec.stop_sequences  # a fresh list on every read


@pytest.mark.parametrize("args, bad", [
    ((b"h", "/p", b"", b""), "host"),
    (("h", None, b"", b""), "path"),
    (("h", "/p", "", b""), "req"),
    (("h", "/p", b"", "text"), "resp"),
    (("h", "/p", b"", b"", {}), "limits"),
])
def test_argument_types_name_the_parameter(args, bad):
    with pytest.raises(TypeError, match=bad) as info:
        parse(*args)
    assert info.value.__cause__ is not None


def test_keywords_and_bytes_subclass():
    class B(bytes):
        pass

    rec = parse(host="api.openai.com", path="/v1/embeddings", req=B(b"{}"),
                resp=B(j({"model": "e", "usage": {"prompt_tokens": 4}})), limits=None)
    assert (rec.operation, rec.response_model, rec.input_tokens) == ("embeddings", "e", 4)


# ---- classification ----

def test_empty_response_keeps_request_fields():
    rec = fields(parse(*OPENAI, j({"model": "gpt-4o"}), b""))
    assert rec == {**{k: None for k in FIELDS}, "provider": "openai", "operation": "chat",
                   "request_model": "gpt-4o", "output_type": "text", "decoded_response": b"",
                   "reassembled_from_stream": False, "tool_args_unparsed": False,
                   "output_messages_has_unmapped": False, "input_messages_has_unmapped": False}


@pytest.mark.parametrize("host, path, resp, want", [
    ("proxy.local", "/v1/chat/completions", {"choices": []}, ("openai", "chat")),
    ("proxy.local", "/v1/other", {"choices": []}, None),
    ("proxy.local", "/v1/messages", {"stop_reason": None}, ("anthropic", "chat")),
    ("proxy.local", "/v1/messages", {"usage": {"input_tokens": 1}}, ("anthropic", "chat")),
    ("proxy.local", "/v1/embeddings", {"usage": {"prompt_tokens": 1}}, ("openai", "embeddings")),
    ("proxy.local", "/v1/messages", {"usage": {"output_tokens": 1}}, None),
    ("proxy.local", "/v1/messages", [{"stop_reason": None}], None),
    ("proxy.local", "/v1/messages", "not json", None),
    ("api.anthropic.com", "/v1/embeddings", {"model": "m"}, ("anthropic", "embeddings")),
    ("api.openai.com", "/v1/messages/count_tokens", {}, ("openai", "chat")),
    ("my-openai-anthropic", "/chat/completions", {}, ("openai", "chat")),
    ("api.OpenAI.com", "/v1/chat/completions", {}, None),  # case-sensitive
    ("api.openai.com", "/V1/CHAT/COMPLETIONS", {}, None),
    ("api.openai.com", "/v1/embeddings/chat/completions", {}, ("openai", "chat")),
])
def test_classification(host, path, resp, want):
    body = resp.encode() if isinstance(resp, str) else j(resp)
    rec = parse(host, path, b"", body)
    assert (rec and (rec.provider, rec.operation)) == (want or None)


def test_anthropic_embeddings_reads_nothing_more():
    rec = parse("api.anthropic.com", "/v1/embeddings", j({"model": "m"}),
                j({"model": "m", "usage": {"input_tokens": 3}}))
    assert rec.request_model is None and rec.response_model is None and rec.input_tokens is None


EMBEDDINGS_RESPONSE = j({"object": "list", "data": [{"embedding": [0.1]}], "model": "text-embedding-3-small-v2",
                          "usage": {"prompt_tokens": 2, "total_tokens": 2}})


@pytest.mark.parametrize("req, request_model", [
    (j({"model": "text-embedding-3-small", "input": "hello"}), "text-embedding-3-small"),
    # Only `model` is read: other members of any type do not spoil it.
    (j({"model": "m", "input": 5, "dimensions": "x", "encoding_format": None, "messages": 1}), "m"),
    (j({"model": 3, "input": "hello"}), None),
    (j({"model": None}), None),
    (b'{"model":"a","model":"b"}', None),
    (j(["model"]), None),
    (b"not json", None),
    (b"", None),
])
def test_embeddings_read_the_request_model_and_the_response_usage(req, request_model):
    rec = parse("api.openai.com", "/v1/embeddings", req, EMBEDDINGS_RESPONSE)
    assert rec.request_model == request_model
    assert (rec.response_model, rec.input_tokens, rec.output_tokens) == ("text-embedding-3-small-v2", 2, None)
    assert (rec.output_messages, rec.input_messages, rec.temperature, rec.finish_reasons) == (None,) * 4
    # An unreadable response leaves the request model in place, and the reverse.
    rec = parse("api.openai.com", "/v1/embeddings", req, b'{"model": 1}')
    assert (rec.request_model, rec.response_model) == (request_model, None)


# ---- response decoding ----

CHAT = {"id": "c", "model": "m", "choices": [{"finish_reason": "stop", "message": {"content": "hi"}}]}


@pytest.mark.parametrize("compress", [gzip.compress, zlib.compress], ids=["gzip", "zlib"])
def test_decode_cap_exact_and_one_over(compress):
    plain = j(CHAT)
    packed = compress(plain)
    at_cap = parse(*OPENAI, b"", packed, Limits(max_decoded_bytes=len(plain)))
    assert at_cap.decoded_response == plain and at_cap.response_id == "c"
    over = parse(*OPENAI, b"", packed, Limits(max_decoded_bytes=len(plain) - 1))
    assert over.decoded_response == packed and over.response_id is None
    assert parse(*OPENAI, b"", packed).decoded_response == plain  # default cap


def test_decode_large_body_and_multi_member_gzip():
    big = j({**CHAT, "pad": "x" * 3_000_000})
    assert parse(*OPENAI, b"", gzip.compress(big)).decoded_response == big
    two = gzip.compress(b'{"id":"a",') + gzip.compress(b'"choices":[]}')
    assert parse(*OPENAI, b"", two).decoded_response == b'{"id":"a","choices":[]}'


@pytest.mark.parametrize("body", [
    b"x marks the spot",             # 0x78 but not zlib
    b"\x1f\x8bnot gzip at all",
    gzip.compress(j(CHAT))[:-3],     # truncated
    b"x",                            # shorter than two bytes
])
def test_undecodable_bodies_are_used_raw(body):
    assert parse(*OPENAI, b"", body).decoded_response == body


def test_compressed_event_stream_is_decoded_then_reassembled():
    sse = b'data: {"id":"s","choices":[{"delta":{"content":"ok"},"finish_reason":"stop"}]}\n\n'
    rec = parse(*OPENAI, b"", gzip.compress(sse))
    assert rec.reassembled_from_stream and rec.response_id == "s" and rec.finish_reasons == ["stop"]


# ---- strict shapes ----

@pytest.mark.parametrize("req, want", [
    ({"model": "m", "max_tokens": 5, "max_completion_tokens": 9}, {"max_tokens": 5}),
    ({"model": "m", "max_completion_tokens": 9}, {"max_tokens": 9}),
    ({"model": "m", "temperature": 1}, {"temperature": 1.0}),
    ({"model": "m", "seed": 42.0}, {"request_model": None}),
    ({"model": "m", "seed": 1e3}, {"request_model": None}),
    ({"model": "m", "seed": 2**63}, {"request_model": None}),
    ({"model": "m", "seed": -2**63}, {"seed": -2**63}),
    ({"model": "m", "stop": "END"}, {"stop_sequences": ["END"]}),
    ({"model": "m", "stop": ["a", "b"]}, {"stop_sequences": ["a", "b"]}),
    ({"model": "m", "stop": []}, {"stop_sequences": []}),
    ({"model": "m", "stop": None}, {"stop_sequences": None}),
    ({"model": "m", "stop": 3}, {"request_model": None}),
    ({"model": "m", "stop": ["a", 1]}, {"request_model": None}),
    ({"model": "m", "stream": "true"}, {"request_model": None, "stream": None}),
    ({"model": "m", "stream": False, "n": 2, "top_p": 0.5, "frequency_penalty": -1,
      "presence_penalty": 0.25},
     {"stream": False, "choice_count": 2, "top_p": 0.5, "frequency_penalty": -1.0,
      "presence_penalty": 0.25}),
    ({"model": "m", "messages": {"role": "user"}}, {"request_model": None}),
    ({"model": 7}, {"request_model": None}),
    ({"model": "m", "unlisted": {"anything": [1, 2]}, "tools": 5}, {"request_model": "m"}),
])
def test_openai_request_shape(req, want):
    rec = parse(*OPENAI, j(req), b"")
    for name, value in want.items():
        got = getattr(rec, name)
        assert got == value and type(got) is type(value), name


def test_duplicate_listed_member_makes_body_unreadable():
    rec = parse(*OPENAI, b'{"model":"a","temperature":0.5,"model":"b"}', b"")
    assert rec.request_model is None and rec.temperature is None
    # duplicates of members nobody reads do not matter
    assert parse(*OPENAI, b'{"model":"a","x":1,"x":2}', b"").request_model == "a"
    # nor do duplicates inside free-form values
    rec = parse(*OPENAI, b'{"model":"a","messages":[{"role":"user","content":"x","content":"y"}]}', b"")
    assert msgs(rec.input_messages) == [{"role": "user", "parts": [{"type": "text", "content": "y"}]}]


def test_deep_nesting_is_unreadable():
    deep = b'{"model":"m","messages":[' + b"[" * 130 + b"]" * 130 + b"]}"
    assert parse(*OPENAI, deep, b"").request_model is None
    ok = b'{"model":"m","messages":[' + b"[" * 100 + b"]" * 100 + b"]}"
    assert parse(*OPENAI, ok, b"").request_model == "m"


@pytest.mark.parametrize("resp, want", [
    ({"choices": None}, {"response_id": None}),
    ({"id": "r"}, {"response_id": "r", "output_messages": None, "finish_reasons": None}),
    ({"id": "r", "choices": []}, {"output_messages": None}),
    ({"id": "r", "choices": [{"message": {"content": ["a"]}}]}, {"response_id": None}),
    ({"id": "r", "choices": [None]}, {"response_id": None}),
    ({"id": "r", "usage": {"prompt_tokens": 3}},
     {"input_tokens": 3, "output_tokens": None, "cache_read_input_tokens": None,
      "reasoning_output_tokens": None}),
    ({"id": "r", "usage": {"prompt_tokens": 3, "completion_tokens": 4,
                           "prompt_tokens_details": {"cached_tokens": 1, "audio_tokens": 0},
                           "completion_tokens_details": {"reasoning_tokens": 2}}},
     {"input_tokens": 3, "output_tokens": 4, "cache_read_input_tokens": 1,
      "reasoning_output_tokens": 2, "cache_creation_input_tokens": None}),
    ({"id": "r", "usage": {"prompt_tokens": 3.0}}, {"response_id": None, "input_tokens": None}),
    ({"id": "r", "usage": {"prompt_tokens_details": {"cached_tokens": "1"}}}, {"response_id": None}),
    ({"id": "r", "choices": [{"message": {"tool_calls": [{"function": []}]}}]}, {"response_id": None}),
])
def test_openai_response_shape(resp, want):
    rec = parse(*OPENAI, b"", j(resp))
    for name, value in want.items():
        assert getattr(rec, name) == value, name


def test_openai_choices_map_in_order():
    resp = {"choices": [
        {"finish_reason": "stop", "message": {"content": "a", "refusal": "no"}},
        {"finish_reason": "length"},
        {"finish_reason": "weird", "message": {"content": "", "tool_calls": [
            {"id": "t1", "function": {"name": "f", "arguments": "{not json"}},
            {"id": "t2"},
            {"function": {"name": "g"}},
        ], "audio": {"data": "QUJD", "id": "x"}}},
        {"message": {"content": None}},
    ]}
    rec = parse(*OPENAI, b"", j(resp))
    assert rec.finish_reasons == ["stop", "length", "weird"]
    assert rec.tool_args_unparsed is True
    assert msgs(rec.output_messages) == [
        {"role": "assistant", "finish_reason": "stop",
         "parts": [{"type": "text", "content": "a"}, {"type": "text", "content": "no"}]},
        {"role": "assistant", "finish_reason": "length", "parts": []},
        {"role": "assistant", "parts": [
            {"type": "tool_call", "id": "t1", "name": "f", "arguments": "{not json"},
            {"type": "tool_call", "name": "g", "arguments": ""},
            {"type": "blob", "modality": "audio", "content": "QUJD"}]},
        {"role": "assistant", "parts": []},
    ]


def test_openai_parsed_arguments_do_not_flag():
    resp = {"choices": [{"message": {"tool_calls": [
        {"id": "t", "function": {"name": "f", "arguments": ' {"z": 1, "a": [true]} '}}]}}]}
    rec = parse(*OPENAI, b"", j(resp))
    assert rec.tool_args_unparsed is False
    assert '"arguments":{"a":[true],"z":1}' in rec.output_messages


@pytest.mark.parametrize("finish, mapped", [
    ("stop", "stop"), ("length", "length"), ("tool_calls", "tool_call"),
    ("function_call", "tool_call"), ("content_filter", "content_filter"),
    ("end_turn", None), ("max_tokens", None),
])
def test_openai_finish_reason_mapping(finish, mapped):
    rec = parse(*OPENAI, b"", j({"choices": [{"finish_reason": finish}]}))
    assert msgs(rec.output_messages)[0].get("finish_reason") == mapped
    assert rec.finish_reasons == [finish]


@pytest.mark.parametrize("stop, mapped", [
    ("end_turn", "stop"), ("stop_sequence", "stop"), ("max_tokens", "length"),
    ("tool_use", "tool_call"), ("refusal", "content_filter"), ("stop", "stop"),
    ("tool_calls", "tool_call"), ("pause_turn", None),
])
def test_anthropic_finish_reason_mapping(stop, mapped):
    rec = parse(*ANTHROPIC, b"", j({"stop_reason": stop}))
    assert msgs(rec.output_messages) == [
        {"role": "assistant", "parts": [], **({"finish_reason": mapped} if mapped else {})}]
    assert rec.finish_reasons == [stop]


def test_message_json_is_compact_and_key_sorted():
    req = {"model": "m", "messages": [{"role": "user", "content": "héllo \"q\" \n\u0001"}]}
    rec = parse(*OPENAI, j(req), b"")
    assert rec.input_messages == '[{"parts":[{"content":"héllo \\"q\\" \\n\\u0001","type":"text"}],"role":"user"}]'


# ---- OpenAI request messages ----

def test_openai_request_messages_every_part_kind():
    req = {"model": "m", "messages": [
        {"role": "system", "content": ""},
        {"role": "developer", "content": "dev"},
        {"role": "system", "content": [{"type": "text", "text": "ignored"}]},
        {"role": "user", "content": [
            {"type": "text", "text": "look"},
            {"type": "text"},
            {"type": "image_url", "image_url": {"url": "data:image/webp;base64,UklG"}},
            {"type": "image_url", "image_url": {"url": "data:application/pdf;base64,JVBE"}},
            {"type": "image_url", "image_url": {"url": "data:;base64,AAAA"}},
            {"type": "image_url", "image_url": {"url": "data:image/png,raw"}},
            {"type": "image_url", "image_url": {"url": "data:image/png;base64"}},
            {"type": "image_url", "image_url": {"url": "https://x/y.png"}},
            {"type": "image_url", "image_url": {"url": ""}},
            {"type": "image_url", "image_url": {}},
            {"type": "input_audio", "input_audio": {"data": "UklGR", "format": "wav"}},
            {"type": "input_audio", "input_audio": {}},
            {"type": "file", "file": {"file_id": "file-1"}},
            {"type": "file"},
            {"type": "video_frame"},
            {"no_type": 1},
        ]},
        {"role": "assistant", "content": "", "tool_calls": [
            {"id": "c1", "type": "function", "function": {"name": "f", "arguments": "{\"x\":1}"}},
            {"function": {"arguments": "oops"}},
            {"id": 5},
        ]},
        {"role": "tool", "tool_call_id": "c1", "content": {"ok": True}},
        {"role": "tool", "content": "plain"},
        {"role": "tool"},
        {"role": "critic", "content": "skipped"},
        {"content": "no role"},
        "not an object",
    ]}
    rec = parse(*OPENAI, j(req), b"")
    assert msgs(rec.system_instructions) == [
        {"type": "text", "content": ""}, {"type": "text", "content": "dev"}]
    assert rec.input_messages_has_unmapped is True
    assert msgs(rec.input_messages) == [
        {"role": "user", "parts": [
            {"type": "text", "content": "look"},
            {"type": "text", "content": ""},
            {"type": "blob", "modality": "image", "mime_type": "image/webp", "content": "UklG"},
            {"type": "blob", "modality": "document", "mime_type": "application/pdf", "content": "JVBE"},
            {"type": "blob", "modality": "document", "mime_type": "", "content": "AAAA"},
            {"type": "uri", "modality": "image", "uri": "data:image/png,raw"},
            {"type": "uri", "modality": "image", "uri": "data:image/png;base64"},
            {"type": "uri", "modality": "image", "uri": "https://x/y.png"},
            {"type": "blob", "modality": "audio", "mime_type": "audio/wav", "content": "UklGR"},
            {"type": "blob", "modality": "audio", "mime_type": "audio/", "content": ""},
            {"type": "file", "modality": "document", "file_id": "file-1"},
            {"type": "file", "modality": "document", "file_id": ""},
            {"type": "video_frame"},
            {"type": ""},
        ]},
        {"role": "assistant", "parts": [
            {"type": "tool_call", "id": "c1", "name": "f", "arguments": {"x": 1}},
            {"type": "tool_call", "name": "", "arguments": "oops"},
            {"type": "tool_call", "name": "", "arguments": ""},
        ]},
        {"role": "tool", "parts": [{"type": "tool_call_response", "id": "c1", "response": {"ok": True}}]},
        {"role": "tool", "parts": [{"type": "tool_call_response", "response": "plain"}]},
        {"role": "tool", "parts": [{"type": "tool_call_response", "response": None}]},
    ]
    assert rec.tool_args_unparsed is False  # request tool calls never flag


def test_openai_only_system_message():
    rec = parse(*OPENAI, j({"messages": [{"role": "system", "content": ""}]}), b"")
    assert msgs(rec.system_instructions) == [{"type": "text", "content": ""}]
    assert rec.input_messages is None and rec.input_messages_has_unmapped is False


def test_openai_system_array_contributes_nothing():
    rec = parse(*OPENAI, j({"messages": [{"role": "system", "content": [{"type": "text", "text": "x"}]}]}), b"")
    assert (rec.system_instructions, rec.input_messages, rec.input_messages_has_unmapped) == (None, None, False)


# ---- Anthropic bodies ----

def test_anthropic_request_and_response():
    req = {"model": "claude", "max_tokens": 100, "temperature": 0.3, "top_p": 0.9, "top_k": 5,
           "stream": False, "stop_sequences": ["\n\nHuman:"],
           "system": [{"type": "text", "text": "sys"}, {"type": "image"}, {"text": "also"}],
           "messages": [
               {"role": "user", "content": [
                   {"type": "text", "text": "hi"},
                   {"type": "text"},
                   {"type": "image", "source": {"type": "base64", "media_type": "image/jpeg", "data": "/9j/"}},
                   {"type": "image", "source": {"type": "url", "url": "https://x/i.png"}},
                   {"type": "document", "source": {"type": "url", "url": "https://x/d.pdf"}},
                   {"type": "document", "source": {"type": "base64", "media_type": "application/pdf", "data": "JVBE"}},
                   {"type": "document", "source": {"type": "base64"}},
                   {"type": "document", "source": {"type": "text", "data": "plain"}},
                   {"type": "image"},
                   {"type": "tool_result", "tool_use_id": "tu1", "content": [{"type": "text", "text": "42"}]},
                   {"type": "tool_result"},
                   {"type": "search_result"},
               ]},
               {"role": "assistant", "content": [
                   {"type": "tool_use", "id": "tu1", "name": "calc", "input": {"b": 2, "a": 1}},
                   {"type": "tool_use"},
               ]},
               {"role": "system", "content": "kept"},
               {"content": ""},
           ]}
    resp = {"id": "msg_1", "model": "claude-x", "stop_reason": "tool_use",
            "usage": {"input_tokens": 10, "output_tokens": 20, "cache_read_input_tokens": 3,
                      "cache_creation_input_tokens": 4},
            "content": [
                {"type": "thinking", "thinking": "hmm", "signature": "s"},
                {"type": "redacted_thinking", "data": "zzz"},
                {"type": "text", "text": ""},
                {"type": "text", "text": "answer"},
                {"type": "tool_use", "id": "tu2", "name": "calc", "input": {"x": [1]}},
                {"type": "server_tool_use", "id": "st", "name": "web_search", "input": {"query": "q"}},
                {"type": "web_search_tool_result", "tool_use_id": "st", "content": [{"url": "u"}]},
                {"type": "container_upload"},
            ]}
    rec = parse(*ANTHROPIC, j(req), j(resp))
    assert (rec.request_model, rec.max_tokens, rec.temperature, rec.top_p, rec.stream) == ("claude", 100, 0.3, 0.9, False)
    assert rec.top_k == 5.0 and type(rec.top_k) is float
    assert rec.stop_sequences == ["\n\nHuman:"]
    assert (rec.frequency_penalty, rec.presence_penalty, rec.seed, rec.choice_count) == (None,) * 4
    assert (rec.response_id, rec.response_model, rec.finish_reasons) == ("msg_1", "claude-x", ["tool_use"])
    assert (rec.input_tokens, rec.output_tokens, rec.cache_read_input_tokens,
            rec.cache_creation_input_tokens, rec.reasoning_output_tokens) == (10, 20, 3, 4, None)
    assert msgs(rec.system_instructions) == [{"type": "text", "content": "sys"}, {"type": "text", "content": "also"}]
    assert rec.input_messages_has_unmapped and rec.output_messages_has_unmapped
    assert msgs(rec.input_messages) == [
        {"role": "user", "parts": [
            {"type": "text", "content": "hi"},
            {"type": "text", "content": ""},
            {"type": "blob", "modality": "image", "mime_type": "image/jpeg", "content": "/9j/"},
            {"type": "uri", "modality": "image", "uri": "https://x/i.png"},
            {"type": "uri", "modality": "document", "uri": "https://x/d.pdf"},
            {"type": "blob", "modality": "document", "mime_type": "application/pdf", "content": "JVBE"},
            {"type": "blob", "modality": "document", "mime_type": "", "content": ""},
            {"type": "document"},
            {"type": "image"},
            {"type": "tool_call_response", "id": "tu1", "response": [{"type": "text", "text": "42"}]},
            {"type": "tool_call_response", "response": None},
            {"type": "search_result"},
        ]},
        {"role": "assistant", "parts": [
            {"type": "tool_call", "id": "tu1", "name": "calc", "arguments": {"a": 1, "b": 2}},
            {"type": "tool_call", "name": "", "arguments": None},
        ]},
        {"role": "system", "parts": [{"type": "text", "content": "kept"}]},
        {"role": "", "parts": []},
    ]
    assert msgs(rec.output_messages) == [{"role": "assistant", "finish_reason": "tool_call", "parts": [
        {"type": "reasoning", "content": "hmm"},
        {"type": "reasoning"},
        {"type": "text", "content": "answer"},
        {"type": "tool_call", "id": "tu2", "name": "calc", "arguments": {"x": [1]}},
        {"type": "server_tool_call", "id": "st", "name": "web_search", "server_tool_call": {"query": "q"}},
        {"type": "server_tool_call_response", "id": "st", "server_tool_call_response": [{"url": "u"}]},
        {"type": "container_upload"},
    ]}]


def test_anthropic_server_tool_turn_replayed_in_a_request_maps_as_in_the_response():
    blocks = [{"type": "text", "text": "Searching."},
              {"type": "server_tool_use", "id": "srvtoolu_1", "name": "web_search", "input": {"query": "q", "n": [1]}},
              {"type": "tool_use", "id": "toolu_1", "name": "calc", "input": {"x": 1}}]
    answered = parse(*ANTHROPIC, b"", j({"stop_reason": "tool_use", "content": blocks}))
    replayed = parse(*ANTHROPIC, j({"messages": [{"role": "assistant", "content": blocks}]}), b"")
    assert msgs(replayed.input_messages)[0]["parts"] == msgs(answered.output_messages)[0]["parts"]
    assert msgs(replayed.input_messages)[0]["parts"][1]["type"] == "server_tool_call"
    assert not replayed.input_messages_has_unmapped
    bare = parse(*ANTHROPIC, j({"messages": [{"role": "assistant", "content": [
        {"type": "server_tool_use"}, {"type": "server_tool_use", "id": 5, "name": None, "input": "text"}]}]}), b"")
    assert msgs(bare.input_messages)[0]["parts"] == [
        {"type": "server_tool_call", "name": "", "server_tool_call": None},
        {"type": "server_tool_call", "name": "", "server_tool_call": "text"}]
    assert not bare.input_messages_has_unmapped


@pytest.mark.parametrize("req, want", [
    ({"system": "only system"}, ("[{\"content\":\"only system\",\"type\":\"text\"}]", None)),
    ({"system": ""}, ("[{\"content\":\"\",\"type\":\"text\"}]", None)),
    ({"system": 5, "messages": []}, (None, None)),
    ({"messages": [{"role": "user", "content": "x"}]},
     (None, "[{\"parts\":[{\"content\":\"x\",\"type\":\"text\"}],\"role\":\"user\"}]")),
])
def test_anthropic_system_and_messages_presence(req, want):
    rec = parse(*ANTHROPIC, j(req), b"")
    assert (rec.system_instructions, rec.input_messages) == want


@pytest.mark.parametrize("resp, want", [
    ({"stop_reason": "end_turn"}, [{"finish_reason": "stop", "parts": [], "role": "assistant"}]),
    ({"content": [{"type": "text", "text": ""}]}, [{"parts": [], "role": "assistant"}]),
    ({"content": None, "stop_reason": None}, [{"parts": [], "role": "assistant"}]),
    ({"content": {"type": "text"}}, None),
    ({"usage": {"input_tokens": 1.5}}, None),
    ({"stop_reason": 3}, None),
])
def test_anthropic_response_shape(resp, want):
    rec = parse(*ANTHROPIC, b"", j(resp))
    assert msgs(rec.output_messages) == want


def test_anthropic_request_unreadable_keeps_response():
    rec = parse(*ANTHROPIC, j({"model": "m", "top_k": "5"}), j({"id": "r"}))
    assert rec.request_model is None and rec.top_k is None and rec.response_id == "r"


# ---- the JSON written for message text matches json.dumps for any text ----

from hypothesis import given, settings, strategies as st  # noqa: E402

TEXT = st.text(st.sampled_from(list("ab\"\\\n\t\x00\x01\x1f\x7f é€😀 /<")), max_size=40) | st.text(max_size=40)


@settings(max_examples=300, deadline=None)
@given(st.lists(TEXT, min_size=1, max_size=4))
def test_written_text_matches_json_dumps(texts):
    req = {"messages": [{"role": "user", "content": t} for t in texts if t]
           + [{"role": "system", "content": t} for t in texts]}
    rec = parse(*OPENAI, json.dumps(req).encode(), b"")
    want = [{"parts": [{"content": t, "type": "text"}], "role": "user"} for t in texts if t]
    dump = lambda v: json.dumps(v, sort_keys=True, separators=(",", ":"), ensure_ascii=False)  # noqa: E731
    assert rec.input_messages == (dump(want) if want else None)
    assert rec.system_instructions == dump([{"content": t, "type": "text"} for t in texts])


# ---- damaged bodies never raise ----

SAMPLES = [
    j({"model": "m", "messages": [{"role": "user", "content": [{"type": "image_url", "image_url": {"url": "data:image/png;base64,AA"}}]}]}),
    j({"id": "r", "choices": [{"finish_reason": "stop", "message": {"content": "x", "tool_calls": [{"function": {"arguments": "{}"}}]}}]}),
    j({"stop_reason": "end_turn", "content": [{"type": "tool_use", "input": {"a": [1, {"b": None}]}}]}),
    b'event: message_start\ndata: {"message":{"id":"m","usage":{"input_tokens":1}}}\n\n'
    b'data: {"type":"content_block_delta","index":0,"delta":{"partial_json":"{"}}\n\n',
    b'data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{}"}}]}}]}\n\ndata: [DONE]\n\n',
]


@settings(max_examples=400, deadline=None)
@given(st.sampled_from(SAMPLES), st.sampled_from(SAMPLES), st.integers(0, 400), st.binary(max_size=6),
       st.sampled_from(["api.openai.com", "api.anthropic.com", "proxy"]),
       st.sampled_from(["/v1/chat/completions", "/v1/messages", "/v1/embeddings", "/x"]),
       st.booleans())
def test_damaged_bodies_never_raise(req, resp, cut, junk, host, path, squeeze):
    damaged = resp[:cut] + junk + resp[cut + len(junk):]
    if squeeze:
        damaged = gzip.compress(damaged)[: cut % 64 + 10] if cut % 3 == 0 else zlib.compress(damaged)
    rec = parse(host, path, req[: cut % (len(req) + 1)] + junk, damaged, Limits(max_decoded_bytes=cut))
    if rec is not None:
        for name in FIELDS:
            getattr(rec, name)
        for text in (rec.input_messages, rec.output_messages, rec.system_instructions):
            assert text is None or isinstance(json.loads(text), list)
