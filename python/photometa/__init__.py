"""Read and remove photo metadata through the photometa shared libraries.

A thin ctypes layer over the library's C functions::

    import photometa
    photometa.read("photo.jpg")          # {'make': 'Canon', 'gps_lat': 35.658581, ...}
    photometa.has_gps("photo.jpg")       # True
    photometa.strip("photo.jpg", "clean.jpg")             # level private
    photometa.strip("photo.jpg", "clean.jpg", "gps", overwrite=True)
    clean = photometa.strip(upload_bytes)                  # bytes in, bytes out

Paths are ``str`` or :class:`os.PathLike`; ``bytes``, ``bytearray``,
``memoryview`` and binary file objects are the photo's content, handed to the
library in memory (never a name on disk).

The library is found on first use: the one named by :func:`load`, else the
copy inside this package (the wheel carries one), else the system's library
search; the host library (``libphotometa_host.so.1``), whose calls say why
they failed, is loaded from beside it.

Failures: each call of the host library returns a :class:`Status`, and each
status has its exception: a file that cannot be opened raises the matching
:class:`OSError` subclass (``FileNotFoundError``, ``PermissionError``,
``IsADirectoryError``, ...) with ``errno`` and ``filename``; a file whose
content the library refuses raises a :class:`PhotometaError` subclass with
``filename``, ``reason`` and ``status``. A message never holds the photo's
content, only the path given.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import enum
import errno
import json
import os
import threading
from pathlib import Path
from typing import Any, BinaryIO, Callable, Literal, Union, overload

__version__ = "1.1.0"

__all__ = [
    "FileTooLargeError",
    "InvalidExifError",
    "Level",
    "LibraryNotFoundError",
    "MAX_FILE_SIZE",
    "MalformedDataError",
    "PhotometaError",
    "Status",
    "UnprovedCopyError",
    "UnsupportedFileError",
    "WriteError",
    "__version__",
    "audit",
    "format_name",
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
    """The library refused a file; ``filename`` names it (None for content),
    ``reason`` says why and ``status`` is the library's :class:`Status`."""

    status: Status | None = None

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


class UnprovedCopyError(PhotometaError):
    """Level private: the copy held more than what shows the photo, so none was left."""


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
        return Level(value)  # type: ignore[arg-type]  # text goes through _missing_
    except ValueError:
        names = ", ".join(m.name.lower().replace("_", "-") for m in Level)
        raise ValueError(f"level must be one of {names} (0-3), not {value!r}") from None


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
            if os.sep in name:
                name = os.path.abspath(name)  # the host library is looked for beside it, whatever the cwd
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


# ---- the host library: every call with its status ---------------------------

HOST_LIBRARY_NAME = "libphotometa_host.so.1"


class Status(enum.IntEnum):
    """What a call of the host library did, as its C header numbers it."""

    OK = 0
    NOT_FOUND = 1
    PERMISSION_DENIED = 2
    IS_DIRECTORY = 3
    NOT_REGULAR_FILE = 4
    EMPTY_FILE = 5
    TOO_LARGE = 6
    UNSUPPORTED_FORMAT = 7
    DAMAGED = 8
    UNPROVED = 9
    EXISTS = 10
    INVALID_ARGUMENT = 11
    OUT_OF_MEMORY = 12
    IO_ERROR = 13
    NO_SPACE = 14
    TOO_MANY_OPEN_FILES = 15
    CHANGED = 16


_host_lock = threading.Lock()
_host: tuple[str, ctypes.CDLL] | None = None  # (the library it sits beside, the host library)


