"""glimra serve SCENE [--port N] [--host ADDR] [--root DIR] [--no-open]."""

import argparse
import os
import sys
import threading
import webbrowser


def _port(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not a whole number: %r" % text) from None
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError("must be from 0 to 65535, not %d" % value)
    return value


def add_parser(commands: "argparse._SubParsersAction[argparse.ArgumentParser]") -> None:
    s = commands.add_parser(
        "serve", help="edit a scene in the browser, re-rendered as you type",
        description="Serve an editor for SCENE (created from the template when "
                    "missing) on this machine, print its address and open it in "
                    "the browser. Ctrl-C stops it.")
    s.add_argument("scene", metavar="SCENE")
    s.add_argument("--port", type=_port, default=0, metavar="N",
                   help="port to listen on (default: a free one)")
    s.add_argument("--host", default="127.0.0.1", metavar="ADDR",
                   help="address to listen on (default 127.0.0.1: this machine "
                        "only)")
    s.add_argument("--root", metavar="DIR",
                   help="folder whose tree meshes and textures may be read from "
                        "(default: the scene's folder)")
    s.add_argument("--no-open", action="store_true",
                   help="do not open the address in a browser")


def _can_open_browser() -> bool:
    # Without a display the standard browser lookup falls back to a text
    # browser, which would take over this terminal.
    if sys.platform.startswith(("linux", "freebsd", "openbsd", "netbsd")):
        return bool(os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"))
    return True


def run(options: argparse.Namespace) -> int:
    # The server's modules load only for this command.
    from ._files import SceneFileError
    from ._http import Editor, is_loopback

    if options.root is not None and not os.path.isdir(options.root):
        print("glimra serve: --root %s is not a folder" % options.root, file=sys.stderr)
        return 2
    try:
        editor = Editor(options.scene, host=options.host, port=options.port,
                        root=options.root)
    except (SceneFileError, RuntimeError) as error:
        print("glimra serve: %s" % error, file=sys.stderr)
        return 1
    except OSError as error:
        print("glimra serve: cannot listen on %s port %d: %s"
              % (options.host, options.port, error.strerror or error), file=sys.stderr)
        return 1
    if editor.created:
        print("glimra serve: wrote a new scene from the template: %s"
              % editor.scene.path, file=sys.stderr)
    if not is_loopback(options.host):
        print("glimra serve: warning: listening on %s, not on this machine only: "
              "anyone who can reach it and learns the address with its token can "
              "read and change %s, and the connection is not encrypted"
              % (options.host, editor.scene.path), file=sys.stderr)
    print(editor.url, flush=True)
    print("glimra serve: editing %s; Ctrl-C stops" % editor.scene.path,
          file=sys.stderr, flush=True)
    if not options.no_open and _can_open_browser():
        threading.Thread(target=webbrowser.open, args=(editor.url,), daemon=True).start()
    try:
        editor.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        editor.close()
    print("glimra serve: stopped", file=sys.stderr)
    return 0
