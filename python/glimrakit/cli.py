"""The glimra command line: render scenes to PNG files, write example and
template scenes.

Exit status: 0 when everything worked, 1 when any scene or file failed, 2 for
a usage error.
"""

import argparse
import os
import sys
from typing import List, Optional

from . import _args, _cli_args, _core, _outputs
from .farm import _cli as _farm_cli
from ._png import save_png
from ._render import render, render_passes
from ._scene import Scene
from .serve import _cli as _serve_cli

_FAILURES = (OSError, RuntimeError, ValueError, MemoryError)


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="glimra", description="Render glimra scenes and write scene files.")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True

    r = commands.add_parser(
        "render", help="render scene files to PNG",
        description="Render each scene to a PNG, whatever its saveFile says: "
                    "to its fname (relative to the scene's folder), or with -o "
                    "to DIR/<scene name>.png.")
    r.add_argument("scenes", nargs="+", metavar="SCENE")
    r.add_argument("-o", "--output-dir", metavar="DIR",
                   help="write the pictures to this folder")
    r.add_argument("--threads", type=_cli_args.positive_int, metavar="N",
                   help="worker threads (default: the CPUs this process may use)")
    r.add_argument("--ambient", type=_cli_args.finite_float, metavar="X",
                   help="ambient light level for every scene, overriding theirs")
    r.add_argument("-q", "--quiet", action="store_true",
                   help="no progress bar")
    _outputs.add_arguments(r)

    e = commands.add_parser("example", help="write the example scene",
                            description="Write the example scene to PATH.")
    e.add_argument("path", metavar="PATH")

    t = commands.add_parser("template", help="write a scene template",
                            description="Write a scene template to PATH.")
    t.add_argument("path", metavar="PATH")
    t.add_argument("--no-comments", action="store_true",
                   help="leave out the comments")

    _farm_cli.add_parser(commands)
    _serve_cli.add_parser(commands)
    return parser


def _fail(what: str, error: BaseException) -> None:
    print("glimra: %s: %s" % (what, error), file=sys.stderr, flush=True)


def _output_path(scene: str, fname: bytes, output_dir: Optional[str]) -> bytes:
    if output_dir is not None:
        name = os.path.splitext(os.path.basename(os.fsencode(scene)))[0]
        return os.path.join(os.fsencode(output_dir), name + b".png")
    return os.path.join(os.path.dirname(os.fsencode(scene)), fname)


def _render_one(scene: str, options: argparse.Namespace) -> None:
    path = _args.fs_path(scene, "scene")
    # Read once: a scene from a pipe cannot be read again.
    parsed = _core.parse_scene_file(path)
    message = Scene.FromString(parsed.serialized)
    folder = os.path.dirname(path)
    progress = None
    bar = None
    if not options.quiet:
        from tqdm import tqdm  # type: ignore[import-untyped, unused-ignore]
        bar = tqdm(desc=os.path.basename(scene), unit="row", leave=False)

        def progress(done: int, total: int) -> None:
            bar.total = total
            bar.update(done - bar.n)
            if done == total:
                bar.refresh()
    files = None
    try:
        files = _outputs.render_files(
            lambda names: render_passes(message, names, base_dir=folder,
                                        threads=options.threads,
                                        ambient=options.ambient, progress=progress),
            options.passes, options.float_colour)
        if files is None:
            pixels = render(message, base_dir=folder, threads=options.threads,
                            ambient=options.ambient, progress=progress)
    finally:
        if bar is not None:
            bar.close()
    out = _output_path(scene, parsed.fname, options.output_dir)
    if files is None:
        save_png(pixels, out)
    else:
        _outputs.write_files(out, files)


def _render(options: argparse.Namespace) -> int:
    if options.output_dir is not None:
        try:
            os.makedirs(options.output_dir, exist_ok=True)
        except OSError as error:
            _fail(options.output_dir, error)
            return 1
    failed = 0
    for scene in options.scenes:
        try:
            _render_one(scene, options)
        except _FAILURES as error:
            _fail(scene, error)
            failed += 1
    return 1 if failed else 0


def _generate(options: argparse.Namespace) -> int:
    try:
        path = _args.fs_path(options.path, "PATH")
        if options.command == "example":
            _core.generate_example(path)
        else:
            _core.generate_template(path, not options.no_comments)
    except _FAILURES as error:
        _fail(options.path, error)
        return 1
    return 0


def main(argv: Optional[List[str]] = None) -> int:
    options = _parser().parse_args(argv)
    try:
        if options.command == "render":
            return _render(options)
        if options.command == "farm":
            return _farm_cli.run(options)
        if options.command == "serve":
            return _serve_cli.run(options)
        return _generate(options)
    except KeyboardInterrupt:
        print("glimra: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
