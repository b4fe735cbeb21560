"""PII masking: our engine (through a ctypes shim over the core) against Python's `re` running
the same fifteen rules with the same validators, shortening of card numbers and span merge.

Corpora: agent traffic JSON with sparse PII, text dense with PII, PII-free agent JSON, and
adversarial texts on which a plain backtracking search is quadratic (kept small so that the
peer finishes; ours stays linear on texts a thousand times longer).
"""
from __future__ import annotations

import ctypes
import json
import os
import pathlib
import random
import sys

from runner import Case

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = pathlib.Path(os.environ.get("KORVEL_BUILD_DIR", ROOT / "build" / "dev"))
sys.path.insert(0, str(ROOT / "tests"))

from pii_reference import re_mask  # noqa: E402  (the peer: the same rules with Python's re)


# ---- ours ----

def _load_ours():
    lib = ctypes.CDLL(str(BUILD / "libpii_shim.so"))
    fn = lib.korvel_pii_mask
    fn.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t]
    fn.restype = ctypes.c_longlong
    return fn


def _ours_for(fn, data: bytes):
    out = ctypes.create_string_buffer(4 * len(data) + 64)

    def run():
        return fn(data, len(data), out, len(out))

    def result():
        n = run()
        if n == -2:
            raise RuntimeError("engine failed")
        return None if n == -1 else out.raw[:n].decode()

    return run, result


# ---- corpora ----

WORDS = ("the agent should summarise the quarterly report and list every open action item "
         "with its owner then draft a reply that keeps the tone friendly but precise about "
         "deadlines budget numbers and next steps for the migration of the billing service").split()


def _sentence(rng: random.Random, n: int) -> str:
    return " ".join(rng.choice(WORDS) for _ in range(n)).capitalize() + "."


SAMPLES = ["alice.smith@example.com", "(415) 555-2671", "+1 212 555 0142", "4111 1111 1111 1111",
           "123-45-6789", "10.24.0.17", "2001:db8::7:1", "021000021", "GB82WEST12345698765432",
           "sk-proj4f9a8b7c6d5e4f3a2b1c", "AKIAIOSFODNN7EXAMPLE", "Bearer eyJhbGciOiJIUzI1NiJ9.abcdef"]


def agent_json(size: int, pii_every: int, seed: int = 1) -> str:
    rng = random.Random(seed)
    parts, total, since = [], 0, 0
    while total < size:
        content = " ".join(_sentence(rng, rng.randint(8, 30)) for _ in range(rng.randint(2, 8)))
        since += len(content)
        if pii_every and since >= pii_every:
            since = 0
            words = content.split(" ")
            words.insert(rng.randrange(len(words)), rng.choice(SAMPLES))
            content = " ".join(words)
        record = {
            "id": f"chatcmpl-{rng.getrandbits(64):016x}",
            "created": 1718000000 + rng.randint(0, 10**6),
            "model": "gpt-4o-2024-08-06",
            "messages": [{"role": "system", "content": "You are a helpful assistant."},
                         {"role": "user", "content": content}],
            "tool_calls": [{"id": f"call_{rng.getrandbits(48):012x}", "type": "function",
                            "function": {"name": "lookup_order",
                                         "arguments": json.dumps({"order_id": rng.randint(10**5, 10**7),
                                                                  "include_history": True})}}],
            "usage": {"prompt_tokens": rng.randint(100, 5000), "completion_tokens": rng.randint(10, 900)},
            "latency_ms": round(rng.uniform(100, 5000), 3),
        }
        line = json.dumps(record)
        parts.append(line)
        total += len(line) + 1
    return "\n".join(parts)


def dense_text(size: int, seed: int = 2) -> str:
    rng = random.Random(seed)
    parts, total = [], 0
    while total < size:
        s = f"{rng.choice(WORDS)} {rng.choice(SAMPLES)} {rng.choice(WORDS)} {rng.choice(SAMPLES)};"
        parts.append(s)
        total += len(s) + 1
    return " ".join(parts)


