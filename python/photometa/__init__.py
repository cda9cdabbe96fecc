"""Read and remove photo metadata through the photometa shared library.

A thin ctypes layer over the library's five C functions::

    import photometa
    photometa.read("photo.jpg")          # {'make': 'Canon', 'gps_lat': 35.658581, ...}
    photometa.has_gps("photo.jpg")       # True
    photometa.strip("photo.jpg", "clean.jpg")             # level private
    photometa.strip("photo.jpg", "clean.jpg", "gps", overwrite=True)
    clean = photometa.strip(upload_bytes)                  # bytes in, bytes out

Paths are ``str`` or :class:`os.PathLike`; ``bytes``, ``bytearray``,
``memoryview`` and binary file objects are the photo's content, handed to the
library as an anonymous memory file (never a name on disk).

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
from contextlib import contextmanager
from pathlib import Path
from typing import Any, BinaryIO, Iterator, Literal, Union, overload

__version__ = "1.1.0"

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
    "audit",
    "has_gps",
    "library_path",
    "library_version",
    "load",
    "read",
    "strip",
    "supported",
    "version",
]

StrPath = Union[str, "os.PathLike[str]", "os.PathLike[bytes]"]
# The content of a photo: bytes-like, or a binary file object read to its end.
Data = Union[bytes, bytearray, memoryview, BinaryIO]
Source = Union[StrPath, Data]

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
    """Not a JPEG, PNG, WebP, HEIF/AVIF, GIF or JPEG XL file, an empty file, or not a regular file (for audit: a format it does not read yet)."""


class FileTooLargeError(PhotometaError):
    """Larger than the 64 MiB the library loads."""


class InvalidExifError(PhotometaError):
    """A photo whose EXIF data cannot be read (read only: has_gps answers False)."""


class MalformedDataError(PhotometaError):
    """A photo whose structure the stripper cannot follow, named by its format ("malformed WebP data")."""


class WriteError(PhotometaError, OSError):
    """The stripped copy could not be written, and the file system names no cause."""

    def __init__(self, filename: str | None, reason: str) -> None:
        PhotometaError.__init__(self, filename, reason)


class LibraryNotFoundError(PhotometaError, OSError):
    """The shared library could not be found or loaded."""

    def __init__(self, message: str) -> None:
        PhotometaError.__init__(self, None, message)


class Level(enum.IntEnum):
    """How much metadata :func:`strip` removes.

    Also from its names or numbers as text, in any letter case and with ``-``
    for ``_``: ``Level("gps")``, ``Level("GPS-Device")``, ``Level("3")``.
    """

    ALL = 0  #: every EXIF segment before the image data
    GPS = 1  #: the GPS data and its pointer
    GPS_DEVICE = 2  #: as GPS, and Make, Model and Software
    PRIVATE = 3  #: keeps only what shows the photo (the default)

    @classmethod
    def _missing_(cls, value: object) -> Level | None:
        if isinstance(value, str):
            text = value.strip()
            if text.isdigit() and text.isascii():
                return cls._value2member_map_.get(int(text))  # type: ignore[return-value]
            return cls.__members__.get(text.upper().replace("-", "_"))
        return None


def _level(value: Level | int | str) -> Level:
    """The level named by a Level, its number, or its name or number as text."""
    if isinstance(value, bool) or not isinstance(value, (int, str)):
        raise TypeError(f"level must be a Level, an int or a str, not {type(value).__name__}")
    try:
        return Level(value)
    except ValueError:
        names = ", ".join(m.name.lower().replace("_", "-") for m in Level)
        raise ValueError(f"level must be one of {names} (0-3), not {value!r}") from None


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
    if not isinstance(path, (str, os.PathLike)):
        raise TypeError(f"a path must be str or os.PathLike, not {type(path).__name__}")
    raw = os.fsencode(path)
    if b"\0" in raw:
        # A C string would end at the NUL and name another file. The path is
        # left out: text handed in by mistake (an upload) must not reach a log.
        raise ValueError(f"a path must not hold a null byte (a path of {len(raw)} bytes)")
    return raw


# ---- photos in memory -------------------------------------------------------


def _is_data(source: object) -> bool:
    return isinstance(source, (bytes, bytearray, memoryview)) or (
        hasattr(source, "read") and not isinstance(source, (str, os.PathLike))
    )


def _content(source: Data) -> memoryview:
    """The bytes of a photo given in memory; over 64 MiB or empty is refused here."""
    if isinstance(source, (bytes, bytearray, memoryview)):
        view = memoryview(source).cast("B")
    else:
        # One byte past the limit tells a file that is too large.
        chunks: list[bytes] = []
        size = 0
        while size <= MAX_FILE_SIZE:
            chunk = source.read(MAX_FILE_SIZE + 1 - size)
            if not chunk:
                break
            if not isinstance(chunk, (bytes, bytearray)):
                raise TypeError(f"a file object must be opened in binary mode, read() gave {type(chunk).__name__}")
            chunks.append(bytes(chunk))
            size += len(chunk)
        view = memoryview(b"".join(chunks))
    if view.nbytes > MAX_FILE_SIZE:
        raise FileTooLargeError(None, "larger than 64 MiB")
    if view.nbytes == 0:
        raise UnsupportedFileError(None, "empty file")
    return view


def _memory_file(name: str) -> int:
    # No name in any directory: the file lives while a descriptor does.
    return os.memfd_create(name, os.MFD_CLOEXEC)


@contextmanager
def _data_path(source: Data) -> Iterator[bytes]:
    """The photo's content as an anonymous memory file, named by a /proc/self/fd path the library opens."""
    view = _content(source)
    fd = _memory_file("photometa-input")
    try:
        written = 0
        while written < view.nbytes:
            written += os.write(fd, view[written:])
        yield f"/proc/self/fd/{fd}".encode()
    finally:
        os.close(fd)


