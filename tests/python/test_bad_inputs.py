"""Bad inputs, one row each: what is raised (type and exact message), what
is printed, and which files exist afterwards.

Every case runs in a folder that already holds an `out.png` and a
`RenderTest.png` (the default name) with old contents. A case that fails
must leave the folder exactly as it was; a case that renders must replace
only the picture it names, with a complete PNG, and leave no other file.
"""

import ctypes
import io
import os
import random
import re
from dataclasses import dataclass, field
from typing import Callable, Optional, Union

import pytest
from PIL import Image

import glimra

LOADING = [
    "Loading proto file",
    "Loading scene config",
    "Loading lights",
    "Loading spheres",
    "Loading triangles",
    "Loading rectangles",
    "Loading .obj files",
]
OLD_OUT = b"old contents of out.png"
OLD_DEFAULT = b"old contents of RenderTest.png"
BACKGROUND = (50, 180, 205)
PROGRESS_BAR = re.compile(r"\[[=> ]{30}\] \d+ %\r")


def rendered(width=8, height=8, name="out.png", saved=True):
    """Status lines of a call that rendered and, when saved, wrote `name`."""
    lines = LOADING + ["Rendering"]
    if saved:
        lines += ["", "Saving file as " + name]
    return lines + ["Done", f"Completed {width}x{height} image in N ms"]


def not_saved(name="out.png"):
    """Status lines of a call that rendered and then failed to save."""
    return LOADING + ["Rendering", "", "Saving file as " + name]


def scene(body="", width=8, height=8, save=True, fname="out.png"):
    head = f"width: {width} height: {height} saveFile: {str(save).lower()}"
    if fname is not None:
        head += f' fname: "{fname}"'
    return head + "\n" + body + "\n"


SPHERE = "sphere { position { x: 0 y: 0 z: -3 } radius: 1 }"
MESH = 'obj { fname: "mesh.obj" translation { x: 0 y: 0 z: -3 } }'
TRIANGLE_OBJ = b"v -1 -1 0\nv 1 -1 0\nv 0 1 0\nf 1 2 3\n"


def colours(image):
    return {colour for _, colour in image.getcolors()}


def all_background(image):
    assert colours(image) == {BACKGROUND}


