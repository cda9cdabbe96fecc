"""JPEG reading and stripping checked against exiftool and djpeg."""

from __future__ import annotations

import base64
import functools
import shutil
from pathlib import Path
from typing import Any

import pytest

import photometa
import photos
from photos import JPEG_CASES, Tags

CASE_NAMES = [c.name for c in JPEG_CASES]
# The levels that remove listed EXIF data; level private has its own checks.
LEVELS = [level for level in photometa.Level if level != photometa.Level.PRIVATE]

TEXT_FIELDS = {
    "make": "EXIF:IFD0:Make",
    "model": "EXIF:IFD0:Model",
    "datetime": "EXIF:IFD0:ModifyDate",
    "software": "EXIF:IFD0:Software",
}
NUMBER_FIELDS = {
    "orientation": "EXIF:IFD0:Orientation",
    "width": "EXIF:ExifIFD:ExifImageWidth",
    "height": "EXIF:ExifIFD:ExifImageHeight",
}
# exiftool's signed values, with the precision the library prints them in.
GPS_FIELDS = {
    "gps_lat": ("Composite:GPSLatitude", 0.5e-6),
    "gps_lon": ("Composite:GPSLongitude", 0.5e-6),
    "gps_alt": ("Composite:GPSAltitude", 0.05),
}
GPS_TEXTS = ("EXIF:GPS:GPSMapDatum", "EXIF:GPS:GPSDateStamp")
DEVICE_TAGS = {"EXIF:IFD0:Make", "EXIF:IFD0:Model", "EXIF:IFD0:Software"}


def one(tags: Tags, key: str) -> Any:
    (value,) = tags[key]
    return value


def library_text(value: Any) -> str:
    """A text as the library's 128-byte field keeps it: 127 bytes at most,
    trailing spaces and NULs trimmed, a cut sequence replaced."""
    raw = str(value).encode("utf-8")[:127].rstrip(b" \0")
    return raw.decode("utf-8", "replace")


def expected_read(tags: Tags) -> dict[str, Any]:
    doc: dict[str, Any] = {}
    for field, key in TEXT_FIELDS.items():
        if key in tags and (text := library_text(one(tags, key))):
            doc[field] = text
    for field, key in NUMBER_FIELDS.items():
        if key in tags:
            doc[field] = one(tags, key)
    has_position = "EXIF:GPS:GPSLatitude" in tags and "EXIF:GPS:GPSLongitude" in tags
    for field, (key, _) in GPS_FIELDS.items():
        if key in tags and (has_position or field == "gps_alt"):
            doc[field] = one(tags, key)
    return doc


def assert_same_summary(got: dict[str, Any], want: dict[str, Any]) -> None:
    assert sorted(got) == sorted(want)
    for field, value in want.items():
        if field in GPS_FIELDS:
            assert abs(got[field] - value) <= GPS_FIELDS[field][1] + 1e-9, field
        else:
            assert got[field] == value, field


@pytest.mark.parametrize("name", CASE_NAMES)
def test_read_agrees_with_exiftool(name: str, jpegs: dict[str, Path], jpeg_tags: dict[Path, Tags]) -> None:
    path = jpegs[name]
    tags = jpeg_tags[path]
    assert_same_summary(photometa.read(path), expected_read(tags))
    assert photometa.has_gps(path) == any(k.startswith("EXIF:GPS:") for k in tags)


def test_text_that_is_not_utf8(jpegs: dict[str, Path], tmp_path: Path) -> None:
    # Latin-1 and a stray 0xFF: exiftool hands the raw bytes back (base64 in its
    # JSON), the library a replacement character for each, so that its JSON
    # stays valid UTF-8.
    path = Path(shutil.copy(jpegs["no_exif"], tmp_path / "latin1.jpg"))
    raw = b"Caf\xe9 \xff cam"
    photos.exiftool_batch(tmp_path, ["-q", "-q", "-overwrite_original", b"-Make=" + raw, str(path)])
    assert one(photos.exiftool_tags([path])[path], "EXIF:IFD0:Make") == "base64:" + base64.b64encode(raw).decode()
    assert photometa.read(path) == {"make": raw.decode("utf-8", "replace")} == {"make": "Caf\ufffd \ufffd cam"}


