"""JSON-RPC line parser: classification, re-serialized members, splits and the buffer latch."""
import inspect
import json

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from korvel_sdk._korvel_native import Limits
from korvel_sdk._korvel_native.protocol import JsonRpcMessage, JsonRpcParser


def fields(m):
    return (m.kind, m.id, m.method, m.params, m.result, m.error)


def feed_lines(*lines):
    return [fields(m) for m in JsonRpcParser().feed(b"".join(line + b"\n" for line in lines))]


@pytest.mark.parametrize("line, expected", [
    (b'{"jsonrpc":"2.0","id":7,"method":"tools/list"}', ("request", "7", "tools/list", None, None, None)),
    (b'{"jsonrpc":"2.0","id":"abc","method":"x","params":{}}', ("request", "abc", "x", b"{}", None, None)),
    (b'{"id":-3,"method":"m","params":[1, {"b": 2, "a": 1}]}', ("request", "-3", "m", b'[1,{"a":1,"b":2}]', None, None)),
    (b'{"id":1.5,"method":"m"}', ("request", "1.5", "m", None, None, None)),
    (b'{"id":1e2,"method":"m"}', ("request", "100.0", "m", None, None, None)),
    (b'{"id":123456789012345678901234567890,"method":"m"}',
     ("request", "123456789012345678901234567890", "m", None, None, None)),
    (b'{"id":18446744073709551615,"method":"m"}', ("request", "18446744073709551615", "m", None, None, None)),
    (b'{"jsonrpc":"2.0","method":"notifications/initialized"}', ("notification", None, "notifications/initialized", None, None, None)),
    (b'{"id":null,"method":"m"}', ("notification", None, "m", None, None, None)),
    (b'{"id":true,"method":"m","params":null}', ("notification", None, "m", b"null", None, None)),
    (b'{"id":{"n":1},"method":"m"}', ("notification", None, "m", None, None, None)),
    (b'{"id":1,"method":"m","result":{"kept":true}}', ("request", "1", "m", None, b'{"kept":true}', None)),
    (b'{"jsonrpc":"2.0","id":7,"result":null}', ("response", "7", None, None, b"null", None)),
    (b'{"id":7,"error":{"message":"boom","code":-32601}}', ("response", "7", None, None, None, b'{"code":-32601,"message":"boom"}')),
    (b'{"result":1}', ("response", None, None, None, b"1", None)),
    (b'{"id":1,"result":{"text":"cut \\ud83d"}}', ("response", "1", None, None, '{"text":"cut \ufffd"}'.encode(), None)),
    (b'{"id":2,"method":5,"result":[]}', ("response", "2", None, None, b"[]", None)),
    (b'{"id":2,"method":5,"error":"x","result":0}', ("response", "2", None, None, b"0", b'"x"')),
    (b' \t{"method":"m"} ', ("notification", None, "m", None, None, None)),
    (b'{"method":"caf\\u00e9","params":{"t\\u00e9":"\\ud83d\\ude00\\n"}}',
     ("notification", None, "caf\u00e9", '{"t\u00e9":"\U0001f600\\n"}'.encode(), None, None)),
])
def test_classification(line, expected):
    assert feed_lines(line) == [expected]


@pytest.mark.parametrize("line", [
    b'{"jsonrpc":"2.0","id":1}',
    b'{"jsonrpc":"2.0","method":null,"id":1}',
    b'[{"jsonrpc":"2.0","method":"m"}]',
    b'"method"',
    b"Content-Length: 42",
    b'{"method":"m"',
    b'{"method":"m"}}',
    b'{"method":"m"} {"method":"n"}',
    b'{"method":"m","params":NaN}',
    b'{"method":"\xff"}',
    b"\r",
    b"",
])
def test_lines_that_are_skipped(line):
    assert feed_lines(line) == []


def test_line_endings_and_skipped_lines_between_messages():
    p = JsonRpcParser()
    got = p.feed(b'{"id":1,"method":"a"}\r\n\n\r\nnot json\n{"id":2,"method":"b"}\n[]\n{"id":3,"result":{}}\n')
    assert [(m.kind, m.id) for m in got] == [("request", "1"), ("request", "2"), ("response", "3")]
    assert p.buffered_len() == 0


values = st.recursive(
    st.none() | st.booleans() | st.integers(min_value=-(10**30), max_value=10**30)
    | st.floats(allow_nan=False, allow_infinity=False)
    | st.text(alphabet=st.characters(blacklist_categories=("Cs",))),
    lambda inner: st.lists(inner, max_size=4)
    | st.dictionaries(st.text(alphabet=st.characters(blacklist_categories=("Cs",)), max_size=5), inner, max_size=4),
    max_leaves=20,
)


