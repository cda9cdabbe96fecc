"""The command's habits shared with cp, grep and exiftool: combined flags,
suggestions, levels by name or number, JSON and CSV, skips named, other image
formats, kept times, existing copies, and errors that are never answers."""

import csv
import io
import json
import os
import subprocess

import pytest

from conftest import ALL, copy_to


def version(cli):
    return tuple(int(p) for p in cli("--version").out.split()[1].split("."))


def needs_private(cli):
    if version(cli) < (1, 1, 0):
        pytest.skip("the library has no level private before 1.1.0")


@pytest.mark.parametrize("args, message", [
    (["srip", "x.jpg"], "unknown command 'srip' (did you mean 'strip'?)"),
    (["aduit", "x.jpg"], "unknown command 'aduit' (did you mean 'audit'?)"),
    (["strip", "--in-plac", "x.jpg"], "unknown option '--in-plac' (did you mean '--in-place'?)"),
    (["strip", "--levle=gps", "x.jpg"], "unknown option '--levle=gps' (did you mean '--level'?)"),
    (["read", "--jsno", "x.jpg"], "unknown option '--jsno' (did you mean '--json'?)"),
    (["strip", "-rx", "--in-place", "x.jpg"], "unknown option '-x' in '-rx'"),
    (["strip", "--force=yes", "-o", "y.jpg", "x.jpg"], "--force takes no value"),
    (["strip", "-j", "0", "--in-place", "x.jpg"], "-j takes a number of files from 1 to 1024"),
    (["strip", "--level", "4", "--in-place", "x.jpg"], "unknown level '4'"),
    (["strip", "--level", "gsp", "--in-place", "x.jpg"], "unknown level 'gsp'"),
    (["strip", "-f", "--skip-existing", "-o", "o/", "x.jpg"], "only one of -f and --skip-existing"),
    (["strip", "--skip-existing", "--in-place", "x.jpg"], "--skip-existing takes -o or --suffix"),
    (["strip", "--json", "-o", "-", "x.jpg"], "--json writes to standard output"),
    (["strip", "-o", "one.jpg", "a.jpg", "b.jpg"], "-o one.jpg takes one input"),
    (["read", "--json", "--csv", "x.jpg"], "only one of --lines, --json and --csv"),
    (["unknown"], "unknown command 'unknown'\n"),
])
def test_usage_errors_name_what_was_meant(cli, tmp_path, args, message):
    r = cli(*args, cwd=tmp_path)
    assert r.returncode == 2
    assert message in r.err
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("flags", [["-rf"], ["-fr"], ["-r", "-f"], ["-rfj2"], ["-rfj", "2"],
                                   ["--recursive", "--force", "--jobs=2"]])
def test_short_flags_combine(cli, samples, tmp_path, flags):
    copy_to(samples / "gps.jpg", tmp_path / "d" / "a.jpg")
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "a.jpg").write_bytes(b"old")
    r = cli("strip", *ALL, *flags, "-o", "out", "d", cwd=tmp_path)
    assert r.returncode == 0, r.err
    assert (tmp_path / "out" / "a.jpg").read_bytes() != b"old"


@pytest.mark.parametrize("spellings", [
    ["all", "ALL", "0"], ["gps", "Gps", "1"], ["gps-device", "GPS-Device", "2"]])
def test_levels_by_name_or_number_in_any_case(cli, samples, tmp_path, spellings):
    copies = []
    for i, level in enumerate(spellings):
        out = tmp_path / f"{i}.jpg"
        assert cli("strip", "--level", level, "-o", out, samples / "gps.jpg").returncode == 0
        copies.append(out.read_bytes())
    assert copies[1:] == copies[:-1]


@pytest.mark.parametrize("level", [None, "private", "PRIVATE", "3"])
def test_the_default_level_is_private(cli, samples, tmp_path, level):
    needs_private(cli)
    reference = tmp_path / "reference.jpg"
    assert cli("strip", "--level", "private", "-o", reference, samples / "gps.jpg").returncode == 0
    out = tmp_path / "out.jpg"
    r = cli("strip", *([] if level is None else ["--level", level]), "-o", out, samples / "gps.jpg")
    assert r.returncode == 0, r.err
    assert out.read_bytes() == reference.read_bytes()


# ---- read --json and --csv -----------------------------------------------------------------

def test_read_json_is_one_array_and_csv_one_row_per_file(cli, samples, tmp_path):
    d = tmp_path / "d"
    for name in ["gps.jpg", "no-exif.jpg", "truncated.jpg", "text.txt"]:
        copy_to(samples / name, d / name)
    missing = tmp_path / "missing.jpg"
    lines = cli("read", "-r", "--lines", d, missing)
    array = cli("read", "-r", "--json", d, missing)
    table = cli("read", "-r", "--csv", d, missing)
    assert lines.returncode == array.returncode == table.returncode == 1
    # The same answers in each shape, the error included.
    expected = []
    for line in lines.out.splitlines():
        doc = json.loads(line)
        expected.append({"file": doc["file"], **doc.get("exif", {}),
                         **({"error": doc["error"]} if "error" in doc else {})})
    assert json.loads(array.out) == expected
    assert [list(o)[0] for o in expected] == ["file"] * 4
    assert expected[-1] == {"file": str(missing), "error": "no such file"}
    rows = list(csv.DictReader(io.StringIO(table.out)))
    assert [r["file"] for r in rows] == [o["file"] for o in expected]
    for row, doc in zip(rows, expected):
        for key, value in row.items():
            want = doc.get(key, "")
            assert value == (want if isinstance(want, str) else json.dumps(want)), key


