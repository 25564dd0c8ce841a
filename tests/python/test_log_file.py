"""The log of unsupported operations is the user's own: a folder only the user can
enter, a file opened without following a link planted in its place."""

import logging
import os
import stat
import tempfile

import pytest

from orvane_ovm import toolkit


@pytest.fixture
def fresh_logger(tmp_path, monkeypatch):
    """setup_logger as a new process sees it, with the temporary directory in tmp_path."""
    logger = logging.getLogger(toolkit.LOGGER_NAME)
    kept = list(logger.handlers)
    for h in kept:
        logger.removeHandler(h)
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    yield tmp_path
    for h in list(logger.handlers):
        logger.removeHandler(h)
        h.close()
    for h in kept:
        logger.addHandler(h)


def _private(path):
    st = os.lstat(path)
    return stat.S_ISDIR(st.st_mode) and st.st_uid == os.getuid() and stat.S_IMODE(st.st_mode) == 0o700


def _plant_link_to_other_folder(tmp):
    (tmp / "elsewhere").mkdir()
    os.symlink(tmp / "elsewhere", tmp / ("orvane_ovm-%d" % os.getuid()))


def _plant_open_folder(tmp):
    folder = tmp / ("orvane_ovm-%d" % os.getuid())
    folder.mkdir()
    folder.chmod(0o777)


@pytest.mark.parametrize("plant, own_folder", [
    (lambda tmp: None, True),
    (_plant_link_to_other_folder, False),
    (_plant_open_folder, False),
], ids=["fresh", "link-in-place-of-the-folder", "folder-others-can-enter"])
def test_log_lives_in_a_private_folder(fresh_logger, plant, own_folder):
    tmp = fresh_logger
    plant(tmp)
    path = toolkit.setup_logger()
    folder = os.path.dirname(path)
    assert _private(folder)
    assert (folder == str(tmp / ("orvane_ovm-%d" % os.getuid()))) == own_folder
    assert not os.path.realpath(path).startswith(str(tmp / "elsewhere"))
    logging.getLogger(toolkit.LOGGER_NAME).info("unsupported node x")
    for h in logging.getLogger(toolkit.LOGGER_NAME).handlers:
        h.flush()
    with open(path) as f:
        assert "unsupported node x" in f.read()
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert toolkit.setup_logger() == path  # one log per process


@pytest.mark.parametrize("plant", [lambda log, victim: os.symlink(victim, log), lambda log, victim: log.mkdir()],
                         ids=["link", "folder"])
def test_a_link_or_folder_at_the_logs_name_is_refused_naming_it(fresh_logger, plant):
    tmp = fresh_logger
    folder = tmp / ("orvane_ovm-%d" % os.getuid())
    folder.mkdir(mode=0o700)
    victim = tmp / "victim.txt"
    victim.write_text("keep\n")
    log = folder / "orvane_ovm.log"
    plant(log, victim)
    with pytest.raises(OSError) as err:
        toolkit.setup_logger()
    # What to change, not the system's "Too many levels of symbolic links" or "Is a directory".
    assert str(err.value) == "the log %s is not a regular file; remove it" % log
    assert victim.read_text() == "keep\n"



def test_runs_that_cannot_use_the_private_folder_share_one_other(fresh_logger):
    tmp = fresh_logger
    _plant_open_folder(tmp)
    logger = logging.getLogger(toolkit.LOGGER_NAME)
    paths = set()
    for _ in range(4):  # four runs, each a new process as the logger sees it
        paths.add(toolkit.setup_logger())
        for h in list(logger.handlers):
            logger.removeHandler(h)
            h.close()
    assert len(paths) == 1 and _private(os.path.dirname(paths.pop()))
    assert sorted(os.listdir(tmp))[0] == "orvane_ovm-%d" % os.getuid() and len(os.listdir(tmp)) == 2


@pytest.mark.parametrize("reader", [False, True], ids=["fifo", "fifo-with-a-reader"])
def test_a_fifo_at_the_logs_name_is_refused_without_waiting(tmp_path, reader):
    import subprocess
    import sys

    folder = tmp_path / ("orvane_ovm-%d" % os.getuid())
    folder.mkdir(mode=0o700)
    fifo = folder / "orvane_ovm.log"
    os.mkfifo(fifo)
    held = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK) if reader else None
    try:
        # The open would wait for a reader forever: the child has a time limit.
        result = subprocess.run([sys.executable, "-c", "from orvane_ovm import toolkit; toolkit.setup_logger()"],
                                capture_output=True, text=True, timeout=60,
                                env=dict(os.environ, TMPDIR=str(tmp_path), PYTHONPATH=os.pathsep.join(sys.path)))
    finally:
        if held is not None:
            os.close(held)
    assert result.returncode == 1
    assert result.stderr.splitlines()[-1].endswith("the log %s is not a regular file; remove it" % fifo)
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
