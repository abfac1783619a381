"""glimrakit.farm on a real LocalCluster: two worker processes, one thread each."""
import hashlib
import json
import os
import re
import signal
import socket
import stat
import subprocess
import sys
import textwrap
import threading
import time

import dask
import numpy as np
import pytest
from distributed import Client, LocalCluster

import glimrakit
from glimrakit import farm

MANIFEST = ".glimra-manifest.json"

TRIANGLE_OBJ = "v -1 -1 0\nv 1 -1 0\nv 0 1 0\nf 1 2 3\n"
QUAD_OBJ = "v -1 -1 0\nv 1 -1 0\nv 1 1 0\nv -1 1 0\nf 1 2 3 4\n"


@pytest.fixture(scope="module")
def client():
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as c:
        yield c


def scene_text(seed, width=32, height=24, ambient=None, objs=(), fname=None,
               extra=""):
    """A small scene that differs with seed: spheres of several materials
    over a checkerboard, lit by two lights. Coordinates that are 0 are left
    out (the spheres' y for seeds divisible by 3, the meshes' x): they read
    as their defaults."""
    materials = ["ivory", "red_rubber", "mirror", "glass", "green_rubber"]
    lines = ["width: %d" % width, "height: %d" % height, "saveFile: true",
             "show_checkerboard: %s" % ("true" if seed % 2 else "false"),
             "light { position { x: -3 y: 5 z: 1 } intensity: 1.3 }",
             "light { position { x: 4 y: 6 z: -2 } intensity: 0.7 }"]
    for i in range(3):
        lines.append(
            "sphere { position { x: %g %s z: %g } radius: %g material: %s }"
            % (-2.5 + 2.5 * i + 0.1 * seed,
               "y: %g" % (0.2 * (seed % 3)) if seed % 3 else "", -7 - i,
               0.8 + 0.1 * (seed % 4), materials[(seed + i) % len(materials)]))
    for name in objs:
        lines.append('obj { fname: "%s" material: blue_rubber '
                     "translation { y: -0.5 z: -5 } }" % name)
    if ambient is not None:
        lines.append("ambient_light: %r" % ambient)
    if fname is not None:
        lines.append('fname: "%s"' % fname)
    lines.append(extra)
    return "\n".join(lines) + "\n"


def write(path, text):
    os.makedirs(os.path.dirname(str(path)), exist_ok=True)
    with open(str(path), "w") as f:
        f.write(text)
    return str(path)


def local_png(path):
    return glimrakit.png_bytes(glimrakit.render(path))


def read(path):
    with open(str(path), "rb") as f:
        return f.read()


def listing(folder):
    return sorted(os.listdir(str(folder)))


@pytest.fixture
def scenes(tmp_path):
    """Ten scenes in two folders; meshes shared between them, named
    relative to each scene's folder and absolutely."""
    meshes = tmp_path / "meshes"
    tri = write(meshes / "tri.obj", TRIANGLE_OBJ)
    write(meshes / "quad.obj", QUAD_OBJ)
    paths = []
    for i in range(10):
        folder = tmp_path / ("set%d" % (i % 2))
        objs = []
        if i % 3 == 0:
            objs.append("../meshes/tri.obj")
        if i % 4 == 1:
            objs += ["../meshes/quad.obj", tri]
        paths.append(write(
            folder / ("shot%02d.textproto" % i),
            scene_text(i, ambient=0.3 if i == 4 else None, objs=objs,
                       # A worker never writes where a scene says.
                       fname="../../../escaped%d.png" % i)))
    return paths


def test_many_scenes_match_local_renders(client, scenes, tmp_path):
    out = tmp_path / "out"
    results = farm.render_many(scenes, str(out), client=client, progress=False)
    workers = set(client.scheduler_info()["workers"])
    assert [r.scene for r in results] == scenes
    for scene, result in zip(scenes, results):
        name = os.path.splitext(os.path.basename(scene))[0] + ".png"
        expected = local_png(scene)
        assert result.error is None and result.ok
        assert result.output == os.path.join(str(out), name)
        assert read(result.output) == expected
        assert result.png_sha256 == hashlib.sha256(expected).hexdigest()
        assert result.worker in workers
        assert result.seconds > 0 and not result.reused
    assert listing(out) == sorted(
        [os.path.splitext(os.path.basename(s))[0] + ".png" for s in scenes]
        + [MANIFEST])
    # Nothing went where the scenes' fname pointed.
    assert not [p for p in tmp_path.rglob("escaped*")]
    manifest = json.loads(read(out / MANIFEST))
    assert {k: v["png"] for k, v in manifest["pictures"].items()} == {
        os.path.basename(r.output): r.png_sha256 for r in results}


