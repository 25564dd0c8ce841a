"""Tar archive inputs are extracted as safely as Python's tarfile "data" filter does:
links are judged by where they lead on the disk, and permissions lose their special
bits. The filter itself is the oracle for the modes."""

import errno
import io
import itertools
import json
import os
import shutil
import stat
import subprocess
import sys
import tarfile

import pytest

from fuzzing import escapes, sparse_archive, tar_header as ustar_header, write_holes
from orvane_ovm import cli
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
    assert str(err.value) == ("cannot extract %s: 'saved_model.pb' declares 2147483649 bytes, more than the "
                              "2147483648 bytes an archive member may hold" % archive)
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


# --- write errors ---------------------------------------------------------------------------

# The child extracts under a 1 MiB file-size limit: a write past it fails with EFBIG,
# as a full disk fails with ENOSPC (Python ignores SIGXFSZ, so the write returns).
LIMITED_EXTRACTION = """
import json, resource, sys
from orvane_ovm.optimizer import OrvaneOptimizer
resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))
try:
    OrvaneOptimizer.clean_filename(OrvaneOptimizer.__new__(OrvaneOptimizer), sys.argv[1])
    print(json.dumps(["ok"]))
except Exception as e:
    print(json.dumps([type(e).__name__, getattr(e, "errno", None), str(e), getattr(e, "filename", None)]))
"""


