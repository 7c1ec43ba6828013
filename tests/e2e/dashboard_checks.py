#!/usr/bin/python3
"""The dashboard's second pass in headless Chromium: what is typed is what is saved, nothing acts
while signed out, alarms kept by the server, undelivered results traced, figures an operator can
use, edits kept, lists kept fresh, keyboard and contrast, modules without their weights marked,
captures that go through the replay's folder. Uses the page helpers of
dashboard_browser.py and dashboard_operator.py.

Usage: dashboard_checks.py forms URL OUT ARTIFACTS SITE_YAML GOOD_DIR DROP_DIR FRAMES_DIR
       dashboard_checks.py signedout URL OUT TOKEN
       dashboard_checks.py alarms URL OUT ARTIFACTS FRAMES_DIR OSTRA_BINARY
       dashboard_checks.py figures URL OUT BIG_FRAMES_DIR SMALL_FRAMES_DIR
Screenshots go to OUT. Exit 0: passed; 1: failed (the reason on stderr); 77: no Chromium.
"""
import json
import os
import re
import socket
import subprocess
import sys
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dashboard_browser import Page, run_page, start_browser  # noqa: E402
from dashboard_operator import expect_note, get, in_view, post, put, set_field, where  # noqa: E402

from selenium.common.exceptions import NoAlertPresentException  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import Select, WebDriverWait  # noqa: E402


def request(url, method, path, body=None, token=None):
    """(status, parsed reply) of one call; refusals are answers too."""
    headers = {"Content-Type": "application/json"}
    if token:
        headers["Authorization"] = "Bearer " + token
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(url.rstrip("/") + path, data=data, method=method, headers=headers)
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, json.loads(r.read() or b"null")
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read() or b"null")


def alert(p, timeout=30):
    """The open confirm or alert dialog, waited for (asking before it opens raises "no such
    alert", which the wait must pass over, not end on)."""
    return WebDriverWait(p.drv, timeout, ignored_exceptions=(NoAlertPresentException,)).until(
        lambda d: d.switch_to.alert)


def no_alert(p):
    try:
        p.drv.switch_to.alert
        return False
    except NoAlertPresentException:
        return True


def field_error(p, css):
    """The refusal shown right beside the field `css`, or ''."""
    return p.drv.execute_script("""
        const f = document.querySelector(arguments[0]);
        const n = f && f.nextElementSibling;
        return f && f.classList.contains('invalid') && n && n.classList.contains('field-error') ? n.innerText : '';""", css)


def refused_beside(p, css, *words):
    p.wait(f"{css} refused beside it with {words}", lambda: all(w in field_error(p, css) for w in words))
    assert in_view(p, css), f"{css} is out of view: {where(p, css)}"


def captured(p, before):
    """(address, pixel digest) of the captured frame once a new one (not at `before`) has loaded."""
    return p.drv.execute_script("""
        const img = document.getElementById('camera-shot');
        if (!img || img.src === arguments[0] || !img.complete || !img.naturalWidth) return null;
        const c = document.createElement('canvas');
        c.width = img.naturalWidth; c.height = img.naturalHeight;
        const g = c.getContext('2d');
        g.drawImage(img, 0, 0);
        const d = g.getImageData(0, 0, c.width, c.height).data;
        let h = 0;
        for (let i = 0; i < d.length; i += 4) h = (h * 31 + d[i] + d[i + 1] + d[i + 2]) >>> 0;
        return [img.src, h];""", before)


def status_total(p):
    return int(p.text("#run-count-total").split("\n")[0] or 0)


