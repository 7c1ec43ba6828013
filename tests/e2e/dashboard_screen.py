#!/usr/bin/python3
"""The Run screen shows only what is live, or says it is not: signed out it shows no figure of the
server, triggers that found no run are counted and alarmed, an alarm from before a restart is
checked again by the new run, the viewer and the put-back note behave, and at 200 % zoom the
verdict stays in view with the run controls. Uses the page helpers of dashboard_browser.py,
dashboard_operator.py and dashboard_checks.py.

Usage: dashboard_screen.py signedout URL OUT TOKEN NEW_TOKEN
                                         (prints RESTART-NEW-TOKEN and waits for the caller to start
                                          the server again with NEW_TOKEN)
       dashboard_screen.py norun URL OUT
       dashboard_screen.py restart URL OUT FRAMES_DIR
                                         (prints STOP-NOW; once the server is down and the page
                                          says so, RESTART-NOW: the caller starts it again)
Screenshots go to OUT. Exit 0: passed; 1: failed (the reason on stderr); 77: no Chromium.
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dashboard_browser import run_page  # noqa: E402
from dashboard_checks import request  # noqa: E402
from dashboard_operator import dialog_open, in_view, where  # noqa: E402

from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import Select, WebDriverWait  # noqa: E402


def status(url, token=None):
    code, s = request(url, "GET", "/runtime/status", None, token)
    assert code == 200, (code, s)
    return s


def focused(p):
    return p.drv.execute_script("return document.activeElement && (document.activeElement.id || document.activeElement.dataset.key)")


def total(p):
    return p.text("#run-count-total").split("\n")[0]


def live_figures(p):
    """Every figure of the server the Run screen shows, as text ("" or "—" when none)."""
    return p.drv.execute_script("""
        const t = (css) => { const e = document.querySelector(css); return e && !e.hidden && e.offsetParent !== null ? e.innerText.trim() : ''; };
        return {verdict: t('#live-verdict'), yield: t('#live-yield'), ppm: t('#live-ppm'), why: t('#live-why'),
                dropped: t('#live-dropped'), counters: t('#run-counters'), rows: document.querySelectorAll('#run-results tr').length,
                frame: t('#live-frame') !== '' || !document.getElementById('live-frame').hidden,
                alarms: document.querySelectorAll('#alarm-list li').length, alarms_shown: t('#alarms'),
                flag: t('#alarm-flag'), history: t('#alarm-history'), norun: t('#run-no-run'), warnings: t('#run-warnings')};""")


def signedout(p, url, token, new_token):
    p.drv.set_window_size(1366, 768)
    p.wait("the token prompt", lambda: dialog_open(p))
    p.type("#token-input", token)
    p.click("#token-ok")
    p.wait("the product list", lambda: p.finds("#run-product option[value=bottle]"))
    # Triggers with no run first: their alarm stays listed (cleared by the start) for the check below.
    for _ in range(3):
        assert request(url, "POST", "/runtime/trigger", {}, token)[0] == 409
    code, _ = request(url, "POST", "/runtime/start", {"product_id": "bottle"}, token)
    assert code == 200, code
    for _ in range(4):
        assert request(url, "POST", "/runtime/trigger", {}, token)[0] == 200
    p.wait("4 parts", lambda: total(p) == "4")
    p.wait("the verdict and the rows", lambda: live_figures(p)["verdict"] in ("OK", "NG") and live_figures(p)["rows"] == 4)
    p.wait("the alarm listed", lambda: live_figures(p)["alarms"] == 1)
    shown = live_figures(p)
    assert "%" in shown["yield"] and shown["ppm"] not in ("", "—"), shown

    p.click("#signout-button")
    p.wait("the Sign in state", lambda: p.shown("#signin-bar"))
    assert not p.shown("#signout-button"), "Sign out offered while signed out"
    # The line runs on: the page shows none of it, and nothing it read before as if current.
    for _ in range(3):
        assert request(url, "POST", "/runtime/trigger", {}, token)[0] == 200
    time.sleep(2.5)  # a few of the page's status periods
    gone = live_figures(p)
    assert gone["verdict"] == "—" and gone["yield"] == "—" and gone["ppm"] == "—", gone
    assert gone["counters"] == "" and gone["rows"] == 0 and not gone["frame"] and gone["why"] == "", gone
    assert gone["alarms"] == 0 and gone["alarms_shown"] == "" and gone["flag"] == "" and gone["history"] == "", gone
    state = p.text("#run-state")
    assert state.startswith("signed out") and "not current" in state and "last read at" in state, state
    assert "running" not in p.text("#badge-run") and "unknown" in p.text("#badge-run"), p.text("#badge-run")
    # Controls look off, and a press opens the prompt and does nothing.
    opacity = float(p.drv.execute_script("return getComputedStyle(document.getElementById('run-trigger')).opacity"))
    assert opacity < 0.6, f"Trigger looks usable while signed out (opacity {opacity})"
    p.shot("signed-out-live")

    # Signed in again, the run shows at once.
    p.click("#signin-button")
    p.wait("the prompt", lambda: dialog_open(p))
    assert not p.shown("#token-hint"), p.text("#token-hint")
    p.type("#token-input", token)
    p.click("#token-ok")
    p.wait("7 parts", lambda: total(p) == "7")
    p.wait("the rows again", lambda: live_figures(p)["rows"] == 7)
    assert p.shown("#signout-button")

    # The server comes back with another token: the prompt says so, nothing typed was refused.
    print("RESTART-NEW-TOKEN", flush=True)
    p.wait("the token prompt", lambda: dialog_open(p), timeout=120)
    hint = p.text("#token-hint")
    assert p.shown("#token-hint") and "token changed" in hint and "not accepted" not in hint, hint
    assert not p.shown("#signout-button"), "Sign out offered while the prompt asks for a token"
    p.shot("token-changed")
    # A mistyped new token is then refused as such.
    p.type("#token-input", "not-it")
    p.click("#token-ok")
    p.wait("the typed token refused", lambda: dialog_open(p) and "not accepted" in p.text("#token-hint"))
    p.type("#token-input", new_token)
    p.click("#token-ok")
    p.wait("the run state with the new token", lambda: p.text("#run-state").startswith("no run active"))
    assert p.shown("#signout-button")


def norun(p, url):
    p.drv.set_window_size(1366, 768)
    p.wait("the product list", lambda: p.finds("#run-product option[value=bottle]"))
    p.wait("no run", lambda: p.text("#run-state").startswith("no run active"))
    assert not p.shown("#run-no-run")
    for _ in range(4):
        code, body = request(url, "POST", "/runtime/trigger", {})
        assert code == 409 and "no run is active" in body["detail"], (code, body)
    s = status(url)["triggers_without_run"]
    assert s["total"] == 4 and s["since_last_run"] == 4, s
    assert isinstance(s["first_at"], float) and s["last_at"] >= s["first_at"], s
    p.wait("the refused triggers on the Run screen", lambda: p.shown("#run-no-run") and p.text("#run-no-run").startswith("4 triggers since"))
    text = p.text("#run-no-run")
    assert "found no run - those parts were not inspected" in text, text
    p.wait("the alarm", lambda: p.finds("#alarm-list li[data-kind=triggers_without_run]"))
    assert "start a run" in p.text("#alarm-list li[data-kind=triggers_without_run]")
    p.shot("triggers-without-run")

    # Start clears the alarm and the count since the last run; the total stays.
    Select(p.find("#run-product")).select_by_value("bottle")
    p.click("#run-start")
    p.wait("the run", lambda: p.text("#run-state").startswith("running bottle"))
    p.wait("the note gone", lambda: not p.shown("#run-no-run"))
    p.wait("the alarm cleared", lambda: p.text("#alarm-list li[data-kind=triggers_without_run] .alarm-state") == "cleared")
    alarm = [a for a in status(url)["alarms"] if a["kind"] == "triggers_without_run"]
    assert len(alarm) == 1 and alarm[0]["active"] is False, alarm
    s = status(url)["triggers_without_run"]
    assert s["total"] == 4 and s["since_last_run"] == 0 and s["first_at"] is None, s

    # The viewer hands the keyboard back to the row that opened it.
    for _ in range(3):
        assert request(url, "POST", "/runtime/trigger", {})[0] == 200
    p.wait("3 rows", lambda: len(p.finds("#run-results tr")) == 3)
    second = p.finds("#run-results tr")[1]
    key = second.get_attribute("data-key")
    p.drv.execute_script("arguments[0].focus()", second)
    ActionChains(p.drv).send_keys(Keys.ENTER).perform()
    p.wait("the viewer", lambda: p.shown("#run-viewer") and focused(p) == "viewer-close")
    ActionChains(p.drv).send_keys(Keys.ENTER).perform()
    p.wait("the viewer closed", lambda: not p.shown("#run-viewer"))
    assert focused(p) == key, f"the focus went to {focused(p)!r}, not the row {key!r}"

    # Picking another product during the run puts the picker back with a note; the note goes
    # with the run.
    p.drv.execute_script("""const s = document.getElementById('run-product');
        s.append(new Option('other', 'other')); s.value = 'other'; s.dispatchEvent(new Event('change'));""")
    p.wait("the put-back note", lambda: "stop the run before picking" in p.text("#run-product-msg"))
    p.click("#run-stop")
    WebDriverWait(p.drv, 30).until(lambda d: d.switch_to.alert).accept()
    p.wait("no run", lambda: p.text("#run-state").startswith("no run active"))
    p.wait("the put-back note gone", lambda: not p.shown("#run-product-msg"))

    # At 200 % zoom of a 1366 x 624 screen: the verdict of the last part is in view with the run
    # controls, without scrolling; also while a part's refused triggers are listed.
    assert request(url, "POST", "/runtime/trigger", {})[0] == 409
    p.wait("the refused trigger", lambda: p.text("#run-no-run").startswith("1 trigger since"))
    p.drv.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                          {"width": 683, "height": 312, "deviceScaleFactor": 2, "mobile": False})
    p.drv.execute_script("window.scrollTo(0, 0)")
    p.wait("the window at 683 x 312", lambda: p.drv.execute_script("return innerWidth") == 683)
    p.wait("the verdict", lambda: p.text("#live-verdict") in ("OK", "NG"))
    for css in ("#live-verdict", "#run-start", "#run-stop", "#run-trigger"):
        assert in_view(p, css), "out of view at 683 x 312: " + where(p, css)
    p.shot("zoom-200")
    p.drv.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


# Notes in the page when its restart message first shows (epoch ms), without looking again.
WATCH_RESTART = """
    window.restartSeenAt = null;
    const bar = document.getElementById('restart-bar');
    new MutationObserver(() => { if (!bar.hidden && window.restartSeenAt === null) window.restartSeenAt = Date.now(); })
        .observe(bar, { attributes: true });"""


def restart(p, url, frames_dir):
    p.drv.set_window_size(1366, 768)
    p.wait("the product list", lambda: p.finds("#run-product option[value=bottle]"))
    # A second tab, left in the background: it must show the restart together with this one.
    first = p.drv.current_window_handle
    p.drv.switch_to.new_window("tab")
    p.drv.get(url)
    p.wait("the second tab", lambda: p.text("#run-state").startswith("no run active"))
    p.drv.execute_script(WATCH_RESTART)
    second = p.drv.current_window_handle
    p.drv.switch_to.window(first)
    p.drv.execute_script(WATCH_RESTART)
    Select(p.find("#run-product")).select_by_value("bottle")
    p.click("#run-start")
    p.wait("the run", lambda: p.text("#run-state").startswith("running bottle"))
    # The camera's folder goes for three parts: its alarm stands when the server stops.
    hidden = frames_dir + "-gone"
    os.rename(frames_dir, hidden)
    try:
        for i in (1, 2, 3):
            assert request(url, "POST", "/runtime/trigger", {})[0] == 200
            p.wait(f"result {i}", lambda: total(p) == str(i))
        p.wait("the camera alarm", lambda: p.finds("#alarm-list li[data-kind=camera_lost]"))
        print("STOP-NOW", flush=True)
        p.wait("the offline banner", lambda: p.shown("#offline-bar"))
    finally:
        os.rename(hidden, frames_dir)
    banner = p.text("#offline-bar")
    assert "every second" in banner or "asking again in" in banner, banner
    # The page backs off while the server stays away, and the banner says so.
    p.wait("the banner at the longest back-off", lambda: "asking again in 5 s" in p.text("#offline-bar"), timeout=30)
    print("RESTART-NOW", flush=True)
    p.wait("the restart message", lambda: p.shown("#restart-bar"), timeout=120)
    # The tab in the background saw it within about a poll of this one, before anyone looked.
    seen = p.drv.execute_script("return window.restartSeenAt")
    time.sleep(1.5)
    looked = p.drv.execute_script("return Date.now()")
    p.drv.switch_to.window(second)
    other = p.drv.execute_script("return window.restartSeenAt")
    assert other is not None and other <= looked, f"the background tab showed the restart only when looked at ({other}, {looked})"
    assert abs(other - seen) <= 1500, f"the background tab showed the restart {other - seen} ms after this one"
    assert not p.shown("#offline-bar"), "the background tab still says the server cannot be reached"
    p.drv.close()
    p.drv.switch_to.window(first)
    alarm = "#alarm-list li[data-kind=camera_lost]"
    p.wait("the alarm kept", lambda: p.finds(alarm))
    assert "not checked since" in p.text(alarm), p.text(alarm)
    # A run that grabs a frame with the same camera has checked it: no longer "not checked since".
    p.click("#restart-start")
    p.wait("the run again", lambda: p.text("#run-state").startswith("running bottle"))
    assert request(url, "POST", "/runtime/trigger", {})[0] == 200
    p.wait("a part of the new run", lambda: total(p) == "1")
    p.wait("the alarm checked", lambda: "not checked since" not in p.text(alarm))
    assert p.text(alarm + " .alarm-state") == "cleared", p.text(alarm)
    assert in_view(p, alarm + " .alarm-state"), where(p, alarm + " .alarm-state")
    camera = [a for a in status(url)["alarms"] if a["kind"] == "camera_lost"]
    assert len(camera) == 1 and camera[0]["before_restart"] is False and camera[0]["active"] is False, camera
    p.shot("restart-checked")


def check(p, mode, url, out):
    if mode == "signedout":
        signedout(p, url, sys.argv[4], sys.argv[5])
    elif mode == "norun":
        norun(p, url)
    else:
        restart(p, url, sys.argv[4])


if __name__ == "__main__":
    sys.exit(run_page(check))
