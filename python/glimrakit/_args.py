"""Argument checks shared by the public functions: each names its argument."""

import math
import numbers
import os
from typing import Any, List, Optional, Tuple

import numpy as np


def fs_path(value: Any, name: str) -> bytes:
    """A str, bytes or os.PathLike path as the bytes the system sees."""
    if isinstance(value, (str, bytes)) or isinstance(value, os.PathLike):
        try:
            path = os.fsencode(value)
        except TypeError:
            raise TypeError("%s must be a str, bytes or os.PathLike path, not %s"
                            % (name, type(value).__name__)) from None
    else:
        raise TypeError("%s must be a str, bytes or os.PathLike path, not %s"
                        % (name, type(value).__name__))
    if b"\0" in path:
        raise ValueError("%s contains a NUL character: %r" % (name, value))
    return path


def display_path(path: bytes) -> str:
    """A path for messages: bytes that are not UTF-8 show as \\xNN."""
    return path.decode("utf-8", "backslashreplace")


def thread_count(value: Any) -> Optional[int]:
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError("threads must be an int or None, not " + type(value).__name__)
    if value < 1:
        raise ValueError("threads must be at least 1, not %d" % value)
    return int(value)


def ambient_level(value: Any) -> Optional[float]:
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError("ambient must be a number or None, not " + type(value).__name__)
    level = float(value)
    if not math.isfinite(level):
        raise ValueError("ambient must be finite, not %r" % level)
    return level


def band(value: Any) -> Optional[Tuple[int, int]]:
    """rows=(start, stop) as two ints; checked against the picture later."""
    if value is None:
        return None
    if not isinstance(value, (tuple, list)) or len(value) != 2:
        raise TypeError("rows must be a (start, stop) pair of ints or None, not %r"
                        % (value,))
    start, stop = value
    for bound in (start, stop):
        if isinstance(bound, bool) or not isinstance(bound, numbers.Integral):
            raise TypeError("rows must be a (start, stop) pair of ints, not %r"
                            % (value,))
    return int(start), int(stop)


def check_band(rows: Tuple[int, int], height: int) -> None:
    start, stop = rows
    if not 0 <= start < stop <= height:
        raise ValueError(
            "rows=(%d, %d) is not a band of the picture: it needs "
            "0 <= start < stop <= %d (the picture's height)" % (start, stop, height))


def search_kind(value: Any) -> str:
    if not isinstance(value, str):
        raise TypeError("search must be 'tree' or 'plain', not " + type(value).__name__)
    if value not in ("tree", "plain"):
        raise ValueError("search must be 'tree' or 'plain', not %r" % value)
    return value


def cancel_event(value: Any) -> Any:
    if value is None:
        return None
    if not callable(getattr(value, "is_set", None)):
        raise TypeError("cancel must be a threading.Event or None, not "
                        + type(value).__name__)
    return value


def progress_callback(value: Any) -> Any:
    if value is None or value is False or value is True:
        return value
    if not callable(value):
        raise TypeError("progress must be a callable (rows_done, rows_total), "
                        "True or None, not " + type(value).__name__)
    return value


def pixel_dtype(value: Any) -> str:
    """dtype= of render: "uint8" or "float32", as a name or a numpy dtype."""
    try:
        name = np.dtype(value).name
    except TypeError:
        raise TypeError("dtype must be 'uint8' or 'float32', not %r"
                        % (value,)) from None
    if name not in ("uint8", "float32"):
        raise ValueError("dtype must be 'uint8' or 'float32', not %r" % (value,))
    return name


def pass_names(value: Any, known: Tuple[str, ...]) -> List[str]:
    """passes= of render_passes: a sequence of known pass names."""
    if isinstance(value, str):
        value = [value]
    try:
        names = list(value)
    except TypeError:
        raise TypeError("passes must be a sequence of pass names, not "
                        + type(value).__name__) from None
    for name in names:
        if not isinstance(name, str):
            raise TypeError("passes must be pass names (str), not %r" % (name,))
    unknown = [name for name in names if name not in known]
    if unknown:
        raise ValueError("unknown pass%s %s; the passes are %s"
                         % ("es" if len(unknown) > 1 else "",
                            ", ".join(repr(n) for n in unknown),
                            ", ".join(known)))
    if not names:
        raise ValueError("passes is empty; the passes are " + ", ".join(known))
    # Asked twice, given once.
    return list(dict.fromkeys(names))
