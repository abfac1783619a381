"""`glimra render`: scene files to PNG files.

Every scene is read, and where each picture goes is settled, before
anything renders: two scenes that would write the same file are refused
(exit 2) rather than one picture silently replacing the other.
"""

import argparse
import os
import sys
from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Optional, Tuple

from . import _args, _cli_args, _core, _outputs
from ._png import save_png
from ._render import render_parsed
from ._scene import Scene

_FAILURES = (OSError, RuntimeError, ValueError, MemoryError)


def add_parser(commands: Any) -> None:
    r = commands.add_parser(
        "render", help="render scene files to PNG",
        description="Render each scene to a PNG, whatever its saveFile says: "
                    "to its fname (relative to the scene's folder), or with "
                    "-o to DIR/<scene name>.png, or with one scene to -o "
                    "FILE.png. Prints 'wrote PATH' for each picture.")
    r.add_argument("scenes", nargs="+", metavar="SCENE")
    r.add_argument("-o", "--output", "--output-dir", dest="output",
                   metavar="PATH",
                   help="a folder for the pictures, or with one scene a file "
                        "name ending in .png")
    r.add_argument("--size", type=_cli_args.picture_size, metavar="WxH",
                   help="picture size in pixels, e.g. 640x480, instead of "
                        "the scene's")
    r.add_argument("--samples", type=_cli_args.samples_per_pixel, metavar="N",
                   help="samples per pixel (1 to %d) instead of the scene's"
                        % _core.max_samples_per_pixel)
    r.add_argument("--threads", type=_cli_args.positive_int, metavar="N",
                   help="worker threads (default: the CPUs this process may use)")
    r.add_argument("--ambient", type=_cli_args.finite_float, metavar="X",
                   help="ambient light level for every scene, overriding theirs")
    r.add_argument("-q", "--quiet", action="store_true",
                   help="print nothing but errors: no progress bar, no "
                        "'wrote' lines")
    _outputs.add_arguments(r)


class UsageError(Exception):
    """A command line that cannot be carried out as given (exit 2)."""


@dataclass
class _Job:
    scene: str
    parsed: Optional[_core.ParsedScene] = None
    target: Optional[bytes] = None
    error: Optional[BaseException] = None


def _fail(what: str, error: object) -> None:
    """'glimra: WHAT: reason', WHAT once: a scene's own errors start with
    its path already."""
    text = str(error)
    if not text.startswith(what + ":"):
        text = "%s: %s" % (what, text)
    print("glimra: " + text, file=sys.stderr, flush=True)


def _output_mode(output: Optional[str], count: int) -> str:
    """'scene' (each scene's fname), 'folder' or 'file'."""
    if output is None:
        return "scene"
    if os.path.isdir(output):
        return "folder"
    is_png = output.lower().endswith(".png")
    if os.path.lexists(output) and not is_png:
        raise UsageError("-o %s: is not a folder" % output)
    if not is_png:
        return "folder"
    if count > 1:
        raise UsageError(
            "-o %s names one picture, but %d scenes were given: give -o a "
            "folder for several scenes" % (output, count))
    return "file"


def _overridden(parsed: _core.ParsedScene, name: bytes,
                options: argparse.Namespace) -> _core.ParsedScene:
    if options.size is None and options.samples is None:
        return parsed
    scene = Scene()
    scene.MergeFromString(parsed.serialized)
    if options.size is not None:
        scene.width, scene.height = options.size
    if options.samples is not None:
        scene.samples_per_pixel = options.samples
    return _core.parse_scene_bytes(scene.SerializePartialToString(), name)


def _prepare(scene: str, mode: str, output: Optional[str],
             options: argparse.Namespace) -> _Job:
    job = _Job(scene)
    try:
        path = _args.fs_path(scene, "scene")
        if mode == "folder":
            assert output is not None
            stem = os.path.splitext(os.path.basename(path))[0]
            job.target = os.path.join(os.fsencode(output), stem + b".png")
        elif mode == "file":
            assert output is not None
            job.target = os.fsencode(output)
        parsed = _core.parse_scene_file(path)
        if mode == "scene":
            job.target = os.path.join(os.path.dirname(path), parsed.fname)
        job.parsed = _overridden(parsed, path, options)
    except _FAILURES as error:
        job.error = error
    return job


def _check_clashes(jobs: List[_Job]) -> None:
    by_target: Dict[str, List[str]] = {}
    for job in jobs:
        if job.target is not None:
            key = os.fsdecode(os.path.realpath(job.target))
            by_target.setdefault(key, []).append(job.scene)
    clashes = [(t, s) for t, s in by_target.items() if len(s) > 1]
    if clashes:
        parts = ["%s and %s would both write %s"
                 % (", ".join(s[:-1]), s[-1], t) for t, s in clashes]
        raise UsageError("; ".join(parts) + ": nothing was rendered; give "
                         "the scenes different names or render them apart")


def _progress(scene: str, quiet: bool) -> Tuple[List[Any], Optional[Callable[[int, int], None]]]:
    """The bar (in a list, empty until the first rows are done: a scene
    refused before it renders shows none) and the callback that draws it."""
    bars: List[Any] = []
    if quiet:
        return bars, None
    from tqdm import tqdm  # type: ignore[import-untyped, unused-ignore]

    def progress(done: int, total: int) -> None:
        if not bars:
            bars.append(tqdm(desc=os.path.basename(scene), unit="row",
                             total=total, leave=False))
        bar = bars[0]
        bar.total = total
        bar.update(done - bar.n)
        if done == total:
            bar.refresh()
    return bars, progress


def _render_one(job: _Job, options: argparse.Namespace) -> None:
    assert job.parsed is not None and job.target is not None
    path = _args.fs_path(job.scene, "scene")
    bars, progress = _progress(job.scene, options.quiet)
    try:
        folder = os.path.dirname(path)
        parsed = job.parsed
        files = _outputs.render_files(
            lambda names: render_parsed(parsed, folder, passes=names,
                                        threads=options.threads,
                                        ambient=options.ambient,
                                        progress=progress),
            options.passes, options.float_colour)
        if files is None:
            pixels = render_parsed(parsed, folder, threads=options.threads,
                                   ambient=options.ambient, progress=progress)
    finally:
        for bar in bars:
            bar.close()
    target_folder = os.path.dirname(job.target)
    if target_folder:
        os.makedirs(target_folder, exist_ok=True)
    if files is None:
        save_png(pixels, job.target)
        written = [job.target]
    else:
        _outputs.write_files(job.target, files)
        written = [_outputs.file_path(job.target, s) for s in files]
    if not options.quiet:
        for path_written in written:
            print("wrote " + os.fsdecode(path_written), flush=True)


def run(options: argparse.Namespace) -> int:
    try:
        mode = _output_mode(options.output, len(options.scenes))
        jobs = [_prepare(s, mode, options.output, options) for s in options.scenes]
        _check_clashes(jobs)
    except UsageError as error:
        _fail("render", error)
        return 2
    if mode == "folder":
        try:
            os.makedirs(options.output, exist_ok=True)
        except OSError as error:
            _fail(options.output, error)
            return 1
    failed = 0
    for job in jobs:
        try:
            if job.error is not None:
                raise job.error
            _render_one(job, options)
        except _FAILURES as error:
            _fail(job.scene, error)
            failed += 1
    return 1 if failed else 0
