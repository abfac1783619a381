"""Pictures out of the array: PNG bytes, PNG files, inline display."""

import os
from typing import Any, Union

import numpy as np

from . import _args, _core

PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


def _pixels(pixels: Any) -> "np.ndarray[Any, np.dtype[np.uint8]]":
    if not isinstance(pixels, np.ndarray):
        raise TypeError("pixels must be a numpy array, not " + type(pixels).__name__)
    if pixels.dtype != np.uint8:
        raise TypeError("pixels must have dtype uint8, not %s" % pixels.dtype)
    if pixels.ndim != 3 or pixels.shape[2] != 3:
        raise ValueError("pixels must have shape (height, width, 3), not %s"
                         % (pixels.shape,))
    if pixels.shape[0] == 0 or pixels.shape[1] == 0:
        raise ValueError("pixels must have a height and a width of at least 1, "
                         "not shape %s" % (pixels.shape,))
    # Refused before the copy: a broadcast view can stand for gigabytes.
    _core.check_png_shape(pixels.shape[0], pixels.shape[1])
    return np.ascontiguousarray(pixels)


def png_bytes(pixels: Any) -> bytes:
    """The PNG file for an (height, width, 3) uint8 array: the same bytes
    that glimra.RenderScene writes for the same pixels."""
    return _core.encode_png(_pixels(pixels))


def save_png(pixels: Any, path: PathArg, *, cancel: Any = None) -> None:
    """Writes png_bytes(pixels) to path through a temporary file beside it,
    renamed over path once complete. The path must end in .png (in any
    letter case); ValueError otherwise, and nothing is written.

    Onto a FIFO, the write waits for a reader; Ctrl-C stops it with
    KeyboardInterrupt, and setting cancel (a threading.Event) with
    glimrakit.Cancelled.
    """
    cancel = _args.cancel_event(cancel)
    target = _args.fs_path(path, "path")
    if not target.lower().endswith(b".png"):
        raise ValueError("path must end in .png, since the file is a PNG: %s"
                         % _args.display_path(target))
    data = png_bytes(pixels)
    _core.write_file(target, data, None if cancel is None else cancel.is_set)


class Picture:
    """Pixels that a notebook shows inline (through _repr_png_)."""

    def __init__(self, pixels: Any) -> None:
        self.pixels = _pixels(pixels)

    def _repr_png_(self) -> bytes:
        return png_bytes(self.pixels)

    def __repr__(self) -> str:
        height, width, _ = self.pixels.shape
        return "<glimrakit.Picture %dx%d>" % (width, height)


def show(pixels: Any) -> None:
    """Shows the pixels inline in a notebook or an IPython shell."""
    picture = Picture(pixels)
    shell = None
    try:
        from IPython.core.getipython import get_ipython
        from IPython.display import display
        shell = get_ipython()  # type: ignore[no-untyped-call, unused-ignore]
    except ImportError:
        pass
    if shell is None:
        raise RuntimeError("show() displays in a notebook or an IPython shell, "
                           "and this is neither; save_png() writes a file")
    display(picture)  # type: ignore[no-untyped-call, unused-ignore]
