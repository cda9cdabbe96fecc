#!/usr/bin/env python3
"""Strip a tree of photos on a dask.distributed cluster, then summarise.

    python3 examples/dask_strip.py archive public --level gps --workers 8
    python3 examples/dask_strip.py archive --in-place --scheduler tcp://10.0.0.5:8786

Without --scheduler a LocalCluster of --workers processes is started here.
Every worker needs the photometa package (pip install ./python).
"""

from __future__ import annotations

import argparse
import collections
import sys
import time

from dask.distributed import Client, LocalCluster

from photometa.dask import strip_tree


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("root", help="the tree to strip")
    parser.add_argument("target", nargs="?", help="where the copies go, the tree's layout kept")
    parser.add_argument("--in-place", action="store_true", help="replace each file by its copy")
    parser.add_argument("--level", default="all", help="all, gps or gps-device (default all)")
    parser.add_argument("--workers", type=int, default=4, help="processes of the local cluster (default 4)")
    parser.add_argument("--scheduler", help="the address of a running cluster's scheduler")
    parser.add_argument("--batch-size", type=int, default=64, help="files per task (default 64)")
    args = parser.parse_args()
    if (args.target is None) != args.in_place:
        parser.error("name a target, or --in-place")

    started = time.monotonic()
    if args.scheduler:
        client = Client(args.scheduler)
        cluster = None
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, dashboard_address=":0")
        client = Client(cluster)
    ready = time.monotonic()
    try:
        results = strip_tree(client, args.root, args.target, level=args.level, batch_size=args.batch_size)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    done = time.monotonic()

    for r in results:
        if r.status == "failed":
            print(f"{r.source}: {r.reason}", file=sys.stderr)
    counts = collections.Counter(r.status for r in results)
    removed = sum(r.size_before - r.size_after for r in results if r.status == "stripped")
    print(
        f"{counts['stripped']} stripped, {counts['failed']} failed, {counts['skipped']} skipped; "
        f"{removed} bytes removed; cluster up in {ready - started:.2f} s, strips {done - ready:.2f} s",
        file=sys.stderr,
    )
    return 1 if counts["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
