"""Processes forked while other threads are inside the module: prefork servers and
`multiprocessing` with the fork start method do this all the time. The child has only the
thread that forked; whatever the parent's other threads held or counted at that moment must
not hang or break the child. Each scenario runs in a fresh interpreter; every forked child is
waited for with a bound and killed when it does not finish."""
import os
import signal
import subprocess
import sys
import textwrap

import pytest

# g++ 12's AddressSanitizer runtime does not hold its allocator's locks across fork(), so under
# make sanitize a child forked while the parent's other threads allocate can hang inside the
# sanitizer itself, whatever this module does: every scenario here forks beside such threads.
pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="the sanitizer's allocator is not fork-safe")

PRELUDE = textwrap.dedent("""
    import gzip
    import itertools
    import os
    import signal
    import sys
    import threading
    import time
    import traceback
    import warnings

    from host_model import Envelope, Event, Span
    from korvel_sdk._korvel_native import Limits, codec
    from korvel_sdk._korvel_native.protocol import Http1Parser, Http2Parser, parse_llm_semantics

    # Forking a process with threads is what is tested here.
    warnings.simplefilter("ignore", DeprecationWarning)

    CATEGORIES = ["email", "phone_number", "credit_card", "us_ssn", "ip_address", "us_bank_routing", "iban",
                  "secret"]
    # Masked exports cycling through these sets build a PII engine for each set (under the engine
    # cache's lock) until all are cached.
    FRESH_SETS = [list(c) for r in range(1, len(CATEGORIES)) for c in itertools.combinations(CATEGORIES, r)]
    MAIL = b"write to someone@example.com today"
    big = Envelope(spans=[Span(input_data=os.urandom(3_000_000), output_data=b"y" * 3_000_000)])
    mailed = Envelope(spans=[Span(name=f"s{i}", input_data=MAIL * 50, events=[Event("e", attributes=[("t", MAIL.decode())])])
                             for i in range(40)])


    def fork_child(work):
        \"\"\"Forks; the child runs `work`, then exits normally (finalization and exit functions
        included), or with status 1 and the traceback when `work` fails.\"\"\"
        pid = os.fork()
        if pid == 0:
            try:
                work()
            except BaseException:
                traceback.print_exc()
                sys.stderr.flush()
                os._exit(1)
            sys.exit(0)
        return pid


    def reap(pid, seconds=30):
        \"\"\"The child's exit code, or "hung" (the child is killed) when it has not ended in time.\"\"\"
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.01)
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        return "hung"


    def masked_export_hides_the_mail():
        out = codec.encode_envelope_py(mailed, pii_mode="mask")
        assert b"someone@example.com" not in out and b"[EMAIL]" in out


    def forever(call):
        def run():
            while True:
                call()
        return run


    def start(*loops):
        \"\"\"Starts each loop on a daemon thread, returning once every one has gone round once.\"\"\"
        went_round = threading.Semaphore(0)
        for loop in loops:
            def run(loop=loop):
                loop()
                went_round.release()
                forever(loop)()
            threading.Thread(target=run, daemon=True).start()
        for _ in loops:
            went_round.acquire()


    def report(codes):
        print("ok" if all(c == 0 for c in codes) else f"child exit codes {codes}", flush=True)
""")

