"""Read and remove photo metadata through the photometa shared library.

A thin ctypes layer over the library's five C functions::

    import photometa
    photometa.read("photo.jpg")          # {'make': 'Canon', 'gps_lat': 35.658581, ...}
    photometa.has_gps("photo.jpg")       # True
    photometa.strip("photo.jpg", "clean.jpg", photometa.Level.GPS)

The library is found on first use: the one named by :func:`load`, else the
copy inside this package (the wheel carries one), else the system's library
search.

Failures: a file that cannot be opened raises the matching :class:`OSError`
subclass (``FileNotFoundError``, ``PermissionError``, ``IsADirectoryError``,
...) with ``errno`` and ``filename``; a file whose content the library refuses
raises a :class:`PhotometaError` subclass with ``filename`` and ``reason``.
The library itself answers only "failed": the cause is found afterwards by
asking the file system about the path, as the ``photometa`` command does.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import enum
import errno
import json
import os
import stat
import threading
from pathlib import Path
from typing import Any, Union

__version__ = "1.0.0"

__all__ = [
    "FileTooLargeError",
    "InvalidExifError",
    "Level",
    "LibraryNotFoundError",
    "MAX_FILE_SIZE",
    "MalformedDataError",
    "PhotometaError",
    "UnsupportedFileError",
    "WriteError",
    "__version__",
    "has_gps",
    "library_path",
    "library_version",
    "load",
    "read",
    "strip",
    "supported",
    "version",
]

StrPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

# Names of the library, newest ABI first, as they may lie inside the package.
_BESIDE_NAMES = ("libphotometa.so.1", "libphotometa.so")

# The most the library loads of one file.
MAX_FILE_SIZE = 64 * 1024 * 1024


class PhotometaError(Exception):
    """The library refused a file; ``filename`` names it and ``reason`` says why."""

    def __init__(self, filename: str | None, reason: str) -> None:
        self.filename = filename
        self.reason = reason
        self._message = f"{filename!r}: {reason}" if filename is not None else reason
        super().__init__(self._message)

    def __str__(self) -> str:  # also for the subclasses that are OSErrors
        return self._message


class UnsupportedFileError(PhotometaError):
    """Not a JPEG (for read and has_gps) or neither JPEG nor PNG (for strip), an empty file, or not a regular file."""


class FileTooLargeError(PhotometaError):
    """Larger than the 64 MiB the library loads."""


class InvalidExifError(PhotometaError):
    """A JPEG whose EXIF data cannot be read (read only: has_gps answers False)."""


class MalformedDataError(PhotometaError):
    """A JPEG whose segments the stripper cannot follow (a PNG's chunks are always copied or dropped)."""


class WriteError(PhotometaError, OSError):
    """The stripped copy could not be written, and the file system names no cause."""

    def __init__(self, filename: str | None, reason: str) -> None:
        PhotometaError.__init__(self, filename, reason)


class LibraryNotFoundError(PhotometaError, OSError):
    """The shared library could not be found or loaded."""

    def __init__(self, message: str) -> None:
        PhotometaError.__init__(self, None, message)


class Level(enum.IntEnum):
    """How much metadata :func:`strip` removes from a JPEG (a PNG loses all at every level).

    Also from its names, in either case and with ``-`` for ``_``:
    ``Level("gps")``, ``Level("gps-device")``, ``Level["GPS_DEVICE"]``.
    """

    ALL = 0  #: every EXIF segment before the image data
    GPS = 1  #: the GPS data and its pointer
    GPS_DEVICE = 2  #: as GPS, and Make, Model and Software

    @classmethod
    def _missing_(cls, value: object) -> Level | None:
        if isinstance(value, str):
            return cls.__members__.get(value.strip().upper().replace("-", "_"))
        return None


# exif_read writes one static buffer inside the library, and ctypes drops the
# GIL for the call: the call and the copy of its result must not interleave.
_read_lock = threading.Lock()
_load_lock = threading.Lock()
_lib: ctypes.CDLL | None = None
_lib_path: str | None = None


def _bind(lib: ctypes.CDLL) -> None:
    c_path = ctypes.c_char_p
    lib.exif_version.argtypes = []
    lib.exif_version.restype = ctypes.c_char_p
    lib.exif_supported.argtypes = [c_path]
    lib.exif_supported.restype = ctypes.c_int
    lib.exif_has_gps.argtypes = [c_path]
    lib.exif_has_gps.restype = ctypes.c_int
    lib.exif_read.argtypes = [c_path]
    lib.exif_read.restype = ctypes.c_char_p  # copied into bytes before the call returns
    lib.exif_strip.argtypes = [c_path, c_path, ctypes.c_int]
    lib.exif_strip.restype = ctypes.c_int


def _open(name: str) -> ctypes.CDLL:
    lib = ctypes.CDLL(name)
    try:
        _bind(lib)
    except AttributeError as err:
        raise LibraryNotFoundError(f"{name} is not the photometa library: {err}") from None
    return lib


def load(path: StrPath | None = None) -> str:
    """Load the shared library and return the path it was loaded from.

    With ``path``, load exactly that file (replacing a library loaded before).
    Without it, search as first use does: ``libphotometa.so.1`` or
    ``libphotometa.so`` inside this package, then
    ``ctypes.util.find_library("photometa")``. Raises
    :class:`LibraryNotFoundError` naming every place searched.
    """
    global _lib, _lib_path
    with _load_lock:
        if path is not None:
            name = os.fsdecode(path)
            try:
                lib = _open(name)
            except OSError as err:
                raise LibraryNotFoundError(f"cannot load the photometa library {name!r}: {err}") from None
        else:
            lib, name = _search()
        _lib, _lib_path = lib, name
        return name


def _search() -> tuple[ctypes.CDLL, str]:
    tried: list[str] = []
    here = Path(__file__).resolve().parent
    for base in _BESIDE_NAMES:
        candidate = here / base
        if candidate.is_file():
            try:
                return _open(str(candidate)), str(candidate)
            except OSError as err:
                tried.append(f"{candidate} ({err})")
        else:
            tried.append(f"{candidate} (absent)")
    found = ctypes.util.find_library("photometa")
    if found is not None:
        try:
            return _open(found), found
        except OSError as err:
            tried.append(f"system library {found!r} ({err})")
    else:
        tried.append("the system's library search for 'photometa' (nothing found)")
    raise LibraryNotFoundError(
        "cannot find the photometa shared library; searched: "
        + "; ".join(tried)
        + ". Call photometa.load(path) with the path of libphotometa.so."
    )


def _library() -> ctypes.CDLL:
    lib = _lib
    if lib is None:
        load()
        lib = _lib
        assert lib is not None
    return lib


def library_path() -> str:
    """The path or name the shared library was loaded from (loading it if needed)."""
    _library()
    assert _lib_path is not None
    return _lib_path


def _c_path(path: StrPath) -> bytes:
    raw = os.fsencode(path)
    if b"\0" in raw:
        # A C string would end at the NUL and name another file.
        raise ValueError(f"embedded null byte in path {path!r}")
    return raw


# ---- why a call failed ------------------------------------------------------


def _os_error(code: int, filename: str) -> OSError:
    # OSError(errno, ...) is constructed as the matching subclass.
    return OSError(code, os.strerror(code), filename)


def _load_problem(raw: bytes, name: str) -> Exception | None:
    """Why the library cannot load the file, or None when nothing is seen wrong."""
    try:
        st = os.stat(raw)
    except OSError as err:
        return _os_error(err.errno, name)
    if stat.S_ISDIR(st.st_mode):
        return _os_error(errno.EISDIR, name)
    if not stat.S_ISREG(st.st_mode):
        return UnsupportedFileError(name, "not a regular file")
    try:
        # O_NONBLOCK: a FIFO swapped in since the stat must not hang the call.
        fd = os.open(raw, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
    except OSError as err:
        return _os_error(err.errno, name)
    os.close(fd)
    if st.st_size == 0:
        return UnsupportedFileError(name, "empty file")
    if st.st_size > MAX_FILE_SIZE:
        return FileTooLargeError(name, "larger than 64 MiB")
    return None


def _unloadable(raw: bytes, name: str) -> Exception:
    return _load_problem(raw, name) or PhotometaError(name, "cannot be read")


def _write_problem(src: bytes, dst: bytes | None) -> Exception:
    """Why a strip whose source is whole could not write its copy."""
    if dst is None:
        # In place: a temporary copy is written beside the file, then renamed over it.
        directory = os.path.dirname(os.path.abspath(src)) or "/"
        if not os.access(directory, os.W_OK):
            return _os_error(errno.EACCES, os.fsdecode(directory))
        return WriteError(os.fsdecode(src), "replacing the file failed")
    name = os.fsdecode(dst)
    directory = os.path.dirname(os.path.abspath(dst)) or "/"
    try:
        st = os.stat(directory)
    except OSError as err:
        return _os_error(err.errno, name)
    if not stat.S_ISDIR(st.st_mode):
        return _os_error(errno.ENOTDIR, name)
    try:
        target = os.stat(dst)
    except FileNotFoundError:
        target = None
    except OSError as err:
        return _os_error(err.errno, name)
    if target is not None and stat.S_ISDIR(target.st_mode):
        return _os_error(errno.EISDIR, name)
    if target is None and not os.access(directory, os.W_OK):
        return _os_error(errno.EACCES, name)
    if target is not None and not os.access(dst, os.W_OK):
        return _os_error(errno.EACCES, name)
    if target is not None and stat.S_ISREG(target.st_mode):
        fs = os.statvfs(dst)
        if fs.f_bavail == 0:
            return _os_error(errno.ENOSPC, name)
    return WriteError(name, "writing the copy failed")


# ---- the calls --------------------------------------------------------------


def library_version() -> str:
    """The shared library's version text, e.g. ``"1.0.0"`` (the package's is ``__version__``)."""
    return _library().exif_version().decode("ascii")


version = library_version


def supported(path: StrPath) -> bool:
    """Whether the file starts with a JPEG or PNG signature.

    False also when it cannot be opened: this call never raises for a file.
    """
    return _library().exif_supported(_c_path(path)) == 1


def has_gps(path: StrPath) -> bool:
    """Whether a JPEG's EXIF data points to GPS data.

    False also for a JPEG without usable EXIF data. Raises :class:`OSError`
    when the file cannot be opened, :class:`UnsupportedFileError` when it is
    not a JPEG (or empty), :class:`FileTooLargeError` over 64 MiB.
    """
    raw = _c_path(path)
    result = _library().exif_has_gps(raw)
    if result < 0:
        name = os.fsdecode(path)
        raise _load_problem(raw, name) or UnsupportedFileError(name, "not a JPEG file")
    return result == 1


_READ_ERRORS: dict[str, type[PhotometaError]] = {
    "not a JPEG file": UnsupportedFileError,
    "invalid EXIF data": InvalidExifError,
}


def read(path: StrPath) -> dict[str, Any]:
    """The EXIF summary of a JPEG as a dict.

    Keys, each present only when the file holds it: ``make``, ``model``,
    ``datetime``, ``gps_lat``, ``gps_lon``, ``gps_alt``, ``width``, ``height``,
    ``orientation``, ``software``. A JPEG without EXIF data gives ``{}``.
    Raises :class:`OSError` when the file cannot be opened,
    :class:`UnsupportedFileError` (not a JPEG, empty), :class:`FileTooLargeError`,
    :class:`InvalidExifError`.
    """
    raw = _c_path(path)
    lib = _library()
    with _read_lock:
        text = lib.exif_read(raw)
    doc: dict[str, Any] = json.loads(text.decode("utf-8"))
    if "error" in doc:
        name = os.fsdecode(path)
        error = str(doc["error"])
        if error == "cannot open file":
            raise _unloadable(raw, name)
        raise _READ_ERRORS.get(error, PhotometaError)(name, error)
    return doc


def strip(src: StrPath, dst: StrPath | None = None, level: Level | int | str = Level.ALL) -> None:
    """Write a copy of a JPEG or PNG without its metadata at ``level``.

    With ``dst`` None the file is replaced in place, and only when the strip
    succeeds. ``level`` is a :class:`Level`, its value or its name. Raises
    :class:`ValueError` for another level; for the source, :class:`OSError`
    when it cannot be opened, :class:`UnsupportedFileError` (neither JPEG nor
    PNG, empty), :class:`FileTooLargeError`, :class:`MalformedDataError` (a
    distinct ``dst`` may then hold a partial copy); for the copy,
    :class:`OSError` with the destination (or, in place, its directory) as
    ``filename``, or :class:`WriteError` when the file system names no cause.
    """
    chosen = Level(level)
    src_raw = _c_path(src)
    dst_raw = None if dst is None else _c_path(dst)
    lib = _library()
    if lib.exif_strip(src_raw, src_raw if dst_raw is None else dst_raw, int(chosen)) == 0:
        return
    name = os.fsdecode(src)
    if problem := _load_problem(src_raw, name):
        raise problem
    if lib.exif_supported(src_raw) != 1:
        raise UnsupportedFileError(name, "not a JPEG or PNG file")
    # A dry run tells a JPEG the stripper cannot follow from a failed write
    # (the PNG stripper fails only on its output).
    if lib.exif_has_gps(src_raw) >= 0 and lib.exif_strip(src_raw, b"/dev/null", int(chosen)) != 0:
        raise MalformedDataError(name, "malformed JPEG data")
    raise _write_problem(src_raw, dst_raw)
from ._audit import audit as audit  # noqa: E402  (the audit library, loaded beside this one)
