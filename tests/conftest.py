import importlib
import os
import pathlib
import subprocess
import sys

import pytest
from hypothesis import HealthCheck, settings

# Property tests measure behaviour, not speed: on a loaded machine a per-example deadline only
# makes them flaky.
settings.register_profile("korvel", deadline=None, suppress_health_check=[HealthCheck.too_slow])
# Under an emulator (the aarch64 wheel's test under qemu-user) every example costs tens of times
# more: fewer of them, chosen the same way (--hypothesis-profile=emulated).
settings.register_profile("emulated", settings.get_profile("korvel"), max_examples=25)
settings.load_profile("korvel")

ROOT = pathlib.Path(__file__).resolve().parent.parent


@pytest.fixture(scope="session")
def rss_is_meaningful():
    """False under the AddressSanitizer run (make sanitize preloads its runtime): freed memory
    is held there in quarantine, so the resident size grows whether or not anything leaks."""
    return "libasan" not in os.environ.get("LD_PRELOAD", "")


@pytest.fixture(scope="session")
def child_env():
    """Environment for a child Python that imports the very build under test (under make
    sanitize that is the sanitizer build, not one in the source tree) and the example host
    objects."""
    from korvel_sdk import _korvel_native

    package_root = pathlib.Path(_korvel_native.__file__).resolve().parent.parent
    paths = [str(package_root), str(ROOT / "examples"), os.environ.get("PYTHONPATH", "")]
    return dict(os.environ, PYTHONPATH=os.pathsep.join(paths))


@pytest.fixture(scope="session")
def native():
    from korvel_sdk import _korvel_native

    return _korvel_native


@pytest.fixture(scope="session")
def pb(tmp_path_factory):
    """The korvel.v1 classes generated from our .proto files by grpcio-tools."""
    out = tmp_path_factory.mktemp("korvel_pb")
    protos = sorted(str(p.relative_to(ROOT / "proto")) for p in (ROOT / "proto").rglob("*.proto"))
    subprocess.run(
        [sys.executable, "-m", "grpc_tools.protoc", "-I", str(ROOT / "proto"), f"--python_out={out}", *protos],
        check=True,
        cwd=ROOT / "proto",
    )
    sys.path.insert(0, str(out))
    try:
        return importlib.import_module("korvel.v1.envelope_pb2")
    finally:
        sys.path.remove(str(out))
