// Calls to the server that serves this page: JSON in and out, the access token, and the
// server's own message when a call fails, shown next to the button that caused it.
//
// The token is kept in sessionStorage (this tab) and shared with the other tabs of this origin
// over a BroadcastChannel: a new tab asks the open ones for it before it asks the operator.
// localStorage would keep it after the browser closes; sessionStorage alone is per tab.
//
// Signed out means signed out: while the server wants a token this tab does not hold, a
// control opens the prompt instead of acting, and a change refused with 401 is dropped, never
// sent again once someone signs in (reads wait for the token and go on, they change nothing).
// Sign out drops the token in every tab of this origin: a shared line PC is left signed out.
// A tab that becomes signed out says so ("ostra:signed-out"): the screens then hide what they
// last read, since nothing keeps it current until the next sign-in ("ostra:signed-in").
import { FieldError } from "./numbers.js";

const TOKEN_KEY = "ostra.token";
const ASK_TABS_MS = 400;  // how long a tab waits for another tab's token before it asks
let asking = null;        // the pending sign-in, shared by every call waiting for it
let signedIn = null;      // resolves the pending sign-in
let signedOut = false;    // the server asked for a token and this tab holds none
let untried = null;       // a token typed here that no answer has accepted yet
const channel = "BroadcastChannel" in window ? new BroadcastChannel("ostra.token") : null;
const SIGNED_OUT = "signed out - nothing was done; sign in, then try again";

function storedToken() { return sessionStorage.getItem(TOKEN_KEY); }

function useToken(token) {
  sessionStorage.setItem(TOKEN_KEY, token);
  signedOut = false;
  document.body.classList.remove("signed-out");
  for (const n of document.querySelectorAll(".note.signed-out")) n.hidden = true;
  window.dispatchEvent(new Event("ostra:signed-in"));
  document.getElementById("signin-bar").hidden = true;
  document.getElementById("signout-button").hidden = false;
  const dialog = document.getElementById("token-dialog");
  if (dialog.open) dialog.close();
  if (signedIn) {
    const done = signedIn;
    signedIn = null;
    asking = null;
    done();
  }
}

// This tab signed out (here or in another tab): the token is gone and the page waits in its
// "Sign in" state; reads wait for the next sign-in, a control opens the prompt and acts not.
function dropToken() {
  sessionStorage.removeItem(TOKEN_KEY);
  becomeSignedOut();
  if (!asking) asking = new Promise((resolve) => { signedIn = resolve; });
  const dialog = document.getElementById("token-dialog");
  if (dialog.open) dialog.close();
  document.getElementById("signin-bar").hidden = false;
}

// Without a token: nothing offers Sign out, and the screens drop what they last read.
function becomeSignedOut() {
  const was = signedOut;
  signedOut = true;
  document.getElementById("signout-button").hidden = true;
  document.body.classList.add("signed-out");
  if (!was) window.dispatchEvent(new Event("ostra:signed-out"));
}

if (channel) {
  channel.onmessage = (ev) => {
    const m = ev.data || {};
    if (m.signOut) dropToken();
    else if (m.ask && storedToken()) channel.postMessage({ token: storedToken() });
    else if (typeof m.token === "string" && m.token && (asking || !storedToken())) useToken(m.token);
  };
}

export function signOut() {
  dropToken();
  if (channel) channel.postMessage({ signOut: true });
}

function askOtherTabs() {
  if (!channel) return Promise.resolve(null);
  return new Promise((resolve) => {
    const listen = (ev) => {
      if (typeof ev.data?.token === "string" && ev.data.token) finish(ev.data.token);
    };
    const finish = (token) => {
      channel.removeEventListener("message", listen);
      clearTimeout(timer);
      resolve(token);
    };
    const timer = setTimeout(() => finish(null), ASK_TABS_MS);
    channel.addEventListener("message", listen);
    channel.postMessage({ ask: true });
  });
}

