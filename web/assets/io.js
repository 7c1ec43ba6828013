// The I/O screen: (1) the camera (driver and settings; list cameras, capture a frame, diagnose),
// (2) the trigger, (3) the output to the record and the PLC; each section is saved on its own
// and the server keeps what this page does not show. Saving one section leaves what is typed in
// the others as it is. The server checks the values on Save and names a refused one; its
// message appears next to the button. Toggle coil (test) pulses the trigger coil; Test
// connection probes the PLC output. Ports, registers and counts take whole decimal numbers
// only, checked on the page before anything is sent. Edits not saved yet stay when the screen
// is left and shown again.
import { CallError, act, call, clean, clearFields, el, fill, markField, objectUrl, showMessage } from "./api.js";
import { numberField, readNumber } from "./numbers.js";

const DRIVERS = ["file", "drop_folder", "opencv", "harvester"];
const SOURCES = ["software", "coil_trigger", "hardware"];
const REGISTERS = [["verdict_register", "Verdict", 100], ["score_register", "Score", 101],
                   ["seq_register", "Sequence", 102], ["product_register", "Product", 103]];
let root = null;
let io = {};          // the io section as last loaded
let shotUrl = null;
let drivers = {};     // camera driver -> the settings it takes, as the server publishes them
const dirty = { camera: false, trigger: false, output: false };  // sections with unsaved edits
const ui = {};

export function unsaved() { return dirty.camera || dirty.trigger || dirty.output; }

// Marks `section` (its card) as edited from the first keystroke or change in it.
function watch(card, name) {
  card.addEventListener("input", () => { dirty[name] = true; });
  card.addEventListener("change", () => { dirty[name] = true; });
  return card;
}

const obj = (v) => (v && typeof v === "object" && !Array.isArray(v) ? v : {});
const input = (id, value, attrs = {}) => el("input", { type: "text", id, value: value ?? "", size: 12, ...attrs });
const field = (label, node) => el("label", {}, label, node);

// A settings value as typed: a decimal number, true / false, or text. "0x1F6" or "1e3 " stay
// text for the server to judge, never quietly another number.
function typed(text) {
  const t = text.trim();
  if (t === "true" || t === "false") return t === "true";
  if (/^-?\d+(\.\d+)?$/.test(t)) {
    const r = readNumber(t);
    if ("value" in r && Number.isSafeInteger(Math.trunc(r.value))) return r.value;
  }
  return text;
}

// The whole number a field holds under `rules` ({min, max, empty}), or throws FieldError
// naming the field; empty is taken only where `rules.empty` says what it means.
function whole(node, rules) {
  return numberField(node, { whole: true, ...rules });
}
const PORT = { min: 1, max: 65535 };
const REGISTER = { min: 0, max: 65535 };

// The server merges a saved section key by key into the site's: a setting that was there and
// is no longer in the form is sent as null, which removes it.
function withRemovals(old, now) {
  const out = { ...now };
  for (const k of Object.keys(obj(old))) if (!(k in out)) out[k] = null;
  return out;
}

function paramRow(key = "", value = "") {
  const k = el("input", { type: "text", class: "param-key", value: key, size: 14, placeholder: "name" });
  const v = el("input", { type: "text", class: "param-value", value: typeof value === "string" ? value : JSON.stringify(value), size: 36, placeholder: "value" });
  k.setAttribute("aria-label", "setting name");
  v.setAttribute("aria-label", "setting value");
  const del = el("button", { type: "button", title: "Remove this setting", "aria-label": "Remove this setting" }, "×");
  const row = el("div", { class: "row param" }, k, v, del);
  del.addEventListener("click", () => {
    dirty.camera = true;
    row.remove();
  });
  return row;
}

// The camera as the form holds it. A number the driver publishes a range for is read by the
// same rules as every number field and refused beside its row; the rest the server judges.
function cameraFromForm() {
  clearFields(ui.params);
  const params = {};
  const schema = Array.isArray(drivers[ui.driver.value]) ? drivers[ui.driver.value] : [];
  for (const row of ui.params.querySelectorAll(".param")) {
    const k = row.querySelector(".param-key").value.trim();
    if (!k) continue;
    const value = row.querySelector(".param-value");
    const spec = schema.find((x) => x.name === k);
    if (spec && (spec.type === "number" || spec.type === "integer"))
      params[k] = numberField(value, { whole: spec.type === "integer", min: spec.min ?? undefined, max: spec.max ?? undefined },
                              `camera.params.${k}`);
    else params[k] = typed(value.value);
  }
  return { driver: ui.driver.value, params };
}

