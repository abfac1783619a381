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