def test_read_json_of_nothing_is_an_empty_array(cli, tmp_path):
    (tmp_path / "empty-dir").mkdir()
    r = cli("read", "-r", "--json", tmp_path / "empty-dir")
    assert (r.returncode, json.loads(r.out)) == (0, [])


def test_csv_quotes_what_would_break_a_row(cli, samples, tmp_path):
    name = tmp_path / 'a,"b"\nc.jpg'
    copy_to(samples / "gps.jpg", name)
    rows = list(csv.reader(io.StringIO(cli("read", "--csv", name).out)))
    assert len(rows) == 2 and rows[1][0] == str(name)


# ---- strip: records, skips, other formats ---------------------------------------------------

OTHER_FORMATS = {
    "b.tif": (b"II*\0\x08\0\0\0" + bytes(16), "TIFF"),
    "c.tif": (b"MM\0*\0\0\0\x08" + bytes(16), "TIFF"),
}


@pytest.mark.parametrize("where, status", [(["--in-place"], 1), (["-o", "out"], 0),
                                           (["--suffix", "-c"], 0)])
def test_other_image_formats_are_not_stripped_and_said_so(cli, samples, tmp_path, where, status):
    d = tmp_path / "d"
    copy_to(samples / "gps.jpg", d / "photo.jpg")
    copy_to(samples / "text.txt", d / "notes.txt")
    for name, (data, _) in OTHER_FORMATS.items():
        (d / name).write_bytes(data)
    r = cli("strip", *ALL, "-r", *where, "d", cwd=tmp_path)
    assert r.returncode == status, r.err
    assert r.err == "".join(f"photometa: d/{name}: not stripped: {fmt} (only JPEG, PNG, WebP, HEIF, GIF and JPEG XL are)\n"
                            for name, (_, fmt) in sorted(OTHER_FORMATS.items()))
    assert "1 stripped, 0 failed, 1 skipped (not JPEG, PNG, WebP, HEIF, GIF or JPEG XL), 2 not stripped" in r.out
    for name, (data, _) in OTHER_FORMATS.items():
        assert (d / name).read_bytes() == data


@pytest.mark.parametrize("where", [["-o", "out.jpg"], ["--in-place"]])
def test_a_named_image_of_another_format_fails(cli, tmp_path, where):
    (tmp_path / "b.tif").write_bytes(OTHER_FORMATS["b.tif"][0])
    r = cli("strip", *ALL, *where, "b.tif", cwd=tmp_path)
    assert r.returncode == 1
    assert r.err == "photometa: b.tif: not stripped: TIFF (only JPEG, PNG, WebP, HEIF, GIF and JPEG XL are)\n"
    assert r.out.startswith("0 stripped, 0 failed, 1 not stripped")


def test_verbose_names_each_skip_with_its_reason(cli, samples, tmp_path):
    d = tmp_path / "d"
    copy_to(samples / "gps.jpg", d / "a.jpg")
    copy_to(samples / "text.txt", d / "notes.txt")
    (d / "link.jpg").symlink_to("a.jpg")
    copy_to(samples / "gps.jpg", tmp_path / "out" / "a.jpg")
    r = cli("strip", *ALL, "-rv", "--skip-existing", "-o", "out", "d", cwd=tmp_path)
    assert r.returncode == 0
    assert r.err == ("photometa: d/a.jpg: skipped: out/a.jpg exists\n"
                     "photometa: d/notes.txt: skipped: not a JPEG, PNG, WebP, HEIF, GIF or JPEG XL file\n"
                     "photometa: d/link.jpg: skipped: symbolic link (never followed)\n")
    for command in (["read"], ["gps"], ["audit"]):
        r = cli(*command, "-rv", "d", cwd=tmp_path)
        assert "photometa: d/notes.txt: skipped: not a " in r.err
        assert "photometa: d/link.jpg: skipped: symbolic link (never followed)\n" in r.err


