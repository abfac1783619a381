"""The client side of a farm run: what each scene needs, read and hashed here.

Workers share no file system with the client. So the client reads every
scene file and every mesh it names, and a job carries the scene as a
serialized message whose mesh names are replaced by the meshes' sha256; the
workers fetch each mesh by that hash once and keep it in a local cache.
"""

import hashlib
import math
import os
import struct
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Sequence, Tuple

# The level a scene renders with when nothing sets it, as the renderer keeps
# it: a single-precision number.
DEFAULT_AMBIENT = struct.unpack("<f", struct.pack("<f", 0.05))[0]

# Bumped when what goes into an input hash changes, so old manifests miss.
_HASH_VERSION = b"glimra-farm-input-1\0"


@dataclass
class Mesh:
    sha256: str
    path: str  # the path the client read it from, for messages
    data: bytes = field(repr=False)


@dataclass
class Job:
    """One scene of a run, ready to ship (or already failed)."""

    index: int
    scene: str  # the path as given
    name: str  # output file name, "<scene name>.png"
    payload: bytes = b""  # the serialized scene, mesh names replaced by hashes
    meshes: List[Mesh] = field(default_factory=list)
    # The level the render is asked for: None lets the scene decide.
    ambient: Optional[float] = None
    input_hash: str = ""
    error: Optional[str] = None
    width: int = 0
    height: int = 0


def estimated_bytes(job: Job, outputs=((), False)) -> int:
    """About the most memory a worker holds for the scene's picture: the
    pixels, the rows the PNG encoder filters, and the PNG itself; with
    passes or float colour, their float arrays (at most 36 bytes a pixel)
    and the OpenEXR files besides."""
    pixels = max(0, job.width) * max(0, job.height)
    total = 9 * pixels + 256 * max(0, job.height)
    passes, float_colour = outputs
    if passes or float_colour:
        total += 2 * 36 * pixels
    return total


def as_float32(value: float) -> float:
    return struct.unpack("<f", struct.pack("<f", value))[0]


def scene_path(scene) -> str:
    """A scene argument as a str path, checked."""
    if isinstance(scene, bytes):
        scene = os.fsdecode(scene)
    elif isinstance(scene, os.PathLike):
        scene = os.fspath(scene)
        if isinstance(scene, bytes):
            scene = os.fsdecode(scene)
    if not isinstance(scene, str):
        raise TypeError(
            "scenes: each scene must be a path (str, bytes or os.PathLike), not "
            + type(scene).__name__
        )
    if "\0" in scene:
        raise ValueError("scenes: the path %r contains a NUL byte" % scene)
    if not scene:
        raise ValueError("scenes: a scene path is empty")
    return scene


def output_name(path: str) -> str:
    """The picture's file name: the scene file's name without its extension."""
    base = os.path.basename(path.rstrip(os.sep)) or path
    stem, ext = os.path.splitext(base)
    return (stem or base) + ".png"


def check_names(paths: Sequence[str]) -> List[str]:
    """Output names in order; refuses a list where two scenes share one."""
    by_name: Dict[str, List[str]] = {}
    for path in paths:
        by_name.setdefault(output_name(path), []).append(path)
    clashes = {n: p for n, p in by_name.items() if len(p) > 1}
    if clashes:
        parts = []
        for name, clashing in sorted(clashes.items()):
            listed = ", ".join(repr(p) for p in clashing)
            parts.append("%s from %s" % (name, listed))
        raise ValueError(
            "scenes: these scenes would write the same output file (list each "
            "scene once, and give scenes in different folders different "
            "names): " + "; ".join(parts)
        )
    return [output_name(p) for p in paths]


def check_ambient(ambient):
    if ambient is None or (isinstance(ambient, str) and ambient == "carry"):
        return ambient
    if isinstance(ambient, bool) or not isinstance(ambient, (int, float)):
        raise TypeError(
            "ambient must be None, 'carry' or a number, not %r" % (ambient,)
        )
    if not math.isfinite(ambient):
        raise ValueError("ambient must be a finite number, not %r" % (ambient,))
    return float(ambient)


def read_file(path: str) -> bytes:
    with open(path, "rb") as f:
        return f.read()


def lenient_ambient(text: bytes) -> Optional[float]:
    """The level that RenderScene's lenient parse of this text would set:
    the C++ parse itself, which stops at the first error keeping what it
    read."""
    from glimrakit import _core

    level = _core.lenient_ambient_light(text)
    return None if level is None else as_float32(level)


