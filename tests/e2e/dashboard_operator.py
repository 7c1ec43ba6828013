#!/usr/bin/python3
"""The dashboard through an operator's shift in headless Chromium: what a result says, the forms
and their refusals, messages next to their buttons, alarms, the live view, several windows, the
token, a server restart. Uses the page helpers of dashboard_browser.py.

Usage: dashboard_operator.py shift URL OUT FRAMES_DIR BAD_ZIP BIG_FRAMES_DIR
       dashboard_operator.py windows URL OUT
       dashboard_operator.py restart URL OUT FRAMES_DIR TOKEN
                                                  (prints STOP-NOW / RESTART-NOW and waits for the
                                                   caller to stop / restart the server; then
                                                   RESTART-WITH-TOKEN: started again with TOKEN)
       dashboard_operator.py token URL OUT TOKEN
Screenshots go to OUT. Exit 0: passed; 1: failed (the reason on stderr); 77: no Chromium.
"""
import json
import os
import sys
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dashboard_browser import WAIT_S, Page, run_page, start_browser  # noqa: E402

from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import Select, WebDriverWait  # noqa: E402


def post(url, path, body):
    req = urllib.request.Request(url.rstrip("/") + path, data=json.dumps(body).encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, json.loads(r.read() or b"null")
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read() or b"null")