def _bind_host(lib: ctypes.CDLL) -> None:
    out_text = ctypes.POINTER(ctypes.c_void_p)
    int_out = ctypes.POINTER(ctypes.c_int)
    path, data, size = ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t
    for name, args, result in [
        ("photometa_status_text", [ctypes.c_int], ctypes.c_char_p),
        ("photometa_format_of", [path, int_out], ctypes.c_int),
        ("photometa_format_of_bytes", [data, size, int_out], ctypes.c_int),
        ("photometa_format_name", [ctypes.c_int], ctypes.c_char_p),
        ("photometa_format_supported", [ctypes.c_int], ctypes.c_int),
        ("photometa_has_gps", [path, int_out], ctypes.c_int),
        ("photometa_has_gps_bytes", [data, size, int_out], ctypes.c_int),
        ("photometa_read", [path, out_text], ctypes.c_int),
        ("photometa_read_bytes", [data, size, out_text], ctypes.c_int),
        ("photometa_strip", [path, path, ctypes.c_int, ctypes.c_uint], ctypes.c_int),
        ("photometa_strip_bytes", [data, size, ctypes.c_int, out_text, ctypes.POINTER(ctypes.c_size_t)], ctypes.c_int),
        ("photometa_audit", [path, out_text], ctypes.c_int),
        ("photometa_audit_bytes", [data, size, ctypes.c_char_p, out_text], ctypes.c_int),
        ("photometa_free", [ctypes.c_void_p], None),
    ]:
        fn = getattr(lib, name)
        fn.argtypes = args
        fn.restype = result


def _host_library() -> ctypes.CDLL:
    """The host library beside the loaded library, else the system's."""
    global _host
    beside = library_path()
    with _host_lock:
        if _host is not None and _host[0] == beside:
            return _host[1]
        candidates = []
        if os.path.dirname(beside):
            candidates.append(str(Path(beside).resolve().parent / HOST_LIBRARY_NAME))
            candidates.append(str(Path(beside).parent / HOST_LIBRARY_NAME))
        candidates.append(HOST_LIBRARY_NAME)
        tried: list[str] = []
        for candidate in dict.fromkeys(candidates):
            try:
                lib = ctypes.CDLL(candidate)
                _bind_host(lib)
            except (OSError, AttributeError) as err:
                tried.append(f"{candidate} ({err})")
                continue
            _host = (beside, lib)
            return lib
        raise LibraryNotFoundError("cannot find the photometa host library; searched: " + "; ".join(tried))


def _status_text(status: int) -> str:
    text: bytes = _host_library().photometa_status_text(status)
    return text.decode("utf-8", "replace")


# The exception of each status a file can be the cause of.
_OS_ERRORS = {
    Status.NOT_FOUND: errno.ENOENT,
    Status.PERMISSION_DENIED: errno.EACCES,
    Status.IS_DIRECTORY: errno.EISDIR,
    Status.EXISTS: errno.EEXIST,
    Status.NO_SPACE: errno.ENOSPC,
    Status.TOO_MANY_OPEN_FILES: errno.EMFILE,
}
_CONTENT_ERRORS: dict[Status, type[PhotometaError]] = {
    Status.NOT_REGULAR_FILE: UnsupportedFileError,
    Status.EMPTY_FILE: UnsupportedFileError,
    Status.UNSUPPORTED_FORMAT: UnsupportedFileError,
    Status.TOO_LARGE: FileTooLargeError,
    Status.DAMAGED: MalformedDataError,
    Status.UNPROVED: UnprovedCopyError,
    Status.IO_ERROR: WriteError,
}


def _error(status: int, filename: str | None, *, damaged: type[PhotometaError] = MalformedDataError,
           reason: str | None = None) -> Exception:
    """The exception for a failed call's status; ``filename`` None for content."""
    try:
        named = Status(status)
    except ValueError:
        return PhotometaError(filename, _status_text(status))
    err: Exception
    if named in _OS_ERRORS and filename is not None:
        code = _OS_ERRORS[named]
        err = OSError(code, os.strerror(code), filename)
    elif named == Status.OUT_OF_MEMORY:
        err = MemoryError(_status_text(status))
    else:
        kind = damaged if named == Status.DAMAGED else _CONTENT_ERRORS.get(named, PhotometaError)
        err = kind(filename, reason or _status_text(status))
    err.status = named  # type: ignore[attr-defined]
    return err


# ---- sources ----------------------------------------------------------------


def _is_data(source: object) -> bool:
    return isinstance(source, (bytes, bytearray, memoryview)) or (
        hasattr(source, "read") and not isinstance(source, (str, os.PathLike))
    )


def _content(source: Data) -> bytes:
    """The bytes of a photo given in memory (a file object read to one byte past the limit)."""
    if isinstance(source, bytes):
        return source
    if isinstance(source, (bytearray, memoryview)):
        return memoryview(source).cast("B").tobytes()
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
    return b"".join(chunks)