def mesh_transfers(dask_worker, key):
    """How often this worker fetched key from another."""
    return sum(key in entry.get("keys", {}) for entry in dask_worker.transfer_incoming_log)


def test_a_shared_mesh_goes_to_each_worker_once(client, tmp_path):
    data = "# made for this test: %s\n%s" % (tmp_path.name, QUAD_OBJ)
    mesh = write(tmp_path / "m" / "shared.obj", data)
    key = "glimra-input-" + hashlib.sha256(data.encode()).hexdigest()
    scenes = [write(tmp_path / ("s%02d.textproto" % i),
                    scene_text(i, objs=["m/shared.obj"]))
              for i in range(16)]
    results = farm.render_many(scenes, str(tmp_path / "out"), client=client,
                               progress=False)
    assert len({r.worker for r in results}) == 2  # both workers used it
    transfers = client.run(mesh_transfers, key=key)
    assert sorted(transfers.values()) in ([0, 1], [1, 1])
    for scene, result in zip(scenes, results):
        assert read(result.output) == local_png(scene)
    assert os.path.exists(mesh)


def test_threads_and_ambient_override(client, scenes, tmp_path):
    picked = scenes[3:6]
    results = farm.render_many(picked, str(tmp_path / "out"), client=client,
                               ambient=0.6, threads=3, progress=False)
    for scene, result in zip(picked, results):
        assert read(result.output) == glimrakit.png_bytes(
            glimrakit.render(scene, ambient=0.6))


BROKEN = [
    # (file name, text, words the error must hold)
    ("syntax.textproto", "width: 32\nheight: oops\n",
     ["syntax.textproto:2:"]),
    ("required.textproto", "width: 32\n", ["required.textproto", "height"]),
    ("nomesh.textproto", scene_text(1, objs=["absent.obj"]),
     ["absent.obj", "No such file or directory"]),
    ("badmesh.textproto", scene_text(2, objs=["bad.obj"]), ["bad.obj"]),
    ("huge.textproto", "width: 200000 height: 200000 saveFile: true\n",
     ["200000"]),
]


def test_broken_scenes_fail_alone(client, tmp_path):
    write(tmp_path / "bad.obj", "v 0 0 0\nv 1 0 0\nf 1 2 9\n")
    good = [write(tmp_path / ("good%d.textproto" % i), scene_text(i))
            for i in range(3)]
    broken = [write(tmp_path / name, text) for name, text, _ in BROKEN]
    missing = str(tmp_path / "missing.textproto")
    order = [good[0]] + broken[:3] + [good[1], missing] + broken[3:] + [good[2]]
    out = tmp_path / "out"
    results = farm.render_many(order, str(out), client=client, progress=False)
    by_scene = {r.scene: r for r in results}
    for path, (name, _, words) in zip(broken, BROKEN):
        result = by_scene[path]
        assert result.output is None and result.png_sha256 is None
        assert not result.ok
        for word in words:
            assert word in result.error, (name, result.error)
        # The message names the client's files, never a worker's cache.
        assert "glimra-inputs" not in result.error
    assert "missing.textproto" in by_scene[missing].error
    assert "No such file or directory" in by_scene[missing].error
    for path in good:
        assert read(by_scene[path].output) == local_png(path)
    assert listing(out) == sorted(["good0.png", "good1.png", "good2.png", MANIFEST])