def put(url, path, body):
    req = urllib.request.Request(url.rstrip("/") + path, data=json.dumps(body).encode(), method="PUT",
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        return r.status


def get(url, path):
    with urllib.request.urlopen(url.rstrip("/") + path, timeout=30) as r:
        return json.loads(r.read())


def in_view(p, css):
    """Whether the element is shown and wholly inside the window. An edge may pass the window's by
    less than a pixel: the page scrolls by whole pixels while text lines end at fractions of one,
    so a message scrolled into view at the bottom can end 0.4 px below it with other fonts."""
    return p.drv.execute_script("""
        const e = document.querySelector(arguments[0]);
        if (!e || e.hidden || e.offsetParent === null) return false;
        const r = e.getBoundingClientRect();
        return r.top > -1 && r.left > -1 && r.bottom < innerHeight + 1 && r.right < innerWidth + 1 && r.height > 0;""", css)


def where(p, css):
    """The element's box against the window, for a failure message."""
    return p.drv.execute_script("""
        const e = document.querySelector(arguments[0]);
        if (!e) return 'absent';
        const r = e.getBoundingClientRect();
        return `top ${r.top} bottom ${r.bottom} left ${r.left} right ${r.right} in a window of ` +
               `${innerWidth} x ${innerHeight} scrolled to ${scrollY} of ${document.documentElement.scrollHeight}`;""", css)


def note_of(p, button_id):
    return p.text(f"#{button_id}-msg .note-text") if p.shown(f"#{button_id}-msg") else ""


def expect_note(p, button_id, *words):
    p.wait(f"the message beside #{button_id} saying {words}",
           lambda: all(w in note_of(p, button_id) for w in words))
    assert in_view(p, f"#{button_id}-msg"), \
        f"the message of #{button_id} is out of view: {where(p, f'#{button_id}-msg')}"
    text = note_of(p, button_id)
    assert "\n" not in text and "        " not in text, f"command-line formatting in {text!r}"
    return text


def no_severe(p, allowed=()):
    severe = [e for e in p.drv.get_log("browser") if e["level"] == "SEVERE"
              and not any(a in e["message"] for a in allowed)]
    assert not severe, severe


def set_field(p, css, value):
    el = p.wait(css, lambda: p.shown(css))
    el.clear()
    if value != "":
        el.send_keys(value)


def shift(p, url, frames_dir, bad_zip, big_dir):
    p.drv.set_window_size(1366, 768)
    p.wait("the badge", lambda: "device" in p.text("#badge"))

    # Products: a product whose count module is set through its form.
    p.screen("products")
    p.wait("the module list", lambda: p.shown("input[name=module-count]"))
    p.type("#new-product-id", "caps")
    p.find("input[name=module-anomaly]").click()
    p.find("input[name=module-count]").click()
    p.click("#new-product-create")
    p.wait("the new product", lambda: p.text("#product-detail h2") == "caps")
    p.wait("the count form", lambda: p.shown("#set-count-tolerance"))
    assert "nullnull" not in p.text("#product-detail") and not p.text("#product-detail").endswith("null")
    set_field(p, "#set-count-tolerance", "-5")
    p.click("#product-save")
    expect_note(p, "product-save", "tolerance", "must be a number of at least 0")  # refused on the page
    assert "invalid" in p.find("#set-count-tolerance").get_attribute("class")
    # A misspelt key typed into the JSON is named, not ignored.
    p.find("#definition-advanced summary").click()
    area = p.wait("the JSON", lambda: p.shown("#product-definition"))
    area.clear()
    area.send_keys('{"modules": ["anomaly", {"type": "count", "tolerancee": 1}]}')
    p.click("#product-save")
    expect_note(p, "product-save", "unknown setting 'tolerancee'")
    p.find("#definition-advanced summary").click()
    set_field(p, "#set-count-tolerance", "1")
    set_field(p, "#set-count-expected_count", "1")
    p.click("#product-save")
    expect_note(p, "product-save", "saved caps")
    assert get(url, "/products/caps")["modules"][1] == {"type": "count", "tolerance": 1, "expected_count": 1}
    # Calibrate without images: its refusal beside its button, in view.
    p.click("#product-calibrate")
    expect_note(p, "product-calibrate", "add defect samples first")
    # A damaged bundle: refused beside Import, named as the operator's file, no old answer beside.
    p.find("#import-file").send_keys(bad_zip)
    p.click("#import-go")
    text = expect_note(p, "import-go", "the uploaded bundle")
    assert ".transfer" not in text, text
    assert p.text("#import-result") == "", p.text("#import-result")
    p.shot("products-refusals")

    # I/O: values that cannot work are refused on Save, naming the setting.
    p.screen("io")
    p.wait("the camera settings", lambda: p.finds("#camera-params .param"))
    Select(p.find("#camera-driver")).select_by_value("file")
    key, value = p.finds("#camera-params .param")[0].find_elements(By.CSS_SELECTOR, "input")
    key.clear(); key.send_keys("path")
    value.clear(); value.send_keys(frames_dir + "-missing")
    p.click("#camera-save")
    expect_note(p, "camera-save", "camera.params.path", "does not exist")
    value.clear(); value.send_keys(frames_dir)
    p.click("#camera-save")
    expect_note(p, "camera-save", "camera saved")
    if not p.find("#output-modbus").is_selected():
        p.find("#output-modbus").click()
    # Numbers out of range are refused on the page; the host by the server.
    for field, bad, words in (("#output-port", "99999", "port"), ("#output-verdict", "70000", "Verdict register"),
                              ("#output-heartbeat", "-1", "heartbeat register"), ("#output-host", "not a host!!", "host")):
        set_field(p, field, bad)
        p.click("#output-save")
        expect_note(p, "output-save", words)
        set_field(p, field, {"#output-port": "5030", "#output-verdict": "100", "#output-heartbeat": "",
                             "#output-host": "127.0.0.1"}[field])
    p.find("#output-modbus").click()  # off again: no PLC in this test
    p.click("#output-save")
    expect_note(p, "output-save", "output saved")
    # An unsaved camera edit survives saving the trigger.
    value = p.finds("#camera-params .param")[0].find_elements(By.CSS_SELECTOR, "input")[1]  # redrawn when saved
    value.clear(); value.send_keys("/typed/but/not/saved")
    p.click("#trigger-save")
    expect_note(p, "trigger-save", "trigger saved")
    assert p.finds("#camera-params .param")[0].find_elements(By.CSS_SELECTOR, "input")[1].get_attribute("value") \
        == "/typed/but/not/saved"
    value.clear(); value.send_keys(frames_dir)
    p.shot("io-refusals")

    # Run: the untaught module is a warning beside the run state; ERROR rows say why.
    p.screen("run")
    p.wait("caps in the picker", lambda: p.finds("#run-product option[value=caps]"))
    Select(p.find("#run-product")).select_by_value("caps")
    p.click("#run-start")
    p.wait("the run", lambda: p.text("#run-state").startswith("running caps"))
    p.wait("the warning", lambda: "anomaly: not taught - every part will be ERROR" in p.text("#run-warnings"))
    p.click("#run-trigger")
    p.wait("the ERROR row", lambda: p.texts("#run-results td.verdict") == ["ERROR"])
    row = p.find("#run-results tr")
    cells = [c.text for c in row.find_elements(By.CSS_SELECTOR, "td")]
    assert cells[3] == "—" and cells[4] == "—", cells
    assert "anomaly: not taught - teach the product with good images first" in cells[7], cells[7]
    assert "count:" in cells[7] and "counted, expected 1" in cells[7], cells[7]
    row.click()
    p.wait("the viewer", lambda: p.shown("#viewer-modules .module-card"))
    assert "ERROR · frame" in p.text("#viewer-title"), p.text("#viewer-title")
    p.wait("the live verdict", lambda: p.text("#live-verdict") == "ERROR")
    p.wait("the live frame", lambda: p.image_loaded("#live-frame"))
    # A row of ERRORs raises an alarm, listed with its time until acknowledged.
    for i in range(2, 7):
        p.click("#run-trigger")
        p.wait(f"result {i}", lambda: p.text("#run-count-total").split("\n")[0] == str(i))
    p.wait("the ERROR alarm", lambda: p.shown("#alarm-flag") and "ERROR results in a row" in p.text("#alarm-list"))
    p.shot("run-alarm-1366")
    p.drv.set_window_size(800, 900)
    time.sleep(0.5)
    p.shot("run-alarm-800")
    p.drv.set_window_size(1366, 768)
    p.click("#alarm-list .alarm-ack")
    p.wait("the alarm acknowledged", lambda: not p.shown("#alarm-flag"))
    # Delete product: refused during its run, beside the button.
    p.screen("products")
    p.click("#product-list button[data-id=caps]")
    p.wait("caps", lambda: p.text("#product-detail h2") == "caps")
    p.click("#product-delete")
    WebDriverWait(p.drv, WAIT_S).until(lambda d: d.switch_to.alert).accept()
    expect_note(p, "product-delete", "is running - stop the run first")
    # Teach, Calibrate and Clear history are refused during its run as well, each beside its button.
    for button in ("product-teach", "product-calibrate", "history-clear"):
        p.click(f"#{button}")
        if button == "history-clear":
            WebDriverWait(p.drv, WAIT_S).until(lambda d: d.switch_to.alert).accept()
        expect_note(p, button, "is running - stop the run first")
    p.screen("run")
    p.click("#run-stop")
    WebDriverWait(p.drv, WAIT_S).until(lambda d: d.switch_to.alert).accept()  # Stop asks first
    p.wait("the run's end", lambda: p.text("#run-state").startswith("no run active"))

    # A product that runs without teaching: the camera folder goes -> a row of ERRORs -> alarm.
    assert post(url, "/products", {"id": "plain", "modules": [{"type": "count", "expected_count": 1, "tolerance": 99}]})[0] == 200
    p.drv.refresh()
    p.wait("plain in the picker", lambda: p.finds("#run-product option[value=plain]"))
    Select(p.find("#run-product")).select_by_value("plain")
    p.click("#run-start")
    p.wait("the run", lambda: p.text("#run-state").startswith("running plain"))
    assert p.text("#run-warnings") == "", p.text("#run-warnings")
    p.click("#run-trigger")
    p.wait("an OK", lambda: p.text("#live-verdict") == "OK")
    hidden = frames_dir + "-gone"
    os.rename(frames_dir, hidden)
    try:
        for i in range(2, 8):
            p.click("#run-trigger")
            p.wait(f"result {i}", lambda: p.text("#run-count-total").split("\n")[0] == str(i))
        p.wait("the camera alarm", lambda: p.shown("#alarm-flag") and
               any(w in p.text("#alarm-list") for w in ("ERROR results in a row", "camera")))
        assert "camera" in p.text("#run-results"), p.text("#run-results")
    finally:
        os.rename(hidden, frames_dir)
    p.click("#run-stop")
    WebDriverWait(p.drv, WAIT_S).until(lambda d: d.switch_to.alert).accept()  # Stop asks first
    p.wait("the run's end", lambda: p.text("#run-state").startswith("no run active"))

    # Dropped frames: large frames that take long to judge (code reading over 9 million
    # pixels), bursts of parallel triggers until the queue drops one.
    assert put(url, "/io", {"camera": {"driver": "file", "params": {"path": big_dir}}}) == 200
    assert post(url, "/products", {"id": "slow", "modules": [
        {"type": "barcode", "min_codes": 0}, {"type": "count", "expected_count": 1, "tolerance": 99}]})[0] == 200
    p.drv.refresh()
    p.wait("slow in the picker", lambda: p.finds("#run-product option[value=slow]"))
    Select(p.find("#run-product")).select_by_value("slow")
    p.click("#run-start")
    p.wait("the run", lambda: p.text("#run-state").startswith("running slow"))
    dropped = 0
    for burst in range(1, 4):
        threads = [threading.Thread(target=post, args=(url, "/runtime/trigger", {})) for _ in range(40)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        # Every trigger taken: each frame is either judged or dropped.
        end = time.monotonic() + 180
        while time.monotonic() < end:
            st = get(url, "/runtime/status")
            dropped = st["dropped"]
            if dropped or (st["frames"] >= 40 * burst and st["inspected"] + st["dropped"] >= st["frames"]):
                break
            time.sleep(0.5)
        if dropped:
            break
    assert dropped, f"no frame was dropped: {get(url, '/runtime/status')}"
    p.wait("the dropped-frames alarm", lambda: "dropped" in p.text("#alarm-list"))
    p.shot("run-dropped")
    p.click("#run-stop")
    WebDriverWait(p.drv, WAIT_S).until(lambda d: d.switch_to.alert).accept()  # Stop asks first
    p.wait("the run's end", lambda: p.text("#run-state").startswith("no run active"))

    # Delete product, confirmed.
    p.screen("products")
    p.click("#product-list button[data-id=caps]")
    p.wait("caps", lambda: p.text("#product-detail h2") == "caps")
    p.click("#product-delete")
    WebDriverWait(p.drv, WAIT_S).until(lambda d: d.switch_to.alert).accept()
    p.wait("caps gone", lambda: not p.finds("#product-list button[data-id=caps]"))
    assert "caps" not in get(url, "/products")["products"]
    no_severe(p, allowed=("400", "404", "409"))


def windows(p, url, out):
    """Two windows: a run started in one shows in the other within 1.5 s, and back."""
    other = Page(start_browser(), out)
    try:
        other.drv.get(url)
        for page in (p, other):
            page.wait("the run screen", lambda: page.finds("#run-product option[value=bottle]"))
            page.wait("no run", lambda: page.text("#run-state").startswith("no run active"))
        Select(p.find("#run-product")).select_by_value("bottle")
        p.click("#run-start")
        t0 = time.monotonic()
        other.wait("the run in the other window", lambda: other.text("#run-state").startswith("running bottle"), timeout=10)
        seen = time.monotonic() - t0
        print(f"other window in step after {seen:.2f} s", flush=True)
        assert seen <= 1.5, f"the other window took {seen:.2f} s"
        assert other.find("#run-trigger").is_enabled() and not other.find("#run-start").is_enabled()
        other.click("#run-stop")
        WebDriverWait(other.drv, WAIT_S).until(lambda d: d.switch_to.alert).accept()  # Stop asks first
        t0 = time.monotonic()
        p.wait("the stop in the first window", lambda: p.text("#run-state").startswith("no run active"), timeout=10)
        seen = time.monotonic() - t0
        assert seen <= 1.5, f"the first window took {seen:.2f} s"
        other.shot("windows-other")
    finally:
        other.drv.quit()


def focused(p):
    return p.drv.execute_script("return document.activeElement && document.activeElement.id")


def signed_in_token(p):
    return p.drv.execute_script("return sessionStorage.getItem('ostra.token')")


def dialog_open(p):
    return p.drv.execute_script("return document.getElementById('token-dialog').open")


def restart(p, url, frames_dir, secret):
    p.wait("the run screen", lambda: p.finds("#run-product option[value=bottle]"))
    Select(p.find("#run-product")).select_by_value("bottle")
    # By keyboard: Start hands the focus to Trigger once the run is on; on Trigger (or a foot
    # switch sending Enter) every press is a part, and the focus stays for the next one.
    p.drv.execute_script("document.getElementById('run-start').focus()")
    ActionChains(p.drv).send_keys(Keys.ENTER).perform()
    p.wait("the run", lambda: p.text("#run-state").startswith("running bottle"))
    p.wait("the focus on Trigger", lambda: focused(p) == "run-trigger")
    ActionChains(p.drv).send_keys(Keys.ENTER * 4).perform()
    p.wait("4 parts", lambda: p.text("#run-count-total").split("\n")[0] == "4")
    assert focused(p) == "run-trigger", f"the focus went to {focused(p)!r}"
    # The camera's folder goes for three parts: an alarm nobody acknowledges before the restart.
    hidden = frames_dir + "-gone"
    os.rename(frames_dir, hidden)
    try:
        for i in (5, 6, 7):
            p.click("#run-trigger")
            p.wait(f"result {i}", lambda: p.text("#run-count-total").split("\n")[0] == str(i))
        p.wait("the camera alarm", lambda: p.finds("#alarm-list li[data-kind=camera_lost]"))
    finally:
        os.rename(hidden, frames_dir)
    alarm = p.find("#alarm-list li[data-kind=camera_lost]").get_attribute("data-id")
    # The product's teaching images in view, to add one while the server is away.
    p.screen("products")
    p.click("#product-list button[data-id=bottle]")
    p.wait("the image count", lambda: p.text("#count-good") == "0 images")
    p.screen("run")
    print("STOP-NOW", flush=True)
    p.wait("the offline banner", lambda: p.shown("#offline-bar"))
    for b in ("#run-start", "#run-stop", "#run-trigger"):
        assert p.find(b).get_attribute("disabled") is not None, b + " still enabled"
    p.wait("the run state unknown in the badge", lambda: "unknown" in p.text("#badge-run"))
    p.shot("offline")
    # A screen opened during the outage says so; the note goes once the server answers again.
    p.screen("products")
    p.wait("the outage message", lambda: "cannot be reached" in p.message())
    p.find("#upload-good").send_keys(os.path.join(frames_dir, sorted(os.listdir(frames_dir))[0]))
    p.wait("the upload's outage", lambda: "cannot be reached" in p.text("#count-good"))
    print("RESTART-NOW", flush=True)
    p.wait("the banner gone", lambda: not p.shown("#offline-bar"))
    p.wait("the outage message gone", lambda: p.message() == "")
    p.wait("the image count read again", lambda: p.text("#count-good") == "0 images")
    p.screen("run")
    p.wait("the restart message", lambda: p.shown("#restart-bar"))
    text = p.text("#restart-text")
    # The page saw 7 parts; the server may have inspected more before it went.
    assert "the server restarted at" in text.lower() and "the run of bottle ended after at least 7 parts" in text, text
    assert p.shown("#restart-start")
    # The alarm raised before the restart is still listed, marked as such, and acknowledges.
    p.wait("the alarm kept", lambda: p.finds(f"#alarm-list li[data-id='{alarm}']"))
    words = p.text(f"#alarm-list li[data-id='{alarm}']")
    assert "from before the server restarted" in words and "cleared" not in words, words
    p.shot("restarted")
    p.click(f"#alarm-list li[data-id='{alarm}'] .alarm-ack")
    p.wait("the alarm acknowledged", lambda: not p.finds(f"#alarm-list li[data-id='{alarm}']"))
    assert focused(p) == "run-start", f"the focus went to {focused(p)!r} with the acknowledged alarm"  # not to the page
    assert alarm in p.drv.execute_script(
        "return [...document.querySelectorAll('#alarm-history li')].map(l => l.dataset.id);")
    p.click("#restart-start")
    p.wait("the run again", lambda: p.text("#run-state").startswith("running bottle"))
    # Failed loads while the server was down: a handful, not one a second for every part.
    severe = [e for e in p.drv.get_log("browser") if e["level"] == "SEVERE"]
    assert len(severe) <= 15, f"{len(severe)} console errors: {severe[:3]}"

    # The server comes back wanting a token: the prompt, and no outage banner beside it.
    print("RESTART-WITH-TOKEN", flush=True)
    p.wait("the token prompt", lambda: dialog_open(p), timeout=120)
    p.wait("no outage banner with the prompt", lambda: not p.shown("#offline-bar"))
    # What the page read of the run before holds no more: not shown as if it did.
    p.wait("the run state not known", lambda: "unknown" in p.text("#badge-run") and "signed out" in p.text("#run-state"))
    p.shot("token-changed")
    p.type("#token-input", secret)
    p.click("#token-ok")
    p.wait("the run state after signing in", lambda: p.text("#run-state").startswith("no run active"))
    assert not p.shown("#offline-bar") and not p.shown("#signin-bar")
    # Sign out: the token is gone, and a click then opens the prompt and is not carried out.
    p.click("#signout-button")
    p.wait("the Sign in state", lambda: p.shown("#signin-bar") and not p.shown("#signout-button"))
    assert signed_in_token(p) is None and not dialog_open(p)
    Select(p.find("#run-product")).select_by_value("bottle")
    p.click("#run-start")
    p.wait("the prompt from Start", lambda: dialog_open(p))
    p.find("#token-input").send_keys(Keys.ESCAPE)
    assert "signed out" in p.text("#run-start-msg"), p.text("#run-start-msg")
    p.shot("signed-out")
    p.click("#signin-button")
    p.wait("the prompt", lambda: dialog_open(p))
    p.type("#token-input", secret)
    p.click("#token-ok")
    p.wait("the Sign out button back", lambda: p.shown("#signout-button"))
    p.wait("the run state read with the token", lambda: p.text("#run-state").startswith("no run active"))
    req = urllib.request.Request(url.rstrip("/") + "/runtime/status", headers={"Authorization": "Bearer " + secret})
    with urllib.request.urlopen(req, timeout=30) as r:
        assert not json.loads(r.read())["running"], "the Start pressed while signed out was carried out"


def token(p, url, secret):
    p.wait("the token prompt", lambda: p.drv.execute_script("return document.getElementById('token-dialog').open"))
    p.find("#token-input").send_keys(Keys.ESCAPE)
    p.wait("the Sign in state", lambda: p.shown("#signin-bar") and p.shown("#signin-button"))
    assert not p.drv.execute_script("return document.getElementById('token-dialog').open")
    p.shot("signed-out")
    p.click("#signin-button")
    p.wait("the prompt again", lambda: p.drv.execute_script("return document.getElementById('token-dialog').open"))
    p.type("#token-input", secret)
    p.click("#token-ok")
    p.wait("the product list", lambda: p.finds("#run-product option[value=bottle]"))
    p.wait("a live Trigger state", lambda: p.text("#run-state").startswith("no run active"))
    assert not p.shown("#signin-bar")
    # A new tab of the same server takes the token from this one: no prompt.
    p.drv.switch_to.new_window("tab")
    p.drv.get(url)
    p.wait("the product list in the new tab", lambda: p.finds("#run-product option[value=bottle]"))
    assert not p.drv.execute_script("return document.getElementById('token-dialog').open")
    assert not p.shown("#signin-bar")
    p.shot("second-tab")


def check(p, mode, url, out):
    if mode == "shift":
        shift(p, url, sys.argv[4], sys.argv[5], sys.argv[6])
    elif mode == "windows":
        windows(p, url, out)
    elif mode == "restart":
        restart(p, url, sys.argv[4], sys.argv[5])
    else:
        token(p, url, sys.argv[4])


def main():
    return run_page(check)


if __name__ == "__main__":
    sys.exit(main())
