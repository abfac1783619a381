"""save(): arrays to files, the format chosen by the file's extension.

Each writer turns an array into the whole file's bytes; save() hands them to
the same atomic writer as save_png, and the farm writes the same bytes, so a
file is identical wherever it was made.
"""

import io
import os
import struct
import zlib
from typing import Any, Callable, Dict, Optional, Union

import numpy as np

from . import _args, _core

PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

# Ids in an OpenEXR file are floats: integers are exact up to 2^24.
_EXACT_FLOAT_INT = 1 << 24
# PNG sizes are 31-bit.
_PNG_MAX_SIDE = (1 << 31) - 1


def save(path: PathArg, array: Any, *, bits: Optional[int] = None) -> None:
    """Writes an array to path in the format its extension names:

    .png  uint8 (height, width, 3) as glimra's 8-bit PNG (the bytes
          save_png writes), uint8 (height, width, 4) as RGBA,
          (height, width) as grey; uint16, or float32 with bits=16, as a
          16-bit PNG: a float v becomes min(65535, trunc(v * 65535)),
          0 when negative. float32 with bits=8 becomes bytes as render's
          uint8 pixels are made from its float32 colour.
    .exr  float32 (height, width) as channel Y, (height, width, 3) as R, G,
          B and (height, width, 4) as R, G, B, A; int32 (height, width)
          object ids as Y, exact up to 2^24. Lossless (zip) compression.
    .npy  any numeric array, through numpy.

    The file goes in through a temporary file beside it, renamed over path
    once complete. Every argument is checked before anything is written.
    """
    name = _args.fs_path(path, "path")
    data = encode(name, array, bits)
    _core.write_file(name, data)


def encode(path: bytes, array: Any, bits: Optional[int] = None) -> bytes:
    """The bytes save(path, array, bits=bits) writes."""
    return encode_as(extension(path), array, bits, path)


def encode_as(ext: str, array: Any, bits: Optional[int] = None,
              path: Optional[bytes] = None) -> bytes:
    """The bytes of a file of extension ext (".png", ".exr", ".npy")."""
    writer = _WRITERS.get(ext)
    if writer is None:
        raise ValueError("cannot save %s: the extension %s is not one of %s"
                         % (_args.display_path(path if path is not None else b"?"),
                            repr(ext) if ext else "(none)",
                            ", ".join(sorted(_WRITERS))))
    array = _array(array)
    if bits is not None and (isinstance(bits, bool) or bits not in (8, 16)):
        raise ValueError("bits must be 8, 16 or None, not %r" % (bits,))
    return writer(array, bits)


def extension(path: bytes) -> str:
    return os.path.splitext(path)[1].decode("utf-8", "replace").lower()


def _array(array: Any) -> np.ndarray:
    if not isinstance(array, np.ndarray):
        raise TypeError("array must be a numpy array, not " + type(array).__name__)
    if array.size == 0:
        raise ValueError("array is empty (shape %s)" % (array.shape,))
    # A broadcast view can stand for far more memory than exists: refuse
    # before copying it.
    needed = array.size * array.itemsize
    if needed > _memory_bytes() // 2:
        raise ValueError("array is too large to save: shape %s of %s needs %d bytes"
                         % (array.shape, array.dtype, needed))
    return array


def _memory_bytes() -> int:
    try:
        return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError, AttributeError):
        return 1 << 62


def _shape_error(ext: str, array: np.ndarray, allowed: str) -> ValueError:
    return ValueError("array of shape %s and dtype %s cannot be saved as %s: "
                      "it takes %s" % (array.shape, array.dtype, ext, allowed))


# --- PNG ---------------------------------------------------------------------

_PNG_TAKES = ("uint8 (height, width[, 3 or 4]), uint16 of the same shapes, "
              "or float32 with bits=8 or bits=16")


def _png(array: np.ndarray, bits: Optional[int]) -> bytes:
    if array.ndim not in (2, 3) or (array.ndim == 3 and array.shape[2] not in (3, 4)):
        raise _shape_error(".png", array, _PNG_TAKES)
    if array.shape[0] > _PNG_MAX_SIDE or array.shape[1] > _PNG_MAX_SIDE:
        raise ValueError("array of shape %s is too large for a PNG" % (array.shape,))
    if array.dtype == np.uint8:
        if bits not in (None, 8):
            raise ValueError("uint8 array cannot be saved with bits=%d; "
                             "bits=16 takes uint16 or float32" % bits)
        if array.ndim == 3 and array.shape[2] == 3:
            # glimra's own encoder: the bytes of every other 8-bit picture.
            return _core.encode_png(np.ascontiguousarray(array))
        return _png_file(array, 8)
    if array.dtype == np.uint16:
        if bits not in (None, 16):
            raise ValueError("uint16 array cannot be saved with bits=%d" % bits)
        return _png_file(array, 16)
    if array.dtype == np.float32:
        if bits is None:
            raise ValueError("float32 array needs bits=16 (or bits=8) to be saved "
                             "as .png; .exr keeps the floats")
        if bits == 8:
            return _png(_quantise(array, 255, np.uint8), None)
        return _png_file(_quantise(array, 65535, np.uint16), 16)
    raise _shape_error(".png", array, _PNG_TAKES)


