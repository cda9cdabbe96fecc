"""Photos made by real tools, and what the oracle tools say about them.

Images come from Pillow or ImageMagick, their metadata from exiftool; the
oracles are exiftool (tags, PNG chunks) and djpeg (decoded pixels).
"""

from __future__ import annotations

import itertools
import json
import os
import re
import struct
import subprocess
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from PIL import Image, PngImagePlugin

# Full paths: /usr/local/bin may hold stand-ins that only mimic these tools.
EXIFTOOL = "/usr/bin/exiftool"
DJPEG = "/usr/bin/djpeg"
CONVERT = "/usr/bin/convert"


def require_tools() -> None:
    missing = [t for t in (EXIFTOOL, DJPEG, CONVERT) if not os.access(t, os.X_OK)]
    if missing:
        raise RuntimeError(f"missing {', '.join(missing)}: run scripts/bootstrap")


def run(cmd: list[str], **kw: Any) -> subprocess.CompletedProcess[bytes]:
    return subprocess.run(cmd, capture_output=True, check=False, **kw)


# ---------------------------------------------------------------------------
# JPEG cases
# ---------------------------------------------------------------------------


@dataclass(frozen=True)
class JpegCase:
    name: str
    order: str = "II"  # EXIF byte order
    source: str = "pillow"  # pillow | progressive | convert
    tags: tuple[str, ...] = ()  # exiftool assignments; none leaves the JPEG without EXIF
    maker_note: bool = False  # a Canon maker note exiftool decodes only while Make says Canon
    thumbnail: bool = False


def device_tags(i: int, make: str | None = None) -> tuple[str, ...]:
    return (
        f"-Make={make or f'Maker{i}'}",
        f"-Model=Model {i}",
        f"-Software=Software {i}.0",
        f"-ModifyDate=2024:01:01 10:{i:02}:00",
        f"-Orientation#={1 + i % 8}",
        f"-ExifImageWidth={640 + i}",
        f"-ExifImageHeight={480 + i}",
    )


def gps_tags(i: int, lat_ref: str = "N", lon_ref: str = "E", below: bool = False) -> tuple[str, ...]:
    return (
        f"-GPSLatitude#={10 + i * 2.123457:.6f}",
        f"-GPSLatitudeRef={lat_ref}",
        f"-GPSLongitude#={20 + i * 4.987654:.6f}",
        f"-GPSLongitudeRef={lon_ref}",
        f"-GPSAltitude#={5 + i * 11.25}",
        f"-GPSAltitudeRef#={int(below)}",
    )


def _jpeg_cases() -> list[JpegCase]:
    cases = []
    refs = itertools.product(("II", "MM"), "NS", "EW", (False, True))
    for i, (order, lat, lon, below) in enumerate(refs):
        name = f"gps_{order}_{lat}{lon}_{'below' if below else 'above'}"
        cases.append(JpegCase(name, order, tags=device_tags(i) + gps_tags(i, lat, lon, below)))
    n = len(cases)
    cases += [
        JpegCase("no_exif"),
        JpegCase("no_gps_II", "II", tags=device_tags(n)),
        JpegCase("no_gps_MM", "MM", tags=device_tags(n + 1)),
        JpegCase("gps_version_only", "MM", tags=device_tags(n + 2) + ("-GPSVersionID=2.3.0.0",)),
        JpegCase("altitude_only", "II", tags=device_tags(n + 3) + ("-GPSAltitude#=812.5", "-GPSAltitudeRef#=1")),
        JpegCase("gps_only", "MM", tags=gps_tags(n + 4, "S", "E")),
        JpegCase(
            "texts",
            "II",
            tags=(
                "-Make=Canon   ",  # trailing spaces trimmed
                "-Model=Ünïcode Ω 写真",  # UTF-8 passed through
                "-Software=" + "long software name " * 10,  # cut to the field's 127 bytes
                "-ModifyDate=2023:12:31 23:59:59",
            )
            + gps_tags(n + 5, "N", "W"),
        ),
        # XP tags sort after the GPS pointer in IFD0: entries behind it move up.
        JpegCase(
            "thumbnail_II",
            "II",
            tags=device_tags(n + 6) + gps_tags(n + 6, "S", "W") + ("-XPTitle=Hafen ö", "-XPKeywords=sea;dawn"),
            thumbnail=True,
        ),
        JpegCase("thumbnail_MM", "MM", tags=device_tags(n + 7) + gps_tags(n + 7), thumbnail=True),
        JpegCase(
            "xmp_comment",
            "MM",
            tags=device_tags(n + 8)
            + gps_tags(n + 8)
            + ("-XMP-dc:Title=Harbour", "-Comment=taken at dawn")
            + ("-ImageDescription=Harbour at dawn", "-Artist=A. Person", "-Copyright=(c) 2024 A. Person"),
        ),
        # Out-of-line GPS values of several types besides the coordinates.
        JpegCase(
            "gps_many_tags",
            "MM",
            tags=device_tags(n + 13)
            + gps_tags(n + 13, "S", "W", True)
            + (
                "-GPSTimeStamp=10:20:30.5",
                "-GPSDateStamp=2024:01:02",
                "-GPSMapDatum=WGS-84",
                "-GPSProcessingMethod=GPS fix",
                "-GPSImgDirection=123.25",
                "-GPSImgDirectionRef=T",
            ),
        ),
        JpegCase("maker_note_II", "II", tags=device_tags(n + 9, "Canon") + gps_tags(n + 9), maker_note=True),
        JpegCase("maker_note_MM", "MM", tags=device_tags(n + 10, "Canon") + gps_tags(n + 10, "S"), maker_note=True),
        # The summary's date is IFD0's DateTime only.
        JpegCase("original_date_only", "II", tags=("-Make=Nikon", "-DateTimeOriginal=2020:02:02 02:02:02")),
        JpegCase("convert_made", "MM", "convert", device_tags(n + 11) + gps_tags(n + 11, "N", "W", True)),
        # A Make of three bytes lies inside its entry.
        JpegCase("progressive", "II", "progressive", device_tags(n + 12, "LG") + gps_tags(n + 12, "S", "E", True)),
    ]
    return cases


