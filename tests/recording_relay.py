"""A TCP relay on 127.0.0.1 that forwards connections to a local server and records, per
connection, the bytes of each direction in the order they passed through it."""
from __future__ import annotations

import socket
import threading


class RecordingRelay:
    def __init__(self, target_port: int):
        self.target_port = target_port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.connections: list[list[tuple[bool, bytes]]] = []  # per connection: (from_client, bytes)
        self.threads: list[threading.Thread] = []
        self.closed = False
        accept = threading.Thread(target=self._accept, daemon=True)
        accept.start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.target_port))
            for s in (client, server):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self.lock:
                record: list[tuple[bool, bytes]] = []
                self.connections.append(record)
            for src, dst, from_client in ((client, server, True), (server, client, False)):
                t = threading.Thread(target=self._pump, args=(src, dst, from_client, record), daemon=True)
                t.start()
                self.threads.append(t)

    def _pump(self, src, dst, from_client, record):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                with self.lock:
                    record.append((from_client, data))
                dst.sendall(data)
        except OSError:
            pass
        finally:
            try:
                dst.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    def close(self):
        self.listener.close()

    def wait(self, timeout: float = 10.0):
        """Waits until every connection seen so far has finished in both directions."""
        for t in list(self.threads):
            t.join(timeout)

    def direction(self, index: int, from_client: bool) -> list[bytes]:
        with self.lock:
            return [d for c, d in self.connections[index] if c == from_client]

    def records(self, index: int) -> list[tuple[bool, bytes]]:
        with self.lock:
            return list(self.connections[index])