def test_resume_renders_only_what_changed(client, scenes, tmp_path):
    out = tmp_path / "out"
    first = farm.render_many(scenes, str(out), client=client, progress=False)
    again = farm.render_many(scenes, str(out), client=client, progress=False)
    assert all(r.reused and r.worker is None for r in again)
    assert [r.png_sha256 for r in again] == [r.png_sha256 for r in first]

    # A scene's text, a mesh that two scenes share, a deleted picture and a
    # picture whose bytes were changed: each renders again, nothing else.
    write(scenes[2], scene_text(12))
    write(tmp_path / "meshes" / "quad.obj", QUAD_OBJ.replace("v 1 1 0", "v 1.5 1 0"))
    os.unlink(first[7].output)
    with open(first[8].output, "r+b") as f:
        f.seek(60)
        f.write(b"\0\0\0")
    changed = {2, 7, 8} | {i for i in range(10) if i % 4 == 1}
    third = farm.render_many(scenes, str(out), client=client, progress=False)
    assert {i for i, r in enumerate(third) if not r.reused} == changed
    for scene, result in zip(scenes, third):
        assert read(result.output) == local_png(scene)

    # Another ambient level is another input for every scene.
    fourth = farm.render_many(scenes, str(out), client=client, ambient=0.2,
                              progress=False)
    assert not any(r.reused for r in fourth)
    # resume=False renders everything even when nothing changed.
    fifth = farm.render_many(scenes, str(out), client=client, ambient=0.2,
                             resume=False, progress=False)
    assert not any(r.reused for r in fifth)
    assert [r.png_sha256 for r in fifth] == [r.png_sha256 for r in fourth]


def write_texture(path, colours):
    """A 2 x 2 PNG of these four (r, g, b) colours, row by row."""
    from PIL import Image

    os.makedirs(os.path.dirname(str(path)), exist_ok=True)
    Image.fromarray(np.array(colours, dtype=np.uint8).reshape(2, 2, 3)).save(str(path))
    return str(path)


UV_QUAD_OBJ = ("v -1 -1 0\nv 1 -1 0\nv 1 1 0\nv -1 1 0\n"
               "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\nf 1/1 2/2 3/3 4/4\n")


def textured(texture, enabled=True):
    return ("custom_material_enabled: %s custom_material { color { r: 255 "
            "g: 255 b: 255 } albedo { a0: 0.9 a1: 0.2 a2: 0 a3: 0 } "
            'specular_comp: 20 refractive_index: 1 texture: "%s" }'
            % ("true" if enabled else "false", texture))


def textured_scene(seed, textures, off="absent.png"):
    """A sphere, triangle, rectangle, mesh and cylinder with these five
    textures; one more sphere names the texture off with its custom material
    switched off, which render never reads."""
    sphere, triangle, rectangle, mesh, cylinder = [textured(t) for t in textures]
    return scene_text(seed, width=48, height=36, extra="\n".join([
        "sphere { position { x: -2 y: 1.2 z: -6 } radius: 0.9 %s }" % sphere,
        "triangle { p0 { x: -3 y: -2 z: -5 } p1 { x: -1 y: -2 z: -5 } "
        "p2 { x: -3 y: 0 z: -5 } %s }" % triangle,
        "rectangle { p0 { x: -0.5 y: -2 z: -5 } p1 { x: 0.5 y: -2 z: -5 } "
        "p2 { x: 0.5 y: -1 z: -5 } p3 { x: -0.5 y: -1 z: -5 } %s }" % rectangle,
        'obj { fname: "uv_quad.obj" scale: 0.6 translation { x: 2 y: 1.2 z: -5 } '
        "%s }" % mesh,
        "cylinder { base { x: 2 y: -2 z: -6 } top { x: 2.5 y: -0.5 z: -6 } "
        "radius: 0.5 %s }" % cylinder,
        "sphere { position { x: 0 y: 2.5 z: -9 } radius: 0.5 %s }"
        % textured(off, enabled=False),
    ]))


