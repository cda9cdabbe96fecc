"""WebP, HEIF and AVIF through the command: walked, read, stripped at every
level, named by supported, and named where the audit does not read them yet.
The photos are encoded here by cwebp, heif-enc and ImageMagick, with a GPS
position and a camera make written by exiftool."""

import json
import shutil
import subprocess

import pytest

from conftest import copy_to

ENCODERS = {"a.webp": ["cwebp", "-quiet", "{src}", "-o", "{dst}"],
            "b.heic": ["heif-enc", "-q", "50", "{src}", "-o", "{dst}"],
            "c.avif": ["convert", "{src}", "{dst}"]}
FORMATS = {"a.webp": "WebP", "b.heic": "HEIF", "c.avif": "AVIF"}


def run(argv):
    return subprocess.run(argv, capture_output=True, timeout=60)


@pytest.fixture(scope="module")
def photos(samples, tmp_path_factory):
    """One photo of each format, each with a GPS position and a make; a
    format whose encoder is missing or fails here is left out."""
    if shutil.which("exiftool") is None:
        pytest.skip("no exiftool")
    d = tmp_path_factory.mktemp("formats")
    src = d / "base.png"
    if run(["convert", "-size", "16x16", "gradient:red-blue", f"PNG24:{src}"]).returncode != 0:
        pytest.skip("no ImageMagick")
    made = {}
    for name, argv in ENCODERS.items():
        dst = d / name
        if shutil.which(argv[0]) is None:
            continue
        if run([a.format(src=src, dst=dst) for a in argv]).returncode != 0 or not dst.exists():
            continue
        tagged = run(["exiftool", "-q", "-overwrite_original", "-GPSLatitude=35.5",
                      "-GPSLatitudeRef=N", "-GPSLongitude=139.7", "-GPSLongitudeRef=E",
                      "-Make=Canon", dst])
        if tagged.returncode == 0:
            made[name] = dst.read_bytes()
    if not {"a.webp", "b.heic"} <= made.keys():
        pytest.skip("cwebp or heif-enc missing")
    return made


def folder(photos, d, *extra):
    d.mkdir(exist_ok=True)
    for name, data in photos.items():
        (d / name).write_bytes(data)
    for name, data in extra:
        (d / name).write_bytes(data)
    return d


def exiftool(path):
    out = run(["exiftool", "-j", "-n", "-GPS:all", "-Make", "-Model", path]).stdout
    return json.loads(out)[0]


def test_supported_names_the_format_after_the_answer(cli, photos, samples, tmp_path):
    d = folder(photos, tmp_path / "d", ("f.gif", b"GIF89a\x01\0\x01\0\0\0\0;" + bytes(8)),
               ("t.tif", b"II*\0\x08\0\0\0" + bytes(16)))
    copy_to(samples / "gps.jpg", d / "e.jpg")
    copy_to(samples / "image.png", d / "g.png")
    copy_to(samples / "text.txt", d / "notes.txt")
    names = sorted(p.name for p in d.iterdir())
    r = cli("supported", *names, cwd=d)
    expected = {**{n: f"yes ({f})" for n, f in FORMATS.items()}, "e.jpg": "yes (JPEG)",
                "g.png": "yes (PNG)", "f.gif": "yes (GIF)", "t.tif": "no (TIFF)",
                "notes.txt": "no"}
    assert r.returncode == 0
    assert r.out.splitlines() == [f"{n}: {expected[n]}" for n in names]
    assert cli("supported", "b.heic", cwd=d).out == "yes (HEIF)\n"


@pytest.mark.parametrize("level", ["all", "gps", "gps-device", "private"])
def test_an_in_place_walk_strips_every_format_at_every_level(cli, photos, samples, tmp_path,
                                                              level):
    d = folder(photos, tmp_path / "d", ("t.tif", b"II*\0\x08\0\0\0" + bytes(16)))
    r = cli("strip", "--level", level, "-r", "--in-place", "d", cwd=tmp_path)
    # The TIFF stays as it was, named, and fails the in-place run.
    assert r.returncode == 1, r.err
    assert r.err == "photometa: d/t.tif: not stripped: TIFF (only JPEG, PNG, WebP, HEIF, GIF and JPEG XL are)\n"
    assert r.out.startswith(f"{len(photos)} stripped, 0 failed, 1 not stripped")
    answers = cli("gps", "-r", "d", cwd=tmp_path)
    assert answers.out.splitlines() == [f"d/{n}: no" for n in sorted(photos)]
    for name in photos:
        left = exiftool(d / name)
        assert not any(k.startswith("GPS") and k != "GPSVersionID" for k in left), (name, left)
        assert ("Make" in left) == (level == "gps"), (name, left)


