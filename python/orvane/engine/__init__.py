"""The converter's view of the OrvaneRT engine binding: its version and errors."""

from . import errors

__all__ = ["errors", "version"]

_VERSION = "1.0.0"


def version():
    """Version of the engine the written files are made for."""
    return _VERSION
