"""The client's view of the cluster while a run waits on it: reaching the
scheduler, noticing when it is gone, waiting for workers,
and what those workers can hold.

A Client whose scheduler went away does not fail its futures reliably: it
tries to reconnect, then closes, and what waits on its futures may wait
forever. So a run never blocks on the cluster: it polls, and asks `check`
between polls.
"""

import json
import socket
import time
import warnings
from typing import Any, Dict, Optional


# An unreachable scheduler is reported after this long at most (seconds).
CONNECT_TIMEOUT = 20.0
# Without a worker that can render for this long, the run says so once.
NO_WORKER_NOTICE = 10.0
# How often the workers are counted while a run waits (seconds).
_WORKER_POLL = 1.0


class LostScheduler(ConnectionError):
    """The scheduler went away during a run."""


def lost(address: str) -> LostScheduler:
    return LostScheduler("lost the Dask scheduler at %s" % address)


def _probe(address: str, timeout: float) -> None:
    """Fails at once, with the reason, where nothing listens at a TCP
    address; anything else is left to the client's own connection."""
    from distributed.comm import parse_address
    from distributed.comm.addressing import parse_host_port

    try:
        scheme, location = parse_address(address)
        if scheme != "tcp":
            return
        host, port = parse_host_port(location)
    except (ValueError, TypeError):
        return
    try:
        with socket.create_connection((host, port), timeout=min(timeout, 5.0)):
            pass
    except ConnectionRefusedError:
        raise ConnectionError("Cannot reach the Dask scheduler at %s: the "
                              "connection was refused (is a scheduler running "
                              "there?)" % address) from None
    except socket.gaierror as e:
        raise ConnectionError("Cannot reach the Dask scheduler at %s: unknown "
                              "host %s (%s)" % (address, host, e.strerror or e)) from None
    except OSError:
        return  # a timeout or a route: the client says it


def connect(address: str, timeout: Optional[float] = None):
    """A Client of the scheduler at `address`; ConnectionError naming the
    address when it cannot be reached (at once when it refuses)."""
    import dask
    from distributed import Client

    if not isinstance(address, str) or not address:
        raise TypeError("the scheduler address must be a non-empty str, not %r"
                        % (address,))
    if timeout is None:
        configured = dask.config.get("distributed.comm.timeouts.connect", None)
        timeout = CONNECT_TIMEOUT
        if configured is not None:
            from dask.utils import parse_timedelta

            timeout = min(timeout, parse_timedelta(configured, "s"))
    _probe(address, timeout)
    try:
        return Client(address, timeout=timeout)
    except (OSError, TimeoutError, ValueError) as e:
        raise ConnectionError(
            "Cannot reach the Dask scheduler at %s: %s" % (address, e)
        ) from e


def address_in(scheduler_file: str) -> str:
    """The scheduler address written in a scheduler file (`dask scheduler
    --scheduler-file PATH`); ValueError or OSError naming the file."""
    try:
        with open(scheduler_file, "rb") as f:
            data = f.read(1 << 20)
        address = json.loads(data.decode("utf-8"))["address"]
    except OSError as e:
        raise OSError(e.errno, "Cannot read the scheduler file %s: %s"
                      % (scheduler_file, e.strerror or e)) from None
    except (ValueError, KeyError, TypeError, RecursionError):
        raise ValueError("The scheduler file %s holds no scheduler address "
                         "(expected JSON with an \"address\")"
                         % scheduler_file) from None
    if not isinstance(address, str) or not address:
        raise ValueError("The scheduler file %s holds no scheduler address"
                         % scheduler_file)
    return address


def scheduler_address(client) -> str:
    try:
        return str(client.scheduler.address)
    except AttributeError:
        return "<unknown>"


def free_port(port: int) -> bool:
    """Whether nothing listens on this TCP port of this machine."""
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


class Watch:
    """Asked while a run waits: raises LostScheduler once the client has
    lost its scheduler, warns once when there is no worker for a while,
    and raises TimeoutError when that lasts past `wait_workers` seconds."""

    def __init__(self, client, wait_workers: Optional[float]):
        self.client = client
        self.address = scheduler_address(client)
        self.wait_workers = wait_workers
        self.workers: Dict[str, Any] = {}
        self._counted = float("-inf")
        self._alone_since: Optional[float] = None
        self._told = False
        self._limit: Optional[int] = None

    def alive(self) -> bool:
        return self.client.status == "running"

    def check(self) -> None:
        if not self.alive():
            raise lost(self.address)
        now = time.monotonic()
        if now - self._counted < _WORKER_POLL:
            return
        self._counted = now
        try:
            info = self.client.scheduler_info(n_workers=-1)
        except Exception:
            if not self.alive():
                raise lost(self.address) from None
            raise
        if not self.alive():
            raise lost(self.address)
        self.workers = dict(info.get("workers", {}))
        if self.workers:
            self._limit = _largest_limit(self.workers)
            self._alone_since = None
            self._told = False
            return
        if self._alone_since is None:
            self._alone_since = now
        waited = now - self._alone_since
        if self.wait_workers is not None and waited >= self.wait_workers:
            raise TimeoutError(
                "no worker joined the Dask scheduler at %s within %g s"
                % (self.address, self.wait_workers))
        if not self._told and waited >= NO_WORKER_NOTICE:
            self._told = True
            warnings.warn(
                "the Dask scheduler at %s has no workers; waiting for one "
                "(start one with: dask worker %s)" % (self.address, self.address),
                RuntimeWarning, stacklevel=2)

    def wait_for_workers(self) -> None:
        """Returns once there is a worker; Ctrl-C stops the wait."""
        while True:
            self.check()
            if self.workers:
                return
            time.sleep(0.1)

    def memory_limit(self) -> Optional[int]:
        """The largest memory limit of the workers when last seen (a worker
        that died may not be back yet), in bytes; None when one of them has
        none."""
        return self._limit


def _largest_limit(workers: Dict[str, Any]) -> Optional[int]:
    limits = [w.get("memory_limit") or 0 for w in workers.values()]
    if not limits or min(limits) <= 0:
        return None
    return max(limits)


def close_quietly(client, timeout: float = 5.0) -> None:
    """Closes a client without waiting on a scheduler that is gone."""
    try:
        client.close(timeout=timeout)
    except Exception:
        pass