@pytest.mark.parametrize("folder_existed", [False, True], ids=["new-folder", "existing-folder"])
def test_a_failed_write_ends_the_extraction_and_removes_what_it_wrote(tmp_path, folder_existed):
    archive = tmp_path / "model.tar"
    data_name = "variables/variables.data-00000-of-00001"
    write_tar(archive, [member("saved_model.pb", b"pb"), member("variables", mode=0o755, kind=tarfile.DIRTYPE),
                        member("variables/variables.index", b"index"),
                        member(data_name, b"\1" * (3 << 20))])
    target = tmp_path / "model"
    if folder_existed:
        (target / "variables").mkdir(parents=True)
        (target / "mine.txt").write_text("kept")
        (target / "variables" / "old.txt").write_text("kept")
    result = subprocess.run([sys.executable, "-c", LIMITED_EXTRACTION, str(archive)], capture_output=True,
                            text=True, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert result.returncode == 0, result.stderr
    kind, number, text, filename = json.loads(result.stdout.splitlines()[-1])
    written = os.path.join(os.path.realpath(target), data_name)
    assert (kind, number, filename) == ("OSError", errno.EFBIG, written)
    assert text == "[Errno %d] cannot write '%s': File too large: '%s'" % (errno.EFBIG, data_name, written)
    if folder_existed:
        assert sorted(str(p.relative_to(target)) for p in target.rglob("*")) == [
            "mine.txt", "variables", "variables/old.txt"]
    else:
        assert not target.exists()


# --- links that were there before -------------------------------------------------------------

SAVED = [member("variables", mode=0o755, kind=tarfile.DIRTYPE), member("saved_model.pb", b"pb"),
         member("variables/variables.index", b"index"),
         member("variables/alias", kind=tarfile.SYMTYPE, link="variables.index")]


def test_extracting_again_beside_the_users_own_links(tmp_path):
    # The user's links, one leading outside, are left as they are; the archive's
    # own link from the first extraction is replaced.
    archive = tmp_path / "model.tar"
    write_tar(archive, SAVED)
    target = tmp_path / "model"
    assert clean(archive) == str(target)
    (tmp_path / "shared").mkdir()
    os.symlink(tmp_path / "shared", target / "shared_vars")
    os.symlink("variables", target / "latest")
    assert clean(archive) == str(target)
    assert os.readlink(target / "shared_vars") == str(tmp_path / "shared")
    assert os.readlink(target / "latest") == "variables"
    assert (target / "variables" / "alias").read_bytes() == b"index"


def plant_users_links(tmp_path):
    target = tmp_path / "model"
    (target / "variables").mkdir(parents=True)
    (tmp_path / "shared").mkdir()
    os.symlink(tmp_path / "shared", target / "shared_vars")
    os.symlink("variables", target / "latest")
    return target


def assert_users_links_as_they_were(tmp_path, target):
    assert os.readlink(target / "shared_vars") == str(tmp_path / "shared")
    assert os.readlink(target / "latest") == "variables"
    assert os.listdir(tmp_path / "shared") == [] and os.listdir(target / "variables") == []
    assert sorted(os.listdir(target)) == ["latest", "shared_vars", "variables"]


@pytest.mark.parametrize("bad,error", [
    (member("shared_vars/x.pb", b"x"), tarfile.OutsideDestinationError),
    (member("latest/x.pb", b"x"), tarfile.FilterError),
], ids=["into-link-outside", "into-link-inside"])
def test_no_member_is_written_through_a_link_that_was_there(tmp_path, bad, error):
    target = plant_users_links(tmp_path)
    archive = tmp_path / "model.tar"
    write_tar(archive, [member("fresh.pb", b"new"), bad])
    link = bad[0].name.split("/")[0]
    with pytest.raises(error) as err:
        clean(archive)
    assert str(err.value) == ("cannot extract %s: '%s' would be written through '%s', a link that was in %s before "
                              "the extraction; remove that link or extract elsewhere"
                              % (archive, bad[0].name, link, target))
    assert_users_links_as_they_were(tmp_path, target)


@pytest.mark.parametrize("bad", [
    member("latest", b"x"),
    member("latest", mode=0o755, kind=tarfile.DIRTYPE),
    member("shared_vars", b"x"),
    member("shared_vars", kind=tarfile.SYMTYPE, link="variables"),
], ids=["file-over-link", "folder-over-link", "file-over-link-outside", "link-over-link"])
def test_no_member_replaces_a_link_that_was_there(tmp_path, bad):
    # Refused from the headers, before the first member is written.
    target = plant_users_links(tmp_path)
    archive = tmp_path / "model.tar"
    write_tar(archive, [member("fresh.pb", b"new"), bad])
    with pytest.raises(tarfile.ExtractError) as err:
        clean(archive)
    assert str(err.value) == (
        "cannot extract %s: %s/%s is already there, not as an earlier extraction left it, and an extraction "
        "replaces nothing else; move it out of %s, or move the archive to another folder and convert it there"
        % (archive, target, bad[0].name, target))
    assert_users_links_as_they_were(tmp_path, target)


# --- what a refusal says ------------------------------------------------------------------------

LONG_COMPONENT = "x" * 256
LONG_PATH = "/".join(["d" * 200] * 21)


@pytest.mark.parametrize("members,error,text", [
    ([member("saved_model.pb", kind=tarfile.LNKTYPE, link="/etc/passwd")], tarfile.AbsoluteLinkError,
     "'saved_model.pb' is a hard link to an absolute path ('/etc/passwd')"),
    ([member("saved_model.pb", kind=tarfile.LNKTYPE, link="../outside.pb")], tarfile.LinkOutsideDestinationError,
     "'saved_model.pb' is a hard link to '../outside.pb', outside the destination"),
    ([member("saved_model.pb", kind=tarfile.LNKTYPE, link="missing.pb")], tarfile.ExtractError,
     "'saved_model.pb' is a hard link to 'missing.pb', which is not in the archive"),
    ([member("saved_model.pb", kind=tarfile.SYMTYPE, link="/etc/passwd")], tarfile.AbsoluteLinkError,
     "'saved_model.pb' is a link to an absolute path ('/etc/passwd')"),
    ([member("a", kind=tarfile.SYMTYPE, link="b"), member("b", kind=tarfile.SYMTYPE, link="a")],
     tarfile.FilterError, "'a' is a link that leads in a loop or through more than 40 links"),
    ([member("sub", mode=0o755, kind=tarfile.DIRTYPE), member("alias", kind=tarfile.SYMTYPE, link="sub"),
      member("alias/saved_model.pb", b"pb")], tarfile.FilterError,
     "'alias/saved_model.pb' would be written through 'alias', a link the archive makes; members are not "
     "extracted through links"),
    ([member(LONG_COMPONENT, b"x")], OSError, "[Errno %d] cannot create '%s': File name too long: '{target}/%s'"
     % (errno.ENAMETOOLONG, LONG_COMPONENT, LONG_COMPONENT)),
    ([member(LONG_PATH, b"x")], OSError, "[Errno %d] cannot extract '%s' ({length} bytes as a path): File name too "
     "long: '{target}/%s'" % (errno.ENAMETOOLONG, LONG_PATH, LONG_PATH)),
], ids=["hard-link-absolute", "hard-link-outside", "hard-link-missing", "link-absolute", "link-loop",
        "through-own-link", "long-name", "long-path"])
def test_a_refusal_names_the_member_and_its_cause(tmp_path, members, error, text):
    archive = tmp_path / "model.tar"
    write_tar(archive, members)
    target = os.path.realpath(tmp_path) + "/model"
    with pytest.raises(error) as err:
        clean(archive)
    # The archive is named first; a failed call names the path it failed on.
    if error is not OSError:
        text = "cannot extract %s: %s" % (archive, text)
    assert str(err.value) == text.format(target=target, length=len(target) + 1 + len(LONG_PATH))
    assert not os.path.lexists(target)


# Names written in latin-1, as an old tar made them: "café" is b"caf\xe9", no UTF-8.
LATIN = "caf\xe9"
SHOWN = "caf\\xe9"


def write_latin_tar(path, members):
    with tarfile.open(path, "w", format=tarfile.GNU_FORMAT, encoding="latin-1") as tar:
        for info, data in members:
            tar.addfile(info, data)


@pytest.mark.parametrize("members,users_file,error,text", [
    ([member(LATIN, kind=tarfile.SYMTYPE, link="/etc/passwd")], None, tarfile.AbsoluteLinkError,
     "cannot extract {archive}: '%s' is a link to an absolute path ('/etc/passwd')" % SHOWN),
    ([member("saved_model.pb", kind=tarfile.SYMTYPE, link="/" + LATIN)], None, tarfile.AbsoluteLinkError,
     "cannot extract {archive}: 'saved_model.pb' is a link to an absolute path ('/%s')" % SHOWN),
    ([member("../" + LATIN, b"x")], None, tarfile.OutsideDestinationError,
     "cannot extract {archive}: '../%s' would be extracted outside the destination" % SHOWN),
    ([member("/" + LATIN, b"x")], None, tarfile.AbsolutePathError,
     "cannot extract {archive}: member '/%s' has an absolute path" % SHOWN),
    ([member(LATIN, b"x")], LATIN, tarfile.ExtractError,
     "cannot extract {archive}: {target}/%s is already there, not as an earlier extraction left it, and an "
     "extraction replaces nothing else; move it out of {target}, or move the archive to another folder and convert "
     "it there" % SHOWN),
], ids=["link", "link-target", "above", "absolute", "users-file"])
def test_a_refused_member_whose_name_is_not_utf8_is_named_with_escapes(tmp_path, members, users_file, error, text):
    archive = tmp_path / "model.tar"
    write_latin_tar(archive, members)
    target = tmp_path / "model"
    if users_file:
        target.mkdir()
        with open(os.path.join(os.fsencode(target), users_file.encode("latin-1")), "wb") as f:
            f.write(b"mine")
    with pytest.raises(error) as err:
        clean(archive)
    assert str(err.value) == text.format(archive=archive, target=target)
    assert os.listdir(tmp_path) == ["model.tar"] or os.listdir(target) == [os.fsdecode(b"caf\xe9")]


def test_a_failed_call_on_a_member_whose_name_is_not_utf8_keeps_its_path(tmp_path):
    name = LATIN + "x" * 252  # one byte past a folder entry's 255
    archive = tmp_path / "model.tar"
    write_latin_tar(archive, [member(name, b"x")])
    with pytest.raises(OSError) as err:
        clean(archive)
    target = os.path.realpath(tmp_path) + "/model"
    shown = SHOWN + "x" * 252
    assert err.value.errno == errno.ENAMETOOLONG
    # The path is the file system's own bytes, as Python keeps them; the text shows escapes.
    assert os.fsencode(err.value.filename) == os.fsencode(target) + b"/caf\xe9" + b"x" * 252
    assert err.value.strerror == "cannot create '%s': File name too long" % shown
    assert not os.path.lexists(target)


def test_names_longer_than_a_path_are_refused_before_anything_is_written(tmp_path):
    # Such names cost time on every member (10,000 names of 200 KB took 150 s), even
    # those whose ".." parts would make them short; Python's tarfile cannot make them.
    detour = "a/" + "b/../" * 1000 + "saved_model.pb"
    archive = tmp_path / "model.tar"
    write_tar(archive, [member("a", mode=0o755, kind=tarfile.DIRTYPE), member(detour, b"pb")])
    target = os.path.realpath(tmp_path) + "/model"
    with pytest.raises(OSError) as err:
        clean(archive)
    assert err.value.errno == errno.ENAMETOOLONG
    assert str(err.value) == ("[Errno %d] cannot extract '%s' (%d bytes as a path): File name too long: '%s/%s'"
                              % (errno.ENAMETOOLONG, detour, len(target) + 1 + len(detour), target, detour))
    assert not os.path.lexists(target)
    write_tar(archive, [member("saved_model.pb", kind=tarfile.SYMTYPE, link="x/" * 2100)])
    with pytest.raises(tarfile.TarError, match="^cannot extract .*model.tar: 'saved_model.pb' links to a path of "
                                               "4200 bytes, longer than the 4096 a path may have$"):
        clean(archive)
    assert not os.path.lexists(target)


def test_the_member_count_is_bounded_before_anything_is_written(tmp_path):
    bound = 10000
    archive = tmp_path / "model.tar.gz"
    with tarfile.open(archive, "w:gz") as tar:
        for k in range(bound + 1):
            tar.addfile(tarfile.TarInfo("f%d" % k))
    with pytest.raises(tarfile.TarError) as err:
        clean(archive)
    assert str(err.value) == ("cannot extract %s: the archive makes more than the %d files, folders and links that "
                              "are extracted from one archive (at 'f%d')" % (archive, bound, bound))
    assert not (tmp_path / "model").exists()
    with open(os.path.join(os.path.dirname(__file__), "..", "..", "README.md")) as f:
        readme = " ".join(f.read().split())
    assert "no more than %d members" % bound in readme


# --- what is refused before anything is extracted, and what an archive holds instead ---------------

HERE = os.path.dirname(__file__)
EXAMPLES = os.path.join(HERE, "..", "..", "examples")
MMDNN = os.path.join(HERE, "..", "fixtures", "mmdnn", "small_cnn")

UNREAD = "ValueError: Incorrect model format or file not found (If using SavedModel, please specify directory): "
MISNAMED = ("TarError: {model} is a tar archive, which the converter extracts only under one of the names m.tar, "
            "m.tgz, m.tar.gz, m.tar.bz2 or m.tar.xz (into the folder m beside it); rename it to ")
EXTRACTED = ("which the converter does not extract: it extracts tar archives of a SavedModel, plain or compressed "
             "with gzip, bzip2 or xz (.tar, .tgz, .tar.gz, .tar.bz2 or .tar.xz); ")
NO_SAVED_MODEL = ("ValueError: Unable to located 'saved_model.pb' file within the provided tarfile. Please manually "
                  "unzip and convert using the directory that contains 'saved_model.pb'")
SAVED_MODEL = {"saved_model.pb": b"pb"}


def model_files(*pairs):
    """Members from the bundled models: (name in the archive, file or folder they come from)."""
    out = {}
    for name, source in pairs:
        if os.path.isdir(source):
            for root, _dirs, files in os.walk(source):
                for f in files:
                    rel = os.path.relpath(os.path.join(root, f), source)
                    out[os.path.join(name, rel)] = open(os.path.join(root, f), "rb").read()
        else:
            out[name] = open(source, "rb").read()
    return out


def tar_of(path, members, mode):
    with tarfile.open(path, mode) as tar:
        for name, data in members.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))


