#!/usr/bin/env python3
"""Strip a tree of photos on a dask.distributed cluster, then summarise.

    python3 examples/dask_strip.py archive public --level gps --workers 8
    python3 examples/dask_strip.py archive --in-place --scheduler tcp://10.0.0.5:8786

Without --scheduler a LocalCluster of --workers processes is started here.
Every worker needs the photometa package (pip install ./python). A copy that
exists is skipped (an interrupted run resumes), unless --force. Progress, the
dashboard's address, failures and the summary go to standard error; the exit
status is 0 when every file was stripped or skipped, 1 when any failed, 2 for
a usage error (an unknown level, a missing tree).
"""

from __future__ import annotations

import argparse
import os
import sys
import time

import photometa
from photometa.dask import plan_tree, strip_tree, summary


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


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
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
    args = parser.parse_args()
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

    from dask.distributed import Client, LocalCluster

    started = time.monotonic()
    if args.scheduler:
        client = Client(args.scheduler)
        cluster = None
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, dashboard_address=":0")
        client = Client(cluster)
    if client.dashboard_link:
        print(f"dask dashboard: {client.dashboard_link}", file=sys.stderr)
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
            print(f"photometa: {os.path.relpath(r.source)}: {r.reason}", file=sys.stderr)
    print(summary(results, level), file=sys.stderr)
    print(f"cluster up in {ready - started:.2f} s, strips {done - ready:.2f} s", file=sys.stderr)
    return 1 if any(r.status == "failed" for r in results) else 0


if __name__ == "__main__":
    sys.exit(main())
