"""Cylinders against an independent ray-cylinder computation, textures read
from files Pillow writes, and bad surfaces refused before anything is drawn."""

import math

import numpy as np
import pytest
from PIL import Image

import glimrakit

SIZE = 48


def camera_rays(position, look_at, up, fov, width, height):
    """Unit ray directions per pixel centre, in double precision."""
    position, look_at, up = (np.array(v, dtype=float) for v in (position, look_at, up))
    forward = look_at - position
    forward /= np.linalg.norm(forward)
    right = np.cross(forward, up)
    right /= np.linalg.norm(right)
    true_up = np.cross(right, forward)
    depth = height / (2 * math.tan(math.radians(fov) / 2))
    j, i = np.meshgrid(np.arange(width), np.arange(height))
    dx = (j + 0.5) - width / 2
    dy = height / 2 - (i + 0.5)
    d = dx[..., None] * right + dy[..., None] * true_up + depth * forward
    return d / np.linalg.norm(d, axis=-1, keepdims=True), right, true_up


def cylinder_hits(origin, dirs, base, top, radius):
    """Whether each ray meets the closed cylinder, solved exactly."""
    base, top = np.array(base, float), np.array(top, float)
    axis = top - base
    height = np.linalg.norm(axis)
    axis /= height
    o = np.array(origin, float) - base
    o_along = o @ axis
    d_along = dirs @ axis
    o_across = o - o_along * axis
    d_across = dirs - d_along[..., None] * axis
    a = np.sum(d_across * d_across, axis=-1)
    b = 2 * (d_across @ o_across)
    c = o_across @ o_across - radius * radius
    hit = np.zeros(dirs.shape[:-1], bool)
    disc = b * b - 4 * a * c
    ok = (disc >= 0) & (a > 0)
    root = np.sqrt(np.where(ok, disc, 0))
    for sign in (-1, 1):
        t = np.where(ok, (-b + sign * root) / np.where(a > 0, 2 * a, 1), -1)
        h = o_along + t * d_along
        hit |= ok & (t > 0) & (h >= 0) & (h <= height)
    with np.errstate(divide="ignore", invalid="ignore"):
        for plane in (0.0, height):
            t = (plane - o_along) / d_along
            p = o_across + t[..., None] * d_across
            hit |= (t > 0) & (np.sum(p * p, axis=-1) <= radius * radius)
    return hit


def scene_text(camera, cylinder):
    (position, look_at, up, fov), (base, top, radius) = camera, cylinder
    pos = lambda v: "{ x: %r y: %r z: %r }" % tuple(float(c) for c in v)
    return (
        "width: %d height: %d saveFile: false\n" % (SIZE, SIZE)
        + "background_color { r: 0 g: 0 b: 0 }\nambient_light: 1\n"
        + "camera { position %s look_at %s up %s fov_degrees: %r }\n"
        % (pos(position), pos(look_at), pos(up), float(fov))
        + "cylinder { base %s top %s radius: %r custom_material_enabled: true "
        "custom_material { color { r: 255 g: 255 b: 255 } albedo { a0: 0 a1: 0 "
        "a2: 0 a3: 0 } specular_comp: 1 refractive_index: 1 } }\n"
        % (pos(base), pos(top), float(radius))
    )


CAMERAS = {
    "front": ((0, 0, 0), (0, 0, -1), (0, 1, 0), 60),
    "above": ((1.5, 3, 1), (0, 0, -5), (0, 1, 0), 45),
    "along the axis": ((0.3, 6, -5.2), (0, 0, -5), (0, 0, -1), 50),
    "below, rolled": ((-2, -3, 0), (0, 0.5, -5), (1, 1, 0), 70),
}
CYLINDERS = {
    "upright": ((0, -1, -5), (0, 1, -5), 0.8),
    "tilted": ((-1.2, -0.6, -6), (1.1, 0.9, -4.5), 0.5),
    "coin": ((0, 0, -5), (0.05, 0.1, -4.95), 1.5),
}


