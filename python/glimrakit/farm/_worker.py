"""What runs on the workers of a farm.

A worker gets a scene as a serialized message whose mesh names are sha256
hashes; each mesh's bytes are the result of a task of its own, which Dask
moves to a worker once and keeps there while the run holds it. The worker
writes a mesh it has not seen into a cache folder of its own, points the
message at the cached copies and renders. Nothing a scene says about files
(fname, saveFile) is acted on here.
"""

import hashlib
import os
import threading
import time
from typing import Dict, List, Optional, Sequence, Tuple

from glimrakit.farm._store import write_atomically

_CACHE_LOCK = threading.Lock()


def mesh_key(sha256: str) -> str:
    return "glimra-mesh-" + sha256


def mesh_payload(data: bytes) -> bytes:
    """The task that holds a mesh's bytes: recomputed from the task itself
    when the worker that held them dies."""
    return data


def _worker():
    from distributed import get_worker

    return get_worker()


def _cache_dir(worker) -> str:
    folder = os.path.join(os.path.abspath(worker.local_directory), "glimra-meshes")
    os.makedirs(folder, exist_ok=True)
    return folder


def cached_meshes(meshes: Sequence[Tuple[str, bytes]]) -> Dict[str, str]:
    """Local paths of these meshes (sha256, bytes), written on first use."""
    folder = _cache_dir(_worker())
    paths = {}
    for sha, data in meshes:
        path = os.path.join(folder, sha + ".obj")
        with _CACHE_LOCK:
            if not os.path.exists(path):
                if hashlib.sha256(data).hexdigest() != sha:
                    raise RuntimeError("mesh %s arrived corrupted" % sha)
                write_atomically(folder, sha + ".obj", data)
        paths[sha] = path
    return paths


def _worker_threads(worker, threads: Optional[int]) -> int:
    if threads is not None:
        return threads
    return max(1, int(worker.state.nthreads))


def _message(payload: bytes, mesh_paths: Dict[str, str]):
    from glimrakit import Scene

    message = Scene.FromString(payload)
    for obj in message.obj:
        if obj.fname in mesh_paths:
            obj.fname = mesh_paths[obj.fname]
    return message


def _plain_error(error: BaseException, mesh_names: Dict[str, str]) -> str:
    # Messages name the client's paths, not this worker's cache.
    text = str(error) or type(error).__name__
    for local, original in mesh_names.items():
        text = text.replace(local, original)
    return text


def render_scene(payload: bytes, meshes: List[Tuple[str, str]],
                 ambient: Optional[float], threads: Optional[int],
                 outputs: Tuple[Sequence[str], bool], *datas: bytes) -> dict:
    """Renders one scene to its files' bytes by suffix (".png", and with
    outputs = (passes, float_colour) the OpenEXR ones). A fault of the scene
    itself comes back as the result's error; only faults of the farm raise
    (and are retried)."""
    import glimrakit
    from glimrakit import _outputs

    worker = _worker()
    start = time.perf_counter()
    paths = cached_meshes([(h, d) for (h, _), d in zip(meshes, datas)])
    names = {paths[h]: original for h, original in meshes}
    result = {"worker": worker.address, "files": None, "error": None}
    passes, float_colour = outputs
    try:
        message = _message(payload, paths)
        count = _worker_threads(worker, threads)
        files = _outputs.render_files(
            lambda wanted: glimrakit.render_passes(
                message, wanted, ambient=ambient, threads=count),
            passes, float_colour)
        if files is None:
            pixels = glimrakit.render(message, ambient=ambient, threads=count)
            files = {".png": glimrakit.png_bytes(pixels)}
        result["files"] = files
    except (ValueError, RuntimeError, MemoryError, OSError) as e:
        result["error"] = _plain_error(e, names)
    result["seconds"] = time.perf_counter() - start
    return result


def render_band(payload: bytes, meshes: List[Tuple[str, str]],
                ambient: Optional[float], threads: Optional[int],
                rows: Optional[Tuple[int, int]], *datas: bytes):
    """Renders rows [start, stop) of a scene; a scene fault comes back as
    (exception type, message) so that the client raises it as render does."""
    import glimrakit

    worker = _worker()
    paths = cached_meshes([(h, d) for (h, _), d in zip(meshes, datas)])
    names = {paths[h]: original for h, original in meshes}
    try:
        return glimrakit.render(
            _message(payload, paths),
            ambient=ambient,
            threads=_worker_threads(worker, threads),
            rows=rows,
        )
    except (ValueError, RuntimeError, MemoryError, OSError) as e:
        return (type(e).__name__, _plain_error(e, names))