JPEG_CASES = _jpeg_cases()


def _pattern(width: int, height: int, seed: int) -> Image.Image:
    pixels = bytes(
        v
        for y in range(height)
        for x in range(width)
        for v in ((x * 5 + seed * 17) % 256, (y * 7 + seed) % 256, (x * y + seed * 3) % 256)
    )
    return Image.frombytes("RGB", (width, height), pixels)


def _canon_maker_note(order: str) -> bytes:
    # One inline CanonModelID entry: nothing in it points elsewhere, so exiftool
    # can move it into the file unchanged.
    e = "<" if order == "II" else ">"
    return struct.pack(e + "HHHII", 1, 0x0010, 4, 1, 0x80000349) + b"\0\0\0\0"


def make_jpegs(directory: Path) -> dict[str, Path]:
    """Write every JPEG case into ``directory``; exiftool tags them all in one run."""
    paths: dict[str, Path] = {}
    args: list[str] = []
    thumb = directory / "thumb.jpg"
    _pattern(16, 12, 99).save(thumb, quality=70)
    for seed, case in enumerate(JPEG_CASES):
        path = directory / f"{case.name}.jpg"
        if case.source == "convert":
            res = run([CONVERT, "-size", "64x48", "gradient:navy-orange", "-quality", "85", str(path)])
            if res.returncode != 0:
                raise RuntimeError(f"convert failed: {res.stderr.decode()}")
        else:
            _pattern(64, 48, seed).save(path, quality=85, progressive=case.source == "progressive")
        paths[case.name] = path
        if not case.tags:
            continue
        args += ["-q", "-q", "-overwrite_original", f"-ExifByteOrder={case.order}", *case.tags]
        if case.maker_note:
            note = directory / f"makernote_{case.order}.bin"
            note.write_bytes(_canon_maker_note(case.order))
            args.append(f"-MakerNotes<={note}")
        if case.thumbnail:
            args.append(f"-ThumbnailImage<={thumb}")
        args += [str(path), "-execute"]
    exiftool_batch(directory, args)
    return paths


def exiftool_batch(directory: Path, args: list[str | bytes]) -> None:
    argfile = directory / "exiftool.args"
    argfile.write_bytes(b"".join((a if isinstance(a, bytes) else a.encode()) + b"\n" for a in args))
    res = run([EXIFTOOL, "-@", str(argfile)])
    if res.returncode != 0 or res.stderr:
        raise RuntimeError(f"exiftool could not write the fixtures: {res.stderr.decode()}")


# ---------------------------------------------------------------------------
# PNG cases
# ---------------------------------------------------------------------------


