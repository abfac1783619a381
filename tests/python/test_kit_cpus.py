"""threads=None: the CPUs this process may run on."""
import os

import pytest

from glimrakit import _cpus

V1 = "4:memory:/box\n3:cpu,cpuacct:/box/job\n2:cpuset:/box\n"
V2 = "0::/box/job\n"

CASES = [
    # name, /proc/self/cgroup, {file under the cgroup root: text}, limit
    ("v2 quota rounds up", V2, {"box/job/cpu.max": "150000 100000"}, 2),
    ("v2 whole cpus", V2, {"box/job/cpu.max": "300000 100000"}, 3),
    ("v2 below one cpu", V2, {"box/job/cpu.max": "5000 100000"}, 1),
    ("v2 no quota", V2, {"box/job/cpu.max": "max 100000"}, None),
    ("v2 parent is tighter", V2,
     {"box/job/cpu.max": "max 100000", "box/cpu.max": "250000 100000"}, 3),
    ("v2 child is tighter", V2,
     {"box/job/cpu.max": "100000 100000", "box/cpu.max": "400000 100000"}, 1),
    ("v2 root folder", "0::/\n", {"cpu.max": "200000 50000"}, 4),
    ("v2 unreadable", V2, {}, None),
    ("v2 garbage", V2, {"box/job/cpu.max": "lots of"}, None),
    ("v1 combined mount", V1,
     {"cpu,cpuacct/box/job/cpu.cfs_quota_us": "250000",
      "cpu,cpuacct/box/job/cpu.cfs_period_us": "100000"}, 3),
    ("v1 no quota", V1,
     {"cpu,cpuacct/box/job/cpu.cfs_quota_us": "-1",
      "cpu,cpuacct/box/job/cpu.cfs_period_us": "100000"}, None),
    ("v1 mount named cpu", "3:cpu:/j\n",
     {"cpu/j/cpu.cfs_quota_us": "50000", "cpu/j/cpu.cfs_period_us": "100000"}, 1),
    ("v1 mounted without the nested path", V1,
     {"cpu,cpuacct/cpu.cfs_quota_us": "400000",
      "cpu,cpuacct/cpu.cfs_period_us": "100000"}, 4),
    ("no cgroup file", None, {}, None),
]


@pytest.mark.parametrize("name,proc,files,limit", CASES, ids=[c[0] for c in CASES])
def test_cgroup_limit(name, proc, files, limit, tmp_path):
    root = tmp_path / "cgroup"
    root.mkdir()
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text + "\n")
    proc_file = tmp_path / "proc_cgroup"
    if proc is not None:
        proc_file.write_text(proc)
    assert _cpus.cgroup_cpu_limit(str(root), str(proc_file)) == limit


def test_available_cpus_is_affinity_capped_by_quota(tmp_path):
    allowed = len(os.sched_getaffinity(0))
    root = tmp_path / "cgroup"
    (root / "box/job").mkdir(parents=True)
    proc = tmp_path / "proc_cgroup"
    proc.write_text(V2)
    assert _cpus.available_cpus(str(root), str(proc)) == allowed
    (root / "box/job/cpu.max").write_text("100000 100000\n")
    assert _cpus.available_cpus(str(root), str(proc)) == 1
    (root / "box/job/cpu.max").write_text("%d 100000\n" % (100000 * (allowed + 8)))
    assert _cpus.available_cpus(str(root), str(proc)) == allowed


def test_affinity_mask_of_a_child_process(tmp_path):
    """A process pinned to one CPU gets one worker by default."""
    import subprocess
    import sys
    code = ("import os; os.sched_setaffinity(0, {min(os.sched_getaffinity(0))}); "
            "from glimrakit import _cpus; print(_cpus.available_cpus())")
    out = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE,
                         check=True).stdout
    assert out.strip() == b"1"
