"""read, gps, supported, --version, --help and the usage errors, on the real
binary."""

import json
import os
import re

import pytest

from conftest import ALL

SAMPLE_DOCUMENT = (
    '{"make":"Canon","model":"Canon EOS 5D Mark IV","datetime":"2026:06:21 10:30:00",'
    '"gps_lat":35.658581,"gps_lon":139.745433,"gps_alt":333.5,"width":320,"height":240,'
    '"orientation":1,"software":"photometa sample 1.0"}')


# ---- version and help --------------------------------------------------------

def test_version_is_the_librarys(cli):
    r = cli("--version")
    assert (r.returncode, r.err) == (0, "")
    assert re.fullmatch(r"photometa \d+\.\d+\.\d+\n", r.out)


@pytest.mark.parametrize("args, heading", [
    (["--help"], "usage: photometa COMMAND"),
    (["-h"], "usage: photometa COMMAND"),
    (["help"], "usage: photometa COMMAND"),
    (["read", "--help"], "usage: photometa read"),
    (["gps", "--help"], "usage: photometa gps"),
    (["supported", "--help"], "usage: photometa supported"),
    (["strip", *ALL, "--help"], "usage: photometa strip"),
    (["help", "strip"], "usage: photometa strip"),
    # Help wins over the rest of the line, which is not checked.
    (["strip", *ALL, "--in-place", "--help"], "usage: photometa strip"),
])
def test_help_goes_to_stdout(cli, args, heading):
    r = cli(*args)
    assert (r.returncode, r.err) == (0, "")
    assert r.out.startswith(heading)


@pytest.mark.parametrize("args, message", [
    ([], "usage: photometa COMMAND"),
    (["frob"], "unknown command 'frob'"),
    (["--frob"], "unknown option '--frob'"),
    (["read"], "no files given"),
    (["gps", "-x", "a.jpg"], "unknown option '-x'"),
    (["supported"], "no files given"),
    (["strip", *ALL, "a.jpg"], "-o OUT, --in-place or --suffix SUF"),
    (["strip", *ALL, "--in-place"], "no files given"),
    (["strip", *ALL, "-o", "x.jpg", "--in-place", "a.jpg"], "only one of"),
    (["strip", *ALL, "--suffix", "-c", "--suffix", "-d", "a.jpg"], "only one of"),
    (["strip", *ALL, "--level", "most", "--in-place", "a.jpg"], "unknown level 'most'"),
    (["strip", *ALL, "--level"], "--level needs a value"),
    (["strip", *ALL, "-o"], "-o needs a value"),
    (["strip", *ALL, "-j", "0", "--in-place", "a.jpg"], "-j takes a number"),
    (["strip", *ALL, "-j", "four", "--in-place", "a.jpg"], "-j takes a number"),
    (["strip", *ALL, "--jobs=2x", "--in-place", "a.jpg"], "-j takes a number"),
    (["strip", *ALL, "--suffix", "", "a.jpg"], "--suffix needs a text"),
    (["strip", *ALL, "--suffix", "x/y", "a.jpg"], "--suffix needs a text"),
    (["strip", *ALL, "--frob", "--in-place", "a.jpg"], "unknown option '--frob'"),
])
def test_usage_errors_exit_2_and_write_nothing(cli, tmp_path, args, message):
    (tmp_path / "a.jpg").write_bytes(b"\xff\xd8\xff\xd9")
    r = cli(*args, cwd=tmp_path)
    assert r.returncode == 2
    assert r.out == ""
    assert message in r.err
    assert sorted(os.listdir(tmp_path)) == ["a.jpg"]


def test_a_failed_write_to_stdout_is_an_error(cli, examples):
    with open("/dev/full", "wb") as full:
        r = cli("read", examples / "sample.jpg", stdout=full)
    assert r.returncode == 1
    assert r.err == "photometa: cannot write to standard output\n"


def test_double_dash_ends_options(cli, tmp_path, examples):
    (tmp_path / "-odd.jpg").write_bytes((examples / "sample.jpg").read_bytes())
    r = cli("gps", "--", "-odd.jpg", cwd=tmp_path)
    assert (r.returncode, r.out) == (0, "yes\n")


# ---- read --------------------------------------------------------------------

def test_read_one_file_prints_the_librarys_document(cli, examples):
    r = cli("read", examples / "sample.jpg")
    assert (r.returncode, r.out, r.err) == (0, SAMPLE_DOCUMENT + "\n", "")