def test_textures_ship_with_their_scenes_and_resume_follows_them(client, tmp_path):
    """The workers' working folder is not the scenes': the relative texture
    names resolve only against each scene's folder on this machine."""
    shared = write_texture(tmp_path / "shared" / "b.png",
                           [(250, 30, 30), (30, 250, 30), (30, 30, 250), (240, 240, 40)])
    scenes = []
    for i in range(3):
        folder = tmp_path / ("set%d" % i)
        write_texture(folder / "tex" / "a.png",
                      [(20 + 70 * i, 200, 90), (200, 60, 20 * i), (255, 255, 255), (0, 0, 0)])
        write(folder / "uv_quad.obj", UV_QUAD_OBJ)
        b = "../shared/b.png" if i else shared
        scenes.append(write(folder / ("shot%d.textproto" % i), textured_scene(
            i, ["tex/a.png", b, "tex/a.png", b, "tex/a.png"])))
    out = tmp_path / "out"
    first = farm.render_many(scenes, str(out), client=client, progress=False)
    for scene, result in zip(scenes, first):
        assert result.ok, result.error
        assert read(result.output) == local_png(scene)
    # The textures show: the same scene without them is another picture.
    plain = write(tmp_path / "set0" / "plain.textproto",
                  read(scenes[0]).decode().replace("custom_material_enabled: true",
                                                   "custom_material_enabled: false"))
    assert local_png(plain) != read(first[0].output)
    stitched = farm.render_bands(scenes[1], client=client, bands=3)
    assert np.array_equal(stitched, glimrakit.render(scenes[1]))

    # A texture's new content renders its scene again, and only that one.
    write_texture(tmp_path / "set2" / "tex" / "a.png",
                  [(0, 0, 0), (255, 255, 255), (200, 60, 40), (20, 200, 90)])
    again = farm.render_many(scenes, str(out), client=client, progress=False)
    assert [r.reused for r in again] == [True, True, False]
    assert read(again[2].output) == local_png(scenes[2])
    assert again[2].png_sha256 != first[2].png_sha256


def test_a_missing_texture_fails_its_scene_before_it_renders(client, tmp_path):
    write(tmp_path / "uv_quad.obj", UV_QUAD_OBJ)
    red = write_texture(tmp_path / "red.png", [(255, 0, 0)] * 4)
    broken = write(tmp_path / "broken.textproto",
                   textured_scene(1, [red] * 4 + ["gone/missing.png"]))
    good = write(tmp_path / "good.textproto", textured_scene(2, [red] * 5))
    with pytest.raises(RuntimeError) as local:
        glimrakit.render(broken)
    expected = str(local.value)
    assert os.path.join(str(tmp_path), "gone", "missing.png") in expected
    results = farm.render_many([broken, good], str(tmp_path / "out"),
                               client=client, progress=False)
    assert results[0].error == expected
    assert results[0].worker is None and results[0].output is None
    assert read(results[1].output) == local_png(good)
    with pytest.raises(RuntimeError) as banded:
        farm.render_bands(broken, client=client)
    assert str(banded.value) == expected


def test_carry_matches_render_scene_in_one_process(client, tmp_path):
    """The farm's "carry" pictures against RenderScene called on the same
    scenes one after another in a fresh process."""
    folder = tmp_path / "seq"
    write(folder / "tri.obj", TRIANGLE_OBJ)
    texts = [
        ("a", scene_text(1)),
        ("b", scene_text(2, ambient=0.35)),
        ("c", scene_text(3)),
        # Fails while loading its mesh, after its level was set.
        ("d", scene_text(4, ambient=0.8, objs=["absent.obj"])),
        ("e", scene_text(5, objs=["tri.obj"])),
        # Fails to parse after setting its level; RenderScene carries on.
        ("f", "ambient_light: 0.15\nwidth: 32 height: 24 bogus: 1\n"),
        ("g", scene_text(6)),
        ("h", None),  # unreadable: sets nothing
        ("i", scene_text(7, ambient=0.05)),
        ("j", scene_text(8)),
    ]
    paths = []
    for name, text in texts:
        path = str(folder / (name + ".textproto"))
        if text is not None:
            write(path, text.replace("saveFile: true",
                                     'saveFile: true fname: "%s.png"' % name))
        paths.append(path)
    script = textwrap.dedent("""
        import sys, glimra
        for path in sys.argv[1:]:
            try:
                glimra.RenderScene(path)
            except Exception:
                pass
    """)
    subprocess.run([sys.executable, "-c", script] + [os.path.basename(p) for p in paths],
                   cwd=str(folder), check=True, capture_output=True)
    out = tmp_path / "out"
    results = farm.render_many(paths, str(out), client=client, ambient="carry",
                               progress=False)
    rendered = [r for r in results if r.ok]
    assert [os.path.basename(r.scene)[0] for r in rendered] == list("abcegij")
    for result in rendered:
        name = os.path.basename(result.scene)[0]
        assert read(result.output) == read(folder / (name + ".png")), name
    # Without carry, e and g light themselves at the default level: different.
    plain = farm.render_many(paths, str(tmp_path / "plain"), client=client,
                             progress=False)
    assert plain[4].png_sha256 != results[4].png_sha256
    assert plain[0].png_sha256 == results[0].png_sha256


