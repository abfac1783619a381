"""glimra render and glimra farm with --passes and --float: OpenEXR files
beside each picture, the bytes glimrakit.save writes for the same arrays."""
import os
import subprocess
import sys

import numpy as np
import OpenEXR
import pytest

import glimrakit
from kit_helpers import random_scene

PASSES = ["depth", "normal", "object_id", "alpha"]


def cli(args, cwd):
    done = subprocess.run([sys.executable, "-m", "glimrakit"] + list(args),
                          cwd=str(cwd), capture_output=True, text=True,
                          stdin=subprocess.DEVNULL)
    return done.returncode, done.stderr


def saved(tmp_path, array, name, **kwargs):
    """The bytes glimrakit.save writes for the array."""
    path = tmp_path / "saved" / name
    path.parent.mkdir(exist_ok=True)
    glimrakit.save(path, array, **kwargs)
    return path.read_bytes()


def expected_files(tmp_path, scene, base, passes, float_colour):
    arrays = glimrakit.render_passes(scene, ["color"] + passes)
    files = {}
    if float_colour:
        files[base + ".exr"] = saved(tmp_path, arrays["color"], "c.exr")
    else:
        files[base + ".png"] = glimrakit.png_bytes(glimrakit.render(scene))
    for name in passes:
        files["%s.%s.exr" % (base, name)] = saved(tmp_path, arrays[name], name + ".exr")
    return files


@pytest.mark.parametrize("passes, float_colour", [
    (PASSES, False), (["depth"], True), ([], True), (["color", "alpha"], False)])
def test_render_writes_the_passes_beside_the_picture(tmp_path, passes, float_colour):
    scenes = tmp_path / "scenes"
    scenes.mkdir()
    scene = scenes / "shot.textproto"
    scene.write_text(random_scene(4, fname="pics/shot.png")
                     + "samples_per_pixel: 4\n")
    (scenes / "pics").mkdir()
    args = ["render", "-q", str(scene)]
    if passes:
        args += ["--passes", ",".join(passes)]
    if float_colour:
        args.append("--float")
    # Beside the picture the scene names...
    assert cli(args, tmp_path) == (0, "")
    want = expected_files(tmp_path, str(scene), "shot", passes, float_colour)
    assert sorted(os.listdir(scenes / "pics")) == sorted(want)
    for name, data in want.items():
        assert (scenes / "pics" / name).read_bytes() == data, name
    # ... or in the -o folder.
    assert cli(args + ["-o", "out"], tmp_path) == (0, "")
    assert sorted(os.listdir(tmp_path / "out")) == sorted(want)
    for name, data in want.items():
        assert (tmp_path / "out" / name).read_bytes() == data, name


def test_pass_files_hold_the_arrays(tmp_path):
    (tmp_path / "s.textproto").write_text(random_scene(7, fname="s.png"))
    assert cli(["render", "-q", "s.textproto", "--passes", "object_id,normal"],
               tmp_path) == (0, "")
    arrays = glimrakit.render_passes(str(tmp_path / "s.textproto"))
    ids = OpenEXR.File(str(tmp_path / "s.object_id.exr")).channels()["Y"].pixels
    assert np.array_equal(ids, arrays["object_id"].astype(np.float32))
    normal = OpenEXR.File(str(tmp_path / "s.normal.exr")).channels()["RGB"].pixels
    assert normal.tobytes() == arrays["normal"].tobytes()


@pytest.mark.parametrize("args, words", [
    (["--passes", "depth,colour"], ["'colour'", "color,depth,normal,object_id,alpha"]),
    (["--passes", ","], ["no pass named"]),
])
def test_bad_passes_are_usage_errors(tmp_path, args, words):
    (tmp_path / "s.textproto").write_text(random_scene(1, fname="s.png"))
    for command in (["render"], ["farm", "-o", "out"]):
        code, err = cli(command + ["s.textproto"] + args, tmp_path)
        assert code == 2
        for word in words:
            assert word in err
    assert os.listdir(tmp_path) == ["s.textproto"]
