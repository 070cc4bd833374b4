"""packaging_test.py - the package installs without a package index.
It installs into a virtual environment of Debian's python3, and carries the project's version."""

import os
import subprocess

import pytest

import dravik
from conftest import SOURCE_TREE, required_environment


def test_the_package_has_the_project_s_version():
    assert dravik.__version__ == required_environment("DRAVIK_PROJECT_VERSION")


def offline_environment(**more):
    """The environment of a machine without a package index: no pip settings of this one, and
    no way out to a network."""
    environment = {name: value for name, value in os.environ.items()
                   if not name.startswith("PIP_") and name not in ("PYTHONPATH", "PYTHONHOME")}
    environment.update(PIP_CONFIG_FILE=os.devnull, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1",
                       http_proxy="http://127.0.0.1:9", https_proxy="http://127.0.0.1:9", no_proxy="")
    environment.update(more)
    return environment


USE = """
import dravik
with dravik.load() as drv:
    card = drv.card(0)
    print(dravik.__file__, drv.RTD.Header.Signature, round(card.ai(3), 3))
"""


def tree_listing(root):
    return sorted(str(path.relative_to(root)) for path in root.rglob("*"))


def test_the_readme_s_install_command_works_offline_in_a_venv(tmp_path, start_daemon):
    system_python = "/usr/bin/python3"
    if not os.path.exists(system_python):
        pytest.skip("no Debian python3")
    # The build's wheel: pip builds nothing, and nothing is left in the source tree (a build from
    # its folder left build/ and dravik.egg-info there).
    wheel = required_environment("DRAVIK_WHEEL")
    sources = tree_listing(SOURCE_TREE / "python")
    venv = tmp_path / "venv"
    subprocess.run([system_python, "-m", "venv", "--system-site-packages", str(venv)], check=True, timeout=120,
                   env=offline_environment())
    pip = [str(venv / "bin" / "pip"), "install", "--no-index", wheel]
    installed = subprocess.run(pip, capture_output=True, text=True, timeout=300, cwd=tmp_path,
                               env=offline_environment())
    assert installed.returncode == 0, installed.stdout + installed.stderr
    assert tree_listing(SOURCE_TREE / "python") == sources

    daemon = start_daemon("--ad=0.3=constant 2.5")
    used = subprocess.run([str(venv / "bin" / "python"), "-c", USE], capture_output=True, text=True, timeout=60,
                          cwd=tmp_path, env=offline_environment(**daemon.environment(),
                                                                DRAVIK_LIBRARY=required_environment("DRAVIK_LIBRARY")))
    assert used.returncode == 0, used.stdout + used.stderr
    where, signature, volts = used.stdout.split()
    assert where.startswith(str(venv)), "the package came from elsewhere than the venv"
    assert (signature, volts) == ("9999", "2.5")
