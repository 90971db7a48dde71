"""The package installed each way README.md gives, with no network:
- the Debian way: pip into a fresh virtual environment with Debian's
  setuptools as the build backend; then the first test of README.md, run by
  that environment's pytest, which finds the plugin through its entry
  point: passing, and failing readably when the rig writes the wrong value;
- the build's wheel, by pip into a virtual environment of other Pythons 3.9
  or later found (PATH, pyenv, conda), whose Lab then serves a GET;
- cmake --install under a home's ~/.local and under another prefix: the
  module where that prefix's Python finds it, or the install says what to do.
"""

import glob
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

PACKAGE = pathlib.Path(__file__).resolve().parent.parent
DEBIAN_PYTHON = "/usr/bin/python3"


def run(command, **options):
    result = subprocess.run(command, capture_output=True, text=True, **options)
    assert result.returncode == 0, f"{command} failed:\n{result.stdout}{result.stderr}"
    return result.stdout


def clean_environment(**more):
    """The environment without what would point pip or Python elsewhere
    (run-pytest's PYTHONPATH holds the source tree)."""
    environment = {key: value for key, value in os.environ.items()
                   if not key.startswith(("PIP_", "PYTHON", "PYTEST_", "VIRTUAL_ENV", "CONDA"))}
    environment["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    environment.update(more)
    return environment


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
    run([DEBIAN_PYTHON, "-m", "venv", "--system-site-packages", str(venv)])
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


def other_pythons():
    """The oldest and the newest Python 3.9 or later that is not Debian's:
    on PATH (pyenv's shims among them), pyenv's versions, conda's."""
    candidates = [shutil.which(name) for name in ("python3", "python")]
    pyenv = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    candidates += sorted(glob.glob(os.path.join(pyenv, "versions", "*", "bin", "python3")))
    for conda in (os.environ.get("CONDA_PREFIX", ""), "~/miniconda3", "~/anaconda3", "/opt/conda"):
        if conda:
            candidates.append(os.path.join(os.path.expanduser(conda), "bin", "python3"))
    found = {}
    for candidate in filter(None, candidates):
        if not os.access(candidate, os.X_OK):
            continue
        asked = subprocess.run(
            [candidate, "-c", "import os, sys; print(os.path.realpath(sys.executable)); "
                              "print('%d.%d' % sys.version_info[:2]); print(sys.version_info >= (3, 9))"],
            capture_output=True, text=True, env=clean_environment())
        if asked.returncode != 0:
            continue
        executable, version, recent = asked.stdout.split()
        if recent == "True" and not executable.startswith("/usr/bin/"):
            found.setdefault(executable, version)
    ordered = sorted(found.items(), key=lambda item: tuple(map(int, item[1].split("."))))
    # The oldest and the newest: enough to meet what differs between versions.
    ends = ordered[:1] + ordered[1:][-1:]
    return [pytest.param(executable, id=f"python{version}") for executable, version in ends]


NO_OTHER_PYTHON = [pytest.param(None, id="none", marks=pytest.mark.skip(
    reason="no Python 3.9 or later other than Debian's found (PATH, pyenv, conda)"))]


def the_wheel():
    wheel = os.environ.get("TCP9001_WHEEL")
    if not wheel:
        pytest.skip("the build made no wheel: it needs python3-setuptools and python3-wheel "
                    "(or the test runs outside CTest)")
    assert os.path.isfile(wheel), f"the build's wheel {wheel} is missing"
    return wheel


# What a rig does first with the package: a lab, a GET, its journal.
FIRST_STEPS = """
import importlib.metadata as metadata, sys, tcp9001
points = metadata.entry_points()
points = points.select(group="pytest11") if hasattr(points, "select") else points.get("pytest11", [])
print(tcp9001.__file__)
print(metadata.version("tcp9001"), [p.value for p in points if p.name == "tcp9001"])
with tcp9001.Lab() as lab, lab.client() as client:
    print(client.get("IFC_get_To_Tw_1"), lab.journal[-1].name)
"""


@pytest.mark.parametrize("python", other_pythons() or NO_OTHER_PYTHON)
def test_the_wheel_installs_offline_into_a_venv_of_another_python(tmp_path, python):
    wheel = the_wheel()
    venv = tmp_path / "venv"
    run([python, "-m", "venv", str(venv)], env=clean_environment(), cwd=tmp_path)
    run(without_network([str(venv / "bin" / "pip"), "install", "--no-index", wheel]),
        env=clean_environment(), cwd=tmp_path)
    where, metadata, got = run([str(venv / "bin" / "python"), "-c", FIRST_STEPS],
                               env=clean_environment(), cwd=tmp_path).splitlines()
    assert where.startswith(str(venv)) and where.endswith("/site-packages/tcp9001/__init__.py"), where
    assert metadata == f"{os.environ.get('TCP9001_VERSION', '1.0.0')} ['tcp9001.plugin']"
    assert got == "{'to': 92, 'tw': 242} IFC_get_To_Tw_1"


def install_with_cmake(prefix, path, home):
    build, cmake = os.environ.get("TCP9001_BUILD"), os.environ.get("TCP9001_CMAKE")
    if not (build and cmake):
        pytest.skip("needs the build folder (TCP9001_BUILD and TCP9001_CMAKE, given by CTest)")
    return run([cmake, "--install", build, "--component", "python", "--prefix", str(prefix)],
               env=clean_environment(PATH=path, HOME=str(home)))


@pytest.mark.parametrize("python", [pytest.param(DEBIAN_PYTHON, id="debian")] + other_pythons()[:1])
def test_cmake_install_under_home_local_puts_it_where_the_python_on_path_finds_it(tmp_path, python):
    home = tmp_path / "home"
    home.mkdir()
    local = home / ".local"
    said = install_with_cmake(local, f"{os.path.dirname(python)}:/usr/bin:/bin", home)
    version = run([python, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"]).strip()
    site = local / "lib" / f"python{version}" / "site-packages"
    found = os.path.join(os.path.dirname(python), "python3")  # as the install finds it on PATH
    assert f"-- The Python package tcp9001: {site}, where {found} finds it" in said, said
    where, metadata, got = run([python, "-c", FIRST_STEPS],
                               env=clean_environment(HOME=str(home)), cwd=tmp_path).splitlines()
    assert where == str(site / "tcp9001" / "__init__.py")
    assert metadata == f"{os.environ.get('TCP9001_VERSION', '1.0.0')} ['tcp9001.plugin']"
    assert got == "{'to': 92, 'tw': 242} IFC_get_To_Tw_1"
    if os.environ.get("TCP9001_WHEEL"):
        assert (local / "share" / "tcp9001" / "python" / os.path.basename(the_wheel())).is_file()


def test_cmake_install_under_a_prefix_no_python_reads_says_what_to_do(tmp_path):
    prefix = tmp_path / "rig"
    said = install_with_cmake(prefix, "/usr/bin:/bin", tmp_path)
    version = "%d.%d" % sys.version_info[:2]  # this is Debian's python3
    site = prefix / "lib" / f"python{version}" / "site-packages"
    assert (f"-- The Python package tcp9001: {site}, where {DEBIAN_PYTHON} does not look: "
            f"run it with PYTHONPATH={site}, or pip install its wheel (python/README.md)") in said, said
    where = run([DEBIAN_PYTHON, "-c", "import tcp9001; print(tcp9001.__file__)"],
                env=clean_environment(PYTHONPATH=str(site)), cwd=tmp_path).strip()
    assert where == str(site / "tcp9001" / "__init__.py")
