"""The audit: what in a photo can still locate or identify its owner.

::

    import photometa
    for finding in photometa.audit("photo.jpg"):
        print(finding["category"], finding["source"], finding["name"], finding["value"])
"""

from __future__ import annotations

import ctypes
import json
import os
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from typing import TypedDict

    import photometa

    class Finding(TypedDict):
        category: str  # location, device, time, image or text
        source: str  # "EXIF GPS", "XMP", "PNG tEXt", "thumbnail EXIF GPS", ...
        name: str  # the tag, property or item: "GPSLatitude", "exif:GPSLatitude", ...
        value: str  # short text, a size ("5120 bytes"), or "unreadable: <why>"


def audit(source: photometa.Source) -> list[Finding]:
    """The findings of a JPEG, PNG, WebP, HEIF, AVIF, GIF or JPEG XL file, as ``photometa audit --json`` lists them.

    ``source`` is a path or the photo's content (bytes-like or a binary file
    object), as for the other calls. Each finding is a dict with ``category``
    (``"location"``, ``"device"``, ``"time"``, ``"image"`` or ``"text"``),
    ``source``, ``name`` and ``value``, grouped by category, each group in
    file order; an empty list when nothing was found. Metadata that cannot be
    read is a finding whose value starts with ``"unreadable:"``, never an
    exception.

    Raises :class:`OSError` when the file cannot be opened,
    :class:`photometa.UnsupportedFileError` when it is of none of those
    formats (or empty, or not a regular file), :class:`photometa.FileTooLargeError`
    over 64 MiB. Safe to call from several threads at once.
    """
    import photometa

    host = photometa._host_library()
    text = ctypes.c_void_p()
    if photometa._is_data(source):
        content = photometa._content(source)  # type: ignore[arg-type]
        status = host.photometa_audit_bytes(content, len(content), b"", ctypes.byref(text))
        name = None
    else:
        raw = photometa._c_path(source)  # type: ignore[arg-type]
        status = host.photometa_audit(raw, ctypes.byref(text))
        name = os.fsdecode(raw)
    if status != photometa.Status.OK:
        raise photometa._error(status, name)
    document: dict[str, Any] = json.loads(photometa._take_text(text))
    findings: list[Finding] = document["findings"]
    return findings
