"""Reading a scene from a pipe and writing onto a FIFO: the silent writer or
the absent reader never holds glimrakit or the command line past Ctrl-C or
a cancel."""
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import glimrakit


def cancel_soon(seconds=0.3):
    event = threading.Event()
    timer = threading.Timer(seconds, event.set)
    timer.start()
    return event, timer


@pytest.mark.parametrize("call", ["render", "save_png"])
def test_cancel_stops_a_wait_on_a_fifo(call, tmp_path):
    # A PNG's name, as save_png wants one.
    fifo = tmp_path / "fifo.png"
    os.mkfifo(fifo)
    held = None
    if call == "render":
        # A writer that never writes.
        held = os.open(fifo, os.O_RDWR)
    event, timer = cancel_soon()
    begin = time.monotonic()
    try:
        with pytest.raises(glimrakit.Cancelled):
            if call == "render":
                glimrakit.render(str(fifo), cancel=event)
            else:
                glimrakit.save_png(np.zeros((4, 4, 3), np.uint8), str(fifo),
                                   cancel=event)
        stopped = time.monotonic()
    finally:
        timer.cancel()
        if held is not None:
            os.close(held)
    assert event.is_set()
    assert sorted(os.listdir(tmp_path)) == ["fifo.png"]
    # Stopped soon after the event was set, not when something else came.
    assert stopped - begin < 5


def started(child, fifo, writer):
    """Waits until the child has the FIFO open (as reader or writer)."""
    deadline = time.monotonic() + 60
    while True:
        try:
            return os.open(fifo, (os.O_WRONLY if writer else os.O_RDONLY)
                           | os.O_NONBLOCK)
        except OSError:
            assert child.poll() is None, child.communicate()
            assert time.monotonic() < deadline
            time.sleep(0.01)


@pytest.mark.parametrize("args,reads", [
    (["render", "{fifo}", "-q"], True),        # a silent scene pipe
    (["example", "{fifo}"], False),            # a FIFO nobody reads
    (["template", "{fifo}"], False),
])
def test_ctrl_c_stops_the_command_line_on_a_fifo(args, reads, tmp_path):
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)
    child = subprocess.Popen(
        [sys.executable, "-m", "glimrakit"] + [a.format(fifo=fifo) for a in args],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    held = None
    try:
        if reads:
            held = started(child, fifo, writer=True)
        else:
            time.sleep(3)  # the child waits for a reader that never comes
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
    finally:
        if held is not None:
            os.close(held)
        child.kill()
    assert child.returncode == 130, err
    assert err == "glimra: interrupted\n"
    assert "Done" not in out
