"""glimra and glimrakit in one process, imported in either order: each
module's errors keep their own types."""
import subprocess
import sys

import pytest

CHECK = """
import sys
for name in sys.argv[1:]:
    __import__(name)
import glimrakit
try:
    glimrakit.parse(b"width: 1\\nheight: x\\n")
except ValueError:
    pass
with open("bad.textproto", "w") as f:
    f.write("width: 1\\nheight: x\\n")
try:
    glimrakit.render("bad.textproto")
except ValueError as error:
    print("ValueError", error)
try:
    import glimra
    glimra.RenderScene(None)
except RuntimeError as error:
    print("RuntimeError", error)
"""


@pytest.mark.parametrize("order", [["glimra", "glimrakit"], ["glimrakit", "glimra"]])
def test_each_module_keeps_its_own_error_types(tmp_path, order):
    done = subprocess.run([sys.executable, "-c", CHECK] + order, cwd=str(tmp_path),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
    lines = done.stdout.decode().splitlines()
    assert lines[0].startswith("ValueError bad.textproto:2:9: ")
    assert lines[1].startswith("RuntimeError ")
