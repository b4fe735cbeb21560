"""The benchmark report: the goals read the right figure off a result and compare it the right
way round, and `bench/run.py --readme` finds its section in the README and rewrites only it."""

import pathlib
import sys

import pytest

BENCH = pathlib.Path(__file__).resolve().parent.parent / "bench"
sys.path.insert(0, str(BENCH))

import goals  # noqa: E402
import run  # noqa: E402  (bench/run.py)
from runner import Case, Result  # noqa: E402


def result(ours_s, peer_s, nbytes=0, feeds=0, capability="c", input="i"):
    case = Case(capability, input, lambda: None, lambda: None, "peer", nbytes=nbytes, feeds=feeds)
    return Result(case, ours_s, peer_s, [peer_s / ours_s, peer_s / ours_s * 1.1, peer_s / ours_s * 0.9])


@pytest.mark.parametrize("measure, bound, res, text, met", [
    ("ratio", 2.0, result(1.0, 2.0), "2.00x peer (1.80x-2.20x)", True),
    ("ratio", 2.0, result(1.0, 1.9), "1.90x peer", False),
    # The time of ours over the peer's: at most the bound.
    ("times peer", 1.2, result(1.2, 1.0), "1.20x the time of peer", True),
    ("times peer", 1.2, result(1.3, 1.0), "1.30x the time of peer", False),
    ("MB/s", 1000, result(1e-3, 1.0, nbytes=2_000_000), "2000 MB/s", True),
    ("MB/s", 1000, result(1e-3, 1.0, nbytes=999_000), "999 MB/s", False),
    ("ns/byte", 20, result(2e-5, 1.0, nbytes=1000), "20.0 ns/byte", True),
    ("ns/byte", 20, result(3e-5, 1.0, nbytes=1000), "30.0 ns/byte", False),
    # Per feed: ours at or below the peer's time for the same number of calls.
    ("per feed", 1.0, result(1e-6, 1e-6, feeds=10), "100 ns vs peer 100 ns a feed", True),
    ("per feed", 1.0, result(2e-6, 1e-6, feeds=10), "200 ns vs peer 100 ns a feed", False),
])
def test_goal_reads_and_compares(measure, bound, res, text, met):
    got_text, got_met = goals.Goal("path", "c", "i", measure, bound).measured(res)
    assert got_text.startswith(text) and got_met == met


def test_report_lists_every_goal_of_a_complete_run():
    goal = goals.GOALS[0]
    found = result(1.0, 3.0, capability=goal.capability, input=f"x {goal.input} y")
    rows = goals.report([found])
    assert len(rows) == len(goals.GOALS)
    assert rows[0][:2] == (goal.path, found.case.input) and rows[0][4] == "yes"
    assert all(row[1:] == ("no case", "-", g.text(), "not run") for row, g in zip(rows[1:], goals.GOALS[1:]))
    # A filtered run lists only the goals it measured.
    assert goals.report([found], complete=False) == rows[:1]


def test_readme_holds_the_section_once():
    assert run._has_markers(run.README.read_text())


@pytest.mark.parametrize("text", [
    "intro\n{BEGIN}\nold table\nmore\n{END}\noutro\n",
    "{BEGIN}\n{END}",
    "a {END}\n{BEGIN}\nold\n{END}\n",   # an end marker quoted before the section
])
def test_section_is_replaced_and_nothing_else(text):
    text = text.format(BEGIN=run.BEGIN, END=run.END)
    before, after = text[:text.index(run.BEGIN)], text[text.rindex(run.END) + len(run.END):]
    once = run.replace_section(text, "new table\n")
    assert once == f"{before}{run.BEGIN}\nnew table\n{run.END}{after}"
    assert run.replace_section(once, "new table\n") == once
