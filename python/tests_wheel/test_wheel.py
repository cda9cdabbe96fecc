"""The package as its users install it: `pip install ./python` from a checkout
copied into a temporary directory, offline (no index), with and without build
isolation, under Debian's Python and under one that is not Debian's (pyenv's
where it exists, else a `venv --copies` interpreter); the wheel's contents and
metadata; the suites run against the installed package.

PHOTOMETA_SOURCE_DIR names the checkout (the directory above python/ without it).
"""

from __future__ import annotations

import glob
import json
import os
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

PYTHON_DIR = Path(__file__).resolve().parents[1]
SOURCE_DIR = Path(os.environ.get("PHOTOMETA_SOURCE_DIR") or PYTHON_DIR.parent)
# What the library's build reads, as in the Node package.
SOURCES = ["CMakeLists.txt", "LICENSE", "cmake", "include", "src", "examples/demo.c"]
SAMPLE = SOURCE_DIR / "examples" / "sample.jpg"


def run(cmd: list[str], **kw: object) -> subprocess.CompletedProcess[str]:
    res = subprocess.run(cmd, capture_output=True, text=True, check=False, **kw)  # type: ignore[call-overload]
    assert res.returncode == 0, f"{cmd} failed ({res.returncode}):\n{res.stdout}\n{res.stderr}"
    return res


