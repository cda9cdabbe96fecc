"""photometa.dask: strips mapped over a LocalCluster of worker processes."""

from __future__ import annotations

import importlib.util
import os
import shutil
import subprocess
import sys
from pathlib import Path
from typing import Any, Iterator, Sequence

import pytest

import photometa
from photometa.dask import FileResult, plan_tree, strip_batch, strip_tree, summary

distributed = pytest.importorskip("distributed")
# tornado, under distributed, on Python 3.11
pytestmark = pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")

SOURCE_DIR = Path(os.environ.get("PHOTOMETA_SOURCE_DIR") or Path(__file__).resolve().parents[2])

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
    "notes.txt": ("skipped", "not a JPEG, PNG, WebP, HEIF, GIF or JPEG XL file", "UnsupportedFileError"),
    "empty.jpg": ("skipped", "empty file", "UnsupportedFileError"),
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
            photometa.strip(r.source, local, level, overwrite=True)
            assert Path(r.output).read_bytes() == local.read_bytes(), r.output
            outputs[r.output] = local.read_bytes()
    assert not (target / "notes.txt").exists() and not (target / "shoot2" / "link.jpg").exists()
    # Run again: every copy is there and complete, so it is skipped.
    again = strip_tree(client, tree, target, level=level, batch_size=7, library=LIBRARY)
    for first, second in zip(results, again):
        if first.status == "stripped":
            assert (second.status, second.reason) == ("skipped", "output exists"), second
        else:
            assert second == first
    assert {o: Path(o).read_bytes() for o in outputs} == outputs
    # Asked to overwrite, a run strips again: the same results and the same bytes.
    forced = strip_tree(client, tree, target, level=level, batch_size=7, library=LIBRARY, overwrite=True)
    assert forced == results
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
    want = strip_batch(plan_tree(tree, reference), photometa.Level.GPS, LIBRARY)
    half = len(pairs) // 2
    for i, (got, ref) in enumerate(zip(results, want)):
        # The rerun finds the copies of the first half complete, and resumes.
        if i < half and ref.status == "stripped":
            assert (got.status, got.reason) == ("skipped", "output exists"), got
        else:
            assert (got.status, got.reason) == (ref.status, ref.reason)
        if ref.status == "stripped":
            assert Path(got.output).read_bytes() == Path(ref.output).read_bytes()
    assert [p for p in target.rglob("*") if p.name.endswith(".partial")] == []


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


def test_plan_of_a_missing_root_raises_and_of_a_file_is_that_file(tmp_path: Path, jpegs: dict[str, Path]) -> None:
    with pytest.raises(FileNotFoundError):
        plan_tree(tmp_path / "missing")
    with pytest.raises(FileNotFoundError):
        plan_tree(tmp_path / "missing", tmp_path / "public")
    photo = jpegs["gps_only"]
    assert plan_tree(photo) == [(str(photo), None)]
    assert plan_tree(photo, tmp_path / "copy.jpg") == [(str(photo), str(tmp_path / "copy.jpg"))]
    assert plan_tree(photo, tmp_path) == [(str(photo), str(tmp_path / photo.name))]


def test_unknown_level_and_missing_root_raise_before_any_task(client: Any, tree: Path, tmp_path: Path) -> None:
    with pytest.raises(ValueError, match="gsp"):
        strip_tree(client, tree, tmp_path / "public", level="gsp", library=LIBRARY)
    with pytest.raises(FileNotFoundError):
        strip_tree(client, tmp_path / "missing", tmp_path / "public", library=LIBRARY)
    assert not (tmp_path / "public").exists()


