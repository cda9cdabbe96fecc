"""Where photometa writes and what it reads: each kind of output, standard
input and streams, the orientation warning, gps's exit statuses, walks that
meet symbolic links, the descriptor limit and the installed command."""

import json
import os
import pty
import resource
import signal
import stat
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import ALL, ORIENTATION, copy_to, exif_segment, jpeg, segment, tree_bytes

SAMPLE_DOCUMENT = (
    '{"make":"Canon","model":"Canon EOS 5D Mark IV","datetime":"2026:06:21 10:30:00",'
    '"gps_lat":35.658581,"gps_lon":139.745433,"gps_alt":333.5,"width":320,"height":240,'
    '"orientation":1,"software":"photometa sample 1.0"}')


@pytest.fixture(scope="module")
def stripped(cli, samples, tmp_path_factory):
    """The sample photo as level all writes it."""
    out = tmp_path_factory.mktemp("reference") / "stripped.jpg"
    assert cli("strip", *ALL, "-o", out, samples / "gps.jpg").returncode == 0
    return out.read_bytes()


# ---- each kind of output ---------------------------------------------------------

def new_file(d):
    return "out.jpg", {}


def existing_file(d):
    (d / "out.jpg").write_bytes(b"precious")
    return "out.jpg", {}


def link_to_file(d):
    (d / "target.jpg").write_bytes(b"precious")
    (d / "out.jpg").symlink_to("target.jpg")
    return "out.jpg", {}


def dangling_link(d):
    (d / "out.jpg").symlink_to("missing.jpg")
    return "out.jpg", {}


def directory(d):
    (d / "out").mkdir()
    return "out", {}


def dev_null(d):
    return "/dev/null", {}


def stdout(d):
    return "-", {}


def fifo_with_reader(d):
    os.mkfifo(d / "pipe")
    got = []
    reader = threading.Thread(target=lambda: got.append((d / "pipe").read_bytes()))
    reader.start()
    return "pipe", {"reader": reader, "got": got}


# (setup, extra arguments) -> (status, what stderr holds, the directory afterwards, where the
# stripped copy went). "STRIPPED" stands for the stripped photo's bytes.
OUTPUT_CASES = {
    "new file": (new_file, [], 0, "", {"out.jpg": "STRIPPED"}),
    "existing file": (existing_file, [], 1, "skipped: out.jpg exists (-f replaces it)",
                      {"out.jpg": b"precious"}),
    "existing file, --force": (existing_file, ["--force"], 0, "", {"out.jpg": "STRIPPED"}),
    "link to a file": (link_to_file, [], 1, "skipped: out.jpg exists (-f replaces it)",
                       {"out.jpg": "-> target.jpg", "target.jpg": b"precious"}),
    "link to a file, -f": (link_to_file, ["-f"], 0, "",
                           {"out.jpg": "-> target.jpg", "target.jpg": "STRIPPED"}),
    "dangling link": (dangling_link, ["--force"], 1,
                      "cannot write out.jpg: a symbolic link to a missing file",
                      {"out.jpg": "-> missing.jpg"}),
    "directory": (directory, [], 0, "", {"out/gps.jpg": "STRIPPED"}),
    "/dev/null": (dev_null, [], 0, "", {}),
    "standard output": (stdout, [], 0, "", {}),
    "FIFO with a reader": (fifo_with_reader, [], 0, "", {"pipe": "FIFO"}),
}


def listing(d):
    """Every entry below d: a file's bytes, a link's target, or "FIFO"."""
    found = {}
    for p in sorted(d.rglob("*")):
        name = p.relative_to(d).as_posix()
        if p.is_symlink():
            found[name] = "-> " + os.readlink(p)
        elif stat.S_ISFIFO(p.lstat().st_mode):
            found[name] = "FIFO"
        elif p.is_file():
            found[name] = p.read_bytes()
    return found


@pytest.mark.parametrize("case", OUTPUT_CASES)
def test_each_kind_of_output(cli, samples, stripped, tmp_path, case):
    setup, extra, status, message, after = OUTPUT_CASES[case]
    target, state = setup(tmp_path)
    r = cli("strip", *ALL, *extra, "-o", target, samples / "gps.jpg", cwd=tmp_path)
    if "reader" in state:
        state["reader"].join(timeout=60)
    assert r.returncode == status, r.err
    if message:
        assert r.err == f"photometa: {samples / 'gps.jpg'}: {message}\n"
    else:
        assert r.err == ("1 stripped, 0 failed: metadata removed, 498 bytes\n"
                         if target == "-" else "")
    expected = {name: stripped if value == "STRIPPED" else value for name, value in after.items()}
    assert listing(tmp_path) == expected
    if target == "-":
        assert r.stdout == stripped
    if "got" in state:
        assert state["got"] == [stripped]