def _take_text(pointer: ctypes.c_void_p) -> str:
    """The document the library allocated, given back to it."""
    try:
        return ctypes.string_at(pointer).decode("utf-8")
    finally:
        _host_library().photometa_free(pointer)


def _format_of(host: ctypes.CDLL, source: bytes, data: bool) -> tuple[int, int]:
    found = ctypes.c_int(0)
    if data:
        status = host.photometa_format_of_bytes(source, len(source), ctypes.byref(found))
    else:
        status = host.photometa_format_of(source, ctypes.byref(found))
    return status, found.value


def _call_on(source: Source, by_path: Callable[..., int], by_bytes: Callable[..., int],
             out: Any) -> tuple[int, str | None]:
    """The host call's path or bytes form on ``source``, filling ``out``: its
    status, and the file's name for an error (None for content)."""
    if _is_data(source):
        content = _content(source)  # type: ignore[arg-type]
        return by_bytes(content, len(content), out), None
    raw = _c_path(source)  # type: ignore[arg-type]
    return by_path(raw, out), os.fsdecode(raw)


def _damaged_reason(host: ctypes.CDLL, source: bytes, data: bool) -> str:
    """A structure the stripper refused, named by its format: "malformed WebP data"."""
    status, found = _format_of(host, source, data)
    name = host.photometa_format_name(found).decode("ascii") if status == Status.OK else ""
    return f"malformed {name or 'image'} data"


# ---- the calls --------------------------------------------------------------


def library_version() -> str:
    """The shared library's version text, e.g. ``"1.1.0"`` (the package's is ``__version__``)."""
    text: bytes = _library().exif_version()
    return text.decode("ascii")


version = library_version


#: What the library reads and strips, as the messages name it.
NOT_SUPPORTED = "not a JPEG, PNG, WebP, HEIF, GIF or JPEG XL file"


def format_name(source: Source) -> str:
    """The format of the file (or the photo's content) by its first bytes:
    "JPEG", "PNG", "WebP", "HEIF", "AVIF", "GIF", "JPEG XL", and the one the library refuses,
    "TIFF"; "" for none of them. Raises :class:`OSError`
    when the file cannot be opened."""
    host = _host_library()
    data = _is_data(source)
    raw = _content(source) if data else _c_path(source)  # type: ignore[arg-type]
    status, found = _format_of(host, raw, data)
    if status != Status.OK:
        raise _error(status, None if data else os.fsdecode(raw))
    name: bytes = host.photometa_format_name(found)
    return name.decode("ascii")


def supported(source: Source) -> bool:
    """Whether the file (or the photo's content) starts with the signature of
    a format the library reads and strips: JPEG, PNG, WebP, HEIF, AVIF, GIF or JPEG XL.

    False also when it cannot be opened, is empty or over 64 MiB: this call
    never raises for a file.
    """
    host = _host_library()
    data = _is_data(source)
    raw = _content(source) if data else _c_path(source)  # type: ignore[arg-type]
    if data and (len(raw) == 0 or len(raw) > MAX_FILE_SIZE):
        return False
    status, found = _format_of(host, raw, data)
    return status == Status.OK and host.photometa_format_supported(found) == 1


def has_gps(source: Source) -> bool:
    """Whether the EXIF data of a JPEG, PNG, WebP, HEIF, AVIF, GIF or JPEG XL file points to GPS data.

    ``source`` is a path or the photo's content (bytes-like or a binary file
    object). False also for a photo without usable EXIF data. Raises
    :class:`OSError` when the file cannot be opened,
    :class:`UnsupportedFileError` when it is of none of those formats (or empty),
    :class:`FileTooLargeError` over 64 MiB.
    """
    host = _host_library()
    answer = ctypes.c_int(0)
    status, name = _call_on(source, host.photometa_has_gps, host.photometa_has_gps_bytes,
                            ctypes.byref(answer))
    if status != Status.OK:
        raise _error(status, name)
    return answer.value == 1


