"""render(): a scene to an array of pixels."""

import os
from typing import (Any, Callable, Dict, Literal, Optional, Protocol, Sequence,
                    Tuple, Union)

import numpy as np
from google.protobuf.message import Message

from . import _args, _core
from ._cpus import available_cpus

# The level a scene that sets none is lit with.
DEFAULT_AMBIENT = 0.05

PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Search = Literal["tree", "plain"]


class CancelEvent(Protocol):
    """What cancel= takes: a threading.Event, or anything with is_set()."""

    def is_set(self) -> bool: ...


PASSES = ("color", "depth", "normal", "object_id", "alpha")


def render(scene: Union[PathArg, Message], *,
           ambient: Optional[float] = None,
           threads: Optional[int] = None,
           rows: Optional[Tuple[int, int]] = None,
           base_dir: Optional[PathArg] = None,
           search: Search = "tree",
           cancel: Optional[CancelEvent] = None,
           progress: Union[None, bool, Callable[[int, int], Any]] = None,
           dtype: Any = "uint8",
           ) -> "np.ndarray[Any, Any]":
    """Renders a scene and returns its pixels, shape (height, width, 3), uint8,
    rows from the top. Nothing is printed and no file is written.

    scene: a scene file's path, or a glimrakit.Scene message. Relative mesh
        paths resolve against the file's folder, or for a message against
        base_dir (default: the current folder).
    ambient: None for the scene's ambient_light (0.05 when it sets none), or
        a number that overrides it.
    threads: worker threads; None for the CPUs this process may run on.
    rows: (start, stop) renders only that band of rows.
    search: "tree" (default) or "plain", every shape for every ray (slow;
        the reference the tree is checked against).
    cancel: a threading.Event; setting it stops the render with
        glimrakit.Cancelled.
    progress: a callable (rows_done, rows_total), called on this thread, or
        True for a progress bar on standard error.
    dtype: "uint8" (default), or "float32" for the linear colour the bytes
        are made from, not clamped above 1: each uint8 channel is that float
        times 255, truncated, cut to 0 .. 255. With several samples per
        pixel it is the mean of the samples, each cut to [0, 1].

    Ctrl-C stops a render with KeyboardInterrupt. The interpreter lock is
    released while the scene loads and renders.
    """
    kind = _args.pixel_dtype(dtype)
    job = _Job(scene, ambient, threads, rows, base_dir, search, cancel,
               progress)
    if kind == "uint8":
        return job.run(_core.render)
    return job.run(_core.render_passes, ["color"])["color"]


def render_passes(scene: Union[PathArg, Message],
                  passes: Sequence[str] = PASSES, *,
                  ambient: Optional[float] = None,
                  threads: Optional[int] = None,
                  rows: Optional[Tuple[int, int]] = None,
                  base_dir: Optional[PathArg] = None,
                  search: Search = "tree",
                  cancel: Optional[CancelEvent] = None,
                  progress: Union[None, bool, Callable[[int, int], Any]] = None,
                  ) -> Dict[str, "np.ndarray[Any, Any]"]:
    """Renders a scene once and returns a dict of arrays, one per pass named
    in passes (keywords as for render):

    color: float32 (height, width, 3), render(dtype="float32")'s colour.
    depth: float32 (height, width), the distance from the camera to what the
        ray through the pixel's centre meets first (the floor counts); inf
        where it meets nothing.
    normal: float32 (height, width, 3), the unit shading normal there,
        turned towards the camera; 0 where nothing is met.
    object_id: int32 (height, width), the object met, numbered in scene
        order: every sphere, then every triangle, then every rectangle,
        then one number per obj entry; -2 for the floor, -1 for nothing.
    alpha: float32 (height, width), the fraction of the pixel's samples
        that meet a shape or the floor.

    Depth, normal and object_id come from the pixel's centre whatever
    samples_per_pixel is, so they are the same for any threads and rows.
    """
    names = _args.pass_names(passes, PASSES)
    job = _Job(scene, ambient, threads, rows, base_dir, search, cancel,
               progress)
    arrays = job.run(_core.render_passes, names)
    return {name: arrays[name] for name in names}


class _Job:
    """A render's arguments, checked, and the scene parsed."""

    def __init__(self, scene: Any, ambient: Any, threads: Any, rows: Any,
                 base_dir: Any, search: Any, cancel: Any,
                 progress: Any) -> None:
        ambient = _args.ambient_level(ambient)
        threads = _args.thread_count(threads)
        band = _args.band(rows)
        self.plain = _args.search_kind(search) == "plain"
        cancel = _args.cancel_event(cancel)
        self.cancel = None if cancel is None else cancel.is_set
        self.progress = _args.progress_callback(progress)
        base = None if base_dir is None else _args.fs_path(base_dir, "base_dir")

        if isinstance(scene, Message):
            self.parsed = _parse_message(scene)
            self.folder = base if base is not None else b""
        elif isinstance(scene, _core.ParsedScene):  # from render_parsed
            self.parsed = scene
            self.folder = base if base is not None else b""
        elif isinstance(scene, (str, bytes, os.PathLike)):
            path = _args.fs_path(scene, "scene")
            self.parsed = _core.parse_scene_file(path, self.cancel)
            self.folder = base if base is not None else os.path.dirname(path)
        else:
            raise TypeError("scene must be a path or a glimrakit.Scene, not "
                            + type(scene).__name__)

        self.start, self.stop = 0, self.parsed.height
        if band is not None:
            _args.check_band(band, self.parsed.height)
            self.start, self.stop = band
        if ambient is None:
            ambient = self.parsed.ambient_light
            if ambient is None:
                ambient = DEFAULT_AMBIENT
        self.ambient = ambient
        if threads is None:
            threads = available_cpus()
        # No more workers than rows: the others would find nothing to do.
        self.threads = max(1, min(threads, self.stop - self.start))

    def run(self, core_render: Callable[..., Any], *more: Any) -> Any:
        progress = self.progress
        bar = None
        if progress is True:
            from tqdm import tqdm  # type: ignore[import-untyped, unused-ignore]
            bar = tqdm(total=self.stop - self.start, unit="row", leave=False)
            progress = _bar_callback(bar)
        elif progress is False:
            progress = None
        try:
            return core_render(self.parsed, self.folder, self.ambient,
                               self.threads, self.start, self.stop, self.plain,
                               self.cancel, progress, *more)
        finally:
            if bar is not None:
                bar.close()


def _parse_message(scene: Message) -> _core.ParsedScene:
    if scene.DESCRIPTOR.full_name != "glimra.Scene":
        raise TypeError("scene must be a glimrakit.Scene message, not "
                        + scene.DESCRIPTOR.full_name)
    # Fields left out read as their defaults; the render names a missing
    # width or height.
    return _core.parse_scene_bytes(scene.SerializePartialToString())


def render_parsed(parsed: _core.ParsedScene, folder: bytes, *,
                  passes: Optional[Sequence[str]] = None,
                  ambient: Optional[float] = None,
                  threads: Optional[int] = None,
                  progress: Optional[Callable[[int, int], Any]] = None,
                  ) -> Any:
    """render() of a scene already parsed, its meshes under folder; with
    passes, render_passes() of it."""
    job = _Job(parsed, ambient, threads, None, folder, "tree", None, progress)
    if passes is None:
        return job.run(_core.render)
    return job.run(_core.render_passes, list(passes))


def _bar_callback(bar: Any) -> Callable[[int, int], None]:
    def update(done: int, total: int) -> None:
        bar.update(done - bar.n)
        if done == total:
            bar.refresh()  # the bar draws at most every 0.1 s; show the end
    return update
