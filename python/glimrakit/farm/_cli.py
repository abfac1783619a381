"""`glimra farm`: render scene files on a Dask cluster into one folder.

Exit status as for `glimra render`: 0 when every scene rendered, 1 when any
failed, 2 for a usage error (including a scheduler that cannot be reached).
"""

import argparse
import sys

from .. import _cli_args, _outputs


def add_parser(commands) -> None:
    f = commands.add_parser(
        "farm", help="render scene files on a Dask cluster",
        description="Render each scene on a Dask cluster to DIR/<scene name>.png. "
                    "Pictures still current in DIR (same scene, meshes and "
                    "ambient level) are kept. Without --scheduler, a local "
                    "cluster runs on this machine.")
    f.add_argument("scenes", nargs="+", metavar="SCENE")
    f.add_argument("-o", "--output-dir", metavar="DIR", required=True,
                   help="write the pictures (and the manifest) to this folder")
    where = f.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="the Dask scheduler to use, e.g. tcp://host:8786")
    where.add_argument("--workers", type=_cli_args.positive_int, metavar="N",
                       default=1,
                       help="worker processes of the local cluster (default 1, "
                            "sharing this machine's CPUs)")
    f.add_argument("--ambient", type=_cli_args.ambient_or_carry, metavar="X",
                   help="ambient light level for every scene, or 'carry' for "
                        "the level RenderScene carries from scene to scene")
    f.add_argument("--threads", type=_cli_args.positive_int, metavar="N",
                   help="render threads per scene (default: the worker's)")
    f.add_argument("--retries", type=_cli_args.non_negative_int, metavar="N",
                   default=2,
                   help="reruns of a scene whose worker failed (default 2)")
    f.add_argument("--no-resume", action="store_true",
                   help="render every scene, even those still current")
    f.add_argument("-q", "--quiet", action="store_true",
                   help="no progress bar")
    _outputs.add_arguments(f)


def _fail(what: str, error: object) -> None:
    print("glimra: %s: %s" % (what, error), file=sys.stderr, flush=True)


def run(options: argparse.Namespace) -> int:
    try:
        import distributed  # noqa: F401
    except ImportError:
        _fail("farm", "needs Dask's distributed scheduler; install glimra[farm]")
        return 2
    from . import _jobs as _farm_jobs
    from .. import farm

    try:
        # Refused before a cluster is started or reached.
        _farm_jobs.check_names([_farm_jobs.scene_path(s) for s in options.scenes])
    except ValueError as error:
        _fail("farm", error)
        return 2
    client = None
    cluster = None
    try:
        if options.scheduler is not None:
            client = farm.connect(options.scheduler)
        else:
            from distributed import Client

            cluster = farm.local_cluster(options.workers)
            client = Client(cluster)
        results = farm.render_many(
            options.scenes, options.output_dir, client=client,
            ambient=options.ambient, threads=options.threads,
            retries=options.retries, resume=not options.no_resume,
            progress=not options.quiet, passes=options.passes,
            float_colour=options.float_colour)
    except ConnectionError as error:
        _fail("farm", error)
        return 2
    except (TypeError, ValueError) as error:
        _fail("farm", error)
        return 2
    except OSError as error:
        _fail(options.output_dir, error)
        return 1
    finally:
        if client is not None:
            client.close()
        if cluster is not None:
            cluster.close()
    failed = [r for r in results if not r.ok]
    for result in failed:
        _fail(result.scene, result.error)
    return 1 if failed else 0
