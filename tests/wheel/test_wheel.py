"""The wheel of `make wheel` on its own: installed into a fresh venv and run
where the system's protobuf library, the Eigen, stb and protobuf headers and
the compilers are hidden (a mount namespace with those files covered), its
pictures and its farm's must be the bytes of the source build in this
interpreter."""
import glob
import json
import os
import shutil
import subprocess
import sys
import sysconfig
import zipfile

import pytest

import glimra
import glimrakit
import reference
from hiding import ROOT, hiding_command

WHEEL_DIR = os.path.join(ROOT, os.environ.get("GLIMRA_WHEEL_DIR", "dist"))
HIDDEN_DIRS = ["/usr/include/google", "/usr/include/eigen3", "/usr/include/stb"]
LIBRARY_PATTERNS = ["/usr/lib/*/libprotobuf*", "/usr/lib/*/libprotoc*",
                    "/lib/*/libprotobuf*", "/usr/local/lib/libprotobuf*"]
TOOLS = ["c++", "g++", "gcc", "cc", "cmake", "ninja", "protoc"]


@pytest.fixture(scope="module")
def wheel():
    """The wheel of make wheel for this interpreter."""
    tag = "cp%d%d" % sys.version_info[:2]
    found = glob.glob(os.path.join(WHEEL_DIR, "glimra-*-%s-%s-manylinux_*.whl" % (tag, tag)))
    assert len(found) == 1, "expected one wheel for %s in %s (make wheel), found %s" % (
        tag, WHEEL_DIR, found)
    return found[0]


def hidden_files():
    """System files the wheel must not need: the protobuf libraries and the
    build tools, each file once (by its real path)."""
    paths = set()
    for pattern in LIBRARY_PATTERNS:
        paths.update(os.path.realpath(p) for p in glob.glob(pattern))
    for tool in TOOLS:
        found = shutil.which(tool)
        if found:
            paths.add(os.path.realpath(found))
    return sorted(p for p in paths if os.path.isfile(p))


def clean_env():
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "PYTHONHOME", "LD_LIBRARY_PATH", "LD_PRELOAD",
                        "VIRTUAL_ENV")}
    env["PYTHONNOUSERSITE"] = "1"
    return env


@pytest.fixture(scope="module")
def wheel_run(wheel, tmp_path_factory):
    """Installs the wheel with its farm extra into a new venv and runs
    in_wheel_venv.py there with the system's files hidden."""
    base = tmp_path_factory.mktemp("wheel")
    venv = base / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True, env=clean_env())
    python = str(venv / "bin" / "python")
    subprocess.run([python, "-m", "pip", "install", "-q", "--disable-pip-version-check",
                    wheel + "[farm]"], check=True, env=clean_env())
    scenes = base / "examples"
    shutil.copytree(os.path.join(ROOT, "examples"), str(scenes))
    shutil.copytree(os.path.join(ROOT, "obj"), str(base / "obj"))
    shutil.copy(os.path.join(ROOT, "tests", "wheel", "in_wheel_venv.py"), str(base))
    report = base / "report.json"
    run = subprocess.run(
        hiding_command(HIDDEN_DIRS + [ROOT], hidden_files(),
                       [python, str(base / "in_wheel_venv.py"), str(scenes),
                        str(base / "farm"), str(report)]),
        cwd=str(base), env=clean_env(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
        universal_newlines=True)
    assert run.returncode == 0, run.stdout
    with open(str(report)) as f:
        seen = json.load(f)
    return base, venv, seen


@pytest.fixture(scope="module")
def source_pictures(wheel_run, tmp_path_factory):
    """The same scenes rendered by the source build of this interpreter."""
    base, _, _ = wheel_run
    return reference.source_pictures(base / "examples", tmp_path_factory.mktemp("source"))


def test_the_wheel_carries_its_libraries(wheel):
    with zipfile.ZipFile(wheel) as z:
        names = z.namelist()
    assert any(n.startswith("glimra.libs/libprotobuf") for n in names), names
    assert "glimrakit/libglimra_core.so" in names
    assert any(n.endswith(".dist-info/licenses/licenses/protobuf.txt") for n in names), names


def test_hidden_system_files_are_not_used(wheel_run):
    base, venv, seen = wheel_run
    assert seen["compiler"] is None
    site = sysconfig.get_path("purelib", vars={"base": str(venv), "platbase": str(venv)})
    assert os.path.realpath(seen["glimra_file"]).startswith(os.path.realpath(site))
    protobuf = [p for p in seen["libraries"] if "libprotobuf" in p]
    assert protobuf, seen["libraries"]
    for path in protobuf:
        assert os.path.realpath(path).startswith(os.path.realpath(str(venv))), path
    # Nor is any other of the hidden files.
    hidden = set(hidden_files())
    assert not hidden.intersection(seen["libraries"])


@pytest.mark.parametrize("name", ["GeneratedSceneImg.png", "showcase.png",
                                  "farm/example.png", "farm/showcase.png"])
def test_pictures_equal_the_source_build(wheel_run, source_pictures, name):
    base, _, seen = wheel_run
    assert seen["farm_status"] == 0, seen["farm_output"]
    folder = base if name.startswith("farm/") else base / "examples"
    with open(str(folder / name), "rb") as f:
        assert f.read() == source_pictures[name]


def test_generated_example_equals_the_source_build(wheel_run, tmp_path):
    # In a process of its own: the example carries the ambient level of the
    # scenes rendered before it.
    base, _, _ = wheel_run
    subprocess.run([sys.executable, "-c", "import glimra; glimra.GenerateExample("
                    "'example.textproto')"], cwd=str(tmp_path), check=True,
                   stdout=subprocess.DEVNULL)
    with open(str(tmp_path / "example.textproto"), "rb") as ours, \
            open(str(base / "examples" / "example.textproto"), "rb") as theirs:
        assert ours.read() == theirs.read()


def test_one_version_throughout(wheel, wheel_run):
    _, _, seen = wheel_run
    assert os.path.basename(wheel).split("-")[1] == seen["version"] == glimrakit.__version__
    assert glimra.__version__ == "dev"
