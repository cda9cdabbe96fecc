"""Strip a tree of photos on a dask.distributed cluster.

::

    from dask.distributed import Client, LocalCluster
    from photometa.dask import strip_tree

    with LocalCluster(n_workers=8, threads_per_worker=1) as cluster, Client(cluster) as client:
        results = strip_tree(client, "archive", "public", level="gps")
    failed = [r for r in results if r.status == "failed"]

The client lists the files; each task strips one batch on a worker, through
the photometa package installed there, and returns one :class:`FileResult`
per file. A failure is a result, never a failed task. Tasks may run twice (a
retry, a worker lost mid-task): a copy is written under a temporary name and
renamed over its output, and an in-place strip replaces the file only when
complete, so a second run writes the same bytes again and leaves no partial
file behind.
"""

from __future__ import annotations

import os
import uuid
from dataclasses import dataclass
from typing import TYPE_CHECKING, Optional, Sequence, Tuple

import photometa

if TYPE_CHECKING:
    from distributed import Client

__all__ = ["FileResult", "plan_tree", "strip_batch", "strip_tree"]

# A source and where its copy goes (None: the source itself).
Pair = Tuple[str, Optional[str]]


@dataclass(frozen=True)
class FileResult:
    """What became of one file."""

    source: str
    output: str  #: the file written (the source itself for an in-place strip)
    status: str  #: "stripped", "skipped" (not a JPEG or PNG, a symbolic link) or "failed"
    reason: str = ""  #: why it was skipped or failed, in plain words
    error: str = ""  #: the exception's class name, e.g. "FileNotFoundError", "MalformedDataError"
    size_before: int = 0
    size_after: int = 0


def plan_tree(root: str | os.PathLike[str], target: str | os.PathLike[str] | None = None) -> list[Pair]:
    """Every file under ``root`` with its output: the same relative path
    under ``target``, or None for an in-place strip. Symbolic links are
    listed (a worker reports them skipped) and never followed; a ``target``
    inside ``root`` is not walked."""
    root_path = os.path.abspath(os.fspath(root))
    target_path = None if target is None else os.path.abspath(os.fspath(target))
    pairs: list[Pair] = []
    for directory, subdirs, files in os.walk(root_path):
        subdirs[:] = sorted(d for d in subdirs if os.path.join(directory, d) != target_path)
        for name in sorted(files):
            source = os.path.join(directory, name)
            if target_path is None:
                pairs.append((source, None))
            else:
                pairs.append((source, os.path.join(target_path, os.path.relpath(source, root_path))))
    return pairs


def _size(path: str) -> int:
    try:
        return os.stat(path).st_size
    except OSError:
        return 0


def _strip_one(source: str, output: str | None, level: photometa.Level) -> FileResult:
    final = source if output is None else output
    if os.path.islink(source):
        return FileResult(source, final, "skipped", "symbolic link")
    before = _size(source)
    try:
        if output is None:
            photometa.strip(source, None, level)
        else:
            os.makedirs(os.path.dirname(output) or ".", exist_ok=True)
            # Written beside the output and renamed over it: a task run twice,
            # or at once on two workers, never leaves a partial copy.
            partial = os.path.join(os.path.dirname(output), f".{os.path.basename(output)}.{uuid.uuid4().hex}.partial")
            try:
                photometa.strip(source, partial, level)
                os.replace(partial, output)
            finally:
                if os.path.lexists(partial):
                    os.unlink(partial)
    except photometa.UnsupportedFileError as err:
        if err.reason == "not a JPEG or PNG file":
            return FileResult(source, final, "skipped", err.reason, type(err).__name__, before)
        return FileResult(source, final, "failed", err.reason, type(err).__name__, before)
    except photometa.PhotometaError as err:
        return FileResult(source, final, "failed", err.reason, type(err).__name__, before)
    except OSError as err:
        where = "" if err.filename in (None, source) else f"{err.filename}: "
        return FileResult(source, final, "failed", where + (err.strerror or str(err)), type(err).__name__, before)
    return FileResult(source, final, "stripped", size_before=before, size_after=_size(final))


def strip_batch(
    pairs: Sequence[Pair], level: photometa.Level | int | str = photometa.Level.ALL, library: str | None = None
) -> list[FileResult]:
    """Strip each (source, output) pair; the task a worker runs.

    ``library``: the shared library to load on the worker, when the installed
    package does not carry one.
    """
    if library is not None and photometa._lib_path != library:
        photometa.load(library)
    chosen = photometa.Level(level)
    return [_strip_one(source, output, chosen) for source, output in pairs]


def strip_tree(
    client: Client,
    root: str | os.PathLike[str],
    target: str | os.PathLike[str] | None = None,
    *,
    level: photometa.Level | int | str = photometa.Level.ALL,
    batch_size: int = 64,
    library: str | None = None,
    retries: int = 2,
) -> list[FileResult]:
    """Strip every file under ``root`` on the cluster of ``client``.

    Copies go to the same relative paths under ``target``; without it each
    file is replaced in place. Returns one result per file in walk order.
    ``retries``: how often a task whose worker raised is run again.
    """
    chosen = photometa.Level(level)
    pairs = plan_tree(root, target)
    batches = [pairs[i : i + batch_size] for i in range(0, len(pairs), max(1, batch_size))]
    # pure=False: every call strips again, even of a tree stripped before.
    futures = client.map(strip_batch, batches, level=int(chosen), library=library, retries=retries, pure=False)
    results: list[FileResult] = []
    for batch in client.gather(futures):
        results.extend(batch)
    return results