def test_fixtures_cover_what_they_claim(jpegs: dict[str, Path], jpeg_tags: dict[Path, Tags]) -> None:
    orders = {one(jpeg_tags[jpegs[c.name]], "File:ExifByteOrder") for c in JPEG_CASES if c.tags}
    assert orders == {"II", "MM"}
    refs = {
        (one(t, "EXIF:GPS:GPSLatitudeRef"), one(t, "EXIF:GPS:GPSLongitudeRef"), one(t, "EXIF:GPS:GPSAltitudeRef"))
        for t in jpeg_tags.values()
        if "EXIF:GPS:GPSLatitude" in t and "EXIF:GPS:GPSAltitude" in t
    }
    assert {r[0] for r in refs} == {"N", "S"} and {r[1] for r in refs} == {"E", "W"} and {r[2] for r in refs} == {0, 1}
    notes = [t for t in jpeg_tags.values() if any(k.startswith("MakerNotes:") for k in t)]
    thumbs = [t for t in jpeg_tags.values() if "EXIF:IFD1:ThumbnailImage" in t]
    assert len(notes) == 2 and len(thumbs) == 2
    # so that any warning about a stripped copy is a new one
    assert not [t["ExifTool:Warning"] for t in jpeg_tags.values() if "ExifTool:Warning" in t]


@pytest.fixture(scope="session")
def stripped(jpegs: dict[str, Path], tmp_path_factory: pytest.TempPathFactory) -> dict[tuple[str, int], Any]:
    """Every case stripped at every level: the output path, or the error."""
    out_dir = tmp_path_factory.mktemp("stripped")
    results: dict[tuple[str, int], Any] = {}
    for name, src in jpegs.items():
        for level in LEVELS:
            dst = out_dir / f"{name}.{level.name}.jpg"
            try:
                photometa.strip(src, dst, level)
                results[name, level] = dst
            except photometa.PhotometaError as err:
                results[name, level] = err
    return results


@pytest.fixture(scope="session")
def stripped_tags(stripped: dict[tuple[str, int], Any]) -> dict[Path, Tags]:
    return photos.exiftool_tags([p for p in stripped.values() if isinstance(p, Path)])


@functools.lru_cache(maxsize=None)
def decoded(path: Path) -> tuple[bytes, str]:
    return photos.djpeg(path)


def removed_by(level: photometa.Level, key: str) -> bool:
    family0 = key.split(":", 1)[0]
    if level == photometa.Level.ALL:
        return family0 in ("EXIF", "MakerNotes") or key == "File:ExifByteOrder"
    if key.rsplit(":", 1)[-1].startswith("GPS"):
        return True
    # Without Make, exiftool no longer knows how to decode the maker notes.
    return level == photometa.Level.GPS_DEVICE and (key in DEVICE_TAGS or family0 == "MakerNotes")


@pytest.mark.parametrize("level", LEVELS, ids=lambda v: v.name)
@pytest.mark.parametrize("name", CASE_NAMES)
def test_strip_agrees_with_exiftool_and_djpeg(
    name: str,
    level: photometa.Level,
    jpegs: dict[str, Path],
    jpeg_tags: dict[Path, Tags],
    stripped: dict[tuple[str, int], Any],
    stripped_tags: dict[Path, Tags],
) -> None:
    src, out = jpegs[name], stripped[name, level]
    assert isinstance(out, Path), out
    before, after = jpeg_tags[src], stripped_tags[out]

    keys = set(after)
    if level == photometa.Level.ALL:
        assert not {k for k in keys if k.startswith(("EXIF:", "MakerNotes:"))}
    else:
        assert not {k for k in keys if k.rsplit(":", 1)[-1].startswith("GPS")}
    if level == photometa.Level.GPS_DEVICE:
        assert not keys & DEVICE_TAGS
        if "EXIF:IFD0:ModifyDate" in before:
            assert after["EXIF:IFD0:ModifyDate"] == before["EXIF:IFD0:ModifyDate"]

    # Every other tag is untouched, and no warning appears or goes.
    # Composite tags are exiftool's own derivations of the tags compared here.
    kept = {k: v for k, v in before.items() if not k.startswith("Composite:") and not removed_by(level, k)}
    assert {k: v for k, v in after.items() if not k.startswith("Composite:")} == kept

    # Not only unreachable: the coordinates and device names are gone from the bytes.
    if level != photometa.Level.ALL:
        data_in, data_out = src.read_bytes(), out.read_bytes()
        texts = [str(one(before, k)).encode() + b"\0" for k in GPS_TEXTS if k in before]
        for stored in photos.gps_coordinate_bytes(src) + texts:
            assert stored in data_in and stored not in data_out
        if level == photometa.Level.GPS_DEVICE:
            for key in DEVICE_TAGS & set(before):
                text = str(one(before, key)).encode() + b"\0"
                assert len(text) <= 4 or text not in data_out, key

    pixels, warnings = decoded(out)
    assert warnings == ""
    assert pixels and pixels == decoded(src)[0]

    # The library's own view of the copy.
    summary = photometa.read(out)
    assert not photometa.has_gps(out)
    assert not {"gps_lat", "gps_lon", "gps_alt"} & set(summary)
    if level == photometa.Level.ALL:
        assert summary == {}
    elif level == photometa.Level.GPS_DEVICE:
        assert not {"make", "model", "software"} & set(summary)
        original = photometa.read(src)
        for field in ("datetime", "width", "height", "orientation"):
            assert summary.get(field) == original.get(field), field
