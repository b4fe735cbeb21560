"""The module tree, registration order, argument rules and the shared object model."""
import importlib
import inspect
import sys

import pytest


def test_module_tree(native):
    assert native.__all__ == ["__version__", "Limits", "limits_defaults", "protocol", "codec", "InternalFault"]
    assert native.__version__ == "0.1.0"
    for sub in ("protocol", "codec"):
        module = getattr(native, sub)
        assert module.__name__ == f"korvel_sdk._korvel_native.{sub}"
        assert sys.modules[f"korvel_sdk._korvel_native.{sub}"] is module
        assert importlib.import_module(f"korvel_sdk._korvel_native.{sub}") is module
    from korvel_sdk._korvel_native.codec import encode_envelope  # noqa: F401  (a plain from-import works)


def test_internal_fault_is_exported_outside_exception(native):
    assert issubclass(native.InternalFault, BaseException)
    assert not issubclass(native.InternalFault, Exception)
    assert native.InternalFault.__module__ == "korvel_sdk._korvel_native"


def _classes(native):
    yield native.Limits
    for name in native.protocol.__all__:
        obj = getattr(native.protocol, name)
        if isinstance(obj, type):
            yield obj


def test_classes_carry_their_module(native):
    """Each class names the module it is reached from; the bare name stays the class name."""
    for cls in _classes(native):
        expected = "korvel_sdk._korvel_native" if cls is native.Limits else "korvel_sdk._korvel_native.protocol"
        assert cls.__module__ == expected, cls
        assert cls.__name__ == cls.__qualname__
        assert cls.__qualname__ in dir(sys.modules[cls.__module__])


def test_codec_registration_order(native):
    expected = [
        "encode_envelope_py", "decode_envelope_py", "encode_otlp_traces",
        "encode_otlp_requests", "decode_otlp_traces", "vocabulary_tables",
        "encode_envelope", "decode_envelope",
    ]
    assert native.codec.__all__ == expected
    assert all(callable(getattr(native.codec, n)) for n in expected)


def test_protocol_registration_order(native):
    expected = [
        "Http1Parser", "RawHttpMessage", "Http2Parser", "Http2Transaction", "LlmSemantics",
        "JsonRpcParser", "JsonRpcMessage", "parse_llm_semantics", "WsParser", "WsFeedResult",
        "WsFrame", "GrpcMessage", "GrpcFrames", "parse_grpc_frames", "grpc_status_name",
        "ClaudeStreamEvent", "parse_claude_stream_line", "EventStreamParser", "EventStreamMessage",
    ]
    assert native.protocol.__all__ == expected
    assert all(callable(getattr(native.protocol, n)) for n in expected)


def test_second_initialization_returns_cached_module(native):
    saved = sys.modules.pop("korvel_sdk._korvel_native")
    try:
        again = importlib.import_module("korvel_sdk._korvel_native")
        assert again is native
    finally:
        sys.modules["korvel_sdk._korvel_native"] = saved


def test_function_signatures_and_docs(native):
    assert str(inspect.signature(native.limits_defaults)) == "()"
    assert "key parity" in native.limits_defaults.__doc__
    assert str(inspect.signature(native.codec.vocabulary_tables)) == "()"
    assert native.codec.vocabulary_tables.__doc__ == (
        "The declared span vocabulary, as `{enum name: {korvel value: proto number}}`."
    )


@pytest.mark.parametrize("call", [
    lambda n: n.limits_defaults(1),
    lambda n: n.limits_defaults(x=1),
    lambda n: n.codec.vocabulary_tables(None),
])
def test_functions_refuse_extra_arguments(native, call):
    with pytest.raises(TypeError):
        call(native)


def test_every_attribute_has_a_docstring(native):
    for cls in _classes(native):
        for name, descriptor in vars(cls).items():
            if type(descriptor).__name__ == "getset_descriptor" and not name.startswith("__"):
                assert descriptor.__doc__ and descriptor.__doc__.strip(), f"{cls.__name__}.{name}"


def test_records_show_their_fields(native):
    p = native.protocol
    grpc = p.parse_grpc_frames(b"\x00\x00\x00\x00\x02hi\x01\x00\x00\x00\x05ab")
    assert repr(grpc) == (
        "GrpcFrames(messages=[GrpcMessage(compressed=False, length=2)], truncated=True)"
    )
    body = b'{"model": "gpt-4o"}' * 100
    (msg,) = p.Http1Parser(True).feed(
        b"POST /v1/chat HTTP/1.1\r\nHost: a\r\nContent-Length: %d\r\n\r\n" % len(body) + body
    )
    text = repr(msg)
    assert text.startswith("RawHttpMessage(is_request=True, method='POST', path='/v1/chat', version=1, status=None, ")
    assert f"body={body[:48]!r}...({len(body)} bytes), truncated=False" in text
    assert len(text) < 400
    payload = b"\x01" * 100
    ws = p.WsParser().feed(b"\x82\x7e\x00\x64" + payload)
    assert repr(ws).startswith("WsFeedResult(frames=[WsFrame(fin=True, opcode='binary', masked=False, payload_len=100, ")
    assert f"messages=[{payload[:48]!r}...(100 bytes)]" in repr(ws)
    limits = native.Limits(max_headers=7)
    assert repr(limits).startswith("Limits(max_headers=7, max_body_bytes=33554432, ")
    assert repr(limits).count("=") == len(native.limits_defaults())

    class MyLimits(native.Limits):
        pass

    assert repr(MyLimits(zstd_level=5)).startswith("MyLimits(max_headers=96, ")


def test_long_text_is_abbreviated_and_parsers_keep_the_default_repr(native):
    p = native.protocol
    line = b'{"type":"system","subtype":"init","session_id":"' + b"s" * 100 + b'","model":"m"}'
    event = p.parse_claude_stream_line(line, False)
    assert f"session_id={'s' * 48!r}...(100 characters)" in repr(event)
    parser = p.Http1Parser(True)
    assert repr(parser).startswith("<korvel_sdk._korvel_native.protocol.Http1Parser object at ")


FEEDS = {
    "Http1Parser": (lambda p: p.Http1Parser(True), ("data",)),
    "Http2Parser": (lambda p: p.Http2Parser(), ("from_client", "data")),
    "WsParser": (lambda p: p.WsParser(), ("data",)),
    "JsonRpcParser": (lambda p: p.JsonRpcParser(), ("data",)),
}


@pytest.mark.parametrize("parser", sorted(FEEDS))
def test_feed_arguments(native, parser):
    """Feeds take their arguments positionally or by keyword, with the same errors as every other
    call; none of them leaves the parser unusable."""
    make, names = FEEDS[parser]
    p = make(native.protocol)
    good = {"from_client": True, "data": b""}
    positional = [good[n] for n in names]
    cases = [
        ((*positional, b""), {}, f"feed() takes at most {len(names)} arguments ({len(names) + 1} given)"),
        (positional, {"extra": 1}, "feed() got an unexpected keyword argument 'extra'"),
        (positional, {names[0]: positional[0]}, f"feed() got multiple values for argument '{names[0]}'"),
        (positional[:-1], {}, "missing required argument 'data'"),
        ((*positional[:-1], "text"), {}, "argument 'data': expected a bytes-like object, got str"),
    ]
    for args, kwargs, message in cases:
        with pytest.raises(TypeError) as info:
            p.feed(*args, **kwargs)
        assert str(info.value) == message
    # Keywords in any order reach their parameters.
    assert type(p.feed(**{n: good[n] for n in reversed(names)})) is type(p.feed(*positional))
