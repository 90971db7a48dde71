#!/usr/bin/python3
"""The lab's web page in a real browser (Debian's chromium, headless).

Starts tcp9001-lab with --http on free ports in a scratch directory, drives
the page with Selenium through the system chromedriver, and checks it
against the protocol, spoken by ifcctl:
  - a page of another origin (another local port) that tries fetches and a
    form post against the lab changes no fault rule and no value;
  - the page shows the default tables;
  - a change made over the protocol shows in its cell;
  - a value edited in the page is what the protocol then reads;
  - a fault rule added in the page is met by the next client;
  - a lab with a token is opened through the URL it prints, and its page
    works with the cookie that sets;
  - a lab acting a scenario out on a virtual clock shows the clock, the
    phase and each signal's chart, with the events as marks once the clock
    is wound past them.
Saves a screenshot of the page to the path given as third argument.

Usage: lab_page_test.py LAB_EXE IFCCTL_EXE SCREENSHOT.png
Exit status 77 (skipped) when chromium, chromedriver or Selenium is missing.
"""
import functools
import http.server
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

# Exits 77 (skipped) without Selenium.
from browser import SKIP, Lab, chromium, missing_browser, wait_until
from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys


# A page of another origin: what any site the user visits could send to the
# lab without asking first (a form post of JSON-looking text, fetches in
# no-cors mode), what needs a preflight that the lab never grants (PUT and
# DELETE, JSON), and a read. Its title says when all of it is over.
OTHER_SITE_PAGE = """<!doctype html>
<html><body>
<iframe name="sink"></iframe>
<form id="post" method="POST" action="LAB/api/faults" enctype="text/plain" target="sink">
<input name='{"rule":"*:close","pad":"' value='"}'>
</form>
<script>
const lab = "LAB";
const tries = [
  fetch(lab + "/api/faults", {method: "POST", mode: "no-cors",
        headers: {"Content-Type": "text/plain"}, body: JSON.stringify({rule: "*:close"})}),
  fetch(lab + "/api/settings/valve/VAL_main_on/2", {method: "PUT",
        headers: {"Content-Type": "application/json"}, body: JSON.stringify({value: 7})}),
  fetch(lab + "/api/faults/1", {method: "DELETE"}),
  fetch(lab + "/api/settings").then((r) => r.text()),
];
Promise.allSettled(tries).then((results) => {
  window.outcomes = results.map((r) => r.status);
  document.querySelector("iframe").addEventListener("load", () => { document.title = "done"; });
  document.getElementById("post").submit();
});
</script>
</body></html>
"""


