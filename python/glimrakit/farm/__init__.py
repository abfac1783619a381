"""Render farms: many scenes, or one large picture, over a Dask cluster.

    from glimrakit import farm
    results = farm.render_many(["a.textproto", "b.textproto"], "out")

`render_many` runs one task per scene on the workers of a `dask.distributed`
cluster and writes `out/<scene name>.png`, with the bytes that
`glimrakit.save_png(glimrakit.render(scene))` writes on this machine.
`render_bands` splits one picture into bands of rows over the workers and
stitches them. Workers need glimrakit installed, but no file of the client:
the client reads the scenes and their meshes and textures and ships them.

Without a client, a local cluster is started for the call: one worker process
with a thread per CPU, which is also how to run a real cluster (one worker
process per machine, its `nthreads` equal to its cores): a worker renders
one scene at a time, with all of its threads.

A run never waits on the cluster without looking at it: a scheduler that
goes away ends the run with ConnectionError, keeping what was finished.
"""

import hashlib
import os
import sys
import time
import uuid
import warnings
from contextlib import contextmanager
from dataclasses import dataclass
from typing import (Any, Callable, Dict, Iterable, Iterator, List, Optional,
                    Sequence, Tuple, Union)

from glimrakit import _outputs

from glimrakit.farm import _cluster as cluster_
from glimrakit.farm import _jobs as jobs_
from glimrakit.farm import _store as store
from glimrakit.farm import _worker as worker_

__all__ = ["Result", "render_many", "render_bands", "connect", "local_cluster"]

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

# The manifest is rewritten at most this often while pictures arrive, and
# always at the end.
_MANIFEST_INTERVAL = 1.0
# How long a run sleeps between two looks at its futures and the cluster.
_POLL = 0.05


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
    attempts: int = 0  # times a worker started it (0: never sent)

    @property
    def ok(self) -> bool:
        return self.error is None


def _cpu_count() -> int:
    from glimrakit._cpus import available_cpus

    return available_cpus()


