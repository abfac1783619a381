"""glimrakit.render: the same bytes as RenderScene, bands, threads, ambient,
the interpreter lock, cancellation and bad arguments."""
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import glimra
import glimrakit
from kit_helpers import (EXAMPLES, REPO, TETRA, png_pixels, random_scene,
                         reference_png)

# Scenes whose pictures the tests below know from RenderScene. Each lives in
# scenes/, with meshes beside it in scenes/meshes and the shipped duck in obj/.
TEXTS = {
    "ivory": """width: 9 height: 7 saveFile: true fname: "ivory.png"
sphere { position { x: 0 y: 0 z: -16 } radius: 2 material: ivory }
light { position { x: 0 y: 10 z: -4 } intensity: 1.5 }
sphere { position { x: 0 y: 5 z: -9 } radius: 1 }""",
    "ambient": """width: 12 height: 10 saveFile: true fname: "ambient.png"
ambient_light: 0.6 show_checkerboard: true
sphere { position { x: 1 y: 0 z: -6 } radius: 1.5 material: red_rubber }""",
    "empty": 'width: 5 height: 3 saveFile: false fname: "empty.png"',
    "mesh": """width: 24 height: 18 saveFile: true fname: "out/mesh.png"
show_checkerboard: true
obj { fname: "meshes/tetra.obj" translation { x: -0.5 y: -0.5 z: -3 }
      material: glass }
obj { fname: "../obj/duck.obj" translation { x: 1 y: -1 z: -6 } material: mirror }
light { position { x: -3 y: 4 z: 2 } intensity: 1.2 }""",
}
RANDOM_SEEDS = range(12)


@pytest.fixture(scope="module")
def scenes(tmp_path_factory):
    """{name: (scene path, pixels of the PNG that RenderScene wrote)}."""
    root = tmp_path_factory.mktemp("kit")
    folder = root / "scenes"
    (folder / "meshes").mkdir(parents=True)
    (folder / "out").mkdir()
    (folder / "meshes" / "tetra.obj").write_text(TETRA)
    shutil.copytree(os.path.join(REPO, "obj"), str(root / "obj"))
    for name in ("example", "showcase"):
        shutil.copy(os.path.join(EXAMPLES, name + ".textproto"), str(folder))
    texts = dict(TEXTS)
    for seed in RANDOM_SEEDS:
        texts["random%d" % seed] = random_scene(
            seed, fname="random%d.png" % seed,
            mesh="meshes/tetra.obj" if seed % 3 == 0 else None)
    for name, text in texts.items():
        (folder / (name + ".textproto")).write_text(text.replace(
            "saveFile: false", "saveFile: true"))
    found = {}
    for name in ["example", "showcase"] + sorted(texts):
        path = str(folder / (name + ".textproto"))
        found[name] = (path, png_pixels(reference_png(path)))
    return found


