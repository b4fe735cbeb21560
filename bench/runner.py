"""Times ours and a peer on the same input in one process and reports the ratio.

A benchmark module in this folder (bench_*.py) defines `cases()`, yielding `Case` objects.
`run.py` collects every case into one table: capability, input, ours, peer, ratio, MB/s.

The two sides are timed in alternating blocks (ours, peer, ours, peer, ...), so that a burst of
load from other processes on the machine falls on both sides alike rather than on whichever
happened to run during it. Each block runs a side enough times to last a few milliseconds;
the table gives the median per-call time of each side, the median of the per-round ratios and
the spread of those ratios (lowest and highest round), not a best-of figure.
"""
from __future__ import annotations

import dataclasses
import gc
import os
import statistics
import time
from typing import Callable, Optional

# A block of calls of one side lasts at least this long.
BLOCK_SECONDS = float(os.environ.get("KORVEL_BENCH_BLOCK", "0.02"))
# Rounds per case: as many as fit in the budget, within these bounds.
MIN_ROUNDS = int(os.environ.get("KORVEL_BENCH_MIN_ROUNDS", "5"))
MAX_ROUNDS = int(os.environ.get("KORVEL_BENCH_MAX_ROUNDS", "21"))
CASE_SECONDS = float(os.environ.get("KORVEL_BENCH_CASE_SECONDS", "2.0"))
# "wall" (the default) times what a host waits for. "cpu" times the calling thread's processor
# time instead, which a machine busy with other work disturbs far less; cases whose work runs
# on several threads are always timed by the wall clock.
CLOCK = os.environ.get("KORVEL_BENCH_CLOCK", "wall")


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
    # arguments before a core step); it is timed in the same rounds and subtracted.
    ours_overhead: Optional[Callable[[], object]] = None
    threaded: bool = False   # a side runs work on other threads: timed by the wall clock
    feeds: int = 0           # parser calls each side makes per run, for the cost of one call


@dataclasses.dataclass
class Result:
    case: Case
    ours_s: float            # median per-call time
    peer_s: float
    ratios: list[float]      # peer / ours, one per round

    @property
    def ratio(self) -> float:
        return statistics.median(self.ratios)

    @property
    def spread(self) -> tuple[float, float]:
        return min(self.ratios), max(self.ratios)

    @property
    def mb_per_s(self) -> float:
        return self.case.nbytes / self.ours_s / 1e6 if self.case.nbytes and self.ours_s > 0 else 0.0


def _clock(case: Case) -> Callable[[], float]:
    return time.thread_time if CLOCK == "cpu" and not case.threaded else time.perf_counter


def _calls_per_block(fn: Callable[[], object], clock: Callable[[], float]) -> tuple[int, float]:
    """How many calls of `fn` make one block, and a first per-call time."""
    start = clock()
    fn()  # warm up
    elapsed = clock() - start
    # A call many blocks long is a block by itself: timing a second one to size the block would
    # only lengthen the run (by seconds per case for the slowest peers).
    if elapsed >= BLOCK_SECONDS * 10:
        return 1, elapsed
    n = 1
    while True:
        start = clock()
        for _ in range(n):
            fn()
        elapsed = clock() - start
        if elapsed >= BLOCK_SECONDS or n >= 1 << 20:
            return n, elapsed / n
        n = n * 2 if elapsed < BLOCK_SECONDS / 8 else max(n + 1, int(n * BLOCK_SECONDS / max(elapsed, 1e-9)))


def _block(fn: Callable[[], object], n: int, clock: Callable[[], float]) -> float:
    start = clock()
    for _ in range(n):
        fn()
    return (clock() - start) / n


def measure(case: Case) -> Result:
    sides = [case.ours, case.peer] + ([case.ours_overhead] if case.ours_overhead else [])
    clock = _clock(case)
    plan = [_calls_per_block(fn, clock) for fn in sides]
    per_round = sum(n * t for n, t in plan)
    rounds = max(MIN_ROUNDS, min(MAX_ROUNDS, int(CASE_SECONDS / max(per_round, 1e-9))))
    times: list[list[float]] = [[] for _ in sides]
    gc_was_enabled = gc.isenabled()
    gc.collect()
    gc.disable()
    try:
        for r in range(rounds):
            # Alternate which side goes first, so neither always runs right after the other.
            order = range(len(sides)) if r % 2 == 0 else reversed(range(len(sides)))
            for k in order:
                times[k].append(_block(sides[k], plan[k][0], clock))
    finally:
        if gc_was_enabled:
            gc.enable()
    ours = times[0]
    if case.ours_overhead is not None:
        ours = [max(o - c, 1e-9) for o, c in zip(times[0], times[2])]
    ratios = [p / o for o, p in zip(ours, times[1])]
    return Result(case, statistics.median(ours), statistics.median(times[1]), ratios)


def format_table(results: list[Result], target: Callable[[Result], Optional[str]] = lambda r: None) -> str:
    """The results as a text table; `target` gives a result's target text where the case's own
    `target` is not the one to show."""
    header = ("capability", "input", "ours", "peer", "ratio (spread)", "target", "MB/s")
    rows = []
    for r in results:
        lo, hi = r.spread
        rows.append((
            r.case.capability,
            r.case.input,
            _fmt_time(r.ours_s),
            f"{r.case.peer_name} {_fmt_time(r.peer_s)}",
            f"{_fmt_ratio(r.ratio)} ({_fmt_ratio(lo)}-{_fmt_ratio(hi)})",
            target(r) or (f"{r.case.target:g}x" if r.case.target else "-"),
            f"{r.mb_per_s:.0f}" if r.mb_per_s else "-",
        ))
    return text_table(header, rows)


def text_table(header: tuple[str, ...], rows: list[tuple[str, ...]]) -> str:
    rows = [header, *rows]
    widths = [max(len(row[i]) for row in rows) for i in range(len(header))]
    lines = [" | ".join(cell.ljust(w) for cell, w in zip(row, widths)).rstrip() for row in rows]
    lines.insert(1, "-+-".join("-" * w for w in widths))
    return "\n".join(lines)


def _fmt_ratio(x: float) -> str:
    return f"{x:.0f}x" if x >= 100 else f"{x:.2f}x"


def _fmt_time(seconds: float) -> str:
    if seconds >= 1:
        return f"{seconds:.2f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds * 1e6:.1f} us"
