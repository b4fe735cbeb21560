"""Incremental parsers of captured traffic and the LLM semantics of one exchange."""
from typing import final
from typing_extensions import Buffer  # bytes, bytearray, memoryview or any other buffer

from korvel_sdk._korvel_native import Limits

__all__ = [
    "Http1Parser",
    "RawHttpMessage",
    "Http2Parser",
    "Http2Transaction",
    "LlmSemantics",
    "JsonRpcParser",
    "JsonRpcMessage",
    "parse_llm_semantics",
    "WsParser",
    "WsFeedResult",
    "WsFrame",
    "GrpcMessage",
    "GrpcFrames",
    "parse_grpc_frames",
    "grpc_status_name",
    "ClaudeStreamEvent",
    "parse_claude_stream_line",
    "EventStreamParser",
    "EventStreamMessage",
]


@final
class Http1Parser:
    """Incremental HTTP/1.x parser for one direction of a connection."""

    def __new__(cls, is_request: bool, limits: Limits | None = None) -> Http1Parser: ...
    def feed(self, data: Buffer) -> list[RawHttpMessage]: ...
    def flush_truncated(self) -> RawHttpMessage | None: ...
    def expect_response(self, method: str) -> bool:
        """Tells a response parser the method of the next request it is to answer, in request
        order. A response to HEAD then ends at its head, and a 2xx response to CONNECT is the
        last one read (the tunnel after it is ignored without a failure). False when the
        method was not kept: on a request parser, after parsing stopped, or once more than
        `max_streams` runs of requests wait unanswered; responses are then read as when told
        nothing."""
    def disabled_reason(self) -> str | None:
        """The failure marker once the parser has latched off, or None while it still parses normally."""


@final
class RawHttpMessage:
    """A single parsed HTTP message (for Python exposure)."""

    @property
    def is_request(self) -> bool: ...
    @property
    def method(self) -> str | None: ...
    @property
    def path(self) -> str | None: ...
    @property
    def version(self) -> int: ...
    @property
    def status(self) -> int | None: ...
    @property
    def headers(self) -> list[tuple[str, str]]: ...
    @property
    def body(self) -> bytes: ...
    @property
    def truncated(self) -> bool: ...
    @property
    def header_len(self) -> int: ...
    @property
    def limitations(self) -> list[str]:
        """Capture-limitation markers the parser attached to this message (e.g.
        `body_cap_exceeded`). Without this the host SDK cannot report that a
        body was capped, and HTTP/1 would truncate silently while HTTP/2 does
        not."""


@final
class Http2Parser:
    """Incremental parser for a single h2 connection."""

    def __new__(cls, limits: Limits | None = None) -> Http2Parser: ...
    def feed(self, from_client: bool, data: Buffer) -> tuple[list[int], list[Http2Transaction]]: ...


@final
class Http2Transaction:
    """A completed HTTP/2 transaction (for Python exposure)."""

    @property
    def stream_id(self) -> int: ...
    @property
    def method(self) -> str: ...
    @property
    def path(self) -> str: ...
    @property
    def status(self) -> int: ...
    @property
    def request_body(self) -> bytes: ...
    @property
    def response_body(self) -> bytes: ...
    @property
    def truncated(self) -> bool: ...
    @property
    def content_type(self) -> str | None: ...
    @property
    def grpc_status(self) -> int | None: ...
    @property
    def grpc_message(self) -> str | None: ...


@final
class LlmSemantics:
    """LLM body semantic extraction result (wrapper around core LlmSemantics)."""

    @property
    def provider(self) -> str: ...
    @property
    def operation(self) -> str: ...
    @property
    def request_model(self) -> str | None: ...
    @property
    def response_model(self) -> str | None: ...
    @property
    def response_id(self) -> str | None: ...
    @property
    def input_tokens(self) -> int | None: ...
    @property
    def output_tokens(self) -> int | None: ...
    @property
    def cache_read_input_tokens(self) -> int | None: ...
    @property
    def cache_creation_input_tokens(self) -> int | None: ...
    @property
    def reasoning_output_tokens(self) -> int | None: ...
    @property
    def temperature(self) -> float | None: ...
    @property
    def top_p(self) -> float | None: ...
    @property
    def top_k(self) -> float | None: ...
    @property
    def frequency_penalty(self) -> float | None: ...
    @property
    def presence_penalty(self) -> float | None: ...
    @property
    def max_tokens(self) -> int | None: ...
    @property
    def seed(self) -> int | None: ...
    @property
    def choice_count(self) -> int | None: ...
    @property
    def stop_sequences(self) -> list[str] | None: ...
    @property
    def stream(self) -> bool | None: ...
    @property
    def finish_reasons(self) -> list[str] | None: ...
    @property
    def output_type(self) -> str | None: ...
    @property
    def decoded_response(self) -> bytes | None: ...
    @property
    def reassembled_from_stream(self) -> bool: ...
    @property
    def output_messages(self) -> str | None: ...
    @property
    def tool_args_unparsed(self) -> bool: ...
    @property
    def output_messages_has_unmapped(self) -> bool: ...
    @property
    def input_messages(self) -> str | None: ...
    @property
    def system_instructions(self) -> str | None: ...
    @property
    def input_messages_has_unmapped(self) -> bool: ...