def compressed(path, tool, members):
    """A tar archive compressed by the command-line tool itself (zstd, lz4)."""
    if shutil.which(tool) is None:
        pytest.skip("%s is not installed" % tool)
    tar_of(str(path) + ".plain", members, "w")
    with open(path, "wb") as out:
        subprocess.run([tool, "-qc", str(path) + ".plain"], stdout=out, check=True)
    os.unlink(str(path) + ".plain")


def zipped(path, members):
    import zipfile

    with zipfile.ZipFile(path, "w") as z:
        for name, data in members.items():
            z.writestr(name, data)


def taken_by_fifo(tmp_path):
    tar_of(tmp_path / "m.tar", SAVED_MODEL, "w")
    os.mkfifo(tmp_path / "m")
    return "m.tar"


def taken_by_file(tmp_path):
    tar_of(tmp_path / "x.tar.tar", SAVED_MODEL, "w")
    (tmp_path / "x.tar").write_text("mine")
    return "x.tar.tar"


def archive(name, members, mode="w"):
    def make(tmp_path):
        os.makedirs(os.path.dirname(tmp_path / name), exist_ok=True)
        tar_of(tmp_path / name, members, mode)
        return name
    return make


def made_by(how, name, *args):
    def make(tmp_path):
        how(tmp_path / name, *args)
        return name
    return make