// The settings the chosen driver takes, with their defaults and meaning.
function showDriverSettings() {
  const schema = drivers[ui.driver.value];
  if (!Array.isArray(schema) || !schema.length) {
    fill(ui.driverSettings);
    ui.driverSettings.hidden = true;
    return;
  }
  const def = (s) => (s.default === null || s.default === undefined ? "" : ` (default ${Array.isArray(s.default) ? s.default.join(", ") : s.default})`);
  fill(ui.driverSettings, el("summary", {}, `Settings the ${ui.driver.value} camera takes`),
    el("table", { class: "kv" }, ...schema.map((s) => el("tr", {}, el("th", {}, s.name), el("td", {}, clean(s.help ?? "") + def(s))))));
  ui.driverSettings.hidden = false;
}

async function loadDrivers() {
  try {
    const r = await call("GET", "/io/drivers");
    drivers = obj(r?.settings);
  } catch (e) {
    if (!(e instanceof CallError && e.status === 404)) throw e;  // a server that publishes none
    drivers = {};
  }
  showDriverSettings();
}

function buildCamera() {
  ui.driver = el("select", { id: "camera-driver" }, ...DRIVERS.map((d) => el("option", { value: d }, d)));
  ui.params = el("div", { id: "camera-params" });
  ui.driverSettings = el("details", { id: "camera-driver-settings", class: "hint", hidden: true });
  ui.driver.addEventListener("change", showDriverSettings);
  const add = el("button", { type: "button", id: "camera-param-add" }, "Add setting");
  add.addEventListener("click", () => {
    dirty.camera = true;
    ui.params.append(paramRow());
  });
  const save = el("button", { type: "button", id: "camera-save", class: "primary" }, "Save");
  save.addEventListener("click", () => act(save, async () => {
    const camera = cameraFromForm();
    camera.params = withRemovals(io.camera?.params, camera.params);
    await saveSection({ camera }, "camera", fillCamera);
  }, "camera saved; it applies from the next run start"));
  const list = el("button", { type: "button", id: "camera-list" }, "List cameras");
  const capture = el("button", { type: "button", id: "camera-capture" }, "Capture one frame");
  const diagnose = el("button", { type: "button", id: "camera-diagnose" }, "Diagnose");
  ui.cameraOut = el("div", { id: "camera-output", class: "shot" });
  list.addEventListener("click", () => act(list, async () => {
    const r = await call("GET", "/io/cameras");
    const devices = r?.devices?.devices ?? [];
    const rows = devices.map((d) => {
      const use = el("button", { type: "button" }, "Use");
      use.addEventListener("click", () => {
        dirty.camera = true;
        ui.driver.value = "harvester";
        ui.params.replaceChildren(paramRow("serial", d.serial_number ?? ""));
      });
      return el("tr", {}, ...[d.vendor, d.model, d.serial_number, d.tl_type].map((v) => el("td", {}, v ?? "")), el("td", {}, use));
    });
    const note = r?.devices?.available === false && r.devices.reason ? el("p", { class: "hint" }, r.devices.reason) : null;
    ui.cameraOut.replaceChildren(
      devices.length
        ? el("table", {}, el("tr", {}, ...["Vendor", "Model", "Serial", "Type", ""].map((h) => el("th", {}, h))), ...rows)
        : el("p", {}, "No GenICam camera found."),
      note, el("details", {}, el("summary", {}, "Producers"), el("pre", {}, JSON.stringify(r?.summary ?? {}, null, 2))));
  }));
  capture.addEventListener("click", () => act(capture, async () => {
    const camera = cameraFromForm();
    const url = await objectUrl("POST", "/io/capture", { json: camera });
    if (shotUrl) URL.revokeObjectURL(shotUrl);
    shotUrl = url;
    ui.cameraOut.replaceChildren(el("figure", {}, el("img", { src: url, alt: "captured frame", id: "camera-shot" }),
      el("figcaption", { class: "hint", id: "camera-shot-caption" }, `captured at ${new Date().toLocaleTimeString()}`)));
  }));
  diagnose.addEventListener("click", () => act(diagnose, async () => {
    ui.cameraOut.replaceChildren(el("span", { class: "hint" }, "diagnosing…"));
    try {
      ui.cameraOut.replaceChildren(diagnosis(await call("POST", "/io/diagnose", { json: cameraFromForm() })));
    } catch (e) {
      ui.cameraOut.replaceChildren();
      throw e;
    }
  }));
  return watch(el("div", { class: "card", id: "io-camera" }, el("h3", {}, "(1) Camera"),
    el("div", { class: "row" }, field("Driver", ui.driver)),
    el("div", { class: "hint" }, "Settings (file and drop_folder: path; harvester: serial, cti_path, …)"),
    ui.driverSettings, ui.params, el("div", { class: "row" }, add, save, list, capture, diagnose), ui.cameraOut), "camera");
}

