"""claude stream-json lines: the seven event kinds from realistic lines, and lines that give nothing."""
import inspect
import json

import pytest

from korvel_sdk._korvel_native.protocol import ClaudeStreamEvent, parse_claude_stream_line

FIELDS = ["kind", "session_id", "model", "message_id", "stop_reason", "tool_result_id",
          "parent_tool_use_id", "subtype", "task_id", "task_status", "task_tool_use_id",
          "content_json", "tool_uses", "input_tokens", "output_tokens", "cache_read_tokens",
          "cache_creation_tokens", "num_turns", "total_cost_usd", "duration_ms", "duration_api_ms",
          "is_error"]
SID = "2f7c0d3e-9b1a-4c6e-8f2d-5a4b3c2d1e0f"


def event(line, outbound=False):
    data = (json.dumps(line) if not isinstance(line, bytes) else line)
    if isinstance(data, str):
        data = data.encode()
    e = parse_claude_stream_line(data + b"\n", outbound)
    if e is None:
        return None
    got = {name: getattr(e, name) for name in FIELDS}
    # Only what the kind sets: absent fields are None, empty lists and a false is_error.
    return {k: v for k, v in got.items() if v not in (None, [], False)}


def compact(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


ASSISTANT_CONTENT = [
    {"type": "text", "text": "Let me look at the files."},
    {"type": "tool_use", "id": "toolu_01A", "name": "Bash", "input": {"description": "List", "command": "ls -la"}},
    {"type": "tool_use", "id": "toolu_01B", "name": "Read"},
    {"type": "tool_use", "id": "toolu_01C", "input": {}},
    {"type": "tool_use", "name": "Read", "id": 5},
    {"type": "tool_use", "id": "toolu_01D", "name": "TodoWrite", "input": {}},
]


@pytest.mark.parametrize("line, outbound, expected", [
    ({"type": "system", "subtype": "init", "session_id": SID, "model": "claude-sonnet-4-5-20250929",
      "cwd": "/work", "tools": ["Bash", "Read"], "permissionMode": "default"}, False,
     {"kind": "session_init", "session_id": SID, "model": "claude-sonnet-4-5-20250929"}),
    ({"type": "user", "message": {"role": "user", "content": "Fix the failing test"}, "session_id": SID,
      "parent_tool_use_id": None}, True,
     {"kind": "user_prompt", "session_id": SID, "content_json": b'{"content":"Fix the failing test","role":"user"}'}),
    ({"type": "assistant", "session_id": SID, "parent_tool_use_id": "toolu_00P",
      "message": {"id": "msg_01XY", "type": "message", "role": "assistant", "model": "claude-sonnet-4-5-20250929",
                  "content": ASSISTANT_CONTENT, "stop_reason": "tool_use", "stop_sequence": None,
                  "usage": {"input_tokens": 12, "cache_creation_input_tokens": 3402, "cache_read_input_tokens": 11021,
                            "output_tokens": 210, "service_tier": "standard"}}}, False,
     {"kind": "assistant_turn", "session_id": SID, "parent_tool_use_id": "toolu_00P", "model": "claude-sonnet-4-5-20250929",
      "message_id": "msg_01XY", "stop_reason": "tool_use", "content_json": compact(ASSISTANT_CONTENT),
      "tool_uses": [("toolu_01A", "Bash", list(b'{"command":"ls -la","description":"List"}')),
                    ("toolu_01B", "Read", []), ("toolu_01D", "TodoWrite", list(b"{}"))],
      "input_tokens": 12, "output_tokens": 210, "cache_read_tokens": 11021, "cache_creation_tokens": 3402}),
    ({"type": "assistant", "message": {"session_id": "inner", "content": "plain", "usage": {"input_tokens": 10, "output_tokens": 5}}}, False,
     {"kind": "assistant_turn", "session_id": "inner", "content_json": b'"plain"', "input_tokens": 10, "output_tokens": 5}),
    ({"type": "assistant", "message": None, "session_id": SID}, False, {"kind": "assistant_turn", "session_id": SID}),
    ({"type": "assistant", "message": {"usage": {"input_tokens": 1.5, "output_tokens": 2**63, "cache_read_input_tokens": -1}}}, False,
     {"kind": "assistant_turn", "cache_read_tokens": -1}),
    ({"type": "user", "session_id": SID, "parent_tool_use_id": "toolu_00P",
      "message": {"role": "user", "content": [{"type": "text", "text": "output:"},
                                              {"type": "tool_result", "tool_use_id": "t1", "content": "x", "is_error": True},
                                              {"type": "tool_result", "tool_use_id": "t2"}]}}, False,
     {"kind": "tool_result", "session_id": SID, "parent_tool_use_id": "toolu_00P", "tool_result_id": "t1", "is_error": True,
      "content_json": b'{"content":[{"text":"output:","type":"text"},{"content":"x","is_error":true,"tool_use_id":"t1",'
                      b'"type":"tool_result"},{"tool_use_id":"t2","type":"tool_result"}],"role":"user"}'}),
    ({"type": "user", "message": {"content": [{"type": "tool_result", "tool_use_id": "t9", "is_error": "yes"}]}}, False,
     {"kind": "tool_result", "tool_result_id": "t9", "content_json": b'{"content":[{"is_error":"yes","tool_use_id":"t9","type":"tool_result"}]}'}),
    ({"type": "stream_event", "uuid": "u", "session_id": SID, "parent_tool_use_id": None,
      "event": {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "He"}}}, False,
     {"kind": "stream_delta", "session_id": SID}),
    ({"type": "system", "subtype": "task_notification", "session_id": SID, "task_id": "bg_1", "status": "completed",
      "tool_use_id": "toolu_07", "summary": "done"}, False,
     {"kind": "task_lifecycle", "session_id": SID, "subtype": "task_notification", "task_id": "bg_1",
      "task_status": "completed", "task_tool_use_id": "toolu_07"}),
    ({"type": "system", "subtype": "task_started", "task_id": 12}, False, {"kind": "task_lifecycle", "subtype": "task_started"}),
    ({"type": "result", "subtype": "success", "is_error": False, "duration_ms": 48213, "duration_api_ms": 40011,
      "num_turns": 7, "result": "Done.", "session_id": SID, "total_cost_usd": 0.1873, "usage": {}}, False,
     {"kind": "session_result", "session_id": SID, "subtype": "success", "duration_ms": 48213, "duration_api_ms": 40011,
      "num_turns": 7, "total_cost_usd": 0.1873}),
    ({"type": "result", "subtype": "error_max_turns", "is_error": True, "total_cost_usd": 1, "num_turns": 2.5}, False,
     {"kind": "session_result", "subtype": "error_max_turns", "is_error": True, "total_cost_usd": 1.0}),
], ids=lambda v: v.get("kind", "") if isinstance(v, dict) and "kind" in v else None)
def test_event_kinds(line, outbound, expected):
    assert event(line, outbound) == expected


