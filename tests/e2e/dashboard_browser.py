#!/usr/bin/python3
"""Drives the dashboard of a running `ostra serve` in headless Chromium, as an operator would.

Usage: dashboard_browser.py line URL OUT FRAMES_DIR GOOD_DIR PLC_PORT
       dashboard_browser.py token URL OUT TOKEN
       dashboard_browser.py watch URL OUT SECONDS [TABS]  (for the benchmark: prints "LOADED
                                                   <bytes>" once the page is up in TABS tabs
                                                   (default 1), then keeps them open)
Screenshots go to OUT. Exit 0: passed; 1: failed (the reason on stderr); 77: Chromium could not
start (the caller skips).
"""
import os
import sys
import time

try:
    from selenium import webdriver
    from selenium.common.exceptions import StaleElementReferenceException, TimeoutException, WebDriverException
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select, WebDriverWait
except ImportError as e:
    print(f"SKIP: python3-selenium is not installed ({e})", file=sys.stderr)
    sys.exit(77)

WAIT_S = 60  # generous: CI runs this beside other tests on two cores


def start_browser():
    opts = Options()
    for a in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1280,1000"):
        opts.add_argument(a)
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    opts.add_experimental_option("prefs", {"download.default_directory": os.path.abspath(sys.argv[3]),
                                           "download.prompt_for_download": False})
    last = None
    for _ in range(2):  # a loaded machine can miss chromedriver's start-up limit once
        try:
            return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
        except WebDriverException as e:
            last = e
            time.sleep(2)
    print(f"SKIP: Chromium cannot start: {str(last).strip()[:300]}", file=sys.stderr)
    sys.exit(77)


class Page:
    def __init__(self, drv, out):
        self.drv = drv
        self.out = out

    def wait(self, what, cond, timeout=WAIT_S):
        try:
            # The page redraws its lists and counters: an element can go stale between looks.
            return WebDriverWait(self.drv, timeout, poll_frequency=0.2,
                                 ignored_exceptions=(StaleElementReferenceException,)).until(lambda d: cond())
        except TimeoutException:
            msg = self.drv.execute_script(
                "return [...document.querySelectorAll('#message, .note')].filter(m => !m.hidden).map(m => m.textContent).join(' | ');")
            raise AssertionError(f"timed out waiting for {what}; page messages: {msg!r}")

    def find(self, css):
        return self.drv.find_element(By.CSS_SELECTOR, css)

    def finds(self, css):
        return self.drv.find_elements(By.CSS_SELECTOR, css)

    def shown(self, css):
        els = self.finds(css)
        return els[0] if els and els[0].is_displayed() else None

    def text(self, css):
        return self.drv.execute_script(
            "const e = document.querySelector(arguments[0]); return e ? e.innerText : '';", css)

    def texts(self, css):
        return self.drv.execute_script(
            "return [...document.querySelectorAll(arguments[0])].map(e => e.innerText);", css)

    def click(self, css):
        el = self.wait(f"{css} to be enabled", lambda: (lambda e: e if e and e.is_enabled() else None)(self.shown(css)))
        el.click()

    def type(self, css, text):
        el = self.wait(css, lambda: self.shown(css))
        el.clear()
        el.send_keys(text)

    def screen(self, name):
        self.click(f"nav .tab[data-screen={name}]")
        self.wait(f"the {name} screen", lambda: self.shown(f"#screen-{name}"))

    def message(self):
        return self.drv.execute_script("const m = document.getElementById('message'); return m.hidden ? '' : m.textContent;")

    def shot(self, name):
        self.drv.save_screenshot(os.path.join(self.out, name + ".png"))

    def image_loaded(self, css):
        return self.drv.execute_script(
            "const i = document.querySelector(arguments[0]); return !!i && i.complete && i.naturalWidth > 0;", css)