def _quantise(array: np.ndarray, top: int, dtype: Any) -> np.ndarray:
    """Each value v as min(top, trunc(v * top)), 0 from 0 down, top for NaN:
    the rule that turns the render's float colour into bytes."""
    scaled = array * np.float32(top)
    out = np.empty(array.shape, dtype)
    full = ~(scaled < top)  # NaN too
    low = scaled <= 0
    middle = ~(full | low)
    out[full] = top
    out[low] = 0
    out[middle] = scaled[middle].astype(dtype)
    return out


def _png_file(array: np.ndarray, depth: int) -> bytes:
    height, width = array.shape[:2]
    channels = 1 if array.ndim == 2 else array.shape[2]
    colour_type = {1: 0, 3: 2, 4: 6}[channels]
    samples = array.astype(">u2" if depth == 16 else np.uint8, copy=False)
    raw = np.ascontiguousarray(samples).view(np.uint8).reshape(height, -1)
    data = zlib.compress(_filtered(raw, channels * depth // 8), 6)
    header = struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", header)
            + _chunk(b"IDAT", data) + _chunk(b"IEND", b""))


def _filtered(raw: np.ndarray, bpp: int) -> bytes:
    """Each row with the filter (none, sub or up) whose bytes, read as signed,
    sum to the least: the usual heuristic, which lets deflate find more."""
    sub = raw.copy()
    sub[:, bpp:] -= raw[:, :-bpp]
    up = raw.copy()
    up[1:] -= raw[:-1]
    options = (raw, sub, up)
    cost = np.stack([_SIGNED_SIZE[x].sum(axis=1, dtype=np.int64) for x in options])
    best = np.argmin(cost, axis=0)  # the first of equals
    out = np.empty((raw.shape[0], raw.shape[1] + 1), np.uint8)
    out[:, 0] = best
    for k, x in enumerate(options):
        out[best == k, 1:] = x[best == k]
    return out.tobytes()


# |b| of a byte b read as signed.
_SIGNED_SIZE = np.abs(np.arange(256, dtype=np.int16) - (np.arange(256) >= 128) * 256)


def _chunk(kind: bytes, data: bytes) -> bytes:
    return (struct.pack(">I", len(data)) + kind + data
            + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))


# --- OpenEXR -------------------------------------------------------------------

_EXR_TAKES = "float32 (height, width[, 3 or 4]) or int32 (height, width)"


def _exr(array: np.ndarray, bits: Optional[int]) -> bytes:
    if bits is not None:
        raise ValueError("bits=%d is for .png; .exr keeps 32-bit floats" % bits)
    if array.dtype == np.int32 and array.ndim == 2:
        big = int(np.abs(array.astype(np.int64)).max())
        if big > _EXACT_FLOAT_INT:
            raise ValueError("array holds %d, beyond the ids a float keeps exactly "
                             "(2^24); save it as .npy" % big)
        array = array.astype(np.float32)
    if array.dtype != np.float32 or array.ndim not in (2, 3) or (
            array.ndim == 3 and array.shape[2] not in (3, 4)):
        raise _shape_error(".exr", array, _EXR_TAKES)
    import OpenEXR  # type: ignore[import-not-found, unused-ignore]

    pixels = np.ascontiguousarray(array)
    name = "Y" if pixels.ndim == 2 else ("RGB" if pixels.shape[2] == 3 else "RGBA")
    header = {"compression": OpenEXR.ZIP_COMPRESSION, "type": OpenEXR.scanlineimage}
    out = io.BytesIO()
    OpenEXR.File(header, {name: pixels}).write(out)
    return out.getvalue()


# --- numpy -----------------------------------------------------------------------

def _npy(array: np.ndarray, bits: Optional[int]) -> bytes:
    if bits is not None:
        raise ValueError("bits=%d is for .png; .npy keeps the array's dtype" % bits)
    if array.dtype.hasobject:
        raise ValueError("array of dtype object cannot be saved as .npy")
    out = io.BytesIO()
    np.save(out, array, allow_pickle=False)
    return out.getvalue()


_WRITERS: Dict[str, Callable[[np.ndarray, Optional[int]], bytes]] = {
    ".exr": _exr,
    ".npy": _npy,
    ".png": _png,
}
