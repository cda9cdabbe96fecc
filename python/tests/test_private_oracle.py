"""Level private checked against exiftool (no tag outside what shows the image),
djpeg and Pillow (the same pixels)."""

from __future__ import annotations

import io
import shutil
from pathlib import Path

import pytest
from PIL import Image, ImageCms

import photometa
import photos

PRIVATE = 3  # EXIF_STRIP_PRIVATE

# What exiftool may still find in a level-private copy: the file's structure,
# the decoding and colour segments, and the EXIF tags that change how it shows.
KEPT_GROUPS = ("File:", "JFIF:", "ICC_Profile:", "APP14:", "PNG:")
# exiftool puts a JPEG comment among the file's own tags.
NOT_KEPT = {"File:Comment"}
KEPT_TAGS = {
    "EXIF:IFD0:Orientation",
    "EXIF:ExifIFD:ColorSpace",
    "EXIF:InteropIFD:InteropIndex",
    "Composite:ImageSize",
    "Composite:Megapixels",
}


def strip_private(src: Path, dst: Path) -> int:
    return photometa._library().exif_strip(bytes(src), bytes(dst), PRIVATE)


def outside_kept(tags: photos.Tags) -> set[str]:
    return {k for k in tags if k in NOT_KEPT or (not k.startswith(KEPT_GROUPS) and k not in KEPT_TAGS)}


def orientation(tags: photos.Tags) -> int | None:
    values = tags.get("EXIF:IFD0:Orientation")
    return values[0] if values else None


def png_pixels(path: Path) -> tuple[str, tuple[int, int], bytes]:
    with Image.open(path) as im:
        return im.mode, im.size, im.tobytes()


@pytest.fixture(scope="module")
def extra_jpegs(tmp_path_factory: pytest.TempPathFactory, jpegs: dict[str, Path]) -> dict[str, Path]:
    """Photos with what the other levels leave: XMP and IPTC location, a comment,
    an ICC profile, Adobe RGB, an MPF-like second image after the end."""
    d = tmp_path_factory.mktemp("private")
    base = next(p for n, p in jpegs.items() if "gps" in n)
    out: dict[str, Path] = {}
    located = d / "xmp-iptc-comment.jpg"
    photos.run([photos.EXIFTOOL, "-o", str(located), "-XMP:GPSLatitude=48.8584", "-XMP:GPSLongitude=2.2945",
                "-IPTC:City=Paris", "-Comment=at home", "-Orientation#=6", str(base)])
    out["xmp-iptc-comment"] = located
    adobe = d / "adobe-rgb.jpg"
    photos.run([photos.EXIFTOOL, "-o", str(adobe), "-Orientation#=3", "-ColorSpace#=65535",
                "-InteropIndex=R03", str(base)])
    out["adobe-rgb"] = adobe
    icc = d / "icc.jpg"
    profile = ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()
    with Image.open(base) as im:
        im.save(icc, "JPEG", icc_profile=profile, exif=im.info.get("exif", b""), progressive=True)
    icc_adobe = d / "icc-adobe.jpg"
    photos.run([photos.EXIFTOOL, "-o", str(icc_adobe), "-Orientation#=8", "-ColorSpace#=65535",
                "-InteropIndex=R03", str(icc)])
    out["icc-adobe"] = icc_adobe
    trailer = d / "second-image-after-end.jpg"
    trailer.write_bytes(located.read_bytes() + base.read_bytes() + b"trailing text")
    out["second-image-after-end"] = trailer
    for p in out.values():
        assert p.exists(), p
    return out


def test_every_jpeg_copy_holds_only_what_shows_it(
    jpegs: dict[str, Path], extra_jpegs: dict[str, Path], tmp_path: Path
) -> None:
    sources = {**jpegs, **extra_jpegs}
    copies = {name: tmp_path / f"{name}.jpg" for name in sources}
    for name, src in sources.items():
        assert strip_private(src, copies[name]) == 0, name
    tags = photos.exiftool_tags([*sources.values(), *copies.values()])
    for name, src in sources.items():
        before, after = tags[src], tags[copies[name]]
        assert outside_kept(after) == set(), name
        want = orientation(before)
        assert orientation(after) == (want if want in range(2, 9) else None), name
        has_icc = any(k.startswith("ICC_Profile:") for k in before)
        assert any(k.startswith("ICC_Profile:") for k in after) == has_icc, name
        adobe = before.get("EXIF:ExifIFD:ColorSpace") == [65535] and before.get(
            "EXIF:InteropIFD:InteropIndex"
        ) == ["R03"]
        assert (after.get("EXIF:ExifIFD:ColorSpace") == [65535]) == (adobe and not has_icc), name
        pixels, warnings = photos.djpeg(copies[name])
        assert warnings == "", name
        assert pixels and pixels == photos.djpeg(src)[0], name
    # The copy ends with the main image: the second image and the text are gone.
    copy = copies["second-image-after-end"].read_bytes()
    assert copy.endswith(b"\xff\xd9") and copy.count(b"\xff\xd8") == 1 and b"trailing" not in copy
    assert b"Paris" not in copies["xmp-iptc-comment"].read_bytes()


def test_every_png_copy_holds_only_what_shows_it(pngs: dict[str, Path], tmp_path: Path) -> None:
    copies = {name: tmp_path / f"{name}.png" for name in pngs}
    for name, src in pngs.items():
        assert strip_private(src, copies[name]) == 0, name
    tags = photos.exiftool_tags([*pngs.values(), *copies.values()])
    chunks = photos.png_chunks(list(copies.values()))
    for name, src in pngs.items():
        before, after = tags[src], tags[copies[name]]
        assert {k for k in outside_kept(after) if not k.startswith("PNG:")} == set(), name
        assert {k for k in after if k.startswith("PNG:")} <= {k for k in before if k.startswith("PNG:")}
        assert not {"tEXt", "iTXt", "zTXt", "tIME"} & set(chunks[copies[name]]), name
        want = orientation(before)
        assert orientation(after) == (want if want in range(2, 9) else None), name
        with Image.open(copies[name]) as im:
            im.load()  # checks the CRCs, the new eXIf's too
            assert not im.text
        assert png_pixels(copies[name]) == png_pixels(src), name


def test_a_png_orientation_comes_back_alone(tmp_path: Path) -> None:
    src, out = tmp_path / "turned.png", tmp_path / "copy.png"
    Image.new("RGB", (5, 3), (10, 20, 30)).save(src)
    photos.run([photos.EXIFTOOL, "-overwrite_original", "-Orientation#=6", "-Make=Cam",
                "-GPSLatitude=1", "-GPSLatitudeRef=N", "-DateTimeOriginal=2024:01:01 00:00:00", str(src)])
    assert strip_private(src, out) == 0
    after = photos.exiftool_tags([out])[out]
    assert orientation(after) == 6
    assert not {k for k in after if k.startswith("EXIF:") and k != "EXIF:IFD0:Orientation"}
    assert photos.png_chunks([out])[out].index("eXIf") < photos.png_chunks([out])[out].index("IDAT")
