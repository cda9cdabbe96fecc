"""The command's documentation, man page and completions against its help:
an option added to one and not the others is caught here."""

import re
import shutil
import subprocess
from pathlib import Path

import pytest

COMMANDS = ["read", "gps", "strip", "audit", "supported"]
SOURCE = Path(__file__).resolve().parents[2]
DOCS = (SOURCE / "docs" / "command.md").read_text()
BASH = (SOURCE / "tools" / "completions" / "photometa.bash").read_text()
ZSH = (SOURCE / "tools" / "completions" / "_photometa").read_text()


def long_options(text):
    return set(re.findall(r"(?<![\w-])--[a-z][a-z-]*", text))


def section(text, command):
    """What the documentation or a completion says about one command."""
    heading = "### " in text
    start = text.index(f"### {command}\n") if heading else text.index(f"{command})")
    ends = [text.find(f"### {c}\n" if heading else f"{c})", start + 1)
            for c in COMMANDS + ["help"]]
    return text[start:min([e for e in ends if e > start] + [len(text)])]


@pytest.fixture(scope="module")
def man_page(request):
    build = request.config.getoption("--build-dir")
    page = Path(build or ".") / "tools" / "photometa.1"
    if build is None or not page.exists():
        pytest.skip("no built man page")
    return page


@pytest.mark.parametrize("command", COMMANDS)
def test_every_option_of_the_help_is_documented_and_completed(cli, command, man_page):
    helped = long_options(cli(command, "--help").out) - {"--help"}
    # The page as troff source: "\fB\-\-level\fR" is --level.
    page = re.sub(r"\\f[BIR]", "", man_page.read_text()).replace("\\-", "-")
    man = section(page.replace(".SS ", "### "), command)
    for name, text in [("docs", section(DOCS, command)), ("man", man),
                       ("bash", section(BASH, command)), ("zsh", section(ZSH, command))]:
        missing = helped - long_options(text)
        assert not missing, (name, missing)


def test_the_man_page_is_made_from_the_docs_and_renders_cleanly(man_page):
    if shutil.which("groff") is None:
        pytest.skip("no groff")
    r = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", man_page], capture_output=True,
                       text=True)
    warnings = [w for w in r.stderr.splitlines() if "cannot adjust" not in w
                and "cannot break" not in w]
    assert (r.returncode, warnings) == (0, [])
    text = man_page.read_text()
    for heading in re.findall(r"^## (.*)$", DOCS, re.M):
        assert f".SH {heading.upper()}\n" in text


def test_install_puts_the_man_page_and_completions_in_place(request, tmp_path):
    build = request.config.getoption("--build-dir")
    if build is None:
        pytest.skip("no --build-dir given")
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True,
                   capture_output=True, timeout=120)
    share = prefix / "share"
    assert (share / "man" / "man1" / "photometa.1").read_text().startswith(".TH PHOTOMETA 1")
    assert (share / "bash-completion" / "completions" / "photometa").read_text() == BASH
    assert (share / "zsh" / "site-functions" / "_photometa").read_text() == ZSH
    if shutil.which("bash"):
        r = subprocess.run(["bash", "-c", f"source {share}/bash-completion/completions/photometa"
                            " && COMP_WORDS=(photometa strip --pre) COMP_CWORD=2 && _photometa"
                            " && echo ${COMPREPLY[@]}"], capture_output=True, text=True)
        assert r.stdout.split() == ["--preserve-time"], r.stderr