def set_up_io(p, frames_dir, plc_port):
    """I/O: the camera replays the frames folder; the output goes to the fake PLC too."""
    p.screen("io")
    p.wait("the camera settings", lambda: p.finds("#camera-params .param"))
    Select(p.find("#camera-driver")).select_by_value("file")
    rows = p.finds("#camera-params .param")
    for extra in rows[1:]:
        extra.find_element(By.CSS_SELECTOR, "button").click()
    key, value = rows[0].find_elements(By.CSS_SELECTOR, "input")
    key.clear(); key.send_keys("path")
    value.clear(); value.send_keys(frames_dir)
    p.click("#camera-save")
    p.wait("the camera saved", lambda: "camera saved" in p.text("#camera-save-msg"))
    p.click("#camera-capture")
    p.wait("the captured frame", lambda: p.image_loaded("#camera-shot"))
    # Toggle coil (test) pulses the coil of the PLC the trigger form names (not saved here).
    Select(p.find("#trigger-source")).select_by_value("coil_trigger")
    p.type("#trigger-port", str(plc_port))
    p.click("#toggle-coil")
    p.wait("the coil pulse", lambda: p.text("#toggle-result") != "")
    Select(p.find("#trigger-source")).select_by_value("software")
    if not p.find("#output-record").is_selected():
        p.find("#output-record").click()
    if not p.find("#output-modbus").is_selected():
        p.find("#output-modbus").click()
    p.type("#output-host", "127.0.0.1")
    p.type("#output-port", str(plc_port))
    p.click("#output-save")
    p.wait("the output saved", lambda: "output saved" in p.text("#output-save-msg"))
    p.click("#output-test")
    p.wait("the PLC connection test", lambda: p.text("#output-test-result").startswith("connected"))
    p.shot("io")


def line(p, frames_dir, good_dir, plc_port):
    p.wait("the badge", lambda: "device" in p.text("#badge"))

    # Products: a product with the anomaly module, ten good samples, Teach.
    p.screen("products")
    p.wait("the module list", lambda: p.shown("input[name=module-anomaly]"))
    p.type("#new-product-id", "bottle")
    p.find("input[name=module-anomaly]").click()
    p.click("#new-product-create")
    p.wait("the new product", lambda: p.text("#product-detail h2") == "bottle")
    goods = sorted(os.path.join(good_dir, f) for f in os.listdir(good_dir))
    p.wait("the upload field", lambda: p.shown("#upload-good")).send_keys("\n".join(goods))
    p.wait("10 good images", lambda: p.text("#count-good") == f"{len(goods)} images")
    p.wait("10 thumbnails", lambda: p.drv.execute_script(
        "return [...document.querySelectorAll('#thumbs-good img')].filter(i => i.complete && i.naturalWidth > 0).length") == len(goods))
    p.click("#product-teach")
    p.wait("the teach answer", lambda: p.shown("#teach-result"), timeout=180)
    assert p.text("#teach-result").startswith(f"Taught from {len(goods)} good images"), p.text("#teach-result")
    p.shot("products")

    set_up_io(p, frames_dir, plc_port)

    # Run: start, eight triggers, two of the eight frames are defects.
    p.screen("run")
    p.wait("the product in the picker", lambda: p.finds("#run-product option[value=bottle]"))
    Select(p.find("#run-product")).select_by_value("bottle")
    p.click("#run-start")
    p.wait("the run", lambda: p.text("#run-state").startswith("running"))
    for i in range(1, 9):  # at an operator's pace: each result is in before the next press
        p.click("#run-trigger")
        p.wait(f"result {i}", lambda: p.text("#run-count-total").split("\n")[0] == str(i))
    p.wait("8 results", lambda: len(p.finds("#run-results tr")) == 8)
    verdicts = p.texts("#run-results td.verdict")
    assert verdicts.count("NG") == 2 and verdicts.count("OK") == 6, verdicts
    p.wait("the counters", lambda: p.text("#run-count-total").startswith("8"))
    p.find("#run-results tr.stored").click()
    p.wait("the stored NG image", lambda: p.image_loaded("#run-viewer img.result-image"))
    p.shot("run")
    p.click("#run-stop")
    WebDriverWait(p.drv, WAIT_S).until(lambda d: d.switch_to.alert).accept()  # Stop asks first
    p.wait("the run's end", lambda: p.text("#run-state").startswith("no run active"))

    # Products: clear the history, confirming first.
    p.screen("products")
    p.wait("the history count", lambda: p.text("#history-count").startswith("8 results"))
    p.click("#history-clear")
    WebDriverWait(p.drv, WAIT_S).until(lambda d: d.switch_to.alert).accept()
    p.wait("the history cleared", lambda: p.text("#history-count").startswith("cleared"))
    p.shot("products-cleared")

    # Export the product, then import the downloaded bundle under another id.
    bundle = os.path.join(p.out, "bottle.zip")
    if os.path.exists(bundle):
        os.remove(bundle)
    p.click("#export-go")
    p.wait("the downloaded bundle", lambda: os.path.exists(bundle) and os.path.getsize(bundle) > 0)
    p.find("#import-file").send_keys(bundle)
    p.type("#import-id", "bottle-copy")
    p.click("#import-go")
    p.wait("the imported product", lambda: p.text("#product-detail h2") == "bottle-copy")
    assert p.finds("#product-list button[data-id=bottle-copy]")

    severe = [e for e in p.drv.get_log("browser") if e["level"] == "SEVERE"]
    assert not severe, severe


