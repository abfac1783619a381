"""Renders the same scenes with two or more builds of the glimra module and
compares the bytes of every picture (or the text of every error).

    simd_scenes.py --source REPO --work DIR BUILD_A BUILD_B [BUILD_C ...]

The builds are CMake build folders holding a glimra extension module; each
must give what the first gives. The scenes: the examples, the fuzz seeds and kept findings, the
spheres benchmark, and random scenes of spheres, triangles and
four-cornered shapes. Large pictures are shrunk to keep the run short.
Exits 1 when any scene differs.
"""

import argparse
import os
import random
import re
import subprocess
import sys

MAX_WIDTH = 320
MATERIALS = ["ivory", "red_rubber", "green_rubber", "blue_rubber",
             "orange_rubber", "pink_rubber", "red_plastic", "black_plastic",
             "mirror", "glass"]
TOP_LEVEL = re.compile(r"^(width|height|saveFile|fname)\s*:.*$", re.M)
SIZE = re.compile(r"^(width|height)\s*:\s*(-?\d+)", re.M)

# Runs inside the child interpreter: renders every scene in the current
# folder, writing NAME.png or NAME.err.
CHILD = r"""
import os, sys
import glimra
build = os.path.realpath(sys.argv[1])
if not os.path.realpath(glimra.__file__).startswith(build + os.sep):
    sys.exit("glimra was imported from %s, not from %s" % (glimra.__file__, build))
for name in sorted(sys.argv[2:]):
    try:
        glimra.RenderScene(name + ".textproto")
    except Exception as e:
        with open(name + ".err", "w") as f:
            f.write("%s: %s\n" % (type(e).__name__, e))
"""


def pos(p):
    return "{ x: %r y: %r z: %r }" % tuple(p)


def material(rng):
    if rng.random() < 0.2:
        c = [rng.randrange(256) for _ in range(3)]
        a = [round(rng.uniform(0, 1), 3) for _ in range(4)]
        return ("custom_material_enabled: true custom_material { color { r: %d g: %d b: %d } "
                "albedo { a0: %r a1: %r a2: %r a3: %r } specular_comp: %r refractive_index: %r }"
                % (*c, *a, round(rng.uniform(1, 1500), 2), round(rng.uniform(1, 2), 3)))
    return "material: " + rng.choice(MATERIALS)


def random_scene(seed):
    rng = random.Random(seed)
    lines = ["show_checkerboard: %s" % rng.choice(["true", "false"])]
    if rng.random() < 0.5:
        lines.append("ambient_light: %r" % round(rng.uniform(0, 0.3), 3))
    for _ in range(rng.randint(1, 3)):
        lines.append("light { position %s intensity: %r }" % (
            pos([round(rng.uniform(-30, 30), 2) for _ in range(3)]),
            round(rng.uniform(0.3, 2), 2)))

    def point():
        return [round(rng.uniform(-8, 8), 3), round(rng.uniform(-3, 6), 3),
                round(rng.uniform(-30, -3), 3)]

    def near(p, size):
        return [round(c + rng.uniform(-size, size), 4) for c in p]

    for _ in range(rng.randint(3, 40)):
        kind = rng.random()
        if kind < 0.4:
            lines.append("sphere { position %s radius: %r %s }" % (
                pos(point()), round(rng.uniform(0.05, 3), 3), material(rng)))
        elif kind < 0.75:
            p0 = point()
            size = rng.uniform(0.1, 5)
            lines.append("triangle { p0 %s p1 %s p2 %s %s }" % (
                pos(p0), pos(near(p0, size)), pos(near(p0, size)), material(rng)))
        else:
            p0 = point()
            size = rng.uniform(0.1, 6)
            a = [rng.uniform(-size, size) for _ in range(3)]
            b = [rng.uniform(-size, size) for _ in range(3)]
            corners = [p0, [p + x for p, x in zip(p0, a)],
                       [p + x + y for p, x, y in zip(p0, a, b)],
                       [p + y for p, y in zip(p0, b)]]
            corners = [[round(c, 4) for c in q] for q in corners]
            lines.append("rectangle { p0 %s p1 %s p2 %s p3 %s %s }" % (
                *(pos(q) for q in corners), material(rng)))
    # Odd sizes put camera rays exactly on the axes.
    return rng.choice([95, 96]), rng.choice([71, 72]), "\n".join(lines) + "\n"