# One file that fails gives its reason on standard output as several do.
@pytest.mark.parametrize("name, status, document, reason", [
    ("no-exif.jpg", 0, "{}", None),
    ("bad-exif.jpg", 1, '{"error":"invalid EXIF data"}', "invalid EXIF data"),
    ("image.png", 0, "{}", None),
    ("text.txt", 1, '{"error":"not a JPEG, PNG, WebP, HEIF, GIF or JPEG XL file"}', "not a JPEG, PNG, WebP, HEIF, GIF or JPEG XL file"),
    ("empty.jpg", 1, '{"error":"empty file"}', "empty file"),
    ("missing.jpg", 1, '{"error":"no such file"}', "no such file"),
    (".", 1, '{"error":"is a directory (-r walks it)"}', "is a directory (-r walks it)"),
])
def test_read_one_file_outcomes(cli, samples, name, status, document, reason):
    path = samples / name
    r = cli("read", path)
    assert (r.returncode, r.out) == (status, document + "\n")
    assert r.err == ("" if reason is None else f"photometa: {path}: {reason}\n")


def test_read_several_files_gives_one_json_object_per_line(cli, samples):
    names = ["gps.jpg", "no-exif.jpg", "image.png", "missing.jpg", "bad-exif.jpg"]
    r = cli("read", *[samples / n for n in names])
    assert r.returncode == 1
    lines = [json.loads(line) for line in r.out.splitlines()]
    assert lines == [
        {"file": str(samples / "gps.jpg"), "exif": json.loads(SAMPLE_DOCUMENT)},
        {"file": str(samples / "no-exif.jpg"), "exif": {}},
        {"file": str(samples / "image.png"), "exif": {}},
        {"file": str(samples / "missing.jpg"), "error": "no such file"},
        {"file": str(samples / "bad-exif.jpg"), "error": "invalid EXIF data"},
    ]
    assert r.err.splitlines() == [
        f"photometa: {samples / 'missing.jpg'}: no such file",
        f"photometa: {samples / 'bad-exif.jpg'}: invalid EXIF data",
    ]


def test_read_several_summaries_exit_0_an_empty_one_included(cli, samples):
    r = cli("read", samples / "gps.jpg", samples / "no-exif.jpg")
    assert (r.returncode, r.err) == (0, "")
    assert len(r.out.splitlines()) == 2


NAMES = [
    b'quote".jpg', b"back\\slash.jpg", b"new\nline.jpg", b"tab\t.jpg", b"caf\xc3\xa9.jpg",
    b"\xe6\x9d\xb1\xe4\xba\xac.jpg", b"latin1-\xe9.jpg", b"lone-\xff.jpg", b"overlong-\xc0\xaf.jpg",
    b"surrogate-\xed\xa0\x80.jpg", b"cut-\xe2\x82.jpg", b"bell\x07.jpg",
]


def test_read_file_names_are_valid_json_that_gives_the_bytes_back(cli, examples, tmp_path):
    photo = (examples / "sample.jpg").read_bytes()
    paths = []
    for name in NAMES:
        path = os.path.join(os.fsencode(tmp_path), name)
        with open(path, "wb") as f:
            f.write(photo)
        paths.append(path)
    r = cli("read", *paths)
    assert r.returncode == 0
    lines = r.stdout.split(b"\n")
    assert lines.pop() == b""
    # Strict UTF-8 text, one document a line, whatever the names held.
    got = [json.loads(line.decode("utf-8")) for line in lines]
    assert [os.fsencode(doc["file"]) for doc in got] == paths
    assert all(doc["exif"] == json.loads(SAMPLE_DOCUMENT) for doc in got)


def test_error_messages_escape_control_characters_and_stray_bytes(cli, tmp_path):
    name = b"evil\n\x1b[2J\xff.txt"
    path = os.path.join(os.fsencode(tmp_path), name)
    with open(path, "wb") as f:
        f.write(b"not an image")
    r = cli("gps", path)
    assert r.returncode == 2
    assert r.stderr == b"photometa: " + os.fsencode(tmp_path) + \
        b"/evil\\x0a\\x1b[2J\\xff.txt: not a JPEG, PNG, WebP, HEIF, GIF or JPEG XL file\n"


# ---- gps ---------------------------------------------------------------------

# As grep: 0 when a file has GPS data, 1 when none has, 2 on an error.
@pytest.mark.parametrize("name, status, out, reason", [
    ("gps.jpg", 0, "yes\n", None),
    ("no-exif.jpg", 1, "no\n", None),
    ("bad-exif.jpg", 1, "no\n", None),
    ("image.png", 1, "no\n", None),
    ("text.txt", 2, "", "not a JPEG, PNG, WebP, HEIF, GIF or JPEG XL file"),
    ("empty.jpg", 2, "", "empty file"),
    ("missing.jpg", 2, "", "no such file"),
])
def test_gps_one_file(cli, samples, name, status, out, reason):
    path = samples / name
    r = cli("gps", path)
    assert (r.returncode, r.out) == (status, out)
    assert r.err == ("" if reason is None else f"photometa: {path}: {reason}\n")


