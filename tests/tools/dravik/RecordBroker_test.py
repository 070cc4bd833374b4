"""RecordBroker_test.py - dravik record --broker against a real mosquitto.
Two dravik bridge edge nodes and a hand-made one; the file read back by h5py.

The hand-made node's payloads are built by Python's protobuf from the bridge's schema and sent
by mosquitto_pub: a birth, then data with a historical sample that came late.
"""

import os
import shutil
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
PROTO = os.environ["SPARKPLUG_PROTO"]

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from dravikd_child import DravikdChild  # noqa: E402
from mosquitto_child import Broker, wait_until  # noqa: E402
from sparkplug_schema import compiled_schema  # noqa: E402


@pytest.fixture(scope="module")
def sparkplug():
    with compiled_schema(PROTO) as module:
        yield module


@pytest.fixture
def folder():
    path = tempfile.mkdtemp(prefix="record-broker-")
    yield path
    shutil.rmtree(path, ignore_errors=True)


def publish(broker, topic, payload):
    with tempfile.NamedTemporaryFile(delete=False) as file:
        file.write(payload.SerializeToString())
    try:
        subprocess.run(["mosquitto_pub", *broker.client_options(), "-q", "1", "-t", topic, "-f", file.name],
                       check=True, timeout=10)
    finally:
        os.unlink(file.name)


def text(value):
    return value.decode() if isinstance(value, bytes) else value


