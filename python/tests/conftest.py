"""The library under test and the photos every test module shares.

The build passes the library it has just built in PHOTOMETA_TEST_LIBRARY;
without it the binding finds a library the way it does for any host (the
wheel's test runs these suites so against the installed package).
"""

from __future__ import annotations

import os
from pathlib import Path

import pytest

import photometa
import photos


def pytest_configure(config: pytest.Config) -> None:
    library = os.environ.get("PHOTOMETA_TEST_LIBRARY")
    if library:
        photometa.load(library)
    # Run against an installed package: it, not a source tree, must be the one imported.
    installed = os.environ.get("PHOTOMETA_EXPECT_PACKAGE")
    if installed and not Path(photometa.__file__).resolve().is_relative_to(Path(installed).resolve()):
        raise pytest.UsageError(f"photometa imported from {photometa.__file__}, not from {installed}")


def pytest_report_header(config: pytest.Config) -> str:
    try:
        return f"photometa {photometa.version()} from {photometa.library_path()}"
    except photometa.LibraryNotFoundError as err:
        return f"photometa library not loaded: {err}"


@pytest.fixture(scope="session")
def jpegs(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Path]:
    photos.require_tools()
    return photos.make_jpegs(tmp_path_factory.mktemp("jpeg"))


@pytest.fixture(scope="session")
def pngs(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Path]:
    photos.require_tools()
    return photos.make_pngs(tmp_path_factory.mktemp("png"))


@pytest.fixture(scope="session")
def jpeg_tags(jpegs: dict[str, Path]) -> dict[Path, photos.Tags]:
    return photos.exiftool_tags(list(jpegs.values()))
