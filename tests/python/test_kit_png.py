"""png_bytes, save_png and the inline picture."""
import os
import shutil

import numpy as np
import pytest

import glimrakit
from kit_helpers import EXAMPLES, png_pixels, random_scene, reference_png


@pytest.fixture(scope="module")
def references(tmp_path_factory):
    """PNG files that RenderScene wrote: the examples and a few random scenes."""
    folder = tmp_path_factory.mktemp("png")
    shutil.copy(os.path.join(EXAMPLES, "example.textproto"), folder)
    found = [reference_png(str(folder / "example.textproto"))]
    for seed in range(4):
        path = folder / ("random%d.textproto" % seed)
        path.write_text(random_scene(seed, fname="random%d.png" % seed))
        found.append(reference_png(str(path)))
    return found


def test_same_bytes_as_the_renderer_writes(references, tmp_path):
    for index, data in enumerate(references):
        pixels = png_pixels(data)
        assert glimrakit.png_bytes(pixels) == data
        out = tmp_path / ("%d.png" % index)
        glimrakit.save_png(pixels, out)
        assert out.read_bytes() == data
        # Any array layout of the same pixels gives the same file.
        assert glimrakit.png_bytes(np.asfortranarray(pixels)) == data
        assert glimrakit.png_bytes(pixels[::-1][::-1]) == data
    assert sorted(os.listdir(tmp_path)) == ["%d.png" % i for i in range(len(references))]


def test_png_round_trips_any_pixels():
    rng = np.random.default_rng(7)
    for shape in [(1, 1, 3), (3, 17, 3), (40, 2, 3)]:
        pixels = rng.integers(0, 256, size=shape, dtype=np.uint8)
        assert np.array_equal(png_pixels(glimrakit.png_bytes(pixels)), pixels)


def test_save_replaces_and_keeps_old_file_on_failure(tmp_path):
    pixels = np.zeros((2, 3, 3), np.uint8)
    out = tmp_path / "p.png"
    out.write_bytes(b"old")
    glimrakit.save_png(pixels, str(out))
    assert out.read_bytes() == glimrakit.png_bytes(pixels)
    missing = tmp_path / "no" / "such" / "folder.png"
    with pytest.raises(RuntimeError) as error:
        glimrakit.save_png(pixels, missing)
    assert str(missing) in str(error.value)
    assert sorted(os.listdir(tmp_path)) == ["p.png"]


@pytest.mark.parametrize("pixels,path,error,words", [
    ([[[0, 0, 0]]], "a.png", TypeError, "pixels must be a numpy array"),
    (np.zeros((2, 2, 3), np.float32), "a.png", TypeError, "pixels must have dtype uint8"),
    (np.zeros((2, 2), np.uint8), "a.png", ValueError, "pixels must have shape (height, width, 3)"),
    (np.zeros((2, 2, 4), np.uint8), "a.png", ValueError, "pixels must have shape"),
    (np.zeros((0, 2, 3), np.uint8), "a.png", ValueError, "at least 1"),
    (np.zeros((2, 0, 3), np.uint8), "a.png", ValueError, "at least 1"),
    (np.zeros((2, 2, 3), np.uint8), 5, TypeError, "path must be"),
    (np.zeros((2, 2, 3), np.uint8), "a\0.png", ValueError, "path contains a NUL"),
])
def test_bad_arguments(pixels, path, error, words, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error) as raised:
        glimrakit.save_png(pixels, path)
    assert words in str(raised.value)
    assert os.listdir(tmp_path) == []


def test_picture_shows_inline_in_ipython():
    from IPython.core.interactiveshell import InteractiveShell
    pixels = np.full((4, 5, 3), 200, np.uint8)
    picture = glimrakit.Picture(pixels)
    assert picture._repr_png_() == glimrakit.png_bytes(pixels)
    assert repr(picture) == "<glimrakit.Picture 5x4>"
    shell = InteractiveShell.instance()
    try:
        from IPython.utils.capture import capture_output
        with capture_output() as captured:
            glimrakit.show(pixels)
        assert [o.data["image/png"] for o in captured.outputs] == \
            [glimrakit.png_bytes(pixels)]
        data = shell.display_formatter.format(picture)[0]
        assert data["image/png"] == glimrakit.png_bytes(pixels)
    finally:
        InteractiveShell.clear_instance()


def test_show_outside_ipython_says_so():
    import subprocess
    import sys
    code = ("import numpy, glimrakit\n"
            "try:\n glimrakit.show(numpy.zeros((1, 1, 3), numpy.uint8))\n"
            "except RuntimeError as e: print(e)\n")
    out = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE,
                         check=True).stdout.decode()
    assert "save_png" in out


@pytest.mark.parametrize("shape,error,words", [
    # Broadcast views that stand for gigabytes: refused before any copy.
    ((1, 2 ** 31, 3), ValueError, "too large for a PNG"),
    ((2 ** 16, 2 ** 14, 3), RuntimeError, "more than the encoder's limit"),
])
def test_too_large_pixels_refused_before_copying(shape, error, words, tmp_path):
    pixels = np.broadcast_to(np.zeros((1, 1, 3), np.uint8), shape)
    with pytest.raises(error, match=words):
        glimrakit.png_bytes(pixels)
    with pytest.raises(error, match=words):
        glimrakit.save_png(pixels, str(tmp_path / "big.png"))
    assert os.listdir(tmp_path) == []
