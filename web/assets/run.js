// The Run screen: pick a product, start and stop a run, fire triggers, watch the counters and
// the newest results; an NG or ERROR result opens its stored image and heat map. While the tab
// is visible and a run is active it polls the run status and the new history once a second.
import { act, call, el, enc, objectUrl, showMessage } from "./api.js";

const POLL_MS = 1000;
const SHOWN = 50;  // newest results kept in the list

let root = null;
let visible = false;
let running = false;
let timer = null;
let results = [];          // newest first
let seen = new Set();      // keys of the records in `results`
let lastTs = null;         // newest record time shown, for ?since=
let productShown = null;   // the product whose history `results` holds
let lastInspected = null;  // the run's inspected count at the last poll
let catchUp = false;       // ask the history once more after the count stood still
let openUrls = [];
const ui = {};

function key(r) { return `${r.ts}|${r.frame_id}|${r.verdict}|${r.image ?? ""}`; }

function build() {
  ui.product = el("select", { id: "run-product" });
  ui.start = el("button", { id: "run-start", class: "primary", type: "button" }, "Start");
  ui.stop = el("button", { id: "run-stop", type: "button" }, "Stop");
  ui.trigger = el("button", { id: "run-trigger", type: "button" }, "Trigger");
  ui.state = el("span", { id: "run-state", class: "hint" });
  ui.counters = el("div", { class: "counters", id: "run-counters" });
  ui.rows = el("tbody", { id: "run-results" });
  ui.viewer = el("div", { id: "run-viewer", class: "card viewer", hidden: true });
  root.append(
    el("div", { class: "card" },
      el("div", { class: "row" }, el("label", {}, "Product", ui.product), ui.start, ui.stop, ui.trigger, ui.state)),
    ui.counters,
    ui.viewer,
    el("h3", {}, "Newest results"),
    el("table", {},
      el("thead", {}, el("tr", {}, ...["Time", "Frame", "Verdict", "Score", "Threshold", "Module", "ms", "Details"]
        .map((h) => el("th", {}, h)))),
      ui.rows));
  ui.start.addEventListener("click", () => act(ui.start, async () => {
    if (!ui.product.value) throw new Error("create a product first (Products screen)");
    await call("POST", "/runtime/start", { json: { product_id: ui.product.value } });
    window.dispatchEvent(new Event("ostra:status-changed"));
    await refresh(true);
  }));
  ui.stop.addEventListener("click", () => act(ui.stop, async () => {
    await call("POST", "/runtime/stop");
    window.dispatchEvent(new Event("ostra:status-changed"));
    await refresh(true);
  }));
  ui.trigger.addEventListener("click", () => act(ui.trigger, async () => {
    await call("POST", "/runtime/trigger", { json: {} });
    await refresh(false);
  }));
  ui.product.addEventListener("change", () => { if (!running) loadHistory(ui.product.value); });
  document.addEventListener("visibilitychange", schedule);
  window.addEventListener("ostra:running", (ev) => { if (ev.detail !== running && visible) refresh(true); });
}

function counter(label, value) {
  return el("div", { class: "counter" }, el("b", {}, String(value ?? 0)), label);
}

function showStatus(s) {
  running = !!s.running;
  ui.counters.replaceChildren(
    counter("total", s.inspected), counter("OK", s.verdicts?.OK), counter("NG", s.verdicts?.NG),
    counter("ERROR", s.verdicts?.ERROR), counter("dropped", s.dropped), counter("sink failures", s.sink_errors));
  for (const [i, node] of [...ui.counters.children].entries())
    node.id = "run-count-" + ["total", "ok", "ng", "error", "dropped", "sink"][i];
  let text = running ? `running ${s.product_id} (trigger ${s.trigger ?? "?"})` : "no run active";
  if (s.error) text += " - stopped by an error: " + s.error;
  ui.state.textContent = text;
  ui.start.disabled = running;
  ui.stop.disabled = !running;
  ui.trigger.disabled = !running;
  if (running && s.product_id && ui.product.value !== s.product_id) ui.product.value = s.product_id;
}

