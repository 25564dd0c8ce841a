"""Running a reader, or some of its steps, without its console report."""

import contextlib
import io


def quiet(step, *args):
    with contextlib.redirect_stdout(io.StringIO()):
        return step(*args)


def ran(reader_class, source):
    """A reader of `source` that has run all its steps."""
    reader = quiet(reader_class, source)
    quiet(reader.run)
    return reader
