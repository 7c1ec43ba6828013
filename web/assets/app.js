// The dashboard's frame: the screen tabs, the status badge and the run state the screens share.
import { call, el } from "./api.js";
import * as run from "./run.js";
import * as products from "./products.js";
import * as io from "./io.js";

const SCREENS = { run, products, io };
const BADGE_PERIOD_MS = 30000;
let current = null;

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

async function refreshBadge() {
  const badge = document.getElementById("badge");
  try {
    const s = await call("GET", "/system");
    const sinks = (s.sinks || []).map((t) => t ?? "?").join(", ") || "none";
    badge.replaceChildren(
      part("device", s.onnx?.device ?? "unknown"),
      part("camera", s.camera?.driver ?? "none"),
      part("sinks", sinks),
      part("weights", `${s.models?.ready ?? 0}/${s.models?.total ?? 0}`),
      part("run", s.running ? "active" : "idle", s.running ? "on" : ""));
    badge.classList.remove("stale");
    window.dispatchEvent(new CustomEvent("ostra:running", { detail: !!s.running }));
  } catch (e) {
    badge.textContent = "status unavailable: " + e.message;
    badge.classList.add("stale");
  }
}

for (const tab of document.querySelectorAll("nav .tab"))
  tab.addEventListener("click", () => { location.hash = tab.dataset.screen; });
window.addEventListener("hashchange", () => show(location.hash.slice(1)));
show(location.hash.slice(1));
refreshBadge();
// A screen that started or stopped something: the badge follows at once.
window.addEventListener("ostra:status-changed", refreshBadge);
setInterval(() => { if (document.visibilityState === "visible") refreshBadge(); }, BADGE_PERIOD_MS);
