"""Scenes as a newcomer writes them: left-out fields read as defaults,
misspellings get suggestions, and every problem of a scene's values is
reported at once, as one ValueError."""
import os
import subprocess
import sys

import numpy as np
import pytest

import glimrakit

FULL = ("width: 24 height: 16 saveFile: true\n"
        "sphere { position { x: 0 y: 0 z: -5 } radius: 1.5 material: ivory\n"
        "         custom_material_enabled: false }\n")
SHORT = "width: 24 height: 16\nsphere { position { z: -5 } radius: 1.5 }\n"


def test_left_out_fields_read_as_their_defaults(tmp_path):
    (tmp_path / "full.textproto").write_text(FULL)
    (tmp_path / "short.textproto").write_text(SHORT)
    expected = glimrakit.render(tmp_path / "full.textproto")
    assert expected.any()
    built = glimrakit.Scene(width=24, height=16, sphere=[
        {"position": glimrakit.xyz(0, 0, -5), "radius": 1.5}])
    for pixels in (glimrakit.render(tmp_path / "short.textproto"),
                   glimrakit.render(glimrakit.load(tmp_path / "short.textproto")),
                   glimrakit.render(glimrakit.parse(SHORT)),
                   glimrakit.render(built)):
        assert np.array_equal(pixels, expected)
    # The bare minimum: the background alone.
    empty = glimrakit.render(glimrakit.Scene(width=10, height=10))
    assert empty.shape == (10, 10, 3)
    assert (empty == empty[0, 0]).all()


def test_xyz_is_a_position():
    p = glimrakit.xyz(1, -2.5, 3)
    assert isinstance(p, glimrakit.Scene.Pos)
    assert (p.x, p.y, p.z) == (1, -2.5, 3)
    with pytest.raises(TypeError):
        glimrakit.xyz(1, "2", 3)


@pytest.mark.parametrize("scene,message", [
    (glimrakit.Scene(height=3), "scene: width is missing"),
    (glimrakit.Scene(), "scene: width and height are missing"),
    (glimrakit.Scene(width=-2, height=3), "scene: width and height are -2x3"),
    # A size whose rows cannot be counted: not a lack of memory.
    (glimrakit.Scene(width=2_000_000_000, height=2_000_000_000),
     "scene: width is 2000000000: too wide, a row of 6000000000 bytes"),
])
def test_size_problems_are_value_errors(scene, message):
    with pytest.raises(ValueError) as raised:
        glimrakit.render(scene)
    assert str(raised.value).startswith(message)


BAD_VALUES = ("width: 8 height: 8 samples_per_pixel: 0\n"
              "camera { position { z: 1 } look_at { z: 1 } }\n"
              'obj { fname: "a.obj" scale: 0 }\n'
              'obj { fname: "b.obj" rotation { y: nan } }\n'
              "cylinder { base { y: 0 } top { y: 1 } radius: 1 }\n"
              "cylinder { base { y: 0 } top { y: 1 } radius: -1 }\n"
              "light { position { y: 5 } intensity: 1 shadow_samples: 0 }\n")


def test_every_problem_of_the_values_at_once(tmp_path):
    path = tmp_path / "bad.textproto"
    path.write_text(BAD_VALUES)
    with pytest.raises(ValueError) as from_file:
        glimrakit.render(path)
    lines = str(from_file.value).split("\n")
    assert [line.split(": ")[1].split(" ")[0] for line in lines] == [
        "camera.look_at", "samples_per_pixel", "obj[0]", "obj[1]",
        "cylinder[1].radius", "light[0].shadow_samples"]
    # The meshes do not exist: every problem was found before any was read.
    assert all(line.startswith("%s: " % path) for line in lines)
    with pytest.raises(ValueError) as from_message:
        glimrakit.render(glimrakit.parse(BAD_VALUES))
    assert str(from_message.value) == \
        str(from_file.value).replace(str(path), "scene")


@pytest.mark.parametrize("text,place,words", [
    ("width: 4 height: 4\nsphere { matrial: glass }", "2:17",
     'no field named "matrial"; did you mean "material"?'),
    ("width: 4 heigth: 4", "1:16", 'did you mean "height"?'),
    ("width: 4 height: 4 sphere { material: glas }", "1:44",
     'did you mean "glass"? The presets are: ivory, red_rubber,'),
    ("width: 4 height: 4 sphere { material: gold }", "1:44",
     'for field "material". The presets are: ivory, red_rubber,'),
    ("width: 4\n", "2:1", "required fields missing: height"),
    # Not UTF-8: one answer from every reader, wherever the byte is.
    (b"width: 4 height: 4 # caf\xe9", "1:25",
     "the text is not valid UTF-8 (byte 0xe9)"),
    (b'width: 4 height: 4 fname: "\xff.png"', "1:28",
     "the text is not valid UTF-8 (byte 0xff)"),
    ("width: 4 height: 4 fname: \"\udcff.png\"", "1:28",
     "the text is not valid UTF-8 (byte 0xed)"),
])
def test_text_errors_agree_everywhere(text, place, words, tmp_path):
    path = tmp_path / "s.textproto"
    data = text if isinstance(text, bytes) else text.encode("utf-8", "surrogatepass")
    path.write_bytes(data)
    errors = []
    for read in (lambda: glimrakit.parse(text, name=str(path)),
                 lambda: glimrakit.load(path),
                 lambda: glimrakit.render(path)):
        with pytest.raises(ValueError) as raised:
            read()
        errors.append(str(raised.value))
    assert errors[0] == errors[1] == errors[2]
    assert errors[0].startswith("%s:%s: " % (path, place))
    assert words in errors[0]


def test_save_png_wants_a_png_name(tmp_path):
    pixels = np.zeros((2, 3, 3), np.uint8)
    for name in ("x.jpg", "x", "x.png.tmp"):
        with pytest.raises(ValueError, match="must end in .png"):
            glimrakit.save_png(pixels, tmp_path / name)
    assert os.listdir(tmp_path) == []
    glimrakit.save_png(pixels, tmp_path / "X.PNG")
    assert os.listdir(tmp_path) == ["X.PNG"]


# Under an address-space limit a few hundred thread stacks cannot be had.
FEW_THREADS = """
import resource, sys, glimrakit
scene = glimrakit.Scene(width=1, height=4000)
glimrakit.render(scene, threads=1)
with open("/proc/self/status") as f:
    size = [int(l.split()[1]) for l in f if l.startswith("VmSize:")][0] * 1024
resource.setrlimit(resource.RLIMIT_AS, (size + (256 << 20),) * 2)
try:
    glimrakit.render(scene, threads=2000)
except RuntimeError as e:
    print(e)
"""


def test_threads_the_system_cannot_start_are_named():
    out = subprocess.run([sys.executable, "-c", FEW_THREADS],
                         stdout=subprocess.PIPE, check=True).stdout.decode()
    assert out.startswith("threads=2000: the system could not start that many "
                          "threads"), out
