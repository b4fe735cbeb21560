"""A process exits cleanly however many daemon threads are inside the module when the
interpreter finalizes: exporters in a host usually run in daemon threads, and the encoders run
with the interpreter lock released, which a finalizing interpreter never hands back."""
import subprocess
import sys
import textwrap

import pytest

PROGRAM = textwrap.dedent("""
    import atexit
    import sys
    import threading

    from host_model import Envelope, Span
    from korvel_sdk._korvel_native import codec
    from korvel_sdk._korvel_native.protocol import Http1Parser, Http2Parser

    atexit.register(lambda: print("atexit ran", flush=True))

    envelope = Envelope(spans=[Span(input_data=b"x" * 2_000_000)])


    class Slow:
        # Python code run for every attribute the conversion reads, so that the interpreter
        # may end the thread there, while the binding holds the lock.
        def __init__(self, inner):
            self.__dict__["inner"] = inner

        def __getattr__(self, name):
            return getattr(self.__dict__["inner"], name)


    slow = Slow(Envelope(spans=[Slow(Span(input_data=b"x")) for _ in range(200)]))
    body = b"x" * 1_000_000
    request = b"POST /v1 HTTP/1.1\\r\\nHost: h\\r\\nContent-Length: %d\\r\\n\\r\\n%s" % (len(body), body)


    def http1():
        p = Http1Parser(True)
        for i in range(0, len(request), 1460):
            p.feed(request[i:i + 1460])


    def http2():
        p = Http2Parser()
        p.feed(True, b"PRI * HTTP/2.0\\r\\n\\r\\nSM\\r\\n\\r\\n")
        frame = len(body).to_bytes(3, "big") + bytes([0, 0]) + (1).to_bytes(4, "big") + body
        p.feed(True, frame)


    calls = {
        "encode_envelope_py": lambda: codec.encode_envelope_py(envelope, pii_mode="mask"),
        "encode_otlp_traces": lambda: codec.encode_otlp_traces(envelope, pii_mode="mask"),
        "encode_otlp_requests": lambda: codec.encode_otlp_requests(envelope, pii_mode="mask"),
        "conversion running Python code": lambda: codec.encode_otlp_requests(slow),
        "parsers": lambda: (http1(), http2()),
    }
    call = calls[sys.argv[1]]
    started = threading.Semaphore(0)


    def loop():
        call()
        started.release()
        while True:
            call()


    for _ in range(4):
        threading.Thread(target=loop, daemon=True).start()
    # Exit once every thread has gone round at least once, so all are busy in the module.
    for _ in range(4):
        started.acquire()
""")

RUNS = 5


@pytest.mark.parametrize("entry", ["encode_envelope_py", "encode_otlp_traces", "encode_otlp_requests",
                                   "conversion running Python code", "parsers"])
def test_exit_while_daemon_threads_are_inside(entry, child_env):
    runs = [subprocess.Popen([sys.executable, "-c", PROGRAM, entry], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=child_env) for _ in range(RUNS)]
    for run in runs:
        out, err = run.communicate(timeout=300)
        assert (run.returncode, out) == (0, "atexit ran\n"), err
