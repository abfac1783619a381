"""Argument types of the command line: each refuses bad text with a reason."""

import argparse
import math
from typing import Tuple, Union


def _whole_number(text: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not a whole number: %r" % text) from None


def positive_int(text: str) -> int:
    value = _whole_number(text)
    if value < 1:
        raise argparse.ArgumentTypeError("must be at least 1, not %d" % value)
    return value


def non_negative_int(text: str) -> int:
    value = _whole_number(text)
    if value < 0:
        raise argparse.ArgumentTypeError("must be 0 or more, not %d" % value)
    return value


def finite_float(text: str, expected: str = "a number") -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not %s: %r" % (expected, text)) from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError("must be finite, not %r" % text)
    return value


def picture_size(text: str) -> Tuple[int, int]:
    """WxH, e.g. 640x480."""
    parts = text.lower().split("x")
    if len(parts) != 2:
        raise argparse.ArgumentTypeError(
            "not a size WIDTHxHEIGHT such as 640x480: %r" % text)
    width, height = (_whole_number(p.strip()) for p in parts)
    if width < 1 or height < 1:
        raise argparse.ArgumentTypeError(
            "width and height must be at least 1, not %r" % text)
    return width, height


def samples_per_pixel(text: str) -> int:
    from . import _core

    value = _whole_number(text)
    most = _core.max_samples_per_pixel
    if not 1 <= value <= most:
        raise argparse.ArgumentTypeError(
            "must be from 1 to %d, not %d" % (most, value))
    return value


def ambient_or_carry(text: str) -> Union[str, float]:
    if text == "carry":
        return text
    return finite_float(text, "a number or 'carry'")