ARCHIVE_CASES = {
    # a tar archive under no name it is extracted by: the stem as it stands, the suffix for its compression
    "upper-case-gzip": (archive("x.TAR.GZ", SAVED_MODEL, "w:gz"), MISNAMED + "x.tar.gz"),
    "mixed-case-xz-in-a-folder": (archive("sub/x.Tar.Xz", SAVED_MODEL, "w:xz"), MISNAMED + "sub/x.tar.xz"),
    "dot-folder-upper-case-bzip2": (archive("./m.TAR.BZ2", SAVED_MODEL, "w:bz2"), MISNAMED + "./m.tar.bz2"),
    "gzip-named-zst": (archive("w.tar.zst", SAVED_MODEL, "w:gz"), MISNAMED + "w.tar.gz"),
    # an archive of a format or compression the converter does not extract
    "zstd": (made_by(compressed, "m.tar.zst", "zstd", SAVED_MODEL), UNREAD + "m.tar.zst is a zstd-compressed tar "
             "archive, " + EXTRACTED + "recompress it with gzip, as `zstd -dc m.tar.zst | gzip > m.tar.gz` does"),
    "zstd-named-gzip": (made_by(compressed, "m.tar.gz", "zstd", SAVED_MODEL), UNREAD + "m.tar.gz is a "
                        "zstd-compressed tar archive, " + EXTRACTED + "recompress it with gzip, as `zstd -dc m.tar.gz "
                        "| gzip > m.tgz` does"),
    "lz4": (made_by(compressed, "m.tar.lz4", "lz4", SAVED_MODEL), UNREAD + "m.tar.lz4 is a lz4-compressed tar archive, "
            + EXTRACTED + "recompress it with gzip, as `lz4 -dc m.tar.lz4 | gzip > m.tar.gz` does"),
    "zip-named-tar": (made_by(zipped, "z.tar", SAVED_MODEL), UNREAD + "z.tar is a zip archive, " + EXTRACTED +
                      "unpack it and convert the model it holds, or pack the SavedModel's folder as one, as "
                      "`tar czf z.tar.gz -C folder .` does"),
    "zip": (made_by(zipped, "model.zip", SAVED_MODEL), UNREAD + "model.zip is a zip archive, " + EXTRACTED +
            "unpack it and convert the model it holds, or pack the SavedModel's folder as one, as "
            "`tar czf model.tar.gz -C folder .` does"),
    # the folder it is extracted into is taken by something of the user's, which stays as it is
    "folder-taken-by-a-file": (taken_by_file, "TarError: cannot extract x.tar.tar: it is extracted into the folder "
                               "x.tar beside it, and that name is taken by a file of 4 bytes; rename the archive, or "
                               "move that file away and convert again"),
    "folder-taken-by-a-fifo": (taken_by_fifo, "TarError: cannot extract m.tar: it is extracted into the folder m "
                               "beside it, and that name is taken by a FIFO; rename the archive, or move that file "
                               "away and convert again"),
    # no SavedModel, but a model that converts by itself
    "holds-tflite": (archive("t.tar.gz", model_files(("m.tflite", EXAMPLES + "/example_cnn.tflite")), "w:gz"),
                     NO_SAVED_MODEL + "; the archive t.tar.gz holds m.tflite, a TFLite model, which converts by "
                     "itself: extract it and convert m.tflite"),
    "holds-onnx": (archive("o.tar", model_files(("models/net.onnx", EXAMPLES + "/example_cnn.onnx"))),
                   NO_SAVED_MODEL + "; the archive o.tar holds models/net.onnx, an ONNX model, which converts by "
                   "itself: extract it and convert models/net.onnx"),
    "holds-keras": (archive("k.tgz", {"k.h5": b"\x89HDF\r\n\x1a\n"}, "w:gz"),
                    NO_SAVED_MODEL + "; the archive k.tgz holds k.h5, a Keras model, which converts by itself: "
                    "extract it and convert k.h5"),
    "holds-nnef": (archive("n.tar.xz", model_files(("net", EXAMPLES + "/example_cnn_nnef")), "w:xz"),
                   NO_SAVED_MODEL + "; the archive n.tar.xz holds net/graph.nnef, an NNEF model, which converts by "
                   "itself: extract it and convert the folder net"),
    "holds-nnef-at-its-top": (archive("n.tar", model_files((".", EXAMPLES + "/example_cnn_nnef"))),
                              NO_SAVED_MODEL + "; the archive n.tar holds graph.nnef, an NNEF model, which converts "
                              "by itself: extract it and convert the folder it is extracted into"),
    "holds-mmdnn-ir": (archive("ir.tar.bz2", model_files(("ir/cnn.pb", MMDNN + ".pb"), ("ir/cnn.npy", MMDNN + ".npy")),
                               "w:bz2"),
                       NO_SAVED_MODEL + "; the archive ir.tar.bz2 holds ir/cnn.pb, an MMdnn IR model, which converts "
                       "by itself: extract it and convert ir/cnn (its path prefix)"),
    # several, beside a SavedModel below the top and a copy of metadata a tool left ("._b.tflite")
    "holds-several": (archive("s.tar", dict(model_files(("b.tflite", EXAMPLES + "/example_cnn.tflite"),
                                                        ("a.onnx", EXAMPLES + "/example_cnn.onnx")),
                                            **{"._b.tflite": b"\0\5\26\7", "export/1/saved_model.pb": b"pb"})),
                      NO_SAVED_MODEL + " (the archive holds it as 'export/1/saved_model.pb'; an archive converts when "
                      "it holds 'saved_model.pb' at its top, as `tar czf s.tar -C export/1 .` makes it); the archive "
                      "s.tar holds a.onnx (an ONNX model) and b.tflite (a TFLite model), each of which converts by "
                      "itself: extract it and convert one of them, as a.onnx"),
}


