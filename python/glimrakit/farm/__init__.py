"""Render farms: many scenes, or one large picture, over a Dask cluster.

    from glimrakit import farm
    results = farm.render_many(["a.textproto", "b.textproto"], "out")

`render_many` runs one task per scene on the workers of a `dask.distributed`
cluster and writes `out/<scene name>.png`, with the bytes that
`glimrakit.save_png(glimrakit.render(scene))` writes on this machine.
`render_bands` splits one picture into bands of rows over the workers and
stitches them. Workers need glimrakit installed, but no file of the client:
the client reads the scenes and their meshes and ships them.

Without a client, a local cluster is started for the call: one worker process
with a thread per CPU, which is also how to run a real cluster (one worker
process per machine, its `nthreads` equal to its cores), since each render
uses every thread of the worker it runs on.
"""

import hashlib
import math
import os
import sys
import time
import uuid
import warnings
from contextlib import contextmanager
from dataclasses import dataclass
from typing import Dict, Iterable, Iterator, List, Optional, Sequence, Tuple, Union

from glimrakit import _outputs
from glimrakit.farm import _jobs as jobs_
from glimrakit.farm import _store as store
from glimrakit.farm import _worker as worker_

__all__ = ["Result", "render_many", "render_bands", "connect", "local_cluster"]

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

# An unreachable scheduler is reported after this long at most (seconds).
_CONNECT_TIMEOUT = 20.0
# The manifest is rewritten at most this often while pictures arrive, and
# always at the end.
_MANIFEST_INTERVAL = 1.0


@dataclass(frozen=True)
class Result:
    """What became of one scene of `render_many`."""

    scene: str  # the scene path as given
    output: Optional[str]  # the picture's path, None when the scene failed
    error: Optional[str]  # why the scene failed, None when it rendered
    png_sha256: Optional[str]  # sha256 of the picture's bytes (PNG, or .exr)
    seconds: float  # time on the worker (0 for a picture kept from before)
    worker: Optional[str]  # address of the worker that rendered it
    reused: bool = False  # the picture from an earlier run was still current
    # Every file of the scene, the picture first, then the passes'
    # OpenEXR files (passes=, float_colour=); empty when it failed.
    files: Tuple[str, ...] = ()

    @property
    def ok(self) -> bool:
        return self.error is None


def _cpu_count() -> int:
    from glimrakit._cpus import available_cpus

    return available_cpus()


