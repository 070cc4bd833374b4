"""RecordHdf5_test.py - dravik record --hdf5 against dravikd children, every file read back by h5py.
Never by our own code.

The values are held against a CSV recording of the same scenario; the file is read while it
grows, after a SIGKILL, and after a full file system (a small tmpfs where this test may mount
one) or a file size limit (RLIMIT_FSIZE) stopped it.
"""

import os
import re
import resource
import signal
import subprocess
import sys
import tempfile
import time

import h5py
import numpy
import pytest

TOOL = os.environ["DRAVIK_TOOL"]
DRAVIKD = os.environ["DRAVIKD"]

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from dravikd_child import DravikdChild  # noqa: E402
from mosquitto_child import wait_until  # noqa: E402

# Constant inputs (one value each), a digital pattern and pulses: both formats see the same values.
CONSTANTS = ["--ad", "0.*=constant 0", "--ad", "0.1=constant 1.25", "--ad", "0.4=constant -3.5",
             "--ad", "0.9=constant 9.75", "--ad", "2.7=constant -0.125", "--digin", "0=pattern 0x5A",
             "--digin", "2=pattern 0x81", "--pulse-rate", "*=1000"]


def noise_everywhere():
    """Every input of every card its own noise: a file that grows by some 40 bytes a row a card."""
    options = []
    for card in range(4):
        for channel in range(16):
            options += ["--ad", f"{card}.{channel}=noise amplitude=9 seed={card * 16 + channel + 1}"]
    return options


def run_tool(daemon, arguments, timeout=60, **kwargs):
    environment = dict(os.environ, **daemon.environment())
    environment.pop("DRAVIK_SIMULATE", None)
    return subprocess.run([TOOL, *arguments], env=environment, capture_output=True, text=True, timeout=timeout,
                          **kwargs)


def spawn_tool(daemon, arguments, **kwargs):
    environment = dict(os.environ, **daemon.environment())
    environment.pop("DRAVIK_SIMULATE", None)
    return subprocess.Popen([TOOL, *arguments], env=environment, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, **kwargs)


def rows_seen(path):
    """The rows a reader in single-writer / multiple-reader mode sees, 0 while the file is not there yet."""
    try:
        with h5py.File(path, "r", swmr=True) as file:
            return file["time_s"].shape[0]
    except (OSError, KeyError):
        return 0


def read_csv(path):
    with open(path) as file:
        header = file.readline().strip().split(",")
        rows = [line.strip().split(",") for line in file]
    return header, rows


def assert_whole(file):
    """Every dataset holds the same rows, of the right kinds, as a recording that was not torn."""
    rows = file["time_s"].shape[0]
    assert file["scans"].shape == (rows,) and file["wall_clock"].shape == (rows,)
    for card in file.attrs["cards"]:
        group = file[f"card{card}"]
        assert group["ai"].shape == (rows, len(group.attrs["channels"]))
        assert group["di"].shape == (rows,) and group["pulses"].shape == (rows,)
    scans = file["scans"][:]
    assert numpy.all(numpy.diff(scans.astype(numpy.int64)) >= 0)
    numpy.testing.assert_array_equal(file["time_s"][:], scans / float(file.attrs["fscan"]))
    return rows


@pytest.fixture
def folder():
    with tempfile.TemporaryDirectory(prefix="record-hdf5-") as path:
        yield path