def test_worker_killed_mid_run(client, tmp_path):
    """A worker process dies while rendering: its scenes rerun, and every
    picture is complete and the same as a local render."""
    tri = write(tmp_path / "tri.obj", TRIANGLE_OBJ)
    scenes = [write(tmp_path / ("k%02d.textproto" % i),
                    scene_text(i, width=320, height=240, objs=[tri]))
              for i in range(24)]
    pids = client.run(os.getpid)
    out = tmp_path / "out"
    box = {}
    runner = threading.Thread(target=lambda: box.setdefault(
        "results", farm.render_many(scenes, str(out), client=client,
                                    progress=False)))
    runner.start()
    victim = None
    while runner.is_alive() and victim is None:
        busy = [w for w, keys in client.processing().items()
                if any(str(k).startswith("glimra-render-") for k in keys)]
        if busy and os.path.exists(str(out)) and len(os.listdir(str(out))) >= 2:
            victim = busy[0]
        else:
            time.sleep(0.01)
    assert victim is not None, "the run ended before a worker could be killed"
    os.kill(pids[victim], signal.SIGKILL)
    runner.join()
    results = box["results"]
    assert all(r.ok for r in results), [r.error for r in results if not r.ok]
    for scene, result in zip(scenes, results):
        assert read(result.output) == local_png(scene)
    assert listing(out) == sorted(
        [os.path.basename(s).replace(".textproto", ".png") for s in scenes] + [MANIFEST])
    client.wait_for_workers(2)


@pytest.mark.parametrize("names,clash", [
    (["x/a.textproto", "x/a.textproto"], "a.png"),
    (["x/a.textproto", "y/a.textproto"], "a.png"),
    (["x/b.textproto", "x/b.txt", "x/c.textproto"], "b.png"),
])
def test_duplicate_names_refused_before_anything_runs(tmp_path, names, clash):
    out = tmp_path / "out"
    with pytest.raises(ValueError) as caught:
        farm.render_many([str(tmp_path / n) for n in names], str(out),
                         client="tcp://127.0.0.1:1", progress=False)
    assert clash in str(caught.value)
    for name in set(names):
        if name.split("/")[-1].startswith(clash[:-4]):
            assert repr(str(tmp_path / name)) in str(caught.value)
    assert not out.exists()


@pytest.mark.parametrize("kwargs,error,words", [
    (dict(scenes="a.textproto"), TypeError, "list"),
    (dict(scenes=[3]), TypeError, "int"),
    (dict(scenes=["a\0b.textproto"]), ValueError, "NUL"),
    (dict(ambient="bright"), TypeError, "ambient"),
    (dict(ambient=float("nan")), ValueError, "ambient"),
    (dict(threads=0), ValueError, "threads"),
    (dict(threads=1.5), TypeError, "threads"),
    (dict(retries=-1), ValueError, "retries"),
    (dict(client=42), TypeError, "client"),
    (dict(out_dir=None), TypeError, "out_dir"),
    (dict(out_dir="o\0ut"), ValueError, "out_dir"),
])
def test_bad_arguments(tmp_path, kwargs, error, words):
    scene = write(tmp_path / "a.textproto", scene_text(0))
    call = dict(scenes=[scene], out_dir=str(tmp_path / "out"), progress=False)
    call.update(kwargs)
    with pytest.raises(error, match=words):
        farm.render_many(call.pop("scenes"), call.pop("out_dir"), **call)


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_unreachable_scheduler_names_the_address(tmp_path):
    scene = write(tmp_path / "a.textproto", scene_text(0))
    address = "tcp://127.0.0.1:%d" % free_port()
    with dask.config.set({"distributed.comm.timeouts.connect": "2s"}):
        with pytest.raises(ConnectionError, match=address):
            farm.render_many([scene], str(tmp_path / "out"), client=address,
                             progress=False)


