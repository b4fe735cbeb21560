"""Host model objects as the encoders read them: plain attribute bags with every attribute
the conversion reads, defaulting to the "nothing there" value, overridable by keyword."""

from types import SimpleNamespace


class Value(SimpleNamespace):
    """An enum member or id object: anything with a `value` attribute."""

    def __init__(self, value):
        super().__init__(value=value)


def sdk(**kw):
    base = dict(name="korvel", version="1.2.3", python_version="3.12", os="linux", arch="x86_64",
                adapters=[], interceptors=[], otel_semconv_version="1.30.0", shell="")
    return SimpleNamespace(**{**base, **kw})


def resource(service_name="svc", release="", environment=""):
    return SimpleNamespace(service_name=service_name, release=release, environment=environment)


def header(**kw):
    base = dict(sdk=sdk(), event_id="ev-1", api_key="key", sent_at_ns=1, resource=None)
    return SimpleNamespace(**{**base, **kw})


def gen_ai(operation="chat", **kw):
    names = ["provider", "request_model", "response_model", "response_id", "prompt_name",
             "input_tokens", "output_tokens", "cache_read_input_tokens",
             "cache_creation_input_tokens", "reasoning_output_tokens", "max_tokens", "seed",
             "choice_count", "temperature", "top_p", "top_k", "frequency_penalty",
             "presence_penalty", "time_to_first_chunk_s", "stream", "stop_sequences",
             "finish_reasons", "encoding_formats", "output_type"]
    base = dict.fromkeys(names)
    base["operation"] = operation
    return SimpleNamespace(**{**base, **kw})


def http(method="POST", url="/v1/chat/completions", status_code=200):
    return SimpleNamespace(method=method, url=url, status_code=status_code)


def transport(protocol="http", **kw):
    timing = SimpleNamespace(tcp_connect_ms=0.0, tls_handshake_ms=0.0, ttfb_ms=0.0, transfer_ms=0.0, ttft_ms=0.0)
    base = dict(timing=timing, connection_id="c1", protocol=Value(protocol), direction=Value("outbound"),
                request_size=0, response_size=0, request_modality=Value("text"),
                response_modality=Value("text"), is_streaming=False, chunk_index=0, is_final_chunk=False,
                connection_reused=False, http=None, grpc=None, websocket=None, mcp=None, sse=None, a2a=None,
                request_blob_ref=None, response_blob_ref=None)
    return SimpleNamespace(**{**base, **kw})


def capture_integrity(limitations=(), **kw):
    base = dict(limitations=list(limitations), request_headers_captured=False, request_body_captured=False,
                response_headers_captured=False, response_body_captured=False, redacted=False,
                truncated=False, dropped_chunk_count=0)
    return SimpleNamespace(**{**base, **kw})


def correlation(confidence=1.0, **kw):
    base = dict(confidence=confidence, operation_id=None, request_id=None, attempt_id=None, strategy=None,
                active_span_id_at_capture=None)
    return SimpleNamespace(**{**base, **kw})


def event(name="e", timestamp_ns=5, attributes=()):
    return SimpleNamespace(name=name, timestamp_ns=timestamp_ns, attributes=list(attributes))


def link(trace_id=b"\x03" * 16, span_id=b"\x04" * 8, reason=None):
    return SimpleNamespace(trace_id=Value(trace_id), span_id=Value(span_id), reason=reason)


def span(name="span", trace_id=b"\x01" * 16, span_id=b"\x02" * 8, parent_span_id=None, **kw):
    base = dict(context=SimpleNamespace(trace_id=Value(trace_id), span_id=Value(span_id)), name=name,
                kind=Value("client"), start_time_ns=100, end_time_ns=200, status=Value("unset"),
                status_message="", input_data=b"", output_data=b"",
                parent_span_id=Value(parent_span_id) if parent_span_id is not None else None,
                error_type=None, server_address=None, server_port=None, workflow_name=None,
                capture_sources=[], extra=[], gen_ai=None, agent=None, tool=None, transport=None,
                capture_integrity=None, correlation=None, events=[], links=[])
    return SimpleNamespace(**{**base, **kw})


def envelope(spans=(), **header_kw):
    """An envelope for the OTLP encoders (no state snapshots)."""
    return SimpleNamespace(spans=list(spans), header=header(**header_kw))
