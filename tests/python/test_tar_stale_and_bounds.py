"""Archives convert only what they hold: links into what the destination held before
are judged as the archive's own, a folder an earlier extraction filled is emptied of
what it made and nobody changed since, nothing else there is ever replaced, a graph
file too large to read is refused before anything is written, a signal stops the
writing of a member between blocks, and a conversion that fails takes away what its
extraction made."""

import gzip
import io
import json
import os
import subprocess
import sys
import tarfile

import pytest

from orvane_ovm.optimizer import OrvaneOptimizer

RECORD = ".orvane_ovm-extracted"


def clean(path):
    return OrvaneOptimizer.clean_filename(OrvaneOptimizer.__new__(OrvaneOptimizer), str(path))


def member(name, data=b"", kind=tarfile.REGTYPE, link=""):
    info = tarfile.TarInfo(name)
    info.type, info.linkname, info.mode = kind, link, 0o644
    info.size = len(data) if kind == tarfile.REGTYPE else 0
    return info, io.BytesIO(data) if kind == tarfile.REGTYPE else None


def write_tar(path, members, mode="w"):
    with tarfile.open(path, mode) as tar:
        for info, data in members:
            tar.addfile(info, data)


def tree(folder):
    return sorted(os.path.relpath(os.path.join(d, n), folder) for d, dirs, files in os.walk(folder)
                  for n in dirs + files)


# --- hard links to what the destination held ---------------------------------------------------

@pytest.mark.parametrize("plant, link, error, text", [
    (lambda d: os.symlink("/etc/passwd", d / "ulink"), "ulink", tarfile.AbsoluteLinkError,
     "'h' is a hard link to 'ulink', a link to an absolute path ('/etc/passwd')"),
    (lambda d: os.symlink("../../outside", d / "olink"), "olink", tarfile.LinkOutsideDestinationError,
     "'h' would link to a path outside the destination {target}"),
    (lambda d: os.mkfifo(d / "pipe"), "pipe", tarfile.SpecialFileError,
     "'h' is a hard link to 'pipe', a special file; only regular files are linked"),
], ids=["absolute-link", "link-outside", "fifo"])
def test_a_hard_link_is_judged_by_what_it_reaches(tmp_path, plant, link, error, text):
    target = tmp_path / "model"
    target.mkdir()
    plant(target)
    archive = tmp_path / "model.tar"
    write_tar(archive, [member("saved_model.pb", b"pb"), member("h", kind=tarfile.LNKTYPE, link=link)])
    with pytest.raises(error) as err:
        clean(archive)
    assert str(err.value) == "cannot extract %s: %s" % (archive, text.format(target=target))
    assert sorted(os.listdir(target)) == [link]


def test_a_hard_link_to_a_regular_file_that_was_there_is_made(tmp_path):
    target = tmp_path / "model"
    target.mkdir()
    (target / "mine.pb").write_bytes(b"pb")
    archive = tmp_path / "model.tar"
    write_tar(archive, [member("saved_model.pb", kind=tarfile.LNKTYPE, link="mine.pb")])
    assert clean(archive) == str(target)
    assert os.path.samefile(target / "saved_model.pb", target / "mine.pb")


# --- no stale model --------------------------------------------------------------------------------

def test_a_second_archive_never_converts_what_the_first_left(tmp_path):
    target = tmp_path / "x"
    write_tar(tmp_path / "x.tar", [member("saved_model.pb", b"first"), member("variables/v.index", b"first")])
    assert clean(tmp_path / "x.tar") == str(target)
    (target / "mine.txt").write_text("kept")
    # Another model, in a subfolder, as `tar czf x.tar.gz folder` makes it.
    write_tar(tmp_path / "x.tar.gz", [member("folder/saved_model.pb", b"second")], "w:gz")
    with pytest.raises(ValueError) as err:
        clean(tmp_path / "x.tar.gz")
    assert str(err.value) == (
        "Unable to located 'saved_model.pb' file within the provided tarfile. Please manually unzip and convert "
        "using the directory that contains 'saved_model.pb' (the archive holds it as 'folder/saved_model.pb'; an "
        "archive converts when it holds 'saved_model.pb' at its top, as `tar czf x.tar.gz -C folder .` makes it)")
    # The first model went when the second extraction began; the user's file stays.
    assert tree(target) == ["mine.txt"]
    # Archived as advised, it converts, and only its own files are there.
    with tarfile.open(tmp_path / "x.tar.gz", "w:gz") as tar:
        tar.addfile(*member("./saved_model.pb", b"second"))
    assert clean(tmp_path / "x.tar.gz") == str(target)
    assert (target / "saved_model.pb").read_bytes() == b"second"
    assert tree(target) == sorted([RECORD, "mine.txt", "saved_model.pb"])