def local_cluster(workers: int = 1):
    """A LocalCluster on this machine: `workers` processes sharing its CPUs."""
    from distributed import LocalCluster

    if isinstance(workers, bool) or not isinstance(workers, int):
        raise TypeError("workers must be an int, not %s" % type(workers).__name__)
    if workers < 1:
        raise ValueError("workers must be at least 1, not %d" % workers)
    return LocalCluster(
        n_workers=workers,
        threads_per_worker=max(1, _cpu_count() // workers),
        processes=True,
        dashboard_address=None,
    )


def connect(address: str, timeout: Optional[float] = None):
    """A Client of the scheduler at `address`; ConnectionError naming the
    address when it cannot be reached within the timeout."""
    import dask
    from distributed import Client

    if timeout is None:
        configured = dask.config.get("distributed.comm.timeouts.connect", None)
        timeout = _CONNECT_TIMEOUT
        if configured is not None:
            from dask.utils import parse_timedelta

            timeout = min(timeout, parse_timedelta(configured, "s"))
    try:
        return Client(address, timeout=timeout)
    except (OSError, TimeoutError, ValueError) as e:
        raise ConnectionError(
            "Cannot reach the Dask scheduler at %s: %s" % (address, e)
        ) from e


@contextmanager
def _client(client) -> Iterator:
    from distributed import Client

    if client is None:
        cluster = local_cluster(1)
        try:
            with Client(cluster) as own:
                yield own
        finally:
            cluster.close()
    elif isinstance(client, str):
        own = connect(client)
        try:
            yield own
        finally:
            own.close()
    elif isinstance(client, Client):
        yield client
    else:
        raise TypeError(
            "client must be a distributed.Client, a scheduler address or None, "
            "not %s" % type(client).__name__
        )


def _folder(out_dir) -> str:
    if isinstance(out_dir, os.PathLike):
        out_dir = os.fspath(out_dir)
    if isinstance(out_dir, bytes):
        out_dir = os.fsdecode(out_dir)
    if not isinstance(out_dir, str):
        raise TypeError("out_dir must be a path, not %s" % type(out_dir).__name__)
    if not out_dir or "\0" in out_dir:
        raise ValueError("out_dir must be a folder's path, not %r" % out_dir)
    return out_dir


def _check_threads(threads):
    if threads is None:
        return None
    if isinstance(threads, bool) or not isinstance(threads, int):
        raise TypeError("threads must be an int or None, not %s" % type(threads).__name__)
    if threads < 1:
        raise ValueError("threads must be at least 1, not %d" % threads)
    return threads


def _check_retries(retries):
    if isinstance(retries, bool) or not isinstance(retries, int):
        raise TypeError("retries must be an int, not %s" % type(retries).__name__)
    if retries < 0:
        raise ValueError("retries must be 0 or more, not %d" % retries)
    return retries


def _submit_meshes(client, jobs, retries):
    """One task per distinct mesh; the futures keep them alive for the run."""
    futures = {}
    with warnings.catch_warnings():
        # Meshes belong in the graph: a task can be recomputed when the
        # worker holding its result dies, scattered data cannot.
        warnings.filterwarnings("ignore", message=".*Large object.*")
        for job in jobs:
            for mesh in job.meshes:
                if mesh.sha256 not in futures:
                    futures[mesh.sha256] = client.submit(
                        worker_.mesh_payload,
                        mesh.data,
                        key=worker_.mesh_key(mesh.sha256),
                        pure=False,
                        retries=retries,
                    )
    return futures


def _mesh_list(job):
    return [(m.sha256, m.path) for m in job.meshes]


def _submit_render(client, job, threads, retries, mesh_futures, outputs):
    return client.submit(
        worker_.render_scene,
        job.payload,
        _mesh_list(job),
        job.ambient,
        threads,
        outputs,
        *[mesh_futures[m.sha256] for m in job.meshes],
        key="glimra-render-%s-%s" % (job.name, uuid.uuid4().hex),
        pure=False,
        retries=retries,
    )


def _progress_bar(total: int, enabled: bool):
    from tqdm import tqdm  # type: ignore[import-untyped, unused-ignore]

    return tqdm(
        total=total,
        desc="glimra farm",
        unit="scene",
        disable=not enabled,
        file=sys.stderr,
        leave=True,
    )


def render_many(
    scenes: Iterable[PathLike],
    out_dir: PathLike,
    *,
    client=None,
    ambient: Union[None, str, float] = None,
    threads: Optional[int] = None,
    retries: int = 2,
    resume: bool = True,
    progress: bool = True,
    passes: Sequence[str] = (),
    float_colour: bool = False,
) -> List[Result]:
    """Renders each scene file to `out_dir/<scene name>.png` on a Dask cluster.

    `client`: a `distributed.Client`, a scheduler address, or None for a
    local cluster started and closed by this call. `ambient`: None for each
    scene's own level (else 0.05), a number for all, or "carry" for the level
    that rendering the scenes one after another with `glimra.RenderScene` in
    one process would give. `threads`: render threads per task (None: the
    worker's `nthreads`). `retries`: reruns of a task whose worker failed.
    `resume`: keep pictures whose scene, meshes and ambient level are
    unchanged since they were written. `passes` (names as for
    `glimrakit.render_passes`) also writes `<scene name>.<pass>.exr`, and
    `float_colour` writes the colour as `<scene name>.exr` instead of the PNG:
    the bytes `glimrakit.save` writes for the same arrays. Returns a `Result`
    per scene, in order; a failing scene has its error there, and the others
    still render.
    """
    if isinstance(scenes, (str, bytes, os.PathLike)):
        raise TypeError("scenes must be a list of scene paths, not a single path")
    paths = [jobs_.scene_path(s) for s in scenes]
    names = jobs_.check_names(paths)
    folder = _folder(out_dir)
    ambient = jobs_.check_ambient(ambient)
    threads = _check_threads(threads)
    retries = _check_retries(retries)
    outputs = _check_outputs(passes, float_colour)
    suffixes = _outputs.suffixes(*outputs)

    os.makedirs(folder, exist_ok=True)
    store.clear_temporaries(folder)
    manifest = store.Manifest(folder)
    jobs = jobs_.prepare_all(paths, names, ambient)

    results: List[Optional[Result]] = [None] * len(jobs)
    pending = []
    for job in jobs:
        if job.error is not None:
            results[job.index] = Result(job.scene, None, job.error, None, 0.0, None)
            continue
        names = _file_names(job, suffixes)
        key = _output_key(job.input_hash, suffixes)
        kept = [manifest.current(n, key) for n in names] if resume else [None]
        if None not in kept:
            results[job.index] = Result(
                job.scene, os.path.join(folder, names[0]), None, kept[0], 0.0, None,
                True, tuple(os.path.join(folder, n) for n in names),
            )
            continue
        pending.append(job)

    bar = _progress_bar(len(jobs), progress)
    bar.update(len(jobs) - len(pending))
    try:
        if pending:
            with _client(client) as c:
                _run(c, pending, folder, manifest, results, threads, retries, bar,
                     outputs)
    finally:
        bar.close()
        manifest.save()
    return results  # type: ignore[return-value]


def _check_outputs(passes, float_colour):
    from glimrakit import _args
    from glimrakit._render import PASSES

    if not isinstance(float_colour, bool):
        raise TypeError("float_colour must be a bool, not %s" % type(float_colour).__name__)
    names = _args.pass_names(passes, PASSES) if passes else []
    return (tuple(names), float_colour)


def _file_names(job, suffixes):
    base = os.path.splitext(job.name)[0]
    return [base + suffix for suffix in suffixes]


def _output_key(input_hash: str, suffixes) -> str:
    # The PNG alone keeps the key it always had: earlier runs stay current.
    if list(suffixes) == [".png"]:
        return input_hash
    return hashlib.sha256(
        (input_hash + "\0" + ",".join(suffixes)).encode("ascii")).hexdigest()


def _run(client, pending, folder, manifest, results, threads, retries, bar, outputs):
    from distributed import as_completed

    mesh_futures = _submit_meshes(client, pending, retries)
    futures = {
        _submit_render(client, job, threads, retries, mesh_futures, outputs): job
        for job in pending
    }
    suffixes = _outputs.suffixes(*outputs)
    attempts: Dict[int, int] = {}
    saved = time.monotonic()
    # Results come in the background as tasks finish, not one round trip
    # per picture.
    queue = as_completed(list(futures), with_results=True, raise_errors=False)
    try:
        for future, out in queue:
            job = futures.pop(future)
            if future.status != "finished" or not isinstance(out, dict):
                e = _task_error(future, out)
                # The worker died under it more often than the scheduler
                # allows, or the farm itself failed: try again, then give up
                # on this scene alone.
                tries = attempts.get(job.index, 0)
                if tries < retries:
                    attempts[job.index] = tries + 1
                    again = _submit_render(client, job, threads, retries, mesh_futures,
                                           outputs)
                    futures[again] = job
                    queue.add(again)
                    continue
                results[job.index] = Result(
                    job.scene, None,
                    "The farm could not render it: %s: %s" % (type(e).__name__, e),
                    None, 0.0, None,
                )
                bar.update(1)
                continue
            if out["error"] is not None:
                results[job.index] = Result(
                    job.scene, None, out["error"], None, out["seconds"], out["worker"]
                )
            else:
                key = _output_key(job.input_hash, suffixes)
                written, digests = [], []
                for name, suffix in zip(_file_names(job, suffixes), suffixes):
                    data = out["files"][suffix]
                    digests.append(hashlib.sha256(data).hexdigest())
                    written.append(store.write_atomically(folder, name, data))
                    manifest.record(name, key, digests[-1])
                results[job.index] = Result(
                    job.scene, written[0], None, digests[0], out["seconds"],
                    out["worker"], False, tuple(written),
                )
            bar.update(1)
            if time.monotonic() - saved >= _MANIFEST_INTERVAL:
                manifest.save()
                saved = time.monotonic()
    except BaseException:
        # Ctrl-C (or any failure here): nothing more is started; what is
        # written stays, and the manifest is saved by the caller.
        client.cancel(list(futures) + list(mesh_futures.values()))
        raise


def _task_error(future, out) -> BaseException:
    if isinstance(out, BaseException):
        return out
    if isinstance(out, tuple) and len(out) == 3 and isinstance(out[1], BaseException):
        return out[1]
    return RuntimeError("task %s ended as %s" % (future.key, future.status))


def _band_limits(height: int, bands: int):
    return [(height * i // bands, height * (i + 1) // bands) for i in range(bands)]


_BAND_ERRORS = {
    "ValueError": ValueError,
    "RuntimeError": RuntimeError,
    "MemoryError": MemoryError,
    "OSError": OSError,
}


def render_bands(
    scene,
    *,
    client=None,
    bands: Optional[int] = None,
    ambient: Optional[float] = None,
    threads: Optional[int] = None,
    base_dir: Optional[PathLike] = None,
    retries: int = 2,
):
    """Renders one picture as bands of rows over the workers and stitches
    them: the same array as `glimrakit.render(scene, ambient=...)`.

    `scene` is a path or a `glimrakit.Scene` (its meshes resolve against
    `base_dir`, default the current folder). `bands`: how many pieces (None:
    two per worker); at most one per row.
    """
    import numpy as np

    import glimrakit

    if bands is not None:
        if isinstance(bands, bool) or not isinstance(bands, int):
            raise TypeError("bands must be an int or None, not %s" % type(bands).__name__)
        if bands < 1:
            raise ValueError("bands must be at least 1, not %d" % bands)
    if ambient == "carry":
        raise ValueError("ambient='carry' needs a list of scenes; use render_many")
    ambient = jobs_.check_ambient(ambient)
    threads = _check_threads(threads)
    retries = _check_retries(retries)
    job = _band_job(scene, base_dir, ambient)
    message = glimrakit.Scene.FromString(job.payload)
    height, width = message.height, message.width

    with _client(client) as c:
        if bands is None:
            bands = 2 * max(1, len(c.scheduler_info().get("workers", {})))
        limits = _band_limits(height, min(bands, height)) if height > 0 else [None]
        mesh_futures = _submit_meshes(c, [job], retries)
        futures = [
            c.submit(
                worker_.render_band, job.payload, _mesh_list(job), ambient,
                threads, rows, *[mesh_futures[m.sha256] for m in job.meshes],
                pure=False, retries=retries,
                key="glimra-band-%d-%s" % (i, uuid.uuid4().hex),
            )
            for i, rows in enumerate(limits)
        ]
        try:
            parts = c.gather(futures)
        except BaseException:
            c.cancel(futures + list(mesh_futures.values()))
            raise
    for part in parts:
        if isinstance(part, tuple):
            kind, text = part
            raise _BAND_ERRORS.get(kind, RuntimeError)(text)
    if len(parts) == 1:
        return parts[0]
    picture = np.empty((height, width, 3), dtype=np.uint8)
    for (start, stop), part in zip(limits, parts):
        picture[start:stop] = part
    return picture


def _band_job(scene, base_dir, ambient):
    """The shippable form of one scene; its faults raise as render's do."""
    import glimrakit

    if isinstance(scene, glimrakit.Scene):
        message = glimrakit.Scene()
        message.CopyFrom(scene)
        folder = os.getcwd() if base_dir is None else os.fspath(base_dir)
        if isinstance(folder, bytes):
            folder = os.fsdecode(folder)
        anchor = os.path.join(folder, "scene")
        label = "<Scene message>"
    else:
        if base_dir is not None:
            raise ValueError("base_dir is only for a Scene message; a scene file's "
                             "meshes resolve against its own folder")
        label = jobs_.scene_path(scene)
        message = glimrakit.load(label)
        anchor = label
    job = jobs_.Job(index=0, scene=label, name="")
    cache = {}
    for obj in message.obj:
        if not obj.fname or "\0" in obj.fname:
            continue
        path = jobs_.resolve_mesh(anchor, obj.fname)
        if path not in cache:
            try:
                data = jobs_.read_file(path)
            except OSError as e:
                raise RuntimeError(
                    "Failed to open the .obj file: %s: %s" % (path, e.strerror or e)
                ) from None
            cache[path] = jobs_.Mesh(hashlib.sha256(data).hexdigest(), path, data)
        obj.fname = cache[path].sha256
        job.meshes.append(cache[path])
    job.payload = message.SerializeToString()
    job.ambient = ambient
    return job
