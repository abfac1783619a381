"""How many CPUs this process may run on: its affinity mask, capped by a
container's CPU quota (rounded up), never fewer than one."""

import math
import os
from typing import List, Optional


def available_cpus(cgroup_root: str = "/sys/fs/cgroup",
                   proc_cgroup: str = "/proc/self/cgroup") -> int:
    if hasattr(os, "sched_getaffinity"):
        count = len(os.sched_getaffinity(0))
    else:
        count = os.cpu_count() or 1
    quota = cgroup_cpu_limit(cgroup_root, proc_cgroup)
    if quota is not None:
        count = min(count, quota)
    return max(1, count)


def cgroup_cpu_limit(cgroup_root: str, proc_cgroup: str) -> Optional[int]:
    """The CPU quota of this process's cgroup and its parents, rounded up to
    whole CPUs; None when there is none or it cannot be read."""
    try:
        with open(proc_cgroup) as f:
            entries = [line.rstrip("\n").split(":", 2) for line in f]
    except OSError:
        return None
    limits: List[int] = []
    for entry in entries:
        if len(entry) != 3:
            continue
        _, controllers, path = entry
        if controllers == "":
            limits += _v2_limits(cgroup_root, path)
        elif "cpu" in controllers.split(","):
            limits += _v1_limits(cgroup_root, controllers, path)
    return min(limits) if limits else None


def _ancestors(root: str, path: str) -> List[str]:
    """root/path, then each parent folder up to root itself."""
    parts = [p for p in path.split("/") if p]
    return [os.path.join(root, *parts[:i]) for i in range(len(parts), -1, -1)]


def _cpus(quota: float, period: float) -> Optional[int]:
    if quota <= 0 or period <= 0:
        return None
    return max(1, math.ceil(quota / period))


def _read(path: str) -> Optional[str]:
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return None


def _v2_limits(root: str, path: str) -> List[int]:
    limits = []
    for folder in _ancestors(root, path):
        text = _read(os.path.join(folder, "cpu.max"))
        if not text:
            continue
        fields = text.split()
        if fields[0] == "max":
            continue
        try:
            period = float(fields[1]) if len(fields) > 1 else 100000.0
            cpus = _cpus(float(fields[0]), period)
        except ValueError:
            continue
        if cpus is not None:
            limits.append(cpus)
    return limits


def _v1_limits(root: str, controllers: str, path: str) -> List[int]:
    limits = []
    # The cpu controller is mounted under its own name or a combined one.
    for mount in (controllers, "cpu,cpuacct", "cpu"):
        base = os.path.join(root, mount)
        if not os.path.isdir(base):
            continue
        for folder in _ancestors(base, path):
            quota = _read(os.path.join(folder, "cpu.cfs_quota_us"))
            period = _read(os.path.join(folder, "cpu.cfs_period_us"))
            if quota is None or period is None:
                continue
            try:
                cpus = _cpus(float(quota), float(period))
            except ValueError:
                continue
            if cpus is not None:
                limits.append(cpus)
        break
    return limits
