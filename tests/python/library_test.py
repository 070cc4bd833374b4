"""library_test.py - the C interface from Python.
The types against Dravik.h, loading, Initialize/Finalize, the variables read afresh."""

import ctypes
import ctypes.util
import math
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

import dravik
from conftest import SOURCE_TREE, required_environment
from dravik.library import FUNCTIONS, VARIABLES, DravikError

C_TYPES = {"void": None, "bool": ctypes.c_bool, "double": ctypes.c_double, "int32_t": ctypes.c_int32,
           "uint16_t": ctypes.c_uint16, "uint32_t": ctypes.c_uint32}


def header_declarations():
    text = (SOURCE_TREE / "driver" / "Dravik.h").read_text()
    functions = {}
    for result, name, parameters in re.findall(r"^(\w+) DRAVIK_CALL (\w+)\(([^)]*)\);", text, re.MULTILINE):
        arguments = () if parameters.strip() == "void" else tuple(
            C_TYPES[parameter.split()[0]] for parameter in parameters.split(","))
        functions[name] = (C_TYPES[result], arguments)
    variables = re.findall(r"^DRAVIK_API extern [\w*]+ (\w+)", text, re.MULTILINE)
    return functions, variables


def test_every_function_has_the_argument_and_result_types_of_the_header():
    functions, variables = header_declarations()
    assert functions == FUNCTIONS
    assert sorted(variables) == sorted(VARIABLES)
    assert len(FUNCTIONS) + len(VARIABLES) == 14


def test_the_loaded_functions_carry_those_types(library):
    for name, (result, arguments) in FUNCTIONS.items():
        if name in ("Initialize", "Finalize"):
            continue
        function = getattr(library, name)
        assert function.restype is result, name
        assert tuple(function.argtypes) == arguments, name


def test_a_library_that_is_not_there_or_not_ours_is_named(tmp_path):
    missing = tmp_path / "libnothing.so"
    with pytest.raises(DravikError, match=re.escape(str(missing))):
        dravik.load(str(missing))
    libc = ctypes.util.find_library("c")
    with pytest.raises(DravikError, match="lacks"):
        dravik.load(libc)


def test_DRAVIK_LIBRARY_is_the_only_place_looked_at_when_set(monkeypatch, tmp_path):
    monkeypatch.setenv("DRAVIK_LIBRARY", str(tmp_path / "elsewhere.so"))
    assert dravik.candidates() == [str(tmp_path / "elsewhere.so")]
    with pytest.raises(DravikError, match="elsewhere.so"):
        dravik.load()


def _plain_package(tmp_path, installed_from=None):
    """A copy of the package outside the source tree (so no build folder is near), with the note
    of an installed tree's library folder when given."""
    shutil.copytree(SOURCE_TREE / "python" / "dravik", tmp_path / "site" / "dravik",
                    ignore=shutil.ignore_patterns("__pycache__", "_installed.py"))
    if installed_from:
        (tmp_path / "site" / "dravik" / "_installed.py").write_text(f"LIBRARY_DIR = {str(installed_from)!r}\n")
    return tmp_path / "site"


def _library_copy(folder):
    folder.mkdir(parents=True, exist_ok=True)
    built = Path(required_environment("DRAVIK_LIBRARY"))
    shutil.copy(built, folder / f"libdravik.so.{dravik.library.MAJOR_VERSION}")
    return folder / f"libdravik.so.{dravik.library.MAJOR_VERSION}"


LOAD = "import dravik; print(dravik.load().path)"


@pytest.mark.parametrize("where", ["installed prefix", "home", "venv", "loader's path"])
def test_the_library_is_found_where_it_was_installed(tmp_path, where):
    home = tmp_path / "home"
    home.mkdir()
    environment = {name: value for name, value in os.environ.items()
                   if name not in ("DRAVIK_LIBRARY", "LD_LIBRARY_PATH", "PYTHONPATH")}
    environment["HOME"] = str(home)
    python = "/usr/bin/python3"
    installed_from = None
    if where == "installed prefix":
        installed_from = tmp_path / "prefix" / "lib"
        expected = _library_copy(installed_from)
    elif where == "home":
        expected = _library_copy(home / ".local" / "lib")
    elif where == "venv":
        subprocess.run([python, "-m", "venv", "--without-pip", str(tmp_path / "venv")], check=True, timeout=120)
        python = str(tmp_path / "venv" / "bin" / "python")
        expected = _library_copy(tmp_path / "venv" / "lib")
    else:
        expected = _library_copy(tmp_path / "loader")
        environment["LD_LIBRARY_PATH"] = str(tmp_path / "loader")
    environment["PYTHONPATH"] = str(_plain_package(tmp_path, installed_from))
    found = subprocess.run([python, "-c", LOAD], capture_output=True, text=True, timeout=60, cwd=tmp_path,
                           env=environment)
    assert found.returncode == 0, found.stderr
    assert Path(found.stdout.strip()).resolve() == expected.resolve() or found.stdout.strip() == expected.name


