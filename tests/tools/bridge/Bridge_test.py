"""Bridge_test.py - dravik bridge and bridge listen against a real mosquitto and dravikd children.

Every payload the bridge sends is read here by Python's protobuf, compiled by protoc from the
same schema file, and taken from mosquitto_sub's hexadecimal output: never by the bridge's
own code. Each test starts its own broker on a free loopback port and its own daemons in
temporary folders; every wait has a deadline.
"""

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
from mosquitto_child import Broker, free_port, wait_until  # noqa: E402
from sparkplug_schema import compiled_schema  # noqa: E402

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
    with compiled_schema(PROTO) as module:
        yield module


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
        self.flags = []  # (QoS, retained) of each message, in the same order
        self.undecodable = []  # topics of payloads that did not parse
        self.lock = threading.Lock()
        self.process = subprocess.Popen(
            ["mosquitto_sub", *broker.client_options(), *extra, "-q", "1", "-t", "spBv1.0/#", "-t", "probe/#",
             "-F", "%t %q %r %x"],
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
            topic, qos, retained, hexadecimal = (line.rstrip("\n").split(" ") + ["", "", ""])[:4]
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
                self.flags.append((int(qos), retained == "1"))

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
                "DRAVIK_REGISTRY": os.path.join(self.folder, "registry.reg"),
                "XDG_STATE_HOME": os.path.join(self.folder, "state")}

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
    # A host asks for births by name: the rebirth metric has no alias; every other one has.
    assert not metrics["Node Control/Rebirth"].HasField("alias")

    aliases = [metric.alias for name, metric in metrics.items() if name not in ("bdSeq", "Node Control/Rebirth")]
    assert all(alias > 0 for alias in aliases)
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

    mark = len(subscriber.all())
    bridge = setup.bridge(daemon, broker, "--allow-writes")
    _, _, node_birth = subscriber.find("NBIRTH", start=mark)
    start, _, birth = subscriber.find("DBIRTH", start=mark)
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
    # The value's field must be the one of the datatype it names, and that the metric's kind.
    mismatched = sparkplug.Payload()
    for name, datatype, field, value in (("AO/07", sparkplug.Boolean, "double_value", 3.0),
                                         ("AO/08", sparkplug.Double, "float_value", 2.0),
                                         ("DO/09", sparkplug.Boolean, "int_value", 1)):
        metric = mismatched.metrics.add()
        metric.name, metric.datatype = name, datatype
        setattr(metric, field, value)
    publish(broker, topic, mismatched.SerializeToString())
    refusals = ("is not a Sparkplug B payload", "\"AI/99\": no such metric", "\"AI/00\": it cannot be written",
                "\"DO/04\": it takes a Boolean value", "no device \"card7\"", "\"AO/02\": the value is not a finite",
                "\"AO/08\": its datatype is Double but its value is not in the Double field")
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
    assert card["DAVoltage"][7] == 0.0 and card["DAVoltage"][8] == 0.0 and not card["DigOutBits"] & (1 << 9)
    assert card["DigOutBits"] == 1 << 3
    assert bridge.process.poll() is None

    # Rebirth: NBIRTH with seq 0 and the same bdSeq, then every DBIRTH again.
    mark = len(subscriber.all())
    publish(broker, "spBv1.0/Lab/NCMD/bench1", command(sparkplug, Node__Control_Rebirth=True))
    index, _, rebirth = subscriber.find("NBIRTH", start=mark)
    assert rebirth.seq == 0
    assert metrics_by_name(rebirth)["bdSeq"].long_value == metrics_by_name(node_birth)["bdSeq"].long_value
    _, _, device = subscriber.find("DBIRTH", start=index)
    assert metrics_by_name(device)["AO/05"].double_value == card["DAVoltage"][5] and device.seq == 1

    # Refusals of a kind already logged on a topic are counted, and the counts said (at the
    # latest when the bridge ends): AO/07 refused as DO/04 was, DO/09 as AO/08.
    assert bridge.stop() == 0
    log = bridge.read_log()
    assert "AO/07" not in log and "DO/09" not in log, log
    assert "refused 1 more of the same kind (wrong type) on spBv1.0/Lab/DCMD/bench1/card0" in log, log
    assert "refused 1 more of the same kind (field mismatch) on spBv1.0/Lab/DCMD/bench1/card0" in log, log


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

    # A new run goes on from the bdSeq after the last one: its births never repeat the old will's.
    mark = len(subscriber.all())
    bridge = setup.bridge(daemon, broker)
    _, _, birth = subscriber.find("NBIRTH", start=mark)
    assert metrics_by_name(birth)["bdSeq"].long_value == 1
    subscriber.find("DBIRTH", start=mark)
    assert bridge.stop() == 0
    _, _, death = subscriber.find("NDEATH", start=mark)
    assert metrics_by_name(death)["bdSeq"].long_value == 1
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
    # Each CONNECT had a bdSeq of its own, the ones that failed too: the births have the last.
    bdseq = metrics_by_name(birth)["bdSeq"].long_value
    assert birth.seq == 0 and bdseq >= 2 and f"(bdSeq {bdseq})" in bridge.read_log(), bdseq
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