def clean_env(**extra: str) -> dict[str, str]:
    """The environment of a user's shell: no library path, no Python path, no package index."""
    drop = ("LD_LIBRARY_PATH", "PYTHONPATH", "PHOTOMETA_TEST_LIBRARY", "PHOTOMETA_SOURCE_DIR", "VIRTUAL_ENV")
    env = {k: v for k, v in os.environ.items() if k not in drop}
    env.update(PYTHONDONTWRITEBYTECODE="1", PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1", **extra)
    return env


def version() -> str:
    init = (PYTHON_DIR / "photometa" / "__init__.py").read_text()
    return next(line.split('"')[1] for line in init.splitlines() if line.startswith("__version__"))


@pytest.fixture(scope="module")
def work(tmp_path_factory: pytest.TempPathFactory) -> Path:
    return tmp_path_factory.mktemp("wheel")


@pytest.fixture(scope="module")
def checkout(work: Path) -> Path:
    """A checkout as a clone has it, so that no build writes into the real one."""
    root = work / "checkout"
    for entry in SOURCES:
        src, dst = SOURCE_DIR / entry, root / entry
        dst.parent.mkdir(parents=True, exist_ok=True)
        shutil.copytree(src, dst) if src.is_dir() else shutil.copy(src, dst)
    ignore = shutil.ignore_patterns("build", "*.egg-info", "__pycache__", "*.so*", "tests", "tests_wheel")
    shutil.copytree(PYTHON_DIR, root / "python", ignore=ignore)
    return root


def other_python(work: Path) -> Path:
    """An interpreter with venv and pip that is not Debian's /usr/bin/python3."""
    candidates = [shutil.which("python3") or "", *sorted(glob.glob(os.path.expanduser("~/.pyenv/versions/*/bin/python3")))]
    for candidate in filter(None, candidates):
        probe = subprocess.run(
            [candidate, "-c", "import sys, venv, ensurepip; print(sys.executable); print(sys.base_prefix)"],
            capture_output=True, text=True, check=False,
        )
        if probe.returncode == 0:
            executable, base = probe.stdout.split("\n")[:2]
            if base != "/usr" and os.path.realpath(executable) != os.path.realpath("/usr/bin/python3"):
                return Path(executable)
    made = work / "copied-python"
    run([sys.executable, "-m", "venv", "--copies", str(made)])
    return made / "bin" / "python3"


@pytest.fixture(scope="module")
def wheel(work: Path, checkout: Path) -> Path:
    run(
        [sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps"]
        + ["-w", str(work / "dist"), str(checkout / "python")],
        cwd=work,
        env=clean_env(),
    )
    (built,) = (work / "dist").glob("*.whl")
    return built


def test_wheel_is_for_this_platform_and_carries_the_library_and_metadata(wheel: Path, work: Path) -> None:
    v = version()
    assert wheel.name == f"photometa-{v}-py3-none-linux_x86_64.whl"
    info = f"photometa-{v}.dist-info"
    with zipfile.ZipFile(wheel) as z:
        names = set(z.namelist())
        meta = z.read(f"{info}/WHEEL").decode()
        metadata = z.read(f"{info}/METADATA").decode()
        library = z.read("photometa/libphotometa.so.1")
        record = z.read(f"{info}/RECORD").decode()
        license_text = z.read(f"{info}/licenses/LICENSE").decode()
    assert "Root-Is-Purelib: false" in meta and "Tag: py3-none-linux_x86_64" in meta
    want = {"photometa/__init__.py", "photometa/dask.py", "photometa/py.typed", "photometa/libphotometa.so.1"}
    assert want <= names
    assert not any(n.startswith(("tests", "photometa/tests", "backend")) for n in names)
    assert all(n in record for n in names)
    for field in ("License: MIT", "Author: the photometa developers", "Home-page: http", "Requires-Python: >=3.9"):
        assert f"\n{field}" in metadata, field
    assert "Description-Content-Type: text/markdown" in metadata and "# photometa for Python" in metadata
    assert "Copyright (c) 2026 the photometa developers" in license_text
    assert library[:4] == b"\x7fELF"
    copy = work / "libphotometa.so.1"
    copy.write_bytes(library)
    assert "Library soname: [libphotometa.so.1]" in run(["readelf", "-d", str(copy)]).stdout


USE = f"""
import json, photometa
data = open({str(SAMPLE)!r}, "rb").read()
print(json.dumps({{
    "file": photometa.__file__, "lib": photometa.library_path(),
    "versions": [photometa.__version__, photometa.library_version()],
    "gps": photometa.has_gps({str(SAMPLE)!r}), "stripped": not photometa.has_gps(photometa.strip(data, level="gps")),
}}))
"""


@pytest.mark.parametrize("isolation", [True, False], ids=["isolated", "no-build-isolation"])
@pytest.mark.parametrize("interpreter", ["debian", "other"])
def test_pip_install_from_the_checkout_works_offline(interpreter: str, isolation: bool, work: Path, checkout: Path) -> None:
    base = Path("/usr/bin/python3") if interpreter == "debian" else other_python(work)
    venv = work / f"venv-{interpreter}-{isolation}"
    run([str(base), "-m", "venv", str(venv)])
    python = venv / "bin" / "python"
    flags = [] if isolation else ["--no-build-isolation"]
    run([str(python), "-m", "pip", "install", *flags, "./python"], cwd=checkout, env=clean_env())
    elsewhere = work / "elsewhere"
    elsewhere.mkdir(exist_ok=True)
    out = json.loads(run([str(python), "-c", USE], cwd=elsewhere, env=clean_env()).stdout)
    package = Path(out["file"]).parent
    assert package.is_relative_to(venv), out
    assert out["lib"] == str(package / "libphotometa.so.1")
    assert out["versions"][0] == version() and out["gps"] and out["stripped"], out
    show = run([str(python), "-m", "pip", "show", "photometa"], env=clean_env()).stdout
    for field in ("License: MIT", "Author: the photometa developers", "Home-page: http"):
        assert field in show, show
    # Nothing was built into the checkout.
    assert sorted(p.name for p in (checkout / "python").iterdir() if p.name != "__pycache__") == [
        "CMakeLists.txt", "README.md", "backend", "photometa", "pyproject.toml",
    ]


def test_a_build_without_cmake_names_it(work: Path, checkout: Path) -> None:
    bare = work / "bare-bin"
    bare.mkdir()
    (bare / "python3").symlink_to(sys.executable)
    res = subprocess.run(
        [sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "-w", str(work / "bare"), "./python"],
        cwd=checkout, env=clean_env(PATH=str(bare)), capture_output=True, text=True, check=False,
    )
    assert res.returncode != 0
    assert "building the library needs cmake and g++, not found on PATH" in res.stdout + res.stderr


@pytest.fixture(scope="module")
def venv(work: Path, wheel: Path) -> Path:
    # System site packages give the tests pytest and Pillow, as Debian installs them.
    run([sys.executable, "-m", "venv", "--system-site-packages", str(work / "venv")])
    python = work / "venv" / "bin" / "python"
    run([str(python), "-m", "pip", "install", "--no-deps", str(wheel)], cwd=work, env=clean_env())
    return python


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
