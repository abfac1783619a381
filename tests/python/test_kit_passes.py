"""glimrakit.render(dtype="float32") and render_passes: the float colour the
bytes come from, and depth, normal, object_id and alpha beside it."""
import numpy as np
import pytest

import glimrakit
from kit_helpers import TETRA, random_scene


def channel_bytes(colour):
    """The render's float-to-byte rule: trunc(v * 255) below 255, 255 from
    there on and for NaN, 0 from 0 down (all in float32)."""
    v = colour * np.float32(255)
    out = np.zeros(colour.shape, np.uint8)
    middle = (v > 0) & (v < 255)
    out[middle] = v[middle].astype(np.uint8)
    out[~(v < 255)] = 255
    return out


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    root = tmp_path_factory.mktemp("passes")
    (root / "tetra.obj").write_text(TETRA)
    return root


def scene_file(folder, name, text):
    path = folder / name
    path.write_text(text)
    return str(path)


@pytest.mark.parametrize("seed", range(8))
def test_float_colour_makes_the_uint8_picture(folder, seed):
    text = random_scene(seed, mesh="tetra.obj" if seed % 2 else None)
    samples = (1, 4, 5, 9)[seed % 4]
    path = scene_file(folder, "random%d.textproto" % seed,
                      text + "samples_per_pixel: %d\n" % samples)
    pixels = glimrakit.render(path, threads=1)
    colour = glimrakit.render(path, dtype="float32", threads=2)
    assert colour.dtype == np.float32 and colour.shape == pixels.shape
    np.testing.assert_array_equal(channel_bytes(colour), pixels)
    height = pixels.shape[0]
    band = glimrakit.render(path, dtype=np.float32, rows=(1, height), threads=3)
    assert band.tobytes() == colour[1:].tobytes()
    if samples > 1:  # the samples are cut to [0, 1] before their mean
        assert colour.min() >= 0 and colour.max() <= 1


def test_float_colour_is_not_clamped(folder):
    path = scene_file(folder, "bright.textproto", """width: 9 height: 9 saveFile: false fname: "x.png"
light { position { x: 0 y: 0 z: 0 } intensity: 40 }
sphere { position { x: 0 y: 0 z: -5 } radius: 2 material: ivory }""")
    colour = glimrakit.render(path, dtype="float32")
    assert colour.max() > 2
    assert glimrakit.render(path).max() == 255


def test_passes_of_a_scene_built_to_show_them(folder):
    # Spheres and a triangle, a rectangle and two meshes: ids 0 to 5 in that
    # order whatever order the file lists them in.
    path = scene_file(folder, "ids.textproto", """width: 61 height: 41 saveFile: false fname: "x.png"
show_checkerboard: true samples_per_pixel: 4
obj { fname: "tetra.obj" translation { x: 4 y: 1.5 z: -10 } }
rectangle { p0 { x: 1 y: -0.5 z: -10 } p1 { x: 3 y: -0.5 z: -10 }
            p2 { x: 3 y: 1 z: -10 } p3 { x: 1 y: 1 z: -10 } }
triangle { p0 { x: -1 y: 2 z: -10 } p1 { x: 1 y: 2 z: -10 } p2 { x: 0 y: 3.5 z: -10 } }
sphere { position { x: -4 y: 0 z: -10 } radius: 1.5 }
sphere { position { x: 0 y: 0 z: -12 } radius: 1 }
obj { fname: "tetra.obj" translation { x: -6 y: 2 z: -10 } }
""")
    passes = glimrakit.render_passes(path)
    assert list(passes) == ["color", "depth", "normal", "object_id", "alpha"]
    ids = passes["object_id"]
    assert ids.dtype == np.int32 and ids.shape == (41, 61)
    assert set(np.unique(ids)) == {-2, -1, 0, 1, 2, 3, 4, 5}
    # The camera looks along -z from the origin: the middle pixel sees the
    # second sphere's nearest point.
    assert ids[20, 30] == 1
    assert abs(passes["depth"][20, 30] / 11 - 1) < 1e-5
    np.testing.assert_allclose(passes["normal"][20, 30], [0, 0, 1], atol=1e-5)
    assert ids[0, 0] == -1 and passes["depth"][0, 0] == np.inf
    assert not passes["normal"][0, 0].any() and passes["alpha"][0, 0] == 0
    assert ids[-1, 30] == -2
    np.testing.assert_allclose(passes["normal"][-1, 30], [0, 1, 0])
    # Every normal is a unit vector towards the camera; alpha is in quarters,
    # full wherever every sample meets something.
    hit = ids != -1
    normal = passes["normal"][hit]
    np.testing.assert_allclose(np.linalg.norm(normal, axis=1), 1, atol=1e-5)
    alpha = passes["alpha"]
    assert set(np.unique(alpha * 4)) <= {0, 1, 2, 3, 4}
    assert 0 < np.count_nonzero((alpha > 0) & (alpha < 1))
    assert np.all(np.isfinite(passes["depth"][hit]))
    np.testing.assert_array_equal(
        channel_bytes(passes["color"]), glimrakit.render(path))