SUMMARIES = [
    # (level, results as (status, reason, before, after, gps, device, png), the line)
    ("all", [], "0 stripped, 0 failed"),
    ("all", [("stripped", "", 3000, 1000, True, True, False)], "1 stripped, 0 failed: metadata removed, 2000 bytes (2.0 KiB)"),
    ("private", [("stripped", "", 3000, 1000, True, True, False)],
     "1 stripped, 0 failed: metadata removed, 2000 bytes (2.0 KiB); only what shows the photo kept"),
    ("gps", [("stripped", "", 10, 10, True, True, False), ("stripped", "", 10, 10, True, False, False)],
     "2 stripped, 0 failed: GPS removed from 2 files"),
    ("gps", [("stripped", "", 10, 10, False, False, False)], "1 stripped, 0 failed: no GPS data found"),
    ("gps-device", [("stripped", "", 10, 9, False, True, False), ("stripped", "", 10, 8, False, False, True)],
     "2 stripped, 0 failed: device names removed from 1 file, PNG metadata from 1 file"),
    ("gps", [("failed", "malformed JPEG data", 5, 0, False, False, False),
             ("skipped", "not a JPEG, PNG, WebP, HEIF, GIF or JPEG XL file", 1, 0, False, False, False),
             ("skipped", "empty file", 0, 0, False, False, False),
             ("skipped", "symbolic link", 0, 0, False, False, False),
             ("skipped", "output exists", 9, 8, False, False, False)],
     "0 stripped, 1 failed, 2 skipped (not JPEG, PNG, WebP, HEIF, GIF or JPEG XL), 1 symbolic link skipped, 1 existing copy skipped"),
]


@pytest.mark.parametrize("level,rows,line", SUMMARIES)
def test_summary_words_as_the_command(level: str, rows: list[tuple[Any, ...]], line: str) -> None:
    results = [
        FileResult(f"s{i}", f"o{i}", st, reason, "", before, after, gps, device, png)
        for i, (st, reason, before, after, gps, device, png) in enumerate(rows)
    ]
    assert summary(results, level) == line


# ---- the command-line recipe --------------------------------------------------

