"""recording.py - reading a recording back.
The CSV or HDF5 file of `dravik record` (or the CSV of write_csv) as numpy arrays, and as a pandas DataFrame.

    rec = dravik.read_recording("run.h5")      # or "run.csv"
    rec.time_s, rec.scans, rec.wall_clock      # one value a row
    rec.cards[0].ai[:, 2]                      # volts of the third channel recorded of card 0
    rec.to_frame()                             # the CSV's columns, when pandas is installed

The format is told by the file's first bytes, not by its name. An HDF5 file is opened in
single-writer / multiple-reader mode, so that a file still being recorded, or one whose
recorder was killed, opens with every row up to its last flush.
"""

import csv
import re

from .errors import DravikError

HDF5_SIGNATURE = b"\x89HDF\r\n\x1a\n"
_COLUMN = re.compile(r"^(?:c([0-3])_)?(?:ai([0-9]|1[0-5])|(di)|(pulses))$")


def _numpy():
    try:
        import numpy
    except ImportError:
        raise DravikError("reading a recording needs numpy (Debian: python3-numpy; pip: numpy)") from None
    return numpy


class CardRecording:
    """One card's part of a recording: `ai` volts [rows, channels] (float64), `di` the digital
    inputs 0 to 7 as bits (uint8), `pulses` counted since the first row (int32), `channels` the
    analog inputs in the order of ai's columns, and `attrs` (the HDF5 group's attributes)."""

    def __init__(self, card, channels, ai, di, pulses, attrs=None):
        self.card = card
        self.channels = tuple(channels)
        self.ai = ai
        self.di = di
        self.pulses = pulses
        self.attrs = dict(attrs or {})

    def __repr__(self):
        return f"CardRecording(card={self.card}, channels={list(self.channels)}, rows={len(self.ai)})"


class Recording:
    """A whole recording: `time_s` (float64 seconds by the driver's scans), `scans` (uint64),
    `wall_clock` (numpy datetime64[us], UTC; None for write_csv's files, which have none),
    `cards` by card number (None for write_csv's, which name no card), and `attrs` (the HDF5
    file's attributes: Fscan, start time, versions, driver route, rows repeated and missed...;
    empty for CSV)."""

    def __init__(self, path, time_s, scans, wall_clock, cards, attrs=None):
        self.path = path
        self.time_s = time_s
        self.scans = scans
        self.wall_clock = wall_clock
        self.cards = cards
        self.attrs = dict(attrs or {})

    def __len__(self):
        return len(self.time_s)

    def __repr__(self):
        return f"Recording({self.path!r}, rows={len(self)}, cards={list(self.cards)})"

    def to_frame(self):
        """A pandas DataFrame with the CSV's columns: time_s, scans, wall_clock, then for each card
        cC_aiN..., cC_di, cC_pulses (aiN, di and pulses for a card that is not named)."""
        try:
            import pandas
        except ImportError:
            raise DravikError("a DataFrame needs pandas (Debian: python3-pandas; pip: pandas)") from None
        columns = {"time_s": self.time_s, "scans": self.scans}
        if self.wall_clock is not None:
            columns["wall_clock"] = self.wall_clock
        for card in self.cards.values():
            prefix = "" if card.card is None else f"c{card.card}_"
            for index, channel in enumerate(card.channels):
                columns[f"{prefix}ai{channel}"] = card.ai[:, index]
            if card.di is not None:
                columns[f"{prefix}di"] = card.di
            if card.pulses is not None:
                columns[f"{prefix}pulses"] = card.pulses
        return pandas.DataFrame(columns)


class BrokerRecording:
    """A recording of a broker's Sparkplug data (dravik record --broker): `metrics` a list of
    (node, device, name, datatype), `samples` a numpy structured array (timestamp_ms, metric,
    value, historical) in time order (a historical sample where its time puts it; `metric` is
    the row of `metrics`), `events` one (timestamp_ms, received_ms, type, node, device, bdseq)
    per birth and death, in the order they came, and `attrs` the file's attributes."""

    def __init__(self, path, metrics, samples, events, attrs):
        self.path = path
        self.metrics = metrics
        self.samples = samples
        self.events = events
        self.attrs = dict(attrs)

    def __len__(self):
        return len(self.samples)

    def __repr__(self):
        return f"BrokerRecording({self.path!r}, samples={len(self)}, metrics={len(self.metrics)})"

    def series(self, node, device, name):
        """(timestamps in ms, values) of one metric, in time order; device "" for the node's own."""
        rows = [index for index, metric in enumerate(self.metrics) if metric[:3] == (node, device, name)]
        chosen = self.samples[_numpy().isin(self.samples["metric"], rows)]
        return chosen["timestamp_ms"], chosen["value"]

    def to_frame(self):
        """A pandas DataFrame of the samples, in time order: time (UTC), node, device, metric, datatype, value, historical."""
        try:
            import pandas
        except ImportError:
            raise DravikError("a DataFrame needs pandas (Debian: python3-pandas; pip: pandas)") from None
        numpy = _numpy()
        index = self.samples["metric"]
        table = numpy.array(self.metrics, dtype=object).reshape(len(self.metrics), 4)
        return pandas.DataFrame({
            "time": self.samples["timestamp_ms"].astype("datetime64[ms]"),
            "node": table[index, 0] if len(index) else [], "device": table[index, 1] if len(index) else [],
            "metric": table[index, 2] if len(index) else [], "datatype": table[index, 3] if len(index) else [],
            "value": self.samples["value"], "historical": self.samples["historical"].astype(bool)})


def read_recording(path):
    """Reads the recording at `path` (CSV or HDF5, told by its content) into a Recording (a
    BrokerRecording for a broker's)."""
    with open(path, "rb") as probe:
        start = probe.read(len(HDF5_SIGNATURE))
    if start == HDF5_SIGNATURE:
        return _read_hdf5(path)
    return _read_csv(path)


