// The dashboard's frame: the screen tabs, the status badge, and the one run-state channel every
// screen listens to. Once a second (every 5 s while the tab is hidden, at once when it is shown
// again) the page reads the small run status (GET /runtime/status)
// and hands it to the screens as an "ostra:status" event, so every open window shows a run
// started or stopped anywhere within about a second. A poll, not a held stream: it costs the
// server one short request per window and second, and survives a server restart unchanged.
// No answer -> the offline banner, run controls off and the run state unknown; any answer (a
// refused token too) ends that; an answer from a server that started anew -> the restart message.
// The windows of this browser tell each other when the server answers again or has restarted,
// and a window that thought otherwise asks at once: every window shows the same server within
// one poll, whatever its own back-off or hidden-tab period.
// Signed out, the page shows no figure of the server at all: an answer that was on its way is
// dropped, and the screens clear what they showed (their "ostra:signed-out" handlers).
import { Unreachable, act, call, clearOutage, el, fill, isSignedOut, signIn, signOut, clearMessage } from "./api.js";
import * as alarms from "./alarms.js";
import * as run from "./run.js";
import * as products from "./products.js";
import * as io from "./io.js";

const SCREENS = { run, products, io };
const BADGE_PERIOD_MS = 30000;
const STATUS_PERIOD_MS = 1000;
const HIDDEN_PERIOD_MS = 5000;  // a tab nobody looks at catches up at once when shown again
const OFFLINE_PERIOD_MS = [1000, 1000, 2000, 3000, 5000];  // fewer failed loads while it is down
let current = null;
let serverStart = null;   // server_started_at of the server last answering
let lastRun = null;       // {product, parts} of the run last seen active
let offlineTries = 0;
let statusTimer = null;
const others = "BroadcastChannel" in window ? new BroadcastChannel("ostra.server") : null;

function show(name) {
  if (!SCREENS[name]) name = "run";
  if (current === name) return;
  if (current) {
    SCREENS[current].hide?.();
    document.getElementById("screen-" + current).hidden = true;
  }
  current = name;
  for (const tab of document.querySelectorAll("nav .tab"))
    tab.classList.toggle("active", tab.dataset.screen === name);
  const root = document.getElementById("screen-" + name);
  root.hidden = false;
  SCREENS[name].show(root);
}

function part(label, value, cls) {
  return el("span", { class: "part " + (cls || "") }, el("b", {}, label + " "), String(value));
}

let system = null;
// `running`: true, false, or null when the server cannot be asked (then nobody here knows).
function drawBadge(running) {
  const badge = document.getElementById("badge");
  if (!system) return;
  const run = running === null ? "unknown" : running ? "active" : "idle";
  const sinks = (system.sinks || []).map((t) => t ?? "?").join(", ") || "none";
  fill(badge,
    part("device", system.onnx?.device ?? "unknown"),
    part("camera", system.camera?.driver ?? "none"),
    part("sinks", sinks),
    part("weights", `${system.models?.ready ?? 0}/${system.models?.total ?? 0}`),
    el("span", { class: "part " + (running ? "on" : ""), id: "badge-run",
                 title: running === null ? "the server cannot be read now (unreachable, or waiting for the token): whether a run is active is not known" : null },
      el("b", {}, "run "), run));
}

async function refreshBadge() {
  const badge = document.getElementById("badge");
  try {
    system = await call("GET", "/system");
    drawBadge(!!system.running);
    badge.classList.remove("stale");
  } catch (e) {
    if (!(e instanceof Unreachable)) {
      badge.textContent = "status unavailable: " + e.message;
      badge.classList.add("stale");
    }
  }
}

const hhmm = (epoch) => new Date(epoch * 1000).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });

function restarted(s) {
  const text = document.getElementById("restart-text");
  const start = document.getElementById("restart-start");
  let words = `The server restarted at ${hhmm(s.server_started_at)}`;
  // What this page last saw: parts inspected after its last status read are not in it.
  if (lastRun && lastRun.parts > 0)
    words += `; the run of ${lastRun.product} ended after at least ${lastRun.parts} part${lastRun.parts === 1 ? "" : "s"}`;
  else if (lastRun) words += `; the run of ${lastRun.product} ended`;
  text.textContent = words + ".";
  start.hidden = !lastRun || s.running;
  start.dataset.product = lastRun ? lastRun.product : "";
  document.getElementById("restart-bar").hidden = false;
  lastRun = null;
  refreshBadge();
}

