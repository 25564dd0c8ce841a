"""Shared helpers of the writer tests: graphs built in memory and OVM files decoded
with the flatc-generated accessors of orvane.ovmx (never with the writer's code)."""

import numpy as np

from orvane_ovm import _core
from orvane_ovm.optimizer import OrvaneOptimizer

import orvane.ovmx as ovmx


def make_optimizer(nodes, edges=(), inputs=(), outputs=(), optimized=True):
    """nodes: (name, attrs) pairs in insertion order; edges: (u, v) pairs.

    The optimizer is marked optimized unless asked otherwise: these graphs test the
    writer on exactly the layers they hold, and the pass schedule has tests of its own.
    """
    g = _core.LayerGraph()
    for name, attrs in nodes:
        g.add_node(name, **attrs)
    for u, v in edges:
        g.add_edge(u, v)
    opt = OrvaneOptimizer._from_graph(g, list(inputs), list(outputs))
    opt.optimized = optimized
    return opt


def _vec(obj, field):
    if getattr(obj, field + "IsNone")():
        return None
    return getattr(obj, field + "AsNumpy")()


def decode_tensor(t):
    out = {"name": t.Name().decode(), "shape": None if t.ShapeIsNone() else list(t.ShapeAsNumpy())}
    if not t.DataStrIsNone():
        out["data_str"] = [t.DataStr(i).decode() for i in range(t.DataStrLength())]
    for field, key in (("DataRaw", "data_raw"), ("DataI8", "data_i8"), ("DataI16", "data_i16"),
                       ("DataI32", "data_i32"), ("DataF32", "data_f32")):
        if not getattr(t, field + "IsNone")():
            arr = getattr(t, field + "AsNumpy")()
            out[key] = arr if not isinstance(arr, int) else np.zeros(0)
    return out


def decode_layer(layer):
    out = {
        "name": layer.Name().decode(),
        "type": layer.Type(),
        "shape": None if layer.ShapeIsNone() else list(layer.ShapeAsNumpy()),
        "inputs": None if layer.InputsIsNone() else [layer.Inputs(i) for i in range(layer.InputsLength())],
        "params": None if layer.ParamsIsNone() else [decode_tensor(layer.Params(i))
                                                      for i in range(layer.ParamsLength())],
        "block": layer.Block(),
        "datatype": layer.Datatype(),
        "scale": None if layer.ScaleIsNone() else [layer.Scale(i) for i in range(layer.ScaleLength())],
        "zero": None if layer.ZeroIsNone() else [layer.Zero(i) for i in range(layer.ZeroLength())],
        "axis": layer.Axis(),
        "panel_size": layer.PanelSize(),
    }
    return out


def decode_model(buf):
    assert bytes(buf[4:8]) == b"OVMx"
    m = ovmx.Model.GetRootAsModel(buf, 0)
    meta = []
    for i in range(m.MetaLength()):
        r = m.Meta(i)
        meta.append((r.Name().decode(),
                     None if r.Meta() is None else r.Meta().decode(),
                     None if r.DataIsNone() else bytes(r.DataAsNumpy())))
    return {
        "layers": [decode_layer(m.Layers(i)) for i in range(m.LayersLength())],
        "name": m.Name().decode(),
        "creator": m.Creator().decode(),
        "block_count": m.BlockCount(),
        "block_size": m.BlockSize(),
        "labels": None if m.LabelsIsNone() else [m.Labels(i).decode() for i in range(m.LabelsLength())],
        "meta": meta,
        "inputs": [m.Inputs(i) for i in range(m.InputsLength())],
        "outputs": [m.Outputs(i) for i in range(m.OutputsLength())],
    }


def decode_root(buf, cls):
    """A lone table finished as the root of a buffer (tensor and layer tests)."""
    return getattr(cls, "GetRootAs" + cls.__name__)(buf, 0)
