"""The Python examples of the READMEs and docs/, run as written and checked
by mypy --strict: an example that drifts from the package fails here."""

from __future__ import annotations

import contextlib
import io
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import photometa

SOURCE_DIR = Path(os.environ.get("PHOTOMETA_SOURCE_DIR") or Path(__file__).resolve().parents[2])
PAGES = ["README.md", "python/README.md", "docs/python.md"]


def examples() -> list[tuple[str, int, str, str | None]]:
    """(page, number, code, the output block right after it or None) of every python block."""
    found = []
    for page in PAGES:
        path = SOURCE_DIR / page
        if not path.is_file():
            continue
        text = path.read_text()
        pattern = r"```python\n(.*?)```\n(?:\n```\n(.*?)```\n)?"
        for i, m in enumerate(re.finditer(pattern, text, re.S)):
            found.append((page, i, m.group(1), m.group(2)))
    return found


EXAMPLES = examples()
IDS = [f"{page}-{i}" for page, i, _, _ in EXAMPLES]


@pytest.fixture
def photos_dir(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    for name in ("sample.jpg", "sample.png"):
        shutil.copy(SOURCE_DIR / "examples" / name, tmp_path / name)
    shutil.copy(SOURCE_DIR / "examples" / "sample.jpg", tmp_path / "photo.jpg")
    shutil.copy(SOURCE_DIR / "examples" / "not-an-image.txt", tmp_path / "notes.txt")
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.mark.parametrize("page,number,code,output", EXAMPLES, ids=IDS)
def test_example_runs_as_written(page: str, number: int, code: str, output: str | None, photos_dir: Path) -> None:
    if "dask" in code:
        pytest.skip("the dask examples run in test_dask.py")
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        exec(compile(code, f"{page} example {number}", "exec"), {"__name__": "__main__"})
    if output is not None:
        assert printed.getvalue() == output


@pytest.mark.parametrize("page,number,code,output", EXAMPLES, ids=IDS)
def test_example_passes_mypy_strict(page: str, number: int, code: str, output: str | None, tmp_path: Path) -> None:
    try:
        import mypy  # noqa: F401
    except ImportError:
        pytest.skip("no mypy (Debian: apt-get install mypy)")
    script = tmp_path / "example.py"
    script.write_text(code)
    package_root = Path(photometa.__file__).resolve().parents[1]
    env = dict(os.environ, MYPY_CACHE_DIR=str(tmp_path / "cache"))
    if package_root.name not in ("site-packages", "dist-packages"):
        env["MYPYPATH"] = str(package_root)  # a source tree; an installed package is found as such
    # The package is checked as its users' code sees it, its own body left to its tests.
    args = ["--strict", "--follow-imports=silent", "--no-error-summary", "--cache-dir", str(tmp_path / "cache")]
    if "dask" in code:
        args += ["--ignore-missing-imports", "--allow-untyped-calls"]  # distributed's types are partial
    res = subprocess.run([sys.executable, "-m", "mypy", *args, str(script)], capture_output=True, text=True,
                         env=env, cwd=tmp_path, check=False, timeout=300)
    assert res.returncode == 0, res.stdout + res.stderr