// The banner says when the page asks next: it backs off while the server stays away.
function setOffline(down, nextMs) {
  const bar = document.getElementById("offline-bar");
  if (down) {
    const s = Math.round(nextMs / 1000);
    bar.textContent = "The server cannot be reached - run controls are off until it answers again " +
      `(asking again ${s <= 1 ? "every second" : `in ${s} s`}).`;
  }
  bar.hidden = !down;
  document.body.classList.toggle("offline", down);
  if (down) drawBadge(null);
}

// Any answer ends an outage, also a 401 while the status read waits for the token: the token
// prompt then stands alone, without the banner. Until signed in, the run state is not known.
window.addEventListener("ostra:answered", (ev) => {
  if (ev.detail?.status === 401) drawBadge(null);
  if (!document.body.classList.contains("offline")) return;
  clearOutage();
  setOffline(false);
  offlineTries = 0;
});

let inFlight = false;
let again = false;

async function pollStatus() {
  if (inFlight) {
    again = true;
    return;
  }
  inFlight = true;
  clearTimeout(statusTimer);
  let wait = document.visibilityState === "hidden" ? HIDDEN_PERIOD_MS : STATUS_PERIOD_MS;
  try {
    const s = await call("GET", "/runtime/status");
    if (isSignedOut()) throw new Error("signed out while the answer came");  // shown to no one
    const wasOffline = document.body.classList.contains("offline");
    clearOutage();  // the server answers: notes of an outage no longer hold
    setOffline(false);
    offlineTries = 0;
    const anew = serverStart !== null && s.server_started_at !== serverStart;
    if (anew) restarted(s);
    serverStart = s.server_started_at;
    if (others && (anew || wasOffline)) others.postMessage({ server_started_at: serverStart });
    if (s.running) lastRun = { product: s.product_id, parts: s.inspected ?? 0 };
    else lastRun = null;
    if (!document.getElementById("restart-start").hidden && s.running)
      document.getElementById("restart-bar").hidden = true;  // started again, here or elsewhere
    drawBadge(!!s.running);
    window.dispatchEvent(new CustomEvent("ostra:status", { detail: s }));
  } catch (e) {
    if (e instanceof Unreachable) {
      wait = OFFLINE_PERIOD_MS[Math.min(offlineTries++, OFFLINE_PERIOD_MS.length - 1)];
      setOffline(true, wait);
      window.dispatchEvent(new CustomEvent("ostra:status", { detail: { offline: true } }));
    }
  }
  inFlight = false;
  if (again) {
    again = false;
    pollStatus();
    return;
  }
  statusTimer = setTimeout(pollStatus, wait);
}

for (const tab of document.querySelectorAll("nav .tab"))
  tab.addEventListener("click", () => { location.hash = tab.dataset.screen; });
window.addEventListener("hashchange", () => show(location.hash.slice(1)));
document.getElementById("signin-button").addEventListener("click", signIn);
document.getElementById("signout-button").addEventListener("click", signOut);
document.getElementById("message-close").addEventListener("click", clearMessage);
document.getElementById("restart-close").addEventListener("click", () => {
  document.getElementById("restart-bar").hidden = true;
});
document.getElementById("restart-start").addEventListener("click", async (ev) => {
  const button = ev.currentTarget;
  await act(button, async () => {
    const reply = await call("POST", "/runtime/start", { json: { product_id: button.dataset.product } });
    document.getElementById("restart-bar").hidden = true;
    window.dispatchEvent(new CustomEvent("ostra:started", { detail: reply }));
  });
  pollStatus();
});
// Another window heard the server (back, or started anew): this one asks now unless it agrees.
if (others) others.onmessage = (ev) => {
  const started = ev.data?.server_started_at;
  if (document.body.classList.contains("offline") || (started !== undefined && started !== serverStart)) pollStatus();
};
alarms.init();
show(location.hash.slice(1));
refreshBadge();
pollStatus();
// A screen that started or stopped something, or a refused action: the state follows at once.
window.addEventListener("ostra:status-changed", () => { pollStatus(); refreshBadge(); });
window.addEventListener("ostra:refused", () => pollStatus());
window.addEventListener("ostra:signed-in", () => { refreshBadge(); });
window.addEventListener("ostra:signed-out", () => {
  drawBadge(null);
  document.getElementById("badge").classList.add("stale");
});
// Closing or reloading the tab with unsaved edits asks first (the browser's own question).
window.addEventListener("beforeunload", (ev) => {
  if (products.unsaved() || io.unsaved()) {
    ev.preventDefault();
    ev.returnValue = "";
  }
});
document.addEventListener("visibilitychange", () => { if (document.visibilityState === "visible") pollStatus(); });
setInterval(() => { if (document.visibilityState === "visible") refreshBadge(); }, BADGE_PERIOD_MS);
