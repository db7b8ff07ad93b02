"""The worker pool's lifetimes: workers never outlive their caller, however it
ends, and a worker the caller cannot talk to ends the run with an error.

The callers here are separate Python processes, so that they can be killed
and interrupted at will; each worker announces itself on the caller's stdout.
"""

import multiprocessing
import os
import random
import select
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pyarrow as pa
import pytest

from mirvon import workers

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads process states from /proc")

#: A caller whose workers each announce themselves, then work for a minute.
LONG_RUN = textwrap.dedent(
    """
    import multiprocessing, os, time
    import pyarrow as pa
    from mirvon import workers

    workers._context = lambda: multiprocessing.get_context({method!r})

    def slow(table, chunk):
        os.write(1, f"worker {{os.getpid()}}\\n".encode())  # one write: workers share the pipe
        time.sleep(60)

    workers.map_chunks(slow, pa.table({{"a": [1]}}), 2, 2)
    """
)

#: A caller that runs small pools until told to stop on stdin, then lists its
#: own child processes, zombies included.
MANY_SMALL_RUNS = textwrap.dedent(
    """
    import os, select, signal, sys
    import pyarrow as pa
    from mirvon import workers

    def children():
        found = []
        for entry in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except (FileNotFoundError, ProcessLookupError):
                continue
            if int(fields[1]) == os.getpid():
                found.append(f"{entry}:{fields[0]}")
        return found

    # Ctrl-C counts only inside a run: a signal that lands between runs (on
    # the loop's own jump back, outside any try) would otherwise end this
    # script instead of testing the pool.
    armed = False

    def interrupt(signum, frame):
        global armed
        if armed:
            armed = False
            raise KeyboardInterrupt

    signal.signal(signal.SIGINT, interrupt)
    table = pa.table({"a": list(range(4))})
    runs = interrupted = 0
    print("ready", flush=True)
    while True:
        try:
            if select.select([sys.stdin], [], [], 0)[0]:
                break
            armed = True
            workers.map_chunks(lambda t, i: t.num_rows + i, table, 4, 2)
            armed = False
            runs += 1
        except KeyboardInterrupt:
            interrupted += 1
    print(runs, interrupted, " ".join(children()), flush=True)
    """
)


def _lines(stream, count, timeout=60.0):
    """The next `count` lines of an unbuffered pipe, within `timeout` seconds."""
    deadline, data = time.monotonic() + timeout, b""
    while data.count(b"\n") < count:
        ready, _, _ = select.select([stream], [], [], max(0.0, deadline - time.monotonic()))
        assert ready, f"only {data!r} within {timeout} s"
        chunk = os.read(stream.fileno(), 4096)
        assert chunk, f"the caller ended after {data!r}"
        data += chunk
    return data.decode().splitlines()


def _alive(pid):
    """Whether `pid` is a process that has not ended (a zombie has)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


def _descendants(pid):
    parents = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat") as f:
                parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
        except (FileNotFoundError, ProcessLookupError):
            continue
    found, frontier = set(), {pid}
    while frontier:
        frontier = {child for child, parent in parents.items() if parent in frontier} - found
        found |= frontier
    return found


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_a_caller_killed_outright_leaves_no_process_behind(method):
    caller = subprocess.Popen([sys.executable, "-c", LONG_RUN.format(method=method)], stdout=subprocess.PIPE, bufsize=0)
    left = set()
    try:
        announced = [int(line.split()[1]) for line in _lines(caller.stdout, 2)]
        # Its workers, and whatever else it started (the resource tracker of spawned workers).
        left = set(announced) | _descendants(caller.pid)
        caller.kill()
        caller.wait()
        deadline = time.monotonic() + 2.0
        while time.monotonic() < deadline and any(map(_alive, left)):
            time.sleep(0.05)
        assert not [pid for pid in left if _alive(pid)]
    finally:
        caller.kill()
        caller.wait()
        for pid in filter(_alive, left):
            os.kill(pid, signal.SIGKILL)


def test_ctrl_c_at_random_moments_of_many_small_runs_leaves_no_worker():
    # Many signals land while workers are being started, recorded or stopped.
    caller = subprocess.Popen(
        [sys.executable, "-c", MANY_SMALL_RUNS], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
    )
    try:
        assert caller.stdout.readline() == "ready\n"
        rng = random.Random(23)
        for _ in range(150):
            time.sleep(rng.uniform(0.0, 0.03))
            caller.send_signal(signal.SIGINT)
        out, _ = caller.communicate("stop\n", timeout=60)
    finally:
        caller.kill()
        caller.wait()
    runs, interrupted, *children = out.split()
    assert int(interrupted) > 0
    assert children == []


class _ExitsWhenUnpickled:
    """Ends the process that unpickles it, with exit code 3."""

    def __reduce__(self):
        return os._exit, (3,)


class _FailsWhenUnpickled:
    """Raises ValueError in the process that unpickles it."""

    def __reduce__(self):
        return int, ("cannot be rebuilt here",)


def test_a_spawned_worker_that_dies_before_its_first_chunk_is_reported_with_its_exit_code(monkeypatch):
    monkeypatch.setattr(workers, "_context", lambda: multiprocessing.get_context("spawn"))
    poison = _ExitsWhenUnpickled()
    # Whether the chunk sent to it is still unread when it dies (its pipe then
    # resets rather than ends) depends on timing: a few runs meet both.
    for _ in range(3):
        with pytest.raises(RuntimeError, match=r"^a worker process died \(exit code 3\) while working on chunk \d$"):
            workers.map_chunks(lambda table, chunk: poison, pa.table({"a": [1]}), 2, 2)


def test_inputs_that_fail_to_reach_a_spawned_worker_raise_their_own_error(monkeypatch):
    monkeypatch.setattr(workers, "_context", lambda: multiprocessing.get_context("spawn"))
    broken = _FailsWhenUnpickled()
    with pytest.raises(ValueError, match="cannot be rebuilt here") as caught:
        workers.map_chunks(lambda table, chunk: broken, pa.table({"a": [1]}), 2, 2)
    assert "Traceback" in str(caught.value.__cause__)


def _interrupted_at_work(table, chunk):
    """Sends its own process the SIGINT that a Ctrl-C at a terminal sends
    every process of the foreground group, workers included."""
    try:
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(0.2)  # a handler runs well within this
    except KeyboardInterrupt:
        return "interrupted"
    return "worked on"


@pytest.mark.parametrize("thread", ["main", "other"])
@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_workers_ignore_sigint_themselves(method, thread, monkeypatch):
    # The caller alone acts on a Ctrl-C, stopping every worker; a worker
    # that acted on it too would end its chunk with KeyboardInterrupt. Off the
    # main thread the caller installs no handler of its own for a forked
    # worker to inherit.
    monkeypatch.setattr(workers, "_context", lambda: multiprocessing.get_context(method))
    results = []
    run = lambda: results.append(workers.map_chunks(_interrupted_at_work, pa.table({"a": [1]}), 4, 2))  # noqa: E731
    if thread == "main":
        run()
    else:
        caller = threading.Thread(target=run)
        caller.start()
        caller.join()
    assert results == [["worked on"] * 4]
