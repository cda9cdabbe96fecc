"""The package as its users install it: a wheel built from the source tree,
installed into a fresh virtual environment, checked from outside the tree.

PHOTOMETA_SOURCE_DIR names the checkout (the directory above python/ without it).
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

PYTHON_DIR = Path(__file__).resolve().parents[1]
SOURCE_DIR = Path(os.environ.get("PHOTOMETA_SOURCE_DIR") or PYTHON_DIR.parent)


def run(cmd: list[str], **kw: object) -> subprocess.CompletedProcess[str]:
    res = subprocess.run(cmd, capture_output=True, text=True, check=False, **kw)  # type: ignore[call-overload]
    assert res.returncode == 0, f"{cmd} failed ({res.returncode}):\n{res.stdout}\n{res.stderr}"
    return res


def clean_env(**extra: str) -> dict[str, str]:
    """The environment of a user's shell: no library path, no Python path."""
    env = {k: v for k, v in os.environ.items() if k not in ("LD_LIBRARY_PATH", "PYTHONPATH", "PHOTOMETA_TEST_LIBRARY")}
    env.update(PYTHONDONTWRITEBYTECODE="1", PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1", **extra)
    return env


@pytest.fixture(scope="module")
def work(tmp_path_factory: pytest.TempPathFactory) -> Path:
    return tmp_path_factory.mktemp("wheel")


@pytest.fixture(scope="module")
def wheel(work: Path) -> Path:
    # The package is built from a copy, so that the build writes only here.
    package = work / "package"
    shutil.copytree(PYTHON_DIR, package, ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__", "*.so*"))
    run(
        [sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps"]
        + ["-w", str(work / "dist"), str(package)],
        cwd=work,
        env=clean_env(PHOTOMETA_SOURCE_DIR=str(SOURCE_DIR)),
    )
    (built,) = (work / "dist").glob("*.whl")
    return built


@pytest.fixture(scope="module")
def venv(work: Path, wheel: Path) -> Path:
    # System site packages give the tests pytest and Pillow, as Debian installs them.
    run([sys.executable, "-m", "venv", "--system-site-packages", str(work / "venv")])
    python = work / "venv" / "bin" / "python"
    run([str(python), "-m", "pip", "install", "--no-deps", str(wheel)], cwd=work, env=clean_env())
    return python


def test_wheel_is_for_this_platform_and_carries_the_library(wheel: Path, work: Path) -> None:
    init = (PYTHON_DIR / "photometa" / "__init__.py").read_text()
    version = next(line.split('"')[1] for line in init.splitlines() if line.startswith("__version__"))
    assert wheel.name == f"photometa-{version}-py3-none-linux_x86_64.whl"
    with zipfile.ZipFile(wheel) as z:
        names = set(z.namelist())
        meta = z.read(f"photometa-{version}.dist-info/WHEEL").decode()
        library = z.read("photometa/libphotometa.so.1")
        record = z.read(f"photometa-{version}.dist-info/RECORD").decode()
    assert "Root-Is-Purelib: false" in meta and "Tag: py3-none-linux_x86_64" in meta
    assert {"photometa/__init__.py", "photometa/py.typed", "photometa/libphotometa.so.1"} <= names
    assert {"photometa/_audit.py", "photometa/libphotometa_audit.so.1"} <= names
    assert not any(n.startswith(("tests", "photometa/tests")) for n in names)
    assert "photometa/libphotometa.so.1," in record
    assert library[:4] == b"\x7fELF"
    copy = work / "libphotometa.so.1"
    copy.write_bytes(library)
    assert "Library soname: [libphotometa.so.1]" in run(["readelf", "-d", str(copy)]).stdout


def test_import_works_anywhere_without_a_library_path(venv: Path, work: Path) -> None:
    elsewhere = work / "elsewhere"
    elsewhere.mkdir()
    code = (
        "import photometa, sys; "
        "print(photometa.__file__); print(photometa.library_path()); "
        "print(photometa.__version__, photometa.library_version()); "
        "print(photometa._audit._audit_library()._name)"
    )
    out = run([str(venv), "-c", code], cwd=elsewhere, env=clean_env()).stdout.split("\n")
    package = Path(out[0]).parent
    assert package.is_relative_to(work / "venv"), out
    assert out[1] == str(package / "libphotometa.so.1")
    assert out[2].split() == [out[2].split()[0]] * 2
    assert out[3] == str(package / "libphotometa_audit.so.1")


def test_suites_pass_against_the_installed_package(venv: Path, work: Path) -> None:
    tests = work / "tests"
    shutil.copytree(PYTHON_DIR / "tests", tests, ignore=shutil.ignore_patterns("__pycache__"))
    res = subprocess.run(
        [str(venv), "-m", "pytest", "-q", "-p", "no:cacheprovider", "--rootdir", str(tests), str(tests)],
        cwd=work,
        env=clean_env(PHOTOMETA_SOURCE_DIR=str(SOURCE_DIR), PHOTOMETA_EXPECT_PACKAGE=str(work / "venv")),
        capture_output=True,
        text=True,
        check=False,
    )
    assert res.returncode == 0, res.stdout[-6000:] + res.stderr[-3000:]
    assert " passed" in res.stdout
