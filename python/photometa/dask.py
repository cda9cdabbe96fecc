"""Strip a tree of photos on a dask.distributed cluster.

As a command (``python3 -m photometa.dask ROOT TARGET``), or as a module::

    from dask.distributed import Client, LocalCluster
    from photometa.dask import strip_tree, summary

    with LocalCluster(n_workers=8, threads_per_worker=1) as cluster, Client(cluster) as client:
        results = strip_tree(client, "archive", "public", level="gps")
    print(summary(results, "gps"))          # 120 stripped, 0 failed: GPS removed from 37 files
    failed = [r for r in results if r.status == "failed"]

The client lists the files; each task strips one batch on a worker, through
the photometa package installed there, and returns one :class:`FileResult`
per file. A failure is a result, never a failed task. A copy is written under
a temporary name and renamed over its output, so an output that exists is
complete: a re-run skips it (resuming an interrupted run) unless
``overwrite=True``. An in-place strip replaces a file only when complete, so
tasks run twice (a retry, a worker lost mid-task) leave no partial file.
"""

from __future__ import annotations

import argparse
import importlib.util
import os
import stat
import sys
import time
import uuid
from dataclasses import dataclass
from typing import TYPE_CHECKING, Callable, Optional, Sequence, Tuple

import photometa

if TYPE_CHECKING:
    from distributed import Client

__all__ = ["FileResult", "plan_tree", "strip_batch", "strip_tree", "summary"]

# A source and where its copy goes (None: the source itself).
Pair = Tuple[str, Optional[str]]

# Reasons of a skip, as the photometa command words them.
NOT_AN_IMAGE = photometa.NOT_SUPPORTED
SYMBOLIC_LINK = "symbolic link"
EXISTS = "output exists"


@dataclass(frozen=True)
class FileResult:
    """What became of one file."""

    source: str
    output: str  #: the file written (the source itself for an in-place strip)
    #: "stripped", "skipped" (not a JPEG, PNG, WebP, HEIF, GIF or JPEG XL file, empty, a symbolic link, an output that exists) or "failed"
    status: str
    reason: str = ""  #: why it was skipped or failed, in plain words
    error: str = ""  #: the exception's class name, e.g. "FileNotFoundError", "MalformedDataError"
    size_before: int = 0
    size_after: int = 0
    had_gps: bool = False  #: a photo whose EXIF data pointed to GPS data
    had_device_names: bool = False  #: a photo with make, model or software
    png: bool = False


def plan_tree(root: str | os.PathLike[str], target: str | os.PathLike[str] | None = None) -> list[Pair]:
    """Every file under ``root`` with its output: the same relative path
    under ``target``, or None for an in-place strip. A ``root`` that is a file
    is the one file; its copy is ``target`` itself, or goes into ``target``
    when that is a directory. Symbolic links are listed (a worker reports them
    skipped) and never followed; a ``target`` inside ``root`` is not walked.
    Raises :class:`FileNotFoundError` (or another :class:`OSError`) when
    ``root`` cannot be found."""
    # Paths stay as given (relative stays relative); the absolute forms only compare.
    root_path = os.fspath(root)
    target_path = None if target is None else os.fspath(target)
    target_abs = None if target_path is None else os.path.abspath(target_path)
    st = os.stat(root_path)  # raises for a missing root
    if not stat.S_ISDIR(st.st_mode):
        if target_path is not None and os.path.isdir(target_path):
            target_path = os.path.join(target_path, os.path.basename(root_path))
        return [(root_path, target_path)]
    errors: list[OSError] = []
    pairs: list[Pair] = []
    for directory, subdirs, files in os.walk(root_path, onerror=errors.append):
        subdirs[:] = sorted(d for d in subdirs if os.path.abspath(os.path.join(directory, d)) != target_abs)
        for name in sorted(files):
            source = os.path.join(directory, name)
            if target_path is None:
                pairs.append((source, None))
            else:
                pairs.append((source, os.path.join(target_path, os.path.relpath(source, root_path))))
    if errors and errors[0].filename == root_path:
        raise errors[0]
    return pairs


def _size(path: str) -> int:
    try:
        return os.stat(path).st_size
    except OSError:
        return 0


