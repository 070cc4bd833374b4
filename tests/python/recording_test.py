"""recording_test.py - dravik.read_recording on the files of dravik record.
Those are CSV and HDF5 of one scenario; also on files of write_csv, and on files that are no recording."""

import os
import subprocess

import h5py
import numpy
import pytest

import dravik
from conftest import required_environment


@pytest.fixture
def recordings(start_daemon, tmp_path):
    """One scenario recorded by the tool twice, as CSV and as HDF5: constant inputs, so that both hold the same volts."""
    daemon = start_daemon("--ad=0.*=constant -2.5", "--ad=0.6=constant 7.5", "--ad=3.2=constant 0.75",
                          "--digin=3=pattern 0x3C")
    environment = dict(os.environ, **daemon.environment())
    paths = {}
    for kind in ("csv", "hdf5"):
        paths[kind] = str(tmp_path / f"rows.{'h5' if kind == 'hdf5' else 'csv'}")
        made = subprocess.run([required_environment("DRAVIK_TOOL"), "record", "--channels", "0:5-6", "3:2", "--rate",
                               "40", "--duration", "0.5", "--activate", f"--{kind}", paths[kind]],
                              env=environment, capture_output=True, text=True, timeout=60)
        assert made.returncode == 0, made.stderr
    return paths


def test_both_formats_read_into_the_same_arrays(recordings):
    from_csv = dravik.read_recording(recordings["csv"])
    from_hdf5 = dravik.read_recording(recordings["hdf5"])
    for recording in (from_csv, from_hdf5):
        assert len(recording) == 20 and sorted(recording.cards) == [0, 3]
        assert recording.time_s.dtype == numpy.float64 and recording.scans.dtype == numpy.uint64
        assert recording.wall_clock.dtype == numpy.dtype("datetime64[us]")
        numpy.testing.assert_array_equal(recording.time_s, recording.scans / 1000.0)
        card0, card3 = recording.cards[0], recording.cards[3]
        assert card0.channels == (5, 6) and card3.channels == (2,)
        assert card0.ai.shape == (20, 2) and card0.ai.dtype == numpy.float64
        numpy.testing.assert_allclose(card0.ai[0], [-2.5, 7.5], atol=1e-3)
        assert card3.di.dtype == numpy.uint8 and set(card3.di) == {0x3C}
        assert card3.pulses.dtype == numpy.int32
    for card in (0, 3):
        numpy.testing.assert_array_equal(from_csv.cards[card].ai, from_hdf5.cards[card].ai)
        numpy.testing.assert_array_equal(from_csv.cards[card].di, from_hdf5.cards[card].di)
    assert from_hdf5.attrs["fscan"] == 1000 and from_hdf5.attrs["ended"] == "done"
    assert list(from_hdf5.cards[3].attrs["channel_names"]) == ["ai2"]


def test_the_data_frame_has_the_csv_columns_and_values(recordings):
    pandas = pytest.importorskip("pandas")
    by_pandas = pandas.read_csv(recordings["csv"])
    for path in recordings.values():
        frame = dravik.read_recording(path).to_frame()
        assert list(frame.columns) == list(by_pandas.columns)
        for column in ("c0_ai5", "c0_ai6", "c3_ai2", "c3_di"):
            numpy.testing.assert_array_equal(frame[column].to_numpy(), by_pandas[column].to_numpy())
        assert frame["wall_clock"].dtype == numpy.dtype("datetime64[ns]")
    frame = dravik.read_recording(recordings["csv"]).to_frame()
    numpy.testing.assert_array_equal(frame["time_s"].to_numpy(), by_pandas["time_s"].to_numpy())
    numpy.testing.assert_array_equal(frame["wall_clock"].to_numpy(),
                                     pandas.to_datetime(by_pandas["wall_clock"]).dt.tz_localize(None).to_numpy())


