// Calls to the server that serves this page: JSON in and out, the access token, and the
// server's own message when a call fails.

const TOKEN_KEY = "ostra.token";
let asking = null;  // the open token prompt, shared by every call waiting for it

function askToken(wrong) {
  if (!asking) {
    asking = new Promise((resolve) => {
      const dialog = document.getElementById("token-dialog");
      const input = document.getElementById("token-input");
      document.getElementById("token-hint").hidden = !wrong;
      input.value = "";
      document.getElementById("token-form").onsubmit = (ev) => {
        ev.preventDefault();
        const token = input.value.trim();
        if (!token) return;
        sessionStorage.setItem(TOKEN_KEY, token);
        dialog.close();
        asking = null;
        resolve();
      };
      dialog.oncancel = (ev) => ev.preventDefault();  // nothing can load without it
      dialog.showModal();
      input.focus();
    });
  }
  return asking;
}

// After a 401: asks for the token unless a newer one than the one sent is already stored.
async function refused(sent) {
  if (sessionStorage.getItem(TOKEN_KEY) !== sent) return;
  sessionStorage.removeItem(TOKEN_KEY);
  await askToken(sent !== null);
}

function authHeaders(extra) {
  const headers = new Headers(extra || {});
  const token = sessionStorage.getItem(TOKEN_KEY);
  if (token) headers.set("Authorization", "Bearer " + token);
  return headers;
}

async function failure(res) {
  const text = await res.text();
  try {
    const body = JSON.parse(text);
    if (body && typeof body.detail === "string") return new Error(body.detail);
  } catch (_) { /* not JSON: the text itself */ }
  return new Error(`HTTP ${res.status}` + (text ? ": " + text.slice(0, 300) : ""));
}

// One request. `json` is sent as a JSON body, `body` as it is. Resolves to the parsed JSON reply
// (null for an empty one), or to the Response itself with `raw`. Rejects with an Error carrying
// the server's message.
export async function call(method, path, { json, body, raw } = {}) {
  for (;;) {
    const sent = sessionStorage.getItem(TOKEN_KEY);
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
      throw new Error("the server cannot be reached (" + e.message + ")");
    }
    if (res.status === 401) {
      await refused(sent);
      continue;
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
    const sent = sessionStorage.getItem(TOKEN_KEY);
    const xhr = new XMLHttpRequest();
    xhr.open("POST", path);
    if (sent) xhr.setRequestHeader("Authorization", "Bearer " + sent);
    xhr.upload.onprogress = (ev) => { if (ev.lengthComputable) onProgress(ev.loaded / ev.total); };
    xhr.onerror = () => reject(new Error("the server cannot be reached"));
    xhr.onload = async () => {
      if (xhr.status === 401) {
        await refused(sent);
        upload(path, form, onProgress).then(resolve, reject);
        return;
      }
      let body = null;
      try { body = xhr.responseText ? JSON.parse(xhr.responseText) : null; } catch (_) { body = null; }
      if (xhr.status >= 200 && xhr.status < 300) return resolve(body);
      reject(new Error(body && typeof body.detail === "string" ? body.detail : `HTTP ${xhr.status}`));
    };
    xhr.send(form);
  });
}

// Shows a failure (or a notice) in the bar under the header until it is dismissed.
export function showMessage(text, isError = true) {
  const bar = document.getElementById("message");
  bar.textContent = text;
  bar.classList.toggle("error", isError);
  bar.hidden = false;
}

export function clearMessage() {
  document.getElementById("message").hidden = true;
}

// Runs an action of a button: disables it meanwhile and shows the server's message on failure.
export async function act(button, fn) {
  if (button) button.disabled = true;
  try {
    clearMessage();
    return await fn();
  } catch (e) {
    showMessage(e.message);
    return undefined;
  } finally {
    if (button) button.disabled = false;
  }
}

// A small element builder: el("td", {class: "x"}, "text", child…).
export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith("on")) node.addEventListener(k.slice(2), v);
    else if (k === "class") node.className = v;
    else node.setAttribute(k, v === true ? "" : v);
  }
  for (const c of children) if (c !== null && c !== undefined) node.append(c);
  return node;
}

export const enc = encodeURIComponent;
