// The Products screen: the product list, a new product from the registered modules, its
// definition as a form per module (the settings each module publishes through /modules; the
// JSON stays reachable as "Advanced"), teaching images (upload with progress, thumbnails,
// delete), Teach and Calibrate with their answers, the history with Clear, export / import of
// bundles, and Delete product. Every message appears next to the button that caused it; a
// refused setting is marked beside its field. Unsaved settings stay when the screen is left and
// come back with it; picking another product asks first.
import { CallError, Unreachable, act, call, clean, clearFields, el, enc, fill, markField, note, objectUrl, showMessage, upload } from "./api.js";
import { FieldError, numberField, readNumber } from "./numbers.js";

const KINDS = [["good", "Good samples"], ["ng", "Defect samples"]];
let root = null;
let selected = null;
let thumbUrls = [];
let schemas = {};  // module -> its settings schema (null: publishes none)
let dirty = false; // the shown product's settings hold edits not saved yet
const ui = {};

// Whether the operator may leave the shown product's unsaved settings (asks when there are).
function mayLeave() {
  if (!dirty || !selected) return true;
  if (!confirm(`The settings of ${selected} are not saved. Leave them unsaved?`)) return false;
  dirty = false;
  return true;
}

export function unsaved() { return dirty; }

function list(reply, key) {
  if (Array.isArray(reply)) return reply;
  return reply && Array.isArray(reply[key]) ? reply[key] : [];
}

function build() {
  ui.list = el("ul", { class: "list", id: "product-list" });
  ui.newId = el("input", { type: "text", id: "new-product-id", placeholder: "bottle", size: 14 });
  ui.modules = el("div", { id: "new-product-modules", class: "row" });
  ui.create = el("button", { type: "button", id: "new-product-create", class: "primary" }, "Create");
  ui.detail = el("div", { id: "product-detail", class: "wide" });
  ui.importFile = el("input", { type: "file", id: "import-file", accept: ".zip,application/zip" });
  ui.importId = el("input", { type: "text", id: "import-id", placeholder: "as in the bundle", size: 14 });
  ui.importForce = el("input", { type: "checkbox", id: "import-force" });
  ui.importGo = el("button", { type: "button", id: "import-go" }, "Import");
  ui.importOut = el("div", { id: "import-result" });
  root.append(el("div", { class: "columns" },
    el("div", { class: "side" },
      el("div", { class: "card" }, el("h3", {}, "Products"), ui.list),
      el("div", { class: "card" }, el("h3", {}, "New product"),
        el("div", { class: "row" }, el("label", {}, "Id", ui.newId)),
        el("div", { class: "hint" }, "Modules"), ui.modules, ui.create),
      el("div", { class: "card" }, el("h3", {}, "Import a bundle"), el("label", {}, "Bundle file ", ui.importFile),
        el("div", { class: "row" }, el("label", {}, "Store as", ui.importId)),
        el("div", { class: "row" }, el("label", {}, ui.importForce, "Replace an existing product")),
        ui.importGo, ui.importOut)),
    ui.detail));
  ui.create.addEventListener("click", () => act(ui.create, async () => {
    const id = ui.newId.value.trim();
    const modules = [...ui.modules.querySelectorAll("input:checked")].map((c) => c.value);
    if (!id) throw new Error("enter an id for the product");
    if (!modules.length) throw new Error("choose at least one module");
    if (!mayLeave()) return;
    await call("POST", "/products", { json: { id, modules } });
    ui.newId.value = "";
    for (const c of ui.modules.querySelectorAll("input")) c.checked = false;
    await loadList();
    await select(id);
  }));
  ui.newId.addEventListener("keydown", (ev) => { if (ev.key === "Enter") ui.create.click(); });
  ui.importId.addEventListener("keydown", (ev) => { if (ev.key === "Enter") ui.importGo.click(); });
  ui.importGo.addEventListener("click", () => act(ui.importGo, async () => {
    ui.importOut.replaceChildren();  // a refusal must not stand beside an earlier answer
    const file = ui.importFile.files[0];
    if (!file) throw new Error("choose a bundle file first");
    const q = new URLSearchParams();
    if (ui.importId.value.trim()) q.set("id", ui.importId.value.trim());
    if (ui.importForce.checked) q.set("force", "1");
    const reply = await call("POST", "/products/import" + (q.size ? "?" + q : ""), { body: file });
    ui.importOut.replaceChildren(el("p", { id: "import-answer" }, `imported as ${reply?.product_id ?? "?"}`));
    await loadList();
    const id = reply?.product_id ?? reply?.id;
    if (id && mayLeave()) await select(id);
  }));
  // A product deleted in another window goes from the list when this one comes back, or when
  // an action finds it gone.
  window.addEventListener("focus", () => { if (root && !root.hidden) loadList().catch(() => {}); });
  window.addEventListener("ostra:refused", (ev) => {
    if (ev.detail instanceof CallError && ev.detail.status === 404 && root && !root.hidden) loadList().catch(() => {});
  });
}