def test_the_file_holds_the_csv_rows_in_a_group_per_card_with_its_settings(folder):
    with DravikdChild(DRAVIKD, CONSTANTS) as daemon:
        # Range codes of card 2's outputs, which the file keeps with the card.
        for channel, code in ((3, 2), (5, 1)):
            saved = run_tool(daemon, ["settings", "range", "2", str(channel), str(code)])
            assert saved.returncode == 0, saved.stderr
        csv_path, h5_path = os.path.join(folder, "rows.csv"), os.path.join(folder, "rows.h5")
        arguments = ["record", "--channels", "0:1,4,9", "2:7", "--rate", "50", "--duration", "0.6", "--activate"]
        made = run_tool(daemon, arguments + ["--csv", csv_path])
        assert made.returncode == 0, made.stderr
        made = run_tool(daemon, arguments + ["--hdf5", h5_path])
        assert made.returncode == 0, made.stderr
        route = run_tool(daemon, ["status", "--json"])

    header, csv_rows = read_csv(csv_path)
    assert header == ["time_s", "scans", "wall_clock", "c0_ai1", "c0_ai4", "c0_ai9", "c0_di", "c0_pulses",
                      "c2_ai7", "c2_di", "c2_pulses"]
    with h5py.File(h5_path, "r") as file:
        assert assert_whole(file) == len(csv_rows) == 30
        assert sorted(file.keys()) == ["card0", "card2", "scans", "time_s", "wall_clock"]
        kinds = {"time_s": "<f8", "scans": "<u8", "wall_clock": "<i8", "card0/ai": "<f8", "card0/di": "|u1",
                 "card0/pulses": "<i4", "card2/ai": "<f8"}
        for name, kind in kinds.items():
            dataset = file[name]
            assert dataset.dtype.str == kind, name
            assert dataset.chunks is not None and dataset.maxshape[0] is None, name
            assert dataset.compression == "gzip" and dataset.shuffle, name
        assert file["card0/ai"].shape == (30, 3) and file["card2/ai"].shape == (30, 1)
        assert file["time_s"].attrs["units"] == "s" and file["card2/ai"].attrs["units"] == "V"

        # The values are the CSV's: the inputs to the last bit, the bits, and scans over Fscan.
        columns = list(zip(*csv_rows))
        numpy.testing.assert_array_equal(file["card0/ai"][:], numpy.array(columns[3:6], dtype=float).T)
        numpy.testing.assert_array_equal(file["card2/ai"][:, 0], numpy.array(columns[8], dtype=float))
        numpy.testing.assert_array_equal(file["card0/di"][:], numpy.array(columns[6], dtype=int))
        numpy.testing.assert_array_equal(file["card2/di"][:], numpy.array(columns[9], dtype=int))
        numpy.testing.assert_allclose(file["card0/ai"][0], [1.25, -3.5, 9.75], atol=1e-3)  # one count
        assert file["card0/di"][0] == 0x5A and file["card2/di"][0] == 0x81
        pulses = file["card0/pulses"][:]
        assert pulses[0] <= 20 and pulses[-1] > 300 and numpy.all(numpy.diff(pulses) >= 0)
        # The wall clock: microseconds since the epoch, rising, within the start's second.
        wall = file["wall_clock"][:]
        assert numpy.all(numpy.diff(wall) > 0)
        start = numpy.datetime64(file.attrs["start_time_utc"].rstrip("Z"), "us").astype(numpy.int64)
        assert 0 <= wall[0] - start < 1_000_000

        attributes = dict(file.attrs)
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z", attributes.pop("start_time_utc"))
        assert attributes.pop("hdf5_version").startswith("1.")
        assert attributes.pop("driver_route").startswith("the daemon at " + daemon.device_dir), route.stdout
        version = attributes.pop("tool_version")
        assert re.fullmatch(r"\d+\.\d+\.\d+", version) and attributes.pop("library_version") == version
        assert list(attributes.pop("cards")) == [0, 2]
        assert attributes == {"format": "dravik recording 1", "tool": "dravik record", "fscan": 1000, "rate_hz": 50.0,
                              "rows_asked": 30, "rows_written": 30, "rows_repeated": 0, "rows_missed": 0,
                              "ended": "done"}
        card0, card2 = file["card0"].attrs, file["card2"].attrs
        assert card0["card"] == 0 and card2["card"] == 2
        assert list(card0["channels"]) == [1, 4, 9] and list(card0["channel_names"]) == ["ai1", "ai4", "ai9"]
        assert list(card0["units"]) == ["V"] * 3 and list(card2["units"]) == ["V"]
        assert list(card2["input_range_volts"]) == [-10.0, 10.0]
        codes = [0] * 16
        codes[3], codes[5] = 2, 1
        assert list(card2["output_range_codes"]) == codes and list(card0["output_range_codes"]) == [0] * 16


