"""Bridge_test.py - dravik bridge and bridge listen against a real mosquitto and dravikd children.

Every payload the bridge sends is read here by Python's protobuf, compiled by protoc from the
same schema file, and taken from mosquitto_sub's hexadecimal output: never by the bridge's
own code. Each test starts its own broker on a free loopback port and its own daemons in
temporary folders; every wait has a deadline.
"""

import importlib
import json
import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import pytest

TOOL = os.environ["DRAVIK_TOOL"]
DRAVIKD = os.environ["DRAVIKD"]
PROTO = os.environ["SPARKPLUG_PROTO"]

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from dravikd_child import DravikdChild  # noqa: E402
from mosquitto_child import Broker, wait_until  # noqa: E402

# Every metric of the node and of a card, with its Sparkplug data type.
NODE_METRICS = {"Node Control/Rebirth": "Boolean", "Properties/Fscan": "UInt16", "Properties/State": "Int32",
                "Properties/RunFlag": "UInt16", "Properties/NCards": "UInt16", "Properties/Route": "String",
                "Properties/Version": "String"}
CARD_METRICS = {**{f"AI/{channel:02d}": "Double" for channel in range(16)},
                **{f"DI/{bit}": "Boolean" for bit in range(8)},
                "Counters/Pulses": "UInt32", "Counters/Scans": "UInt32", "Counters/Time": "Double",
                **{f"AO/{channel:02d}": "Double" for channel in range(16)},
                **{f"DO/{channel:02d}": "Boolean" for channel in range(16)},
                "Active": "Boolean", "Properties/Port": "UInt16", "Properties/Ranges": "String",
                "Counters/Reset": "Boolean"}


@pytest.fixture(scope="session")
def sparkplug():
    """The schema compiled for Python by protoc, imported from a temporary folder."""
    folder = tempfile.mkdtemp(prefix="sparkplug-")
    subprocess.run(["protoc", f"-I{os.path.dirname(PROTO)}", f"--python_out={folder}", PROTO], check=True)
    sys.path.insert(0, folder)
    try:
        yield importlib.import_module("sparkplug_b_pb2")
    finally:
        sys.path.remove(folder)
        shutil.rmtree(folder, ignore_errors=True)


def type_name(sparkplug, code):
    return sparkplug.DataType.Name(code)


def value_of(metric):
    kind = metric.WhichOneof("value")
    return None if kind is None else getattr(metric, kind)


