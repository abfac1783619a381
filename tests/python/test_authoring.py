"""Scene authoring: the example scene, the templates, the duck mesh and the
example scenes shipped in examples/."""

import re
import subprocess
import sys
from pathlib import Path

import pytest
from PIL import Image

import glimra

ROOT = Path(__file__).resolve().parents[2]

# The example file as it must be written in a fresh process; AMBIENT is the
# ambient_light value.
EXAMPLE_TEXT = """\
# proto-file: ./../proto/scene.proto 
# proto-message: Scene
width: 600
height: 300
saveFile: true
fname: "GeneratedSceneImg.png"
light {
  position {
    x: 0
    y: 5
    z: 1
  }
  intensity: 1.25
}
light {
  position {
    x: 4
    y: 6
    z: -7
  }
  intensity: 0.8
}
sphere {
  position {
    x: -5
    y: 0
    z: -6
  }
  radius: 1
  material: red_plastic
}
sphere {
  position {
    x: 0
    y: 0.5
    z: -4
  }
  radius: 1.5
  material: mirror
}
sphere {
  position {
    x: -3
    y: 0
    z: -5
  }
  radius: 1
  custom_material_enabled: true
  custom_material {
    color {
      r: 180
      g: 10
      b: 220
    }
    albedo {
      a0: 0.9
      a1: 0.1
      a2: 0
      a3: 0
    }
    specular_comp: 10
    refractive_index: 1
  }
}
triangle {
  p0 {
    x: 4
    y: 2
    z: -8
  }
  p1 {
    x: 3
    y: 4
    z: -8
  }
  p2 {
    x: 5
    y: 4
    z: -8
  }
  material: green_rubber
}
rectangle {
  p0 {
    x: 3
    y: 0
    z: -4
  }
  p1 {
    x: 3
    y: 2
    z: -4
  }
  p2 {
    x: 4
    y: 1.5
    z: -4
  }
  p3 {
    x: 4
    y: 0
    z: -4
  }
  material: orange_rubber
}
show_checkerboard: true
background_color {
  r: 25
  g: 51
  b: 76
}
ambient_light: AMBIENT

#Example obj file usage - uncomment to use
#obj{
#  fname: "./../obj/duck.obj"
#  translation{
#    x: 1
#    y: 3
#    z: 1
#  }
#  material: pink_rubber
#}
"""

GENERATORS = [glimra.GenerateExample, glimra.GenerateTemplate,
              glimra.GenerateTemplateNoComment]
TEMPLATES = [glimra.GenerateTemplate, glimra.GenerateTemplateNoComment]