// Why the prompt asks again: the token just typed was refused, or one that worked is refused
// now (the server started with another).
const HINTS = {
  wrong: "That token was not accepted. Enter it again.",
  changed: "The server's token changed - enter the new one.",
};

// The prompt. Esc or Cancel leaves the page in its "Sign in" state (a bar with a Sign in
// button); every call waiting for the token goes on once one is given. `why`: a key of HINTS.
function openPrompt(why) {
  const dialog = document.getElementById("token-dialog");
  const input = document.getElementById("token-input");
  const hint = document.getElementById("token-hint");
  hint.hidden = !HINTS[why];
  hint.textContent = HINTS[why] ?? "";
  input.value = "";
  document.getElementById("token-form").onsubmit = (ev) => {
    ev.preventDefault();
    const token = input.value.trim();
    if (!token) return;
    untried = token;
    useToken(token);
    if (channel) channel.postMessage({ token });
  };
  document.getElementById("token-cancel").onclick = () => dialog.close();
  dialog.onclose = () => {
    if (asking && !dialog.open) document.getElementById("signin-bar").hidden = false;
  };
  if (!dialog.open) dialog.showModal();
  input.focus();
}

export function signIn() { openPrompt(null); }

function needToken(why) {
  if (!asking) {
    asking = new Promise((resolve) => { signedIn = resolve; });
    (why ? Promise.resolve(null) : askOtherTabs()).then((token) => {
      if (!asking) return;
      if (token) useToken(token);
      else openPrompt(why);
    });
  }
  return asking;
}

// After a 401: asks for the token unless a newer one than the one sent is already stored. A
// token refused the first time it is sent was mistyped; one refused after it worked (or that
// another tab gave) was changed on the server.
async function refused(sent) {
  if (storedToken() !== sent) return;
  sessionStorage.removeItem(TOKEN_KEY);
  becomeSignedOut();
  const why = sent === null ? null : sent === untried ? "wrong" : "changed";
  untried = null;
  await needToken(why);
}

// An answer other than 401 to a call that carried `sent`: that token is accepted.
function accepted(sent) {
  if (sent !== null && sent === untried) untried = null;
}

// Whether this tab must sign in before a control may act.
export function isSignedOut() { return signedOut; }

// A change that was not made because this tab is signed out.
export class SignedOut extends Error {}

function authHeaders(extra) {
  const headers = new Headers(extra || {});
  const token = storedToken();
  if (token) headers.set("Authorization", "Bearer " + token);
  return headers;
}

// A server text as one line: the command line's line breaks and indentation go.
export function clean(text) {
  return String(text ?? "").replace(/\s*\n\s*/g, " ").trim();
}

// A failed call: the server's message, with "key" (a setting the server refused) when given.
export class CallError extends Error {
  constructor(message, status, body) {
    super(clean(message));
    this.status = status;
    this.key = body && typeof body.key === "string" ? body.key : null;
    this.module = body && typeof body.module === "string" ? body.module : null;
  }
}

export class Unreachable extends Error {}

// The server answered (any status, a 401 too): whatever the page said of an outage is over.
function answered(status) {
  window.dispatchEvent(new CustomEvent("ostra:answered", { detail: { status } }));
}

async function failure(res) {
  const text = await res.text();
  try {
    const body = JSON.parse(text);
    if (body && typeof body.detail === "string") return new CallError(body.detail, res.status, body);
  } catch (_) { /* not JSON: the text itself */ }
  return new CallError(`HTTP ${res.status}` + (text ? ": " + text.slice(0, 300) : ""), res.status, null);
}

