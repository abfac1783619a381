"""render_many and glimra farm with passes and float colour, on a real
LocalCluster: the same files as a local save, in the manifest, resumed."""
import hashlib
import json
import os
import subprocess
import sys

import pytest
from distributed import Client, LocalCluster

import glimrakit
from glimrakit import farm
from kit_helpers import TETRA, random_scene

MANIFEST = ".glimra-manifest.json"


@pytest.fixture(scope="module")
def client():
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as c:
        yield c


@pytest.fixture
def scenes(tmp_path):
    (tmp_path / "tetra.obj").write_text(TETRA)
    paths = []
    for seed in range(4):
        path = tmp_path / ("shot%d.textproto" % seed)
        path.write_text(random_scene(seed, mesh="tetra.obj" if seed % 2 else None)
                        + "samples_per_pixel: %d\n" % (1 + seed % 3))
        paths.append(str(path))
    return paths


def local_files(scene, folder, passes, float_colour):
    """What glimrakit.save writes for the scene's arrays, by file name."""
    base = os.path.splitext(os.path.basename(scene))[0]
    arrays = glimrakit.render_passes(scene, ["color"] + list(passes))
    names = {}
    if float_colour:
        glimrakit.save(os.path.join(folder, base + ".exr"), arrays["color"])
        names[base + ".exr"] = None
    else:
        glimrakit.save(os.path.join(folder, base + ".png"), glimrakit.render(scene))
        names[base + ".png"] = None
    for name in passes:
        glimrakit.save(os.path.join(folder, "%s.%s.exr" % (base, name)), arrays[name])
        names["%s.%s.exr" % (base, name)] = None
    return {n: open(os.path.join(folder, n), "rb").read() for n in names}


def test_passes_equal_local_saves_and_resume(client, scenes, tmp_path):
    out = tmp_path / "out"
    local = tmp_path / "local"
    local.mkdir()
    passes = ("depth", "object_id", "alpha")
    results = farm.render_many(scenes, str(out), client=client, progress=False,
                               passes=passes, float_colour=True)
    manifest = json.loads((out / MANIFEST).read_bytes())["pictures"]
    written = set()
    for scene, result in zip(scenes, results):
        want = local_files(scene, str(local), passes, True)
        assert result.ok and not result.reused
        assert [os.path.basename(f) for f in result.files] == list(want)
        assert result.output == result.files[0]
        for path in result.files:
            data = open(path, "rb").read()
            assert data == want[os.path.basename(path)], path
            assert manifest[os.path.basename(path)]["png"] == \
                hashlib.sha256(data).hexdigest()
            written.add(os.path.basename(path))
    assert sorted(os.listdir(out)) == sorted(written | {MANIFEST})

    again = farm.render_many(scenes, str(out), client=client, progress=False,
                             passes=passes, float_colour=True)
    assert all(r.reused for r in again)
    assert [r.files for r in again] == [r.files for r in results]
    # A pass file gone, or other outputs asked for: those scenes render again.
    os.unlink(results[1].files[2])
    third = farm.render_many(scenes, str(out), client=client, progress=False,
                             passes=passes, float_colour=True)
    assert [r.reused for r in third] == [True, False, True, True]
    assert os.path.exists(results[1].files[2])
    fourth = farm.render_many(scenes, str(out), client=client, progress=False,
                              passes=("normal",))
    assert not any(r.reused for r in fourth)
    for scene, result in zip(scenes, fourth):
        want = local_files(scene, str(local), ("normal",), False)
        assert [open(f, "rb").read() for f in result.files] == list(want.values())


def test_bad_passes_refused_before_anything_runs(scenes, tmp_path):
    with pytest.raises(ValueError, match="'depths'"):
        farm.render_many(scenes, str(tmp_path / "out"), passes=["depths"])
    with pytest.raises(TypeError, match="float_colour"):
        farm.render_many(scenes, str(tmp_path / "out"), float_colour="yes")
    assert not (tmp_path / "out").exists()


def test_command_line(client, scenes, tmp_path):
    out = tmp_path / "cli"
    run = subprocess.run(
        [sys.executable, "-m", "glimrakit", "farm", *scenes[:2], "-o", str(out),
         "--scheduler", client.scheduler.address, "-q", "--passes", "normal,depth"],
        capture_output=True, text=True, stdin=subprocess.DEVNULL)
    assert run.returncode == 0
    assert run.stderr.startswith("glimra: rendered 2, reused 0, failed 0 in ")
    local = tmp_path / "local"
    local.mkdir()
    for scene in scenes[:2]:
        for name, data in local_files(scene, str(local), ("normal", "depth"),
                                      False).items():
            assert (out / name).read_bytes() == data