@pytest.mark.parametrize("cylinder", CYLINDERS, ids=str)
@pytest.mark.parametrize("camera", CAMERAS, ids=str)
def test_cylinder_outline_matches_an_exact_ray_computation(tmp_path, camera, cylinder):
    path = tmp_path / "scene.textproto"
    path.write_text(scene_text(CAMERAS[camera], CYLINDERS[cylinder]))
    seen = glimrakit.render(str(path))[..., 0] > 127

    position = CAMERAS[camera][0]
    dirs, right, up = camera_rays(*CAMERAS[camera], SIZE, SIZE)
    expected = cylinder_hits(position, dirs, *CYLINDERS[cylinder])
    # Pixels whose ray passes within a fiftieth of a pixel of the outline
    # may go either way; every other pixel must agree.
    depth = SIZE / (2 * math.tan(math.radians(CAMERAS[camera][3]) / 2))
    unsure = np.zeros_like(expected)
    for sx, sy in ((1, 0), (-1, 0), (0, 1), (0, -1)):
        nudged = dirs + (0.02 / depth) * (sx * right + sy * up)
        nudged /= np.linalg.norm(nudged, axis=-1, keepdims=True)
        unsure |= cylinder_hits(position, nudged, *CYLINDERS[cylinder]) != expected
    assert expected.sum() > 20, "the cylinder should fill part of the picture"
    wrong = (seen != expected) & ~unsure
    assert not wrong.any(), "pixels differ at %s" % np.argwhere(wrong)[:10].tolist()


def four_colour_texture(path, fmt):
    """Red and green on top, blue and white below, 32 pixels a quarter."""
    quarters = np.zeros((64, 64, 3), np.uint8)
    quarters[:32, :32] = (255, 0, 0)
    quarters[:32, 32:] = (0, 255, 0)
    quarters[32:, :32] = (0, 0, 255)
    quarters[32:, 32:] = (255, 255, 255)
    Image.fromarray(quarters).save(path, fmt)


@pytest.mark.parametrize("fmt,name", [("PNG", "t.png"), ("JPEG", "t.jpg")])
@pytest.mark.parametrize("turn", [0, 90, 180, 270])
def test_textures_from_png_and_jpeg_in_every_orientation(tmp_path, fmt, name, turn):
    four_colour_texture(tmp_path / name, fmt)
    # The rectangle's corners go round by quarter turns: the picture turns
    # with them.
    corners = [(-1, -1), (1, -1), (1, 1), (-1, 1)]
    k = turn // 90
    turned = corners[k:] + corners[:k]
    points = " ".join("p%d { x: %d y: %d z: -3 }" % (n, x, y)
                      for n, (x, y) in enumerate(turned))
    (tmp_path / "scene.textproto").write_text(
        "width: 40 height: 40 saveFile: false ambient_light: 1\n"
        "rectangle { %s custom_material_enabled: true custom_material {"
        " color { r: 255 g: 255 b: 255 } albedo { a0: 0 a1: 0 a2: 0 a3: 0 }"
        " specular_comp: 1 refractive_index: 1 texture: \"%s\" } }\n" % (points, name))
    pixels = glimrakit.render(str(tmp_path / "scene.textproto")).astype(int)
    colours = np.array([(255, 0, 0), (0, 255, 0), (255, 255, 255), (0, 0, 255)])
    # Quarters of the view, counter-clockwise from the top left, and the
    # texture's colours in the same order, turned.
    spots = [(13, 13), (13, 26), (26, 26), (26, 13)]  # (row, column)
    for q, (row, col) in enumerate(spots):
        want = colours[(q + k) % 4]
        nearest = colours[np.argmin(np.abs(colours - pixels[row, col]).sum(axis=1))]
        assert tuple(nearest) == tuple(want), (q, pixels[row, col])


@pytest.mark.parametrize("texture,words", [
    ("missing.png", "Cannot open the texture"),
    ("notes.png", "it is not a PNG or JPEG picture"),
])
def test_a_bad_texture_names_the_file_and_nothing_is_written(tmp_path, texture, words):
    (tmp_path / "notes.png").write_text("just words")
    (tmp_path / "scene.textproto").write_text(
        'width: 8 height: 8 saveFile: true fname: "out.png"\n'
        "sphere { position { x: 0 y: 0 z: -3 } radius: 1 custom_material_enabled: true"
        " custom_material { color { r: 255 g: 255 b: 255 } albedo { a0: 1 a1: 0 a2: 0"
        ' a3: 0 } specular_comp: 1 refractive_index: 1 texture: "%s" } }\n' % texture)
    with pytest.raises((ValueError, RuntimeError)) as caught:
        glimrakit.render(str(tmp_path / "scene.textproto"))
    assert texture in str(caught.value) and words in str(caught.value)
    assert not (tmp_path / "out.png").exists()
