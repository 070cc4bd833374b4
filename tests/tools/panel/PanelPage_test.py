"""PanelPage_test.py - the test panel's page in a real browser.
Headless Chromium driven by Selenium, against dravikd.

Run with Debian's python3 and pytest; DRAVIK_TOOL and DRAVIKD name the programs. One browser and
one server serve every test of the file, so that the whole file takes seconds.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from dravikd_child import DravikdChild  # noqa: E402

TOOL = os.environ.get("DRAVIK_TOOL", "")
DRAVIKD = os.environ.get("DRAVIKD", "")
SINE_CARD, SINE_CHANNEL = 0, 2


def wait_for(condition, timeout=10.0, what="the condition"):
    """Polls `condition` until it gives something true; fails naming `what` after the timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            pytest.fail(f"{what} did not happen within {timeout} s")
        time.sleep(0.05)


class ServeChild:
    """`dravik serve` as a child on a free loopback port, against the daemon of `environment`."""

    def __init__(self, environment, arguments=()):
        self.environment = environment
        self.folder = tempfile.mkdtemp(prefix="dravik-serve-")
        self.out_path = os.path.join(self.folder, "out")
        with open(self.out_path, "wb") as out:
            self.process = subprocess.Popen([TOOL, "serve", "--listen", "127.0.0.1:0", *arguments], env=environment,
                                            stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        match = wait_for(lambda: re.search(r"open ((http://127\.0\.0\.1:\d+/)\?token=([-._~A-Za-z0-9]+))",
                                           self.output()),
                         what="the server's address")
        # The printed address, with the access token: what the browser opens. The API is called
        # with the token in a header.
        self.url = match.group(1)
        self.base = match.group(2)
        self.access = match.group(3)

    def output(self):
        with open(self.out_path, encoding="utf-8", errors="replace") as out:
            return out.read()

    def get(self, path):
        request = urllib.request.Request(self.base + path.lstrip("/"),
                                         headers={"Authorization": "Bearer " + self.access})
        with urllib.request.urlopen(request, timeout=10) as answer:
            return json.load(answer)

    def close(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.folder, ignore_errors=True)
        return self.process.returncode


def chromium(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile,
                 "--window-size=1400,1000"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # the sandbox refuses to run as root
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


@pytest.fixture(scope="module")
def setup():
    if not (os.access(TOOL, os.X_OK) and os.access(DRAVIKD, os.X_OK)):
        pytest.fail("DRAVIK_TOOL and DRAVIKD must name the built programs")
    profile = tempfile.mkdtemp(prefix="dravik-chromium-")
    with DravikdChild(DRAVIKD, ["--ad", f"{SINE_CARD}.{SINE_CHANNEL}=sine amplitude=8 frequency=0.5"]) as daemon:
        server = ServeChild(dict(os.environ, **daemon.environment()))
        browser = None
        try:
            browser = chromium(profile)
            browser.get(server.url)
            wait_for(lambda: browser.find_elements(By.CSS_SELECTOR, 'section[data-card="3"]'), what="the card panels")
            yield browser, server
        finally:
            if browser is not None:
                browser.quit()
            assert server.close() == 0, server.output()
            shutil.rmtree(profile, ignore_errors=True)


def severe_console_entries(browser):
    return [entry for entry in browser.get_log("browser") if entry["level"] == "SEVERE"]


def card(browser, index):
    return browser.find_element(By.CSS_SELECTOR, f'section[data-card="{index}"]')


LAMP_CENTRE = """
const img = arguments[0];
if (!img.complete || img.naturalWidth === 0) return null;
const canvas = document.createElement("canvas");
canvas.width = img.naturalWidth; canvas.height = img.naturalHeight;
const context = canvas.getContext("2d");
context.drawImage(img, 0, 0);
return Array.from(context.getImageData(12, 12, 1, 1).data.slice(0, 3));
"""


def lamp_colour(browser, card_index):
    lamp = card(browser, card_index).find_element(By.CSS_SELECTOR, 'img[data-role="lamp"]')
    rgb = browser.execute_script(LAMP_CENTRE, lamp)
    if rgb is None:
        return None
    red, green, blue = rgb
    if red > 200 and green < 80 and blue < 80:
        return "red"
    if red > 200 and green > 200 and blue < 80:
        return "yellow"
    return f"rgb{tuple(rgb)}"


def test_page_loads_without_console_errors(setup):
    browser, server = setup
    assert browser.title == "KM2208 test panel"
    assert len(browser.find_elements(By.CSS_SELECTOR, "section.card")) == 4
    assert "live" in wait_for(lambda: browser.find_element(By.ID, "link").text == "live" and "live",
                              what="the event stream")
    assert severe_console_entries(browser) == []


def test_lamp_is_red_then_yellow_after_clicking_active(setup):
    browser, server = setup
    assert wait_for(lambda: lamp_colour(browser, 0), what="the lamp") == "red"
    card(browser, 0).find_element(By.CSS_SELECTOR, 'input[data-role="active"]').click()
    wait_for(lambda: lamp_colour(browser, 0) == "yellow", what="the yellow lamp")
    assert server.get("/api/status")["Header"]["RunFlag"] == 1
    # Every card's lamp shows the driver's RunFlag.
    wait_for(lambda: lamp_colour(browser, 3) == "yellow", what="the yellow lamp of card 3")


SET_SLIDER = """
const slider = arguments[0];
slider.value = arguments[1];
slider.dispatchEvent(new Event("input", {bubbles: true}));
slider.dispatchEvent(new Event("change", {bubbles: true}));
"""


def test_a_slider_set_to_two_and_a_half_volts_reaches_dacounts(setup):
    browser, server = setup
    slider = card(browser, 1).find_element(By.CSS_SELECTOR, 'input[data-role="ao-slider"][data-channel="3"]')
    browser.execute_script(SET_SLIDER, slider, "2.5")
    # Range code 0 (-10 to +10 V): 2.5 V is 8192 counts.
    wait_for(lambda: server.get("/api/status")["Cards"][1]["DACounts"][3] == 8192, what="DACounts 8192")
    number = card(browser, 1).find_element(By.CSS_SELECTOR, 'input[data-role="ao-number"][data-channel="3"]')
    wait_for(lambda: number.get_attribute("value") == "2.5", what="2.5 shown back")


def test_a_number_beyond_the_limit_is_shown_back_limited(setup):
    browser, server = setup
    number = card(browser, 1).find_element(By.CSS_SELECTOR, 'input[data-role="ao-number"][data-channel="4"]')
    number.clear()
    number.send_keys("12.5\n")
    wait_for(lambda: server.get("/api/status")["Cards"][1]["DACounts"][4] == 32767, what="DACounts 32767")
    wait_for(lambda: number.get_attribute("value") == "10", what="10 shown back")


def test_a_digital_switch_sets_its_bit(setup):
    browser, server = setup
    switch = card(browser, 2).find_element(By.CSS_SELECTOR, 'input[data-role="do"][data-channel="4"]')
    switch.click()
    wait_for(lambda: server.get("/api/status")["Cards"][2]["DigOutBits"] & 0x10, what="bit 4 set")
    switch.click()
    wait_for(lambda: not server.get("/api/status")["Cards"][2]["DigOutBits"] & 0x10, what="bit 4 cleared")


CHART_PIXELS = """
const canvas = arguments[0];
const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
const drawn = [];
for (let i = 0; i < data.length; i += 4)
  if (data[i + 3] > 0 && data[i + 2] > 120 && data[i] < 100) drawn.push(i / 4);  // the trace's blue
return drawn;
"""


def test_the_strip_chart_of_a_sine_input_draws_changing_points(setup):
    browser, server = setup
    chart = card(browser, SINE_CARD).find_element(
        By.CSS_SELECTOR, f'canvas[data-role="ai-chart"][data-channel="{SINE_CHANNEL}"]')
    first = wait_for(lambda: browser.execute_script(CHART_PIXELS, chart), what="a drawn trace")
    # A sine's trace is no flat line: its points lie on more than a row or two.
    height = int(chart.get_attribute("height"))
    width = int(chart.get_attribute("width"))
    rows = {index // width for index in first}
    assert len(rows) > 4, rows
    wait_for(lambda: browser.execute_script(CHART_PIXELS, chart) != first, what="the trace moving on")
    value = card(browser, SINE_CARD).find_element(
        By.CSS_SELECTOR, f'span[data-role="ai-value"][data-channel="{SINE_CHANNEL}"]').text
    assert re.fullmatch(r"-?\d+\.\d{3} V", value), value
    assert 0 < height


def test_no_console_error_after_everything(setup):
    browser, server = setup
    assert severe_console_entries(browser) == []


def test_a_missing_driver_is_shown_not_a_blank_page(setup):
    browser, server = setup
    # The same browser, a second server with no daemon behind it.
    folder = tempfile.mkdtemp(prefix="dravik-nodriver-")
    devices = os.path.join(folder, "devices")
    os.mkdir(devices, 0o700)
    alone = ServeChild(dict(os.environ, DRAVIK_DEVICE_DIR=devices,
                            DRAVIK_REGISTRY=os.path.join(folder, "registry.reg")))
    try:
        browser.get(alone.url)
        line = browser.find_element(By.ID, "driver")
        wait_for(lambda: line.is_displayed() and "No driver" in line.text, what="the driver's state on the page")
        assert browser.find_elements(By.CSS_SELECTOR, "section.card") == []
        assert severe_console_entries(browser) == []
    finally:
        assert alone.close() == 0, alone.output()
        shutil.rmtree(folder, ignore_errors=True)


def test_open_lets_the_users_browser_in_through_its_private_start_page(setup):
    browser, _ = setup
    folder = tempfile.mkdtemp(prefix="dravik-open-")
    devices, programs, runtime = (os.path.join(folder, name) for name in ("devices", "programs", "runtime"))
    for made in (devices, programs, runtime):
        os.mkdir(made, 0o700)
    recorded = os.path.join(folder, "argument")
    with open(os.path.join(programs, "xdg-open"), "w", encoding="utf-8") as script:
        script.write(f'#!/bin/sh\nprintf %s "$1" > {recorded}.part && mv {recorded}.part {recorded}\n')
    os.chmod(os.path.join(programs, "xdg-open"), 0o700)
    alone = ServeChild(dict(os.environ, DRAVIK_DEVICE_DIR=devices, DRAVIK_REGISTRY=os.path.join(folder, "registry.reg"),
                            XDG_RUNTIME_DIR=runtime, PATH=programs + ":" + os.environ.get("PATH", "/usr/bin:/bin")),
                       ["--open"])
    try:
        page = wait_for(lambda: os.path.exists(recorded) and open(recorded, encoding="utf-8").read(),
                        what="xdg-open started")
        assert alone.access not in page
        # What the user's browser does with it: on to the panel, the token kept as its cookie.
        browser.get("file://" + page)
        browser.get_log("browser")  # what leaving the page before logged
        line = wait_for(lambda: browser.find_elements(By.ID, "driver"), what="the panel's page")[0]
        wait_for(lambda: line.is_displayed() and "No driver" in line.text, what="the page live")
        assert browser.current_url == alone.base
        assert severe_console_entries(browser) == []
    finally:
        assert alone.close() == 0, alone.output()
        shutil.rmtree(folder, ignore_errors=True)


def test_outputs_set_by_another_program_are_shown_as_the_card_holds_them(setup):
    browser, server = setup
    environment = dict(os.environ, DRAVIK_DEVICE_DIR=server.environment["DRAVIK_DEVICE_DIR"],
                       DRAVIK_REGISTRY=server.environment["DRAVIK_REGISTRY"])
    browser.get(server.url)  # an earlier test may have left it on a server of its own
    wait_for(lambda: browser.find_elements(By.CSS_SELECTOR, 'section[data-card="3"]'), what="the card panels")
    for change in (["write", "do", "1", "6", "on"], ["write", "ao", "1", "7", "-3"]):
        subprocess.run([TOOL, *change], env=environment, check=True, capture_output=True, timeout=30)
    switch = card(browser, 1).find_element(By.CSS_SELECTOR, 'input[data-role="do"][data-channel="6"]')
    wait_for(lambda: switch.is_selected(), what="DO 6 shown on")
    number = card(browser, 1).find_element(By.CSS_SELECTOR, 'input[data-role="ao-number"][data-channel="7"]')
    wait_for(lambda: abs(float(number.get_attribute("value")) + 3) < 0.001, what="-3 V shown")
    readback = card(browser, 1).find_element(By.CSS_SELECTOR, 'span[data-role="ao-readback"][data-channel="7"]')
    wait_for(lambda: "= -3.000 V" in readback.text, what="-3 V read back")
    assert "written here" not in readback.text, "the page never wrote output 7: " + readback.text
    # An output the page wrote, then another program set: the card's value, and the page's beside it.
    number = card(browser, 1).find_element(By.CSS_SELECTOR, 'input[data-role="ao-number"][data-channel="8"]')
    number.clear()
    number.send_keys("1.5\n")
    wait_for(lambda: server.get("/api/status")["Cards"][1]["DACounts"][8] > 4900, what="1.5 V on the card")
    subprocess.run([TOOL, "write", "ao", "1", "8", "-2"], env=environment, check=True, capture_output=True, timeout=30)
    readback = card(browser, 1).find_element(By.CSS_SELECTOR, 'span[data-role="ao-readback"][data-channel="8"]')
    wait_for(lambda: "= -2.000 V · written here 1.500 V" in readback.text, what="the page's own value beside the card's")
    assert "one switch for the whole driver" in browser.find_element(By.ID, "active-note").text


def test_a_driver_gone_and_back_is_shown_and_never_as_live(setup):
    browser, _ = setup
    with DravikdChild(DRAVIKD) as daemon:
        alone = ServeChild(dict(os.environ, **daemon.environment()))
        restarted = None
        try:
            browser.get(alone.url)
            wait_for(lambda: browser.find_elements(By.CSS_SELECTOR, 'section[data-card="3"]'), what="the card panels")
            assert "the daemon at " + daemon.device_dir in browser.find_element(By.ID, "route").text
            browser.get_log("browser")  # what leaving the page before logged
            daemon.stop()
            line = browser.find_element(By.ID, "driver")
            wait_for(lambda: line.is_displayed() and "Driver gone since" in line.text, what="the driver gone")
            assert browser.find_elements(By.CSS_SELECTOR, "section.card") == []
            assert browser.find_element(By.ID, "link").text != "live"
            restarted = subprocess.Popen([DRAVIKD, "--device-dir", daemon.device_dir, "--cards", "2"],
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_for(lambda: len(browser.find_elements(By.CSS_SELECTOR, "section.card")) == 2, what="the new block's cards")
            comeback = browser.find_element(By.ID, "comeback")
            wait_for(lambda: comeback.is_displayed() and "driver back at" in comeback.text, what="the comeback")
            wait_for(lambda: browser.find_element(By.ID, "link").text == "live", what="live again")
            assert severe_console_entries(browser) == []
        finally:
            if restarted is not None:
                restarted.send_signal(signal.SIGTERM)
                restarted.wait(10)
            assert alone.close() == 0, alone.output()


def test_the_panel_documents_script_reaches_the_api_with_its_token():
    document = os.path.join(os.path.dirname(__file__), "..", "..", "..", "doc", "panel.md")
    with open(document, encoding="utf-8") as text:
        script = re.search(r"python3 - <<'PY'\n(.*?)\nPY\n", text.read(), re.S).group(1)
    folder = tempfile.mkdtemp(prefix="dravik-panel-doc-")
    try:
        token_file = os.path.join(folder, "panel.token")
        with open(os.open(token_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as out:
            out.write("panel-doc-script-token-012345\n")
        with DravikdChild(DRAVIKD) as daemon:
            environment = dict(os.environ, **daemon.environment())
            out_path = os.path.join(folder, "out")
            with open(out_path, "wb") as out:
                process = subprocess.Popen([TOOL, "serve", "--listen", "127.0.0.1:0", "--token-file", token_file],
                                           env=environment, cwd=folder, stdin=subprocess.DEVNULL, stdout=out,
                                           stderr=subprocess.STDOUT)
            try:
                def address():
                    with open(out_path, encoding="utf-8") as printed:
                        return re.search(r"open (http://127\.0\.0\.1:\d+)/", printed.read())
                base = wait_for(address, what="the server's address").group(1)
                ran = subprocess.run([sys.executable, "-c", script.replace("http://127.0.0.1:8208", base)], cwd=folder,
                                     capture_output=True, text=True, timeout=30)
                assert ran.returncode == 0, ran.stderr
                lines = ran.stdout.split()
                assert abs(float(lines[0]) - 0.3) < 0.001, ran.stdout  # dravikd's input 3: 0.3 V
                assert abs(float(lines[1]) - 2.5) < 0.001, ran.stdout
            finally:
                process.send_signal(signal.SIGTERM)
                process.wait(15)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