def test_an_archive_cut_short_in_a_member_is_refused_naming_it(tmp_path):
    info = tarfile.TarInfo("variables/variables.data-00000-of-00001")
    info.size = 1 << 30  # the header alone: the data is missing
    (tmp_path / "x.tar").write_bytes(member("saved_model.pb", b"pb")[0].tobuf() + bytes(512) + info.tobuf())
    with pytest.raises(tarfile.ReadError) as err:
        clean(tmp_path / "x.tar")
    assert str(err.value).startswith("the archive %s is cut short or damaged: " % (tmp_path / "x.tar"))
    assert tree(tmp_path) == ["x.tar"]


@pytest.mark.parametrize("lead", ["elsewhere", "nowhere"])
def test_a_link_at_the_folders_name_is_refused(tmp_path, lead):
    # Extracted through it, the members would land in the folder it names, and a
    # failed conversion could not take them away.
    if lead == "elsewhere":
        (tmp_path / lead).mkdir()
    os.symlink(lead, tmp_path / "x")
    write_tar(tmp_path / "x.tar", [member("saved_model.pb", b"pb")])
    with pytest.raises(tarfile.TarError) as err:
        clean(tmp_path / "x.tar")
    assert str(err.value) == ("cannot extract into %s: it is a link (to '%s'), and an archive is extracted into a "
                              "folder of its own beside it; remove the link or convert a copy of the archive kept "
                              "elsewhere" % (tmp_path / "x", lead))
    assert tree(tmp_path) == sorted(["x", "x.tar"] + (["elsewhere"] if lead == "elsewhere" else []))


@pytest.mark.parametrize("name, left", [
    (".tar.gz", "nothing is left of its name"), ("..tar", "that is '.', the folder that holds it"),
    ("...tgz", "that is '..', the folder above it")])
def test_an_archive_whose_name_leaves_no_folder_of_its_own_is_refused(tmp_path, monkeypatch, name, left):
    # Its members would land among the user's files, in the folder that holds it or above.
    (tmp_path / "in").mkdir()
    (tmp_path / "in" / "mine.txt").write_bytes(b"mine")
    archive = tmp_path / "in" / name
    write_tar(archive, [member("saved_model.pb", b"pb"), member("variables/variables.index", b"ix")],
              "w:gz" if name.endswith("gz") else "w")
    for given in (archive, name):
        monkeypatch.chdir(tmp_path / "in")
        with pytest.raises(tarfile.TarError) as err:
            clean(given)
        assert str(err.value) == ("cannot extract %s: an archive is extracted into a folder of its own beside it, "
                                  "named as the archive without its suffix, but %s; rename the archive "
                                  "(model.tar.gz is extracted into model)" % (given, left))
        assert tree(tmp_path) == ["in", "in/" + name, "in/mine.txt"]


def test_a_model_the_user_put_in_the_folder_is_not_taken_for_the_archives(tmp_path):
    target = tmp_path / "x"
    target.mkdir()
    (target / "saved_model.pb").write_bytes(b"mine")
    write_tar(tmp_path / "x.tar", [member("export/1/saved_model.pb", b"theirs")])
    with pytest.raises(ValueError, match="the archive holds it as 'export/1/saved_model.pb'"):
        clean(tmp_path / "x.tar")
    assert tree(target) == ["saved_model.pb"] and (target / "saved_model.pb").read_bytes() == b"mine"


def test_extracting_the_same_archive_again_gives_the_same_folder(tmp_path):
    write_tar(tmp_path / "m.tgz", [member("m/saved_model/saved_model.pb", b"pb")], "w:gz")
    first = clean(tmp_path / "m.tgz")
    before = tree(tmp_path / "m")
    assert clean(tmp_path / "m.tgz") == first == str(tmp_path / "m" / "m" / "saved_model")
    assert tree(tmp_path / "m") == before


@pytest.mark.parametrize("mine", [False, True], ids=["nothing-else", "a-file-of-the-users"])
def test_a_failed_extraction_again_removes_the_folder_the_first_one_made(tmp_path, mine):
    write_tar(tmp_path / "m.tar", [member("saved_model.pb", b"first")])
    clean(tmp_path / "m.tar")
    if mine:
        (tmp_path / "m" / "mine.txt").write_bytes(b"mine")
    write_tar(tmp_path / "m.tar", [member("saved_model.pb", b"second"),
                                   member("out", kind=tarfile.SYMTYPE, link="../../elsewhere")])
    with pytest.raises(tarfile.LinkOutsideDestinationError):
        clean(tmp_path / "m.tar")
    assert tree(tmp_path) == (["m", "m.tar", "m/mine.txt"] if mine else ["m.tar"])


# --- what the user has in the folder ---------------------------------------------------------------

def FIRST():
    return [member("saved_model.pb", b"first"), member("variables/variables.index", b"first"),
            member("notes.txt", b"notes")]


def SECOND():
    return [member("saved_model.pb", b"second"), member("variables/variables.index", b"second")]