def test_strip_json_gives_one_record_per_file(cli, samples, tmp_path):
    d = tmp_path / "d"
    for name in ["gps.jpg", "truncated.jpg", "text.txt"]:
        copy_to(samples / name, d / name)
    (d / "x.tif").write_bytes(OTHER_FORMATS["b.tif"][0])
    r = cli("strip", *ALL, "-r", "--json", "-o", "out", "d", cwd=tmp_path)
    assert r.returncode == 1
    records = [json.loads(line) for line in r.out.splitlines()]
    assert [(x["file"], x["status"]) for x in records] == [
        ("d/gps.jpg", "stripped"), ("d/text.txt", "skipped"), ("d/truncated.jpg", "failed"),
        ("d/x.tif", "not stripped")]
    stripped = records[0]
    size = (samples / "gps.jpg").stat().st_size - (tmp_path / "out" / "gps.jpg").stat().st_size
    assert (stripped["output"], stripped["bytes_removed"], stripped["kept"]) == (
        "out/gps.jpg", size, [])
    assert records[2]["reason"] == "malformed JPEG data"
    assert "1 stripped, 1 failed" in r.err  # the summary leaves standard output to the records


def test_quiet_strip_says_only_what_went_wrong(cli, samples, tmp_path):
    r = cli("strip", *ALL, "-q", "-o", "out/", samples / "gps.jpg", samples / "truncated.jpg",
            cwd=tmp_path)
    assert (r.returncode, r.out) == (1, "")
    assert r.err == f"photometa: {samples / 'truncated.jpg'}: malformed JPEG data\n"


# ---- times and existing copies -------------------------------------------------------------

@pytest.mark.parametrize("where, copy", [
    (["-o", "out.jpg"], "out.jpg"), (["-o", "out/"], "out/p.jpg"), (["--suffix", "-c"], "p-c.jpg"),
    (["--in-place"], "p.jpg"), (["-r", "--in-place"], "p.jpg")])
@pytest.mark.parametrize("preserve", [["-P"], ["--preserve-time"], []])
def test_preserve_time_keeps_the_sources_times(cli, samples, tmp_path, where, copy, preserve):
    photo = copy_to(samples / "gps.jpg", tmp_path / "p.jpg")
    os.utime(photo, ns=(1_000_000_123, 2_000_000_456))
    target = "." if "-r" in where else "p.jpg"
    r = cli("strip", *ALL, *preserve, *where, target, cwd=tmp_path)
    assert r.returncode == 0, r.err
    st = (tmp_path / copy).stat()
    kept = (st.st_atime_ns, st.st_mtime_ns) == (1_000_000_123, 2_000_000_456)
    assert kept == bool(preserve)


def test_skip_existing_leaves_copies_and_strips_the_rest(cli, samples, tmp_path):
    for name in ["a.jpg", "b.jpg"]:
        copy_to(samples / "gps.jpg", tmp_path / "d" / name)
    copy_to(samples / "text.txt", tmp_path / "out" / "a.jpg")
    r = cli("strip", *ALL, "-r", "--skip-existing", "-o", "out", "d", cwd=tmp_path)
    assert (r.returncode, r.err) == (0, "")
    assert r.out.startswith("1 stripped, 0 failed, 1 skipped (the copy exists)")
    assert (tmp_path / "out" / "a.jpg").read_bytes() == (samples / "text.txt").read_bytes()
    assert (tmp_path / "out" / "b.jpg").read_bytes()[:2] == b"\xff\xd8"
    # Without it, a re-run fails every copy that exists.
    assert cli("strip", *ALL, "-r", "-o", "out", "d", cwd=tmp_path).returncode == 1


# ---- a failed write is an error, never an answer ---------------------------------------------

@pytest.mark.parametrize("args, status", [
    (["gps", "gps.jpg"], 2), (["gps", "no-exif.jpg"], 2), (["audit", "gps.jpg"], 2),
    (["audit", "--fail-on", "location", "no-exif.jpg"], 2), (["read", "gps.jpg"], 1),
    (["supported", "gps.jpg"], 1)])
def test_a_full_standard_output_is_an_error(cli, samples, args, status):
    with open("/dev/full", "wb") as full:
        r = cli(*args, cwd=samples, stdout=full)
    assert r.returncode == status
    assert r.err.endswith("photometa: cannot write to standard output\n")


# A rerun without -f passes over the copies that exist, counts them on their
# own with the hint, and still says the copies asked for were not made.
def test_a_rerun_without_force_skips_what_exists(cli, samples, tmp_path):
    (tmp_path / "d").mkdir()
    for name in ("a.jpg", "b.jpg"):
        (tmp_path / "d" / name).write_bytes((samples / "gps.jpg").read_bytes())
    assert cli("strip", "-r", "-o", "out", "d", cwd=tmp_path).returncode == 0
    (tmp_path / "out" / "b.jpg").unlink()
    r = cli("strip", "-r", "-o", "out", "d", cwd=tmp_path)
    assert r.returncode == 1
    assert r.out.startswith("1 stripped, 0 failed, 1 skipped (the copy exists; -f replaces it)")
    assert r.err == "photometa: d/a.jpg: skipped: out/a.jpg exists (-f replaces it)\n"


# "photometa strip - > copy.jpg": standard output, not a terminal, takes the copy.
def test_strip_of_standard_input_writes_standard_output(cli, samples):
    r = cli("strip", "-", input=(samples / "gps.jpg").read_bytes())
    assert r.returncode == 0
    assert r.stdout.startswith(b"\xff\xd8") and b"GPS" not in r.stdout