@pytest.fixture(scope="module")
def recipe_site(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """The package with the library beside it, as the recipe's workers import it."""
    site = tmp_path_factory.mktemp("site")
    shutil.copytree(Path(photometa.__file__).parent, site / "photometa", ignore=shutil.ignore_patterns("__pycache__"))
    library = site / "photometa" / "libphotometa.so.1"
    if not library.exists():
        shutil.copy(photometa.library_path(), library)
    host = site / "photometa" / photometa.HOST_LIBRARY_NAME
    if not host.exists():
        shutil.copy(photometa._host_library()._name, host)
    return site


def recipe(site: Path, *args: str, cwd: Path, path: Sequence[Path] = ()) -> subprocess.CompletedProcess[str]:
    env = {k: v for k, v in os.environ.items() if k not in ("PHOTOMETA_TEST_LIBRARY",)}
    env.update(PYTHONPATH=os.pathsep.join(map(str, [*path, site])), PYTHONDONTWRITEBYTECODE="1")
    return subprocess.run(
        [sys.executable, "-m", "photometa.dask", "--workers", "2", *args],
        capture_output=True, text=True, env=env, cwd=cwd, check=False, timeout=240,
    )


@pytest.mark.parametrize(
    "args,message",
    [
        (["missing", "public"], "missing: No such file or directory"),
        (["archive", "public", "--level", "gsp"], "level must be one of all, gps, gps-device, private (0-3), not 'gsp'"),
        (["archive"], "name a target, or --in-place"),
    ],
    ids=["missing-root", "bad-level", "no-target"],
)
def test_recipe_refuses_mistakes_before_the_cluster_starts(
    args: list[str], message: str, recipe_site: Path, tree: Path
) -> None:
    res = recipe(recipe_site, *args, cwd=tree.parent)
    assert res.returncode == 2, res.stderr
    assert message in res.stderr and "Traceback" not in res.stderr and "dashboard" not in res.stderr, res.stderr
    assert not (tree.parent / "public").exists()


def test_recipe_reports_failures_resumes_and_overwrites_only_when_asked(recipe_site: Path, tree: Path) -> None:
    public = tree.parent / "public"
    first = recipe(recipe_site, "archive", "public", "--level", "GPS", "--batch-size", "3", cwd=tree.parent)
    assert first.returncode == 1, first.stderr  # the truncated JPEG failed
    lines = first.stderr.splitlines()
    bokeh = importlib.util.find_spec("bokeh") is not None
    dashboard = "dask dashboard: http" if bokeh else "dask dashboard: off (it needs bokeh: pip install bokeh)"
    assert any(line.startswith(dashboard) for line in lines), first.stderr
    assert any("files" in line and line.lstrip("\r").startswith("[") for line in lines), first.stderr
    assert "photometa: archive/shoot1/truncated.jpg: malformed JPEG data" in lines
    # PNGs count too: their EXIF chunk is read as a JPEG's.
    with_gps = sum(
        1 for p in [*tree.rglob("*.jpg"), *tree.rglob("*.png")] if not p.is_symlink() and p.stat().st_size and _gps(p)
    )
    stripped = [p for p in public.rglob("*") if p.is_file()]
    want = (
        f"{len(stripped)} stripped, 1 failed, 2 skipped (not JPEG, PNG, WebP, HEIF, GIF or JPEG XL), 1 symbolic link skipped: "
        f"GPS removed from {with_gps} files"
    )
    assert want in lines[-2], first.stderr
    copies = {p: p.read_bytes() for p in stripped}

    again = recipe(recipe_site, "archive", "public", "--level", "1", "-q", cwd=tree.parent)
    assert again.returncode == 1
    assert f"0 stripped, 1 failed, 2 skipped (not JPEG, PNG, WebP, HEIF, GIF or JPEG XL), 1 symbolic link skipped, {len(stripped)} existing copies skipped" in again.stderr
    assert not any(line.startswith("[") for line in again.stderr.splitlines())
    stale = stripped[0]
    stale.write_bytes(b"stale")
    forced = recipe(recipe_site, "archive", "public", "--level", "gps", "-q", "--force", cwd=tree.parent)
    assert forced.returncode == 1
    assert {p: p.read_bytes() for p in stripped} == copies

    (tree / "shoot1" / "truncated.jpg").unlink()
    clean = recipe(recipe_site, "archive", "--in-place", "-q", "--level", "gps", cwd=tree.parent)
    assert clean.returncode == 0, clean.stderr


def test_recipe_without_distributed_says_what_to_install(recipe_site: Path, tree: Path, tmp_path: Path) -> None:
    # A distributed that cannot be imported, ahead of any installed one.
    stub = tmp_path / "stub" / "distributed"
    stub.mkdir(parents=True)
    (stub / "__init__.py").write_text("raise ImportError('No module named distributed')\n")
    res = recipe(recipe_site, "archive", "public", cwd=tree.parent, path=[tmp_path / "stub"])
    assert res.returncode == 2
    assert "photometa.dask needs dask.distributed: pip install distributed" in res.stderr
    assert "Traceback" not in res.stderr


def test_the_readmes_snippet_runs_as_a_script(recipe_site: Path, tree: Path) -> None:
    text = (SOURCE_DIR / "README.md").read_text()
    snippet = text[text.index("from dask.distributed import Client, LocalCluster"):]
    snippet = snippet[: snippet.index("```")]
    script = tree.parent / "snippet.py"
    script.write_text(snippet.replace("n_workers=8", "n_workers=2") + "    print(len(results), len(failed))\n")
    env = {k: v for k, v in os.environ.items() if k != "PHOTOMETA_TEST_LIBRARY"}
    env.update(PYTHONPATH=str(recipe_site), PYTHONDONTWRITEBYTECODE="1")
    res = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, env=env, cwd=tree.parent,
                         check=False, timeout=120)
    assert res.returncode == 0, res.stderr[-2000:]
    assert res.stdout.split()[1] == "1"  # the truncated JPEG


def _gps(path: Path) -> bool:
    try:
        return photometa.has_gps(path)
    except photometa.PhotometaError:
        return False
