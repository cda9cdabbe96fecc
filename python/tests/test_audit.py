"""photometa.audit against the command's `audit --json` on the same photos."""

from __future__ import annotations

import errno
import json
import os
import subprocess
import threading
from pathlib import Path

import pytest

import photometa

SOURCE_DIR = Path(os.environ.get("PHOTOMETA_SOURCE_DIR") or Path(__file__).resolve().parents[2])
SAMPLES = [SOURCE_DIR / "examples" / "sample.jpg", SOURCE_DIR / "examples" / "sample.png"]
# The build names the command it built; an installed package's run has none.
COMMAND = os.environ.get("PHOTOMETA_TEST_COMMAND")


def command_findings(path: Path) -> list[dict[str, str]]:
    assert COMMAND is not None
    res = subprocess.run([COMMAND, "audit", "--json", str(path)], capture_output=True, check=False)
    assert res.returncode == 0, res.stderr
    document = json.loads(res.stdout)
    assert document["file"] == str(path)
    findings: list[dict[str, str]] = document["findings"]
    return findings


@pytest.mark.skipif(COMMAND is None, reason="no photometa command built beside the library")
def test_findings_equal_the_commands(jpegs: dict[str, Path], pngs: dict[str, Path]) -> None:
    paths = [*SAMPLES, *jpegs.values(), *pngs.values()]
    for path in paths:
        assert photometa.audit(path) == command_findings(path), path


def test_records_name_what_the_sample_holds() -> None:
    findings = photometa.audit(SAMPLES[0])
    assert all(set(f) == {"category", "source", "name", "value"} for f in findings)
    assert {"category": "location", "source": "EXIF GPS", "name": "GPSLatitudeRef", "value": "N"} in findings
    assert [f["category"] for f in findings] == sorted(
        (f["category"] for f in findings), key=["location", "device", "time", "image", "text"].index
    )


def test_paths_and_content_agree() -> None:
    sample = SAMPLES[0]
    data = sample.read_bytes()
    expected = photometa.audit(sample)
    assert photometa.audit(str(sample)) == expected
    for content in (data, bytearray(data), memoryview(data)):
        assert photometa.audit(content) == expected
    with sample.open("rb") as f:
        assert photometa.audit(f) == expected


def test_content_refused_is_never_in_the_message() -> None:
    # An upload that is no photo, a NUL among its bytes, as a path would hold.
    content = b"secret GPS 35.658581\0 more"
    for call in (photometa.audit, photometa.read, photometa.has_gps, photometa.strip):
        with pytest.raises(photometa.UnsupportedFileError) as caught:
            call(content)
        assert caught.value.filename is None
        assert "secret" not in str(caught.value), call


def test_errors(tmp_path: Path) -> None:
    empty = tmp_path / "empty.jpg"
    empty.write_bytes(b"")
    text = tmp_path / "notes.txt"
    text.write_text("not a photo")
    cases: list[tuple[Path, type[BaseException], int | None]] = [
        (tmp_path / "missing.jpg", FileNotFoundError, errno.ENOENT),
        (tmp_path, IsADirectoryError, errno.EISDIR),
        (empty, photometa.UnsupportedFileError, None),
        (text, photometa.UnsupportedFileError, None),
    ]
    for path, kind, code in cases:
        with pytest.raises(kind) as caught:
            photometa.audit(path)
        if code is not None:
            assert caught.value.errno == code and caught.value.filename == str(path)
    with pytest.raises(ValueError):
        photometa.audit("bad\0name.jpg")


def test_threads_audit_at_once() -> None:
    expected = {p: photometa.audit(p) for p in SAMPLES}
    wrong: list[Path] = []

    def work(path: Path) -> None:
        for _ in range(100):
            if photometa.audit(path) != expected[path]:
                wrong.append(path)

    threads = [threading.Thread(target=work, args=(SAMPLES[i % 2],)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert wrong == []


def test_the_host_library_lies_beside_the_library() -> None:
    lib = photometa._host_library()
    beside = Path(photometa.library_path()).resolve().parent
    assert Path(lib._name).resolve().parent == beside
