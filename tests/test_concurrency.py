"""Threads: the encoders release the interpreter lock for their core step and share only the
PII engine cache, so eight threads give the bytes one thread gives; a parser object used by
overlapping calls runs each call whole or refuses it with RuntimeError."""
import gc
import sys
import threading
import time

import pytest

import host_model as hm

THREADS = 8
ROUNDS = 6


@pytest.fixture(scope="module")
def codec(native):
    return native.codec


def pii_envelope(i: int):
    """An envelope whose free text is full of personal data, different for each `i`."""
    text = (f"user{i}@example.com paid with 4111 1111 1111 1111 from 10.0.{i}.7, "
            f"call +1 415 555 {1000 + i:04d}, key sk-proj-{i:04d}abcdefghijklmnopqrstuv. ") * 40
    spans = [
        hm.Span(
            context=hm.SpanContext(span_id=hm.Id(bytes([i, n, 0, 0, 0, 0, 0, 1]))),
            name=f"chat for user{i}@example.com", input_data=text.encode(), output_data=text[::-1].encode(),
            status_message=f"refused 192.168.{i}.{n}", extra=[("note", text[: 200 + n])],
            gen_ai=hm.Llm(operation="chat", provider="openai", request_model="gpt-4o", input_tokens=n),
        )
        for n in range(4)
    ]
    return hm.Envelope(spans=spans, state_snapshots=[hm.StateSnapshot(conversation_state=text.encode())])


def encoders(codec, native):
    small = native.Limits(max_otlp_request_bytes=4096)
    return {
        "envelope": lambda env: codec.encode_envelope_py(env, pii_mode="mask"),
        "otlp": lambda env: codec.encode_otlp_traces(env, pii_mode="mask"),
        "requests": lambda env: codec.encode_otlp_requests(env, pii_mode="mask", limits=small),
        # A configuration of its own, so that engines are built and cached while others run.
        "requests_no_email": lambda env: codec.encode_otlp_requests(
            env, pii_mode="mask", pii_disabled=["email"], limits=small, compress=False),
    }


def run_threads(work):
    """Runs `work(t)` on THREADS threads released together; returns their results in order."""
    results = [None] * THREADS
    errors = []
    start = threading.Barrier(THREADS)

    def body(t):
        try:
            start.wait()
            results[t] = work(t)
        except BaseException as exc:  # reported below with its thread
            errors.append((t, exc))

    threads = [threading.Thread(target=body, args=(t,)) for t in range(THREADS)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert not errors, errors
    return results


@pytest.mark.parametrize("shared", [True, False], ids=["shared", "distinct"])
def test_encoders_in_eight_threads_match_one_thread(native, codec, shared):
    encode = encoders(codec, native)
    envelopes = [pii_envelope(0 if shared else t) for t in range(THREADS)]
    expected = {name: [fn(env) for env in envelopes] for name, fn in encode.items()}
    # The masking actually happened in what is compared.
    assert b"user0@example.com" not in expected["envelope"][0] and b"[EMAIL]" in expected["otlp"][0]
    assert b"user0@example.com" in b"".join(expected["requests_no_email"][0][0])
    assert len(expected["requests"][0][0]) > 1

    def work(t):
        # Every thread runs every encoder, each starting at a different one.
        names = list(encode)
        out = {}
        for r in range(ROUNDS):
            for name in names[t % len(names):] + names[: t % len(names)]:
                got = encode[name](envelopes[t])
                out.setdefault(name, got)
                assert got == out[name], (name, r)
        return out

    for t, out in enumerate(run_threads(work)):
        for name in encode:
            assert out[name] == expected[name][t], (t, name)


# Each parser with one whole unit of its stream: fed into a parser at rest, it gives exactly
# one record back and leaves the parser at rest again.
def _http1(p):
    return p.Http1Parser(True), b"POST /v1/x HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello", \
        lambda out: [(m.method, m.path, m.body) for m in out], [("POST", "/v1/x", b"hello")]


def _jsonrpc(p):
    return p.JsonRpcParser(), b'{"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"a":[1,2]}}\n', \
        lambda out: [(m.kind, m.id, m.method, m.params) for m in out], [("request", "7", "tools/call", b'{"a":[1,2]}')]


def _ws(p):
    frame = bytes([0x81, 0x85, 1, 2, 3, 4]) + bytes(b ^ (i % 4 + 1) for i, b in enumerate(b"hello"))
    return p.WsParser(), frame, lambda out: [bytes(m) for m in out.messages] + [f.payload_len for f in out.frames], \
        [b"hello", 5]


@pytest.mark.parametrize("make", [_http1, _jsonrpc, _ws], ids=["http1", "jsonrpc", "websocket"])
def test_parser_shared_by_threads_runs_each_call_whole_or_refuses_it(native, make):
    """Eight threads feed one parser whole units, switching as often as the interpreter allows,
    with collections (and their callbacks, which feed the parser too) falling between and
    inside calls. Every call either gives exactly its own record or is refused with
    RuntimeError, and the parser ends at rest, still parsing."""
    parser, unit, records, want = make(native.protocol)
    refused, accepted = [], []

    def feed_once():
        try:
            got = records(parser.feed(unit))
        except RuntimeError as exc:
            assert "already in use" in str(exc)
            refused.append(exc)
            return
        accepted.append(got)

    def on_gc(phase, info):
        if phase == "start":
            feed_once()

    old_threshold, old_interval = gc.get_threshold(), sys.getswitchinterval()
    gc.set_threshold(5, 5, 1000)
    sys.setswitchinterval(1e-6)
    gc.callbacks.append(on_gc)
    try:
        run_threads(lambda t: [feed_once() for _ in range(200)])
    finally:
        gc.callbacks.remove(on_gc)
        gc.set_threshold(*old_threshold)
        sys.setswitchinterval(old_interval)

    assert len(accepted) + len(refused) >= THREADS * 200
    assert all(got == want for got in accepted)
    assert records(parser.feed(unit)) == want
    assert not (parser.disabled_reason() if hasattr(parser, "disabled_reason") else parser.is_disabled())
