"""The Python surface: paths, errors, levels, in-place strips, threads, finding the library."""

from __future__ import annotations

import errno
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
from pathlib import Path
from typing import Any, Callable, Iterator

import pytest

import photometa

PACKAGE_DIR = Path(photometa.__file__).resolve().parent


@pytest.fixture
def photo(jpegs: dict[str, Path], tmp_path: Path) -> Path:
    """A private copy of a JPEG with GPS, device names and a thumbnail."""
    return Path(shutil.copy(jpegs["thumbnail_MM"], tmp_path / "photo.jpg"))


def test_version_and_levels() -> None:
    assert photometa.library_version().count(".") == 2 and photometa.version().replace(".", "").isdigit()
    assert [(level.name, int(level)) for level in photometa.Level] == [
        ("ALL", 0),
        ("GPS", 1),
        ("GPS_DEVICE", 2),
        ("PRIVATE", 3),
    ]


class PurePathBytes:
    """An os.PathLike whose path is bytes."""

    def __init__(self, raw: bytes) -> None:
        self.raw = raw

    def __fspath__(self) -> bytes:
        return self.raw


@pytest.mark.parametrize(
    "make_path",
    [
        str,
        Path,
        lambda p: p.parent / "ünï 写真.jpg",
        lambda p: os.fsdecode(os.fsencode(p.parent) + b"/\xff\xfe.jpg"),
        lambda p: PurePathBytes(os.fsencode(p)),
    ],
    ids=["str", "pathlike", "utf8-name", "undecodable-name", "pathlike-bytes"],
)
def test_every_path_kind_reaches_the_file(make_path: Callable[[Path], Any], photo: Path, tmp_path: Path) -> None:
    path = make_path(photo)
    if os.fsencode(path) != os.fsencode(photo):
        shutil.copy(photo, path)
    want = photometa.read(photo)
    assert want["gps_lat"] and want["make"]
    assert photometa.read(path) == want
    assert photometa.supported(path) and photometa.has_gps(path)
    photometa.strip(path, tmp_path / "out.jpg", photometa.Level.GPS)
    assert not photometa.has_gps(tmp_path / "out.jpg")


@pytest.mark.parametrize(
    "call",
    [
        photometa.read,
        photometa.has_gps,
        photometa.supported,
        lambda p: photometa.strip(p, in_place=True),
        lambda p: photometa.strip("x.jpg", p),
    ],
    ids=["read", "has_gps", "supported", "strip-src", "strip-dst"],
)
def test_nul_in_path_is_refused(call: Callable[[str], Any], photo: Path) -> None:
    # The C side would see only the part before the NUL: another file.
    with pytest.raises(ValueError, match="null byte"):
        call(f"{photo}\0.png")


@pytest.fixture
def odd_files(tmp_path: Path, jpegs: dict[str, Path], pngs: dict[str, Path]) -> dict[str, Path]:
    """Paths the library cannot use, each for another reason."""
    text = tmp_path / "notes.txt"
    text.write_text("not an image")
    empty = tmp_path / "empty.jpg"
    empty.touch()
    fifo = tmp_path / "pipe.jpg"
    os.mkfifo(fifo)
    huge = tmp_path / "huge.jpg"  # sparse: a JPEG signature, one byte over the limit
    with open(huge, "wb") as f:
        f.write(b"\xff\xd8\xff\xd9")
        f.truncate(photometa.MAX_FILE_SIZE + 1)
    broken = tmp_path / "broken.jpg"  # the TIFF header's byte-order mark is neither II nor MM
    data = jpegs["gps_II_NE_above"].read_bytes()
    broken.write_bytes(data.replace(b"Exif\0\0II*\0", b"Exif\0\0XY*\0", 1))
    assert broken.read_bytes() != data
    truncated = tmp_path / "truncated.jpg"  # cut inside the EXIF segment
    data = jpegs["thumbnail_MM"].read_bytes()
    truncated.write_bytes(data[: data.index(b"Exif\0\0") + 40])
    return {
        "missing": tmp_path / "missing.jpg",
        "under_a_file": text / "photo.jpg",
        "directory": tmp_path,
        "text": text,
        "png": pngs["pillow_chunks"],
        "empty": empty,
        "fifo": fifo,
        "huge": huge,
        "broken_exif": broken,
        "truncated_jpeg": truncated,
    }


