"""Record or replay from a test: with --tcp9001-controller the test's lab
proxies to that controller and records; without, it replays the recording;
with neither, the test is skipped saying how to record. A second lab stands
in for the controller."""

import json

from tcp9001 import Lab

PLUGIN = ["-p", "tcp9001.plugin", "-p", "no:cacheprovider"]
CONTROLLER_SEED = 4242

RIG = """
import json, os, pytest

def seen(lab, test):
    with lab.client() as client:
        replies = [client.get(f"IFC_get_histo_ave_{c}") for c in (3, 4, 5, 6)]
        client.put("IFC_set_to_tw_{}".format(1 if test == "held" else 2), "to:100 tw:250")
    with open(os.environ["OUT"], "a") as out:
        out.write(json.dumps({"test": test, "replies": replies}) + "\\n")

@pytest.mark.tcp9001(recording="recordings/held.jsonl")
def test_held(lab):
    seen(lab, "held")

@pytest.mark.tcp9001(recording="recordings/written.jsonl", proxy_writes=True)
def test_written(lab):
    seen(lab, "written")
"""


def run_rig(pytester, monkeypatch, *arguments):
    out = pytester.path / "out.jsonl"
    out.unlink(missing_ok=True)
    monkeypatch.setenv("OUT", str(out))
    result = pytester.runpytest_subprocess(*PLUGIN, "-rs", *arguments)
    lines = out.read_text().splitlines() if out.exists() else []
    return result, {line["test"]: line["replies"] for line in map(json.loads, lines)}


def test_record_against_a_controller_then_replay_without_it(pytester, monkeypatch):
    pytester.makepyfile(test_rig=RIG)
    result, _ = run_rig(pytester, monkeypatch)
    result.assert_outcomes(skipped=2)
    result.stdout.fnmatch_lines([
        "*no recording */recordings/held.jsonl: record it against a controller with "
        "pytest --tcp9001-controller ADDR:PORT test_rig.py::test_held"])

    with Lab(seed=CONTROLLER_SEED) as controller:
        result, recorded = run_rig(pytester, monkeypatch,
                                   "--tcp9001-controller", f"127.0.0.1:{controller.port}")
        result.assert_outcomes(passed=2)
        # Through the recording lab: the controller's own answers.
        with controller.client() as client:
            assert recorded["held"] == [client.get(f"IFC_get_histo_ave_{c}") for c in (3, 4, 5, 6)]
            # A PUT reaches the controller only when the test says so.
            assert client.get("IFC_get_Tot_Twt_1") == {"to": 90, "tw": 240}
            assert client.get("IFC_get_Tot_Twt_2") == {"to": 100, "tw": 250}
    held = (pytester.path / "recordings" / "held.jsonl").read_text().splitlines()
    assert [json.loads(line)["name"] for line in held] == [
        "IFC_get_histo_ave_3", "IFC_get_histo_ave_4", "IFC_get_histo_ave_5", "IFC_get_histo_ave_6"]

    # The controller is gone: the recording answers, not the replaying lab's own seed.
    result, replayed = run_rig(pytester, monkeypatch)
    result.assert_outcomes(passed=2)
    assert replayed == recorded
    result, own = run_rig(pytester, monkeypatch, "--tcp9001-seed", "1")
    assert replayed == own  # a fixed seed does not change a recorded reply
