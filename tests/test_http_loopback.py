"""Real exchanges on 127.0.0.1 recorded by a relay between client and server and fed to the
parsers: http.server with http.client, an h2 client and server on sockets, and a grpcio call."""
import http.client
import http.server
import json
import os
import shutil
import socket
import subprocess
import struct
import threading

import h2.config
import h2.connection
import h2.events
import pytest

from korvel_sdk._korvel_native.protocol import Http1Parser, Http2Parser, parse_grpc_frames
from recording_relay import RecordingRelay


class EchoHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    break
                body += self.rfile.read(size)
                self.rfile.readline()
        else:
            body = self.rfile.read(int(self.headers["Content-Length"]))
        reply = json.dumps({"path": self.path, "got": len(body)}).encode()
        if self.path.startswith("/stream"):
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(3):
                event = b"data: %d\n\n" % i
                self.wfile.write(b"%x\r\n%s\r\n" % (len(event), event))
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.send_response(201)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

    def do_GET(self):
        self.send_response(204)
        self.end_headers()


def test_http_server_and_client_through_relay():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), EchoHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    relay = RecordingRelay(server.server_address[1])
    try:
        conn = http.client.HTTPConnection("127.0.0.1", relay.port, timeout=10)
        big = json.dumps({"messages": [{"role": "user", "content": "y" * 100000}]}).encode()
        sent = [("POST", "/v1/chat/completions", big, False),
                ("GET", "/v1/models", None, False),
                ("POST", "/stream?x=1", b'{"stream":true}', True),
                ("POST", "/v1/embeddings", b'{"input":"hi"}', False)]
        statuses = []
        for method, path, body, chunked in sent:
            headers = {"Content-Type": "application/json"}
            if chunked:
                conn.request(method, path, body=iter([body[:5], body[5:]]), headers=headers, encode_chunked=True)
            else:
                conn.request(method, path, body=body, headers=headers)
            resp = conn.getresponse()
            statuses.append((resp.status, resp.read()))
        conn.close()
        relay.wait()
    finally:
        relay.close()
        server.shutdown()
        server.server_close()

    requests = Http1Parser(True)
    responses = Http1Parser(False)
    got_requests = [m for chunk in relay.direction(0, True) for m in requests.feed(chunk)]
    got_responses = [m for chunk in relay.direction(0, False) for m in responses.feed(chunk)]
    assert [(m.method, m.path, m.body) for m in got_requests] == [(s[0], s[1], s[2] or b"") for s in sent]
    assert [(m.status, m.body) for m in got_responses] == statuses
    assert ("Transfer-Encoding", "chunked") in got_requests[2].headers
    assert got_responses[2].body == b"data: 0\n\ndata: 1\n\ndata: 2\n\n"
    assert requests.disabled_reason() is None and responses.disabled_reason() is None
    assert responses.flush_truncated() is None


class PageHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    PAGES = {"/a": b"first page " * 40, "/b": b'{"second": true}', "/c": b"third"}

    def log_message(self, *args):
        pass

    def _head(self):
        body = self.PAGES.get(self.path, b"missing")
        self.send_response(200 if self.path in self.PAGES else 404)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        return body

    def do_HEAD(self):
        self._head()

    def do_GET(self):
        self.wfile.write(self._head())


