"""Runs every benchmark in this folder and prints one table, then the speed goals with what
this run measured for each.

    python3 bench/run.py [name-filter]        every case whose capability and input hold the filter
    python3 bench/run.py pii:digit            only bench_pii.py, its cases holding "digit"
    python3 bench/run.py --readme             every case, then the README's benchmark section
                                              rewritten from this one run
"""
from __future__ import annotations

import datetime
import importlib
import os
import pathlib
import platform
import re
import subprocess
import sys
import time

import goals
import runner

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent

README = ROOT / "README.md"
# The part of the README that `--readme` writes: everything between these two lines.
BEGIN = "<!-- benchmark run: written by `python3 bench/run.py --readme`, do not edit by hand -->"
END = "<!-- end of benchmark run -->"


def main(argv: list[str]) -> int:
    sys.path.insert(0, str(ROOT / "examples"))  # the host model objects the encoders read
    sys.path.insert(0, str(ROOT / "python"))  # the in-tree build
    args = argv[1:]
    readme = "--readme" in args
    args = [a for a in args if a != "--readme"]
    if readme and args:
        print("--readme rewrites the whole table: it runs every case and takes no filter", file=sys.stderr)
        return 2
    if readme and not _has_markers(README.read_text()):
        print(f"README.md lacks the lines that bound the benchmark run:\n{BEGIN}\n{END}", file=sys.stderr)
        return 2
    results, conditions = run(args[0] if args else "")
    table = runner.format_table(results, _goal_text) if results else "no benchmark cases found"
    goal_rows = goals.report(results, complete=not args)
    print("\n".join(conditions))
    print(table)
    print()
    print(runner.text_table(goals.HEADER, goal_rows))
    if readme:
        README.write_text(replace_section(README.read_text(), readme_section(conditions, table, goal_rows)))
        print(f"\n{README.name} rewritten", file=sys.stderr)
    return 0


def run(pattern: str) -> tuple[list[runner.Result], list[str]]:
    """Every case the filter selects, measured; and the conditions of the run as text lines."""
    module_name, _, rest = pattern.partition(":")
    if rest or pattern.endswith(":"):
        pattern = rest
    else:
        module_name = ""
    started, load_before = time.monotonic(), os.getloadavg()
    results = []
    for path in sorted(HERE.glob(f"bench_{module_name or '*'}.py")):
        module = importlib.import_module(path.stem)
        for case in module.cases():
            if pattern and pattern not in f"{case.capability} {case.input}":
                continue
            result = runner.measure(case)
            print(f"  {case.capability}: {case.input}: {result.ratio:.2f}x", file=sys.stderr)
            results.append(result)
    minutes, load_after = (time.monotonic() - started) / 60, os.getloadavg()
    clock = "processor time of the calling thread (threaded cases: wall)" if runner.CLOCK == "cpu" else "wall"
    conditions = [
        f"machine: {platform.machine()}, {os.cpu_count()} cores, {_cpu_model()}, {_os_name()}, "
        f"Python {platform.python_version()}, {_compiler()}",
        f"load average (1/5/15 min): {_load(load_before)} before, {_load(load_after)} after; clock: {clock}",
        f"rounds per case: {runner.MIN_ROUNDS}-{runner.MAX_ROUNDS}, as many as fit in {runner.CASE_SECONDS:g} s; "
        f"blocks of at least {runner.BLOCK_SECONDS * 1e3:g} ms; {len(results)} cases in {minutes:.1f} min",
    ]
    return results, conditions


def _goal_text(result: runner.Result):
    goal = goals.goal_for(result)
    return goal.text(result.case.peer_name) if goal else None


def _has_markers(text: str) -> bool:
    return text.count(BEGIN) == 1 and text.count(END) == 1 and text.index(BEGIN) < text.index(END)


def replace_section(text: str, section: str) -> str:
    """`text` with everything between the marker lines replaced by `section`."""
    pattern = re.compile(re.escape(BEGIN) + r"\n.*?" + re.escape(END), re.S)
    return pattern.sub(lambda _: f"{BEGIN}\n{section.rstrip()}\n{END}", text, count=1)


def readme_section(conditions: list[str], table: str, goal_rows: list[tuple[str, ...]]) -> str:
    day = datetime.date.today().isoformat()
    rows = [goals.HEADER, tuple("---" for _ in goals.HEADER), *goal_rows]
    goal_table = "\n".join("| " + " | ".join(cell.replace("|", "\\|") for cell in row) + " |" for row in rows)
    return (f"The run below is one `make bench BENCH_ARGS=--readme` ({day}); the goals first, then every case.\n\n"
            f"{goal_table}\n\n```\n" + "\n".join(conditions) + f"\n{table}\n```\n")


def _load(avg) -> str:
    return "/".join(f"{x:.1f}" for x in avg)


def _cpu_model() -> str:
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "cpu"


def _os_name() -> str:
    try:
        return platform.freedesktop_os_release()["PRETTY_NAME"]
    except (OSError, KeyError):
        return platform.system()


def _compiler() -> str:
    """The C++ compiler of the build the benchmarks load, as it names itself."""
    build = pathlib.Path(os.environ.get("KORVEL_BUILD_DIR", ROOT / "build" / "dev"))
    try:
        cache = (build / "CMakeCache.txt").read_text()
        compiler = re.search(r"^CMAKE_CXX_COMPILER:\w+=(.+)$", cache, re.M).group(1)
        return subprocess.run([compiler, "--version"], capture_output=True, text=True, check=True).stdout.splitlines()[0]
    except (OSError, AttributeError, IndexError, subprocess.CalledProcessError):
        return "compiler unknown"


if __name__ == "__main__":
    sys.exit(main(sys.argv))
