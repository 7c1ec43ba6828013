// The Run screen: pick a product, start and stop a run, fire triggers, the live view (latest
// frame, a large indicator of the last verdict, yield and parts per minute), alarms, counters and
// the newest results, each saying what its modules found or why it is ERROR and which outputs
// never got it; a result opens (click or Enter) its stored image, heat map and every module's
// details. The run state and its figures come from the status every window reads once a second
// (app.js); the history is asked only when the count moved. Triggers the server refused for
// want of a run are counted beside the run state: those parts passed uninspected. Signed out,
// the screen clears every figure, row and frame and says when it last read them.
import { CallError, Unreachable, act, call, clean, clearNote, el, enc, fill, note, objectUrl, showMessage } from "./api.js";
import * as alarms from "./alarms.js";

const SHOWN = 50;        // newest results kept in the list
const FRAME_MS = 1000;   // the live frame is fetched at most this often
const PRODUCTS_MS = 5000; // the product list is read again at most this often with the status

let root = null;
let visible = false;
let status = null;         // the last run status
let results = [];          // newest first
let seen = new Set();      // keys of the records in `results`
let lastTs = null;         // newest record time shown, for ?since=
let productShown = null;   // the product whose history `results` holds
let lastInspected = null;  // the run's inspected count when the history was last asked
let catchUp = false;       // ask the history once more after the count stood still
let loading = false;
let warnings = [];         // the start's warnings, kept in view while its run lasts
let warnedRun = null;      // started_at of the run the warnings belong to
let openUrls = [];
let frameUrl = null;
let frameAt = 0;
let frameSeq = null;
let productsAt = 0;        // when the product list was last read
let readAt = null;         // when the status shown was read (Date), for "last read at"
let putBack = null;        // the run whose product the picker was put back to, while its note shows
let openedKey = null;      // key() of the result the viewer shows, to hand the focus back to its row
const ui = {};

function key(r) { return `${r.ts}|${r.frame_id}|${r.verdict}|${r.image ?? ""}`; }

const num = (v, d = 4) => (typeof v === "number" && Number.isFinite(v) ? v.toFixed(d).replace(/\.?0+$/, "") || "0" : "—");
// A score or threshold: whole numbers (a count) as they are, others to `d` places.
const fixed = (v, d = 4) => (typeof v === "number" && Number.isFinite(v) ? (Number.isInteger(v) ? String(v) : v.toFixed(d)) : "—");

