"""photometa strip on the real binary: levels, the three ways to name the
output, directory walks, threads, failures and the progress line."""

import json
import os
import pty
import re
import select
import struct
import subprocess
import time
from pathlib import Path

import pytest

from conftest import ALL, copy_to, jpeg, segment, tree_bytes

SUMMARY = re.compile(r"(?P<stripped>\d+) stripped, (?P<failed>\d+) failed"
                     r"(?:, (?P<skipped>\d+) skipped \(not JPEG, PNG, WebP, HEIF, GIF or JPEG XL\))?"
                     r"(?:, (?P<links>\d+) symbolic links? skipped)?"
                     r"(?:, \d+ not started \(interrupted\))?"
                     r"(?:: (?P<what>.*))?\n")
REMOVED = re.compile(r"metadata removed, (?P<removed>\d+) bytes?(?: \(\d+\.\d [KMGT]iB\))?")


def summary_match(out):
    m = SUMMARY.fullmatch(out.splitlines(keepends=True)[-1])
    assert m, out
    return m


def summary(out):
    """(stripped, failed, skipped, bytes removed) from the last line."""
    m = summary_match(out)
    removed = REMOVED.fullmatch(m["what"] or "")
    return tuple(int(m[name] or 0) for name in ("stripped", "failed", "skipped")) + (
        int(removed["removed"]) if removed else 0,)


def read_doc(cli, path):
    r = cli("read", path)
    assert r.returncode == 0, r.err
    return json.loads(r.out)


# ---- levels and the single output file -----------------------------------------

@pytest.mark.parametrize("level, kept, said", [
    ([], set(), "metadata removed, 498 bytes"),
    (["--level", "all"], set(), "metadata removed, 498 bytes"),
    (["--level=gps"], {"make", "model", "datetime", "width", "height", "orientation",
                       "software"}, "GPS removed from 1 file"),
    (["--level", "gps-device"], {"datetime", "width", "height", "orientation"},
     "GPS removed from 1 file, device names from 1"),
])
def test_levels_on_the_sample_photo(cli, samples, tmp_path, level, kept, said):
    out = tmp_path / "out.jpg"
    r = cli("strip", *ALL, *level, "-o", out, samples / "gps.jpg")
    assert (r.returncode, r.err) == (0, "")
    assert set(read_doc(cli, out)) == kept
    assert cli("gps", out).out == "no\n"
    removed = (samples / "gps.jpg").stat().st_size - out.stat().st_size
    assert r.out == f"1 stripped, 0 failed: {said}\n"
    # Blanking entries keeps every byte in place; only level all drops any.
    assert (removed > 0) == (kept == set())


@pytest.mark.parametrize("level, sample, said", [
    ("all", "no-exif.jpg", "no metadata found"),
    ("gps", "no-exif.jpg", "no GPS data found"),
    ("gps-device", "no-exif.jpg", "no GPS data or device names found"),
    ("gps", "image.png", "PNG metadata removed from 1 file"),
])
def test_the_summary_says_when_a_level_found_nothing(cli, samples, tmp_path, level, sample,
                                                     said):
    r = cli("strip", *ALL, "--level", level, "-o", tmp_path / "out", samples / sample)
    assert (r.returncode, r.err, r.out) == (0, "", f"1 stripped, 0 failed: {said}\n")


def test_the_private_summary_says_what_it_did(cli, samples, tmp_path):
    r = cli("strip", "-o", tmp_path / "out.jpg", samples / "gps.jpg")
    assert (r.returncode, r.err) == (0, "")
    removed = (samples / "gps.jpg").stat().st_size - (tmp_path / "out.jpg").stat().st_size
    assert r.out == (f"1 stripped, 0 failed: metadata removed, {removed} bytes; "
                     "only what shows the photo kept\n")