def test_numbers_keep_their_types():
    e = parse_claude_stream_line(b'{"type":"result","total_cost_usd":1,"num_turns":3,"duration_ms":9223372036854775807}', False)
    assert type(e.total_cost_usd) is float and e.total_cost_usd == 1.0
    assert e.num_turns == 3 and e.duration_ms == 2**63 - 1
    assert e.is_error is False


@pytest.mark.parametrize("line, outbound", [
    ({"type": "assistant", "message": {"content": []}}, True),
    ({"type": "result", "subtype": "success"}, True),
    ({"type": "assistant", "session_id": SID}, False),
    ({"type": "user", "message": {"content": "plain prompt"}}, False),
    ({"type": "user", "message": {"content": [{"type": "text", "text": "x"}]}}, False),
    ({"type": "user", "message": {"content": [{"type": "tool_result", "tool_use_id": 7}, {"type": "tool_result", "tool_use_id": "t"}]}}, False),
    ({"type": "user"}, False),
    ({"type": "system", "subtype": "compact_boundary"}, False),
    ({"type": "system", "subtype": "task_done"}, False),
    ({"type": "system"}, False),
    ({"type": "Assistant", "message": {}}, False),
    ({"type": "control_request", "request": {}}, False),
    ({"type": 3}, False),
    ({"message": {}}, False),
    ([{"type": "result"}], False),
    (b"not json", False),
    (b'{"type":"result"} trailing', False),
    (b'{"type":"result","num_turns":NaN}', False),
    (b"", False),
])
def test_lines_that_give_nothing(line, outbound):
    assert event(line, outbound) is None


def test_outbound_user_is_always_a_prompt():
    line = {"type": "user", "message": {"content": [{"type": "tool_result", "tool_use_id": "t1", "is_error": True}]}}
    assert event(line, False)["kind"] == "tool_result"
    assert event(line, True) == {"kind": "user_prompt", "content_json": compact(line["message"])}


def test_python_surface():
    assert ClaudeStreamEvent.__doc__ == "One parsed claude stream-json event (flat; kind discriminates)."
    assert parse_claude_stream_line.__doc__ == "Parse one stream-json line. Returns None for unknown/non-semantic lines."
    assert str(inspect.signature(parse_claude_stream_line)) == "(data, outbound)"
    getset = type(ClaudeStreamEvent.kind)
    assert [n for n, v in vars(ClaudeStreamEvent).items() if isinstance(v, getset)] == FIELDS
    e = parse_claude_stream_line(data=b'{"type":"assistant","message":{"content":[{"type":"tool_use","id":"a","name":"b","input":{}}]}}',
                                 outbound=False)
    assert e.tool_uses == [("a", "b", [123, 125])] and e.tool_uses is not e.tool_uses
    with pytest.raises(AttributeError):
        e.kind = "x"
    with pytest.raises(TypeError):
        ClaudeStreamEvent()
    for args, name in [(([123], False), "data"), (("{}", False), "data"), ((b"{}", 0), "outbound")]:
        with pytest.raises(TypeError, match=name):
            parse_claude_stream_line(*args)
