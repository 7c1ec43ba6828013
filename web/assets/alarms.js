// Alarms the operator must see and acknowledge: the camera lost, a row of ERROR results, frames
// dropped, a sink failing, a run stopped by an error. Judged from the run status every window
// reads once a second (app.js); each alarm is listed with its time until acknowledged. The
// flag in the header shows on every screen; a sound plays only when the operator turned it on.
import { clean, el, fill } from "./api.js";

export const ERROR_ROW = 5;  // consecutive ERROR results that raise an alarm
const SOUND_KEY = "ostra.alarm-sound";

let list = [];          // {id, kind, text, at, acked}, newest first
let nextId = 1;
let seen = null;        // the counters of the run last judged
let baselined = false;  // the page's first status has been taken as the starting point
let errorRow = 0;       // ERROR results in a row, as far as the counters tell
let listNode = null;    // the Run screen's list, when built

function raise(kind, text) {
  const open = list.find((a) => a.kind === kind && !a.acked);
  if (open) {
    open.text = text;  // the same fault still going: one alarm, its latest words
  } else {
    list.unshift({ id: nextId++, kind, text, at: new Date(), acked: false });
    list = list.slice(0, 50);
    beep();
  }
  render();
}

function beep() {
  if (localStorage.getItem(SOUND_KEY) !== "on") return;
  try {
    const ctx = new AudioContext();
    const osc = ctx.createOscillator();
    osc.frequency.value = 880;
    osc.connect(ctx.destination);
    osc.start();
    osc.stop(ctx.currentTime + 0.4);
    osc.onended = () => ctx.close();
  } catch (_) { /* no audio here */ }
}

// The camera's state, from whichever form the status gives it in.
function cameraLost(s) {
  const c = s.camera;
  const state = s.camera_state ?? (c && typeof c === "object" ? (c.state ?? c.status) : null);
  if (typeof state !== "string") return null;
  if (!/lost|reopening|disconnected|failed/i.test(state)) return null;
  const why = (c && typeof c === "object" && (c.last_error || c.message || c.error)) || "";
  const name = c && typeof c === "object" && c.name ? c.name + " " : "";
  return `camera ${name}${state}` + (why ? ": " + clean(String(why)) : "");
}

function judge(s) {
  if (s.offline) return;
  if (!s.running && !s.product_id) {
    baselined = true;
    seen = null;
    return;
  }
  const key = `${s.product_id}|${s.started_at}`;
  const now = { key, ok: s.verdicts?.OK ?? 0, ng: s.verdicts?.NG ?? 0, err: s.verdicts?.ERROR ?? 0,
                dropped: s.dropped ?? 0, sink: s.sink_errors ?? 0, error: s.error ?? null };
  // What happened before this page first looked is no news; a run started since counts from 0.
  if (!baselined) {
    baselined = true;
    seen = now;
    return;
  }
  const was = seen && seen.key === key ? seen : { key, ok: 0, ng: 0, err: 0, dropped: 0, sink: 0, error: null };
  if (!seen || seen.key !== key) errorRow = 0;
  seen = now;

  const lost = cameraLost(s);
  if (lost && s.running) raise("camera", lost);
  const goods = now.ok + now.ng - was.ok - was.ng;
  const errs = now.err - was.err;
  if (goods > 0) errorRow = s.last_result?.verdict === "ERROR" ? Math.min(errs, 1) : 0;
  else errorRow += errs;
  if (errs > 0 && errorRow >= ERROR_ROW) raise("errors", `${errorRow} ERROR results in a row - open one to see why`);
  if (now.dropped > was.dropped)
    raise("dropped", `${now.dropped} frame${now.dropped === 1 ? "" : "s"} dropped - the line triggers faster than this PC inspects`);
  if (now.sink > was.sink) raise("sink", `${now.sink} result${now.sink === 1 ? "" : "s"} not delivered by a sink (PLC or history) - check the output`);
  if (now.error && now.error !== was.error) raise("stopped", `the run stopped: ${now.error}`);
}

function ack(id) {
  for (const a of list) if (id === null || a.id === id) a.acked = true;
  render();
}

function render() {
  const open = list.filter((a) => !a.acked);
  const flag = document.getElementById("alarm-flag");
  flag.hidden = open.length === 0;
  flag.textContent = open.length === 1 ? "ALARM: " + open[0].text : `${open.length} ALARMS`;
  flag.title = "Open the Run screen to see and acknowledge the alarms";
  document.body.classList.toggle("alarmed", open.length > 0);
  if (!listNode) return;
  const rows = list.map((a) => el("li", { class: a.acked ? "acked" : "open", "data-kind": a.kind },
    el("time", {}, a.at.toLocaleTimeString()), " ", el("span", { class: "alarm-text" }, a.text), " ",
    a.acked ? el("span", { class: "hint" }, "acknowledged")
      : el("button", { type: "button", class: "alarm-ack", onclick: () => ack(a.id) }, "Acknowledge")));
  fill(listNode.querySelector("ul"), ...rows);
  listNode.querySelector("#alarm-ack-all").hidden = open.length < 2;
  listNode.hidden = list.length === 0;
  listNode.classList.toggle("open", open.length > 0);
}

// The Run screen's alarm card: the list with times, acknowledge, and the sound switch.
export function card() {
  const sound = el("input", { type: "checkbox", id: "alarm-sound" });
  sound.checked = localStorage.getItem(SOUND_KEY) === "on";
  sound.addEventListener("change", () => localStorage.setItem(SOUND_KEY, sound.checked ? "on" : "off"));
  listNode = el("div", { class: "card alarms", id: "alarms", hidden: true },
    el("div", { class: "row" }, el("h3", {}, "Alarms"),
      el("button", { type: "button", id: "alarm-ack-all", onclick: () => ack(null) }, "Acknowledge all"),
      el("label", { class: "hint" }, sound, "sound")),
    el("ul", { id: "alarm-list" }));
  render();
  return listNode;
}

export function init() {
  document.getElementById("alarm-flag").addEventListener("click", () => { location.hash = "run"; });
  window.addEventListener("ostra:status", (ev) => judge(ev.detail));
}
