"""A camera you can place, samples per pixel and placed meshes, end to end:
pictures compared with pictures that must come out the same."""
import math
import os

import numpy as np
import pytest
from PIL import Image

import glimra
from conftest import write_scene

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Glass, mirror, plastic, rubber, a triangle, a four-cornered shape and two
# lights: every kind of shape and shading, so any change to the rays shows.
SHAPES = """
light { position { x: -6 y: 8 z: 4 } intensity: 1.2 }
light { position { x: 7 y: 5 z: 2 } intensity: 0.7 }
sphere { position { x: -1.3 y: -0.35 z: -4 } radius: 0.65 material: glass }
sphere { position { x: 1.2 y: 1 z: -10 } radius: 2 material: mirror }
sphere { position { x: -4.6 y: 0 z: -10 } radius: 1 material: red_plastic }
sphere { position { x: 0.7 y: -0.6 z: -6.5 } radius: 0.4 material: blue_rubber }
triangle { p0 { x: -8 y: -1 z: -15 } p1 { x: -4 y: -1 z: -15 }
           p2 { x: -6 y: 3 z: -15 } material: green_rubber }
rectangle { p0 { x: 4.5 y: -1 z: -13 } p1 { x: 4.5 y: 2 z: -13 }
            p2 { x: 7 y: 2.5 z: -14 } p3 { x: 7 y: -1 z: -14 }
            material: orange_rubber }
"""

BACKGROUND = (50, 180, 205)


@pytest.fixture(autouse=True)
def fresh_ambient(workdir):
    """The showcase sets ambient_light, which stays for the process; put
    back the starting level for the tests that follow."""
    yield
    glimra.RenderScene(write_scene(
        workdir, "width: 1 height: 1 saveFile: false show_elapsed_time: false "
        "ambient_light: 0.05", name="reset.textproto"))


def render(folder, body, width=48, height=32, name="scene.textproto"):
    """Renders the scene body at the given size; the picture as an array."""
    text = (f'width: {width} height: {height} saveFile: true '
            f'fname: "out.png" show_elapsed_time: false\n{body}')
    glimra.RenderScene(write_scene(folder, text, name))
    with Image.open(os.path.join(str(folder), "out.png")) as image:
        assert image.mode == "RGB" and image.size == (width, height)
        return np.asarray(image).copy()


def pos(name, p):
    return f"{name} {{ x: {p[0]!r} y: {p[1]!r} z: {p[2]!r} }}"


def camera(position, look_at, up=(0.0, 1.0, 0.0), fov=60.0):
    return ("camera { " + pos("position", position) + " " +
            pos("look_at", look_at) + " " + pos("up", up) +
            f" fov_degrees: {fov!r} }}")


DEFAULT_CAMERAS = [
    "camera {}",
    "camera { position { x: 0 y: 0 z: 0 } }",
    camera((0, 0, 0), (0, 0, -1)),
    camera((0, 0, 0), (0, 0, -1)) + " samples_per_pixel: 1",
]


@pytest.mark.parametrize("block", DEFAULT_CAMERAS)
def test_explicit_default_camera_is_byte_identical_to_none(workdir, block):
    body = SHAPES + "show_checkerboard: true ambient_light: 0.05\n"
    without = render(workdir, body)
    with_camera = render(workdir, body + block)
    assert np.array_equal(without, with_camera)


def test_shipped_showcase_keeps_its_bytes(workdir):
    """The picture in docs/ is what the showcase renders today; an explicit
    default camera changes nothing either."""
    with open(os.path.join(ROOT, "examples", "showcase.textproto")) as f:
        text = f.read()
    examples = os.path.join(ROOT, "examples")
    with open(os.path.join(ROOT, "docs", "showcase.png"), "rb") as f:
        shipped = f.read()
    for extra in ["", "\n" + camera((0, 0, 0), (0, 0, -1)) +
                  "\nsamples_per_pixel: 1\n"]:
        path = os.path.join(str(workdir), "showcase.textproto")
        # Mesh paths in the scene are relative to examples/.
        with open(path, "w") as f:
            f.write(text.replace('fname: "showcase.png"',
                                 f'fname: "{workdir}/showcase.png"') + extra)
        os.chdir(examples)
        try:
            glimra.RenderScene(path)
        finally:
            os.chdir(str(workdir))
        with open(os.path.join(str(workdir), "showcase.png"), "rb") as f:
            assert f.read() == shipped


