"""glimra serve over plain HTTP: who is let in, which files it reads and
writes, and what a render answers."""
import base64
import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.parse

import pytest

import glimrakit
from serve_helpers import (SCENE, Served, expected_png, read_bytes, scene_folder,
                           write)


@pytest.fixture
def served(tmp_path):
    folder, scene = scene_folder(tmp_path)
    server = Served(scene)
    server.folder = folder
    server.scene = scene
    yield server
    server.stop()


def with_mesh(name):
    return SCENE + 'obj { fname: "%s" }\n' % name


# Refusals: (method, path, headers, whether the cookie is sent).
@pytest.mark.parametrize("method,path,headers,token", [
    ("GET", "/", {}, False),
    ("GET", "/api/scene", {}, False),
    ("GET", "/api/scene", {"Cookie": "glimra-serve-1=nope"}, False),
    ("GET", "/?token=wrong", {}, False),
    ("GET", "/api/scene", {"Host": "attacker.example:{port}"}, True),
    ("GET", "/api/scene", {"Host": "127.0.0.1:1"}, True),
    ("GET", "/api/scene", {"Host": None}, True),
    ("POST", "/api/save", {"Host": "attacker.example:{port}"}, True),
    ("POST", "/api/render", {"Origin": "http://attacker.example"}, True),
    ("POST", "/api/render", {"Sec-Fetch-Site": "cross-site"}, True),
])
def test_requests_without_the_token_or_from_elsewhere_get_403(
        served, method, path, headers, token):
    headers = {name: None if value is None else value.format(port=served.port)
               for name, value in headers.items()}
    body = {"text": "x", "version": "x"} if method == "POST" else None
    before = read_bytes(served.scene)
    status, _, answer = served.request(method, path, body, headers, token=token)
    assert status == 403
    assert b"Forbidden" in answer and SCENE.encode() not in answer
    assert read_bytes(served.scene) == before


def test_the_token_in_the_address_becomes_a_cookie(served):
    query = urllib.parse.urlsplit(served.url).query
    status, headers, _ = served.request("GET", "/?" + query, token=False)
    assert status == 303 and headers["Location"] == "/"
    cookie = headers["Set-Cookie"]
    assert cookie.startswith("%s=%s;" % (served.editor.cookie, served.token))
    assert "HttpOnly" in cookie and "SameSite=Strict" in cookie
    status, headers, page = served.request(
        "GET", "/", headers={"Cookie": cookie.split(";")[0]}, token=False)
    assert status == 200 and b'<img id="picture"' in page
    assert "frame-ancestors 'none'" in headers["Content-Security-Policy"]
    assert "Access-Control-Allow-Origin" not in headers
    for host in ("localhost:%d" % served.port, "127.0.0.1:%d" % served.port):
        assert served.request("GET", "/api/scene", headers={"Host": host})[0] == 200


def test_post_must_be_json(served):
    status, _, _ = served.request("POST", "/api/render", headers={
        "Content-Type": "text/plain", "Content-Length": "2"})
    assert status == 415


@pytest.mark.parametrize("name,line", [
    ("../outside.obj", 7),
    ("meshes/../../outside.obj", 7),
    ("{tmp}/outside.obj", 7),
    ("/etc/passwd", 7),
    ("link.obj", 7),          # a link inside the folder to a file outside it
])
def test_meshes_outside_the_scene_folder_get_403(served, tmp_path, name, line):
    os.symlink(str(tmp_path / "outside.obj"), str(served.folder / "link.obj"))
    name = name.format(tmp=tmp_path)
    status, events = served.render(with_mesh(name))
    assert status == 403
    [event] = events
    assert event["event"] == "error"
    assert event["error"]["line"] == line
    assert "obj[0].fname" in event["error"]["message"]
    assert "outside the folder" in event["error"]["message"]


def test_meshes_inside_the_folder_render_exactly(served):
    text = with_mesh("meshes/../meshes/square.obj")
    status, events = served.render(text)
    assert status == 200
    assert [e["event"] for e in events if e["event"] != "progress"] == ["preview", "done"]
    preview, done = [e for e in events if e["event"] != "progress"]
    assert (preview["width"], preview["height"]) == (12, 8)
    assert (done["width"], done["height"]) == (48, 32)
    assert base64.b64decode(done["png"]) == expected_png(text, served.folder)
    assert done["camera"] == {"position": [0, 0, 0], "look_at": [0, 0, -1],
                              "up": [0, 1, 0], "fov_degrees": 60}


def test_root_widens_the_tree_meshes_may_come_from(tmp_path):
    folder, scene = scene_folder(tmp_path)
    server = Served(scene, root=str(tmp_path))
    try:
        status, events = server.render(with_mesh("../outside.obj"))
        assert status == 200 and events[-1]["event"] == "done"
    finally:
        server.stop()


# Scene errors are reported at their line and column.
@pytest.mark.parametrize("text,status,line,column,words", [
    (SCENE + "sphere { radius: x }\n", 422, 7, 18, "Expected double, got: x"),
    (SCENE.replace("height", "heigth"), 422, 2, 7,
     'no field named "heigth"; did you mean "height"?'),
    (SCENE + "camera { fov_degrees: 200 }\n", 200, 7, 10, "fov_degrees is 200"),
    (SCENE + "samples_per_pixel: 0\n", 200, 7, 1, "samples_per_pixel is 0"),
    (SCENE + 'obj { fname: "meshes/none.obj" }\n', 200, 7, 7, "none.obj"),
    (SCENE + 'obj {\n  fname: "meshes/square.obj"\n  scale: 0\n}\n', 200, 9, 3,
     "scale is 0"),
    (SCENE.replace("width: 48", "width: 3000000000"), 422, 1, 8, "out of range"),
    (SCENE.replace("width: 48", "width: 2000000000"), 200, 1, 1, "too wide"),
])
def test_scene_errors_name_their_place(served, text, status, line, column, words):
    got, events = served.render(text)
    assert got == status
    error = events[-1]
    assert error["event"] == "error"
    assert (error["error"]["line"], error["error"]["column"]) == (line, column)
    assert words in error["error"]["message"]