def tangled_jpeg():
    """EXIF whose Exif pointer names a place inside IFD0's own table, with a
    GPS directory: the block cannot be cleaned entry by entry."""
    ifd0 = (struct.pack(">H", 2) + struct.pack(">HHII", 0x8769, 4, 1, 8 + 2 + 12)
            + struct.pack(">HHII", 0x8825, 4, 1, 38) + b"\0\0\0\0")
    gps = struct.pack(">H", 1) + struct.pack(">HHI", 0, 1, 4) + b"\x02\x02\0\0" + b"\0\0\0\0"
    return jpeg(segment(0xE1, b"Exif\0\0MM\0\x2a\0\0\0\x08" + ifd0 + gps))


CLEARED = "; the EXIF of 1 file was cleared whole (its directories could not be cleaned one by one)"


@pytest.mark.parametrize("level", ["gps", "gps-device"])
@pytest.mark.parametrize("where", ["-o", "--in-place"])
def test_a_block_cleared_whole_is_said(cli, tmp_path, level, where):
    src = tmp_path / "tangled.jpg"
    src.write_bytes(tangled_jpeg())
    out = ["-o", tmp_path / "out"] if where == "-o" else ["--in-place"]
    r = cli("strip", "--level", level, "-v", *out, src)
    assert r.returncode == 0, r.err
    assert r.out.endswith(CLEARED + "\n"), r.out
    assert "EXIF cleared whole: 1 block (its directories could not be cleaned one by one)" in r.err
    src.write_bytes(tangled_jpeg())
    r = cli("strip", "--level", level, "--json", "-f", *out, src)
    assert r.returncode == 0, r.err
    assert json.loads(r.out)["cleared_whole"] == 1


def test_blocks_cleaned_one_by_one_are_not_said_cleared(cli, samples, tmp_path):
    r = cli("strip", "--level", "gps", "--json", "-o", tmp_path / "out.jpg", samples / "gps.jpg")
    assert r.returncode == 0, r.err
    assert json.loads(r.out)["cleared_whole"] == 0
    assert "cleared whole" not in r.err
    r = cli("strip", "--json", "-o", tmp_path / "all.jpg", samples / "gps.jpg")
    assert "cleared_whole" not in json.loads(r.out)


def test_the_summary_counts_files_across_a_walk(cli, samples, tmp_path):
    for name, sample in {"a.jpg": "gps.jpg", "b.jpg": "gps.jpg", "c.jpg": "no-exif.jpg",
                         "d.png": "image.png"}.items():
        copy_to(samples / sample, tmp_path / "src" / name)
    r = cli("strip", *ALL, "-r", "--level", "gps-device", "-o", "out", "src", cwd=tmp_path)
    assert (r.returncode, r.err) == (0, "")
    assert r.out == ("4 stripped, 0 failed: GPS removed from 2 files, device names from 2, "
                     "PNG metadata from 1 file\n")


def test_png_is_stripped_alike_at_every_level(cli, samples, tmp_path):
    outputs = []
    for level in ("all", "gps", "gps-device"):
        out = tmp_path / f"{level}.png"
        r = cli("strip", *ALL, "--level", level, "-o", out, samples / "image.png")
        assert r.returncode == 0, r.err
        outputs.append(out.read_bytes())
    assert outputs[0] == outputs[1] == outputs[2]
    assert len(outputs[0]) < (samples / "image.png").stat().st_size
    assert cli("supported", tmp_path / "all.png").out == "yes (PNG)\n"


@pytest.mark.parametrize("target", [".", "new/", "new/deeper/"])
def test_output_into_a_directory_keeps_the_name(cli, samples, tmp_path, target):
    r = cli("strip", *ALL, "-o", target, samples / "gps.jpg", cwd=tmp_path)
    assert r.returncode == 0, r.err
    assert sorted(tree_bytes(tmp_path)) == [target.lstrip(".") + "gps.jpg"]


def test_new_output_gets_the_usual_permissions(cli, samples, tmp_path):
    out = tmp_path / "out.jpg"
    r = subprocess.run(["sh", "-c", 'umask 027 && exec "$0" strip --level all -o "$1" "$2"', cli.binary,
                        out, samples / "gps.jpg"], capture_output=True)
    assert r.returncode == 0, r.stderr
    assert out.stat().st_mode & 0o777 == 0o640


