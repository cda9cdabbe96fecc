"""The audit through libphotometa_audit.so.1: what in a photo can still locate or identify its owner.

::

    import photometa
    for finding in photometa.audit("photo.jpg"):
        print(finding["category"], finding["source"], finding["name"], finding["value"])

The audit library is loaded on first use from the directory the photometa
library was loaded from (the wheel carries both), else by the system's
library search, and again whenever :func:`photometa.load` picks another
library.
"""

from __future__ import annotations

import ctypes
import errno
import json
import os
import threading
from pathlib import Path
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from typing import TypedDict

    import photometa

    class Finding(TypedDict):
        category: str  # location, device, time, image or text
        source: str  # "EXIF GPS", "XMP", "PNG tEXt", "thumbnail EXIF GPS", ...
        name: str  # the tag, property or item: "GPSLatitude", "exif:GPSLatitude", ...
        value: str  # short text, a size ("5120 bytes"), or "unreadable: <why>"


AUDIT_LIBRARY_NAME = "libphotometa_audit.so.1"

_lock = threading.Lock()
_loaded: tuple[str, ctypes.CDLL] | None = None  # (the photometa library it sits beside, the audit library)


def _open(name: str) -> ctypes.CDLL:
    lib = ctypes.CDLL(name)
    lib.exif_audit.argtypes = [ctypes.c_char_p]
    # Copied into bytes before the call returns; the text lives in a buffer
    # of the calling thread, so no lock is needed around the call.
    lib.exif_audit.restype = ctypes.c_char_p
    return lib


def _audit_library() -> ctypes.CDLL:
    global _loaded
    import photometa

    beside = photometa.library_path()
    with _lock:
        if _loaded is not None and _loaded[0] == beside:
            return _loaded[1]
        tried: list[str] = []
        candidates = []
        if os.path.dirname(beside):
            candidates.append(str(Path(beside).resolve().parent / AUDIT_LIBRARY_NAME))
            candidates.append(str(Path(beside).parent / AUDIT_LIBRARY_NAME))
        candidates.append(AUDIT_LIBRARY_NAME)
        for candidate in dict.fromkeys(candidates):
            try:
                lib = _open(candidate)
            except (OSError, AttributeError) as err:
                tried.append(f"{candidate} ({err})")
                continue
            _loaded = (beside, lib)
            return lib
        raise photometa.LibraryNotFoundError(
            "cannot find the photometa audit library; searched: " + "; ".join(tried)
        )


def _raise_for(raw: bytes, name: str | None, reason: str) -> None:
    import photometa

    if name is not None and reason in ("no such file", "permission denied", "is a directory"):
        # The system's own error, with its errno, as the other calls raise.
        try:
            os.close(os.open(raw, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK))
        except OSError as err:
            raise OSError(err.errno, os.strerror(err.errno), name) from None
        if reason == "is a directory":
            raise OSError(errno.EISDIR, os.strerror(errno.EISDIR), name)
    if reason == "larger than 64 MiB":
        raise photometa.FileTooLargeError(name, reason)
    if reason in (photometa.NOT_SUPPORTED, "empty file", "not a regular file"):
        raise photometa.UnsupportedFileError(name, reason)
    raise photometa.PhotometaError(name, reason)


def audit(source: photometa.Source) -> list[Finding]:
    """The findings of a JPEG, PNG, WebP, HEIF, AVIF, GIF or JPEG XL file, as ``photometa audit --json`` lists them.

    ``source`` is a path or the photo's content (bytes-like or a binary file
    object), as for the other calls.

    Each finding is a dict with ``category`` (``"location"``, ``"device"``,
    ``"time"``, ``"image"`` or ``"text"``), ``source``, ``name`` and
    ``value``, grouped by category, each group in file order; an empty list
    when nothing was found. Metadata that cannot be read is a finding whose
    value starts with ``"unreadable:"``, never an exception.

    Raises :class:`OSError` when the file cannot be opened,
    :class:`photometa.UnsupportedFileError` when it is of none of those
    formats (or empty, or not a regular file), :class:`photometa.FileTooLargeError`
    over 64 MiB. Safe to call from several threads at once.
    """
    import photometa

    if photometa._is_data(source):
        with photometa._data_path(source) as raw:  # type: ignore[arg-type]
            document = _document(raw)
        if "error" in document:
            _raise_for(raw, None, document["error"])
    else:
        raw = photometa._c_path(source)  # type: ignore[arg-type]
        document = _document(raw)
        if "error" in document:
            _raise_for(raw, os.fsdecode(raw), document["error"])
    findings: list[Finding] = document["findings"]
    return findings


def _document(raw: bytes) -> dict[str, Any]:
    doc: dict[str, Any] = json.loads(_audit_library().exif_audit(raw).decode("utf-8"))
    return doc