def replace_keeping_size_and_time(path, data):
    # A new file, put in place by a rename: only its inode tells it apart.
    times = os.stat(path)
    fresh = str(path) + ".new"
    with open(fresh, "wb") as f:
        f.write(data)
    os.utime(fresh, ns=(times.st_atime_ns, times.st_mtime_ns))
    os.replace(fresh, path)


def write_in_place(path, data):
    with open(path, "r+b") as f:
        f.write(data)


def edit_keeping_size_and_time(path, data):
    # As `cp -p`, `touch -r` or `rsync --inplace -t` leave it: the same inode, size
    # and modification time, other bytes.
    times = os.stat(path)
    write_in_place(path, data)
    os.utime(path, ns=(times.st_atime_ns, times.st_mtime_ns))


@pytest.mark.parametrize("touch, kept", [
    (lambda p: None, None),
    (lambda p: replace_keeping_size_and_time(p, b"MINE!"), b"MINE!"),
    (lambda p: write_in_place(p, b"mine!"), b"mine!"),
    (lambda p: edit_keeping_size_and_time(p, b"MINE!"), b"MINE!"),
    (lambda p: (os.remove(p), p.write_bytes(b"mine, longer")), b"mine, longer"),
], ids=["untouched", "replaced-same-size-and-time", "written-in-place", "edited-keeping-size-and-time", "replaced"])
def test_a_file_changed_since_the_extraction_stays_when_extracting_again(tmp_path, touch, kept):
    target = tmp_path / "x"
    write_tar(tmp_path / "x.tar", FIRST())
    assert clean(tmp_path / "x.tar") == str(target)
    touch(target / "notes.txt")
    write_tar(tmp_path / "x.tar", SECOND())
    assert clean(tmp_path / "x.tar") == str(target)
    assert (target / "saved_model.pb").read_bytes() == b"second"
    assert tree(target) == sorted([RECORD, "saved_model.pb", "variables", "variables/variables.index"]
                                  + (["notes.txt"] if kept else []))
    if kept:
        assert (target / "notes.txt").read_bytes() == kept
    # A conversion that fails takes its own extraction away, and nothing else.
    with pytest.raises(Exception):
        OrvaneOptimizer(str(tmp_path / "x.tar"))
    if kept:
        assert tree(target) == ["notes.txt"] and (target / "notes.txt").read_bytes() == kept
    else:
        assert not target.exists()


def names_only_record(target):
    (target / RECORD).write_bytes(b"saved_model.pb\0variables\0variables/variables.index\0notes.txt\0")


def record_without_change_times(target):
    # The form before the change time was kept: device, inode, size and modification time.
    def entry(rel):
        st = os.lstat(target / rel)
        return "f %d %d %d %d %d %s" % (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns // 10**9,
                                        st.st_mtime_ns % 10**9, rel)
    entries = [entry("saved_model.pb"), "d variables", entry("variables/variables.index"), entry("notes.txt")]
    (target / RECORD).write_bytes("".join(e + "\0" for e in entries).encode())


@pytest.mark.parametrize("before, members, in_the_way", [
    # The user's own graph: the archive's would replace it.
    (lambda t: (t.mkdir(), (t / "saved_model.pb").write_bytes(b"mine")), SECOND, ["saved_model.pb"]),
    # Two at once, one of them below a folder of the user's.
    (lambda t: ((t / "variables").mkdir(parents=True), (t / "saved_model.pb").write_bytes(b"mine"),
                (t / "variables" / "variables.index").write_bytes(b"mine")),
     SECOND, ["saved_model.pb", "variables/variables.index"]),
    # A folder member, and a hard link member, where the user has a file.
    (lambda t: (t.mkdir(), (t / "variables").write_bytes(b"mine")),
     lambda: [member("saved_model.pb", b"pb"), member("variables", kind=tarfile.DIRTYPE)], ["variables"]),
    (lambda t: (t.mkdir(), (t / "copy.pb").write_bytes(b"mine")),
     lambda: [member("saved_model.pb", b"pb"), member("copy.pb", kind=tarfile.LNKTYPE, link="saved_model.pb")],
     ["copy.pb"]),
    # What an earlier extraction made and the user wrote since is the user's now.
    (lambda t: (clean(str(t) + ".tar"), write_in_place(t / "saved_model.pb", b"MINE!")), SECOND, ["saved_model.pb"]),
    # A record that names paths only vouches for nothing.
    (lambda t: (clean(str(t) + ".tar"), names_only_record(t)), SECOND,
     ["saved_model.pb", "variables/variables.index"]),
    # Nor does one that cannot tell a file edited in place, keeping its size and time.
    (lambda t: (clean(str(t) + ".tar"), record_without_change_times(t),
                edit_keeping_size_and_time(t / "saved_model.pb", b"MINE!")), SECOND,
     ["saved_model.pb", "variables/variables.index"]),
    (lambda t: (clean(str(t) + ".tar"), edit_keeping_size_and_time(t / "saved_model.pb", b"MINE!")), SECOND,
     ["saved_model.pb"]),
], ids=["users-graph", "two-files", "folder-over-file", "hard-link-over-file", "written-since", "names-only-record",
        "record-without-change-times", "edited-keeping-size-and-time"])
