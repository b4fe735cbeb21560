# Type stubs for the native core. The submodules `protocol` and `codec` are plain modules at
# run time; they are written here as namespaces so that one stub file describes the whole tree.
from typing import Any, Dict, List, Optional, Sequence, Tuple

__version__: str
__all__: List[str]

class Limits:
    """Python-visible resource limits. Unspecified fields keep the core default."""

    def __new__(
        cls,
        max_headers: int | None = None,
        max_body_bytes: int | None = None,
        max_opaque_body_bytes: int | None = None,
        max_stream_buffer_bytes: int | None = None,
        max_decoded_bytes: int | None = None,
        max_streams: int | None = None,
        max_ws_frame_bytes: int | None = None,
        ws_sample_bytes: int | None = None,
        max_connections: int | None = None,
        max_sessions: int | None = None,
        max_session_entries: int | None = None,
        max_units: int | None = None,
        max_entries_per_unit: int | None = None,
        mcp_sniff_bytes: int | None = None,
        max_buffer_spans: int | None = None,
        max_buffer_bytes: int | None = None,
        replay_buffer_size: int | None = None,
        max_otel_bridge_body_bytes: int | None = None,
        max_otel_bridge_spans_per_session: int | None = None,
        zstd_level: int | None = None,
        max_otlp_attribute_bytes: int | None = None,
        max_otlp_request_bytes: int | None = None,
        max_link_targets: int | None = None,
    ) -> "Limits": ...
    @property
    def max_headers(self) -> int: ...
    @property
    def max_body_bytes(self) -> int: ...
    @property
    def max_opaque_body_bytes(self) -> int: ...
    @property
    def max_stream_buffer_bytes(self) -> int: ...
    @property
    def max_decoded_bytes(self) -> int: ...
    @property
    def max_streams(self) -> int: ...
    @property
    def max_ws_frame_bytes(self) -> int: ...
    @property
    def ws_sample_bytes(self) -> int: ...
    @property
    def max_connections(self) -> int: ...
    @property
    def max_sessions(self) -> int: ...
    @property
    def max_session_entries(self) -> int: ...
    @property
    def max_units(self) -> int: ...
    @property
    def max_entries_per_unit(self) -> int: ...
    @property
    def mcp_sniff_bytes(self) -> int: ...
    @property
    def max_buffer_spans(self) -> int: ...
    @property
    def max_buffer_bytes(self) -> int: ...
    @property
    def replay_buffer_size(self) -> int: ...
    @property
    def max_otel_bridge_body_bytes(self) -> int: ...
    @property
    def max_otel_bridge_spans_per_session(self) -> int: ...
    @property
    def zstd_level(self) -> int: ...
    @property
    def max_otlp_attribute_bytes(self) -> int: ...
    @property
    def max_otlp_request_bytes(self) -> int: ...
    @property
    def max_link_targets(self) -> int: ...

def limits_defaults() -> Dict[str, int]:
    """The core's default limits as a plain dict, against which the host's mirror checks key parity."""

class protocol:
    __all__: List[str]

    class Http1Parser:
        """Incremental HTTP/1.x parser for one direction of a connection."""

        def __new__(cls, is_request: bool, limits: Optional[Limits] = None) -> "protocol.Http1Parser": ...
        def feed(self, data: bytes) -> List["protocol.RawHttpMessage"]: ...
        def flush_truncated(self) -> Optional["protocol.RawHttpMessage"]: ...
        def disabled_reason(self) -> Optional[str]:
            """The failure marker once the parser has latched off, or None while it still parses normally."""

    class RawHttpMessage:
        """A single parsed HTTP message (for Python exposure)."""

        @property
        def is_request(self) -> bool: ...
        @property
        def method(self) -> Optional[str]: ...
        @property
        def path(self) -> Optional[str]: ...
        @property
        def version(self) -> int: ...
        @property
        def status(self) -> Optional[int]: ...
        @property
        def headers(self) -> List[Tuple[str, str]]: ...
        @property
        def body(self) -> bytes: ...
        @property
        def truncated(self) -> bool: ...
        @property
        def header_len(self) -> int: ...
        @property
        def limitations(self) -> List[str]:
            """Capture-limitation markers the parser attached to this message (e.g.
            `body_cap_exceeded`). Without this the host SDK cannot report that a
            body was capped, and HTTP/1 would truncate silently while HTTP/2 does
            not."""

class codec:
    __all__: List[str]

    @staticmethod
    def decode_otlp_traces(data: bytes) -> Dict[str, Any]: ...

    @staticmethod
    def vocabulary_tables() -> Dict[str, Dict[str, int]]:
        """The declared span vocabulary, as `{enum name: {korvel value: proto number}}`."""
