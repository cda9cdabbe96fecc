"""photometa audit on the real binary, and strip's warning about location
data it leaves outside EXIF. The XMP and IPTC fixtures are made with exiftool."""

import json
import os
import shutil
import struct
import subprocess

import pytest

from conftest import ALL, copy_to, jpeg, segment

SAMPLE_BLOCK = """\
{name}
  location  EXIF GPS: GPSVersionID = 2.3.0.0
  location  EXIF GPS: GPSLatitudeRef = N
  location  EXIF GPS: GPSLatitude = 35 39 30.8916
  location  EXIF GPS: GPSLongitudeRef = E
  location  EXIF GPS: GPSLongitude = 139 44 43.55879968
  location  EXIF GPS: GPSAltitudeRef = 0
  location  EXIF GPS: GPSAltitude = 333.5
  device    EXIF IFD0: Make = Canon
  device    EXIF IFD0: Model = Canon EOS 5D Mark IV
  device    EXIF IFD0: Software = photometa sample 1.0
  time      EXIF IFD0: ModifyDate = 2026:06:21 10:30:00
  time      EXIF ExifIFD: DateTimeOriginal = 2026:06:21 10:30:00
"""

needs_exiftool = pytest.mark.skipif(shutil.which("exiftool") is None, reason="no exiftool")


@pytest.fixture(scope="module")
def placed(samples, tmp_path_factory):
    """The sample photo given an XMP position and an IPTC city by exiftool."""
    if shutil.which("exiftool") is None:
        pytest.skip("no exiftool")
    path = copy_to(samples / "gps.jpg", tmp_path_factory.mktemp("placed") / "paris.jpg")
    subprocess.run(["exiftool", "-q", "-overwrite_original", "-XMP:GPSLatitude=48.8584",
                    "-XMP:GPSLongitude=2.2945", "-IPTC:City=Paris", path], check=True)
    return path


def findings(cli, *args):
    r = cli("audit", "--json", *args)
    docs = [json.loads(line) for line in r.out.splitlines()]
    return r, docs


# ---- the listing ---------------------------------------------------------------

def test_one_block_per_file_grouped_by_category(cli, samples):
    r = cli("audit", "gps.jpg", "no-exif.jpg", cwd=samples)
    assert (r.returncode, r.err) == (0, "")
    assert r.out == SAMPLE_BLOCK.format(name="gps.jpg") + "\nno-exif.jpg\n  nothing found\n"


def test_json_gives_one_document_per_file(cli, samples):
    r, docs = findings(cli, samples / "gps.jpg", samples / "image.png")
    assert r.returncode == 0
    assert [d["file"] for d in docs] == [str(samples / "gps.jpg"), str(samples / "image.png")]
    for doc in docs:
        assert all(set(f) == {"category", "source", "name", "value"} for f in doc["findings"])
    jpeg_sources = {(f["category"], f["source"], f["name"]) for f in docs[0]["findings"]}
    assert ("location", "EXIF GPS", "GPSLatitude") in jpeg_sources
    assert ("device", "EXIF IFD0", "Model") in jpeg_sources
    png_sources = {(f["category"], f["source"]) for f in docs[1]["findings"]}
    assert ("text", "PNG tEXt") in png_sources


@needs_exiftool
def test_xmp_and_iptc_places_are_found(cli, placed):
    r, docs = findings(cli, placed)
    assert r.returncode == 0
    names = {(f["source"], f["name"]) for f in docs[0]["findings"]
             if f["category"] == "location"}
    assert {("XMP", "exif:GPSLatitude"), ("XMP", "exif:GPSLongitude"),
            ("IPTC", "City")} <= names
    city = [f["value"] for f in docs[0]["findings"] if f["name"] == "City"]
    assert city == ["Paris"]


def test_bad_metadata_is_reported_not_failed(cli, samples):
    r, docs = findings(cli, samples / "truncated.jpg")
    assert (r.returncode, r.err) == (0, "")
    assert any(f["value"].startswith("unreadable") for f in docs[0]["findings"])


@pytest.mark.parametrize("name, reason", [
    ("text.txt", "not a JPEG, PNG, WebP, HEIF, GIF or JPEG XL file"),
    ("empty.jpg", "empty file"),
    ("missing.jpg", "no such file"),
    (".", "is a directory (-r walks it)"),
])
def test_files_that_cannot_be_audited(cli, samples, name, reason):
    r = cli("audit", "--json", name, "gps.jpg", cwd=samples)
    assert r.returncode == 2
    docs = [json.loads(line) for line in r.out.splitlines()]
    assert docs[0] == {"file": name, "error": reason}
    assert docs[1]["file"] == "gps.jpg"
    assert r.err == f"photometa: {name}: {reason}\n"


