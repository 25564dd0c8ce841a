"""Attribute values that keep their kind through the layer graph: NumPy scalars keep
their element type, and lists of records (the stacked shape expressions plug-ins write)
come back as lists of dicts."""

import numpy as np
import pytest

from orvane_ovm import _core
from orvane_ovm.optimizer import OrvaneOptimizer


def optimizer_with(**attrs):
    g = _core.LayerGraph()
    g.add_node("a", op="constant", **attrs)
    g.add_node("b", op="relu", x="a")
    g.add_edge("a", "b")
    return OrvaneOptimizer._from_graph(g, [], [])


@pytest.mark.parametrize("scale,zero", [
    (np.float64(0.1), np.int64(3)),
    (np.float32(0.5), np.uint8(128)),
    (np.float16(0.25), np.int16(-7)),
])
def test_numpy_scalar_quantization_parameters_keep_their_type(scale, zero):
    o = optimizer_with(quant_scale=scale, zero_point=zero)
    o.scale_zero_to_list()
    rec = o.ox_nx_graph.nodes["a"]
    # array scalars are left as they are: a float64 scale is not narrowed to float32
    assert type(rec["quant_scale"]) is type(scale) and rec["quant_scale"] == scale
    assert type(rec["zero_point"]) is type(zero) and rec["zero_point"] == zero


def test_numpy_scalars_still_read_as_numbers():
    g = _core.LayerGraph()
    g.add_node("c", op="constant", np_tensor=np.zeros(3, np.float32))
    g.add_node("l", op="leaky_relu", x="c", alpha=np.float32(0.25), output_shape=[np.int64(3)])
    g.add_edge("c", "l")
    assert g.nodes["l"]["alpha"] == np.float32(0.25)
    assert g.nodes["l"]["output_shape"] == [3]


def test_list_of_records_comes_back_as_dicts():
    arr = np.arange(3)
    g = _core.LayerGraph()
    g.add_node("s", op="stack", axis=0, _values=[{"op": "constant", "np_tensor": arr}, {"input": "x/read"}])
    got = g.nodes["s"]["_values"]
    assert got == [{"op": "constant", "np_tensor": arr}, {"input": "x/read"}]
    assert got[0]["np_tensor"] is arr
    # a new list each time: editing it changes nothing until it is written back
    got.append({"op": "shape_of", "output_shape": [1]})
    assert len(g.nodes["s"]["_values"]) == 2


def test_records_that_hold_themselves_are_refused():
    loop = []
    loop.append({"op": "stack", "_values": loop})
    g = _core.LayerGraph()
    with pytest.raises(ValueError, match="nests too deeply"):
        g.add_node("s", _values=loop)
