"""The output folder of a farm run: pictures and the manifest, nothing else.

Every file goes in through a temporary file in the same folder and a rename,
so a picture or a manifest is either whole or absent. Temporary files share
one prefix, so that what an interrupted run left behind can be cleared.
"""

import hashlib
import json
import os
import tempfile
from typing import Dict, Optional

MANIFEST = ".glimra-manifest.json"
_TEMP_PREFIX = ".glimra-tmp-"
_VERSION = 1


def write_atomically(folder: str, name: str, data: bytes) -> str:
    path = os.path.join(folder, name)
    fd, temp = tempfile.mkstemp(prefix=_TEMP_PREFIX, dir=folder)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.replace(temp, path)
    except BaseException:
        try:
            os.unlink(temp)
        except OSError:
            pass
        raise
    return path


def clear_temporaries(folder: str) -> None:
    for entry in os.scandir(folder):
        if entry.name.startswith(_TEMP_PREFIX) and entry.is_file():
            try:
                os.unlink(entry.path)
            except OSError:
                pass


def file_sha256(path: str) -> Optional[str]:
    try:
        with open(path, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()
    except OSError:
        return None


class Manifest:
    """Each picture's input hash and PNG hash, by file name."""

    def __init__(self, folder: str):
        self.folder = folder
        self.path = os.path.join(folder, MANIFEST)
        self.entries: Dict[str, Dict[str, str]] = {}
        self.dirty = False
        try:
            with open(self.path, "rb") as f:
                loaded = json.loads(f.read().decode("utf-8"))
            if loaded.get("version") == _VERSION:
                pictures = loaded.get("pictures", {})
                self.entries = {
                    str(k): {"input": str(v["input"]), "png": str(v["png"])}
                    for k, v in pictures.items()
                }
        except (OSError, ValueError, KeyError, TypeError, AttributeError):
            # A missing or unreadable manifest only costs renders.
            self.entries = {}

    def current(self, name: str, input_hash: str) -> Optional[str]:
        """The PNG hash when the picture on disk was made from this input."""
        entry = self.entries.get(name)
        if entry is None or entry["input"] != input_hash:
            return None
        if file_sha256(os.path.join(self.folder, name)) != entry["png"]:
            return None
        return entry["png"]

    def record(self, name: str, input_hash: str, png_hash: str) -> None:
        self.entries[name] = {"input": input_hash, "png": png_hash}
        self.dirty = True

    def forget(self, name: str) -> None:
        if self.entries.pop(name, None) is not None:
            self.dirty = True

    def save(self) -> None:
        if not self.dirty:
            return
        text = json.dumps(
            {"version": _VERSION, "pictures": self.entries},
            indent=1,
            sort_keys=True,
        )
        write_atomically(self.folder, MANIFEST, text.encode("utf-8") + b"\n")
        self.dirty = False