@pytest.mark.parametrize("bands", [1, 3, 7, 24, 100])
def test_bands_equal_the_whole(client, scenes, bands):
    scene = scenes[1]  # uses two meshes
    whole = glimrakit.render(scene)
    stitched = farm.render_bands(scene, client=client, bands=bands)
    assert stitched.dtype == np.uint8 and stitched.shape == whole.shape
    assert np.array_equal(stitched, whole)


def test_bands_of_a_message_and_of_bad_scenes(client, scenes, tmp_path):
    message = glimrakit.load(scenes[3])
    folder = os.path.dirname(scenes[3])
    expected = glimrakit.render(message, base_dir=folder, ambient=0.4)
    assert np.array_equal(
        farm.render_bands(message, client=client, base_dir=folder, ambient=0.4),
        expected)
    with pytest.raises(RuntimeError, match="absent.obj"):
        farm.render_bands(write(tmp_path / "m.textproto", scene_text(1, objs=["absent.obj"])),
                          client=client)
    with pytest.raises(MemoryError):
        farm.render_bands(write(tmp_path / "h.textproto",
                                "width: 200000 height: 200000 saveFile: true\n"),
                          client=client)
    with pytest.raises(ValueError, match="bands"):
        farm.render_bands(scenes[0], client=client, bands=0)


INTERRUPTED_RUN = """
import sys
from glimrakit import farm

if __name__ == "__main__":
    try:
        farm.render_many(sys.argv[2:], sys.argv[1], progress=False)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        sys.exit(3)
"""


