"""Stand-ins for the host package's model objects, as the encoders read them: plain
dataclasses with string-valued enums and id objects carrying `value` bytes.

The one model of the host's objects: the examples, the tests and the benchmarks all build
their envelopes from it. Any field takes any value, so a test can hand the encoders a wrong
kind; `Tag` stands for an enum member the host enum does not have."""
from __future__ import annotations

import enum
from dataclasses import dataclass, field
from typing import Any, Optional


class SpanKind(str, enum.Enum):
    INTERNAL = "internal"
    CLIENT = "client"
    SERVER = "server"


class StatusCode(str, enum.Enum):
    UNSET = "unset"
    OK = "ok"
    ERROR = "error"


class CaptureSource(str, enum.Enum):
    ADAPTER = "adapter"
    SSL = "ssl"
    SOCKET = "socket"


class Protocol(str, enum.Enum):
    HTTP = "http"
    GRPC = "grpc"


class Direction(str, enum.Enum):
    OUTBOUND = "outbound"
    INBOUND = "inbound"


class Modality(str, enum.Enum):
    UNSPECIFIED = "unspecified"
    TEXT = "text"


class Tag:
    """An enum-like object that is not a str: only `value` is read."""

    def __init__(self, value: Any):
        self.value = value


@dataclass
class Id:
    value: Any


@dataclass
class SpanContext:
    trace_id: Id = field(default_factory=lambda: Id(bytes(range(1, 17))))
    span_id: Id = field(default_factory=lambda: Id(bytes(range(1, 9))))


@dataclass
class Llm:
    operation: Any = "chat"
    provider: Any = None
    request_model: Optional[str] = None
    response_model: Optional[str] = None
    response_id: Optional[str] = None
    prompt_name: Optional[str] = None
    input_tokens: Optional[int] = None
    output_tokens: Optional[int] = None
    cache_read_input_tokens: Optional[int] = None
    cache_creation_input_tokens: Optional[int] = None
    reasoning_output_tokens: Optional[int] = None
    max_tokens: Optional[int] = None
    seed: Optional[int] = None
    choice_count: Optional[int] = None
    temperature: Optional[float] = None
    top_p: Optional[float] = None
    top_k: Optional[float] = None
    frequency_penalty: Optional[float] = None
    presence_penalty: Optional[float] = None
    time_to_first_chunk_s: Optional[float] = None
    stream: Optional[bool] = None
    stop_sequences: Optional[list] = None
    finish_reasons: Optional[list] = None
    encoding_formats: Optional[list] = None
    output_type: Any = None


@dataclass
class Agent:
    name: str = "agent"
    id: Optional[str] = None
    description: Optional[str] = None
    version: Optional[str] = None
    parent_agent: Optional[str] = None
    agent_type: Any = None


@dataclass
class Tool:
    name: str = "tool"
    call_id: Optional[str] = None
    description: Optional[str] = None
    type: Any = None
    execution_type: Any = None


@dataclass
class Timing:
    tcp_connect_ms: float = 0.0
    tls_handshake_ms: float = 0.0
    ttfb_ms: float = 0.0
    transfer_ms: float = 0.0
    ttft_ms: float = 0.0


@dataclass
class HttpMeta:
    method: str = "POST"
    url: str = "https://api.openai.com/v1/chat/completions"
    status_code: int = 200


@dataclass
class GrpcMeta:
    service: str = "svc"
    method: str = "Call"
    stream_id: Optional[int] = None
    status_code: Optional[int] = None
    encoding: Optional[str] = None


@dataclass
class WebSocketMeta:
    opcode: int = 1
    direction: str = "client"


@dataclass
class McpMeta:
    rpc_method: str = "tools/call"
    rpc_id: Optional[str] = None


@dataclass
class SseMeta:
    event_type: Optional[str] = None


@dataclass
class A2aMeta:
    task_id: str = "task"
    transport: str = "http"