// The diagnosis in words: each step with whether it passed, what it found and what to do.
function diagnosis(r) {
  const steps = Array.isArray(r?.steps) ? r.steps : [];
  const rows = steps.map((st) => el("tr", { class: st.ok ? "" : "failed" },
    el("th", {}, st.step ?? "?"), el("td", { class: st.ok ? "" : "error" }, st.ok ? "passed" : "failed"),
    el("td", {}, clean(st.detail ?? ""), st.hint ? el("div", { class: "hint" }, clean(st.hint)) : null)));
  const head = r?.ok ? `The ${r.driver ?? ""} camera works: every step passed.`
    : `The ${r?.driver ?? ""} camera is stopped at "${r?.blocked_at ?? "?"}".`;
  // The overall hint is the stopping step's own: said once, in its row when a row shows it.
  const shown = steps.some((st) => st.hint && clean(st.hint) === clean(r?.hint ?? ""));
  return el("div", { id: "camera-diagnosis" }, el("p", {}, head),
    rows.length ? el("table", { class: "kv" }, ...rows) : null,
    r?.hint && !shown ? el("p", { class: "hint" }, clean(r.hint)) : null);
}

function buildTrigger() {
  ui.source = el("select", { id: "trigger-source" }, ...SOURCES.map((s) => el("option", { value: s }, s)));
  ui.tHost = input("trigger-host", "127.0.0.1", { "data-label": "PLC IP" });
  ui.tPort = input("trigger-port", "5020", { size: 6, "data-label": "port" });
  ui.tCoil = input("trigger-coil", "0", { size: 6, "data-label": "coil" });
  ui.tEdge = el("select", { id: "trigger-edge" }, el("option", { value: "rising" }, "rising"), el("option", { value: "falling" }, "falling"));
  ui.tPoll = input("trigger-poll", "20", { size: 6, "data-label": "poll (ms)" });
  ui.tLine = input("trigger-line", "", { placeholder: "Line0" });
  ui.tActivation = el("select", { id: "trigger-activation" }, el("option", { value: "" }, "camera default"),
    el("option", { value: "RisingEdge" }, "RisingEdge"), el("option", { value: "FallingEdge" }, "FallingEdge"));
  ui.coilFields = el("div", {}, el("div", { class: "row" }, field("PLC IP", ui.tHost), field("Port", ui.tPort),
    field("Coil", ui.tCoil), field("Edge", ui.tEdge), field("Poll (ms)", ui.tPoll)));
  ui.hwFields = el("div", { class: "row" }, field("Line", ui.tLine), field("Activation", ui.tActivation));
  ui.source.addEventListener("change", showTriggerFields);
  const save = el("button", { type: "button", id: "trigger-save", class: "primary" }, "Save");
  save.addEventListener("click", () => act(save, async () => {
    const trigger = triggerFromForm();
    trigger.params = withRemovals(io.trigger?.params, trigger.params);
    await saveSection({ trigger }, "trigger", fillTrigger);
  }, "trigger saved; it applies from the next run start"));
  ui.hold = input("toggle-hold", "200", { size: 6, "data-label": "hold (ms)" });
  const toggle = el("button", { type: "button", id: "toggle-coil" }, "Toggle coil (test)");
  ui.toggleOut = el("span", { id: "toggle-result", class: "hint" });
  toggle.addEventListener("click", () => act(toggle, async () => {
    const p = obj(io.trigger?.params);
    clearFields(ui.coilFields);
    const r = await call("POST", "/io/coil-toggle", { json: {
      host: ui.tHost.value.trim(), port: whole(ui.tPort, PORT), unit: p.unit_id ?? 1,
      coil: whole(ui.tCoil, REGISTER), hold_ms: whole(ui.hold, { min: 1 }) } });
    ui.toggleOut.textContent = r?.message ?? r?.status ?? "pulsed";
  }));
  // The pulse a PLC gives the coil, to see a coil trigger fire without the machine.
  ui.coilFields.append(el("div", { class: "row" }, toggle, field("hold (ms)", ui.hold), ui.toggleOut));
  return watch(el("div", { class: "card", id: "io-trigger" }, el("h3", {}, "(2) Trigger"),
    el("div", { class: "row" }, field("Source", ui.source)), ui.coilFields, ui.hwFields,
    el("div", { class: "row" }, save)), "trigger");
}