@dataclass(frozen=True)
class PngCase:
    name: str
    mode: str = "RGB"
    pillow_text: bool = False  # tEXt, zTXt and iTXt chunks and an eXIf chunk written by Pillow
    exiftool_tags: tuple[str, ...] = field(default=())


PNG_CASES = [
    PngCase("pillow_chunks", "RGB", pillow_text=True),
    PngCase(
        "exiftool_chunks",
        "P",
        exiftool_tags=("-Comment=hello", "-XMP-dc:Title=Harbour", "-Make=PngCam", *gps_tags(3, "S", "W")),
    ),
    PngCase("rgba_with_both", "RGBA", pillow_text=True, exiftool_tags=("-Title=Again", "-Software=sw")),
    PngCase("plain", "L"),
]


def make_pngs(directory: Path) -> dict[str, Path]:
    paths: dict[str, Path] = {}
    args: list[str] = []
    for seed, case in enumerate(PNG_CASES):
        path = directory / f"{case.name}.png"
        im = _pattern(24, 16, seed).convert(case.mode)
        kw: dict[str, Any] = {"dpi": (300, 300)}
        if case.pillow_text:
            info = PngImagePlugin.PngInfo()
            info.add_text("Title", "A harbour at dawn")
            info.add_text("Description", "long text " * 30, zip=True)
            info.add_itxt("Author", "Jürgen 写真", lang="de", tkey="Autor")
            exif = Image.Exif()
            exif[0x010F] = "PngCam"
            exif[0x0110] = "PNG model"
            kw.update(pnginfo=info, exif=exif.tobytes())
        im.save(path, **kw)
        paths[case.name] = path
        if case.exiftool_tags:
            args += ["-q", "-q", "-overwrite_original", *case.exiftool_tags, str(path), "-execute"]
    if args:
        exiftool_batch(directory, args)
    return paths


# ---------------------------------------------------------------------------
# Oracles
# ---------------------------------------------------------------------------

Tags = dict[str, list[Any]]

# What only describes the file on disk or the tool itself.
_NOT_METADATA = re.compile(r"^(SourceFile|(File:)?System:.*|ExifTool:ExifToolVersion)$")


def exiftool_tags(paths: list[Path]) -> dict[Path, Tags]:
    """exiftool's numeric view of each file, keyed "Family0:Family1:Tag"; every
    occurrence kept (-a), binary values included as base64 (-b)."""
    res = run([EXIFTOOL, "-j", "-n", "-a", "-b", "-G0:1", *map(str, paths)])
    if res.returncode != 0:
        raise RuntimeError(f"exiftool could not read {paths}: {res.stderr.decode()}")

    def keep_all(pairs: list[tuple[str, Any]]) -> Tags:
        out: Tags = {}
        for k, v in pairs:
            out.setdefault(k, []).append(v)
        return out

    docs = json.loads(res.stdout, object_pairs_hook=keep_all)
    by_file = {Path(d["SourceFile"][0]): d for d in docs}
    return {p: {k: v for k, v in by_file[p].items() if not _NOT_METADATA.match(k)} for p in paths}


def png_chunks(paths: list[Path]) -> dict[Path, list[str]]:
    """The chunk types exiftool walks in each PNG, in file order."""
    res = run([EXIFTOOL, "-v1", *map(str, paths)])
    if res.returncode != 0:
        raise RuntimeError(res.stderr.decode())
    chunks: dict[Path, list[str]] = {}
    current: list[str] = []
    for line in res.stdout.decode("utf-8", "replace").splitlines():
        if line.startswith("======== "):
            current = chunks.setdefault(Path(line[9:]), [])
        elif m := re.match(r"PNG (\w{4}) ", line):
            current.append(m.group(1))
    if len(paths) == 1:  # exiftool prints no file header for a single file
        chunks = {paths[0]: current}
    return chunks


def gps_coordinate_bytes(path: Path) -> list[bytes]:
    """GPSLatitude and GPSLongitude as stored (three rationals each), found by Pillow."""
    with Image.open(path) as im:
        exif = im.getexif()
        gps = exif.get_ifd(0x8825)
    return [
        b"".join(struct.pack(exif.endian + "II", r.numerator, r.denominator) for r in gps[tag])
        for tag in (2, 4)
        if tag in gps
    ]


def djpeg(path: Path) -> tuple[bytes, str]:
    """Decoded pixels (PNM) and whatever djpeg warned about."""
    res = run([DJPEG, "-pnm", str(path)])
    return res.stdout, res.stderr.decode() + ("" if res.returncode == 0 else f" (exit {res.returncode})")