@dataclass
class Transport:
    timing: Timing = field(default_factory=Timing)
    connection_id: str = "conn-1"
    protocol: Any = Protocol.HTTP
    direction: Any = Direction.OUTBOUND
    request_size: int = 0
    response_size: int = 0
    request_modality: Any = Modality.TEXT
    response_modality: Any = Modality.TEXT
    is_streaming: bool = False
    chunk_index: int = 0
    is_final_chunk: bool = False
    connection_reused: bool = False
    http: Optional[HttpMeta] = None
    grpc: Optional[GrpcMeta] = None
    websocket: Optional[WebSocketMeta] = None
    mcp: Optional[McpMeta] = None
    sse: Optional[SseMeta] = None
    a2a: Optional[A2aMeta] = None
    request_blob_ref: Optional[str] = None
    response_blob_ref: Optional[str] = None


@dataclass
class CaptureIntegrity:
    limitations: list = field(default_factory=list)
    request_headers_captured: bool = True
    request_body_captured: bool = True
    response_headers_captured: bool = True
    response_body_captured: bool = True
    redacted: bool = False
    truncated: bool = False
    dropped_chunk_count: int = 0


@dataclass
class Correlation:
    confidence: float = 1.0
    operation_id: Optional[str] = None
    request_id: Optional[str] = None
    attempt_id: Optional[str] = None
    strategy: Any = None
    active_span_id_at_capture: Optional[Id] = None


@dataclass
class Event:
    name: str = "event"
    timestamp_ns: int = 0
    attributes: list = field(default_factory=list)


@dataclass
class Link:
    trace_id: Id = field(default_factory=lambda: Id(b"\x02" * 16))
    span_id: Id = field(default_factory=lambda: Id(b"\x02" * 8))
    reason: Any = None


@dataclass
class Span:
    context: SpanContext = field(default_factory=SpanContext)
    name: str = "span"
    kind: Any = SpanKind.CLIENT
    start_time_ns: int = 1_700_000_000_000_000_000
    end_time_ns: int = 1_700_000_000_500_000_000
    status: Any = StatusCode.UNSET
    status_message: str = ""
    input_data: Any = b""
    output_data: Any = b""
    parent_span_id: Optional[Id] = None
    error_type: Optional[str] = None
    server_address: Optional[str] = None
    server_port: Optional[int] = None
    workflow_name: Optional[str] = None
    capture_sources: list = field(default_factory=list)
    extra: Any = field(default_factory=list)
    gen_ai: Optional[Llm] = None
    agent: Optional[Agent] = None
    tool: Optional[Tool] = None
    transport: Optional[Transport] = None
    capture_integrity: Optional[CaptureIntegrity] = None
    correlation: Optional[Correlation] = None
    events: list = field(default_factory=list)
    links: list = field(default_factory=list)


@dataclass
class InputRef:
    key: str = "k"
    content_hash: str = "h"
    blob_ref: Optional[str] = None


@dataclass
class ToolDefinition:
    name: str = "search"
    parameters_schema: Any = b"{}"
    description: Optional[str] = None
    version: Optional[str] = None
    hash: Optional[str] = None
    type: Any = None


@dataclass
class ToolDefinitionSet:
    set_hash: str = "set"
    tools: list = field(default_factory=list)


@dataclass
class StateSnapshot:
    trace_id: Id = field(default_factory=lambda: Id(bytes(range(1, 17))))
    span_id: Id = field(default_factory=lambda: Id(bytes(range(1, 9))))
    timestamp_ns: int = 1_700_000_000_000_000_000
    snapshot_type: Any = "span_start"
    turn_index: int = 0
    conversation_state: Any = b""
    attributes: Any = field(default_factory=list)
    input_refs: list = field(default_factory=list)
    tool_definitions: Optional[ToolDefinitionSet] = None


@dataclass
class Sdk:
    name: str = "korvel-python"
    version: str = "0.1.0"
    python_version: str = "3.11.7"
    os: str = "linux"
    arch: str = "x86_64"
    adapters: Any = field(default_factory=list)
    interceptors: Any = field(default_factory=list)
    otel_semconv_version: str = "1.37.0"
    shell: str = ""


@dataclass
class Resource:
    service_name: str = "svc"
    release: str = "1.0"
    environment: str = "test"


@dataclass
class Header:
    sdk: Sdk = field(default_factory=Sdk)
    event_id: str = "evt-1"
    api_key: str = "key"
    sent_at_ns: int = 1_700_000_001_000_000_000
    resource: Optional[Resource] = None


@dataclass
class Envelope:
    spans: Any = field(default_factory=list)
    state_snapshots: Any = field(default_factory=list)
    header: Header = field(default_factory=Header)