function showTriggerFields() {
  ui.coilFields.hidden = ui.source.value !== "coil_trigger";
  ui.hwFields.hidden = ui.source.value !== "hardware";
}

function triggerFromForm() {
  const source = ui.source.value;
  // Settings of the saved trigger that this form does not show stay as they are.
  const params = io.trigger?.source === source ? { ...obj(io.trigger?.params) } : {};
  if (source === "coil_trigger") {
    Object.assign(params, { host: ui.tHost.value.trim(), port: whole(ui.tPort, PORT), coil: whole(ui.tCoil, REGISTER),
                            edge: ui.tEdge.value, poll_ms: whole(ui.tPoll, { min: 1 }) });
  } else if (source === "hardware") {
    delete params.line;
    delete params.activation;
    if (ui.tLine.value.trim()) params.line = ui.tLine.value.trim();
    if (ui.tActivation.value) params.activation = ui.tActivation.value;
  }
  return { source, params };
}

function buildOutput() {
  ui.record = el("input", { type: "checkbox", id: "output-record" });
  ui.modbus = el("input", { type: "checkbox", id: "output-modbus" });
  ui.oHost = input("output-host", "127.0.0.1", { "data-label": "PLC IP" });
  ui.oPort = input("output-port", "5030", { size: 6, "data-label": "port" });
  ui.regs = REGISTERS.map(([key, label, def]) => [key, input("output-" + key.replace("_register", ""), String(def), { size: 6, "data-label": label + " register" })]);
  ui.heartbeat = input("output-heartbeat", "", { size: 6, placeholder: "off", "data-label": "heartbeat register",
                                                 title: "empty: no heartbeat" });
  const save = el("button", { type: "button", id: "output-save", class: "primary" }, "Save");
  save.addEventListener("click", () => act(save, async () => {
    await saveSection({ sinks: sinksFromForm() }, "output", fillOutput);
  }, "output saved; it applies from the next run start"));
  const test = el("button", { type: "button", id: "output-test" }, "Test connection");
  ui.testOut = el("span", { id: "output-test-result", class: "hint" });
  test.addEventListener("click", () => act(test, async () => {
    clearFields(root.querySelector("#io-output"));
    const r = await call("POST", "/io/sink-test", { json: { type: "plc_tcp", params: plcFromForm() } });
    ui.testOut.textContent = (r?.ok ? "connected" : "not connected") + (r?.message ? ": " + r.message : "");
    ui.testOut.classList.toggle("error", !r?.ok);
  }));
  return watch(el("div", { class: "card", id: "io-output" }, el("h3", {}, "(3) Output"),
    el("div", { class: "row" }, el("label", {}, ui.record, "Record results (the history)")),
    el("div", { class: "row" }, el("label", {}, ui.modbus, "Modbus TCP to the PLC")),
    el("div", { class: "row" }, field("PLC IP", ui.oHost), field("Port", ui.oPort)),
    el("div", { class: "row" }, ...ui.regs.map(([key, node]) => field(node.dataset.label.replace(" register", ""), node)),
      field("Heartbeat", ui.heartbeat)),
    el("div", { class: "row" }, save, test, ui.testOut)), "output");
}

function plcFromForm() {
  const old = (io.sinks || []).find((s) => s && s.type === "plc_tcp");
  const params = { ...obj(old?.params) };
  params.host = ui.oHost.value.trim();
  params.port = whole(ui.oPort, PORT);
  for (const [key, node] of ui.regs) params[key] = whole(node, REGISTER);
  params.heartbeat_register = whole(ui.heartbeat, { ...REGISTER, empty: null });  // empty: off, as the field says
  if (params.heartbeat_register === null) delete params.heartbeat_register;
  return params;
}