def test_a_member_where_the_user_has_a_file_is_refused_before_anything_changes(tmp_path, before, members,
                                                                               in_the_way):
    target = tmp_path / "x"
    write_tar(tmp_path / "x.tar", FIRST())
    before(target)
    found = {p: (target / p).read_bytes() for p in tree(target) if (target / p).is_file()}
    write_tar(tmp_path / "x.tar", members())
    with pytest.raises(tarfile.ExtractError) as err:
        clean(tmp_path / "x.tar")
    named = ["%s/%s" % (target, p) for p in in_the_way]
    assert str(err.value) == (
        "cannot extract %s: %s %s already there, not as an earlier extraction left %s, and an extraction replaces "
        "nothing else; move %s out of %s, or move the archive to another folder and convert it there"
        % (tmp_path / "x.tar", " and ".join(named), "is" if len(named) == 1 else "are",
           "it" if len(named) == 1 else "them", "it" if len(named) == 1 else "them", target))
    assert {p: (target / p).read_bytes() for p in tree(target) if (target / p).is_file()} == found


# --- the record's own name --------------------------------------------------------------------------

def plant_fifo(path):
    os.mkfifo(path)


@pytest.mark.parametrize("plant, what", [
    (lambda p: p.write_bytes(b"my notes"), "a file of 8 bytes"),
    (lambda p: p.write_bytes(b""), "a file of 0 bytes"),
    (lambda p: os.symlink("elsewhere.txt", p), "a link (to 'elsewhere.txt')"),
    (plant_fifo, "a FIFO"),
    (lambda p: p.mkdir(), "a folder"),
], ids=["file", "empty-file", "link", "fifo", "folder"])
def test_an_entry_of_the_users_at_the_records_name_is_refused(tmp_path, plant, what):
    target = tmp_path / "x"
    target.mkdir()
    plant(target / RECORD)
    before = os.lstat(target / RECORD)
    write_tar(tmp_path / "x.tar", [member("saved_model.pb", b"pb")])
    for attempt in range(2):
        with pytest.raises(tarfile.ExtractError) as err:
            clean(tmp_path / "x.tar")
        assert str(err.value) == (
            "cannot extract %s: %s/%s is already there as %s, not the record an extraction keeps there of what it "
            "made, and an extraction replaces nothing else; move it out of %s, or move the archive to another "
            "folder and convert it there" % (tmp_path / "x.tar", target, RECORD, what, target))
    # A failed conversion takes nothing away either.
    with pytest.raises(tarfile.ExtractError):
        OrvaneOptimizer(str(tmp_path / "x.tar"))
    assert tree(target) == [RECORD] and os.lstat(target / RECORD).st_ino == before.st_ino
    if what.startswith("a file of 8"):
        assert (target / RECORD).read_bytes() == b"my notes"


@pytest.mark.parametrize("name", [RECORD, "./" + RECORD, "variables/../" + RECORD])
def test_a_member_named_as_the_record_is_refused_before_anything_is_written(tmp_path, name):
    write_tar(tmp_path / "x.tar", [member("saved_model.pb", b"pb"), member(name, b"theirs")])
    for folder_existed in (False, True):
        with pytest.raises(tarfile.ExtractError) as err:
            clean(tmp_path / "x.tar")
        assert str(err.value) == (
            "cannot extract %s: it holds a member named '%s', the name of the record an extraction keeps in %s of "
            "what it made; remove that member from the archive or rename it" % (tmp_path / "x.tar", RECORD,
                                                                                tmp_path / "x"))
        if folder_existed:
            assert tree(tmp_path / "x") == []
        else:
            assert tree(tmp_path) == ["x.tar"]
            (tmp_path / "x").mkdir()