def test_ctrl_c_keeps_finished_pictures_and_resumes(client, tmp_path):
    """Ctrl-C in a process running its own local cluster: KeyboardInterrupt,
    whole pictures only, and the next call renders just the rest."""
    scenes = [write(tmp_path / "s" / ("c%02d.textproto" % i),
                    scene_text(i, width=320, height=240))
              for i in range(40)]
    script = write(tmp_path / "run.py", INTERRUPTED_RUN)
    out = tmp_path / "out"
    run = subprocess.Popen([sys.executable, script, str(out)] + scenes,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        while run.poll() is None and not (
                out.exists() and any(n.endswith(".png") for n in os.listdir(str(out)))):
            time.sleep(0.01)
        run.send_signal(signal.SIGINT)
        stdout, stderr = run.communicate(timeout=120)
    finally:
        if run.poll() is None:
            run.kill()
    assert run.returncode == 3, stderr.decode()
    assert stdout == b"interrupted\n"
    kept = [n for n in listing(out) if n != MANIFEST]
    assert kept and len(kept) < len(scenes)
    assert all(n.endswith(".png") for n in kept)  # no temporary file
    by_name = {os.path.basename(s).replace(".textproto", ".png"): s for s in scenes}
    for name in kept:
        assert read(out / name) == local_png(by_name[name])
    # A picture written just as the signal came may be missing from it.
    recorded = (json.loads(read(out / MANIFEST))["pictures"]
                if (out / MANIFEST).exists() else {})
    assert set(recorded) <= set(kept)

    results = farm.render_many(scenes, str(out), client=client, progress=False)
    assert {os.path.basename(r.output) for r in results if r.reused} == set(recorded)
    for scene, result in zip(scenes, results):
        assert read(result.output) == local_png(scene)

def glimra_cli(capsys, *args):
    """The command line in this process: (exit status, standard error)."""
    from glimrakit import cli

    capsys.readouterr()
    with dask.config.set({"distributed.comm.timeouts.connect": "2s"}):
        try:
            code = cli.main(list(args))
        except SystemExit as e:  # argparse's usage errors
            code = e.code
    return code, capsys.readouterr().err


def test_command_line(client, tmp_path, capsys):
    address = client.scheduler.address
    good = [write(tmp_path / ("g%d.textproto" % i), scene_text(i)) for i in range(3)]
    bad = write(tmp_path / "bad.textproto", "width: 32\nheight: x\n")
    out = str(tmp_path / "out")

    # The installed entry point, end to end.
    run = subprocess.run([sys.executable, "-m", "glimrakit", "farm"] + good
                         + ["-o", out, "--scheduler", address, "-q"],
                         capture_output=True, text=True)
    assert run.returncode == 0
    assert re.fullmatch(r"glimra: rendered 3, reused 0, failed 0 in [0-9.]+ s\n",
                        run.stderr), run.stderr
    for scene in good:
        name = os.path.basename(scene).replace(".textproto", ".png")
        assert read(os.path.join(out, name)) == local_png(scene)

    # A failing scene: one line naming it and the reason, exit status 1.
    code, err = glimra_cli(capsys, "farm", good[0], bad, "-o", out,
                           "--scheduler", address, "-q", "--ambient", "carry")
    assert code == 1
    lines = err.splitlines()
    assert len(lines) == 2 and lines[0].startswith("glimra: %s:2:" % bad)
    assert lines[1].startswith("glimra: rendered 0, reused 1, failed 1 in ")

    unreachable = "tcp://127.0.0.1:%d" % free_port()
    code, err = glimra_cli(capsys, "farm", good[0], "-o", out, "--scheduler", unreachable)
    assert code == 2 and unreachable in err

    clash = write(tmp_path / "x" / "g0.textproto", scene_text(0))
    code, err = glimra_cli(capsys, "farm", good[0], clash, "-o", out,
                           "--scheduler", address)
    assert code == 2 and "g0.png" in err and clash in err


@pytest.mark.parametrize("args", [
    ["--workers", "0"],
    ["--ambient", "dim"],
    ["--retries", "-1"],
    ["--threads", "0"],
    ["--scheduler", "tcp://127.0.0.1:1", "--workers", "2"],
    [],  # no -o
])
def test_command_line_usage_errors(tmp_path, capsys, args):
    scene = write(tmp_path / "a.textproto", scene_text(0))
    if args:
        args = ["-o", str(tmp_path / "out")] + args
    code, err = glimra_cli(capsys, "farm", scene, *args)
    assert code == 2, err
    assert "usage" in err
    assert not (tmp_path / "out").exists()


def test_an_output_that_cannot_be_written_fails_alone(client, tmp_path):
    scenes = [write(tmp_path / ("f%02d.textproto" % i), scene_text(i))
              for i in range(4)]
    # A scene named like the writer's temporary files keeps its picture.
    odd = write(tmp_path / ".glimra-tmp-x.textproto", scene_text(9))
    out = tmp_path / "out"
    os.makedirs(str(out / "f01.png"))  # a folder where a picture goes
    os.symlink("/dev/full", str(out / "f02.png"))  # a full disk
    leftover = out / ".f03.png.0123abcd.tmp"  # an interrupted write's
    leftover.write_bytes(b"partial")
    old = os.umask(0o027)
    try:
        results = farm.render_many(scenes + [odd], str(out), client=client,
                                   progress=False)
    finally:
        os.umask(old)
    assert [r.ok for r in results] == [True, False, False, True, True]
    assert "f01.png" in results[1].error and "Is a directory" in results[1].error
    assert results[2].error == "Failed to write /dev/full: No space left on device"
    for r in (results[0], results[3], results[4]):
        assert stat.S_IMODE(os.stat(r.output).st_mode) == 0o640
    assert not leftover.exists()
    failures = json.loads(read(out / MANIFEST))["failures"]
    assert sorted(failures) == ["f01.png", "f02.png"]
    assert failures["f01.png"]["error"] == results[1].error

    # The next run keeps what is current, tries the failures again, and
    # keeps a replaced picture's mode.
    os.rmdir(str(out / "f01.png"))
    os.chmod(str(out / "f00.png"), 0o604)
    write(scenes[0], scene_text(10))
    again = farm.render_many(scenes + [odd], str(out), client=client,
                             progress=False)
    assert [(r.ok, r.reused) for r in again] == [
        (True, False), (True, False), (False, False), (True, True), (True, True)]
    assert stat.S_IMODE(os.stat(again[0].output).st_mode) == 0o604
    assert read(out / ".glimra-tmp-x.png") == local_png(odd)
    assert sorted(json.loads(read(out / MANIFEST))["failures"]) == ["f02.png"]


@pytest.mark.parametrize("content", [
    b"\x00garbage", b"[" * 100000, b'{"version": 1, "pictures": []}',
    b'{"version": 1, "pictures": {"a.png": {"input": 3, "png": "x"}}}'])
def test_an_unusable_manifest_is_treated_as_absent(client, tmp_path, content):
    one = write(tmp_path / "one.textproto", scene_text(1))
    out = tmp_path / "out"
    os.makedirs(str(out))
    (out / MANIFEST).write_bytes(content)
    with pytest.warns(RuntimeWarning, match="cannot be used"):
        (result,) = farm.render_many([one], str(out), client=client,
                                     progress=False)
    assert result.ok and not result.reused
    assert list(json.loads(read(out / MANIFEST))["pictures"]) == ["one.png"]


def test_a_manifest_that_is_a_folder_stops_the_run_before_it_starts(tmp_path):
    one = write(tmp_path / "one.textproto", scene_text(1))
    os.makedirs(str(tmp_path / "out" / MANIFEST))
    with pytest.raises(OSError, match="manifest .*%s: it is a folder" % MANIFEST):
        farm.render_many([one], str(tmp_path / "out"),
                         client="tcp://127.0.0.1:%d" % free_port())


def test_bands_of_a_picture_render_refuses_are_refused_before_sending(tmp_path):
    huge = write(tmp_path / "huge.textproto",
                 "width: 100000 height: 100000 saveFile: false\n")
    with pytest.raises(MemoryError) as error:
        glimrakit.render(huge)
    # No scheduler listens there: the refusal comes before any connection.
    with pytest.raises(MemoryError) as banded:
        farm.render_bands(huge, client="tcp://127.0.0.1:%d" % free_port())
    assert str(banded.value) == str(error.value)


def test_refused_connection_says_so(tmp_path, capsys):
    one = write(tmp_path / "one.textproto", scene_text(1))
    address = "tcp://127.0.0.1:%d" % free_port()
    code, err = glimra_cli(capsys, "farm", one, "-o", str(tmp_path / "out"),
                           "--scheduler", address)
    assert code == 2
    assert err == ("glimra: Cannot reach the Dask scheduler at %s: the "
                   "connection was refused (is a scheduler running there?)\n"
                   % address)


def test_json_lines_and_failures_as_they_come(client, tmp_path, capsys):
    good = write(tmp_path / "good.textproto", scene_text(1))
    bad = write(tmp_path / "bad.textproto", "width: 32\nheight: x\n")
    missing = str(tmp_path / "missing.textproto")
    out = str(tmp_path / "out")
    code = cli_main(["farm", good, bad, missing, "-o", out, "-q", "--json",
                     "--scheduler", client.scheduler.address])
    captured = capsys.readouterr()
    assert code == 1
    lines = [json.loads(line) for line in captured.out.splitlines()]
    assert sorted(r["scene"] for r in lines) == sorted([good, bad, missing])
    by_scene = {r["scene"]: r for r in lines}
    assert by_scene[good]["error"] is None and by_scene[good]["attempts"] == 1
    assert by_scene[good]["png_sha256"] == hashlib.sha256(local_png(good)).hexdigest()
    err = captured.err.splitlines()
    # The scene's path once, then the reason.
    assert err[:2] == [
        "glimra: " + by_scene[bad]["error"],
        "glimra: %s: Cannot open scene file: No such file or directory" % missing]
    assert re.fullmatch(r"glimra: rendered 1, reused 0, failed 2 in [0-9.]+ s",
                        err[2])


def cli_main(args):
    from glimrakit import cli
    return cli.main(args)


def test_local_cluster_with_8787_taken_warns_nothing(tmp_path, capsys):
    one = write(tmp_path / "one.textproto", scene_text(1))
    taken = socket.socket()
    try:
        taken.bind(("127.0.0.1", 8787))
        taken.listen()
    except OSError:
        pass  # taken already
    try:
        code = cli_main(["farm", one, "-o", str(tmp_path / "out"), "-q"])
    finally:
        taken.close()
    err = capsys.readouterr().err.splitlines()
    assert code == 0
    assert [line for line in err if "dashboard at" not in line] == [err[-1]]
    assert err[-1].startswith("glimra: rendered 1, reused 0, failed 0 in ")
