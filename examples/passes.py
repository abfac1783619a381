"""The passes of the showcase side by side: colour, depth, normals and object
ids, each made viewable as 8-bit colour, in one strip.

Run it from this folder (the showcase finds its meshes through ../obj):

    python3 passes.py                        # writes passes.png
    python3 passes.py --size 480x270 --out big.png --exr   # and the .exr files

With --exr the raw passes are written too, as passes.<pass>.exr: float
colour, depth, normals and ids that other tools read as they are.
"""

import argparse
import os

import numpy as np

import glimrakit

SCENE = "showcase.textproto"


def viewable(passes):
    """Each pass as (height, width, 3) bytes."""
    pictures = []
    # Colour: the 8-bit picture's own rule, float times 255, cut to 0 .. 255.
    pictures.append(np.clip(passes["color"] * 255, 0, 255).astype(np.uint8))
    # Depth: near is light, far is dark (on a log scale), nothing is black.
    depth = passes["depth"]
    hit = np.isfinite(depth)
    log = np.log(depth[hit])
    shade = np.zeros(depth.shape, np.float32)
    shade[hit] = 1 - 0.85 * (log - log.min()) / (log.max() - log.min())
    pictures.append(np.repeat((shade * 255).astype(np.uint8)[..., None], 3, axis=2))
    # Normals: each axis from [-1, 1] to a channel.
    normal = passes["normal"]
    pictures.append(np.where(hit[..., None], (normal * 0.5 + 0.5) * 255, 0)
                    .astype(np.uint8))
    # Ids: a colour of its own for each object, grey for the floor.
    ids = passes["object_id"]
    palette = np.random.default_rng(7).integers(60, 256, (ids.max() + 3, 3))
    palette[-2] = (90, 90, 90)   # id -2, the floor
    palette[-1] = (0, 0, 0)      # id -1, nothing
    pictures.append(palette[ids].astype(np.uint8))
    return pictures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size", default="320x180", help="one panel's WxH")
    parser.add_argument("--samples", type=int, default=4)
    parser.add_argument("--out", default="passes.png")
    parser.add_argument("--exr", action="store_true",
                        help="also write the raw passes as .exr files")
    args = parser.parse_args()
    width, height = (int(v) for v in args.size.split("x"))

    scene = glimrakit.load(SCENE)
    scene.width, scene.height = width, height
    scene.samples_per_pixel = args.samples
    passes = glimrakit.render_passes(scene, base_dir=".")
    gap = np.full((height, 4, 3), 255, np.uint8)
    panels = []
    for picture in viewable(passes):
        panels += [picture, gap]
    glimrakit.save(args.out, np.concatenate(panels[:-1], axis=1))
    print("wrote", args.out)
    if args.exr:
        base = os.path.splitext(args.out)[0]
        for name, array in passes.items():
            glimrakit.save("%s.%s.exr" % (base, name), array)
            print("wrote %s.%s.exr" % (base, name))


if __name__ == "__main__":
    main()
