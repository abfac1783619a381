"""Ctrl-C during a long render: the call stops within half a second with
the exception that the signal handler raised, and nothing is written."""

import os
import select
import signal
import subprocess
import sys
import time

import pytest

# Glass spheres over the whole view of a large picture: each pixel spawns
# dozens of rays, so the render takes many seconds even through the
# acceleration structure, while the first rows (above the spheres) finish at
# once and show that rendering has begun.
SLOW_SCENE = "\n".join(
    ['width: 4000 height: 3000 saveFile: true fname: "out.png"'] +
    [f"sphere {{ position {{ x: {x * 0.5 - 10} y: {y * 0.5 - 6} z: -20 }} "
     f"radius: 0.3 material: glass }}" for x in range(41) for y in range(25)])

CHILD = r"""
import signal, sys, time
HANDLER
import glimra
try:
    glimra.RenderScene("slow.tp")
except BaseException as e:
    sys.stderr.write(f"\ncaught {type(e).__name__} at {time.monotonic()!r}\n")
    sys.exit(3)
"""

HANDLERS = {
    # A shell may start a background job with SIGINT ignored; the child
    # puts Python's own handler back.
    "KeyboardInterrupt":
        "signal.signal(signal.SIGINT, signal.default_int_handler)",
    "TimeoutError":
        "def stop(*_):\n    raise TimeoutError('stop')\n"
        "signal.signal(signal.SIGINT, stop)",
}


def read_until(stream, marker, timeout):
    """What the stream gives until marker appears (a progress bar)."""
    seen = b""
    deadline = time.monotonic() + timeout
    while marker not in seen:
        left = deadline - time.monotonic()
        assert left > 0, f"no {marker!r} in time; got {seen!r}"
        ready, _, _ = select.select([stream], [], [], left)
        if ready:
            chunk = os.read(stream.fileno(), 4096)
            assert chunk, f"the render ended early: {seen!r}"
            seen += chunk
    return seen


@pytest.mark.parametrize("raised", sorted(HANDLERS))
def test_sigint_stops_the_render_and_writes_nothing(raised, tmp_path):
    (tmp_path / "slow.tp").write_text(SLOW_SCENE)
    (tmp_path / "out.png").write_bytes(b"old picture")
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD.replace("HANDLER", HANDLERS[raised])],
        cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out = read_until(child.stdout, b"] 0 %\r", timeout=60)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        rest, err = child.communicate(timeout=60)
    finally:
        child.kill()
        child.wait()
    out += rest

    assert child.returncode == 3, err
    last = err.decode().splitlines()[-1].split()
    assert last[:2] == ["caught", raised]
    assert float(last[3]) - sent < 0.5
    assert b"Rendering\n" in out
    assert b"Saving file as" not in out and b"Done" not in out
    assert sorted(os.listdir(tmp_path)) == ["out.png", "slow.tp"]
    assert (tmp_path / "out.png").read_bytes() == b"old picture"


LOADING_CHILD = r"""
import signal, sys
signal.signal(signal.SIGINT, signal.default_int_handler)
import glimra
try:
    glimra.RenderScene("scene.tp")
except BaseException as e:
    sys.stderr.write(f"\ncaught {type(e).__name__}\n")
    sys.exit(3)
"""


def open_when_child_has_other_end(path, flags, child, timeout=60):
    """Opens the FIFO at path without blocking once the child has opened
    it too, so that the child is known to be waiting on it."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return os.open(path, flags | os.O_NONBLOCK)
        except OSError:
            assert child.poll() is None, child.communicate()
            assert time.monotonic() < deadline, "the child never opened it"
            time.sleep(0.01)


def wait_until_full(fd, size, child, timeout=60):
    """Waits until the pipe holds size bytes: its writer has more to give."""
    import fcntl
    import termios
    deadline = time.monotonic() + timeout
    while True:
        held = bytearray(4)
        fcntl.ioctl(fd, termios.FIONREAD, held)
        if int.from_bytes(held, sys.byteorder) >= size:
            return
        assert child.poll() is None, child.communicate()
        assert time.monotonic() < deadline, "the pipe never filled"
        time.sleep(0.01)


# Files that never end or never get read: a scene FIFO whose writer stays
# silent, a mesh FIFO likewise, a picture FIFO whose reader takes nothing.
# Ctrl-C must stop each, not only the render.
@pytest.mark.parametrize("stuck", ["scene", "mesh", "picture"])
def test_sigint_stops_loading_and_saving(stuck, tmp_path):
    # Wide enough that its PNG cannot fit in the smallest pipe buffer.
    scene = ('width: 1200 height: 100 saveFile: true fname: "out.png" '
             'show_checkerboard: true obj { fname: "mesh.obj" }')
    if stuck == "scene":
        os.mkfifo(tmp_path / "scene.tp")
    else:
        (tmp_path / "scene.tp").write_text(scene)
    if stuck == "mesh":
        os.mkfifo(tmp_path / "mesh.obj")
    else:
        (tmp_path / "mesh.obj").write_text(
            "v -1 -1 -5\nv 1 -1 -5\nv 0 1 -5\nf 1 2 3\n")
    if stuck == "picture":
        os.mkfifo(tmp_path / "out.png")
    child = subprocess.Popen([sys.executable, "-c", LOADING_CHILD],
                             cwd=tmp_path, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    held = None
    try:
        if stuck == "picture":
            # A reader that takes nothing, with the smallest pipe buffer:
            # the PNG does not fit, so the writer waits.
            import fcntl
            held = os.open(tmp_path / "out.png", os.O_RDONLY | os.O_NONBLOCK)
            size = fcntl.fcntl(held, fcntl.F_SETPIPE_SZ, 4096)
            wait_until_full(held, size, child)
        else:
            # A writer that stays silent, once the child reads.
            held = open_when_child_has_other_end(
                tmp_path / ("scene.tp" if stuck == "scene" else "mesh.obj"),
                os.O_WRONLY, child)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        if held is not None:
            os.close(held)
        child.kill()
        child.wait()
    assert child.returncode == 3, err
    assert err.decode().splitlines()[-1] == "caught KeyboardInterrupt"
    assert b"Done" not in out
    assert b"Rendering\n" in out if stuck == "picture" else b"Rendering" not in out
