import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


@pytest.fixture(scope="session")
def native():
    from korvel_sdk import _korvel_native

    return _korvel_native