# What read() and has_gps() raise for each: an OSError subclass with its errno
# when the file system is the cause, else a PhotometaError subclass and reason.
LOAD_FAILURES = {
    "missing": (FileNotFoundError, errno.ENOENT),
    "under_a_file": (FileNotFoundError, errno.ENOENT),  # the library's NOT_FOUND
    "directory": (IsADirectoryError, errno.EISDIR),
    "empty": (photometa.UnsupportedFileError, "empty file"),
    "fifo": (photometa.UnsupportedFileError, "not a regular file"),
    "huge": (photometa.FileTooLargeError, "larger than 64 MiB"),
}
READ_FAILURES = {
    **LOAD_FAILURES,
    "text": (photometa.UnsupportedFileError, "not a JPEG, PNG, WebP, HEIF, GIF or JPEG XL file"),
    "broken_exif": (photometa.InvalidExifError, "invalid EXIF data"),
}


def check_raised(info: pytest.ExceptionInfo[BaseException], kind: type, detail: int | str, path: Path) -> None:
    err = info.value
    assert type(err) is kind, err
    assert err.filename == str(path)  # type: ignore[attr-defined]
    if isinstance(detail, int):
        assert err.errno == detail  # type: ignore[attr-defined]
        assert not isinstance(err, photometa.PhotometaError)
    else:
        assert isinstance(err, photometa.PhotometaError) and not isinstance(err, OSError)
        assert err.reason == detail
        assert str(err) == f"{str(path)!r}: {detail}"


@pytest.mark.parametrize("case", sorted(READ_FAILURES))
def test_read_failures_say_why(case: str, odd_files: dict[str, Path]) -> None:
    path = odd_files[case]
    kind, detail = READ_FAILURES[case]
    with pytest.raises(kind) as info:
        photometa.read(path)
    check_raised(info, kind, detail, path)
    with pytest.raises(kind):
        photometa.read(PurePathBytes(os.fsencode(path)))  # bytes paths give the same str filename
    assert photometa.supported(path) is (case in ("broken_exif", "huge"))


@pytest.mark.parametrize("case", sorted({**LOAD_FAILURES, "text": 0}))
def test_has_gps_failures_say_why(case: str, odd_files: dict[str, Path]) -> None:
    path = odd_files[case]
    kind, detail = LOAD_FAILURES.get(case, (photometa.UnsupportedFileError, "not a JPEG, PNG, WebP, HEIF, GIF or JPEG XL file"))
    with pytest.raises(kind) as info:
        photometa.has_gps(path)
    check_raised(info, kind, detail, path)


def test_a_png_is_read_like_a_jpeg(odd_files: dict[str, Path]) -> None:
    assert isinstance(photometa.read(odd_files["png"]), dict)
    assert photometa.has_gps(odd_files["png"]) in (True, False)


def test_answers_without_failure(jpegs: dict[str, Path]) -> None:
    assert photometa.read(jpegs["no_exif"]) == {}
    assert photometa.has_gps(jpegs["no_exif"]) is False


# Run as the user, or as nobody when the user is root (whom modes do not stop).
PERMISSION_CHECKS = """
import errno, os, sys
import photometa
photometa.load(sys.argv[1])
d = sys.argv[2]
def raised(call, filename):
    try:
        call()
    except PermissionError as err:
        assert err.errno == errno.EACCES and err.filename == filename, (err, filename)
    else:
        raise AssertionError(f"no PermissionError for {filename}")
secret = os.path.join(d, "secret.jpg")
for call in (photometa.read, photometa.has_gps, lambda p: photometa.strip(p, os.path.join(d, "out.jpg"), "gps")):
    raised(lambda: call(secret), secret)
assert not photometa.supported(secret)
locked = os.path.join(d, "locked")
inside = os.path.join(locked, "photo.jpg")
raised(lambda: photometa.strip(inside, in_place=True, level="gps"), inside)
raised(lambda: photometa.strip(inside, os.path.join(locked, "out.jpg"), "gps"), os.path.join(locked, "out.jpg"))
readonly = os.path.join(d, "readonly.jpg")
raised(lambda: photometa.strip(inside, readonly, "gps", overwrite=True), readonly)
assert photometa.has_gps(inside)
print("checked")
"""


@pytest.fixture
def shared_dir(photo: Path, built_library: Path) -> Iterator[Path]:
    """A directory any user may enter, with the package, the library and files
    of modes that refuse reading or writing."""
    d = Path(tempfile.mkdtemp(prefix="photometa-modes-"))
    try:
        d.chmod(0o755)
        shutil.copytree(PACKAGE_DIR, d / "site" / "photometa", ignore=shutil.ignore_patterns("__pycache__", "*.so*"))
        shutil.copy(built_library, d / "libphotometa.so")
        shutil.copy(photometa._host_library()._name, d / photometa.HOST_LIBRARY_NAME)
        shutil.copy(photo, d / "secret.jpg")
        (d / "secret.jpg").chmod(0)
        (d / "locked").mkdir()
        shutil.copy(photo, d / "locked" / "photo.jpg")
        (d / "locked").chmod(0o555)
        shutil.copy(photo, d / "readonly.jpg")
        (d / "readonly.jpg").chmod(0o444)
        yield d
    finally:
        (d / "locked").chmod(0o755)
        shutil.rmtree(d)


