"""Converts trained neural-network models into OVM files for the OrvaneRT engine.

The work is done by the C++ extension modules of this package: ``optimizer``,
``tflite_frontend``, ``onnx_frontend``, ``ovm_frontend``, ``nnef_frontend``,
``mmdnn_frontend``, ``model_writer`` and ``shape_rules``.
"""

__version__ = "0.1.0"