class OtherSite:
    """OTHER_SITE_PAGE served on another local port, until stop()."""

    def __init__(self, directory, lab_origin):
        os.makedirs(directory)
        with open(os.path.join(directory, "index.html"), "w") as page:
            page.write(OTHER_SITE_PAGE.replace("LAB", lab_origin))
        handler = functools.partial(QuietHandler, directory=directory)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        self.thread = threading.Thread(target=self.server.serve_forever)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    lab_exe, ifcctl_exe, screenshot = sys.argv[1:]
    if missing_browser():
        print(missing_browser())
        return SKIP

    scratch = tempfile.mkdtemp(prefix="tcp9001-browser-")
    lab = token_lab = proxy_lab = scenario_lab = other_site = driver = None
    try:
        lab = Lab(lab_exe, scratch)

        def ifcctl(*args):
            return subprocess.run([ifcctl_exe, "--port", str(lab.port), *args],
                                  capture_output=True, text=True, timeout=20)

        driver = chromium(scratch)

        # Another site's page changes nothing: neither the rule that is
        # there nor a value, and adds no rule.
        assert lab.api("POST", "/api/faults", {"rule": "IFC_get_stat:delay=1"})[0] == 201
        faults_before = lab.api("GET", "/api/faults")[1]
        other_site = OtherSite(os.path.join(scratch, "other-site"), f"http://127.0.0.1:{lab.http_port}")
        driver.get(other_site.url)
        wait_until(driver, lambda: driver.title == "done", "the other site's requests to end")
        outcomes = driver.execute_script("return window.outcomes")
        # The no-cors POST is sent (and refused unseen); the others fail.
        assert outcomes == ["fulfilled", "rejected", "rejected", "rejected"], outcomes
        assert lab.api("GET", "/api/faults")[1] == faults_before, lab.api("GET", "/api/faults")
        assert " main_on:90 " in ifcctl("get", "IFC_get_on_off_2").stdout
        assert lab.api("DELETE", "/api/faults/1")[0] == 204

        driver.get_log("browser")  # the other site's errors, left behind
        driver.get(f"http://127.0.0.1:{lab.http_port}/")

        def wait_live(what):
            wait_until(driver, lambda: driver.execute_script(
                "return document.body.dataset.ready === '1' && "
                "document.getElementById('live').textContent === 'live'"), what)

        # Read in the page, so that a cell redrawn meanwhile is no stale handle.
        def text(element_id):
            return driver.execute_script(
                "const e = document.getElementById(arguments[0]);"
                "return e ? e.textContent : null;", element_id)

        # A click on a value, the new value typed in; again when the table
        # was redrawn meanwhile (the page loads it anew when its stream opens).
        def edit(cell_id, value):
            def attempt():
                try:
                    driver.find_element(By.ID, cell_id).click()
                    field = driver.find_element(By.CSS_SELECTOR, f"#{cell_id} input")
                    field.send_keys(Keys.CONTROL, "a")
                    field.send_keys(value, Keys.ENTER)
                    return True
                except (NoSuchElementException, StaleElementReferenceException):
                    return False
            wait_until(driver, attempt, "an edit of " + cell_id)

        # The default tables.
        wait_live("the page loaded and its event stream open")
        defaults = {"valve-pin_on-1": "70", "valve-main_on-2": "90", "valve-sub6_off-6": "280",
                    "valve-sub18_off-4": "0", "ifc-Tot-1": "90", "ifc-Twt-6": "240"}
        for element_id, value in defaults.items():
            assert text(element_id) == value, f"{element_id}: {text(element_id)!r}, not {value}"
        assert len(driver.find_elements(By.CSS_SELECTOR, "#valves tbody tr")) == 45
        assert "colour 1" in driver.find_element(By.CSS_SELECTOR, "#histo-left figcaption").text

        # A change over the protocol shows in its cell, highlighted.
        result = ifcctl("put", "IFC_set_on_off_2", "main_on:123 main_off:400")
        assert result.returncode == 0, result.stderr
        wait_until(driver, lambda: text("valve-main_on-2") == "123", "main_on of colour 2")
        wait_until(driver, lambda: text("valve-main_off-2") == "400", "main_off of colour 2")
        cell = driver.find_element(By.ID, "valve-main_off-2")
        assert "oob" in cell.get_attribute("class"), "400 is outside 0..359 and not marked"

        # A value edited in the page is what the protocol reads.
        edit("valve-tandem_on-3", "222")
        wait_until(driver, lambda: " tandem_on:222 " in ifcctl("get", "IFC_get_on_off_3").stdout,
                   "tandem_on:222 over the protocol")
        wait_until(driver, lambda: text("valve-tandem_on-3") == "222", "the edited cell")

        # A fault rule added in the page is met by the next client.
        driver.find_element(By.ID, "fault-rule").send_keys("IFC_get_stat:close")
        driver.find_element(By.ID, "fault-add").click()
        wait_until(driver, lambda: "IFC_get_stat:close" in driver.find_element(By.ID, "faults").text,
                   "the rule in the list")
        result = ifcctl("get", "IFC_get_stat")
        assert result.returncode == 4, f"ifcctl exit {result.returncode}: {result.stdout}{result.stderr}"
        wait_until(driver, lambda: "fault:close" in driver.find_element(By.ID, "journal").text,
                   "the faulted exchange in the journal")
        # The lab's security policy lets all of its own page run.
        refused = [e["message"] for e in driver.get_log("browser")
                   if "Content Security Policy" in e["message"]]
        assert not refused, refused
        page_height = driver.execute_script(
            "return Math.ceil(document.querySelector('main').getBoundingClientRect().bottom)")

        # A lab with a token: in through the URL it prints, then by its cookie.
        token = "browser-test-token-0123456789"
        token_dir = os.path.join(scratch, "token-lab")
        os.makedirs(token_dir)
        with open(os.path.join(token_dir, "token"), "w") as f:
            f.write(token + "\n")
        token_lab = Lab(lab_exe, token_dir, "--http-token-file", os.path.join(token_dir, "token"))
        url = re.search(r"tcp9001-lab: page at (\S+)", open(token_lab.stderr_path).read()).group(1)
        assert url == f"http://127.0.0.1:{token_lab.http_port}/?token={token}", url
        driver.get(url)
        wait_live("the token lab's page loaded and its event stream open")
        assert driver.current_url == f"http://127.0.0.1:{token_lab.http_port}/", driver.current_url
        assert text("valve-main_on-2") == "90", text("valve-main_on-2")
        edit("valve-main_on-2", "99")
        wait_until(driver, lambda: text("valve-main_on-2") == "99", "the edit in the token lab")
        token_lab.stop()
        driver.get(f"http://127.0.0.1:{lab.http_port}/")
        wait_live("the page loaded again")

        # A lab proxying to the first: a PUT it keeps from its controller is
        # shown as held back, a failed exchange as bad.
        proxy_dir = os.path.join(scratch, "proxy-lab")
        os.makedirs(proxy_dir)
        proxy_lab = Lab(lab_exe, proxy_dir, "--proxy", f"127.0.0.1:{lab.port}")
        driver.get(f"http://127.0.0.1:{proxy_lab.http_port}/")
        wait_live("the proxy lab's page loaded and its event stream open")
        proxied = subprocess.run([ifcctl_exe, "--port", str(proxy_lab.port), "put", "IFC_set_stat",
                                  "color:2 mode:1 totw_sw:0"], capture_output=True, text=True, timeout=20)
        assert proxied.returncode == 0, proxied.stderr
        # IFC_get_stat:close is still set on the controller.
        subprocess.run([ifcctl_exe, "--port", str(proxy_lab.port), "get", "IFC_get_stat"],
                       capture_output=True, timeout=20)

        def row_classes():
            return driver.execute_script(
                "return [...document.querySelectorAll('#journal tbody tr')]"
                ".filter(r => r.cells[3].textContent !== '')"
                ".map(r => r.cells[5].textContent + ' ' + r.className);")
        wait_until(driver, lambda: len(row_classes()) == 2, "both exchanges in the proxy lab's journal")
        assert row_classes() == ["upstream: closed bad", "not-forwarded held"], row_classes()
        proxy_lab.stop()
        driver.get(f"http://127.0.0.1:{lab.http_port}/")
        wait_live("the page loaded again after the proxy lab")

        # A lab acting a scenario out: the clock, the phase, a chart per
        # signal; winding the clock an hour draws the hour's event as a mark.
        scenario_dir = os.path.join(scratch, "scenario-lab")
        os.makedirs(scenario_dir)
        with open(os.path.join(scenario_dir, "night.yaml"), "w") as f:
            f.write("phases:\n  - name: warm up\n    for: 10m\n  - name: run\n    for: 8h\n"
                    "signals:\n  colour1: {tw: {kind: drift, value: 242, per_hour: 6}}\n"
                    "  left: {centre: {kind: sine, value: 23, amplitude: 4, period: 20m}}\n"
                    "events:\n  - at: 40m\n    set: {setting: Tot, colour: 1, value: 95}\n")
        scenario_lab = Lab(lab_exe, scenario_dir, "--scenario", os.path.join(scenario_dir, "night.yaml"),
                           "--clock", "virtual=2026-01-01T22:00:00Z")
        driver.get(f"http://127.0.0.1:{scenario_lab.http_port}/")
        wait_live("the scenario lab's page loaded and its event stream open")
        wait_until(driver, lambda: text("clock-phase") == "warm up", "the clock and the phase")
        assert text("clock-now") == "2026-01-01 22:00:00 UTC", text("clock-now")
        assert scenario_lab.api("POST", "/api/clock", {"advance": "1h"})[0] == 200

        def chart(name):
            return driver.execute_script(
                "const f = document.querySelector(`#signals figure[data-signal='${arguments[0]}']`);"
                "return f ? {points: f.querySelector('polyline').getAttribute('points').split(' ').length,"
                "  marks: [...f.querySelectorAll('line.event title')].map(t => t.textContent),"
                "  labels: [...f.querySelectorAll('text')].map(t => t.textContent)} : null;", name)
        wait_until(driver, lambda: text("clock-t") == "1h" and chart("colour1.tw")
                   and chart("colour1.tw")["marks"], "the chart with the event's mark")
        tw = chart("colour1.tw")
        assert tw["points"] == 60, tw
        assert tw["marks"] == ["40m set Tot colour 1 to 95"], tw
        assert tw["labels"] == ["248", "242", "0m00", "1h00"], tw
        assert chart("left.centre")["marks"] == tw["marks"], chart("left.centre")
        assert text("clock-phase") == "run", text("clock-phase")
        axes = driver.find_element(By.CSS_SELECTOR, "#histo-left .histo-axes").text
        assert axes.startswith("bin 0") and axes.endswith("bin 45"), axes
        assert "count" in driver.find_element(By.CSS_SELECTOR, "#histo-left .histo-count").text
        refused = [e["message"] for e in driver.get_log("browser")
                   if "Content Security Policy" in e["message"]]
        assert not refused, refused
        scenario_lab.stop()
        driver.get(f"http://127.0.0.1:{lab.http_port}/")
        wait_live("the page loaded again after the scenario lab")

        # The whole page, for the README and CI's artifacts.
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": 1400, "height": min(page_height + 10, 4000), "deviceScaleFactor": 1,
            "mobile": False})
        time.sleep(0.3)
        os.makedirs(os.path.dirname(os.path.abspath(screenshot)), exist_ok=True)
        driver.save_screenshot(screenshot)
        print("screenshot:", screenshot)
        return 0
    finally:
        if driver is not None:
            driver.quit()
        if other_site is not None:
            other_site.stop()
        for running in (lab, token_lab, proxy_lab, scenario_lab):
            if running is not None:
                running.stop()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
