"""The editor's web server: the page, the scene, renders and saves, for the
one person who holds the token, on the address it was started on.

Every request must carry the Host the server was started on (a page of
another site that a name was pointed at this machine gets nothing) and the
token, first in the address and then in a cookie that only this origin's
own requests send. Changing requests must come from the page itself: JSON
only, and an Origin, when the browser sends one, of this server.
"""

import hmac
import ipaddress
import json
import os
import secrets
import socket
import threading
from http import HTTPStatus
from http.cookies import CookieError, SimpleCookie
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Dict, Optional, Set, Tuple
from urllib.parse import parse_qs, urlsplit

from .._text import parse
from ._files import (MAX_TEXT_BYTES, Conflict, SceneFile, SceneFileError, outside_paths,
                     referenced_paths)
from ._jobs import Event, Renderer, error_event
from ._locate import field_places, split_located

_STATIC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "static")
_PAGES = {
    "/": ("index.html", "text/html; charset=utf-8"),
    "/editor.js": ("editor.js", "text/javascript; charset=utf-8"),
    "/editor.css": ("editor.css", "text/css; charset=utf-8"),
}
_PAGE_POLICY = ("default-src 'none'; script-src 'self'; style-src 'self'; "
                "img-src 'self' data:; connect-src 'self'; base-uri 'none'; "
                "form-action 'none'; frame-ancestors 'none'")
# A request body holds the scene text, escaped as JSON.
_MAX_BODY = 2 * MAX_TEXT_BYTES + 4096


def is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def _is_wildcard(host: str) -> bool:
    return host in ("", "0.0.0.0", "::")


def _is_ip(host: str) -> bool:
    try:
        ipaddress.ip_address(host)
        return True
    except ValueError:
        return False


def _bracketed(host: str) -> str:
    return "[%s]" % host if ":" in host else host


class _Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, host: str, port: int, editor: "Editor") -> None:
        self.address_family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.editor = editor
        super().__init__((host, port), _Handler)


class Editor:
    """The editor of one scene file, served on host:port (port 0 picks a
    free one). Meshes and textures may come from root's folder tree only
    (default: the scene's folder)."""

    def __init__(self, scene: str, host: str = "127.0.0.1", port: int = 0,
                 root: Optional[str] = None) -> None:
        self.scene = SceneFile(scene)
        self.base_dir = os.path.dirname(self.scene.path)
        self.root = os.path.realpath(root if root is not None else self.base_dir)
        self.renderer = Renderer(self.base_dir)
        self.token = secrets.token_urlsafe(32)
        # Listening first: a busy port leaves no new scene file behind.
        self._http = _Server(host, port, self)
        try:
            self.created = self.scene.create_if_missing()
            self.scene.load()  # refuses a file that cannot be edited
        except BaseException:
            self._http.server_close()
            raise
        self.port = int(self._http.server_address[1])
        self.host = host
        self.cookie = "glimra-serve-%d" % self.port
        self.allowed_hosts = self._allowed_hosts(host)
        shown = host
        if _is_wildcard(host):
            shown = "::1" if host == "::" else "127.0.0.1"
        self.url = "http://%s:%d/?token=%s" % (_bracketed(shown), self.port, self.token)

    def _allowed_hosts(self, host: str) -> Set[str]:
        names = {host}
        if is_loopback(host) or _is_wildcard(host):
            names |= {"localhost", "127.0.0.1", "::1"}
        if _is_wildcard(host):
            names |= {socket.gethostname(), socket.getfqdn()}
        allowed = set()
        for name in names:
            allowed.add("%s:%d" % (_bracketed(name), self.port))
            if self.port == 80:
                allowed.add(_bracketed(name))
        return {name.lower() for name in allowed}

    def host_allowed(self, header: Optional[str]) -> bool:
        if header is None:
            return False
        value = header.strip().lower()
        if value in self.allowed_hosts:
            return True
        # Bound to every address, any of this machine's addresses will do:
        # an address written as numbers is never a borrowed name.
        if _is_wildcard(self.host):
            host, _, port = value.rpartition(":")
            return port == str(self.port) and _is_ip(host.strip("[]"))
        return False

    def serve_forever(self) -> None:
        self._http.serve_forever()

    def shutdown(self) -> None:
        """Stops serve_forever running on another thread."""
        self._http.shutdown()

    def close(self) -> None:
        self.renderer.close()
        self._http.server_close()

    # What the requests do, apart from HTTP.

    def scene_state(self) -> Event:
        text, version = self.scene.load()
        return {"text": text, "version": version,
                "name": os.path.basename(self.scene.path), "path": self.scene.path}

    def check_scene(self, text: str) -> Tuple[int, Optional[Event], Any]:
        """(status, error event or None, the parsed scene) for scene text."""
        try:
            scene = parse(text, name=os.path.basename(self.scene.path))
        except ValueError as error:
            located = split_located(str(error))
            if located is None:
                return 422, error_event(str(error), None), None
            line, column, message = located
            return 422, error_event(message, (line, column)), None
        outside = outside_paths(scene, self.root, self.base_dir)
        if outside:
            path, field, name = outside[0]
            message = ("%s \"%s\" is outside the folder %s: files are read from "
                       "within that folder only" % (field, name, self.root))
            return 403, error_event(message, field_places(text).get(path)), None
        return 200, None, scene