def token(p, secret):
    p.wait("the token prompt", lambda: p.drv.execute_script("return document.getElementById('token-dialog').open"))
    # Nothing behind the token has loaded: no badge data, no product list.
    assert "device" not in p.text("#badge"), p.text("#badge")
    assert not p.finds("#run-product option"), "products were listed before the token was given"
    p.type("#token-input", "not-the-token")
    p.click("#token-ok")
    p.wait("the prompt again, marked wrong", lambda: p.shown("#token-hint"))
    assert p.drv.execute_script("return document.getElementById('token-dialog').open")
    p.type("#token-input", secret)
    p.click("#token-ok")
    p.wait("the badge", lambda: "device" in p.text("#badge"))
    p.wait("the product list", lambda: p.finds("#run-product option[value=bottle]"))
    assert not p.drv.execute_script("return document.getElementById('token-dialog').open")
    p.shot("token")
    # The refused calls are the only failures the browser saw.
    severe = [e for e in p.drv.get_log("browser") if e["level"] == "SEVERE" and "401" not in e["message"]]
    assert not severe, severe


def watch(p, seconds, tabs=1):
    p.wait("the badge", lambda: "device" in p.text("#badge"))
    p.wait("the run's counters", lambda: p.finds("#run-count-total"))
    # What the first load transferred: the document and every file it loaded, not its data calls.
    size = p.drv.execute_script("""
        const nav = performance.getEntriesByType('navigation')[0];
        const files = performance.getEntriesByType('resource')
            .filter(e => e.initiatorType !== 'fetch' && e.initiatorType !== 'xmlhttprequest');
        return nav.transferSize + files.reduce((n, e) => n + e.transferSize, 0);""")
    for _ in range(tabs - 1):
        url = p.drv.current_url
        p.drv.switch_to.new_window("tab")
        p.drv.get(url)
        p.wait("the run's counters", lambda: p.finds("#run-count-total"))
    print(f"LOADED {size}", flush=True)
    time.sleep(seconds)


def run_page(check):
    """Opens the dashboard (argv: MODE URL OUT ...) in a new browser and runs check(p, mode, url,
    out). Returns the exit code: 0 passed, 1 failed (the reason on stderr, a screenshot in OUT)."""
    mode, url, out = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(out, exist_ok=True)
    drv = start_browser()
    p = Page(drv, out)
    try:
        drv.set_page_load_timeout(WAIT_S)
        drv.get(url)
        check(p, mode, url, out)
    except (AssertionError, WebDriverException) as e:
        try:
            p.shot("failure")
        except WebDriverException:
            pass
        print(f"FAILED: {e}", file=sys.stderr)
        return 1
    finally:
        drv.quit()
    print("PASSED")
    return 0


def check(p, mode, url, out):
    if mode == "line":
        line(p, sys.argv[4], sys.argv[5], int(sys.argv[6]))
    elif mode == "watch":
        watch(p, float(sys.argv[4]), int(sys.argv[5]) if len(sys.argv) > 5 else 1)
    else:
        token(p, sys.argv[4])


def main():
    return run_page(check)


if __name__ == "__main__":
    sys.exit(main())
