"""Shared by the glimrakit tests: reference pictures from glimra.RenderScene."""
import os
import random
import subprocess
import sys

import numpy as np
from PIL import Image

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLES = os.path.join(REPO, "examples")


def reference_png(scene_path):
    """The PNG bytes that glimra.RenderScene writes for the scene file, in a
    fresh process run from the scene's folder (the scene must save)."""
    from glimrakit import load
    folder, name = os.path.split(os.path.abspath(scene_path))
    fname = load(scene_path).fname
    out = os.path.join(folder, fname)
    if os.path.exists(out):
        os.remove(out)
    subprocess.run([sys.executable, "-c",
                    "import glimra, sys; glimra.RenderScene(sys.argv[1])", name],
                   cwd=folder, check=True, stdout=subprocess.DEVNULL)
    with open(out, "rb") as f:
        return f.read()


def png_pixels(data):
    """Decodes PNG bytes to a (height, width, 3) uint8 array."""
    import io
    image = Image.open(io.BytesIO(data))
    assert image.mode == "RGB"
    return np.asarray(image)


MATERIALS = ["ivory", "red_rubber", "green_rubber", "blue_rubber", "orange_rubber",
             "pink_rubber", "red_plastic", "black_plastic", "mirror", "glass",
             "chessboard"]


def random_scene(seed, fname="out.png", mesh=None):
    """A small scene text with every kind of shape, chosen by seed."""
    rng = random.Random(seed)

    def num(lo, hi):
        return "%.3f" % rng.uniform(lo, hi)

    def pos(name, z=(-12, -3)):
        return "%s { x: %s y: %s z: %s }" % (name, num(-4, 4), num(-2, 3), num(*z))

    def material():
        if rng.random() < 0.25:
            return ("custom_material_enabled: true custom_material { color { r: %d g: %d b: %d } "
                    "albedo { a0: %s a1: %s a2: %s a3: %s } specular_comp: %s "
                    "refractive_index: %s }" % (
                        rng.randrange(256), rng.randrange(256), rng.randrange(256),
                        num(0, 1), num(0, 1), num(0, 0.5), num(0, 0.5), num(1, 500),
                        num(1, 2)))
        return "material: " + rng.choice(MATERIALS)

    lines = ['width: %d height: %d saveFile: true fname: "%s"' % (
        rng.randrange(8, 48), rng.randrange(6, 40), fname)]
    lines.append("show_checkerboard: %s" % rng.choice(["true", "false"]))
    if rng.random() < 0.6:
        lines.append("ambient_light: %s" % num(0, 0.4))
    if rng.random() < 0.5:
        lines.append("background_color { r: %d g: %d b: %d }" % (
            rng.randrange(256), rng.randrange(256), rng.randrange(256)))
    for _ in range(rng.randrange(0, 3)):
        lines.append("light { %s intensity: %s }" % (pos("position", (-5, 10)), num(0.3, 2)))
    for _ in range(rng.randrange(1, 5)):
        lines.append("sphere { %s radius: %s %s }" % (pos("position"), num(0.3, 2), material()))
    for _ in range(rng.randrange(0, 3)):
        lines.append("triangle { %s %s %s %s }" % (pos("p0"), pos("p1"), pos("p2"), material()))
    if rng.random() < 0.5:
        x, y, z = rng.uniform(-3, 0), rng.uniform(-1, 1), rng.uniform(-10, -5)
        lines.append("rectangle { p0 { x: %.3f y: %.3f z: %.3f } p1 { x: %.3f y: %.3f z: %.3f } "
                     "p2 { x: %.3f y: %.3f z: %.3f } p3 { x: %.3f y: %.3f z: %.3f } %s }" % (
                         x, y, z, x + 2, y, z, x + 2, y + 2, z - 1, x, y + 2, z - 1, material()))
    if mesh is not None:
        lines.append('obj { fname: "%s" translation { x: %s y: %s z: %s } %s }' % (
            mesh, num(-1, 1), num(-1, 0), num(-7, -5), material()))
    return "\n".join(lines) + "\n"


TETRA = """v 0 0 0
v 1 0 0
v 0 1 0
v 0 0 1
f 1 2 3
f 1 2 4
f 1 3 4
f 2 3 4
"""