def folder_state(folder):
    """Every entry below `folder`, hidden ones (lock files) included, with what a file holds."""
    state = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(root, name)
            st = os.lstat(path)
            data = open(path, "rb").read() if stat.S_ISREG(st.st_mode) else None
            state[os.path.relpath(path, folder)] = (stat.S_IFMT(st.st_mode), data, st.st_mtime_ns)
    return state


@pytest.mark.parametrize("case", list(ARCHIVE_CASES))
def test_an_archive_refused_says_what_it_is_and_leaves_nothing_behind(tmp_path, monkeypatch, capsys, case):
    make, line = ARCHIVE_CASES[case]
    monkeypatch.chdir(tmp_path)
    model = make(tmp_path)
    before = folder_state(tmp_path)
    assert cli.main([model, "-o", str(tmp_path.parent / ("%s.ovm" % tmp_path.name))]) == 1
    assert capsys.readouterr().err == "ovm-convert: error: %s\n" % line.format(model=model)
    # No folder, no lock file, and what was there (the user's file in the way) as it was.
    assert folder_state(tmp_path) == before


@pytest.mark.parametrize("case,convert", [("holds-tflite", "m.tflite"), ("holds-nnef", "net"),
                                          ("holds-nnef-at-its-top", "."), ("holds-mmdnn-ir", "ir/cnn")])
