"""The install step: which interpreter builds and runs glimra, and the
check of requirement files against what is installed.

For the check, a small distribution, "glimrafixture" 1.0 with an extra
"more" that needs a distribution nobody has, is laid out as installed
metadata on the path of the checking interpreter.
"""

import os
import subprocess
import sys
from pathlib import Path

import pytest

TOOLS = Path(__file__).resolve().parents[2] / "tools"
SCRIPT = TOOLS / "missing_requirements.py"
ABSENT = "glimra-absent-distribution"


@pytest.fixture
def site(tmp_path):
    info = tmp_path / "site" / "glimrafixture-1.0.dist-info"
    info.mkdir(parents=True)
    (info / "METADATA").write_text(
        "Metadata-Version: 2.1\n"
        "Name: glimrafixture\n"
        "Version: 1.0\n"
        "Provides-Extra: more\n"
        f'Requires-Dist: {ABSENT} ; extra == "more"\n'
        'Requires-Dist: glimrafixture>=1 ; extra == "self"\n'
    )
    return tmp_path / "site"


def run_check(site, tmp_path, *files):
    env = dict(os.environ, PYTHONPATH=str(site))
    return subprocess.run(
        [sys.executable, str(SCRIPT), *map(str, files)],
        capture_output=True, text=True, env=env, cwd=tmp_path)


@pytest.mark.parametrize("line, missing", [
    ("glimrafixture", False),
    ("glimrafixture>=1.0", False),
    ("glimrafixture==1.0  # pinned", False),
    ("glimrafixture<1", True),
    ("glimrafixture>1.0", True),
    (ABSENT, True),
    (f"{ABSENT}>=2", True),
    # An extra counts only when what it adds is there too.
    ("glimrafixture[more]", True),
    ("glimrafixture[self]", False),
    ("glimrafixture[unknown]", False),
    # A marker that rules the line out on this interpreter.
    (f'{ABSENT} ; python_version < "3"', False),
    (f'{ABSENT} ; python_version >= "3"', True),
])
def test_one_line(site, tmp_path, line, missing):
    req = tmp_path / "req.txt"
    req.write_text(f"# comment\n\n{line}\n")
    result = run_check(site, tmp_path, req)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:-1] == ([line.split(" #")[0].strip()] if missing else [])


def test_several_files_and_includes(site, tmp_path):
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "inner.txt").write_text(f"{ABSENT}==3\nglimrafixture\n")
    (tmp_path / "sub" / "outer.txt").write_text("-r inner.txt\nglimrafixture<1\n")
    (tmp_path / "other.txt").write_text("glimrafixture[more]\n")
    result = run_check(site, tmp_path, "sub/outer.txt", "other.txt")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        f"{ABSENT}==3", "glimrafixture<1", "glimrafixture[more]"]


def test_option_line_leaves_the_file_to_pip(site, tmp_path):
    req = tmp_path / "req.txt"
    req.write_text("glimrafixture\n--index-url https://example.invalid/simple\n")
    result = run_check(site, tmp_path, req)
    assert result.returncode == 2
    assert result.stdout == ""
    assert f"{req}:2: cannot check the option '--index-url" in result.stderr


def externally_managed(python):
    """Whether pip refuses to install into this interpreter: its marker file
    beside the standard library, outside a venv."""
    probe = ("import os, sys, sysconfig; print(sys.prefix == sys.base_prefix and "
             "os.path.isfile(os.path.join(sysconfig.get_path('stdlib'), "
             "'EXTERNALLY-MANAGED')))")
    result = subprocess.run([python, "-c", probe], capture_output=True, text=True)
    return result.stdout.strip() == "True"


DEBIAN_PYTHON = "/usr/bin/python3"
debian_managed = os.path.exists(DEBIAN_PYTHON) and externally_managed(DEBIAN_PYTHON)


def pick(python, use_venv, tmp_path):
    env = dict(os.environ, PYTHON=python, VENV=str(tmp_path / "venv"), USE_VENV=use_venv)
    return subprocess.run(["bash", str(TOOLS / "pick_python.sh")],
                          capture_output=True, text=True, env=env)


@pytest.mark.parametrize("use_venv, python, venv", [
    ("yes", sys.executable, True),
    ("no", sys.executable, False),
    # The interpreter running the tests was picked, so it takes pip installs.
    ("auto", sys.executable, False),
    pytest.param("auto", DEBIAN_PYTHON, True, marks=pytest.mark.skipif(
        not debian_managed, reason="no externally managed /usr/bin/python3 here")),
    pytest.param("no", DEBIAN_PYTHON, False, marks=pytest.mark.skipif(
        not debian_managed, reason="no externally managed /usr/bin/python3 here")),
])
def test_pick_python(tmp_path, use_venv, python, venv):
    result = pick(python, use_venv, tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout == (f"{tmp_path}/venv/bin/python\n" if venv else f"{python}\n")


def test_pick_python_refuses_an_unknown_choice(tmp_path):
    result = pick(sys.executable, "sometimes", tmp_path)
    assert result.stdout == f"{sys.executable}\n"
    assert "USE_VENV must be auto, yes or no, not 'sometimes'" in result.stderr