function build() {
  ui.product = el("select", { id: "run-product" });
  ui.start = el("button", { id: "run-start", class: "primary", type: "button" }, "Start");
  ui.stop = el("button", { id: "run-stop", type: "button" }, "Stop");
  ui.trigger = el("button", { id: "run-trigger", type: "button" }, "Trigger");
  ui.state = el("span", { id: "run-state", class: "run-state" });
  ui.noRun = el("div", { id: "run-no-run", class: "no-run", role: "status", hidden: true });
  ui.warnings = el("ul", { id: "run-warnings", class: "warnings", hidden: true });
  ui.counters = el("div", { class: "counters", id: "run-counters" });
  ui.rows = el("tbody", { id: "run-results" });
  ui.viewer = el("div", { id: "run-viewer", class: "card viewer", hidden: true });
  ui.verdict = el("div", { id: "live-verdict", class: "live-verdict none" }, "—");
  ui.frame = el("img", { id: "live-frame", alt: "latest frame", hidden: true });
  ui.noFrame = el("div", { class: "live-noframe hint" }, "no frame yet");
  ui.yield = el("b", { id: "live-yield" }, "—");
  ui.dropped = el("span", { id: "live-dropped", class: "dropped", hidden: true });
  ui.ppm = el("b", { id: "live-ppm" }, "—");
  ui.lastWhy = el("div", { id: "live-why", class: "live-why" });
  root.append(
    el("div", { class: "card" },
      el("div", { class: "row" }, el("label", {}, "Product", ui.product), ui.start, ui.stop, ui.trigger),
      el("div", { class: "row" }, ui.state), ui.noRun, ui.warnings),
    alarms.card(),
    el("div", { class: "live" },
      el("div", { class: "live-frame card" }, ui.frame, ui.noFrame),
      el("div", { class: "live-side" }, ui.verdict, ui.lastWhy,
        el("div", { class: "live-figures" },
          el("div", { class: "counter" }, ui.yield, "yield", ui.dropped),
          el("div", { class: "counter" }, ui.ppm, "parts / min"),
          ui.counters))),
    ui.viewer,
    el("h3", {}, "Newest results"),
    el("div", { class: "table-wrap" },
      el("table", { id: "run-table" },
        el("thead", {}, el("tr", {}, ...["Time", "Frame", "Verdict", "Score", "Threshold", "Module", "ms", "Found / reason"]
          .map((h) => el("th", {}, h)))),
        ui.rows)),
    alarms.historyCard());
  ui.start.addEventListener("click", () => act(ui.start, async () => {
    if (!ui.product.value) {
      await loadProducts();  // the list may not have come yet, or be out of date
      if (!ui.product.value && ui.product.options.length) throw new Error("pick the product to run first");
      if (!ui.product.value) throw new Error("no product yet - create one on the Products screen first");
    }
    const reply = await call("POST", "/runtime/start", { json: { product_id: ui.product.value } });
    started(reply);
    window.dispatchEvent(new Event("ostra:status-changed"));
  }));
  ui.stop.addEventListener("click", () => act(ui.stop, async () => {
    if (!confirm(`Stop the run of ${status?.product_id ?? "this product"}? Parts that come after are not inspected.`)) return;
    await call("POST", "/runtime/stop");
    window.dispatchEvent(new Event("ostra:status-changed"));
  }));
  // Every press is a part: one made while the last is still on its way is sent too.
  ui.trigger.addEventListener("click", () => act(ui.trigger, async () => {
    await call("POST", "/runtime/trigger", { json: {} });
    window.dispatchEvent(new Event("ostra:status-changed"));
  }, undefined, { overlap: true }));
  ui.product.addEventListener("change", () => {
    clearNote(ui.product);
    if (status?.running && status.product_id && ui.product.value !== status.product_id) {
      ui.product.value = status.product_id;  // the picker shows what runs
      note(ui.product, `${status.product_id} is running - stop the run before picking another product`);
      putBack = status.started_at ?? true;
      return;
    }
    if (!status?.running) loadHistory(ui.product.value).catch((e) => {
      if (e instanceof CallError && e.status === 404) loadProducts().catch(() => {});
      showMessage(e);
    });
  });
  window.addEventListener("ostra:status", (ev) => onStatus(ev.detail));
  window.addEventListener("ostra:started", (ev) => started(ev.detail));
  // A product made or deleted in another window: offered (or not) once this one is looked at.
  const fresh = () => { if (visible) loadProducts().catch(() => {}); };
  window.addEventListener("focus", fresh);
  document.addEventListener("visibilitychange", () => { if (document.visibilityState === "visible") fresh(); });
  window.addEventListener("ostra:signed-in", fresh);
  // The server wants a token (it may have restarted with another): what this page last read of
  // the run no longer holds for sure, until it signs in and reads it again.
  window.addEventListener("ostra:answered", (ev) => { if (ev.detail?.status === 401) signedOut(); });
  window.addEventListener("ostra:signed-out", signedOut);
  window.addEventListener("ostra:refused", (ev) => {
    if (ev.detail instanceof CallError && ev.detail.status === 404) fresh();
  });
}

// Nothing the page read stays in view as if it were current: figures, rows, the frame, the
// viewer and the notes of the run go; the state says when they were last read.
function signedOut() {
  ui.state.textContent = readAt
    ? `signed out - nothing of the run is shown, as it is not current (last read at ${readAt.toLocaleTimeString()}); it shows again once this page signs in`
    : "signed out - the run shows once this page signs in";
  ui.state.className = "run-state";
  status = null;
  lastInspected = null;
  fill(ui.counters);
  showLive({});
  ui.frame.hidden = true;
  ui.noFrame.hidden = false;
  frameSeq = null;
  ui.noRun.hidden = true;
  warnings = [];
  showWarnings();
  closeViewer(false);
  results = [];
  seen = new Set();
  lastTs = null;
  productShown = undefined;  // read again once signed in
  render();
}