// The modules a new product may use; one whose weights files are absent says so beside its box
// and may still be chosen (the files can be provided before teaching).
async function loadModules() {
  const reply = await call("GET", "/modules");
  schemas = reply?.settings && typeof reply.settings === "object" ? reply.settings : {};
  const weights = reply?.weights && typeof reply.weights === "object" ? reply.weights : {};
  const names = list(reply, "modules");
  ui.modules.replaceChildren(...names.map((m) => {
    const box = el("input", { type: "checkbox", value: m, name: "module-" + m });
    const w = weights[m];
    if (w?.state !== "missing") return el("label", {}, box, m);
    const mark = el("span", { class: "weights-missing", id: "weights-" + m },
      `weights missing — teaching and runs of ${m} fail until an operator runs: ${clean(w.fix ?? "")}`);
    box.setAttribute("aria-describedby", mark.id);
    return el("label", { class: "module-choice" }, box, m, mark);
  }));
}

async function loadList() {
  const ids = list(await call("GET", "/products"), "products");
  ui.list.replaceChildren(...ids.map((id) => {
    const b = el("button", { type: "button", class: id === selected ? "active" : "", "data-id": id }, id);
    b.addEventListener("click", () => {
      if (id !== selected && !mayLeave()) return;
      select(id).catch(async (e) => {
        if (e instanceof CallError && e.status === 404) await loadList();  // deleted elsewhere
        showMessage(e);
      });
    });
    return el("li", {}, b);
  }));
  if (selected && !ids.includes(selected)) {
    selected = null;
    dirty = false;
    ui.detail.replaceChildren(el("p", { id: "product-gone", class: "hint" }, "that product was deleted in another window"));
  }
}

function section(title, ...children) {
  return el("div", { class: "card" }, el("h3", {}, title), ...children);
}