def test_the_counts_of_rows_repeated_are_those_the_tool_says(folder):
    path = os.path.join(folder, "slow.h5")
    with DravikdChild(DRAVIKD, ["--tick-rate", "20"]) as daemon:
        made = run_tool(daemon, ["record", "--channels", "1:0", "--rate", "100", "--duration", "0.4", "--activate",
                                 "--hdf5", path])
    assert made.returncode == 0, made.stderr
    said = re.search(r"dravik record: (\d+) of (\d+) rows repeat the scan before them", made.stderr)
    assert said, made.stderr
    with h5py.File(path, "r") as file:
        assert file.attrs["rows_repeated"] == int(said.group(1)) > 0
        assert file.attrs["rows_written"] == int(said.group(2)) == assert_whole(file)


def test_a_reader_sees_the_file_grow_and_a_signal_closes_it_whole(folder):
    path = os.path.join(folder, "growing.h5")
    with DravikdChild(DRAVIKD) as daemon:
        recorder = spawn_tool(daemon, ["record", "--channels", "0:0-15", "3:2", "--rate", "200", "--duration", "60",
                                       "--activate", "--hdf5", path])
        try:
            first = wait_until(lambda: rows_seen(path), 10, "the first rows flushed")
            # One reader that stays open and refreshes, as a live plot does: the rows come within a second.
            with h5py.File(path, "r", swmr=True) as file:
                assert file.attrs["ended"] == ""
                times = file["time_s"]

                def grown(least):
                    times.refresh()
                    return times.shape[0] >= least

                wait_until(lambda: grown(first + 100), 5, "more rows for a reader that refreshes")
                before = time.monotonic()
                wait_until(lambda: grown(times.shape[0] + 1), 1.5, "a flush within a second")
                assert time.monotonic() - before < 1.5
            recorder.send_signal(signal.SIGINT)
            out, err = recorder.communicate(timeout=10)
        finally:
            recorder.kill()
            recorder.wait()
    assert recorder.returncode == 0, err
    assert re.search(r"dravik record: stopped by a signal after (\d+) of 12000 rows", err), err
    taken = int(re.search(r"after (\d+) of", err).group(1))
    # Closed whole: a reader needs no single-writer mode, and every row taken is there.
    with h5py.File(path, "r") as file:
        assert assert_whole(file) == taken == file.attrs["rows_written"]
        assert file.attrs["ended"] == "stopped by a signal"


def test_a_sigkill_leaves_a_file_with_every_row_to_the_last_flush(folder):
    path = os.path.join(folder, "killed.h5")
    with DravikdChild(DRAVIKD, ["--ad", "1.*=sine amplitude=4 frequency=2"]) as daemon:
        recorder = spawn_tool(daemon, ["record", "--channels", "1:0-7", "--rate", "500", "--duration", "60",
                                       "--activate", "--hdf5", path])
        try:
            wait_until(lambda: rows_seen(path) >= 600, 10, "rows flushed")
            seen = rows_seen(path)
            recorder.kill()
            recorder.wait(10)
        finally:
            recorder.kill()
            recorder.wait()
    # Not closed: it opens in single-writer / multiple-reader mode, as a reader of a live file does.
    with h5py.File(path, "r", swmr=True) as file:
        rows = assert_whole(file)
        assert rows >= seen
        assert file.attrs["ended"] == ""
        assert file.attrs["rows_written"] >= seen
        volts = file["card1/ai"][:]
        assert numpy.all(numpy.abs(volts) <= 4.001) and numpy.ptp(volts[:, 0]) > 1.0
    # h5clear marks it closed, as the README says: then every reader opens it, with the same rows.
    cleared = subprocess.run(["h5clear", "-s", path], capture_output=True, text=True, timeout=30)
    assert cleared.returncode == 0, cleared.stderr
    with h5py.File(path, "r") as file:
        assert assert_whole(file) == rows