function started(reply) {
  warnings = Array.isArray(reply?.warnings) ? reply.warnings.map(clean) : [];
  warnedRun = "pending";
  showWarnings();
}

// The warnings of the run shown, as the run status keeps them: a window opened later or
// reloaded shows them too. False when the status carries none (an older server).
function statusWarnings(s) {
  if (!Array.isArray(s.warnings)) return false;
  const now = s.running ? s.warnings.map(clean) : [];
  if (now.join("\n") !== warnings.join("\n")) {
    warnings = now;
    showWarnings();
  }
  return true;
}

function showWarnings() {
  fill(ui.warnings, ...warnings.map((w) => el("li", {}, w)));
  ui.warnings.hidden = warnings.length === 0;
}

function counter(label, value, id) {
  return el("div", { class: "counter", id }, el("b", {}, String(value ?? 0)), label);
}

function showStatus(s) {
  if (s.offline) {
    ui.state.textContent = "the server cannot be reached - whether a run is active is not known";
    ui.state.className = "run-state offline";
    ui.noRun.hidden = true;  // a count the server may be adding to unseen
    for (const b of [ui.start, ui.stop, ui.trigger]) b.disabled = true;
    return;
  }
  const running = !!s.running;
  fill(ui.counters,
    counter("total", s.inspected, "run-count-total"), counter("OK", s.verdicts?.OK, "run-count-ok"),
    counter("NG", s.verdicts?.NG, "run-count-ng"), counter("ERROR", s.verdicts?.ERROR, "run-count-error"),
    counter("dropped", s.dropped, "run-count-dropped"), counter("sink failures", s.sink_errors, "run-count-sink"));
  let text = running ? `running ${s.product_id} (trigger ${s.trigger ?? "?"})` : "no run active";
  if (!running && s.error) text += " - stopped by an error: " + clean(s.error);
  ui.state.textContent = text;
  ui.state.className = "run-state " + (running ? "on" : "");
  readAt = new Date();
  showNoRun(running ? null : s.triggers_without_run);
  // The note that put the picker back belongs to that run: gone with it.
  if (putBack !== null && (!running || (putBack !== true && s.started_at !== putBack))) {
    putBack = null;
    clearNote(ui.product);
  }
  const had = document.activeElement;
  ui.start.disabled = running;
  ui.stop.disabled = !running;
  ui.trigger.disabled = !running;
  // A control that went off under the keyboard hands the focus on along the row (a disabled
  // button drops it to the page, and the next Enter with it): Start to Trigger, Stop and Trigger
  // to Start.
  if (had && had.disabled && (had === ui.start || had === ui.stop || had === ui.trigger))
    (had === ui.start ? ui.trigger : ui.start).focus();
  if (running && s.product_id && ui.product.value !== s.product_id) {
    if (![...ui.product.options].some((o) => o.value === s.product_id))
      ui.product.append(el("option", { value: s.product_id }, s.product_id));
    ui.product.value = s.product_id;
  }
  // The warnings belong to the run they came with: gone once it ends or another starts.
  if (!statusWarnings(s)) {
    if (running && warnedRun === "pending") warnedRun = s.started_at;
    if (warnings.length && (!running || (warnedRun !== "pending" && warnedRun !== s.started_at))) {
      warnings = [];
      showWarnings();
    }
  }
  showLive(s);
}

const hhmm = (epoch) => new Date(epoch * 1000).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });

// Triggers refused since the last run ended: the line went on, those parts were not inspected.
function showNoRun(t) {
  const n = t?.since_last_run ?? 0;
  ui.noRun.hidden = !(n > 0);
  if (!(n > 0)) return;
  const since = typeof t.first_at === "number" ? ` since ${hhmm(t.first_at)}` : "";
  ui.noRun.textContent = n === 1
    ? `1 trigger${since} found no run - that part was not inspected`
    : `${n} triggers${since} found no run - those parts were not inspected`;
}

