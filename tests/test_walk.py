"""The walk in examples/ runs end to end on the shipped captures and shows each stage working."""
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent


def test_walk_runs_and_shows_masking_splitting_and_decoding(child_env):
    run = subprocess.run([sys.executable, str(ROOT / "examples" / "walk.py")], capture_output=True,
                         text=True, env=child_env, timeout=120)
    assert run.returncode == 0, run.stderr
    out = run.stdout
    assert "POST /v1/chat/completions HTTP/1.1" in out
    assert "openai chat: gpt-4o-mini -> gpt-4o-mini-2024-07-18" in out
    assert "reassembled True" in out
    assert "gcp.gemini generate_content: gemini-2.5-flash -> gemini-2.5-flash-001 (resp-1)" in out
    assert "6 frames ['messageStart', 'contentBlockStart'" in out and "stopped: None" in out
    assert '"arguments":{"city":"Paris"}' in out and "finish ['tool_use']" in out
    assert "/v1/responses (text/event-stream, " in out
    assert "-> openai chat: gpt-5-mini -> gpt-5-mini-2025-08-07 (resp_demo42)" in out
    assert "/api/chat (application/x-ndjson, " in out and "-> ollama chat: qwen3:8b -> qwen3:8b (None)" in out
    assert "finish ['completed']" in out and "finish ['stop']" in out
    assert '"id":"call_demo"' in out and "Customer 8812 owns that address." in out
    assert "grpc-status 0 (OK)" in out
    assert "code 1000" in out
    assert "tool_uses=[('toolu_01', 'Bash'" in out
    # Masking reached both exports, and the raw personal data did not.
    assert "[EMAIL]" in out and "****-****-****-1111" in out
    after_encoding = out.split("== 5.")[1]
    assert "jane.doe@example.com" not in after_encoding
    assert "4111 1111 1111 1111" not in after_encoding
    # The export was split under the small limit and every span came back through the decoder.
    assert "3 gzip bodies under 2048 bytes" in out and "dropped spans: 0" in out
    assert out.count("body ") >= 3