# ---------------------------------------------------------------------------------------------
def forms(p, url, artifacts, site_yaml, good_dir, drop_dir, frames):
    """Number fields, unsaved edits, fresh lists, Enter, keyboard, contrast and the small items."""
    product_json = os.path.join(artifacts, "products/caps/product.json")
    p.drv.set_window_size(1366, 768)
    p.wait("the badge", lambda: "device" in p.text("#badge"))
    p.screen("products")
    # A module whose weights files are absent says so where it is offered, and may still be chosen.
    p.wait("the weights mark", lambda: p.shown("#weights-patchcore"))
    mark = p.text("#weights-patchcore")
    assert "weights missing" in mark and "ostra models" in mark and "--module patchcore" in mark, mark
    assert p.find("input[name=module-patchcore]").is_enabled()
    assert p.finds("input[name=module-count]") and not p.finds("#weights-count")
    p.click("#product-list button[data-id=caps]")
    p.wait("the anomaly form", lambda: p.shown("#set-anomaly-threshold"))
    stored = open(product_json, "rb").read()

    # What is typed is what is saved: refused beside the field, before anything is sent.
    for field, typed, words in (("#set-anomaly-threshold", "abc", ("must be a number", "'abc'")),
                                ("#set-anomaly-threshold", "1,5", ("use a point", "1.5")),
                                ("#set-anomaly-threshold", "1e999", ("too large",)),
                                ("#set-anomaly-sigma", "abc", ("must be a number",)),
                                ("#set-count-tolerance", "-1", ("at least 0",)),
                                ("#set-count-min_area_frac", "2", ("from 0 to 1",)),
                                ("#set-count-expected_count", "2.5", ("whole number",))):
        was = p.find(field).get_attribute("value")
        set_field(p, field, typed)
        p.click("#product-save")
        refused_beside(p, field, *words)
        expect_note(p, "product-save", *words)
        assert open(product_json, "rb").read() == stored, f"{typed!r} in {field} changed product.json"
        set_field(p, field, was)
    # A threshold that makes every part NG asks first, naming the effect; declined, nothing saved.
    for typed in ("-5", "0"):
        set_field(p, "#set-anomaly-threshold", typed)
        p.click("#product-save")
        box = alert(p)
        assert "every part will be NG" in box.text, box.text
        box.dismiss()
        refused_beside(p, "#set-anomaly-threshold", "not saved", "every part will be NG")
        assert open(product_json, "rb").read() == stored, f"threshold {typed} changed product.json"
    p.shot("forms-threshold-refused")
    # The server's refusal marks the field it names.
    doc = json.loads(stored)
    doc["modules"][1]["max_area_frac"] = 0.0001
    code, reply = request(url, "PUT", "/products/caps", doc)
    assert code == 400 and reply.get("key"), (code, reply)
    set_field(p, "#set-anomaly-threshold", "")
    set_field(p, "#set-count-max_area_frac", "0.0001")
    p.click("#product-save")
    refused_beside(p, f"#set-count-{reply['key']}", reply["key"])
    assert open(product_json, "rb").read() == stored
    set_field(p, "#set-count-max_area_frac", "")
    set_field(p, "#set-anomaly-threshold", "0.75")
    p.click("#product-save")
    expect_note(p, "product-save", "saved caps")
    assert json.load(open(product_json))["modules"][0]["threshold"] == 0.75
    p.shot("forms-refused")

    # Unsaved settings survive another screen; picking another product asks first.
    set_field(p, "#set-anomaly-threshold", "0.8")
    p.screen("run")
    p.screen("products")
    p.wait("the product shown again", lambda: p.shown("#set-anomaly-threshold"))
    assert p.find("#set-anomaly-threshold").get_attribute("value") == "0.8"
    p.click("#product-list button[data-id=plain]")
    box = alert(p)
    assert "not saved" in box.text, box.text
    box.dismiss()
    assert p.text("#product-detail h2") == "caps"
    p.click("#product-save")
    expect_note(p, "product-save", "saved caps")

    # Teaching images: a label on the file field, the bar gone and the count right after.
    for field in ("upload-good", "upload-ng", "import-file", "product-definition"):
        assert p.drv.execute_script(
            "const f = document.getElementById(arguments[0]); return f.labels.length > 0 || !!f.getAttribute('aria-label');",
            field), f"#{field} has no label"
    goods = sorted(os.path.join(good_dir, f) for f in os.listdir(good_dir))
    p.find("#upload-good").send_keys("\n".join(goods))
    p.wait("the count after the upload", lambda: p.text("#count-good") == f"{len(goods)} images")
    assert not p.shown("#progress-good"), "the progress bar stayed after the upload"
    assert all(b.get_attribute("aria-label") for b in p.finds("#thumbs-good button")), "a × without a label"
    # Calibrate without defect samples points at the panel, not at a server folder.
    p.click("#product-calibrate")
    text = expect_note(p, "product-calibrate", "defect samples")
    assert artifacts not in text and "/ng" not in text, text
    # Teach: the answer in words, not raw JSON.
    set_field(p, "#set-anomaly-threshold", "")
    p.click("#product-save")
    expect_note(p, "product-save", "saved caps")
    p.click("#product-teach")
    p.wait("the teach answer", lambda: p.shown("#teach-result"), timeout=180)
    answer = p.text("#teach-result")
    assert answer.startswith(f"Taught from {len(goods)} good images") and "threshold" in answer and "{" not in answer, answer
    # A threshold far above every score the good pictures got at teaching asks first (no history yet).
    top = get(url, "/products/caps/taught")["modules"][0]["good_score_max"]
    assert top > 0, top
    set_field(p, "#set-anomaly-threshold", f"{11 * top:.6g}")
    p.click("#product-save")
    box = alert(p)
    assert "no part will be NG" in box.text and "when it was taught" in box.text, box.text
    box.dismiss()
    refused_beside(p, "#set-anomaly-threshold", "not saved", "far above")
    set_field(p, "#set-anomaly-threshold", "")
    p.click("#product-save")
    expect_note(p, "product-save", "saved caps")

    # Enter in the Id field creates the product; a long id stays inside the list.
    long_id = "line-7-" + "x" * 56
    assert post(url, "/products", {"id": long_id, "modules": ["anomaly"]})[0] == 200
    p.type("#new-product-id", "entered")
    p.find("input[name=module-count]").click()
    p.find("#new-product-id").send_keys(Keys.ENTER)
    p.wait("the product made with Enter", lambda: p.text("#product-detail h2") == "entered")
    p.wait("the long id listed", lambda: p.finds(f"#product-list button[data-id='{long_id}']"))
    over = p.drv.execute_script("""
        const b = document.querySelector(`#product-list button[data-id='${arguments[0]}']`);
        return b.scrollWidth - b.clientWidth + (b.getBoundingClientRect().right - b.closest('.card').getBoundingClientRect().right);""",
                                long_id)
    assert over <= 1, f"the long id overflows the list by {over} px"
    # An id of 300 characters: the refusal says why without repeating it.
    p.type("#new-product-id", "line-7-" + "y" * 293)
    p.find("input[name=module-count]").click()
    p.click("#new-product-create")
    text = expect_note(p, "new-product-create", "300 characters long")
    assert "yyyyyyyyyy" not in text, text
    p.find("input[name=module-count]").click()
    p.find("#new-product-id").clear()
    # A bundle over a product that exists: the way to replace it, not the server's folder.
    req = urllib.request.Request(url.rstrip("/") + "/products/plain/export", data=b"{}", method="POST",
                                 headers={"Content-Type": "application/json"})
    bundle = os.path.join(p.out, "plain.zip")
    with urllib.request.urlopen(req, timeout=60) as r, open(bundle, "wb") as f:
        f.write(r.read())
    p.find("#import-file").send_keys(bundle)
    p.click("#import-go")
    text = expect_note(p, "import-go", "product 'plain' already exists - to replace it", "Replace an existing product")
    assert artifacts not in text and "/products/" not in text, text

    # I/O: ports take whole decimal numbers only; an edit survives Run -> I/O.
    p.screen("io")
    p.wait("the output form", lambda: p.shown("#output-port"))
    if not p.find("#output-modbus").is_selected():
        p.find("#output-modbus").click()
    site = open(site_yaml, "rb").read()
    for typed in ("1e3", "0x1F6", "5.5", ""):
        set_field(p, "#output-port", typed)
        p.click("#output-save")
        refused_beside(p, "#output-port", "whole number" if typed else "enter a number")
        assert open(site_yaml, "rb").read() == site, f"port {typed!r} changed the site file"
    # Each Save's marks replace the last ones: the server refuses the host, the page the port,
    # then (port corrected) the heartbeat; only the heartbeat is marked in the end.
    set_field(p, "#output-host", "http://127.0.0.1")
    set_field(p, "#output-port", "6001")
    p.click("#output-save")
    refused_beside(p, "#output-host", "http://127.0.0.1")
    set_field(p, "#output-port", "0x4B02")
    p.click("#output-save")
    refused_beside(p, "#output-port", "0x4B02")
    set_field(p, "#output-port", "19402")
    set_field(p, "#output-heartbeat", "-1")
    p.click("#output-save")
    refused_beside(p, "#output-heartbeat", "heartbeat register")
    marked = p.drv.execute_script("""
        const card = document.getElementById('io-output');
        return [[...card.querySelectorAll('.invalid')].map(n => n.id), card.querySelectorAll('.field-error').length];""")
    assert marked == [["output-heartbeat"], 1], f"marks after the last Save: {marked}"
    set_field(p, "#output-host", "127.0.0.1")
    set_field(p, "#output-heartbeat", "")
    set_field(p, "#output-port", "6001")
    p.screen("run")
    p.screen("io")
    p.wait("the output form", lambda: p.shown("#output-port"))
    assert p.find("#output-port").get_attribute("value") == "6001", "the unsaved port was thrown away"
    p.find("#output-modbus").click()
    # A second press while the first is on its way is refused beside the button; the first goes on.
    busy = p.drv.execute_script("""
        const b = document.getElementById('output-save');
        b.focus(); b.click(); b.click();
        const n = document.getElementById('output-save-msg');
        return [n && !n.hidden ? n.innerText : '', document.activeElement === b];""")
    assert "still busy with the last press" in busy[0] and busy[1], busy
    expect_note(p, "output-save", "output saved")
    # The camera's settings: a bad value is refused by the server naming its key, beside the row.
    Select(p.find("#camera-driver")).select_by_value("drop_folder")
    for extra in p.finds("#camera-params .param")[1:]:
        extra.find_element(By.CSS_SELECTOR, "button").click()
    key, value = p.finds("#camera-params .param")[0].find_elements(By.CSS_SELECTOR, "input")
    key.clear(); key.send_keys("path")
    value.clear(); value.send_keys(drop_dir)
    p.click("#camera-param-add")
    key, value = p.finds("#camera-params .param")[1].find_elements(By.CSS_SELECTOR, "input")
    key.send_keys("timeout_s")
    value.send_keys("abc")
    site = open(site_yaml, "rb").read()
    p.click("#camera-save")
    expect_note(p, "camera-save", "camera.params.timeout_s")
    p.wait("the timeout_s value marked", lambda: "invalid" in (p.finds("#camera-params .param")[1]
           .find_elements(By.CSS_SELECTOR, "input")[1].get_attribute("class") or ""))
    assert open(site_yaml, "rb").read() == site
    p.shot("io-refused")
    # Back to the folder replay for the run below; Diagnose on a folder that is not there gives
    # its advice once, about the folder (no vendor program holds a folder).
    Select(p.find("#camera-driver")).select_by_value("file")
    p.finds("#camera-params .param")[1].find_element(By.CSS_SELECTOR, "button").click()
    value = p.finds("#camera-params .param")[0].find_elements(By.CSS_SELECTOR, "input")[1]
    value.clear(); value.send_keys(frames + "-missing")
    p.click("#camera-diagnose")
    p.wait("the diagnosis", lambda: p.shown("#camera-diagnosis"))
    advice = p.text("#camera-diagnosis")
    assert "failed" in advice and advice.count("must name a folder") == 1 and "vendor viewer" not in advice, advice
    value.clear(); value.send_keys(frames)
    p.click("#camera-save")
    expect_note(p, "camera-save", "camera saved")
    # Capture shows the replay's frames in turn: the first two alike, the third the defect.
    shots, src = [], None
    for i in range(3):
        p.click("#camera-capture")
        src, digest = p.wait(f"capture {i + 1}", lambda: captured(p, src))
        shots.append(digest)
    assert shots[0] == shots[1] != shots[2], f"captured frames {shots}"
    assert "first image" not in p.text("#camera-shot-caption")

    # Run: a product made or deleted in another window is offered or not once this one is looked at.
    p.screen("run")
    p.wait("caps in the picker", lambda: p.finds("#run-product option[value=caps]"))
    assert post(url, "/products", {"id": "later", "modules": ["anomaly"]})[0] == 200
    p.drv.execute_script("window.dispatchEvent(new Event('focus'))")
    p.wait("the new product offered", lambda: p.finds("#run-product option[value=later]"))
    Select(p.find("#run-product")).select_by_value("later")
    assert request(url, "DELETE", "/products/later")[0] == 200
    p.click("#run-start")  # the product is gone: refused, and the list follows
    p.wait("the deleted product withdrawn", lambda: not p.finds("#run-product option[value=later]"))
    # Whether the list followed before the click or after, no other product took its place.
    p.wait("the Start refused", lambda: p.shown("#run-start-msg"))
    assert p.find("#run-product").get_attribute("value") == "" and not get(url, "/runtime/status")["running"], \
        p.text("#run-state")
    assert "later is no longer offered" in p.text("#run-product-msg"), p.text("#run-product-msg")
    Select(p.find("#run-product")).select_by_value("caps")
    p.click("#run-start")
    p.wait("the run", lambda: p.text("#run-state").startswith("running caps"))
    # A product made meanwhile comes with the polls, no focus needed; one picked during the run
    # is put back, saying why.
    assert post(url, "/products", {"id": "polled", "modules": [{"type": "count", "expected_count": 1}]})[0] == 200
    p.wait("the product offered by the polls", lambda: p.finds("#run-product option[value=polled]"))
    Select(p.find("#run-product")).select_by_value("polled")
    p.wait("the running product put back", lambda: Select(p.find("#run-product")).first_selected_option.text == "caps")
    assert "caps is running" in p.text("#run-product-msg"), p.text("#run-product-msg")
    for i in (1, 2, 3):
        p.click("#run-trigger")
        p.wait(f"result {i}", lambda: status_total(p) == i)
    p.wait("3 rows", lambda: len(p.finds("#run-results tr")) == 3)
    cells = p.texts("#run-results td.num")
    assert not any(re.fullmatch(r"\d+\.0000", c) for c in cells), cells

    # Keyboard: Tab reaches a result row, Enter opens it.
    p.find("#run-trigger").send_keys("")  # focus
    p.drv.execute_script("document.getElementById('run-trigger').focus()")
    for _ in range(80):
        if p.drv.execute_script("const a = document.activeElement; return a.tagName === 'TR' && !!a.closest('#run-results');"):
            break
        p.drv.switch_to.active_element.send_keys(Keys.TAB)
    else:
        raise AssertionError("Tab never reached a result row")
    p.drv.switch_to.active_element.send_keys(Keys.ENTER)
    p.wait("the viewer opened with Enter", lambda: p.shown("#viewer-modules .module-card"))

    # Contrast of every verdict colour against its background, as text in a row and as the tile.
    ratios = p.drv.execute_script("""
        const rgb = (s) => s.match(/[\\d.]+/g).slice(0, 4).map(Number);
        const lum = ([r, g, b]) => { const f = (c) => { c /= 255; return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4; };
                                      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b); };
        const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
        const back = (e) => { for (; e; e = e.parentElement) { const c = rgb(getComputedStyle(e).backgroundColor);
                                                                if (c.length < 4 || c[3] > 0) return c; } return [255, 255, 255]; };
        const out = {};
        const row = document.querySelector('#run-results tr');
        for (const v of ['OK', 'NG', 'ERROR']) {
          const td = document.createElement('td'); td.className = 'verdict ' + v; td.textContent = v;
          row.append(td);
          out['row ' + v] = ratio(rgb(getComputedStyle(td).color), back(td));
          row.classList.add('hover-probe'); row.style.background = '#eef3fa';
          out['row hover ' + v] = ratio(rgb(getComputedStyle(td).color), back(td));
          row.style.background = ''; td.remove();
          const tile = document.createElement('div'); tile.className = 'live-verdict ' + v; document.body.append(tile);
          out['tile ' + v] = ratio(rgb(getComputedStyle(tile).color), back(tile));
          tile.remove();
        }
        return out;""")
    print("contrast " + ", ".join(f"{k} {v:.2f}" for k, v in ratios.items()), flush=True)
    low = {k: round(v, 2) for k, v in ratios.items() if v < 4.5}
    assert not low, f"below 4.5:1: {low}"

    # Stop asks first; declined, the run goes on.
    p.click("#run-stop")
    box = alert(p)
    assert "Stop the run of caps" in box.text, box.text
    box.dismiss()
    time.sleep(1.5)
    assert get(url, "/runtime/status")["running"], "a declined Stop stopped the run"
    p.click("#run-stop")
    alert(p).accept()
    p.wait("the run's end", lambda: p.text("#run-state").startswith("no run active"))
    p.shot("run-keyboard")


