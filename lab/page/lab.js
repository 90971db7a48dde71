// The lab's page: draws the settings, measurements, journal and fault rules
// from the JSON API and follows the event stream. No framework, no build.
"use strict";

const $ = (selector) => document.querySelector(selector);

// Opened through the URL with the lab's token: the token is in the cookie
// now, and leaves the address bar and the history.
if (new URLSearchParams(location.search).has("token")) history.replaceState(null, "", "/");

const JOURNAL_ROWS = 200;

// Where each cell of the page finds its value: file, record, colour.
const cells = new Map();   // "file/record/colour" -> element
let tables = { ifc: null, valve: null };   // record name -> record, per file

function cellKey(file, record, colour) { return `${file}/${record}/${colour}`; }

async function api(method, path, body) {
  const options = { method, headers: {} };
  if (body !== undefined) {
    options.headers["Content-Type"] = "application/json";
    options.body = JSON.stringify(body);
  }
  const response = await fetch(path, options);
  const text = await response.text();
  const data = text ? JSON.parse(text) : null;
  if (!response.ok) throw new Error(data && data.error ? data.error : response.statusText);
  return data;
}

function element(tag, attributes = {}, text) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attributes)) e.setAttribute(k, v);
  if (text !== undefined) e.textContent = text;
  return e;
}

// ---- Settings ------------------------------------------------------------------

function outOfBounds(record, value) { return value < record.min || value > record.max; }

// A table cell that shows one value and edits it on a click.
function valueCell(file, record, colour) {
  const td = element("td", { class: "cell", "data-file": file, "data-record": record.name,
                             "data-colour": colour,
                             title: `${record.name} colour ${colour}, ${record.min}..${record.max}` });
  td.addEventListener("click", () => edit(td));
  cells.set(cellKey(file, record.name, colour), td);
  return td;
}

function showValue(td, record, value, flash) {
  if (td.querySelector("input")) return;   // being edited: the edit wins
  td.textContent = value;
  td.classList.toggle("oob", outOfBounds(record, value));
  if (flash) {
    td.classList.remove("flash");
    void td.offsetWidth;   // restart the animation
    td.classList.add("flash");
  }
}

function edit(td) {
  if (td.querySelector("input")) return;
  const old = td.textContent;
  const input = element("input", { type: "text", value: old, inputmode: "numeric" });
  td.textContent = "";
  td.appendChild(input);
  input.focus();
  input.select();
  let done = false;
  const finish = async (save) => {
    if (done) return;
    done = true;
    const text = input.value.trim();
    td.textContent = old;
    if (!save || text === old) return;
    try {
      const { file, record, colour } = td.dataset;
      await api("PUT", `/api/settings/${file}/${encodeURIComponent(record)}/${colour}`,
                { value: Number(text) });
    } catch (error) {
      td.title = error.message;
      td.classList.add("oob");
    }
  };
  input.addEventListener("keydown", (e) => {
    if (e.key === "Enter") finish(true);
    if (e.key === "Escape") finish(false);
  });
  input.addEventListener("blur", () => finish(true));
}

function byName(file) {
  const map = new Map();
  for (const r of file.records) map.set(r.name, r);
  return map;
}

function drawValves(settings) {
  const body = $("#valves tbody");
  body.textContent = "";
  for (const { key, record: name } of settings.valve_keys) {
    const record = tables.valve.get(name);
    const tr = element("tr", { "data-key": key });
    tr.appendChild(element("td", { title: name }, key));
    for (let c = 1; c <= 6; ++c) {
      const td = record ? valueCell("valve", record, c) : element("td", {}, "?");
      td.id = `valve-${key}-${c}`;
      if (record) showValue(td, record, record.values[c - 1], false);
      tr.appendChild(td);
    }
    tr.appendChild(element("td", { class: "bounds" }, record ? `${record.min}..${record.max}` : ""));
    body.appendChild(tr);
  }
}