const num = (v) => (typeof v === "number" ? v.toFixed(4) : String(v ?? ""));

// Module details: one "module verdict score / threshold" line per module of the chain, then
// whatever else the result carries, cut short.
function details(d) {
  if (!d || typeof d !== "object") return "";
  const lines = [];
  const rest = { ...d };
  if (Array.isArray(d.modules)) {
    delete rest.modules;
    for (const m of d.modules)
      lines.push(`${m.region ? m.region + "/" : ""}${m.module ?? "?"} ${m.verdict ?? ""} ${num(m.score)} / ${num(m.threshold)}` +
                 (m.error ? " - " + m.error : ""));
  }
  if (Object.keys(rest).length) {
    const text = JSON.stringify(rest);
    lines.push(text.length > 200 ? text.slice(0, 200) + "…" : text);
  }
  return lines.join("\n");
}

function render() {
  const rows = results.map((r) => {
    const openable = r.image || r.heatmap;
    const tr = el("tr", { class: openable ? "openable" : "", title: openable ? "Open the stored image" : null },
      el("td", {}, r.ts ? new Date(r.ts * 1000).toLocaleTimeString() : ""),
      el("td", {}, String(r.frame_id ?? "")),
      el("td", { class: "verdict " + r.verdict }, r.verdict),
      el("td", {}, num(r.score)),
      el("td", {}, num(r.threshold)),
      el("td", {}, r.module ?? ""),
      el("td", {}, String(r.elapsed_ms ?? "")),
      el("td", { class: "details" }, details(r.details)));
    if (openable) tr.addEventListener("click", () => openImage(productShown, r));
    return tr;
  });
  ui.rows.replaceChildren(...rows);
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

async function openImage(id, r) {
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
  const close = el("button", { type: "button" }, "Close");
  close.addEventListener("click", () => { ui.viewer.hidden = true; });
  ui.viewer.replaceChildren(
    el("div", { class: "row" }, el("b", {}, `${r.verdict} · frame ${r.frame_id ?? "?"} · score ${r.score}`), close),
    el("div", { class: "row" }, ...figures));
  ui.viewer.hidden = false;
}

async function loadProducts() {
  const { products } = await call("GET", "/products");
  const chosen = ui.product.value;
  ui.product.replaceChildren(...products.map((p) => el("option", { value: p }, p)));
  if (products.includes(chosen)) ui.product.value = chosen;
}

// One status read and, for the product being run (or picked), the history since the newest
// record shown. `whole` reloads the list (a run started or stopped). The history is asked only
// when the inspected count moved, and once more after it stood still (a record is written just
// after its count), so a quiet line costs the server one small request a second.
async function refresh(whole) {
  const s = await call("GET", "/runtime/status");
  showStatus(s);
  const id = running ? s.product_id : ui.product.value;
  const moved = s.inspected !== lastInspected;
  lastInspected = s.inspected;
  if (whole || id !== productShown) await loadHistory(id);
  else if (id && (moved || catchUp)) {
    const since = lastTs !== null ? `since=${lastTs}&` : "";
    take(await call("GET", `/products/${enc(id)}/logs?${since}limit=${SHOWN}`));
  }
  catchUp = moved;
  schedule();
}

function schedule() {
  clearTimeout(timer);
  timer = null;
  if (visible && running && document.visibilityState === "visible")
    timer = setTimeout(() => refresh(false).catch((e) => { showMessage(e.message); schedule(); }), POLL_MS);
}

export async function show(node) {
  visible = true;
  if (!root) {
    root = node;
    build();
  }
  try {
    await loadProducts();
    await refresh(true);
  } catch (e) {
    showMessage(e.message);
  }
}

export function hide() {
  visible = false;
  schedule();
}