async function select(id) {
  selected = id;
  dirty = false;
  for (const b of ui.list.querySelectorAll("button")) b.classList.toggle("active", b.dataset.id === id);
  const definition = await call("GET", `/products/${enc(id)}`);

  const forms = el("div", { id: "module-forms" }, ...chainOf(definition).map((entry, i) => moduleForm(entry, i)));
  const text = el("textarea", { id: "product-definition", rows: 8, "aria-label": `Definition of ${id} as JSON` },
    JSON.stringify(definition, null, 2));
  const advanced = el("details", { id: "definition-advanced" }, el("summary", {}, "Advanced (JSON)"), text);
  // The JSON shows what the forms hold when it is opened; while open, it is what Save sends.
  advanced.addEventListener("toggle", () => {
    if (advanced.open) {
      try { text.value = JSON.stringify(fromForms(definition, forms), null, 2); } catch (_) { /* keep the text */ }
    }
  });
  forms.addEventListener("input", () => { dirty = true; });
  forms.addEventListener("change", () => { dirty = true; });
  text.addEventListener("input", () => { dirty = true; });
  const save = el("button", { type: "button", id: "product-save", class: "primary" }, "Save definition");
  save.addEventListener("click", () => act(save, async () => {
    clearFields(forms);
    let doc;
    if (advanced.open) {
      try { doc = JSON.parse(text.value); } catch (e) { throw new Error("the definition is not valid JSON: " + e.message); }
    } else {
      doc = fromForms(definition, forms);
      await confirmThresholds(id, forms);
    }
    try {
      await call("PUT", `/products/${enc(id)}`, { json: doc });
    } catch (e) {
      if (e.key) {
        const field = forms.querySelector(`[data-module="${CSS.escape(e.module ?? "")}"][data-key="${CSS.escape(e.key)}"]`);
        if (field) markField(field, e.message);
      }
      throw e;
    }
    Object.assign(definition, doc);
    for (const k of Object.keys(definition)) if (!(k in doc)) delete definition[k];
    dirty = false;
  }, `saved ${id}`));

  const remove = el("button", { type: "button", id: "product-delete", class: "danger" }, "Delete product");
  remove.addEventListener("click", () => act(remove, async () => {
    if (!confirm(`Delete product ${id} with its models, teaching images and history? This cannot be undone.`)) return;
    await call("DELETE", `/products/${enc(id)}`);
    selected = null;
    dirty = false;
    ui.detail.replaceChildren(el("p", { id: "product-deleted", class: "hint" }, `${id} deleted`));
    await loadList();
  }));

  const answer = el("div", { id: "teach-answer" });
  const teach = el("button", { type: "button", id: "product-teach", class: "primary" }, "Teach");
  teach.addEventListener("click", () => act(teach, async () => {
    answer.replaceChildren(el("span", { class: "hint" }, "teaching…"));
    try {
      answer.replaceChildren(taught(await call("POST", `/products/${enc(id)}/teach`), "teach-result"));
    } catch (e) {
      answer.replaceChildren();
      throw e;
    }
  }));
  const calibrate = el("button", { type: "button", id: "product-calibrate" }, "Calibrate");
  calibrate.addEventListener("click", () => act(calibrate, async () => {
    answer.replaceChildren();
    let reply;
    try {
      reply = await call("POST", `/products/${enc(id)}/calibrate`);
    } catch (e) {
      // Without defect samples the server's refusal names its own folder; the operator's way
      // in is the panel above.
      if (e instanceof CallError && e.status === 400 &&
          !list(await call("GET", `/products/${enc(id)}/images/ng`).catch(() => ({ images: [1] })), "images").length)
        throw new Error("add defect samples first (Defect samples, above): calibrating sets the threshold between good and defect images");
      throw e;
    }
    answer.replaceChildren(taught(reply, "calibrate-result"));
  }));

  const history = el("span", { id: "history-count", class: "hint" });
  const clear = el("button", { type: "button", id: "history-clear" }, "Clear history");
  clear.addEventListener("click", () => act(clear, async () => {
    if (!confirm(`Clear the whole history of ${id}, with its stored images?`)) return;
    const r = await call("DELETE", `/products/${enc(id)}/logs`);
    history.textContent = `cleared: ${r?.images ?? 0} stored images removed`;
  }));
  const historyInfo = async () => {
    const records = await call("GET", `/products/${enc(id)}/logs?limit=1000`);
    history.textContent = records.length >= 1000 ? "1000 or more results" : `${records.length} results`;
  };
  const showHistory = () => historyInfo().catch((e) => { history.textContent = e.message; whenBack(e, showHistory); });

  const withImages = el("input", { type: "checkbox", id: "export-images" });
  const exportGo = el("button", { type: "button", id: "export-go" }, "Export");
  const exportLink = el("span", { id: "export-link" });
  exportGo.addEventListener("click", () => act(exportGo, async () => {
    const url = await objectUrl("POST", `/products/${enc(id)}/export`, { json: { with_images: withImages.checked } });
    const a = el("a", { href: url, download: `${id}.zip`, id: "export-download" }, `${id}.zip`);
    exportLink.replaceChildren("ready: ", a);
    a.click();
  }));

  const usesVazud = (definition?.modules ?? []).some((m) => m === "vazud" || m?.type === "vazud");
  fill(ui.detail,
    el("div", { class: "row" }, el("h2", {}, id), remove),
    section("Settings", forms, advanced, el("div", { class: "row" }, save)),
    ...KINDS.map(([kind, title]) => section(title, imagesPanel(id, kind))),
    section("Teach", el("div", { class: "row" }, teach, calibrate), answer),
    section("History", el("div", { class: "row" }, history, clear)),
    section("Export", el("div", { class: "row" }, el("label", {}, withImages, "with teaching images"), exportGo, exportLink)),
    usesVazud ? section("Training", trainingPanel(id)) : null,
    usesVazud ? section("Segmentation preview", previewPanel(id)) : null);
  await historyInfo().catch((e) => { history.textContent = e.message; whenBack(e, showHistory); });
}