def shrunk(text):
    """The scene at most MAX_WIDTH wide, saved to a file of our own."""
    sizes = dict((k, int(v)) for k, v in SIZE.findall(text))
    w, h = sizes.get("width", 0), sizes.get("height", 0)
    if w > MAX_WIDTH:
        h = max(1, h * MAX_WIDTH // w) if h > 0 else h
        w = MAX_WIDTH
    if h > MAX_WIDTH:
        w = max(1, w * MAX_WIDTH // h) if w > 0 else w
        h = MAX_WIDTH
    return w, h, TOP_LEVEL.sub("", text)


def scenes(source):
    found = {}
    for folder in ["examples", "fuzz/corpus/scene", "fuzz/regressions/scene"]:
        path = os.path.join(source, folder)
        for name in sorted(os.listdir(path)):
            if name.endswith(".textproto"):
                with open(os.path.join(path, name), errors="replace") as f:
                    text = f.read()
                key = folder.replace("/", "_") + "_" + name[:-len(".textproto")]
                found[key] = shrunk(text)
    with open(os.path.join(source, "bench", "spheres_500.textproto")) as f:
        found["bench_spheres_500"] = shrunk(f.read())
    for seed in range(40):
        found["random_%02d" % seed] = random_scene(seed)
    return found


def render(build, folder, names):
    build = os.path.realpath(build)
    env = dict(os.environ, PYTHONPATH=build)
    with open(os.path.join(folder, "status.txt"), "w") as status:
        subprocess.run([sys.executable, "-c", CHILD, build] + names, cwd=folder,
                       env=env, stdout=status, stderr=subprocess.STDOUT,
                       check=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--source", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("builds", nargs="+")
    args = parser.parse_args()
    if len(args.builds) < 2:
        parser.error("at least two builds to compare")

    found = scenes(args.source)
    outputs = []
    for i, build in enumerate(args.builds):
        # Meshes are named relative to the scene's folder: ../obj/...
        root = os.path.join(args.work, "build%d" % i)
        folder = os.path.join(root, "run")
        os.makedirs(folder, exist_ok=True)
        link = os.path.join(root, "obj")
        if not os.path.islink(link):
            os.symlink(os.path.join(os.path.realpath(args.source), "obj"), link)
        for name in os.listdir(folder):
            os.remove(os.path.join(folder, name))
        for name, (w, h, body) in found.items():
            with open(os.path.join(folder, name + ".textproto"), "w") as f:
                f.write('width: %d\nheight: %d\nsaveFile: true\nfname: "%s.png"\n'
                        % (w, h, name))
                f.write(body)
        render(build, folder, sorted(found))
        outputs.append(folder)

    differ = []
    pictures = 0
    for name in sorted(found):
        results = []
        for folder in outputs:
            result = None
            for ext in (".png", ".err"):
                path = os.path.join(folder, name + ext)
                if os.path.exists(path):
                    with open(path, "rb") as f:
                        result = (ext, f.read())
            results.append(result)
        if results[0] is None or any(r != results[0] for r in results[1:]):
            differ.append(name)
        elif results[0][0] == ".png":
            pictures += 1
    if differ:
        print("simd scenes: %d of %d differ: %s" % (len(differ), len(found), " ".join(differ)))
        return 1
    both = "both builds" if len(outputs) == 2 else "all %d builds" % len(outputs)
    print("simd scenes: %d pictures and %d errors the same in %s"
          % (pictures, len(found) - pictures, both))
    return 0


if __name__ == "__main__":
    sys.exit(main())