class Subscriber:
    """mosquitto_sub on spBv1.0/#, its payloads decoded; ready once a probe it published came back."""

    def __init__(self, broker, sparkplug, extra=()):
        self.sparkplug = sparkplug
        self.messages = []  # (topic, payload) in order of arrival
        self.undecodable = []  # topics of payloads that did not parse
        self.lock = threading.Lock()
        self.process = subprocess.Popen(
            ["mosquitto_sub", *broker.client_options(), *extra, "-q", "1", "-t", "spBv1.0/#", "-t", "probe/#",
             "-F", "%t %x"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.probed = threading.Event()
        deadline = time.monotonic() + 10
        while not self.probed.wait(0.2):
            assert time.monotonic() < deadline, "mosquitto_sub did not subscribe"
            subprocess.run(["mosquitto_pub", *broker.client_options(), *extra, "-t", "probe/x", "-m", "x"],
                           check=False, stderr=subprocess.DEVNULL)

    def _read(self):
        for line in self.process.stdout:
            topic, _, hexadecimal = line.rstrip("\n").partition(" ")
            if topic.startswith("probe/"):
                self.probed.set()
                continue
            payload = self.sparkplug.Payload()
            try:
                payload.ParseFromString(bytes.fromhex(hexadecimal))
            except Exception:  # the malformed commands of the tests; anything the bridge sends must parse
                with self.lock:
                    self.undecodable.append(topic)
                continue
            with self.lock:
                self.messages.append((topic, payload))

    def all(self):
        with self.lock:
            return list(self.messages)

    def find(self, kind, timeout=10, start=0, predicate=lambda topic, payload: True):
        """The first message after index `start` whose topic has message type `kind`, with its index."""
        def found():
            for index, (topic, payload) in enumerate(self.all()[start:], start):
                if topic.split("/")[2] == kind and predicate(topic, payload):
                    return index, topic, payload
            return None
        return wait_until(found, timeout, f"a {kind} message")

    def close(self):
        self.process.terminate()
        self.process.wait(10)


class Daemon:
    """dravikd on a device folder given; started again on the same folder after a stop."""

    def __init__(self, folder, arguments=()):
        self.folder = folder
        self.device_dir = os.path.join(folder, "devices")
        os.makedirs(self.device_dir, mode=0o700, exist_ok=True)
        self.arguments = list(arguments)
        self.process = None
        self.start()

    def start(self, arguments=None):
        if arguments is not None:
            self.arguments = list(arguments)
        self.process = subprocess.Popen([DRAVIKD, "--device-dir", self.device_dir, *self.arguments],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def ready():
            assert self.process.poll() is None, "dravikd ended"
            with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as probe:
                return probe.connect_ex(os.path.join(self.device_dir, "DRAVIK.VXD")) == 0
        wait_until(ready, 10, "dravikd ready")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)

    def environment(self):
        return {**os.environ, "DRAVIK_DEVICE_DIR": self.device_dir,
                "DRAVIK_REGISTRY": os.path.join(self.folder, "registry.reg")}

    def tool(self, *arguments):
        return subprocess.run([TOOL, *arguments], env=self.environment(), capture_output=True, text=True, timeout=30)


class Bridge:
    def __init__(self, daemon, broker, *arguments, group="Lab", node="bench1"):
        self.log_path = os.path.join(daemon.folder, f"bridge-{node}-{time.monotonic_ns()}.log")
        self.log = open(self.log_path, "wb")
        self.process = subprocess.Popen(
            [TOOL, "bridge", "--broker", broker.url(), "--group", group, "--node", node, *arguments],
            env=daemon.environment(), stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)

    def read_log(self):
        with open(self.log_path, errors="replace") as log:
            return log.read()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()
        return self.process.returncode


@pytest.fixture
def folder():
    path = tempfile.mkdtemp(prefix="bridge-test-")
    os.chmod(path, 0o700)
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def setup(folder, sparkplug):
    """Start things in a test; everything started is stopped at its end, bridges first."""
    started = []

    class Setup:
        def broker(self, **options):
            broker = Broker(folder, **options)
            started.append(broker)
            return broker

        def daemon(self, *arguments, name="machine"):
            daemon = Daemon(os.path.join(folder, name), arguments)
            started.append(daemon)
            return daemon

        def subscriber(self, broker, extra=()):
            subscriber = Subscriber(broker, sparkplug, extra)
            started.append(subscriber)
            return subscriber

        def bridge(self, daemon, broker, *arguments, **names):
            bridge = Bridge(daemon, broker, *arguments, **names)
            started.append(bridge)
            return bridge

    yield Setup()
    for thing in reversed(started):
        if isinstance(thing, Bridge):
            thing.stop()
    for thing in reversed(started):
        if not isinstance(thing, Bridge):
            thing.stop() if not isinstance(thing, Subscriber) else thing.close()


def metrics_by_name(payload):
    return {metric.name: metric for metric in payload.metrics}


def publish(broker, topic, payload_bytes, extra=()):
    with tempfile.NamedTemporaryFile(delete=False) as file:
        file.write(payload_bytes)
    try:
        subprocess.run(["mosquitto_pub", *broker.client_options(), *extra, "-q", "1", "-t", topic, "-f", file.name],
                       check=True, timeout=10)
    finally:
        os.unlink(file.name)


def command(sparkplug, **values):
    """A DCMD or NCMD payload: each keyword a metric name (AO_05 for AO/05) and its value."""
    payload = sparkplug.Payload()
    payload.timestamp = int(time.time() * 1000)
    for key, value in values.items():
        metric = payload.metrics.add()
        metric.name = key.replace("__", " ").replace("_", "/")
        if isinstance(value, bool):
            metric.datatype = sparkplug.Boolean
            metric.boolean_value = value
        else:
            metric.datatype = sparkplug.Double
            metric.double_value = value
    return payload.SerializeToString()


def card_data(subscriber, start, alias, card=0):
    """The values of one alias in the DDATA of a card from message `start` on, in order."""
    values = []
    for topic, payload in subscriber.all()[start:]:
        if topic.endswith(f"/DDATA/bench1/card{card}"):
            values += [value_of(metric) for metric in payload.metrics if metric.alias == alias]
    return values


# ---- the command line -------------------------------------------------------------------------

BASE = ["--group", "Lab", "--node", "bench1"]


@pytest.mark.parametrize("arguments, message", [
    (["--broker", "http://127.0.0.1:1883", *BASE], "--broker 'http://127.0.0.1:1883': expected mqtt://HOST[:PORT]"),
    (["--broker", "mqtt://127.0.0.1:0", *BASE], "the port '0': expected a whole number from 1 to 65535"),
    (["--broker", "mqtt://:1883", *BASE], "no host"),
    (["--broker", "mqtts://localhost", *BASE], "mqtts:// needs --tls-ca FILE"),
    (["--broker", "mqtt://localhost", "--tls-ca", "ca.crt", *BASE], "--tls-ca needs a broker URL of mqtts://"),
    (["--broker", "mqtts://localhost", "--tls-ca", "ca.crt", "--tls-cert", "c.crt", *BASE], "go together"),
    (["--broker", "mqtt://localhost", "--password-file", "p", *BASE], "--password-file needs --username"),
    (["--broker", "mqtt://localhost", "--group", "Lab/1", "--node", "n"], "--group \"Lab/1\" may hold only"),
    (["--broker", "mqtt://localhost", "--group", "Lab", "--node", "#"], "--node \"#\" may hold only"),
    (["--broker", "mqtt://localhost", "--group", "Lab"], "dravik bridge: --node missing"),
    (["--broker", "mqtt://localhost", "--rate", "0", *BASE], "--rate"),
    (["--broker", "mqtt://localhost", "--deadband", "nan", *BASE], "--deadband"),
    (["listen"], "dravik bridge listen: --broker missing"),
    (["listen", "--broker", "mqtt://localhost", "--group", "a+b"], "--group \"a+b\" may hold only"),
])
def test_a_bad_command_line_is_named_with_exit_code_2(arguments, message):
    result = subprocess.run([TOOL, "bridge", *arguments], capture_output=True, text=True, timeout=30)
    assert result.returncode == 2, result.stderr
    assert message in result.stderr and result.stderr.count("\n") == 1, result.stderr


# ---- births -----------------------------------------------------------------------------------

def test_births_carry_every_metric_with_its_type_alias_bdseq_and_seq(setup, sparkplug):
    broker = setup.broker()
    subscriber = setup.subscriber(broker)
    daemon = setup.daemon("--cards", "2")
    bridge = setup.bridge(daemon, broker)

    _, topic, birth = subscriber.find("NBIRTH")
    assert topic == "spBv1.0/Lab/NBIRTH/bench1"
    assert birth.seq == 0 and birth.timestamp > 0
    metrics = metrics_by_name(birth)
    assert metrics["bdSeq"].datatype == sparkplug.Int64 and metrics["bdSeq"].long_value == 0
    assert {name: type_name(sparkplug, metrics[name].datatype) for name in NODE_METRICS} == NODE_METRICS
    assert set(metrics) == set(NODE_METRICS) | {"bdSeq"}
    assert metrics["Properties/NCards"].int_value == 2 and metrics["Properties/Fscan"].int_value == 1000
    assert metrics["Properties/Route"].string_value.startswith("the daemon at ")
    assert metrics["Node Control/Rebirth"].boolean_value is False

    aliases = [metric.alias for name, metric in metrics.items() if name != "bdSeq"]
    for card, seq in ((0, 1), (1, 2)):
        _, _, device = subscriber.find("DBIRTH", predicate=lambda topic, _: topic.endswith(f"/card{card}"))
        assert device.seq == seq
        device_metrics = metrics_by_name(device)
        assert {name: type_name(sparkplug, metric.datatype) for name, metric in device_metrics.items()} == CARD_METRICS
        assert all(metric.HasField("alias") and metric.timestamp > 0 for metric in device.metrics)
        assert device_metrics["Properties/Port"].int_value == 0x300 + 0x10 * card
        assert device_metrics["Properties/Ranges"].string_value == ",".join(["0"] * 16)
        assert device_metrics["Active"].boolean_value is False
        aliases += [metric.alias for metric in device.metrics]
    assert len(aliases) == len(set(aliases)), "aliases are unique within the node"

    time.sleep(0.3)
    topics = [topic for topic, _ in subscriber.all()]
    assert not any(topic.endswith(("/card2", "/card3")) for topic in topics), "only served cards are devices"
    assert bridge.process.poll() is None, bridge.read_log()


# ---- data -------------------------------------------------------------------------------------

def test_a_change_on_the_card_arrives_as_ddata_by_its_alias(setup, sparkplug):
    broker = setup.broker()
    subscriber = setup.subscriber(broker)
    daemon = setup.daemon("--cards", "1", "--digin", "0=loopback")
    rate = 10
    setup.bridge(daemon, broker, "--rate", str(rate))
    _, _, birth = subscriber.find("DBIRTH")
    alias = {metric.name: metric.alias for metric in birth.metrics}
    start = len(subscriber.all())

    # Another program writes an output; the loopback makes digital output 2 the input 2.
    for arguments in (["write", "ao", "0", "5", "3.5"], ["write", "do", "0", "2", "on"]):
        assert daemon.tool(*arguments).returncode == 0
        written = time.monotonic()
        wanted = alias["AO/05"] if arguments[1] == "ao" else alias["DO/02"]
        wait_until(lambda: card_data(subscriber, start, wanted), 2, f"DDATA after {arguments}")
        assert time.monotonic() - written < 2 / rate
    # The volts as the card holds them: in counts of 20 V / 65536.
    assert card_data(subscriber, start, alias["AO/05"]) == [pytest.approx(3.5, abs=20 / 65536)]
    assert card_data(subscriber, start, alias["DO/02"]) == [True]
    wait_until(lambda: card_data(subscriber, start, alias["DI/2"]) == [True], 2, "the loopback input in DDATA")
    # Data carries aliases only, and nothing that did not change.
    data = [payload for topic, payload in subscriber.all()[start:] if "/DDATA/" in topic]
    assert all(not metric.name for payload in data for metric in payload.metrics)
    sent = {metric.alias for payload in data for metric in payload.metrics}
    assert alias["AO/00"] not in sent and alias["AI/00"] not in sent


def test_seq_counts_every_message_and_wraps_after_255(setup):
    broker = setup.broker()
    subscriber = setup.subscriber(broker)
    daemon = setup.daemon("--cards", "1", "--tick-rate", "1000")
    setup.bridge(daemon, broker, "--rate", "200")
    subscriber.find("DBIRTH")
    # Running, the scan counter changes at every scan: a DDATA each.
    assert daemon.tool("activate", "on").returncode == 0
    wait_until(lambda: len(subscriber.all()) > 300, 20, "300 messages")
    seqs = [payload.seq for _, payload in subscriber.all()[:300]]
    assert seqs[0] == 0
    assert all(later == (earlier + 1) % 256 for earlier, later in zip(seqs, seqs[1:])), seqs
    assert 255 in seqs and seqs[seqs.index(255) + 1] == 0


def test_the_deadband_holds_back_small_moves(setup):
    broker = setup.broker()
    subscriber = setup.subscriber(broker)
    daemon = setup.daemon("--cards", "1", "--ad", "0.0=sine amplitude=5 frequency=2")
    setup.bridge(daemon, broker, "--rate", "50", "--deadband", "1.5")
    _, _, birth = subscriber.find("DBIRTH")
    alias = {metric.name: metric.alias for metric in birth.metrics}
    first = metrics_by_name(birth)["AI/00"].double_value
    time.sleep(1.5)
    values = card_data(subscriber, 0, alias["AI/00"])
    assert len(values) >= 4, values
    sent = [first, *values]
    assert all(abs(later - earlier) > 1.5 for earlier, later in zip(sent, sent[1:])), sent
    # At 50 scans a second a 2 Hz sine moves by less than 1.5 V between two scans: many were held back.
    assert len(values) < 50


# ---- commands ---------------------------------------------------------------------------------

def card_status(daemon):
    return json.loads(daemon.tool("status", "--json").stdout)["Cards"][0]


def test_commands_act_only_with_allow_writes_and_bad_ones_are_refused(setup, sparkplug):
    broker = setup.broker()
    subscriber = setup.subscriber(broker)
    daemon = setup.daemon("--cards", "1")
    topic = "spBv1.0/Lab/DCMD/bench1/card0"

    # Without --allow-writes: refused, logged once per metric, nothing changes.
    bridge = setup.bridge(daemon, broker)
    subscriber.find("DBIRTH")
    for _ in range(3):
        publish(broker, topic, command(sparkplug, AO_05=4.0))
    wait_until(lambda: "AO/05" in bridge.read_log(), 5, "the refusal logged")
    time.sleep(0.5)
    assert bridge.read_log().count("refused DCMD on card0 \"AO/05\"") == 1, bridge.read_log()
    assert card_status(daemon)["DAVoltage"][5] == 0.0
    assert not any("/DDATA/" in topic for topic, _ in subscriber.all())
    assert bridge.stop() == 0

    bridge = setup.bridge(daemon, broker, "--allow-writes")
    start, _, birth = subscriber.find("DBIRTH", start=len(subscriber.all()))
    alias = {metric.name: metric.alias for metric in birth.metrics}
    assert metrics_by_name(birth)["AO/05"].double_value == 0.0, "the refused write changed nothing"

    # The set limits the volts; the data reports what the card holds.
    publish(broker, topic, command(sparkplug, AO_05=12.5, DO_03=True, Active=True))
    wait_until(lambda: card_data(subscriber, start, alias["AO/05"]) == [pytest.approx(10.0, abs=20 / 65536)], 5,
               "AO/05 limited to 10 V")
    wait_until(lambda: card_data(subscriber, start, alias["DO/03"]) == [True], 5, "DO/03 on")
    wait_until(lambda: True in card_data(subscriber, start, alias["Active"]), 5, "Active on")

    # Running, the pulses count (100 a second); a reset starts them again from 0.
    wait_until(lambda: any(value > 30 for value in card_data(subscriber, start, alias["Counters/Pulses"])), 5,
               "pulses counted")
    mark = len(subscriber.all())
    publish(broker, topic, command(sparkplug, Counters_Reset=True))
    wait_until(lambda: any(value < 30 for value in card_data(subscriber, mark, alias["Counters/Pulses"])), 5,
               "the pulses reset")

    # A write by alias alone, as a host may send once it knows the births.
    payload = sparkplug.Payload()
    metric = payload.metrics.add()
    metric.alias = alias["AO/01"]
    metric.datatype = sparkplug.Double
    metric.double_value = -2.25
    publish(broker, topic, payload.SerializeToString())
    wait_until(lambda: card_data(subscriber, start, alias["AO/01"]) == [pytest.approx(-2.25, abs=20 / 65536)], 5,
               "AO/01 by alias")

    # Malformed payloads and unknown or read-only metrics are refused; the bridge goes on.
    publish(broker, topic, b"\xff\xff\xff\xff")
    wait_until(lambda: subscriber.undecodable == [topic], 5, "only the malformed command fails to parse")
    publish(broker, topic, command(sparkplug, AI_99=1.0))
    publish(broker, topic, command(sparkplug, AI_00=1.0))
    publish(broker, topic, command(sparkplug, DO_04=1.0))  # a Double where a Boolean belongs
    publish(broker, "spBv1.0/Lab/DCMD/bench1/card7", command(sparkplug, AO_00=1.0))
    publish(broker, topic, command(sparkplug, AO_02=float("nan")))
    refusals = ("is not a Sparkplug B payload", "\"AI/99\": no such metric", "\"AI/00\": it cannot be written",
                "\"DO/04\": it takes a Boolean value", "no device \"card7\"", "\"AO/02\": the value is not a finite")
    try:
        wait_until(lambda: all(refusal in bridge.read_log() for refusal in refusals), 5, "the refusals logged")
    except AssertionError:
        raise AssertionError(bridge.read_log())
    publish(broker, topic, command(sparkplug, AO_06=1.0))
    wait_until(lambda: card_data(subscriber, start, alias["AO/06"]) == [pytest.approx(1.0, abs=20 / 65536)], 5,
               "a good command after bad ones")
    # Another program sees what the card holds.
    card = card_status(daemon)
    assert card["DAVoltage"][5] == card_data(subscriber, start, alias["AO/05"])[-1]
    assert card["DAVoltage"][1] == card_data(subscriber, start, alias["AO/01"])[-1] and card["DAVoltage"][2] == 0.0
    assert card["DigOutBits"] == 1 << 3
    assert bridge.process.poll() is None

    # Rebirth: NBIRTH with seq 0 and the same bdSeq, then every DBIRTH again.
    mark = len(subscriber.all())
    publish(broker, "spBv1.0/Lab/NCMD/bench1", command(sparkplug, Node__Control_Rebirth=True))
    index, _, rebirth = subscriber.find("NBIRTH", start=mark)
    assert rebirth.seq == 0 and metrics_by_name(rebirth)["bdSeq"].long_value == 0
    _, _, device = subscriber.find("DBIRTH", start=index)
    assert metrics_by_name(device)["AO/05"].double_value == card["DAVoltage"][5] and device.seq == 1


# ---- life -------------------------------------------------------------------------------------

def test_kill_gives_ndeath_with_the_births_bdseq_and_sigterm_a_clean_one(setup):
    broker = setup.broker()
    subscriber = setup.subscriber(broker)
    daemon = setup.daemon("--cards", "1")
    bridge = setup.bridge(daemon, broker)
    _, _, birth = subscriber.find("NBIRTH")
    bridge.process.send_signal(signal.SIGKILL)
    _, topic, death = subscriber.find("NDEATH")
    assert topic == "spBv1.0/Lab/NDEATH/bench1"
    assert metrics_by_name(death)["bdSeq"].long_value == metrics_by_name(birth)["bdSeq"].long_value
    assert not death.HasField("seq")

    mark = len(subscriber.all())
    bridge = setup.bridge(daemon, broker)
    subscriber.find("DBIRTH", start=mark)
    assert bridge.stop() == 0
    _, _, death = subscriber.find("NDEATH", start=mark)
    assert metrics_by_name(death)["bdSeq"].long_value == 0
    assert "stopped by signal 15" in bridge.read_log()


def test_broker_restart_gives_new_births_with_a_new_bdseq(setup, sparkplug):
    broker = setup.broker()
    subscriber = setup.subscriber(broker)
    daemon = setup.daemon("--cards", "1")
    bridge = setup.bridge(daemon, broker)
    subscriber.find("DBIRTH")
    subscriber.close()
    broker.stop()
    wait_until(lambda: "lost the broker" in bridge.read_log(), 10, "the bridge sees the broker go")
    # Its tries come 0.25, 0.75, 1.75 and 3.75 s after: the broker and a new subscriber are back
    # just after the third fails, well before the fourth.
    time.sleep(1.95)
    broker.start()
    subscriber = setup.subscriber(broker)
    _, _, birth = subscriber.find("NBIRTH", timeout=15)
    assert birth.seq == 0 and metrics_by_name(birth)["bdSeq"].long_value == 1
    _, _, device = subscriber.find("DBIRTH")
    assert device.seq == 1
    assert bridge.read_log().count("lost the broker") == 1, "said once per episode"
    assert bridge.process.poll() is None


def test_driver_stopped_and_started_gives_ddeath_and_dbirth(setup, sparkplug):
    broker = setup.broker()
    subscriber = setup.subscriber(broker)
    daemon = setup.daemon("--cards", "2")
    bridge = setup.bridge(daemon, broker, "--allow-writes")
    _, _, birth = subscriber.find("DBIRTH", predicate=lambda topic, _: topic.endswith("/card0"))
    subscriber.find("DBIRTH", predicate=lambda topic, _: topic.endswith("/card1"))
    active = metrics_by_name(birth)["Active"].alias
    mark = len(subscriber.all())
    publish(broker, "spBv1.0/Lab/DCMD/bench1/card0", command(sparkplug, Active=True))
    wait_until(lambda: card_data(subscriber, mark, active) == [True], 5, "Active on")
    mark = len(subscriber.all())
    daemon.stop()

    def deaths():
        found = [topic for topic, _ in subscriber.all()[mark:] if "/DDEATH/" in topic]
        return found if len(found) >= 2 else None
    deaths = wait_until(deaths, 10, "DDEATH of both cards")
    assert sorted(deaths) == ["spBv1.0/Lab/DDEATH/bench1/card0", "spBv1.0/Lab/DDEATH/bench1/card1"]
    # Back with one card only: card 0 is born again, card 1 stays dead.
    mark = len(subscriber.all())
    daemon.start(["--cards", "1"])
    _, _, birth = subscriber.find("DBIRTH", start=mark, predicate=lambda topic, _: topic.endswith("/card0"))
    # A new driver: nothing of it is active for the bridge, and its counters count from its start.
    assert metrics_by_name(birth)["Active"].boolean_value is False
    assert metrics_by_name(birth)["Counters/Pulses"].int_value < 1000
    time.sleep(1.2)
    assert not any(topic.endswith("/card1") for topic, _ in subscriber.all()[mark:])
    _, _, data = subscriber.find("NDATA", start=mark)
    assert any(metric.int_value == 1 for metric in data.metrics), "NCards 1 in the node's data"
    # And with both again: card 1 is back.
    daemon.stop()
    mark = len(subscriber.all())
    daemon.start(["--cards", "2"])
    subscriber.find("DBIRTH", start=mark, predicate=lambda topic, _: topic.endswith("/card1"))
    assert not any("/NDEATH/" in topic for topic, _ in subscriber.all()), "the node lives on"
    assert bridge.process.poll() is None


# ---- login and TLS ----------------------------------------------------------------------------

def test_password_from_a_file(setup, folder):
    broker = setup.broker(password=("bench", "s3cret word"))
    login = ["-u", "bench", "-P", "s3cret word"]
    subscriber = setup.subscriber(broker, extra=login)
    daemon = setup.daemon("--cards", "1")
    password_file = os.path.join(folder, "password")
    with open(password_file, "w") as file:
        file.write("s3cret word\n")
    os.chmod(password_file, 0o600)
    setup.bridge(daemon, broker, "--username", "bench", "--password-file", password_file)
    subscriber.find("DBIRTH")

    # A wrong password is refused by the broker: the bridge says so and ends.
    with open(password_file, "w") as file:
        file.write("wrong\n")
    refused = setup.bridge(daemon, broker, "--username", "bench", "--password-file", password_file, node="bench2")
    assert refused.process.wait(15) == 1
    assert "refused the connection" in refused.read_log()
    # A password file that others may read is refused before any connection.
    os.chmod(password_file, 0o644)
    result = daemon.tool("bridge", "--broker", broker.url(), "--group", "Lab", "--node", "bench3",
                         "--username", "bench", "--password-file", password_file)
    assert result.returncode == 1 and "chmod 600" in result.stderr


def make_certificates(folder):
    def openssl(*arguments):
        subprocess.run(["openssl", *arguments], check=True, cwd=folder, capture_output=True)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=test CA",
            "-keyout", "ca.key", "-out", "ca.crt")
    with open(os.path.join(folder, "san.ext"), "w") as file:
        file.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    for name, subject in (("server", "/CN=localhost"), ("client", "/CN=bridge")):
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", subject, "-keyout", f"{name}.key", "-out", f"{name}.csr")
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
                "-days", "2", "-extfile", "san.ext", "-out", f"{name}.crt")
    return {key: os.path.join(folder, file) for key, file in
            (("ca", "ca.crt"), ("server_cert", "server.crt"), ("server_key", "server.key"),
             ("client_cert", "client.crt"), ("client_key", "client.key"))}


