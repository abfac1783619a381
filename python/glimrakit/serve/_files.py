"""The files the editor touches: the scene file it loads and saves, and the
folder tree that the scene's meshes and textures must come from."""

import hashlib
import os
import threading
from typing import Any, Iterator, List, Optional, Tuple

from google.protobuf.message import Message

from .. import _core
from ._locate import Path

# Larger text is no longer worth editing in a browser's text box.
MAX_TEXT_BYTES = 16 << 20


class SceneFileError(Exception):
    """The scene file cannot be edited: unreadable, not text, too large."""


class Conflict(Exception):
    """The file on disk is not the one the editor loaded."""

    def __init__(self, version: str, text: Optional[str]) -> None:
        super().__init__("the scene file changed on disk")
        self.version = version
        self.text = text


def _version(data: Optional[bytes]) -> str:
    if data is None:
        return "missing"
    return hashlib.sha256(data).hexdigest()


class SceneFile:
    """One scene file: its text as the editor sees it (lines end in \\n),
    a version naming the bytes on disk, and saving that never replaces
    bytes the editor has not seen."""

    def __init__(self, path: str) -> None:
        self.path = os.path.abspath(path)
        # A link stays a link: saves replace the file it points at.
        self._target = os.path.realpath(self.path)
        self._lock = threading.Lock()
        self._crlf = False

    def create_if_missing(self) -> bool:
        """Writes the scene template when there is no file; True if it did."""
        try:
            # Exclusive: a file that appeared meanwhile is never replaced.
            with open(self.path, "xb") as f:
                f.write(_core.template_text(True).encode("utf-8"))
        except FileExistsError:
            return False
        except OSError as error:
            raise SceneFileError("Cannot write scene file %s: %s"
                                 % (self.path, error.strerror or error)) from None
        self._target = os.path.realpath(self.path)
        return True

    def _read(self) -> Optional[bytes]:
        try:
            with open(self._target, "rb") as f:
                data = f.read(MAX_TEXT_BYTES + 1)
        except FileNotFoundError:
            return None
        except OSError as error:
            raise SceneFileError("Cannot read scene file %s: %s"
                                 % (self.path, error.strerror or error)) from None
        if len(data) > MAX_TEXT_BYTES:
            raise SceneFileError("Scene file %s is larger than %d MiB, too large "
                                 "to edit in the browser"
                                 % (self.path, MAX_TEXT_BYTES >> 20))
        return data

    def _text(self, data: bytes) -> str:
        try:
            text = data.decode("utf-8")
        except UnicodeDecodeError as error:
            raise SceneFileError("Scene file %s is not UTF-8 text (byte %d): it is "
                                 "left as it is" % (self.path, error.start)) from None
        return text.replace("\r\n", "\n")

    def load(self) -> Tuple[str, str]:
        """(text, version) of the file as it is now."""
        with self._lock:
            data = self._read()
            if data is None:
                raise SceneFileError("Scene file %s does not exist" % self.path)
            # A file whose lines all end in \r\n keeps them when saved.
            self._crlf = data.count(b"\r\n") > 0 and data.count(b"\r\n") == data.count(b"\n")
            return self._text(data), _version(data)

    def save(self, text: str, base_version: str) -> str:
        """Writes text over the file, through a temporary file renamed over
        it, if the file is still the version base_version; returns the new
        version. Raises Conflict, naming what is on disk, otherwise."""
        with self._lock:
            on_disk = self._read()
            if _version(on_disk) != base_version:
                text_on_disk = None
                if on_disk is not None:
                    try:
                        text_on_disk = self._text(on_disk)
                    except SceneFileError:
                        pass
                raise Conflict(_version(on_disk), text_on_disk)
            if self._crlf:
                text = text.replace("\n", "\r\n")
            data = text.encode("utf-8")
            _core.write_file(os.fsencode(self._target), data)
            return _version(data)


def _repeated(field: Any) -> bool:
    flag = getattr(field, "is_repeated", None)  # label's successor
    return bool(flag) if flag is not None else field.label == field.LABEL_REPEATED


def referenced_paths(scene: Message) -> Iterator[Tuple[Path, str, str]]:
    """Every file name a scene's entries name (meshes, textures: the string
    fields below the top level), with its field path and that path as the
    messages write it ("obj[1].fname"). The top-level fname names the
    picture, which the editor never writes."""
    def walk(message: Message, prefix: Path,
             shown: str) -> Iterator[Tuple[Path, str, str]]:
        for field, value in message.ListFields():
            repeated = _repeated(field)
            for index, item in enumerate(value if repeated else [value]):
                path = prefix + ((field.name, index),)
                name = shown + field.name + ("[%d]" % index if repeated else "")
                if field.type == field.TYPE_MESSAGE:
                    yield from walk(item, path, name + ".")
                elif field.type == field.TYPE_STRING and prefix:
                    yield path, name, item
    return walk(scene, (), "")


def inside(root: str, base_dir: str, name: str) -> bool:
    """Whether the file name, relative to base_dir, lies in root's tree once
    links and .. are resolved. root is a resolved path."""
    try:
        resolved = os.path.realpath(os.path.join(base_dir, name))
    except ValueError:  # a NUL character: no such file anywhere
        return False
    return os.path.commonpath([resolved, root]) == root


def outside_paths(scene: Message, root: str,
                  base_dir: str) -> List[Tuple[Path, str, str]]:
    return [(path, shown, name) for path, shown, name in referenced_paths(scene)
            if not inside(root, base_dir, name)]
