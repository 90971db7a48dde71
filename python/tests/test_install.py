"""The package installed the Debian way, with no network: pip into a fresh
virtual environment with Debian's setuptools as the build backend; then the
first test of README.md, run by that environment's pytest, which finds the
plugin through its entry point: passing, and failing readably when the rig
writes the wrong value."""

import os
import pathlib
import re
import shutil
import subprocess

PACKAGE = pathlib.Path(__file__).resolve().parent.parent


def run(command, **options):
    result = subprocess.run(command, capture_output=True, text=True, **options)
    assert result.returncode == 0, f"{command} failed:\n{result.stdout}{result.stderr}"
    return result.stdout


def without_network(command):
    """`command` in a network namespace of its own where one can be made."""
    if shutil.which("unshare") and subprocess.run(["unshare", "-n", "true"]).returncode == 0:
        return ["unshare", "-n", *command]
    return command


def readme_test():
    text = (PACKAGE / "README.md").read_text()
    return re.search(r"```python\n(.*?)```", text, re.S).group(1)


def test_installed_into_a_fresh_venv_offline_the_readme_test_runs(tmp_path):
    # A copy: pip builds in the source folder and would leave its files there.
    source = shutil.copytree(PACKAGE, tmp_path / "python",
                             ignore=shutil.ignore_patterns("tests", "__pycache__", "build",
                                                           "*.egg-info"))
    venv = tmp_path / "venv"
    environment = {key: value for key, value in os.environ.items()
                   if not key.startswith(("PIP_", "PYTHON", "PYTEST_"))}
    run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)])
    run(without_network([str(venv / "bin" / "pip"), "install", "--no-build-isolation",
                         "--no-index", str(source)]), env=environment, cwd=tmp_path)

    where, version = run([str(venv / "bin" / "python"), "-c",
                          "import tcp9001, importlib.metadata as m; "
                          "print(tcp9001.__file__); print(m.version('tcp9001'))"],
                         env=environment, cwd=tmp_path).split()
    assert where.startswith(str(venv))
    if "TCP9001_VERSION" in os.environ:  # the project's version, given by CTest
        assert version == os.environ["TCP9001_VERSION"]

    rig = tmp_path / "rig"
    rig.mkdir()
    (rig / "test_rig.py").write_text(readme_test())
    pytest = [str(venv / "bin" / "python"), "-m", "pytest", "-p", "no:cacheprovider"]
    passed = subprocess.run(pytest, capture_output=True, text=True, env=environment, cwd=rig)
    assert passed.returncode == 0, passed.stdout

    wrong = readme_test().replace('{"to": to, "tw": tw}', '{"to": to + 10, "tw": tw}')
    assert wrong != readme_test()
    (rig / "test_rig.py").write_text(wrong)
    failed = subprocess.run(pytest, capture_output=True, text=True, env=environment, cwd=rig)
    assert failed.returncode == 1
    for line in ["E       tcp9001.journal.JournalMismatch: expected PUT IFC_set_to_tw_1 with "
                 "to:100 tw:250 exactly once; none came.",
                 "E       closest:",
                 'E         #1 PUT IFC_set_to_tw_1 "to:110 tw:250" (ok): to is 110, not 100']:
        assert line + "\n" in failed.stdout, failed.stdout
    kept = re.search(r"its files are kept in (\S+)", failed.stdout).group(1)
    shutil.rmtree(kept)
