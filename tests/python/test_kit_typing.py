"""The package's type hints, as mypy sees them from outside."""
import os
import re
import subprocess
import sys

GOOD = """
import threading
from typing import List
import numpy as np
import numpy.typing as npt
import glimrakit

scene = glimrakit.Scene(width=4, height=3, saveFile=False)
scene.sphere.add(radius=1.0, material=glimrakit.Scene.glass)
scene.light.add().position.x = 2.5
scene.width = 5
done: List[int] = []
pixels: npt.NDArray[np.uint8] = glimrakit.render(
    scene, threads=2, rows=(0, 1), ambient=0.1, cancel=threading.Event(),
    progress=lambda rows, total: done.append(rows), search="plain")
pixels = glimrakit.render("scene.textproto", progress=True, base_dir=b".")
data: bytes = glimrakit.png_bytes(pixels)
text: str = glimrakit.to_text(glimrakit.parse("width: 1"))
loaded: glimrakit.Scene = glimrakit.load("scene.textproto")
glimrakit.save_png(pixels, "a.png")
picture = glimrakit.Picture(pixels)
png: bytes = picture._repr_png_()
version: str = glimrakit.__version__
error: type = glimrakit.Cancelled
here: glimrakit.Scene.Pos = glimrakit.xyz(0, 1.5, -5)
glimrakit.Scene(width=8, height=8, sphere=[{"position": here, "radius": 1}])

import glimra
glimra.RenderScene("scene.textproto")
glimra.GenerateExample(b"example.textproto")
module_version: str = glimra.__version__
"""

# Each line must be reported, and nothing else.
BAD = """
import glimrakit
glimrakit.render("a", threads="2")
glimrakit.Scene(width="wide")
name: str = glimrakit.render("a")
glimrakit.Scene().radius = 1
glimrakit.save_png(glimrakit.render("a"), 3)
glimrakit.parse(b"x").sphere[0].radius = "big"
glimrakit.render("a", search="fast")
glimrakit.render("a", cancel=True)
glimrakit.Scene.glas
glimrakit.xyz(0, 1)
import glimra
glimra.RenderScene(3)
glimra.RenderScenes("a")
"""


def mypy(tmp_path, options, *targets):
    config = tmp_path / "mypy.ini"
    config.write_text("[mypy]\n" + options)
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", str(config),
         "--cache-dir", str(tmp_path / "cache"), "--no-error-summary",
         "--hide-error-context"] + list(targets),
        cwd=str(tmp_path), stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return done.returncode, done.stdout.decode()


def test_mypy_accepts_the_api_and_catches_misuse(tmp_path):
    (tmp_path / "good.py").write_text(GOOD)
    (tmp_path / "bad.py").write_text(BAD)
    code, out = mypy(tmp_path, "strict = True\n", "good.py", "bad.py")
    flagged = sorted({int(m.group(1)) for m in
                      re.finditer(r"^bad\.py:(\d+): error", out, re.M)})
    assert flagged == [3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 15], out
    others = [line for line in out.splitlines()
              if ": error" in line and not line.startswith("bad.py:")]
    assert others == [], out
    assert code == 1
    # The package's own code agrees with its hints.
    assert mypy(tmp_path, "check_untyped_defs = True\n", "-p", "glimrakit") == (0, "")
