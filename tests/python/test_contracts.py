"""Contracts the core keeps in one place: every scheduled step has its pass, and a
step whose pass is missing stops the run instead of being passed over."""

import numpy as np
import pytest

from orvane_ovm import _core
from orvane_ovm import optimizer as opt_mod

OrvaneOptimizer = opt_mod.OrvaneOptimizer


def test_every_scheduled_step_has_its_pass():
    missing = [name for name, _, _, built in opt_mod._schedule() if not built]
    assert missing == []
    assert all(callable(getattr(OrvaneOptimizer, name)) for name, *_ in opt_mod._schedule())


def test_a_step_without_its_pass_fails_naming_it(monkeypatch):
    g = _core.LayerGraph()
    g.add_node("x", op="external", output_shape=[1, 2])
    o = OrvaneOptimizer._from_graph(g, ["x"], ["x"])
    monkeypatch.delattr(OrvaneOptimizer, "relu6_optimization")
    with pytest.raises(AttributeError, match="'OrvaneOptimizer' object has no attribute 'relu6_optimization'"):
        o.optimize()


def test_batchnorm_removal_leaves_no_edge_without_its_reference():
    # The multiplication that replaces the normalization reads its input and the
    # scale; the offset moves to the added layer together with its edge.
    g = _core.LayerGraph()
    g.add_node("in", op="external", output_shape=[1, 2])
    for name in ("m", "v", "s", "o", "e"):
        g.add_node(name, op="constant", output_shape=[2], np_tensor=np.ones(2, "float32"))
    g.add_node("bn", op="batch_normalization", output_shape=[1, 2], input="in", mean="m", variance="v",
               scale="s", offset="o", epsilon="e")
    g.add_edges_from([(p, "bn") for p in ("in", "m", "v", "s", "o", "e")])
    o = OrvaneOptimizer._from_graph(g, ["in"], ["bn"])
    o.batchnorm_removal_optimization()
    g = o.ox_nx_graph
    assert list(g.predecessors("bn")) == ["in", "s"]
    assert list(g.predecessors("bn_add")) == ["bn", "o"]
    assert _core._wiring_faults(g) == []