@pytest.mark.parametrize("name", ["-", "/dev/stdout", "redirected.jpg"])
def test_a_name_of_standard_output_is_written_through_it(cli, samples, stripped, tmp_path, name):
    """The shell's redirect is written, not replaced; the summary keeps off it."""
    with open(tmp_path / "redirected.jpg", "wb") as out:
        r = cli("strip", *ALL, "-o", name, samples / "gps.jpg", cwd=tmp_path, stdout=out)
    assert (r.returncode, r.err) == (0, "1 stripped, 0 failed: metadata removed, 498 bytes\n")
    assert (tmp_path / "redirected.jpg").read_bytes() == stripped
    assert os.listdir(tmp_path) == ["redirected.jpg"]


@pytest.mark.parametrize("args, message", [
    (["-o", "-", "gps.jpg", "gps2.jpg"], "-o - takes one input file"),
    (["-r", "-o", "-", "."], "-o - takes one input file"),
    (["--in-place", "-"], "standard input ('-') needs -o FILE or -o -"),
    (["--suffix", "-c", "-"], "standard input ('-') needs -o FILE or -o -"),
    (["-o", "out/", "-", "gps.jpg"], "- has no name to write below out/"),
    (["-o", "x.jpg", "-", "-"], "standard input ('-') can be named only once"),
])
def test_standard_streams_misused(cli, samples, tmp_path, args, message):
    copy_to(samples / "gps.jpg", tmp_path / "gps.jpg")
    copy_to(samples / "gps.jpg", tmp_path / "gps2.jpg")
    before = tree_bytes(tmp_path)
    r = cli("strip", *ALL, *args, cwd=tmp_path, input=b"")
    assert r.returncode == 2
    assert message in r.err
    assert tree_bytes(tmp_path) == before


def test_binary_output_to_a_terminal_is_refused(cli, samples, tmp_path):
    leader, follower = pty.openpty()
    try:
        r = cli("strip", *ALL, "-o", "-", samples / "gps.jpg", stdout=follower)
        assert r.returncode == 2
        assert "standard output is a terminal" in r.err
        tty = os.ttyname(follower)
        r = cli("strip", *ALL, "-o", tty, samples / "gps.jpg")
        assert r.returncode == 1
        assert "is a terminal: binary data is not written there" in r.err
    finally:
        os.close(leader)
        os.close(follower)


# ---- standard input and streams ------------------------------------------------

def test_standard_input_for_read_gps_and_strip(cli, samples, stripped, tmp_path):
    photo = (samples / "gps.jpg").read_bytes()
    r = cli("read", "-", input=photo)
    assert (r.returncode, r.out, r.err) == (0, SAMPLE_DOCUMENT + "\n", "")
    r = cli("gps", "-", input=photo)
    assert (r.returncode, r.out) == (0, "yes\n")
    r = cli("strip", *ALL, "-o", "-", "-", input=photo)
    assert (r.returncode, r.stdout) == (0, stripped)
    r = cli("strip", *ALL, "-o", tmp_path / "out.jpg", "-", input=photo)
    assert r.returncode == 0
    assert (tmp_path / "out.jpg").read_bytes() == stripped
    # Among named files, "-" is named as such.
    r = cli("read", "-", samples / "no-exif.jpg", input=photo)
    assert [json.loads(line)["file"] for line in r.out.splitlines()] == [
        "-", str(samples / "no-exif.jpg")]


@pytest.mark.parametrize("command, status, out, reason", [
    (["read", "-"], 1, '{"error":"not a JPEG, PNG, WebP, HEIF, GIF or JPEG XL file"}\n', "not a JPEG, PNG, WebP, HEIF, GIF or JPEG XL file"),
    (["gps", "-"], 2, "", "not a JPEG, PNG, WebP, HEIF, GIF or JPEG XL file"),
    (["strip", *ALL, "-o", "x.jpg", "-"], 1, "0 stripped, 1 failed\n", "not a JPEG, PNG, WebP, HEIF, GIF or JPEG XL file"),
])
def test_standard_input_that_is_no_photo(cli, tmp_path, command, status, out, reason):
    r = cli(*command, cwd=tmp_path, input=b"plain text\n")
    assert (r.returncode, r.out, r.err) == (status, out, f"photometa: -: {reason}\n")
    assert os.listdir(tmp_path) == []