def read(source: Source) -> dict[str, Any]:
    """The EXIF summary of a JPEG, PNG, WebP, HEIF, AVIF, GIF or JPEG XL file as a dict.

    ``source`` is a path or the photo's content (bytes-like or a binary file
    object). Keys, each present only when the file holds it: ``make``,
    ``model``, ``datetime``, ``gps_lat``, ``gps_lon``, ``gps_alt``, ``width``,
    ``height``, ``orientation``, ``software``. A photo without EXIF data gives
    ``{}``. Raises :class:`OSError` when the file cannot be opened,
    :class:`UnsupportedFileError` (none of those formats, empty), :class:`FileTooLargeError`,
    :class:`InvalidExifError`. Safe to call from any number of threads.
    """
    host = _host_library()
    text = ctypes.c_void_p()
    status, name = _call_on(source, host.photometa_read, host.photometa_read_bytes,
                            ctypes.byref(text))
    if status != Status.OK:
        raise _error(status, name, damaged=InvalidExifError, reason="invalid EXIF data" if status == Status.DAMAGED else None)
    doc: dict[str, Any] = json.loads(_take_text(text))
    return doc


def _strip_data(content: bytes, level: Level) -> bytes:
    host = _host_library()
    out = ctypes.c_void_p()
    size = ctypes.c_size_t(0)
    status = host.photometa_strip_bytes(content, len(content), int(level), ctypes.byref(out), ctypes.byref(size))
    if status != Status.OK:
        reason = _damaged_reason(host, content, True) if status == Status.DAMAGED else None
        raise _error(status, None, reason=reason)
    try:
        return ctypes.string_at(out, size.value)
    finally:
        host.photometa_free(out)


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
    :class:`FileTooLargeError`, :class:`MalformedDataError`,
    :class:`UnprovedCopyError`; for the copy, :class:`OSError` with the
    destination as ``filename``, or :class:`WriteError` when the system names
    no cause. A failed strip leaves no new file at ``dst``.
    """
    chosen = _level(level)
    if in_place and dst is not None:
        raise TypeError("strip takes a destination or in_place=True, not both")
    data = _is_data(source)
    if data and in_place:
        raise TypeError("a photo given as data has no place to replace: leave in_place out to get bytes back")
    if data and dst is None:
        return _strip_data(_content(source), chosen)  # type: ignore[arg-type]
    if not in_place and dst is None:
        raise TypeError("strip needs a destination, or in_place=True to replace the file")
    if data:
        copy = _strip_data(_content(source), chosen)  # type: ignore[arg-type]
        _write_new(_c_path(dst), copy, overwrite)  # type: ignore[arg-type]
        return None
    _strip_path(_c_path(source), None if dst is None else _c_path(dst), chosen, overwrite)  # type: ignore[arg-type]
    return None


def _write_new(dst: bytes, content: bytes, overwrite: bool) -> None:
    flags = os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC | (os.O_TRUNC if overwrite else os.O_EXCL)
    try:
        fd = os.open(dst, flags, 0o666)
    except OSError as err:
        raise OSError(err.errno, os.strerror(err.errno or 0), os.fsdecode(dst)) from None
    with os.fdopen(fd, "wb") as f:
        f.write(content)


_NEW_FILE = 1  # write only where no file exists yet


def _strip_path(src: bytes, dst: bytes | None, level: Level, overwrite: bool) -> None:
    host = _host_library()
    flags = 0 if dst is None or overwrite else _NEW_FILE
    status = host.photometa_strip(src, src if dst is None else dst, int(level), flags)
    if status == Status.OK:
        return
    source_name = os.fsdecode(src)
    if status == Status.DAMAGED:
        raise _error(status, source_name, reason=_damaged_reason(host, src, False))
    if status == Status.INVALID_ARGUMENT:
        library = library_version()
        raise PhotometaError(source_name, f"level {level.name.lower().replace('_', '-')} is not known to library {library}")
    # A status the source and the copy can both cause names the source only
    # when the source gives it alone.
    blame_source = dst is None or status in _CONTENT_ERRORS and status != Status.IO_ERROR
    if not blame_source and status in (Status.NOT_FOUND, Status.PERMISSION_DENIED, Status.IS_DIRECTORY):
        blame_source = _format_of(host, src, False)[0] == status
    raise _error(status, source_name if blame_source else os.fsdecode(dst))  # type: ignore[arg-type]


from ._audit import audit as audit  # noqa: E402  (its findings' type lives there)