SCENARIOS = {
    # The child inherits the count of calls running with the interpreter lock released, and the
    # exit waits for it to reach zero.
    "fork during a released encode": """
        start(lambda: codec.encode_envelope_py(big))
        codes = []
        for _ in range(5):
            codes.append(reap(fork_child(lambda: codec.encode_envelope_py(mailed))))
        report(codes)
    """,
    # The child inherits the PII engine cache's lock, held by a thread that builds an engine.
    "fork during a PII engine build": """
        fresh = itertools.cycle(FRESH_SETS)
        start(lambda: codec.encode_envelope_py(mailed, pii_mode="mask", pii_disabled=next(fresh)))
        codes = []
        for _ in range(5):
            codes.append(reap(fork_child(masked_export_hides_the_mail)))
        report(codes)
    """,
    # Four threads export (each export kind, masked with fresh category sets, spread over helper
    # threads) while the main thread forks; every child uses every kind of entry point and
    # must get what the parent got before any thread started.
    "fork while four threads export": """
        os.environ["KORVEL_GZIP_THREADS"] = "3"
        os.environ["KORVEL_THREAD_BYTES"] = "4096"
        limits = Limits(max_otlp_request_bytes=64 * 1024)
        request = b"POST /v1/chat/completions HTTP/1.1\\r\\nHost: api.openai.com\\r\\nContent-Length: 2\\r\\n\\r\\n{}"
        preface = b"PRI * HTTP/2.0\\r\\n\\r\\nSM\\r\\n\\r\\n"
        settings = b"\\x00\\x00\\x00\\x04\\x00\\x00\\x00\\x00\\x00"
        response = (b'{"id":"c1","object":"chat.completion","model":"gpt-4o","choices":[{"index":0,'
                    b'"message":{"role":"assistant","content":"hi"},"finish_reason":"stop"}]}')


        def every_entry_point():
            envelope = codec.encode_envelope_py(mailed, pii_mode="mask")
            messages = Http1Parser(True).feed(request)
            _, transactions = Http2Parser().feed(True, preface + settings)
            llm = parse_llm_semantics("api.openai.com", "/v1/chat/completions", b"{}", gzip.compress(response))
            return (envelope, codec.decode_envelope_py(envelope),
                    codec.encode_otlp_traces(mailed, pii_mode="mask"),
                    codec.encode_otlp_requests(mailed, pii_mode="mask", limits=limits),
                    codec.decode_otlp_traces(codec.encode_otlp_requests(mailed, limits=limits)[0][0], limits=limits),
                    [(m.method, m.path, m.body) for m in messages], transactions,
                    (llm.provider, llm.response_model, llm.output_messages))


        expected = every_entry_point()

        def child():
            assert every_entry_point() == expected


        fresh = itertools.cycle(FRESH_SETS)
        start(lambda: codec.encode_envelope_py(big),
              lambda: codec.encode_otlp_traces(mailed, pii_mode="mask", pii_disabled=next(fresh)),
              lambda: codec.encode_otlp_requests(mailed, pii_mode="mask", limits=limits),
              lambda: codec.encode_envelope_py(mailed, pii_mode="mask", pii_disabled=next(fresh)))
        codes = []
        for _ in range(6):
            codes.append(reap(fork_child(child)))
            time.sleep(0.01)
        report(codes)
    """,
    # A pool whose workers are forked (one per task, by the pool's own thread) while the parent
    # exports on other threads; parent and workers export the same envelopes.
    "multiprocessing pool with fork": """
        import multiprocessing


        def job(i):
            envelope = Envelope(spans=[Span(name=f"job{i}", input_data=MAIL * i)])
            return (codec.encode_envelope_py(envelope, pii_mode="mask"),
                    codec.encode_otlp_requests(envelope, pii_mode="mask"))


        fresh = itertools.cycle(FRESH_SETS)
        start(lambda: codec.encode_envelope_py(big),
              lambda: codec.encode_envelope_py(mailed, pii_mode="mask", pii_disabled=next(fresh)))
        with multiprocessing.get_context("fork").Pool(3, maxtasksperchild=1) as pool:
            got = pool.map_async(job, range(12)).get(timeout=120)
            pool.close()
            pool.join()
        assert got == [job(i) for i in range(12)]
        assert all(b"someone@example.com" not in env for env, _ in got[1:])
        print("ok", flush=True)
    """,
}


@pytest.mark.parametrize("scenario", SCENARIOS.values(), ids=SCENARIOS.keys())
def test_forked_children_work_and_exit(scenario, child_env):
    # A session of its own, so that on a hang the program and every child it forked go at once.
    run = subprocess.Popen([sys.executable, "-c", PRELUDE + textwrap.dedent(scenario)], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, env=child_env, start_new_session=True)
    try:
        out, err = run.communicate(timeout=400)
    except subprocess.TimeoutExpired:
        os.killpg(run.pid, signal.SIGKILL)
        run.communicate()
        pytest.fail("the forking program itself hung")
    assert (run.returncode, out) == (0, "ok\n"), err
