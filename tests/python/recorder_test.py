"""recorder_test.py - the polling recorder.
Its pacing and time base on a scripted card, against dravikd, and the CSV it writes."""

import csv
import io
import math

import pytest

import dravik
from dravik.recorder import Recorder, Row


class ScriptedCard:
    """A card whose ScanCount and inputs follow a script; its clock advances only when slept."""

    class Library:
        def __init__(self, fscan):
            self.RTD = type("Block", (), {"Header": type("Header", (), {"Fscan": fscan})()})()

    def __init__(self, scan_counts, fscan=1000):
        self.library = self.Library(fscan)
        self.scan_counts = list(scan_counts)
        self.reads = 0
        self.now = 100.0
        self.slept = []

    @property
    def scan_count(self):
        value = self.scan_counts[min(self.reads, len(self.scan_counts) - 1)]
        self.reads += 1
        return value

    def ai(self, channel):
        return channel + self.reads / 1000

    def clock(self):
        return self.now

    def sleep(self, seconds):
        self.slept.append(seconds)
        self.now += seconds


def recorder(card, channels=(0,), rate=10.0, duration=0.5):
    return Recorder(card, channels, rate, duration, clock=card.clock, sleep=card.sleep)


def test_samples_are_paced_by_the_rate_and_timed_by_the_scans():
    card = ScriptedCard([5000, 5100, 5200, 5300, 5400])
    rows = recorder(card, channels=(2, 7)).run()
    assert len(rows) == 5
    assert card.slept == pytest.approx([0.1] * 4)
    assert [row.scans for row in rows] == [0, 100, 200, 300, 400]
    assert [row.time for row in rows] == pytest.approx([0.0, 0.1, 0.2, 0.3, 0.4])
    assert all(len(row.values) == 2 and row.values[0] < row.values[1] for row in rows)


def test_the_time_base_follows_scan_count_across_its_wrap():
    card = ScriptedCard([2**32 - 150, 2**32 - 50, 50, 150], fscan=500)
    rows = recorder(card, rate=2.0, duration=2.0).run()
    assert [row.scans for row in rows] == [0, 100, 200, 300]
    assert [row.time for row in rows] == pytest.approx([0.0, 0.2, 0.4, 0.6])


def test_a_late_sample_is_taken_at_once_and_timed_as_it_was():
    card = ScriptedCard([0, 400, 500])
    card.sleep = lambda seconds: None  # the clock stands still...
    card.clock = iter([0.0, 0.0, 0.35, 0.35]).__next__  # ...then jumps past the second sample's moment
    rows = Recorder(card, (0,), 10.0, 0.3, clock=card.clock, sleep=card.sleep).run()
    assert [row.time for row in rows] == pytest.approx([0.0, 0.4, 0.5])


BAD_ARGUMENTS = [  # (what, channels, rate, duration, error)
    ("no channels", (), 10, 1, ValueError),
    ("channel 16", (16,), 10, 1, IndexError),
    ("rate 0", (0,), 0, 1, ValueError),
    ("rate NaN", (0,), float("nan"), 1, ValueError),
    ("rate infinite", (0,), float("inf"), 1, ValueError),
    ("negative duration", (0,), 10, -1, ValueError),
    ("duration as text", (0,), 10, "1", ValueError),
]


@pytest.mark.parametrize("what, channels, rate, duration, error", BAD_ARGUMENTS, ids=[case[0] for case in BAD_ARGUMENTS])
def test_bad_arguments_are_refused(what, channels, rate, duration, error):
    with pytest.raises(error):
        Recorder(ScriptedCard([0]), channels, rate, duration)


def test_without_a_time_base_nothing_is_recorded():
    card = ScriptedCard([0], fscan=0)
    with pytest.raises(dravik.DravikError, match="Fscan is 0"):
        recorder(card).run()
    card.library.RTD = None
    with pytest.raises(dravik.DravikError, match="no shared block"):
        recorder(card).run()


def test_recording_from_dravikd_across_the_scan_counter_s_wrap(library, start_daemon, tmp_path):
    scenario = tmp_path / "wrap.scenario"
    scenario.write_text("[driver]\nfscan = 2000\n[card 1]\nscan_start = 4294967000\nad4 = constant -3.5\n")
    start_daemon(f"--scenario={scenario}")
    with library as drv:
        card = drv.card(1)
        card.enable(True)
        card.activate()
        rows = dravik.record(card, channels=[4], rate=50, duration=0.4)
    assert len(rows) == 20
    assert all(later.scans > earlier.scans for earlier, later in zip(rows, rows[1:]))
    assert rows[-1].scans > 296, "the recording did not cross the wrap"
    # The driver's time agrees with the pace within what a loaded machine may lag.
    assert rows[-1].time == pytest.approx(rows[-1].scans / 2000)
    assert 0.3 <= rows[-1].time <= 1.5
    assert all(math.isclose(row.values[0], -3.5, abs_tol=0.001) for row in rows)


def test_the_csv_reads_back_exactly(tmp_path):
    rows = [Row(0.0, 0, (0.1, -2.5000762939453125)), Row(1 / 3, 333, (1e-300, 9.999694824218750))]
    path = tmp_path / "rows.csv"
    dravik.write_csv(rows, path, channels=[3, 12])
    with open(path, newline="") as file:
        lines = list(csv.reader(file))
    assert lines[0] == ["time_s", "scans", "ai3", "ai12"]
    back = [Row(float(line[0]), int(line[1]), tuple(float(value) for value in line[2:])) for line in lines[1:]]
    assert back == rows
    text = io.StringIO()
    dravik.write_csv(rows, text, channels=[3, 12])
    assert text.getvalue() == path.read_text()


def test_the_csv_refuses_rows_that_do_not_fit_its_channels():
    with pytest.raises(ValueError, match="2 values for 1 channels"):
        dravik.write_csv([Row(0.0, 0, (1.0, 2.0))], io.StringIO(), channels=[0])