# ---- failures ------------------------------------------------------------------

@pytest.mark.parametrize("name, reason", [
    ("text.txt", "not a JPEG, PNG, WebP, HEIF, GIF or JPEG XL file"),
    ("empty.jpg", "not a JPEG, PNG, WebP, HEIF, GIF or JPEG XL file"),
    ("missing.jpg", "no such file"),
    ("truncated.jpg", "malformed JPEG data"),
    (".", "is a directory (-r walks it)"),
])
def test_a_failing_file_leaves_no_output(cli, samples, tmp_path, name, reason):
    out = tmp_path / "out"
    r = cli("strip", *ALL, "-o", f"{out / 'x.jpg'}/", samples / name, samples / "gps.jpg")
    assert r.returncode == 1
    assert r.err == f"photometa: {samples / name}: {reason}\n"
    assert summary(r.out) == (1, 1, 0, summary(r.out)[3])
    # Only the good file's copy, and no temporary left behind.
    assert sorted(os.listdir(out / "x.jpg")) == ["gps.jpg"]


def test_a_failing_file_keeps_an_existing_output_intact(cli, samples, tmp_path):
    out = tmp_path / "out.jpg"
    out.write_bytes(b"precious")
    r = cli("strip", *ALL, "--force", "-o", out, samples / "truncated.jpg")
    assert r.returncode == 1
    assert "malformed JPEG data" in r.err
    assert out.read_bytes() == b"precious"
    assert os.listdir(tmp_path) == ["out.jpg"]


def test_a_missing_output_directory_for_one_file_is_an_error(cli, samples, tmp_path):
    out = tmp_path / "no" / "such" / "out.jpg"
    r = cli("strip", *ALL, "-o", out, samples / "gps.jpg")
    assert r.returncode == 1
    assert r.err == f"photometa: {samples / 'gps.jpg'}: cannot write in {out.parent}: no such file\n"
    assert not (tmp_path / "no").exists()


def test_output_that_is_a_file_cannot_take_several_inputs(cli, samples, tmp_path):
    out = tmp_path / "out.jpg"
    out.write_bytes(b"x")
    r = cli("strip", *ALL, "-o", out, samples / "gps.jpg", samples / "image.png")
    assert r.returncode == 2
    assert "takes one input; for several, give an existing directory or end it with '/'" in r.err
    assert out.read_bytes() == b"x"


@pytest.mark.parametrize("layout, args, message", [
    # two inputs of the same name meet in one directory
    ({"a/x.jpg": "gps.jpg", "b/x.jpg": "gps.jpg"}, ["-o", "out/", "a/x.jpg", "b/x.jpg"],
     "would both be written to out/x.jpg"),
    ({"a/x.jpg": "gps.jpg", "b/x.jpg": "gps.jpg"}, ["-r", "-o", "out/", "a", "b"],
     "would both be written to out/x.jpg"),
    ({"x.jpg": "gps.jpg"}, ["-o", "x.jpg", "x.jpg"], "over itself"),
    ({"x.jpg": "gps.jpg"}, ["-o", ".", "x.jpg"], "over itself"),
    ({"x.jpg": "gps.jpg", "x-c.jpg": "gps.jpg"}, ["--suffix", "-c", "x.jpg", "x-c.jpg"],
     "would replace the input x-c.jpg"),
])
def test_outputs_that_collide_are_refused_before_writing(cli, samples, tmp_path, layout, args,
                                                         message):
    for name, sample in layout.items():
        copy_to(samples / sample, tmp_path / name)
    before = tree_bytes(tmp_path)
    r = cli("strip", *ALL, *args, cwd=tmp_path)
    assert r.returncode == 2
    assert message in r.err
    assert tree_bytes(tmp_path) == before


def test_the_same_file_named_twice_is_stripped_once(cli, samples, tmp_path):
    photo = copy_to(samples / "gps.jpg", tmp_path / "p.jpg")
    r = cli("strip", *ALL, "--in-place", photo, tmp_path / "." / "p.jpg", "p.jpg", cwd=tmp_path)
    assert r.returncode == 0, r.err
    assert summary(r.out)[:2] == (1, 0)