POSITIONS = [
    (0.0, 0.0, 0.0),
    (6.0, 1.0, -9.0),      # to the right, looking left
    (0.0, 8.0, -5.0),      # above, looking down (up along -z)
    (-3.0, -2.0, -14.0),   # behind, looking forward
    (0.25, 0.0, -5.0),     # close
    (0.0, 0.5, 15.0),      # far away, outside the scene's box
]


@pytest.mark.parametrize("position", POSITIONS)
def test_sphere_at_look_at_lands_in_the_centre(workdir, position):
    look_at = (0.0, 0.0, -5.0)
    up = (0.0, 0.0, -1.0) if position[0] == 0 and position[2] == -5 else (
        0.0, 1.0, 0.0)
    # Lit from the camera, on black: every pixel of the sphere shows.
    body = ("background_color { r: 0 g: 0 b: 0 }\n"
            "sphere { position { x: 0 y: 0 z: -5 } radius: 0.2 "
            "material: red_rubber }\n"
            f"light {{ {pos('position', position)} intensity: 1.5 }}\n" +
            camera(position, look_at, up, fov=40.0))
    image = render(workdir, body, width=41, height=31)
    red = image.max(axis=2) > 0
    rows, cols = np.nonzero(red)
    assert red[15, 20], position
    assert len(rows) >= 1
    # The red disc is centred on the middle pixel: symmetric extent.
    assert rows.min() + rows.max() == 30, position
    assert cols.min() + cols.max() == 40, position


def rotate_y(p, degrees):
    a = math.radians(degrees)
    c, s = math.cos(a), math.sin(a)
    return (c * p[0] + s * p[2], p[1], -s * p[0] + c * p[2])


def rotate_x(p, degrees):
    a = math.radians(degrees)
    c, s = math.cos(a), math.sin(a)
    return (p[0], c * p[1] - s * p[2], s * p[1] + c * p[2])


def rotate_z(p, degrees):
    a = math.radians(degrees)
    c, s = math.cos(a), math.sin(a)
    return (c * p[0] - s * p[1], s * p[0] + c * p[1], p[2])


def sub(a, b):
    return (a[0] - b[0], a[1] - b[1], a[2] - b[2])


def add(a, b):
    return (a[0] + b[0], a[1] + b[1], a[2] + b[2])


# Spheres, flat shapes, a placed mesh and lights, described by points so
# that the scene can be moved as a whole.
SPHERES = [((0.0, 0.0, -6.0), 1.0, "red_plastic"),
           ((-2.0, 0.5, -8.0), 1.2, "mirror"),
           ((1.6, -0.4, -4.5), 0.5, "glass"),
           ((2.5, 1.0, -9.0), 0.8, "green_rubber"),
           ((-1.5, -1.0, -4.0), 0.6, "ivory")]
TRIANGLE = [(-4.0, -1.0, -10.0), (-2.5, -1.0, -11.0), (-3.5, 2.0, -10.5)]
RECTANGLE = [(2.0, -1.5, -3.0), (3.0, -1.5, -4.0), (3.0, 0.5, -4.0),
             (2.0, 0.5, -3.0)]
LIGHTS = [((-6.0, 8.0, 4.0), 1.2), ((7.0, 5.0, 2.0), 0.7)]
BOX_AT = (0.5, 1.6, -3.5)


def moved_scene(transform, box_turn=0.0):
    """The scene with every point moved by transform; the box mesh, placed
    at transform(BOX_AT), turned by box_turn degrees about y."""
    body = ""
    for p, intensity in LIGHTS:
        body += f"light {{ {pos('position', transform(p))} intensity: {intensity} }}\n"
    for p, r, material in SPHERES:
        body += (f"sphere {{ {pos('position', transform(p))} radius: {r} "
                 f"material: {material} }}\n")
    body += ("triangle { " + " ".join(
        pos(f"p{i}", transform(p)) for i, p in enumerate(TRIANGLE)) +
        " material: pink_rubber }\n")
    body += ("rectangle { " + " ".join(
        pos(f"p{i}", transform(p)) for i, p in enumerate(RECTANGLE)) +
        " material: orange_rubber }\n")
    body += ('obj { fname: "box.obj" scale: 0.4 '
             f"rotation {{ x: 10 y: {box_turn!r} z: 0 }} "
             f"{pos('translation', transform(BOX_AT))} "
             "material: blue_rubber }\n")
    return body + "background_color { r: 20 g: 30 b: 60 }\n"


