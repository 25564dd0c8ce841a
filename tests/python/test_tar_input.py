"""Tar archive inputs are extracted as safely as Python's tarfile "data" filter does:
links are judged by where they lead on the disk, and permissions lose their special
bits. The filter itself is the oracle for the modes."""

import io
import os
import stat
import tarfile

import pytest

from orvane_ovm.optimizer import OrvaneOptimizer


def clean(path):
    # clean_filename reads no attribute of the optimizer.
    return OrvaneOptimizer.clean_filename(OrvaneOptimizer.__new__(OrvaneOptimizer), str(path))


def member(name, data=b"", mode=0o644, kind=tarfile.REGTYPE, link=""):
    info = tarfile.TarInfo(name)
    info.type, info.mode, info.linkname = kind, mode, link
    info.size = len(data) if kind == tarfile.REGTYPE else 0
    return info, io.BytesIO(data) if kind == tarfile.REGTYPE else None


def write_tar(path, members):
    with tarfile.open(path, "w") as tar:
        for info, data in members:
            tar.addfile(info, data)


def symlinks_under(folder):
    return [os.path.join(d, n) for d, dirs, files in os.walk(folder) for n in dirs + files
            if os.path.islink(os.path.join(d, n))]


@pytest.mark.parametrize("members", [
    # Each link is harmless as text; together they lead out of the folder.
    [member("y", kind=tarfile.SYMTYPE, link="."),
     member("x", kind=tarfile.SYMTYPE, link="y/.."),
     member("saved_model.pb", kind=tarfile.SYMTYPE, link="x/outside/secret.txt")],
    [member("y", kind=tarfile.SYMTYPE, link="."),
     member("saved_model.pb", kind=tarfile.LNKTYPE, link="y/../outside/secret.txt")],
    [member("d", mode=0o755, kind=tarfile.DIRTYPE),
     member("d/up", kind=tarfile.SYMTYPE, link=".."),
     member("d/out", kind=tarfile.SYMTYPE, link="up/../outside")],
], ids=["symlink-chain", "hardlink-through-symlink", "nested-chain"])
def test_link_chains_leading_outside_are_refused(tmp_path, members):
    work = tmp_path / "work"
    (work / "outside").mkdir(parents=True)
    (work / "outside" / "secret.txt").write_text("secret")
    archive = work / "model.tar"
    write_tar(archive, members)
    # Python's own filter refuses the same archive.
    with tarfile.open(archive) as tar, pytest.raises(tarfile.FilterError):
        tar.extractall(tmp_path / "oracle", filter="data")
    with pytest.raises(tarfile.LinkOutsideDestinationError):
        clean(archive)
    target = os.path.realpath(work / "model")
    for link in symlinks_under(target):
        assert os.path.realpath(link).startswith(target + os.sep) or os.path.realpath(link) == target
    assert not (work / "model" / "saved_model.pb").exists()


def test_member_written_through_an_inside_link_stays_inside(tmp_path):
    archive = tmp_path / "model.tar"
    write_tar(archive, [member("alias", kind=tarfile.SYMTYPE, link="."),
                        member("sub", mode=0o755, kind=tarfile.DIRTYPE),
                        member("sub/link", kind=tarfile.SYMTYPE, link="../saved_model.pb"),
                        member("saved_model.pb", b"pb")])
    assert clean(archive) == str(tmp_path / "model")
    assert (tmp_path / "model" / "sub" / "link").read_bytes() == b"pb"


def test_permissions_follow_the_data_filter(tmp_path):
    modes = {"saved_model.pb": 0o4755, "setgid": 0o2775, "writable": 0o666, "owner_only": 0o400,
             "group_exec": 0o655, "exec": 0o100, "sticky": 0o1644}
    members = [member("dir", mode=0o1777, kind=tarfile.DIRTYPE)]
    members += [member(name, b"data", mode) for name, mode in modes.items()]
    members.append(member("dir/inner", b"data", 0o6777))
    archive = tmp_path / "model.tar"
    write_tar(archive, members)
    with tarfile.open(archive) as tar:
        tar.extractall(tmp_path / "oracle", filter="data")
    assert clean(archive) == str(tmp_path / "model")
    for name in list(modes) + ["dir", "dir/inner"]:
        got = stat.S_IMODE(os.lstat(tmp_path / "model" / name).st_mode)
        want = stat.S_IMODE(os.lstat(tmp_path / "oracle" / name).st_mode)
        assert oct(got) == oct(want), name
        assert not got & (stat.S_ISUID | stat.S_ISGID | stat.S_ISVTX | stat.S_IWGRP | stat.S_IWOTH), name