def local_cluster(workers: int = 1, dashboard: bool = False):
    """A LocalCluster on this machine: `workers` processes sharing its CPUs.
    `dashboard`: serve Dask's dashboard (when bokeh is installed) on port
    8787, or on a free port when 8787 is taken; its link is
    `cluster.dashboard_link`."""
    from distributed import LocalCluster

    if isinstance(workers, bool) or not isinstance(workers, int):
        raise TypeError("workers must be an int, not %s" % type(workers).__name__)
    if workers < 1:
        raise ValueError("workers must be at least 1, not %d" % workers)
    # The scheduler serves HTTP (its health and metrics pages, and the
    # dashboard with bokeh) on 8787 unless told otherwise, and warns when
    # that port is taken: so it is given a port that is free.
    show = bool(dashboard) and _has_bokeh()
    port = 8787 if show and cluster_.free_port(8787) else 0
    return LocalCluster(
        n_workers=workers,
        threads_per_worker=max(1, _cpu_count() // workers),
        processes=True,
        dashboard_address="127.0.0.1:%d" % port,
        scheduler_kwargs={"dashboard": show},
    )


def _has_bokeh() -> bool:
    import importlib.util

    return importlib.util.find_spec("bokeh") is not None


def connect(address: str, timeout: Optional[float] = None):
    """A Client of the scheduler at `address`; ConnectionError naming the
    address when it cannot be reached within the timeout, at once when the
    connection is refused."""
    return cluster_.connect(address, timeout)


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
            cluster_.close_quietly(own)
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


def _check_wait(wait_workers):
    if wait_workers is None:
        return None
    if isinstance(wait_workers, bool) or not isinstance(wait_workers, (int, float)):
        raise TypeError("wait_workers must be a number of seconds or None, not %s"
                        % type(wait_workers).__name__)
    if not wait_workers >= 0:
        raise ValueError("wait_workers must be 0 or more seconds, not %r"
                         % (wait_workers,))
    return float(wait_workers)


def _check_callback(on_result):
    if on_result is not None and not callable(on_result):
        raise TypeError("on_result must be a callable or None, not %s"
                        % type(on_result).__name__)
    return on_result


def _submit_files(client, jobs):
    """One task per distinct mesh or texture; the futures keep them alive
    for the run."""
    futures = {}
    with warnings.catch_warnings():
        # Files belong in the graph: a task can be recomputed when the
        # worker holding its result dies, scattered data cannot.
        warnings.filterwarnings("ignore", message=".*Large object.*")
        for job in jobs:
            for f in job.files:
                if f.sha256 not in futures:
                    futures[f.sha256] = client.submit(
                        worker_.input_payload,
                        f.data,
                        key=worker_.input_key(f.sha256),
                        pure=False,
                    )
    return futures


def _file_list(job):
    return [(f.sha256, f.path) for f in job.files]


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
    wait_workers: Optional[float] = None,
    on_result: Optional[Callable[[Result], Any]] = None,
    passes: Sequence[str] = (),
    float_colour: bool = False,
) -> List[Result]:
    """Renders each scene file to `out_dir/<scene name>.png` on a Dask cluster.

    `client`: a `distributed.Client`, a scheduler address, or None for a
    local cluster started and closed by this call. `ambient`: None for each
    scene's own level (else 0.05), a number for all, or "carry" for the level
    that rendering the scenes one after another with `glimra.RenderScene` in
    one process would give. `threads`: render threads per scene (None: the
    worker's `nthreads`); a worker renders one scene at a time. `retries`:
    how many times a scene is started again after its worker died under it
    (Dask's own reruns included). `resume`: keep pictures whose scene,
    meshes, textures and ambient level are unchanged since they were
    written.
    `wait_workers`: seconds to wait for a worker that can render before
    TimeoutError (None: wait on, with a warning after 10 s). `on_result`:
    called with each Result as soon as it is known. `passes` (names as for
    `glimrakit.render_passes`) also writes `<scene name>.<pass>.exr`, and
    `float_colour` writes the colour as `<scene name>.exr` instead of the PNG:
    the bytes `glimrakit.save` writes for the same arrays.

    Returns a `Result` per scene, in order; a failing scene has its error
    there, and the others still render. A scheduler lost during the run
    raises ConnectionError naming its address; pictures finished before
    stay, with their manifest entries.
    """
    if isinstance(scenes, (str, bytes, os.PathLike)):
        raise TypeError("scenes must be a list of scene paths, not a single path")
    paths = [jobs_.scene_path(s) for s in scenes]
    names = jobs_.check_names(paths)
    folder = _folder(out_dir)
    ambient = jobs_.check_ambient(ambient)
    threads = _check_threads(threads)
    retries = _check_retries(retries)
    wait_workers = _check_wait(wait_workers)
    on_result = _check_callback(on_result)
    outputs = _check_outputs(passes, float_colour)
    suffixes = _outputs.suffixes(*outputs)

    os.makedirs(folder, exist_ok=True)
    store.clear_temporaries(folder, [f for n in names for f in _file_names(n, suffixes)])
    manifest = store.Manifest(folder)
    jobs = jobs_.prepare_all(paths, names, ambient)
    bar = _progress_bar(len(jobs), progress)
    run = _Run(folder, manifest, bar, on_result, outputs)

    pending = []
    for job in jobs:
        if job.error is not None:
            manifest.record_failure(job.name, job.input_hash, job.error,
                                    scene=job.scene, attempts=0)
            run.done(job, Result(job.scene, None, job.error, None, 0.0, None))
            continue
        files = _file_names(job.name, suffixes)
        key = _output_key(job.input_hash, suffixes)
        kept = [manifest.current(n, key) for n in files] if resume else [None]
        if None not in kept:
            run.done(job, Result(job.scene, os.path.join(folder, files[0]), None,
                                 kept[0], 0.0, None, True,
                                 tuple(os.path.join(folder, n) for n in files)))
            continue
        pending.append(job)
    try:
        if pending:
            with _client(client) as c:
                run.dispatch(c, pending, threads, retries, wait_workers)
    finally:
        bar.close()
        manifest.save()
    return [run.results[job.index] for job in jobs]


def _check_outputs(passes, float_colour):
    from glimrakit import _args
    from glimrakit._render import PASSES

    if not isinstance(float_colour, bool):
        raise TypeError("float_colour must be a bool, not %s" % type(float_colour).__name__)
    names = _args.pass_names(passes, PASSES) if passes else []
    return (tuple(names), float_colour)