def test_a_model_an_archive_holds_converts_as_the_refusal_says(tmp_path, monkeypatch, capsys, case, convert):
    monkeypatch.chdir(tmp_path)
    model = ARCHIVE_CASES[case][0](tmp_path)
    (tmp_path / "unpacked").mkdir()
    with tarfile.open(model) as tar:
        tar.extractall(tmp_path / "unpacked", filter="data")
    monkeypatch.chdir(tmp_path / "unpacked")
    assert cli.main([convert, "-o", str(tmp_path / "out.ovm")]) == 0, capsys.readouterr().err
    assert (tmp_path / "out.ovm").read_bytes()[4:8] == b"OVMx"


def test_compressed_data_that_holds_no_tar_archive_is_not_called_one(tmp_path, capsys):
    if shutil.which("zstd") is None:
        pytest.skip("zstd is not installed")
    (tmp_path / "notes").write_bytes(b"no archive" * 100)
    subprocess.run(["zstd", "-q", str(tmp_path / "notes"), "-o", str(tmp_path / "notes.tar.zst")], check=True)
    assert cli.main([str(tmp_path / "notes.tar.zst"), "-o", str(tmp_path / "o.ovm")]) == 1
    assert ("%s/notes.tar.zst is no model of a kind this converter reads: " % tmp_path) in capsys.readouterr().err
