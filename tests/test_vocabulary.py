"""The declared span vocabulary exported by codec.vocabulary_tables()."""

OUTER = ["OperationName", "ToolExecutionType", "LinkReason", "SnapshotType",
         "Limitation", "ParentSource", "CaptureSource", "LimitationMeta"]


def test_table_order_and_contents(native):
    tables = native.codec.vocabulary_tables()
    assert list(tables) == OUTER
    assert list(tables["OperationName"].items()) == [
        ("chat", 1), ("text_completion", 2), ("embeddings", 3), ("execute_tool", 4),
        ("create_agent", 5), ("invoke_agent", 6), ("invoke_workflow", 7),
        ("generate_content", 8), ("retrieval", 9), ("execute_step", 10), ("handoff", 11),
        ("evaluate", 12),
    ]
    assert tables["ToolExecutionType"] == {"network": 1, "in_process": 2, "ipc": 3, "unknown": 4}
    assert list(tables["LinkReason"].values()) == [1, 2, 3, 4, 5]
    assert tables["SnapshotType"] == {"span_start": 1, "span_end": 2, "turn_start": 3}
    assert tables["LimitationMeta"] == {"vocabulary_unmapped": 9001}


def test_limitation_table_is_the_42_codes_in_order(native):
    lim = native.codec.vocabulary_tables()["Limitation"]
    assert list(lim.values()) == list(range(1, 43))
    keys = list(lim)
    assert keys[0] == "parent_unresolved" and keys[-1] == "otel_bridge_schema_unknown"
    assert lim["body_cap_exceeded"] == 21
    assert lim["otlp_attribute_truncated"] == 39
    assert lim["stream_buffer_exceeded"] == 13
    assert all(k == k.lower() and not k.startswith("limitation") for k in keys)


def test_scanned_tables(native):
    tables = native.codec.vocabulary_tables()
    assert list(tables["ParentSource"]) == [
        "contextvar", "header", "unit_active", "unit_alias", "unit_sole", "trace_root", "unresolved"]
    assert list(tables["CaptureSource"].items()) == [
        ("adapter", 1), ("ssl", 2), ("stdio", 3), ("grpc", 4), ("websocket", 5),
        ("manual", 6), ("socket", 7), ("otel_bridge", 8)]


def test_fresh_objects_each_call(native):
    a = native.codec.vocabulary_tables()
    a["Limitation"].clear()
    assert len(native.codec.vocabulary_tables()["Limitation"]) == 42
