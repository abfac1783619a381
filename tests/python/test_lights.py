"""Coloured lights, sphere lights with soft shadows and spotlights, seen in
pictures: shadow edges measured in pixels, channels a coloured light cannot
reach, the beam's edge, and the same bytes however the picture is cut up."""
import math
import os
import re

import numpy as np
import pytest
from distributed import Client, LocalCluster
from PIL import Image

import glimra
import glimrakit
from glimrakit import farm
from conftest import write_scene

# A white floor that only diffuses, seen from 5 units straight above.
SIZE = 96
DOWNWARD = """
camera { position { x: 0 y: 4 z: 0 } look_at { x: 0 y: -1 z: 0 }
         up { x: 0 y: 0 z: -1 } }
rectangle { p0 { x: -10 y: -1 z: -10 } p1 { x: 10 y: -1 z: -10 }
            p2 { x: 10 y: -1 z: 10 } p3 { x: -10 y: -1 z: 10 }
            custom_material_enabled: true
            custom_material { color { r: 255 g: 255 b: 255 }
              albedo { a0: 1 a1: 0 a2: 0 a3: 0 }
              specular_comp: 1 refractive_index: 1 } }
ambient_light: 0
background_color { r: 0 g: 0 b: 0 }
"""


def render(folder, body, size=SIZE, name="scene.textproto", **kwargs):
    text = "width: %d height: %d saveFile: false\n%s" % (size, size, body)
    return glimrakit.render(write_scene(folder, text, name), **kwargs)


def floor_degrees(size, height_above_floor):
    """Per pixel of the downward view: the angle at a point straight above
    the middle of the picture, height_above_floor over the floor, between
    straight down and the floor point the pixel sees."""
    depth = size / (2.0 * math.tan(math.radians(30.0)))
    centre = np.arange(size) + 0.5 - size / 2.0
    dx, dy = np.meshgrid(centre, centre)
    radius = np.hypot(dx, dy) * 5.0 / depth
    return np.degrees(np.arctan2(radius, height_above_floor))


def penumbra_pixels(folder, light_radius):
    """Pixels of the middle row where the floor is partly lit, under a light
    12 units up and a ball of radius 0.5 at 7 (above the camera, out of
    sight)."""
    light = ("light { position { x: 0 y: 12 z: 0 } intensity: 1 radius: %r "
             "shadow_samples: 64 }\n" % light_radius)
    ball = "sphere { position { x: 0 y: 7 z: 0 } radius: 0.5 }\n"
    lit = render(folder, DOWNWARD + light)[..., 1].astype(int)
    shaded = render(folder, DOWNWARD + light + ball)[..., 1].astype(int)
    assert lit.min() > 150  # the whole picture is floor, brightly lit
    assert (shaded <= lit).all()
    row = SIZE // 2
    partly = (shaded[row] > 0) & (shaded[row] < lit[row])
    return int(partly.sum())


def test_penumbra_widens_with_the_light_radius(workdir):
    # The shadow's edge runs from 1.3 - 1.6 r to 1.3 + 1.6 r units from its
    # middle, on both sides: 3.2 r units each, 16.6 pixels a unit.
    widths = {r: penumbra_pixels(workdir, r) for r in (0.0, 0.1, 0.2, 0.4)}
    assert widths[0.0] == 0
    for r in (0.1, 0.2, 0.4):
        expected = 2 * 3.2 * r * SIZE / (2 * 5 * math.tan(math.radians(30)))
        assert 0.85 * expected <= widths[r] <= 1.15 * expected, (r, widths)
    assert widths[0.1] < widths[0.2] < widths[0.4]


@pytest.mark.parametrize("extra", [
    "", "radius: 0", "color { r: 255 g: 255 b: 255 }",
    "radius: 0 shadow_samples: 3 color { r: 255 g: 255 b: 255 }",
])
def test_explicit_defaults_keep_the_point_light_bytes(workdir, extra):
    scene = """
    light { position { x: -3 y: 5 z: 1 } intensity: 1.3 %s }
    light { position { x: 4 y: 6 z: -2 } intensity: 0.7 }
    sphere { position { x: -1 y: 0 z: -6 } radius: 1 material: mirror }
    sphere { position { x: 1.5 y: -0.2 z: -5 } radius: 0.8 material: glass }
    sphere { position { x: 0.5 y: 1 z: -9 } radius: 1.2 material: red_rubber }
    show_checkerboard: true ambient_light: 0.05
    """
    plain = render(workdir, scene % "", size=48)
    assert np.array_equal(render(workdir, scene % extra, size=48), plain)