// A line that says the server cannot be reached is read again once it answers.
function whenBack(e, again) {
  if (e instanceof Unreachable) window.addEventListener("ostra:answered", () => again(), { once: true });
}

// The module chain of a definition as entries {type, ...settings}.
function chainOf(definition) {
  return (Array.isArray(definition?.modules) ? definition.modules : [])
    .map((m) => (typeof m === "string" ? { type: m } : m && typeof m === "object" ? m : null)).filter(Boolean);
}

// One input per setting the module publishes; empty means the module's default.
function settingInput(module, spec, value) {
  const attrs = { "data-module": module, "data-key": spec.name, "data-type": spec.type, id: `set-${module}-${spec.name}`,
                  title: spec.help };
  const def = spec.default === null || spec.default === undefined ? "off / learned" : "default " + listText(spec.default);
  let input;
  if (spec.type === "boolean" || spec.type === "choice") {
    const options = spec.type === "boolean" ? ["true", "false"] : spec.choices ?? [];
    input = el("select", attrs, el("option", { value: "" }, def), ...options.map((c) => el("option", { value: c }, c)));
    input.value = value === undefined || value === null ? "" : String(value);
  } else if (spec.type === "number" || spec.type === "integer") {
    // Text, not type=number: the browser's number field hides what was typed (see numbers.js).
    input = el("input", { ...attrs, type: "text", inputmode: spec.type === "integer" ? "numeric" : "decimal",
                          "data-min": spec.min, "data-max": spec.max, placeholder: def, class: "num", size: 12 });
    input.value = typeof value === "number" ? String(value) : value === undefined || value === null ? "" : String(value);
  } else {
    input = el("input", { ...attrs, type: "text", placeholder: def, size: 24 });
    input.value = value === undefined || value === null ? "" : listText(value);
  }
  if (input.tagName === "INPUT") input.defaultValue = input.value;  // what is stored, to tell an edit
  return el("label", { class: "setting" }, el("span", { class: "setting-name" }, spec.name), input,
    el("span", { class: "hint setting-help" }, spec.help));
}

function listText(v) { return Array.isArray(v) ? v.join(", ") : String(v); }

// A teach or calibrate answer in words: the images used and each module's threshold.
function taught(r, id) {
  const images = [`${r?.good_images ?? 0} good`];
  if (typeof r?.defect_images === "number") images.push(`${r.defect_images} defect`);
  const rows = (Array.isArray(r?.modules) ? r.modules : []).map((m) => el("tr", {},
    el("th", {}, (m.region ? m.region + "/" : "") + (m.module ?? "?")),
    el("td", {}, typeof m.threshold === "number" ? "threshold " + formatNumber(m.threshold) : "taught")));
  const skipped = (Array.isArray(r?.skipped) ? r.skipped : []).map((m) => el("tr", {},
    el("th", {}, (m.region ? m.region + "/" : "") + (m.module ?? "?")), el("td", {}, "not taught here: " + clean(m.reason ?? ""))));
  return el("div", { id },
    el("p", {}, `${r?.status === "calibrated" ? "Calibrated" : "Taught"} from ${images.join(" and ")} images.`),
    rows.length || skipped.length ? el("table", { class: "kv" }, ...rows, ...skipped) : null);
}

