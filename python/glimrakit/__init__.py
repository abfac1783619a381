"""glimrakit: glimra's pictures in memory.

    import glimrakit
    pixels = glimrakit.render("scene.textproto")   # (height, width, 3) uint8
    glimrakit.save_png(pixels, "scene.png")
    passes = glimrakit.render_passes("scene.textproto")  # float colour, depth, ...
    glimrakit.save("depth.exr", passes["depth"])     # .png, .exr or .npy

Scenes are glimrakit.Scene messages: glimrakit.load(path), glimrakit.parse(text),
glimrakit.to_text(scene), or built in Python:

    scene = glimrakit.Scene(width=320, height=240, sphere=[
        {"position": glimrakit.xyz(0, 0, -5), "radius": 1}])

The command line is `glimra` (or python -m glimrakit).
"""

from importlib import metadata as _metadata

from ._errors import Cancelled
from ._png import Picture, png_bytes, save_png, show
from ._pos import xyz
from ._render import render, render_passes
from ._save import save
from ._scene import Scene
from ._text import load, parse, to_text

try:
    __version__ = _metadata.version("glimra")
except _metadata.PackageNotFoundError:  # imported from a source tree
    __version__ = "0+unknown"

__all__ = [
    "Cancelled",
    "Picture",
    "Scene",
    "load",
    "parse",
    "png_bytes",
    "render",
    "render_passes",
    "save",
    "save_png",
    "show",
    "to_text",
    "xyz",
    "__version__",
]