def test_write_csv_files_read_with_their_channels_under_no_card(tmp_path):
    path = tmp_path / "python.csv"
    rows = [dravik.Row(0.0, 0, (1.5, -0.25)), dravik.Row(0.01, 10, (1.25, 0.1))]
    dravik.write_csv(rows, path, channels=[3, 9])
    recording = dravik.read_recording(path)
    assert list(recording.cards) == [None] and recording.wall_clock is None
    assert recording.cards[None].channels == (3, 9) and recording.cards[None].di is None
    numpy.testing.assert_array_equal(recording.cards[None].ai, [[1.5, -0.25], [1.25, 0.1]])
    numpy.testing.assert_array_equal(recording.scans, [0, 10])


def test_files_that_are_no_recording_are_named_with_the_place(tmp_path):
    cases = [
        ("empty.csv", "", "empty.csv: empty: no header line"),
        ("other.csv", "a,b\n1,2\n", "other.csv:1: not a recording's header"),
        ("column.csv", "time_s,scans,c0_ai16\n", "column.csv:1: column 3 'c0_ai16' is not a recording's column"),
        ("short.csv", "time_s,scans,ai0\n0,0,1.5\n0.1,1\n", "short.csv:3: 2 fields, not 3 as in the header"),
        ("number.csv", "time_s,scans,ai0\n0,0,x\n", "number.csv:2: could not convert string to float: 'x'"),
    ]
    for name, text, message in cases:
        path = tmp_path / name
        path.write_text(text)
        with pytest.raises(dravik.DravikError) as raised:
            dravik.read_recording(path)
        assert str(raised.value).startswith(f"{path}{message[len(name):]}"), (name, str(raised.value))
    path = tmp_path / "other.h5"
    with h5py.File(path, "w") as file:
        file["time_s"] = numpy.zeros(3)
    with pytest.raises(dravik.DravikError, match="not a recording of dravik record: no dataset 'scans'"):
        dravik.read_recording(path)


def test_a_broker_recording_reads_its_samples_in_time_order(tmp_path):
    """A file laid out as record --broker writes it, made here by h5py: samples as they came."""
    path = tmp_path / "broker.h5"
    metrics = numpy.array([(b"mill", b"card0", b"AI/03", b"Double"), (b"tank", b"", b"Level", b"Float")],
                          dtype=[("node", "S64"), ("device", "S64"), ("name", "S128"), ("datatype", "S16")])
    samples = numpy.array([(2000, 0, 2.5, 0), (3000, 1, 9.0, 0), (1000, 1, 7.0, 1), (2500, 0, 2.25, 0),
                           (4000, 2, 1.0, 0)],  # the last names a metric row the file does not hold yet
                          dtype=[("timestamp_ms", "<u8"), ("metric", "<u4"), ("value", "<f8"), ("historical", "u1")])
    events = numpy.array([(900, 950, b"NBIRTH", b"tank", b"", 3)],
                         dtype=[("timestamp_ms", "<u8"), ("received_ms", "<u8"), ("type", "S8"), ("node", "S64"),
                                ("device", "S64"), ("bdseq", "<i8")])
    with h5py.File(path, "w") as file:
        file.attrs["format"] = "dravik broker recording 1"
        file["metrics"], file["samples"], file["events"] = metrics, samples, events
    recording = dravik.read_recording(path)
    assert isinstance(recording, dravik.BrokerRecording) and len(recording) == 4
    assert recording.metrics == [("mill", "card0", "AI/03", "Double"), ("tank", "", "Level", "Float")]
    assert list(recording.samples["timestamp_ms"]) == [1000, 2000, 2500, 3000]
    times, values = recording.series("tank", "", "Level")
    assert list(times) == [1000, 3000] and list(values) == [7.0, 9.0]
    assert recording.events[0]["bdseq"] == 3
    pandas = pytest.importorskip("pandas")
    frame = recording.to_frame()
    assert list(frame.columns) == ["time", "node", "device", "metric", "datatype", "value", "historical"]
    assert list(frame["metric"]) == ["Level", "AI/03", "AI/03", "Level"]
    assert list(frame["historical"]) == [True, False, False, False]
    assert frame["time"].iloc[0] == pandas.Timestamp(1000, unit="ms")