function showLive(s) {
  const last = s.last_result;
  const verdict = last?.verdict ?? null;
  ui.verdict.textContent = verdict ?? "—";
  ui.verdict.className = "live-verdict " + (verdict ?? "none");
  // The server's figures: yield counts dropped frames as parts without a verdict, parts per
  // minute is over the last 60 s.
  ui.yield.textContent = typeof s.yield === "number" ? `${(100 * s.yield).toFixed(1)} %` : "—";
  const dropped = s.dropped ?? 0;
  ui.dropped.textContent = `${dropped} dropped`;
  ui.dropped.hidden = !dropped;
  ui.ppm.textContent = typeof s.parts_per_min === "number" ? String(Math.round(s.parts_per_min * 10) / 10) : "—";
  const newest = results[0];
  ui.lastWhy.textContent = newest && last && newest.frame_id === last.frame_id ? findings(newest) : "";
  if (!last && frameSeq !== null) {  // a new server or run: the old frame is no longer the latest
    frameSeq = null;
    ui.frame.hidden = true;
    ui.noFrame.hidden = false;
  }
  if (s.running && visible && last && last.frame_id !== frameSeq && Date.now() - frameAt >= FRAME_MS) {
    frameSeq = last.frame_id;
    frameAt = Date.now();
    objectUrl("GET", "/runtime/frame").then((url) => {
      if (frameUrl) URL.revokeObjectURL(frameUrl);
      frameUrl = url;
      ui.frame.src = url;
      ui.frame.hidden = false;
      ui.noFrame.hidden = true;
    }, () => { /* no frame kept (yet): the indicator still shows */ });
  }
}

// What one module found, in a few words; the reason when it is ERROR.
function moduleFinding(m) {
  const d = m.details && typeof m.details === "object" ? m.details : {};
  const name = (m.region ? m.region + "/" : "") + (m.module ?? "?");
  if (m.verdict === "ERROR") {
    // A module's own message usually names it already ("anomaly: not taught - ...").
    const reason = clean(d.error ?? "no reason given");
    const own = reason.startsWith((m.module ?? "") + ":");
    return own ? (m.region ? m.region + "/" : "") + reason : `${name}: ${reason}`;
  }
  switch (m.module) {
    case "barcode": {
      const codes = (d.codes ?? []).map((c) => c.text).filter((t) => t !== undefined);
      let t = codes.length ? `read ${codes.map((c) => JSON.stringify(c)).join(", ")}` : "no code read";
      if (d.missing?.length) t += `; missing ${d.missing.map((c) => JSON.stringify(c)).join(", ")}`;
      return `${name}: ${t}`;
    }
    case "count":
      return `${name}: ${d.count ?? "?"} counted, expected ${d.expected_count ?? "?"}` + (d.tolerance ? ` ± ${d.tolerance}` : "");
    case "color":
      return `${name}: colour difference ${num(m.score, 2)} (max ${num(m.threshold, 2)})` + (d.lab ? `, Lab ${d.lab.join(" / ")}` : "");
    case "object_detect": {
      const kinds = {};
      for (const det of d.detections ?? []) kinds[det.cls_name] = (kinds[det.cls_name] ?? 0) + 1;
      const listed = Object.entries(kinds).map(([k, n]) => `${n} × ${k}`).join(", ");
      return `${name}: ${d.count ?? 0} found` + (listed ? ` (${listed})` : "");
    }
    default:
      return `${name}: score ${fixed(m.score)} against threshold ${fixed(m.threshold)}`;
  }
}

function findings(r) {
  const d = r.details && typeof r.details === "object" ? r.details : {};
  if (Array.isArray(d.modules) && d.modules.length) return d.modules.map(moduleFinding).join("\n");
  return moduleFinding({ module: r.module ?? "inspection", verdict: r.verdict, score: r.score, threshold: r.threshold, details: d });
}

// The outputs that never got a result ("undelivered" of its record), in a few words; "" when
// every output got it. Such a result is dropped, never sent later: a sink's word that it was
// "deferred" is left out here.
function undelivered(r) {
  if (!Array.isArray(r.undelivered) || !r.undelivered.length) return "";
  return r.undelivered.map((u) => `not delivered to ${u?.sink ?? "?"}` + (u?.address ? ` at ${u.address}` : "") +
    (u?.error ? ": " + clean(String(u.error).replace(/\s*\(send deferred\)/g, "")) : "")).join("; ");
}

