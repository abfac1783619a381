"""The glimra command line (console script and python -m glimrakit)."""
import os
import shutil
import subprocess
import sys

import pytest

import glimra

SCRIPT = shutil.which("glimra", path=os.path.dirname(sys.executable)) or "glimra"
LAUNCHERS = {"script": [SCRIPT], "module": [sys.executable, "-m", "glimrakit"]}


def run(args, cwd, launcher="module"):
    done = subprocess.run(LAUNCHERS[launcher] + list(args), cwd=str(cwd),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          stdin=subprocess.DEVNULL)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


@pytest.mark.parametrize("launcher", sorted(LAUNCHERS))
@pytest.mark.parametrize("args,generator", [
    (["example", "g.textproto"], glimra.GenerateExample),
    (["template", "g.textproto"], glimra.GenerateTemplate),
    (["template", "--no-comments", "g.textproto"], glimra.GenerateTemplateNoComment),
])
def test_generators_write_what_the_module_writes(launcher, args, generator, tmp_path):
    code, out, err = run(args, tmp_path, launcher)
    assert (code, out, err) == (0, "Done\n", "")
    generator(str(tmp_path / "expected.textproto"))
    assert (tmp_path / "g.textproto").read_bytes() == \
        (tmp_path / "expected.textproto").read_bytes()


def test_generator_failure_names_the_path(tmp_path):
    target = tmp_path / "missing" / "g.textproto"
    code, out, err = run(["example", str(target)], tmp_path)
    assert code == 1
    assert err.startswith("glimra: %s: " % target) and err.count("\n") == 1
    assert not target.parent.exists()


@pytest.mark.parametrize("args,words", [
    ([], "required: COMMAND"),
    (["paint", "x"], "invalid choice: 'paint'"),
    (["render"], "the following arguments are required: SCENE"),
    (["render", "a.textproto", "--threads", "0"], "must be at least 1"),
    (["render", "a.textproto", "--threads", "two"], "not a whole number"),
    (["render", "a.textproto", "--ambient", "nan"], "must be finite"),
    (["render", "a.textproto", "--ambient", "dim"], "not a number"),
    (["render", "a.textproto", "--colour"], "unrecognized arguments: --colour"),
    (["render", "a.textproto", "--size", "640"], "not a size WIDTHxHEIGHT"),
    (["render", "a.textproto", "--size", "0x5"], "at least 1"),
    (["render", "a.textproto", "--size", "wxh"], "not a whole number"),
    (["render", "a.textproto", "--samples", "0"], "must be from 1 to 1024"),
    (["render", "a.textproto", "--samples", "1025"], "must be from 1 to 1024"),
    # One file name for several pictures, refused before any is read.
    (["render", "a.textproto", "b.textproto", "-o", "pic.png"],
     "names one picture, but 2 scenes were given"),
    (["example"], "required: PATH"),
    (["template", "a", "b"], "unrecognized arguments: b"),
])
def test_usage_errors_exit_2(args, words, tmp_path):
    code, out, err = run(args, tmp_path)
    assert code == 2
    assert out == ""
    assert words in err
    assert os.listdir(tmp_path) == []


GOOD = 'width: 7 height: 5 saveFile: %s fname: "%s"\n' \
       'sphere { position { x: 0 y: 0 z: -4 } radius: 1 material: red_plastic }\n'


def reference(folder, name, text):
    """The PNG RenderScene writes for text, made in its own folder."""
    from kit_helpers import reference_png
    ref = folder / ("ref_" + name)
    ref.mkdir()
    path = ref / "s.textproto"
    path.write_text(text.replace("saveFile: false", "saveFile: true"))
    return reference_png(str(path))


def test_render_a_mix_of_good_and_broken_scenes(tmp_path):
    scenes = tmp_path / "scenes"
    (scenes / "sub").mkdir(parents=True)
    (scenes / "a.textproto").write_text(GOOD % ("true", "a.png"))
    # saveFile false: written all the same, to its fname under its folder.
    (scenes / "sub" / "b.textproto").write_text(GOOD % ("false", "pics/b.png"))
    (scenes / "sub" / "pics").mkdir()
    (scenes / "broken.textproto").write_text("width: 3\nheight: tall\n")
    (scenes / "mesh.textproto").write_text(
        GOOD % ("true", "m.png") + 'obj { fname: "none.obj" }\n')
    work = tmp_path / "work"
    work.mkdir()
    code, out, err = run(["render", "-q", "../scenes/a.textproto",
                          "../scenes/broken.textproto", "../scenes/sub/b.textproto",
                          "../scenes/missing.textproto", "../scenes/mesh.textproto"],
                         work)
    assert (code, out) == (1, "")
    lines = err.splitlines()
    # One line each, naming the scene once, as glimra farm does.
    assert [line.split(":")[1].strip() for line in lines] == [
        "../scenes/broken.textproto", "../scenes/missing.textproto",
        "../scenes/mesh.textproto"]
    assert lines[0].startswith("glimra: ../scenes/broken.textproto:2:9: ")
    assert "No such file or directory" in lines[1]
    assert "none.obj" in lines[2]
    assert (scenes / "a.png").read_bytes() == \
        reference(tmp_path, "a", GOOD % ("true", "a.png"))
    assert (scenes / "sub" / "pics" / "b.png").read_bytes() == \
        reference(tmp_path, "b", GOOD % ("true", "b.png"))
    assert not (scenes / "m.png").exists()
    assert os.listdir(work) == []