def test_modes_that_refuse_give_permission_errors(shared_dir: Path) -> None:
    as_nobody = {"user": "nobody", "group": "nogroup"} if os.geteuid() == 0 else {}
    library = shared_dir / "libphotometa.so"
    res = subprocess.run(
        # The interpreter itself: a venv's link to it may lie where nobody can enter.
        [os.path.realpath(sys.executable), "-c", PERMISSION_CHECKS, str(library), str(shared_dir)],
        capture_output=True,
        text=True,
        env={"PATH": "/usr/bin:/bin", "PYTHONPATH": str(shared_dir / "site"), "PYTHONDONTWRITEBYTECODE": "1"},
        cwd=shared_dir,
        check=False,
        **as_nobody,  # type: ignore[arg-type]
    )
    assert res.returncode == 0 and res.stdout == "checked\n", res.stderr


STRIP_SOURCE_FAILURES = {
    **LOAD_FAILURES,
    "text": (photometa.UnsupportedFileError, "not a JPEG, PNG, WebP, HEIF, GIF or JPEG XL file"),
    "truncated_jpeg": (photometa.MalformedDataError, "malformed JPEG data"),
}


@pytest.mark.parametrize("case", sorted(STRIP_SOURCE_FAILURES))
def test_strip_source_failures_say_why(case: str, odd_files: dict[str, Path], tmp_path: Path) -> None:
    path = odd_files[case]
    kind, detail = STRIP_SOURCE_FAILURES[case]
    with pytest.raises(kind) as info:
        photometa.strip(path, tmp_path / "out.jpg", photometa.Level.GPS)
    check_raised(info, kind, detail, path)
    # The copy this call created is removed again, a partial one too.
    assert not (tmp_path / "out.jpg").exists()


def test_strip_destination_failures_say_why(photo: Path, tmp_path: Path) -> None:
    text = tmp_path / "notes.txt"
    text.write_text("not an image")
    cases = [
        (tmp_path / "no-such-dir" / "out.jpg", False, FileNotFoundError, errno.ENOENT),
        (text / "out.jpg", False, FileNotFoundError, errno.ENOENT),
        (tmp_path, False, FileExistsError, errno.EEXIST),
        (tmp_path, True, IsADirectoryError, errno.EISDIR),
        (text, False, FileExistsError, errno.EEXIST),
    ]
    for dst, overwrite, kind, code in cases:
        with pytest.raises(kind) as info:
            photometa.strip(photo, dst, photometa.Level.GPS, overwrite=overwrite)
        assert info.value.errno == code and info.value.filename == str(dst)
    assert text.read_text() == "not an image"
    # A device that takes no bytes: the library's NO_SPACE.
    with pytest.raises(OSError) as failed:
        photometa.strip(photo, "/dev/full", photometa.Level.GPS, overwrite=True)
    assert (failed.value.errno, failed.value.filename) == (errno.ENOSPC, "/dev/full")
    assert failed.value.status == photometa.Status.NO_SPACE  # type: ignore[attr-defined]


def test_versions_agree() -> None:
    # The package and the library are released together, from one CMake version.
    source = Path(os.environ.get("PHOTOMETA_SOURCE_DIR") or PACKAGE_DIR.parents[1])
    if not (source / "CMakeLists.txt").is_file():
        pytest.skip("no source tree beside the package: set PHOTOMETA_SOURCE_DIR")
    cmake = (source / "CMakeLists.txt").read_text()
    project = re.search(r"project\(photometa VERSION (\S+)", cmake)
    assert project is not None
    assert photometa.__version__ == photometa.library_version() == project.group(1)
    assert photometa.version() == photometa.library_version()


@pytest.mark.parametrize("kind", ["jpeg", "png"])
def test_strip_in_place(kind: str, photo: Path, pngs: dict[str, Path], tmp_path: Path) -> None:
    target = photo if kind == "jpeg" else Path(shutil.copy(pngs["pillow_chunks"], tmp_path / "image.png"))
    os.chmod(target, 0o640)
    before = sorted(os.listdir(tmp_path))
    original = target.read_bytes()
    photometa.strip(target, in_place=True, level=photometa.Level.GPS_DEVICE)
    assert target.read_bytes() != original
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert sorted(os.listdir(tmp_path)) == before
    if kind == "jpeg":
        summary = photometa.read(target)
        assert "make" not in summary and "gps_lat" not in summary and "datetime" in summary
    else:
        assert b"tEXt" not in target.read_bytes()


