"""Run a function over the chunks of one Arrow table on worker processes.

Processes are for work that runs Python for every path (a Monte Carlo
model written in Python), which threads could not share out. Each worker
receives the table once (inherited through fork, or memory-mapped from an
Arrow IPC file where processes are spawned) and then the numbers of the
chunks it is to work on, one at a time, so that a worker that finishes early
takes the next chunk.

Workers never outlive their caller, however it ends:

- Workers ignore SIGINT: a Ctrl-C reaches the caller, which stops every
  worker (SIGTERM, then SIGKILL for one that does not go) before
  KeyboardInterrupt leaves `map_chunks`. A Ctrl-C that comes while workers
  are being started or stopped waits until they are all accounted for.
- A caller that is killed outright takes its workers with it: on Linux each
  worker asks the kernel to kill it when its parent dies; elsewhere a thread
  in the worker watches the parent's id. A worker also ends when the
  caller's end of its pipe closes.
- A worker that dies, or that the caller can no longer talk to, stops the
  run with a RuntimeError naming its exit code instead of leaving the caller
  waiting for a result that never comes.
"""

from __future__ import annotations

import contextlib
import ctypes
import multiprocessing
import multiprocessing.connection
import os
import pickle
import signal
import sys
import tempfile
import threading
import time
import traceback
from typing import Any, Callable, Iterator, Optional, Sequence

import cloudpickle  # type: ignore[import-untyped]  # ships no type information
import pyarrow as pa

#: How long stopped workers get to exit on SIGTERM before they are killed.
STOP_GRACE_SECONDS = 0.3

#: How often a worker without a parent-death signal looks for its parent.
PARENT_WATCH_SECONDS = 0.2

_PR_SET_PDEATHSIG = 1

ChunkFunction = Callable[[pa.Table, int], Any]


def default_workers() -> int:
    """The number of cores this process may run on."""
    if hasattr(os, "sched_getaffinity"):
        return max(1, len(os.sched_getaffinity(0)))
    return max(1, os.cpu_count() or 1)


def _context() -> multiprocessing.context.BaseContext:
    # fork hands the table and the function to the workers without copying or
    # pickling anything; elsewhere they are spawned.
    if "fork" in multiprocessing.get_all_start_methods():
        return multiprocessing.get_context("fork")
    return multiprocessing.get_context("spawn")


class _RemoteTraceback(Exception):
    """The traceback of an exception raised in a worker, shown as the cause of the re-raised one."""

    def __str__(self) -> str:
        return "\n" + str(self.args[0])


def _portable(exc: BaseException) -> BaseException:
    try:
        copy: BaseException = pickle.loads(pickle.dumps(exc))
        return copy
    except Exception:
        return RuntimeError(f"{type(exc).__name__}: {exc}")


def _failure(exc: BaseException) -> tuple[str, Any]:
    return "error", (_portable(exc), traceback.format_exc())


# --- in the worker -------------------------------------------------------------


def _end_with_caller(caller_pid: int) -> None:
    """Make this worker end when the process that started it ends, however it ends."""
    if sys.platform.startswith("linux"):
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0) == 0:
            # The caller may have gone before the signal was asked for.
            if os.getppid() != caller_pid:
                os._exit(1)
            return
    threading.Thread(target=_watch_caller, args=(caller_pid,), daemon=True).start()


def _watch_caller(caller_pid: int) -> None:
    while os.getppid() == caller_pid:
        time.sleep(PARENT_WATCH_SECONDS)
    os._exit(1)


