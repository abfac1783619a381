"""The farm against real `dask scheduler` and `dask worker` processes that
die: a lost scheduler, no workers, workers killed under a scene, a worker's
memory limit, and how many render threads a worker runs at once."""
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest
from distributed import Client

import glimrakit
from glimrakit import farm
from glimrakit.farm import _cluster, _worker

MANIFEST = ".glimra-manifest.json"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Cluster:
    """A scheduler and workers, each a process of its own, in a folder."""

    def __init__(self, folder):
        self.folder = str(folder)
        self.address = "tcp://127.0.0.1:%d" % free_port()
        self.scheduler = None
        self.workers = []

    def _start(self, args, log):
        return subprocess.Popen(
            [sys.executable, "-m"] + args, cwd=self.folder,
            stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(self.folder, log), "ab"))

    def start_scheduler(self):
        port = self.address.rsplit(":", 1)[1]
        self.scheduler = self._start(
            ["distributed.cli.dask_scheduler", "--host", "127.0.0.1",
             "--port", port, "--no-dashboard", "--no-show",
             "--scheduler-file", os.path.join(self.folder, "scheduler.json")],
            "scheduler.log")
        deadline = time.monotonic() + 60
        while not os.path.exists(os.path.join(self.folder, "scheduler.json")):
            assert self.scheduler.poll() is None, "the scheduler ended"
            assert time.monotonic() < deadline, "the scheduler never started"
            time.sleep(0.1)
        return self

    def start_worker(self, *args):
        folder = os.path.join(self.folder, "w%d" % len(self.workers))
        os.makedirs(folder, exist_ok=True)
        self.workers.append(self._start(
            ["distributed.cli.dask_worker", self.address, "--no-dashboard",
             "--local-directory", folder] + list(args),
            "worker%d.log" % len(self.workers)))
        return self

    def client(self, workers=1):
        c = Client(self.address, timeout=30)
        c.wait_for_workers(workers, timeout=60)
        return c

    def kill_scheduler(self):
        self.scheduler.kill()
        self.scheduler.wait()

    def stop(self):
        for p in self.workers + [self.scheduler]:
            if p is not None and p.poll() is None:
                p.kill()
                p.wait()


@pytest.fixture
def cluster(tmp_path):
    c = Cluster(tmp_path / "cluster")
    os.makedirs(c.folder)
    yield c
    c.stop()


