"""Runs every benchmark in this folder and prints one table.

    python3 bench/run.py [name-filter]
"""
from __future__ import annotations

import importlib
import pathlib
import platform
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "examples"))  # host-style model objects for the encoders
sys.path.insert(0, str(HERE.parent / "python"))  # the in-tree build

from runner import format_table, measure  # noqa: E402


def main(argv: list[str]) -> int:
    pattern = argv[1] if len(argv) > 1 else ""
    results = []
    for path in sorted(HERE.glob("bench_*.py")):
        module = importlib.import_module(path.stem)
        for case in module.cases():
            if pattern and pattern not in f"{case.capability} {case.input}":
                continue
            result = measure(case)
            print(f"  {case.capability}: {case.input}: {result.ratio:.2f}x", file=sys.stderr)
            results.append(result)
    print(f"machine: {platform.machine()}, {platform.processor() or 'cpu'}, Python {platform.python_version()}")
    print(format_table(results) if results else "no benchmark cases found")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