def differing_pixels(a, b, levels):
    return np.count_nonzero(np.abs(a.astype(int) - b.astype(int)).max(axis=2)
                            > levels)


@pytest.mark.parametrize("turn", [90.0, -30.0, 135.0, 180.0])
def test_turned_camera_equals_the_scene_turned_the_other_way(workdir, turn):
    """A camera turned by `turn` degrees about y sees what the fixed camera
    sees of the scene moved by minus the camera's position and turned back:
    shading included, flat shapes facing the viewer either way."""
    with open(os.path.join(str(workdir), "box.obj"), "w") as f:
        f.write(BOX_OBJ)
    # Round the scene's middle, 7 away from it, a little above.
    position = add((0.0, 0.0, -6.0), rotate_y((0.0, 0.8, 7.0), turn))
    forward = rotate_y((0.0, 0.0, -1.0), turn)
    seen = render(workdir, moved_scene(lambda p: p, turn) +
                  camera(position, add(position, forward)), 64, 48)
    back = lambda p: rotate_y(sub(p, position), -turn)
    moved = render(workdir, moved_scene(back), 64, 48)
    # Up to the last bits of the arithmetic: a few pixels may differ, by
    # little.
    assert differing_pixels(seen, moved, 2) <= 3
    # Not a trivial agreement: the turned view differs from the unturned.
    fixed = render(workdir, moved_scene(lambda p: p, turn), 64, 48)
    assert differing_pixels(fixed, seen, 2) > 300


BOX_OBJ = """v -1 -1 -1
v 1 -1 -1
v 1 1 -1
v -1 1 -1
v -1 -1 1
v 1 -1 1
v 1 1 1
v -1 1 1
f 1 2 3 4
f 5 8 7 6
f 1 5 6 2
f 2 6 7 3
f 3 7 8 4
f 4 8 5 1
f 1 3 6
"""


def box_moved(scale, rotation, translation):
    """The box's vertex lines scaled, turned about x, then y, then z, and
    shifted, in double precision."""
    lines = []
    for line in BOX_OBJ.splitlines():
        if line.startswith("v "):
            p = tuple(scale * float(c) for c in line.split()[1:])
            p = rotate_z(rotate_y(rotate_x(p, rotation[0]), rotation[1]),
                         rotation[2])
            p = add(p, translation)
            line = f"v {p[0]!r} {p[1]!r} {p[2]!r}"
        lines.append(line)
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize("scale, rotation", [
    (1.0, (0.0, 0.0, 0.0)),
    (0.7, (0.0, 0.0, 0.0)),
    (-1.2, (0.0, 0.0, 0.0)),
    (1.0, (25.0, 0.0, 0.0)),
    (1.0, (0.0, -40.0, 0.0)),
    (1.0, (0.0, 0.0, 70.0)),
    (0.8, (30.0, 45.0, 60.0)),
    (1.5, (90.0, 180.0, -90.0)),
])
def test_placed_mesh_equals_the_mesh_moved_in_its_file(workdir, scale,
                                                       rotation):
    translation = (0.5, -0.25, -4.0)
    with open(os.path.join(str(workdir), "box.obj"), "w") as f:
        f.write(BOX_OBJ)
    with open(os.path.join(str(workdir), "moved.obj"), "w") as f:
        f.write(box_moved(scale, rotation, (0.0, 0.0, 0.0)))
    light = "light { position { x: -3 y: 4 z: 2 } intensity: 1.4 }\n"
    placed = render(workdir, light +
                    f'obj {{ fname: "box.obj" scale: {scale!r} '
                    f"{pos('rotation', rotation)} "
                    f"{pos('translation', translation)} material: red_rubber }}\n")
    moved = render(workdir, light +
                   f'obj {{ fname: "moved.obj" '
                   f"{pos('translation', translation)} material: red_rubber }}\n")
    assert differing_pixels(placed, moved, 2) <= 3
    # The box is in the picture.
    assert np.count_nonzero(np.any(placed != BACKGROUND, axis=2)) > 60
    # Placement without scale and turn is the plain shift, to the bit.
    if scale == 1.0 and rotation == (0.0, 0.0, 0.0):
        assert np.array_equal(placed, moved)


