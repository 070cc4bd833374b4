"""recorder.py - sampling chosen analog inputs of a card at a steady rate.
Timestamped by the driver's scans, and writing them as CSV.

The samples are paced by the computer's monotonic clock; each row's time is the driver's: the
scans counted since the first row (ScanCount, followed across its wrap at 2**32) divided by
Fscan, the scans per second, as the driver gives it when the recording starts. A row reads ScanCount first and then the channels one after
the other, so its values are of that moment give or take the reads' own time.
"""

import csv
import math
import time
from typing import NamedTuple, Tuple

from .errors import DravikError, checked_index
from .layout import CHANNEL_COUNT


class Row(NamedTuple):
    time: float                 # seconds since the first row, by the driver's scans
    scans: int                  # scans since the first row
    values: Tuple[float, ...]   # volts, one per recorded channel, in the recorder's order


class Recorder:
    """Samples `channels` of `card` `rate` times a second for `duration` seconds.

    The first sample is taken at once and the others at 1/rate apart; round(duration * rate)
    samples in all, at least one. A sample that comes late (a busy machine) is taken at once;
    its time says when it really was.
    """

    def __init__(self, card, channels, rate, duration, clock=time.monotonic, sleep=time.sleep):
        self.card = card
        self.channels = tuple(checked_index(channel, CHANNEL_COUNT, "analog input") for channel in channels)
        if not self.channels:
            raise ValueError("no channels to record")
        if not (isinstance(rate, (int, float)) and math.isfinite(rate) and rate > 0):
            raise ValueError(f"the rate must be a positive number of samples per second, not {rate!r}")
        if not (isinstance(duration, (int, float)) and math.isfinite(duration) and duration >= 0):
            raise ValueError(f"the duration must be a number of seconds, 0 or more, not {duration!r}")
        self.rate = float(rate)
        self.duration = float(duration)
        self.samples = max(1, round(self.duration * self.rate))
        self._clock = clock
        self._sleep = sleep

    def _fscan(self):
        block = self.card.library.RTD
        if block is None:
            raise DravikError("no shared block: the driver gives no time base")
        fscan = block.Header.Fscan
        if fscan == 0:
            raise DravikError("Fscan is 0: the driver gives no time base")
        return fscan

    def run(self):
        """Records; returns the rows."""
        fscan = self._fscan()
        rows = []
        start = self._clock()
        previous = self.card.scan_count
        scans = 0
        for sample in range(self.samples):
            delay = start + sample / self.rate - self._clock()
            if delay > 0:
                self._sleep(delay)
            if sample > 0:
                if self.card.library.RTD is None:
                    raise DravikError("the shared block went away while recording")
                now = self.card.scan_count
                scans += (now - previous) & 0xFFFFFFFF
                previous = now
            values = tuple(self.card.ai(channel) for channel in self.channels)
            rows.append(Row(scans / fscan, scans, values))
        return rows


def record(card, channels, rate, duration):
    """Records `channels` of `card` at `rate` samples per second for `duration` seconds; returns the rows."""
    return Recorder(card, channels, rate, duration).run()


def write_csv(rows, file, channels):
    """Writes rows as CSV to `file` (a path or an open text file): a header
    "time_s,scans,ai<channel>,...", then one line per row. Numbers are written so that they
    read back exactly (Python's shortest round-trip form)."""
    channels = tuple(channels)
    if isinstance(file, (str, bytes)) or hasattr(file, "__fspath__"):
        with open(file, "w", newline="", encoding="utf-8") as opened:
            _write(rows, opened, channels)
    else:
        _write(rows, file, channels)


def _write(rows, file, channels):
    writer = csv.writer(file, lineterminator="\n")
    writer.writerow(["time_s", "scans", *(f"ai{channel}" for channel in channels)])
    for row in rows:
        if len(row.values) != len(channels):
            raise ValueError(f"a row has {len(row.values)} values for {len(channels)} channels")
        writer.writerow([repr(row.time), row.scans, *(repr(value) for value in row.values)])
