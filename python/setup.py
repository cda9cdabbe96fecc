"""Builds the photometa shared library with CMake and ships it inside the package.

The C++ sources are the checkout this directory belongs to, or the tree named
by PHOTOMETA_SOURCE_DIR. Only the library target is built (Release, no tests,
tools or benchmarks); its file goes into the package as libphotometa.so.1,
the name the package looks for first. The wheel carries machine code, so it
is tagged for this platform, while any Python 3 can load it through ctypes.
"""

from __future__ import annotations

import os
import shutil
from pathlib import Path

from setuptools import Command, setup
from setuptools.command.build_py import build_py
from setuptools.dist import Distribution

try:
    from wheel.bdist_wheel import bdist_wheel
except ImportError:  # no wheel package: pip install falls back to setup.py install
    bdist_wheel = None

HERE = Path(__file__).resolve().parent
LIBRARY_NAME = "libphotometa.so.1"
# The audit library, built from the same core (it needs expat and zlib).
AUDIT_LIBRARY_NAME = "libphotometa_audit.so.1"


def source_dir() -> Path:
    named = os.environ.get("PHOTOMETA_SOURCE_DIR")
    root = Path(named).resolve() if named else HERE.parent
    marker = root / "include" / "photometa.h"
    if not (root / "CMakeLists.txt").is_file() or not marker.is_file():
        where = "PHOTOMETA_SOURCE_DIR" if named else "the directory above the Python package"
        raise SystemExit(f"photometa: no C++ sources in {root} ({where}); set PHOTOMETA_SOURCE_DIR to the checkout")
    return root


class build_library(Command):
    """Configure and build the shared library in the build tree."""

    description = "build libphotometa with CMake"
    user_options: list[tuple[str, str | None, str]] = []

    def initialize_options(self) -> None:
        self.build_temp: str | None = None
        self.library: Path | None = None

    def finalize_options(self) -> None:
        self.set_undefined_options("build", ("build_temp", "build_temp"))

    def run(self) -> None:
        cmake = shutil.which("cmake")
        if cmake is None:
            raise SystemExit("photometa: building the library needs cmake (apt-get install cmake g++)")
        assert self.build_temp is not None
        build = Path(self.build_temp).resolve() / "photometa-library"
        configure = [
            cmake,
            "-S",
            str(source_dir()),
            "-B",
            str(build),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DPHOTOMETA_BUILD_TESTS=OFF",
            "-DPHOTOMETA_BUILD_TOOLS=OFF",
            "-DPHOTOMETA_BUILD_BENCH=OFF",
            "-DPHOTOMETA_BUILD_FUZZ=OFF",
        ]
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        self.spawn(configure)
        targets = ["--target", "photometa", "--target", "photometa_audit_shared"]
        try:
            self.spawn([cmake, "--build", str(build), *targets, "--parallel", jobs])
        except Exception as err:
            raise SystemExit(
                f"photometa: the build failed ({err}); the audit library needs expat and zlib "
                "(apt-get install libexpat1-dev zlib1g-dev)"
            ) from None
        self.library = build / LIBRARY_NAME
        for built in (self.library, build / AUDIT_LIBRARY_NAME):
            if not built.exists():
                raise SystemExit(f"photometa: the build made no {built}")


class build_py_with_library(build_py):
    """The package's Python files, and the library built beside them."""

    def run(self) -> None:
        super().run()
        self.run_command("build_library")
        built = self.get_finalized_command("build_library").library
        for name in (LIBRARY_NAME, AUDIT_LIBRARY_NAME):
            target = Path(self.build_lib) / "photometa" / name
            target.parent.mkdir(parents=True, exist_ok=True)
            # The real file behind the SONAME link, under the SONAME.
            shutil.copyfile((Path(built).parent / name).resolve(), target)
            os.chmod(target, 0o755)


class BinaryDistribution(Distribution):
    """A distribution with machine code: its wheel is not pure."""

    def has_ext_modules(self) -> bool:
        return True


commands: dict[str, type] = {"build_library": build_library, "build_py": build_py_with_library}

if bdist_wheel is not None:

    class bdist_wheel_platform(bdist_wheel):
        """py3-none-<platform>: ctypes needs no particular Python ABI, the library a platform."""

        def get_tag(self) -> tuple[str, str, str]:
            _, _, platform = super().get_tag()
            return "py3", "none", platform

    commands["bdist_wheel"] = bdist_wheel_platform

setup(distclass=BinaryDistribution, cmdclass=commands)
