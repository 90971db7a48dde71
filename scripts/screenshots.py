#!/usr/bin/python3
"""The docs' screenshots, made from the real pages in headless chromium (as
the browser tests drive it): the lab's page (its settings, its journal, a
scenario's charts) and a hall's page, each in a PNG of docs/images/.

Usage: screenshots.py LAB_EXE IFCCTL_EXE OUT_DIR (scripts/screenshots runs it)
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "browser"))
from browser import Lab, chromium, missing_browser, wait_until  # noqa: E402 (exits without Selenium)
from selenium.webdriver.common.by import By  # noqa: E402

NIGHT = """phases:
  - name: warm up
    for: 10m
  - name: run
    for: 8h
signals:
  colour1: {tw: {kind: drift, value: 242, per_hour: 6}}
  left: {centre: {kind: sine, value: 23, amplitude: 4, period: 20m}}
events:
  - at: 40m
    set: {setting: Tot, colour: 1, value: 95}
"""

# A hall of 240: a restart of a few, a refusing spell of a few more.
HALL = """events:
  - at: 1m
    restart: 10m
    controllers: [17, 18, 19, 20, 21, 22, 23]
  - at: 1m
    busy: {for: 10m, refuse: true}
    controllers: [150, 151, 152, 153, 154, 155, 156, 157, 158, 159, 160]
"""
HALL_SIZE = 240


def window(driver, width, height):
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
        "width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
    time.sleep(0.3)


def lab_shots(driver, lab_exe, ifcctl_exe, scratch, out):
    with open(os.path.join(scratch, "night.yaml"), "w") as f:
        f.write(NIGHT)
    lab = Lab(lab_exe, scratch, "--scenario", "night.yaml",
              "--clock", "virtual=2026-01-01T22:00:00Z", "--seed", "7")
    try:
        def ifcctl(*args):
            subprocess.run([ifcctl_exe, "--port", str(lab.port), *args], capture_output=True, timeout=20)
        driver.get(f"http://127.0.0.1:{lab.http_port}/")
        wait_until(driver, lambda: driver.execute_script(
            "return document.body.dataset.ready === '1' && "
            "document.getElementById('live').textContent === 'live'"), "the lab's page")
        assert lab.api("POST", "/api/clock", {"advance": "1h"})[0] == 200
        for args in (["get", "IFC_get_stat"], ["get", "IFC_get_Tot_Twt_1"],
                     ["put", "IFC_set_on_off_2", "main_on:123 main_off:400"],
                     ["get", "IFC_get_on_off_2"], ["get", "IFC_get_histo_ave_1"]):
            ifcctl(*args)
        lab.api("POST", "/api/faults", {"rule": "IFC_get_hst_select:close"})
        ifcctl("get", "IFC_get_hst_select")
        wait_until(driver, lambda: "fault:close" in driver.find_element(By.ID, "journal").text,
                   "the journal's rows")
        time.sleep(2)  # the changed cells' highlight fades

        window(driver, 1280, 720)
        driver.save_screenshot(os.path.join(out, "lab-page.png"))
        window(driver, 1280, 2400)
        driver.find_element(By.ID, "journal").find_element(By.XPATH, "..").screenshot(
            os.path.join(out, "lab-journal.png"))
        driver.find_element(By.ID, "scenario-section").screenshot(os.path.join(out, "lab-scenario.png"))
    finally:
        lab.stop()


def hall_shot(driver, lab_exe, scratch, out):
    with open(os.path.join(scratch, "hall.yaml"), "w") as f:
        f.write(HALL)
    hall = Lab(lab_exe, scratch, "--controllers", str(HALL_SIZE), "--scenario", "hall.yaml",
               "--clock", "virtual=2026-01-01T22:00:00Z")
    clients = []
    try:
        places = [(c["address"], c["port"]) for c in hall.api("GET", "/api/controllers")[1]["controllers"]]
        for i in range(3, HALL_SIZE, 29):  # a header no controller knows: a failed exchange
            with socket.create_connection(places[i], timeout=5) as wrong:
                wrong.sendall(b"HELLO".ljust(23, b" "))
                wrong.recv(1)
        hall.api("POST", "/api/clock", {"advance": "1m"})
        window(driver, 1280, 290)
        driver.get(f"http://127.0.0.1:{hall.http_port}/")
        wait_until(driver, lambda: driver.execute_script(
            "return document.querySelectorAll('#grid .cell.refusing').length") == 18, "the hall's page")
        # Connected, within the 5 seconds a silent client is left connected.
        refusing = {17, 18, 19, 20, 21, 22, 23, *range(150, 161)}
        for i in set(range(0, HALL_SIZE, 7)) - refusing:
            clients.append(socket.create_connection(places[i], timeout=5))
        wait_until(driver, lambda: driver.execute_script(
            "return document.querySelectorAll('#grid .cell.connected').length") >= 30, "the connected cells")
        time.sleep(0.3)
        driver.save_screenshot(os.path.join(out, "hall-page.png"))
    finally:
        for client in clients:
            client.close()
        hall.stop()


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    lab_exe, ifcctl_exe, out = sys.argv[1:]
    if missing_browser():
        print(missing_browser())
        return 1
    os.makedirs(out, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="tcp9001-screenshots-")
    driver = None
    try:
        driver = chromium(scratch)
        os.makedirs(os.path.join(scratch, "lab"))
        os.makedirs(os.path.join(scratch, "hall"))
        lab_shots(driver, lab_exe, ifcctl_exe, os.path.join(scratch, "lab"), out)
        hall_shot(driver, lab_exe, os.path.join(scratch, "hall"), out)
        for name in sorted(os.listdir(out)):
            if name.endswith(".png"):
                print(f"{os.path.join(out, name)}: {os.path.getsize(os.path.join(out, name)) // 1024} kB")
        return 0
    finally:
        if driver is not None:
            driver.quit()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