def _file_names(name, suffixes):
    base = os.path.splitext(name)[0]
    return [base + suffix for suffix in suffixes]


def _output_key(input_hash: str, suffixes) -> str:
    # The PNG alone keeps the key it always had: earlier runs stay current.
    if list(suffixes) == [".png"]:
        return input_hash
    return hashlib.sha256(
        (input_hash + "\0" + ",".join(suffixes)).encode("ascii")).hexdigest()


class _Run:
    """One render_many call: its results as they arrive, the folder they go
    to, and the futures still out."""

    def __init__(self, folder, manifest, bar, on_result, outputs):
        self.folder = folder
        self.outputs = outputs
        self.suffixes = _outputs.suffixes(*outputs)
        self.manifest = manifest
        self.bar = bar
        self.on_result = on_result
        self.results: Dict[int, Result] = {}
        self.saved = time.monotonic()

    def done(self, job, result: Result) -> None:
        self.results[job.index] = result
        self.bar.update(1)
        if self.on_result is not None:
            self.on_result(result)
        if time.monotonic() - self.saved >= _MANIFEST_INTERVAL:
            self.manifest.save()
            self.saved = time.monotonic()

    def fail(self, job, error: str, attempts: int, seconds=0.0, worker=None):
        self.manifest.record_failure(job.name, job.input_hash, error,
                                     scene=job.scene, attempts=attempts,
                                     seconds=seconds, worker=worker)
        self.done(job, Result(job.scene, None, error, None, seconds, worker,
                              attempts=attempts))

    def finish(self, job, out: dict) -> None:
        """A scene's files came back: written (or failed alone) and
        recorded."""
        key = _output_key(job.input_hash, self.suffixes)
        written, digests = [], []
        try:
            for name, suffix in zip(_file_names(job.name, self.suffixes),
                                    self.suffixes):
                data = out["files"][suffix]
                digests.append(hashlib.sha256(data).hexdigest())
                written.append(store.write_atomically(self.folder, name, data))
                self.manifest.record(name, key, digests[-1],
                                     attempts=out["attempts"],
                                     seconds=out["seconds"], worker=out["worker"])
        except OSError as e:
            self.fail(job, str(e), out["attempts"], out["seconds"], out["worker"])
            return
        self.done(job, Result(job.scene, written[0], None, digests[0],
                              out["seconds"], out["worker"], False,
                              tuple(written), attempts=out["attempts"]))

    def dispatch(self, client, pending, threads, retries, wait_workers):
        from distributed import as_completed

        watch = cluster_.Watch(client, wait_workers)
        watch.wait_for_workers()
        limit = watch.memory_limit()
        sendable = []
        for job in pending:
            needed = jobs_.estimated_bytes(job, self.outputs)
            if limit is not None and needed > limit:
                self.fail(job, "Cannot render it on this cluster: a %dx%d "
                               "picture needs about %s, more than the %s memory "
                               "limit of the largest worker"
                               % (job.width, job.height, _size(needed),
                                  _size(limit)), 0)
            else:
                sendable.append(job)
        if not sendable:
            return
        run_id = uuid.uuid4().hex
        gates = {job.index: "glimra-tries-%s-%d" % (run_id, job.index)
                 for job in sendable}
        _open_gates(client, gates.values())
        inputs = _submit_files(client, sendable)
        futures = {}

        def submit(job):
            future = client.submit(
                worker_.render_scene, job.payload, _file_list(job), job.ambient,
                threads, self.outputs, gates[job.index], retries + 1,
                *[inputs[f.sha256] for f in job.files],
                key="glimra-render-%s-%s" % (job.name, uuid.uuid4().hex),
                pure=False)
            futures[future] = job
            return future

        queue = as_completed([submit(job) for job in sendable],
                             with_results=True, raise_errors=False)
        farm_faults: Dict[int, int] = {}
        try:
            while futures:
                batch = queue.next_batch(block=False)
                if not batch:
                    watch.check()
                    time.sleep(_POLL)
                    continue
                for future, out in batch:
                    job = futures.pop(future)
                    if future.status == "finished" and isinstance(out, dict) \
                            and not out.get("cancelled"):
                        self._arrived(job, out, watch)
                        continue
                    if not watch.alive() or future.status == "cancelled":
                        raise cluster_.lost(watch.address)
                    # Dask gave up on the task (its workers died more often
                    # than the scheduler allows) or the farm failed on the
                    # worker: start it again while its tries last; the gate
                    # on the scheduler counts every start.
                    tries = farm_faults.get(job.index, 0)
                    if tries < retries:
                        farm_faults[job.index] = tries + 1
                        queue.add(submit(job))
                        continue
                    e = _task_error(future, out)
                    if type(e).__name__ == "KilledWorker":
                        self.fail(job, _died_every_time(job, self.outputs,
                                                        retries + 1, watch),
                                  retries + 1)
                    else:
                        self.fail(job, "The farm could not render it: %s: %s"
                                  % (type(e).__name__, e), tries + 1)
        except BaseException:
            # Ctrl-C, a lost scheduler or a failure here: nothing more is
            # started; what is written stays, and the caller saves the
            # manifest.
            if watch.alive():
                _cancel_quietly(client, list(futures) + list(inputs.values()))
            raise
        finally:
            if watch.alive():
                _forget_gates(client, gates.values())

    def _arrived(self, job, out: dict, watch) -> None:
        if out.get("gave_up"):
            self.fail(job, _died_every_time(job, self.outputs, out["attempts"],
                                            watch),
                      out["attempts"], 0.0, out["worker"])
        elif out["error"] is not None:
            self.fail(job, out["error"], out["attempts"], out["seconds"],
                      out["worker"])
        else:
            self.finish(job, out)


