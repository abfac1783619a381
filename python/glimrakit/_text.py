"""Scene text in and out: load, parse, to_text."""

import os
from typing import Tuple, Union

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
        raise ValueError(_located(name, error, text)) from None
    if not scene.IsInitialized():
        # Reported where the text ends, every missing field named.
        line, column = _end_of(text)
        raise ValueError("%s:%d:%d: required fields missing: %s"
                         % (name, line, column,
                            ", ".join(_missing_fields(scene))))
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


def _missing_fields(scene: Message) -> "list[str]":
    # Part of the runtime's API, though not of its type stubs.
    return list(getattr(scene, "FindInitializationErrors")())


def _located(name: str, error: "text_format.ParseError",
             text: Union[str, bytes]) -> str:
    message = str(error)
    line, column = error.GetLine(), error.GetColumn()
    if line is None or column is None:
        return "%s: %s" % (name, message)
    # The runtime writes "LINE:COLUMN : " and, for some errors, the line's
    # text in quotes; the place goes after the name instead, as in every
    # other "NAME:LINE:COLUMN: message".
    prefix = "%d:%d : " % (line, column)
    if message.startswith(prefix):
        message = message[len(prefix):]
    lines = _text_of(text).split("\n")
    if 1 <= line <= len(lines):
        quoted = "'%s': " % lines[line - 1]
        if message.startswith(quoted):
            message = message[len(quoted):]
    return "%s:%d:%d: %s" % (name, line, column, message)


def _text_of(text: Union[str, bytes]) -> str:
    if isinstance(text, bytes):
        return text.decode("utf-8", "replace")
    return text


def _end_of(text: Union[str, bytes]) -> Tuple[int, int]:
    """Where the text ends, 1-based, counted as the C++ parser counts: in
    bytes, a tab advancing to the next multiple of 8."""
    data = text.encode("utf-8") if isinstance(text, str) else text
    line = column = 0
    for byte in data:
        if byte == 0x0A:
            line += 1
            column = 0
        elif byte == 0x09:
            column += 8 - column % 8
        else:
            column += 1
    return line + 1, column + 1
