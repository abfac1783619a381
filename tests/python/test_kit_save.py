"""glimrakit.save: PNG (8-bit RGB and RGBA, grey, 16-bit), OpenEXR and .npy
files that Pillow, OpenEXR and numpy read back as the same values, and bad
arguments refused before any file is touched."""
import io
import os
import struct
import zlib

import numpy as np
import OpenEXR
import pytest
from PIL import Image

import glimrakit

RNG = np.random.default_rng(20)


def noise(shape, dtype):
    if np.dtype(dtype).kind == "f":
        return RNG.uniform(-0.5, 3, shape).astype(dtype)
    info = np.iinfo(dtype)
    return RNG.integers(info.min, info.max, shape, dtype=dtype, endpoint=True)


def png_samples(data):
    """A PNG's samples decoded by hand (filters none, sub and up only, as
    save writes): Pillow reads 16-bit colour only as 8 bits."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        assert zlib.crc32(kind + body) == struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])[0]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    channels = {0: 1, 2: 3, 6: 4}[colour]
    bpp = channels * depth // 8
    rows = np.frombuffer(zlib.decompress(idat), np.uint8).reshape(height, -1)
    out = np.zeros((height, width * bpp), np.uint8)
    for y in range(height):
        kind, line = rows[y, 0], rows[y, 1:].copy()
        if kind == 1:
            for x in range(bpp, len(line)):
                line[x] = (int(line[x]) + int(line[x - bpp])) & 0xFF
        elif kind == 2 and y > 0:
            line = line + out[y - 1]
        else:
            assert kind in (0, 2)
        out[y] = line
    samples = out.view(">u2").astype(np.uint16) if depth == 16 else out
    return samples.reshape((height, width) if channels == 1 else (height, width, channels))


def test_rgb_png_is_save_png(tmp_path):
    pixels = noise((13, 17, 3), np.uint8)
    glimrakit.save(tmp_path / "a.png", pixels)
    glimrakit.save_png(pixels, tmp_path / "b.png")
    assert (tmp_path / "a.png").read_bytes() == (tmp_path / "b.png").read_bytes()
    glimrakit.save(str(tmp_path / "c.PNG"), pixels[::2, ::3], bits=8)  # a view
    assert np.array_equal(np.asarray(Image.open(tmp_path / "c.PNG")), pixels[::2, ::3])


@pytest.mark.parametrize("shape, dtype, mode", [
    ((9, 11, 4), np.uint8, "RGBA"),
    ((9, 11), np.uint8, "L"),
    ((9, 11), np.uint16, "I;16"),
])
def test_pngs_pillow_reads_back(tmp_path, shape, dtype, mode):
    array = noise(shape, dtype)
    path = tmp_path / "x.png"
    glimrakit.save(path, array)
    image = Image.open(path)
    assert image.mode == mode
    assert np.array_equal(np.asarray(image), array)


@pytest.mark.parametrize("shape", [(7, 5), (7, 5, 3), (7, 5, 4)])
def test_sixteen_bit_png(tmp_path, shape):
    array = noise(shape, np.uint16)
    path = tmp_path / "x.png"
    glimrakit.save(path, array)
    data = path.read_bytes()
    assert np.array_equal(png_samples(data), array)
    if len(shape) == 3:
        image = Image.open(path)
        assert image.mode == ("RGB" if shape[2] == 3 else "RGBA")
        assert image.size == (5, 7)
    # float quantised as the render quantises bytes, at 16 bits
    floats = np.array([[-1, 0, 0.5, 0.5 / 65535, 2 / 65535, 1, 7, np.nan, np.inf, -np.inf]],
                      np.float32)
    glimrakit.save(path, floats, bits=16)
    assert png_samples(path.read_bytes()).tolist() == [
        [0, 0, 32767, 0, 2, 65535, 65535, 65535, 65535, 0]]
    # and at 8 bits, the bytes render makes of its float colour
    colour = noise((6, 4, 3), np.float32)
    glimrakit.save(path, colour, bits=8)
    v = colour * np.float32(255)
    want = np.where(v < 255, np.where(v > 0, v, 0), 255).astype(np.uint8)
    assert np.array_equal(np.asarray(Image.open(path)), want)


@pytest.mark.parametrize("shape, dtype", [
    ((6, 7), np.float32), ((6, 7, 3), np.float32), ((6, 7, 4), np.float32),
    ((6, 7), np.int32)])
def test_exr_reads_back_bit_for_bit(tmp_path, shape, dtype):
    array = noise(shape, np.float32)
    array.flat[:4] = [np.inf, -0.0, 1e-40, 3.4e38]
    if dtype == np.int32:
        array = RNG.integers(-2, 1 << 24, shape).astype(np.int32)
    path = tmp_path / "x.exr"
    glimrakit.save(path, array)
    channels = OpenEXR.File(str(path)).channels()
    name = "Y" if len(shape) == 2 else "RGB"[:3] + "A" * (shape[2] == 4)
    got = channels[name].pixels
    assert got.dtype == np.float32
    want = array.astype(np.float32)
    assert got.tobytes() == want.tobytes()
    # The same array gives the same file.
    glimrakit.save(tmp_path / "again.exr", array)
    assert (tmp_path / "again.exr").read_bytes() == path.read_bytes()


def test_npy(tmp_path):
    for array in (noise((3, 4, 3), np.float32), noise((5, 2), np.int32)):
        glimrakit.save(tmp_path / "x.npy", array)
        got = np.load(tmp_path / "x.npy")
        assert got.dtype == array.dtype and np.array_equal(got, array)


@pytest.mark.parametrize("name, array, bits, error, words", [
    ("x.tiff", noise((2, 2, 3), np.uint8), None, ValueError, [".tiff", ".exr, .npy, .png"]),
    ("x", noise((2, 2, 3), np.uint8), None, ValueError, ["(none)"]),
    ("x.png", noise((2, 2, 3), np.float32), None, ValueError, ["bits=16"]),
    ("x.png", noise((2, 2, 3), np.uint8), 16, ValueError, ["bits=16"]),
    ("x.png", noise((2, 2, 3), np.uint16), 8, ValueError, ["bits=8"]),
    ("x.png", noise((2, 2, 3), np.float32), 12, ValueError, ["bits"]),
    ("x.png", noise((2, 2, 5), np.uint8), None, ValueError, ["(2, 2, 5)", ".png"]),
    ("x.png", noise((2, 2, 3), np.int64), None, ValueError, ["int64", ".png"]),
    ("x.exr", noise((2, 2, 3), np.uint8), None, ValueError, ["uint8", ".exr"]),
    ("x.exr", noise((2, 2, 3), np.float64), None, ValueError, ["float64", ".exr"]),
    ("x.exr", np.full((2, 2), 1 << 25, np.int32), None, ValueError, ["2^24"]),
    ("x.exr", noise((2, 2), np.float32), 16, ValueError, ["bits"]),
    ("x.npy", np.array([[None]]), None, ValueError, ["object"]),
    ("x.png", np.zeros((0, 3, 3), np.uint8), None, ValueError, ["empty"]),
    ("x.png", [[1, 2, 3]], None, TypeError, ["numpy array"]),
    ("x.npy", np.broadcast_to(np.float32(1), (1 << 20, 1 << 20, 3)), None,
     ValueError, ["too large"]),
])
def test_bad_arguments_touch_nothing(tmp_path, name, array, bits, error, words):
    path = tmp_path / name
    path.write_bytes(b"kept")
    with pytest.raises(error) as raised:
        glimrakit.save(path, array, bits=bits)
    for word in words:
        assert word in str(raised.value)
    assert path.read_bytes() == b"kept"
    assert os.listdir(tmp_path) == [name]


def test_unwritable_folder_names_the_path(tmp_path):
    with pytest.raises(RuntimeError, match="nowhere"):
        glimrakit.save(tmp_path / "nowhere" / "x.npy", np.zeros(3))
