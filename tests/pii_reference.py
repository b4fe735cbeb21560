"""The fifteen PII rules with Python's `re`: the same patterns, validators, shortening of card
numbers and span merge as the native engine. The peer of bench_pii.py, and an independent
implementation the tests compare the engine with."""
from __future__ import annotations

import re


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
