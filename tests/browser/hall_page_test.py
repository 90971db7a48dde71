#!/usr/bin/python3
"""The hall's page in a real browser (Debian's chromium, headless).

Starts a hall of three controllers (tcp9001-lab --controllers 3 --http) on
free ports with a scenario on a virtual clock, and checks its page:
  - it has the lab page's look (the lab's stylesheet, served by the hall)
    and cells large enough to point at;
  - its legend names the three states, and each controller's cell shows
    its own: a client connected to one, a failed exchange on another, the
    third refusing through a scenario's busy spell once the clock is wound
    to it, and idle again when the spell is over;
  - a click on a cell shows that controller.

Usage: hall_page_test.py LAB_EXE
Exit status 77 (skipped) when chromium, chromedriver or Selenium is missing.
"""
import os
import shutil
import socket
import sys
import tempfile

# Exits 77 (skipped) without Selenium.
from browser import SKIP, Lab, chromium, missing_browser, wait_until
from selenium.webdriver.common.by import By

# Controller 0 refuses its clients from 1m to 11m.
SCENARIO = "events:\n  - at: 1m\n    busy: {for: 10m, refuse: true}\n    controllers: 0\n"


def header(verb):
    return verb.encode().ljust(23, b" ")


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    lab_exe = sys.argv[1]
    if missing_browser():
        print(missing_browser())
        return SKIP

    scratch = tempfile.mkdtemp(prefix="tcp9001-hall-browser-")
    hall = driver = None
    clients = []
    try:
        with open(os.path.join(scratch, "spell.yaml"), "w") as f:
            f.write(SCENARIO)
        hall = Lab(lab_exe, scratch, "--controllers", "3", "--scenario", "spell.yaml",
                   "--clock", "virtual=2026-01-01T22:00:00Z")
        places = [(c["address"], c["port"]) for c in hall.api("GET", "/api/controllers")[1]["controllers"]]
        driver = chromium(scratch)
        driver.get(f"http://127.0.0.1:{hall.http_port}/")

        def cells():
            return driver.execute_script(
                "return [...document.querySelectorAll('#grid .cell')].map(c => c.className);")
        wait_until(driver, lambda: cells() == ["cell", "cell", "cell"], "three idle cells")

        # The lab page's look: its stylesheet's header and cards.
        style = driver.execute_script(
            "const s = e => getComputedStyle(document.querySelector(e));"
            "const cell = document.querySelector('#grid .cell').getBoundingClientRect();"
            "return [s('header').backgroundColor, s('.card').borderRadius, cell.width, cell.height];")
        assert style == ["rgb(29, 35, 48)", "8px", 14, 14], style
        legend = driver.find_element(By.CSS_SELECTOR, ".legend").text.split("\n")
        assert legend == ["connected", "failed its last exchange",
                          "refusing (a scenario's restart or busy spell)", "idle"], legend

        # A client connected to controller 1 (a silent one is left so for 5
        # seconds); controller 2 gets a header it does not know, which fails
        # the exchange.
        clients.append(socket.create_connection(places[1], timeout=5))
        wrong = socket.create_connection(places[2], timeout=5)
        clients.append(wrong)
        wrong.sendall(header("HELLO"))
        wrong.recv(1)  # its end
        wait_until(driver, lambda: cells() == ["cell", "cell connected", "cell failed"],
                   "a connected and a failed cell", seconds=4)
        clients[0].sendall(header("DISCONNECT"))

        # The busy spell: controller 0 refuses, and then no longer.
        assert hall.api("POST", "/api/clock", {"advance": "1m"})[0] == 200
        wait_until(driver, lambda: cells()[0] == "cell refusing", "the refusing cell")
        assert "1 refusing" in driver.find_element(By.ID, "shown").text
        assert "some controllers refusing" in driver.find_element(By.ID, "clock").text
        assert hall.api("POST", "/api/clock", {"advance": "10m"})[0] == 200
        wait_until(driver, lambda: cells()[0] == "cell", "controller 0 idle again")

        # A click on a cell shows its controller.
        driver.find_elements(By.CSS_SELECTOR, "#grid .cell")[2].click()
        wait_until(driver, lambda: driver.find_element(By.ID, "one-title").text ==
                   "Controller 2: %s:%d" % places[2], "controller 2 shown")
        refused = [e["message"] for e in driver.get_log("browser")
                   if "Content Security Policy" in e["message"]]
        assert not refused, refused
        print("the hall's page: as expected")
        return 0
    finally:
        for client in clients:
            client.close()
        if driver is not None:
            driver.quit()
        if hall is not None:
            hall.stop()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
