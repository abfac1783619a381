"""The module as Python sees it: attributes, docstrings, arguments."""
import os
import subprocess
import sys
import textwrap

import pytest

import glimra
from conftest import write_scene

DOC = (
    "\n"
    "        Pybind11 glimra plugin\n"
    "        " + "-" * 23 + "\n"
    "        .. currentmodule:: glimra\n"
    "        .. autosummary::\n"
    "           :toctree: _generate\n"
    "           RenderScene\n"
    "           GenerateExample\n"
    "           GenerateTemplate\n"
    "           GenerateTemplateNoComment\n"
    "    "
)

FUNCTIONS = [
    ("RenderScene", "Render scene described in text_proto file."),
    ("GenerateExample",
     "Generates a textproto file of a Example scene and saves it to the "
     "specified file."),
    ("GenerateTemplate", "Generates an empty Template with comments for a scene."),
    ("GenerateTemplateNoComment",
     "Generates an empty Template WITHOUT comments for a scene."),
]


def test_module_surface():
    assert glimra.__doc__ == DOC
    assert glimra.__version__ == "dev"
    standard = set(dir(type(sys)("plain")))
    extra = set(dir(glimra)) - standard - {"__file__"}
    assert extra == {name for name, _ in FUNCTIONS} | {"__version__"}


@pytest.mark.parametrize("name,sentence", FUNCTIONS)
def test_function_docstrings(name, sentence):
    doc = getattr(glimra, name).__doc__
    # pybind11 puts the signature line first and a line feed last.
    assert doc == name + "(arg0: str) -> None\n\n\n        " + sentence + "\n    \n"


@pytest.mark.parametrize("name", [name for name, _ in FUNCTIONS])
@pytest.mark.parametrize("args", [(), (42,), (1.5,), (["a"],), ("a", "b"),
                                  (bytearray(b"a"),), (memoryview(b"a"),)])
def test_refused_arguments(name, args, output):
    with pytest.raises(TypeError):
        getattr(glimra, name)(*args)
    assert output() == ("", "")


@pytest.mark.parametrize("name", ["RenderScene", "GenerateExample",
                                  "GenerateTemplate", "GenerateTemplateNoComment"])
def test_none_path_is_a_clear_error(name, output, workdir):
    with pytest.raises(RuntimeError, match="path is None"):
        getattr(glimra, name)(None)
    assert output() == ("", "")
    assert os.listdir(workdir) == []


@pytest.mark.parametrize("path", ["scene.textproto\0.png", b"a\0b"])
def test_path_with_nul_is_refused(path, output, workdir):
    write_scene(workdir, "width: 1 height: 1 saveFile: true")
    with pytest.raises(ValueError, match="NUL"):
        glimra.RenderScene(path)
    assert output() == ("", "")
    assert os.listdir(workdir) == ["scene.textproto"]


def test_bytes_and_non_ascii_paths(output, workdir):
    scene = "width: 2 height: 1 saveFile: true fname: \"out.png\"\n"
    folder = workdir / "scènes"
    folder.mkdir()
    path = write_scene(folder, scene, name="é.textproto")
    assert glimra.RenderScene(path) is None
    first = (workdir / "out.png").read_bytes()
    (workdir / "out.png").unlink()
    assert glimra.RenderScene(os.fsencode(path)) is None
    assert (workdir / "out.png").read_bytes() == first
    assert output()[0].count("Done\n") == 2


SHIM = r"""
const char *Py_GetVersion(void) { return VERSION; }
"""


def runs_from_shared_libpython():
    """Whether this process has libpython loaded as a shared library. The
    build setting is not enough: Debian's python3 reports a shared build but
    its executable carries the interpreter, so nothing can be preloaded over
    Py_GetVersion."""
    with open("/proc/self/maps") as maps:
        return "libpython" in maps.read()


@pytest.mark.skipif(not runs_from_shared_libpython(),
                    reason="the interpreter's version can only be faked "
                           "when it runs from a shared libpython")
@pytest.mark.parametrize("version,accepted", [
    ("{major}.{minor}.99 (faked)", True),
    ("{major}.{minor}", True),
    ("{major}.{minor}0.1 (faked)", False),
    ("3.6.1 (faked)", False),
    ("2.7.18", False),
])
def test_interpreter_version_check(tmp_path, version, accepted):
    version = version.format(major=sys.version_info[0], minor=sys.version_info[1])
    source = tmp_path / "shim.c"
    source.write_text(SHIM)
    shim = tmp_path / "shim.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(shim), str(source),
                    '-DVERSION="%s"' % version], check=True)
    script = textwrap.dedent("""
        try:
            import glimra
            print("imported", glimra.__version__)
        except ImportError as e:
            print("refused:", e)
    """)
    env = dict(os.environ, LD_PRELOAD=str(shim))
    out = subprocess.run([sys.executable, "-c", script], env=env,
                         capture_output=True, text=True, cwd=str(tmp_path)).stdout
    compiled = "%d.%d" % sys.version_info[:2]
    if accepted:
        assert out == "imported dev\n"
    else:
        assert out == ("refused: Python version mismatch: module was compiled "
                       "for Python %s, but the interpreter version is "
                       "incompatible: %s.\n" % (compiled, version))