def block_average(image, k):
    h, w = image.shape[0] // k, image.shape[1] // k
    return image.reshape(h, k, w, k, 3).astype(float).mean(axis=(1, 3))


@pytest.mark.parametrize("k", [2, 4])
@pytest.mark.parametrize("view", [
    "show_checkerboard: true",
    camera((3.0, 2.0, 1.0), (-0.5, 0.0, -8.0), up=(0.1, 1.0, 0.0), fov=50.0),
])
def test_samples_equal_the_larger_picture_shrunk(workdir, k, view):
    body = SHAPES + view + "\n"
    w, h = 40, 24
    smooth = render(workdir, body + f"samples_per_pixel: {k * k}\n", w, h)
    large = render(workdir, body, k * w, k * h)
    reference = block_average(large, k)
    assert np.abs(smooth.astype(float) - reference).max() <= 1.0
    # Edges are smoothed: the picture holds in-between values that the
    # 1-sample picture does not.
    plain = render(workdir, body, w, h)
    assert not np.array_equal(smooth, plain)


def test_other_sample_counts_smooth_the_edges(workdir):
    """Counts that are not squares sample a spread pattern: close to the
    16-sample picture, far closer than one sample is."""
    body = SHAPES + "show_checkerboard: true\n"
    fine = render(workdir, body + "samples_per_pixel: 64\n").astype(float)
    plain = render(workdir, body).astype(float)
    for n in [2, 3, 5, 12]:
        picture = render(workdir, body + f"samples_per_pixel: {n}\n")
        assert (np.abs(picture - fine).mean() <
                np.abs(plain - fine).mean()), n


@pytest.mark.parametrize("body, message", [
    (camera((1.0, 2.0, 3.0), (1.0, 2.0, 3.0)),
     "camera.look_at (1, 2, 3) is the same point as camera.position: the "
     "camera needs a point to look at away from where it stands"),
    (camera((0.0, 0.0, 0.0), (0.0, 5.0, 0.0)),
     "camera.up (0, 1, 0) is parallel to the view direction from "
     "camera.position to camera.look_at (or zero): give an up that points "
     "across the view"),
    ("camera { fov_degrees: 0 }",
     "camera.fov_degrees is 0: the vertical field of view must be more than "
     "0 and less than 180 degrees"),
    ("camera { fov_degrees: 180 }",
     "camera.fov_degrees is 180: the vertical field of view must be more "
     "than 0 and less than 180 degrees"),
    ("samples_per_pixel: 0", "samples_per_pixel is 0: it must be from 1 to 1024"),
    ("samples_per_pixel: 1025",
     "samples_per_pixel is 1025: it must be from 1 to 1024"),
    ("samples_per_pixel: -4", "samples_per_pixel is -4: it must be from 1 to 1024"),
    ('obj { fname: "box.obj" scale: 0 }',
     'obj[0] ("box.obj"): scale is 0: it must be a finite number other than 0'),
    ('obj { fname: "box.obj" } obj { fname: "box.obj" scale: inf }',
     'obj[1] ("box.obj"): scale is inf: it must be a finite number other '
     'than 0'),
    ('obj { fname: "box.obj" scale: nan }',
     'obj[0] ("box.obj"): scale is nan: it must be a finite number other '
     'than 0'),
])
def test_bad_values_are_refused_before_rendering(workdir, output, body,
                                                 message):
    with open(os.path.join(str(workdir), "box.obj"), "w") as f:
        f.write(BOX_OBJ)
    output()
    with pytest.raises(RuntimeError) as raised:
        render(workdir, body)
    assert str(raised.value) == message
    assert "Rendering" not in output().out
    assert not os.path.exists(os.path.join(str(workdir), "out.png"))