@final
class JsonRpcParser:
    """Incremental JSON-RPC parser for a one-directional byte stream."""

    def __new__(cls, limits: Limits | None = None) -> JsonRpcParser: ...
    def feed(self, data: Buffer) -> list[JsonRpcMessage]: ...
    def disabled_reason(self) -> str | None:
        """The failure marker once the parser has latched off, or None while it still parses normally."""
    def buffered_len(self) -> int:
        """Bytes currently held awaiting a newline."""


@final
class JsonRpcMessage:
    """A single parsed JSON-RPC message (for Python exposure)."""

    @property
    def kind(self) -> str: ...
    @property
    def id(self) -> str | None: ...
    @property
    def method(self) -> str | None: ...
    @property
    def params(self) -> bytes | None: ...
    @property
    def result(self) -> bytes | None: ...
    @property
    def error(self) -> bytes | None: ...


def parse_llm_semantics(
    host: str, path: str, req: Buffer, resp: Buffer, limits: Limits | None = None
) -> LlmSemantics | None: ...


@final
class WsParser:
    """Incremental WS stream parser for one direction (for Python exposure)."""

    def __new__(
        cls, limits: Limits | None = None, extensions: str | None = None, from_client: bool = False
    ) -> WsParser:
        """`extensions`: the Sec-WebSocket-Extensions value of the handshake response;
        `from_client`: whether this direction's sender is the client. When they name
        permessage-deflate, compressed messages are inflated (context takeover as negotiated
        for that sender) and their samples hold the inflated start, within
        `max_decoded_bytes` per message."""
    def feed(self, data: Buffer) -> WsFeedResult: ...
    def is_disabled(self) -> bool: ...


@final
class WsFeedResult:
    """Result of a single feed call (for Python exposure)."""

    @property
    def frames(self) -> list[WsFrame]: ...
    @property
    def messages(self) -> list[bytes]: ...
    @property
    def message_limitations(self) -> list[list[str]]:
        """One list per message, in the order of `messages`: "payload_compressed" when a
        compressed message's sample is not (all) inflated, "ws_payload_truncated" when it
        inflated past `max_decoded_bytes` (a sender without context takeover is inflated
        only until the sample is full); empty when nothing was lost."""


@final
class WsFrame:
    """A single WS frame (for Python exposure)."""

    @property
    def fin(self) -> bool: ...
    @property
    def opcode(self) -> str: ...
    @property
    def masked(self) -> bool: ...
    @property
    def payload_len(self) -> int: ...
    @property
    def close_code(self) -> int | None: ...
    @property
    def compressed(self) -> bool:
        """RSV1 of the message's first frame for data frames (sent compressed); a control
        frame's own RSV1."""


@final
class GrpcMessage:
    """Metadata for a single gRPC message (for Python exposure)."""

    @property
    def compressed(self) -> bool: ...
    @property
    def length(self) -> int: ...


@final
class GrpcFrames:
    """gRPC framing result for one direction's body (for Python exposure)."""

    @property
    def messages(self) -> list[GrpcMessage]: ...
    @property
    def truncated(self) -> bool: ...


def parse_grpc_frames(body: Buffer) -> GrpcFrames: ...

def grpc_status_name(code: int) -> str: ...


@final
class ClaudeStreamEvent:
    """One parsed claude stream-json event (flat; kind discriminates)."""

    @property
    def kind(self) -> str: ...
    @property
    def session_id(self) -> str | None: ...
    @property
    def model(self) -> str | None: ...
    @property
    def message_id(self) -> str | None: ...
    @property
    def stop_reason(self) -> str | None: ...
    @property
    def tool_result_id(self) -> str | None: ...
    @property
    def parent_tool_use_id(self) -> str | None: ...
    @property
    def subtype(self) -> str | None: ...
    @property
    def task_id(self) -> str | None: ...
    @property
    def task_status(self) -> str | None: ...
    @property
    def task_tool_use_id(self) -> str | None: ...
    @property
    def content_json(self) -> bytes | None: ...
    @property
    def tool_uses(self) -> list[tuple[str, str, list[int]]]: ...
    @property
    def input_tokens(self) -> int | None: ...
    @property
    def output_tokens(self) -> int | None: ...
    @property
    def cache_read_tokens(self) -> int | None: ...
    @property
    def cache_creation_tokens(self) -> int | None: ...
    @property
    def num_turns(self) -> int | None: ...
    @property
    def total_cost_usd(self) -> float | None: ...
    @property
    def duration_ms(self) -> int | None: ...
    @property
    def duration_api_ms(self) -> int | None: ...
    @property
    def is_error(self) -> bool: ...


def parse_claude_stream_line(data: Buffer, outbound: bool) -> ClaudeStreamEvent | None:
    """Parse one stream-json line. Returns None for unknown/non-semantic lines."""


@final
class EventStreamParser:
    """Incremental parser of an AWS event stream (application/vnd.amazon.eventstream)."""

    def __new__(cls, limits: Limits | None = None) -> EventStreamParser: ...
    def feed(self, data: Buffer) -> list[EventStreamMessage]: ...
    def disabled_reason(self) -> str | None:
        """Why the parser stopped (a bad length, CRC or header, the decoded-bytes bound, or an exception message), or None while it still reads."""
    def buffered_len(self) -> int:
        """Bytes of an unfinished message held awaiting the rest."""


@final
class EventStreamMessage:
    """One message of an AWS event stream."""

    @property
    def headers(self) -> list[tuple[str, bool | int | str | bytes]]: ...
    @property
    def payload(self) -> bytes: ...
