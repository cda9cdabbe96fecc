"""Damaged marker streams and EXIF identifiers that readers still take: what
exiftool reads as location data, the library finds, and every strip level
removes, leaving everything else as it was.

Each case is a real photo (Pillow, then exiftool for EXIF with GPS) whose
bytes are then bent the way an unlucky or hostile file is: fill bytes before
a marker, stray bytes between segments, an identifier in another letter
case, with another second byte or behind a few lead bytes.
"""

from __future__ import annotations

import struct
from pathlib import Path
from typing import Callable

import pytest

import photometa
import photos

# The levels that remove listed EXIF data; level private has its own checks.
EXIF_LEVELS = [level for level in photometa.Level if level != photometa.Level.PRIVATE]

GPS_GROUP = "EXIF:GPS"
DEVICE_TAGS = ("EXIF:IFD0:Make", "EXIF:IFD0:Model", "EXIF:IFD0:Software")


def _segments(data: bytes) -> list[tuple[int, int, int]]:
    """(offset, marker, end) of the clean segments before the first scan."""
    out, pos = [], 2
    while pos + 4 <= len(data) and data[pos] == 0xFF and data[pos + 1] != 0xDA:
        length = struct.unpack(">H", data[pos + 2 : pos + 4])[0]
        out.append((pos, data[pos + 1], pos + 2 + length))
        pos += 2 + length
    return out


def _exif(data: bytes) -> tuple[int, int]:
    for start, marker, end in _segments(data):
        if marker == 0xE1 and data[start + 4 : start + 10] == b"Exif\0\0":
            return start, end
    raise AssertionError("the fixture has no EXIF segment")


def _insert_before_exif(extra: bytes) -> Callable[[bytes], bytes]:
    def bend(data: bytes) -> bytes:
        start, _ = _exif(data)
        return data[:start] + extra + data[start:]

    return bend


def _identifier(identifier: bytes) -> Callable[[bytes], bytes]:
    """The EXIF segment with its 6-byte identifier replaced."""

    def bend(data: bytes) -> bytes:
        start, end = _exif(data)
        body = identifier + data[start + 10 : end]
        return data[:start] + b"\xff\xe1" + struct.pack(">H", len(body) + 2) + body + data[end:]

    return bend


CASES: dict[str, Callable[[bytes], bytes]] = {
    "fill_byte": _insert_before_exif(b"\xff"),
    "fill_run": _insert_before_exif(b"\xff\xff\xff\xff"),
    "stray_nul": _insert_before_exif(b"\x00"),
    "junk_bytes": _insert_before_exif(b"\x12\x34\x56"),
    "junk_then_fill": _insert_before_exif(b"\x00\x00\xff\xff"),
    "parameterless_markers": _insert_before_exif(b"\xff\x30\xff\x4f\xff\x92"),
    "id_second_byte_ff": _identifier(b"Exif\0\xff"),
    "id_lower_case": _identifier(b"exif\0\0"),
    "id_upper_case": _identifier(b"EXIF\0\0"),
    "id_after_two_bytes": _identifier(b"\0\0Exif\0\0"),
    "id_after_four_bytes": _identifier(b"\0\0\0\0Exif\0\0"),
}


@pytest.fixture(scope="module")
def base(tmp_path_factory: pytest.TempPathFactory) -> bytes:
    photos.require_tools()
    directory = tmp_path_factory.mktemp("base")
    path = directory / "base.jpg"
    photos.Image.new("RGB", (64, 48), (90, 140, 200)).save(path, quality=90)
    res = photos.run(
        [
            photos.EXIFTOOL,
            "-q",
            "-overwrite_original",
            "-Make=Canon",
            "-Model=Canon EOS R5",
            "-Software=Firmware 1.0",
            "-DateTimeOriginal=2026:06:21 10:30:00",
            "-GPSLatitude=48.8584",
            "-GPSLatitudeRef=N",
            "-GPSLongitude=2.2945",
            "-GPSLongitudeRef=E",
            "-GPSAltitude=35",
            str(path),
        ]
    )
    assert res.returncode == 0, res.stderr
    return path.read_bytes()


def _without(tags: photos.Tags, drop: Callable[[str], bool]) -> photos.Tags:
    return {k: v for k, v in tags.items() if not drop(k)}


