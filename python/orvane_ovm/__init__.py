"""Converts trained neural-network models into OVM files for the OrvaneRT engine.

The work is done by the C++ extension modules of this package: ``optimizer``,
``tflite_frontend``, ``onnx_frontend``, ``ovm_frontend``, ``nnef_frontend``,
``mmdnn_frontend``, ``model_writer`` and ``shape_rules``.
"""

import os as _os

from orvane_ovm._lazy import bind_numpy as _bind_numpy

# NumPy loads when something first reads from it, not with the package: most
# conversions never need it.
_bind_numpy()

__version__ = "0.1.0"

# A development build kept outside the source tree (make build BUILD=<dir>) is
# found through this variable before the modules copied into the package.
_ext_dir = _os.environ.get("ORVANE_OVM_EXT_DIR")
if _ext_dir:
    __path__.insert(0, _ext_dir)
