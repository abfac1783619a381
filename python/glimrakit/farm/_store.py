"""The output folder of a farm run: pictures and the manifest, nothing else.

Every file goes in through the writer that save_png uses: a new file beside
the target (0666 under the umask, or the mode of the file it replaces),
flushed to disk and renamed over it, so a picture or a manifest is either
whole or absent. Its temporary names (".NAME.XXXXXXXX.tmp") end in .tmp, so
they never clash with a picture (.png) or the manifest; what an interrupted
run left behind for this run's own files is cleared.
"""

import hashlib
import json
import os
import re
import warnings
from typing import Any, Dict, Iterable, Optional

MANIFEST = ".glimra-manifest.json"
_VERSION = 1
# The writer's temporary names: "." + the first 64 bytes of the name +
# "." + eight hex digits + ".tmp".
_TEMP = re.compile(r"^\.(.+)\.[0-9a-f]{8}\.tmp$", re.DOTALL)
_FIELDS: Dict[str, Any] = {"input": str, "png": str, "error": str, "attempts": int,
           "seconds": (int, float), "worker": str, "scene": str}


def write_atomically(folder: str, name: str, data: bytes, cancel=None) -> str:
    """Writes data to folder/name; OSError naming the path when it fails."""
    from glimrakit import _core

    path = os.path.join(folder, name)
    try:
        _core.write_file(os.fsencode(path), data, cancel)
    except RuntimeError as e:
        # The writer's message names the path and the reason.
        raise OSError(str(e)) from None
    return path


def clear_temporaries(folder: str, names: Iterable[str]) -> None:
    """Removes what an interrupted write of one of these names left."""
    stems = {os.fsencode(n)[:64] for n in list(names) + [MANIFEST]}
    try:
        entries = list(os.scandir(folder))
    except OSError:
        return
    for entry in entries:
        match = _TEMP.match(entry.name)
        if match is None or os.fsencode(match.group(1)) not in stems:
            continue
        try:
            if entry.is_file(follow_symlinks=False):
                os.unlink(entry.path)
        except OSError:
            pass


def file_sha256(path: str) -> Optional[str]:
    try:
        with open(path, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()
    except OSError:
        return None


def _entries(loaded: Any, key: str) -> Dict[str, Dict[str, Any]]:
    """The entries under key, each field checked; ValueError when any is
    not what this version writes."""
    part = loaded.get(key, {})
    if not isinstance(part, dict):
        raise ValueError("%r is not an object" % key)
    entries = {}
    for name, entry in part.items():
        if not isinstance(entry, dict):
            raise ValueError("the entry for %r is not an object" % name)
        for field, value in entry.items():
            kind = _FIELDS.get(field)
            if kind is not None and value is not None and (
                    isinstance(value, bool) or not isinstance(value, kind)):
                raise ValueError("the entry for %r has a bad %r" % (name, field))
        entries[name] = dict(entry)
    return entries


def _reason(error: BaseException) -> str:
    if isinstance(error, RecursionError):
        return "nested too deeply"
    if isinstance(error, UnicodeDecodeError):
        return "not UTF-8 text"
    if isinstance(error, json.JSONDecodeError):
        return "not JSON: " + str(error)
    if isinstance(error, OSError):
        return error.strerror or str(error)
    return str(error)


class Manifest:
    """What the folder's last runs made of each scene, by picture name:
    the input hash and PNG hash of each picture written, and the error,
    attempts, time and worker of each scene that failed."""

    def __init__(self, folder: str):
        self.folder = folder
        self.path = os.path.join(folder, MANIFEST)
        self.pictures: Dict[str, Dict[str, Any]] = {}
        self.failures: Dict[str, Dict[str, Any]] = {}
        self.dirty = False
        if os.path.isdir(self.path):
            raise OSError("Cannot use the manifest %s: it is a folder; move it "
                          "away so that the run can keep its record there"
                          % self.path)
        try:
            with open(self.path, "rb") as f:
                loaded = json.loads(f.read().decode("utf-8"))
            if not isinstance(loaded, dict) or loaded.get("version") != _VERSION:
                raise ValueError("not a manifest of this version")
            pictures = _entries(loaded, "pictures")
            for entry in pictures.values():
                if not isinstance(entry.get("input"), str) or \
                        not isinstance(entry.get("png"), str):
                    raise ValueError("a picture without its hashes")
            self.pictures = pictures
            self.failures = _entries(loaded, "failures")
        except FileNotFoundError:
            pass
        except (OSError, ValueError, RecursionError) as e:
            # Unusable: every picture renders again, and the file is
            # rewritten at the end.
            self.pictures, self.failures = {}, {}
            self.dirty = True
            warnings.warn("the manifest %s cannot be used (%s); every scene "
                          "renders again and it is rewritten"
                          % (self.path, _reason(e)), RuntimeWarning, stacklevel=3)

    def current(self, name: str, input_hash: str) -> Optional[str]:
        """The PNG hash when the picture on disk was made from this input."""
        entry = self.pictures.get(name)
        if entry is None or entry["input"] != input_hash:
            return None
        if file_sha256(os.path.join(self.folder, name)) != entry["png"]:
            return None
        return entry["png"]

    def record(self, name: str, input_hash: str, png_hash: str,
               **details: Any) -> None:
        self.pictures[name] = dict(details, input=input_hash, png=png_hash)
        self.failures.pop(name, None)
        self.dirty = True

    def record_failure(self, name: str, input_hash: str, error: str,
                       **details: Any) -> None:
        # The picture on disk (if any) is no longer this scene's.
        self.pictures.pop(name, None)
        self.failures[name] = dict(details, input=input_hash, error=error)
        self.dirty = True

    def save(self) -> None:
        if not self.dirty:
            return
        text = json.dumps(
            {"version": _VERSION, "pictures": self.pictures,
             "failures": self.failures},
            indent=1,
            sort_keys=True,
        )
        write_atomically(self.folder, MANIFEST, text.encode("utf-8") + b"\n")
        self.dirty = False