function render() {
  const rows = results.map((r) => {
    const error = r.verdict === "ERROR";
    const stored = r.image || r.heatmap;
    const lost = undelivered(r);
    const tr = el("tr", { class: "openable" + (stored ? " stored" : "") + (lost ? " undelivered" : ""), tabindex: 0, "data-key": key(r),
                          title: stored ? "Open this result and its stored image" : "Open this result" },
      el("td", {}, r.ts ? new Date(r.ts * 1000).toLocaleTimeString() : ""),
      el("td", {}, String(r.frame_id ?? "")),
      el("td", { class: "verdict " + r.verdict }, r.verdict),
      el("td", { class: "num" }, error ? "—" : fixed(r.score)),
      el("td", { class: "num" }, error ? "—" : fixed(r.threshold)),
      el("td", {}, r.module ?? ""),
      el("td", { class: "num" }, typeof r.elapsed_ms === "number" ? r.elapsed_ms.toFixed(1) : ""),
      el("td", { class: "details" }, findings(r), lost ? el("div", { class: "undelivered-note" }, lost) : null));
    tr.addEventListener("click", () => openResult(productShown, r));
    tr.addEventListener("keydown", (ev) => {
      if (ev.key === "Enter" || ev.key === " ") {
        ev.preventDefault();
        openResult(productShown, r);
      }
    });
    return tr;
  });
  fill(ui.rows, ...rows);
}

function take(records) {
  // ?since= includes its bound: the newest record already shown comes back and is skipped.
  const fresh = records.filter((r) => !seen.has(key(r)));
  for (const r of fresh) {
    seen.add(key(r));
    if (typeof r.ts === "number" && (lastTs === null || r.ts > lastTs)) lastTs = r.ts;
  }
  if (!fresh.length) return;
  results = fresh.concat(results).sort((a, b) => (b.ts ?? 0) - (a.ts ?? 0)).slice(0, SHOWN);
  seen = new Set(results.map(key));
  render();
}

async function loadHistory(id) {
  productShown = id || null;
  results = [];
  seen = new Set();
  lastTs = null;
  render();
  if (!id) return;
  take(await call("GET", `/products/${enc(id)}/logs?limit=${SHOWN}`));
}

// A value of a module's details as text: numbers to 4 places, lists and maps compact.
function shown(v) {
  if (typeof v === "number") return Number.isInteger(v) ? String(v) : num(v);
  if (typeof v === "string") return clean(v);
  if (v === null || v === undefined) return "—";
  if (Array.isArray(v) && v.every((x) => typeof x !== "object" || x === null)) return v.map(shown).join(", ") || "none";
  return JSON.stringify(v);
}

function moduleCard(m) {
  const d = m.details && typeof m.details === "object" ? m.details : {};
  const rows = Object.entries(d).map(([k, v]) => el("tr", {}, el("th", {}, k.replaceAll("_", " ")), el("td", {}, shown(v))));
  return el("div", { class: "module-card" },
    el("div", {}, el("b", {}, (m.region ? m.region + "/" : "") + (m.module ?? "?")), " ",
      el("span", { class: "verdict " + m.verdict }, m.verdict), " ",
      m.verdict === "ERROR" ? "" : `score ${fixed(m.score)} / threshold ${fixed(m.threshold)}`,
      typeof m.elapsed_ms === "number" ? el("span", { class: "hint" }, ` · ${m.elapsed_ms.toFixed(1)} ms`) : null),
    rows.length ? el("table", { class: "kv" }, ...rows) : null);
}