def test_a_pipe_named_by_path_is_read(cli, samples):
    read_end, write_end = os.pipe()
    with os.fdopen(write_end, "wb") as w:
        w.write((samples / "gps.jpg").read_bytes())
    try:
        r = cli("gps", f"/dev/fd/{read_end}", pass_fds=(read_end,))
    finally:
        os.close(read_end)
    assert (r.returncode, r.out, r.err) == (0, "yes\n", "")


def test_piped_dev_stdin(cli, samples):
    r = cli("read", "/dev/stdin", input=(samples / "gps.jpg").read_bytes())
    assert (r.returncode, r.out) == (0, SAMPLE_DOCUMENT + "\n")


@pytest.mark.parametrize("command", [["read", "-"], ["gps", "-"], ["strip", *ALL, "-o", "x.jpg", "-"]])
def test_no_temporary_copy_survives_a_signal(cli, samples, tmp_path, command):
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    proc = subprocess.Popen([cli.binary, *command], cwd=tmp_path, stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env={**os.environ, "TMPDIR": str(scratch)})
    proc.stdin.write((samples / "gps.jpg").read_bytes()[:100])
    proc.stdin.flush()
    time.sleep(0.2)
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=60) == -signal.SIGTERM
    proc.stdin.close()
    assert os.listdir(scratch) == []
    assert sorted(os.listdir(tmp_path)) == ["tmp"]


def test_a_terminal_as_input_is_refused(cli):
    leader, follower = pty.openpty()
    try:
        r = cli("read", "-", stdin=follower)
    finally:
        os.close(leader)
        os.close(follower)
    assert r.returncode == 1
    assert r.err == "photometa: -: is a terminal (pipe or redirect the file in)\n"


# ---- the orientation ------------------------------------------------------------

@pytest.mark.parametrize("orientation, level, warned", [
    (6, "all", True),
    (8, "all", True),
    (1, "all", False),
    (6, "gps", False),
    (6, "gps-device", False),
])
def test_level_all_warns_when_it_drops_the_orientation(cli, tmp_path, orientation, level,
                                                        warned):
    photo = tmp_path / "portrait.jpg"
    photo.write_bytes(jpeg(exif_segment((ORIENTATION, orientation))))
    r = cli("strip", *ALL, "--level", level, "-o", "out.jpg", "portrait.jpg", cwd=tmp_path)
    assert r.returncode == 0
    expected = (f"photometa: portrait.jpg: warning: orientation {orientation} removed with the "
                "EXIF data, so viewers show the photo unrotated; --level private keeps it\n")
    assert r.err == (expected if warned else "")


# ---- gps's exit status, as grep's ------------------------------------------------

@pytest.mark.parametrize("names, quiet, status", [
    (["gps.jpg"], False, 0),
    (["no-exif.jpg"], False, 1),
    (["no-exif.jpg", "gps.jpg"], False, 0),
    (["missing.jpg"], False, 2),
    (["gps.jpg", "missing.jpg"], False, 2),
    (["gps.jpg", "missing.jpg"], True, 0),
    (["no-exif.jpg", "missing.jpg"], True, 2),
    (["no-exif.jpg"], True, 1),
])
def test_gps_exit_status(cli, samples, names, quiet, status):
    r = cli("gps", *(["-q"] if quiet else []), *names, cwd=samples)
    assert r.returncode == status
    if quiet:
        assert r.out == ""


# ---- walks and symbolic links ---------------------------------------------------

@pytest.fixture
def linked_tree(samples, tmp_path):
    """A tree with a loop, a link up and a link to a photo outside it."""
    tree = tmp_path / "tree"
    copy_to(samples / "gps.jpg", tree / "a.jpg")
    copy_to(samples / "no-exif.jpg", tree / "sub" / "b.jpg")
    copy_to(samples / "text.txt", tree / "notes.txt")
    copy_to(samples / "image.png", tree / "icon.png")
    secret = copy_to(samples / "gps.jpg", tmp_path / "outside" / "secret.jpg")
    (tree / "loop").symlink_to(".")
    (tree / "sub" / "up").symlink_to("..")
    (tree / "evil.jpg").symlink_to("../outside/secret.jpg")
    return tree, secret