def test_an_existing_file_is_kept_unless_forced_and_an_h5_name_writes_hdf5(folder):
    path = os.path.join(folder, "kept.h5")
    with open(path, "wb") as file:
        file.write(b"not a recording")
    with DravikdChild(DRAVIKD) as daemon:
        arguments = ["record", "--channels", "2:0", "--rate", "20", "--duration", "0.1", "--activate"]
        refused = run_tool(daemon, arguments + ["--hdf5", path])
        assert refused.returncode == 1
        assert refused.stderr.splitlines()[-1] == \
            f"dravik record: {path} exists: record into another file, or give --force to replace it"
        with open(path, "rb") as file:
            assert file.read() == b"not a recording"
        forced = run_tool(daemon, arguments + ["--hdf5", path, "--force"])
        assert forced.returncode == 0, forced.stderr
        by_name = os.path.join(folder, "named.H5")
        named = run_tool(daemon, arguments + ["--csv", by_name])
        assert named.returncode == 0, named.stderr
        both = run_tool(daemon, arguments + ["--csv", path, "--hdf5", path])
        assert both.returncode == 2 and "--hdf5" in both.stderr, both.stderr
    for made in (path, by_name):
        with h5py.File(made, "r") as file:
            assert assert_whole(file) == 2 and file.attrs["ended"] == "done"


def mounted_tmpfs(where, size):
    """A tmpfs of `size` bytes at `where`, or the reason why this test may not mount one."""
    if os.geteuid() != 0:
        return "mounting a tmpfs needs root"
    made = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0700", "tmpfs", where],
                          capture_output=True, text=True)
    return None if made.returncode == 0 else f"mount -t tmpfs refused: {made.stderr.strip()}"


@pytest.mark.parametrize("limit", ["tmpfs", "file size limit"])
def test_a_full_disk_ends_the_recording_with_a_clear_line_and_a_file_that_opens(folder, limit):
    # Room for a few seconds of the rows below: the recorder keeps room for its next flush ahead.
    size = 1536 * 1024
    place = os.path.join(folder, "disk")
    os.mkdir(place)
    limits = None
    if limit == "tmpfs":
        reason = mounted_tmpfs(place, size)
        if reason:
            pytest.skip(reason)
    else:
        def limits():
            resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
    path = os.path.join(place, "full.h5")
    try:
        with DravikdChild(DRAVIKD, noise_everywhere()) as daemon:
            made = run_tool(daemon, ["record", "--channels", "0:0-15", "1:0-15", "2:0-15", "3:0-15", "--rate", "1000",
                                     "--duration", "60", "--activate", "--hdf5", path], timeout=60, preexec_fn=limits)
        assert made.returncode == 1, made.stderr
        last = made.stderr.splitlines()[-1]
        told = re.fullmatch(rf"dravik record: cannot write {re.escape(path)}: (No space left on device|File too large.*); "
                            rf"the recording ends: {re.escape(path)} holds (\d+) of 60000 rows, and opens", last)
        assert told, made.stderr
        assert os.path.getsize(path) <= size
        # Closed whole: it opens without single-writer mode, with the rows it says it holds.
        with h5py.File(path, "r") as file:
            rows = assert_whole(file)
            assert rows == int(told.group(2)) == file.attrs["rows_written"] > 500
            assert file.attrs["ended"] == "the file took no more rows"
            assert numpy.ptp(file["card3/ai"][:, 15]) > 1.0
    finally:
        if limit == "tmpfs":
            subprocess.run(["umount", place], check=False)
