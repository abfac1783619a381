"""Soak run: a few hundred renders of random small scenes in one process.

Checks that every picture equals the first render of the same scene, that
a scene the module must refuse keeps being refused with the same message,
that renders stopped by SIGINT raise KeyboardInterrupt and write nothing, and
that the process does not grow: resident memory, threads and open file
descriptors stay flat once the first rounds have warmed up the allocator.

    python tools/soak.py [--renders 300] [--scenes 12] [--seed 1]

Exits 1 with the reason when a check fails. Kept out of CI: it takes
minutes, and memory figures belong to a quiet machine.
"""

import argparse
import ctypes
import os
import random
import signal
import sys
import subprocess
import tempfile
import time

import glimra

PRESETS = ["ivory", "red_rubber", "green_rubber", "blue_rubber",
           "orange_rubber", "pink_rubber", "red_plastic", "black_plastic",
           "mirror", "glass", "chessboard"]


def pos(rng, spread, z_far, z_near):
    return "{ x: %.3f y: %.3f z: %.3f }" % (
        rng.uniform(-spread, spread), rng.uniform(-spread, spread),
        rng.uniform(z_far, z_near))


def material(rng):
    if rng.random() < 0.25:
        return ("custom_material_enabled: true custom_material { "
                "color { r: %d g: %d b: %d } "
                "albedo { a0: %.2f a1: %.2f a2: %.2f a3: %.2f } "
                "specular_comp: %d refractive_index: %.2f }" % (
                    rng.randrange(256), rng.randrange(256), rng.randrange(256),
                    rng.random(), rng.random(), rng.random() * 0.5,
                    rng.random() * 0.5, rng.randrange(1, 500),
                    rng.uniform(1.0, 2.0)))
    return "material: " + rng.choice(PRESETS)


def write_mesh(path, rng):
    """A small bumpy grid of triangles and four-corner faces."""
    n = 4
    lines = ["# soak mesh"]
    for i in range(n):
        for j in range(n):
            lines.append("v %.3f %.3f %.3f" % (
                i * 0.5 - 1.0, j * 0.5 - 1.0, rng.uniform(-0.3, 0.3)))
    for i in range(n - 1):
        for j in range(n - 1):
            a, b = i * n + j + 1, (i + 1) * n + j + 1
            if (i + j) % 2:
                lines.append("f %d %d %d %d" % (a, b, b + 1, a + 1))
            else:
                lines.append("f %d %d %d" % (a, b, b + 1))
                lines.append("f %d %d %d" % (a, b + 1, a + 1))
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def random_scene(rng, folder, index, mesh):
    png = os.path.join(folder, "soak_%02d.png" % index)
    lines = [
        "width: %d" % rng.randrange(32, 161),
        "height: %d" % rng.randrange(24, 121),
        "saveFile: true",
        'fname: "%s"' % png,
        "show_elapsed_time: %s" % rng.choice(["true", "false"]),
        "show_checkerboard: %s" % rng.choice(["true", "false"]),
        # The ambient level outlives a call: every scene sets its own, so
        # that the order of the renders cannot change a picture.
        "ambient_light: %.3f" % rng.uniform(0.0, 0.3),
    ]
    if rng.random() < 0.5:
        lines.append("background_color { r: %d g: %d b: %d }" % (
            rng.randrange(256), rng.randrange(256), rng.randrange(256)))
    for _ in range(rng.randrange(0, 4)):
        lines.append("light { position %s intensity: %.2f }" % (
            pos(rng, 30, -30, 30), rng.uniform(0.2, 2.0)))
    for _ in range(rng.randrange(1, 7)):
        lines.append("sphere { position %s radius: %.2f %s }" % (
            pos(rng, 6, -25, -8), rng.uniform(0.5, 3.0), material(rng)))
    for _ in range(rng.randrange(0, 4)):
        lines.append("triangle { p0 %s p1 %s p2 %s %s }" % (
            pos(rng, 6, -20, -6), pos(rng, 6, -20, -6), pos(rng, 6, -20, -6),
            material(rng)))
    for _ in range(rng.randrange(0, 3)):
        lines.append("rectangle { p0 %s p1 %s p2 %s p3 %s %s }" % (
            pos(rng, 6, -20, -6), pos(rng, 6, -20, -6), pos(rng, 6, -20, -6),
            pos(rng, 6, -20, -6), material(rng)))
    if rng.random() < 0.5:
        lines.append('obj { fname: "%s" translation %s %s }' % (
            mesh, pos(rng, 3, -12, -6), material(rng)))
    path = os.path.join(folder, "soak_%02d.textproto" % index)
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path, png