@pytest.mark.parametrize("case", sorted(CASES))
def test_what_readers_find_every_level_removes(case: str, base: bytes, tmp_path: Path) -> None:
    source = tmp_path / f"{case}.jpg"
    source.write_bytes(CASES[case](base))
    outputs = {level: tmp_path / f"{case}-{level.name.lower()}.jpg" for level in EXIF_LEVELS}
    for level, out in outputs.items():
        photometa.strip(source, out, level)
    tags = photos.exiftool_tags([source, *outputs.values()])

    # exiftool takes the bent file's location, and so does the library.
    assert any(k.startswith(GPS_GROUP) for k in tags[source]), case
    assert photometa.has_gps(source)
    summary = photometa.read(source)
    assert summary["gps_lat"] == pytest.approx(48.8584, abs=1e-6)
    assert summary["make"] == "Canon"

    for level, out in outputs.items():
        after = tags[out]
        assert not any(k.startswith(GPS_GROUP) for k in after), (case, level, after)
        assert not photometa.has_gps(out)
        assert "gps_lat" not in photometa.read(out)
        if level == photometa.Level.ALL:
            # Nothing of the EXIF data is left; everything else is as it was.
            assert not any(k.startswith("EXIF:") for k in after), (case, after)
            expected = _without(
                tags[source], lambda k: k.startswith("EXIF:") or k == "File:ExifByteOrder"
            )
            # exiftool's complaints about the segment and its fill bytes left
            # with them; the rest is compared without warnings.
            expected.pop("ExifTool:Warning", None)
            after = _without(after, lambda k: k == "ExifTool:Warning")
        else:
            gone = (lambda k: k.startswith(GPS_GROUP)) if level == photometa.Level.GPS else (
                lambda k: k.startswith(GPS_GROUP) or k in DEVICE_TAGS
            )
            expected = _without(tags[source], gone)
            assert len(out.read_bytes()) == len(source.read_bytes())
        assert _without(after, lambda k: k.startswith("Composite:")) == _without(
            expected, lambda k: k.startswith("Composite:")
        ), (case, level)


def _tiff(gps_in: str, magic: int = 42) -> bytes:
    """ "II" TIFF data whose GPS pointer sits in IFD0, IFD1 or the Exif IFD."""
    gps_at = 200
    rationals_at = gps_at + 2 + 2 * 12 + 4
    rationals = struct.pack("<6I", 48, 1, 51, 1, 3024, 100)
    def ifd(entries: list[tuple[int, int, int, int]], link: int = 0) -> bytes:
        out = struct.pack("<H", len(entries))
        for tag, kind, count, value in entries:
            out += struct.pack("<HHII", tag, kind, count, value)
        return out + struct.pack("<I", link)

    pointer = (0x8825, 4, 1, gps_at)
    exif_at, ifd1_at = 100, 150
    gps = ifd([(1, 2, 2, ord("N")), (2, 5, 3, rationals_at)])  # GPSLatitudeRef, GPSLatitude
    ifd0 = ifd([(0x010F, 2, 4, int.from_bytes(b"Can\0", "little")), (0x8769, 4, 1, exif_at)]
               + ([pointer] if gps_in == "ifd0" else []), ifd1_at)
    exif = ifd([(0xA002, 4, 1, 64)] + ([pointer] if gps_in == "exif" else []))
    ifd1 = ifd([(0x0103, 3, 1, 6)] + ([pointer] if gps_in == "ifd1" else []))
    data = bytearray(rationals_at + len(rationals))
    data[0:8] = b"II" + struct.pack("<HI", magic, 8)
    for at, part in ((8, ifd0), (exif_at, exif), (ifd1_at, ifd1), (gps_at, gps),
                     (rationals_at, rationals)):
        data[at : at + len(part)] = part
    return bytes(data)


@pytest.mark.parametrize("gps_in,magic", [("ifd1", 42), ("exif", 42), ("ifd0", 43), ("ifd0", 0)])
def test_gps_where_readers_find_it_leaves_with_the_gps_levels(
    gps_in: str, magic: int, base: bytes, tmp_path: Path
) -> None:
    tiff = _tiff(gps_in, magic)
    segment = b"\xff\xe1" + struct.pack(">H", len(tiff) + 8) + b"Exif\0\0" + tiff
    start, end = _exif(base)
    source = tmp_path / "in.jpg"
    source.write_bytes(base[:start] + segment + base[end:])
    outputs = [tmp_path / f"out{level.value}.jpg" for level in EXIF_LEVELS]
    for level, out in zip(EXIF_LEVELS, outputs):
        photometa.strip(source, out, level)
    tags = photos.exiftool_tags([source, *outputs])
    assert any(k.startswith(GPS_GROUP + ":GPSLatitude") for k in tags[source]), tags[source]
    for out in outputs:
        assert not any(k.startswith(GPS_GROUP) for k in tags[out]), (out.name, tags[out])
