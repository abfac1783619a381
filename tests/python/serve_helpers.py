"""Shared by the glimra serve tests: an editor served on a thread, plain HTTP
requests to it, and the picture glimrakit renders for scene text."""
import http.client
import json
import os
import tempfile

import glimrakit
from glimrakit.serve import Editor, serve_in_thread

SCENE = """width: 48
height: 32
saveFile: true
light { position { x: -4 y: 6 z: 2 } intensity: 1.4 }
sphere { position { x: 0 y: 0 z: -5 } radius: 1 material: red_plastic }
show_checkerboard: true
"""

# A small mesh: one square.
SQUARE_OBJ = "v -1 -1 -6\nv 1 -1 -6\nv 1 1 -6\nv -1 1 -6\nf 1 2 3 4\n"


class Served:
    """An editor on a thread of its own; stop() ends it."""

    def __init__(self, scene_path, **options):
        self.editor = Editor(str(scene_path), **options)
        self.thread = serve_in_thread(self.editor)
        self.port = self.editor.port
        self.token = self.editor.token
        self.url = self.editor.url
        self.host = "127.0.0.1:%d" % self.port

    def stop(self):
        self.editor.shutdown()
        self.editor.close()
        self.thread.join(10)

    def request(self, method, path, body=None, headers=None, token=True):
        """(status, headers, body bytes) of one request, with the cookie
        holding the token unless token is False."""
        sent = {"Host": self.host}
        if token:
            sent["Cookie"] = "%s=%s" % (self.editor.cookie, self.token)
        if body is not None:
            body = json.dumps(body).encode()
            sent["Content-Type"] = "application/json"
        sent.update(headers or {})
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            connection.putrequest(method, path, skip_host=True)
            for name, value in sent.items():
                if value is not None:
                    connection.putheader(name, value)
            if body is not None:
                connection.putheader("Content-Length", str(len(body)))
            connection.endheaders(body)
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            connection.close()

    def render(self, text, client="test"):
        """(status, the list of events) of a render request."""
        status, _, body = self.request("POST", "/api/render",
                                       {"text": text, "client": client})
        lines = body.decode().splitlines()
        return status, [json.loads(line) for line in lines if line]


def expected_png(text, folder):
    """The PNG bytes glimrakit gives for scene text saved as a file in folder."""
    with tempfile.NamedTemporaryFile("w", suffix=".textproto", dir=str(folder)) as f:
        f.write(text)
        f.flush()
        return glimrakit.png_bytes(glimrakit.render(f.name))


def write(path, text):
    with open(str(path), "w") as f:
        f.write(text)
    return str(path)


def read_bytes(path):
    with open(str(path), "rb") as f:
        return f.read()


def scene_folder(tmp_path):
    """A folder with a scene and a mesh beside it, and a file outside it."""
    folder = tmp_path / "scenes"
    os.makedirs(str(folder / "meshes"))
    write(folder / "meshes" / "square.obj", SQUARE_OBJ)
    write(tmp_path / "outside.obj", SQUARE_OBJ)
    return folder, write(folder / "scene.textproto", SCENE)