def _read_all(fd: int) -> bytes:
    size = os.fstat(fd).st_size
    parts: list[bytes] = []
    offset = 0
    while offset < size:
        part = os.pread(fd, size - offset, offset)
        if not part:
            break
        parts.append(part)
        offset += len(part)
    return b"".join(parts)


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
    """The shared library's version text, e.g. ``"1.1.0"`` (the package's is ``__version__``)."""
    return _library().exif_version().decode("ascii")


version = library_version


#: What the library reads and strips, as the messages name it.
NOT_SUPPORTED = "not a JPEG, PNG, WebP, HEIF, GIF or JPEG XL file"


def _format_name(raw: bytes) -> str:
    """The format named by the file's first bytes: "JPEG", "PNG", "WebP",
    "HEIF", "AVIF", "GIF", "JPEG XL", or "" when unknown or unreadable."""
    try:
        fd = os.open(raw, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
    except OSError:
        return ""
    try:
        head = os.pread(fd, 32, 0)
    except OSError:
        return ""
    finally:
        os.close(fd)
    if head.startswith(b"\xff\xd8"):
        return "JPEG"
    if head.startswith(b"\x89PNG\r\n\x1a\n"):
        return "PNG"
    if head[:4] == b"RIFF" and head[8:12] == b"WEBP":
        return "WebP"
    if head[:6] in (b"GIF87a", b"GIF89a"):
        return "GIF"
    if head.startswith(b"\xff\x0a") or head.startswith(b"\0\0\0\x0cJXL \r\n\x87\n"):
        return "JPEG XL"
    box = int.from_bytes(head[:4], "big")
    if len(head) >= 16 and head[4:8] == b"ftyp" and box >= 16:
        # The major brand, then the compatible ones inside the box and the head.
        end = min(box, len(head))
        brands = [head[8:12]] + [head[i:i + 4] for i in range(16, end - 3, 4)]
        if any(b in (b"avif", b"avis") for b in brands):
            return "AVIF"
        heif = (b"heic", b"heix", b"hevc", b"hevx", b"heim", b"heis", b"mif1", b"msf1")
        if any(b in heif for b in brands):
            return "HEIF"
    return ""


def supported(source: Source) -> bool:
    """Whether the file (or the photo's content) starts with the signature of
    a format the library reads and strips: JPEG, PNG, WebP, HEIF, AVIF, GIF or JPEG XL.

    False also when it cannot be opened, is empty or over 64 MiB: this call
    never raises for a file.
    """
    if _is_data(source):
        try:
            with _data_path(source) as raw:  # type: ignore[arg-type]
                return _library().exif_supported(raw) == 1
        except (FileTooLargeError, UnsupportedFileError):
            return False
    return _library().exif_supported(_c_path(source)) == 1  # type: ignore[arg-type]


def has_gps(source: Source) -> bool:
    """Whether the EXIF data of a JPEG, PNG, WebP, HEIF, AVIF, GIF or JPEG XL file points to GPS data.

    ``source`` is a path or the photo's content (bytes-like or a binary file
    object). False also for a photo without usable EXIF data. Raises
    :class:`OSError` when the file cannot be opened,
    :class:`UnsupportedFileError` when it is of none of those formats (or empty),
    :class:`FileTooLargeError` over 64 MiB.
    """
    if _is_data(source):
        with _data_path(source) as raw:  # type: ignore[arg-type]
            result = _library().exif_has_gps(raw)
        if result < 0:
            raise UnsupportedFileError(None, NOT_SUPPORTED)
        return result == 1
    raw = _c_path(source)  # type: ignore[arg-type]
    result = _library().exif_has_gps(raw)
    if result < 0:
        name = os.fsdecode(raw)
        raise _load_problem(raw, name) or UnsupportedFileError(name, NOT_SUPPORTED)
    return result == 1


_READ_ERRORS: dict[str, type[PhotometaError]] = {
    "not a JPEG file": UnsupportedFileError,
    "invalid EXIF data": InvalidExifError,
}


def _summary(lib: ctypes.CDLL, raw: bytes) -> dict[str, Any]:
    with _read_lock:
        text = lib.exif_read(raw)
    doc: dict[str, Any] = json.loads(text.decode("utf-8"))
    return doc


def read(source: Source) -> dict[str, Any]:
    """The EXIF summary of a JPEG, PNG, WebP, HEIF, AVIF, GIF or JPEG XL file as a dict.

    ``source`` is a path or the photo's content (bytes-like or a binary file
    object). Keys, each present only when the file holds it: ``make``,
    ``model``, ``datetime``, ``gps_lat``, ``gps_lon``, ``gps_alt``, ``width``,
    ``height``, ``orientation``, ``software``. A photo without EXIF data gives
    ``{}``. Raises :class:`OSError` when the file cannot be opened,
    :class:`UnsupportedFileError` (none of those formats, empty), :class:`FileTooLargeError`,
    :class:`InvalidExifError`.
    """
    lib = _library()
    if _is_data(source):
        with _data_path(source) as raw:  # type: ignore[arg-type]
            doc = _summary(lib, raw)
        name = None
    else:
        raw = _c_path(source)  # type: ignore[arg-type]
        doc = _summary(lib, raw)
        name = os.fsdecode(raw)
    if "error" in doc:
        error = str(doc["error"])
        if error == "cannot open file":
            raise PhotometaError(None, "cannot be read") if name is None else _unloadable(raw, name)
        kind = _READ_ERRORS.get(error, PhotometaError)
        raise kind(name, NOT_SUPPORTED if kind is UnsupportedFileError else error)
    return doc


def _refusal(lib: ctypes.CDLL, src: bytes, name: str | None, level: Level) -> Exception | None:
    """Why the library refuses a whole source at ``level``, or None when the write is to blame.

    Dry runs into /dev/null tell a file the stripper cannot follow, and a level
    this library does not know, from a failed write.
    """
    if lib.exif_supported(src) != 1:
        return UnsupportedFileError(name, NOT_SUPPORTED)
    if lib.exif_strip(src, b"/dev/null", int(level)) == 0:
        return None
    if level != Level.ALL and lib.exif_strip(src, b"/dev/null", int(Level.ALL)) == 0:
        version = lib.exif_version().decode("ascii", "replace")
        return PhotometaError(name, f"level {level.name.lower().replace('_', '-')} is not known to library {version}")
    return MalformedDataError(name, f"malformed {_format_name(src) or 'image'} data")


def _strip_data(source: Data, level: Level) -> bytes:
    lib = _library()
    with _data_path(source) as src:
        out = _memory_file("photometa-output")
        try:
            if lib.exif_strip(src, f"/proc/self/fd/{out}".encode(), int(level)) == 0:
                return _read_all(out)
            raise _refusal(lib, src, None, level) or WriteError(None, "writing the copy failed")
        finally:
            os.close(out)


@overload
def strip(
    source: Data,
    dst: None = None,
    level: Level | int | str = Level.PRIVATE,
    *,
    overwrite: bool = False,
    in_place: Literal[False] = False,
) -> bytes: ...


@overload
def strip(
    source: Source,
    dst: StrPath,
    level: Level | int | str = Level.PRIVATE,
    *,
    overwrite: bool = False,
    in_place: Literal[False] = False,
) -> None: ...


@overload
def strip(
    source: StrPath,
    dst: None = None,
    level: Level | int | str = Level.PRIVATE,
    *,
    overwrite: bool = False,
    in_place: Literal[True],
) -> None: ...


def strip(
    source: Source,
    dst: StrPath | None = None,
    level: Level | int | str = Level.PRIVATE,
    *,
    overwrite: bool = False,
    in_place: bool = False,
) -> bytes | None:
    """Write a copy of a JPEG, PNG, WebP, HEIF, AVIF, GIF or JPEG XL file without its metadata at ``level``.

    ``level`` is a :class:`Level`, its number, or its name or number as text
    (default ``private``). Three forms:

    * ``strip(path, dst)`` writes the copy to ``dst``; an existing ``dst`` is
      replaced only with ``overwrite=True`` (else :class:`FileExistsError`).
    * ``strip(path, in_place=True)`` replaces the file, only when the strip
      succeeds.
    * ``strip(data)`` with the photo's content (bytes-like or a binary file
      object) returns the stripped copy as ``bytes``; nothing touches the disk.
      With ``dst`` the copy is written there instead, as for a path.

    Raises :class:`TypeError` for a missing destination (no ``dst`` and no
    ``in_place``) or both; :class:`ValueError` for an unknown level; for the
    source, :class:`OSError` when it cannot be opened,
    :class:`UnsupportedFileError` (none of those formats, empty),
    :class:`FileTooLargeError`, :class:`MalformedDataError`; for the copy,
    :class:`OSError` with the destination (or, in place, its directory) as
    ``filename``, or :class:`WriteError` when the file system names no cause.
    A copy this call created is removed again when the strip fails.
    """
    chosen = _level(level)
    if in_place and dst is not None:
        raise TypeError("strip takes a destination or in_place=True, not both")
    data = _is_data(source)
    if data and in_place:
        raise TypeError("a photo given as data has no place to replace: leave in_place out to get bytes back")
    if data and dst is None:
        return _strip_data(source, chosen)  # type: ignore[arg-type]
    if not in_place and dst is None:
        raise TypeError("strip needs a destination, or in_place=True to replace the file")
    if data:
        copy = _strip_data(source, chosen)  # type: ignore[arg-type]
        _write_new(_c_path(dst), copy, overwrite)  # type: ignore[arg-type]
        return None
    _strip_path(_c_path(source), None if dst is None else _c_path(dst), chosen, overwrite)  # type: ignore[arg-type]
    return None


def _create_new(dst: bytes) -> os.stat_result:
    """Creates ``dst`` empty, failing with FileExistsError when anything is there."""
    try:
        fd = os.open(dst, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
    except OSError as err:
        raise _os_error(err.errno, os.fsdecode(dst)) from None
    try:
        return os.fstat(fd)
    finally:
        os.close(fd)


def _remove_if_ours(dst: bytes, made: os.stat_result) -> None:
    try:
        st = os.lstat(dst)
        if (st.st_dev, st.st_ino) == (made.st_dev, made.st_ino):
            os.unlink(dst)
    except OSError:
        pass


def _write_new(dst: bytes, content: bytes, overwrite: bool) -> None:
    flags = os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC | (os.O_TRUNC if overwrite else os.O_EXCL)
    try:
        fd = os.open(dst, flags, 0o666)
    except OSError as err:
        raise _os_error(err.errno, os.fsdecode(dst)) from None
    with os.fdopen(fd, "wb") as f:
        f.write(content)


def _strip_path(src: bytes, dst: bytes | None, level: Level, overwrite: bool) -> None:
    lib = _library()
    made = None
    if dst is not None and not overwrite:
        try:
            made = _create_new(dst)
        except FileExistsError:
            raise
        except OSError as err:
            # A source that cannot be loaded is named before the destination.
            raise _load_problem(src, os.fsdecode(src)) or err from None
    if lib.exif_strip(src, src if dst is None else dst, int(level)) == 0:
        return
    if made is not None:
        assert dst is not None
        _remove_if_ours(dst, made)
    name = os.fsdecode(src)
    if problem := _load_problem(src, name):
        raise problem
    raise _refusal(lib, src, name, level) or _write_problem(src, dst)
from ._audit import audit as audit  # noqa: E402  (the audit library, loaded beside this one)
