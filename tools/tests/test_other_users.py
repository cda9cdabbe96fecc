"""strip where other users can reach: a copy made in a directory someone else
may write is never reached again by a name they could have swapped, and a
walk in place replaces only files the caller may replace, as a named file."""

import grp
import os
import pwd
import shutil
import stat
import subprocess
import tempfile
from pathlib import Path

import pytest

from conftest import ALL, copy_to

NOBODY = "nobody"


@pytest.fixture(scope="module")
def stripped(cli, samples, tmp_path_factory):
    """The sample photo as level all writes it."""
    out = tmp_path_factory.mktemp("reference") / "stripped.jpg"
    assert cli("strip", *ALL, "-o", out, samples / "gps.jpg").returncode == 0
    return out.read_bytes()


# ---- a copy's name swapped for a symbolic link -------------------------------------

# Preloaded into the command: right before the library writes a copy, every
# ".photometa-" name in SWAP_DIR is replaced by a symbolic link to
# SWAP_VICTIM, as another user of a shared directory could do at any moment.
# Each destination handed to the library is logged; with NO_UNNAMED, files
# without a name are refused, as on a file system that has none.
SWAPPER = r"""
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void note(const char* what, const char* detail) {
    FILE* log = fopen(getenv("SWAP_LOG"), "a");
    if (log) fprintf(log, "%s %s\n", what, detail), fclose(log);
}

static void swap_names(void) {
    const char* dir = getenv("SWAP_DIR");
    char names[64][256];
    int n = 0;
    DIR* d = opendir(dir);
    for (struct dirent* e; d && n < 64 && (e = readdir(d));) {
        if (strncmp(e->d_name, ".photometa-", 11) == 0) snprintf(names[n++], 256, "%s", e->d_name);
    }
    if (d) closedir(d);
    char link[4096], name[4096];
    snprintf(link, sizeof link, "%s/swap-link", dir);
    for (int i = 0; i < n; ++i) {
        snprintf(name, sizeof name, "%s/%s", dir, names[i]);
        if (symlink(getenv("SWAP_VICTIM"), link) == 0 && rename(link, name) == 0) {
            note("swapped", names[i]);
        }
    }
}

/* The strip opens the copy it writes for writing: that is the moment a
   name in the shared directory could be swapped under it. */
int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = va_arg(ap, mode_t);
    va_end(ap);
    int (*real)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
    if ((flags & O_ACCMODE) != O_RDONLY && strcmp(path, "/dev/null") != 0) {
        note("output", path);
        swap_names();
    }
    return real(path, flags, mode);
}

static int refused(int flags) {
    if ((flags & O_TMPFILE) != O_TMPFILE || !getenv("NO_UNNAMED")) return 0;
    note("refused", "unnamed");
    errno = EOPNOTSUPP;
    return 1;
}

int openat(int dir, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = va_arg(ap, mode_t);
    va_end(ap);
    if (refused(flags)) return -1;
    int (*real)(int, const char*, int, ...) =
        (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, "openat");
    return real(dir, path, flags, mode);
}
"""


@pytest.fixture(scope="module")
def swapper(tmp_path_factory):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler for the preloaded swapper")
    d = tmp_path_factory.mktemp("swapper")
    (d / "swapper.c").write_text(SWAPPER)
    subprocess.run([compiler, "-shared", "-fPIC", "-o", d / "swapper.so", d / "swapper.c", "-ldl"],
                   check=True)
    return d / "swapper.so"