# ---------------------------------------------------------------------------------------------
def signedout(p, url, secret):
    """A click while signed out opens the prompt and is forgotten: nothing done, nothing later."""
    p.wait("the token prompt", lambda: p.drv.execute_script("return document.getElementById('token-dialog').open"))
    p.find("#token-input").send_keys(Keys.ESCAPE)
    p.wait("the Sign in state", lambda: p.shown("#signin-bar"))
    code, _ = request(url, "POST", "/runtime/start", {"product_id": "bottle"}, secret)
    assert code == 200, code
    for button in ("#run-trigger", "#run-stop", "#run-start"):
        p.drv.execute_script("const b = document.querySelector(arguments[0]); b.disabled = false; b.click();", button)
        p.wait(f"the prompt from {button}", lambda: p.drv.execute_script("return document.getElementById('token-dialog').open"))
        p.find("#token-input").send_keys(Keys.ESCAPE)
        p.wait("the prompt closed", lambda: not p.drv.execute_script("return document.getElementById('token-dialog').open"))
        text = p.text(f"{button}-msg")
        assert "signed out" in text and "create a product" not in text, f"{button}: {text!r}"
    p.shot("signed-out-clicks")
    time.sleep(2)
    # Someone signs in later: the Stop and Trigger pressed while signed out are not carried out.
    p.click("#signin-button")
    p.wait("the prompt", lambda: p.drv.execute_script("return document.getElementById('token-dialog').open"))
    p.type("#token-input", secret)
    p.click("#token-ok")
    p.wait("the run shown", lambda: p.text("#run-state").startswith("running bottle"))
    time.sleep(3)
    _, st = request(url, "GET", "/runtime/status", None, secret)
    assert st["running"], "a Stop pressed while signed out stopped the run after signing in"
    assert st.get("frames", 0) == 0 and st.get("inspected", 0) == 0, f"a Trigger pressed while signed out fired: {st}"
    for button in ("#run-trigger", "#run-stop", "#run-start"):
        assert not p.shown(f"{button}-msg"), f"the signed-out note of {button} stayed after signing in"
    request(url, "POST", "/runtime/stop", None, secret)


