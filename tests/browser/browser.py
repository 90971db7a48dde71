"""What the browser tests and scripts/screenshots share: Debian's chromium,
headless, driven by Selenium through the system chromedriver, and
tcp9001-lab on free ports in a scratch directory.

Importing it exits with 77 (skipped) when Selenium is missing; `chromium()`
returns None when chromium or chromedriver is.
"""
import json
import os
import subprocess
import sys
import time
import urllib.request

SKIP = 77
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
# The machine has no internet: without these flags chromium stalls on
# connections that are refused.
CHROMIUM_FLAGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--disable-dev-shm-usage", "--window-size=1400,1000",
]

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    print("SKIP: python3-selenium is not installed (scripts/test installs it)")
    sys.exit(SKIP)


def missing_browser():
    """What is missing of chromium and chromedriver, as a SKIP line, or None."""
    for path in (CHROMIUM, CHROMEDRIVER):
        if not os.access(path, os.X_OK):
            return f"SKIP: {path} is missing (scripts/test installs chromium, chromium-driver)"
    return None


def chromium(scratch):
    """A headless chromium with its profile in `scratch`; quit() it."""
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in CHROMIUM_FLAGS:
        options.add_argument(flag)
    options.add_argument("--user-data-dir=" + os.path.join(scratch, "chromium"))
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)


class Lab:
    """tcp9001-lab (a hall with --controllers) on free ports in its own
    directory, which is its working directory, until stop(); ready once its
    ready file is there."""

    def __init__(self, exe, directory, *more):
        self.stderr_path = os.path.join(directory, "lab.err")
        ready_path = os.path.join(directory, "ready.json")
        self.process = subprocess.Popen(
            [os.path.abspath(exe), "--listen", "127.0.0.1:0", "--http", "127.0.0.1:0",
             "--dir", os.path.join(directory, "settings"), "--quiet",
             "--ready-file", ready_path, *more],
            stdout=subprocess.DEVNULL, stderr=open(self.stderr_path, "w"), cwd=directory)
        deadline = time.time() + 10
        while not os.path.exists(ready_path):
            if self.process.poll() is not None or time.time() > deadline:
                self.stop()
                raise RuntimeError("the lab did not start: " + open(self.stderr_path).read())
            time.sleep(0.05)
        with open(ready_path) as f:
            self.ready = json.load(f)
        self.port = self.ready["protocol"]["port"]
        self.last_port = self.ready["protocol"]["last_port"]
        self.http_port = self.ready["http"]["port"]

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def api(self, method, path, body=None):
        """A request as a script sends it (no Origin): the status and the JSON."""
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(f"http://127.0.0.1:{self.http_port}{path}", data=data,
                                         method=method, headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as response:
            text = response.read()
            return response.status, (json.loads(text) if text else None)


def wait_until(driver, condition, what, seconds=20):
    try:
        return WebDriverWait(driver, seconds, poll_frequency=0.05).until(lambda d: condition())
    except Exception:
        raise AssertionError("timed out waiting for " + what)