def test_the_record_knows_change_times_and_judges_hard_links_before_removing_one(tmp_path):
    write_tar(tmp_path / "x.tar", [member("saved_model.pb", b"pb"), member("copy.pb", kind=tarfile.LNKTYPE,
                                                                            link="saved_model.pb")])
    clean(tmp_path / "x.tar")
    entries = (tmp_path / "x" / RECORD).read_bytes().split(b"\0")
    st = os.lstat(tmp_path / "x" / "saved_model.pb")
    assert entries[:2] == [b"orvane_ovm extraction record", b"."] and entries[-1] == b""
    assert sorted(entries[2:-1]) == sorted(
        ("F %d %d 2 %d %d %d %d %s" % (st.st_dev, st.st_ino, st.st_mtime_ns // 10**9, st.st_mtime_ns % 10**9,
                                       st.st_ctime_ns // 10**9, st.st_ctime_ns % 10**9, name)).encode()
        for name in ("saved_model.pb", "copy.pb"))
    # Removing one link changes the other's change time: each is judged before any goes.
    write_tar(tmp_path / "x.tar", [member("saved_model.pb", b"new")])
    assert clean(tmp_path / "x.tar") == str(tmp_path / "x")
    assert tree(tmp_path / "x") == sorted([RECORD, "saved_model.pb"])


def identity_entry(path, name, changed_ns=None):
    st = os.lstat(path)
    changed = st.st_ctime_ns if changed_ns is None else changed_ns
    return ("%s %d %d %d %d %d %d %d %s" % ("L" if os.path.islink(path) else "F", st.st_dev, st.st_ino, st.st_size,
                                             st.st_mtime_ns // 10**9, st.st_mtime_ns % 10**9, changed // 10**9,
                                             changed % 10**9, name)).encode()


@pytest.mark.parametrize("killed_at", ["making-a-file", "making-a-hard-link", "clearing-a-hard-link", "long-before"])
def test_a_record_left_by_a_process_killed_while_it_made_or_cleared_a_member(tmp_path, killed_at):
    # The record lists "N <path>" before it makes a file or link there: one that ends so
    # was left by a process killed meanwhile, which changed that path (and what a hard
    # link there links to) after the record's last write. One killed as it cleared the
    # folder removed one link of a file and not the other, whose change time moved.
    target = tmp_path / "x"
    write_tar(tmp_path / "x.tar", [member("saved_model.pb", b"pb"), member("f", b"data"),
                                   member("h", kind=tarfile.LNKTYPE, link="f")])
    clean(tmp_path / "x.tar")
    record = target / RECORD
    if killed_at == "clearing-a-hard-link":
        os.unlink(target / "h")  # the record stays as the extraction wrote it
    else:
        entries = [b"orvane_ovm extraction record", b".", identity_entry(target / "saved_model.pb", "saved_model.pb")]
        if killed_at == "making-a-file":
            os.unlink(target / "h")
            entries.append(b"N f")
        else:
            # Linking changed the file's change time after its entry was written.
            entries += [identity_entry(target / "f", "f", os.lstat(target / "f").st_ctime_ns - 10**9), b"N h"]
        record.write_bytes(b"\0".join(entries) + b"\0")
        changed = os.lstat(target / "f").st_ctime_ns
        written = changed - 1000 if killed_at != "long-before" else changed + 10**9
        os.utime(record, ns=(written, written))
    write_tar(tmp_path / "x.tar", [member("saved_model.pb", b"new")])
    assert clean(tmp_path / "x.tar") == str(target)
    assert tree(target) == sorted([RECORD, "saved_model.pb"] + (["f", "h"] if killed_at == "long-before" else []))


# --- conversions of one archive take turns ---------------------------------------------------------

LOCK = ".x.orvane_ovm-lock"

HOLD_TURN = """
import sys
from orvane_ovm.optimizer import _ArchiveTurn
with _ArchiveTurn(sys.argv[1]):
    print("holding", flush=True)
    sys.stdin.readline()
"""

EXTRACT = """
import sys
from orvane_ovm.optimizer import OrvaneOptimizer
print(OrvaneOptimizer.clean_filename(OrvaneOptimizer.__new__(OrvaneOptimizer), sys.argv[1]), flush=True)
"""


def python(code, *args, **kw):
    return subprocess.Popen([sys.executable, "-c", code] + [str(a) for a in args], text=True,
                            env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)), **kw)