def failing_scene(folder):
    """A scene whose mesh is missing: the call must fail, every time."""
    path = os.path.join(folder, "soak_missing_mesh.textproto")
    with open(path, "w") as f:
        f.write('width: 8 height: 8 saveFile: true fname: "%s" '
                'obj { fname: "%s" }\n' % (
                    os.path.join(folder, "never.png"),
                    os.path.join(folder, "no_such_mesh.obj")))
    return path


def slow_scene(folder):
    """Glass spheres over the whole view: minutes of work, to interrupt."""
    png = os.path.join(folder, "soak_interrupted.png")
    lines = ['width: 400 height: 300 saveFile: true fname: "%s"' % png]
    lines += ["sphere { position { x: %g y: %g z: -20 } radius: 0.3 "
              "material: glass }" % (x * 0.5 - 10, y * 0.5 - 6)
              for x in range(41) for y in range(25)]
    path = os.path.join(folder, "soak_slow.textproto")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path, png


class Interrupter:
    """Sends this process SIGINT a moment after each request, as a user's
    Ctrl-C would. A separate process does it: while a render runs, this
    process holds the interpreter lock, so none of its own threads could."""

    def __init__(self, delay=0.1):
        self.delay = delay
        self.helper = subprocess.Popen(
            ["sh", "-c", "while read -r _; do sleep %s; kill -INT %d; done"
             % (delay, os.getpid())],
            stdin=subprocess.PIPE)

    def request(self):
        self.helper.stdin.write(b"\n")
        self.helper.stdin.flush()

    def close(self):
        self.helper.stdin.close()
        self.helper.wait()


def interrupted_render(interrupter, scene, png):
    """Renders scene with an interrupt requested. Returns (None, seconds
    from the request to the KeyboardInterrupt, less the helper's delay) or
    (a failure text, None)."""
    asked = time.monotonic()
    interrupter.request()
    try:
        glimra.RenderScene(scene)
        failure = "the slow render ended before its interrupt"
    except KeyboardInterrupt:
        failure = None
        stopped = time.monotonic()
    if failure:
        try:
            time.sleep(2 * interrupter.delay + 1)  # let the late signal land
        except KeyboardInterrupt:
            pass
        return failure, None
    if os.path.exists(png):
        return "an interrupted render wrote %s" % png, None
    return None, stopped - asked - interrupter.delay


