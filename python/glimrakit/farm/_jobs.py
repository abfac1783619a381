"""The client side of a farm run: what each scene needs, read and hashed here.

Workers share no file system with the client. So the client reads every
scene file and every file it names (meshes and textures), and a job carries
the scene as a serialized message whose file names are replaced by the
files' sha256; the workers fetch each file by that hash once and keep it in
a local cache.
"""

import hashlib
import math
import os
import struct
from dataclasses import dataclass, field
from typing import Dict, Iterator, List, Optional, Sequence, Tuple, Union

# The level a scene renders with when nothing sets it, as the renderer keeps
# it: a single-precision number.
DEFAULT_AMBIENT = struct.unpack("<f", struct.pack("<f", 0.05))[0]

# Bumped when what goes into an input hash changes, so old manifests miss.
_HASH_VERSION = b"glimra-farm-input-1\0"


@dataclass
class InputFile:
    """A mesh or texture a scene names, as read by the client."""

    kind: str  # "mesh" or "texture"
    sha256: str
    path: str  # the path the client read it from, for messages
    data: bytes = field(repr=False)


@dataclass
class Job:
    """One scene of a run, ready to ship (or already failed)."""

    index: int
    scene: str  # the path as given
    name: str  # output file name, "<scene name>.png"
    payload: bytes = b""  # the serialized scene, file names replaced by hashes
    files: List[InputFile] = field(default_factory=list)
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

    return glimrakit.parse(text, name=name)


def resolve_input(scene: str, fname: str) -> str:
    """A mesh or texture path as render resolves it: against the scene
    file's folder."""
    if os.path.isabs(fname):
        return fname
    return os.path.join(os.path.dirname(scene), fname)


def _repeated(field) -> bool:
    # Newer protobuf releases say is_repeated; older ones only the label.
    repeated = getattr(field, "is_repeated", None)
    if repeated is not None:
        return bool(repeated)
    return field.label == field.LABEL_REPEATED


def named_files(message) -> Iterator[Tuple[str, object, str]]:
    """Every file the renderer reads for this scene, as (kind, holder,
    field name): the obj entries' meshes, then the textures of the custom
    materials in use, entry kind by entry kind. Any repeated entry with a
    custom material counts, so a new kind of shape needs nothing here."""
    for obj in message.obj:
        yield "mesh", obj, "fname"
    for kind in message.DESCRIPTOR.fields:
        entry_type = kind.message_type
        if (not _repeated(kind) or entry_type is None
                or "custom_material" not in entry_type.fields_by_name):
            continue
        for entry in getattr(message, kind.name):
            # Render reads a texture only while the custom material is on.
            if (entry.custom_material_enabled
                    and entry.custom_material.HasField("texture")):
                yield "texture", entry.custom_material, "texture"


def _open_error(kind: str, path: str, error: OSError) -> str:
    # The renderer's own words for a file it cannot open.
    why = error.strerror or str(error)
    if kind == "texture":
        return "Cannot open the texture %s: %s" % (path, why)
    return "Failed to open the .obj file: %s: %s" % (path, why)


# What reading each path gave: its sha256 and bytes, or the error.
FileCache = Dict[str, Union[Tuple[str, bytes], OSError]]


def gather_files(message, scene: str, cache: FileCache) -> List[InputFile]:
    """Reads the files the scene names (resolved against the folder of the
    path `scene`), points the message at their sha256 and returns them in
    order. A file that cannot be read raises RuntimeError with the
    renderer's message. Names the renderer refuses on its own (empty, with a
    NUL byte) are left for it to name."""
    files = []
    for kind, holder, name in named_files(message):
        fname = getattr(holder, name)
        if not fname or "\0" in fname:
            continue
        path = resolve_input(scene, fname)
        if path not in cache:
            try:
                data = read_file(path)
                cache[path] = (hashlib.sha256(data).hexdigest(), data)
            except OSError as e:
                cache[path] = e
        read = cache[path]
        if isinstance(read, OSError):
            raise RuntimeError(_open_error(kind, path, read))
        sha, data = read
        setattr(holder, name, sha)
        files.append(InputFile(kind, sha, path, data))
    return files


def _input_hash(text: bytes, files: Sequence[InputFile], level: float) -> str:
    h = hashlib.sha256(_HASH_VERSION)
    h.update(struct.pack("<Q", len(text)))
    h.update(text)
    for f in files:
        h.update(f.kind.encode("ascii") + b"\0" + f.sha256.encode("ascii"))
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
            file_cache: FileCache) -> Job:
    """Parses a scene strictly, reads its meshes and textures and builds
    its job."""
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
    try:
        files = gather_files(message, scene, file_cache)
    except RuntimeError as e:
        job.error = str(e)
        return job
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
    # Fields the scene leaves out stay out: they read as their defaults.
    job.payload = message.SerializePartialToString()
    job.files = files
    job.input_hash = _input_hash(text, files, level)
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
    file_cache: FileCache = {}
    return [
        prepare(i, path, name, text, error, ambient, level, file_cache)
        for i, (path, name, text, error, level) in enumerate(
            zip(paths, names, texts, errors, levels)
        )
    ]