def _facts(source: str) -> dict[str, bool]:
    """What the summary tells of a source: GPS, device names, PNG."""
    try:
        png = photometa.format_name(source) == "PNG"
    except OSError:
        png = False
    try:
        found = photometa.read(source)
    except photometa.UnsupportedFileError:
        return {"png": png}
    except (photometa.PhotometaError, OSError):
        found = {}
    try:
        gps = photometa.has_gps(source)
    except (photometa.PhotometaError, OSError):
        gps = False
    return {"had_gps": gps, "had_device_names": any(k in found for k in ("make", "model", "software")), "png": png}


def _publish(partial: str, output: str, overwrite: bool) -> bool:
    """Gives the complete copy its name; False when a copy is there already."""
    if overwrite:
        os.replace(partial, output)
        return True
    try:
        # Never over a copy another task finished meanwhile.
        os.link(partial, output)
    except FileExistsError:
        return False
    except OSError:  # a file system without hard links: the same bytes replace the same bytes
        os.replace(partial, output)
    return True


def _strip_one(source: str, output: str | None, level: photometa.Level, overwrite: bool) -> FileResult:
    final = source if output is None else output
    if os.path.islink(source):
        return FileResult(source, final, "skipped", SYMBOLIC_LINK)
    if output is not None and not overwrite and os.path.lexists(output):
        # Copies are renamed into place whole: one that exists is complete.
        return FileResult(source, final, "skipped", EXISTS, size_before=_size(source), size_after=_size(output))
    before = _size(source)
    facts = _facts(source)
    try:
        if output is None:
            photometa.strip(source, level=level, in_place=True)
        else:
            os.makedirs(os.path.dirname(output) or ".", exist_ok=True)
            # Written beside the output and renamed over it: a task run twice,
            # or at once on two workers, never leaves a partial copy.
            partial = os.path.join(os.path.dirname(output), f".{os.path.basename(output)}.{uuid.uuid4().hex}.partial")
            try:
                photometa.strip(source, partial, level)
                if not _publish(partial, output, overwrite):
                    return FileResult(source, final, "skipped", EXISTS, size_before=before, size_after=_size(output))
            finally:
                if os.path.lexists(partial):
                    os.unlink(partial)
    except photometa.UnsupportedFileError as err:
        if err.status in (photometa.Status.UNSUPPORTED_FORMAT, photometa.Status.EMPTY_FILE):
            return FileResult(source, final, "skipped", err.reason, type(err).__name__, before)
        return FileResult(source, final, "failed", err.reason, type(err).__name__, before)
    except photometa.PhotometaError as err:
        return FileResult(source, final, "failed", err.reason, type(err).__name__, before)
    except OSError as err:
        where = "" if err.filename in (None, source) else f"{err.filename}: "
        return FileResult(source, final, "failed", where + (err.strerror or str(err)), type(err).__name__, before)
    return FileResult(source, final, "stripped", size_before=before, size_after=_size(final), **facts)


def strip_batch(
    pairs: Sequence[Pair],
    level: photometa.Level | int | str = photometa.Level.PRIVATE,
    library: str | None = None,
    overwrite: bool = False,
) -> list[FileResult]:
    """Strip each (source, output) pair; the task a worker runs.

    ``library``: the shared library to load on the worker, when the installed
    package does not carry one.
    """
    if library is not None and photometa._lib_path != library:
        photometa.load(library)
    chosen = photometa._level(level)
    return [_strip_one(source, output, chosen, overwrite) for source, output in pairs]


