"""Output files are complete or untouched: a failed write neither leaves a
truncated file nor destroys the old one, and leaves no temporary file."""

import os
import resource
import stat
import subprocess
import sys
import textwrap

import pytest
from PIL import Image

import glimra

SCENE = ('width: 64 height: 64 saveFile: true fname: "out.png" '
         'show_checkerboard: true '
         'sphere { position { x: 0 y: 0 z: -4 } radius: 1 }\n')


def run_child(folder, script, preexec_fn=None):
    """Runs script with glimra in a fresh interpreter in folder."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(script)], cwd=folder,
        capture_output=True, text=True, timeout=120, preexec_fn=preexec_fn)


CALL = """
import glimra, sys
try:
    glimra.{command}({arg!r})
except Exception as e:
    sys.stderr.write(f"{{type(e).__name__}}: {{e}}\\n")
    sys.exit(3)
"""


# A file size limit makes the write fail after its first bytes have
# reached the disk, as a full disk would.
@pytest.mark.parametrize("command, target, limit", [
    ("RenderScene", "out.png", 1024),
    ("GenerateExample", "example.textproto", 512),
    ("GenerateTemplate", "template.textproto", 512),
    ("GenerateTemplateNoComment", "template.textproto", 256),
])
def test_a_write_that_fails_half_way_keeps_the_old_file(command, target,
                                                        limit, tmp_path):
    (tmp_path / "scene.tp").write_text(SCENE)
    (tmp_path / target).write_bytes(b"the old file")
    arg = "scene.tp" if command == "RenderScene" else target

    def small_files():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    child = run_child(tmp_path, CALL.format(command=command, arg=arg),
                      small_files)
    assert child.returncode == 3, child.stderr
    assert child.stderr == (f"RuntimeError: Failed to write {target}: "
                            "File too large\n")
    assert "Done" not in child.stdout
    assert (tmp_path / target).read_bytes() == b"the old file"
    assert sorted(os.listdir(tmp_path)) == sorted(["scene.tp", target])


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


@pytest.fixture
def umask_027():
    old = os.umask(0o027)
    yield
    os.umask(old)


def test_new_files_get_the_umask_and_replaced_files_keep_their_mode(
        tmp_path, monkeypatch, umask_027, capfd):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "scene.tp").write_text(SCENE)
    glimra.RenderScene("scene.tp")
    glimra.GenerateExample("example.textproto")
    assert mode("out.png") == 0o640
    assert mode("example.textproto") == 0o640

    os.chmod("out.png", 0o604)
    os.chmod("example.textproto", 0o600)
    glimra.RenderScene("scene.tp")
    glimra.GenerateExample("example.textproto")
    assert mode("out.png") == 0o604
    assert mode("example.textproto") == 0o600
    assert Image.open("out.png").size == (64, 64)
    assert sorted(os.listdir()) == ["example.textproto", "out.png",
                                    "scene.tp"]


# Root writes through permission bits; the child gives up the capabilities
# that allow it, so that a read-only folder is read-only for it too.
DROP_DAC_OVERRIDE = """
import ctypes, os, sys
if os.geteuid() == 0:
    class Header(ctypes.Structure):
        _fields_ = [("version", ctypes.c_uint32), ("pid", ctypes.c_int)]
    class Data(ctypes.Structure):
        _fields_ = [("effective", ctypes.c_uint32),
                    ("permitted", ctypes.c_uint32),
                    ("inheritable", ctypes.c_uint32)]
    header, data = Header(0x20080522, 0), (Data * 2)()
    libc = ctypes.CDLL(None, use_errno=True)
    libc.capget(ctypes.byref(header), data)
    # CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH
    data[0].effective &= ~0b110
    data[0].permitted &= ~0b110
    libc.capset(ctypes.byref(header), data)
try:
    open("ro/probe", "w").close()
    sys.stderr.write("SKIP: this process can still write to a read-only folder\\n")
    sys.exit(4)
