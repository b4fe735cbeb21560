"""The JSON reader and writer against Python's json module.

The core's JSON module has no Python entry of its own; its C++ test program rewrites hex-encoded
lines (`json_test --hex-lines`), and every value the parsers hand out goes through it.
"""
import json
import math
import os
import pathlib
import subprocess

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

BUILD = pathlib.Path(os.environ.get("KORVEL_BUILD_DIR", pathlib.Path(__file__).resolve().parent.parent / "build" / "dev"))
BINARY = BUILD / "json_test"


def rewrite_all(texts):
    """Our compact rewrite of each text, or None where our reader refuses it."""
    if not BINARY.exists():
        pytest.skip(f"{BINARY} not built (run `make build`)")
    stdin = "".join(t.hex() + "\n" for t in texts)
    run = subprocess.run([str(BINARY), "--hex-lines"], input=stdin, capture_output=True, text=True, timeout=60, check=True)
    lines = run.stdout.splitlines()
    assert len(lines) == len(texts)
    return [None if line == "!" else bytes.fromhex(line) for line in lines]


def python_compact(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def python_accepts(text: bytes):
    """json.loads of the text read as UTF-8 (bytes given to json.loads directly would also be
    sniffed for UTF-16/32 and a byte order mark, which a JSON line never carries)."""
    try:
        return True, json.loads(text.decode("utf-8"))
    except (ValueError, RecursionError):
        return False, None


scalars = (
    st.none()
    | st.booleans()
    | st.integers(min_value=-(2**63), max_value=2**64 - 1)
    | st.integers(min_value=-(10**40), max_value=10**40)
    | st.floats(allow_nan=False, allow_infinity=False)
    | st.text(alphabet=st.characters(blacklist_categories=("Cs",)))
)
values = st.recursive(
    scalars,
    lambda inner: st.lists(inner, max_size=5)
    | st.dictionaries(st.text(alphabet=st.characters(blacklist_categories=("Cs",)), max_size=6), inner, max_size=5),
    max_leaves=30,
)


@settings(max_examples=150, suppress_health_check=[HealthCheck.too_slow])
@given(st.lists(st.tuples(values, st.sampled_from([None, 0, 2]), st.booleans()), min_size=1, max_size=20))
def test_rewrite_equals_json_dumps_sorted(items):
    """Any layout of any value comes back as json.dumps(..., sort_keys=True) would write it."""
    texts = [json.dumps(v, indent=indent, ensure_ascii=ascii_).encode() for v, indent, ascii_ in items]
    assert rewrite_all(texts) == [python_compact(v) for v, _, _ in items]


CORPUS = [
    # integers around the 53-, 63- and 64-bit edges, and beyond 64 bits (kept as written)
    b"[9007199254740993,-9007199254740993,9223372036854775807,-9223372036854775808]",
    b"[9223372036854775808,18446744073709551615,18446744073709551616,-9223372036854775809]",
    b"{\"big\":123456789012345678901234567890123456789,\"neg\":-99999999999999999999999}",
    b"-0",
    b"[0.1,1e16,1E16,1e15,0.0001,0.00001,-0.0,2.5e-308,5e-324,1.7976931348623157e308,1e-400]",
    b"[1.0,100,1e2,12345678901234567.0,0.30000000000000004]",
    # nesting and member order by bytes (code points), duplicates: the last one counts
    b"{\"b\":{\"d\":[{\"f\":1,\"e\":2}],\"c\":null},\"a\":[[[]]],\"\":0}",
    b"{\"a\":1,\"a\":2,\"B\":3,\"\xc3\xa9\":4,\"z\":5,\"\xf0\x9f\x98\x80\":6,\"\xef\xbf\xbf\":7}",
    b"{\"k\":1,\"k\":{\"x\":1,\"x\":[2]}}",
    # escapes: what json.dumps(ensure_ascii=False) escapes and what it writes raw
    b"\"\\u0000\\u001f\\b\\f\\n\\r\\t\\\"\\\\\\/\\u007f\\u00e9\\u2028\\ud83d\\ude00 \xe6\x97\xa5\"",
    " {\"caf\u00e9\" : [\"\u65e5\u672c\", \"\U0001f600\"] } \r\n".encode(),
    b"\t[true,false,null]\n",
]


def test_corpus_equals_json_dumps_sorted():
    assert rewrite_all(CORPUS) == [python_compact(json.loads(t)) for t in CORPUS]


def test_depth_bound():
    texts = [b"[" * n + b"]" * n for n in (127, 128)] + [b'{"a":' * n + b"1" + b"}" * n for n in (127, 128)]
    assert [r is not None for r in rewrite_all(texts)] == [True, False, True, False]


# Documented differences from the json module: its extensions (NaN, Infinity) are refused; an
# escaped lone surrogate, which Python keeps as a str that cannot be encoded, reads as U+FFFD;
# and a float literal beyond the double range is kept as written where Python would read inf
# and write the non-JSON "Infinity".
DIFFERENCES = [
    (b"NaN", None),
    (b"[-Infinity]", None),
    (b"[\"\\ud800\",\"a\\udfffb\"]", "[\"\ufffd\",\"a\ufffdb\"]".encode()),
    (b"[1e400,-1E+999]", b"[1e400,-1E+999]"),
]


@pytest.mark.parametrize("text,ours", DIFFERENCES)
def test_documented_differences(text, ours):
    assert rewrite_all([text]) == [ours]
    assert python_accepts(text)[0]


REFUSED = [
    b"", b"  ", b"{", b"}", b"[1,]", b"[1 2]", b"{\"a\":1,}", b"{\"a\" 1}", b"{a:1}", b"01", b"1.", b".5",
    b"-", b"+1", b"1e", b"1e+", b"tru", b"truex", b"nul", b"[1]]", b"{} {}", b"1 2", b"'x'", b"\"\\x\"",
    b"\"tab\there\"", b"\"\xff\"", b"[\"\xc3\"]", b"\xef\xbb\xbf{}", b"[}", b"{]", b"\"open",
    b"[123456789012345678901234567890 1]", b"[00123456789012345678901234567890]",
    b"[123456789012345678901234567890.]", b"-123456789012345678901234567890x", b"{\"a\":1}x",
]


def test_refused_like_json_module():
    assert rewrite_all(REFUSED) == [None] * len(REFUSED)
    assert not any(python_accepts(t)[0] for t in REFUSED)


@settings(max_examples=150, suppress_health_check=[HealthCheck.too_slow])
@given(st.lists(st.tuples(values, st.integers(min_value=0), st.binary(min_size=1, max_size=3)), min_size=1, max_size=20))
def test_damaged_documents_accepted_exactly_when_json_module_accepts(items):
    """Splicing a few bytes into valid text: both readers agree on acceptance and on the value."""
    texts = []
    for value, at, junk in items:
        text = json.dumps(value).encode()
        at %= len(text) + 1
        texts.append(text[:at] + junk + text[at:])
    for text, ours in zip(texts, rewrite_all(texts)):
        ok, value = python_accepts(text)
        if ok and _has_python_only_value(value, text):
            continue
        assert (ours is not None) == ok, text
        if ok:
            assert ours == python_compact(value), text


def _has_python_only_value(value, text):
    """Values our reader is documented to treat differently (see DIFFERENCES)."""
    if b"NaN" in text or b"Infinity" in text or b"\\ud" in text.lower():
        return True
    if isinstance(value, float):
        return math.isinf(value)
    if isinstance(value, list):
        return any(_has_python_only_value(v, text) for v in value)
    if isinstance(value, dict):
        return any(_has_python_only_value(v, text) for v in value.values())
    return False
