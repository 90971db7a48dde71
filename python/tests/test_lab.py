"""Lab and the pytest plugin: finding the executable, options passed through,
fault rules and settings over HTTP, and the fixtures' lifecycle as a test
rig's own pytest run meets it."""

import ast
import json
import os
import pathlib
import re
import shutil
import textwrap

import pytest

import tcp9001
from tcp9001 import Closed, Lab, LabError, find_executable

LAB = find_executable()
PLUGIN = ["-p", "tcp9001.plugin", "-p", "no:cacheprovider"]
NOT_FOUND = ("tcp9001-lab not found: give its path with pytest --tcp9001-lab PATH "
             "(or Lab(executable=PATH)), set TCP9001_LAB=PATH, or put it on PATH")


@pytest.mark.parametrize("given, environment, on_path, found", [
    ("LAB", "/nowhere", False, "LAB"),
    (None, "LAB", False, "LAB"),
    (None, None, True, "LAB"),
    (None, None, False, NOT_FOUND),
    ("/nowhere/tcp9001-lab", None, True, "tcp9001-lab given as '/nowhere/tcp9001-lab' is no executable file"),
    (None, "/nowhere", True, "tcp9001-lab TCP9001_LAB as '/nowhere' is no executable file"),
])
def test_the_executable_is_the_one_given_else_the_variable_else_on_path(
        monkeypatch, tmp_path, given, environment, on_path, found):
    (tmp_path / "tcp9001-lab").symlink_to(LAB)
    monkeypatch.setenv("PATH", str(tmp_path) if on_path else "/nowhere")
    if environment:
        monkeypatch.setenv("TCP9001_LAB", LAB if environment == "LAB" else environment)
    else:
        monkeypatch.delenv("TCP9001_LAB", raising=False)
    if found != "LAB":
        with pytest.raises(LabError) as raised:
            find_executable(LAB if given == "LAB" else given)
        assert str(raised.value) == found
    else:
        assert os.path.realpath(find_executable(LAB if given == "LAB" else given)) == os.path.realpath(LAB)


def test_keyword_options_reach_the_command_line_and_a_refusal_is_an_error():
    assert tcp9001.lab.option_arguments(
        {"scenario": "night", "controllers": 3, "proxy_writes": True, "replay_loop": False,
         "fault": ["a:close", "b:cut"], "record": pathlib.Path("r.jsonl"), "seed": None}) == [
        "--scenario", "night", "--controllers", "3", "--proxy-writes",
        "--fault", "a:close", "--fault", "b:cut", "--record", "r.jsonl"]
    with pytest.raises(LabError, match=r'ended with status 1 before it was ready; it said:\n'
                                       r'tcp9001-lab: unknown option "--weather"'):
        Lab(weather="night")


def test_it_is_ready_by_its_ready_file_and_a_bad_token_file_is_refused_before_it_listens(tmp_path):
    (tmp_path / "a").mkdir()
    (tmp_path / "a" / "ready.json").write_text('{"left": "by an earlier lab"}')
    with Lab(directory=tmp_path / "a") as lab:
        ready = json.loads((lab.directory / "ready.json").read_text())
        assert ready["pid"] == lab.process.pid
        assert (ready["protocol"]["address"], ready["protocol"]["port"]) == ("127.0.0.1", lab.port)
        assert ready["http"] == {"address": "127.0.0.1", "port": lab.http_port}
        assert ready["page"] == f"http://127.0.0.1:{lab.http_port}/"
    with pytest.raises(LabError) as raised:
        Lab(directory=tmp_path / "b", http_token_file=tmp_path / "none")
    said = str(raised.value)
    assert f"--http-token-file {tmp_path / 'none'}: cannot read it: No such file or directory" in said
    assert "listening on" not in said
    assert not (tmp_path / "b" / "ready.json").exists()


def test_fault_rules_and_settings_change_while_it_runs():
    with Lab(faults=["IFC_get_histo_ave_1:delay=10"]) as lab, lab.client() as client:
        rule = lab.faults.add("IFC_get_stat:close")
        assert [r["rule"] for r in lab.faults.list()] == [
            "IFC_get_histo_ave_1:delay=10", "IFC_get_stat:close"]
        with pytest.raises(Closed):
            client.get("IFC_get_stat")
        lab.faults.remove(rule)
        assert client.get("IFC_get_stat")["color"] == 1

        assert lab.settings.get("valve", "VAL_main_on", 2) == 90
        assert lab.settings.set("valve", "VAL_main_on", 2, 120) == 120
        assert client.get("IFC_get_on_off_2")["main_on"] == 120
        client.put("IFC_set_to_tw_3", "to:77 tw:200")
        assert lab.settings.get("ifc", "Tot", 3) == 77
        with pytest.raises(LabError, match="400 the colour is 1 to 6"):
            lab.settings.set("valve", "VAL_main_on", 7, 1)


