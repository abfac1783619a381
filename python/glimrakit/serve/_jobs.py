"""Renders for the editor: a quick preview, then the full picture, one at a
time, each stopped as soon as the same page asks for a newer one."""

import base64
import threading
import time
from typing import Any, Callable, Dict, List, Optional, Tuple

from .. import _core
from .._errors import Cancelled
from .._png import png_bytes
from .._render import render
from .._scene import Scene
from ._locate import Path, field_places, place_of_error

Event = Dict[str, Any]
Emit = Callable[[Event], None]

# A preview is this many times smaller in width and in height, at one
# sample per pixel.
PREVIEW_DIVISOR = 4
# Progress is reported at most this often (seconds).
PROGRESS_INTERVAL = 0.05

_DEFAULT_CAMERA = {"position": (0.0, 0.0, 0.0), "look_at": (0.0, 0.0, -1.0),
                   "up": (0.0, 1.0, 0.0)}


def error_event(message: str, place: Optional[Tuple[int, int]]) -> Event:
    line, column = place if place is not None else (None, None)
    return {"event": "error",
            "error": {"line": line, "column": column, "message": message}}


def camera_of(scene: Scene) -> Event:
    """The camera the scene is seen from, every default filled in."""
    camera: Event = {}
    for name, default in _DEFAULT_CAMERA.items():
        if scene.HasField("camera") and scene.camera.HasField(name):
            pos = getattr(scene.camera, name)
            camera[name] = [pos.x, pos.y, pos.z]
        else:
            camera[name] = list(default)
    camera["fov_degrees"] = scene.camera.fov_degrees
    return camera


def preview_of(scene: Scene) -> Scene:
    preview = Scene()
    preview.CopyFrom(scene)
    preview.width = max(1, scene.width // PREVIEW_DIVISOR)
    preview.height = max(1, scene.height // PREVIEW_DIVISOR)
    preview.samples_per_pixel = 1
    return preview


class Renderer:
    """Runs one render at a time on the calling thread (the core releases
    the interpreter lock while it works). A page names itself with a client
    id: its newer render cancels its older one, through render's cancel."""

    def __init__(self, base_dir: str) -> None:
        self._base_dir = base_dir
        self._one_at_a_time = threading.Lock()
        self._guard = threading.Lock()
        self._latest: Dict[str, threading.Event] = {}
        self._closed = False

    def claim(self, client: str) -> threading.Event:
        """A cancel event for a new render of client's, cancelling its last."""
        cancel = threading.Event()
        with self._guard:
            previous = self._latest.get(client)
            if previous is not None:
                previous.set()
            if self._closed:
                cancel.set()
            self._latest[client] = cancel
        return cancel

    def release(self, client: str, cancel: threading.Event) -> None:
        with self._guard:
            if self._latest.get(client) is cancel:
                del self._latest[client]

    def close(self, timeout: float = 10.0) -> None:
        """Cancels every render and waits for the running one to stop."""
        with self._guard:
            self._closed = True
            for cancel in self._latest.values():
                cancel.set()
        if self._one_at_a_time.acquire(timeout=timeout):
            self._one_at_a_time.release()

    def run(self, scene: Scene, text: str, cancel: threading.Event,
            emit: Emit, mentions: List[Tuple[Path, str]]) -> None:
        """Renders the preview and the picture of scene (parsed from text),
        telling emit about progress, the pictures and any error."""
        with self._one_at_a_time:
            try:
                if cancel.is_set():
                    raise Cancelled("the render was cancelled")
                # A picture the render would refuse gets no preview either.
                _core.check_picture(scene.width, scene.height)
                stages = [("preview", preview_of(scene)), ("full", scene)]
                for stage, picture in stages:
                    started = time.perf_counter()
                    pixels = render(picture, base_dir=self._base_dir, cancel=cancel,
                                    progress=self._progress(stage, emit))
                    ms = (time.perf_counter() - started) * 1000.0
                    event: Event = {
                        "event": "preview" if stage == "preview" else "done",
                        "width": int(pixels.shape[1]), "height": int(pixels.shape[0]),
                        "ms": round(ms, 1),
                        "png": base64.b64encode(png_bytes(pixels)).decode("ascii")}
                    if stage == "full":
                        event["camera"] = camera_of(scene)
                    else:  # shown at the picture's size
                        event["full_width"] = max(event["width"], scene.width)
                        event["full_height"] = max(event["height"], scene.height)
                    emit(event)
            except Cancelled:
                emit({"event": "cancelled"})
            except (ValueError, RuntimeError, MemoryError, OSError) as error:
                message = str(error) or type(error).__name__
                if isinstance(error, MemoryError) and not message.startswith("Not enough"):
                    message = "Not enough memory: " + message
                place = place_of_error(message, field_places(text), mentions)
                emit(error_event(message, place))

    @staticmethod
    def _progress(stage: str, emit: Emit) -> Callable[[int, int], None]:
        last = [0.0]

        def report(done: int, total: int) -> None:
            now = time.monotonic()
            if done == total or now - last[0] >= PROGRESS_INTERVAL:
                last[0] = now
                emit({"event": "progress", "stage": stage, "done": done,
                      "total": total})
        return report
