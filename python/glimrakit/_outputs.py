"""The files one render leaves for `glimra render` and `glimra farm`: the
picture, and with --passes and --float, OpenEXR files beside it.

For a picture NAME.png the passes go to NAME.<pass>.exr, and --float writes
the colour as NAME.exr instead of the 8-bit PNG. The command line and the
farm's workers both make the bytes here, so a file is the same wherever it
was rendered, and the same as glimrakit.save of the same array.
"""

import argparse
import os
from typing import Any, Callable, Dict, List, Optional, Sequence

from . import _core, _save
from ._render import PASSES


def pass_list(text: str) -> List[str]:
    """--passes: pass names separated by commas."""
    names = [name.strip() for name in text.split(",") if name.strip()]
    unknown = [name for name in names if name not in PASSES]
    if unknown:
        raise argparse.ArgumentTypeError(
            "unknown pass %s; the passes are %s"
            % (", ".join(repr(n) for n in unknown), ",".join(PASSES)))
    if not names:
        raise argparse.ArgumentTypeError("no pass named; the passes are "
                                         + ",".join(PASSES))
    return list(dict.fromkeys(names))


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--passes", type=pass_list, default=[], metavar="P,...",
        help="also write these passes as NAME.<pass>.exr beside each picture: "
             + ",".join(PASSES))
    parser.add_argument(
        "--float", dest="float_colour", action="store_true",
        help="write the colour as floats to NAME.exr instead of an 8-bit PNG")


def suffixes(passes: Sequence[str], float_colour: bool) -> List[str]:
    """What each file adds to the picture's name without its extension, the
    picture first."""
    return ([".exr" if float_colour else ".png"]
            + ["." + name + ".exr" for name in passes])


def render_files(render_passes: Callable[[List[str]], Dict[str, Any]],
                 passes: Sequence[str], float_colour: bool,
                 ) -> Optional[Dict[str, bytes]]:
    """The bytes of every file by suffix, rendered in one pass through
    render_passes(names); None when only the 8-bit picture is wanted, which
    the plain render makes."""
    if not passes and not float_colour:
        return None
    arrays = render_passes(list(dict.fromkeys(["color", *passes])))
    colour = arrays["color"]
    files = {}
    # The 8-bit picture from the float colour: render()'s bytes exactly.
    if float_colour:
        files[".exr"] = _save.encode_as(".exr", colour)
    else:
        files[".png"] = _save.encode_as(".png", colour, bits=8)
    for name in passes:
        files["." + name + ".exr"] = _save.encode_as(".exr", arrays[name])
    return files


def file_path(picture: bytes, suffix: str) -> bytes:
    """Where the file of a suffix goes for the picture's path: the 8-bit
    picture at the path itself, the others beside it."""
    if suffix == ".png":
        return picture
    return os.path.splitext(picture)[0] + suffix.encode()


def write_files(picture: bytes, files: Dict[str, bytes]) -> None:
    for suffix, data in files.items():
        _core.write_file(file_path(picture, suffix), data)