# ---------------------------------------------------------------------------------------------
def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def alarm_ids(p):
    return p.drv.execute_script("return [...document.querySelectorAll('#alarm-list li')].map(l => Number(l.dataset.id));")


def alarms(p, url, out, artifacts, frames, ostra):
    """Server-kept alarms across reloads and windows, the PLC outage traced to its results, the
    live view above the fold."""
    port = free_port()
    plc = subprocess.Popen([ostra, "io", "fake-plc", "--host", "127.0.0.1", "--port", str(port)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    other = None
    try:
        end = time.monotonic() + 30
        while time.monotonic() < end:
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", port)) == 0:
                    break
            time.sleep(0.2)
        assert put(url, "/io", {"sinks": [{"type": "record"}, {"type": "plc_tcp", "params": {"host": "127.0.0.1", "port": port}}]}) == 200
        p.drv.set_window_size(1366, 768)
        p.wait("the picker", lambda: p.finds("#run-product option[value=bad]"))
        Select(p.find("#run-product")).select_by_value("bad")
        p.click("#run-start")
        p.wait("the run", lambda: p.text("#run-state").startswith("running bad"))
        for i in (1, 2):
            p.click("#run-trigger")
            p.wait(f"result {i}", lambda: status_total(p) == i)
        # The PLC goes away mid-run: the results it never got say so, in the rows and the history.
        plc.terminate()
        plc.wait(10)
        for i in range(3, 8):
            p.click("#run-trigger")
            p.wait(f"result {i}", lambda: status_total(p) == i)
        p.wait("the undelivered rows", lambda: f"not delivered to plc_tcp at 127.0.0.1:{port}: " in p.text("#run-results"))
        assert "deferred" not in p.text("#run-results"), p.text("#run-results")
        p.wait("the sink alarm", lambda: p.finds("#alarm-list li[data-kind=sink_failing]"))
        assert f"127.0.0.1:{port}" in p.text("#alarm-list li[data-kind=sink_failing]"), p.text("#alarm-list")
        p.wait("the ERRORs-in-a-row alarm", lambda: p.finds("#alarm-list li[data-kind=errors_in_row]"))
        lines = [json.loads(l) for l in open(os.path.join(artifacts, "products/bad/logs/results.jsonl")) if l.strip()]
        assert "undelivered" not in lines[0], lines[0]
        late = [l for l in lines[2:] if any(u.get("sink") == "plc_tcp" for u in l.get("undelivered", []))]
        assert len(late) >= 3, lines
        p.find("#run-results tr.undelivered").click()
        p.wait("the viewer naming the sink", lambda: "plc_tcp" in p.text("#viewer-undelivered"))
        # The camera's folder goes for three parts: the camera-lost alarm is the third.
        hidden = frames + "-gone"
        os.rename(frames, hidden)
        try:
            for i in range(8, 11):
                p.click("#run-trigger")
                p.wait(f"result {i}", lambda: status_total(p) == i)
            p.wait("the camera alarm", lambda: p.finds("#alarm-list li[data-kind=camera_lost]"))
        finally:
            os.rename(hidden, frames)
        p.click("#run-stop")
        alert(p).accept()
        p.wait("the run's end", lambda: p.text("#run-state").startswith("no run active"))
        ids = alarm_ids(p)
        assert len(ids) == 3, p.texts("#alarm-list li")

        # At 1366 x 768 the verdict and the first result rows stay in view; at 150 % the verdict.
        p.click("#viewer-close")
        p.drv.execute_script("window.scrollTo(0, 0)")
        p.shot("alarms-1366")
        assert in_view(p, "#live-verdict"), f"the verdict tile is below the fold at 1366 x 768: {where(p, '#live-verdict')}"
        assert in_view(p, "#run-results tr"), f"no result row is in view at 1366 x 768: {where(p, '#run-results tr')}"
        p.drv.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                              {"width": 1366 * 2 // 3, "height": 768 * 2 // 3, "deviceScaleFactor": 1.5, "mobile": False})
        time.sleep(0.5)
        p.shot("alarms-150")
        top = p.drv.execute_script("return document.getElementById('live-verdict').getBoundingClientRect().top;")
        height = p.drv.execute_script("return innerHeight;")
        assert 0 <= top < height, f"the verdict tile's top {top} is outside the {height} px window at 150 %"
        row = p.drv.execute_script("const r = document.querySelector('#run-results tr'); return r ? r.getBoundingClientRect().top : 1e9;")
        print(f"at 150 %: verdict top {top:.0f} px, first row top {row:.0f} px of {height}", flush=True)
        assert row < height, f"the first result row starts at {row} px, below the {height} px window at 150 %"
        p.drv.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

        # A reload shows the same alarms; so does a window opened after them.
        p.drv.refresh()
        p.wait("the alarms after a reload", lambda: alarm_ids(p) == ids)
        other = Page(start_browser(), out)
        other.drv.get(url + "#run")
        other.wait("the alarms in a new window", lambda: alarm_ids(other) == ids)
        # Acknowledged in B: gone from A within the status poll, folded into A's history.
        other.click(f"#alarm-list li[data-id='{ids[0]}'] .alarm-ack")
        t0 = time.monotonic()
        p.wait("the acknowledgement in A", lambda: ids[0] not in alarm_ids(p), timeout=10)
        seen = time.monotonic() - t0
        print(f"acknowledged in B, gone from A after {seen:.2f} s", flush=True)
        assert seen <= 1.5, f"A took {seen:.2f} s"
        assert p.shown("#alarm-history") and not p.drv.execute_script("return document.getElementById('alarm-history').open")
        assert str(ids[0]) in p.drv.execute_script(
            "return [...document.querySelectorAll('#alarm-history li')].map(l => l.dataset.id).join(' ');")
        p.shot("alarms-acknowledged")
    finally:
        if plc.poll() is None:
            plc.terminate()
            plc.wait(10)
        if other:
            other.drv.quit()


# ---------------------------------------------------------------------------------------------
def figures(p, url, big_dir, small_dir):
    """Yield counts dropped frames, shown apart; parts per minute over the last minute, 0 after."""
    p.drv.set_window_size(1366, 768)
    assert put(url, "/io", {"camera": {"driver": "file", "params": {"path": big_dir}}}) == 200
    p.wait("the picker", lambda: p.finds("#run-product option[value=slow]"))
    # Bursts of parallel triggers on frames slow to judge until the queue drops one.
    Select(p.find("#run-product")).select_by_value("slow")
    p.click("#run-start")
    p.wait("the run", lambda: p.text("#run-state").startswith("running slow"))
    st = {}
    for burst in range(1, 4):
        threads = [threading.Thread(target=post, args=(url, "/runtime/trigger", {})) for _ in range(40)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        end = time.monotonic() + 180
        while time.monotonic() < end:
            st = get(url, "/runtime/status")
            if st["frames"] >= 40 * burst and st["inspected"] + st["dropped"] >= st["frames"]:
                break
            time.sleep(0.5)
        if st.get("dropped"):
            break
    assert st.get("dropped"), f"no frame was dropped: {st}"
    p.wait("the drops shown apart", lambda: p.text("#live-dropped") == f"{get(url, '/runtime/status')['dropped']} dropped")
    # The page shows the status's own yield, drops counted as parts without a verdict.
    p.wait("the yield of the status", lambda: abs(float(p.text("#live-yield").split()[0]) -
                                                  100 * get(url, "/runtime/status")["yield"]) < 0.06)
    assert float(p.text("#live-yield").split()[0]) < 100.0, p.text("#live-yield")
    p.shot("figures-dropped")
    p.click("#run-stop")
    alert(p).accept()
    p.wait("the run's end", lambda: p.text("#run-state").startswith("no run active"))

    # A paced line at 120 parts/min (in its first minute the figure is the rate so far), then
    # nothing: 0 once a minute has passed without a part.
    assert put(url, "/io", {"camera": {"driver": "file", "params": {"path": small_dir}}}) == 200
    Select(p.find("#run-product")).select_by_value("quick")
    p.click("#run-start")
    p.wait("the run", lambda: p.text("#run-state").startswith("running quick"))
    rate, seconds = 2.0, 25
    start = time.monotonic()
    n = 0
    while time.monotonic() - start < seconds:
        post(url, "/runtime/trigger", {})
        n += 1
        time.sleep(max(0.0, start + n / rate - time.monotonic()))
    ppm = float(p.text("#live-ppm"))
    print(f"parts/min shown after {seconds} s at {60 * rate:.0f}/min: {ppm}", flush=True)
    assert abs(ppm - 60 * rate) <= 0.1 * 60 * rate, ppm
    stopped = time.monotonic()
    p.wait("parts/min back to 0", lambda: p.text("#live-ppm") == "0", timeout=70)
    print(f"parts/min 0 after {time.monotonic() - stopped:.1f} s", flush=True)
    p.click("#run-stop")
    alert(p).accept()


def check(p, mode, url, out):
    if mode == "forms":
        forms(p, url, *sys.argv[4:9])
    elif mode == "signedout":
        signedout(p, url, sys.argv[4])
    elif mode == "alarms":
        alarms(p, url, out, *sys.argv[4:7])
    else:
        figures(p, url, sys.argv[4], sys.argv[5])
    severe = [e for e in p.drv.get_log("browser") if e["level"] == "SEVERE"
              and not any(c in e["message"] for c in (" 400 ", " 401 ", " 404 ", " 409 ", "(Bad Request)", "(Not Found)", "(Unauthorized)"))]
    assert not severe, severe


def main():
    return run_page(check)


if __name__ == "__main__":
    sys.exit(main())
