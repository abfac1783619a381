"""glimrakit.render against glimra.RenderScene on the benchmark scenes.

Run from the folder where the benchmark driver wrote its meshes (build/bench),
with the repository root as the argument. Prints the best of three wall-clock
times of each way, and fails when the PNG that glimrakit's pixels encode to
differs from the file RenderScene wrote.
"""
import os
import sys
import time

import glimra
import glimrakit

# (scene file under the repository, folder its meshes are found from: the
# repository folder, or None for the folder the benchmark runs in)
SCENES = [
    ("bench/spheres_500.textproto", "bench"),
    ("examples/showcase.textproto", "examples"),
    ("bench/torus_20k.textproto", None),
    ("bench/torus_100k.textproto", None),
]
RUNS = 3


def best(action):
    times = []
    for _ in range(RUNS):
        start = time.perf_counter()
        result = action()
        times.append(time.perf_counter() - start)
    return min(times), result


def quietly(action):
    """Runs action with file descriptor 1 (the status lines) on /dev/null."""
    sys.stdout.flush()
    saved = os.dup(1)
    null = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(null, 1)
        return action()
    finally:
        os.dup2(saved, 1)
        os.close(saved)
        os.close(null)


def main(root):
    here = os.getcwd()
    print("glimrakit.render vs glimra.RenderScene, best of %d, %d CPUs"
          % (RUNS, len(os.sched_getaffinity(0))))
    print("%-12s %12s %12s %14s %8s" % ("scene", "RenderScene", "render()",
                                        "render()+PNG", "ratio"))
    failed = False
    for rel, meshes in SCENES:
        name = os.path.splitext(os.path.basename(rel))[0]
        folder = here if meshes is None else os.path.join(root, meshes)
        scene = glimrakit.load(os.path.join(root, rel))
        if not all(os.path.exists(os.path.join(folder, o.fname)) for o in scene.obj):
            print("%-12s skipped: its meshes are made by the benchmark driver" % name)
            continue
        scene.show_elapsed_time = False
        # RenderScene carries the last level a scene set (showcase's) into
        # scenes without one; render() does not. Written out, both agree.
        if not scene.HasField("ambient_light"):
            scene.ambient_light = 0.05
        scene.saveFile = True
        scene.fname = os.path.join(here, name + "_kit.png")
        path = os.path.join(here, name + "_kit.textproto")
        with open(path, "w") as f:
            f.write(glimrakit.to_text(scene))

        def render_scene():
            os.chdir(folder)  # RenderScene takes mesh paths from here
            try:
                quietly(lambda: glimra.RenderScene(path))
            finally:
                os.chdir(here)

        whole, _ = best(render_scene)
        alone, pixels = best(lambda: glimrakit.render(scene, base_dir=folder))
        encoded, png = best(lambda: glimrakit.png_bytes(
            glimrakit.render(scene, base_dir=folder)))
        with open(scene.fname, "rb") as f:
            same = f.read() == png
        failed |= not same
        print("%-12s %10.1f ms %10.1f ms %12.1f ms %8.3f%s" % (
            name, whole * 1e3, alone * 1e3, encoded * 1e3, encoded / whole,
            "" if same else "  PICTURES DIFFER"))
    print("ratio: render()+PNG time over RenderScene's (which also writes the file)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "."))