def strip_tree(
    client: Client,
    root: str | os.PathLike[str],
    target: str | os.PathLike[str] | None = None,
    *,
    level: photometa.Level | int | str = photometa.Level.PRIVATE,
    batch_size: int = 64,
    library: str | None = None,
    retries: int = 2,
    overwrite: bool = False,
    progress: Callable[[int, int], None] | None = None,
) -> list[FileResult]:
    """Strip every file under ``root`` (or the file ``root``) on the cluster of ``client``.

    Copies go to the same relative paths under ``target``; without it each
    file is replaced in place. A copy that exists is skipped unless
    ``overwrite``. Returns one result per file in walk order. ``retries``: how
    often a task whose worker raised is run again. ``progress(done, total)``
    is called as batches finish, counting files. Raises for an unknown level
    and a missing root before any task starts.
    """
    from distributed import as_completed

    chosen = photometa._level(level)
    pairs = plan_tree(root, target)
    size = max(1, batch_size)
    batches = [pairs[i : i + size] for i in range(0, len(pairs), size)]
    # pure=False: every call strips again, even of a tree stripped before.
    futures = client.map(
        strip_batch, batches, level=int(chosen), library=library, overwrite=overwrite, retries=retries, pure=False
    )
    order = {f.key: i for i, f in enumerate(futures)}
    done: list[list[FileResult] | None] = [None] * len(futures)
    finished = 0
    if progress is not None:
        progress(0, len(pairs))
    for future in as_completed(futures):
        batch = future.result()
        done[order[future.key]] = batch
        finished += len(batch)
        if progress is not None:
            progress(finished, len(pairs))
    return [r for batch in done if batch is not None for r in batch]


def _size_text(n: int) -> str:
    text = f"{n} byte" if n == 1 else f"{n} bytes"
    if n < 1024:
        return text
    value, unit = n / 1024, 0
    units = ["KiB", "MiB", "GiB", "TiB"]
    while value >= 1024 and unit + 1 < len(units):
        value, unit = value / 1024, unit + 1
    return f"{text} ({value:.1f} {units[unit]})"


def _files(n: int) -> str:
    return f"{n} file" if n == 1 else f"{n} files"


def summary(results: Sequence[FileResult], level: photometa.Level | int | str = photometa.Level.PRIVATE) -> str:
    """One line, as the photometa command's strip ends: what was stripped,
    failed and skipped, and what the level removed."""
    chosen = photometa._level(level)
    stripped = [r for r in results if r.status == "stripped"]
    failed = sum(r.status == "failed" for r in results)
    links = sum(r.status == "skipped" and r.reason == SYMBOLIC_LINK for r in results)
    existing = sum(r.status == "skipped" and r.reason == EXISTS for r in results)
    others = sum(r.status == "skipped" for r in results) - links - existing
    text = f"{len(stripped)} stripped, {failed} failed"
    if others:
        text += f", {others} skipped (not JPEG, PNG, WebP, HEIF, GIF or JPEG XL)"
    if links:
        text += f", {links} symbolic link{'s' if links != 1 else ''} skipped"
    if existing:
        text += f", {existing} existing {'copies' if existing != 1 else 'copy'} skipped"
    if stripped:
        text += ": " + _removed_text(stripped, chosen)
    return text


def _removed_text(stripped: Sequence[FileResult], level: photometa.Level) -> str:
    if level in (photometa.Level.ALL, photometa.Level.PRIVATE):
        removed = sum(r.size_before - r.size_after for r in stripped)
        text = f"metadata removed, {_size_text(removed)}" if removed > 0 else "no metadata found"
        return text + "; only what shows the photo kept" if level == photometa.Level.PRIVATE else text
    gps = sum(r.had_gps for r in stripped)
    device = sum(r.had_device_names for r in stripped) if level == photometa.Level.GPS_DEVICE else 0
    png = sum(r.png and r.size_after < r.size_before for r in stripped)
    parts = []
    if gps:
        parts.append(f"GPS removed from {_files(gps)}")
    if device:
        parts.append(f"device names from {device}" if parts else f"device names removed from {_files(device)}")
    if png:
        parts.append(f"PNG metadata from {_files(png)}" if parts else f"PNG metadata removed from {_files(png)}")
    if parts:
        return ", ".join(parts)
    return "no GPS data found" if level == photometa.Level.GPS else "no GPS data or device names found"


# ---- the command: python3 -m photometa.dask -----------------------------------

USAGE = """\
Strip a tree of photos on a dask.distributed cluster, then summarise.

    python3 -m photometa.dask archive public --level gps --workers 8
    python3 -m photometa.dask archive --in-place --scheduler tcp://10.0.0.5:8786

Without --scheduler a LocalCluster of --workers processes is started here.
Every worker needs the photometa package. A copy that exists is skipped (an
interrupted run resumes), unless --force. Progress, the dashboard's address,
failures and the summary go to standard error; the exit status is 0 when every
file was stripped or skipped, 1 when any failed, 2 for a usage error (an
unknown level, a missing tree, dask.distributed not installed).
"""

