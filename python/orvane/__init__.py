"""Platform modules of the OrvaneRT engine that the converter relies on."""

import os as _os

# A development build kept outside the source tree (make build BUILD=<dir>) stages
# the generated orvane.ovmx beside its modules; look there first.
_ext_dir = _os.environ.get("ORVANE_OVM_EXT_DIR")
if _ext_dir:
    _staged = _os.path.join(_os.path.dirname(_os.path.abspath(_ext_dir)), "orvane")
    if _os.path.isdir(_staged):
        __path__.insert(0, _staged)
