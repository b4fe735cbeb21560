"""Runs every benchmark in this folder and prints one table.

    python3 bench/run.py [name-filter]        every case whose capability and input hold the filter
    python3 bench/run.py pii:digit            only bench_pii.py, its cases holding "digit"
"""
from __future__ import annotations

import importlib
import os
import pathlib
import platform
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "examples"))  # host-style model objects for the encoders
sys.path.insert(0, str(HERE.parent / "python"))  # the in-tree build

from runner import CLOCK, format_table, measure  # noqa: E402


def main(argv: list[str]) -> int:
    pattern = argv[1] if len(argv) > 1 else ""
    module_name, _, rest = pattern.partition(":")
    if rest or pattern.endswith(":"):
        pattern = rest
    else:
        module_name = ""
    load_before = os.getloadavg()
    results = []
    for path in sorted(HERE.glob(f"bench_{module_name or '*'}.py")):
        module = importlib.import_module(path.stem)
        for case in module.cases():
            if pattern and pattern not in f"{case.capability} {case.input}":
                continue
            result = measure(case)
            print(f"  {case.capability}: {case.input}: {result.ratio:.2f}x", file=sys.stderr)
            results.append(result)
    load_after = os.getloadavg()
    print(f"machine: {platform.machine()}, {os.cpu_count()} cores, {_cpu_model()}, Python {platform.python_version()}")
    print(f"load average (1/5/15 min): {_load(load_before)} before, {_load(load_after)} after; "
          f"clock: {'processor time of the calling thread (threaded cases: wall)' if CLOCK == 'cpu' else 'wall'}")
    print(format_table(results) if results else "no benchmark cases found")
    return 0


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


if __name__ == "__main__":
    sys.exit(main(sys.argv))