# ---- --fail-on -------------------------------------------------------------------

@pytest.mark.parametrize("names, fail_on, status", [
    (["gps.jpg"], "location", 1),
    (["gps.jpg"], "image", 0),
    (["no-exif.jpg"], "location,device,time,image,text", 0),
    (["no-exif.jpg", "gps.jpg"], "device", 1),
    (["image.png"], "location", 0),
    (["image.png"], "text", 1),
    (["gps.jpg", "missing.jpg"], "location", 2),
])
def test_fail_on_is_a_gate(cli, samples, names, fail_on, status):
    r = cli("audit", "--fail-on", fail_on, *names, cwd=samples)
    assert r.returncode == status


@pytest.mark.parametrize("args, message", [
    (["--fail-on", "places", "gps.jpg"], "unknown category 'places'"),
    (["--fail-on=", "gps.jpg"], "--fail-on needs a category"),
    (["--fail-on"], "--fail-on needs a value"),
    (["-j", "0", "gps.jpg"], "-j takes a number"),
    (["--frob", "gps.jpg"], "unknown option '--frob'"),
    ([], "no files given"),
    (["-", "-"], "standard input ('-') can be named only once"),
])
def test_audit_usage_errors(cli, samples, args, message):
    r = cli("audit", *args, cwd=samples)
    assert (r.returncode, r.out) == (2, "")
    assert message in r.err


# ---- inputs ----------------------------------------------------------------------

def test_standard_input(cli, samples):
    r = cli("audit", "-", input=(samples / "gps.jpg").read_bytes())
    assert (r.returncode, r.out) == (0, SAMPLE_BLOCK.format(name="-"))


def test_a_walk_skips_links_and_other_files(cli, samples, tmp_path):
    tree = tmp_path / "tree"
    copy_to(samples / "gps.jpg", tree / "a.jpg")
    copy_to(samples / "image.png", tree / "sub" / "b.png")
    copy_to(samples / "text.txt", tree / "notes.txt")
    copy_to(samples / "gps.jpg", tmp_path / "outside.jpg")
    (tree / "out.jpg").symlink_to("../outside.jpg")
    (tree / "sub" / "loop").symlink_to("..")
    r = cli("audit", "--json", "-r", "tree", cwd=tmp_path)
    docs = [json.loads(line) for line in r.out.splitlines()]
    assert r.returncode == 0
    assert [d["file"] for d in docs] == ["tree/a.jpg", "tree/sub/b.png"]
    assert r.err == "photometa: skipped 1 file that is not a JPEG, PNG, WebP, HEIF, GIF or JPEG XL, 2 symbolic links\n"


def test_many_workers_print_as_one(cli, samples, tmp_path):
    kinds = ["gps.jpg", "image.png", "truncated.jpg", "text.txt", "no-exif.jpg", "missing"]
    for i in range(60):
        kind = kinds[i % len(kinds)]
        if kind != "missing":
            copy_to(samples / kind, tmp_path / f"f{i:02}")
    names = [f"f{i:02}" for i in range(60)]
    runs = [cli("audit", "-j", jobs, *names, cwd=tmp_path) for jobs in ("1", "8", "64")]
    assert len({(r.returncode, r.out, r.err) for r in runs}) == 1
    assert runs[0].returncode == 2


# ---- strip's warning -------------------------------------------------------------

@needs_exiftool
@pytest.mark.parametrize("level", ["all", "gps", "gps-device"])
def test_strip_warns_of_location_left_outside_exif(cli, placed, tmp_path, level):
    r = cli("strip", "--level", level, "-o", tmp_path / "out.jpg", placed)
    # Stripped, yet the copy still locates the photo: a status of its own.
    assert r.returncode == 3
    assert "1 file still locates the photo" in r.out
    assert r.err == (f"photometa: {placed}: warning: kept: IPTC city, XMP position \u2014 the "
                     "levels remove EXIF data only; see 'photometa audit'\n")
    # What it says is what the copy holds.
    _, docs = findings(cli, tmp_path / "out.jpg")
    sources = {f["source"] for f in docs[0]["findings"] if f["category"] == "location"}
    assert sources == {"XMP", "IPTC"}