// The 25 switches: pin..stretch are colours 2..6 of record V; sub valve n
// is colour (n-1)%6+1 of record S1..S4.
function switchPlaces() {
  const places = ["pin", "abs", "main", "tandem", "stretch"].map((name, i) => [name, "V", i + 2]);
  for (let n = 1; n <= 20; ++n) places.push([`sub${n}`, `S${Math.ceil(n / 6)}`, (n - 1) % 6 + 1]);
  return places;
}

function drawSwitches() {
  const box = $("#switches");
  box.textContent = "";
  for (const [name, recordName, colour] of switchPlaces()) {
    const record = tables.ifc.get(recordName);
    if (!record) continue;
    const div = element("div", { class: "switch", id: `switch-${name}`, "data-file": "ifc",
                                 "data-record": recordName, "data-colour": colour });
    div.append(element("span", {}, name), element("b"));
    div.addEventListener("click", () => {
      const on = tables.ifc.get(recordName).values[colour - 1] !== 0;
      api("PUT", `/api/settings/ifc/${recordName}/${colour}`, { value: on ? 0 : 1 }).catch(() => {});
    });
    cells.set(cellKey("ifc", recordName, colour), div);
    showSwitch(div, record.values[colour - 1], false);
    box.appendChild(div);
  }
}

function showSwitch(div, value, flash) {
  div.classList.toggle("on", value !== 0);
  div.querySelector("b").textContent = value;
  if (flash) {
    div.classList.remove("flash");
    void div.offsetWidth;
    div.classList.add("flash");
  }
}

function drawTargets() {
  const body = $("#targets tbody");
  body.textContent = "";
  for (const [label, name] of [["to", "Tot"], ["tw", "Twt"]]) {
    const record = tables.ifc.get(name);
    if (!record) continue;
    const tr = element("tr");
    tr.appendChild(element("td", { title: name }, label));
    for (let c = 1; c <= 6; ++c) {
      const td = valueCell("ifc", record, c);
      td.id = `ifc-${name}-${c}`;
      showValue(td, record, record.values[c - 1], false);
      tr.appendChild(td);
    }
    body.appendChild(tr);
  }
}

function drawStatus() {
  const stat = tables.ifc.get("STAT_1");
  if (!stat) return;
  ["color", "mode", "totw_sw"].forEach((name, i) => { $(`#stat-${name}`).textContent = stat.values[i]; });
}

async function loadSettings() {
  const settings = await api("GET", "/api/settings");
  tables = { ifc: byName(settings.ifc), valve: byName(settings.valve) };
  cells.clear();
  drawValves(settings);
  drawSwitches();
  drawTargets();
  drawStatus();
}

// One value changed, by whoever: update the model and its cell.
function settingChanged(change) {
  const record = tables[change.file] && tables[change.file].get(change.record);
  if (!record) return loadSettings();
  record.values[change.colour - 1] = change.value;
  const target = cells.get(cellKey(change.file, change.record, change.colour));
  if (target && target.classList.contains("switch")) showSwitch(target, change.value, true);
  else if (target) showValue(target, record, change.value, true);
  if (change.file === "ifc" && change.record === "STAT_1") drawStatus();
  if (change.file === "ifc" && change.record === "STAT_2") loadMeasurements();
}

// ---- Measurements ----------------------------------------------------------------

function drawHistogram(figure, side, histogram) {
  const bars = figure.querySelector(".bars");
  bars.textContent = "";
  if (!histogram) {
    figure.querySelector("figcaption").textContent = `${side}: no data`;
    return;
  }
  figure.querySelector("figcaption").textContent =
    `${side}: colour ${histogram.colour}, item ${histogram.item}`;
  const peak = Math.max(1, ...histogram.bins);
  histogram.bins.forEach((n, i) => {
    const bar = element("div", { title: `bin ${i}: ${n}` });
    bar.style.height = `${(100 * n) / peak}%`;
    bars.appendChild(bar);
  });
  // The axes: bins along, counts up (the tallest bar's count).
  let count = figure.querySelector(".histo-count");
  if (!count) {
    count = element("div", { class: "histo-count" });
    figure.insertBefore(count, bars);
    const axes = element("div", { class: "histo-axes" });
    axes.append(element("span", {}, "bin 0"), element("span", {}, "bin →"),
                element("span", {}, `bin ${histogram.bins.length - 1}`));
    figure.appendChild(axes);
  }
  count.textContent = `count ↑ (peak ${Math.max(...histogram.bins)})`;
}