def run_fresh(code, cwd):
    """Runs code in a new interpreter; fails the test when it fails."""
    done = subprocess.run([sys.executable, "-c", code], cwd=str(cwd),
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return done


def uncomment_example_block(text):
    head, block = text.split("#Example obj file usage", 1)
    return head + "\n".join(
        line[1:] if line.startswith("#") else line
        for line in block.splitlines()[1:]) + "\n"


def resized(text, width, height):
    """The scene at another picture size (same aspect keeps the view)."""
    text = re.sub(r"^width: \d+$", "width: %d" % width, text, flags=re.M)
    return re.sub(r"^height: \d+$", "height: %d" % height, text, flags=re.M)


def render(scene_path, output):
    """Renders from the current folder; returns what went to stderr."""
    output()
    glimra.RenderScene(scene_path.name)
    return output().err


# --- GenerateExample -------------------------------------------------------

def test_example_in_fresh_process_is_exact(tmp_path):
    done = run_fresh("import glimra; glimra.GenerateExample('scene.textproto')",
                     tmp_path)
    assert done.stdout == "Done\n"
    assert done.stderr == ""
    written = (tmp_path / "scene.textproto").read_bytes()
    assert written == EXAMPLE_TEXT.replace("AMBIENT", "0.05").encode()


def test_example_carries_ambient_light_set_by_earlier_scene(tmp_path):
    (tmp_path / "dim.textproto").write_text(
        "width: 2 height: 2 saveFile: false ambient_light: 0.2\n")
    run_fresh("import glimra; glimra.RenderScene('dim.textproto'); "
              "glimra.GenerateExample('scene.textproto')", tmp_path)
    written = (tmp_path / "scene.textproto").read_text()
    assert written == EXAMPLE_TEXT.replace("AMBIENT", "0.2")


def test_example_renders_600_by_300(workdir, output):
    glimra.GenerateExample("scene.textproto")
    assert output().out == "Done\n"
    # No mesh is needed: the obj entry is only a comment.
    assert "Failed to parse scene" not in render(
        workdir / "scene.textproto", output)
    with Image.open(workdir / "GeneratedSceneImg.png") as picture:
        assert picture.size == (600, 300)
        pixels = picture.convert("RGB")
        # Sky in the top left corner: the background colour 25, 51, 76.
        assert all(abs(a - b) <= 1 for a, b in
                   zip(pixels.getpixel((2, 2)), (25, 51, 76)))
        # Centre of the custom purple sphere at (-3, 0, -5).
        r, g, b = pixels.getpixel((144, 150))
        assert r > 2 * g and b > 2 * g


def test_example_written_twice_is_the_same_file(tmp_path):
    path = tmp_path / "scene.textproto"
    glimra.GenerateExample(str(path))
    once = path.read_bytes()
    path.write_bytes(once + b"left over from an older, longer file\n" * 100)
    glimra.GenerateExample(str(path))
    assert path.read_bytes() == once


def test_shipped_example_is_what_the_generator_writes():
    shipped = (ROOT / "examples" / "example.textproto").read_text()
    assert shipped == EXAMPLE_TEXT.replace("AMBIENT", "0.05")


# --- Templates -------------------------------------------------------------

@pytest.mark.parametrize("generate", TEMPLATES, ids=lambda f: f.__name__)
def test_template_renders_as_small_scene(generate, workdir, output):
    output()
    generate("template.textproto")
    assert output().out == "Done\n"
    assert "Failed to parse scene" not in render(
        workdir / "template.textproto", output)
    with Image.open(workdir / "TemplateSceneImg.png") as picture:
        assert picture.size == (320, 240)


def test_templates_hold_the_same_scene(tmp_path):
    commented, plain = tmp_path / "commented.txt", tmp_path / "plain.txt"
    glimra.GenerateTemplate(str(commented))
    glimra.GenerateTemplateNoComment(str(plain))
    lines = commented.read_text().splitlines()
    kept = [line for line in lines
            if line.strip() and not line.lstrip().startswith("#")]
    assert plain.read_text() == "\n".join(kept) + "\n"
    assert "#" not in plain.read_text()
    # The mesh entry is there, commented out, and says where its file is.
    assert '#  fname: "./../obj/duck.obj"' in lines
    presets = ["ivory", "red_rubber", "green_rubber", "blue_rubber",
               "orange_rubber", "pink_rubber", "red_plastic",
               "black_plastic", "mirror", "glass", "chessboard"]
    comments = " ".join(line for line in lines if line.startswith("  #"))
    assert all(name in comments for name in presets)


# --- Failures shared by the three generators --------------------------------

@pytest.mark.parametrize("generate", GENERATORS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("where, reason", [
    ("missing/scene.textproto", "No such file or directory"),
    ("", "Is a directory"),
])
def test_unwritable_path_raises_and_prints_no_done(generate, where, reason,
                                                   tmp_path, output):
    path = str(tmp_path / where) if where else str(tmp_path)
    output()
    with pytest.raises(RuntimeError) as raised:
        generate(path)
    assert path in str(raised.value)
    assert reason in str(raised.value)
    assert "Done" not in output().out
    assert not (tmp_path / "missing").exists()


# --- The duck and the shipped scenes ----------------------------------------

def read_obj(path):
    vertices, faces = [], []
    for line in path.read_text().splitlines():
        if line.startswith("v "):
            vertices.append([float(v) for v in line.split()[1:]])
        elif line.startswith("f "):
            faces.append([int(i) for i in line.split()[1:]])
    return vertices, faces


def test_duck_file_is_what_its_generator_makes(tmp_path):
    subprocess.run([sys.executable, str(ROOT / "tools" / "make_duck.py"),
                    str(tmp_path / "duck.obj")], check=True, timeout=120)
    assert ((tmp_path / "duck.obj").read_bytes()
            == (ROOT / "obj" / "duck.obj").read_bytes())
    vertices, faces = read_obj(ROOT / "obj" / "duck.obj")
    sizes = [len(f) for f in faces]
    assert 2000 <= len(faces) <= 6000
    assert sizes.count(3) > 0 and sizes.count(4) > 0
    assert set(sizes) == {3, 4}
    assert all(1 <= i <= len(vertices) for f in faces for i in f)


def test_duck_stands_on_the_floor_in_view():
    vertices, _ = read_obj(ROOT / "obj" / "duck.obj")
    # Placed as the example's commented block places it.
    placed = [(x + 1, y + 3, z + 1) for x, y, z in vertices]
    assert min(y for _, y, _ in placed) == pytest.approx(-1.0, abs=1e-4)
    # Pixel coordinates for the example's 600 by 300 picture, vertical
    # field of view 60 degrees: a pixel row spans tan(30 deg) / 150.
    focal = 150 / (3 ** 0.5 / 3)
    for x, y, z in placed:
        assert z < -1
        assert 0 < 300 + focal * x / -z < 600
        assert 0 < 150 - focal * y / -z < 300


def test_example_with_duck_shows_the_duck(tmp_path, monkeypatch, output):
    # A small copy of the example beside our own proto/ and obj/ folders, so
    # that its ./../obj path resolves; same aspect, so the same view.
    (tmp_path / "obj").symlink_to(ROOT / "obj")
    scenes = tmp_path / "examples"
    scenes.mkdir()
    example = resized(EXAMPLE_TEXT.replace("AMBIENT", "0.05"), 120, 60)
    (scenes / "plain.textproto").write_text(
        example.replace("GeneratedSceneImg", "plain"))
    (scenes / "duck.textproto").write_text(
        uncomment_example_block(example).replace("GeneratedSceneImg", "duck"))
    monkeypatch.chdir(scenes)
    for name in ("plain", "duck"):
        assert "Failed" not in render(scenes / (name + ".textproto"), output)
    with Image.open(scenes / "plain.png") as a, \
            Image.open(scenes / "duck.png") as b:
        plain, duck = a.convert("RGB"), b.convert("RGB")
    # pink_rubber is red with some blue and little green; count the pixels
    # that turned pink in the lower right quarter, where the duck stands.
    pink = 0
    for x in range(60, 120):
        for y in range(30, 60):
            before, after = plain.getpixel((x, y)), duck.getpixel((x, y))
            r, g, b = after
            if before != after and r > 1.5 * g and b > g:
                pink += 1
    assert pink > 100


def test_template_duck_stands_on_the_floor_in_view(tmp_path):
    import math

    import numpy as np

    import glimrakit
    glimra.GenerateTemplate(str(tmp_path / "t.textproto"))
    text = (tmp_path / "t.textproto").read_text()
    head, block = text.split("#obj {", 1)
    block, tail = block.split("#}\n", 1)
    with_duck = head + "obj {" + "\n".join(
        line[1:] for line in block.splitlines()) + "}\n" + tail
    scene = glimrakit.parse(with_duck)
    duck = scene.obj[0]
    assert duck.fname == "./../obj/duck.obj"
    vertices, _ = read_obj(ROOT / "obj" / "duck.obj")
    turn = math.radians(duck.rotation.y)
    assert duck.rotation.x == duck.rotation.z == 0
    placed = []
    for x, y, z in vertices:
        x, y, z = (duck.scale * v for v in (x, y, z))
        x, z = (math.cos(turn) * x + math.sin(turn) * z,
                -math.sin(turn) * x + math.cos(turn) * z)
        t = duck.translation
        placed.append((x + t.x, y + t.y, z + t.z))
    assert min(y for _, y, _ in placed) == pytest.approx(-1.0, abs=1e-4)
    # In the default camera's view (60 degrees high, 320 by 240), in front
    # of the back wall at z = -9.
    slope = math.tan(math.radians(30))
    for x, y, z in placed:
        assert -9 < z < -1
        assert abs(y) < slope * -z and abs(x) < slope * -z * 4 / 3
    # Rendered from examples/, where its path leads to our duck: the pink
    # of its material shows, and only where the mesh goes.
    small = with_duck.replace("width: 320", "width: 80").replace(
        "height: 240", "height: 60")
    plain = glimrakit.render(glimrakit.parse(text.replace(
        "width: 320", "width: 80").replace("height: 240", "height: 60")),
        base_dir=ROOT / "examples")
    pixels = glimrakit.render(glimrakit.parse(small), base_dir=ROOT / "examples")
    r, g, b = (pixels[..., i].astype(int) for i in range(3))
    pink = (pixels != plain).any(axis=2) & (r > 1.5 * g) & (b > g)
    assert pink[:, 40:].sum() > 100


@pytest.mark.parametrize("scene", sorted(
    p.name for p in (ROOT / "examples").glob("*.textproto")))
def test_shipped_scenes_parse_and_load(scene, tmp_path):
    # Rendered small beside the real obj/ folder: every mesh path and
    # every field must be right, and the picture must come out. A fresh
    # process, since a scene's ambient_light stays set for the process.
    (tmp_path / "obj").symlink_to(ROOT / "obj")
    (tmp_path / "examples").mkdir()
    text = (ROOT / "examples" / scene).read_text()
    width = int(re.search(r"^width: (\d+)$", text, re.M).group(1))
    height = int(re.search(r"^height: (\d+)$", text, re.M).group(1))
    small = tmp_path / "examples" / scene
    small.write_text(resized(text, width // 10, height // 10))
    done = run_fresh("import glimra; glimra.RenderScene(%r)" % scene,
                     small.parent)
    assert done.stderr == ""
    fname = re.search(r'^fname: "([^"]+)"$', text, re.M).group(1)
    with Image.open(small.parent / fname) as picture:
        assert picture.size == (width // 10, height // 10)
