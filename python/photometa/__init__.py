"""Read and remove photo metadata through the photometa shared library.

A thin ctypes layer over the library's five C functions::

    import photometa
    photometa.read("photo.jpg")          # {'make': 'Canon', 'gps_lat': 35.658581, ...}
    photometa.has_gps("photo.jpg")       # True
    photometa.strip("photo.jpg", "clean.jpg", photometa.Level.GPS)

The library is found on first use: the one named by :func:`load`, else the
copy installed beside this package, else the system's library search.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import enum
import json
import os
import threading
from pathlib import Path
from typing import Any, Union

__all__ = [
    "Level",
    "LibraryNotFoundError",
    "PhotometaError",
    "has_gps",
    "library_path",
    "load",
    "read",
    "strip",
    "supported",
    "version",
]

StrPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

# Names of the library, newest ABI first, as they may lie beside the package.
_BESIDE_NAMES = ("libphotometa.so.1", "libphotometa.so")


class PhotometaError(Exception):
    """The library reported a failure for a file."""


class LibraryNotFoundError(PhotometaError, OSError):
    """The shared library could not be found or loaded."""


class Level(enum.IntEnum):
    """How much metadata :func:`strip` removes from a JPEG (a PNG loses all at every level)."""

    ALL = 0  #: every EXIF segment before the image data
    GPS = 1  #: the GPS directory and its pointer
    GPS_DEVICE = 2  #: as GPS, and Make, Model and Software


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
    ``libphotometa.so`` beside this package, then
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


def version() -> str:
    """The library's version text, e.g. ``"1.0.0"``."""
    return _library().exif_version().decode("ascii")


def supported(path: StrPath) -> bool:
    """Whether the file starts with a JPEG or PNG signature (False when it cannot be opened)."""
    return _library().exif_supported(_c_path(path)) == 1


def has_gps(path: StrPath) -> bool:
    """Whether a JPEG's EXIF data points to a GPS directory.

    False also for a JPEG without usable EXIF data. Raises
    :class:`PhotometaError` when the file cannot be loaded or is not a JPEG.
    """
    result = _library().exif_has_gps(_c_path(path))
    if result < 0:
        raise PhotometaError(f"{os.fsdecode(path)!r} could not be loaded or is not a JPEG file")
    return result == 1


def read(path: StrPath) -> dict[str, Any]:
    """The EXIF summary of a JPEG as a dict.

    Keys, each present only when the file holds it: ``make``, ``model``,
    ``datetime``, ``gps_lat``, ``gps_lon``, ``gps_alt``, ``width``, ``height``,
    ``orientation``, ``software``. A JPEG without EXIF data gives ``{}``.
    Raises :class:`PhotometaError` with the library's error text
    (``cannot open file``, ``not a JPEG file``, ``invalid EXIF data``).
    """
    raw = _c_path(path)
    lib = _library()
    with _read_lock:
        text = lib.exif_read(raw)
    doc: dict[str, Any] = json.loads(text.decode("utf-8"))
    if "error" in doc:
        raise PhotometaError(f"{os.fsdecode(path)!r}: {doc['error']}")
    return doc


def strip(src: StrPath, dst: StrPath | None = None, level: Level | int = Level.ALL) -> None:
    """Write a copy of a JPEG or PNG without its metadata at ``level``.

    With ``dst`` None the file is replaced in place, and only when the strip
    succeeds. Raises :class:`ValueError` for a level outside :class:`Level`
    and :class:`PhotometaError` when the library fails (a source that cannot
    be loaded or is neither JPEG nor PNG, a malformed JPEG, a failed write;
    a distinct ``dst`` may then hold a partial copy).
    """
    chosen = Level(level)
    src_raw = _c_path(src)
    dst_raw = src_raw if dst is None else _c_path(dst)
    if _library().exif_strip(src_raw, dst_raw, int(chosen)) != 0:
        target = "in place" if dst is None else f"to {os.fsdecode(dst)!r}"
        raise PhotometaError(f"cannot strip {os.fsdecode(src)!r} {target} at level {chosen.name}")
