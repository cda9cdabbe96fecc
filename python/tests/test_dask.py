"""photometa.dask: strips mapped over a LocalCluster of worker processes."""

from __future__ import annotations

import os
import shutil
import sys
from pathlib import Path
from typing import Any, Iterator

import pytest

import photometa
from photometa.dask import FileResult, plan_tree, strip_batch, strip_tree

distributed = pytest.importorskip("distributed")
# tornado, under distributed, on Python 3.11
pytestmark = pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")

# The source tree's suite names its library; an installed package's workers find their own.
LIBRARY = photometa.library_path() if os.environ.get("PHOTOMETA_TEST_LIBRARY") else None


@pytest.fixture(scope="module")
def client(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Any]:
    import cloudpickle

    # Workers take this module's functions by value, whatever their sys.path.
    cloudpickle.register_pickle_by_value(sys.modules[__name__])
    cluster = distributed.LocalCluster(
        n_workers=3,
        threads_per_worker=1,
        processes=True,
        dashboard_address=":0",
        local_directory=str(tmp_path_factory.mktemp("dask")),
        silence_logs=40,
    )
    with cluster, distributed.Client(cluster) as c:
        yield c


@pytest.fixture
def tree(jpegs: dict[str, Path], pngs: dict[str, Path], tmp_path: Path) -> Path:
    """A tree of every photo case in nested folders, and files that are no photo."""
    root = tmp_path / "archive"
    for i, src in enumerate(list(jpegs.values()) + list(pngs.values())):
        folder = root / f"shoot{i % 3}" / ("raw" if i % 2 else "")
        folder.mkdir(parents=True, exist_ok=True)
        shutil.copy(src, folder / src.name)
    (root / "notes.txt").write_text("not an image")
    (root / "shoot0" / "empty.jpg").touch()
    data = jpegs["thumbnail_MM"].read_bytes()
    (root / "shoot1" / "truncated.jpg").write_bytes(data[: data.index(b"Exif\0\0") + 40])
    (root / "shoot2" / "link.jpg").symlink_to(jpegs["gps_only"])
    return root


ODD = {
    "notes.txt": ("skipped", "not a JPEG or PNG file", "UnsupportedFileError"),
    "empty.jpg": ("failed", "empty file", "UnsupportedFileError"),
    "truncated.jpg": ("failed", "malformed JPEG data", "MalformedDataError"),
    "link.jpg": ("skipped", "symbolic link", ""),
}


def check_results(results: list[FileResult], root: Path, target: Path | None, level: photometa.Level) -> None:
    pairs = plan_tree(root, target)
    assert [(r.source, None if target is None else r.output) for r in results] == pairs
    for r in results:
        name = os.path.basename(r.source)
        if name in ODD:
            assert (r.status, r.reason, r.error) == ODD[name], r
            continue
        assert (r.status, r.reason) == ("stripped", ""), r
        assert r.size_after == os.stat(r.output).st_size and 0 < r.size_after <= r.size_before
        if r.source.endswith(".jpg"):
            assert not photometa.has_gps(r.output)
    leftovers = [p for p in (target or root).rglob("*") if p.name.endswith(".partial")]
    assert leftovers == []


@pytest.mark.parametrize("level", [photometa.Level.ALL, photometa.Level.GPS])
def test_tree_to_target_matches_local_strips_and_repeats_identically(
    level: photometa.Level, client: Any, tree: Path, tmp_path: Path
) -> None:
    target = tmp_path / "public"
    results = strip_tree(client, tree, target, level=level.name.lower(), batch_size=5, library=LIBRARY)
    check_results(results, tree, target, level)
    # Each copy is the one a local strip makes.
    local = tmp_path / "local.out"
    outputs = {}
    for r in results:
        if r.status == "stripped":
            photometa.strip(r.source, local, level)
            assert Path(r.output).read_bytes() == local.read_bytes(), r.output
            outputs[r.output] = local.read_bytes()
    assert not (target / "notes.txt").exists() and not (target / "shoot2" / "link.jpg").exists()
    # Run again, as a retry would: the same results and the same bytes.
    again = strip_tree(client, tree, target, level=level, batch_size=7, library=LIBRARY)
    assert again == results
    assert {o: Path(o).read_bytes() for o in outputs} == outputs


def test_in_place_twice_changes_nothing_the_second_time(client: Any, tree: Path) -> None:
    first = strip_tree(client, tree, level=photometa.Level.GPS_DEVICE, library=LIBRARY)
    check_results(first, tree, None, photometa.Level.GPS_DEVICE)
    snapshot = {p: p.read_bytes() for p in tree.rglob("*") if p.is_file() and not p.is_symlink()}
    second = strip_tree(client, tree, level=photometa.Level.GPS_DEVICE, library=LIBRARY)
    assert {p: p.read_bytes() for p in snapshot} == snapshot
    for a, b in zip(first, second):
        assert (a.source, a.status, a.reason) == (b.source, b.status, b.reason)
        if a.status == "stripped":
            assert b.size_before == b.size_after == a.size_after


def crash_once(marker: str, pairs: list[tuple[str, str | None]], level: int, library: str | None) -> list[FileResult]:
    """A task whose first run dies half-way, as a worker lost mid-task does."""
    half = strip_batch(pairs[: len(pairs) // 2], level, library)
    try:
        fd = os.open(marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY)
    except FileExistsError:
        return half + strip_batch(pairs[len(pairs) // 2 :], level, library)
    os.close(fd)
    os._exit(1)


def test_a_task_rerun_after_its_worker_died_gives_the_same_tree(client: Any, tree: Path, tmp_path: Path) -> None:
    target, reference = tmp_path / "public", tmp_path / "reference"
    pairs = plan_tree(tree, target)
    marker = str(tmp_path / "crashed")
    future = client.submit(crash_once, marker, pairs, int(photometa.Level.GPS), LIBRARY, pure=False)
    results = future.result(timeout=120)
    assert os.path.exists(marker), "the first run did not die"
    check_results(results, tree, target, photometa.Level.GPS)
    want = strip_batch(plan_tree(tree, reference), photometa.Level.GPS, LIBRARY)
    for got, ref in zip(results, want):
        assert (got.status, got.reason) == (ref.status, ref.reason)
        if got.status == "stripped":
            assert Path(got.output).read_bytes() == Path(ref.output).read_bytes()


def test_plan_keeps_the_layout_and_leaves_a_target_inside_the_tree_out(tmp_path: Path) -> None:
    root = tmp_path / "archive"
    for name in ("b.jpg", "a/x.jpg", "a/b/y.png", "public/old.jpg"):
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_bytes(b"")
    target = root / "public"
    plan = plan_tree(root, target)
    assert [(os.path.relpath(s, root), os.path.relpath(o, target)) for s, o in plan if o] == [
        ("b.jpg", "b.jpg"),
        ("a/x.jpg", "a/x.jpg"),
        ("a/b/y.png", "a/b/y.png"),
    ]
    assert len(plan) == 3
    assert [os.path.relpath(s, root) for s, o in plan_tree(root)] == ["b.jpg", "a/x.jpg", "a/b/y.png", "public/old.jpg"]
