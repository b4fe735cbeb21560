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
import re

from runner import Case

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = pathlib.Path(os.environ.get("KORVEL_BUILD_DIR", ROOT / "build" / "dev"))


# ---- the peer: the same rules with Python's re ----

def _digits(t: str) -> str:
    return "".join(c for c in t if "0" <= c <= "9")


def valid_card(t: str) -> bool:
    d = _digits(t)
    if not 13 <= len(d) <= 19:
        return False
    total = 0
    for i, ch in enumerate(reversed(d)):
        v = ord(ch) - 48
        if i % 2:
            v *= 2
            if v > 9:
                v -= 9
        total += v
    return total % 10 == 0


def valid_ssn(t: str) -> bool:
    area, group, serial = t.split("-")
    a = int(area)
    return a != 0 and a != 666 and a < 900 and int(group) != 0 and int(serial) != 0


def valid_ipv4(t: str) -> bool:
    parts = t.split(".")
    return len(parts) == 4 and all(
        p.isascii() and p.isdigit() and len(p) <= 3 and (p == "0" or p[0] != "0") and int(p) <= 255 for p in parts)


_HEX = set("0123456789abcdefABCDEF")


def _v6_groups(side: str, v4_tail: bool) -> int:
    if not side:
        return 0
    pieces = side.split(":")
    n = 0
    for i, p in enumerate(pieces):
        if i == len(pieces) - 1 and v4_tail and "." in p:
            return n + 2 if valid_ipv4(p) else -1
        if not 1 <= len(p) <= 4 or not set(p) <= _HEX:
            return -1
        n += 1
    return n


def valid_ipv6(t: str) -> bool:
    if not t or "%" in t:
        return False
    if "::" not in t:
        return _v6_groups(t, True) == 8
    head, _, tail = t.partition("::")
    if "::" in tail:
        return False
    h, g = _v6_groups(head, False), _v6_groups(tail, True)
    return h >= 0 and g >= 0 and h + g <= 7


def valid_aba(t: str) -> bool:
    d = [ord(c) - 48 for c in t]
    if len(d) != 9 or not any(d):
        return False
    return (3 * (d[0] + d[3] + d[6]) + 7 * (d[1] + d[4] + d[7]) + d[2] + d[5] + d[8]) % 10 == 0


def valid_iban(t: str) -> bool:
    if len(t) < 4:
        return False
    rem = 0
    for c in t[4:] + t[:4]:
        if "0" <= c <= "9":
            rem = (rem * 10 + ord(c) - 48) % 97
        elif "A" <= c <= "Z":
            rem = (rem * 100 + ord(c) - 55) % 97
        else:
            return False
    return rem == 1


RULES = [
    (r"[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}", 0, None, "[EMAIL]"),
    (r"(?:\+1[ .-]?)?\(?[2-9][0-9]{2}\)?[ .-][0-9]{3}[ .-][0-9]{4}\b", 0, None, "[PHONE]"),
    (r"\b[0-9](?:[ -]?[0-9]){12,18}\b", 0, valid_card, None),
    (r"\b[0-9]{3}-[0-9]{2}-[0-9]{4}\b", 0, valid_ssn, "[SSN]"),
    (r"\b[0-9]{1,3}(?:\.[0-9]{1,3}){3,}\b", 0, valid_ipv4, "[IP_ADDRESS]"),
    (r"\b(?:[0-9A-Fa-f]{1,4}:){2,}[0-9A-Fa-f:]*[0-9A-Fa-f]\b", 0, valid_ipv6, "[IP_ADDRESS]"),
    (r"\b[0-9]{9}\b", 0, valid_aba, "[BANK_ROUTING]"),
    (r"\b[A-Z]{2}[0-9]{2}[A-Z0-9]{11,30}\b", 0, valid_iban, "[IBAN]"),
    (r"\bsk-[A-Za-z0-9_-]{16,}", 0, None, "[SECRET]"),
    (r"\bAKIA[0-9A-Z]{16}\b", 0, None, "[SECRET]"),
    (r"\bgh[pousr]_[A-Za-z0-9]{36}\b", 0, None, "[SECRET]"),
    (r"\bxox[baprs]-[A-Za-z0-9-]{10,}", 0, None, "[SECRET]"),
    (r"\bAIza[0-9A-Za-z_-]{35}\b", 0, None, "[SECRET]"),
    (r"\bbearer\s+[A-Za-z0-9._~+/-]{16,}=*", re.IGNORECASE, None, "[SECRET]"),
    (r"-----BEGIN [A-Z ]*PRIVATE KEY-----.*?-----END [A-Z ]*PRIVATE KEY-----", re.DOTALL, None, "[SECRET]"),
]
COMPILED = [(re.compile(p, f), v, r) for p, f, v, r in RULES]


def _card_prefixes(text: str, s: int, e: int):
    for k in range(e - 1, s, -1):
        if not ("0" <= text[k] <= "9") and "0" <= text[k - 1] <= "9":
            if len(_digits(text[s:k])) < 13:
                return
            yield k


def re_mask(text: str):
    """The masked text, or None when nothing matched."""
    spans = []
    for index, (rx, validator, _) in enumerate(COMPILED):
        pos, n = 0, len(text)
        while pos < n:
            m = rx.search(text, pos)
            if not m:
                break
            s, e = m.span()
            if validator is None or validator(m.group()):
                spans.append((s, e, index))
                pos = e
                continue
            if validator is valid_card:
                k = next((k for k in _card_prefixes(text, s, e) if valid_card(text[s:k])), None)
                if k is not None:
                    spans.append((s, k, index))
                    pos = k
                    continue
            pos = s + 1
    if not spans:
        return None
    spans.sort(key=lambda sp: (sp[0], -sp[1]))
    out, cursor = [], 0
    for s, e, index in spans:
        if e <= cursor:
            continue
        if s >= cursor:
            out.append(text[cursor:s])
        repl = COMPILED[index][2]
        out.append(repl if repl is not None else "****-****-****-" + _digits(text[s:e])[-4:])
        cursor = e
    out.append(text[cursor:])
    return "".join(out)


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


def cases():
    fn = _load_ours()
    mib = 1 << 20
    corpora = [
        ("agent traffic JSON, sparse PII (1 MiB)", agent_json(mib, 8 * 1024), 20.0),
        ("text dense with PII (256 KiB)", dense_text(256 * 1024), 5.0),
        ("agent traffic JSON without PII (1 MiB)", agent_json(mib, 0, seed=3), None),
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
