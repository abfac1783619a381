import ctypes
import os

import pytest

_libc = ctypes.CDLL(None)


def flush_c_stdio():
    """Status lines go through the C++ stream and are mostly not flushed."""
    _libc.fflush(None)


@pytest.fixture
def output(capfd):
    """Returns a function giving (stdout, stderr) printed so far."""

    def read():
        flush_c_stdio()
        return capfd.readouterr()

    return read


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """A fresh current directory: relative output names land here."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


def write_scene(folder, text, name="scene.textproto"):
    path = os.path.join(str(folder), name)
    with open(path, "w") as f:
        f.write(text)
    return path
