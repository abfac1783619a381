"""Throughput of glimrakit.farm.render_many against a plain loop of renders.

Renders N small scenes (default 200) both ways on this machine and prints
scenes per second, and the per-task overhead of the farm measured on 1x1
scenes, whose render costs next to nothing. Fails when a farm picture differs
from the loop's. Run by `make bench-farm`; not part of the tests.
"""

import argparse
import os
import shutil
import sys
import tempfile
import time

import glimrakit
from glimrakit import farm


def scene_text(seed, width, height):
    materials = ["ivory", "red_rubber", "mirror", "glass", "green_rubber"]
    lines = ["width: %d height: %d saveFile: false" % (width, height),
             "show_checkerboard: true",
             "light { position { x: -3 y: 5 z: 1 } intensity: 1.3 }",
             "light { position { x: 4 y: 6 z: -2 } intensity: 0.7 }"]
    for i in range(4):
        lines.append(
            "sphere { position { x: %g y: %g z: %g } radius: %g material: %s }"
            % (-3 + 2 * i + 0.01 * seed, 0.3 * (seed % 5), -7 - i, 0.9,
               materials[(seed + i) % len(materials)]))
    return "\n".join(lines) + "\n"


def write_scenes(folder, count, width, height):
    os.makedirs(folder)
    paths = []
    for i in range(count):
        path = os.path.join(folder, "s%04d.textproto" % i)
        with open(path, "w") as f:
            f.write(scene_text(i, width, height))
        paths.append(path)
    return paths


def loop(paths, out):
    os.makedirs(out)
    start = time.perf_counter()
    for path in paths:
        name = os.path.splitext(os.path.basename(path))[0] + ".png"
        glimrakit.save_png(glimrakit.render(path), os.path.join(out, name))
    return time.perf_counter() - start


def farm_run(paths, out, client):
    start = time.perf_counter()
    results = farm.render_many(paths, out, client=client, resume=False,
                               progress=False)
    elapsed = time.perf_counter() - start
    failed = [r for r in results if not r.ok]
    if failed:
        sys.exit("farm: %s: %s" % (failed[0].scene, failed[0].error))
    return elapsed


def same_pictures(a, b):
    for name in sorted(os.listdir(a)):
        if not name.endswith(".png"):
            continue
        with open(os.path.join(a, name), "rb") as f, \
                open(os.path.join(b, name), "rb") as g:
            if f.read() != g.read():
                return name
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--scenes", type=int, default=200)
    parser.add_argument("--width", type=int, default=64)
    parser.add_argument("--height", type=int, default=48)
    options = parser.parse_args()

    from distributed import Client

    root = tempfile.mkdtemp(prefix="glimra-farm-bench-")
    try:
        paths = write_scenes(os.path.join(root, "scenes"), options.scenes,
                             options.width, options.height)
        tiny = write_scenes(os.path.join(root, "tiny"), options.scenes, 1, 1)
        rows = []
        t_loop = loop(paths, os.path.join(root, "loop"))
        rows.append(("plain loop of render + save_png", t_loop))
        t_tiny_loop = loop(tiny, os.path.join(root, "loop-tiny"))

        for workers in (1, 2):
            start = time.perf_counter()
            cluster = farm.local_cluster(workers)
            client = Client(cluster)
            started = time.perf_counter() - start
            try:
                # The first run also ships the code and warms the workers.
                farm_run(tiny, os.path.join(root, "warm%d" % workers), client)
                out = os.path.join(root, "farm%d" % workers)
                t_farm = farm_run(paths, out, client)
                bad = same_pictures(os.path.join(root, "loop"), out)
                if bad is not None:
                    sys.exit("farm picture %s differs from the loop's" % bad)
                t_tiny = farm_run(tiny, os.path.join(root, "tiny%d" % workers), client)
            finally:
                client.close()
                cluster.close()
            label = "render_many, %d worker%s x %d threads" % (
                workers, "s" if workers > 1 else "", max(1, farm._cpu_count() // workers))
            rows.append((label, t_farm))
            rows.append(("  cluster start (not in the line above)", started))
            rows.append(("  1x1 scenes: overhead per task (ms)",
                         1000.0 * (t_tiny - t_tiny_loop) / options.scenes))

        print("%d scenes of %dx%d on %d CPUs" % (
            options.scenes, options.width, options.height, farm._cpu_count()))
        for label, value in rows:
            if label.endswith("(ms)"):
                print("%-48s %8.2f" % (label, value))
            elif label.startswith("  cluster"):
                print("%-48s %8.2f s" % (label, value))
            else:
                print("%-48s %8.2f s %8.1f scenes/s  x%.2f of the loop" % (
                    label, value, options.scenes / value, t_loop / value))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