// A number for reading: whole ones as they are, others to 4 significant places after the point.
export function formatNumber(v) {
  if (typeof v !== "number" || !Number.isFinite(v)) return String(v);
  return Number.isInteger(v) ? String(v) : String(Number(v.toFixed(4)) || v.toPrecision(3));
}

function moduleForm(entry, index) {
  const schema = schemas[entry.type];
  const known = Array.isArray(schema) ? schema : [];
  const fields = known.map((spec) => settingInput(entry.type, spec, entry[spec.name]));
  // Keys the module does not publish stay in the definition (and the server names them).
  const extra = Object.keys(entry).filter((k) => k !== "type" && !known.some((s) => s.name === k));
  return el("fieldset", { class: "module-form", "data-index": index, "data-module": entry.type },
    el("legend", {}, entry.type),
    fields.length ? el("div", { class: "settings" }, ...fields) : el("p", { class: "hint" }, "no settings to show here"),
    extra.length ? el("p", { class: "hint" }, "also set (see Advanced): " + extra.join(", ")) : null);
}

// The published range of a setting's input, for readNumber.
function rulesOf(input, whole) {
  const rules = { whole };
  if (input.dataset.min !== undefined) rules.min = Number(input.dataset.min);
  if (input.dataset.max !== undefined) rules.max = Number(input.dataset.max);
  return rules;
}

// A setting's input as the value the definition holds; undefined when empty (the default, as
// its placeholder says). A value that is not what the setting takes throws FieldError.
function valueOf(input) {
  const t = input.value.trim();
  if (t === "") return undefined;
  const type = input.dataset.type;
  const name = `${input.dataset.module}: setting '${input.dataset.key}'`;
  if (type === "number" || type === "integer") return numberField(input, rulesOf(input, type === "integer"), name);
  if (type === "boolean") return t === "true";
  if (type === "texts" || type === "choices") return t.split(",").map((x) => x.trim()).filter((x) => x !== "");
  if (type === "numbers" || type === "integers") {
    return t.split(",").map((x) => {
      const r = readNumber(x, rulesOf(input, type === "integers"));
      if ("error" in r) throw new FieldError(input, `${name}: each value ${r.error} (a list separated by commas)`);
      return r.value;
    });
  }
  return t;
}

// The anomaly-score thresholds ("NG above this score") whose effect is every part NG or none:
// at or below 0 (scores are never below 0), or an order of magnitude above the highest score
// its good pictures got when the module was taught. A module taught before those scores were
// kept (or not taught) is judged by the product's history instead: above every score there when
// it holds NG results (none of them would be NG), else an order of magnitude above the highest.
// Each asks the operator, naming the effect; a refusal throws FieldError and nothing is saved.
async function confirmThresholds(id, forms) {
  const fields = [...forms.querySelectorAll('[data-key="threshold"][data-type="number"]')]
    .filter((f) => f.value.trim() !== "" && f.value.trim() !== f.defaultValue.trim());
  if (!fields.length) return;
  let records = null, taught = null;
  for (const field of fields) {
    const v = Number(field.value.trim());
    const module = field.dataset.module;
    let effect = null;
    if (v > 0 && taught === null) taught = await call("GET", `/products/${enc(id)}/taught`).catch(() => ({}));
    const good = v > 0 ? goodScoreMax(taught, module, field.closest("fieldset.module-form")?.dataset.index) : null;
    if (v <= 0) {
      effect = `every part will be NG (a threshold of ${field.value.trim()}: scores are 0 or more)`;
    } else if (good !== null) {
      if (v > 10 * good)
        effect = `no part will be NG: the threshold is far above every score its good pictures got when it was taught (highest ${formatNumber(good)})`;
    } else {
      if (records === null) records = await call("GET", `/products/${enc(id)}/logs?limit=1000`).catch(() => []);
      const seen = scoresOf(records, module);
      if (seen.scores.length) {
        const top = Math.max(...seen.scores);
        if (v > top && seen.ng > 0)
          effect = `no part will be NG: the threshold is above every score in the history (highest ${formatNumber(top)}), so none of its ${seen.ng} NG results would be NG`;
        else if (v > 10 * top)
          effect = `no part will be NG: the threshold is far above every score in the history (highest ${formatNumber(top)})`;
      }
    }
    if (effect && !confirm(`${module} threshold ${field.value.trim()}: ${effect}. Save it anyway?`))
      throw new FieldError(field, `not saved: ${effect}`);
  }
}