def hold_and_extract(archive):
    """Extracts `archive` while another process holds its turn, then once it gives
    it up: what the folder beside it held meanwhile, and the extraction's result."""
    holder = python(HOLD_TURN, archive, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    waiter = None
    try:
        assert holder.stdout.readline() == "holding\n"
        held = tree(archive.parent)
        waiter = python(EXTRACT, archive, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        with pytest.raises(subprocess.TimeoutExpired):
            waiter.communicate(timeout=1.5)
        assert tree(archive.parent) == held  # nothing extracted while the other holds the turn
        holder.communicate("\n", timeout=60)
        out, err = waiter.communicate(timeout=60)
        assert waiter.returncode == 0, err
        return held, out.splitlines()[-1]
    finally:
        for p in (holder, waiter):
            if p is not None and p.poll() is None:
                p.kill()
                p.wait()


@pytest.mark.parametrize("name", ["x", "m" * 240], ids=["short-name", "name-past-an-entry"])
def test_an_extraction_waits_for_the_turn_another_process_holds(tmp_path, name):
    archive = tmp_path / (name + ".tar")
    write_tar(archive, [member("saved_model.pb", b"pb")])
    held, extracted = hold_and_extract(archive)
    assert extracted == str(tmp_path / name)
    # The lock file, beside the folder: past what a folder entry may be, its name
    # is cut short and ends in a hash of the whole.
    locks = [n for n in held if n.endswith(".orvane_ovm-lock")]
    assert held == sorted(locks + [name + ".tar"]) and len(locks) == 1
    assert locks[0] == "." + name + ".orvane_ovm-lock" if name == "x" else (
        len(locks[0]) == 255 and locks[0].startswith("." + name[:200]))
    # The lock file goes with the last turn.
    assert tree(tmp_path) == sorted([name, name + ".tar", name + "/" + RECORD, name + "/saved_model.pb"])


READ_ONLY = """
import json, sys
sys.path[:0] = json.loads(sys.argv[2])
import pathlib, test_tar_stale_and_bounds as t
held, extracted = t.hold_and_extract(pathlib.Path(sys.argv[1]))
print(json.dumps([held, extracted]))
"""


def test_where_no_lock_file_can_be_made_the_extraction_folder_is_the_lock(tmp_path):
    # A folder mounted read-only, with the extraction folder a writable mount in it.
    if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
        pytest.skip("needs a mount namespace of its own")
    (tmp_path / "ro" / "x").mkdir(parents=True)
    (tmp_path / "rw").mkdir()
    write_tar(tmp_path / "ro" / "x.tar", [member("saved_model.pb", b"pb")])
    script = ("mount --bind {ro} {ro} && mount -o remount,ro,bind {ro} && mount --bind {rw} {ro}/x && "
              "exec \"$0\" -c \"$1\" {ro}/x.tar \"$2\"").format(ro=tmp_path / "ro", rw=tmp_path / "rw")
    done = subprocess.run(["unshare", "-m", "sh", "-c", script, sys.executable, READ_ONLY,
                           json.dumps([os.path.dirname(__file__)] + sys.path)], capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)), timeout=120)
    assert done.returncode == 0, done.stderr
    held, extracted = json.loads(done.stdout.splitlines()[-1])
    assert held == ["x", "x.tar"] and extracted == str(tmp_path / "ro" / "x")
    assert tree(tmp_path / "rw") == sorted([RECORD, "saved_model.pb"])


@pytest.mark.parametrize("read_only, named", [
    ("x", ["saved_model.pb", "variables/v"]),
    ("x/variables", ["variables/v"]),
], ids=["folder", "folder-within"])
def test_what_cannot_be_removed_from_a_read_only_mount_is_named_with_its_cause(tmp_path, read_only, named):
    if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
        pytest.skip("needs a mount namespace of its own")
    write_tar(tmp_path / "x.tar", [member("saved_model.pb", b"pb"), member("variables/v", b"v")])
    clean(tmp_path / "x.tar")
    script = "mount --bind {m} {m} && mount -o remount,ro,bind {m} && exec \"$0\" -c \"$1\" {x}.tar".format(
        m=tmp_path / read_only, x=tmp_path / "x")
    done = subprocess.run(["unshare", "-m", "sh", "-c", script, sys.executable, EXTRACT], capture_output=True,
                          text=True, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)), timeout=120)
    assert done.returncode == 1 and done.stderr.splitlines()[-1] in [
        "OSError: [Errno 30] cannot remove what the earlier extraction made: Read-only file system: '%s'"
        % (tmp_path / "x" / name) for name in named]
    # The record stays with what it lists, for a conversion where the folder can be written.
    assert RECORD in os.listdir(tmp_path / "x") and clean(tmp_path / "x.tar") == str(tmp_path / "x")


def test_a_construction_gives_up_its_turn_when_it_ends_or_fails(tmp_path):
    write_tar(tmp_path / "x.tar", [member("saved_model.pb", b"not a graph")])
    with pytest.raises(Exception):
        OrvaneOptimizer(str(tmp_path / "x.tar"))
    assert tree(tmp_path) == ["x.tar"]
    # Held by this thread, the turn is taken again at once; another process gets it once it is given up.
    from orvane_ovm.optimizer import _ArchiveTurn

    with _ArchiveTurn(str(tmp_path / "x.tar")):
        assert clean(tmp_path / "x.tar") == str(tmp_path / "x")
        assert LOCK in os.listdir(tmp_path)
    assert LOCK not in os.listdir(tmp_path)
    done = python(EXTRACT, tmp_path / "x.tar", stdout=subprocess.PIPE)
    assert done.communicate(timeout=60)[0].splitlines()[-1] == str(tmp_path / "x") and done.returncode == 0


@pytest.mark.parametrize("plant, what", [
    (lambda p: os.symlink("x.tar", p), "a link (to 'x.tar')"),
    (lambda p: p.write_bytes(b"mine"), "a file of 4 bytes"),
    (plant_fifo, "a FIFO"),
    (lambda p: p.mkdir(), "a folder"),
], ids=["link", "file", "fifo", "folder"])
def test_an_entry_of_the_users_at_the_lock_files_name_is_refused(tmp_path, plant, what):
    write_tar(tmp_path / "x.tar", [member("saved_model.pb", b"pb")])
    plant(tmp_path / LOCK)
    with pytest.raises(tarfile.ExtractError) as err:
        clean(tmp_path / "x.tar")
    assert str(err.value) == (
        "cannot extract %s: %s/%s is already there as %s, and the converter keeps a lock file of that name beside "
        "%s while it converts the archive, so that conversions of it take turns; move it away, or move the archive "
        "to another folder and convert it there" % (tmp_path / "x.tar", tmp_path, LOCK, what, tmp_path / "x"))
    assert tree(tmp_path) == sorted([LOCK, "x.tar"])
    if what.startswith("a link"):
        assert os.readlink(tmp_path / LOCK) == "x.tar"


