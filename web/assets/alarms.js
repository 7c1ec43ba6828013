// Alarms the operator must see and acknowledge: the camera lost, a row of ERROR results, frames
// dropped, a sink failing, a run stopped by an error. The server raises and keeps them and
// serves them with the run status every window reads once a second (app.js), so a reload, a
// window opened later and every other window show the same list; acknowledging is a request
// to the server, seen by the other windows within their next status read. Acknowledged alarms
// fold into a short history at the foot of the Run screen, out of the live view's way. The flag
// in the header shows on every screen; a sound plays only when the operator turned it on.
// Signed out, none is shown (not known to be current, and not to be acknowledged unseen); they
// come back with the first status read after signing in.
import { act, call, clean, el, fill } from "./api.js";

const SOUND_KEY = "ostra.alarm-sound";

let open = [];           // the server's unacknowledged alarms, newest first
let history = [];        // the last acknowledged ones, newest first
let heard = null;        // ids of the open alarms already announced (null: none judged yet)
let listNode = null;     // the Run screen's live list, when built
let historyNode = null;  // the Run screen's folded history, when built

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

const at = (epoch) => (typeof epoch === "number" ? new Date(epoch * 1000).toLocaleTimeString() : "");

function take(s) {
  if (!s || s.offline || !Array.isArray(s.alarms)) return;
  open = s.alarms.filter((a) => a && typeof a.id === "number");
  history = Array.isArray(s.alarm_history) ? s.alarm_history.filter((a) => a && typeof a.id === "number") : [];
  // Only an alarm raised while this page looks sounds; those kept from before are no news.
  const ids = new Set(open.map((a) => a.id));
  if (heard !== null && open.some((a) => !heard.has(a.id))) beep();
  heard = ids;
  render();
}

async function acknowledge(button, id) {
  await act(button, async () => {
    const reply = await call("POST", `/runtime/alarms/${encodeURIComponent(id)}/ack`);
    take({ alarms: reply?.alarms ?? [], alarm_history: reply?.alarm_history ?? [] });
  });
}

// An alarm kept from a server that ran before this one: nothing has watched its cause since, so
// whether it still holds is not known (not "cleared").
const BEFORE_RESTART = "from before the server restarted - not checked since";

function text(a) {
  const state = stateOf(a);
  return clean(a.message ?? a.kind ?? "alarm") + (state ? ` (${state})` : "");
}

// Whether the alarm's cause still holds, in words; "" while it does. Shown ahead of the message
// in the list, so a long message cut short never hides it.
function stateOf(a) {
  if (a.before_restart === true) return BEFORE_RESTART;
  if (a.active === false) return "cleared";
  return "";
}