class ConnectProxy(http.server.BaseHTTPRequestHandler):
    """Answers CONNECT with 200 and then pumps bytes both ways, as forward proxies do."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_CONNECT(self):
        host, port = self.path.rsplit(":", 1)
        upstream = socket.create_connection((host, int(port)))
        self.send_response(200, "Connection established")
        self.end_headers()
        self.wfile.flush()

        def pump(src, dst):
            try:
                while True:
                    data = src.recv(65536)
                    if not data:
                        break
                    dst.sendall(data)
            except OSError:
                pass
            finally:
                try:
                    dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass

        back = threading.Thread(target=pump, args=(upstream, self.connection), daemon=True)
        back.start()
        pump(self.connection, upstream)
        back.join(10)
        self.close_connection = True


def serve(handler):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def host_loop(records, step=None):
    """Feeds a recorded connection as a host does: requests to one parser, whose methods tell
    the response parser what each response answers. `step` cuts every read smaller."""
    requests, responses = Http1Parser(True), Http1Parser(False)
    got_requests, got_responses, kept = [], [], []
    for from_client, data in records:
        pieces = [data] if step is None else [data[i:i + step] for i in range(0, len(data), step)]
        for piece in pieces:
            if from_client:
                for m in requests.feed(piece):
                    got_requests.append(m)
                    kept.append(responses.expect_response(m.method))
            else:
                got_responses.extend(responses.feed(piece))
    return responses, got_requests, got_responses, kept


def run_curl(*args):
    curl = shutil.which("curl")
    if curl is None:
        pytest.fail("curl is needed (scripts/install_deps.sh installs it)")
    # curl is an outside peer: a sanitizer runtime preloaded for our extension (make sanitize)
    # is not meant for it, and curl hangs under it.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    done = subprocess.run([curl, "-s", "-S", "--max-time", "60", *args], capture_output=True, timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.mark.parametrize("step", [None, 1460, 1])
def test_curl_head_then_two_gets_on_one_connection(step):
    server = serve(PageHandler)
    relay = RecordingRelay(server.server_address[1])
    try:
        base = f"http://127.0.0.1:{relay.port}"
        out = run_curl("-I", f"{base}/a", "--next", f"{base}/b", "--next", f"{base}/c")
        relay.wait()
    finally:
        relay.close()
        server.shutdown()
        server.server_close()
    assert len(relay.connections) == 1  # curl kept the connection alive
    assert out.endswith(PageHandler.PAGES["/b"] + PageHandler.PAGES["/c"])
    records = relay.records(0)
    responses, got_requests, got_responses, kept = host_loop(records, step)
    assert [(m.method, m.path) for m in got_requests] == [("HEAD", "/a"), ("GET", "/b"), ("GET", "/c")]
    assert kept == [True, True, True]
    assert [(m.status, m.body) for m in got_responses] == [
        (200, b""), (200, PageHandler.PAGES["/b"]), (200, PageHandler.PAGES["/c"])]
    assert ("Content-Length", str(len(PageHandler.PAGES["/a"]))) in got_responses[0].headers
    assert responses.disabled_reason() is None and responses.flush_truncated() is None
    # Told nothing, the HEAD response's announced length swallows the next response.
    untold = Http1Parser(False)
    lost = [m for from_client, data in records if not from_client for m in untold.feed(data)]
    assert lost == [] and untold.flush_truncated().body.startswith(b"HTTP/1.1 200")


@pytest.mark.parametrize("step", [None, 1460, 1])
def test_curl_through_a_connect_proxy_stops_at_the_tunnel(step):
    target = serve(PageHandler)
    proxy = serve(ConnectProxy)
    relay = RecordingRelay(proxy.server_address[1])
    try:
        out = run_curl("-p", "-x", f"http://127.0.0.1:{relay.port}",
                       f"http://127.0.0.1:{target.server_address[1]}/b")
        relay.wait()
    finally:
        relay.close()
        for s in (proxy, target):
            s.shutdown()
            s.server_close()
    assert out == PageHandler.PAGES["/b"]
    responses, got_requests, got_responses, kept = host_loop(relay.records(0), step)
    # Both sides stop quietly where the tunnel begins.
    assert [m.method for m in got_requests] == ["CONNECT"] and kept == [True]
    assert [(m.status, m.body) for m in got_responses] == [(200, b"")]
    assert responses.disabled_reason() is None and responses.flush_truncated() is None
    # The tunnel carried a whole HTTP exchange that neither side read as its own.
    up = b"".join(relay.direction(0, True))
    assert up[got_requests[0].header_len:].startswith(b"GET /b HTTP/1.1")
    assert b"HTTP/1.1 200" in b"".join(relay.direction(0, False))[got_responses[0].header_len:]


def h2_server(listener, stop):
    sock, _ = listener.accept()
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    bodies = {}
    while not stop.is_set():
        data = sock.recv(65536)
        if not data:
            break
        for ev in conn.receive_data(data):
            if isinstance(ev, h2.events.RequestReceived):
                bodies[ev.stream_id] = (dict(ev.headers), b"")
            elif isinstance(ev, h2.events.DataReceived):
                h, b = bodies[ev.stream_id]
                bodies[ev.stream_id] = (h, b + ev.data)
                conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            elif isinstance(ev, h2.events.StreamEnded):
                headers, body = bodies.pop(ev.stream_id)
                reply = b"%s:%d" % (headers[b":path"], len(body))
                conn.send_headers(ev.stream_id, [(":status", "200"), ("content-type", "text/plain"),
                                                 ("x-echo", headers[b":path"].decode())])
                conn.send_data(ev.stream_id, reply)
                conn.send_headers(ev.stream_id, [("grpc-status", "0"), ("grpc-message", "done")], end_stream=True)
        out = conn.data_to_send()
        if out:
            sock.sendall(out)
    sock.close()


def test_h2_client_and_server_on_sockets_through_relay():
    listener = socket.create_server(("127.0.0.1", 0))
    stop = threading.Event()
    server = threading.Thread(target=h2_server, args=(listener, stop), daemon=True)
    server.start()
    relay = RecordingRelay(listener.getsockname()[1])
    sock = socket.create_connection(("127.0.0.1", relay.port), timeout=10)
    client = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    client.initiate_connection()
    sent = {}
    for i in range(12):
        sid = client.get_next_available_stream_id()
        body = b'{"i":%d,"pad":"%s"}' % (i, b"p" * (i * 900))
        client.send_headers(sid, [(":method", "POST"), (":scheme", "http"), (":authority", "local"),
                                  (":path", f"/call/{i}"), ("content-type", "application/json")])
        client.send_data(sid, body, end_stream=True)
        sent[sid] = (f"/call/{i}", body)
    sock.sendall(client.data_to_send())
    received = {}
    done = set()
    while len(done) < len(sent):
        data = sock.recv(65536)
        assert data
        for ev in client.receive_data(data):
            if isinstance(ev, h2.events.DataReceived):
                received[ev.stream_id] = received.get(ev.stream_id, b"") + ev.data
                client.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            elif isinstance(ev, h2.events.StreamEnded):
                done.add(ev.stream_id)
        out = client.data_to_send()
        if out:
            sock.sendall(out)
    sock.close()
    stop.set()
    relay.wait()
    relay.close()
    listener.close()

    parser = Http2Parser()
    ended, txs = [], []
    for from_client, data in relay.records(0):
        e, t = parser.feed(from_client, data)
        ended += e
        txs += t
    assert sorted(ended) == sorted(sent)
    assert sorted(t.stream_id for t in txs) == sorted(sent)
    for t in txs:
        path, body = sent[t.stream_id]
        assert (t.method, t.path, t.status, t.request_body) == ("POST", path, 200, body)
        assert t.response_body == received[t.stream_id]
        assert (t.content_type, t.grpc_status, t.grpc_message, t.truncated) == ("text/plain", 0, "done", False)


def test_grpcio_call_through_relay():
    grpc = pytest.importorskip("grpc")
    from concurrent import futures

    def unary(request, context):
        if request == b"missing":
            context.abort(grpc.StatusCode.NOT_FOUND, "no such thing")
        return request[::-1] * 3

    def server_stream(request, context):
        for i in range(4):
            yield b"%d:%s" % (i, request)

    handler = grpc.method_handlers_generic_handler("korvel.test.Echo", {
        "Unary": grpc.unary_unary_rpc_method_handler(unary),
        "Stream": grpc.unary_stream_rpc_method_handler(server_stream),
    })
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=2), options=[("grpc.so_reuseport", 0)])
    server.add_generic_rpc_handlers((handler,))
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    relay = RecordingRelay(port)
    try:
        channel = grpc.insecure_channel(f"127.0.0.1:{relay.port}", options=[("grpc.enable_http_proxy", 0)])
        unary_call = channel.unary_unary("/korvel.test.Echo/Unary")
        stream_call = channel.unary_stream("/korvel.test.Echo/Stream")
        payload = b"hello grpc " * 50
        assert unary_call(payload, timeout=10) == payload[::-1] * 3
        assert list(stream_call(b"s", timeout=10)) == [b"%d:s" % i for i in range(4)]
        with pytest.raises(grpc.RpcError) as failed:
            unary_call(b"missing", timeout=10)
        assert failed.value.code() == grpc.StatusCode.NOT_FOUND
        channel.close()
    finally:
        server.stop(None)
        relay.wait()
        relay.close()

    txs = []
    for index in range(len(relay.connections)):
        parser = Http2Parser()  # one per connection: each has its own header tables
        for from_client, data in relay.records(index):
            txs += parser.feed(from_client, data)[1]
    calls = [t for t in txs if t.path.startswith("/korvel.test.Echo/")]
    assert [(t.path, t.grpc_status) for t in calls] == [
        ("/korvel.test.Echo/Unary", 0), ("/korvel.test.Echo/Stream", 0), ("/korvel.test.Echo/Unary", 5)]
    first, stream, missing = calls
    assert (first.method, first.status, first.content_type) == ("POST", 200, "application/grpc")
    req = parse_grpc_frames(first.request_body)
    resp = parse_grpc_frames(first.response_body)
    assert [m.length for m in req.messages] == [len(payload)] and not req.truncated
    assert [m.length for m in resp.messages] == [len(payload) * 3] and not resp.truncated
    assert first.request_body[5:] == payload
    assert [m.length for m in parse_grpc_frames(stream.response_body).messages] == [len(b"0:s")] * 4
    assert missing.grpc_message == "no such thing"
    assert struct.unpack(">I", first.response_body[1:5])[0] == len(payload) * 3


def deadline_racing_server(listener, answered):
    """A gRPC server on the h2 library whose own deadline expires just as the client's does:
    it answers a call with trailers carrying DEADLINE_EXCEEDED only once the client's
    RST_STREAM has reached its socket, before it reads that frame, so the two cross on the
    wire as they do in real runs where the server is the slower of the two."""
    sock, _ = listener.accept()
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    held = b""
    preface = 24
    while True:
        data = sock.recv(65536)
        if not data:
            break
        held += data
        if preface:
            cut = min(preface, len(held))
            conn.receive_data(held[:cut])
            held, preface = held[cut:], preface - cut
        while len(held) >= 9 and len(held) >= 9 + int.from_bytes(held[:3], "big"):
            size = 9 + int.from_bytes(held[:3], "big")
            raw, held = held[:size], held[size:]
            if raw[3] == 3:  # RST_STREAM: the server's deadline fires before it reads this
                sid = int.from_bytes(raw[5:9], "big") & 0x7FFFFFFF
                conn.send_headers(sid, [(":status", "200"), ("content-type", "application/grpc")])
                conn.send_headers(sid, [("grpc-status", "4"), ("grpc-message", "Deadline Exceeded")],
                                  end_stream=True)
                sock.sendall(conn.data_to_send())
                answered.set()
            conn.receive_data(raw)
            out = conn.data_to_send()
            if out:
                sock.sendall(out)
    sock.close()


def test_grpcio_deadline_exceeded_trailers_after_the_reset_keep_the_call():
    grpc = pytest.importorskip("grpc")
    listener = socket.create_server(("127.0.0.1", 0))
    answered = threading.Event()
    server = threading.Thread(target=deadline_racing_server, args=(listener, answered), daemon=True)
    server.start()
    relay = RecordingRelay(listener.getsockname()[1])
    channel = grpc.insecure_channel(f"127.0.0.1:{relay.port}")
    call = channel.unary_unary("/korvel.test.Echo/Slow")
    with pytest.raises(grpc.RpcError) as failed:
        call(b"hello", timeout=1.0)
    # The client's reset may still be on its way when the call has failed: the channel stays
    # open until the server has answered it.
    assert answered.wait(60)
    channel.close()
    relay.wait()
    relay.close()
    listener.close()
    server.join(10)
    assert failed.value.code() == grpc.StatusCode.DEADLINE_EXCEEDED
    records = relay.records(0)
    client_bytes = b"".join(d for c, d in records if c)
    server_bytes = b"".join(d for c, d in records if not c)
    orders = {
        "as captured": records,
        "in TCP-sized pieces": [(c, d[i:i + 1460]) for c, d in records for i in range(0, len(d), 1460)],
        "byte by byte": [(c, d[i:i + 1]) for c, d in records for i in range(len(d))],
        "client side first": [(True, client_bytes), (False, server_bytes)],
    }
    for name, feeds in orders.items():
        parser = Http2Parser()
        ended, txs = [], []
        for from_client, data in feeds:
            e, t = parser.feed(from_client, data)
            ended += e
            txs += t
        assert ended == [1], name
        assert [(t.stream_id, t.method, t.path, t.status, t.grpc_status, t.grpc_message, t.content_type)
                for t in txs] == [(1, "POST", "/korvel.test.Echo/Slow", 200, 4, "Deadline Exceeded",
                                   "application/grpc")], name
        assert txs[0].request_body == b"\x00\x00\x00\x00\x05hello" and not txs[0].truncated, name
