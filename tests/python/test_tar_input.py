"""Tar archive inputs are extracted as safely as Python's tarfile "data" filter does:
links are judged by where they lead on the disk, and permissions lose their special
bits. The filter itself is the oracle for the modes."""

import io
import itertools
import os
import stat
import tarfile

import pytest

from fuzzing import escapes, sparse_archive, tar_header as ustar_header, write_holes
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


# --- hostile archives, made here ---------------------------------------------------------

CHAIN = [member("saved_model.pb", kind=tarfile.SYMTYPE, link="x/../outside/secret.pb"),
         member("x", kind=tarfile.SYMTYPE, link="y/.."),
         member("y", kind=tarfile.SYMTYPE, link=".")]


@pytest.mark.parametrize("order", list(itertools.permutations(range(3))), ids=str)
def test_link_chains_are_judged_on_the_finished_tree(tmp_path, order):
    # Each link looks harmless when the ones after it do not exist yet.
    work = tmp_path / "a" / "b"
    work.mkdir(parents=True)
    for place in (tmp_path / "outside", tmp_path / "a" / "outside"):
        place.mkdir()
        (place / "secret.pb").write_text("secret")
    archive = work / "model.tar"
    write_tar(archive, [CHAIN[k] for k in order])
    with pytest.raises(tarfile.TarError):
        clean(archive)
    assert not (work / "model").exists() or not escapes(work / "model")
    # A refused extraction leaves nothing behind.
    assert not (work / "model").exists()


def test_sparse_members_are_refused(tmp_path):
    archive = tmp_path / "model.tar"
    archive.write_bytes(sparse_archive(10 << 30))
    with tarfile.open(archive) as tar:  # Python's reader sees the 10 GiB file it declares
        assert tar.getmembers()[0].issparse() and tar.getmembers()[0].size == 10 << 30
    with pytest.raises(tarfile.TarError, match="'saved_model.pb' is a sparse file"):
        clean(archive)
    assert not (tmp_path / "model").exists()


def test_a_member_larger_than_the_bound_is_refused_before_writing(tmp_path):
    # Only the header: the data the member declares is not even there.
    archive = tmp_path / "model.tar"
    archive.write_bytes(ustar_header(b"saved_model.pb", (2 << 30) + 1) + b"\0" * 4096)
    with pytest.raises(tarfile.TarError) as err:
        clean(archive)
    assert str(err.value) == ("'saved_model.pb' declares 2147483649 bytes, more than the 2147483648 bytes an "
                              "archive member may hold")
    assert not (tmp_path / "model").exists()


def test_an_archive_larger_than_the_total_bound_is_refused_before_writing(tmp_path):
    # Members of 2 GiB each whose data are holes of the archive file itself.
    archive = tmp_path / "model.tar"
    write_holes(archive, 3, 2 << 30)
    with pytest.raises(tarfile.TarError, match=r"more than the 4294967296 bytes that are extracted from one "
                                               r"archive \(at 'part2'\)"):
        clean(archive)
    assert not (tmp_path / "model").exists()


def test_a_refusal_removes_only_what_the_extraction_made(tmp_path):
    (tmp_path / "model").mkdir()
    (tmp_path / "model" / "mine.txt").write_text("kept")
    archive = tmp_path / "model.tar"
    write_tar(archive, [member("new/a.pb", b"x"), member("b.pb", b"y"),
                        member("c", kind=tarfile.SYMTYPE, link="../../etc")])
    with pytest.raises(tarfile.LinkOutsideDestinationError):
        clean(archive)
    assert sorted(os.listdir(tmp_path / "model")) == ["mine.txt"]
