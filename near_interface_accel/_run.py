"""Running units of work one after another in this process, or as Dask
tasks, with an optional progress bar; results come back in task order."""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any, Callable, List, Optional, Protocol, Sequence, Tuple, TypeVar

if TYPE_CHECKING:
    from distributed import Client

T = TypeVar("T")


class Bar(Protocol):
    def update(self, n: int) -> object: ...

    def close(self) -> None: ...


class _NoBar:
    def update(self, n: int) -> object:
        return None

    def close(self) -> None:
        return None


def make_bar(progress: bool, total: int, desc: str) -> Bar:
    """A tqdm bar over `total` rows, or nothing.  tqdm is an optional extra."""
    if not progress:
        return _NoBar()
    try:
        tqdm = importlib.import_module("tqdm")
    except ImportError as exc:
        raise ImportError("progress=True needs tqdm (pip install 'near-interface-accel[progress]')") \
            from exc
    bar: Bar = tqdm.tqdm(total=total, unit="row", desc=desc, dynamic_ncols=True)
    return bar


def check_client(client: object) -> Optional["Client"]:
    if client is None:
        return None
    try:
        distributed = importlib.import_module("distributed")
    except ImportError:
        distributed = None
    if distributed is None or not isinstance(client, distributed.Client):
        raise TypeError(f"client must be None or a dask.distributed.Client (pip install "
                        f"'near-interface-accel[dask]'); got {type(client).__name__} {client!r}")
    checked: Client = client
    return checked


def run(fn: Callable[..., T], tasks: Sequence[Tuple[Any, ...]], weights: Sequence[int], *,
        bar: Bar, client: Optional["Client"]) -> List[T]:
    """fn(*task) for every task, in task order.

    Locally the tasks run one after another, so Ctrl-C (KeyboardInterrupt)
    takes effect when the running task returns.  On Dask every task is
    submitted at once; a worker that dies takes its tasks with it and the
    scheduler runs them again elsewhere (the tasks are pure functions of their
    arguments).  Any exception, and Ctrl-C, cancels what is still pending."""
    if client is None:
        out: List[T] = []
        for task, weight in zip(tasks, weights):
            out.append(fn(*task))
            bar.update(weight)
        return out
    distributed = importlib.import_module("distributed")
    # Client.gather and Client.cancel carry no annotations.
    dask: Any = client
    futures = [client.submit(fn, *task, pure=False) for task in tasks]
    try:
        where = {future.key: i for i, future in enumerate(futures)}
        for future in distributed.as_completed(futures):
            if future.status == "error":
                break                      # gather raises the task's own exception
            bar.update(weights[where[future.key]])
        results: List[T] = dask.gather(futures)
        return results
    except BaseException:
        dask.cancel(futures)
        raise
