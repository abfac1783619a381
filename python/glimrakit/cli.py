"""The glimra command line: render scenes to PNG files, write example and
template scenes.

Exit status: 0 when everything worked, 1 when any scene or file failed, 2 for
a usage error.
"""

import argparse
import sys
from typing import List, Optional

from . import __version__, _args, _core, _render_cli
from .farm import _cli as _farm_cli
from .serve import _cli as _serve_cli

_FAILURES = (OSError, RuntimeError, ValueError, MemoryError)


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="glimra", description="Render glimra scenes and write scene files.")
    parser.add_argument("--version", action="version",
                        version="glimra " + __version__)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True

    _render_cli.add_parser(commands)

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
            return _render_cli.run(options)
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