def status_value(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise RuntimeError("no %s in /proc/self/status" % key)


def open_fds():
    return len(os.listdir("/proc/self/fd"))


class StdoutToNull:
    """The renders' status lines go to file descriptor 1: send them away."""

    def __enter__(self):
        self.libc = ctypes.CDLL(None)
        sys.stdout.flush()
        self.libc.fflush(None)
        self.saved = os.dup(1)
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 1)
        os.close(null)

    def __exit__(self, *exc):
        self.libc.fflush(None)
        os.dup2(self.saved, 1)
        os.close(self.saved)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--renders", type=int, default=600)
    parser.add_argument("--scenes", type=int, default=12)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--warmup-rounds", type=int, default=3,
                        help="rounds over all scenes before the baseline")
    parser.add_argument("--rss-slack-kb", type=int, default=2048,
                        help="growth of resident memory taken as noise")
    args = parser.parse_args()

    rng = random.Random(args.seed)
    folder = tempfile.mkdtemp(prefix="glimra-soak-")
    mesh = os.path.join(folder, "soak_mesh.obj")
    write_mesh(mesh, rng)
    scenes = [random_scene(rng, folder, i, mesh) for i in range(args.scenes)]
    broken = failing_scene(folder)
    slow, slow_png = slow_scene(folder)
    # After every round of good scenes, one call that fails and one render
    # stopped by SIGINT (as Ctrl-C would).
    schedule = scenes + [(broken, None), (slow, slow_png)]
    signal.signal(signal.SIGINT, signal.default_int_handler)
    interrupter = Interrupter()
    stop_times = []

    first_png = {}
    first_error = None
    baseline = None
    rss = []
    failures = []
    start = time.monotonic()
    warmup = args.warmup_rounds * len(schedule)
    with StdoutToNull():
        for n in range(args.renders):
            scene, png = schedule[n % len(schedule)]
            if scene == slow:
                failure, seconds = interrupted_render(interrupter, slow,
                                                      slow_png)
                if failure:
                    failures.append("render %d: %s" % (n, failure))
                else:
                    stop_times.append(seconds)
            elif png is None:
                try:
                    glimra.RenderScene(scene)
                    failures.append("render %d: %s did not fail" % (n, scene))
                except RuntimeError as e:
                    if first_error is None:
                        first_error = str(e)
                    elif str(e) != first_error:
                        failures.append("render %d: the error changed: %r, "
                                        "first %r" % (n, str(e), first_error))
            else:
                if os.path.exists(png):
                    os.unlink(png)
                glimra.RenderScene(scene)
                with open(png, "rb") as f:
                    data = f.read()
                if scene not in first_png:
                    first_png[scene] = data
                elif data != first_png[scene]:
                    failures.append("render %d: %s differs from its first "
                                    "render" % (n, os.path.basename(scene)))
            if n + 1 == warmup:
                baseline = (status_value("VmRSS"), status_value("Threads"),
                            open_fds())
            if n + 1 >= warmup:
                rss.append(status_value("VmRSS"))
        # Measured here, where the same descriptors are open as at the
        # baseline.
        end = (status_value("VmRSS"), status_value("Threads"), open_fds())
    seconds = time.monotonic() - start
    interrupter.close()

    kinds = [schedule[n % len(schedule)][0] for n in range(args.renders)]
    refused = kinds.count(broken)
    interrupted = kinds.count(slow)
    print("soak: %d calls in %.1f s, seed %d: %d pictures of %d scenes, %d "
          "refused calls, %d renders stopped by SIGINT" % (
              args.renders, seconds, args.seed,
              args.renders - refused - interrupted, len(first_png), refused,
              interrupted))
    if stop_times:
        print("soak: SIGINT stopped a render within %.3f s at most (%.3f s "
              "on average)" % (max(stop_times),
                               sum(stop_times) / len(stop_times)))
    if baseline is None:
        failures.append("too few renders for a baseline after %d warm-up "
                        "renders" % warmup)
    else:
        peak = max(rss)
        print("soak: resident memory %d kB after warm-up, %d kB at the end, "
              "%d kB at most; threads %d -> %d; open files %d -> %d" % (
                  baseline[0], end[0], peak, baseline[1], end[1],
                  baseline[2], end[2]))
        if peak - baseline[0] > args.rss_slack_kb:
            failures.append("resident memory grew by %d kB (slack %d kB)" % (
                peak - baseline[0], args.rss_slack_kb))
        if end[1] != baseline[1]:
            failures.append("threads went from %d to %d" % (baseline[1],
                                                             end[1]))
        if end[2] != baseline[2]:
            failures.append("open files went from %d to %d" % (baseline[2],
                                                               end[2]))
    for failure in failures:
        print("soak: FAILED: " + failure)
    if not failures:
        print("soak: every picture equals its first render; memory, threads "
              "and open files stayed flat")
    for name in os.listdir(folder):
        os.unlink(os.path.join(folder, name))
    os.rmdir(folder)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