# ---- --suffix and --in-place ---------------------------------------------------

@pytest.mark.parametrize("name, expected", [
    ("photo.jpg", "photo-clean.jpg"), ("archive.v2.png", "archive.v2-clean.png"),
    ("noextension", "noextension-clean"),
])
def test_suffix_goes_before_the_extension(cli, samples, tmp_path, name, expected):
    source = "image.png" if name.endswith(".png") else "gps.jpg"
    copy_to(samples / source, tmp_path / name)
    r = cli("strip", *ALL, "--suffix", "-clean", name, cwd=tmp_path)
    assert r.returncode == 0, r.err
    assert sorted(os.listdir(tmp_path)) == sorted([name, expected])
    assert (tmp_path / name).read_bytes() == (samples / source).read_bytes()


def test_in_place_replaces_a_good_file_and_keeps_its_mode(cli, samples, tmp_path):
    photo = copy_to(samples / "gps.jpg", tmp_path / "p.jpg")
    photo.chmod(0o604)
    r = cli("strip", *ALL, "--in-place", "--level", "gps", photo)
    assert (r.returncode, r.err) == (0, "")
    assert cli("gps", photo).out == "no\n"
    assert photo.stat().st_mode & 0o777 == 0o604
    assert os.listdir(tmp_path) == ["p.jpg"]


def test_in_place_leaves_a_failing_file_intact(cli, samples, tmp_path):
    bad = copy_to(samples / "truncated.jpg", tmp_path / "bad.jpg")
    good = copy_to(samples / "gps.jpg", tmp_path / "good.jpg")
    r = cli("strip", *ALL, "--in-place", bad, good)
    assert r.returncode == 1
    assert r.err == f"photometa: {bad}: malformed JPEG data\n"
    assert bad.read_bytes() == (samples / "truncated.jpg").read_bytes()
    assert cli("gps", good).out == "no\n"
    assert sorted(os.listdir(tmp_path)) == ["bad.jpg", "good.jpg"]


def test_in_place_through_a_symlink_strips_the_target(cli, samples, tmp_path):
    photo = copy_to(samples / "gps.jpg", tmp_path / "p.jpg")
    link = tmp_path / "link.jpg"
    link.symlink_to("p.jpg")
    assert cli("strip", *ALL, "--in-place", link).returncode == 0
    assert link.is_symlink()
    assert cli("gps", photo).out == "no\n"


# ---- directory walks -----------------------------------------------------------

MIXED_TREE = {
    "a.jpg": "gps.jpg",
    "b.png": "image.png",
    "broken.jpg": "truncated.jpg",
    "notes.txt": "text.txt",
    "empty.jpg": "empty.jpg",
    "sub/c.jpg": "gps.jpg",
    "sub/deeper/d.JPG": "no-exif.jpg",
    "sub/deeper/.hidden.png": "image.png",
    "sub/no-extension": "gps.jpg",
    "sub/readme": "text.txt",
}


def make_tree(samples, root, layout=MIXED_TREE):
    for name, sample in layout.items():
        copy_to(samples / sample, root / name)
    return root


def test_walk_mirrors_the_tree_and_skips_non_images(cli, samples, tmp_path):
    src = make_tree(samples, tmp_path / "photos")
    (src / "empty-dir").mkdir()
    (src / "loop").symlink_to(".")
    r = cli("strip", *ALL, "-r", "-o", "clean", "photos", cwd=tmp_path)
    assert r.returncode == 1
    assert r.err == "photometa: photos/broken.jpg: malformed JPEG data\n"
    stripped = ["a.jpg", "b.png", "sub/c.jpg", "sub/deeper/.hidden.png", "sub/deeper/d.JPG",
                "sub/no-extension"]
    assert sorted(tree_bytes(tmp_path / "clean")) == sorted(stripped)
    assert summary(r.out)[:3] == (6, 1, 3)
    assert summary_match(r.out)["links"] == "1"  # the loop, not followed
    removed = sum((src / f).stat().st_size - (tmp_path / "clean" / f).stat().st_size
                  for f in stripped)
    assert summary(r.out)[3] == removed
    assert cli("gps", tmp_path / "clean" / "sub" / "c.jpg").out == "no\n"