@pytest.mark.parametrize("launcher", sorted(LAUNCHERS))
def test_render_to_a_folder_with_options(launcher, tmp_path):
    text = GOOD % ("true", "ignored.png") + "ambient_light: 0.5\n"
    (tmp_path / "one.textproto").write_text(text)
    (tmp_path / "two.scene.textproto").write_text(text)
    code, out, err = run(["render", "one.textproto", "two.scene.textproto",
                          "-o", "pictures/new", "--threads", "1",
                          "--ambient", "0.05"], tmp_path, launcher)
    assert code == 0
    assert out == "wrote pictures/new/one.png\nwrote pictures/new/two.scene.png\n"
    assert "100%" in err  # the progress bar
    expected = reference(tmp_path, "x", text.replace("ambient_light: 0.5", ""))
    folder = tmp_path / "pictures" / "new"
    assert sorted(os.listdir(folder)) == ["one.png", "two.scene.png"]
    assert (folder / "one.png").read_bytes() == expected
    assert (folder / "two.scene.png").read_bytes() == expected
    assert not (tmp_path / "ignored.png").exists()


def test_render_quiet_prints_nothing(tmp_path):
    (tmp_path / "s.textproto").write_text(GOOD % ("true", "s.png"))
    assert run(["render", "-q", "s.textproto"], tmp_path) == (0, "", "")
    assert (tmp_path / "s.png").exists()


def test_a_scene_with_bad_values_gets_its_problems_and_no_bar(tmp_path):
    (tmp_path / "bad.textproto").write_text(
        "width: 8 height: 8 camera { fov_degrees: 0 }\n"
        "light { position { y: 4 } intensity: 1 radius: -2 }\n")
    code, out, err = run(["render", "bad.textproto", "-o", "bad.png"], tmp_path)
    assert (code, out) == (1, "")
    assert err.splitlines() == [
        "glimra: bad.textproto: camera.fov_degrees is 0: the vertical field of "
        "view must be more than 0 and less than 180 degrees",
        "bad.textproto: light[0].radius is -2: it must be a finite number, "
        "0 (a point) or more"]
    assert not (tmp_path / "bad.png").exists()


def test_render_one_scene_to_a_file_with_size_and_samples(tmp_path):
    import glimrakit
    (tmp_path / "s.textproto").write_text(GOOD % ("false", "ignored.png"))
    code, out, err = run(["render", "s.textproto", "-o", "new/pic.png",
                          "--size", "12x8", "--samples", "4"], tmp_path)
    assert (code, out) == (0, "wrote new/pic.png\n"), err
    scene = glimrakit.load(tmp_path / "s.textproto")
    scene.width, scene.height, scene.samples_per_pixel = 12, 8, 4
    assert (tmp_path / "new" / "pic.png").read_bytes() == \
        glimrakit.png_bytes(glimrakit.render(scene))
    assert sorted(os.listdir(tmp_path)) == ["new", "s.textproto"]
    # Without -o, the scene's own fname beside it.
    assert run(["render", "s.textproto"], tmp_path)[:2] == \
        (0, "wrote ignored.png\n")


@pytest.mark.parametrize("files,args,names", [
    # Same scene name from two folders, into one folder.
    ({"dA/x.textproto": "x.png", "dB/x.textproto": "x.png"},
     ["dA/x.textproto", "dB/x.textproto", "-o", "out"],
     ["dA/x.textproto", "dB/x.textproto"]),
    # Two scenes whose fname is the same file.
    ({"dA/a.textproto": "../same.png", "dB/b.textproto": "../same.png",
      "c.textproto": "c.png"},
     ["c.textproto", "dA/a.textproto", "dB/b.textproto"],
     ["dA/a.textproto", "dB/b.textproto"]),
    # One scene twice.
    ({"a.textproto": "a.png"}, ["a.textproto", "a.textproto"],
     ["a.textproto", "a.textproto"]),
])
def test_name_clashes_are_refused_before_rendering(files, args, names, tmp_path):
    for name, fname in files.items():
        path = tmp_path / name
        path.parent.mkdir(exist_ok=True)
        path.write_text(GOOD % ("true", fname))
    before = sorted(str(p) for p in tmp_path.rglob("*"))
    code, out, err = run(["render"] + args, tmp_path)
    assert (code, out) == (2, "")
    assert err.startswith("glimra: render: ") and err.count("\n") == 1
    assert " and ".join(names) + " would both write " in err
    assert sorted(str(p) for p in tmp_path.rglob("*")) == before


def test_output_that_is_a_file_but_not_a_folder(tmp_path):
    (tmp_path / "notes.txt").write_text("mine")
    code, out, err = run(["render", "a.textproto", "b.textproto", "-o",
                          "notes.txt"], tmp_path)
    assert (code, out) == (2, "")
    assert "notes.txt: is not a folder" in err
    assert (tmp_path / "notes.txt").read_text() == "mine"


@pytest.mark.parametrize("launcher", sorted(LAUNCHERS))
def test_version(launcher, tmp_path):
    from importlib import metadata
    assert run(["--version"], tmp_path, launcher) == \
        (0, "glimra %s\n" % metadata.version("glimra"), "")
