"""The ambient level RenderScene's lenient parse leaves behind, for callers
that reproduce the carried level (the farm's ambient="carry")."""
import subprocess
import sys

import numpy as np
import pytest

import glimrakit
from glimrakit import _core

BASE = "width: 1 height: 1 saveFile: false show_elapsed_time: false\n"

CASES = [
    # scene text, the level it leaves (None: it sets none)
    (BASE, None),
    (BASE + "ambient_light: 0.3", 0.3),
    (BASE + "ambient_light: 0.25\nbogus: 1\n", 0.25),
    (BASE + "bogus: 1\nambient_light: 0.25\n", None),
    (BASE + "ambient_light: 0.5\nambient_light: 0.7\n", 0.5),
    ("ambient_light: 2e-3\nwidth: x", 2e-3),
    ("ambient_light: -1.5", -1.5),
    (BASE + "sphere { radius: 1 }\nambient_light: 0.125\n", 0.125),
]

# RenderScene a scene (which may then fail on its empty picture), then write
# the example scene: the example carries the level that the render left.
CARRIED = """
import sys, glimra
try:
    glimra.RenderScene(sys.argv[1])
except RuntimeError:
    pass
glimra.GenerateExample(sys.argv[2])
"""


@pytest.mark.parametrize("text,level", CASES)
def test_level_left_by_the_lenient_parse(text, level, tmp_path):
    found = _core.lenient_ambient_light(text.encode())
    if level is None:
        assert found is None
    else:
        assert found == float(np.float32(level))
    scene = tmp_path / "s.textproto"
    scene.write_text(text)
    example = tmp_path / "example.textproto"
    subprocess.run([sys.executable, "-c", CARRIED, str(scene), str(example)],
                   cwd=str(tmp_path), stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    carried = glimrakit.load(example).ambient_light
    assert carried == (float(np.float32(0.05)) if found is None else found)