except PermissionError:
    pass
"""


@pytest.mark.parametrize("command, arg, target", [
    ("RenderScene", "scene.tp", "ro/out.png"),
    ("GenerateExample", "ro/example.textproto", "ro/example.textproto"),
])
def test_a_read_only_folder_is_refused(command, arg, target, tmp_path):
    (tmp_path / "scene.tp").write_text(SCENE.replace("out.png", "ro/out.png"))
    (tmp_path / "ro").mkdir()
    (tmp_path / "ro" / "keep").write_bytes(b"keep")
    os.chmod(tmp_path / "ro", 0o555)
    try:
        child = run_child(tmp_path, DROP_DAC_OVERRIDE +
                          CALL.format(command=command, arg=arg))
    finally:
        os.chmod(tmp_path / "ro", 0o755)
    if child.returncode == 4:
        pytest.skip(child.stderr.strip())
    assert child.returncode == 3, child.stderr
    assert child.stderr == (f"RuntimeError: Failed to open {target}: "
                            "Permission denied\n")
    assert "Done" not in child.stdout
    assert os.listdir(tmp_path / "ro") == ["keep"]


def test_a_writable_file_in_a_read_only_folder_is_overwritten(tmp_path):
    (tmp_path / "scene.tp").write_text(SCENE.replace("out.png", "ro/out.png"))
    (tmp_path / "ro").mkdir()
    (tmp_path / "ro" / "out.png").write_bytes(b"the old picture")
    os.chmod(tmp_path / "ro" / "out.png", 0o666)
    os.chmod(tmp_path / "ro", 0o555)
    try:
        child = run_child(tmp_path, DROP_DAC_OVERRIDE +
                          CALL.format(command="RenderScene", arg="scene.tp"))
    finally:
        os.chmod(tmp_path / "ro", 0o755)
    if child.returncode == 4:
        pytest.skip(child.stderr.strip())
    assert child.returncode == 0, child.stderr
    assert os.listdir(tmp_path / "ro") == ["out.png"]
    assert Image.open(tmp_path / "ro" / "out.png").size == (64, 64)


# An address-space limit makes allocations fail as on a machine without
# the memory: the picture itself, or the encoder's copy of it.
MEMORY_CHILD = """
import re, resource, sys
import glimra
status = open("/proc/self/status").read()
used = int(re.search(r"VmSize:\\s+(\\d+) kB", status).group(1)) * 1024
room = used + {room}
resource.setrlimit(resource.RLIMIT_AS, (room, room))
try:
    glimra.RenderScene("big.tp")
except MemoryError as e:
    sys.stderr.write(f"MemoryError: {{e}}\\n")
    sys.exit(3)
"""


@pytest.mark.parametrize("width, save, message", [
    (30000, False,
     "Not enough memory for a 30000x30000 picture (2700000000 bytes)"),
    (4000, True,
     "Not enough memory to encode the 4000x4000 picture as PNG for out.png"),
])
def test_a_picture_without_memory_is_a_memory_error(width, save, message,
                                                      tmp_path):
    (tmp_path / "big.tp").write_text(
        f"width: {width} height: {width} saveFile: {str(save).lower()} "
        'fname: "out.png"\n')
    (tmp_path / "out.png").write_bytes(b"the old picture")
    # Room for a 4000 x 4000 picture and a thread stack per worker, not for
    # the encoder's copy of it nor for a 30000 x 30000 picture.
    room = 4000 * 4000 * 3 + (os.cpu_count() or 1) * (9 << 20) + (8 << 20)
    child = run_child(tmp_path, MEMORY_CHILD.format(room=room))
    assert child.returncode == 3, child.stderr
    assert child.stderr == f"MemoryError: {message}\n"
    assert "Done" not in child.stdout
    assert (tmp_path / "out.png").read_bytes() == b"the old picture"
    assert sorted(os.listdir(tmp_path)) == ["big.tp", "out.png"]
