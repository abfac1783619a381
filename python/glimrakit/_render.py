"""render(): a scene to an array of pixels."""

import os
from typing import Any, Callable, Optional, Tuple, Union

import numpy as np
from google.protobuf.message import EncodeError, Message

from . import _args, _core
from ._text import _missing_fields
from ._cpus import available_cpus

# The level a scene that sets none is lit with.
DEFAULT_AMBIENT = 0.05

PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


def render(scene: Union[PathArg, Message], *,
           ambient: Optional[float] = None,
           threads: Optional[int] = None,
           rows: Optional[Tuple[int, int]] = None,
           base_dir: Optional[PathArg] = None,
           search: str = "tree",
           cancel: Any = None,
           progress: Union[None, bool, Callable[[int, int], Any]] = None,
           ) -> "np.ndarray[Any, np.dtype[np.uint8]]":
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

    Ctrl-C stops a render with KeyboardInterrupt. The interpreter lock is
    released while the scene loads and renders.
    """
    ambient = _args.ambient_level(ambient)
    threads = _args.thread_count(threads)
    band = _args.band(rows)
    search = _args.search_kind(search)
    cancel = _args.cancel_event(cancel)
    progress = _args.progress_callback(progress)
    base = None if base_dir is None else _args.fs_path(base_dir, "base_dir")

    if isinstance(scene, Message):
        parsed = _parse_message(scene)
        folder = base if base is not None else b""
    elif isinstance(scene, (str, bytes, os.PathLike)):
        path = _args.fs_path(scene, "scene")
        parsed = _core.parse_scene_file(path)
        folder = base if base is not None else os.path.dirname(path)
    else:
        raise TypeError("scene must be a path or a glimrakit.Scene, not "
                        + type(scene).__name__)

    start, stop = 0, parsed.height
    if band is not None:
        _args.check_band(band, parsed.height)
        start, stop = band
    if ambient is None:
        ambient = parsed.ambient_light
        if ambient is None:
            ambient = DEFAULT_AMBIENT
    if threads is None:
        threads = available_cpus()
    # No more workers than rows: the others would find nothing to do.
    threads = max(1, min(threads, stop - start))

    bar = None
    if progress is True:
        from tqdm import tqdm  # type: ignore[import-untyped, unused-ignore]
        bar = tqdm(total=stop - start, unit="row", leave=False)
        progress = _bar_callback(bar)
    elif progress is False:
        progress = None
    try:
        return _core.render(parsed, folder, ambient, threads, start, stop,
                            search == "plain",
                            None if cancel is None else cancel.is_set,
                            progress)
    finally:
        if bar is not None:
            bar.close()


def _parse_message(scene: Message) -> Any:
    if scene.DESCRIPTOR.full_name != "glimra.Scene":
        raise TypeError("scene must be a glimrakit.Scene message, not "
                        + scene.DESCRIPTOR.full_name)
    try:
        data = scene.SerializeToString()
    except EncodeError:
        raise ValueError("scene is missing required fields: "
                         + ", ".join(_missing_fields(scene))) from None
    return _core.parse_scene_bytes(data)


def _bar_callback(bar: Any) -> Callable[[int, int], None]:
    def update(done: int, total: int) -> None:
        bar.update(done - bar.n)
        if done == total:
            bar.refresh()  # the bar draws at most every 0.1 s; show the end
    return update