def test_tls_with_a_certificate_made_here(setup, folder):
    tls = make_certificates(folder)
    tls["require_client"] = True
    broker = setup.broker(tls=tls)
    subscriber = setup.subscriber(broker)
    daemon = setup.daemon("--cards", "1")
    setup.bridge(daemon, broker, "--tls-ca", tls["ca"], "--tls-cert", tls["client_cert"], "--tls-key", tls["client_key"])
    subscriber.find("DBIRTH")
    # A CA that did not sign the broker's certificate: no connection, and tried again (not a crash).
    other = tempfile.mkdtemp(dir=folder)
    wrong = make_certificates(other)
    stranger = setup.bridge(daemon, broker, "--tls-ca", wrong["ca"], "--tls-cert", tls["client_cert"],
                            "--tls-key", tls["client_key"], node="stranger")
    time.sleep(1.0)
    assert stranger.process.poll() is None
    assert not any("/stranger" in topic for topic, _ in subscriber.all())
    log = stranger.read_log()
    assert log.count("no broker at") == 1 and "certificate verify failed" in log, log


# ---- many machines ----------------------------------------------------------------------------

def test_eight_nodes_of_one_group_and_one_listener(setup, folder):
    broker = setup.broker()
    listener_log = open(os.path.join(folder, "listen.out"), "w")
    listener = subprocess.Popen([TOOL, "bridge", "listen", "--broker", broker.url(), "--group", "Plant", "--json"],
                                stdout=listener_log, stderr=subprocess.PIPE, text=True)
    try:
        # Connected once it says so on standard error.
        assert "subscribed" in listener.stderr.readline()
        nodes = [f"machine{index}" for index in range(8)]
        for index, node in enumerate(nodes):
            daemon = setup.daemon("--cards", "1", "--ad", f"0.0=sine amplitude={index + 1} frequency=1", name=node)
            setup.bridge(daemon, broker, "--rate", "20", group="Plant", node=node)

        def lines():
            with open(listener_log.name) as output:
                return [json.loads(line) for line in output if line.strip()]

        def all_seen():
            seen = lines()
            for node in nodes:
                kinds = {(line["type"], line["metric"]) for line in seen if line["node"] == node}
                if not {("NBIRTH", "bdSeq"), ("DBIRTH", "AI/00"), ("DDATA", "AI/00")} <= kinds:
                    return False
            return True
        wait_until(all_seen, 30, "births and data of all eight nodes")
        seen = lines()
        assert {line["group"] for line in seen} == {"Plant"}
        data = [line for line in seen if line["type"] == "DDATA" and line["node"] == "machine7"]
        # The listener names aliased data from the births and gives each its type.
        assert all(line["metric"] and line["datatype"] for line in data)
        assert any(line["metric"] == "AI/00" and abs(line["value"]) <= 8.0 for line in data)
    finally:
        listener.terminate()
        assert listener.wait(10) == 0
        listener_log.close()