async function openResult(id, r) {
  for (const u of openUrls) URL.revokeObjectURL(u);
  openUrls = [];
  const figures = [];
  for (const [name, label] of [[r.image, "image"], [r.heatmap, "heat map"]]) {
    if (!name) continue;
    try {
      const url = await objectUrl("GET", `/products/${enc(id)}/logs/${enc(name)}`);
      openUrls.push(url);
      figures.push(el("figure", {}, el("img", { src: url, alt: label, class: "result-" + label.replace(" ", "") }),
        el("figcaption", {}, `${label}: ${name}`)));
    } catch (e) {
      figures.push(el("p", { class: "error" }, `${label} ${name}: ${e.message}`));
    }
  }
  const d = r.details && typeof r.details === "object" ? r.details : {};
  const modules = Array.isArray(d.modules) && d.modules.length ? d.modules
    : [{ module: r.module, verdict: r.verdict, score: r.score, threshold: r.threshold, details: d }];
  const close = el("button", { type: "button", id: "viewer-close" }, "Close");
  close.addEventListener("click", () => closeViewer(true));
  openedKey = key(r);
  const head = r.verdict === "ERROR" ? `ERROR · frame ${r.frame_id ?? "?"}`
    : `${r.verdict} · frame ${r.frame_id ?? "?"} · score ${fixed(r.score)} / threshold ${fixed(r.threshold)}`;
  const lost = undelivered(r);
  fill(ui.viewer,
    el("div", { class: "row" }, el("b", { id: "viewer-title" }, head), close),
    lost ? el("p", { id: "viewer-undelivered", class: "undelivered-note" }, lost) : null,
    figures.length ? el("div", { class: "row" }, ...figures) : el("p", { class: "hint" }, "no image kept (only NG and ERROR results keep theirs)"),
    el("div", { id: "viewer-modules" }, ...modules.map(moduleCard)));
  ui.viewer.hidden = false;
  ui.viewer.scrollIntoView({ block: "nearest" });
  close.focus();
}

// Hides the viewer; with `refocus` the keyboard goes back to the row that opened it (or, when
// that row has left the list, the newest row, else the run controls), never to the page.
function closeViewer(refocus) {
  const had = !ui.viewer.hidden && ui.viewer.contains(document.activeElement);
  ui.viewer.hidden = true;
  if (!refocus && !had) return;
  const rows = [...ui.rows.children];
  const row = rows.find((tr) => tr.dataset.key === openedKey) ?? rows[0];
  const run = [ui.trigger, ui.start].find((b) => !b.disabled);
  (row ?? run)?.focus();
}

async function loadProducts() {
  productsAt = Date.now();
  const { products } = await call("GET", "/products");
  const chosen = ui.product.value;
  const now = [...ui.product.options].map((o) => o.value);
  if (now.join("\n") === products.join("\n")) return;  // unchanged: the picker stays as it is
  fill(ui.product, ...products.map((p) => el("option", { value: p }, p)));
  if (products.includes(chosen)) ui.product.value = chosen;
  else if (status?.running && status.product_id) ui.product.value = status.product_id;
  else if (chosen) ui.product.selectedIndex = -1;  // never another product in its place: Start would run that
  if (chosen && !products.includes(chosen))
    note(ui.product, `${chosen} is no longer offered: it was deleted (in another window or on the server)`);
}

// The history of the product being run (or picked) since the newest record shown: asked only
// when the inspected count moved, and once more after it stood still (a record is written just
// after its count), so a quiet line costs the server nothing beyond the status.
async function follow(s) {
  if (!visible || loading) return;
  loading = true;
  try {
    const id = s.running ? s.product_id : ui.product.value;
    const moved = s.inspected !== lastInspected;
    lastInspected = s.inspected;
    if (id !== productShown) await loadHistory(id);
    else if (id && (moved || catchUp)) {
      const since = lastTs !== null ? `since=${lastTs}&` : "";
      take(await call("GET", `/products/${enc(id)}/logs?${since}limit=${SHOWN}`));
    }
    catchUp = moved;
  } catch (e) {
    if (e instanceof CallError && e.status === 404) loadProducts().catch(() => {});  // gone meanwhile
    else if (!(e instanceof Unreachable)) showMessage(e);
  } finally {
    loading = false;
  }
}

function onStatus(s) {
  if (!root) return;
  const wasRunning = !!status?.running;
  status = s;
  showStatus(s);
  if (s.offline) return;
  // Products made or deleted elsewhere come with the polls, not only when the window is looked at.
  if ((s.running && !wasRunning) || (visible && Date.now() - productsAt >= PRODUCTS_MS)) loadProducts().catch(() => {});
  follow(s);
}

export async function show(node) {
  visible = true;
  if (!root) {
    root = node;
    build();
  }
  try {
    await loadProducts();
    if (status) {
      productShown = undefined;  // reload the list: it was not followed while hidden
      follow(status);
    }
  } catch (e) {
    if (!(e instanceof Unreachable)) showMessage(e.message);
  }
}

export function hide() {
  visible = false;
}