def _read_hdf5(path):
    numpy = _numpy()
    try:
        import h5py
    except ImportError:
        raise DravikError("reading an HDF5 recording needs h5py (Debian: python3-h5py; pip: h5py)") from None
    try:
        opened = h5py.File(path, "r", swmr=True)
    except OSError as error:
        raise DravikError(f"{path}: not an HDF5 file that opens: {error}") from None
    with opened as file:
        if str(file.attrs.get("format", "")).startswith("dravik broker recording"):
            return _read_broker(path, file, numpy)
        for name in ("time_s", "scans", "wall_clock"):
            if name not in file:
                raise DravikError(f"{path}: not a recording of dravik record: no dataset {name!r}")
        rows = file["time_s"].shape[0]  # the datasets grow one after the other: the shortest holds
        cards = {}
        for card in file.attrs.get("cards", []):
            group = file.get(f"card{int(card)}")
            if group is None:
                raise DravikError(f"{path}: card {int(card)} is listed but has no group card{int(card)}")
            rows = min(rows, group["ai"].shape[0], group["di"].shape[0], group["pulses"].shape[0])
        rows = min(rows, file["scans"].shape[0], file["wall_clock"].shape[0])
        for card in file.attrs.get("cards", []):
            group = file[f"card{int(card)}"]
            cards[int(card)] = CardRecording(int(card), [int(channel) for channel in group.attrs["channels"]],
                                             group["ai"][:rows], group["di"][:rows], group["pulses"][:rows],
                                             _attributes(group))
        wall = file["wall_clock"][:rows].astype("datetime64[us]")
        return Recording(path, file["time_s"][:rows], file["scans"][:rows], wall, cards, _attributes(file))


def _read_broker(path, file, numpy):
    def text(value):
        return value.decode("utf-8", "replace") if isinstance(value, bytes) else str(value)

    for name in ("metrics", "samples", "events"):
        if name not in file:
            raise DravikError(f"{path}: not a broker recording of dravik record: no dataset {name!r}")
    metrics = [(text(row["node"]), text(row["device"]), text(row["name"]), text(row["datatype"]))
               for row in file["metrics"][:]]
    samples = file["samples"][:]
    # A sample names a metric row: one that names a row not yet flushed (a crash) is left out.
    samples = samples[samples["metric"] < len(metrics)]
    samples = samples[numpy.argsort(samples["timestamp_ms"], kind="stable")]
    return BrokerRecording(path, metrics, samples, file["events"][:], _attributes(file))


def _attributes(owner):
    values = {}
    for name, value in owner.attrs.items():
        values[name] = value.item() if hasattr(value, "item") and getattr(value, "shape", None) == () else value
    return values


def _read_csv(path):
    numpy = _numpy()
    with open(path, newline="", encoding="utf-8") as file:
        reader = csv.reader(file)
        try:
            header = next(reader)
        except StopIteration:
            raise DravikError(f"{path}: empty: no header line") from None
        except (csv.Error, UnicodeDecodeError) as error:
            raise DravikError(f"{path}:1: {error}") from None
        if header[:2] != ["time_s", "scans"]:
            raise DravikError(f"{path}:1: not a recording's header: it begins with time_s,scans")
        has_wall = len(header) > 2 and header[2] == "wall_clock"
        # Where each card's columns are: its analog inputs in order, its di and pulses.
        cards = {}
        for index, name in enumerate(header[3 if has_wall else 2:], start=3 if has_wall else 2):
            match = _COLUMN.match(name)
            if match is None:
                raise DravikError(f"{path}:1: column {index + 1} {name!r} is not a recording's column")
            card = None if match.group(1) is None else int(match.group(1))
            place = cards.setdefault(card, {"channels": [], "ai": [], "di": None, "pulses": None})
            if match.group(2) is not None:
                place["channels"].append(int(match.group(2)))
                place["ai"].append(index)
            else:
                place["di" if match.group(3) else "pulses"] = index
        times, scans, walls = [], [], []
        rows = {card: {"ai": [], "di": [], "pulses": []} for card in cards}
        try:
            for line, fields in enumerate(reader, start=2):
                if len(fields) != len(header):
                    raise DravikError(f"{path}:{line}: {len(fields)} fields, not {len(header)} as in the header")
                try:
                    times.append(float(fields[0]))
                    scans.append(int(fields[1]))
                    if has_wall:
                        walls.append(numpy.datetime64(fields[2].rstrip("Z"), "us"))
                    for card, place in cards.items():
                        rows[card]["ai"].append([float(fields[index]) for index in place["ai"]])
                        for kind in ("di", "pulses"):
                            if place[kind] is not None:
                                rows[card][kind].append(int(fields[place[kind]]))
                except ValueError as error:
                    raise DravikError(f"{path}:{line}: {error}") from None
        except (csv.Error, UnicodeDecodeError) as error:
            raise DravikError(f"{path}: {error}") from None
    result = {}
    for card, place in cards.items():
        ai = numpy.array(rows[card]["ai"], dtype=numpy.float64).reshape(len(times), len(place["channels"]))
        di = None if place["di"] is None else numpy.array(rows[card]["di"], dtype=numpy.uint8)
        pulses = None if place["pulses"] is None else numpy.array(rows[card]["pulses"], dtype=numpy.int32)
        result[card] = CardRecording(card, place["channels"], ai, di, pulses)
    wall = numpy.array(walls, dtype="datetime64[us]") if has_wall else None
    return Recording(path, numpy.array(times, dtype=numpy.float64), numpy.array(scans, dtype=numpy.uint64), wall,
                     result)
