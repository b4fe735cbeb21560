"""The extension beside a host package `korvel_sdk` installed in editable mode (`pip install -e`),
as the host's developers work: the host's regular package hides our portion of the namespace
unless its `__init__.py` extends its path, as the README says."""
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
# What the README asks the host's korvel_sdk/__init__.py to hold.
EXTEND_PATH = re.search(r"### Beside the host package\n.*?```py\n(.*?)```", (ROOT / "README.md").read_text(),
                        re.S).group(1)

PROBE = """
import korvel_sdk, korvel_sdk.hosted
from korvel_sdk import _korvel_native
print(korvel_sdk.HOST)
print(korvel_sdk.hosted.__file__)
print(_korvel_native.__file__)
(message,) = _korvel_native.protocol.Http1Parser(True).feed(b"GET /x HTTP/1.1\\r\\nHost: a\\r\\n\\r\\n")
print(message.path)
"""


@pytest.fixture(scope="module")
def venv(tmp_path_factory, native):
    """A fresh virtual environment with the extension installed as a wheel installs it: its
    portion of korvel_sdk (the module and its stub package) in site-packages."""
    root = tmp_path_factory.mktemp("venv")
    subprocess.run([sys.executable, "-m", "venv", str(root)], check=True, capture_output=True)
    python = root / "bin" / "python"
    site = pathlib.Path(subprocess.run([str(python), "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"],
                                       check=True, capture_output=True, text=True).stdout.strip())
    built = pathlib.Path(native.__file__)
    (site / "korvel_sdk").mkdir()
    shutil.copy(built, site / "korvel_sdk" / built.name)
    shutil.copytree(built.parent / "_korvel_native", site / "korvel_sdk" / "_korvel_native")
    return python, site


def host_package(tmp_path, init, src_layout):
    """The host's project: korvel_sdk/ beside pyproject.toml, or under src/."""
    host = tmp_path / "host"
    package = host / "src" / "korvel_sdk" if src_layout else host / "korvel_sdk"
    package.mkdir(parents=True)
    (host / "pyproject.toml").write_text(
        '[build-system]\nrequires = ["setuptools>=64"]\nbuild-backend = "setuptools.build_meta"\n\n'
        '[project]\nname = "korvel-host"\nversion = "1.0"\n\n[tool.setuptools]\npackages = ["korvel_sdk"]\n'
        + ('package-dir = {"" = "src"}\n' if src_layout else ""))
    (package / "__init__.py").write_text('"""The host SDK."""\nHOST = "host"\n' + init)
    (package / "hosted.py").write_text("")
    return host, package


def editable_install(venv, host, mode):
    python, site = venv
    import setuptools

    # The host's build backend, offline: the test runner's setuptools.
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(setuptools.__file__).parent.parent))
    settings = ["--config-settings", f"editable_mode={mode}"] if mode else []
    subprocess.run([str(python), "-m", "pip", "install", "-q", "--disable-pip-version-check", "--no-deps",
                    "--no-build-isolation", "--no-index", *settings, "-e", str(host)],
                   env=env, check=True, capture_output=True, timeout=600)
    return subprocess.run([str(python), "-c", PROBE], env={k: v for k, v in os.environ.items() if k != "PYTHONPATH"},
                          capture_output=True, text=True, timeout=120, cwd=host.parent)


def uninstall(venv):
    python, _ = venv
    subprocess.run([str(python), "-m", "pip", "uninstall", "-q", "-y", "korvel-host"], check=True, capture_output=True)


def test_a_plain_host_package_hides_the_extension(venv, tmp_path):
    host, _ = host_package(tmp_path, "", src_layout=False)
    probe = editable_install(venv, host, "strict")
    uninstall(venv)
    assert probe.returncode != 0
    assert re.search(r"(ImportError|ModuleNotFoundError): .*_korvel_native", probe.stderr), probe.stderr


# setuptools' ways to install in editable mode: a path entry for the package's parent (compat,
# and the default for a src/ layout), or a tree of links to the package's files (strict). The
# default for a package beside pyproject.toml, an import hook consulted after the path search,
# is not among them: that search finds our portion of korvel_sdk first and makes it a namespace
# package without the host's __init__.py (the README says so).
@pytest.mark.parametrize("mode, src_layout", [("strict", False), ("compat", False), (None, True)],
                         ids=["strict", "compat", "src layout"])
def test_a_host_package_that_extends_its_path_finds_the_extension(venv, tmp_path, mode, src_layout):
    host, package = host_package(tmp_path, EXTEND_PATH, src_layout)
    probe = editable_install(venv, host, mode)
    uninstall(venv)
    assert probe.returncode == 0, probe.stderr
    marker, hosted, extension, path = probe.stdout.split()
    assert marker == "host"
    assert os.path.samefile(hosted, package / "hosted.py")
    assert pathlib.Path(extension).parent == venv[1] / "korvel_sdk"
    assert path == "/x"