# ---- the host application ---------------------------------------------------------------------

class Listener:
    """`dravik bridge listen --json` as a child; its lines read as they come, with the time each came."""

    def __init__(self, broker, *arguments):
        self.lines = []  # (monotonic time, JSON object)
        self.errors = []
        self.lock = threading.Lock()
        self.process = subprocess.Popen([TOOL, "bridge", "listen", "--broker", broker.url(), "--json", *arguments],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        threading.Thread(target=self._read, args=(self.process.stdout, True), daemon=True).start()
        threading.Thread(target=self._read, args=(self.process.stderr, False), daemon=True).start()
        self.connected = wait_until(lambda: self._connected(), 10, "the listener connected")

    def _connected(self):
        with self.lock:
            return next((when for when, line in self.errors if "subscribed" in line), None)

    def _read(self, stream, is_output):
        for line in stream:
            with self.lock:
                if is_output:
                    self.lines.append((time.monotonic(), json.loads(line)))
                else:
                    self.errors.append((time.monotonic(), line))

    def all(self):
        with self.lock:
            return list(self.lines)

    def log(self):
        with self.lock:
            return "".join(line for _, line in self.errors)

    def stop(self, kill=False):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL if kill else signal.SIGTERM)
        return self.process.wait(10)


def test_listen_started_after_the_bridge_names_the_data_within_a_second(setup):
    broker = setup.broker()
    subscriber = setup.subscriber(broker)
    daemon = setup.daemon("--cards", "1", "--ad", "0.0=sine amplitude=5 frequency=1")
    setup.bridge(daemon, broker, "--rate", "20")
    subscriber.find("DDATA")
    # Started late, the listener has missed the births: it asks for them and names the data.
    listener = Listener(broker)
    try:
        def named():
            return next((when for when, line in listener.all()
                         if line["type"] == "DDATA" and line["metric"] == "AI/00" and line["datatype"] == "Double"),
                        None)
        when = wait_until(named, 5, "named data from the listener")
        assert when - listener.connected < 1.0, listener.log()
        requests = [payload for topic, payload in subscriber.all() if topic == "spBv1.0/Lab/NCMD/bench1"]
        assert len(requests) == 1
        assert [(m.name, m.boolean_value) for m in requests[0].metrics] == [("Node Control/Rebirth", True)]
    finally:
        assert listener.stop() == 0


