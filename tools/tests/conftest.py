"""Fixtures for the photometa command's tests: the binary, the samples and a
few small JPEGs built here."""

import os
import pwd
import shutil
import struct
import subprocess
import tempfile
from pathlib import Path

import pytest


def pytest_addoption(parser):
    parser.addoption("--photometa", required=True, help="the photometa binary")
    parser.addoption("--examples", required=True, help="the directory of sample files")
    parser.addoption("--build-dir", default=None, help="the build to install (cmake --install)")


class Cli:
    """Runs the binary; every argument may be str, bytes or a Path."""

    def __init__(self, binary):
        self.binary = binary
        self.env = None  # the environment every run gets unless one is given

    def __call__(self, *args, cwd=None, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                 input=None, env=None, pass_fds=(), user=None):
        """user: run as this account (and its group alone), from a test run as root."""
        argv = [self.binary] + [os.fsencode(a) if isinstance(a, Path) else a for a in args]
        if input is not None:
            stdin = None
        account = {} if user is None else {
            "user": user, "group": pwd.getpwnam(user).pw_gid, "extra_groups": []}
        result = subprocess.run(argv, cwd=cwd, stdout=stdout, stderr=subprocess.PIPE,
                                stdin=stdin, input=input, env=env if env is not None else self.env, pass_fds=pass_fds,
                                timeout=120, **account)
        result.out = (result.stdout or b"").decode("utf-8", "surrogateescape")
        result.err = result.stderr.decode("utf-8", "surrogateescape")
        return result


@pytest.fixture(scope="session")
def cli(request):
    binary = Path(request.config.getoption("--photometa")).resolve()
    assert binary.is_file(), binary
    return Cli(str(binary))


@pytest.fixture(scope="session")
def cli_for_others(cli):
    """The command as another account can run it wherever the checkout lies
    (below a 0700 directory too): the binary and the library it loads copied
    into a world-readable directory of the test's own."""
    d = Path(tempfile.mkdtemp(prefix="photometa-bin-"))
    d.chmod(0o755)
    shutil.copy2(cli.binary, d / "photometa")
    # The libraries the loader found in the build: this project's own.
    for line in subprocess.run(["ldd", cli.binary], capture_output=True, text=True).stdout.splitlines():
        parts = line.split("=>")
        if len(parts) == 2 and "libphotometa" in parts[0]:
            shutil.copy2(parts[1].split("(")[0].strip(), d / parts[0].strip())
    for f in d.iterdir():
        f.chmod(0o755)
    others = Cli(str(d / "photometa"))
    others.env = dict(os.environ, LD_LIBRARY_PATH=str(d))
    yield others
    shutil.rmtree(d)


@pytest.fixture(scope="session")
def examples(request):
    return Path(request.config.getoption("--examples")).resolve()


# ---- small JPEGs -------------------------------------------------------------

def segment(marker, payload):
    return bytes([0xFF, marker]) + struct.pack(">H", len(payload) + 2) + payload


SCAN = segment(0xDA, b"\x01\x01\x00\x00\x3f\x00") + b"\x12\x34\x56" + b"\xff\xd9"


def jpeg(*segments):
    return b"\xff\xd8" + b"".join(segments) + SCAN


@pytest.fixture(scope="session")
def samples(examples, tmp_path_factory):
    """Every kind of input the tests use, one file each."""
    d = tmp_path_factory.mktemp("samples")
    files = {
        "gps.jpg": (examples / "sample.jpg").read_bytes(),
        "image.png": (examples / "sample.png").read_bytes(),
        "text.txt": (examples / "not-an-image.txt").read_bytes(),
        "no-exif.jpg": jpeg(segment(0xE0, b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00")),
        # The EXIF identifier followed by a TIFF header of no known byte order.
        "bad-exif.jpg": jpeg(segment(0xE1, b"Exif\x00\x00XX\x00\x2a\x00\x00\x00\x08")),
        # A segment whose length runs past the end of the file.
        "truncated.jpg": (examples / "sample.jpg").read_bytes()[:40],
        "empty.jpg": b"",
    }
    for name, data in files.items():
        (d / name).write_bytes(data)
    return d


def tree_bytes(root):
    """Every file below root, by relative path, with its content."""
    return {p.relative_to(root).as_posix(): p.read_bytes()
            for p in sorted(Path(root).rglob("*")) if p.is_file()}


def copy_to(src, dst):
    dst.parent.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(src, dst)
    return dst


def exif_segment(*entries):
    """An APP1 EXIF segment whose IFD0 holds SHORT entries (tag, value)."""
    ifd = struct.pack(">H", len(entries)) + b"".join(
        struct.pack(">HHIHH", tag, 3, 1, value, 0) for tag, value in entries) + b"\0\0\0\0"
    return segment(0xE1, b"Exif\0\0MM\0\x2a\0\0\0\x08" + ifd)


ORIENTATION = 0x0112


# The level the tests written for level all name, now that the command's
# default is private.
ALL = ("--level", "all")
