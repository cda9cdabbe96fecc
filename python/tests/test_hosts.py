"""The calls on a photo in memory against the same calls on its file, and the
habits every interface shares: levels by name or number, an output replaced
only when asked, in place only when asked, level private by default."""

from __future__ import annotations

import io
import os
import shutil
from pathlib import Path
from typing import Any, Callable

import pytest

import photometa
from photometa import Level


@pytest.fixture(scope="module")
def odd(tmp_path_factory: pytest.TempPathFactory, jpegs: dict[str, Path]) -> dict[str, Path]:
    """Contents the library refuses, or half accepts."""
    d = tmp_path_factory.mktemp("odd")
    full = jpegs["thumbnail_MM"].read_bytes()
    contents = {
        "text": b"not an image",
        "truncated": full[: full.index(b"Exif\0\0") + 40],
        "soi_only": b"\xff\xd8",
        "png_signature": b"\x89PNG\r\n\x1a\n",
    }
    for name, data in contents.items():
        (d / f"{name}.jpg").write_bytes(data)
    return {name: d / f"{name}.jpg" for name in contents}


@pytest.fixture(scope="module")
def every_file(jpegs: dict[str, Path], pngs: dict[str, Path], odd: dict[str, Path]) -> dict[str, Path]:
    return {**jpegs, **pngs, **odd}


def outcome(call: Callable[[], Any]) -> tuple[str, Any]:
    """A call's value, or its error's class and reason."""
    try:
        return "value", call()
    except photometa.PhotometaError as err:
        return type(err).__name__, err.reason


def memory_files() -> list[str]:
    """The memory files this process holds open."""
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}").startswith("/memfd:photometa"):
                found.append(fd)
        except OSError:
            pass
    return found


DATA_FORMS: dict[str, Callable[[bytes], Any]] = {
    "bytes": bytes,
    "bytearray": bytearray,
    "memoryview": lambda b: memoryview(b"xx" + b + b"yy")[2:-2],
    "BytesIO": io.BytesIO,
}
EXIF_LEVELS = [Level.ALL, Level.GPS, Level.GPS_DEVICE]


@pytest.mark.parametrize("form", sorted(DATA_FORMS))
def test_data_answers_as_the_file(form: str, every_file: dict[str, Path], tmp_path: Path) -> None:
    out = tmp_path / "path-copy"
    make = DATA_FORMS[form]
    for name, path in every_file.items():
        data = path.read_bytes()
        assert outcome(lambda: photometa.read(make(data))) == outcome(lambda: photometa.read(path)), name
        assert outcome(lambda: photometa.has_gps(make(data))) == outcome(lambda: photometa.has_gps(path)), name
        assert photometa.supported(make(data)) is photometa.supported(path), name
        for level in EXIF_LEVELS:
            from_data = outcome(lambda: photometa.strip(make(data), level=level))
            from_path = outcome(lambda: photometa.strip(path, out, level, overwrite=True))
            if from_path[0] == "value":
                from_path = ("value", out.read_bytes())
            assert from_data == from_path, (name, level)
    assert memory_files() == []
    assert sorted(os.listdir(tmp_path)) == ["path-copy"]


def test_level_private_on_data_gives_the_copy_it_writes_to_a_file(
    jpegs: dict[str, Path], pngs: dict[str, Path], tmp_path: Path
) -> None:
    out = tmp_path / "copy"
    for name, path in {**jpegs, **pngs}.items():
        photometa.strip(path, out, Level.PRIVATE, overwrite=True)
        assert photometa.strip(path.read_bytes()) == out.read_bytes(), name


def test_data_limits_and_a_data_copy_to_a_path(jpegs: dict[str, Path], tmp_path: Path) -> None:
    big = bytearray(photometa.MAX_FILE_SIZE + 1)
    big[:4] = b"\xff\xd8\xff\xd9"
    calls = [photometa.read, photometa.has_gps, lambda d: photometa.strip(d, level="gps")]
    for call in calls:
        with pytest.raises(photometa.FileTooLargeError, match="larger than 64 MiB"):
            call(big)
        with pytest.raises(photometa.FileTooLargeError):
            call(io.BytesIO(big))  # a stream is read one byte past the limit, no further
        with pytest.raises(photometa.UnsupportedFileError, match="empty file"):
            call(b"")
    assert not photometa.supported(big) and not photometa.supported(b"")
    at_limit = tmp_path / "at-limit.jpg"
    at_limit.write_bytes(big[:-1])
    assert outcome(lambda: photometa.has_gps(memoryview(big)[:-1])) == outcome(lambda: photometa.has_gps(at_limit))
    at_limit.unlink()
    with pytest.raises(TypeError, match="binary mode"):
        photometa.read(io.StringIO("text"))

    data = jpegs["gps_only"].read_bytes()
    out = tmp_path / "from-data.jpg"
    assert photometa.strip(data, out, "gps") is None
    assert out.read_bytes() == photometa.strip(data, level="gps")
    with pytest.raises(FileExistsError):
        photometa.strip(data, out, "all")
    photometa.strip(data, out, "all", overwrite=True)
    assert out.read_bytes() == photometa.strip(data, level="all")
    with open(jpegs["gps_only"], "rb") as f:
        assert photometa.read(f) == photometa.read(jpegs["gps_only"])
    assert memory_files() == []


