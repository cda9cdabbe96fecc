"""The package's own build backend: needs nothing beyond Python, CMake and g++.

pip calls the hooks below (PEP 517) with or without build isolation and
without the network: no setuptools, no wheel. The wheel is written here by
hand: the Python files, the shared library built with CMake from the C++
sources, and the metadata. The sources are the checkout this directory
belongs to, or the tree named by PHOTOMETA_SOURCE_DIR.
"""

from __future__ import annotations

import base64
import hashlib
import os
import re
import shutil
import subprocess
import sysconfig
import tempfile
import zipfile
from pathlib import Path

HERE = Path(__file__).resolve().parent.parent  # python/
NAME = "photometa"
# The library targets' files, under their SONAMEs: the library and the host
# library, built from the same core (the audit needs expat and zlib).
LIBRARY_NAMES = ("libphotometa.so.1", "libphotometa_host.so.1")
TARGETS = ("photometa", "photometa_host")

SUMMARY = "Read and remove photo metadata (EXIF, GPS) from JPEG, PNG, WebP, HEIF and AVIF, through the photometa C library"
URL = "https://github.com/photometa/photometa"
METADATA_FIELDS = [
    ("Summary", SUMMARY),
    ("Author", "the photometa developers"),
    ("License", "MIT"),
    ("License-File", "LICENSE"),
    ("Home-page", URL),
    ("Project-URL", f"Homepage, {URL}"),
    ("Project-URL", f"Issues, {URL}/issues"),
    ("Project-URL", f"Source, {URL}"),
    ("Keywords", "exif,gps,jpeg,png,metadata,privacy"),
    ("Classifier", "License :: OSI Approved :: MIT License"),
    ("Classifier", "Operating System :: POSIX :: Linux"),
    ("Classifier", "Programming Language :: Python :: 3"),
    ("Classifier", "Topic :: Multimedia :: Graphics"),
    ("Requires-Python", ">=3.9"),
    ("Provides-Extra", "dask"),
    ("Requires-Dist", 'distributed; extra == "dask"'),
    ("Description-Content-Type", "text/markdown"),
]


def _version() -> str:
    text = (HERE / NAME / "__init__.py").read_text(encoding="utf-8")
    found = re.search(r'^__version__ = "([^"]+)"', text, re.M)
    if found is None:
        raise RuntimeError("photometa/__init__.py names no __version__")
    return found.group(1)


def _source_dir() -> Path:
    named = os.environ.get("PHOTOMETA_SOURCE_DIR")
    root = Path(named).resolve() if named else HERE.parent
    if not (root / "CMakeLists.txt").is_file() or not (root / "include" / "photometa.h").is_file():
        where = "PHOTOMETA_SOURCE_DIR" if named else "the directory above the Python package"
        raise RuntimeError(f"photometa: no C++ sources in {root} ({where}); set PHOTOMETA_SOURCE_DIR to the checkout")
    return root


def _tag() -> str:
    # ctypes needs no particular Python ABI; the library needs this platform.
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return f"py3-none-{platform}"


def _metadata(version: str) -> str:
    lines = ["Metadata-Version: 2.1", f"Name: {NAME}", f"Version: {version}"]
    lines += [f"{key}: {value}" for key, value in METADATA_FIELDS]
    readme = HERE / "README.md"
    body = readme.read_text(encoding="utf-8") if readme.is_file() else ""
    return "\n".join(lines) + "\n\n" + body


def _license() -> bytes:
    for place in (HERE / "LICENSE", HERE.parent / "LICENSE"):
        if place.is_file():
            return place.read_bytes()
    raise RuntimeError("photometa: no LICENSE beside the package or above it")