def _size(count: int) -> str:
    if count >= 1 << 30:
        return "%.1f GiB" % (count / (1 << 30))
    return "%.0f MiB" % max(1, count / (1 << 20))


def _died_every_time(job, outputs, attempts: int, watch) -> str:
    text = ("Its worker died under it on every try (%d in all); the likely "
            "cause is memory: a %dx%d picture needs about %s"
            % (attempts, job.width, job.height,
               _size(jobs_.estimated_bytes(job, outputs))))
    limit = watch.memory_limit()
    if limit is not None:
        text += " and a worker may use %s" % _size(limit)
    return text


def _cancel_quietly(client, futures) -> None:
    try:
        client.cancel(futures)
    except Exception:
        pass


def _open_gates(client, names) -> None:
    from distributed import Variable

    for name in names:
        Variable(name, client=client).set(0)


def _forget_gates(client, names) -> None:
    from distributed import Variable

    for name in names:
        try:
            Variable(name, client=client).delete()
        except Exception:
            return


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

    `scene` is a path or a `glimrakit.Scene` (its meshes and textures
    resolve against `base_dir`, default the current folder). `bands`: how
    many pieces (None: two per worker); at most one per row.
    """
    import numpy as np

    import glimrakit
    from glimrakit import _core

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
    # What render refuses at once is refused here, before anything is sent:
    # the bands come together in this process.
    _core.check_picture(width, height)

    with _client(client) as c:
        watch = cluster_.Watch(c, None)
        watch.wait_for_workers()
        if bands is None:
            bands = 2 * max(1, len(watch.workers))
        limits = _band_limits(height, min(bands, height)) if height > 0 else [None]
        input_futures = _submit_files(c, [job])
        futures = [
            c.submit(
                worker_.render_band, job.payload, _file_list(job), ambient,
                threads, rows, *[input_futures[f.sha256] for f in job.files],
                pure=False, retries=retries,
                key="glimra-band-%d-%s" % (i, uuid.uuid4().hex),
            )
            for i, rows in enumerate(limits)
        ]
        try:
            while not all(f.done() for f in futures):
                watch.check()
                time.sleep(_POLL)
            parts = c.gather(futures)
        except BaseException:
            if watch.alive():
                _cancel_quietly(c, futures + list(input_futures.values()))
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
                             "meshes and textures resolve against its own "
                             "folder")
        label = jobs_.scene_path(scene)
        message = glimrakit.load(label)
        anchor = label
    job = jobs_.Job(index=0, scene=label, name="")
    job.files = jobs_.gather_files(message, anchor, {})
    # Fields the scene leaves out stay out: they read as their defaults.
    job.payload = message.SerializePartialToString()
    job.ambient = ambient
    return job
