"""Writing AWS event-stream messages (application/vnd.amazon.eventstream), the binary framing
of Amazon Bedrock's streamed responses, so that examples, tests and benchmarks can serve the
bytes a Bedrock endpoint sends. Reading them is the native parser's job; botocore's decoder
checks what is written here."""
from __future__ import annotations

import base64
import json
import struct
import zlib

# Header value types on the wire.
BOOL_TRUE, BOOL_FALSE, BYTE, SHORT, INTEGER, LONG, BYTE_ARRAY, STRING, TIMESTAMP, UUID = range(10)

_FIXED = {BYTE: "!b", SHORT: "!h", INTEGER: "!i", LONG: "!q", TIMESTAMP: "!q"}


def header(name: str, kind: int, value: object = None) -> bytes:
    raw = name.encode()
    out = struct.pack("!B", len(raw)) + raw + struct.pack("!B", kind)
    if kind in _FIXED:
        out += struct.pack(_FIXED[kind], value)
    elif kind in (BYTE_ARRAY, STRING):
        data = value.encode() if isinstance(value, str) else bytes(value)  # type: ignore[arg-type]
        out += struct.pack("!H", len(data)) + data
    elif kind == UUID:
        out += bytes(value)  # type: ignore[arg-type]
    return out


def message(headers: bytes, payload: bytes) -> bytes:
    total = 16 + len(headers) + len(payload)
    prelude = struct.pack("!II", total, len(headers))
    prelude += struct.pack("!I", zlib.crc32(prelude))
    body = prelude + headers + payload
    return body + struct.pack("!I", zlib.crc32(body))


def event(event_type: str, payload: dict) -> bytes:
    """One event message as Bedrock sends it: JSON payload, typed by `:event-type`."""
    headers = (header(":event-type", STRING, event_type) + header(":content-type", STRING, "application/json")
               + header(":message-type", STRING, "event"))
    return message(headers, json.dumps(payload, separators=(",", ":")).encode())


def exception(exception_type: str, text: str) -> bytes:
    headers = (header(":exception-type", STRING, exception_type) + header(":content-type", STRING, "application/json")
               + header(":message-type", STRING, "exception"))
    return message(headers, json.dumps({"message": text}).encode())


def chunk(anthropic_event: dict) -> bytes:
    """An InvokeModelWithResponseStream `chunk`: the provider's own stream event, base64 in JSON."""
    raw = json.dumps(anthropic_event, separators=(",", ":")).encode()
    return event("chunk", {"bytes": base64.b64encode(raw).decode()})