def test_a_newer_render_cancels_the_running_one_and_the_server_answers_meanwhile(
        served):
    slow = SCENE.replace("width: 48\nheight: 32", "width: 1600\nheight: 1200") \
        + "samples_per_pixel: 256\n"
    results = {}
    first = threading.Thread(target=lambda: results.update(slow=served.render(slow)))
    first.start()
    time.sleep(0.5)
    started = time.monotonic()
    assert served.request("GET", "/api/scene")[0] == 200
    answered = time.monotonic() - started
    status, events = served.render(SCENE)
    first.join(60)
    assert events[-1]["event"] == "done"
    slow_status, slow_events = results["slow"]
    assert slow_status == 200 and slow_events[-1] == {"event": "cancelled"}
    assert answered < 5  # the render alone would take minutes


def test_save_writes_only_over_the_version_it_was_loaded_from(served):
    status, _, answer = served.request("GET", "/api/scene")
    loaded = json.loads(answer)
    assert (status, loaded["text"]) == (200, SCENE)
    version = loaded["version"]
    status, _, answer = served.request("POST", "/api/save",
                                       {"text": "width: 1\n", "version": version})
    assert status == 200
    assert read_bytes(served.scene) == b"width: 1\n"
    new_version = json.loads(answer)["version"]

    write(served.scene, "width: 2\n")  # changed by another program
    status, _, answer = served.request("POST", "/api/save",
                                       {"text": "width: 3\n", "version": new_version})
    assert status == 409
    assert read_bytes(served.scene) == b"width: 2\n"
    conflict = json.loads(answer)
    assert conflict["text"] == "width: 2\n"
    status, _, _ = served.request("POST", "/api/save",
                                  {"text": "width: 3\n", "version": conflict["version"]})
    assert status == 200 and read_bytes(served.scene) == b"width: 3\n"
    assert sorted(os.listdir(str(served.folder))) == ["meshes", "scene.textproto"]


def test_windows_line_ends_are_kept(tmp_path):
    scene = tmp_path / "crlf.textproto"
    scene.write_bytes(SCENE.replace("\n", "\r\n").encode())
    server = Served(scene)
    try:
        text, version = server.editor.scene.load()
        assert "\r" not in text
        assert server.request("POST", "/api/save", {"text": text + "# more\n",
                                                    "version": version})[0] == 200
        assert scene.read_bytes() == (SCENE + "# more\n").replace("\n", "\r\n").encode()
    finally:
        server.stop()


def serve_command(args, cwd):
    return subprocess.Popen([sys.executable, "-m", "glimrakit", "serve"] + args,
                            cwd=str(cwd), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)


def test_command_creates_a_missing_scene_prints_the_address_and_stops_on_ctrl_c(
        tmp_path):
    process = serve_command(["new.textproto", "--no-open", "--host", "0.0.0.0"],
                            tmp_path)
    try:
        address = process.stdout.readline().decode().strip()
        assert address.startswith("http://127.0.0.1:") and "/?token=" in address
        parts = urllib.parse.urlsplit(address)
        token = urllib.parse.parse_qs(parts.query)["token"][0]
        assert (tmp_path / "new.textproto").read_text() == \
            glimrakit._core.template_text(True)
        # Bound to every address: a numeric Host is fine, a name is not.
        for host, status in (("127.0.0.1:%d" % parts.port, 200),
                             ("attacker.example:%d" % parts.port, 403)):
            connection = http.client.HTTPConnection("127.0.0.1", parts.port, timeout=30)
            connection.putrequest("GET", "/api/scene?token=" + token, skip_host=True)
            connection.putheader("Host", host)
            connection.endheaders()
            assert connection.getresponse().status == status
            connection.close()
        process.send_signal(signal.SIGINT)
        assert process.wait(30) == 0
        err = process.stderr.read().decode()
        assert "warning: listening on 0.0.0.0" in err and "stopped" in err
        assert process.stdout.read() == b""
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


def busy_port(folder):
    listening = socket.socket()
    listening.bind(("127.0.0.1", 0))
    listening.listen()
    return listening


@pytest.mark.parametrize("setup,args,words", [
    (lambda d: (d / "bad.textproto").write_bytes(b"width: 1\n\xff\n"),
     ["bad.textproto"], "not UTF-8"),
    (lambda d: None, ["no/such/folder/s.textproto"], "Cannot write scene file"),
    (busy_port, ["s.textproto", "--port", "{port}"], "cannot listen on"),
    (lambda d: None, ["s.textproto", "--port", "70000"], "65535"),
    (lambda d: None, ["s.textproto", "--root", "nowhere"], "not a folder"),
])
def test_command_refuses_what_it_cannot_serve(tmp_path, setup, args, words):
    made = setup(tmp_path)
    port = made.getsockname()[1] if isinstance(made, socket.socket) else 0
    before = sorted(os.listdir(str(tmp_path)))
    process = serve_command([a.format(port=port) for a in args] + ["--no-open"],
                            tmp_path)
    out, err = process.communicate(timeout=60)
    assert process.returncode in (1, 2)
    assert out == b"" and words in err.decode()
    assert sorted(os.listdir(str(tmp_path))) == before  # nothing written
    if "bad.textproto" in args:
        assert (tmp_path / "bad.textproto").read_bytes() == b"width: 1\n\xff\n"
    if isinstance(made, socket.socket):
        made.close()
