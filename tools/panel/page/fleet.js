// fleet.js - the fleet view.
// Every edge node on the broker and its cards, live from the changes the server pushes; one card's own view
// with its writes.
"use strict";

(function () {
  const token = document.querySelector('meta[name="dravik-token"]').content;
  // Opened with the access token in the address: the server keeps it as a cookie, and the
  // address (and the history) lose it.
  if (location.search !== "") history.replaceState(null, "", location.pathname + location.hash);
  const fleetRoot = document.getElementById("fleet");
  const cardRoot = document.getElementById("card-view");
  const brokerLine = document.getElementById("broker");
  const link = document.getElementById("link");
  const back = document.getElementById("back");
  const writesLine = document.getElementById("writes");
  const eventsRoot = document.getElementById("events");

  const CHANNELS = 16;
  const DIGITAL_INPUTS = 8;
  const DIGITAL_OUTPUTS = 16;
  const SPARK_MS = 10000;     // the small charts show the last 10 s
  const HISTORY_POINTS = 400; // kept per input

  // What the server told: the fleet's line, and the nodes by key with their cards by device.
  let fleet = null;
  let change = -1;           // the server's change count that the model holds
  let eventChange = 0;
  let loading = false;       // the whole state is being fetched; changes wait in `queued`
  let queued = [];
  const nodes = new Map();
  const shownEvents = new Set();
  let streamOpen = false;
  let viewed = null;         // {key, device} of the card's own view, or null for the fleet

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
  function clock(milliseconds) {
    if (!milliseconds) return "?";
    return new Date(milliseconds).toLocaleTimeString([], { hour12: false });
  }
  function two(number) { return String(number).padStart(2, "0"); }
  function volts(value) { return typeof value === "number" ? value.toFixed(3) + " V" : "—"; }
  function shown(value) { return value === null || value === undefined ? "—" : String(value); }

  // ---- the model -------------------------------------------------------------------------------

  function cardModel(card) {
    return { device: card.Device, online: card.Online, since: card.Since, values: {}, history: {} };
  }

  function mergeCard(model, card, full) {
    model.online = card.Online;
    model.since = card.Since;
    // The whole state gives [value, timestamp] each; a change gives the value, and the card's Time.
    for (const [name, given] of Object.entries(card.Values || {})) {
      const entry = full ? given : [given, card.Time];
      model.values[name] = entry;
      if (name.startsWith("AI/") && typeof entry[0] === "number") {
        const points = model.history[name] || (model.history[name] = []);
        const last = points.length ? points[points.length - 1][0] : -Infinity;
        if (entry[1] >= last) points.push([entry[1], entry[0]]);
        if (points.length > HISTORY_POINTS) points.splice(0, points.length - HISTORY_POINTS);
      }
    }
    if (full && card.History) {
      for (const [name, samples] of Object.entries(card.History)) if (name.startsWith("AI/")) model.history[name] = samples.slice(-HISTORY_POINTS);
    }
  }

  function mergeNode(node, full) {
    let model = nodes.get(node.Key);
    if (!model) { model = { cards: new Map() }; nodes.set(node.Key, model); }
    // A change leaves out the node's own metrics that did not change: the ones known stay.
    model.info = full ? node : Object.assign(model.info || {}, node);
    for (const card of node.Cards) {
      let cardState = model.cards.get(card.Device);
      if (!cardState) { cardState = cardModel(card); model.cards.set(card.Device, cardState); }
      mergeCard(cardState, card, full);
    }
  }

  function applyState(state) {
    fleet = state.Fleet;
    nodes.clear();
    for (const node of state.Nodes) mergeNode(node, true);
    change = fleet.Change;
    eventChange = fleet.EventChange;
    showEvents(fleet.Events);
  }

  function applyChanges(changes) {
    if (loading) { queued.push(changes); return; }
    if (changes.Fleet.Change <= change && changes.Fleet.EventChange <= eventChange) return;
    // A gap: changes were sent that this page never saw. The whole state again.
    if (changes.Fleet.Base > change) { reload(); return; }
    fleet.Connected = changes.Fleet.Connected;
    fleet.Since = changes.Fleet.Since;
    for (const node of changes.Nodes) mergeNode(node, false);
    change = Math.max(change, changes.Fleet.Change);
    eventChange = Math.max(eventChange, changes.Fleet.EventChange);
    showEvents(changes.Fleet.Events);
  }

  function reload() {
    if (loading) return;
    loading = true;
    queued = [];
    fetch("/api/state").then(function (response) { return response.json(); }).then(function (state) {
      loading = false;
      applyState(state);
      const waiting = queued;
      queued = [];
      for (const changes of waiting) applyChanges(changes);
      render();
    }).catch(function () {
      loading = false;
      link.textContent = "the server did not answer"; link.className = "link lost";
    });
  }

  // ---- what the page says --------------------------------------------------------------------

  function showEvents(events) {
    for (const event of events || []) {
      if (shownEvents.has(event.Id)) continue;
      shownEvents.add(event.Id);
      const dead = /died|went away|refused|limit/.test(event.Text);
      const line = element("div", { className: "event " + event.Kind + (dead ? " dead" : ""), "data-kind": event.Kind,
                                    text: clock(event.Time) + "  " + event.Text });
      eventsRoot.insertBefore(line, eventsRoot.firstChild);
      while (eventsRoot.children.length > 50) eventsRoot.removeChild(eventsRoot.lastChild);
    }
  }

  function showHeader() {
    if (!fleet) return;
    if (fleet.Connected) {
      brokerLine.textContent = "broker " + fleet.Broker + ": connected" + (fleet.Since ? " since " + clock(fleet.Since) : "");
      brokerLine.className = "broker live";
    } else {
      brokerLine.textContent = "broker " + fleet.Broker + ": NOT CONNECTED" + (fleet.Since ? " since " + clock(fleet.Since) : "") +
        "; the values below are as they were";
      brokerLine.className = "broker lost";
    }
    brokerLine.setAttribute("data-connected", fleet.Connected ? "1" : "0");
    writesLine.textContent = fleet.AllowWrites
      ? "Writes are on: outputs, Active and counter resets go to the nodes as DCMD (a node acts only with its own --allow-writes)."
      : "Read only: dravik serve runs without --allow-writes.";
    if (fleet.HostId) writesLine.textContent += " Primary host " + fleet.HostId + ".";
  }

  function lampClass(node, card) {
    if (!node.info.Online || !card.online) return "lamp dead";
    const active = card.values["Active"] && card.values["Active"][0] === true;
    return "lamp" + (node.info.RunFlag === 1 && active ? " on" : "");
  }

  // ---- the fleet -----------------------------------------------------------------------------

  const nodeViews = new Map();  // key -> {root, head, cards: Map device -> tile}

  function buildTile(key, device) {
    const tile = { root: element("div", { className: "tile", "data-card": key + "/" + device }), sparks: [], dots: [] };
    tile.lamp = element("span", { className: "lamp", "data-role": "lamp" });
    tile.active = element("span", { "data-role": "active" });
    tile.state = element("span", { className: "note", "data-role": "card-state" });
    tile.root.appendChild(element("div", { className: "tile-head" },
      [tile.lamp, element("strong", { text: device }), tile.active, tile.state]));
    const sparks = element("div", { className: "sparks" });
    for (let channel = 0; channel < CHANNELS; ++channel) {
      const value = element("span", { "data-role": "ai-" + channel, text: "—" });
      const canvas = element("canvas", { width: "80", height: "22" });
      sparks.appendChild(element("div", { className: "spark", title: "AI/" + two(channel) }, [value, canvas]));
      tile.sparks.push({ value, canvas });
    }
    tile.root.appendChild(sparks);
    const dots = element("div", { className: "dots" }, [element("span", { text: "DI" })]);
    for (let input = 0; input < DIGITAL_INPUTS; ++input) {
      const dot = element("span", { className: "dot", "data-role": "di-" + input, title: "DI/" + input });
      dots.appendChild(dot);
      tile.dots.push(dot);
    }
    tile.root.appendChild(dots);
    tile.root.addEventListener("click", function () { location.hash = "#card=" + encodeURIComponent(key + "/" + device); });
    return tile;
  }

  function buildNode(key) {
    const view = { root: element("section", { className: "node", "data-node": key }), cards: new Map() };
    view.title = element("h2", { text: key });
    view.state = element("span", { className: "node-state", "data-role": "node-state" });
    view.facts = element("span", { "data-role": "node-facts" });
    view.root.appendChild(element("div", { className: "node-head" }, [view.title, view.state, view.facts]));
    view.cardsRoot = element("div", { className: "cards" });
    view.root.appendChild(view.cardsRoot);
    fleetRoot.appendChild(view.root);
    return view;
  }

  function renderFleet() {
    for (const [key, node] of nodes) {
      let view = nodeViews.get(key);
      if (!view) { view = buildNode(key); nodeViews.set(key, view); }
      const info = node.info;
      view.root.className = "node" + (info.Online ? "" : " offline");
      view.state.className = "node-state " + (info.Online ? "online" : "offline");
      view.state.textContent = (info.Online ? "online since " : "OFFLINE since ") + clock(info.Since);
      view.facts.textContent = "bdSeq " + shown(info.BdSeq) + " · version " + shown(info.Version) + " · Fscan " +
        shown(info.Fscan) + " Hz · route " + shown(info.Route);
      for (const [device, card] of node.cards) {
        let tile = view.cards.get(device);
        if (!tile) { tile = buildTile(key, device); view.cards.set(device, tile); view.cardsRoot.appendChild(tile.root); }
        const online = info.Online && card.online;
        tile.root.className = "tile" + (online ? "" : " offline");
        tile.lamp.className = lampClass(node, card);
        const active = card.values["Active"];
        tile.active.textContent = active && active[0] === true ? "Active" : "inactive";
        tile.state.textContent = online ? "" : "dead since " + clock(card.since);
        for (let channel = 0; channel < CHANNELS; ++channel) {
          const entry = card.values["AI/" + two(channel)];
          tile.sparks[channel].value.textContent = entry ? volts(entry[0]) : "—";
        }
        for (let input = 0; input < DIGITAL_INPUTS; ++input) {
          const entry = card.values["DI/" + input];
          tile.dots[input].className = "dot" + (entry && entry[0] === true ? " on" : "");
        }
      }
    }
  }

  function drawChart(canvas, points, low, high) {
    const context = canvas.getContext("2d");
    const width = canvas.width, height = canvas.height;
    context.clearRect(0, 0, width, height);
    if (!points || points.length < 2) return;
    const end = points[points.length - 1][0];
    const start = end - SPARK_MS;
    context.strokeStyle = "#1f5fa8";
    context.lineWidth = 1;
    context.beginPath();
    let first = true;
    for (const [time, value] of points) {
      if (time < start) continue;
      const x = (time - start) / SPARK_MS * width;
      const y = height - (value - low) / (high - low) * height;
      if (first) { context.moveTo(x, y); first = false; } else context.lineTo(x, y);
    }
    context.stroke();
  }

  function drawFleet() {
    for (const [key, node] of nodes) {
      const view = nodeViews.get(key);
      if (!view) continue;
      for (const [device, card] of node.cards) {
        const tile = view.cards.get(device);
        if (!tile) continue;
        for (let channel = 0; channel < CHANNELS; ++channel)
          drawChart(tile.sparks[channel].canvas, card.history["AI/" + two(channel)], -10, 10);
      }
    }
  }

  // ---- one card ------------------------------------------------------------------------------

  let cardView = null;  // the built view of `viewed`

  async function write(metric, value, error) {
    const [group, nodeId] = viewed.key.split("/");
    try {
      const response = await fetch("/api/write", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Dravik-Token": token },
        body: JSON.stringify({ group, node: nodeId, device: viewed.device, metric, value }),
      });
      const answer = await response.json();
      error.textContent = response.ok ? "" : (answer.error || ("HTTP " + response.status));
    } catch (failure) {
      error.textContent = "the server did not answer";
    }
  }

  function buildCardView() {
    cardRoot.textContent = "";
    const view = { charts: [], outputs: [], switches: [] };
    view.error = element("span", { className: "error", "data-role": "error" });
    view.lamp = element("span", { className: "lamp", "data-role": "lamp" });
    view.title = element("h2", { text: viewed.key + "/" + viewed.device });
    view.state = element("span", { className: "note", "data-role": "card-state" });
    view.activeBox = element("input", { type: "checkbox", "data-role": "active" });
    view.activeBox.addEventListener("change", function () { write("Active", view.activeBox.checked, view.error); });
    const reset = element("button", { "data-role": "reset", text: "Reset counters" });
    reset.addEventListener("click", function () { write("Counters/Reset", true, view.error); });
    view.counters = element("span", { "data-role": "counters" });
    const root = element("div", { className: "view", "data-view": viewed.key + "/" + viewed.device });
    root.appendChild(element("div", { className: "node-head" }, [view.lamp, view.title, view.state,
      element("label", {}, [view.activeBox, document.createTextNode(" Active")]), reset, view.counters, view.error]));
    root.appendChild(element("h3", { text: "Analog inputs" }));
    const charts = element("div", { className: "charts" });
    for (let channel = 0; channel < CHANNELS; ++channel) {
      const value = element("span", { "data-role": "ai-" + channel, text: "—" });
      const canvas = element("canvas", { width: "170", height: "64" });
      charts.appendChild(element("div", { className: "chart" }, [element("div", { className: "chart-head" },
        [element("span", { text: "AI/" + two(channel) }), value]), canvas]));
      view.charts.push({ value, canvas });
    }
    root.appendChild(charts);
    root.appendChild(element("h3", { text: "Digital inputs" }));
    view.dots = [];
    const dots = element("div", { className: "dots" });
    for (let input = 0; input < DIGITAL_INPUTS; ++input) {
      const dot = element("span", { className: "dot", "data-role": "di-" + input, title: "DI/" + input });
      dots.appendChild(element("span", {}, [dot, document.createTextNode(" " + input + " ")]));
      view.dots.push(dot);
    }
    root.appendChild(dots);
    root.appendChild(element("h3", { text: "Analog outputs" }));
    const table = element("table", { className: "outputs" });
    for (let channel = 0; channel < CHANNELS; ++channel) {
      const number = element("input", { type: "number", step: "0.001", min: "-10", max: "10", value: "0",
                                        "data-role": "ao-" + channel });
      const send = element("button", { text: "Set", "data-role": "ao-send-" + channel });
      const held = element("span", { className: "note", "data-role": "ao-held-" + channel });
      send.addEventListener("click", function () { write("AO/" + two(channel), Number(number.value), view.error); });
      table.appendChild(element("tr", {}, [element("td", { text: "AO/" + two(channel) }), element("td", {}, [number]),
        element("td", {}, [send]), element("td", {}, [held])]));
      view.outputs.push({ number, send, held });
    }
    root.appendChild(table);
    root.appendChild(element("h3", { text: "Digital outputs" }));
    const switches = element("div", { className: "switches" });
    for (let channel = 0; channel < DIGITAL_OUTPUTS; ++channel) {
      const box = element("input", { type: "checkbox", "data-role": "do-" + channel });
      box.addEventListener("change", function () { write("DO/" + two(channel), box.checked, view.error); });
      switches.appendChild(element("label", {}, [box, document.createTextNode(" " + two(channel))]));
      view.switches.push(box);
    }
    root.appendChild(switches);
    cardRoot.appendChild(root);
    return view;
  }

  function renderCard() {
    const node = nodes.get(viewed.key);
    const card = node && node.cards.get(viewed.device);
    if (!cardView) cardView = buildCardView();
    const writable = fleet && fleet.AllowWrites && node && node.info.Online && card && card.online;
    if (!card) { cardView.state.textContent = "no such card on the broker"; return; }
    cardView.lamp.className = lampClass(node, card);
    cardView.state.textContent = node.info.Online && card.online ? "online since " + clock(card.since)
                                                                 : "DEAD since " + clock(card.online ? node.info.Since : card.since);
    const value = function (name) { const entry = card.values[name]; return entry ? entry[0] : null; };
    if (document.activeElement !== cardView.activeBox) cardView.activeBox.checked = value("Active") === true;
    cardView.activeBox.disabled = !writable;
    cardView.counters.textContent = "pulses " + shown(value("Counters/Pulses")) + " · time " +
      (typeof value("Counters/Time") === "number" ? value("Counters/Time").toFixed(2) + " s" : "—") + " · scans " + shown(value("Counters/Scans"));
    for (let channel = 0; channel < CHANNELS; ++channel) cardView.charts[channel].value.textContent = volts(value("AI/" + two(channel)));
    for (let input = 0; input < DIGITAL_INPUTS; ++input)
      cardView.dots[input].className = "dot" + (value("DI/" + input) === true ? " on" : "");
    for (let channel = 0; channel < CHANNELS; ++channel) {
      const output = cardView.outputs[channel];
      output.held.textContent = "holds " + volts(value("AO/" + two(channel)));
      output.send.disabled = !writable;
      output.number.disabled = !writable;
    }
    for (let channel = 0; channel < DIGITAL_OUTPUTS; ++channel) {
      const box = cardView.switches[channel];
      if (document.activeElement !== box) box.checked = value("DO/" + two(channel)) === true;
      box.disabled = !writable;
    }
  }

  function drawCard() {
    const node = nodes.get(viewed.key);
    const card = node && node.cards.get(viewed.device);
    if (!card || !cardView) return;
    for (let channel = 0; channel < CHANNELS; ++channel)
      drawChart(cardView.charts[channel].canvas, card.history["AI/" + two(channel)], -10, 10);
  }

  // ---- the two views and their drawing ---------------------------------------------------------

  function route() {
    const match = /^#card=(.+)$/.exec(location.hash);
    const wanted = match ? decodeURIComponent(match[1]) : null;
    if (wanted) {
      const at = wanted.lastIndexOf("/");
      viewed = { key: wanted.slice(0, at), device: wanted.slice(at + 1) };
    } else {
      viewed = null;
    }
    cardView = null;
    cardRoot.textContent = "";
    fleetRoot.hidden = viewed !== null;
    cardRoot.hidden = viewed === null;
    back.hidden = viewed === null;
    render();
  }

  function render() {
    if (!fleet) return;
    showHeader();
    if (viewed) renderCard(); else renderFleet();
  }

  // The text follows every change; the charts are drawn at most ten times a second.
  let lastDraw = 0;
  let drawWaiting = false;
  function scheduleDraw() {
    if (drawWaiting) return;
    drawWaiting = true;
    requestAnimationFrame(function frame(now) {
      if (now - lastDraw < 100) { requestAnimationFrame(frame); return; }
      lastDraw = now;
      drawWaiting = false;
      if (viewed) drawCard(); else drawFleet();
    });
  }

  function showLink() {
    link.textContent = streamOpen ? "live" : "connection to the server lost, trying again…";
    link.className = "link " + (streamOpen ? "live" : "lost");
  }

  function connect() {
    const events = new EventSource("/api/events");
    events.onopen = function () { streamOpen = true; showLink(); reload(); };
    events.onmessage = function (event) {
      applyChanges(JSON.parse(event.data));
      render();
      scheduleDraw();
    };
    events.onerror = function () { streamOpen = false; showLink(); };
  }

  back.addEventListener("click", function (event) { event.preventDefault(); location.hash = ""; });
  window.addEventListener("hashchange", route);
  route();
  connect();
})();