def _worker_main(
    conn: multiprocessing.connection.Connection,
    function: Any,
    table: Any,
    caller_pid: int,
    caller_ends: Sequence[multiprocessing.connection.Connection],
) -> None:
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    if hasattr(signal, "pthread_sigmask"):
        # Blocked by the caller while it started this worker; ignored from now on.
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
    _end_with_caller(caller_pid)
    # A forked worker holds copies of the caller's ends of the pipes; closed,
    # they no longer keep a pipe open once the caller has gone.
    for end in caller_ends:
        end.close()
    failed: Optional[tuple[str, Any]] = None
    try:
        if isinstance(function, bytes):
            function = cloudpickle.loads(function)
        if isinstance(table, str):
            table = pa.ipc.open_file(pa.memory_map(table)).read_all()
    except BaseException as exc:  # noqa: BLE001 - the caller is told, at its first chunk
        failed = _failure(exc)
    while True:
        try:
            chunk = conn.recv()
        except (EOFError, OSError):
            return  # the caller has gone
        if chunk is None:
            return
        if failed is not None:
            reply = failed
        else:
            try:
                reply = ("ok", function(table, chunk))
            except BaseException as exc:  # noqa: BLE001 - every failure goes back to the caller
                reply = _failure(exc)
        try:
            conn.send(reply)
        except OSError:
            return


# --- in the caller -------------------------------------------------------------


class _InterruptGate:
    """Holds a Ctrl-C back while it is closed, and delivers it when it opens or is left.

    Workers are started and stopped behind the closed gate, so that a
    KeyboardInterrupt can never fall between a worker's birth and its being
    recorded, nor cut its stopping short. Only the main thread receives
    KeyboardInterrupt, and only where SIGINT has a Python handler; elsewhere
    the gate does nothing.
    """

    def __init__(self) -> None:
        self._handler: Optional[Callable[..., Any]] = None
        self._held: Optional[tuple[int, Any]] = None
        self._open = False

    def __enter__(self) -> "_InterruptGate":
        handler = signal.getsignal(signal.SIGINT)
        if callable(handler) and threading.current_thread() is threading.main_thread():
            signal.signal(signal.SIGINT, self._receive)
            self._handler = handler
        return self

    def __exit__(self, *exc: Any) -> None:
        if self._handler is None:
            return
        signal.signal(signal.SIGINT, self._handler)
        held, self._held = self._held, None
        if held is not None:
            self._handler(*held)

    @contextlib.contextmanager
    def opened(self) -> Iterator[None]:
        """Ctrl-C acts at once inside; one that came while closed acts on entry."""
        self._open = True
        try:
            if self._held is not None and self._handler is not None:
                held, self._held = self._held, None
                self._deliver(*held)
            yield
        finally:
            self._open = False

    def _receive(self, signum: int, frame: Any) -> None:
        if self._open:
            self._deliver(signum, frame)
        elif self._held is None:
            self._held = (signum, frame)

    def _deliver(self, signum: int, frame: Any) -> None:
        # Closed first: what the handler raises leaves through the closed gate.
        self._open = False
        assert self._handler is not None
        self._handler(signum, frame)
        self._open = True


@contextlib.contextmanager
def _sigint_blocked() -> Iterator[None]:
    """SIGINT blocked for this thread, so that a worker starts with it blocked until it ignores it."""
    if not hasattr(signal, "pthread_sigmask"):
        yield
        return
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


class _Worker:
    def __init__(
        self,
        context: Any,
        function: Any,
        table: Any,
        others: Sequence["_Worker"],
    ) -> None:
        self.conn, self._child_conn = context.Pipe()
        # Only a forked worker inherits the caller's ends; a spawned one
        # receives nothing it does not ask for.
        caller_ends = [self.conn, *(other.conn for other in others)] if context.get_start_method() == "fork" else []
        self.process = context.Process(
            target=_worker_main,
            args=(self._child_conn, function, table, os.getpid(), caller_ends),
            daemon=True,
        )
        self.chunk: Optional[int] = None

    def start(self) -> None:
        try:
            with _sigint_blocked():
                self.process.start()
        finally:
            self._child_conn.close()

    def give(self, chunk: Optional[int]) -> None:
        self.chunk = chunk
        try:
            self.conn.send(chunk)
        except OSError:
            raise _died(self) from None

    def receive(self) -> tuple[str, Any]:
        try:
            if not self.conn.poll():
                raise EOFError  # the process ended without a word
            message: tuple[str, Any] = self.conn.recv()
            return message
        except (EOFError, OSError):
            raise _died(self) from None