def test_a_library_found_nowhere_is_an_error_that_lists_where_it_looked(tmp_path):
    home = tmp_path / "home"
    environment = {name: value for name, value in os.environ.items()
                   if name not in ("DRAVIK_LIBRARY", "LD_LIBRARY_PATH")}
    environment.update(HOME=str(home), PYTHONPATH=str(_plain_package(tmp_path, tmp_path / "prefix" / "lib")))
    found = subprocess.run(["/usr/bin/python3", "-c", LOAD], capture_output=True, text=True, timeout=60,
                           cwd=tmp_path, env=environment)
    assert found.returncode != 0
    error = found.stderr.strip().splitlines()[-1]
    name = f"libdravik.so.{dravik.library.MAJOR_VERSION}"
    for place in (f"{tmp_path}/prefix/lib/{name}: no such file", f"{name} on the loader's path",
                  f"{home}/.local/lib/{name}: no such file", "DRAVIK_LIBRARY"):
        assert place in error, error


def test_the_same_library_is_loaded_once_however_it_is_named(library):
    assert dravik.load(library.path) is library
    assert dravik.load(os.path.relpath(library.path)) is library


def test_initialize_and_finalize_as_a_context_manager(library, start_daemon):
    start_daemon()
    assert not library.initialized and library.RTD is None
    with library as drv:
        assert drv is library and drv.initialized
        assert drv.RTD.Header.Signature == dravik.SIGNATURE
        assert drv.hDravikVxd != 0xFFFFFFFF
    assert not library.initialized
    # After Finalize the handle is closed and the block gone: RTD reads as None, whatever the
    # variable still holds.
    assert library.RTD is None
    # Once more in the same process: the library's counters are back where they started.
    with library as drv:
        assert drv.RTD is not None


def test_an_unmatched_finalize_is_refused(library, start_daemon):
    start_daemon()
    with pytest.raises(DravikError, match="Finalize without"):
        library.Finalize()
    with library as drv:  # and the next Initialize still opens the driver
        assert drv.RTD is not None


def test_without_a_driver_there_is_no_block(library, capfd):
    with library as drv:
        assert drv.hDravikVxd == 0xFFFFFFFF
        assert drv.RTD is None and not drv.has_block
        assert drv.DravikEnable(True) == 0
        assert drv.ADVoltage(0, 3) == 0.0
    assert "DRAVIK.VXD" in capfd.readouterr().err  # the load's one message


def test_results_come_back_with_their_types(drv):
    volts = drv.ADVoltage(0, 3)
    assert isinstance(volts, float) and math.isclose(volts, 2.5, abs_tol=0.001)
    assert drv.SetDAVoltage(0, 5, 10.0) == 0x7FFF  # range code 0: signed counts
    assert isinstance(drv.DravikSaveRegistry(), bool)
    assert drv.DravikEnable(True) == 1


def test_RTD_is_read_afresh_after_every_reply(library, start_daemon):
    start_daemon("--move-block")
    with library as drv:
        addresses = set()
        for _ in range(3):
            assert drv.DravikUpdate() != 0
            block = drv.RTD
            assert block.Header.Signature == dravik.SIGNATURE
            addresses.add(ctypes.addressof(block))
            assert ctypes.addressof(block) == drv.rtd_address
        assert len(addresses) > 1, "the block did not move: this test shows nothing"


def test_the_range_codes_and_default_outputs_are_the_library_s_own(drv):
    drv.DACRanges[2][5] = 1
    assert drv.DACRanges[2][5] == 1
    # The library converts by the code just written: 0 to 10 V in unsigned counts.
    assert drv.SetDAVoltage(2, 5, 10.0) == 0xFFFF
    drv.DefOutput[3] = 0x1234
    assert drv.DravikSaveRegistry()
    saved = Path(os.environ["DRAVIK_REGISTRY"]).read_text()
    assert '"DACrange2"=hex:00,00,00,00,00,01' in saved
    assert '"Output3"=hex:34,12' in saved
    drv.DACRanges[2][5] = 0
    drv.DefOutput[3] = 0
