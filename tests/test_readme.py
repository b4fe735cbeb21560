"""The README's Python examples run as written and give what their comments say, on inputs made
by real peers in place of the reader's own captures."""
import gzip
import json
import pathlib
import re

import h2.config
import h2.connection
import h11
from wsproto.connection import Connection, ConnectionType
from wsproto.events import TextMessage

import host_model as hm

ROOT = pathlib.Path(__file__).resolve().parent.parent


def readme_inputs() -> dict:
    client = h11.Connection(h11.CLIENT)
    request_body = json.dumps({"model": "gpt-4o", "messages": [{"role": "user", "content": "hi"}]}).encode()
    captured = client.send(h11.Request(method="POST", target="/v1/chat/completions", headers=[
        ("Host", "api.openai.com"), ("Content-Type", "application/json"),
        ("Content-Length", str(len(request_body)))]))
    captured += client.send(h11.Data(data=request_body)) + client.send(h11.EndOfMessage())

    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    conn.send_headers(1, [(":method", "POST"), (":path", "/pkg.Svc/Call"), (":scheme", "https"),
                          (":authority", "api.example.com"), ("content-type", "application/grpc")])
    conn.send_data(1, b"\x00\x00\x00\x00\x02\x08\x01", end_stream=True)

    ws_data = Connection(ConnectionType.CLIENT).send(TextMessage(data="hello"))  # a masked client frame

    response = {"id": "c1", "model": "gpt-4o", "choices": [{"index": 0, "finish_reason": "stop",
                "message": {"role": "assistant", "content": "hello"}}],
                "usage": {"prompt_tokens": 3, "completion_tokens": 7}}
    span = hm.Span(name="mail jane.doe@example.com", input_data=b"call 4111 1111 1111 1111")
    return {
        "captured_bytes": captured,
        "client_bytes": conn.data_to_send(),
        "data": ws_data,
        "line": b'{"type":"system","subtype":"init","session_id":"s1","model":"claude-sonnet-4"}',
        "req_body": request_body,
        "resp_body": gzip.compress(json.dumps(response).encode()),
        "envelope": hm.Envelope(spans=[span], header=hm.Header()),
    }


def test_readme_examples_run_and_give_what_they_say():
    blocks = re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(), re.S)
    assert blocks
    names = readme_inputs()
    for i, block in enumerate(blocks):
        exec(compile(block, f"README.md python block {i}", "exec"), names)

    assert [m.method for m in names["requests"]] == ["POST"]
    assert names["requests"][0].body == names["req_body"]
    assert names["limits"].max_body_bytes == 1 << 20
    assert [f.opcode for f in names["result"].frames] == ["text"]
    assert names["event"].session_id == "s1"
    assert (names["sem"].provider, names["sem"].request_model, names["sem"].input_tokens) == ("openai", "gpt-4o", 3)
    # `data` ends as the envelope's bytes: masked on the way in.
    decoded = names["codec"].decode_envelope_py(names["data"])
    assert decoded["items"][0]["span"]["name"] == "mail [EMAIL]"
    assert len(names["bodies"]) == 1 and names["dropped"] == 0