class _Handler(BaseHTTPRequestHandler):
    server: _Server
    server_version = "glimra"
    sys_version = ""
    # A request body is read whole within this many seconds.
    timeout = 60

    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002
        pass  # the terminal shows the address, not every request

    @property
    def editor(self) -> Editor:
        return self.server.editor

    # Answers.

    def _headers(self, status: int, content_type: str, length: Optional[int],
                 extra: Optional[Dict[str, str]] = None) -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        if length is not None:
            self.send_header("Content-Length", str(length))
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        self.send_header("X-Frame-Options", "DENY")
        self.send_header("Referrer-Policy", "no-referrer")
        self.send_header("Cross-Origin-Resource-Policy", "same-origin")
        self.send_header("Cross-Origin-Opener-Policy", "same-origin")
        for name, value in (extra or {}).items():
            self.send_header(name, value)
        self.end_headers()

    def _send(self, status: int, body: bytes, content_type: str,
              extra: Optional[Dict[str, str]] = None) -> None:
        self._headers(status, content_type, len(body), extra)
        if self.command != "HEAD":
            self.wfile.write(body)

    def _json(self, status: int, value: Any) -> None:
        self._send(status, json.dumps(value).encode("utf-8"), "application/json")

    def _refuse(self, status: int, reason: str) -> None:
        self._send(status, (reason + "\n").encode("utf-8"), "text/plain; charset=utf-8")

    # Checks.

    def _token(self) -> Tuple[Optional[str], bool]:
        """The token the request carries, and whether it came in the address."""
        query = parse_qs(urlsplit(self.path).query)
        if "token" in query:
            return query["token"][0], True
        try:
            cookies = SimpleCookie(self.headers.get("Cookie", ""))
        except CookieError:
            return None, False
        morsel = cookies.get(self.editor.cookie)
        return (morsel.value if morsel is not None else None), False

    def _allowed(self) -> bool:
        if not self.editor.host_allowed(self.headers.get("Host")):
            self._refuse(403, "Forbidden: this server answers to the address "
                              "glimra serve printed only")
            return False
        token, _ = self._token()
        if token is None or not hmac.compare_digest(token.encode("utf-8", "replace"),
                                                    self.editor.token.encode("ascii")):
            self._refuse(403, "Forbidden: open the address glimra serve printed, "
                              "with its token")
            return False
        return True

    def _same_origin(self) -> bool:
        origin = self.headers.get("Origin")
        if origin is not None and origin != "http://" + self.headers.get("Host", ""):
            return False
        site = self.headers.get("Sec-Fetch-Site")
        return site is None or site in ("same-origin", "none")

    def _body(self) -> Optional[Dict[str, Any]]:
        if not self._same_origin():
            self._refuse(403, "Forbidden: requests from other sites are refused")
            return None
        content_type = self.headers.get("Content-Type", "").split(";")[0].strip()
        if content_type != "application/json":
            self._refuse(415, "Send JSON (Content-Type: application/json)")
            return None
        try:
            length = int(self.headers.get("Content-Length", ""))
        except ValueError:
            self._refuse(411, "Content-Length is required")
            return None
        if not 0 <= length <= _MAX_BODY:
            self._refuse(413, "The request is larger than %d MiB" % (_MAX_BODY >> 20))
            return None
        try:
            value = json.loads(self.rfile.read(length).decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            value = None
        if not isinstance(value, dict) or not isinstance(value.get("text"), str):
            self._refuse(400, "Send a JSON object with the scene's \"text\"")
            return None
        return value

    # Requests.

    def do_HEAD(self) -> None:
        self.do_GET()

    def do_GET(self) -> None:
        if not self._allowed():
            return
        path = urlsplit(self.path).path
        _, from_address = self._token()
        if from_address and path == "/":
            # The token moves into a cookie and out of the address bar and
            # the browser's history.
            cookie = ("%s=%s; Path=/; HttpOnly; SameSite=Strict"
                      % (self.editor.cookie, self.editor.token))
            self._send(303, b"", "text/plain", {"Location": path, "Set-Cookie": cookie})
            return
        if path == "/api/scene":
            try:
                self._json(200, self.editor.scene_state())
            except SceneFileError as error:
                self._json(500, {"message": str(error)})
            return
        page = _PAGES.get(path)
        if page is None:
            self._refuse(404, "Not found")
            return
        name, content_type = page
        with open(os.path.join(_STATIC, name), "rb") as f:
            body = f.read()
        extra = {"Content-Security-Policy": _PAGE_POLICY} if name.endswith(".html") else {}
        self._send(200, body, content_type, extra)

    def do_POST(self) -> None:
        if not self._allowed():
            return
        path = urlsplit(self.path).path
        if path not in ("/api/render", "/api/save"):
            self._refuse(404, "Not found")
            return
        body = self._body()
        if body is None:
            return
        if path == "/api/render":
            self._render(body)
        else:
            self._save(body)

    def _render(self, body: Dict[str, Any]) -> None:
        text = body["text"]
        status, error, scene = self.editor.check_scene(text)
        if scene is None:
            self._json(status, error)
            return
        client = str(body.get("client", ""))
        renderer = self.editor.renderer
        cancel = renderer.claim(client)
        try:
            # The answer is a stream of JSON lines, one for each event,
            # ended by closing the connection.
            self._headers(200, "application/x-ndjson", None)

            def emit(event: Event) -> None:
                try:
                    self.wfile.write(json.dumps(event).encode("utf-8") + b"\n")
                    self.wfile.flush()
                except OSError:
                    cancel.set()  # the page went away or gave up on this render

            mentions = [(path, name) for path, _, name in referenced_paths(scene)]
            renderer.run(scene, text, cancel, emit, mentions)
        finally:
            renderer.release(client, cancel)

    def _save(self, body: Dict[str, Any]) -> None:
        base = body.get("version")
        if not isinstance(base, str):
            self._refuse(400, "Send the \"version\" of the file the text was loaded from")
            return
        try:
            version = self.editor.scene.save(body["text"], base)
        except Conflict as conflict:
            self._json(409, {"message": "The scene file changed on disk since it was "
                                        "loaded", "version": conflict.version,
                             "text": conflict.text})
            return
        except (SceneFileError, RuntimeError, OSError) as error:
            self._json(500, {"message": str(error)})
            return
        self._json(200, {"version": version})


def serve_in_thread(editor: Editor) -> threading.Thread:
    """Serves on a new daemon thread (for embedding and tests); stop it with
    editor.shutdown() and editor.close()."""
    thread = threading.Thread(target=editor.serve_forever, name="glimra-serve",
                              daemon=True)
    thread.start()
    return thread