function render() {
  const flag = document.getElementById("alarm-flag");
  flag.hidden = open.length === 0;
  const words = open.length === 1 ? "ALARM: " + text(open[0]) : `${open.length} ALARMS`;
  if (flag.textContent !== words) flag.textContent = words;
  flag.title = "Open the Run screen to see and acknowledge the alarms";
  document.body.classList.toggle("alarmed", open.length > 0);
  if (listNode) {
    // Each alarm keeps its row while it stays open, its words updated in place: a row redrawn
    // every second would take the Acknowledge button from under the operator's click.
    const ul = listNode.querySelector("ul");
    const rows = new Map([...ul.children].map((li) => [li.dataset.id, li]));
    const want = open.map((a) => {
      let li = rows.get(String(a.id));
      if (!li) {
        const ack = el("button", { type: "button", class: "alarm-ack", "data-id": a.id }, "Acknowledge");
        ack.addEventListener("click", () => acknowledge(ack, a.id));
        li = el("li", { class: "open", "data-kind": a.kind ?? "", "data-id": a.id },
          el("time", {}, at(a.raised_at)), " ", el("span", { class: "alarm-state" }), " ",
          el("span", { class: "alarm-text" }), " ", ack);
      }
      li.classList.toggle("cleared", a.active === false);
      li.classList.toggle("before-restart", a.before_restart === true);
      const state = li.querySelector(".alarm-state");
      if (state.textContent !== stateOf(a)) state.textContent = stateOf(a);
      state.hidden = !stateOf(a);
      const words = li.querySelector(".alarm-text");
      const message = clean(a.message ?? a.kind ?? "alarm");
      if (words.textContent !== message) words.textContent = message;
      words.title = text(a);
      return li;
    });
    if (want.length !== ul.children.length || want.some((li, i) => ul.children[i] !== li)) {
      // An acknowledged row goes with the focus on its button: the focus moves to the next
      // alarm's Acknowledge, or back to the run controls, never to the page.
      const focused = [...ul.children].findIndex((li) => li.contains(document.activeElement));
      const gone = focused >= 0 && !want.includes(ul.children[focused]);
      fill(ul, ...want);
      if (gone) {
        const next = want[Math.min(focused, want.length - 1)]?.querySelector(".alarm-ack");
        const run = ["run-trigger", "run-start"].map((id) => document.getElementById(id)).find((b) => b && !b.disabled);
        (next ?? run)?.focus();
      }
    }
    listNode.querySelector("#alarm-ack-all").hidden = open.length < 2;
    listNode.hidden = open.length === 0;
  }
  if (historyNode && historyNode.dataset.shown !== history.map((a) => a.id).join(" ")) {
    historyNode.dataset.shown = history.map((a) => a.id).join(" ");
    fill(historyNode.querySelector("ul"), ...history.map((a) => el("li", { "data-kind": a.kind ?? "", "data-id": a.id },
      el("time", {}, at(a.raised_at)), " ",
      el("span", { class: "alarm-text" }, clean(a.message ?? a.kind ?? "") + (a.before_restart === true ? ` (${BEFORE_RESTART})` : "")), " ",
      el("span", { class: "hint" }, "acknowledged " + at(a.acknowledged_at)))));
    historyNode.querySelector("summary").textContent = `Acknowledged alarms (${history.length})`;
    historyNode.hidden = history.length === 0;
  }
}

// The Run screen's alarm card: the open alarms with times, acknowledge, and the sound switch.
export function card() {
  const sound = el("input", { type: "checkbox", id: "alarm-sound" });
  sound.checked = localStorage.getItem(SOUND_KEY) === "on";
  sound.addEventListener("change", () => localStorage.setItem(SOUND_KEY, sound.checked ? "on" : "off"));
  const all = el("button", { type: "button", id: "alarm-ack-all" }, "Acknowledge all");
  all.addEventListener("click", () => act(all, async () => {
    for (const a of [...open]) {
      const reply = await call("POST", `/runtime/alarms/${encodeURIComponent(a.id)}/ack`);
      take({ alarms: reply?.alarms ?? [], alarm_history: reply?.alarm_history ?? [] });
    }
  }));
  listNode = el("div", { class: "card alarms open", id: "alarms", hidden: true },
    el("div", { class: "row" }, el("h3", {}, "Alarms"), all, el("label", { class: "hint" }, sound, "sound")),
    el("ul", { id: "alarm-list" }));
  render();
  return listNode;
}

// The folded history of acknowledged alarms, for the foot of the Run screen.
export function historyCard() {
  historyNode = el("details", { class: "alarm-history", id: "alarm-history", hidden: true },
    el("summary", {}, "Acknowledged alarms"), el("ul", { id: "alarm-history-list" }));
  render();
  return historyNode;
}

export function init() {
  document.getElementById("alarm-flag").addEventListener("click", () => { location.hash = "run"; });
  window.addEventListener("ostra:status", (ev) => take(ev.detail));
  window.addEventListener("ostra:signed-out", () => {
    open = [];
    history = [];
    heard = null;  // those back after signing in are no news
    render();
  });
}
