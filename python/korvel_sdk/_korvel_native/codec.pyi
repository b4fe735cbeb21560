"""Envelopes to korvel.v1 bytes and back; envelopes to OTLP trace export requests; OTLP decoding."""
from collections.abc import Sequence
from typing import Any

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
    pii_disabled: Sequence[str] = ...,
    limits: Limits | None = None,
) -> bytes: ...


def decode_envelope_py(data: bytes) -> dict[str, Any]: ...


def encode_otlp_traces(
    envelope: Any,
    pii_mode: str = "off",
    pii_disabled: Sequence[str] = ...,
    limits: Limits | None = None,
) -> bytes: ...


def encode_otlp_requests(
    envelope: Any,
    pii_mode: str = "off",
    pii_disabled: Sequence[str] = ...,
    limits: Limits | None = None,
    compress: bool = True,
) -> tuple[list[bytes], int]:
    """Split the envelope's spans into OTLP trace export request bodies, each at most
    `max_otlp_request_bytes` as sent (gzip-compressed when `compress` is true; the
    uncompressed encoding must fit too). A receiver rejects an oversized request whole, so
    one big batch would lose every span in it. Returns `(bodies, dropped)`: the bodies in
    span order, and the number of spans that did not fit even alone after their payload was
    dropped, which is reported here because the core has no other channel for that loss."""


def decode_otlp_traces(data: bytes) -> dict[str, Any]: ...


def vocabulary_tables() -> dict[str, dict[str, int]]:
    """The declared span vocabulary, as `{enum name: {korvel value: proto number}}`."""


encode_envelope = encode_envelope_py
decode_envelope = decode_envelope_py