def test_walk_in_place_touches_only_images(cli, samples, tmp_path):
    src = make_tree(samples, tmp_path / "photos")
    before = tree_bytes(src)
    r = cli("strip", *ALL, "-r", "--in-place", src)
    assert r.returncode == 1
    after = tree_bytes(src)
    assert sorted(after) == sorted(before)
    changed = {name for name in before if before[name] != after[name]}
    # d.JPG has no EXIF and so no change; broken.jpg failed and stays as it was.
    assert changed == {"a.jpg", "b.png", "sub/c.jpg", "sub/deeper/.hidden.png",
                       "sub/no-extension"}


def test_files_named_beside_a_walked_directory(cli, samples, tmp_path):
    src = make_tree(samples, tmp_path / "photos", {"a.jpg": "gps.jpg", "sub/b.png": "image.png"})
    copy_to(samples / "gps.jpg", tmp_path / "single.jpg")
    r = cli("strip", *ALL, "-r", "-o", "out/", "photos", "single.jpg", cwd=tmp_path)
    assert r.returncode == 0, r.err
    assert sorted(tree_bytes(tmp_path / "out")) == ["a.jpg", "single.jpg", "sub/b.png"]
    assert src.exists()


def test_a_non_image_named_on_the_command_line_fails_but_one_walked_is_skipped(cli, samples,
                                                                                tmp_path):
    make_tree(samples, tmp_path / "d", {"notes.txt": "text.txt"})
    r = cli("strip", *ALL, "-r", "--suffix", "-c", "d", "d/notes.txt", cwd=tmp_path)
    assert r.returncode == 1
    assert r.err == "photometa: d/notes.txt: not a JPEG, PNG, WebP, HEIF, GIF or JPEG XL file\n"


@pytest.mark.parametrize("where, copies", [
    # The second run replaces the copies of the first: --force.
    (["-f", "-o", "photos/clean"], ["photos/clean/a.jpg", "photos/clean/sub/b.png"]),
    (["--suffix", "-clean"], ["photos/a-clean.jpg", "photos/sub/b-clean.png"]),
])
def test_a_walk_leaves_out_the_copies_of_an_earlier_run(cli, samples, tmp_path, where, copies):
    make_tree(samples, tmp_path / "photos", {"a.jpg": "gps.jpg", "sub/b.png": "image.png"})
    for _ in range(2):
        r = cli("strip", *ALL, "-r", *where, "photos", cwd=tmp_path)
        assert (r.returncode, r.err) == (0, "")
        assert summary(r.out)[:3] == (2, 0, 0)
    expected = sorted(copies + ["photos/a.jpg", "photos/sub/b.png"])
    assert sorted(f"photos/{name}" for name in tree_bytes(tmp_path / "photos")) == expected


# ---- threads -------------------------------------------------------------------

def many_files(samples, root):
    layout = {}
    kinds = ["gps.jpg", "image.png", "truncated.jpg", "text.txt", "no-exif.jpg", "bad-exif.jpg"]
    for i in range(60):
        kind = kinds[i % len(kinds)]
        layout[f"d{i % 4}/f{i:02}{Path(kind).suffix}"] = kind
    return make_tree(samples, root, layout)


@pytest.mark.parametrize("mode", ["to-directory", "in-place"])
def test_many_threads_give_the_same_results_as_one(cli, samples, tmp_path, mode):
    runs = []
    for jobs in ("1", "8", "64"):
        src = many_files(samples, tmp_path / f"run{jobs}" / "src")
        out = tmp_path / f"run{jobs}" / "out"
        where = ["-o", out] if mode == "to-directory" else ["--in-place"]
        r = cli("strip", *ALL, "-r", "-j", jobs, *where, "src", cwd=src.parent)
        assert r.returncode == 1
        runs.append((r.out, r.err, tree_bytes(out if mode == "to-directory" else src)))
    assert runs[0] == runs[1] == runs[2]
    out, err, files = runs[0]
    assert summary(out)[:3] == (40, 10, 10)
    # Errors come in input order, not in the order the threads finished.
    failing = [f"src/d{i % 4}/f{i:02}.jpg" for i in range(2, 60, 6)]
    assert err.splitlines() == [f"photometa: {f}: malformed JPEG data"
                                for f in sorted(failing)]