def test_passes_are_the_same_for_any_threads_and_rows(folder):
    path = scene_file(folder, "bands.textproto",
                      random_scene(3, mesh="tetra.obj") + "samples_per_pixel: 3\n")
    whole = glimrakit.render_passes(path, threads=1)
    height = whole["depth"].shape[0]
    top = glimrakit.render_passes(path, threads=2, rows=(0, 4))
    rest = glimrakit.render_passes(path, threads=3, rows=(4, height))
    for name, array in whole.items():
        joined = np.concatenate([top[name], rest[name]])
        assert joined.tobytes() == array.tobytes(), name


def test_chosen_passes_only(folder):
    path = scene_file(folder, "few.textproto", random_scene(5))
    passes = glimrakit.render_passes(path, ["alpha", "depth", "alpha"])
    assert list(passes) == ["alpha", "depth"]
    assert passes["alpha"].dtype == np.float32
    assert glimrakit.render_passes(path, "depth")["depth"].shape == \
        passes["depth"].shape


@pytest.mark.parametrize("call, error, words", [
    (lambda p: glimrakit.render_passes(p, ["depth", "normals", "ids"]), ValueError,
     ["'normals'", "'ids'", "color, depth, normal, object_id, alpha"]),
    (lambda p: glimrakit.render_passes(p, []), ValueError, ["passes is empty"]),
    (lambda p: glimrakit.render_passes(p, [3]), TypeError, ["pass names"]),
    (lambda p: glimrakit.render_passes(p, 3), TypeError, ["passes must be"]),
    (lambda p: glimrakit.render(p, dtype="float64"), ValueError, ["dtype", "float64"]),
    (lambda p: glimrakit.render(p, dtype="pixels"), TypeError, ["dtype"]),
    (lambda p: glimrakit.render_passes(p, threads=0), ValueError, ["threads"]),
])
def test_bad_arguments(folder, call, error, words):
    path = scene_file(folder, "bad.textproto", random_scene(1))
    with pytest.raises(error) as raised:
        call(path)
    for word in words:
        assert word in str(raised.value)


@pytest.mark.parametrize("width, height", [(0, 4), (4, 0)])
def test_empty_pictures(folder, width, height):
    path = scene_file(folder, "empty.textproto",
                      'width: %d height: %d saveFile: false fname: "x.png"\n'
                      'sphere { position { x: 0 y: 0 z: -5 } radius: 1 }\n'
                      % (width, height))
    passes = glimrakit.render_passes(path)
    assert passes["color"].shape == (height, width, 3)
    assert passes["object_id"].shape == (height, width)
    assert glimrakit.render(path, dtype="float32").shape == (height, width, 3)
