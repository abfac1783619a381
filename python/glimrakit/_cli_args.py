"""Argument types of the command line: each refuses bad text with a reason."""

import argparse
import math
from typing import Union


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


def ambient_or_carry(text: str) -> Union[str, float]:
    if text == "carry":
        return text
    return finite_float(text, "a number or 'carry'")
