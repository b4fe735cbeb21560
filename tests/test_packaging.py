"""The source distribution as a user gets it: its metadata and license files, the version written
once, and a build from source on a machine that lacks libraries, which must say in one message
everything there is to install."""
import os
import pathlib
import shutil
import subprocess
import sys
import tarfile
import tomllib

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
PYPROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
VERSION = PYPROJECT["version"]
SDIST_DIR = f"korvel_sdk_native-{VERSION}"

# pkg-config module -> the line its absence adds to the message.
LIBRARIES = {
    "libzstd": "libzstd: apt install libzstd-dev | dnf install libzstd-devel | brew install zstd",
    "libdeflate": "libdeflate: apt install libdeflate-dev | dnf install libdeflate-devel | brew install libdeflate",
    "libpcre2-8": "libpcre2-8: apt install libpcre2-dev | dnf install pcre2-devel | brew install pcre2",
    "libnghttp2": "libnghttp2: apt install libnghttp2-dev | dnf install libnghttp2-devel | brew install libnghttp2",
    "simdjson": "simdjson: apt install libsimdjson-dev | dnf install simdjson-devel | brew install simdjson",
    "zlib": "zlib: apt install zlib1g-dev | dnf install zlib-devel | brew install zlib",
}
HEADLINE = "korvel-sdk-native cannot be built from source: these libraries are missing"
# The CMake that builds the project (the virtual environment's, which the build requirements bring).
CMAKE = shutil.which("cmake", path=str(pathlib.Path(sys.executable).parent)) or "cmake"


@pytest.fixture(scope="module")
def sdist(tmp_path_factory):
    out = tmp_path_factory.mktemp("sdist")
    subprocess.run([sys.executable, "-c", f"from scikit_build_core.build import build_sdist; build_sdist({str(out)!r})"],
                   cwd=ROOT, check=True, capture_output=True)
    (path,) = out.glob("*.tar.gz")
    return path


def test_sdist_carries_the_licenses_and_metadata(sdist):
    with tarfile.open(sdist) as tar:
        names = set(tar.getnames())
        pkg_info = tar.extractfile(f"{SDIST_DIR}/PKG-INFO").read().decode()
    headers = [line.split(": ", 1) for line in pkg_info.split("\n\n", 1)[0].splitlines() if ": " in line]
    license_files = [v for k, v in headers if k == "License-File"]
    notices = sorted(p.relative_to(ROOT).as_posix() for p in (ROOT / "licenses").glob("*.txt"))
    assert license_files == ["LICENSE", *notices]
    assert all(f"{SDIST_DIR}/{f}" in names for f in license_files)
    # A notice for each library linked into the extension.
    assert {pathlib.Path(n).stem for n in notices} >= {"zstd", "libdeflate", "pcre2", "nghttp2", "simdjson", "zlib"}
    assert ["License-Expression", PYPROJECT["license"]] in headers
    assert ["Version", VERSION] in headers
    assert not any(k == "Classifier" and v.startswith("License ::") for k, v in headers)


def test_the_module_version_is_the_projects(native):
    assert native.__version__ == VERSION


def present_only(tmp_path, hidden):
    """A pkg-config search path that holds the .pc files of every library but the hidden ones."""
    pc_dir = tmp_path / "pkgconfig"
    pc_dir.mkdir()
    for module in set(LIBRARIES) - set(hidden):
        found = subprocess.run(["pkg-config", "--variable=pcfiledir", module], capture_output=True, text=True,
                               check=True).stdout.strip()
        shutil.copy(pathlib.Path(found) / f"{module}.pc", pc_dir)
    env = {k: v for k, v in os.environ.items() if k not in ("PKG_CONFIG_PATH", "CMAKE_ARGS")}
    return dict(env, PKG_CONFIG_LIBDIR=str(pc_dir))


def missing_lines(output):
    """The lines of the one message that name a missing library."""
    assert output.count(HEADLINE) == 1, output[-3000:]
    return sorted(line.strip() for line in output.splitlines() if " | dnf install " in line)


@pytest.mark.parametrize("hidden", [["simdjson"], ["libzstd", "libnghttp2"], list(LIBRARIES)],
                         ids=["one", "two", "all"])
def test_a_missing_library_is_named_with_its_packages(tmp_path, hidden):
    configure = subprocess.run([CMAKE, "-S", str(ROOT), "-B", str(tmp_path / "build")],
                               env=present_only(tmp_path, hidden), capture_output=True, text=True, timeout=600)
    assert configure.returncode != 0
    assert missing_lines(configure.stdout + configure.stderr) == sorted(LIBRARIES[m] for m in hidden)


def test_installing_the_sdist_without_the_libraries_says_what_to_install(tmp_path, sdist):
    install = subprocess.run(
        [sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-deps", "--no-index",
         "--target", str(tmp_path / "target"), str(sdist)],
        env=present_only(tmp_path, list(LIBRARIES)), capture_output=True, text=True, timeout=900)
    assert install.returncode != 0
    assert missing_lines(install.stdout + install.stderr) == sorted(LIBRARIES.values())
    assert "Install them and build again, or install a prebuilt wheel" in install.stdout + install.stderr
