"""scripts/bootstrap: the demo's job needs no network."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

SOURCE = Path(__file__).resolve().parents[2]


def test_the_demo_job_never_runs_npm(tmp_path):
    if shutil.which("dpkg-query") is None:
        pytest.skip("not a Debian machine")
    # A checkout without node/node_modules, and an npm that leaves a trace.
    (tmp_path / "scripts").mkdir()
    (tmp_path / "node").mkdir()
    shutil.copy(SOURCE / "scripts" / "bootstrap", tmp_path / "scripts")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    trace = tmp_path / "npm-ran"
    (bin_dir / "npm").write_text(f"#!/bin/sh\necho \"$@\" >> {trace}\nexit 1\n")
    (bin_dir / "npm").chmod(0o755)
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}")
    r = subprocess.run(["sh", tmp_path / "scripts" / "bootstrap", "demo"], env=env,
                       capture_output=True, text=True, timeout=60)
    assert not trace.exists(), trace.read_text()
    if r.returncode != 0:
        pytest.skip(f"the demo's packages are not all installed: {r.stdout.strip()}")