# Every spelling of a level the hosts and the command take, and what is refused.
LEVEL_SPELLINGS = [
    (Level.ALL, [0, "0", "all", "ALL", "All", " all ", Level.ALL]),
    (Level.GPS, [1, "1", "gps", "GPS", "Gps"]),
    (Level.GPS_DEVICE, [2, "2", "gps-device", "GPS-DEVICE", "gps_device", "Gps-Device"]),
    (Level.PRIVATE, [3, "3", "private", "PRIVATE", "Private"]),
]
LEVEL_REFUSED = [(-1, ValueError), (4, ValueError), ("gsp", ValueError), ("gps device", ValueError), ("", ValueError)]
LEVEL_REFUSED += [("1.0", ValueError), ("٣", ValueError), (1.0, TypeError), (True, TypeError), (None, TypeError)]


def test_levels_by_name_or_number_in_any_case(jpegs: dict[str, Path], tmp_path: Path) -> None:
    data = jpegs["thumbnail_MM"].read_bytes()
    for level, spellings in LEVEL_SPELLINGS:
        want = photometa.strip(data, level=level)
        for spelling in spellings:
            assert photometa.strip(data, level=spelling) == want, spelling
            assert Level(spelling) is level if not isinstance(spelling, Level) else True
    out = tmp_path / "refused.jpg"
    for value, kind in LEVEL_REFUSED:
        with pytest.raises(kind):
            photometa.strip(jpegs["thumbnail_MM"], out, value)  # type: ignore[arg-type]
        with pytest.raises(kind):
            photometa.strip(data, level=value)  # type: ignore[arg-type]
    assert not out.exists()


def test_outputs_replaced_only_when_asked_and_private_by_default(jpegs: dict[str, Path], tmp_path: Path) -> None:
    src = Path(shutil.copy(jpegs["thumbnail_MM"], tmp_path / "photo.jpg"))
    original = src.read_bytes()
    out = tmp_path / "out.jpg"
    out.write_bytes(b"older")
    gps = photometa.strip(original, level="gps")
    holds = {"older": b"older", "original": original, "gps": gps}
    cases: list[tuple[Callable[[], Any], type[BaseException] | None, str, str]] = [
        # (call, error, what out.jpg then holds, what photo.jpg then holds)
        (lambda: photometa.strip(src, out, "gps"), FileExistsError, "older", "original"),
        (lambda: photometa.strip(src, out, "gps", overwrite=False), FileExistsError, "older", "original"),
        (lambda: photometa.strip(src, src, "gps"), FileExistsError, "older", "original"),
        (lambda: photometa.strip(src), TypeError, "older", "original"),
        (lambda: photometa.strip(src, None, "gps"), TypeError, "older", "original"),
        (lambda: photometa.strip(src, out, in_place=True), TypeError, "older", "original"),
        (lambda: photometa.strip(original, in_place=True), TypeError, "older", "original"),
        (lambda: photometa.strip(src, out, "gps", overwrite=True), None, "gps", "original"),
        (lambda: photometa.strip(src, in_place=True, level="gps"), None, "gps", "gps"),
    ]
    for call, error, out_holds, src_holds in cases:
        if error is None:
            call()
        else:
            with pytest.raises(error):
                call()
        assert (out.read_bytes(), src.read_bytes()) == (holds[out_holds], holds[src_holds])
    assert sorted(os.listdir(tmp_path)) == ["out.jpg", "photo.jpg"]

    # The default level is private, for a path and for data.
    fresh = tmp_path / "default.jpg"
    photometa.strip(jpegs["thumbnail_MM"], fresh)
    data = jpegs["thumbnail_MM"].read_bytes()
    assert fresh.read_bytes() == photometa.strip(data, level=Level.PRIVATE) == photometa.strip(data)
