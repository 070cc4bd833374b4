"""conftest.py - what the Python package's tests share.
The package from the source tree, the built library, dravikd children.

The test command runs these with Debian's python3 and pytest and names, in the environment,
the built shared library (DRAVIK_LIBRARY), dravikd (DRAVIKD), the folders of the C headers
(DRAVIK_INCLUDE_DIRS, separated by os.pathsep), the C compiler (CC) and the project's
version (DRAVIK_PROJECT_VERSION).
"""

import os
import sys
from pathlib import Path

import pytest

SOURCE_TREE = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE_TREE / "python"))
sys.path.insert(0, str(SOURCE_TREE / "tests" / "support"))

import dravik  # noqa: E402
from dravikd_child import DravikdChild  # noqa: E402


def required_environment(name):
    value = os.environ.get(name)
    if not value:
        pytest.fail(f"{name} is not set: run these tests through ctest (./dev test)")
    return value


@pytest.fixture(autouse=True)
def private_environment(monkeypatch, tmp_path):
    """No test reaches the user's cards or settings: no in-process simulation, an empty device
    folder and a registry file of the test's own, unless a daemon fixture says otherwise."""
    monkeypatch.delenv("DRAVIK_SIMULATE", raising=False)
    monkeypatch.delenv("DRAVIK_SCENARIO", raising=False)
    devices = tmp_path / "no-devices"
    devices.mkdir(mode=0o700)
    monkeypatch.setenv("DRAVIK_DEVICE_DIR", str(devices))
    monkeypatch.setenv("DRAVIK_REGISTRY", str(tmp_path / "registry.reg"))


@pytest.fixture(scope="session")
def library():
    """The built shared library, loaded once for the session (as a process loads it once)."""
    required_environment("DRAVIK_LIBRARY")
    return dravik.load()


@pytest.fixture
def start_daemon(monkeypatch):
    """start_daemon(*options): a dravikd child with these options, which this test's library
    calls reach; stopped and removed at the end of the test."""
    children = []

    def start(*options):
        child = DravikdChild(required_environment("DRAVIKD"), options)
        children.append(child)
        monkeypatch.setenv("DRAVIK_DEVICE_DIR", child.device_dir)
        return child

    yield start
    for child in children:
        child.close()


@pytest.fixture
def drv(library, start_daemon):
    """The library initialized against a dravikd with analog input 3 of card 0 at 2.5 V and the
    digital inputs of card 0 at 0xA5; finalized at the end."""
    start_daemon("--ad=0.3=constant 2.5", "--digin=0=pattern 0xA5")
    with library:
        yield library
