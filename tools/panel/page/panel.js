// panel.js - the test panel's page.
// Draws the state pushed by the server and sends the changes the user makes.
"use strict";

(function () {
  const token = document.querySelector('meta[name="dravik-token"]').content;
  // Opened with the access token in the address: the server keeps it as a cookie, and the
  // address (and the history) lose it.
  if (location.search !== "") history.replaceState(null, "", location.pathname + location.hash);
  const cardsRoot = document.getElementById("cards");
  const driverLine = document.getElementById("driver");
  const link = document.getElementById("link");
  const routeLine = document.getElementById("route");
  const comebackLine = document.getElementById("comeback");
  const activeNote = document.getElementById("active-note");
  let streamOpen = false;     // the event stream is connected
  let driverLive = false;     // the server says a driver answers

  const CHANNELS = 16;
  const DIGITAL_INPUTS = 8;
  const HISTORY_MS = 10000;  // the strip charts show the last 10 s
  const RANGE_NAMES = ["−10 to +10 V", "0 to +10 V", "−5 to +5 V"];

  let panels = [];          // one per card shown, by card index
  let shownCount = -1;      // how many card panels are built
  let lastState = null;

  // ---- small helpers -------------------------------------------------------------------------

  function element(tag, attributes, children) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes || {})) {
      if (name === "text") node.textContent = value;
      else if (name === "className") node.className = value;
      else node.setAttribute(name, value);
    }
    for (const child of children || []) node.appendChild(child);
    return node;
  }

  function volts(value) { return value.toFixed(3) + " V"; }
  function hex(value, digits) { return "0x" + value.toString(16).toUpperCase().padStart(digits, "0"); }
  // A field the user is typing in, or a slider being dragged, keeps what the user gives it until
  // the change is sent; switches and lists always show the state as the server has it.
  function editing(node) {
    if (node.dataset.dragging === "1") return true;
    return document.activeElement === node && (node.type === "number" || node.type === "text");
  }

  // Sends a change; at most one request per key is in flight, and the last value asked for wins.
  // The answer is drawn once no newer value waits; a failed change is undone by the next state.
  const pending = new Map();
  function send(key, path, body, onError) {
    const entry = pending.get(key);
    if (entry) { entry.next = { path, body, onError }; return; }
    pending.set(key, {});
    post(path, body, onError).then(function (answer) {
      const next = pending.get(key).next;
      pending.delete(key);
      if (next) send(key, next.path, next.body, next.onError);
      else if (answer) render(answer, false);
    });
  }

  async function post(path, body, onError) {
    try {
      const response = await fetch(path, {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Dravik-Token": token },
        body: JSON.stringify(body),
      });
      const answer = await response.json();
      if (!response.ok) { onError(answer.error || ("HTTP " + response.status)); return null; }
      onError("");
      return answer;
    } catch (failure) {
      onError("the panel's server did not answer");
      return null;
    }
  }

  // ---- one card ------------------------------------------------------------------------------

  function buildCard(card) {
    const panel = { card, charts: [], values: [], lights: [], sliders: [], numbers: [], readbacks: [],
                    switches: [], ranges: [], rangeFiles: [], history: [] };
    const error = element("span", { className: "error", "data-role": "error" });
    panel.showError = function (text) { error.textContent = text; };

    panel.lamp = element("img", { className: "lamp", alt: "lamp", width: "24", height: "24", "data-role": "lamp" });
    panel.lampVersion = -1;
    panel.active = element("input", { type: "checkbox", "data-role": "active" });
    panel.active.addEventListener("change", function () {
      send("active" + card, "/api/active", { card, active: panel.active.checked }, panel.showError);
    });
    panel.port = element("span");
    panel.scanCount = element("span");
    panel.pulses = element("span");
    panel.time = element("span");
    const reset = element("button", { type: "button", text: "Reset counters", "data-role": "reset" });
    reset.addEventListener("click", function () { send("reset" + card, "/api/reset", { card }, panel.showError); });

    const head = element("div", { className: "card-head" }, [
      element("h2", { text: "Card " + card }), panel.lamp,
      element("label", { className: "switch" }, [panel.active, element("span", { text: "Active" })]),
      panel.port, error,
    ]);
    const counters = element("div", { className: "counters" }, [
      element("span", {}, [document.createTextNode("ScanCount "), panel.scanCount]),
      element("span", {}, [document.createTextNode("PulseCount "), panel.pulses]),
      element("span", {}, [document.createTextNode("Counting time "), panel.time]),
      reset,
    ]);

    // Inputs: strip charts and lights.
    const charts = element("div", { className: "charts" });
    for (let channel = 0; channel < CHANNELS; ++channel) {
      const value = element("span", { "data-role": "ai-value", "data-channel": String(channel) });
      const canvas = element("canvas", { width: "170", height: "64", "data-role": "ai-chart",
                                         "data-channel": String(channel) });
      charts.appendChild(element("div", { className: "chart" }, [
        element("div", { className: "chart-head" }, [element("span", { text: "AI " + channel }), value]), canvas,
      ]));
      panel.charts.push(canvas);
      panel.values.push(value);
      panel.history.push([]);
    }
    const lights = element("div", { className: "lights" });
    for (let input = 0; input < DIGITAL_INPUTS; ++input) {
      const light = element("span", { className: "light", "data-role": "di", "data-channel": String(input) },
                            [element("span"), document.createTextNode("DI " + input)]);
      lights.appendChild(light);
      panel.lights.push(light);
    }

    // Outputs: slider and number per analog output, a switch per digital output.
    const table = element("table", { className: "outputs" });
    for (let channel = 0; channel < CHANNELS; ++channel) {
      const slider = element("input", { type: "range", min: "-10", max: "10", step: "0.01", value: "0",
                                        "data-role": "ao-slider", "data-channel": String(channel) });
      const number = element("input", { type: "number", min: "-10", max: "10", step: "0.001", value: "0",
                                        "data-role": "ao-number", "data-channel": String(channel) });
      const readback = element("span", { className: "readback", "data-role": "ao-readback",
                                         "data-channel": String(channel) });
      function write(value) {
        send("ao" + card + "/" + channel, "/api/ao", { card, channel, volts: value }, panel.showError);
      }
      slider.addEventListener("pointerdown", function () { slider.dataset.dragging = "1"; });
      slider.addEventListener("pointerup", function () { slider.dataset.dragging = "0"; });
      slider.addEventListener("input", function () { number.value = slider.value; write(Number(slider.value)); });
      slider.addEventListener("change", function () { slider.dataset.dragging = "0"; write(Number(slider.value)); });
      number.addEventListener("change", function () {
        if (number.value === "" || !Number.isFinite(Number(number.value))) return;
        write(Number(number.value));
        number.blur();
      });
      table.appendChild(element("tr", {}, [
        element("td", { text: "AO " + channel }), element("td", {}, [slider]), element("td", {}, [number]),
        element("td", {}, [readback]),
      ]));
      panel.sliders.push(slider);
      panel.numbers.push(number);
      panel.readbacks.push(readback);
    }
    const switches = element("div", { className: "switches" });
    for (let channel = 0; channel < CHANNELS; ++channel) {
      const box = element("input", { type: "checkbox", "data-role": "do", "data-channel": String(channel) });
      box.addEventListener("change", function () {
        send("do" + card + "/" + channel, "/api/do", { card, channel, on: box.checked }, panel.showError);
      });
      switches.appendChild(element("label", { className: "switch" }, [box, element("span", { text: "DO " + channel })]));
      panel.switches.push(box);
    }

    // Settings: range codes, the default output word, and saving them.
    const settings = element("div", { className: "settings" });
    for (let channel = 0; channel < CHANNELS; ++channel) {
      const select = element("select", { "data-role": "range", "data-channel": String(channel) });
      RANGE_NAMES.forEach(function (name, code) { select.appendChild(element("option", { value: String(code), text: name })); });
      select.addEventListener("change", function () {
        send("range" + card + "/" + channel, "/api/settings", { card, channel, range: Number(select.value) }, panel.showError);
      });
      const fileValue = element("span", { className: "file-value", "data-role": "range-file", "data-channel": String(channel) });
      settings.appendChild(element("label", {}, [document.createTextNode("AO " + channel), select, fileValue]));
      panel.ranges.push(select);
      panel.rangeFiles.push(fileValue);
    }
    panel.defOutput = element("input", { type: "text", size: "7", "data-role": "defoutput", pattern: "(0x)?[0-9A-Fa-f]{1,4}" });
    panel.defOutput.addEventListener("change", function () {
      const text = panel.defOutput.value.trim().replace(/^0x/i, "");
      if (!/^[0-9A-Fa-f]{1,4}$/.test(text)) { panel.showError("DefOutput: 1 to 4 hexadecimal digits"); return; }
      send("def" + card, "/api/settings", { card, DefOutput: parseInt(text, 16) }, panel.showError);
      panel.defOutput.blur();
    });
    panel.defOutputFile = element("span", { className: "file-value", "data-role": "defoutput-file" });
    panel.saveResult = element("span", { "data-role": "save-result" });
    const save = element("button", { type: "button", text: "Save settings", "data-role": "save" });
    save.addEventListener("click", function () { send("save", "/api/save", {}, panel.showError); });

    const section = element("section", { className: "card", "data-card": String(card) }, [
      head, counters,
      element("div", { className: "columns" }, [
        element("div", {}, [element("h3", { text: "Analog inputs" }), charts,
                            element("h3", { text: "Digital inputs" }), lights]),
        element("div", {}, [element("h3", { text: "Analog outputs (limited to −10 to +10 V)" }), table,
                            element("h3", { text: "Digital outputs" }), switches]),
      ]),
      element("h3", { text: "Settings" }), settings,
      element("div", { className: "save-line" }, [
        element("label", {}, [document.createTextNode("DefOutput "), panel.defOutput, panel.defOutputFile]), save,
        panel.saveResult,
        element("span", { className: "note", text: "Save writes this panel's changes only: what other programs saved meanwhile stays; a value changed on both sides is refused." }),
      ]),
    ]);
    panel.section = section;
    return panel;
  }

  function renderCard(panel, cardState, record, lampVersion, panelState, now, sample) {
    const lastSave = panelState.LastSave;
    const file = panelState.SettingsFile;
    const held = cardState.Held;
    const card = panel.card;
    if (panel.lampVersion !== lampVersion) {
      panel.lampVersion = lampVersion;
      panel.lamp.src = "/api/lamp.png?card=" + card + "&v=" + lampVersion;
    }
    // A state pushed while a change is on its way is older than the change: it waits for the answer.
    if (!pending.has("active" + card)) panel.active.checked = cardState.Active;
    panel.port.textContent = "port " + hex(cardState.BasePort, 3);
    panel.scanCount.textContent = String(record.ScanCount);
    panel.pulses.textContent = String(cardState.CountPulses);
    panel.time.textContent = cardState.CountTime.toFixed(2) + " s";

    // The inputs as the component reads them: ADVoltage and DigInBits of the card's record.
    for (let channel = 0; channel < CHANNELS; ++channel) {
      const value = record.ADVoltage[channel];
      panel.values[channel].textContent = volts(value);
      const history = panel.history[channel];
      if (sample) history.push({ t: now, v: value });
      while (history.length > 0 && history[0].t < now - HISTORY_MS) history.shift();
    }
    for (let input = 0; input < DIGITAL_INPUTS; ++input)
      panel.lights[input].classList.toggle("on", (record.DigInBits & (1 << input)) !== 0);

    for (let channel = 0; channel < CHANNELS; ++channel) {
      // The outputs as the card holds them, whoever set them: DACounts in volts by the range
      // code, DigOutBits; what this panel last wrote follows where it differs, and only for an
      // output this panel wrote at all.
      const written = cardState.AnalogOut[channel];
      const holds = held ? held.AnalogOut[channel] : written;
      const writing = pending.has("ao" + card + "/" + channel);
      const shownValue = String(Math.round(holds * 1000) / 1000);
      if (!writing && !editing(panel.sliders[channel])) panel.sliders[channel].value = shownValue;
      if (!writing && !editing(panel.numbers[channel])) panel.numbers[channel].value = shownValue;
      panel.readbacks[channel].textContent = "card " + record.DACounts[channel] + " counts = " + volts(holds) +
        (cardState.WrittenHere[channel] && Math.abs(holds - written) > 0.001 ? " · written here " + volts(written) : "");
      if (!pending.has("do" + card + "/" + channel))
        panel.switches[channel].checked = held ? held.DigitalOut[channel] : cardState.DigitalOut[channel];
      const code = cardState.DACRanges[channel];
      const select = panel.ranges[channel];
      if (!pending.has("range" + card + "/" + channel)) {
        // A code the page has no name for (the registry may hold any byte) is shown as it is.
        if (code >= RANGE_NAMES.length && !select.querySelector('option[value="' + code + '"]'))
          select.appendChild(element("option", { value: String(code), text: "code " + code + " (no output)" }));
        select.value = String(code);
      }
      const inFile = file.DACRanges[card][channel];
      panel.rangeFiles[channel].textContent = inFile !== code ? "file: " + (RANGE_NAMES[inFile] || "code " + inFile) : "";
    }
    if (!editing(panel.defOutput)) panel.defOutput.value = hex(cardState.DefOutput, 4);
    const defInFile = file.DefOutput[card];
    panel.defOutputFile.textContent = defInFile !== cardState.DefOutput ? " file: " + hex(defInFile, 4) : "";
    panel.saveResult.textContent = lastSave === null ? "" :
      (lastSave ? "Saved." : "Not saved: " + (panelState.SaveError || "the settings key could not be opened."));
    panel.saveResult.className = lastSave === false ? "error" : "";
  }

  // The smallest of these full scales that holds every value of the trace: 0 V and 1.5 V
  // never look alike.
  const SCALES = [0.5, 1, 2, 5, 10];
  function scaleOf(history) {
    let largest = 0;
    for (const sample of history) largest = Math.max(largest, Math.abs(sample.v));
    for (const scale of SCALES) if (largest <= scale) return scale;
    return SCALES[SCALES.length - 1];
  }

  function drawCharts(now) {
    for (const panel of panels) {
      for (let channel = 0; channel < CHANNELS; ++channel) {
        const canvas = panel.charts[channel];
        const context = canvas.getContext("2d");
        const width = canvas.width, height = canvas.height;
        const history = panel.history[channel];
        const scale = scaleOf(history);
        const half = height / 2 - 1;
        const yOf = function (v) { return height / 2 - (Math.max(-scale, Math.min(scale, v)) / scale) * half; };
        context.clearRect(0, 0, width, height);
        // The grid: 0 V, half and full scale either side, and a line each second.
        context.lineWidth = 1;
        for (const fraction of [-1, -0.5, 0, 0.5, 1]) {
          context.strokeStyle = fraction === 0 ? "#a8a8a0" : "#e2e2dc";
          context.beginPath();
          const y = Math.round(yOf(fraction * scale)) + 0.5;
          context.moveTo(0, y); context.lineTo(width, y);
          context.stroke();
        }
        context.strokeStyle = "#ecece6";
        for (let second = 1; second < HISTORY_MS / 1000; ++second) {
          const x = Math.round(width - (second * 1000 / HISTORY_MS) * width) + 0.5;
          context.beginPath(); context.moveTo(x, 0); context.lineTo(x, height); context.stroke();
        }
        context.fillStyle = "#77776f";
        context.font = "9px sans-serif";
        context.textBaseline = "top";
        context.fillText("+" + scale + " V", 2, 1);
        context.textBaseline = "middle";
        context.fillText("0", 2, height / 2);
        context.textBaseline = "bottom";
        context.fillText("−" + scale + " V", 2, height - 1);
        if (history.length === 0) continue;
        context.strokeStyle = "#1f5fa8";
        context.beginPath();
        history.forEach(function (sample, index) {
          const x = width - ((now - sample.t) / HISTORY_MS) * width;
          const y = yOf(sample.v);
          if (index === 0) context.moveTo(x, y); else context.lineTo(x, y);
        });
        context.stroke();
      }
    }
  }

  // ---- the whole page ------------------------------------------------------------------------

  function render(state, sample) {
    lastState = state;
    const panelState = state.Panel;
    const status = state.Status;
    const message = panelState.Message;
    driverLive = panelState.Live;
    routeLine.textContent = "Driver: " + panelState.Route;
    comebackLine.hidden = panelState.Comeback === "" || !panelState.Live;
    comebackLine.textContent = panelState.Comeback;
    activeNote.textContent = panelState.Live && panelState.Present > 0 ? panelState.ActiveNote : "";
    showLink();
    const count0 = panelState.Block ? panelState.Present : 0;
    // Never a blank page: without a card to show there is always a line saying why.
    const shown = message !== "" ? message : (count0 === 0 ? "No card to show." : "");
    driverLine.hidden = shown === "";
    driverLine.textContent = shown;
    const count = count0;
    if (count !== shownCount) {
      cardsRoot.textContent = "";
      panels = [];
      for (let card = 0; card < count; ++card) {
        const panel = buildCard(card);
        panels.push(panel);
        cardsRoot.appendChild(panel.section);
      }
      shownCount = count;
    }
    const now = performance.now();
    // Card panels are there only while there is a block, so the card records are there too.
    for (const panel of panels) {
      const record = status.Cards[panel.card];
      renderCard(panel, panelState.Cards[panel.card], record, panelState.LampVersion, panelState, now, sample);
    }
  }

  let drawPending = false;
  function scheduleDraw() {
    if (drawPending) return;
    drawPending = true;
    requestAnimationFrame(function () { drawPending = false; drawCharts(performance.now()); });
  }

  // "live" only while the stream is connected and a driver answers.
  function showLink() {
    if (!streamOpen) return;
    if (driverLive) { link.textContent = "live"; link.className = "link live"; }
    else { link.textContent = lastState ? lastState.Panel.Waiting || "no driver" : "no driver"; link.className = "link lost"; }
  }

  function connect() {
    const events = new EventSource("/api/events");
    events.onopen = function () { streamOpen = true; showLink(); };
    events.onmessage = function (event) { render(JSON.parse(event.data), true); scheduleDraw(); };
    events.onerror = function () {
      streamOpen = false;
      link.textContent = "connection lost, trying again…"; link.className = "link lost";
    };
  }

  fetch("/api/state").then(function (response) { return response.json(); })
    .then(function (state) { render(state, true); scheduleDraw(); })
    .catch(function () { link.textContent = "the panel's server did not answer"; link.className = "link lost"; });
  connect();
})();