def scene(path, seed, width=48, height=32, spheres=3):
    """A small scene; more spheres of glass make it slower."""
    lines = ["width: %d height: %d saveFile: false" % (width, height),
             "light { position { x: -3 y: 5 z: 1 } intensity: 1.3 }"]
    for i in range(spheres):
        lines.append("sphere { position { x: %g y: %g z: %g } radius: 0.45 "
                     "material: %s }" % (-4 + (i % 9) + 0.1 * seed,
                                         -2 + (i // 9) * 0.9, -9,
                                         "glass" if spheres > 3 else "ivory"))
    with open(str(path), "w") as f:
        f.write("\n".join(lines) + "\n")
    return str(path)


def read(path):
    with open(str(path), "rb") as f:
        return f.read()


def manifest(folder):
    with open(os.path.join(str(folder), MANIFEST)) as f:
        return json.load(f)


def slow_scenes(folder, count, width=480, height=320):
    # A second or so each on one thread at 480x320, so that a run is caught
    # midway.
    return [scene(os.path.join(str(folder), "s%d.textproto" % i), i,
                  width=width, height=height, spheres=36)
            for i in range(count)]


def wait_for(what, timeout=60):
    deadline = time.monotonic() + timeout
    while not what():
        assert time.monotonic() < deadline, "waited in vain"
        time.sleep(0.05)


def test_lost_scheduler_ends_the_run_and_resume_finishes_it(cluster, tmp_path):
    cluster.start_scheduler().start_worker("--nthreads", "1")
    scenes = slow_scenes(tmp_path, 6)
    out = tmp_path / "out"
    client = cluster.client()
    outcome = {}

    def run():
        try:
            farm.render_many(scenes, str(out), client=client, progress=False)
        except BaseException as e:
            outcome["error"] = e
            outcome["when"] = time.monotonic()

    runner = threading.Thread(target=run)
    runner.start()
    wait_for(lambda: os.path.exists(out / "s0.png"))
    killed = time.monotonic()
    cluster.kill_scheduler()
    runner.join(90)
    assert not runner.is_alive()
    client.close(timeout=5)

    error = outcome["error"]
    assert isinstance(error, ConnectionError)
    assert str(error) == "lost the Dask scheduler at %s" % cluster.address
    assert outcome["when"] - killed < 60
    done = sorted(n for n in os.listdir(out) if n.endswith(".png"))
    assert done and len(done) < len(scenes)
    kept = manifest(out)["pictures"]
    assert sorted(kept) == done
    for name in done:
        assert read(out / name) == glimrakit.png_bytes(
            glimrakit.render(str(tmp_path / name.replace(".png", ".textproto"))))

    # A new cluster finishes the rest and keeps what was done.
    for worker in cluster.workers:
        worker.kill()
    cluster.workers = []
    cluster.start_scheduler().start_worker("--nthreads", "1")
    with cluster.client() as again:
        results = farm.render_many(scenes, str(out), client=again,
                                   progress=False)
    assert all(r.ok for r in results)
    assert sorted(r.output for r in results if r.reused) == \
        sorted(str(out / n) for n in done)


def test_lost_scheduler_on_the_command_line(cluster, tmp_path):
    cluster.start_scheduler().start_worker("--nthreads", "1")
    scenes = slow_scenes(tmp_path, 6)
    out = tmp_path / "out"
    cli = subprocess.Popen(
        [sys.executable, "-m", "glimrakit", "farm"] + scenes +
        ["-o", str(out), "--scheduler-file",
         os.path.join(cluster.folder, "scheduler.json"), "-q"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_for(lambda: os.path.exists(out / "s0.png"))
        cluster.kill_scheduler()
        _, err = cli.communicate(timeout=60)
    finally:
        cli.kill()
    assert cli.returncode == 2, err
    assert "glimra: lost the Dask scheduler at %s\n" % cluster.address in err
    assert "Traceback" not in err
    assert "glimra: rendered " in err
    assert "s0.png" in manifest(out)["pictures"]


def test_ctrl_c_while_the_scheduler_is_gone(cluster, tmp_path):
    cluster.start_scheduler().start_worker("--nthreads", "1")
    scenes = slow_scenes(tmp_path, 4)
    out = tmp_path / "out"
    cli = subprocess.Popen(
        [sys.executable, "-m", "glimrakit", "farm"] + scenes +
        ["-o", str(out), "--scheduler", cluster.address, "-q"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_for(lambda: os.path.exists(out / "s0.png"))
        cluster.kill_scheduler()
        cli.send_signal(signal.SIGINT)
        _, err = cli.communicate(timeout=60)
    finally:
        cli.kill()
    assert cli.returncode in (2, 130), err
    assert "Traceback" not in err
    assert "s0.png" in manifest(out)["pictures"]


def test_no_workers(cluster, tmp_path, monkeypatch, capsys):
    cluster.start_scheduler()
    monkeypatch.setattr(_cluster, "NO_WORKER_NOTICE", 0.3)
    one = scene(tmp_path / "one.textproto", 1)
    with Client(cluster.address, timeout=30) as client:
        with pytest.warns(RuntimeWarning, match="has no workers") as told, \
                pytest.raises(TimeoutError) as error:
            farm.render_many([one], str(tmp_path / "out"), client=client,
                             progress=False, wait_workers=1.5)
    assert str(error.value) == ("no worker joined the Dask scheduler at %s "
                                "within 1.5 s" % cluster.address)
    assert cluster.address in str(told[0].message)

    from glimrakit import cli
    code = cli.main(["farm", one, "-o", str(tmp_path / "out"), "-q",
                     "--scheduler", cluster.address, "--wait-workers", "0.5"])
    assert code == 2
    assert capsys.readouterr().err == (
        "glimra: no worker joined the Dask scheduler at %s within 0.5 s\n"
        % cluster.address)


def running_render_threads(client):
    """Render threads running now on each worker (none for a dead one)."""
    return client.run(lambda: _worker._threads_running, on_error="ignore")


def test_one_render_at_a_time_and_retries_count_every_start(cluster, tmp_path):
    # Two threads: a render takes both, and a second render waits.
    cluster.start_scheduler().start_worker("--nthreads", "2",
                                           "--memory-limit", "1GB")
    small = [scene(tmp_path / ("p%d.textproto" % i), i, width=160, height=120,
                   spheres=12) for i in range(8)]
    huge = scene(tmp_path / "huge.textproto", 0, width=20000, height=20000)
    with cluster.client() as client:
        results = farm.render_many(small + [huge], str(tmp_path / "out"),
                                   client=client, progress=False)
        assert client.run(_worker.render_threads_peak) == {
            w: 2 for w in client.scheduler_info()["workers"]}
        for path, result in zip(small, results):
            assert result.ok and result.attempts == 1
            assert read(result.output) == glimrakit.png_bytes(
                glimrakit.render(path))
        # Refused before it is sent, both figures named.
        assert results[-1].attempts == 0
        assert "20000x20000 picture needs about 3.4 GiB, more than the " \
            "954 MiB memory limit" in results[-1].error

        # A worker killed each time the scene starts: one start and one
        # rerun, whoever reruns it, then the scene fails alone.
        # Far longer than the polls below take to see it running (it is
        # killed as soon as they do), so that no start goes unseen.
        slow = slow_scenes(tmp_path, 1, width=1920, height=1280)
        runner_out = {}

        def run():
            runner_out["results"] = farm.render_many(
                slow, str(tmp_path / "out2"), client=client, progress=False,
                retries=1)

        runner = threading.Thread(target=run)
        runner.start()
        for _ in range(2):
            wait_for(lambda: any(running_render_threads(client).values()))
            for pid in client.run(os.getpid, on_error="ignore").values():
                os.kill(pid, signal.SIGKILL)
            wait_for(lambda: not any(running_render_threads(client).values()))
        runner.join(120)
        assert not runner.is_alive()
    (result,) = runner_out["results"]
    assert not result.ok and result.attempts == 2
    assert "died under it on every try (2 in all)" in result.error
    assert "1920x1280 picture needs about" in result.error
    assert "a worker may use 954 MiB" in result.error
    entry = manifest(tmp_path / "out2")["failures"]["s0.png"]
    assert entry["attempts"] == 2 and entry["error"] == result.error