// The highest good score seen when the chain's module at `index` was taught (the server's
// /taught answer lists the top-level chain first, in order); null when it kept none or 0.
function goodScoreMax(taught, module, index) {
  const chain = (Array.isArray(taught?.modules) ? taught.modules : []).filter((m) => m && !m.region);
  const m = chain[Number(index)];
  // A highest score of 0 (pictures all alike) says nothing about how high a defect scores.
  return m && m.module === module && typeof m.good_score_max === "number" && m.good_score_max > 0 &&
    Number.isFinite(m.good_score_max) ? m.good_score_max : null;
}

// The scores a module gave in `records` (top-level or in the chain's module list), and how many
// of those were NG.
function scoresOf(records, module) {
  const out = { scores: [], ng: 0 };
  for (const r of Array.isArray(records) ? records : []) {
    const d = r?.details && typeof r.details === "object" ? r.details : {};
    const parts = Array.isArray(d.modules) && d.modules.length ? d.modules : [r];
    for (const m of parts) {
      if (m?.module !== module || m.verdict === "ERROR" || typeof m.score !== "number" || !Number.isFinite(m.score)) continue;
      out.scores.push(m.score);
      if (m.verdict === "NG") out.ng += 1;
    }
  }
  return out;
}

// The definition with the forms' settings in its chain; everything else as it was.
function fromForms(definition, forms) {
  const doc = JSON.parse(JSON.stringify(definition));
  const chain = chainOf(doc);
  for (const form of forms.querySelectorAll("fieldset.module-form")) {
    const entry = chain[Number(form.dataset.index)];
    if (!entry) continue;
    for (const input of form.querySelectorAll("[data-key]")) {
      const v = valueOf(input);
      if (v === undefined) delete entry[input.dataset.key];
      else entry[input.dataset.key] = v;
    }
  }
  if (Array.isArray(doc.modules)) doc.modules = chain.map((e) => (Object.keys(e).length === 1 ? e.type : e));
  return doc;
}

function imagesPanel(id, kind) {
  const input = el("input", { type: "file", id: `upload-${kind}`, multiple: true, accept: "image/*",
                              "aria-label": `Add ${kind === "ng" ? "defect" : "good"} sample images` });
  const bar = el("progress", { id: `progress-${kind}`, max: 1, value: 0, hidden: true, "aria-label": "upload progress" });
  const count = el("span", { class: "hint", id: `count-${kind}` });
  const thumbs = el("div", { class: "thumbs", id: `thumbs-${kind}` });
  const base = `/products/${enc(id)}/images/${kind}`;

  const refresh = async () => {
    const names = list(await call("GET", base), "images");
    count.textContent = `${names.length} image${names.length === 1 ? "" : "s"}`;
    const cards = [];
    for (const name of names) {
      const del = el("button", { type: "button", title: "Delete " + name, "aria-label": "Delete " + name }, "×");
      del.addEventListener("click", () => act(del, async () => {
        await call("DELETE", `${base}/${enc(name)}`);
        await refresh();
      }));
      const img = el("img", { alt: name });
      cards.push(el("div", { class: "thumb" }, img, del, name));
      objectUrl("GET", `${base}/${enc(name)}`).then((u) => { thumbUrls.push(u); img.src = u; }, () => {});
    }
    thumbs.replaceChildren(...cards);
  };

  input.addEventListener("change", () => act(input, async () => {
    if (!input.files.length) return;
    const form = new FormData();
    for (const f of input.files) form.append("files", f, f.name);
    bar.hidden = false;
    bar.value = 0;
    count.textContent = "uploading…";
    try {
      await upload(base, form, (fraction) => { bar.value = fraction; });
      bar.value = 1;
    } finally {
      input.value = "";
      await refresh().catch(shown);
      bar.hidden = true;
    }
  }));
  const shown = (e) => {
    count.textContent = e.message;
    whenBack(e, () => refresh().catch(shown));
  };
  refresh().catch(shown);
  return el("div", {}, el("div", { class: "row" }, el("label", {}, "Add images", input), bar, count), thumbs);
}