def test_a_groups_nodes_births_deaths_and_history_go_into_one_file(folder, sparkplug):
    broker = Broker(folder)
    broker.start()
    started = []
    try:
        # Input 5 is noise, so that data flows: a node whose births the recorder has not seen is
        # asked for them when its data comes.
        daemons = [DravikdChild(DRAVIKD, ["--cards", "2", "--ad", "0.3=constant 2.5", "--ad", "0.5=noise amplitude=2"]),
                   DravikdChild(DRAVIKD, ["--cards", "1", "--ad", "0.3=constant -1.25", "--ad", "0.5=noise amplitude=2"])]
        started += daemons
        bridges = []
        for daemon, node in zip(daemons, ("millA", "millB")):
            log = open(os.path.join(folder, f"{node}.log"), "wb")
            bridges.append(subprocess.Popen([TOOL, "bridge", "--broker", broker.url(), "--group", "plant", "--node",
                                             node, "--rate", "20"], env=dict(os.environ, **daemon.environment()),
                                            stdout=log, stderr=subprocess.STDOUT))
        time.sleep(1.0)  # both born before the recorder comes: it asks them for their births again
        everything, only_a = os.path.join(folder, "plant.h5"), os.path.join(folder, "millA.h5")
        recorders = [subprocess.Popen([TOOL, "record", "--broker", broker.url(), "--group", "plant", *extra,
                                       "--hdf5", path, "--duration", "5"], stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True)
                     for path, extra in ((everything, []), (only_a, ["--node", "millA"]))]
        start_ms = int(time.time() * 1000)

        # A node of our own making: its birth, then a live value and one from a minute ago.
        birth = sparkplug.Payload(timestamp=start_ms, seq=0)
        birth.metrics.add(name="bdSeq", datatype=sparkplug.Int64, long_value=4)
        birth.metrics.add(name="Tank/Level", alias=1, datatype=sparkplug.Double, double_value=10.0)
        birth.metrics.add(name="Tank/Name", alias=2, datatype=sparkplug.String, string_value="north")
        time.sleep(1.0)
        publish(broker, "spBv1.0/plant/NBIRTH/tank", birth)
        data = sparkplug.Payload(timestamp=start_ms + 1500, seq=1)
        data.metrics.add(alias=1, datatype=sparkplug.Double, double_value=11.0, timestamp=start_ms + 1500)
        data.metrics.add(alias=1, datatype=sparkplug.Double, double_value=7.0, timestamp=start_ms - 60000,
                         is_historical=True)
        publish(broker, "spBv1.0/plant/NDATA/tank", data)
        time.sleep(1.0)
        bridges[1].send_signal(signal.SIGTERM)  # millB says its death
        assert bridges[1].wait(10) == 0
        outputs = [recorder.communicate(timeout=30) for recorder in recorders]
        for recorder, (out, err) in zip(recorders, outputs):
            assert recorder.returncode == 0, err
        end_ms = int(time.time() * 1000)
    finally:
        for process in locals().get("bridges", []):
            process.terminate()
            process.wait(10)
        for daemon in started:
            daemon.close()
        broker.stop()

    with h5py.File(everything, "r") as file:
        assert file.attrs["format"] == "dravik broker recording 1" and file.attrs["ended"] == "done"
        assert file.attrs["group"] == "plant" and file.attrs["node"] == "" and file.attrs["broker"] == broker.url()
        metrics = file["metrics"][:]
        samples = file["samples"][:]
        events = file["events"][:]
        assert samples.dtype.names == ("timestamp_ms", "metric", "value", "historical")
        assert file.attrs["samples_written"] == len(samples) > 0
        rows = {(text(row["node"]), text(row["device"]), text(row["name"])): index for index, row in enumerate(metrics)}
        assert text(metrics[rows[("millA", "card0", "AI/03")]]["datatype"]) == "Double"
        assert ("tank", "", "Tank/Name") not in rows, "text is no sample"

        def values(node, device, name):
            chosen = samples[samples["metric"] == rows[(node, device, name)]]
            return chosen

        for node, volts in (("millA", 2.5), ("millB", -1.25)):
            chosen = values(node, "card0", "AI/03")
            assert len(chosen) >= 1
            numpy.testing.assert_allclose(chosen["value"], volts, atol=1e-3)
            assert numpy.all((chosen["timestamp_ms"] > start_ms - 10000) & (chosen["timestamp_ms"] <= end_ms))
        assert ("millA", "card1", "AI/03") in rows and ("millB", "card1", "AI/03") not in rows
        tank = values("tank", "", "Tank/Level")
        assert sorted(zip(tank["timestamp_ms"].tolist(), tank["value"].tolist(), tank["historical"].tolist())) == [
            (start_ms - 60000, 7.0, 1), (start_ms, 10.0, 0), (start_ms + 1500, 11.0, 0)]
        # Within a flush the samples are in time order: the late historical one before the live one.
        assert list(tank["timestamp_ms"]).index(start_ms - 60000) < list(tank["timestamp_ms"]).index(start_ms + 1500)

        kinds = [(text(event["type"]), text(event["node"]), text(event["device"])) for event in events]
        for expected in [("NBIRTH", "millA", ""), ("DBIRTH", "millA", "card0"), ("DBIRTH", "millA", "card1"),
                         ("NBIRTH", "millB", ""), ("DBIRTH", "millB", "card0"), ("NBIRTH", "tank", ""),
                         ("NDEATH", "millB", "")]:
            assert expected in kinds, (expected, kinds)
        tank_birth = events[kinds.index(("NBIRTH", "tank", ""))]
        assert tank_birth["bdseq"] == 4 and tank_birth["timestamp_ms"] == start_ms
        births_b = [event["bdseq"] for event, kind in zip(events, kinds) if kind[:2] == ("NBIRTH", "millB")]
        assert events[kinds.index(("NDEATH", "millB", ""))]["bdseq"] == births_b[-1] >= 0
        assert numpy.all(events["received_ms"] >= start_ms - 2000)

    with h5py.File(only_a, "r") as file:
        nodes = {text(node) for node in file["metrics"]["node"]}
        assert nodes == {"millA"}
        assert {text(node) for node in file["events"]["node"]} == {"millA"}


def test_a_broker_recording_needs_a_group_and_an_hdf5_file(folder):
    cases = [
        (["--broker", "mqtt://127.0.0.1:1", "--hdf5", "x.h5"], "--group"),
        (["--broker", "mqtt://127.0.0.1:1", "--group", "g"], "a broker's data is recorded into HDF5 only"),
        (["--broker", "mqtt://127.0.0.1:1", "--group", "g", "--hdf5", "x.h5", "--channels", "0:1"], "--channels"),
        (["--broker", "mqtt://127.0.0.1:1", "--group", "a/b", "--hdf5", "x.h5"], "--group"),
        (["--broker", "http://x", "--group", "g", "--hdf5", "x.h5"], "mqtt://"),
    ]
    for arguments, said in cases:
        made = subprocess.run([TOOL, "record", *arguments], cwd=folder, capture_output=True, text=True, timeout=30)
        assert made.returncode == 2, (arguments, made.stderr)
        assert said in made.stderr and len(made.stderr.splitlines()) == 1, (arguments, made.stderr)
        assert not os.path.exists(os.path.join(folder, "x.h5"))