@pytest.mark.parametrize("unnamed", [True, False], ids=["unnamed copy", "named copy"])
@pytest.mark.parametrize("swap", [False, True], ids=["alone", "name swapped"])
@pytest.mark.parametrize("existing", [False, True], ids=["new output", "-f over a file"])
def test_a_copy_is_written_through_its_descriptor_only(cli, samples, stripped, swapper, tmp_path,
                                                       unnamed, swap, existing):
    shared = tmp_path / "shared"
    shared.mkdir()
    victim = tmp_path / "victim.txt"
    victim.write_bytes(b"someone else's file")
    if existing:
        (shared / "out.jpg").write_bytes(b"previous copy")
    log = tmp_path / "log"
    env = dict(os.environ, LD_PRELOAD=str(swapper), SWAP_LOG=str(log),
               SWAP_DIR=str(shared if swap else tmp_path / "nowhere"), SWAP_VICTIM=str(victim),
               # A sanitizer build's runtime would otherwise want to come first.
               ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
    if not unnamed:
        env["NO_UNNAMED"] = "1"
    r = cli("strip", *ALL, *(["-f"] if existing else []), "-o", shared / "out.jpg", samples / "gps.jpg",
            env=env)

    events = [line.split(" ", 1) for line in log.read_text().splitlines()]
    outputs = [detail for what, detail in events if what == "output"]
    assert len(outputs) == 1 and outputs[0].startswith("/proc/self/fd/"), events
    assert (["refused", "unnamed"] in events) == (not unnamed)
    swapped = [detail for what, detail in events if what == "swapped"]
    # Only a named copy can be swapped; the swap is refused, not followed.
    assert bool(swapped) == (swap and not unnamed)
    assert victim.read_bytes() == b"someone else's file"
    assert not (shared / "out.jpg").is_symlink()
    if swapped:
        assert r.returncode == 1
        assert r.err == (f"photometa: {samples / 'gps.jpg'}: cannot write {shared / 'out.jpg'}: "
                         f"its copy was replaced in {shared}; nothing written\n")
        assert sorted(os.listdir(shared)) == sorted(swapped + ["out.jpg"] * existing)
        assert all(os.readlink(shared / name) == str(victim) for name in swapped)
        if existing:
            assert (shared / "out.jpg").read_bytes() == b"previous copy"
    else:
        assert (r.returncode, r.err) == (0, "")
        assert os.listdir(shared) == ["out.jpg"]
        assert (shared / "out.jpg").read_bytes() == stripped


@pytest.mark.parametrize("umask, mode", [(0o022, 0o644), (0o277, 0o400), (0o777, 0o000)])
def test_a_copy_gets_the_mode_of_a_new_file_whatever_the_umask(cli_for_others, samples, stripped,
                                                              reachable_tmp, umask, mode):
    """The copy is opened again through /proc while written: it stays readable
    and writable by its owner until complete."""
    # Root may open any file: the case is for everyone else.
    tmp_path = reachable_tmp
    account = {"user": NOBODY, "group": pwd.getpwnam(NOBODY).pw_gid, "extra_groups": []}
    tmp_path.chmod(0o777)
    copy_to(samples / "gps.jpg", tmp_path / "in.jpg").chmod(0o644)
    r = subprocess.run([cli_for_others.binary, "strip", *ALL, "-o", "out.jpg", "in.jpg"],
                       cwd=tmp_path, capture_output=True, umask=umask, env=cli_for_others.env,
                       **account)
    assert r.returncode == 0, r.stderr
    out = tmp_path / "out.jpg"
    assert stat.S_IMODE(out.stat().st_mode) == mode
    out.chmod(0o600)
    assert out.read_bytes() == stripped


# ---- a walk in place, run by someone who may not replace every file ----------------


@pytest.fixture
def reachable_tmp():
    """A directory of this test's own that another account can reach (the
    usual temporary directory is open to its owner only)."""
    if os.geteuid() != 0:
        pytest.skip("needs root, to act as another account")
    try:
        pwd.getpwnam(NOBODY)
    except KeyError:
        pytest.skip(f"no account {NOBODY}")
    with tempfile.TemporaryDirectory(prefix="photometa-users-") as d:
        os.chmod(d, 0o755)
        yield Path(d)


# name -> (owner, group, mode, why the strip is refused; None: stripped)
PLACES = {
    "own.jpg": (NOBODY, None, 0o640, None),
    "read-only.jpg": (NOBODY, None, 0o444, "is not writable: permission denied"),
    "root-owned.jpg": ("root", "root", 0o644, "is not writable: permission denied"),
    "root-owned-writable.jpg": ("root", "root", 0o666,
                                "its owner and group cannot be kept: permission denied"),
    "root-group.jpg": (NOBODY, "root", 0o664,
                       "its owner and group cannot be kept: permission denied"),
}


@pytest.mark.parametrize("how", ["walked", "named"])
def test_in_place_replaces_only_what_the_caller_may(cli_for_others, samples, stripped,
                                                    reachable_tmp, how):
    tree = reachable_tmp / "tree"
    tree.mkdir()
    nobody = pwd.getpwnam(NOBODY)
    os.chown(tree, nobody.pw_uid, nobody.pw_gid)
    before = {}
    for name, (owner, group, mode, _) in PLACES.items():
        photo = copy_to(samples / "gps.jpg", tree / name)
        uid = pwd.getpwnam(owner).pw_uid
        gid = nobody.pw_gid if group is None else grp.getgrnam(group).gr_gid
        os.chown(photo, uid, gid)
        photo.chmod(mode)
        before[name] = (uid, gid, mode, photo.stat().st_ino)

    names = sorted(PLACES)
    args = ["-r", "tree"] if how == "walked" else [f"tree/{name}" for name in names]
    r = cli_for_others("strip", *ALL, "--in-place", *args, cwd=reachable_tmp, user=NOBODY)

    refused = [name for name in names if PLACES[name][3]]
    assert r.returncode == 1
    assert r.err == "".join(f"photometa: tree/{name}: {PLACES[name][3]}\n" for name in refused)
    assert r.out.startswith(f"{len(names) - len(refused)} stripped, {len(refused)} failed")
    for name in names:
        st = (tree / name).stat()
        uid, gid, mode, inode = before[name]
        assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (uid, gid, mode), name
        if PLACES[name][3]:
            assert st.st_ino == inode, name
            assert (tree / name).read_bytes() == (samples / "gps.jpg").read_bytes(), name
        else:
            assert (tree / name).read_bytes() == stripped, name
    assert sorted(os.listdir(tree)) == names