def python_compact(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


@settings(max_examples=100, suppress_health_check=[HealthCheck.too_slow])
@given(st.lists(st.tuples(values, values, st.booleans()), min_size=1, max_size=8))
def test_members_equal_sorted_compact_json_dumps(items):
    """Over generated values (integers beyond 2^53 and 2^64, nesting, non-ASCII, controls),
    params/result/error come back as json.dumps(sort_keys=True, compact) writes them. Floats
    match too: both print the shortest round-trip form in repr's layout."""
    stream = b""
    for params, other, is_error in items:
        stream += json.dumps({"jsonrpc": "2.0", "id": 1, "method": "m", "params": params}, ensure_ascii=False).encode() + b"\n"
        key = "error" if is_error else "result"
        stream += json.dumps({key: other, "id": "r"}, indent=1).encode().replace(b"\n", b" ") + b"\r\n"
    got = JsonRpcParser().feed(stream)
    expected = []
    for params, other, is_error in items:
        expected.append(("request", "1", "m", python_compact(params), None, None))
        member = python_compact(other)
        expected.append(("response", "r", None, None, None, member) if is_error else ("response", "r", None, None, member, None))
    assert [fields(m) for m in got] == expected


STREAM = b"".join([
    b'{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{}}}\n',
    b'{"jsonrpc":"2.0","method":"notifications/initialized"}\r\n',
    b"garbage line\n",
    b'{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"search","arguments":{"q":"\xc3\xa9t\xc3\xa9","k":5}}}\n',
    b"\n",
    b'{"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"r\xc3\xa9sultat"}],"isError":false}}\n',
    b'{"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"bad"}}\n',
    b'{"jsonrpc":"2.0","id":4,"method":"partial"',
])


@settings(max_examples=80, deadline=None)
@given(st.lists(st.integers(min_value=0), max_size=10))
def test_any_split_gives_the_same_messages(cuts):
    points = sorted({c % (len(STREAM) + 1) for c in cuts})
    pieces = [STREAM[a:b] for a, b in zip([0] + points, points + [len(STREAM)])]
    p = JsonRpcParser()
    got = [fields(m) for piece in pieces for m in p.feed(piece)]
    whole = JsonRpcParser()
    assert got == [fields(m) for m in whole.feed(STREAM)]
    assert len(got) == 5
    assert p.buffered_len() == whole.buffered_len() == len(b'{"jsonrpc":"2.0","id":4,"method":"partial"')


def test_line_split_over_two_feeds():
    line = b'{"id":"q","method":"ping"}'
    p = JsonRpcParser()
    assert p.buffered_len() == 0
    assert p.feed(line) == []
    assert p.buffered_len() == len(line)
    (m,) = p.feed(b"\n")
    assert (m.kind, m.id, m.method) == ("request", "q", "ping")
    assert p.buffered_len() == 0


@pytest.mark.parametrize("feeds, latched, buffered", [
    ([b"x" * 10], False, 10),
    ([b"x" * 11], True, 0),
    ([b"x" * 6, b"x" * 4], False, 10),
    ([b"x" * 6, b"x" * 5], True, 0),
    ([b'{"method":"a"}' + b"y" * 6 + b"\n" + b"z" * 10], False, 10),
    ([b"x" * 19 + b"\n"], False, 0),
    ([b"x" * 9, b"x" * 10 + b"\n"], False, 0),
])
def test_stream_buffer_latch_at_its_exact_boundary(feeds, latched, buffered):
    p = JsonRpcParser(Limits(max_stream_buffer_bytes=10))
    for data in feeds:
        p.feed(data)
    assert p.disabled_reason() == ("stream_buffer_exceeded" if latched else None)
    assert p.buffered_len() == buffered


def test_long_line_with_its_newline_parses_and_latch_keeps_earlier_messages():
    p = JsonRpcParser(Limits(max_stream_buffer_bytes=10))
    (m,) = p.feed(b'{"id":1,"method":"twenty-plus bytes"}\n')
    assert m.method == "twenty-plus bytes"
    got = p.feed(b'{"method":"a"}\n{"method":"b"}\n' + b"x" * 11)
    assert [m.method for m in got] == ["a", "b"]
    assert p.disabled_reason() == "stream_buffer_exceeded" and p.buffered_len() == 0
    assert p.feed(b'\n{"method":"c"}\n') == []


def test_deep_nesting_is_skipped_without_harm():
    deep = b'{"method":"m","params":' + b"[" * 200 + b"]" * 200 + b"}"
    ok = b'{"method":"m","params":' + b"[" * 126 + b"]" * 126 + b"}"
    assert [m.params for m in JsonRpcParser().feed(deep + b"\n" + ok + b"\n")] == [b"[" * 126 + b"]" * 126]


def test_python_surface():
    assert str(inspect.signature(JsonRpcParser)) == "(limits=None)"
    assert JsonRpcParser.__doc__ == "Incremental JSON-RPC parser for a one-directional byte stream."
    assert JsonRpcMessage.__doc__ == "A single parsed JSON-RPC message (for Python exposure)."
    assert JsonRpcParser.buffered_len.__doc__ == "Bytes currently held awaiting a newline."
    p = JsonRpcParser(limits=Limits())
    assert str(inspect.signature(p.feed)) == "(data)"
    assert str(inspect.signature(p.disabled_reason)) == "()"
    getset = type(JsonRpcMessage.kind)
    assert [n for n, v in vars(JsonRpcMessage).items() if isinstance(v, getset)] == [
        "kind", "id", "method", "params", "result", "error"]
    (m,) = p.feed(data=b'{"id":1,"method":"m","params":{"a":1}}\n')
    assert m.params == m.params and m.params is not m.params
    with pytest.raises(AttributeError):
        m.kind = "response"
    with pytest.raises(TypeError):
        JsonRpcMessage()
    for bad in ([120], 120, "x"):
        with pytest.raises(TypeError, match="data"):
            p.feed(bad)
    with pytest.raises(TypeError, match="limits"):
        JsonRpcParser({})