def preloaded(tmp_path, source):
    """A library that stands in for what the system calls meet, built from `source`."""
    import shutil

    if not shutil.which("cc"):
        pytest.skip("needs a C compiler")
    (tmp_path / "shim.c").write_text(source)
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(tmp_path / "shim.so"), str(tmp_path / "shim.c"), "-ldl"],
                   check=True)
    return dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), LD_PRELOAD=str(tmp_path / "shim.so"))


NO_LOCKS = r"""
#include <errno.h>
int flock(int fd, int operation) {
    (void)fd, (void)operation;
    errno = ENOLCK;
    return -1;
}
"""


def test_where_the_file_system_keeps_no_locks_no_lock_file_is_left(tmp_path):
    # A file system mounted without locks (NFS's nolock) answers flock with ENOLCK.
    (tmp_path / "m").mkdir()
    write_tar(tmp_path / "m" / "x.tar", [member("saved_model.pb", b"pb")])
    done = subprocess.run([sys.executable, "-c", EXTRACT, str(tmp_path / "m" / "x.tar")], capture_output=True,
                          text=True, timeout=60, env=preloaded(tmp_path, NO_LOCKS))
    assert done.returncode == 0, done.stderr
    assert tree(tmp_path / "m") == sorted(["x", "x.tar", "x/" + RECORD, "x/saved_model.pb"])


PLANTS_FIRST = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <unistd.h>