// One request. `json` is sent as a JSON body, `body` as it is. Resolves to the parsed JSON reply
// (null for an empty one), or to the Response itself with `raw`. Rejects with a CallError
// carrying the server's message, or Unreachable when no answer came.
export async function call(method, path, { json, body, raw } = {}) {
  for (;;) {
    const sent = storedToken();
    const headers = authHeaders();
    let payload = body;
    if (json !== undefined) {
      headers.set("Content-Type", "application/json");
      payload = JSON.stringify(json);
    }
    let res;
    try {
      res = await fetch(path, { method, headers, body: payload, cache: "no-store" });
    } catch (e) {
      throw new Unreachable("the server cannot be reached - is ostra serve running?");
    }
    answered(res.status);
    if (res.status !== 401) accepted(sent);
    if (res.status === 401) {
      // A read waits for the token; a change is dropped, so a later sign-in cannot carry out a
      // click nobody is waiting for. A token that arrived meanwhile is tried at once.
      if (method === "GET" || method === "HEAD") {
        await refused(sent);
        continue;
      }
      if (storedToken() && storedToken() !== sent) continue;
      refused(sent);
      throw new SignedOut(SIGNED_OUT);
    }
    if (!res.ok) throw await failure(res);
    if (raw) return res;
    const text = await res.text();
    return text ? JSON.parse(text) : null;
  }
}

// An image (or any file) from the server as an object URL; the caller revokes it.
export async function objectUrl(method, path, options) {
  const res = await call(method, path, { ...options, raw: true });
  return URL.createObjectURL(await res.blob());
}

// A multipart upload with progress: onProgress(fraction) while the body is sent.
export function upload(path, form, onProgress) {
  return new Promise((resolve, reject) => {
    const sent = storedToken();
    const xhr = new XMLHttpRequest();
    xhr.open("POST", path);
    if (sent) xhr.setRequestHeader("Authorization", "Bearer " + sent);
    xhr.upload.onprogress = (ev) => { if (ev.lengthComputable) onProgress(ev.loaded / ev.total); };
    xhr.onerror = () => reject(new Unreachable("the server cannot be reached - is ostra serve running?"));
    xhr.onload = async () => {
      answered(xhr.status);
      if (xhr.status !== 401) accepted(sent);
      if (xhr.status === 401) {
        refused(sent);
        reject(new SignedOut(SIGNED_OUT));
        return;
      }
      let body = null;
      try { body = xhr.responseText ? JSON.parse(xhr.responseText) : null; } catch (_) { body = null; }
      if (xhr.status >= 200 && xhr.status < 300) return resolve(body);
      reject(new CallError(body && typeof body.detail === "string" ? body.detail : `HTTP ${xhr.status}`, xhr.status, body));
    };
    xhr.send(form);
  });
}

// The note beside a button: one per button, created after it on first use.
function noteFor(button) {
  const id = (button.id || "action") + "-msg";
  let note = document.getElementById(id);
  if (!note) {
    note = el("span", { id, class: "note", role: "status", hidden: true },
      el("span", { class: "note-text" }),
      el("button", { type: "button", class: "note-close", title: "Close", "aria-label": "Close" }, "×"));
    note.querySelector(".note-close").addEventListener("click", () => { note.hidden = true; });
    button.after(note);
  }
  return note;
}

// What kind of failure a note or message tells of: "outage" ones go once the server answers
// again, "signed-out" ones once this tab signs in.
function kindOf(e) {
  if (e instanceof Unreachable) return "outage";
  if (e instanceof SignedOut) return "signed-out";
  return "";
}

// Shows `text` (or an Error's message) next to `button` (an error unless `isError` is false)
// and brings it into view.
export function note(button, text, isError = true) {
  const n = noteFor(button);
  const kind = kindOf(text);
  n.querySelector(".note-text").textContent = clean(text instanceof Error ? text.message : text);
  n.classList.toggle("error", isError);
  n.classList.toggle("outage", kind === "outage");
  n.classList.toggle("signed-out", kind === "signed-out");
  n.hidden = false;
  n.scrollIntoView({ block: "nearest" });
}

// The notes and message of an outage, gone once the server answers again.
export function clearOutage() {
  for (const n of document.querySelectorAll(".note.outage")) n.hidden = true;
  const bar = document.getElementById("message");
  if (bar.classList.contains("outage")) bar.hidden = true;
}

