"""The native folders are layers: a folder includes only folders below it, only the binding
includes Python, and the code of native/X/ lives in the namespace korvel::X."""
import pathlib
import re

import pytest

NATIVE = pathlib.Path(__file__).resolve().parent.parent / "native"

# Each folder and the folders it builds on.
BELOW = {
    "core": set(),
    "protocol": {"core"},
    "pii": {"core"},
    "schema": {"core"},
    "semantic": {"core", "protocol"},
    "otlp": {"core", "schema"},
    "export": {"core", "schema", "otlp", "pii"},
    "python": {"core", "protocol", "pii", "semantic", "schema", "otlp", "export"},
}

# `export` is a keyword.
NAMESPACE = {folder: f"korvel::{folder}" for folder in BELOW} | {"export": "korvel::exports"}

# Namespaces a folder may open besides its own, and why: the message descriptions are
# specializations of a core::wire template, which C++ places in the template's namespace;
# the export layer names the PII engine by a forward declaration.
ALSO_OPENS = {
    "schema": {"korvel::core::wire"},
    "otlp": {"korvel::core::wire"},
    "export": {"korvel::pii"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.M)
NAMESPACE_OPEN = re.compile(r"^\s*namespace\s+(korvel[\w:]*)\s*\{", re.M)


def sources(folder):
    return sorted(p for p in (NATIVE / folder).iterdir() if p.suffix in (".h", ".cc"))


def test_every_folder_has_a_place():
    assert {p.name for p in NATIVE.iterdir() if p.is_dir()} == set(BELOW)


@pytest.mark.parametrize("folder", sorted(BELOW))
def test_includes_run_down(folder):
    allowed = BELOW[folder] | {folder}
    wrong, seen = [], 0
    for path in sources(folder):
        for kind, target in INCLUDE.findall(path.read_text()):
            seen += 1
            if kind == '"' and target.split("/")[0] not in allowed:
                wrong.append(f"{path.name}: {target}")
            if kind == "<" and target == "Python.h" and folder != "python":
                wrong.append(f"{path.name}: <Python.h>")
    assert seen, "no include found: the pattern no longer matches"
    assert not wrong, f"native/{folder} includes what is not below it: {wrong}"


@pytest.mark.parametrize("folder", sorted(BELOW))
def test_namespaces_follow_folders(folder):
    own = NAMESPACE[folder]
    wrong, opened = [], 0
    for path in sources(folder):
        for name in NAMESPACE_OPEN.findall(path.read_text()):
            opened += name == own or name.startswith(own + "::")
            if name != own and not name.startswith(own + "::") and name not in ALSO_OPENS.get(folder, ()):
                wrong.append(f"{path.name}: {name}")
    assert opened, f"native/{folder} never opens {own}"
    assert not wrong, f"native/{folder} opens namespaces outside {own}: {wrong}"

