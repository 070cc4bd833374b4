"""FleetPage_test.py - `dravik serve --broker`.
The fleet view in headless Chromium against a real mosquitto, three bridges on dravikd children, and the tool
itself.

Every wait has a deadline; each child is stopped at the end. Run with Debian's python3 and
pytest; DRAVIK_TOOL and DRAVIKD name the programs.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import pytest
from selenium.webdriver.common.by import By

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
sys.path.insert(0, os.path.dirname(__file__))
from dravikd_child import DravikdChild  # noqa: E402
from mosquitto_child import Broker, wait_until  # noqa: E402
from sparkplug_schema import compiled_schema  # noqa: E402
from PanelPage_test import chromium, severe_console_entries  # noqa: E402

TOOL = os.environ.get("DRAVIK_TOOL", "")
DRAVIKD = os.environ.get("DRAVIKD", "")
PROTO = os.environ.get("SPARKPLUG_PROTO", "")
NODES = ["machine1", "machine2", "machine3"]
# Card 1 of machine1 reads its own outputs back: AI/05 is AO/05, the digital inputs the outputs.
LOOPBACK = ["--ad", "1.5=loopback", "--digin", "1=loopback"]


class Child:
    """A program of ours as a child, its output in a file of the test's folder."""

    def __init__(self, folder, name, arguments, environment=None):
        self.path = os.path.join(folder, f"{name}-{time.monotonic_ns()}.log")
        self.arguments = arguments
        with open(self.path, "wb") as log:
            self.process = subprocess.Popen([TOOL, *arguments], env=environment, stdin=subprocess.DEVNULL,
                                            stdout=log, stderr=subprocess.STDOUT)

    def output(self):
        with open(self.path, errors="replace") as log:
            return log.read()

    def stop(self, kill=False):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL if kill else signal.SIGTERM)
            try:
                self.process.wait(15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode


class Serve(Child):
    def __init__(self, folder, broker, *arguments):
        super().__init__(folder, "serve", ["serve", "--listen", "127.0.0.1:0", "--broker", broker.url(), *arguments])
        # The printed address carries the access token: what the browser opens. A script sends
        # the token in a header.
        match = wait_until(lambda: re.search(r"open ((http://127\.0\.0\.1:\d+/)\?token=([-._~A-Za-z0-9]+))",
                                             self.output()), 10, "serve's address")
        self.url, self.base, self.token = match.group(1), match.group(2), match.group(3)

    def get(self, path):
        request = urllib.request.Request(self.base + path, headers={"Authorization": "Bearer " + self.token})
        with urllib.request.urlopen(request, timeout=10) as answer:
            return json.load(answer)


class Fleet:
    """The broker, three machines (dravikd and a bridge each) and `serve --broker --allow-writes`."""

    def __init__(self, folder):
        self.folder = folder
        self.broker = Broker(folder)
        self.daemons = {}
        self.bridges = {}
        for node in NODES:
            arguments = ["--ad", "*.*=sine amplitude=6 frequency=0.5"] + (LOOPBACK if node == "machine1" else [])
            self.daemons[node] = DravikdChild(DRAVIKD, arguments)
            self.start_bridge(node)
        self.serve = Serve(folder, self.broker, "--allow-writes", "--group", "Lab")

    def start_bridge(self, node):
        environment = dict(os.environ, **self.daemons[node].environment())
        self.bridges[node] = Child(self.folder, node, ["--simulate", "bridge", "--broker", self.broker.url(),
                                                       "--group", "Lab", "--node", node, "--rate", "20",
                                                       "--allow-writes"], environment)

    def tool(self, node, *arguments):
        environment = dict(os.environ, **self.daemons[node].environment())
        return subprocess.run([TOOL, *arguments], env=environment, capture_output=True, text=True, timeout=30)

    def close(self):
        for bridge in self.bridges.values():
            bridge.stop()
        code = self.serve.stop()
        for daemon in self.daemons.values():
            daemon.close()
        self.broker.stop()
        return code


@pytest.fixture(scope="module")
def fleet():
    if not (os.access(TOOL, os.X_OK) and os.access(DRAVIKD, os.X_OK)):
        pytest.fail("DRAVIK_TOOL and DRAVIKD must name the built programs")
    folder = tempfile.mkdtemp(prefix="dravik-fleet-")
    profile = tempfile.mkdtemp(prefix="dravik-chromium-")
    fleet = Fleet(folder)
    browser = None
    try:
        browser = chromium(profile)
        fleet.browser = browser
        yield fleet
    finally:
        if browser is not None:
            browser.quit()
        code = fleet.close()
        output = fleet.serve.output()
        shutil.rmtree(folder, ignore_errors=True)
        shutil.rmtree(profile, ignore_errors=True)
        assert code == 0, output


def open_fleet(fleet, url=None):
    browser = fleet.browser
    browser.get(url or fleet.serve.url)
    if "#card=" not in browser.current_url:
        wait_until(lambda: len(browser.find_elements(By.CSS_SELECTOR, ".tile")) == 12, 15, "twelve cards shown")
    return browser


def text(browser, selector):
    found = browser.find_elements(By.CSS_SELECTOR, selector)
    return found[0].text if found else None


def node_state(browser, node, group="Lab"):
    return text(browser, f'section[data-node="{group}/{node}"] [data-role="node-state"]') or ""


def test_every_node_and_its_four_cards_are_shown_with_their_inputs_moving(fleet):
    browser = open_fleet(fleet)
    for node in NODES:
        assert node_state(browser, node).startswith("online since"), node_state(browser, node)
        facts = text(browser, f'section[data-node="Lab/{node}"] [data-role="node-facts"]')
        assert re.search(r"bdSeq 0 · version \S+ · Fscan \d+ Hz · route ", facts), facts

    def inputs():
        return [element.text for element in browser.find_elements(By.CSS_SELECTOR, '.tile [data-role="ai-3"]')]
    first = inputs()
    assert len(first) == 12 and all(value.endswith(" V") for value in first), first
    # Every card's input moves: a sine of 0.5 Hz, read 20 times a second.
    wait_until(lambda: all(a != b for a, b in zip(first, inputs())), 5, "every card's AI/03 moving")
    # The small charts are drawn: some pixels of a chart of each card are not blank.
    painted = browser.execute_script("""
        return Array.from(document.querySelectorAll('.tile')).map(function (tile) {
          const canvas = tile.querySelector('.spark canvas');
          const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
          return pixels.some(function (value) { return value !== 0; });
        });""")
    assert painted == [True] * 12
    assert severe_console_entries(browser) == []


def test_a_write_from_a_cards_view_lands_in_that_nodes_block(fleet):
    browser = open_fleet(fleet)
    browser.find_element(By.CSS_SELECTOR, '.tile[data-card="Lab/machine1/card1"]').click()
    wait_until(lambda: browser.find_elements(By.CSS_SELECTOR, '[data-view="Lab/machine1/card1"]'), 5, "the card's view")
    field = browser.find_element(By.CSS_SELECTOR, '[data-role="ao-5"]')
    wait_until(lambda: field.is_enabled(), 5, "the outputs writable")
    field.clear()
    field.send_keys("2.5")
    browser.find_element(By.CSS_SELECTOR, '[data-role="ao-send-5"]').click()
    browser.find_element(By.CSS_SELECTOR, '[data-role="do-2"]').click()

    # The node's own driver reads it back: its AI/05 is its AO/05, its digital inputs its outputs.
    def read(*arguments):
        result = fleet.tool("machine1", "read", *arguments)
        return result.stdout.strip() if result.returncode == 0 else None
    wait_until(lambda: (lambda volts: volts is not None and abs(float(volts.split()[0]) - 2.5) < 0.01)(read("ai", "1", "5")),
               5, "AO/05 of machine1 card 1 at 2.5 V")
    wait_until(lambda: read("di", "1", "2") == "on", 5, "DO/02 of machine1 card 1 on")
    # Only that card: the same output of the other cards stays off, as their nodes report it.
    def outputs_on():
        state = fleet.serve.get("api/state")
        outputs = {(node["Node"], card["Device"]): card["Values"]["DO/02"][0]
                   for node in state["Nodes"] for card in node["Cards"]}
        assert len(outputs) == 12
        return [key for key, on in outputs.items() if on]
    wait_until(lambda: outputs_on() == [("machine1", "card1")], 5, "DO/02 on at machine1 card 1 only")
    # The page shows what the card holds now.
    wait_until(lambda: text(browser, '[data-role="ao-held-5"]') == "holds 2.500 V", 5, "the held value on the page")
    assert text(browser, '[data-role="error"]') == ""


def test_without_allow_writes_the_page_cannot_write_and_the_server_refuses(fleet):
    serve = Serve(fleet.folder, fleet.broker, "--group", "Lab")
    try:
        browser = open_fleet(fleet, serve.url + "#card=" + "Lab%2Fmachine1%2Fcard1")
        wait_until(lambda: (text(browser, '[data-role="card-state"]') or "").startswith("online"), 10,
                   "the card's view, its card online")
        assert not browser.find_element(By.CSS_SELECTOR, '[data-role="ao-7"]').is_enabled()
        assert not browser.find_element(By.CSS_SELECTOR, '[data-role="do-3"]').is_enabled()
        assert "Read only" in text(browser, "#writes")
        # Asked all the same, with the page's own token: refused, and nothing reaches the node.
        answer = browser.execute_async_script("""
            const done = arguments[arguments.length - 1];
            fetch('/api/write', {method: 'POST', headers: {'Content-Type': 'application/json',
                  'X-Dravik-Token': document.querySelector('meta[name="dravik-token"]').content},
                  body: JSON.stringify({group: 'Lab', node: 'machine1', device: 'card1', metric: 'DO/03', value: true})})
              .then(function (r) { return r.json().then(function (body) { done([r.status, body]); }); });""")
        assert answer[0] == 403 and "--allow-writes" in answer[1]["error"], answer
        time.sleep(0.5)
        assert fleet.tool("machine1", "read", "di", "1", "3").stdout.strip() == "off"
    finally:
        assert serve.stop() == 0, serve.output()


def test_a_killed_bridge_is_shown_offline_within_a_second_of_its_will_and_back_after_a_restart(fleet):
    browser = open_fleet(fleet)
    watcher = subprocess.Popen(["mosquitto_sub", *fleet.broker.client_options(), "-t", "spBv1.0/Lab/NDEATH/machine3",
                                "-C", "1", "-W", "20"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.3)  # subscribed
        fleet.bridges["machine3"].stop(kill=True)
        watcher.wait(20)
        will_came = time.monotonic()
        wait_until(lambda: node_state(browser, "machine3").startswith("OFFLINE since"), 5, "machine3 offline")
        assert time.monotonic() - will_came < 1.0
        tiles = browser.find_elements(By.CSS_SELECTOR, '.tile[data-card^="Lab/machine3/"]')
        assert len(tiles) == 4 and all("offline" in tile.get_attribute("class") for tile in tiles)
        assert "Lab/machine3 died" in text(browser, "#events")
        assert node_state(browser, "machine1").startswith("online")
    finally:
        if watcher.poll() is None:
            watcher.kill()
            watcher.wait()
    fleet.start_bridge("machine3")
    wait_until(lambda: node_state(browser, "machine3").startswith("online since"), 10, "machine3 back online")
    facts = text(browser, 'section[data-node="Lab/machine3"] [data-role="node-facts"]')
    assert "bdSeq 1" in facts  # a new process goes on from the bdSeq after its last session's
    wait_until(lambda: all("offline" not in tile.get_attribute("class")
                           for tile in browser.find_elements(By.CSS_SELECTOR, '.tile[data-card^="Lab/machine3/"]')),
               5, "machine3's cards back")


def test_a_machines_cards_dying_with_its_driver_are_shown_dead_and_back_with_it(fleet):
    browser = open_fleet(fleet)
    daemon = fleet.daemons["machine2"]
    arguments = daemon.process.args[1:]
    daemon.stop()

    def tiles_dead(dead):
        tiles = browser.find_elements(By.CSS_SELECTOR, '.tile[data-card^="Lab/machine2/"]')
        return len(tiles) == 4 and all(("offline" in tile.get_attribute("class")) == dead for tile in tiles)
    # The bridge looks at its driver four times a second and sends a DDEATH per card.
    wait_until(lambda: tiles_dead(True), 5, "machine2's cards dead")
    events = text(browser, "#events")
    assert all(f"Lab/machine2/card{card} died" in events for card in range(4)), events
    # The node itself lives on; the other machines' cards too.
    assert node_state(browser, "machine2").startswith("online")
    assert not browser.find_elements(By.CSS_SELECTOR, '.tile.offline[data-card^="Lab/machine1/"]')

    # A daemon on the same device folder again: the bridge finds it and sends new DBIRTHs.
    daemon.process = subprocess.Popen([DRAVIKD, *arguments], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.STDOUT)
    wait_until(lambda: tiles_dead(False), 10, "machine2's cards back")
    wait_until(lambda: all(f"Lab/machine2/card{card} is back" in text(browser, "#events") for card in range(4)), 5,
               "the cards' return told")


@pytest.fixture(scope="module")
def sparkplug():
    """The payload schema compiled for Python by protoc, from the tool's own schema file."""
    with compiled_schema(PROTO) as module:
        yield module


def publish(broker, topic, payload):
    with tempfile.NamedTemporaryFile(delete=False) as file:
        file.write(payload)
    try:
        subprocess.run(["mosquitto_pub", *broker.client_options(), "-q", "1", "-t", topic, "-f", file.name],
                       check=True, timeout=10)
    finally:
        os.unlink(file.name)


def test_a_node_whose_seq_jumps_is_asked_for_one_rebirth_not_a_storm(fleet, sparkplug):
    requests = subprocess.Popen(["mosquitto_sub", *fleet.broker.client_options(), "-t", "spBv1.0/Lab/NCMD/jumpy",
                                 "-F", "%t"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        time.sleep(0.3)  # subscribed

        def payload(seq, birth=False):
            message = sparkplug.Payload()
            message.timestamp = int(time.time() * 1000)
            message.seq = seq
            if birth:
                bd = message.metrics.add()
                bd.name, bd.datatype, bd.long_value = "bdSeq", sparkplug.Int64, 0
            metric = message.metrics.add()
            if birth:
                metric.name, metric.datatype = "Properties/Fscan", sparkplug.UInt16
            metric.alias = 2
            metric.int_value = 100 + seq
            return message.SerializeToString()

        publish(fleet.broker, "spBv1.0/Lab/NBIRTH/jumpy", payload(0, birth=True))
        # Fifteen data messages over a second, each a few seq on from the one before.
        for index in range(15):
            publish(fleet.broker, "spBv1.0/Lab/NDATA/jumpy", payload((3 + index * 4) % 256))
            time.sleep(0.05)

        def node():
            return next((entry for entry in fleet.serve.get("api/state")["Nodes"] if entry["Node"] == "jumpy"), None)
        wait_until(lambda: (node() or {}).get("Fscan") == 100 + 59, 5, "the last data of the node read")
        assert node()["Rebirths"] == 1
    finally:
        requests.terminate()
        lines = requests.communicate(timeout=10)[0].split()
    assert lines == ["spBv1.0/Lab/NCMD/jumpy"]


def retained_state(broker, host):
    """The retained STATE of a host, read by a new mosquitto_sub: (retained, payload) or None."""
    result = subprocess.run(["mosquitto_sub", *broker.client_options(), "-t", f"spBv1.0/STATE/{host}", "-C", "1",
                             "-W", "2", "-F", "%r %p"], capture_output=True, text=True, timeout=10)
    retained, _, payload = result.stdout.strip().partition(" ")
    return (retained == "1", json.loads(payload)) if payload else None


def test_a_primary_host_serve_makes_a_bridge_wait_and_its_will_ends_the_bridges_session(fleet):
    # A node of its own, in a group of its own, configured with serve as its primary host.
    daemon = DravikdChild(DRAVIKD, ["--cards", "1"])
    topics = []
    topic_watcher = subprocess.Popen(["mosquitto_sub", *fleet.broker.client_options(), "-t", "spBv1.0/Plant/+/lonely",
                                      "-F", "%t"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    threading.Thread(target=lambda: [topics.append(line.strip()) for line in topic_watcher.stdout],
                     daemon=True).start()
    time.sleep(0.3)  # subscribed
    environment = dict(os.environ, **daemon.environment())
    bridge = Child(fleet.folder, "lonely", ["bridge", "--broker", fleet.broker.url(), "--group", "Plant", "--node",
                                            "lonely", "--primary-host", "scada1"], environment)
    serve = None
    try:
        time.sleep(1.5)
        assert "spBv1.0/Plant/NBIRTH/lonely" not in topics, bridge.output()  # no primary host yet: no births
        serve = Serve(fleet.folder, fleet.broker, "--group", "Plant", "--host-id", "scada1")
        retained, state = wait_until(lambda: retained_state(fleet.broker, "scada1"), 10, "serve's STATE")
        assert retained and state["online"] is True
        wait_until(lambda: "spBv1.0/Plant/NBIRTH/lonely" in topics, 10, "the bridge's births once serve is there")
        browser = fleet.browser
        browser.get(serve.url)
        wait_until(lambda: node_state(browser, "lonely", "Plant").startswith("online"), 10, "the node on the page")
        # serve killed: its will, the offline STATE, ends the bridge's session.
        start = len(topics)
        serve.stop(kill=True)
        wait_until(lambda: "spBv1.0/Plant/NDEATH/lonely" in topics[start:], 10, "the bridge's NDEATH after the will")
        assert retained_state(fleet.broker, "scada1")[1] == {"online": False, "timestamp": state["timestamp"]}
        assert bridge.process.poll() is None, bridge.output()  # it waits for its primary host again
        # serve back: births again.
        start = len(topics)
        serve = Serve(fleet.folder, fleet.broker, "--group", "Plant", "--host-id", "scada1")
        wait_until(lambda: "spBv1.0/Plant/NBIRTH/lonely" in topics[start:], 10, "the births with serve back")
    finally:
        if serve is not None:
            serve.stop()
        bridge.stop()
        topic_watcher.terminate()
        topic_watcher.wait(10)
        daemon.close()


def test_the_page_says_when_the_broker_goes_away_and_when_it_is_back(fleet):
    browser = open_fleet(fleet)
    fleet.broker.stop()
    wait_until(lambda: "NOT CONNECTED" in (text(browser, "#broker") or ""), 5, "the broker shown gone")
    assert "went away" in text(browser, "#events")
    fleet.broker.start()
    wait_until(lambda: (text(browser, "#broker") or "").endswith(" connected since " + (text(browser, "#broker") or "").split()[-1])
               and "NOT" not in text(browser, "#broker"), 15, "the broker shown back")
    # The nodes come back with it: their bridges reconnect with new births.
    wait_until(lambda: all(node_state(browser, node).startswith("online") for node in NODES), 20, "every node back")
    assert "is there" in text(browser, "#events")