@pytest.mark.parametrize("kind", [
    "", "radius: 0.6 shadow_samples: 8",
    "spot { direction { x: 0 y: -1 z: -1 } cone_degrees: 40 }",
])
def test_red_light_gives_no_green_or_blue(workdir, kind):
    scene = DOWNWARD + """
    light { position { x: 1 y: 3 z: 1 } intensity: 1.5
            color { r: 255 g: 0 b: 0 } %s }
    sphere { position { x: 0 y: 0 z: 0 } radius: 0.8
             custom_material_enabled: true
             custom_material { color { r: 255 g: 255 b: 255 }
               albedo { a0: 0.8 a1: 0.6 a2: 0 a3: 0 }
               specular_comp: 20 refractive_index: 1 } }
    """ % kind
    picture = render(workdir, scene, size=48)
    assert (picture[..., 1:] == 0).all()
    assert (picture[..., 0] > 100).sum() > 100


@pytest.mark.parametrize("radius", [0, 0.3])
def test_spot_lights_nothing_outside_cone_and_fade(workdir, radius):
    def spot(intensity):
        return DOWNWARD + (
            "light { position { x: 0 y: 3 z: 0 } intensity: %r radius: %r "
            "spot { direction { x: 0 y: -2 z: 0 } cone_degrees: 15 "
            "fade_degrees: 10 } }\n" % (intensity, radius))

    lit = render(workdir, spot(1.0)).astype(int)
    dark = render(workdir, spot(0.0)).astype(int)
    degrees = floor_degrees(SIZE, 4.0)
    outside = degrees > 25.3
    inside = degrees < 14.7
    assert outside.sum() > 1000 and inside.sum() > 500
    assert (lit[outside] == dark[outside]).all()
    assert (lit[inside] > dark[inside] + 100).all()
    # Through the fade the light falls off towards its outer edge.
    fade = (degrees > 16) & (degrees < 24)
    order = np.argsort(degrees[fade])
    brightness = lit[..., 0][fade][order]
    assert brightness[0] > brightness[-1]
    assert (np.diff(brightness) <= 1).all()


# Sphere lights, a coloured sized spot, reflection and refraction (shadow
# rays at several depths) and several samples per pixel.
SOFT = """
light { position { x: -3 y: 5 z: 1 } intensity: 1.2 radius: 0.8
        shadow_samples: 7 }
light { position { x: 3 y: 6 z: -3 } intensity: 1.4 radius: 0.4
        color { r: 255 g: 120 b: 40 }
        spot { direction { x: -0.5 y: -1 z: -0.6 } cone_degrees: 20
               fade_degrees: 8 } }
sphere { position { x: -1 y: 0 z: -6 } radius: 1 material: mirror }
sphere { position { x: 1.5 y: -0.2 z: -5 } radius: 0.8 material: glass }
sphere { position { x: 0.5 y: 1 z: -9 } radius: 1.2 material: red_rubber }
show_checkerboard: true ambient_light: 0.05 samples_per_pixel: 4
"""


@pytest.fixture(scope="module")
def client():
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as c:
        yield c


def test_soft_shadows_are_the_same_bytes_however_rendered(workdir, client):
    text = "width: 40 height: 30 saveFile: true fname: \"soft.png\"\n" + SOFT
    path = write_scene(workdir, text)
    whole = glimrakit.render(path, threads=1)
    hard = glimrakit.render(write_scene(
        workdir, re.sub(r"radius: [0-9.]+", "radius: 0", text),
        "hard.textproto"))
    assert not np.array_equal(whole, hard)  # the sizes show

    assert np.array_equal(glimrakit.render(path, threads=2), whole)
    for cuts in ([0, 1, 30], [0, 7, 8, 19, 30]):
        bands = [glimrakit.render(path, rows=(a, b), threads=2)
                 for a, b in zip(cuts, cuts[1:])]
        assert np.array_equal(np.concatenate(bands), whole)
    assert np.array_equal(farm.render_bands(path, client=client, bands=3),
                          whole)
    glimra.RenderScene(path)
    with Image.open(str(workdir / "soft.png")) as image:
        assert np.array_equal(np.asarray(image), whole)


@pytest.mark.parametrize("fields, message", [
    ("shadow_samples: 0",
     "light[1].shadow_samples is 0: it must be from 1 to 1024"),
    ("radius: -1",
     "light[1].radius is -1: it must be a finite number, 0 (a point) or more"),
    ("spot { cone_degrees: 200 }",
     "light[1].spot.cone_degrees is 200: the half angle of the beam must be "
     "from 0 to less than 180 degrees"),
])
def test_bad_light_values_are_refused_before_rendering(workdir, output, fields,
                                                       message):
    path = write_scene(workdir, (
        "width: 8 height: 8 saveFile: true show_elapsed_time: false\n"
        "light { position { x: 0 y: 5 z: 0 } intensity: 1 }\n"
        "light { position { x: 0 y: 5 z: 0 } intensity: 1 %s }\n" % fields))
    output()
    with pytest.raises(RuntimeError) as raised:
        glimra.RenderScene(path)
    assert str(raised.value) == message
    assert "Rendering" not in output().out
    assert not os.path.exists(str(workdir / "RenderTest.png"))
    with pytest.raises(ValueError) as collected:
        glimrakit.render(path)
    assert str(collected.value) == "%s: %s" % (path, message)
