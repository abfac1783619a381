"""The pictures of the source build in this interpreter (`make module`),
against which other builds are compared."""
import os
import shutil

import glimra
import glimrakit

from hiding import ROOT

# Scene files of examples/ and the pictures glimra.RenderScene saves them as.
SCENES = [("example.textproto", "GeneratedSceneImg.png"),
          ("showcase.textproto", "showcase.png")]


def source_pictures(scenes, here, extra=()):
    """Renders the scenes of the folder scenes (an examples/ copy) in a copy
    made under here: glimra.RenderScene's files, and glimrakit's bytes as
    the farm writes them, keyed "farm/NAME.png". extra: more (scene file,
    picture) pairs of that folder to render with glimra.RenderScene."""
    shutil.copytree(str(scenes), str(here / "examples"))
    shutil.copytree(os.path.join(ROOT, "obj"), str(here / "obj"))
    for _, name in SCENES + list(extra):
        if os.path.exists(str(here / "examples" / name)):
            os.remove(str(here / "examples" / name))
    cwd = os.getcwd()
    os.chdir(str(here / "examples"))
    try:
        pictures = {}
        for scene, name in SCENES:
            glimra.RenderScene(scene)
            with open(name, "rb") as f:
                pictures[name] = f.read()
            pictures["farm/" + scene.replace(".textproto", ".png")] = glimrakit.png_bytes(
                glimrakit.render(scene))
        for scene, name in extra:
            glimra.RenderScene(scene)
            with open(name, "rb") as f:
                pictures[name] = f.read()
    finally:
        os.chdir(cwd)
    return pictures


def protobuf_runtime_symbols(nm_lines):
    """The symbols of protobuf's own runtime among lines of `nm -C` output:
    those in its namespace that are not instances for the scene's classes."""
    names = [line.split(None, 2)[-1] if line[:1] != " " else line.split(None, 1)[-1]
             for line in nm_lines if line.strip()]
    return [n for n in names if "google::" in n.split("(")[0] and "glimra::" not in n]