def _stop(workers: Sequence[_Worker]) -> None:
    started = [worker for worker in workers if worker.process.pid is not None]
    for worker in started:
        if worker.process.is_alive():
            worker.process.terminate()
    for worker in started:
        worker.process.join(STOP_GRACE_SECONDS)
        if worker.process.is_alive():
            worker.process.kill()
            worker.process.join()
    for worker in workers:
        worker.conn.close()


def _died(worker: _Worker) -> RuntimeError:
    # Its pipe has failed, so it has ended or is about to; one that has not
    # by then is killed with the others.
    worker.process.join(STOP_GRACE_SECONDS)
    return RuntimeError(
        f"a worker process died (exit code {worker.process.exitcode}) "
        f"while working on chunk {worker.chunk}"
    )


def _collect(workers: list[_Worker], n_chunks: int, on_result: Optional[Callable[[int], None]]) -> list[Any]:
    results: list[Any] = [None] * n_chunks
    pending = iter(range(n_chunks))
    for worker in workers:
        worker.give(next(pending, None))
    busy = {worker.conn: worker for worker in workers if worker.chunk is not None}
    sentinels = {worker.process.sentinel: worker for worker in busy.values()}
    while busy:
        ready = multiprocessing.connection.wait(list(busy) + list(sentinels))
        for handle in ready:
            worker = busy.get(handle) or sentinels[handle]
            if worker.conn not in busy:
                continue
            status, value = worker.receive()
            if status == "error":
                exc, text = value
                raise exc from _RemoteTraceback(text)
            assert worker.chunk is not None  # a busy worker holds a chunk
            results[worker.chunk] = value
            if on_result is not None:
                on_result(worker.chunk)
            worker.give(next(pending, None))
            if worker.chunk is None:
                del busy[worker.conn]
                del sentinels[worker.process.sentinel]
    return results


def map_chunks(
    function: ChunkFunction,
    table: pa.Table,
    n_chunks: int,
    workers: int,
    on_result: Optional[Callable[[int], None]] = None,
) -> list[Any]:
    """``[function(table, i) for i in range(n_chunks)]``, computed on `workers` processes.

    `on_result` is called in the caller with each chunk's number as its
    result arrives (to show progress).

    `function` may be a lambda or a closure: where workers cannot be forked
    it travels with cloudpickle. An exception raised by `function` in a
    worker is raised here (its worker traceback as the cause) after every
    worker has been stopped.
    """
    context = _context()
    with contextlib.ExitStack() as cleanup:
        shipped_function: Any
        shipped_table: Any
        if context.get_start_method() == "fork":
            shipped_function, shipped_table = function, table
        else:
            scratch = cleanup.enter_context(tempfile.TemporaryDirectory(prefix="mirvon-"))
            shipped_function, shipped_table = cloudpickle.dumps(function), _write_ipc(table, scratch)
        with _InterruptGate() as gate:
            started: list[_Worker] = []
            try:
                for _ in range(min(workers, n_chunks)):
                    worker = _Worker(context, shipped_function, shipped_table, started)
                    started.append(worker)
                    worker.start()
                with gate.opened():
                    return _collect(started, n_chunks, on_result)
            finally:
                _stop(started)


def _write_ipc(table: pa.Table, folder: str) -> str:
    """The table in an Arrow IPC file, which each spawned worker maps into memory without copying."""
    path = os.path.join(folder, "table.arrow")
    with pa.OSFile(path, "wb") as sink, pa.ipc.new_file(sink, table.schema) as writer:
        writer.write_table(table)
    return path


__all__ = ["STOP_GRACE_SECONDS", "default_workers", "map_chunks"]
