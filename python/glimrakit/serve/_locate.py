"""Where things are in scene text: the line and column of each field, and
of the field an error message is about.

A field's place is keyed by its path, a tuple of (name, index) steps:
("obj", 1), ("fname", 0) is the fname of the second obj entry. Lines and
columns count from 1, in characters.
"""

import re
from typing import Dict, List, Optional, Sequence, Tuple

Path = Tuple[Tuple[str, int], ...]
Place = Tuple[int, int]

_TOKEN = re.compile(r"""
    (?P<space>\s+)
  | (?P<comment>\#[^\n]*)
  | (?P<string>"(?:[^"\\\n]|\\.)*"?|'(?:[^'\\\n]|\\.)*'?)
  | (?P<word>[-+]?[\w.]+)
  | (?P<punct>.)
""", re.VERBOSE | re.DOTALL)

_CLOSERS = {"{": "}", "<": ">"}


def _tokens(text: str) -> List[Tuple[str, str, Place]]:
    out = []
    line, line_start = 1, 0
    for match in _TOKEN.finditer(text):
        kind = match.lastgroup or "punct"
        if kind not in ("space", "comment"):
            out.append((kind, match.group(), (line, match.start() - line_start + 1)))
        newlines = match.group().count("\n")
        if newlines:
            line += newlines
            line_start = match.start() + match.group().rindex("\n") + 1
    return out


def field_places(text: str) -> Dict[Path, Place]:
    """The place of every field name in text that parses as a scene."""
    tokens = _tokens(text)
    places: Dict[Path, Place] = {}
    try:
        _message(tokens, 0, (), places, None)
    except (IndexError, RecursionError):
        pass  # text that does not parse: what was found so far
    return places


def _message(tokens: Sequence[Tuple[str, str, Place]], i: int, prefix: Path,
             places: Dict[Path, Place], closer: Optional[str]) -> int:
    counts: Dict[str, int] = {}

    def value(i: int, name: str, place: Place) -> int:
        index = counts.get(name, 0)
        counts[name] = index + 1
        path = prefix + ((name, index),)
        places.setdefault(path, place)
        opener = tokens[i][1]
        if opener in _CLOSERS:
            return _message(tokens, i + 1, path, places, _CLOSERS[opener])
        i += 1
        while i < len(tokens) and tokens[i][0] == "string":
            i += 1  # adjacent strings are one value
        return i

    while i < len(tokens):
        kind, text, place = tokens[i]
        if text == closer:
            return i + 1
        i += 1
        if kind != "word":
            continue
        if i < len(tokens) and tokens[i][1] == ":":
            i += 1
        if tokens[i][1] == "[":  # a list: field: [a, b] or [{...}, {...}]
            i += 1
            while tokens[i][1] != "]":
                i = value(i, text, place)
                if tokens[i][1] == ",":
                    i += 1
            i += 1
        else:
            i = value(i, text, place)
        if i < len(tokens) and tokens[i][1] in (",", ";"):
            i += 1
    return i


_LOCATED = re.compile(r"^(?:.*?):(\d+):(\d+): (.*)$", re.DOTALL)
_FIELD_PATH = re.compile(r"^([a-z_]\w*(?:\[\d+\])?(?:\.[a-z_]\w*(?:\[\d+\])?)*)")
_FIELD_AFTER = re.compile(r"^[^:]*: (\w+) is\b")
_STEP = re.compile(r"(\w+)(?:\[(\d+)\])?")


def split_located(message: str) -> Optional[Tuple[int, int, str]]:
    """(line, column, message) of a "NAME:LINE:COLUMN: message" error."""
    first = message.split("\n", 1)[0]
    match = _LOCATED.match(first)
    if match is None:
        return None
    return int(match.group(1)), int(match.group(2)), match.group(3)


def _path_of(text: str) -> Path:
    return tuple((name, int(index or 0)) for name, index in _STEP.findall(text))


def _deepest(path: Path, places: Dict[Path, Place]) -> Optional[Place]:
    for end in range(len(path), 0, -1):
        place = places.get(path[:end])
        if place is not None:
            return place
    return None


def place_of_error(message: str, places: Dict[Path, Place],
                   mentions: Sequence[Tuple[Path, str]] = ()) -> Optional[Place]:
    """The place of the field a render error is about, when it names one:
    a field path at its start ("camera.fov_degrees is ...",
    "obj[1] (...): scale is ..."), one of mentions (a path and the text,
    such as a mesh file name, whose appearance in the message points at
    it), or the picture's size. Of glimrakit's collected problems
    ("scene: camera... \nscene: samples..."), the first is placed."""
    message = message.split("\n", 1)[0]
    if message.startswith("scene: "):
        message = message[len("scene: "):]
    match = _FIELD_PATH.match(message)
    if match is not None:
        path = _path_of(match.group(1))
        after = _FIELD_AFTER.match(message[match.end():])
        if after is not None:
            path += ((after.group(1), 0),)
        place = _deepest(path, places)
        if place is not None:
            return place
    for path, mention in mentions:
        if mention and mention in message:
            place = _deepest(path, places)
            if place is not None:
                return place
    if re.search(r"\bpicture\b", message):
        return places.get((("width", 0),))
    return None