// A list of records as a table, its columns the keys of every record in first-seen order.
function recordTable(records, id) {
  if (!Array.isArray(records) || !records.length) return el("p", { class: "hint", id }, "none yet");
  const keys = [];
  for (const r of records) for (const k of Object.keys(r && typeof r === "object" ? r : { value: r })) if (!keys.includes(k)) keys.push(k);
  const cell = (v) => (v !== null && typeof v === "object" ? JSON.stringify(v) : String(v ?? ""));
  return el("table", { id }, el("tr", {}, ...keys.map((k) => el("th", {}, k))),
    ...records.map((r) => el("tr", {}, ...keys.map((k) => el("td", {}, cell(r && typeof r === "object" ? r[k] : r))))));
}

// VAZUD training: start with the main settings, progress, the stage ledger, the evaluation
// history and cancel. Polls every two seconds while a training runs.
function trainingPanel(id) {
  const base = `/products/${enc(id)}/vazud/train`;
  const steps = el("input", { type: "text", inputmode: "numeric", id: "train-steps", placeholder: "default", size: 7, "data-label": "Steps" });
  const sigma = el("input", { type: "text", inputmode: "decimal", id: "train-sigma", placeholder: "default", size: 6, "data-label": "Sigma" });
  const start = el("button", { type: "button", id: "train-start", class: "primary" }, "Start training");
  const cancel = el("button", { type: "button", id: "train-cancel" }, "Cancel");
  const bar = el("progress", { id: "train-progress", max: 1, value: 0 });
  const state = el("span", { class: "hint", id: "train-state" });
  const ledger = el("div", { id: "train-stages" });
  const history = el("div", { id: "train-evals" });
  const log = el("pre", { id: "train-log", hidden: true });
  let timer = null;

  const showJob = (job) => {
    bar.value = job.progress ?? 0;
    let text = `${job.status}${job.stage ? " - " + job.stage : ""} ${job.percent ?? 0}%`;
    if (job.message) text += ` - ${job.message}`;
    if (job.eta_sec != null) text += `, about ${Math.round(job.eta_sec / 60)} min left`;
    if (job.error) text += ` - ${job.error}`;
    state.textContent = text;
    ledger.replaceChildren(el("h4", {}, "Stages"), recordTable(Array.isArray(job.stages) ? job.stages
      : Object.entries(job.stages ?? {}).map(([stage, v]) => ({ stage, ...(v && typeof v === "object" ? v : { value: v }) })), "train-stage-table"));
    history.replaceChildren(el("h4", {}, "Evaluations"), recordTable(job.eval_history, "train-eval-table"));
    log.textContent = (job.log_tail ?? []).join("\n");
    log.hidden = !log.textContent;
    clearTimeout(timer);
    if (job.status === "running" && document.body.contains(state))
      timer = setTimeout(() => call("GET", base).then(showJob, (e) => { state.textContent = e.message; }), 2000);
  };
  start.addEventListener("click", () => act(start, async () => {
    clearFields(start.parentElement);
    const settings = {};
    const n = numberField(steps, { whole: true, min: 1, empty: undefined });
    const sg = numberField(sigma, { min: 0, empty: undefined });
    if (n !== undefined) settings.salad_steps = n;
    if (sg !== undefined) settings.sigma = sg;
    showJob(await call("POST", base, { json: settings }));
  }));
  cancel.addEventListener("click", () => act(cancel, async () => {
    await call("POST", base + "/cancel");
    showJob(await call("GET", base));
  }));
  call("GET", base).then(showJob, () => { state.textContent = "not trained here yet"; });
  return el("div", {},
    el("div", { class: "row" }, field("Steps", steps), field("Sigma", sigma), start, cancel),
    el("div", { class: "row" }, bar, state), ledger, history, log);
}