function sinksFromForm() {
  // Sinks this page does not show are kept, in their place.
  const out = [];
  let record = false;
  let plc = false;
  for (const s of io.sinks || []) {
    if (s && s.type === "record") { if (ui.record.checked && !record) out.push(s); record = true; }
    else if (s && s.type === "plc_tcp") { if (ui.modbus.checked && !plc) out.push({ ...s, params: plcFromForm() }); plc = true; }
    else out.push(s);
  }
  if (ui.record.checked && !record) out.unshift({ type: "record" });
  if (ui.modbus.checked && !plc) out.push({ type: "plc_tcp", params: plcFromForm() });
  return out;
}

// Saves one section and shows it as saved; the other sections keep what is typed in them.
async function saveSection(section, name, refill) {
  clearFields(root);
  let reply;
  try {
    reply = await call("PUT", "/io", { json: section });
  } catch (e) {
    markInvalid(e.key, e.message);
    throw e;
  }
  window.dispatchEvent(new Event("ostra:status-changed"));  // the badge shows camera and sinks
  io = obj(reply?.io);
  dirty[name] = false;
  refill();
}

// The field of a setting the server refused ("sinks[1].params.port"), marked with its message.
function markInvalid(key, message) {
  if (!key) return;
  const name = key.split(".").pop();
  const ids = {
    "camera.params.path": null, "trigger.params.host": "trigger-host", "trigger.params.port": "trigger-port",
    "trigger.params.coil": "trigger-coil", "trigger.params.poll_ms": "trigger-poll",
  };
  let node = null;
  if (key.startsWith("camera.params."))
    node = [...ui.params.querySelectorAll(".param")].find((r) => r.querySelector(".param-key").value.trim() === name)
      ?.querySelector(".param-value");
  else if (ids[key]) node = document.getElementById(ids[key]);
  else if (key.startsWith("sinks")) {
    const map = { host: "output-host", port: "output-port", heartbeat_register: "output-heartbeat" };
    node = document.getElementById(map[name] ?? "output-" + name.replace("_register", ""));
  }
  if (node) markField(node, message);
}

function fillCamera() {
  const cam = obj(io.camera);
  ui.driver.value = DRIVERS.includes(cam.driver) ? cam.driver : "file";
  showDriverSettings();
  ui.params.replaceChildren(...Object.entries(obj(cam.params)).map(([k, v]) => paramRow(k, v)));
  if (!ui.params.children.length) ui.params.append(paramRow("path", ""));
}

function fillTrigger() {
  const trig = obj(io.trigger);
  const tp = obj(trig.params);
  ui.source.value = SOURCES.includes(trig.source) ? trig.source : "software";
  if (trig.source === "coil_trigger") {
    ui.tHost.value = tp.host ?? "127.0.0.1";
    ui.tPort.value = tp.port ?? 502;
    ui.tCoil.value = tp.coil ?? tp.bit ?? 0;
    ui.tEdge.value = tp.edge === "falling" ? "falling" : "rising";
    ui.tPoll.value = tp.poll_ms ?? 20;
  }
  if (trig.source === "hardware") {
    ui.tLine.value = tp.line ?? "";
    ui.tActivation.value = tp.activation ?? "";
  }
  showTriggerFields();
}

function fillOutput() {
  // No sinks section at all means the history alone.
  const sinks = Array.isArray(io.sinks) ? io.sinks : [{ type: "record" }];
  ui.record.checked = sinks.some((s) => s && s.type === "record");
  const plc = sinks.find((s) => s && s.type === "plc_tcp");
  ui.modbus.checked = !!plc;
  if (plc) {
    const p = obj(plc.params);
    ui.oHost.value = p.host ?? "127.0.0.1";
    ui.oPort.value = p.port ?? 502;
    for (const [key, node] of ui.regs) node.value = key in p ? (p[key] ?? "") : node.value;
    ui.heartbeat.value = p.heartbeat_register ?? "";
  }
}

// The saved settings; a section with unsaved edits keeps them.
async function load() {
  io = obj(await call("GET", "/io"));
  if (!dirty.camera) fillCamera();
  if (!dirty.trigger) fillTrigger();
  if (!dirty.output) fillOutput();
}

export async function show(node) {
  if (!root) {
    root = node;
    root.append(buildCamera(), buildTrigger(), buildOutput());
  }
  try {
    await Promise.all([load(), loadDrivers()]);
  } catch (e) {
    showMessage(e);
  }
}