def test_same_bytes_as_render_scene(scenes, tmp_path, monkeypatch):
    # From another folder: mesh paths still resolve against the scene's.
    monkeypatch.chdir(tmp_path)
    for name, (path, expected) in scenes.items():
        pixels = glimrakit.render(path)
        assert pixels.dtype == np.uint8 and pixels.flags.c_contiguous
        assert pixels.shape == expected.shape, name
        assert np.array_equal(pixels, expected), name
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("threads", [1, 2, 3, 8])
def test_threads_and_bands_give_the_same_bytes(scenes, threads):
    for name in ("showcase", "mesh", "random0", "random4", "random7"):
        path, expected = scenes[name]
        height = expected.shape[0]
        assert np.array_equal(glimrakit.render(path, threads=threads), expected), name
        cuts = sorted({0, height, height // 3, height // 2, min(height, 5)})
        bands = [glimrakit.render(path, threads=threads, rows=(a, b))
                 for a, b in zip(cuts, cuts[1:])]
        assert np.array_equal(np.concatenate(bands), expected), name
        one = glimrakit.render(path, threads=threads, rows=(height - 1, height))
        assert np.array_equal(one, expected[-1:]), name


def test_plain_search_gives_the_same_bytes(scenes):
    for name in ("mesh", "random3", "random6", "ivory"):
        path, expected = scenes[name]
        assert np.array_equal(glimrakit.render(path, search="plain"), expected), name


def test_scene_messages_render_like_their_files(scenes, monkeypatch):
    for name in ("mesh", "random0", "example"):
        path, expected = scenes[name]
        folder = os.path.dirname(path)
        scene = glimrakit.load(path)
        assert np.array_equal(glimrakit.render(scene, base_dir=folder), expected)
        monkeypatch.chdir(folder)
        assert np.array_equal(glimrakit.render(scene), expected)
        # A message built in Python, through its text.
        again = glimrakit.parse(glimrakit.to_text(scene))
        assert np.array_equal(glimrakit.render(again), expected)


def test_base_dir_for_a_message_and_a_file(scenes, tmp_path):
    path, expected = scenes["mesh"]
    moved = tmp_path / "elsewhere.textproto"
    shutil.copy(path, str(moved))
    with pytest.raises(RuntimeError) as error:
        glimrakit.render(moved)
    assert os.path.join(str(tmp_path), "meshes/tetra.obj") in str(error.value)
    assert np.array_equal(
        glimrakit.render(moved, base_dir=os.path.dirname(path)), expected)


def test_ambient_from_the_scene_or_the_argument(scenes, tmp_path):
    path, with_level = scenes["ambient"]
    text = open(path).read()
    bare = tmp_path / "bare.textproto"
    bare.write_text(text.replace("ambient_light: 0.6", ""))
    default = png_pixels(reference_png(str(bare)))
    assert not np.array_equal(default, with_level)
    assert np.array_equal(glimrakit.render(bare), default)
    assert np.array_equal(glimrakit.render(bare, ambient=0.6), with_level)
    assert np.array_equal(glimrakit.render(path, ambient=0.05), default)
    assert np.array_equal(glimrakit.render(path, ambient=0.6), with_level)
    scene = glimrakit.load(path)
    assert np.array_equal(glimrakit.render(scene), with_level)
    scene.ClearField("ambient_light")
    assert np.array_equal(glimrakit.render(scene), default)


def test_history_independence(scenes, tmp_path, monkeypatch):
    """Neither module's carried ambient level reaches the other, nor a later
    render of the kit."""
    path, with_level = scenes["ambient"]
    bare = tmp_path / "bare.textproto"
    bare.write_text(open(path).read().replace("ambient_light: 0.6", "")
                    .replace("ambient.png", "bare.png"))
    fresh = png_pixels(reference_png(str(bare)))
    monkeypatch.chdir(tmp_path)
    # The kit renders a scene that sets a level; the module then renders one
    # that sets none, in this process: it still sees the fresh level.
    glimrakit.render(path)
    glimra.RenderScene(str(bare))
    assert np.array_equal(png_pixels((tmp_path / "bare.png").read_bytes()), fresh)
    # The module carries 0.6 after this; the kit does not read it.
    glimra.RenderScene(path)
    try:
        assert np.array_equal(glimrakit.render(bare), fresh)
        assert np.array_equal(glimrakit.render(glimrakit.load(bare)), fresh)
    finally:
        reset = tmp_path / "reset.textproto"
        reset.write_text("width: 1 height: 1 saveFile: false "
                         "show_elapsed_time: false ambient_light: 0.05")
        glimra.RenderScene(str(reset))


def test_nothing_printed_nothing_written(scenes, capfd, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    path, _ = scenes["ivory"]
    folder = os.path.dirname(path)
    before = sorted(os.listdir(folder))
    os.remove(os.path.join(folder, "ivory.png"))
    glimrakit.render(path)
    glimrakit.render(glimrakit.load(path))
    import ctypes
    ctypes.CDLL(None).fflush(None)
    assert capfd.readouterr() == ("", "")
    assert sorted(os.listdir(folder)) == [n for n in before if n != "ivory.png"]
    assert os.listdir(tmp_path) == []


def test_zero_sized_pictures():
    scene = glimrakit.Scene(width=0, height=4, saveFile=True)
    assert glimrakit.render(scene).shape == (4, 0, 3)
    scene.width, scene.height = 6, 0
    assert glimrakit.render(scene).shape == (0, 6, 3)


def test_progress_reports_on_the_calling_thread(scenes):
    path, expected = scenes["showcase"]
    calls = []
    me = threading.get_ident()

    def progress(done, total):
        calls.append((done, total, threading.get_ident()))

    glimrakit.render(path, progress=progress, threads=2)
    height = expected.shape[0]
    assert calls[-1] == (height, height, me)
    assert {c[1:] for c in calls} == {(height, me)}
    done = [c[0] for c in calls]
    assert done == sorted(done) and 0 <= done[0]
    calls.clear()
    glimrakit.render(path, progress=progress, rows=(10, 30))
    assert calls[-1] == (20, 20, me)


def test_progress_bar_on_stderr(scenes, capsys):
    path, expected = scenes["random1"]
    assert np.array_equal(glimrakit.render(path, progress=True), expected)
    out, err = capsys.readouterr()
    assert out == ""
    assert "%d/%d" % (expected.shape[0], expected.shape[0]) in err


def test_failing_progress_callback_stops_the_render(scenes):
    path, _ = scenes["showcase"]

    def progress(done, total):
        raise ZeroDivisionError("from the callback")

    with pytest.raises(ZeroDivisionError, match="from the callback"):
        glimrakit.render(path, progress=progress)


# A scene that takes a while through the plain search: many shapes, no tree.
def slow_scene(folder, size=160, spheres=400):
    lines = ['width: %d height: %d saveFile: false' % (size, size)]
    for i in range(spheres):
        lines.append("sphere { position { x: %g y: %g z: %g } radius: 0.3 material: glass }"
                     % ((i % 20) - 10, (i // 20) % 20 - 10, -20 - i % 7))
    path = folder / "slow.textproto"
    path.write_text("\n".join(lines))
    return str(path)


def test_other_threads_run_during_a_render(tmp_path):
    path = slow_scene(tmp_path)
    ticks = [0]
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks[0] += 1
            time.sleep(0.0005)  # gives the lock away, needs it back

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        before = ticks[0]
        glimrakit.render(path, search="plain", threads=1)
        during = ticks[0] - before
    finally:
        stop.set()
        ticker.join()
    # Held for the whole render, the lock would stop the ticker at once.
    assert during > 20


def test_two_threads_render_at_once(scenes):
    names = ["showcase", "mesh", "random2", "example"]
    results = {}
    # Each render waits in its first progress call until every render has
    # got that far: renders that could not run side by side never would.
    meet = threading.Barrier(len(names), timeout=120)

    def work(name):
        path, _ = scenes[name]
        first = [True]

        def progress(done, total):
            if first[0]:
                first[0] = False
                meet.wait()

        results[name, 1] = glimrakit.render(path, threads=1, progress=progress)
        results[name, 2] = glimrakit.render(path, threads=2)

    workers = [threading.Thread(target=work, args=(n,)) for n in names]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    for name in names:
        for threads in (1, 2):
            assert np.array_equal(results[name, threads], scenes[name][1]), name


def test_cancel_from_another_thread(tmp_path):
    path = slow_scene(tmp_path, size=400)
    cancel = threading.Event()
    started = threading.Event()
    outcome = []

    def work():
        try:
            outcome.append(glimrakit.render(path, search="plain", cancel=cancel,
                                            progress=lambda d, t: started.set()))
        except glimrakit.Cancelled as error:
            outcome.append(error)

    worker = threading.Thread(target=work)
    worker.start()
    started.wait()
    cancel.set()
    worker.join()
    assert len(outcome) == 1 and isinstance(outcome[0], glimrakit.Cancelled)
    # Set before the start: stopped before any row.
    rows = []
    with pytest.raises(glimrakit.Cancelled):
        glimrakit.render(path, cancel=cancel, progress=lambda d, t: rows.append(d))
    assert rows in ([], [0])


def test_cancelled_pickles_under_its_name():
    import pickle
    error = pickle.loads(pickle.dumps(glimrakit.Cancelled("stopped")))
    assert type(error) is glimrakit.Cancelled and str(error) == "stopped"


CTRL_C = """
import os, sys, glimrakit
started = False
def progress(done, total):
    global started
    if not started:
        started = True
        print("started", flush=True)
try:
    glimrakit.render(sys.argv[1], search="plain", progress=progress)
    print("finished")
except KeyboardInterrupt:
    print("interrupted")
"""


def test_ctrl_c_stops_a_render(tmp_path):
    path = slow_scene(tmp_path, size=2000, spheres=800)
    child = subprocess.Popen([sys.executable, "-c", CTRL_C, path],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert child.stdout.readline() == b"started\n"
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert (child.returncode, out, err) == (0, b"interrupted\n", b"")


def big_scene(tmp_path):
    return str(write(tmp_path, "big.textproto",
                     "width: 100000 height: 2000000000 saveFile: false"))


def write(folder, name, text):
    path = folder / name
    path.write_text(text)
    return path


SMALL = "width: 6 height: 4 saveFile: false"

BAD = [
    # keyword arguments, error type, words of the message
    (dict(threads=0), ValueError, "threads must be at least 1"),
    (dict(threads=-3), ValueError, "threads must be at least 1"),
    (dict(threads=1.5), TypeError, "threads must be an int"),
    (dict(threads=True), TypeError, "threads must be an int"),
    (dict(threads="2"), TypeError, "threads must be an int"),
    (dict(rows=(0, 0)), ValueError, "rows=(0, 0) is not a band"),
    (dict(rows=(3, 2)), ValueError, "rows=(3, 2) is not a band"),
    (dict(rows=(-1, 2)), ValueError, "rows=(-1, 2) is not a band"),
    (dict(rows=(0, 5)), ValueError, "<= 4 (the picture's height)"),
    (dict(rows=(4, 5)), ValueError, "rows=(4, 5) is not a band"),
    (dict(rows=(0.0, 2)), TypeError, "rows must be a (start, stop) pair of ints"),
    (dict(rows=(0, 1, 2)), TypeError, "rows must be a (start, stop) pair"),
    (dict(rows="0:2"), TypeError, "rows must be a (start, stop) pair"),
    (dict(ambient=float("nan")), ValueError, "ambient must be finite"),
    (dict(ambient=float("inf")), ValueError, "ambient must be finite"),
    (dict(ambient="0.1"), TypeError, "ambient must be a number"),
    (dict(search="fast"), ValueError, "search must be 'tree' or 'plain'"),
    (dict(search=None), TypeError, "search must be 'tree' or 'plain'"),
    (dict(cancel=True), TypeError, "cancel must be a threading.Event"),
    (dict(progress="bar"), TypeError, "progress must be a callable"),
    (dict(base_dir=3), TypeError, "base_dir must be a str, bytes or os.PathLike"),
    (dict(base_dir="a\0b"), ValueError, "base_dir contains a NUL character"),
]


@pytest.mark.parametrize("kwargs,error,words", BAD, ids=[repr(c[0]) for c in BAD])
def test_bad_arguments(kwargs, error, words, tmp_path):
    path = write(tmp_path, "s.textproto", SMALL)
    with pytest.raises(error) as raised:
        glimrakit.render(path, **kwargs)
    assert words in str(raised.value)
    with pytest.raises(error) as raised:
        glimrakit.render(glimrakit.load(path), **kwargs)
    assert words in str(raised.value)


BAD_SCENES = [
    # scene argument (made in tmp_path), error type, words ({} = tmp_path)
    (lambda d: 3, TypeError, "scene must be a path or a glimrakit.Scene"),
    (lambda d: None, TypeError, "scene must be a path or a glimrakit.Scene"),
    (lambda d: glimrakit.Scene.Pos(), TypeError, "not glimra.Scene.Pos"),
    (lambda d: str(d) + "/a\0b", ValueError, "scene contains a NUL character"),
    (lambda d: d / "missing.textproto", RuntimeError,
     "Cannot open scene file {}/missing.textproto: No such file or directory"),
    (lambda d: d, RuntimeError, "{}"),
    (lambda d: write(d, "bad.textproto", "width: 3\nheight: 2 saveFile: yes"),
     ValueError, "{}/bad.textproto:2:"),
    (lambda d: write(d, "part.textproto", "width: 3\n"), ValueError,
     "{}/part.textproto:2:1: required fields missing: height"),
    (lambda d: glimrakit.Scene(width=3), ValueError,
     "scene: height is missing"),
    (lambda d: write(d, "nomesh.textproto", SMALL + ' obj { fname: "gone.obj" }'),
     RuntimeError, "{}/gone.obj"),
    (lambda d: write(d, "badmesh.textproto", SMALL + ' obj { fname: "bad.obj" }'),
     RuntimeError, "bad.obj:2"),
    (lambda d: write(d, "neg.textproto", "width: -3 height: 2 saveFile: false"),
     ValueError, "-3x2"),
    (big_scene, MemoryError, "Not enough memory to render a 100000x2000000000 picture"),
    (lambda d: write(d, "wide.textproto", "width: 2000000000 height: 1 saveFile: false"),
     ValueError, "wide.textproto: width is 2000000000: too wide, a row of 6000000000 bytes"),
]


@pytest.mark.parametrize("make,error,words", BAD_SCENES)
def test_bad_scenes(make, error, words, tmp_path):
    (tmp_path / "bad.obj").write_text("v 0 0 0\nf 1 0 1\n")
    with pytest.raises(error) as raised:
        glimrakit.render(make(tmp_path))
    assert words.format(tmp_path) in str(raised.value)
