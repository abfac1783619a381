"""`glimra farm`: render scene files on a Dask cluster into one folder.

Exit status as for `glimra render`: 0 when every scene rendered, 1 when any
failed, 2 for a usage error, a scheduler that cannot be reached or is lost,
and no worker within --wait-workers; 130 after Ctrl-C.
"""

import argparse
import dataclasses
import json
import logging
import sys
import time
import warnings
from typing import Any, List

from .. import _cli_args, _outputs


def add_parser(commands) -> None:
    f = commands.add_parser(
        "farm", help="render scene files on a Dask cluster",
        description="Render each scene on a Dask cluster to DIR/<scene name>.png. "
                    "Pictures still current in DIR (same scene, meshes, "
                    "textures and ambient level) are kept; scenes that failed before are "
                    "tried again. Without --scheduler, a local cluster runs "
                    "on this machine.")
    f.add_argument("scenes", nargs="+", metavar="SCENE")
    f.add_argument("-o", "--output-dir", metavar="DIR", required=True,
                   help="write the pictures (and the manifest) to this folder")
    where = f.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="the Dask scheduler to use, e.g. tcp://host:8786")
    where.add_argument("--scheduler-file", metavar="PATH",
                       help="the scheduler file that `dask scheduler "
                            "--scheduler-file PATH` wrote")
    where.add_argument("--workers", type=_cli_args.positive_int, metavar="N",
                       default=1,
                       help="worker processes of the local cluster (default 1, "
                            "sharing this machine's CPUs)")
    f.add_argument("--wait-workers", type=_seconds, metavar="SECONDS",
                   help="give up when no worker has joined after this long "
                        "(default: wait, saying so after 10 s)")
    f.add_argument("--ambient", type=_cli_args.ambient_or_carry, metavar="X",
                   help="ambient light level for every scene, or 'carry' for "
                        "the level RenderScene carries from scene to scene")
    f.add_argument("--threads", type=_cli_args.positive_int, metavar="N",
                   help="render threads per scene (default: the worker's)")
    f.add_argument("--retries", type=_cli_args.non_negative_int, metavar="N",
                   default=2,
                   help="starts of a scene again after its worker died "
                        "(default 2)")
    f.add_argument("--no-resume", action="store_true",
                   help="render every scene, even those still current")
    f.add_argument("--json", action="store_true",
                   help="print one JSON object per scene as it is known")
    f.add_argument("--no-dashboard", action="store_true",
                   help="no Dask dashboard for the local cluster")
    f.add_argument("-q", "--quiet", action="store_true",
                   help="no progress bar")
    _outputs.add_arguments(f)


def _seconds(text: str) -> float:
    value = _cli_args.finite_float(text, "a number of seconds")
    if value < 0:
        raise argparse.ArgumentTypeError("must be 0 or more, not %r" % text)
    return value


def _say(text: str) -> None:
    print("glimra: " + text, file=sys.stderr, flush=True)


def _failure_line(result) -> str:
    """"SCENE: reason", the scene's path once."""
    scene, error = result.scene, result.error or ""
    if error.startswith(scene):
        return error
    return "%s: %s" % (scene, error.replace(" " + scene + ":", ":"))


class _Report:
    """Prints each result as it comes and the closing summary."""

    def __init__(self, as_json: bool):
        self.as_json = as_json
        self.results: List[Any] = []
        self.start = time.monotonic()

    def __call__(self, result) -> None:
        self.results.append(result)
        if self.as_json:
            print(json.dumps(dataclasses.asdict(result), sort_keys=True),
                  flush=True)
        if not result.ok:
            _say(_failure_line(result))

    def summary(self) -> None:
        failed = sum(1 for r in self.results if not r.ok)
        reused = sum(1 for r in self.results if r.ok and r.reused)
        rendered = len(self.results) - failed - reused
        _say("rendered %d, reused %d, failed %d in %.1f s"
             % (rendered, reused, failed, time.monotonic() - self.start))


def _show_warning(message, category, filename, lineno, file=None, line=None):
    _say(str(message))


def _quiet_client_logs() -> None:
    """The client's own log lines (its reconnect attempts, and the
    tracebacks of its event loop, some logged while the process ends) stay
    out of the command's output: what went wrong is said in one line of
    ours."""
    roots = ("distributed", "tornado", "asyncio")
    names = [n for n in logging.root.manager.loggerDict
             if n.split(".")[0] in roots]
    for name in names + list(roots):
        logging.getLogger(name).setLevel(logging.CRITICAL)


def run(options: argparse.Namespace) -> int:
    try:
        import distributed  # noqa: F401
    except ImportError:
        _say("farm: needs Dask's distributed scheduler; install glimra[farm]")
        return 2
    from .. import farm
    from . import _cluster, _jobs

    try:
        # Refused before a cluster is started or reached.
        _jobs.check_names([_jobs.scene_path(s) for s in options.scenes])
    except ValueError as error:
        _say("farm: %s" % error)
        return 2
    report = _Report(options.json)
    client = None
    cluster = None
    _quiet_client_logs()
    with warnings.catch_warnings():
        warnings.showwarning = _show_warning
        warnings.simplefilter("always", RuntimeWarning)
        try:
            if options.scheduler_file is not None:
                client = farm.connect(_cluster.address_in(options.scheduler_file))
            elif options.scheduler is not None:
                client = farm.connect(options.scheduler)
            else:
                from distributed import Client

                cluster = farm.local_cluster(
                    options.workers, dashboard=not options.no_dashboard)
                client = Client(cluster)
                if not options.no_dashboard and farm._has_bokeh():
                    _say("dashboard at " + cluster.dashboard_link)
            results = farm.render_many(
                options.scenes, options.output_dir, client=client,
                ambient=options.ambient, threads=options.threads,
                retries=options.retries, resume=not options.no_resume,
                progress=not options.quiet, passes=options.passes,
                float_colour=options.float_colour,
                wait_workers=options.wait_workers, on_result=report)
        except KeyboardInterrupt:
            report.summary()
            raise
        except (ConnectionError, TimeoutError) as error:
            _say(str(error))
            if report.results:
                report.summary()
            return 2
        except (TypeError, ValueError) as error:
            _say("farm: %s" % error)
            return 2
        except OSError as error:
            text = str(error)
            _say(text if options.output_dir in text
                 else "%s: %s" % (options.output_dir, text))
            return 1
        finally:
            if client is not None:
                _cluster.close_quietly(client)
            if cluster is not None:
                cluster.close()
    report.summary()
    return 1 if any(not r.ok for r in results) else 0