// A field whose value is refused: marked, with the reason right beside it.
export function markField(node, text) {
  node.classList.add("invalid");
  node.setAttribute("aria-invalid", "true");
  let hint = node.nextElementSibling;
  if (!hint || !hint.classList.contains("field-error")) {
    hint = el("span", { class: "field-error error", role: "alert" });
    node.after(hint);
  }
  hint.textContent = clean(text);
}

// Every mark of markField under `root`, gone.
export function clearFields(root) {
  for (const n of root.querySelectorAll(".invalid")) {
    n.classList.remove("invalid");
    n.removeAttribute("aria-invalid");
  }
  for (const h of root.querySelectorAll(".field-error")) h.remove();
}

export function clearNote(button) {
  const n = button && document.getElementById((button.id || "action") + "-msg");
  if (n) n.hidden = true;
}

// A message without a button of its own (a screen that failed to load): the fixed, closable
// bar at the bottom of the window, until closed or replaced.
export function showMessage(text, isError = true) {
  const bar = document.getElementById("message");
  bar.querySelector(".message-text").textContent = clean(text instanceof Error ? text.message : text);
  bar.classList.toggle("error", isError);
  bar.classList.toggle("outage", text instanceof Unreachable);
  bar.hidden = false;
}

export function clearMessage() {
  document.getElementById("message").hidden = true;
}

const BUSY = "still busy with the last press - nothing more was done; press again once it has answered";

// Runs an action of a button: clears its last note and the field marks of its card (each press
// judges the form anew), and shows the server's message next to it on failure (a refused field
// is marked as well). `done` (a text) is shown next to it on success. Signed out, the button
// opens the prompt and does nothing. The button keeps the keyboard focus throughout (a disabled
// button would drop it, and the next Enter with it): a press while its last one still runs is
// refused beside it, unless `overlap` says each press counts on its own (Trigger: every press is
// a part). Returns fn's result, undefined when it failed or did not run.
export async function act(button, fn, done, { overlap = false } = {}) {
  if (signedOut) {
    signIn();
    if (button) note(button, new SignedOut(SIGNED_OUT));
    return undefined;
  }
  if (button && !overlap && button.getAttribute("aria-busy") === "true") {
    note(button, BUSY);
    return undefined;
  }
  const card = button && button.closest(".card");
  if (card) clearFields(card);
  if (button) {
    button.dataset.running = String(Number(button.dataset.running || 0) + 1);
    button.setAttribute("aria-busy", "true");
  }
  try {
    clearNote(button);
    const out = await fn();
    if (done && button) note(button, typeof done === "function" ? done(out) : done, false);
    return out;
  } catch (e) {
    if (e instanceof FieldError) markField(e.node, e.message);
    if (button) note(button, e);
    else showMessage(e);
    window.dispatchEvent(new CustomEvent("ostra:refused", { detail: e }));
    return undefined;
  } finally {
    if (button) {
      const left = Number(button.dataset.running || 1) - 1;
      button.dataset.running = String(left);
      if (left <= 0) button.removeAttribute("aria-busy");
    }
  }
}

// A small element builder: el("td", {class: "x"}, "text", child…). Null children are skipped.
export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith("on")) node.addEventListener(k.slice(2), v);
    else if (k === "class") node.className = v;
    else node.setAttribute(k, v === true ? "" : v);
  }
  for (const c of children) if (c !== null && c !== undefined && c !== false) node.append(c);
  return node;
}

// replaceChildren without the "null" texts that null children would become.
export function fill(node, ...children) {
  node.replaceChildren(...children.filter((c) => c !== null && c !== undefined && c !== false));
}

export const enc = encodeURIComponent;

// A tab reloaded while signed in offers Sign out at once.
document.getElementById("signout-button").hidden = !storedToken();
