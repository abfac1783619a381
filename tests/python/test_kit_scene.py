"""glimrakit.Scene, load, parse and to_text."""
import os
import pickle
import subprocess
import sys

import pytest

import glimra
import glimrakit

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLES = os.path.join(REPO, "examples")


def template(tmp_path, with_comments):
    path = str(tmp_path / "template.textproto")
    if with_comments:
        glimra.GenerateTemplate(path)
    else:
        glimra.GenerateTemplateNoComment(path)
    return path


def test_messages_build_and_read_back():
    scene = glimrakit.Scene(width=64, height=32, saveFile=False)
    scene.sphere.add(position=glimrakit.Scene.Pos(x=0, y=0.5, z=-4), radius=1.25,
                     material=glimrakit.Scene.glass)
    scene.light.add(position={"x": 1, "y": 2, "z": 3}, intensity=0.1)
    scene.ambient_light = 0.3
    again = glimrakit.parse(glimrakit.to_text(scene))
    assert again == scene
    assert again.sphere[0].material == glimrakit.Scene.glass
    # Floats are single precision, as the renderer reads them.
    assert again.light[0].intensity == pytest.approx(0.1, rel=1e-7)
    assert again.light[0].intensity != 0.1
    assert type(again) is glimrakit.Scene
    assert repr(glimrakit.Scene.Material.Albedo) == \
        "<class 'glimrakit.Scene.Material.Albedo'>"


@pytest.mark.parametrize("source", ["example", "showcase", "template", "bare template"])
def test_shipped_scenes_round_trip(source, tmp_path):
    if source == "template":
        path = template(tmp_path, True)
    elif source == "bare template":
        path = template(tmp_path, False)
    else:
        path = os.path.join(EXAMPLES, source + ".textproto")
    scene = glimrakit.load(path)
    assert scene.width > 0 and scene.height > 0
    assert glimrakit.parse(glimrakit.to_text(scene)) == scene
    with open(path, "rb") as f:
        assert glimrakit.parse(f.read()) == scene


def test_path_kinds_load_the_same(tmp_path):
    path = tmp_path / "s.textproto"
    path.write_text("width: 2 height: 3 saveFile: false")
    scenes = [glimrakit.load(p) for p in (path, str(path), os.fsencode(str(path)))]
    assert scenes == [glimrakit.Scene(width=2, height=3, saveFile=False)] * 3


def test_pickles_whole_and_nested():
    scene = glimrakit.load(os.path.join(EXAMPLES, "showcase.textproto"))
    for message in (scene, scene.sphere[0], scene.sphere[0].position,
                    scene.obj[0]):
        assert pickle.loads(pickle.dumps(message)) == message


def test_pickled_scene_loads_in_a_fresh_process():
    scene = glimrakit.load(os.path.join(EXAMPLES, "example.textproto"))
    code = ("import pickle, sys; s = pickle.loads(sys.stdin.buffer.read()); "
            "print(type(s).__module__, s.width, len(s.sphere))")
    out = subprocess.run([sys.executable, "-c", code], input=pickle.dumps(scene),
                         stdout=subprocess.PIPE, check=True).stdout.decode()
    assert out.split() == ["glimrakit", str(scene.width), str(len(scene.sphere))]


SYNTAX = [
    # text, "line:column: message" after the name
    ("width: 3\nheight: x\nsaveFile: true",
     "2:9: Expected integer, got: x"),
    ("width: 3\n  colour: 1\n",
     '2:9: Message type "glimra.Scene" has no field named "colour".'),
    ("width: 3 height: 2 saveFile: true\nsphere { radius: 1 ",
     "2:20: Expected identifier, got: "),
    ("width: 3\n", "2:1: required fields missing: height"),
    # Columns count bytes, a tab to the next multiple of 8.
    ("width: 3\n\t# \u00e9t\u00e9", "2:16: required fields missing: height"),
]


@pytest.mark.parametrize("text,where", SYNTAX)
def test_parse_errors_name_the_place(text, where, tmp_path):
    with pytest.raises(ValueError) as parsed:
        glimrakit.parse(text)
    assert str(parsed.value) == "<text>:" + where
    path = tmp_path / "bad.textproto"
    path.write_text(text)
    with pytest.raises(ValueError) as loaded:
        glimrakit.load(path)
    assert str(loaded.value) == "%s:%s" % (path, where)


@pytest.mark.parametrize("make,message", [
    (lambda d: d / "missing.textproto", "Cannot open scene file {}: No such file or directory"),
    (lambda d: d, "Cannot read scene file {}: Is a directory"),
])
def test_unreadable_files(make, message, tmp_path):
    path = make(tmp_path)
    with pytest.raises(RuntimeError) as error:
        glimrakit.load(path)
    assert str(error.value) == message.format(path)


def test_non_utf8_path_is_named(tmp_path):
    path = os.fsencode(str(tmp_path)) + b"/sc\xffene.textproto"
    with pytest.raises(RuntimeError) as error:
        glimrakit.load(path)
    assert "sc\\xffene.textproto" in str(error.value)


@pytest.mark.parametrize("call,error,words", [
    (lambda: glimrakit.load(3), TypeError, "path must be"),
    (lambda: glimrakit.load(None), TypeError, "path must be"),
    (lambda: glimrakit.load("a\0b"), ValueError, "path contains a NUL"),
    (lambda: glimrakit.parse(None), TypeError, "text must be str or bytes"),
    (lambda: glimrakit.parse("width: 1", name=3), TypeError, "name must be str"),
    (lambda: glimrakit.to_text("width: 1"), TypeError, "scene must be a glimrakit.Scene"),
    (lambda: glimrakit.to_text(glimrakit.Scene.Pos()), TypeError,
     "scene must be a glimrakit.Scene"),
])
def test_bad_arguments(call, error, words):
    with pytest.raises(error) as raised:
        call()
    assert words in str(raised.value)