// The VAZUD segmentation preview on the product's good samples: start, progress, cancel, and
// the samples it drew (images inline in the reply). Polls once a second while it runs.
function previewPanel(id) {
  const base = `/products/${enc(id)}/vazud/preview`;
  const prompt = el("input", { type: "text", id: "preview-prompt", size: 24, placeholder: "component prompt, e.g. bottle cap" });
  const count = el("input", { type: "text", inputmode: "numeric", id: "preview-n", value: 20, size: 5, "data-label": "Samples" });
  const noSam = el("input", { type: "checkbox", id: "preview-no-sam", checked: true });
  const start = el("button", { type: "button", id: "preview-start", class: "primary" }, "Start preview");
  const cancel = el("button", { type: "button", id: "preview-cancel" }, "Cancel");
  const bar = el("progress", { id: "preview-progress", max: 1, value: 0 });
  const state = el("span", { class: "hint", id: "preview-state" });
  const samples = el("div", { class: "thumbs", id: "preview-samples" });
  let timer = null;

  const showJob = (job) => {
    bar.value = job.total ? job.current / job.total : 0;
    let text = `${job.status}${job.stage ? " - " + job.stage : ""} ${job.current ?? 0}/${job.total ?? 0}`;
    if (job.eta_sec != null) text += `, about ${job.eta_sec} s left`;
    if (job.error) text += ` - ${job.error}`;
    state.textContent = text;
    samples.replaceChildren(...(job.samples ?? []).map((smp, i) =>
      el("div", { class: "thumb" }, ...["orig", "sam", "cluster"].filter((k) => smp[k])
        .map((k) => el("img", { src: smp[k], alt: `sample ${i} ${k}`, title: k })))));
    clearTimeout(timer);
    if (job.status === "running" && document.body.contains(state))
      timer = setTimeout(() => call("GET", base).then(showJob, (e) => { state.textContent = e.message; }), 1000);
  };
  start.addEventListener("click", () => act(start, async () => {
    if (!prompt.value.trim()) throw new Error("enter the component prompt first");
    clearFields(start.parentElement);
    const n = numberField(count, { whole: true, min: 1 });
    showJob(await call("POST", base, { json: { prompt: prompt.value.trim(), n, no_sam: noSam.checked } }));
  }));
  cancel.addEventListener("click", () => act(cancel, async () => {
    await call("POST", base + "/cancel");
    showJob(await call("GET", base));
  }));
  call("GET", base).then(showJob, () => { state.textContent = "no preview yet"; });
  return el("div", {},
    el("div", { class: "row" }, field("Prompt", prompt), field("Samples", count), el("label", {}, noSam, "without SAM"), start, cancel),
    el("div", { class: "row" }, bar, state), samples);
}

function field(label, node) {
  return el("label", {}, label, node);
}

export async function show(node) {
  if (!root) {
    root = node;
    build();
  }
  for (const u of thumbUrls) URL.revokeObjectURL(u);
  thumbUrls = [];
  try {
    await Promise.all([loadModules(), loadList()]);
    // Unsaved settings stay as typed; otherwise the product is shown as it is stored now.
    if (selected && !dirty) await select(selected);
  } catch (e) {
    showMessage(e);
  }
}