def test_walks_read_and_answer_for_the_new_formats(cli, photos, tmp_path):
    d = folder(photos, tmp_path / "d")
    lines = [json.loads(line) for line in cli("read", "-r", "d", cwd=tmp_path).out.splitlines()]
    assert [(x["file"], x["exif"]["make"], x["exif"]["gps_lat"]) for x in lines] == [
        (f"d/{n}", "Canon", 35.5) for n in sorted(photos)]
    r = cli("gps", "-r", "d", cwd=tmp_path)
    assert (r.returncode, r.out.splitlines()) == (0, [f"d/{n}: yes" for n in sorted(photos)])


@pytest.mark.parametrize("name, cut", [("a.webp", 40), ("b.heic", 400)])
def test_a_malformed_file_is_named_by_its_format(cli, photos, tmp_path, name, cut):
    (tmp_path / name).write_bytes(photos[name][:cut])
    for level in ("all", "gps", "private"):
        r = cli("strip", "--level", level, "-o", "out", name, cwd=tmp_path)
        assert r.returncode == 1
        assert r.err == f"photometa: {name}: malformed {FORMATS[name]} data\n"
        assert not (tmp_path / "out").exists()


def test_level_all_says_what_it_emptied_where_sizes_stay(cli, photos, tmp_path):
    d = folder({"b.heic": photos["b.heic"]}, tmp_path / "d")
    r = cli("strip", "--level", "all", "-o", "out", "d/b.heic", cwd=tmp_path)
    assert r.returncode == 0, r.err
    assert "EXIF data emptied in 1 HEIF or AVIF file (sizes unchanged)" in r.out
    assert (tmp_path / "out").stat().st_size == len(photos["b.heic"])
    assert "orientation" not in r.err


@pytest.mark.parametrize("how", [[], ["-r"], ["--json"]])
def test_the_audit_reads_every_format(cli, photos, samples, tmp_path, how):
    d = folder(photos, tmp_path / "d")
    copy_to(samples / "gps.jpg", d / "e.jpg")
    files = ["d"] if how == ["-r"] else [f"d/{n}" for n in sorted(photos)] + ["d/e.jpg"]
    r = cli("audit", *how, *files, cwd=tmp_path)
    assert (r.returncode, r.err) == (0, "")
    if how == ["--json"]:
        records = [json.loads(line) for line in r.out.splitlines()]
        assert all("error" not in x for x in records)
        assert records[-1]["file"] == "d/e.jpg" and records[-1]["findings"]
    else:
        assert "d/e.jpg\n  location" in r.out


# The command names a format only where the library takes it: brands count
# inside the ftyp box alone.
NOT_TAKEN = "not a JPEG, PNG, WebP, HEIF, GIF or JPEG XL file"
HEADS = [
    (b"\0\0\0\x18ftypisom\0\0\0\0mif1heic", "yes (HEIF)", "malformed HEIF data"),
    (b"\0\0\0\x18ftypmp42\0\0\0\0isomavis", "yes (AVIF)", "malformed AVIF data"),
    (b"\0\0\0\x14ftypmp42\0\0\0\0isomheic", "no", NOT_TAKEN),  # the brand lies past the box
    (b"\0\0\0\x08ftypheic\0\0\0\0", "no", NOT_TAKEN),  # a box too small for its brand
    (b"\0\0\0\x01ftypheic\0\0\0\0\0\0\0\x20", "no", NOT_TAKEN),  # a 64-bit size
]


@pytest.mark.parametrize("head, answer, refusal", HEADS)
def test_supported_and_strip_agree_on_the_brands(cli, tmp_path, head, answer, refusal):
    (tmp_path / "f").write_bytes(head + bytes(16))
    assert cli("supported", "f", cwd=tmp_path).out == answer + "\n"
    r = cli("strip", "-o", "out", "f", cwd=tmp_path)
    assert (r.returncode, r.err) == (1, f"photometa: f: {refusal}\n")
