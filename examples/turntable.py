"""A turntable: the showcase seen from eight cameras on a circle around it,
side by side in one strip.

Run it from this folder (the showcase finds its meshes through ../obj):

    python3 turntable.py                      # writes turntable.png
    python3 turntable.py --size 320x180 --samples 16 --out big.png

Each frame moves only the camera: it stands on a circle round the middle
of the scene, a little above the floor, and looks at the middle.
"""

import argparse
import math
import os
import re
import sys
import tempfile

import numpy as np

SCENE = "showcase.textproto"
# The middle of the showcase and the circle the cameras stand on.
CENTRE = (-0.5, 0.0, -8.0)
RADIUS = 9.0
HEIGHT = 2.5
FRAMES = 8
FOV = 55


def camera_position(frame):
    """Frame 0 stands in front, where the fixed camera looks from; the
    others follow round the circle."""
    angle = 2.0 * math.pi * frame / FRAMES
    return (CENTRE[0] + RADIUS * math.sin(angle), HEIGHT,
            CENTRE[2] + RADIUS * math.cos(angle))


def render_frames_kit(glimrakit, width, height, samples):
    """Every frame as an array of (height, width, 3) bytes, through
    glimrakit: one scene message, its camera moved from frame to frame."""
    scene = glimrakit.load(SCENE)
    scene.width, scene.height = width, height
    scene.samples_per_pixel = samples
    scene.camera.look_at.x, scene.camera.look_at.y, scene.camera.look_at.z = CENTRE
    scene.camera.fov_degrees = FOV
    frames = []
    for frame in range(FRAMES):
        p = scene.camera.position
        p.x, p.y, p.z = camera_position(frame)
        frames.append(glimrakit.render(scene, base_dir="."))
    return frames


def frame_text(text, frame, width, height, samples, fname):
    """The showcase with this frame's size, camera, samples and file name."""
    for field, value in (("width", width), ("height", height)):
        text = re.sub(rf"(?m)^{field}: \d+$", f"{field}: {value}", text)
    text = re.sub(r'(?m)^fname: ".*"$', f'fname: "{fname}"', text)
    p = camera_position(frame)
    return (text + "\ncamera {\n"
            f"  position {{ x: {p[0]!r} y: {p[1]!r} z: {p[2]!r} }}\n"
            f"  look_at {{ x: {CENTRE[0]} y: {CENTRE[1]} z: {CENTRE[2]} }}\n"
            f"  fov_degrees: {FOV}\n"
            "}\n"
            f"samples_per_pixel: {samples}\nshow_elapsed_time: false\n")


def render_frames_module(width, height, samples):
    """The same through glimra.RenderScene, a scene file and PNG per frame
    (Pillow reads them back)."""
    import glimra
    from PIL import Image

    with open(SCENE) as f:
        text = f.read()
    frames = []
    with tempfile.TemporaryDirectory() as folder:
        for frame in range(FRAMES):
            png = os.path.join(folder, f"frame{frame}.png")
            scene = os.path.join(folder, f"frame{frame}.textproto")
            with open(scene, "w") as f:
                f.write(frame_text(text, frame, width, height, samples, png))
            glimra.RenderScene(scene)
            with Image.open(png) as image:
                frames.append(np.asarray(image.convert("RGB")))
    return frames


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", default="128x72",
                        help="size of one frame, WIDTHxHEIGHT (128x72)")
    parser.add_argument("--samples", type=int, default=16,
                        help="samples per pixel (16)")
    parser.add_argument("--out", default="turntable.png",
                        help="the strip's PNG file (turntable.png)")
    args = parser.parse_args(argv)
    match = re.fullmatch(r"(\d+)x(\d+)", args.size)
    if not match:
        parser.error(f"--size {args.size!r}: give WIDTHxHEIGHT, e.g. 128x72")
    width, height = int(match.group(1)), int(match.group(2))
    if not os.path.exists(SCENE):
        parser.error(f"{SCENE} is not in the current folder: run this script "
                     "from the examples folder")
    try:
        import glimrakit
    except ImportError:
        glimrakit = None
    if glimrakit is not None:
        frames = render_frames_kit(glimrakit, width, height, args.samples)
        glimrakit.save_png(np.concatenate(frames, axis=1), args.out)
    else:
        from PIL import Image

        frames = render_frames_module(width, height, args.samples)
        Image.fromarray(np.concatenate(frames, axis=1)).save(args.out)
    print(f"Wrote {args.out}: {FRAMES} frames of {width}x{height}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