def carried_levels(paths: Sequence[str], texts: Sequence[Optional[bytes]]):
    """The level each scene renders with when scenes render one after another
    in one process that starts at the default: a scene whose text was read
    sets the level when it names one, even if it fails later."""
    level = DEFAULT_AMBIENT
    levels = []
    for text in texts:
        if text is not None:
            own = lenient_ambient(text)
            if own is not None:
                level = own
        levels.append(level)
    return levels


def _strict_parse(text: bytes, name: str):
    """The scene message, parsed by the same strict C++ parse as render's."""
    import glimrakit
    from glimrakit import _core

    parsed = _core.parse_scene_text(text, os.fsencode(name))
    return glimrakit.Scene.FromString(parsed.serialized)


def resolve_mesh(scene: str, fname: str) -> str:
    """A mesh path as render resolves it: against the scene file's folder."""
    if os.path.isabs(fname):
        return fname
    return os.path.join(os.path.dirname(scene), fname)


def _input_hash(text: bytes, meshes: Sequence[Mesh], level: float) -> str:
    h = hashlib.sha256(_HASH_VERSION)
    h.update(struct.pack("<Q", len(text)))
    h.update(text)
    for mesh in meshes:
        h.update(b"mesh\0" + mesh.sha256.encode("ascii"))
    h.update(b"ambient\0" + struct.pack("<f", level))
    return h.hexdigest()


def _unreadable(path: str, error: OSError) -> str:
    # The loader's own words for the file it cannot read, when it agrees.
    import glimrakit

    try:
        glimrakit.load(path)
    except Exception as e:
        return str(e)
    return "Cannot open scene file %s: %s" % (path, error.strerror or error)


def prepare(index: int, scene: str, name: str, text: Optional[bytes],
            read_error: Optional[str], ambient, carried: Optional[float],
            mesh_cache: Dict[str, Tuple[Optional[Mesh], Optional[str]]]) -> Job:
    """Parses a scene strictly, reads its meshes and builds its job."""
    import glimrakit

    job = Job(index=index, scene=scene, name=name)
    if read_error is not None or text is None:
        job.error = read_error or "Cannot read scene file %s" % scene
        return job
    try:
        message = _strict_parse(text, scene)
    except (ValueError, RuntimeError) as e:  # the scene's own fault
        job.error = str(e)
        return job
    meshes = []
    for obj in message.obj:
        fname = obj.fname
        if not fname or "\0" in fname:
            # The renderer names this fault itself; nothing to read.
            continue
        path = resolve_mesh(scene, fname)
        if path not in mesh_cache:
            try:
                data = read_file(path)
                mesh_cache[path] = (
                    Mesh(hashlib.sha256(data).hexdigest(), path, data), None)
            except OSError as e:
                mesh_cache[path] = (
                    None,
                    "Failed to open the .obj file: %s: %s"
                    % (path, e.strerror or e),
                )
        found, error = mesh_cache[path]
        if found is None:
            job.error = error
            return job
        obj.fname = found.sha256
        meshes.append(found)
    level: float
    if ambient == "carry":
        level = DEFAULT_AMBIENT if carried is None else carried
        job.ambient = level
    elif ambient is None:
        level = (
            as_float32(message.ambient_light)
            if message.HasField("ambient_light")
            else DEFAULT_AMBIENT
        )
        job.ambient = None
    else:
        level = as_float32(ambient)
        job.ambient = ambient
    job.payload = message.SerializeToString()
    job.meshes = meshes
    job.input_hash = _input_hash(text, meshes, level)
    job.width, job.height = message.width, message.height
    return job


def prepare_all(paths: Sequence[str], names: Sequence[str], ambient) -> List[Job]:
    texts: List[Optional[bytes]] = []
    errors: List[Optional[str]] = []
    for path in paths:
        try:
            texts.append(read_file(path))
            errors.append(None)
        except OSError as e:
            texts.append(None)
            errors.append(_unreadable(path, e))
    levels = carried_levels(paths, texts) if ambient == "carry" else [None] * len(paths)
    mesh_cache: Dict[str, Tuple[Optional[Mesh], Optional[str]]] = {}
    return [
        prepare(i, path, name, text, error, ambient, level, mesh_cache)
        for i, (path, name, text, error, level) in enumerate(
            zip(paths, names, texts, errors, levels)
        )
    ]
