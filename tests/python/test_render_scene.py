"""RenderScene end to end: status lines, pixels, files, errors."""
import os
import re

import pytest
from PIL import Image

import glimra
from conftest import write_scene

LOADING = ("Loading proto file\nLoading scene config\nLoading lights\n"
           "Loading spheres\nLoading triangles\nLoading rectangles\n"
           "Loading .obj files\n")
BAR0 = "[>" + " " * 29 + "] 0 %\r"


@pytest.fixture(autouse=True)
def fresh_ambient(workdir):
    """Scenes that set ambient_light change it for the process; reset it."""
    yield
    path = write_scene(workdir, "width: 1 height: 1 saveFile: false "
                                "show_elapsed_time: false ambient_light: 0.05",
                       name="reset.textproto")
    glimra.RenderScene(path)


def render(workdir, text, name="scene.textproto"):
    glimra.RenderScene(write_scene(workdir, text, name))


def pixels(path):
    image = Image.open(path)
    assert image.mode == "RGB"
    return image


IVORY = """
width: 1 height: 1 saveFile: true fname: "px.png"
sphere { position { x: 0 y: 0 z: -16 } radius: 2 material: ivory }
light { position { x: %s } intensity: 1.5 }
%s
"""


@pytest.mark.parametrize("light,extra,expected", [
    ("0 y: 0 z: 0", "", (217, 236, 216)),
    ("0 y: 10 z: -4", "", (76, 95, 82)),
    # A sphere between the hit and the light leaves ambient and reflection.
    ("0 y: 10 z: -4",
     "sphere { position { x: 0 y: 5 z: -9 } radius: 1 }", (12, 32, 34)),
])
def test_worked_examples(workdir, output, light, extra, expected):
    render(workdir, IVORY % (light, extra))
    assert pixels(workdir / "px.png").getpixel((0, 0)) == expected


def test_status_lines_and_empty_scene(workdir, output):
    render(workdir, "width: 4 height: 2 saveFile: true")
    out, err = output()
    assert err == ""
    match = re.fullmatch(
        re.escape(LOADING + "Rendering\n" + BAR0 + "\nSaving file as "
                  "RenderTest.png\nDone\nCompleted 4x2 image in ")
        + r"\d+" + re.escape(" ms\n"), out)
    assert match, out
    image = pixels(workdir / "RenderTest.png")
    assert image.size == (4, 2)
    assert {image.getpixel((x, y)) for x in range(4) for y in range(2)} == {(50, 180, 205)}


def test_no_save_and_no_time(workdir, output):
    render(workdir, "width: 3 height: 1 saveFile: false show_elapsed_time: false")
    assert output()[0] == LOADING + "Rendering\n" + BAR0 + "Done\n"
    assert sorted(os.listdir(workdir)) == ["scene.textproto"]


def test_progress_bars_every_twenty_rows(workdir, output):
    render(workdir, "width: 1 height: 45 saveFile: false show_elapsed_time: false")
    bars = sorted(re.findall(r"\[[=> ]{30}\] \d+ %\r", output()[0]))
    assert bars == sorted([
        BAR0,
        "[" + "=" * 13 + ">" + " " * 16 + "] 44 %\r",
        "[" + "=" * 26 + ">" + " " * 3 + "] 88 %\r",
    ])


def test_background_colour_and_multithread_flag(workdir, output):
    scene = """width: 6 height: 4 saveFile: true fname: "%s" multiThread: %s
               background_color { r: 255 g: 0 b: 0 }
               sphere { position { x: 0 y: 0 z: -5 } radius: 1 material: glass }
               show_checkerboard: true"""
    render(workdir, scene % ("a.png", "true"))
    render(workdir, scene % ("b.png", "false"))
    a = (workdir / "a.png").read_bytes()
    assert a == (workdir / "b.png").read_bytes()
    assert pixels(workdir / "a.png").getpixel((0, 0)) == (255, 0, 0)


def test_ambient_light_persists_between_calls(workdir, output):
    plain = """width: 1 height: 1 saveFile: true fname: "%s"
               sphere { position { x: 0 y: 0 z: -5 } radius: 1 material: red_rubber }
               light { position { x: 0 y: 0 z: 100 } intensity: 0 }"""
    render(workdir, plain % "before.png")
    render(workdir, plain % "set.png" + " ambient_light: 0.5", "set.textproto")
    render(workdir, plain % "after.png")
    before = pixels(workdir / "before.png").getpixel((0, 0))
    assert pixels(workdir / "set.png").getpixel((0, 0)) == \
        pixels(workdir / "after.png").getpixel((0, 0)) != before


def test_mesh_shapes_are_rendered(workdir, output):
    (workdir / "quad.obj").write_text(
        "v -1 -1 0\nv 1 -1 0\nv 1 1 0\nv -1 1 0\nf 1//1 2//2 3//3 4//4\n")
    render(workdir, """width: 3 height: 3 saveFile: true fname: "m.png"
                       obj { fname: "quad.obj" translation { x: 0 y: 0 z: -3 }
                             material: red_rubber }""")
    image = pixels(workdir / "m.png")
    assert image.getpixel((1, 1)) != (50, 180, 205)
    assert image.getpixel((1, 1))[0] > image.getpixel((1, 1))[1]


@pytest.mark.parametrize("scene,message,printed", [
    ("width: 0 height: 5 saveFile: true", "empty picture", LOADING),
    ("width: 5 height: 0 saveFile: true", "empty picture", LOADING),
    ("width: -1 height: 5 saveFile: true", "Invalid values for Resize(x,y)",
     LOADING),
    ("width: 1 height: 1 saveFile: true obj { fname: \"missing.obj\" }",
     "Failed to open the .obj file", LOADING),
    ("width: 1 height: 1 saveFile: true fname: \"no/such/folder/x.png\"",
     "no/such/folder/x.png: No such file or directory",
     LOADING + "Rendering\n" + BAR0 + "\nSaving file as no/such/folder/x.png\n"),
])
def test_errors(workdir, output, scene, message, printed):
    with pytest.raises(RuntimeError, match=re.escape(message)):
        render(workdir, scene)
    out, _ = output()
    assert out == printed
    assert sorted(os.listdir(workdir)) == ["scene.textproto"]


def test_unreadable_scene_files(workdir, output):
    for path in [str(workdir / "missing.textproto"), str(workdir)]:
        with pytest.raises(RuntimeError, match=re.escape(path)):
            glimra.RenderScene(path)
        assert output()[0] == "Loading proto file\n"
    assert os.listdir(workdir) == []


def test_parse_failure_carries_on(workdir, output):
    render(workdir, 'width: 2 height: 1 fname: "p.png"\n'
                    'sphere { position { x: 0 y: 0 z: -3 } radius: 1 material: plastic }')
    out, err = output()
    assert "Failed to parse scene\n" in err
    assert out.startswith(LOADING) and "Saving file as p.png\n" in out
    assert pixels(workdir / "p.png").size == (2, 1)
