"""`pip install .` where the system has a C++ compiler and Python but no
protobuf, Eigen or stb (a mount namespace with their files hidden, and no
cmake or ninja): pip brings the build tools and Eigen, protobuf and stb come
from third_party. The installed module's pictures, its farm's and a textured
scene's, must be the bytes of the source build in this interpreter (the
Debian packages' build). Compiles protobuf: make source-test, by hand."""
import glob
import json
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image

import reference
from hiding import ROOT, hiding_command

HIDDEN_DIRS = ["/usr/include/google", "/usr/include/eigen3", "/usr/share/eigen3",
               "/usr/lib/cmake/eigen3", "/usr/include/stb", "/usr/lib/cmake/protobuf"]
LIBRARY_PATTERNS = ["/usr/lib/*/libprotobuf*", "/usr/lib/*/libprotoc*", "/usr/lib/*/libstb*",
                    "/usr/local/lib/libprotobuf*", "/usr/lib/*/cmake/protobuf/*",
                    "/usr/lib/*/pkgconfig/protobuf*"]
TOOLS = ["protoc", "cmake", "ninja"]
PATH = "/usr/local/bin:/usr/bin:/bin"
TEXTURED = ("textured.textproto", "textured.png")


def hidden_files():
    paths = {os.path.realpath(p) for pattern in LIBRARY_PATTERNS for p in glob.glob(pattern)}
    for tool in TOOLS:
        found = shutil.which(tool, path=PATH)
        if found:
            paths.add(os.path.realpath(found))
    return sorted(p for p in paths if os.path.isfile(p))


def clean_tree(dest):
    """The repository's files (committed or not, not ignored): no build
    folders, no venv."""
    listed = subprocess.run(["git", "-C", ROOT, "ls-files", "-co", "--exclude-standard", "-z"],
                            check=True, stdout=subprocess.PIPE).stdout.decode().split("\0")
    for name in filter(None, listed):
        source = os.path.join(ROOT, name)
        if os.path.isfile(source):
            os.makedirs(os.path.dirname(os.path.join(dest, name)), exist_ok=True)
            shutil.copy2(source, os.path.join(dest, name))


def textured_scene(folder):
    """A PNG and a JPEG texture on two rectangles, lit."""
    quarters = np.zeros((64, 64, 3), np.uint8)
    quarters[:32, :32] = (255, 0, 0)
    quarters[:32, 32:] = (0, 255, 0)
    quarters[32:, :32] = (0, 0, 255)
    quarters[32:, 32:] = (255, 255, 255)
    Image.fromarray(quarters).save(str(folder / "t.png"))
    Image.fromarray(quarters[::-1]).save(str(folder / "t.jpg"), quality=90)
    material = ("custom_material_enabled: true custom_material {"
                " color { r: 255 g: 255 b: 255 } albedo { a0: 0.8 a1: 0.2 a2: 0 a3: 0 }"
                " specular_comp: 10 refractive_index: 1 texture: \"%s\" }")
    rectangle = "rectangle { p0 { x: %g y: -1 z: -4 } p1 { x: %g y: -1 z: -4 }" \
                " p2 { x: %g y: 1 z: -4 } p3 { x: %g y: 1 z: -4 } %s }\n"
    (folder / TEXTURED[0]).write_text(
        "width: 160 height: 80 fname: \"%s\" ambient_light: 0.2\n"
        "light { position { x: -2 y: 3 z: 1 } intensity: 1.2 }\n" % TEXTURED[1]
        + rectangle % (-2.1, -0.1, -0.1, -2.1, material % "t.png")
        + rectangle % (0.1, 2.1, 2.1, 0.1, material % "t.jpg"))


@pytest.fixture(scope="module")
def pip_build(tmp_path_factory):
    """pip install .[farm] of a clean copy of the tree into a new venv, and
    the renders of the result, all in the namespace."""
    base = tmp_path_factory.mktemp("pip")
    tree = base / "tree"
    clean_tree(str(tree))
    venv = base / "venv"
    python = str(venv / "bin" / "python")
    scenes = base / "examples"
    shutil.copytree(os.path.join(ROOT, "examples"), str(scenes))
    shutil.copytree(os.path.join(ROOT, "obj"), str(base / "obj"))
    textured_scene(scenes)
    shutil.copy(os.path.join(ROOT, "tests", "wheel", "in_wheel_venv.py"), str(base))
    report = base / "report.json"
    script = " && ".join([
        "%s -m venv %s" % (sys.executable, venv),
        "%s -m pip install -q --disable-pip-version-check '%s[farm]'" % (python, tree),
        "%s %s %s %s %s" % (python, base / "in_wheel_venv.py", scenes, base / "farm", report),
        "cd %s" % scenes,
        "%s -c \"import glimra; glimra.RenderScene('%s')\"" % (python, TEXTURED[0]),
        "nm -D --defined-only -C \"$(%s -c 'import glimrakit; print(glimrakit.__path__[0])')"
        "/libglimra_core.so\" > %s" % (python, base / "exported.txt"),
    ])
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "PYTHONHOME", "LD_LIBRARY_PATH", "LD_PRELOAD",
                        "VIRTUAL_ENV", "CMAKE_ARGS", "CMAKE_PREFIX_PATH")}
    env["PYTHONNOUSERSITE"] = "1"
    env["PATH"] = PATH
    run = subprocess.run(hiding_command(HIDDEN_DIRS, hidden_files(), ["sh", "-c", script]),
                         cwd=str(base), env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, universal_newlines=True)
    assert run.returncode == 0, run.stdout[-20000:]
    with open(str(report)) as f:
        seen = json.load(f)
    with open(str(base / "exported.txt")) as f:
        seen["exported"] = f.read().splitlines()
    return base, seen


def test_the_build_links_its_own_protobuf_and_exports_none_of_it(pip_build):
    _, seen = pip_build
    assert not [p for p in seen["libraries"] if "libprotobuf" in p or "libprotoc" in p]
    assert not set(hidden_files()).intersection(seen["libraries"])
    # Only what the scene schema instantiates for its own classes.
    assert any(" glimra::Scene::" in line for line in seen["exported"])
    runtime = reference.protobuf_runtime_symbols(seen["exported"])
    assert not runtime, runtime[:10]


@pytest.fixture(scope="module")
def debian_pictures(pip_build, tmp_path_factory):
    base, _ = pip_build
    return reference.source_pictures(base / "examples", tmp_path_factory.mktemp("source"),
                                     extra=[TEXTURED])


@pytest.mark.parametrize("name", ["GeneratedSceneImg.png", "showcase.png", TEXTURED[1],
                                  "farm/example.png", "farm/showcase.png"])
def test_pictures_equal_the_debian_build(pip_build, debian_pictures, name):
    base, seen = pip_build
    assert seen["farm_status"] == 0, seen["farm_output"]
    folder = base if name.startswith("farm/") else base / "examples"
    with open(str(folder / name), "rb") as f:
        assert f.read() == debian_pictures[name]
