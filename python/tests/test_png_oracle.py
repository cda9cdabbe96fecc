"""PNG stripping checked against exiftool's chunk walk and Pillow's pixels."""

from __future__ import annotations

from pathlib import Path

import pytest
from PIL import Image

import photometa
import photos
from photos import PNG_CASES

METADATA_CHUNKS = {"tEXt", "iTXt", "zTXt", "eXIf"}
# Tags exiftool takes from the image header, palette and pixel size chunks.
STRUCTURE = ("PNG:ImageWidth", "PNG:ImageHeight", "PNG:BitDepth", "PNG:ColorType", "PNG:Interlace")


def pixels(path: Path) -> tuple[str, tuple[int, int], bytes]:
    with Image.open(path) as im:
        return im.mode, im.size, im.tobytes()


@pytest.mark.parametrize("name", [c.name for c in PNG_CASES])
def test_png_strip(name: str, pngs: dict[str, Path], tmp_path: Path) -> None:
    src = pngs[name]
    # The levels that remove listed EXIF data; level private has its own checks.
    levels = [level for level in photometa.Level if level != photometa.Level.PRIVATE]
    outs = [tmp_path / f"{level.name}.png" for level in levels]
    for level, out in zip(levels, outs):
        photometa.strip(src, out, level)
    first = outs[0].read_bytes()
    assert all(o.read_bytes() == first for o in outs[1:]), "levels differ for a PNG"
    out = outs[0]

    chunks = photos.png_chunks([src, out])
    assert chunks[out] == [c for c in chunks[src] if c not in METADATA_CHUNKS]
    assert "IDAT" in chunks[out] and "pHYs" in chunks[out]

    before, after = (photos.exiftool_tags([src, out])[p] for p in (src, out))
    assert not [k for k in after if k.startswith(("EXIF:", "XMP:", "MakerNotes:"))]
    # Whatever exiftool still finds is what it found before; nothing new, no warning.
    assert {k: v for k, v in after.items() if not k.startswith("Composite:")}.items() <= before.items()
    assert all(after[k] == before[k] for k in STRUCTURE)

    with Image.open(out) as im:
        im.load()
        assert not im.text and "exif" not in im.info
    assert pixels(out) == pixels(src)


def test_png_fixtures_hold_every_metadata_chunk(pngs: dict[str, Path]) -> None:
    found = set().union(*photos.png_chunks(list(pngs.values())).values())
    assert METADATA_CHUNKS <= found
