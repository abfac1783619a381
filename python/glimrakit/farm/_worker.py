"""What runs on the workers of a farm.

A worker gets a scene as a serialized message whose mesh and texture names
are sha256 hashes; each file's bytes are the result of a task of its own,
which Dask moves to a worker once and keeps there while the run holds it.
The worker writes a file it has not seen into a cache folder of its own,
points the message at the cached copies and renders. Nothing a scene says about files
(fname, saveFile) is acted on here.
"""

import hashlib
import os
import threading
import time
from typing import Dict, List, Optional, Sequence, Tuple

from glimrakit.farm._store import write_atomically

_CACHE_LOCK = threading.Lock()

# One render at a time in each worker process, with all of its threads: a
# render task holds this lock while it renders, and the worker's other task
# threads wait for it. A lock rather than a worker resource: Dask places
# tasks that ask for a resource eagerly and beside their data, so every
# scene sharing a mesh piled up on the one worker holding it, while without
# restrictions the scheduler's queue hands each worker about as many scenes
# as it has threads. A lock also needs nothing set up on workers that join
# later, such as one restarted after it died.
RENDER_LOCK = threading.Lock()

# Render threads running in this process now, and the most there ever were.
_THREADS_LOCK = threading.Lock()
_threads_running = 0
_threads_peak = 0


def render_threads_peak() -> int:
    """The most render threads this process ever ran at once."""
    return _threads_peak


class _RenderThreads:
    """Counts the threads of the renders running in this process."""

    def __init__(self, threads: int):
        self.threads = threads

    def __enter__(self):
        global _threads_running, _threads_peak
        with _THREADS_LOCK:
            _threads_running += self.threads
            _threads_peak = max(_threads_peak, _threads_running)

    def __exit__(self, *exc):
        global _threads_running
        with _THREADS_LOCK:
            _threads_running -= self.threads


def claim_try(gate: str) -> int:
    """Counts a start of a scene on the scheduler, whoever started it (this
    farm after a failure, or Dask itself after a worker died under the
    scene): the count of starts so far, this one included. The client set
    the count to 0 before the first start; only one task of a scene runs at
    a time, so the count cannot race."""
    from distributed import Variable, get_client

    tries = Variable(gate, client=get_client())
    count = int(tries.get(timeout=60)) + 1
    tries.set(count)
    return count


def input_key(sha256: str) -> str:
    return "glimra-input-" + sha256


def input_payload(data: bytes) -> bytes:
    """The task that holds a mesh's or texture's bytes: recomputed from the
    task itself when the worker that held them dies."""
    return data


def _worker():
    from distributed import get_worker

    return get_worker()


def _cancelled(worker) -> bool:
    """Whether the client let go of this task while it waited for the
    lock (Ctrl-C, a run that ended): then it renders nothing."""
    from distributed.worker import thread_state

    task = worker.state.tasks.get(getattr(thread_state, "key", None))
    return task is not None and task.state in ("cancelled", "released")


def _cache_dir(worker) -> str:
    folder = os.path.join(os.path.abspath(worker.local_directory), "glimra-inputs")
    os.makedirs(folder, exist_ok=True)
    return folder


def cached_files(files: Sequence[Tuple[str, bytes]]) -> Dict[str, str]:
    """Local paths of these meshes and textures (sha256, bytes), written on
    first use. The readers go by content, not by the name's extension."""
    folder = _cache_dir(_worker())
    paths = {}
    for sha, data in files:
        path = os.path.join(folder, sha)
        with _CACHE_LOCK:
            if not os.path.exists(path):
                if hashlib.sha256(data).hexdigest() != sha:
                    raise RuntimeError("input file %s arrived corrupted" % sha)
                write_atomically(folder, sha, data)
        paths[sha] = path
    return paths


def _worker_threads(worker, threads: Optional[int]) -> int:
    if threads is not None:
        return threads
    return max(1, int(worker.state.nthreads))


def _message(payload: bytes, local_paths: Dict[str, str]):
    from glimrakit import Scene
    from glimrakit.farm._jobs import named_files

    message = Scene.FromString(payload)
    for _, holder, name in named_files(message):
        sha = getattr(holder, name)
        if sha in local_paths:
            setattr(holder, name, local_paths[sha])
    return message


def _plain_error(error: BaseException, original_names: Dict[str, str]) -> str:
    # Messages name the client's paths, not this worker's cache.
    text = str(error) or type(error).__name__
    for local, original in original_names.items():
        text = text.replace(local, original)
    return text


def render_scene(payload: bytes, inputs: List[Tuple[str, str]],
                 ambient: Optional[float], threads: Optional[int],
                 outputs: Tuple[Sequence[str], bool], gate: str, tries: int,
                 *datas: bytes) -> dict:
    """Renders one scene to its files' bytes by suffix (".png", and with
    outputs = (passes, float_colour) the OpenEXR ones). A fault of the scene
    itself comes back as the result's error; only faults of the farm raise
    (and are retried). A scene started more than `tries` times in all comes
    back with "gave_up" set instead of rendering again."""
    import glimrakit
    from glimrakit import _outputs

    worker = _worker()
    paths = cached_files([(h, d) for (h, _), d in zip(inputs, datas)])
    names = {paths[h]: original for h, original in inputs}
    passes, float_colour = outputs
    count = _worker_threads(worker, threads)
    with RENDER_LOCK:
        if _cancelled(worker):
            return {"cancelled": True}
        # Counted once it really starts: waiting here for a render that
        # killed the worker is no try of this scene's.
        start = time.perf_counter()
        result = {"worker": worker.address, "files": None, "error": None,
                  "attempts": claim_try(gate), "gave_up": False}
        if result["attempts"] > tries:
            result.update(attempts=tries, gave_up=True, seconds=0.0)
            return result
        try:
            message = _message(payload, paths)
            with _RenderThreads(count):
                files = _outputs.render_files(
                    lambda wanted: glimrakit.render_passes(
                        message, wanted, ambient=ambient, threads=count),
                    passes, float_colour)
                if files is None:
                    pixels = glimrakit.render(message, ambient=ambient,
                                              threads=count)
                    files = {".png": glimrakit.png_bytes(pixels)}
            result["files"] = files
        except (ValueError, RuntimeError, MemoryError, OSError) as e:
            result["error"] = _plain_error(e, names)
        result["seconds"] = time.perf_counter() - start
    return result


def render_band(payload: bytes, inputs: List[Tuple[str, str]],
                ambient: Optional[float], threads: Optional[int],
                rows: Optional[Tuple[int, int]], *datas: bytes):
    """Renders rows [start, stop) of a scene; a scene fault comes back as
    (exception type, message) so that the client raises it as render does."""
    import glimrakit

    worker = _worker()
    paths = cached_files([(h, d) for (h, _), d in zip(inputs, datas)])
    names = {paths[h]: original for h, original in inputs}
    count = _worker_threads(worker, threads)
    try:
        with RENDER_LOCK, _RenderThreads(count):
            return glimrakit.render(
                _message(payload, paths), ambient=ambient, threads=count,
                rows=rows)
    except (ValueError, RuntimeError, MemoryError, OSError) as e:
        return (type(e).__name__, _plain_error(e, names))