# ---- the progress line -----------------------------------------------------------

def run_on_terminal(cli, *args, cwd):
    """Runs with a terminal as standard error; what it showed there."""
    leader, follower = pty.openpty()
    try:
        proc = subprocess.Popen([cli.binary, *args], cwd=cwd, stdout=subprocess.PIPE,
                                stderr=follower)
        os.close(follower)
        shown = b""
        while True:
            ready, _, _ = select.select([leader], [], [], 60)
            if not ready:
                break
            try:
                chunk = os.read(leader, 4096)
            except OSError:  # the other side closed
                break
            if not chunk:
                break
            shown += chunk
        out = proc.stdout.read().decode()
        assert proc.wait(timeout=60) in (0, 1)
        return out, shown.decode()
    finally:
        os.close(leader)


def visible_lines(shown):
    """The screen's lines once every "return, erase line" has done its work."""
    lines = shown.replace("\r\n", "\n").split("\n")
    screen = [line.rsplit("\r\x1b[K", 1)[-1] for line in lines]
    assert screen.pop() == ""
    return screen


def test_progress_line_on_a_terminal_only(cli, samples, tmp_path):
    src = many_files(samples, tmp_path / "src")
    r = cli("strip", *ALL, "-r", "-o", "quiet", "src", cwd=tmp_path)
    assert "\r" not in r.err and "stripping" not in r.err

    out, shown = run_on_terminal(cli, "strip", *ALL, "-r", "-o", "shown", "src", cwd=tmp_path)
    assert re.search(r"\r\x1b\[Kstripping \d+/60 files", shown), shown
    # What stays on the screen: the error lines whole, the progress line gone.
    assert visible_lines(shown) == [f"photometa: src/d{i % 4}/f{i:02}.jpg: malformed JPEG data"
                                    for i in sorted(range(2, 60, 6), key=lambda i: (i % 4, i))]
    assert summary(out)[:3] == (40, 10, 10)
    assert tree_bytes(tmp_path / "shown") == tree_bytes(tmp_path / "quiet")


def test_no_progress_line_for_one_file(cli, samples, tmp_path):
    _, shown = run_on_terminal(cli, "strip", *ALL, "-o", "out.jpg", samples / "gps.jpg", cwd=tmp_path)
    assert shown == ""


# ---- interruption --------------------------------------------------------------

def test_a_signal_stops_cleanly_between_files(cli, samples, tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    photo = (samples / "gps.jpg").read_bytes()
    for i in range(3000):
        (src / f"p{i:04}.jpg").write_bytes(photo)
    reference = tmp_path / "reference.jpg"
    assert cli("strip", *ALL, "-o", reference, samples / "gps.jpg").returncode == 0
    out = tmp_path / "out"
    proc = subprocess.Popen([cli.binary, "strip", *ALL, "-r", "-j", "2", "-o", out, src],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    while proc.poll() is None and not (out.exists() and any(out.iterdir())):
        time.sleep(0.001)
    proc.terminate()
    stdout, stderr = proc.communicate(timeout=60)
    if proc.returncode in (0, 1):
        pytest.skip("every file was done before the signal came")
    assert proc.returncode == 128 + 15, stderr
    stripped, failed, skipped, _ = summary(stdout.decode())
    assert failed == skipped == 0
    written = sorted(os.listdir(out))
    assert len(written) == stripped
    assert f"{3000 - stripped} not started (interrupted)" in stdout.decode()
    # No temporary copy left behind, and every copy whole.
    assert all(re.fullmatch(r"p\d{4}\.jpg", name) for name in written)
    assert all((out / name).read_bytes() == reference.read_bytes() for name in written)
