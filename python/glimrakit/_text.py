"""Scene text in and out: load, parse, to_text."""

import os
from typing import Union

from google.protobuf import text_format
from google.protobuf.message import Message

from ._args import display_path, fs_path
from ._scene import Scene


def parse(text: Union[str, bytes], *, name: str = "<text>") -> Scene:
    """Parses scene text strictly into a new Scene.

    Raises ValueError "NAME:LINE:COLUMN: message" for a syntax error, an
    unknown field or a missing required field; name stands for the file.
    """
    if not isinstance(text, (str, bytes)):
        raise TypeError("text must be str or bytes, not " + type(text).__name__)
    if not isinstance(name, str):
        raise TypeError("name must be str, not " + type(name).__name__)
    scene = Scene()
    try:
        text_format.Parse(text, scene)
    except text_format.ParseError as error:
        raise ValueError(_located(name, error)) from None
    if not scene.IsInitialized():
        # Reported where the text ends, like any other error of the whole.
        line, column = _end_of(text)
        raise ValueError("%s:%d:%d: Message missing required fields: %s"
                         % (name, line, column,
                            ", ".join(scene.FindInitializationErrors())))
    return scene


def load(path: Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]) -> Scene:
    """Reads and parses the scene file at path (see parse)."""
    raw = fs_path(path, "path")
    shown = display_path(raw)
    try:
        with open(raw, "rb") as f:
            data = f.read()
    except IsADirectoryError as error:
        # What reading a folder opened as a file reports.
        raise RuntimeError("Cannot read scene file %s: %s"
                           % (shown, error.strerror)) from None
    except OSError as error:
        raise RuntimeError("Cannot open scene file %s: %s"
                           % (shown, error.strerror or error)) from None
    return parse(data, name=shown)


def to_text(scene: Message) -> str:
    """The scene as protobuf text, which parse() reads back to an equal message."""
    if not isinstance(scene, Message) or scene.DESCRIPTOR.full_name != "glimra.Scene":
        raise TypeError("scene must be a glimrakit.Scene, not " + type(scene).__name__)
    return text_format.MessageToString(scene)


def _located(name: str, error: "text_format.ParseError") -> str:
    message = str(error)
    line, column = error.GetLine(), error.GetColumn()
    if line is None:
        return "%s: %s" % (name, message)
    # The runtime prefixes "LINE:COLUMN : "; the name goes in front instead.
    prefix = "%d:%d : " % (line, column)
    if message.startswith(prefix):
        message = message[len(prefix):]
    return "%s:%d:%d: %s" % (name, line, column, message)


def _end_of(text: Union[str, bytes]) -> "tuple[int, int]":
    if isinstance(text, bytes):
        text = text.decode("utf-8", "replace")
    lines = text.split("\n")
    return len(lines), len(lines[-1]) + 1
