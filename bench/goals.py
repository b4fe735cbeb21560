"""The speed goals the benchmark run is held to, each beside the case that measures it.

A goal names its case by capability and a piece of its input (`run.py` prints "no case" for a
goal whose case did not run or was renamed), says what is read off the result and the bound.
For these cases this table is the one place their target lives: the main table's target
column shows the goal from here.
"""
from __future__ import annotations

import dataclasses
from typing import Optional

from runner import Result


@dataclasses.dataclass(frozen=True)
class Goal:
    path: str        # what a host does, as the goal is worded
    capability: str  # the case's capability, exactly
    input: str       # a piece of the case's input that picks it out
    measure: str     # "ratio", "times peer", "MB/s", "ns/byte" or "per feed" (see `measured`)
    bound: float
    note: str = ""   # where the bound comes from, when it is relative to an earlier figure

    def matches(self, result: Result) -> bool:
        return result.case.capability == self.capability and self.input in result.case.input

    def text(self, peer: str = "peer") -> str:
        """The goal as the tables print it."""
        text = {
            "ratio": f">= {self.bound:g}x {peer}",
            "times peer": f"<= {self.bound:g}x the time of {peer}",
            "MB/s": f">= {self.bound:g} MB/s",
            "ns/byte": f"<= {self.bound:g} ns/byte",
            "per feed": f"per feed <= {self.bound:g}x the time of {peer}",
        }[self.measure]
        return f"{text} ({self.note})" if self.note else text

    def measured(self, result: Result) -> tuple[str, bool]:
        """What the run measured, as text, and whether the goal is met."""
        case, lo_hi = result.case, "{:.2f}x-{:.2f}x".format(*result.spread)
        if self.measure == "ratio":
            return f"{result.ratio:.2f}x {case.peer_name} ({lo_hi})", result.ratio >= self.bound
        if self.measure == "times peer":
            times = 1 / result.ratio
            return f"{times:.2f}x the time of {case.peer_name}", times <= self.bound
        if self.measure == "MB/s":
            return f"{result.mb_per_s:.0f} MB/s", result.mb_per_s >= self.bound
        if self.measure == "ns/byte":
            ns = result.ours_s / case.nbytes * 1e9
            return f"{ns:.1f} ns/byte", ns <= self.bound
        if self.measure == "per feed":
            ours, peer = (t / case.feeds * 1e9 for t in (result.ours_s, result.peer_s))
            return (f"{ours:.0f} ns vs {case.peer_name} {peer:.0f} ns a feed ({result.ratio:.2f}x)",
                    result.ratio >= 1 / self.bound)
        raise ValueError(f"unknown measure {self.measure!r}")


DIGITS = "PII masking of digit-heavy text"
ENCODED = "PII masking of base64 and embeddings bodies"
TWICE = "twice the 36-44x of before"

GOALS = [
    Goal("HTTP/1 response, one feed per SSE event", "HTTP/1 parse", "one feed per SSE event", "ratio", 2.0),
    Goal("HTTP/1 fixed cost of a feed call", "HTTP/1 parse", "one byte per feed", "per feed", 1.0),
    Goal("HTTP/2, 30 interleaved streams in small reads", "HTTP/2 parse", "30 interleaved", "ratio", 20.0),
    Goal("HTTP/2, 16 MiB DATA frames, 1 GiB", "HTTP/2 parse", "16 MiB DATA frames", "MB/s", 5000),
    Goal(DIGITS, "PII masking", "numeric table", "ns/byte", 20),
    Goal(DIGITS, "PII masking", "ISO dates", "ns/byte", 20),
    Goal(DIGITS, "PII masking", "'1 1 1", "ns/byte", 20),
    Goal(DIGITS, "PII masking", "'555-555-555", "ns/byte", 20),
    Goal(ENCODED, "PII masking", "base64", "ratio", 88, TWICE),
    Goal(ENCODED, "PII masking", "embeddings", "ratio", 88, TWICE),
    Goal("OTLP encode_otlp_requests, bodies compressed in parallel", "OTLP export, bodies gzipped in parallel",
         "threads", "ratio", 1.6),
    Goal("envelope encode_envelope_py against the bare zstd one-shot", "envelope core step", "encode+zstd",
         "times peer", 1.2),
    Goal("UTF-8 validation (core/utf8) of non-ASCII text", "UTF-8 validation (core/utf8)", "non-ASCII", "MB/s",
         1000),
]


def goal_for(result: Result) -> Optional[Goal]:
    return next((g for g in GOALS if g.matches(result)), None)


HEADER = ("path", "case", "measured", "goal", "met")


def report(results: list[Result], complete: bool = True) -> list[tuple[str, str, str, str, str]]:
    """One row per goal and case: the path, the case's input, what was measured, the goal and
    whether it is met. In a `complete` run a goal without its case is a row too."""
    rows = []
    for goal in GOALS:
        found = [r for r in results if goal.matches(r)]
        if not found and complete:
            rows.append((goal.path, "no case", "-", goal.text(), "not run"))
        for r in found:
            text, met = goal.measured(r)
            rows.append((goal.path, r.case.input, text, goal.text(r.case.peer_name), "yes" if met else "NO"))
    return rows