// ---- Scenario ----------------------------------------------------------------------

const SVG = "http://www.w3.org/2000/svg";
const CHART_W = 300, CHART_H = 70, CHART_TOP = 10, CHART_BOTTOM = 58;

function svg(tag, attributes = {}, text) {
  const e = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attributes)) e.setAttribute(k, v);
  if (text !== undefined) e.textContent = text;
  return e;
}

function timeText(ms) {
  const h = Math.floor(ms / 3600000), m = Math.floor(ms / 60000) % 60, s = Math.floor(ms / 1000) % 60;
  return h > 0 ? `${h}h${String(m).padStart(2, "0")}` : `${m}m${String(s).padStart(2, "0")}`;
}

// One signal's recent values as a line, the events in its span as marks on
// the same time axis, its lowest and highest value and the span's ends as labels.
function drawSignal(name, values, times, events) {
  const figure = element("figure", { "data-signal": name });
  figure.appendChild(element("figcaption", {}, name));
  const chart = svg("svg", { viewBox: `0 0 ${CHART_W} ${CHART_H}`, preserveAspectRatio: "none" });
  const known = values.filter((v) => v !== null);
  const low = Math.min(...known), high = Math.max(...known);
  const from = times[0], to = times[times.length - 1];
  const x = (t) => (to > from ? ((t - from) / (to - from)) * (CHART_W - 40) + 36 : 36);
  const y = (v) => (high > low ? CHART_BOTTOM - ((v - low) / (high - low)) * (CHART_BOTTOM - CHART_TOP)
                               : (CHART_TOP + CHART_BOTTOM) / 2);
  chart.append(svg("line", { class: "axis", x1: 34, y1: CHART_BOTTOM, x2: CHART_W, y2: CHART_BOTTOM }),
               svg("text", { x: 0, y: CHART_TOP + 4 }, known.length ? String(Math.round(high * 100) / 100) : ""),
               svg("text", { x: 0, y: CHART_BOTTOM }, known.length ? String(Math.round(low * 100) / 100) : ""),
               svg("text", { x: 36, y: CHART_H - 1 }, timeText(from)),
               svg("text", { x: CHART_W - 36, y: CHART_H - 1 }, timeText(to)));
  for (const e of events) {
    if (e.t_ms < from || e.t_ms > to) continue;
    const mark = svg("line", { class: "event", x1: x(e.t_ms), y1: CHART_TOP - 6, x2: x(e.t_ms), y2: CHART_BOTTOM });
    mark.appendChild(svg("title", {}, `${e.t} ${e.text}`));
    chart.appendChild(mark);
  }
  const points = values.map((v, i) => (v === null ? null : `${x(times[i]).toFixed(1)},${y(v).toFixed(1)}`))
                       .filter((p) => p !== null);
  chart.appendChild(svg("polyline", { points: points.join(" ") }));
  figure.appendChild(chart);
  return figure;
}

async function loadScenario() {
  let clock;
  try {
    clock = await api("GET", "/api/clock?span=1h&points=60");
  } catch (error) {
    $("#scenario-section").hidden = true;   // a lab without --scenario
    return false;
  }
  $("#scenario-section").hidden = false;
  $("#scenario-file").textContent = `${clock.scenario} · ${clock.clock} clock`;
  $("#clock-now").textContent = clock.now.replace("T", " ").replace(".000Z", " UTC");
  $("#clock-t").textContent = clock.t;
  $("#clock-phase").textContent = clock.phase === null ? "–" : clock.phase;
  const state = $("#clock-state");
  state.textContent = !clock.listening ? "listener closed" : clock.late_ms > 0 ? `answering ${clock.late_ms} ms late` : "";
  state.className = clock.listening ? "" : "closed";
  const signals = $("#signals");
  signals.textContent = "";
  for (const [name, values] of Object.entries(clock.signals))
    signals.appendChild(drawSignal(name, values, clock.times, clock.events));
  return true;
}