def test_a_node_whose_seq_jumps_gets_one_rebirth_request_not_a_storm(setup, sparkplug):
    broker = setup.broker()
    subscriber = setup.subscriber(broker)
    listener = Listener(broker, "--group", "Lab")
    try:
        def payload(seq, alias=None, value=0.0, name=None):
            message = sparkplug.Payload()
            message.timestamp = int(time.time() * 1000)
            message.seq = seq
            if name:
                bd = message.metrics.add()
                bd.name, bd.datatype, bd.long_value = "bdSeq", sparkplug.Int64, 0
            metric = message.metrics.add()
            if name:
                metric.name = name
                metric.datatype = sparkplug.Double
            metric.alias = alias
            metric.double_value = value
            return message.SerializeToString()

        publish(broker, "spBv1.0/Lab/NBIRTH/fake", payload(0, 7, 1.0, name="Level"))
        # Twenty data messages over a second and a half, each a few seq on from the one before.
        for index in range(20):
            publish(broker, "spBv1.0/Lab/NDATA/fake", payload((3 + index * 4) % 256, 7, float(index)))
            time.sleep(0.075)
        wait_until(lambda: sum(1 for _, line in listener.all() if line["type"] == "NDATA") == 20, 10,
                   "the listener read all the data")
        time.sleep(0.3)
        requests = [payload for topic, payload in subscriber.all() if topic == "spBv1.0/Lab/NCMD/fake"]
        assert len(requests) == 1, listener.log()
        assert "seq 3 after 0" in listener.log()
        # The data is still named: a gap loses messages, not the birth.
        assert all(line["metric"] == "Level" for _, line in listener.all() if line["type"] == "NDATA")
    finally:
        listener.stop()


def retained_state(broker, host):
    """The retained STATE of a host, read by a new mosquitto_sub."""
    result = subprocess.run(["mosquitto_sub", *broker.client_options(), "-t", f"spBv1.0/STATE/{host}", "-C", "1",
                             "-W", "5", "-F", "%r %p"], capture_output=True, text=True, timeout=10)
    retained, _, text = result.stdout.strip().partition(" ")
    return retained == "1", json.loads(text)


@pytest.mark.parametrize("kill", [False, True], ids=["SIGTERM", "SIGKILL"])
def test_a_primary_host_keeps_a_retained_state_and_its_end_says_offline(setup, kill):
    broker = setup.broker()
    listener = Listener(broker, "--host-id", "scada1")
    retained, state = wait_until(lambda: retained_state(broker, "scada1"), 10, "the host's STATE")
    assert retained and state["online"] is True and isinstance(state["timestamp"], int)
    # A stop publishes the offline STATE; a kill leaves it to the will, which says the same.
    listener.stop(kill)
    retained, offline = wait_until(lambda: (lambda found: found if not found[1]["online"] else None)(
        retained_state(broker, "scada1")), 10, "the offline STATE")
    assert retained and offline == {"online": False, "timestamp": state["timestamp"]}