def numeric_table(size: int, seed: int = 4) -> str:
    """A CSV export: ids, ISO dates, amounts and counts, as tool results often carry."""
    rng = random.Random(seed)
    lines, total = ["id,date,amount,quantity,region,score"], 0
    while total < size:
        line = (f"{rng.randint(10**5, 10**8)},2024-{rng.randint(1, 12):02d}-{rng.randint(1, 28):02d},"
                f"{rng.uniform(0, 10**5):.2f},{rng.randint(0, 999)},{rng.randint(1, 50)},{rng.random():.4f}")
        lines.append(line)
        total += len(line) + 1
    return "\n".join(lines)


def iso_dates(size: int, seed: int = 5) -> str:
    rng = random.Random(seed)
    parts, total = [], 0
    while total < size:
        d = f"20{rng.randint(10, 29)}-{rng.randint(1, 12):02d}-{rng.randint(1, 28):02d}"
        parts.append(d)
        total += len(d) + 1
    return " ".join(parts)


def repeated(unit: str, size: int) -> str:
    return (unit * (size // len(unit) + 1))[:size]


def base64_body(size: int, seed: int = 6) -> str:
    """An image sent to a vision model: a JSON body around a long base64 string."""
    import base64
    raw = random.Random(seed).randbytes(size * 3 // 4)
    return json.dumps({"model": "gpt-4o", "messages": [{"role": "user", "content": [
        {"type": "image_url", "image_url": {"url": "data:image/png;base64," + base64.b64encode(raw).decode()}}]}]})


def embeddings_body(size: int, seed: int = 8) -> str:
    """An embeddings response: lists of floats as the API prints them."""
    rng = random.Random(seed)
    data, total, i = [], 0, 0
    while total < size:
        vector = [round(rng.gauss(0, 0.05), 9) for _ in range(256)]
        data.append({"object": "embedding", "index": i, "embedding": vector})
        total += sum(len(repr(v)) + 2 for v in vector)
        i += 1
    return json.dumps({"object": "list", "data": data, "model": "text-embedding-3-small"})


def cases():
    fn = _load_ours()
    mib = 1 << 20
    corpora = [
        ("agent traffic JSON, sparse PII (1 MiB)", agent_json(mib, 8 * 1024), 20.0),
        ("text dense with PII (256 KiB)", dense_text(256 * 1024), 5.0),
        ("agent traffic JSON without PII (1 MiB)", agent_json(mib, 0, seed=3), None),
        # Digit-heavy texts: small enough for the peer, whose card search costs microseconds a byte.
        ("numeric table, CSV (64 KiB)", numeric_table(64 << 10), None),
        ("ISO dates joined by spaces (64 KiB)", iso_dates(64 << 10), None),
        ("'1 1 1 ...' (64 KiB)", repeated("1 ", 64 << 10), None),
        ("'555-555-555 ...' (64 KiB)", repeated("555-555-555 ", 64 << 10), None),
        ("base64 image in a JSON body (1 MiB)", base64_body(mib), None),
        ("embeddings response, 256-float vectors (1 MiB)", embeddings_body(mib), None),
        ("trap: 8 KiB local-part run before '@'", "a" * 8192 + "@", None),
        ("trap: 4096-part dotted digit chain", "1." * 4096 + "1", None),
        ("trap: 4096-group hex chain", "ab:" * 4096 + "1", None),
        ("trap: 2048 begin lines without an end line", "-----BEGIN PRIVATE KEY-----\n" * 2048, None),
    ]
    for name, text, target in corpora:
        data = text.encode()
        run, result = _ours_for(fn, data)
        if result() != re_mask(text):
            raise AssertionError(f"masking differs from the re peer on: {name}")
        yield Case("PII masking", name, run, lambda t=text: re_mask(t), "python re", len(data), target)