def test_gps_several_files_are_named(cli, samples):
    r = cli("gps", "gps.jpg", "no-exif.jpg", "text.txt", "gps.jpg", cwd=samples)
    assert r.returncode == 2
    assert r.out == "gps.jpg: yes\nno-exif.jpg: no\ngps.jpg: yes\n"
    assert r.err == "photometa: text.txt: not a JPEG, PNG, WebP, HEIF, GIF or JPEG XL file\n"


def test_gps_of_the_bundled_samples(cli, examples):
    r = cli("gps", "sample.jpg", "sample.png", "not-an-image.txt", cwd=examples)
    assert r.returncode == 2
    assert r.out == "sample.jpg: yes\nsample.png: no\n"
    assert r.err.splitlines() == ["photometa: not-an-image.txt: not a JPEG, PNG, WebP, HEIF, GIF or JPEG XL file"]


# ---- supported ---------------------------------------------------------------

def test_supported(cli, samples):
    r = cli("supported", "gps.jpg", "image.png", "text.txt", "empty.jpg", "truncated.jpg",
            "missing.jpg", ".", cwd=samples)
    assert r.returncode == 1
    assert r.out == ("gps.jpg: yes (JPEG)\nimage.png: yes (PNG)\ntext.txt: no\nempty.jpg: no\n"
                     "truncated.jpg: yes (JPEG)\n")
    assert r.err == "photometa: missing.jpg: no such file\nphotometa: .: is a directory\n"


@pytest.mark.parametrize("name, out", [("sample.jpg", "yes (JPEG)\n"), ("sample.png", "yes (PNG)\n"),
                                       ("not-an-image.txt", "no\n")])
def test_supported_one_file_answers_and_exits_0(cli, examples, name, out):
    r = cli("supported", examples / name)
    assert (r.returncode, r.out, r.err) == (0, out, "")


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads every file")
def test_unreadable_file(cli, tmp_path, examples):
    path = tmp_path / "locked.jpg"
    path.write_bytes((examples / "sample.jpg").read_bytes())
    path.chmod(0)
    for command, status in (("read", 1), ("gps", 2), ("supported", 1)):
        r = cli(command, path)
        assert r.returncode == status
        assert r.err == f"photometa: {path}: permission denied\n"


# ---- files the library refuses by size or kind -------------------------------

@pytest.fixture
def oversized(tmp_path, examples):
    """A JPEG one byte past the 64 MiB the library loads (sparse, so cheap)."""
    path = tmp_path / "huge.jpg"
    with open(path, "wb") as f:
        f.write((examples / "sample.jpg").read_bytes())
        f.truncate(64 * 1024 * 1024 + 1)
    return path


def test_oversized_file(cli, oversized, tmp_path):
    reason = f"photometa: {oversized}: larger than 64 MiB\n"
    r = cli("read", oversized)
    assert (r.returncode, r.out, r.err) == (1, '{"error":"larger than 64 MiB"}\n', reason)
    r = cli("gps", oversized)
    assert (r.returncode, r.out, r.err) == (2, "", reason)
    # The signature test reads the first bytes only, so it still answers.
    r = cli("supported", oversized)
    assert (r.returncode, r.out, r.err) == (0, "yes (JPEG)\n", "")
    r = cli("strip", *ALL, "-o", tmp_path / "out.jpg", oversized)
    assert (r.returncode, r.err) == (1, reason)
    assert not (tmp_path / "out.jpg").exists()


# A FIFO is read as a stream; without a writer it is empty at once.
@pytest.mark.parametrize("command, status, reason", [
    (["read"], 1, "empty file"),
    (["gps"], 2, "empty file"),
    (["supported"], 1, "not a regular file"),
    (["strip", *ALL, "-o", "out"], 1, "not a JPEG, PNG, WebP, HEIF, GIF or JPEG XL file"),
])
def test_a_fifo_without_a_writer_does_not_block(cli, tmp_path, command, status, reason):
    fifo = tmp_path / "pipe.jpg"
    os.mkfifo(fifo)
    r = cli(*command, fifo, cwd=tmp_path)
    assert r.returncode == status
    assert f"photometa: {fifo}: {reason}\n" in r.err
    assert sorted(os.listdir(tmp_path)) == ["pipe.jpg"]
