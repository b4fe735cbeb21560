"""Times ours and a peer on the same input in one process and reports the ratio.

A benchmark module in this folder (bench_*.py) defines `cases()`, yielding `Case` objects.
`run.py` collects every case into one table: capability, input, ours, peer, ratio, MB/s.
"""
from __future__ import annotations

import dataclasses
import gc
import time
from typing import Callable, Optional


@dataclasses.dataclass
class Case:
    capability: str          # e.g. "HTTP/1 parse"
    input: str               # what is fed, e.g. "100 pipelined requests, 8 KiB bodies"
    ours: Callable[[], object]
    peer: Callable[[], object]
    peer_name: str           # e.g. "httptools"
    nbytes: int = 0          # bytes processed per call, for MB/s
    target: Optional[float] = None  # the speed-up we aim for (peer time / our time)
    # Work inside `ours` that is not part of what is compared (for instance converting the
    # arguments before a core step); its time is measured separately and subtracted.
    ours_overhead: Optional[Callable[[], object]] = None


@dataclasses.dataclass
class Result:
    case: Case
    ours_s: float
    peer_s: float

    @property
    def ratio(self) -> float:
        return self.peer_s / self.ours_s if self.ours_s > 0 else float("inf")

    @property
    def mb_per_s(self) -> float:
        return self.case.nbytes / self.ours_s / 1e6 if self.case.nbytes and self.ours_s > 0 else 0.0


def best_time(fn: Callable[[], object], min_seconds: float = 0.3, repeats: int = 5) -> float:
    """Best per-call time over `repeats` rounds, each long enough to be measured reliably."""
    fn()  # warm up
    n = 1
    while True:
        start = time.perf_counter()
        for _ in range(n):
            fn()
        elapsed = time.perf_counter() - start
        if elapsed >= min_seconds / repeats or n >= 1 << 20:
            break
        n *= 2
    best = elapsed / n
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        for _ in range(repeats - 1):
            start = time.perf_counter()
            for _ in range(n):
                fn()
            best = min(best, (time.perf_counter() - start) / n)
    finally:
        if gc_was_enabled:
            gc.enable()
    return best


def measure(case: Case) -> Result:
    ours = best_time(case.ours)
    if case.ours_overhead is not None:
        ours = max(ours - best_time(case.ours_overhead), 1e-9)
    return Result(case, ours, best_time(case.peer))


def format_table(results: list[Result]) -> str:
    header = ("capability", "input", "ours", "peer", "ratio", "MB/s")
    rows = [header]
    for r in results:
        target = f" (target {r.case.target:g}x)" if r.case.target else ""
        rows.append((
            r.case.capability,
            r.case.input,
            _fmt_time(r.ours_s),
            f"{r.case.peer_name} {_fmt_time(r.peer_s)}",
            f"{r.ratio:.2f}x{target}",
            f"{r.mb_per_s:.0f}" if r.mb_per_s else "-",
        ))
    widths = [max(len(row[i]) for row in rows) for i in range(len(header))]
    lines = [" | ".join(cell.ljust(w) for cell, w in zip(row, widths)) for row in rows]
    lines.insert(1, "-+-".join("-" * w for w in widths))
    return "\n".join(lines)


def _fmt_time(seconds: float) -> str:
    if seconds >= 1:
        return f"{seconds:.2f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds * 1e6:.1f} us"
