"""BridgeUnderWine_test.py - dravik.exe bridge under Wine against Linux's mosquitto on loopback.
Over dravikd.exe.

The broker, the subscriber and the decoding are those of the Linux tests (tests/tools/Bridge_test.py):
every payload is read by Python's protobuf, compiled by protoc from the schema file, from
mosquitto_sub's hexadecimal output, never by the bridge's own code. The Windows programs run through
cmake/wine-run.sh in a Wine prefix with the null graphics driver; each test's dravikd.exe serves a
name space of its own. SIGINT reaches a Wine console program as Ctrl+C; SIGKILL ends it at once.
"""

import json
import os
import signal
import subprocess
import sys
import tempfile
import time

import pytest

WINE_RUN = os.environ["WINE_RUN"]
WINE_PREFIX = os.environ["WINE_PREFIX"]
BIN = os.environ["WINDOWS_BIN"]
# The Linux test module reads these when it is imported; its programs are not used here.
os.environ.setdefault("DRAVIK_TOOL", os.path.join(BIN, "dravik.exe"))
os.environ.setdefault("DRAVIKD", os.path.join(BIN, "dravikd.exe"))

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tools", "bridge"))
import Bridge_test as linux  # noqa: E402
from Bridge_test import sparkplug  # noqa: E402,F401  (the fixture)

wait_until = linux.wait_until
metrics_by_name = linux.metrics_by_name
# Wine starts slowly on a busy machine: its waits are longer than Linux's.
START = 60


def wine(*arguments):
    return [WINE_RUN, "--null-graphics", WINE_PREFIX, *arguments]


class WineDaemon:
    """dravikd.exe serving a name space of its own; stopped with --stop, started again on it."""

    def __init__(self, folder, space, arguments):
        self.folder = folder
        self.space = space
        self.arguments = list(arguments)
        self.start()

    def environment(self):
        environment = {key: value for key, value in os.environ.items()
                       if key not in ("DRAVIK_SIMULATE", "DRAVIK_SCENARIO")}
        return {**environment, "DRAVIK_DEVICE_DIR": self.space}

    def start(self, arguments=None):
        if arguments is not None:
            self.arguments = list(arguments)
        self.log_path = os.path.join(self.folder, f"dravikd-{time.monotonic_ns()}.log")
        self.log = open(self.log_path, "wb")
        self.process = subprocess.Popen(wine(os.path.join(BIN, "dravikd.exe"), *self.arguments),
                                        env=self.environment(), stdin=subprocess.DEVNULL, stdout=self.log,
                                        stderr=subprocess.STDOUT)

        def serving():
            assert self.process.poll() is None, f"dravikd.exe ended: {self.read_log()}"
            return f"serving {self.space} as" in self.read_log()
        wait_until(serving, START, "dravikd.exe serving")

    def read_log(self):
        with open(self.log_path, errors="replace") as log:
            return log.read()

    def stop(self):
        if self.process.poll() is None:
            subprocess.run(wine(os.path.join(BIN, "dravikd.exe"), "--stop"), env=self.environment(),
                           capture_output=True, timeout=START)
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()

    def tool(self, *arguments):
        return subprocess.run(wine(os.path.join(BIN, "dravik.exe"), *arguments), env=self.environment(),
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=START)