def test_read_walks_and_skips_links(cli, linked_tree):
    tree, _ = linked_tree
    r = cli("read", "-r", "tree", cwd=tree.parent)
    assert r.returncode == 0
    assert [json.loads(line) for line in r.out.splitlines()] == [
        {"file": "tree/a.jpg", "exif": json.loads(SAMPLE_DOCUMENT)},
        {"file": "tree/icon.png", "exif": {}},
        {"file": "tree/sub/b.jpg", "exif": {}}]
    assert r.err == "photometa: skipped 1 file that is not a JPEG, PNG, WebP, HEIF, GIF or JPEG XL, 3 symbolic links\n"


def test_gps_walks_and_skips_links(cli, linked_tree):
    tree, _ = linked_tree
    r = cli("gps", "-r", "tree", cwd=tree.parent)
    assert (r.returncode, r.out) == (0, "tree/a.jpg: yes\ntree/icon.png: no\ntree/sub/b.jpg: no\n")
    assert "3 symbolic links" in r.err


@pytest.mark.parametrize("where", [["--in-place"], ["-o", "pub"], ["--suffix", "-c"]])
def test_strip_never_reaches_out_of_the_tree(cli, linked_tree, where):
    tree, secret = linked_tree
    before = secret.read_bytes()
    r = cli("strip", *ALL, "-r", *where, "tree", cwd=tree.parent)
    assert r.returncode == 0, r.err
    assert r.out.startswith("3 stripped, 0 failed, 1 skipped (not JPEG, PNG, WebP, HEIF, GIF or JPEG XL), "
                            "3 symbolic links skipped: ")
    assert secret.read_bytes() == before
    assert os.listdir(secret.parent) == ["secret.jpg"]
    assert os.readlink(tree / "evil.jpg") == "../outside/secret.jpg"
    if "pub" in where:
        assert sorted(tree_bytes(tree.parent / "pub")) == ["a.jpg", "icon.png", "sub/b.jpg"]


@pytest.mark.parametrize("force", [[], ["--force"]], ids=["plain", "force"])
@pytest.mark.parametrize("walk", [True, False], ids=["walk", "named"])
def test_suffix_never_follows_what_is_at_the_copys_name(cli, samples, stripped, tmp_path, walk,
                                                        force):
    """A link or FIFO planted at the copy's name stays; only an earlier copy is replaced."""
    tree = tmp_path / "tree"
    for name in ("link", "fifo", "old"):
        copy_to(samples / "gps.jpg", tree / f"{name}.jpg")
    victim = tmp_path / "outside" / "victim.txt"
    victim.parent.mkdir()
    victim.write_bytes(b"not a photo\n")
    (tree / "link-clean.jpg").symlink_to("../outside/victim.txt")
    os.mkfifo(tree / "fifo-clean.jpg")
    (tree / "old-clean.jpg").write_bytes(b"an earlier copy")
    inputs = ["-r", "tree"] if walk else ["tree/link.jpg", "tree/fifo.jpg", "tree/old.jpg"]
    r = cli("strip", *ALL, *force, "--suffix", "-clean", *inputs, cwd=tmp_path)
    assert r.returncode == 1
    assert r.out.startswith("1 stripped, 2 failed")
    lines = r.err.splitlines()
    for name in ("link", "fifo"):
        assert (f"photometa: tree/{name}.jpg: tree/{name}-clean.jpg exists and is not a "
                "regular file") in lines, r.err
    assert victim.read_bytes() == b"not a photo\n"
    assert os.listdir(victim.parent) == ["victim.txt"]
    assert os.readlink(tree / "link-clean.jpg") == "../outside/victim.txt"
    assert stat.S_ISFIFO(os.lstat(tree / "fifo-clean.jpg").st_mode)
    assert (tree / "old-clean.jpg").read_bytes() == stripped
    assert sorted(os.listdir(tree)) == ["fifo-clean.jpg", "fifo.jpg", "link-clean.jpg",
                                        "link.jpg", "old-clean.jpg", "old.jpg"]