let scenarioTimer = null;

function followScenario() {
  loadScenario().then((running) => {
    // A virtual clock moves only when told, a real one all the time.
    if (running && scenarioTimer === null) scenarioTimer = setInterval(loadScenario, 2000);
  });
}

async function loadMeasurements() {
  const m = await api("GET", "/api/measurements");
  drawHistogram($("#histo-left"), "left", m.histograms.left);
  drawHistogram($("#histo-right"), "right", m.histograms.right);
}

// ---- Journal ---------------------------------------------------------------------

let lastJournalId = 0;

function addJournalEntry(entry) {
  if (entry.id <= lastJournalId) return;
  lastJournalId = entry.id;
  const body = $("#journal tbody");
  const text = entry.payload !== null && entry.payload !== undefined ? entry.payload
             : entry.reply !== null && entry.reply !== undefined ? entry.reply : "";
  const time = typeof entry.at === "string" ? entry.at.replace(/^.*T/, "").replace("Z", "") : "";
  // A PUT the proxy kept from the controller is the lab doing as told, not a failure.
  const kind = entry.outcome === "ok" ? "" : entry.outcome === "not-forwarded" ? "held" : "bad";
  const tr = element("tr", { "data-id": entry.id, class: kind });
  tr.append(element("td", {}, time), element("td", {}, entry.connection),
            element("td", {}, entry.verb), element("td", {}, entry.name === null ? "" : entry.name),
            element("td", { class: "text", title: text }, text), element("td", {}, entry.outcome),
            element("td", {}, entry.ms));
  body.insertBefore(tr, body.firstChild);
  while (body.rows.length > JOURNAL_ROWS) body.deleteRow(body.rows.length - 1);
}

async function loadJournal() {
  for (const entry of await api("GET", `/api/journal?since=${lastJournalId}`)) addJournalEntry(entry);
}

// ---- Faults ------------------------------------------------------------------------

async function loadFaults() {
  const list = $("#faults");
  list.textContent = "";
  const faults = await api("GET", "/api/faults");
  if (faults.length === 0) list.appendChild(element("li", { class: "none" }, "no fault rules"));
  for (const fault of faults) {
    const li = element("li", { "data-id": fault.id });
    const remove = element("button", { type: "button", title: "remove" }, "remove");
    remove.addEventListener("click", async () => {
      await api("DELETE", `/api/faults/${fault.id}`).catch(() => {});
      loadFaults();
    });
    li.append(element("span", {}, fault.rule), remove);
    list.appendChild(li);
  }
}

$("#fault-form").addEventListener("submit", async (e) => {
  e.preventDefault();
  const input = $("#fault-rule");
  $("#fault-error").textContent = "";
  try {
    await api("POST", "/api/faults", { rule: input.value.trim() });
    input.value = "";
  } catch (error) {
    $("#fault-error").textContent = error.message;
  }
  loadFaults();
});

// ---- Event stream ------------------------------------------------------------------

function follow() {
  const events = new EventSource("/api/events");
  // Loaded once the stream is open, so that no change falls between the
  // two; again after every break in the stream.
  events.addEventListener("open", () => {
    $("#live").textContent = "live";
    $("#live").classList.remove("off");
    loadAll();
  });
  events.addEventListener("error", () => {
    $("#live").textContent = "offline";
    $("#live").classList.add("off");
    if (!document.body.dataset.ready) loadAll();   // show what there is meanwhile
  });
  events.addEventListener("settings", (e) => {
    const change = JSON.parse(e.data);
    if (change.table) loadSettings();
    else settingChanged(change);
  });
  events.addEventListener("exchange", (e) => {
    const entry = JSON.parse(e.data);
    addJournalEntry(entry);
    // The scenario's events show at once, and so do the measurements they move.
    if (entry.verb === "MACHINE") { loadScenario(); loadMeasurements(); }
  });
}

function loadAll() {
  followScenario();
  return Promise.all([loadSettings(), loadMeasurements(), loadJournal(), loadFaults()])
    .finally(() => { document.body.dataset.ready = "1"; });
}

follow();
