"""WebP and HEIF through the binding: supported, read and has_gps, strip at
every level by path and as bytes in, bytes out, and the formats named where
the library or the audit refuses. The photos are encoded here by cwebp and
heif-enc, with a GPS position and a camera make written by exiftool; the
audit's findings of each."""

from __future__ import annotations

import json
import os
import subprocess
from pathlib import Path

import pytest

import photometa
import photos

CWEBP = "/usr/bin/cwebp"
HEIF_ENC = "/usr/bin/heif-enc"
FORMATS = {"photo.webp": "WebP", "photo.heic": "HEIF"}
LEVELS = ["all", "gps", "gps-device", "private"]


@pytest.fixture(scope="module")
def made(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Path]:
    photos.require_tools()
    missing = [t for t in (CWEBP, HEIF_ENC) if not os.access(t, os.X_OK)]
    if missing:
        raise RuntimeError(f"missing {', '.join(missing)}: run scripts/bootstrap")
    d = tmp_path_factory.mktemp("formats")
    base = d / "base.png"
    photos.run([photos.CONVERT, "-size", "16x16", "gradient:red-blue", f"PNG24:{base}"]).check_returncode()
    out = {"photo.webp": d / "photo.webp", "photo.heic": d / "photo.heic"}
    photos.run([CWEBP, "-quiet", str(base), "-o", str(out["photo.webp"])]).check_returncode()
    photos.run([HEIF_ENC, "-q", "50", str(base), "-o", str(out["photo.heic"])]).check_returncode()
    photos.run([photos.EXIFTOOL, "-q", "-overwrite_original", "-GPSLatitude=35.5", "-GPSLatitudeRef=N",
                "-GPSLongitude=139.7", "-GPSLongitudeRef=E", "-Make=Canon", *map(str, out.values())]).check_returncode()
    return out


def left_by_exiftool(path: Path) -> dict[str, object]:
    res = subprocess.run([photos.EXIFTOOL, "-j", "-n", "-GPS:all", "-Make", str(path)], capture_output=True, check=True)
    doc: dict[str, object] = json.loads(res.stdout)[0]
    return {k: v for k, v in doc.items() if k != "SourceFile" and k != "GPSVersionID"}


@pytest.mark.parametrize("name", sorted(FORMATS))
def test_supported_read_and_has_gps_by_path_and_by_bytes(made: dict[str, Path], name: str) -> None:
    path = made[name]
    for source in (path, path.read_bytes()):
        assert photometa.supported(source)
        assert photometa.has_gps(source)
        summary = photometa.read(source)
        assert (summary["make"], summary["gps_lat"], summary["gps_lon"]) == ("Canon", 35.5, 139.7)


@pytest.mark.parametrize("level", LEVELS)
@pytest.mark.parametrize("name", sorted(FORMATS))
def test_strip_at_every_level_by_path_and_bytes_alike(made: dict[str, Path], tmp_path: Path, name: str, level: str) -> None:
    dst = tmp_path / name
    photometa.strip(made[name], dst, level)
    assert photometa.strip(made[name].read_bytes(), level=level) == dst.read_bytes()
    assert not photometa.has_gps(dst)
    left = left_by_exiftool(dst)
    assert not any(k.startswith("GPS") for k in left), left
    assert ("Make" in left) == (level == "gps"), left
    if name == "photo.heic":  # changed where it lies
        assert dst.stat().st_size == made[name].stat().st_size


def test_in_place_strips_a_heif(made: dict[str, Path], tmp_path: Path) -> None:
    copy = tmp_path / "copy.heic"
    copy.write_bytes(made["photo.heic"].read_bytes())
    photometa.strip(copy, in_place=True)
    assert not photometa.has_gps(copy)


@pytest.mark.parametrize("name, cut", [("photo.webp", 40), ("photo.heic", 400)])
def test_a_malformed_file_is_named_by_its_format(made: dict[str, Path], tmp_path: Path, name: str, cut: int) -> None:
    broken = made[name].read_bytes()[:cut]
    (tmp_path / name).write_bytes(broken)
    reason = f"malformed {FORMATS[name]} data"
    with pytest.raises(photometa.MalformedDataError, match=reason):
        photometa.strip(tmp_path / name, tmp_path / "out", "gps")
    assert not (tmp_path / "out").exists()
    with pytest.raises(photometa.MalformedDataError, match=reason):
        photometa.strip(broken)


def test_refusals_name_the_formats(tmp_path: Path) -> None:
    tif = tmp_path / "x.tif"
    tif.write_bytes(b"II*\0\x08\0\0\0" + bytes(8))
    assert not photometa.supported(tif)
    for call in (photometa.read, photometa.has_gps, lambda s: photometa.strip(s, tmp_path / "out")):
        with pytest.raises(photometa.UnsupportedFileError, match=photometa.NOT_SUPPORTED):
            call(tif)


def test_a_gif_has_no_exif_and_is_stripped(tmp_path: Path) -> None:
    gif = tmp_path / "x.gif"
    gif.write_bytes(b"GIF89a\x01\0\x01\0\0\0\0!\xfe\x02hi\0;")
    assert photometa.supported(gif)
    assert photometa.read(gif) == {}
    assert not photometa.has_gps(gif)
    photometa.strip(gif, tmp_path / "out.gif")
    assert (tmp_path / "out.gif").read_bytes() == b"GIF89a\x01\0\x01\0\0\0\0;"


@pytest.mark.parametrize("name", sorted(FORMATS))
def test_the_audit_finds_the_position_and_the_make(made: dict[str, Path], name: str) -> None:
    findings = photometa.audit(made[name])
    assert any(f["category"] == "location" and f["name"] == "GPSLatitude" for f in findings)
    sources = {"photo.webp": "WebP EXIF IFD0", "photo.heic": "HEIF Exif IFD0"}
    assert {"category": "device", "source": sources[name], "name": "Make", "value": "Canon"} in findings
    assert photometa.audit(made[name].read_bytes()) == findings
    assert photometa.format_name(made[name]) == FORMATS[name]
    # Stripped at private, nothing is left to tell.
    assert photometa.audit(photometa.strip(made[name].read_bytes())) == []