def _build_libraries(scratch: Path) -> dict[str, Path]:
    """Builds the shared libraries with CMake; their real files by SONAME."""
    cmake = shutil.which("cmake")
    missing = [tool for tool, found in (("cmake", cmake), ("g++", _compiler())) if not found]
    if missing:
        raise RuntimeError(
            f"photometa: building the library needs {' and '.join(missing)}, not found on PATH "
            "(Debian: apt-get install cmake g++)"
        )
    assert cmake is not None
    build = scratch / "library"
    configure = [cmake, "-S", str(_source_dir()), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release"]
    configure += [f"-DPHOTOMETA_BUILD_{part}=OFF" for part in ("TESTS", "TOOLS", "BENCH", "FUZZ")]
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
    subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
    subprocess.run([cmake, "--build", str(build), "--parallel", jobs, "--target", *TARGETS], check=True)
    built = {}
    for name in LIBRARY_NAMES:
        path = build / name
        if not path.exists():
            raise RuntimeError(f"photometa: the build made no {path}")
        built[name] = path.resolve()  # the real file behind the SONAME link
    return built


def _compiler() -> str | None:
    named = os.environ.get("CXX")
    return shutil.which(named) if named else shutil.which("g++") or shutil.which("c++")


class _Wheel:
    def __init__(self, path: Path) -> None:
        self.zip = zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED)
        self.records: list[str] = []

    def add(self, name: str, data: bytes, mode: int = 0o644) -> None:
        info = zipfile.ZipInfo(name, date_time=(2026, 1, 1, 0, 0, 0))
        info.external_attr = (0o100000 | mode) << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        self.zip.writestr(info, data)
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        self.records.append(f"{name},sha256={digest},{len(data)}")

    def close(self, record: str) -> None:
        self.records.append(f"{record},,")
        self.zip.writestr(zipfile.ZipInfo(record, date_time=(2026, 1, 1, 0, 0, 0)), "\n".join(self.records) + "\n")
        self.zip.close()


def _dist_info(version: str) -> str:
    return f"{NAME}-{version}.dist-info"


# ---- PEP 517 hooks ----------------------------------------------------------


def get_requires_for_build_wheel(config_settings: object = None) -> list[str]:
    return []


def get_requires_for_build_sdist(config_settings: object = None) -> list[str]:
    return []


def prepare_metadata_for_build_wheel(metadata_directory: str, config_settings: object = None) -> str:
    version = _version()
    info = Path(metadata_directory) / _dist_info(version)
    info.mkdir(parents=True, exist_ok=True)
    (info / "METADATA").write_text(_metadata(version), encoding="utf-8")
    (info / "WHEEL").write_text(_wheel_file(), encoding="utf-8")
    return info.name


def _wheel_file() -> str:
    return f"Wheel-Version: 1.0\nGenerator: photometa_build\nRoot-Is-Purelib: false\nTag: {_tag()}\n"


def build_wheel(wheel_directory: str, config_settings: object = None, metadata_directory: str | None = None) -> str:
    version = _version()
    name = f"{NAME}-{version}-{_tag()}.whl"
    with tempfile.TemporaryDirectory(prefix="photometa-build-") as scratch:
        libraries = _build_libraries(Path(scratch))
        partial = Path(wheel_directory) / f".{name}.partial"
        wheel = _Wheel(partial)
        try:
            for file in sorted((HERE / NAME).rglob("*")):
                relative = file.relative_to(HERE)
                if file.is_file() and file.suffix in (".py", ".typed") and "__pycache__" not in relative.parts:
                    wheel.add(relative.as_posix(), file.read_bytes())
            for soname, real in libraries.items():
                wheel.add(f"{NAME}/{soname}", real.read_bytes(), 0o755)
            info = _dist_info(version)
            wheel.add(f"{info}/METADATA", _metadata(version).encode())
            wheel.add(f"{info}/WHEEL", _wheel_file().encode())
            wheel.add(f"{info}/licenses/LICENSE", _license())
            wheel.add(f"{info}/top_level.txt", f"{NAME}\n".encode())
            wheel.close(f"{info}/RECORD")
            os.replace(partial, Path(wheel_directory) / name)
        finally:
            if partial.exists():
                partial.unlink()
    return name


def build_sdist(sdist_directory: str, config_settings: object = None) -> str:
    raise RuntimeError(
        "photometa: the Python package is built from a checkout (pip install ./python); "
        "an sdist would need the C++ sources beside it"
    )