def test_failed_strip_in_place_keeps_the_original(photo: Path, tmp_path: Path) -> None:
    # Cut inside the EXIF segment: the stripper meets a segment running past the end.
    data = photo.read_bytes()
    cut = data.index(b"Exif\0\0") + 40
    photo.write_bytes(data[:cut])
    with pytest.raises(photometa.MalformedDataError, match="malformed JPEG data"):
        photometa.strip(photo, in_place=True)
    assert photo.read_bytes() == data[:cut]
    assert os.listdir(tmp_path) == ["photo.jpg"]


def test_concurrent_reads_each_get_their_own_file(jpegs: dict[str, Path]) -> None:
    paths = [p for name, p in jpegs.items() if name.startswith("gps_")]
    want = {p: photometa.read(p) for p in paths}
    assert len({repr(v) for v in want.values()}) == len(paths), "fixtures must differ"
    start = threading.Barrier(len(paths))
    wrong: list[tuple[Path, dict[str, Any]]] = []

    def reader(path: Path) -> None:
        start.wait()
        for _ in range(300):
            got = photometa.read(path)
            if got != want[path]:
                wrong.append((path, got))

    threads = [threading.Thread(target=reader, args=(p,)) for p in paths]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert wrong == []


# ---- finding the library ----------------------------------------------------


def run_python(code: str, package_root: Path, **env: str) -> subprocess.CompletedProcess[str]:
    clean = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PYTHONPATH": str(package_root), **env}
    return subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, env=clean, cwd=package_root, check=False
    )


@pytest.fixture
def package_copy(tmp_path: Path) -> Path:
    """The package alone in a fresh directory, without a library beside it."""
    root = tmp_path / "site"
    shutil.copytree(PACKAGE_DIR, root / "photometa", ignore=shutil.ignore_patterns("__pycache__", "*.so*"))
    return root


@pytest.fixture
def built_library() -> Path:
    """The file the session's library was loaded from, also when found by name."""
    path = Path(photometa.library_path())
    if not path.is_file():
        maps = Path("/proc/self/maps").read_text().splitlines()
        path = next(Path(line.split()[-1]) for line in maps if "/libphotometa.so" in line)
    return path


WHERE = "import photometa; print(photometa.version(), photometa.library_path())"


def test_library_beside_the_package(package_copy: Path, built_library: Path) -> None:
    beside = package_copy / "photometa" / "libphotometa.so.1"
    shutil.copy(built_library, beside)
    res = run_python(WHERE, package_copy)
    assert res.returncode == 0, res.stderr
    assert res.stdout.split() == [photometa.version(), str(beside)]


def test_explicit_load_comes_first(package_copy: Path, built_library: Path, tmp_path: Path) -> None:
    shutil.copy(built_library, package_copy / "photometa" / "libphotometa.so.1")
    chosen = Path(shutil.copy(built_library, tmp_path / "chosen.so"))
    res = run_python(f"import photometa; photometa.load({str(chosen)!r}); {WHERE.split('; ', 1)[1]}", package_copy)
    assert res.returncode == 0, res.stderr
    assert res.stdout.split()[1] == str(chosen)


def test_system_search_is_last(package_copy: Path, built_library: Path, tmp_path: Path) -> None:
    libdir = tmp_path / "lib"
    libdir.mkdir()
    shutil.copy(built_library, libdir / "libphotometa.so.1")
    (libdir / "libphotometa.so").symlink_to("libphotometa.so.1")
    res = run_python(WHERE, package_copy, LD_LIBRARY_PATH=str(libdir))
    assert res.returncode == 0, res.stderr
    assert res.stdout.split() == [photometa.version(), "libphotometa.so.1"]


def test_missing_library_says_what_was_searched(package_copy: Path) -> None:
    import ctypes.util

    if ctypes.util.find_library("photometa"):
        pytest.skip("the system's library search finds a photometa library")
    res = run_python(
        "import photometa\ntry: photometa.version()\nexcept photometa.LibraryNotFoundError as e: print(e)",
        package_copy,
    )
    assert res.returncode == 0, res.stderr
    message = res.stdout
    assert str(package_copy / "photometa" / "libphotometa.so.1") in message
    assert "system's library search" in message and "photometa.load(path)" in message
    bad = package_copy / "bad.so"
    bad.write_text("not a library")
    res = run_python(f"import photometa\ntry: photometa.load({str(bad)!r})\nexcept OSError as e: print(e)", package_copy)
    assert str(bad) in res.stdout