@needs_exiftool
@pytest.mark.parametrize("where", [["-o", "-"], ["--in-place"], ["--suffix", "-c"]])
def test_the_warning_follows_every_kind_of_output(cli, placed, tmp_path, where):
    photo = copy_to(placed, tmp_path / "p.jpg")
    r = cli("strip", *ALL, *where, photo)
    assert r.returncode == 3
    assert "warning: kept: IPTC city, XMP position" in r.err


def test_no_warning_when_only_exif_held_the_position(cli, samples, tmp_path):
    r = cli("strip", *ALL, "--level", "gps", "-o", tmp_path / "out.jpg", samples / "gps.jpg")
    assert (r.returncode, r.err) == (0, "")


def test_names_and_values_cannot_drive_the_terminal(cli, tmp_path):
    """A comment holding an escape sequence, in a file whose name holds one."""
    name = b"evil\x1b[2J\n.jpg"
    path = os.path.join(os.fsencode(tmp_path), name)
    with open(path, "wb") as f:
        f.write(jpeg(segment(0xFE, b"hello \x1b]0;owned\x07 world")))
    r = cli("audit", name, cwd=tmp_path)
    assert r.returncode == 0
    assert b"\x1b" not in r.stdout and b"\x07" not in r.stdout
    assert r.stdout.startswith(b"evil\\x1b[2J\\x0a.jpg\n  text ")
    r = cli("audit", "--json", name, cwd=tmp_path)
    doc = json.loads(r.stdout)
    assert os.fsencode(doc["file"]) == name
    assert any("owned" in f["value"] for f in doc["findings"])


# ---- WebP and HEIC made by their encoders, the position written by exiftool ------