def test_read_lines_gives_one_shape_whatever_the_count(cli, samples):
    r = cli("read", "--lines", samples / "gps.jpg")
    assert r.returncode == 0
    assert json.loads(r.out) == {"file": str(samples / "gps.jpg"),
                                 "exif": json.loads(SAMPLE_DOCUMENT)}


# ---- the descriptor limit -------------------------------------------------------

def test_workers_stay_within_the_descriptor_limit(cli, samples, tmp_path):
    photos = tmp_path / "photos"
    for i in range(300):
        copy_to(samples / "gps.jpg", photos / f"d{i % 3}" / f"p{i:03}.jpg")

    def low_limit():
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, hard))

    r = subprocess.run([cli.binary, "strip", *ALL, "-r", "-j", "1024", "--in-place", photos],
                       capture_output=True, preexec_fn=low_limit, timeout=120)
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout == b"300 stripped, 0 failed: metadata removed, 149400 bytes (145.9 KiB)\n"


# ---- the installed command -----------------------------------------------------

def test_the_installed_command_finds_its_library(cli, request, samples, tmp_path):
    build = request.config.getoption("--build-dir")
    if build is None:
        pytest.skip("no --build-dir given")
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True,
                   capture_output=True, timeout=120)
    env = {**os.environ, "LD_LIBRARY_PATH": ""}
    installed = Path(prefix / "bin" / "photometa")
    r = subprocess.run([installed, "--version"], capture_output=True, env=env, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout == cli("--version").stdout
    r = subprocess.run([installed, "gps", samples / "gps.jpg"], capture_output=True, env=env,
                       timeout=60)
    assert (r.returncode, r.stdout) == (0, b"yes\n")


@pytest.mark.parametrize("force, kept", [([], True), (["--force"], False)])
def test_names_already_below_an_output_directory(cli, samples, stripped, tmp_path, force, kept):
    for name in ("a.jpg", "b.jpg", "c.jpg"):
        copy_to(samples / "gps.jpg", tmp_path / "src" / name)
    out = tmp_path / "out"
    out.mkdir()
    (out / "a.jpg").write_bytes(b"precious")
    (out / "b.jpg").symlink_to("missing.jpg")
    copy_to(samples / "gps.jpg", tmp_path / "src" / "d.jpg")
    (tmp_path / "victim.txt").write_bytes(b"not a photo")
    (out / "d.jpg").symlink_to("../victim.txt")
    r = cli("strip", *ALL, *force, "-r", "-o", "out", "src", cwd=tmp_path)
    assert r.returncode == 1  # the links fail either way: names made below -o are not followed
    lines = r.err.splitlines()
    for name in ("b", "d"):
        assert f"photometa: src/{name}.jpg: out/{name}.jpg exists and is not a regular file" in lines
    assert (tmp_path / "victim.txt").read_bytes() == b"not a photo"
    assert os.readlink(out / "d.jpg") == "../victim.txt"
    assert ("photometa: src/a.jpg: skipped: out/a.jpg exists (-f replaces it)" in lines) == kept
    assert (out / "a.jpg").read_bytes() == (b"precious" if kept else stripped)
    assert os.readlink(out / "b.jpg") == "missing.jpg"
    assert (out / "c.jpg").read_bytes() == stripped
    assert sorted(os.listdir(out)) == ["a.jpg", "b.jpg", "c.jpg", "d.jpg"]


def test_a_walk_in_place_keeps_each_files_mode_and_leaves_no_temporary(cli, samples, stripped,
                                                                       tmp_path):
    for i, mode in enumerate((0o600, 0o644, 0o604)):
        photo = copy_to(samples / "gps.jpg", tmp_path / "tree" / f"d{i}" / "p.jpg")
        photo.chmod(mode)
    r = cli("strip", *ALL, "-r", "--in-place", "tree", cwd=tmp_path)
    assert (r.returncode, r.err) == (0, "")
    assert tree_bytes(tmp_path / "tree") == {f"d{i}/p.jpg": stripped for i in range(3)}
    assert sorted(p.name for p in (tmp_path / "tree").rglob("*")) == ["d0", "d1", "d2", "p.jpg",
                                                                      "p.jpg", "p.jpg"]
    assert [(tmp_path / "tree" / f"d{i}" / "p.jpg").stat().st_mode & 0o777 for i in range(3)] == [
        0o600, 0o644, 0o604]