/* A user's file comes to the member's name just before the extraction makes it. */
static int planted(int dir, const char* path, int flags, mode_t mode) {
    static int (*next)(int, const char*, int, ...);
    if (!next) next = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, "openat");
    if ((flags & O_EXCL) && strcmp(path, "saved_model.pb") == 0) {
        int fd = next(dir, path, O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd >= 0) {
            (void)!write(fd, "mine", 4);
            close(fd);
        }
    }
    return next(dir, path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = va_arg(ap, mode_t);
    va_end(ap);
    return planted(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = va_arg(ap, mode_t);
    va_end(ap);
    return planted(dir, path, flags, mode);
}
"""


def test_a_file_that_comes_to_a_members_name_meanwhile_stays(tmp_path):
    (tmp_path / "m" / "x").mkdir(parents=True)
    write_tar(tmp_path / "m" / "x.tar", [member("saved_model.pb", b"pb")])
    done = subprocess.run([sys.executable, "-c", EXTRACT, str(tmp_path / "m" / "x.tar")], capture_output=True,
                          text=True, timeout=60, env=preloaded(tmp_path, PLANTS_FIRST))
    assert done.returncode == 1 and done.stderr.splitlines()[-1] == (
        "FileExistsError: [Errno 17] cannot create 'saved_model.pb': File exists: '%s'"
        % (tmp_path / "m" / "x" / "saved_model.pb"))
    assert tree(tmp_path / "m") == ["x", "x.tar", "x/saved_model.pb"]
    assert (tmp_path / "m" / "x" / "saved_model.pb").read_bytes() == b"mine"


# --- graph files too large to read ---------------------------------------------------------------

def test_a_graph_file_past_the_parsers_bound_is_refused_before_anything_is_written(tmp_path):
    # Only the header is there: the refusal comes from the declared size alone.
    info = tarfile.TarInfo("saved_model.pb")
    info.size = 2 ** 31
    archive = tmp_path / "big.tar.gz"
    archive.write_bytes(gzip.compress(info.tobuf(tarfile.GNU_FORMAT) + b"\0" * 4096))
    with pytest.raises(ValueError) as err:
        clean(archive)
    assert str(err.value) == ("'saved_model.pb' in the archive %s holds 2147483648 bytes, more than the 2147483647 "
                              "bytes a graph file can be read with; nothing was extracted" % archive)
    assert not (tmp_path / "big").exists()


# --- a failed conversion ---------------------------------------------------------------------------

@pytest.mark.parametrize("folder_existed", [False, True], ids=["new-folder", "existing-folder"])
def test_a_failed_conversion_removes_what_its_extraction_made(tmp_path, folder_existed):
    target = tmp_path / "model"
    if folder_existed:
        target.mkdir()
        (target / "mine.txt").write_text("kept")
    archive = tmp_path / "model.tar"
    write_tar(archive, [member("saved_model.pb", b"not a graph"), member("variables/variables.index", b"i")])
    with pytest.raises(Exception):
        OrvaneOptimizer(str(archive))
    if folder_existed:
        assert tree(target) == ["mine.txt"]
    else:
        assert not target.exists()


def test_an_error_naming_a_file_that_is_not_utf8_still_names_the_archive(tmp_path):
    # Python keeps such a name's bytes as lone surrogates, which have no UTF-8 form.
    class Failing(OrvaneOptimizer):
        def get_importer(self, *args):
            raise ValueError("cannot read %s" % os.fsdecode(b"caf\xe9"))

    write_tar(tmp_path / "x.tar", [member("saved_model.pb", b"pb")])
    with pytest.raises(ValueError) as err:
        Failing(str(tmp_path / "x.tar"))
    assert err.value.args == ("cannot read caf\udce9 (extracted from the archive %s)" % (tmp_path / "x.tar"),)
    assert tree(tmp_path) == ["x.tar"]


def test_an_archive_path_that_is_not_utf8_is_refused_by_name(tmp_path):
    archive = os.fsdecode(bytes(tmp_path) + b"/caf\xe9.tar")
    write_tar(archive, [member("saved_model.pb", b"pb")])
    for convert in (OrvaneOptimizer, clean):
        with pytest.raises(ValueError) as err:
            convert(archive)
        assert str(err.value) == ("%s/caf\\xe9.tar is not valid UTF-8, which paths given to the converter must be; "
                                  "rename it" % tmp_path)
    assert os.listdir(tmp_path) == [os.path.basename(archive)]


# --- signals ---------------------------------------------------------------------------------------

INTERRUPTED = """
import json, resource, signal, sys
from orvane_ovm.optimizer import OrvaneOptimizer
# Past this size a write fails: a member written to its end shows as that failure.
resource.setrlimit(resource.RLIMIT_FSIZE, (768 << 20, 768 << 20))
def stop(signum, frame):
    raise KeyboardInterrupt
signal.signal(signal.SIGUSR1, stop)
try:
    OrvaneOptimizer.clean_filename(OrvaneOptimizer.__new__(OrvaneOptimizer), sys.argv[1])
    print(json.dumps(["ok", None]))
except BaseException as e:
    print(json.dumps([type(e).__name__, type(e.__context__).__name__ if e.__context__ else None]))
"""


def test_a_signal_stops_the_writing_of_a_large_member(tmp_path):
    import signal
    import time

    # 1 GiB of zeros as gzip members of 1 MiB each: a small file, a long write.
    name = "variables/variables.data-00000-of-00001"
    info = tarfile.TarInfo(name)
    info.size = 1 << 30
    block = gzip.compress(b"\0" * (1 << 20), 1)
    archive = tmp_path / "model.tar.gz"
    with open(archive, "wb") as f:
        f.write(gzip.compress(info.tobuf(tarfile.GNU_FORMAT)))
        for _ in range(1024):
            f.write(block)
        f.write(gzip.compress(b"\0" * 1024))
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED, str(archive)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    try:
        # The signal comes once the member is being written.
        data = tmp_path / "model" / name
        deadline = time.monotonic() + 60
        while not (data.exists() and data.stat().st_size > 0) and child.poll() is None:
            assert time.monotonic() < deadline
            time.sleep(0.001)
        child.send_signal(signal.SIGUSR1)
        out, err = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err
    assert json.loads(out.splitlines()[-1]) == ["KeyboardInterrupt", None]
    assert not (tmp_path / "model").exists()


def test_an_extraction_killed_while_writing_leaves_what_it_made_to_the_next(tmp_path):
    import signal
    import time

    (tmp_path / "x").mkdir()
    (tmp_path / "x" / "mine.txt").write_text("kept")
    info = tarfile.TarInfo("variables/big")
    info.size = 256 << 20
    archive = tmp_path / "x.tar.gz"
    with open(archive, "wb") as f:
        f.write(gzip.compress(member("saved_model.pb", b"pb")[0].tobuf() + b"pb".ljust(512, b"\0")))
        f.write(gzip.compress(info.tobuf(), 1))
        for _ in range(256):
            f.write(gzip.compress(b"\0" * (1 << 20), 1))
        f.write(gzip.compress(b"\0" * 1024))
    child = python(EXTRACT, archive, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        big = tmp_path / "x" / "variables" / "big"
        deadline = time.monotonic() + 60
        while not (big.exists() and big.stat().st_size > 0) and child.poll() is None:
            assert time.monotonic() < deadline
            time.sleep(0.001)
        child.send_signal(signal.SIGKILL)
        child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == -signal.SIGKILL
    # What it made is listed as it came: the next conversion replaces it, and keeps the user's file.
    write_tar(archive, [member("saved_model.pb", b"new")])
    assert clean(archive) == str(tmp_path / "x")
    assert tree(tmp_path / "x") == sorted([RECORD, "mine.txt", "saved_model.pb"])
    assert (tmp_path / "x" / "mine.txt").read_text() == "kept" and tree(tmp_path) == sorted(
        ["x", "x.tar.gz", "x/" + RECORD, "x/mine.txt", "x/saved_model.pb"])
