"""Builders and accessors of the OVM format, generated from schema/ovm.fbs.

The package gathers what flatc puts into one module per table: the classes
``Model``, ``Layer``, ``Tensor`` and ``Resource`` with their accessors, the
enumerations ``Op`` and ``Datatype``, and the builder functions named after their
table (``ModelStart``, ``LayerAddType``, ``TensorStart``, ...).
"""

import importlib as _importlib

_TABLES = ("Model", "Layer", "Tensor", "Resource")

for _table in _TABLES + ("Op", "Datatype"):
    _module = _importlib.import_module("." + _table, __name__)
    globals()[_table] = getattr(_module, _table)
    if _table in _TABLES:
        for _name, _value in vars(_module).items():
            # Only the table-prefixed builder functions: flatc also emits short
            # aliases (Start, End, ...) that would clash between tables.
            if _name.startswith(_table) and _name != _table and callable(_value):
                globals()[_name] = _value

del _importlib, _table, _module, _name, _value
