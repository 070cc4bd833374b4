// edge-node.js - a small Sparkplug B edge node in Node.js.
// It is the one Bridge_bench compares dravik bridge with: the same births (a node and 4 cards of the bridge's
// metrics), then, RATE times a second, one read of 4 cards of 16 changing doubles each, sent as four DDATA by
// alias. Usage: node edge-node.js PORT RATE [bare]
"use strict";
const mqtt = require("mqtt");
const sparkplug = require("sparkplug-payload").get("spBv1.0");

const [port, rate] = [Number(process.argv[2]), Number(process.argv[3] || 1000)];
// "bare": no timestamp on the data's metrics (Sparkplug asks for one on each), for the smallest messages.
const bare = process.argv[4] === "bare";
const group = "BenchNode", node = "node";
const topic = (type, device) => `spBv1.0/${group}/${type}/${node}` + (device ? `/${device}` : "");
const encode = (payload) => Buffer.from(sparkplug.encodePayload(payload));
let seq = 0;
const nextSeq = () => { const value = seq; seq = (seq + 1) % 256; return value; };
const will = encode({ timestamp: Date.now(), metrics: [{ name: "bdSeq", type: "Int64", value: 0 }] });
const client = mqtt.connect(`mqtt://127.0.0.1:${port}`, { clientId: "node-edge-bench", clean: true,
  will: { topic: topic("NDEATH"), payload: will, qos: 1, retain: false } });

const pad = (n) => String(n).padStart(2, "0");
const cardMetrics = (card) => {
  const base = 1000 * (card + 1);
  const metrics = [];
  for (let channel = 0; channel < 16; ++channel) metrics.push({ name: `AI/${pad(channel)}`, alias: base + channel, type: "Double", value: 0 });
  for (let input = 0; input < 8; ++input) metrics.push({ name: `DI/${input}`, alias: base + 16 + input, type: "Boolean", value: false });
  metrics.push({ name: "Counters/Pulses", alias: base + 24, type: "UInt32", value: 0 });
  metrics.push({ name: "Counters/Scans", alias: base + 25, type: "UInt32", value: 0 });
  metrics.push({ name: "Counters/Time", alias: base + 26, type: "Double", value: 0 });
  for (let channel = 0; channel < 16; ++channel) metrics.push({ name: `AO/${pad(channel)}`, alias: base + 27 + channel, type: "Double", value: 0 });
  for (let channel = 0; channel < 16; ++channel) metrics.push({ name: `DO/${pad(channel)}`, alias: base + 43 + channel, type: "Boolean", value: false });
  metrics.push({ name: "Active", alias: base + 59, type: "Boolean", value: false });
  return metrics;
};

client.on("connect", () => {
  client.subscribe([topic("NCMD"), topic("DCMD", "+")], { qos: 1 });
  seq = 0;
  const now = Date.now();
  client.publish(topic("NBIRTH"), encode({ timestamp: now, seq: nextSeq(), metrics: [
    { name: "bdSeq", type: "Int64", value: 0, timestamp: now },
    { name: "Node Control/Rebirth", type: "Boolean", value: false, timestamp: now }] }), { qos: 0 });
  for (let card = 0; card < 4; ++card) {
    const metrics = cardMetrics(card).map((metric) => ({ ...metric, timestamp: now }));
    client.publish(topic("DBIRTH", `card${card}`), encode({ timestamp: now, seq: nextSeq(), metrics }), { qos: 0 });
  }
  setInterval(() => {
    const timestamp = Date.now();
    for (let card = 0; card < 4; ++card) {
      const metrics = [];
      for (let channel = 0; channel < 16; ++channel)
        metrics.push(bare ? { alias: 1000 * (card + 1) + channel, type: "Double", value: (Math.random() - 0.5) * 10 }
                        : { alias: 1000 * (card + 1) + channel, type: "Double", value: (Math.random() - 0.5) * 10, timestamp });
      client.publish(topic("DDATA", `card${card}`), encode({ timestamp, seq: nextSeq(), metrics }), { qos: 0 });
    }
  }, 1000 / rate);
});
process.on("SIGTERM", () => { client.end(true); process.exit(0); });