def readme_lab_snippet():
    """The README's Lab example, each line whose comment starts with a value
    (`# 90`, `# 'IFC_get_To_Tw_1': ...`) turned into an assertion of it."""
    text = (pathlib.Path(__file__).resolve().parent.parent / "README.md").read_text()
    block = re.search(r"## Lab\n\n((?:    .*\n)+)", text).group(1)
    lines = []
    for line in textwrap.dedent(block).splitlines():
        code, _, comment = line.partition("  # ")
        for shown in (comment.strip(), comment.split(": ")[0].strip()):
            try:
                value = ast.literal_eval(shown)
            except (ValueError, SyntaxError):
                continue
            indent = code[:len(code) - len(code.lstrip())]
            line = f"{indent}assert ({code.strip()}) == {value!r}, {code.strip()!r}"
            break
        lines.append(line)
    return "\n".join(lines)


def test_the_readme_lab_example_runs_and_shows_what_it_says():
    snippet = readme_lab_snippet()
    assert "assert (lab.settings.get(\"ifc\", \"Tot\", 1)) == 90" in snippet
    assert "assert (lab.journal[-1].name) == 'IFC_get_To_Tw_1'" in snippet
    exec(compile(snippet, "README.md (Lab)", "exec"), {})


# A rig's test file, run by pytest with the plugin as a rig author would.
# Each test writes what it saw to OUT, one JSON line.
RIG = """
import json, os

def seen(lab, **more):
    with lab.client() as client:
        tbw = [client.get(f"IFC_get_histo_ave_{c}")["tbw"] for c in (3, 4, 5, 6)]
        target = client.get("IFC_get_Tot_Twt_1")
        client.put("IFC_set_to_tw_1", "to:100 tw:250")
    with open(os.environ["OUT"], "a") as out:
        out.write(json.dumps(dict(tbw=tbw, target=target, port=lab.port,
                                  folder=str(lab.directory), **more)) + "\\n")

def test_one(lab):
    seen(lab, test="one")

def test_two(lab):
    seen(lab, test="two")

def test_fails(lab):
    seen(lab, test="fails")
    assert lab.client().get("IFC_get_Tot_Twt_1")["to"] == 101

def test_shared_first(shared_lab):
    seen(shared_lab, test="shared_first")

def test_shared_second(shared_lab):
    seen(shared_lab, test="shared_second")
"""


def run_rig(pytester, monkeypatch, *arguments):
    out = pytester.path / "out.jsonl"
    out.unlink(missing_ok=True)
    monkeypatch.setenv("OUT", str(out))
    result = pytester.runpytest_subprocess(*PLUGIN, *arguments)
    return result, {line["test"]: line for line in map(json.loads, out.read_text().splitlines())}


def test_fixtures_lifecycle(pytester, monkeypatch):
    pytester.makepyfile(test_rig=RIG)
    result, first = run_rig(pytester, monkeypatch)
    result.assert_outcomes(passed=4, failed=1)

    # A fresh lab for each test: another port, and the PUT of the test before unseen.
    assert len({first[t]["port"] for t in ("one", "two", "fails", "shared_first")}) == 4
    assert first["two"]["target"] == {"to": 90, "tw": 240}
    # The lab shared by the run: the same one, the PUT of the first test seen by the second.
    assert first["shared_second"]["port"] == first["shared_first"]["port"]
    assert first["shared_second"]["target"] == {"to": 100, "tw": 250}
    # Folders: gone after a pass, kept with their journal after a failure.
    assert not os.path.exists(first["one"]["folder"])
    assert not os.path.exists(first["shared_first"]["folder"])
    kept = pathlib.Path(first["fails"]["folder"])
    assert kept.is_dir()
    assert '"name":"IFC_set_to_tw_1","payload":"to:100 tw:250"' in (
        kept / "journal.jsonl").read_text()
    # The failure's report: the journal's last exchanges and where the files are.
    result.stdout.re_match_lines([
        r".*tcp9001-lab 127\.0\.0\.1:\d+: the last exchanges of its journal.*",
        r'#6 PUT IFC_set_to_tw_1 "to:100 tw:250" \(ok\)',
        r'#7 DISCONNECT \(ok\)',
        r'#8 GET IFC_get_Tot_Twt_1 -> "to:100 tw:250 " \(ok\)',
        f"its files are kept in {kept}",
    ])
    # Seeded from the test's id: the same measurements on a rerun, others for another test.
    result, second = run_rig(pytester, monkeypatch, "-k", "one or two")
    assert [second[t]["tbw"] for t in ("one", "two")] == [first[t]["tbw"] for t in ("one", "two")]
    assert first["one"]["tbw"] != first["two"]["tbw"]
    # One fixed seed for every lab.
    result, fixed = run_rig(pytester, monkeypatch, "-k", "one or two", "--tcp9001-seed", "7")
    assert fixed["one"]["tbw"] == fixed["two"]["tbw"] != first["one"]["tbw"]
    shutil.rmtree(kept)


def test_a_missing_executable_is_one_error_naming_the_three_ways(pytester, monkeypatch):
    pytester.makepyfile("def test_it(lab):\n    pass\n")
    monkeypatch.delenv("TCP9001_LAB", raising=False)
    monkeypatch.setenv("PATH", "/nowhere")
    result = pytester.runpytest_subprocess(*PLUGIN)
    result.assert_outcomes(errors=1)
    result.stdout.fnmatch_lines([f"*LabError: {NOT_FOUND}"])