class WineBridge:
    def __init__(self, daemon, broker, *arguments, node="bench1", tool_options=()):
        self.log_path = os.path.join(daemon.folder, f"bridge-{node}-{time.monotonic_ns()}.log")
        self.log = open(self.log_path, "wb")
        self.process = subprocess.Popen(
            wine(os.path.join(BIN, "dravik.exe"), *tool_options, "bridge", "--broker", broker.url(), "--group", "Lab",
                 "--node", node, *arguments),
            env=daemon.environment(), stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)

    def read_log(self):
        with open(self.log_path, errors="replace") as log:
            return log.read()

    def stop(self):
        """Ctrl+C (SIGINT, as Wine passes it on); its exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()
        return self.process.returncode


@pytest.fixture
def setup(sparkplug):
    """Things started in a test, stopped at its end: bridges first, then daemons, subscribers, brokers."""
    folder = tempfile.mkdtemp(prefix="wine-bridge-")
    os.chmod(folder, 0o700)
    started = []

    class Setup:
        def broker(self, **options):
            broker = linux.Broker(folder, **options)
            started.append(broker)
            return broker

        def subscriber(self, broker):
            subscriber = linux.Subscriber(broker, sparkplug)
            started.append(subscriber)
            return subscriber

        def daemon(self, *arguments):
            daemon = WineDaemon(folder, f"wine-bridge-{os.getpid()}-{len(started)}", arguments)
            started.append(daemon)
            return daemon

        def bridge(self, daemon, broker, *arguments, **names):
            bridge = WineBridge(daemon, broker, *arguments, **names)
            started.append(bridge)
            return bridge

    Setup.folder = folder
    yield Setup()
    order = [WineBridge, WineDaemon, linux.Subscriber, linux.Broker]
    for thing in sorted(reversed(started), key=lambda thing: order.index(type(thing))):
        thing.close() if isinstance(thing, linux.Subscriber) else thing.stop()
    subprocess.run(["rm", "-rf", folder], check=False)


def test_listen_reads_the_births_of_a_bridge_on_the_in_process_driver(setup, sparkplug):
    """Both under Wine: dravik.exe --simulate bridge, and bridge listen --json printing its births."""
    broker = setup.broker()
    subscriber = setup.subscriber(broker)
    # A name space that no daemon serves: the load reaches the in-process driver.
    alone = WineDaemon.__new__(WineDaemon)
    alone.folder, alone.space = setup.folder, f"wine-bridge-alone-{os.getpid()}"
    errors_path = os.path.join(setup.folder, "listen.err")
    with open(errors_path, "w") as errors_file:
        listen = subprocess.Popen(
            wine(os.path.join(BIN, "dravik.exe"), "bridge", "listen", "--broker", broker.url(), "--group", "Lab",
                 "--json", "--count", "8"),
            env=alone.environment(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=errors_file, text=True)
    try:
        # The listener subscribes before the bridge's births.
        wait_until(lambda: "subscribed to spBv1.0/Lab/#" in open(errors_path).read(), START, "listen subscribed")
        setup.bridge(alone, broker, tool_options=["--simulate"])
        _, _, birth = subscriber.find("NBIRTH", timeout=START)
        route = metrics_by_name(birth)["Properties/Route"].string_value
        assert route.startswith("the in-process simulated driver"), route
        output, _ = listen.communicate(timeout=START)
    finally:
        if listen.poll() is None:
            listen.kill()
            listen.wait()
    errors = open(errors_path).read()
    assert listen.returncode == 0, errors
    lines = [json.loads(text) for text in output.splitlines()]
    assert [line["type"] for line in lines] == ["NBIRTH"] * 8
    assert {line["metric"]: line["datatype"] for line in lines} == {"bdSeq": "Int64", **linux.NODE_METRICS}
    by_metric = {line["metric"]: line for line in lines}
    # (bdSeq goes on from run to run in the prefix.)
    assert by_metric["bdSeq"]["value"] == metrics_by_name(birth)["bdSeq"].long_value
    assert by_metric["Properties/NCards"]["value"] == 4
    assert by_metric["Properties/Route"]["value"] == route
    assert all(line["node"] == "bench1" and line["seq"] == 0 for line in lines)


@pytest.mark.parametrize("arguments, message", [
    (["--broker", "http://127.0.0.1:1883", *linux.BASE], "--broker 'http://127.0.0.1:1883': expected mqtt://HOST[:PORT]"),
    (["--broker", "mqtts://localhost", *linux.BASE], "mqtts:// needs --tls-ca FILE"),
    (["--broker", "mqtt://localhost", "--group", "Lab"], "dravik bridge: --node missing"),
    (["listen"], "dravik bridge listen: --broker missing"),
])
def test_a_bad_command_line_is_named_with_exit_code_2_as_on_linux(arguments, message):
    result = subprocess.run(wine(os.path.join(BIN, "dravik.exe"), "bridge", *arguments), stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=START)
    assert result.returncode == 2, result.stderr
    assert message in result.stderr and result.stderr.count("\n") == 1, result.stderr


def test_births_data_and_a_command_that_lands_in_the_daemons_block(setup, sparkplug):
    broker = setup.broker()
    subscriber = setup.subscriber(broker)
    daemon = setup.daemon("--cards", "2", "--digin", "0=loopback")
    bridge = setup.bridge(daemon, broker, "--allow-writes")

    # Births: every metric of the node and of each served card, with its type; unique aliases.
    _, topic, birth = subscriber.find("NBIRTH", timeout=START)
    assert topic == "spBv1.0/Lab/NBIRTH/bench1" and birth.seq == 0
    metrics = metrics_by_name(birth)
    assert set(metrics) == set(linux.NODE_METRICS) | {"bdSeq"}
    assert {name: linux.type_name(sparkplug, metrics[name].datatype) for name in linux.NODE_METRICS} == \
        linux.NODE_METRICS
    # (The next bdSeq is kept in the prefix's user folder across runs: this one's is the one after the last.)
    bdseq = metrics["bdSeq"].long_value
    assert metrics["Properties/NCards"].int_value == 2
    assert metrics["Properties/Route"].string_value.startswith("the daemon at \\\\.\\pipe\\dravik.")
    aliases = [metric.alias for name, metric in metrics.items() if name != "bdSeq"]
    births = {}
    for card in (0, 1):
        _, _, device = subscriber.find("DBIRTH", predicate=lambda topic, _: topic.endswith(f"/card{card}"))
        births[card] = metrics_by_name(device)
        assert {name: linux.type_name(sparkplug, metric.datatype) for name, metric in births[card].items()} == \
            linux.CARD_METRICS
        assert births[card]["Properties/Port"].int_value == 0x300 + 0x10 * card
        aliases += [metric.alias for metric in device.metrics]
    assert len(aliases) == len(set(aliases))
    alias = {name: metric.alias for name, metric in births[0].items()}

    # The block changed by another program: DDATA by alias, nothing that did not change.
    start = len(subscriber.all())
    assert daemon.tool("write", "ao", "0", "5", "3.5").returncode == 0
    assert daemon.tool("write", "do", "0", "2", "on").returncode == 0
    wait_until(lambda: linux.card_data(subscriber, start, alias["AO/05"]) == [pytest.approx(3.5, abs=20 / 65536)],
               10, "AO/05 in DDATA")
    wait_until(lambda: linux.card_data(subscriber, start, alias["DI/2"]) == [True], 10, "the looped-back input")
    data = [payload for topic, payload in subscriber.all()[start:] if "/DDATA/" in topic]
    assert all(not metric.name for payload in data for metric in payload.metrics)
    assert alias["AO/00"] not in {metric.alias for payload in data for metric in payload.metrics}

    # A DCMD: the set limits the volts, and the daemon's block holds what the data reports.
    mark = len(subscriber.all())
    linux.publish(broker, "spBv1.0/Lab/DCMD/bench1/card0", linux.command(sparkplug, AO_07=12.5, DO_03=True))
    wait_until(lambda: linux.card_data(subscriber, mark, alias["AO/07"]) == [pytest.approx(10.0, abs=20 / 65536)],
               10, "AO/07 limited to 10 V")
    card = json.loads(daemon.tool("status", "--json").stdout)["Cards"][0]
    assert card["DAVoltage"][7] == linux.card_data(subscriber, mark, alias["AO/07"])[-1]
    assert card["DigOutBits"] == (1 << 2) | (1 << 3)

    # Ctrl+C: the NDEATH of the session, exit 0.
    mark = len(subscriber.all())
    assert bridge.stop() == 0, bridge.read_log()
    _, _, death = subscriber.find("NDEATH", start=mark)
    assert metrics_by_name(death)["bdSeq"].long_value == bdseq
    assert "stopped by Ctrl+C" in bridge.read_log()


def test_kill_gives_the_ndeath_will(setup):
    broker = setup.broker()
    subscriber = setup.subscriber(broker)
    daemon = setup.daemon("--cards", "1")
    bridge = setup.bridge(daemon, broker)
    _, _, birth = subscriber.find("NBIRTH", timeout=START)
    subscriber.find("DBIRTH", timeout=START)
    bridge.process.send_signal(signal.SIGKILL)
    _, topic, death = subscriber.find("NDEATH", timeout=START)
    assert topic == "spBv1.0/Lab/NDEATH/bench1" and not death.HasField("seq")
    assert metrics_by_name(death)["bdSeq"].long_value == metrics_by_name(birth)["bdSeq"].long_value


def test_driver_stopped_and_started_again_gives_ddeath_then_dbirth(setup):
    broker = setup.broker()
    subscriber = setup.subscriber(broker)
    daemon = setup.daemon("--cards", "2")
    bridge = setup.bridge(daemon, broker)
    subscriber.find("DBIRTH", timeout=START, predicate=lambda topic, _: topic.endswith("/card1"))
    mark = len(subscriber.all())
    daemon.stop()

    def deaths():
        found = sorted(topic for topic, _ in subscriber.all()[mark:] if "/DDEATH/" in topic)
        return found if len(found) >= 2 else None
    assert wait_until(deaths, START, "DDEATH of both cards") == [
        "spBv1.0/Lab/DDEATH/bench1/card0", "spBv1.0/Lab/DDEATH/bench1/card1"]
    mark = len(subscriber.all())
    daemon.start(["--cards", "1"])
    _, _, birth = subscriber.find("DBIRTH", timeout=START, start=mark,
                                  predicate=lambda topic, _: topic.endswith("/card0"))
    assert metrics_by_name(birth)["Active"].boolean_value is False
    time.sleep(1.0)
    assert not any(topic.endswith("/card1") for topic, _ in subscriber.all()[mark:]), "card 1 is not served"
    assert not any("/NDEATH/" in topic for topic, _ in subscriber.all()), "the node lives on"
    assert bridge.process.poll() is None, bridge.read_log()


def test_broker_restart_gives_new_births_with_the_next_bdseq(setup):
    broker = setup.broker()
    subscriber = setup.subscriber(broker)
    daemon = setup.daemon("--cards", "1")
    bridge = setup.bridge(daemon, broker)
    _, _, first = subscriber.find("NBIRTH", timeout=START)
    subscriber.find("DBIRTH", timeout=START)
    subscriber.close()
    broker.stop()
    wait_until(lambda: "lost the broker" in bridge.read_log(), START, "the bridge sees the broker go")
    broker.start()
    subscriber = setup.subscriber(broker)
    # Its tries come with a growing delay, at most 10 s apart.
    _, _, birth = subscriber.find("NBIRTH", timeout=30)
    # Every CONNECT, the failed ones too, had the next bdSeq: the births have the last one's.
    bdseq = metrics_by_name(birth)["bdSeq"].long_value
    assert birth.seq == 0 and bdseq != metrics_by_name(first)["bdSeq"].long_value
    assert f"(bdSeq {bdseq})" in bridge.read_log()
    _, _, device = subscriber.find("DBIRTH")
    assert device.seq == 1
    assert bridge.read_log().count("lost the broker") == 1
    assert bridge.process.poll() is None


def test_tls_with_certificates_made_here(setup):
    """mqtts:// with the OpenSSL linked in: the broker's certificate verified, a client certificate given."""
    folder = tempfile.mkdtemp(dir=setup.folder)
    tls = linux.make_certificates(folder)
    tls["require_client"] = True
    broker = setup.broker(tls=tls)
    subscriber = setup.subscriber(broker)
    daemon = setup.daemon("--cards", "1")
    setup.bridge(daemon, broker, "--tls-ca", "Z:" + tls["ca"], "--tls-cert", "Z:" + tls["client_cert"],
                 "--tls-key", "Z:" + tls["client_key"])
    subscriber.find("DBIRTH", timeout=START)
    # A CA that did not sign the broker's certificate: no try can do better, the bridge ends.
    wrong = linux.make_certificates(tempfile.mkdtemp(dir=folder))
    stranger = setup.bridge(daemon, broker, "--tls-ca", "Z:" + wrong["ca"], "--tls-cert", "Z:" + tls["client_cert"],
                            "--tls-key", "Z:" + tls["client_key"], node="stranger")
    assert stranger.process.wait(START) == 1, stranger.read_log()
    assert not any("/stranger" in topic for topic, _ in subscriber.all())
    log = stranger.read_log()
    assert "no TLS connection" in log and "the broker's certificate has an unknown issuer" in log, log


def test_a_password_file_that_other_users_may_read_is_refused(setup):
    broker = setup.broker()
    daemon = setup.daemon("--cards", "1")
    # Wine gives a file of mode 644 an access list that lets everybody read it; 600 its owner alone.
    password = os.path.join(daemon.folder, "password")
    with open(password, "w") as file:
        file.write("secret\n")
    os.chmod(password, 0o644)
    result = daemon.tool("bridge", "--broker", broker.url(), *linux.BASE, "--username", "bench",
                         "--password-file", "Z:" + password)
    assert result.returncode == 1 and "users other than its owner may read or write it" in result.stderr, \
        result.stderr
    os.chmod(password, 0o600)
    subscriber = setup.subscriber(broker)
    setup.bridge(daemon, broker, "--username", "bench", "--password-file", "Z:" + password)
    subscriber.find("NBIRTH", timeout=START)
