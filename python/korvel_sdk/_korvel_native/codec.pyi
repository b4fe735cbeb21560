"""Envelopes to korvel.v1 bytes and back; envelopes to OTLP trace export requests; OTLP decoding."""
from collections.abc import Sequence
from typing import Any
from typing_extensions import Buffer  # bytes, bytearray, memoryview or any other buffer

from korvel_sdk._korvel_native import Limits

__all__ = [
    "encode_envelope_py",
    "decode_envelope_py",
    "encode_otlp_traces",
    "encode_otlp_requests",
    "decode_otlp_traces",
    "vocabulary_tables",
    "encode_envelope",
    "decode_envelope",
]


def encode_envelope_py(
    envelope: Any,
    pii_mode: str = "off",
    pii_disabled: Sequence[str] | None = None,
    limits: Limits | None = None,
) -> bytes: ...


def decode_envelope_py(data: Buffer) -> dict[str, Any]: ...


def encode_otlp_traces(
    envelope: Any,
    pii_mode: str = "off",
    pii_disabled: Sequence[str] | None = None,
    limits: Limits | None = None,
) -> bytes: ...


def encode_otlp_requests(
    envelope: Any,
    pii_mode: str = "off",
    pii_disabled: Sequence[str] | None = None,
    limits: Limits | None = None,
    compress: bool = True,
) -> tuple[list[bytes], int]:
    """Split the envelope's spans into OTLP trace export request bodies, each at most
    `max_otlp_request_bytes` as sent (gzip-compressed when `compress` is true; the
    uncompressed encoding must fit too). A receiver rejects an oversized request whole, so
    one big batch would lose every span in it. A span too big alone first sheds content
    (payloads, then message attributes largest first, then event attributes, then other
    string attributes longest first) and is marked otlp_attribute_truncated. Returns
    `(bodies, dropped)`: the bodies in span order, and the number of spans that did not fit
    even with all that shed, which is reported here because the core has no other channel
    for that loss."""


def decode_otlp_traces(data: Buffer, limits: Limits | None = None) -> dict[str, Any]:
    """Decode an OTLP trace export request, plain or gzip-compressed as encode_otlp_requests
    sends it. A gzip body may inflate to at most `max_otlp_request_bytes` of `limits` (the
    bound every body of encode_otlp_requests with the same limits keeps); a larger one raises
    ValueError instead of taking the memory."""


def vocabulary_tables() -> dict[str, dict[str, int]]:
    """The declared span vocabulary, as `{enum name: {korvel value: proto number}}`."""


encode_envelope = encode_envelope_py
decode_envelope = decode_envelope_py