def make_certificates(folder, names="DNS:localhost,IP:127.0.0.1"):
    def openssl(*arguments):
        subprocess.run(["openssl", *arguments], check=True, cwd=folder, capture_output=True)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=test CA",
            "-keyout", "ca.key", "-out", "ca.crt")
    with open(os.path.join(folder, "san.ext"), "w") as file:
        file.write(f"subjectAltName={names}\n")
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
    # A CA that did not sign the broker's certificate: no try can do better, so the bridge ends.
    other = tempfile.mkdtemp(dir=folder)
    wrong = make_certificates(other)
    stranger = setup.bridge(daemon, broker, "--tls-ca", wrong["ca"], "--tls-cert", tls["client_cert"],
                            "--tls-key", tls["client_key"], node="stranger")
    assert stranger.process.wait(15) == 1
    assert not any("/stranger" in topic for topic, _ in subscriber.all())
    log = stranger.read_log()
    assert "no TLS connection" in log and "the broker's certificate has an unknown issuer" in log, log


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


# ---- small MQTT peers of our own: a broker that never answers or refuses, a flooding client ------

def mqtt_string(text):
    data = text.encode() if isinstance(text, str) else text
    return len(data).to_bytes(2, "big") + data


def mqtt_packet(kind, body):
    length, encoded = len(body), b""
    while True:
        byte, length = length % 128, length // 128
        encoded += bytes([byte | (0x80 if length else 0)])
        if not length:
            return bytes([kind]) + encoded + body


def read_packet(connection):
    """One MQTT packet: (first byte, body), or None at the end of the stream."""
    head = connection.recv(1)
    if not head:
        return None
    length, shift = 0, 0
    while True:
        byte = connection.recv(1)
        if not byte:
            return None
        length |= (byte[0] & 0x7F) << shift
        shift += 7
        if not byte[0] & 0x80:
            break
    body = b""
    while len(body) < length:
        chunk = connection.recv(length - len(body))
        if not chunk:
            return None
        body += chunk
    return head[0], body


def connect_will(body):
    """The will payload of a CONNECT packet's body (MQTT 3.1.1), or None."""
    at = 2 + int.from_bytes(body[0:2], "big")  # the protocol name
    flags = body[at + 1]
    at += 4  # level, flags, keep alive
    def field():
        nonlocal at
        length = int.from_bytes(body[at:at + 2], "big")
        value = body[at + 2:at + 2 + length]
        at += 2 + length
        return value
    field()  # the client id
    if not flags & 0x04:
        return None
    field()  # the will's topic
    return field()


class FakeBroker:
    """Accepts TCP on a loopback port and records each CONNECT's will; then answers as `answer(n)`
    says for the n-th connection: None never answers, a number is the CONNACK's code (0: accepted,
    and then never read from: a broker that takes nothing more)."""

    def __init__(self, answer):
        self.answer = answer
        self.wills = []
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(16)
        self.port = self.server.getsockname()[1]
        self.held = []
        threading.Thread(target=self._serve, daemon=True).start()

    def url(self):
        return f"mqtt://127.0.0.1:{self.port}"

    def _serve(self):
        while True:
            try:
                connection, _ = self.server.accept()
            except OSError:
                return
            packet = read_packet(connection)
            if packet is None or packet[0] >> 4 != 1:
                connection.close()
                continue
            self.wills.append(connect_will(packet[1]))
            code = self.answer(len(self.wills) - 1)
            if code is None:
                self.held.append(connection)  # open, never a CONNACK
                continue
            connection.sendall(mqtt_packet(0x20, bytes([0, code])))
            if code == 0:
                self.held.append(connection)  # accepted, and never read from again
                continue
            connection.close()

    def stop(self):
        self.server.close()
        for connection in self.held:
            connection.close()


