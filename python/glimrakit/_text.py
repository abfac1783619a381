"""Scene text in and out: load, parse, to_text."""

import os
from typing import Union

from google.protobuf import text_format
from google.protobuf.message import Message

from . import _core
from ._args import fs_path
from ._scene import Scene


def parse(text: Union[str, bytes], *, name: str = "<text>") -> Scene:
    """Parses scene text into a new Scene, exactly as render reads a file.

    Fields left out read as their defaults; only width and height must be
    given. Raises ValueError "NAME:LINE:COLUMN: message" for a syntax error,
    an unknown field or preset (with the closest known name), text that is
    not UTF-8, or a missing width or height; name stands for the file.
    """
    if not isinstance(text, (str, bytes)):
        raise TypeError("text must be str or bytes, not " + type(text).__name__)
    if not isinstance(name, str):
        raise TypeError("name must be str, not " + type(name).__name__)
    data = text.encode("utf-8", "surrogatepass") if isinstance(text, str) else text
    return _message(_core.parse_scene_text(data, _name_bytes(name)))


def load(path: Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]) -> Scene:
    """Reads and parses the scene file at path (see parse)."""
    return _message(_core.parse_scene_file(fs_path(path, "path")))


def _name_bytes(name: str) -> bytes:
    # A file name from os.fsdecode gets its own bytes back.
    try:
        return name.encode("utf-8", "surrogateescape")
    except UnicodeEncodeError:
        return name.encode("utf-8", "backslashreplace")


def _message(parsed: _core.ParsedScene) -> Scene:
    scene = Scene()
    scene.MergeFromString(parsed.serialized)
    return scene


def to_text(scene: Message) -> str:
    """The scene as protobuf text, which parse() reads back to an equal message."""
    if not isinstance(scene, Message) or scene.DESCRIPTOR.full_name != "glimra.Scene":
        raise TypeError("scene must be a glimrakit.Scene, not " + type(scene).__name__)
    return text_format.MessageToString(scene)