@pytest.mark.parametrize("suffix, encode, source", [
    (".webp", ["cwebp", "-quiet", "{src}", "-o", "{dst}"], "WebP EXIF GPS"),
    (".heic", ["heif-enc", "-q", "50", "{src}", "-o", "{dst}"], "HEIF Exif GPS"),
])
def test_fail_on_location_in_webp_and_heic(cli, tmp_path, suffix, encode, source):
    for tool in ("convert", encode[0], "exiftool"):
        if shutil.which(tool) is None:
            pytest.skip(f"no {tool}")
    src, dst = tmp_path / "p.png", tmp_path / ("photo" + suffix)
    subprocess.run(["convert", "-size", "64x48", "gradient:red-blue", src], check=True)
    subprocess.run([a.format(src=src, dst=dst) for a in encode], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    assert cli("audit", "--fail-on", "location", dst).returncode == 0
    subprocess.run(["exiftool", "-q", "-overwrite_original", "-GPSLatitude=48.8584",
                    "-GPSLatitudeRef=N", "-GPSLongitude=2.2945", "-GPSLongitudeRef=E",
                    "-XMP:City=Paris", "-Make=Cam", dst], check=True)
    r = cli("audit", "--fail-on", "location", dst)
    assert (r.returncode, r.err) == (1, "")
    assert f"location  {source}: GPSLatitude = 48 51 30" in r.out
    _, docs = findings(cli, dst)
    places = {(f["source"], f["name"]) for f in docs[0]["findings"] if f["category"] == "location"}
    assert (source, "GPSLatitude") in places
    assert (source.rsplit(" ", 2)[0] + " XMP", "photoshop:City") in places


# ---- places readers read beyond the EXIF directories ------------------------------

def _xmp(body, attributes=""):
    return segment(0xE1, b"http://ns.adobe.com/xap/1.0/\0" + (
        "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
        "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
        "xmlns:foo='http://example.com/foo/1.0/' xmlns:tiff='http://ns.adobe.com/tiff/1.0/' "
        f"xmlns:exif='http://ns.adobe.com/exif/1.0/' {attributes}>{body}</rdf:Description>"
        "</rdf:RDF></x:xmpmeta>").encode())


def _box(kind, payload):
    return struct.pack(">I", len(payload) + 8) + kind + payload


def _motion_photo(moov):
    return jpeg() + _box(b"ftyp", b"mp42\0\0\0\0isom") + _box(b"mdat", bytes(8)) + _box(b"moov", moov)


def _riff(name, data):
    return name + struct.pack("<I", len(data)) + data + (b"\0" if len(data) % 2 else b"")


def _webp(*chunks):
    vp8x = _riff(b"VP8X", bytes([0x0C, 0, 0, 0, 63, 0, 0, 47, 0, 0]))
    return _riff(b"RIFF", b"WEBP" + vp8x + _riff(b"VP8 ", b"not really a bitstream") + b"".join(chunks))


def _ciff(make, model):
    text = make + b"\0" + model + b"\0"
    heap = text + struct.pack("<HHIII", 1, 0x080A, len(text), 0, len(text))
    return b"II" + struct.pack("<I", 26) + b"HEAPJPGM" + struct.pack("<I", 0x10002) + bytes(8) + heap


def _xyz(position):
    return _box(b"udta", _box(b"\xa9xyz", struct.pack(">HH", len(position), 0x15C7) + position))


HIDDEN = {
    "xmp-other-namespace.jpg": (jpeg(_xmp("<foo:City>Gotham</foo:City>")), "location"),
    "xmp-inner-description.jpg": (
        jpeg(_xmp("<foo:Thing><rdf:Description exif:GPSLatitude='48,51.5N'/></foo:Thing>")),
        "location"),
    "xmp-make.jpg": (jpeg(_xmp("", "tiff:Make='LeakCam'")), "device"),
    "ciff.jpg": (jpeg(segment(0xE0, _ciff(b"Canon", b"Canon EOS 10D"))), "device"),
    "motion-photo.jpg": (_motion_photo(_xyz(b"+48.8584+002.2945/")), "location"),
    "pmx.webp": (_webp(_riff(b"_PMX", _xmp("<foo:Latitude>48.85</foo:Latitude>")[33:])),
                 "location"),
    "riff-info.webp": (_webp(_riff(b"LIST", b"INFO" + _riff(b"ISFT", b"LeakCam 2\0"))), "device"),
}


@pytest.mark.parametrize("name", sorted(HIDDEN))
def test_the_audit_finds_each_place_and_a_strip_that_leaves_it_says_so(cli, tmp_path, name):
    data, category = HIDDEN[name]
    photo = tmp_path / name
    photo.write_bytes(data)
    assert cli("audit", "--fail-on", category, photo).returncode == 1
    for level in ("all", "gps", "gps-device"):
        copy = tmp_path / f"{level}-{name}"
        r = cli("strip", "--level", level, "-o", copy, photo)
        _, docs = findings(cli, copy)
        left = {f["category"] for f in docs[0]["findings"]}
        # Location left at any level, device names left at gps-device: status 3, named.
        must_tell = "location" in left or (level == "gps-device" and category in left)
        assert r.returncode == (3 if must_tell else 0), (level, r.out, r.err)
        assert ("kept:" in r.err) == must_tell
        assert ("no GPS data" in r.out) == (not must_tell and level != "all"), r.out


def test_exif_between_scans_is_counted_from_the_audits(cli, samples, tmp_path):
    """The summary and the warnings speak of the same EXIF GPS: the one the audit reads."""
    data = (samples / "gps.jpg").read_bytes()
    at = data.index(b"\xff\xe1")
    exif = data[at:at + 2 + struct.unpack(">H", data[at + 2:at + 4])[0]]
    scan = segment(0xDA, b"\x01\x01\x00\x00\x3f\x00") + b"\x12\x34"
    photo = tmp_path / "progressive.jpg"
    photo.write_bytes(b"\xff\xd8" + scan + exif + scan + b"\xff\xd9")
    assert cli("audit", "--fail-on", "location", photo).returncode == 1
    r = cli("strip", "--level", "gps", "-o", tmp_path / "out.jpg", photo)
    _, docs = findings(cli, tmp_path / "out.jpg")
    left = any(f["category"] == "location" for f in docs[0]["findings"])
    assert r.returncode == (3 if left else 0)
    assert ("GPS removed from 1 file" in r.out) == (not left), r.out
    assert "no GPS data found" not in r.out


@needs_exiftool
def test_xmp_of_any_namespace_that_exiftool_shows_as_a_place(cli, tmp_path):
    photo = tmp_path / "foo.jpg"
    photo.write_bytes(jpeg(_xmp("<foo:City>Gotham</foo:City><foo:Opacity>3</foo:Opacity>"
                                "<foo:Where><rdf:Description foo:CountryCode='FR'/></foo:Where>",
                                "foo:Latitude='48.85'")))
    shown = subprocess.run(["exiftool", "-s", "-s", "-XMP-foo:all", photo], check=True,
                           capture_output=True, text=True).stdout
    assert {"City: Gotham", "Latitude: 48.85", "WhereCountryCode: FR", "Opacity: 3"} <= set(
        shown.splitlines())
    _, docs = findings(cli, photo)
    places = {f["name"]: f["value"] for f in docs[0]["findings"] if f["category"] == "location"}
    assert places == {"foo:City": "Gotham", "foo:Latitude": "48.85", "foo:CountryCode": "FR"}