class Flooder:
    """A client that publishes as fast as the broker takes it, in a thread of its own."""

    def __init__(self, port, messages):
        self.connection = socket.create_connection(("127.0.0.1", port))
        body = mqtt_string("MQTT") + bytes([4, 0x02]) + (60).to_bytes(2, "big") + mqtt_string(f"flood-{os.getpid()}")
        self.connection.sendall(mqtt_packet(0x10, body))
        assert read_packet(self.connection)[1] == bytes([0, 0]), "the broker took the flooder"
        self.packets = [mqtt_packet(0x30, mqtt_string(topic) + payload) for topic, payload in messages]
        self.sent = 0
        self.running = True
        self.thread = threading.Thread(target=self._flood, daemon=True)
        self.thread.start()

    def _flood(self):
        batch = b"".join(self.packets * max(1, 64 // len(self.packets)))
        count = max(1, 64 // len(self.packets)) * len(self.packets)
        while self.running:
            self.connection.sendall(batch)
            self.sent += count

    def stop(self):
        self.running = False
        self.thread.join(10)
        self.connection.close()
        return self.sent


def bdseq_of(payload_bytes, sparkplug):
    payload = sparkplug.Payload()
    payload.ParseFromString(payload_bytes)
    return metrics_by_name(payload)["bdSeq"].long_value


def test_bdseq_advances_on_every_connect_and_across_runs(setup, sparkplug):
    # Refused twice (code 3, server unavailable: tried again), never answered once, refused again.
    fake = FakeBroker(lambda connection: None if connection == 2 else 3)
    daemon = setup.daemon("--cards", "1")
    try:
        bridge = Bridge(daemon, fake)
        wait_until(lambda: len(fake.wills) >= 4, 20, "four CONNECTs")
        assert bridge.stop() == 0
    finally:
        fake.stop()
    assert [bdseq_of(will, sparkplug) for will in fake.wills] == list(range(len(fake.wills)))
    log = bridge.read_log()
    assert log.count("refused the connection: Connection Refused: broker unavailable") == 1, log
    # The next run goes on from there, on a real broker: its births have the will's bdSeq.
    broker = setup.broker()
    subscriber = setup.subscriber(broker)
    setup.bridge(daemon, broker)
    _, _, birth = subscriber.find("NBIRTH")
    assert metrics_by_name(birth)["bdSeq"].long_value == len(fake.wills)
    # A state file that is not ours is refused, named, before any connection.
    with open(os.path.join(daemon.folder, "state", "dravik", "bridge", "Lab.bench2.bdseq"), "w") as file:
        file.write("next bdSeq 256\n")
    result = daemon.tool("bridge", "--broker", broker.url(), "--group", "Lab", "--node", "bench2")
    assert result.returncode == 1 and "Lab.bench2.bdseq: expected \"next bdSeq N\" with N from 0 to 255" in result.stderr


@pytest.mark.parametrize("code, ends", [(2, False), (3, False), (4, True), (5, True)])
def test_a_refused_connection_ends_the_bridge_only_for_a_login_refused(setup, code, ends):
    fake = FakeBroker(lambda connection: code)
    daemon = setup.daemon("--cards", "1")
    try:
        bridge = Bridge(daemon, fake)
        if ends:
            assert bridge.process.wait(10) == 1
        else:
            wait_until(lambda: len(fake.wills) >= 3, 10, "three tries")
            assert bridge.stop() == 0
    finally:
        fake.stop()
    assert bridge.read_log().count("refused the connection") == 1, bridge.read_log()


# ---- the primary host -----------------------------------------------------------------------------

def host_state(broker, host, online, timestamp):
    subprocess.run(["mosquitto_pub", *broker.client_options(), "-q", "1", "-r", "-t", f"spBv1.0/STATE/{host}",
                    "-m", json.dumps({"online": online, "timestamp": timestamp})], check=True, timeout=10)


class PrimaryHostRecording:
    """All that a bridge with a primary host sent, and said, as that host's STATE came and went:
    none, another host's, offline, not JSON, online, an older offline, a newer offline, an older
    online, online again. `marks` holds the count of messages when each step began."""

    def __init__(self, folder, sparkplug):
        broker = Broker(folder)
        subscriber = Subscriber(broker, sparkplug)
        daemon = Daemon(os.path.join(folder, "machine"), ["--cards", "1", "--tick-rate", "50"])
        self.marks = {}
        bridge = Bridge(daemon, broker, "--primary-host", "scada", "--rate", "100")
        mark = lambda name: self.marks.__setitem__(name, len(subscriber.all()))  # noqa: E731
        try:
            assert daemon.tool("activate", "on").returncode == 0
            wait_until(lambda: "waiting for the primary host scada" in bridge.read_log(), 10, "the bridge waits")
            time.sleep(0.5)
            mark("other host")
            host_state(broker, "other", True, 100)
            mark("offline")
            host_state(broker, "scada", False, 100)
            mark("not JSON")
            subprocess.run(["mosquitto_pub", *broker.client_options(), "-t", "spBv1.0/STATE/scada", "-m", "online"],
                           check=True, timeout=10)
            time.sleep(0.8)
            mark("online")
            host_state(broker, "scada", True, 200)
            subscriber.find("DBIRTH", start=self.marks["online"])
            time.sleep(0.3)
            mark("older offline")
            host_state(broker, "scada", False, 150)
            time.sleep(0.5)
            mark("newer offline")
            host_state(broker, "scada", False, 300)
            subscriber.find("NDEATH", start=self.marks["newer offline"])
            wait_until(lambda: bridge.read_log().count("connected to") == 2, 10, "connected again")
            time.sleep(1.0)
            mark("older online")
            host_state(broker, "scada", True, 250)
            time.sleep(0.8)
            mark("online again")
            host_state(broker, "scada", True, 400)
            index, _, _ = subscriber.find("DBIRTH", start=self.marks["online again"])
            subscriber.find("DDATA", start=index, predicate=lambda _, payload: payload.metrics[0].is_historical)
            time.sleep(0.3)
            mark("end")
        finally:
            bridge.stop()
            subscriber.close()
            daemon.stop()
            broker.stop()
        self.log = bridge.read_log()
        self.all = subscriber.all()

    def kinds(self, start, end):
        return [topic.split("/")[2] for topic, _ in self.all[self.marks[start]:self.marks[end]]]

    def births(self, kind="NBIRTH"):
        return [payload for topic, payload in self.all if f"/{kind}/" in topic]


@pytest.fixture(scope="module")
def primary(sparkplug):
    folder = tempfile.mkdtemp(prefix="bridge-primary-")
    os.chmod(folder, 0o700)
    try:
        yield PrimaryHostRecording(folder, sparkplug)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def no_birth(kinds):
    return "NBIRTH" not in kinds and "DBIRTH" not in kinds


def ended_with_ndeath(kinds):
    """An NDEATH (after what was on its way when the STATE came), and nothing of the node after it."""
    return "NDEATH" in kinds and not kinds[kinds.index("NDEATH") + 1:]


PRIMARY_HOST_STATEMENTS = {
    # No births before the host said it is online: none for another host, an offline or a bad STATE.
    "message-flow-edge-node-birth-publish-phid-wait": lambda r: no_birth(r.kinds("other host", "online")),
    "message-flow-edge-node-birth-publish-phid-wait-id": lambda r: no_birth(r.kinds("other host", "offline")),
    "message-flow-edge-node-birth-publish-phid-wait-online": lambda r: no_birth(r.kinds("offline", "online")) and
        "refused the STATE of the primary host scada: the payload (6 bytes) is not a JSON object" in r.log,
    "operational-behavior-edge-node-birth-sequence-wait":
        lambda r: r.kinds("online", "older offline")[:2] == ["NBIRTH", "DBIRTH"],
    "operational-behavior-primary-application-state-with-multiple-servers-state-subs":
        lambda r: "the primary host scada is online" in r.log,
    # An offline STATE older than the online one is no reason to end the session.
    "operational-behavior-edge-node-termination-host-offline-timestamp":
        lambda r: "NDEATH" not in r.kinds("older offline", "newer offline") and "older than the last one" in r.log,
    # A newer one is: NDEATH of the session, DISCONNECT, and the session begun anew at once.
    "message-flow-edge-node-birth-publish-phid-offline": lambda r: ended_with_ndeath(r.kinds("newer offline", "older online"))
        and metrics_by_name(r.births("NDEATH")[0])["bdSeq"].long_value == metrics_by_name(
        r.births()[0])["bdSeq"].long_value,
    # (Once: the NDEATH is not sent again in the next session, as an unacknowledged one would be.)
    "operational-behavior-edge-node-termination-host-offline": lambda r: "NDEATH sent, the session ends" in r.log
        and r.kinds("newer offline", "end").count("NDEATH") == 1,
    "operational-behavior-edge-node-termination-host-offline-reconnect": lambda r:
        f"(bdSeq {metrics_by_name(r.births()[0])['bdSeq'].long_value + 1})" in r.log,
    # Waiting again: an online STATE older than the offline one does not count.
    "message-flow-edge-node-birth-publish-phid-wait-timestamp": lambda r: no_birth(r.kinds("newer offline", "online again")),
    # Online again: the births with the new session's bdSeq.
    "topics-nbirth-bdseq-matching": lambda r: metrics_by_name(r.births()[1])["bdSeq"].long_value ==
        metrics_by_name(r.births()[0])["bdSeq"].long_value + 1,
}


@pytest.mark.parametrize("statement", list(PRIMARY_HOST_STATEMENTS),
                         ids=[f"tck-id-{name}" for name in PRIMARY_HOST_STATEMENTS])
def test_sparkplug_primary_host_statement(primary, statement):
    assert PRIMARY_HOST_STATEMENTS[statement](primary), (
        {name: (mark, primary.kinds(name, "end")[:12]) for name, mark in primary.marks.items()}, primary.log)


# ---- store and forward ----------------------------------------------------------------------------

def scan_values(subscriber, alias, start=0):
    """(value, historical, timestamp) of Counters/Scans in every DDATA of card 0, in order of arrival."""
    values = []
    for topic, payload in subscriber.all()[start:]:
        if topic.endswith("/DDATA/bench1/card0"):
            values += [(metric.int_value, metric.is_historical, metric.timestamp)
                       for metric in payload.metrics if metric.alias == alias]
    return values


@pytest.mark.parametrize("budget", [None, 4096])
def test_changes_while_the_broker_is_away_follow_the_new_births_as_history(setup, budget):
    broker = setup.broker()
    subscriber = setup.subscriber(broker)
    # The block changes every 10 ms (the scan counter); the bridge looks twice as often.
    daemon = setup.daemon("--cards", "1", "--tick-rate", "100")
    options = ["--rate", "200"] + (["--buffer-bytes", str(budget)] if budget else [])
    bridge = setup.bridge(daemon, broker, *options)
    _, _, birth = subscriber.find("DBIRTH")
    alias = metrics_by_name(birth)["Counters/Scans"].alias
    assert daemon.tool("activate", "on").returncode == 0
    wait_until(lambda: len(scan_values(subscriber, alias)) > 20, 10, "live data")
    broker.stop()
    subscriber.close()
    live_before = [value for value, _, _ in scan_values(subscriber, alias)]
    time.sleep(5.0)
    broker.start()
    subscriber = setup.subscriber(broker)
    index, _, birth = subscriber.find("NBIRTH", timeout=20)
    subscriber.find("DBIRTH", start=index)
    wait_until(lambda: any(not historical for _, historical, _ in scan_values(subscriber, alias)), 20, "live again")
    values = scan_values(subscriber, alias)
    history = [(value, timestamp) for value, historical, timestamp in values if historical]
    assert history, values
    # In order, each with its own timestamp, before the births' value.
    assert [value for value, _ in history] == sorted(value for value, _ in history)
    assert [timestamp for _, timestamp in history] == sorted(timestamp for _, timestamp in history)
    reborn = metrics_by_name(subscriber.all()[index + 1][1])["Counters/Scans"].int_value
    assert history[-1][0] <= reborn and history[-1][1] <= birth.timestamp
    log = bridge.read_log()
    if budget is None:
        # Every change: each tick of the driver adds about 10 scans (1000 a second, 100 ticks),
        # from the last live value (but for the one data message that the broker may have taken
        # as it stopped, and never passed on) to the births' value, a change each tick. (A tick
        # late on a busy machine adds more scans at once: no exact count of changes is due.)
        chain = [live_before[-1]] + [value for value, _ in history] + [reborn]
        steps = [later - earlier for earlier, later in zip(chain, chain[1:])]
        assert 0 < steps[0] <= 25 and steps[-1] <= 25 and min(steps[1:-1]) > 0, steps
        span = history[-1][1] - history[0][1]
        assert len(history) >= 0.9 * span / 10, (len(history), span)
        assert len(history) >= 450, len(history)  # 5 s at 100 changes a second, and the tries after
        assert "dropped" not in log, log
    else:
        # Only the newest that the budget holds; the count of the others said once, with the length.
        assert len(history) < 450
        assert log.count("oldest were dropped (more than --buffer-bytes 4096 holds)") == 1, log
        assert " s without a host: sending the " in log


# ---- attacks --------------------------------------------------------------------------------------

def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))


def test_a_command_flood_neither_grows_the_bridge_nor_its_data_nor_its_log(setup, sparkplug):
    broker = setup.broker()
    subscriber = setup.subscriber(broker)
    daemon = setup.daemon("--cards", "1")
    # Under AddressSanitizer freed memory waits in a quarantine of 256 MiB: keep it small here,
    # so that the bridge's memory is what it holds.
    saved = os.environ.get("ASAN_OPTIONS")
    if saved is not None:
        os.environ["ASAN_OPTIONS"] = saved + ":quarantine_size_mb=1"
    try:
        bridge = setup.bridge(daemon, broker, "--allow-writes", "--rate", "10")
    finally:
        if saved is not None:
            os.environ["ASAN_OPTIONS"] = saved
    _, _, birth = subscriber.find("DBIRTH")
    alias = metrics_by_name(birth)["AO/00"].alias
    time.sleep(0.5)
    before = resident_kib(bridge.process.pid)
    mark = len(subscriber.all())
    unknown = sparkplug.Payload()
    for index in range(500):
        unknown.metrics.add().name = f"nothing/{index}"
    flood = Flooder(broker.port, [("spBv1.0/Lab/DCMD/bench1/card0", command(sparkplug, AO_00=1.0)),
                                  ("spBv1.0/Lab/DCMD/bench1/card0", command(sparkplug, AO_00=2.0)),
                                  ("spBv1.0/Lab/NCMD/bench1", unknown.SerializeToString())])
    started = time.monotonic()
    time.sleep(3.0)
    sent = flood.stop()
    elapsed = time.monotonic() - started
    assert sent > 10000, sent
    after = resident_kib(bridge.process.pid)
    assert after - before < 32 * 1024, (before, after)
    # The data stays at the rate: at most one DDATA per scan, whatever came.
    time.sleep(0.5)
    data = [topic for topic, _ in subscriber.all()[mark:] if "/DDATA/" in topic]
    assert len(data) <= 10 * (elapsed + 1) + 2, len(data)
    # The bridge still answers. The broker may still hold much of the flood for it (QoS 0 to a
    # connected client is queued without a bound), which a bridge under the sanitizers on a busy
    # machine takes a while to read through: the answer may come late, but it comes.
    mark = len(subscriber.all())
    publish(broker, "spBv1.0/Lab/DCMD/bench1/card0", command(sparkplug, AO_00=-3.0))
    wait_until(lambda: card_data(subscriber, mark, alias) == [pytest.approx(-3.0, abs=20 / 65536)], 90, "a command")
    assert bridge.stop() == 0
    # One refusal line of the kind per interval, and the count of the others.
    log = bridge.read_log()
    assert log.count("no such metric") <= 2 and "more of the same kind (no such metric)" in log, log
    assert len(log.splitlines()) < 20, log


def test_a_broker_that_takes_nothing_more_holds_the_data_back_in_bounded_memory(setup):
    fake = FakeBroker(lambda connection: 0)
    daemon = setup.daemon("--cards", "4", "--ad", "*.*=noise amplitude=5")
    try:
        bridge = Bridge(daemon, fake, "--rate", "1000")
        # About 1.4 MB a second of data: the socket's buffers are full within seconds.
        wait_until(lambda: "the broker takes our messages slower than they come" in bridge.read_log(), 30,
                   "the data held back")
        held = resident_kib(bridge.process.pid)
        time.sleep(3.0)
        assert resident_kib(bridge.process.pid) - held < 8 * 1024, "the queue stays bounded"
        assert bridge.process.poll() is None
        assert bridge.stop() == 0
    finally:
        fake.stop()
    assert bridge.read_log().count("slower than they come") == 1, bridge.read_log()


def test_a_dcmd_to_a_card_the_driver_no_longer_serves_is_refused(setup, sparkplug):
    broker = setup.broker()
    subscriber = setup.subscriber(broker)
    daemon = setup.daemon("--cards", "2")
    bridge = setup.bridge(daemon, broker, "--allow-writes")
    subscriber.find("DBIRTH", predicate=lambda topic, _: topic.endswith("/card1"))
    publish(broker, "spBv1.0/Lab/DCMD/bench1/card3", command(sparkplug, AO_05=4.0, DO_01=True, Active=True))
    wait_until(lambda: "card 3 is not served now" in bridge.read_log(), 5, "the refusal")
    assert "refused the command on spBv1.0/Lab/DCMD/bench1/card3: card 3 is not served now" in bridge.read_log()
    card = json.loads(daemon.tool("status", "--json").stdout)["Cards"][3]
    assert card["DAVoltage"][5] == 0.0 and card["DigOutBits"] == 0 and card["ActivateFlag"] == 0


def test_a_driver_restarted_at_once_is_a_new_one_and_ddeath_has_the_next_seq(setup, sparkplug):
    broker = setup.broker()
    subscriber = setup.subscriber(broker)
    daemon = setup.daemon("--cards", "1")
    bridge = setup.bridge(daemon, broker, "--allow-writes")
    _, _, birth = subscriber.find("DBIRTH")
    active = metrics_by_name(birth)["Active"].alias
    publish(broker, "spBv1.0/Lab/DCMD/bench1/card0", command(sparkplug, Active=True))
    wait_until(lambda: card_data(subscriber, 0, active) == [True], 5, "Active on")
    mark = len(subscriber.all())
    # Stopped and started again within one look of the bridge (250 ms).
    stopped = time.monotonic()
    daemon.stop()
    daemon.start()
    assert time.monotonic() - stopped < 0.25
    index, _, death = subscriber.find("DDEATH", start=mark)
    previous = subscriber.all()[index - 1][1]
    assert death.seq == (previous.seq + 1) % 256 and death.timestamp > 0
    end, _, reborn = subscriber.find("DBIRTH", start=index)
    seqs = [payload.seq for _, payload in subscriber.all()[index - 1:end + 1]]
    assert all(later == (earlier + 1) % 256 for earlier, later in zip(seqs, seqs[1:])), seqs
    assert metrics_by_name(reborn)["Active"].boolean_value is False
    assert "replaced by a new one" in bridge.read_log()


def test_a_host_that_missed_a_seq_asks_for_rebirth_and_gets_the_births(setup, sparkplug):
    broker = setup.broker()
    subscriber = setup.subscriber(broker)
    daemon = setup.daemon("--cards", "1", "--tick-rate", "100")
    setup.bridge(daemon, broker, "--rate", "50")
    subscriber.find("DBIRTH")
    assert daemon.tool("activate", "on").returncode == 0
    wait_until(lambda: len(subscriber.all()) > 12, 10, "data")
    # The host's view: one message lost on the way (the tenth), as a host sees a gap.
    seen = [payload.seq for _, payload in subscriber.all()[:12]]
    del seen[9]
    gap = next(index for index in range(1, len(seen)) if seen[index] != (seen[index - 1] + 1) % 256)
    assert gap == 9
    # By name, without an alias, as any host may: the births come again.
    mark = len(subscriber.all())
    request = sparkplug.Payload()
    request.timestamp = int(time.time() * 1000)
    metric = request.metrics.add()
    metric.name, metric.boolean_value = "Node Control/Rebirth", True
    publish(broker, "spBv1.0/Lab/NCMD/bench1", request.SerializeToString())
    index, _, birth = subscriber.find("NBIRTH", start=mark)
    assert birth.seq == 0
    _, _, device = subscriber.find("DBIRTH", start=index)
    assert device.seq == 1
    _, _, data = subscriber.find("DDATA", start=index)
    assert data.seq == 2


# ---- TLS that cannot succeed ----------------------------------------------------------------------

def expired_certificate(tls, folder):
    """A server certificate of the same CA that expired yesterday."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.x509.oid import NameOID
    import datetime
    with open(tls["ca"], "rb") as file:
        ca = x509.load_pem_x509_certificate(file.read())
    with open(os.path.join(os.path.dirname(tls["ca"]), "ca.key"), "rb") as file:
        ca_key = serialization.load_pem_private_key(file.read(), None)
    with open(tls["server_key"], "rb") as file:
        key = serialization.load_pem_private_key(file.read(), None)
    now = datetime.datetime.now(datetime.timezone.utc)
    certificate = (x509.CertificateBuilder().subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
                   .issuer_name(ca.subject).public_key(key.public_key()).serial_number(x509.random_serial_number())
                   .not_valid_before(now - datetime.timedelta(days=3)).not_valid_after(now - datetime.timedelta(days=1))
                   .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost")]), critical=False)
                   .sign(ca_key, hashes.SHA256()))
    path = os.path.join(folder, "expired.crt")
    with open(path, "wb") as file:
        file.write(certificate.public_bytes(serialization.Encoding.PEM))
    return path


@pytest.mark.parametrize("case, message", [
    ("unknown issuer", "the broker's certificate has an unknown issuer: no CA of --tls-ca signed it"),
    ("expired", "the broker's certificate has expired"),
    ("wrong name", "the broker's certificate has the wrong name"),
    ("unreadable CA file", "--tls-ca"),
])
def test_a_tls_certificate_failure_ends_the_bridge_naming_it(setup, folder, case, message):
    tls = make_certificates(folder, "DNS:elsewhere.example" if case == "wrong name" else "DNS:localhost")
    if case == "expired":
        tls["server_cert"] = expired_certificate(tls, folder)
    broker = setup.broker(tls=tls)
    daemon = setup.daemon("--cards", "1")
    ca, url = tls["ca"], broker.url()
    if case == "unknown issuer":
        ca = make_certificates(tempfile.mkdtemp(dir=folder))["ca"]
    elif case == "unreadable CA file":
        ca = os.path.join(folder, "missing-ca.crt")
    result = subprocess.run([TOOL, "bridge", "--broker", url, "--group", "Lab", "--node", "tls", "--tls-ca", ca],
                            env=daemon.environment(), capture_output=True, text=True, timeout=30)
    assert result.returncode == 1, result.stderr
    assert message in result.stderr and result.stderr.count("\n") == 1, result.stderr


# ---- bridge listen --------------------------------------------------------------------------------

def test_listen_has_its_own_exit_codes_and_says_an_outage_once():
    result = subprocess.run([TOOL, "bridge", "listen", "--help"], capture_output=True, text=True, timeout=30)
    assert result.returncode == 0
    assert "Exit codes: 0 ended by SIGTERM, SIGINT or SIGHUP, --count or --seconds" in result.stdout
    assert "NDEATH sent" not in result.stdout and "1 no driver" not in result.stdout
    result = subprocess.run([TOOL, "bridge", "listen", "--broker", f"mqtt://127.0.0.1:{free_port()}", "--seconds", "2"],
                            capture_output=True, text=True, timeout=30)
    assert result.returncode == 0
    assert result.stderr.count("trying again") == 1, result.stderr


# ---- the statements of Sparkplug B 3.0 that an edge node must meet, one row each -------------------

class Recording:
    """All that one bridge sent in a life with each of its events: births, data, a DCMD, a rebirth
    asked for, a driver replaced by one serving fewer cards, a clean stop, a second run killed."""

    def __init__(self, folder, sparkplug):
        self.sparkplug = sparkplug
        broker = Broker(folder)
        subscriber = Subscriber(broker, sparkplug)
        daemon = Daemon(os.path.join(folder, "machine"), ["--cards", "2", "--tick-rate", "100"])
        bridges = []
        try:
            bridges.append(Bridge(daemon, broker, "--allow-writes", "--rate", "50"))
            subscriber.find("DBIRTH", predicate=lambda topic, _: topic.endswith("/card1"))
            assert daemon.tool("activate", "on").returncode == 0
            publish(broker, "spBv1.0/Lab/DCMD/bench1/card0", command(sparkplug, AO_05=2.0))
            time.sleep(0.5)
            self.rebirth_asked = len(subscriber.all())
            publish(broker, "spBv1.0/Lab/NCMD/bench1", command(sparkplug, Node__Control_Rebirth=True))
            subscriber.find("NBIRTH", start=self.rebirth_asked)
            time.sleep(0.3)
            daemon.stop()
            daemon.start(["--cards", "1", "--tick-rate", "100"])
            mark = len(subscriber.all())
            subscriber.find("DBIRTH", start=mark)
            time.sleep(0.3)
            assert bridges[0].stop() == 0
            subscriber.find("NDEATH")
            mark = len(subscriber.all())
            bridges.append(Bridge(daemon, broker))
            subscriber.find("DBIRTH", start=mark)
            bridges[1].process.kill()
            bridges[1].process.wait(10)
            subscriber.find("NDEATH", start=mark)
            time.sleep(0.2)
        finally:
            for bridge in bridges:
                bridge.stop()
            subscriber.close()
            daemon.stop()
            broker.stop()
        self.messages = [(topic, payload, *flags) for (topic, payload), flags in zip(subscriber.all(), subscriber.flags)]
        self.card = CARD_METRICS

    def of(self, *kinds):
        return [(topic, payload, qos, retained) for topic, payload, qos, retained in self.messages
                if topic.split("/")[2] in kinds]

    def metrics(self, *kinds):
        return [metric for _, payload, _, _ in self.of(*kinds) for metric in payload.metrics]

    def sessions(self):
        """The messages of each session: from an NBIRTH to the NDEATH after it (both included)."""
        sessions, current = [], None
        for message in self.messages:
            kind = message[0].split("/")[2]
            if kind == "NBIRTH" and (current is None or current[-1][0].split("/")[2] == "NDEATH"):
                current = []
                sessions.append(current)
            if current is not None:
                current.append(message)
        return sessions


@pytest.fixture(scope="module")
def recording(sparkplug):
    folder = tempfile.mkdtemp(prefix="bridge-recording-")
    os.chmod(folder, 0o700)
    try:
        yield Recording(folder, sparkplug)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def seqs_follow(messages):
    seqs = [payload.seq for topic, payload, _, _ in messages
            if topic.split("/")[2] not in ("NDEATH", "NCMD", "DCMD")]  # the commands are the test's own
    return seqs[0] == 0 and all(later == (earlier + 1) % 256 or later == 0 for earlier, later in zip(seqs, seqs[1:]))


def bdseq(payload):
    return metrics_by_name(payload)["bdSeq"]


STATEMENTS = {
    "message-flow-edge-node-birth-publish-nbirth-topic":
        lambda r: {topic for topic, *_ in r.of("NBIRTH")} == {"spBv1.0/Lab/NBIRTH/bench1"},
    "message-flow-edge-node-birth-publish-nbirth-qos": lambda r: all(qos == 0 for *_, qos, _ in r.of("NBIRTH")),
    "message-flow-edge-node-birth-publish-nbirth-retained":
        lambda r: not any(retained for *_, retained in r.of("NBIRTH", "DBIRTH", "NDATA", "DDATA", "DDEATH")),
    "payloads-sequence-num-zero-nbirth": lambda r: all(payload.seq == 0 for _, payload, *_ in r.of("NBIRTH")),
    "topics-nbirth-bdseq-included":
        lambda r: all(bdseq(payload).datatype == r.sparkplug.Int64 for _, payload, *_ in r.of("NBIRTH", "NDEATH")),
    "payloads-nbirth-timestamp":
        lambda r: all(payload.timestamp > 0 for _, payload, *_ in r.of("NBIRTH", "DBIRTH", "NDATA", "DDATA", "DDEATH")),
    "topics-nbirth-rebirth-metric": lambda r: all(
        metrics_by_name(payload)["Node Control/Rebirth"].datatype == r.sparkplug.Boolean
        and metrics_by_name(payload)["Node Control/Rebirth"].boolean_value is False for _, payload, *_ in r.of("NBIRTH")),
    "operational-behavior-data-commands-rebirth-name-aliases": lambda r: all(
        not metrics_by_name(payload)["Node Control/Rebirth"].HasField("alias") for _, payload, *_ in r.of("NBIRTH")),
    "payloads-metric-datatype-req": lambda r: all(metric.HasField("datatype") for metric in r.metrics("NBIRTH", "DBIRTH")),
    "payloads-metric-datatype-not-req":
        lambda r: r.metrics("DDATA") and not any(metric.HasField("datatype") for metric in r.metrics("NDATA", "DDATA")),
    "payloads-alias-birth-requirement": lambda r: all(
        metric.HasField("alias") for metric in r.metrics("DBIRTH", "NBIRTH")
        if metric.name not in ("bdSeq", "Node Control/Rebirth")),
    "payloads-alias-data-cmd-requirement": lambda r: all(
        metric.HasField("alias") and not metric.name for metric in r.metrics("NDATA", "DDATA")),
    "payloads-alias-uniqueness": lambda r: all(
        len(aliases) == len(set(aliases)) for aliases in
        [[metric.alias for metric in r.metrics("NBIRTH", "DBIRTH")[:len(NODE_METRICS) + 1 + 2 * len(CARD_METRICS)]
          if metric.HasField("alias")]]),
    "payloads-name-birth-data-requirement":
        lambda r: all(metric.timestamp > 0 for metric in r.metrics("NBIRTH", "DBIRTH", "NDATA", "DDATA")),
    "payloads-sequence-num-incrementing": lambda r: all(seqs_follow(session) for session in r.sessions()),
    "payloads-ddeath-seq-number": lambda r: r.of("DDEATH") and all(payload.HasField("seq") for _, payload, *_ in r.of("DDEATH")),
    "payloads-ndeath-seq": lambda r: len(r.of("NDEATH")) == 2 and not any(
        payload.HasField("seq") for _, payload, *_ in r.of("NDEATH")),
    "topics-nbirth-bdseq-matching": lambda r: all(
        bdseq(session[0][1]).long_value == bdseq(session[-1][1]).long_value for session in r.sessions()),
    "topics-nbirth-bdseq-increment": lambda r: [bdseq(session[0][1]).long_value for session in r.sessions()] == [0, 1],
    "message-flow-edge-node-birth-publish-will-message-qos": lambda r: all(qos == 1 for *_, qos, _ in r.of("NDEATH")),
    "message-flow-edge-node-birth-publish-will-message-will-retained":
        lambda r: not any(retained for *_, retained in r.of("NDEATH")),
    "message-flow-device-birth-publish-dbirth-match-edge-node-topic": lambda r: all(
        topic.startswith("spBv1.0/Lab/DBIRTH/bench1/card") for topic, *_ in r.of("DBIRTH")),
    "operational-behavior-data-commands-rebirth-action-2": lambda r: [
        topic.split("/")[2] for topic, *_ in r.messages[r.rebirth_asked:]
        if topic.split("/")[2] in ("NBIRTH", "DBIRTH")][:3] == ["NBIRTH", "DBIRTH", "DBIRTH"],
    "operational-behavior-data-commands-rebirth-action-3": lambda r: len({
        bdseq(payload).long_value for _, payload, *_ in r.of("NBIRTH")[:2]}) == 1,
    # A driver that came back with one card: card 1 lost, its DDEATH sent by the node.
    "operational-behavior-device-ddeath": lambda r: "spBv1.0/Lab/DDEATH/bench1/card1" in [t for t, *_ in r.of("DDEATH")],
    "operational-behavior-edge-node-intentional-disconnect-ndeath":
        lambda r: [topic.split("/")[2] for topic, *_ in r.sessions()[0]][-1] == "NDEATH",
    "message-flow-device-dcmd-subscribe": lambda r: any(
        metric.double_value == pytest.approx(2.0, abs=20 / 65536) for metric in r.metrics("DDATA") if metric.alias == 1032),
}


@pytest.mark.parametrize("statement", list(STATEMENTS), ids=[f"tck-id-{name}" for name in STATEMENTS])
def test_sparkplug_statement(recording, statement):
    assert STATEMENTS[statement](recording), [(topic.split("/", 2)[2], payload.seq if payload.HasField("seq") else None)
                                              for topic, payload, *_ in recording.messages]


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
