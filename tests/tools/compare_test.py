"""`ifcctl compare`: recorded replies set against the simulation's by shape.

Recordings written here, one GET each, compared with the lab that compare
starts itself (a free port, a temporary folder); then two recordings with
each other. The lab listens on a free loopback port: no namespace needed.

Usage: compare_test.py TCP9001_LAB IFCCTL
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

LAB, IFCCTL = sys.argv[1:3] if len(sys.argv) > 2 else (None, None)


def line(name, reply, header=None):
    return json.dumps({"command": "GET", "name": name, "payload": None,
                       "header": header or "LEN%010d" % len(reply), "reply": reply})


class Compare(unittest.TestCase):

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)

    def recording(self, name, *lines):
        path = os.path.join(self.folder.name, name)
        with open(path, "w") as f:
            f.write("".join(l + "\n" for l in lines))
        return path

    def compare(self, *args):
        return subprocess.run([IFCCTL, "compare"] + list(args), capture_output=True, text=True,
                              timeout=60)

    def test_differences_in_shape_against_the_simulation(self):
        """Each case one recorded GET; what compare --json says differs."""
        cases = [
            # Only other measurements, other targets: no difference.
            (line("IFC_get_To_Tw_1", "to:97 tw:250 "), []),
            (line("IFC_get_Tot_Twt_2", "to:120 tw:200 "), []),
            (line("IFC_get_histo_ave_3", "to:92 tb1:1 tb2:2 tb3:3 tb4:0 tb5:0 tb6:0 tb7:0 tb8:0 tbw:359 tw:242 "), []),
            (line("IFC_get_stat", "mode:0 color:1 totw_sw:0 "),
             ["keys in another order: mode recorded where simulated has color"]),
            (line("IFC_get_stat", "color:1 mode:0 "),
             ["items: 2 recorded, 3 simulated", "keys missing from the recorded reply: totw_sw"]),
            (line("IFC_get_stat", "color:1 mode:0 totw_sw:0 fw:2 "),
             ["items: 4 recorded, 3 simulated", "keys extra in the recorded reply: fw"]),
            (line("IFC_get_stat", "color:1 mode:0 totw_sw:0"), ["trailing space: simulated, not recorded"]),
            (line("IFC_get_stat", "color:1  mode:0 totw_sw:0 "),
             ["separators: recorded has others than single spaces"]),
            (line("IFC_get_stat", "color:7 mode:0 totw_sw:0 "), ["recorded color:7 outside 1..6 (the colours)"]),
            (line("IFC_get_Tot_Twt_1", "to:40 tw:240 "), ["recorded to:40 outside 50..150 (the bounds of Tot)"]),
            (line("IFC_get_To_Tw_1", "to:92.5 tw:242 "), ["recorded to: 92.5, not a whole number"]),
            (line("IFC_get_histo_ave_4", "to:92 tb1:0 tb2:0 tb3:0 tb4:0 tb5:0 tb6:0 tb7:0 tb8:0 tbw:360 tw:242 "),
             ["recorded tbw:360 outside 0..359 (the angles the simulation draws)"]),
            (line("IFC_get_hst_select", "1 tw 2 tw"), []),
            (line("IFC_get_hst_select", "1 tw 2 tw "), ["trailing space: recorded, not simulated"]),
            (line("IFC_get_hst_select", "1 tw 2.0 tw"),
             ["value 3: a decimal recorded (2.0), a whole number simulated"]),
            (line("IFC_get_hst_select", "left:1 right:2 "),
             ["form: key:value items recorded, plain values simulated"]),
            (line("IFC_get_firmware", "v:2 "),
             ["framing: LEN-000000001 (unknown name) simulated, the recorded machine knows it"]),
            (line("IFC_get_stat", "", "LEN-000000001"),
             ["framing: LEN-000000001 (unknown name) recorded, the simulation knows it"]),
        ]
        for recorded, expected in cases:
            with self.subTest(recorded):
                path = self.recording("one.jsonl", recorded)
                result = self.compare(path, "--lab", LAB, "--json")
                report = json.loads(result.stdout)
                self.assertEqual(report["commands"][0]["differences"], expected, result.stderr)
                self.assertEqual((result.returncode, report["differing"]), (1, 1) if expected else (0, 0))

    def test_the_table(self):
        path = self.recording("machine.jsonl", line("IFC_get_stat", "color:1 mode:0 totw_sw:0 "),
                              line("IFC_get_To_Tw_1", "to:93 tw:244 "), line("IFC_get_To_Tw_1", "x"),
                              line("IFC_get_Tot_Twt_1", "to:90 tw:240 fw:3 "))
        result = self.compare(path, "--lab", LAB, "--seed", "4")
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stdout,
                         "name               recorded                   simulated                  what differs\n"
                         "IFC_get_stat       color:1 mode:0 totw_sw:0   color:1 mode:0 totw_sw:0   same shape\n"
                         "IFC_get_To_Tw_1    to:93 tw:244               to:92 tw:242               same shape\n"
                         "IFC_get_Tot_Twt_1  to:90 tw:240 fw:3          to:90 tw:240               items: 3 "
                         "recorded, 2 simulated; keys extra in the recorded reply: fw\n"
                         "3 commands compared, 1 differs in shape\n")

    def test_two_recordings_of_one_machine(self):
        before = self.recording("before.jsonl", line("IFC_get_stat", "color:1 mode:0 totw_sw:0 "),
                                line("IFC_get_To_Tw_1", "to:92 tw:242 "))
        after = self.recording("after.jsonl", line("IFC_get_stat", "color:9 mode:0 totw_sw:0 "),
                               line("IFC_get_fw", "v:2 "))
        result = self.compare(before, after, "--json")
        self.assertEqual(result.returncode, 1)
        report = json.loads(result.stdout)
        self.assertEqual([(c["name"], c["differences"]) for c in report["commands"]], [
            ("IFC_get_stat", ["other color:9 outside 1..6 (the colours)"]),
            ("IFC_get_To_Tw_1", ["only in " + before]),
            ("IFC_get_fw", ["only in " + after])])
        self.assertEqual(self.compare(before, before).returncode, 0)

    def test_what_cannot_be_compared(self):
        text = self.recording("text.jsonl", "hello")
        puts = self.recording("puts.jsonl", json.dumps({"command": "PUT", "name": "IFC_set_stat",
                                                        "payload": "x", "header": None, "reply": "FIN"}))
        cases = [
            ([text], 7, "ifcctl: %s:1: not a JSON object (is it a recording?)\n" % text),
            ([puts], 7, "ifcctl: %s: no GET recorded\n" % puts),
            ([puts, "--lab", "/nonexistent/tcp9001-lab"], 7, None),
            ([self.recording("g.jsonl", line("IFC_get_stat", "color:1 ")), "--lab", "/nonexistent/lab"], 2,
             "ifcctl: cannot start /nonexistent/lab: No such file or directory\n"),
        ]
        for args, status, said in cases:
            with self.subTest(args):
                result = self.compare(*args)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertEqual(result.stdout, "")
                if said:
                    self.assertEqual(result.stderr, said)
        # No temporary folder of a lab left behind.
        self.assertEqual([n for n in os.listdir("/tmp") if n.startswith("ifcctl-compare-")], [])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