def centre_hit(image):
    assert image.getpixel((image.width // 2, image.height // 2)) != BACKGROUND


@dataclass
class Case:
    id: str
    scene: Union[str, bytes, None] = None
    files: dict = field(default_factory=dict)
    arg: object = "scene.tp"
    error: Optional[type] = None
    message: Union[str, re.Pattern, None] = None
    stdout: list = field(default_factory=list)
    # Text that protobuf's own report must hold; "Failed to parse scene"
    # must follow it. None: nothing at all on standard error.
    parse: Optional[str] = None
    # (width, height) of the PNG written to `picture`; None: nothing written.
    size: Optional[tuple] = None
    picture: bytes = b"out.png"
    check: Optional[Callable] = None


def scene_error(message, stdout=LOADING, parse=None):
    return dict(error=RuntimeError, message=message, stdout=stdout,
                parse=parse)


EMPTY_0x0 = ("Cannot save an empty picture: the scene is 0x0 pixels, and a "
             "PNG needs a width and a height of at least 1")


def garbage(seed, size, alphabet=range(256)):
    rng = random.Random(seed)
    alphabet = list(alphabet)
    return bytes(rng.choice(alphabet) for _ in range(size))


def many(entry, count):
    return "\n".join(entry.format(i=i) for i in range(count))


# --- Scene text ------------------------------------------------------------

SCENE_TEXT = [
    Case("syntax error in the first field",
         scene="width 8 height: 8 saveFile: true\n",
         **scene_error(EMPTY_0x0, parse='1:7: Expected ":", found "8".')),
    Case("syntax error after the settings: carry on with them",
         scene=scene("sphere { position { x: 0"),
         stdout=rendered(), parse="Expected identifier", size=(8, 8)),
    Case("syntax error inside a shape",
         scene=scene(SPHERE.replace("radius: 1", "radius: }")),
         stdout=rendered(), parse='Expected double, got: }', size=(8, 8)),
    Case("syntax error inside a position",
         scene=scene("sphere { position { x: 0 y: 0 z: } radius: 1 }"),
         stdout=rendered(), parse="Expected double, got: }", size=(8, 8)),
    Case("syntax error three levels deep",
         scene=scene("sphere { position { x: 0 y: 0 z: -3 } radius: 1 "
                     "custom_material_enabled: true custom_material { "
                     "color { r: 1 g: 2 b } } }"),
         stdout=rendered(), parse='Expected ":", found "}".', size=(8, 8)),
    Case("unterminated string: read to the line end",
         scene='width: 8 height: 8 saveFile: true fname: "out.png\n',
         stdout=rendered(), parse="String literals cannot cross line boundaries.", size=(8, 8)),
    Case("unknown field", scene=scene("colour: 3"), stdout=rendered(),
         parse='Message type "glimra.Scene" has no field named "colour".',
         size=(8, 8)),
    Case("unknown nested field",
         scene=scene("sphere { position { x: 0 y: 0 z: -3 w: 1 } "
                     "radius: 1 }"),
         stdout=rendered(),
         parse='Message type "glimra.Scene.Pos" has no field named "w".',
         size=(8, 8)),
    Case("unknown enumerator", scene=scene(SPHERE[:-1] + "material: plastic }"),
         stdout=rendered(),
         parse='Unknown enumeration value of "plastic" for field "material".',
         size=(8, 8)),
    Case("enumerator number out of range",
         scene=scene(SPHERE[:-1] + "material: 42 }"), stdout=rendered(),
         parse='Unknown enumeration value of "42" for field "material".',
         size=(8, 8)),
    Case("missing saveFile: parse fails, saving stays on",
         scene='width: 8 height: 8 fname: "out.png"\n', stdout=rendered(),
         parse="Message missing required fields: saveFile", size=(8, 8)),
    Case("missing required nested field",
         scene=scene("sphere { position { x: 0 y: 0 } radius: 1 }"),
         stdout=rendered(),
         parse="Message missing required fields: sphere[0].position.z",
         size=(8, 8)),
    Case("missing width",
         scene='height: 8 saveFile: true fname: "out.png"\n',
         **scene_error("Cannot save an empty picture: the scene is 0x8 "
                       "pixels, and a PNG needs a width and a height of at "
                       "least 1", parse="missing required fields: width")),
    Case("string for a number", scene='width: "eight"\n',
         **scene_error(EMPTY_0x0, parse='Expected integer, got: "eight"')),
    Case("fraction for an integer", scene="width: 4.5\n",
         **scene_error(EMPTY_0x0, parse="Expected integer, got: 4.5")),
    Case("integer out of range", scene="width: 99999999999\n",
         **scene_error(EMPTY_0x0, parse="Integer out of range (99999999999)")),
    Case("field given twice", scene=scene("width: 4"), stdout=rendered(),
         parse='Non-repeated field "width" is specified multiple times.',
         size=(8, 8)),
    Case("binary garbage", scene=garbage(1, 4096),
         **scene_error(EMPTY_0x0, parse="Error parsing text-format")),
    Case("empty file", scene=b"",
         **scene_error(EMPTY_0x0, parse="Message missing required fields: "
                       "width, height, saveFile")),
    Case("comments only", scene=b"# width: 8\n# height: 8\n",
         **scene_error(EMPTY_0x0, parse="Message missing required fields")),
    Case("byte order mark", scene=b"\xef\xbb\xbf" + scene().encode(),
         **scene_error(EMPTY_0x0,
                       parse="Interpreting non ascii codepoint 239.")),
    Case("NUL byte in the text",
         scene=b"width: 8 height: 8\0 saveFile: true\n", stdout=rendered(
             name="RenderTest.png"),
         parse="Invalid control characters encountered in text.",
         size=(8, 8), picture=b"RenderTest.png"),
]

# --- Numbers ----------------------------------------------------------------


def number_case(name, body, check=None, files=None):
    return Case(name, scene=scene(body), files=files or {}, stdout=rendered(),
                size=(8, 8), check=check)


def only_green(image):
    assert colours(image) == {(0, 255, 0)}


CUSTOM = ("sphere {{ position {{ x: 0 y: 0 z: -3 }} radius: 1 "
          "custom_material_enabled: true custom_material {{ color {{ "
          "r: {r} g: 100 b: 100 }} albedo {{ a0: {a0} a1: 0.3 a2: 0.5 "
          "a3: 0.5 }} specular_comp: {exponent} refractive_index: {index} }} }}")

NUMBERS = [
    number_case("NaN sphere centre",
                "sphere { position { x: nan y: 0 z: -3 } radius: 1 }",
                all_background),
    number_case("infinite sphere centre",
                "sphere { position { x: 0 y: -inf z: -3 } radius: 1 }",
                all_background),
    number_case("NaN radius", SPHERE.replace("radius: 1", "radius: nan"),
                all_background),
    number_case("infinite radius", SPHERE.replace("radius: 1", "radius: inf"),
                all_background),
    number_case("zero radius", SPHERE.replace("radius: 1", "radius: 0"),
                all_background),
    number_case("negative radius reads as its size",
                SPHERE.replace("radius: 1", "radius: -1"), centre_hit),
    number_case("NaN triangle corner",
                "triangle { p0 { x: -1 y: -1 z: -3 } p1 { x: 1 y: -1 z: -3 } "
                "p2 { x: 0 y: nan z: -3 } }", all_background),
    number_case("infinite rectangle corner",
                "rectangle { p0 { x: -1 y: -1 z: -3 } p1 { x: 1 y: -1 z: -3 } "
                "p2 { x: inf y: 1 z: -3 } p3 { x: -1 y: 1 z: -3 } }",
                all_background),
    number_case("NaN light position",
                SPHERE + " light { position { x: nan y: 0 z: 0 } "
                "intensity: 1 }", centre_hit),
    number_case("infinite light position",
                SPHERE + " light { position { x: 0 y: inf z: 0 } "
                "intensity: 1 }", centre_hit),
    number_case("NaN intensity",
                SPHERE + " light { position { x: 0 y: 5 z: 0 } "
                "intensity: nan }", centre_hit),
    number_case("infinite intensity",
                SPHERE + " light { position { x: 0 y: 5 z: 0 } "
                "intensity: inf }", centre_hit),
    number_case("negative infinite intensity",
                SPHERE + " light { position { x: 0 y: 5 z: 0 } "
                "intensity: -inf }"),
    number_case("largest float intensity",
                SPHERE + " light { position { x: 0 y: 5 z: 0 } "
                "intensity: 3.4e38 }", centre_hit),
    number_case("NaN ambient light", SPHERE + " ambient_light: nan",
                centre_hit),
    number_case("infinite ambient light", SPHERE + " ambient_light: inf",
                centre_hit),
    number_case("NaN albedo",
                CUSTOM.format(r=100, a0="nan", exponent=50, index=1.5),
                centre_hit),
    number_case("infinite specular exponent",
                CUSTOM.format(r=100, a0=0.6, exponent="inf", index=1.5),
                centre_hit),
    number_case("zero refractive index",
                CUSTOM.format(r=100, a0=0.6, exponent=50, index=0), centre_hit),
    number_case("colour channels far outside 0 to 255",
                CUSTOM.format(r=-2147483648, a0=0.6, exponent=50, index=1),
                centre_hit),
    number_case("background colour far outside 0 to 255",
                "background_color { r: -1000 g: 2147483647 b: 0 }",
                only_green),
    number_case("NaN mesh translation", MESH.replace("z: -3", "z: nan"),
                all_background, files={b"mesh.obj": TRIANGLE_OBJ}),
]

# --- Picture sizes ------------------------------------------------------------

MEMORY = re.compile(
    r"Not enough memory to render a (\d+)x(\d+) picture: it needs about "
    r"\d+ bytes and the machine has \d+")

SIZES = [
    Case("negative width", scene=scene(width=-1),
         **scene_error("Invalid values for Resize(x,y)")),
    Case("negative height, not saved", scene=scene(height=-5, save=False),
         **scene_error("Invalid values for Resize(x,y)")),
    Case("zero width, saved", scene=scene(width=0),
         **scene_error("Cannot save an empty picture: the scene is 0x8 "
                       "pixels, and a PNG needs a width and a height of at "
                       "least 1")),
    Case("zero height, not saved", scene=scene(height=0, save=False),
         stdout=rendered(8, 0, saved=False)),
    Case("row bytes overflow 32 bits",
         scene=scene(width=715827883, height=1, save=False),
         **scene_error("A picture 715827883 pixels wide is too wide: a row of "
                       "2147483649 bytes does not fit in a 32-bit integer")),
    Case("row bytes overflow 32 bits, saved",
         scene=scene(width=715827883, height=1),
         **scene_error("Cannot save a 715827883x1 picture as PNG: its "
                       "2147483650 bytes of image data are more than the "
                       "encoder's limit of 805306368")),
    Case("too large for the PNG encoder", scene=scene(width=20000,
                                                        height=20000),
         **scene_error("Cannot save a 20000x20000 picture as PNG: its "
                       "1200020000 bytes of image data are more than the "
                       "encoder's limit of 805306368")),
    Case("too large to allocate",
         scene=scene(width=700000000, height=1000000, save=False),
         error=MemoryError, message=MEMORY, stdout=LOADING),
    Case("too many rows to queue",
         scene=scene(width=1, height=2147483647, save=False),
         error=MemoryError, message=MEMORY, stdout=LOADING),
]

# --- Many entries in a small picture --------------------------------------

MANY = [
    Case("100000 lights",
         scene=scene(SPHERE + "\n" + many(
             "light {{ position {{ x: {i} y: 5 z: 0 }} intensity: 0.00001 }}",
             100000), width=4, height=4),
         stdout=rendered(4, 4), size=(4, 4), check=centre_hit),
    Case("100000 spheres",
         scene=scene(many("sphere {{ position {{ x: {i} y: 0 z: -3 }} "
                          "radius: 0.9 material: red_rubber }}", 100000),
                     width=4, height=4),
         stdout=rendered(4, 4), size=(4, 4), check=centre_hit),
    Case("100000 mesh triangles",
         scene=scene(MESH, width=4, height=4),
         files={b"mesh.obj": TRIANGLE_OBJ + b"f 1 2 3\n" * 99999},
         stdout=rendered(4, 4), size=(4, 4), check=centre_hit),
]

# --- Mesh files ---------------------------------------------------------------


def mesh_case(name, obj, message=None, check=centre_hit, fname=b"mesh.obj"):
    files = {fname: obj} if obj is not None else {}
    if message is not None:
        return Case(name, scene=scene(MESH), files=files,
                    **scene_error(message))
    return Case(name, scene=scene(MESH), files=files, stdout=rendered(),
                size=(8, 8), check=check)


VERTS = b"v -1 -1 0\nv 1 -1 0\nv 0 1 0\n"

MESHES = [
    mesh_case("face index 0", VERTS + b"f 0 1 2\n",
              "mesh.obj:4: face index 0 is not valid"),
    mesh_case("face index past the vertices", VERTS + b"f 1 2 9\n",
              "mesh.obj:4: face index 9 is outside the 3 vertices of the "
              "file"),
    mesh_case("relative index before the first vertex", VERTS + b"f -4 1 2\n",
              "mesh.obj:4: relative face index -4 reaches before the first "
              "vertex"),
    mesh_case("huge face index", VERTS + b"f 1 2 99999999999999999999\n",
              "mesh.obj:4: face index 99999999999999999999 is outside the "
              "vertices of the file"),
    mesh_case("huge negative face index",
              VERTS + b"f 1 2 -99999999999999999999\n",
              "mesh.obj:4: relative face index -99999999999999999999 "
              "reaches before the first vertex"),
    mesh_case("face of words is dropped", VERTS + b"f a b c\n",
              check=all_background),
    mesh_case("short vertex line", b"v -1 -1 0\nv 1 -1\nv 0 1 0\nf 1 2 3\n",
              "mesh.obj:2: a vertex line needs three numbers"),
    mesh_case("word in a vertex line", b"v -1 two 0\n" + VERTS + b"f 2 3 4\n",
              "mesh.obj:1: a vertex line needs three numbers"),
    mesh_case("number beyond float", b"v 1e39 -1 0\n" + VERTS,
              "mesh.obj:1: vertex coordinate \"1e39\" is not a number in the "
              "single-precision range"),
    mesh_case("half-written exponent", b"v 1e -1 0\n" + VERTS,
              "mesh.obj:1: vertex coordinate \"1e\" is not a number in the "
              "single-precision range"),
    mesh_case("largest floats are numbers", VERTS + b"v 3.4e38 -3.4e38 0\n"
              b"f 1 2 3\n"),
    mesh_case("very long lines",
              b"# " + b"x" * 1000000 + b"\n" + VERTS +
              b"v 0 0 0" + b" 0" * 500000 + b"\nf 1 2 3\n"),
    mesh_case("face of 10000 corners", VERTS + b"f" + b" 1 2 3" * 3333 + b"\n"),
    mesh_case("no final line feed", VERTS + b"f 1 2 3"),
    mesh_case("CRLF line ends", VERTS.replace(b"\n", b"\r\n") +
              b"f 1/1/1 2//2 3\r\n"),
    mesh_case("NUL bytes after the fields and at a line start",
              VERTS + b"f 1 2 3\0junk\n\0v 9 9 9\n"),
    mesh_case("NUL byte inside a vertex line",
              b"v -1\0 -1 0\n" + VERTS,
              "mesh.obj:1: a vertex line needs three numbers"),
    mesh_case("binary garbage without a line tag",
              garbage(2, 65536, range(128, 256)), check=all_background),
    mesh_case("empty mesh file", b"", check=all_background),
    Case("empty mesh name", scene=scene(MESH.replace("mesh.obj", "")),
         **scene_error("Failed to open the .obj file: the obj entry's fname "
                       "is empty")),
    mesh_case("missing mesh file", None,
              "Failed to open the .obj file: mesh.obj: No such file or "
              "directory"),
]
MESHES.append(Case(
    "mesh path is a folder", scene=scene(MESH), files={b"mesh.obj/": None},
    **scene_error("Failed to read the .obj file: mesh.obj: Is a directory")))
MESHES.append(Case(
    "NUL byte in the mesh name",
    scene=scene(MESH.replace("mesh.obj", "mesh.obj\\000x")),
    files={b"mesh.obj": TRIANGLE_OBJ},
    **scene_error("Failed to open the .obj file: mesh.obj...: the file name "
                  "contains a NUL byte")))
MESHES.append(Case(
    "mesh name not UTF-8", scene=scene(MESH.replace("mesh.obj", "m\\377.obj")),
    files={b"m\xff.obj": TRIANGLE_OBJ}, stdout=rendered(), size=(8, 8),
    check=centre_hit))

# --- Scene paths ---------------------------------------------------------------

PATHS = [
    Case("scene path is a folder", files={b"scene.tp/": None},
         **scene_error("Cannot read scene file scene.tp: Is a directory",
                       stdout=LOADING[:1])),
    Case("missing scene file", arg="missing.tp",
         **scene_error("Cannot open scene file missing.tp: No such file or "
                       "directory", stdout=LOADING[:1])),
    Case("scene path under a regular file", scene=scene(), arg="scene.tp/x",
         **scene_error("Cannot open scene file scene.tp/x: Not a directory",
                       stdout=LOADING[:1])),
    Case("non-ASCII str path", files={"scène ü.tp".encode(): scene()},
         arg="scène ü.tp", stdout=rendered(), size=(8, 8)),
    Case("non-ASCII bytes path", files={"scène ü.tp".encode(): scene()},
         arg="scène ü.tp".encode(), stdout=rendered(), size=(8, 8)),
    Case("bytes path that is not UTF-8", files={b"sc\xe8ne.tp": scene()},
         arg=b"sc\xe8ne.tp", stdout=rendered(), size=(8, 8)),
    Case("missing path that is not UTF-8", arg=b"missing\xff.tp",
         **scene_error("Cannot open scene file missing\\xff.tp: No such file "
                       "or directory", stdout=LOADING[:1])),
    Case("str path with a lone surrogate", files={b"sc\xe8ne.tp": scene()},
         arg="sc\udce8ne.tp", error=UnicodeEncodeError,
         message="'utf-8' codec can't encode character '\\udce8' in "
                 "position 2: surrogates not allowed"),
    Case("str path with a NUL", scene=scene(), arg="scene.tp\0x",
         error=ValueError,
         message="the path contains a NUL character: scene.tp"),
    Case("bytes path with a NUL, not UTF-8",
         files={b"sc\xe8ne.tp": scene()}, arg=b"sc\xe8ne.tp\0",
         error=ValueError,
         message="the path contains a NUL character: sc\\xe8ne.tp"),
    Case("None path", scene=scene(), arg=None,
         **scene_error("RenderScene: the path is None; pass a file path",
                       stdout=[])),
]

# --- Output paths --------------------------------------------------------------


def output_case(name, fname, message, stdout=None, files=None):
    return Case(name, scene=scene(SPHERE, fname=fname), files=files or {},
                **scene_error(message,
                              stdout=stdout or not_saved(fname)))


OUTPUTS = [
    output_case("output folder missing", "missing/out.png",
                "Failed to open missing/out.png: No such file or directory"),
    output_case("output folder is a regular file", "scene.tp/out.png",
                "Failed to open scene.tp/out.png: Not a directory"),
    output_case("output path is a folder", "folder",
                "Failed to open folder: Is a directory",
                files={b"folder/": None}),
    output_case("output name too long", "x" * 300,
                f"Failed to write {'x' * 300}: File name too long"),
    output_case("output name empty", "",
                "Cannot save the picture: the scene's fname is empty",
                stdout=LOADING),
    output_case("NUL byte in the output name", "out.png\\000.txt",
                "Cannot save the picture as out.png...: the scene's fname "
                "contains a NUL byte", stdout=LOADING),
    output_case("output device that is full", "/dev/full",
                "Failed to write /dev/full: No space left on device"),
    Case("output name not UTF-8", scene=scene(SPHERE, fname="\\377.png"),
         stdout=rendered(name="\ufffd.png"), size=(8, 8), picture=b"\xff.png",
         check=centre_hit),
]

CASES = SCENE_TEXT + NUMBERS + SIZES + MANY + MESHES + PATHS + OUTPUTS


# --- Running a case --------------------------------------------------------------


def snapshot(folder):
    """Every file and folder below `folder`, with the bytes of each file."""
    found = {}
    for root, dirs, files in os.walk(os.fsencode(folder)):
        rel = os.path.relpath(root, os.fsencode(folder))
        for name in dirs:
            found[os.path.normpath(os.path.join(rel, name))] = None
        for name in files:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                found[os.path.normpath(os.path.join(rel, name))] = f.read()
    return found


def status_lines(out):
    lines = PROGRESS_BAR.sub("", out).split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    return [re.sub(r" in \d+ ms$", " in N ms", line) for line in lines]


def prepare(case, folder):
    (folder / "out.png").write_bytes(OLD_OUT)
    (folder / "RenderTest.png").write_bytes(OLD_DEFAULT)
    if case.scene is not None:
        text = case.scene
        (folder / "scene.tp").write_bytes(
            text.encode() if isinstance(text, str) else text)
    for name, content in case.files.items():
        path = os.path.join(os.fsencode(folder), name)
        if content is None:
            os.mkdir(path)
        else:
            with open(path, "wb") as f:
                f.write(content.encode() if isinstance(content, str)
                        else content)


@pytest.mark.parametrize("case", CASES, ids=[c.id for c in CASES])
def test_bad_input(case, tmp_path, monkeypatch, capfd):
    monkeypatch.chdir(tmp_path)
    prepare(case, tmp_path)
    before = snapshot(tmp_path)
    capfd.readouterr()

    try:
        if case.error is None:
            assert glimra.RenderScene(case.arg) is None
        else:
            with pytest.raises(case.error) as raised:
                glimra.RenderScene(case.arg)
            if isinstance(case.message, re.Pattern):
                assert case.message.fullmatch(str(raised.value))
            else:
                assert str(raised.value) == case.message
        ctypes.CDLL(None).fflush(None)
        out, err = capfd.readouterr()
    finally:
        # The ambient level outlives the call: put the usual one back.
        if "ambient_light" in str(case.scene):
            restore_ambient_light(tmp_path)

    assert status_lines(out) == case.stdout
    if case.parse is None:
        assert err == ""
    else:
        report, _, tail = err.rpartition("Failed to parse scene\n")
        assert tail == ""
        assert case.parse in report

    after = snapshot(tmp_path)
    if case.size is None:
        assert after == before
    else:
        assert after.keys() == before.keys() | {case.picture}
        changed = {k for k in after if after[k] != before.get(k)}
        assert changed == {case.picture}
        image = Image.open(io.BytesIO(after[case.picture]))
        image.load()  # a truncated file fails here
        assert (image.format, image.mode, image.size) == ("PNG", "RGB",
                                                          case.size)
        if case.check is not None:
            case.check(image)


def restore_ambient_light(folder):
    (folder / "ambient.tp").write_text(
        scene("ambient_light: 0.05", width=1, height=1, save=False))
    glimra.RenderScene(str(folder / "ambient.tp"))
    (folder / "ambient.tp").unlink()


# --- Example and template file paths ------------------------------------------

EXAMPLE_PATHS = [
    ("missing/example.tp", RuntimeError,
     "Failed to open missing/example.tp: No such file or directory"),
    ("old.png/example.tp", RuntimeError,
     "Failed to open old.png/example.tp: Not a directory"),
    ("folder", RuntimeError, "Failed to open folder: Is a directory"),
    ("x" * 300, RuntimeError, f"Failed to write {'x' * 300}: File name too long"),
    ("/dev/full", RuntimeError,
     "Failed to write /dev/full: No space left on device"),
    (b"", RuntimeError, "Cannot write a file whose name is empty"),
    (b"ex\xff/example.tp", RuntimeError,
     "Failed to open ex\\xff/example.tp: No such file or directory"),
    ("example\0.tp", ValueError,
     "the path contains a NUL character: example"),
    (None, RuntimeError, "{command}: the path is None; pass a file path"),
]
WRITERS = ["GenerateExample", "GenerateTemplate", "GenerateTemplateNoComment"]


@pytest.mark.parametrize("command", WRITERS)
@pytest.mark.parametrize("path, error, message", EXAMPLE_PATHS,
                         ids=[repr(p)[:40] for p, _, _ in EXAMPLE_PATHS])
def test_bad_output_path_of_a_writer(command, path, error, message, tmp_path,
                                     monkeypatch, capfd):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "old.png").write_bytes(OLD_OUT)
    (tmp_path / "folder").mkdir()
    before = snapshot(tmp_path)
    capfd.readouterr()
    with pytest.raises(error) as raised:
        getattr(glimra, command)(path)
    assert str(raised.value) == message.format(command=command)
    ctypes.CDLL(None).fflush(None)
    assert capfd.readouterr() == ("", "")
    assert snapshot(tmp_path) == before