NO_DISTRIBUTED = (
    "photometa.dask needs dask.distributed: pip install distributed (Debian: apt-get install python3-distributed)"
)


class ProgressBar:
    """A bar on standard error, redrawn in place on a terminal, a line per tenth otherwise."""

    def __init__(self) -> None:
        self.tty = sys.stderr.isatty()
        self.shown = -1

    def __call__(self, done: int, total: int) -> None:
        tenth = done * 10 // max(total, 1)
        if not self.tty and tenth == self.shown:
            return
        self.shown = tenth
        width = 30
        filled = done * width // max(total, 1)
        line = f"[{'#' * filled}{'.' * (width - filled)}] {done}/{total} files"
        sys.stderr.write(f"\r\x1b[K{line}" if self.tty else line + "\n")
        sys.stderr.flush()

    def close(self) -> None:
        if self.tty and self.shown >= 0:
            sys.stderr.write("\n")


def _has_module(name: str) -> bool:
    try:
        return importlib.util.find_spec(name) is not None
    except (ImportError, ValueError):
        return False


def main(argv: Sequence[str] | None = None) -> int:
    """The recipe as a command; returns its exit status."""
    parser = argparse.ArgumentParser(
        prog="python3 -m photometa.dask", description=USAGE, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("root", help="the tree (or one file) to strip")
    parser.add_argument("target", nargs="?", help="where the copies go, the tree's layout kept")
    parser.add_argument("--in-place", action="store_true", help="replace each file by its copy")
    parser.add_argument(
        "--level", default="private", help="all, gps, gps-device or private, or 0-3, any letter case (default private)"
    )
    parser.add_argument("-f", "--force", action="store_true", help="replace copies that exist (default: skip them)")
    parser.add_argument("--workers", type=int, default=4, help="processes of the local cluster (default 4)")
    parser.add_argument("--scheduler", help="the address of a running cluster's scheduler")
    parser.add_argument("--batch-size", type=int, default=64, help="files per task (default 64)")
    parser.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    args = parser.parse_args(argv)
    if (args.target is None) != args.in_place:
        parser.error("name a target, or --in-place")
    # Mistakes are found before a cluster starts.
    try:
        level = photometa._level(args.level)
    except (ValueError, TypeError) as err:
        parser.error(str(err))
    try:
        plan_tree(args.root, args.target)
    except OSError as err:
        parser.error(f"{args.root}: {err.strerror or err}")
    try:
        from distributed import Client, LocalCluster
    except ImportError:
        parser.error(NO_DISTRIBUTED)

    started = time.monotonic()
    # The dashboard is served only where bokeh is installed; without it the
    # link would lead to a page asking for it.
    dashboard = _has_module("bokeh")
    cluster = None
    if args.scheduler:
        client = Client(args.scheduler)
    else:
        cluster = LocalCluster(
            n_workers=args.workers, threads_per_worker=1, dashboard_address=":0" if dashboard else None
        )
        client = Client(cluster)
    if (dashboard or args.scheduler) and client.dashboard_link:
        print(f"dask dashboard: {client.dashboard_link}", file=sys.stderr)
    else:
        print("dask dashboard: off (it needs bokeh: pip install bokeh)", file=sys.stderr)
    ready = time.monotonic()
    bar = None if args.quiet else ProgressBar()
    try:
        results = strip_tree(
            client, args.root, args.target, level=level, batch_size=args.batch_size, overwrite=args.force, progress=bar
        )
    finally:
        if bar is not None:
            bar.close()
        client.close()
        if cluster is not None:
            cluster.close()
    done = time.monotonic()

    for r in results:
        if r.status == "failed":
            print(f"photometa: {r.source}: {r.reason}", file=sys.stderr)
    print(summary(results, level), file=sys.stderr)
    print(f"cluster up in {ready - started:.2f} s, strips {done - ready:.2f} s", file=sys.stderr)
    return 1 if any(r.status == "failed" for r in results) else 0


if __name__ == "__main__":
    # The tasks must name the installed module, not __main__, for the workers to find them.
    from photometa.dask import main as _main

    sys.exit(_main())
