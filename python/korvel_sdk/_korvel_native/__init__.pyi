"""The native core of the korvel SDK: resource limits, the `protocol` parsers and the `codec`
encoders and decoders."""
from typing_extensions import disjoint_base

from korvel_sdk._korvel_native import codec as codec
from korvel_sdk._korvel_native import protocol as protocol

__all__ = ["__version__", "Limits", "limits_defaults", "protocol", "codec", "InternalFault"]

__version__: str


# Subclassable: a host may extend its limits record and still pass it anywhere.
@disjoint_base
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
    ) -> Limits: ...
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



def limits_defaults() -> dict[str, int]:
    """The core's default limits as a plain dict, against which the host's mirror checks key parity."""


class InternalFault(BaseException):
    """A broken invariant inside the native core. Derives from BaseException so that it is not
    mistaken for an ordinary, recoverable error."""
