"""Writers of the shape, reduction, softmax and parameterised activation layers,
checked on OVM files decoded with orvane.ovmx and, for the order of the objects in
the buffer, against layers built step by step with the Python FlatBuffers builder."""

import warnings

import flatbuffers
import numpy as np
import pytest

import orvane.ovmx as ovmx
from orvane_ovm.model_writer import BetterBuilder, OrvaneExporter

from writer_support import decode_layer, decode_model, decode_root, make_optimizer

F32 = np.float32
Op = ovmx.Op

# Model inputs written first: x -> 0, y -> 1, z -> 2.
NAMES = ["x", "y", "z", "w"]
# w holds as many elements as SHAPE, for a reshape to it.
SOURCES = [(n, dict(op="external", output_shape=[1, 4] if n != "w" else [1, 3136], datatype=F32)) for n in NAMES]
INDEX = {n: i for i, n in enumerate(NAMES)}
SHAPE = [1, 7, 7, 64]


def f32(v):
    return float(np.float32(v))


def params_of(layer):
    """(name, shape, data) per parameter tensor; data is the one data field, with
    its field name, or None."""
    if layer["params"] is None:
        return None
    out = []
    for t in layer["params"]:
        data = [(k, [float(x) if k == "data_f32" else int(x) for x in t[k]])
                for k in ("data_str", "data_raw", "data_i8", "data_i16", "data_i32", "data_f32") if k in t]
        assert len(data) <= 1
        out.append((t["name"], None if t["shape"] is None else [int(s) for s in t["shape"]],
                    data[0] if data else None))
    return out


def refs(node):
    names = []
    for k in ("input", "x"):
        if isinstance(node.get(k), str):
            names.append(node[k])
    names += [v for v in node.get("values", []) if isinstance(v, str)]
    return [n for n in dict.fromkeys(names) if n in INDEX]


# Kinds whose output has their data input's shape (a transpose's, permuted).
SAME_SHAPE = {"leaky_relu", "softmax", "rsqrt", "swish", "transpose"}


def fitting_sources(node):
    """The sources, the data input of a kind that computes its shape from it
    holding the shape from which the layer computes the one it states (the
    operands of a concatenation sharing its extent on the axis)."""
    if node["op"] == "concat":
        shape, axis = node["output_shape"], node["axis"]
        names = [v for v in node["values"] if v in INDEX]
        extents = {n: 1 for n in names}
        extents[names[-1]] = (shape[axis] - len(names) + names.count(names[-1])) // names.count(names[-1])
        return [(n, dict(a, output_shape=[extents[n] if i == axis % len(shape) else e for i, e in enumerate(shape)])
                 if n in extents else a) for n, a in SOURCES]
    data = node.get("x", node.get("input"))
    if node["op"] not in SAME_SHAPE or data not in INDEX:
        return SOURCES
    shape = list(node["output_shape"])
    if node["op"] == "transpose" and sorted(node["axes"]) == list(range(len(shape))):
        for i, a in enumerate(node["axes"]):
            shape[a] = node["output_shape"][i]
    return [(n, dict(a, output_shape=shape) if n == data else a) for n, a in SOURCES]


def write_one(node, outputs=("n",), **kw):
    """Writes the sources and one layer `n` through run(); returns its decoding."""
    node = dict(node)
    node.setdefault("output_shape", SHAPE)
    opt = make_optimizer(fitting_sources(node) + [("n", node)], [(p, "n") for p in refs(node)], inputs=NAMES,
                         outputs=outputs)
    kw.setdefault("mem_map", False)
    model = decode_model(OrvaneExporter(opt, "m", **kw).run())
    return model["layers"][len(NAMES)], model, opt


def call(node, layers=None, name="n", alt_name=None):
    """One writer called directly; the finished layer's bytes and its decoding."""
    opt = make_optimizer([])
    b = BetterBuilder(0)
    fn = getattr(OrvaneExporter(opt, "m"), "export_" + node["op"])
    layers = INDEX if layers is None else layers
    off = fn(b, opt, layers, name, node) if alt_name is None else fn(b, opt, layers, name, node, alt_name)
    b.Finish(off)
    out = bytes(b.Output())
    return out, decode_layer(decode_root(out, ovmx.Layer))


I16 = "data_i16"
FL = "data_f32"

# op, node keys, layer type, inputs, params as (name, shape, data).
KINDS = [
    ("concat", dict(values=["z", "x", "y"], axis=3, activation="linear"), Op.concat, [2, 0, 1],
     [("axis", [1], (I16, [3]))]),
    ("pad", dict(input="y", head=[0, 1, 2, 0], tail=[0, 3, 4, 0], value=0), Op.pad, [1],
     [("head", [0, 1, 2, 0], None), ("tail", [0, 3, 4, 0], None), ("value", [1], (I16, [0]))]),
    ("pad", dict(input="y", head=[0, 1], tail=[2, 0], value=0.5, fusible=True), Op.pad, [1],
     [("head", [0, 1], None), ("tail", [2, 0], None), ("value", [1], (FL, [0.5])), ("fusible", [], None)]),
    ("max_reduce", dict(input="z", axes=[2, 1], keep_dims=True), Op.reduce_max, [2],
     [("keep_dims", [1], (I16, [0])), ("axes", [1, 2], None)]),
    ("mean_reduce", dict(input="z", axes=[2, 1]), Op.reduce_mean, [2],
     [("keep_dims", [1], (I16, [0])), ("axes", [1, 2], None)]),
    ("min_reduce", dict(input="z", axes=[2, 1]), Op.reduce_min, [2],
     [("keep_dims", [1], (I16, [0])), ("axes", [1, 2], None)]),
    ("sum_reduce", dict(input="z", axes=[2, 1]), Op.reduce_sum, [2],
     [("keep_dims", [1], (I16, [0])), ("axes", [1, 2], None)]),
    ("prod_reduce", dict(input="z", axes=[2, 1]), Op.reduce_product, [2],
     [("keep_dims", [1], (I16, [0])), ("axes", [1, 2], None)]),
    ("leaky_relu", dict(x="y", alpha=0.2), Op.leaky_relu, [1], [("alpha", [1], (FL, [f32(0.2)]))]),
    ("reshape", dict(input="w", shape=[1, -1]), Op.reshape, [3], [("shape", SHAPE, None)]),
    ("transpose", dict(input="z", axes=[0, 3, 1, 2]), Op.shuffle, [2], [("axes", [0, 3, 1, 2], None)]),
    ("slice", dict(input="x", axes=[1, 2], begin=[0, -3], end=[0, 5]), Op.slice, [0],
     [("axes", [1, 2], None), ("head", [0, -3], None), ("tail", [0, 5], None), ("strides", [1, 1], None)]),
    ("resize", dict(input="y", mode=1, align_corners=True, half_pixel_centers=False), Op.resize, [1],
     [("mode", [1], (I16, [1])), ("align_corners", [1], (I16, [1])), ("half_pixel_centers", [1], (I16, [0]))]),
    ("softmax", dict(x="z", axes=[3, 1], beta=1.0), Op.softmax, [2], [("axes", [3, 1], None)]),
    ("rsqrt", dict(x="x"), Op.rsqrt, [0], [("epsilon", [1], (FL, [0.0]))]),
    ("swish", dict(x="y", hard=1, beta=1), Op.swish, [1], [("beta", [1], (I16, [1])), ("hard", [1], (I16, [1]))]),
]


class TestKinds:
    @pytest.mark.parametrize("op, keys, op_type, inputs, params", KINDS,
                             ids=[k[0] + str(i) for i, k in enumerate(KINDS)])
    def test_layer(self, op, keys, op_type, inputs, params):
        layer, model, _ = write_one(dict(keys, op=op))
        assert layer["type"] == op_type and layer["name"] == "n"
        assert layer["shape"] == SHAPE
        assert layer["inputs"] == inputs
        assert params_of(layer) == params
        assert [layer[k] for k in ("block", "datatype", "scale", "zero", "axis")] == [None] * 5
        assert model["outputs"] == [len(NAMES)]

    def test_fixed_type_codes(self):
        # The OVM reader maps these codes back to layer kinds.
        assert (Op.pad, Op.concat, Op.slice, Op.shuffle, Op.rsqrt, Op.softmax) == (10, 11, 12, 13, 32, 44)
        assert (Op.reduce_sum, Op.reduce_min, Op.reduce_max, Op.reduce_mean, Op.reduce_product) == \
            (70, 71, 72, 73, 74)
        assert Op.reshape == 101
        codes = [v for k, v in vars(Op).items() if not k.startswith("_")]
        assert len(codes) == len(set(codes))


class TestGraphArgument:
    @pytest.mark.parametrize("graph", [None, "anything", 3])
    @pytest.mark.parametrize("op", ["sum_reduce", "prod_reduce"])
    def test_reduction_sorts_the_callers_own_axes_whatever_the_graph(self, op, graph):
        axes = [3, -1, 1]
        node = dict(op=op, input="z", axes=axes, output_shape=SHAPE)
        b = BetterBuilder(0)
        off = getattr(OrvaneExporter(make_optimizer([]), "m"), "export_" + op)(b, graph, INDEX, "n", node)
        b.Finish(off)
        layer = decode_layer(decode_root(bytes(b.Output()), ovmx.Layer))
        assert node["axes"] is axes and axes == [-1, 1, 3]
        assert params_of(layer)[1] == ("axes", [-1, 1, 3], None)

    @pytest.mark.parametrize("op, keys", [(k[0], k[1]) for k in KINDS])
    def test_every_writer_takes_any_graph(self, op, keys):
        with_graph = call(dict(keys, op=op, output_shape=SHAPE))[0]
        opt = make_optimizer([])
        b = BetterBuilder(0)
        b.Finish(getattr(OrvaneExporter(opt, "m"), "export_" + op)(b, None, INDEX, "n", dict(keys, op=op, output_shape=SHAPE)))
        assert bytes(b.Output()) == with_graph

    def test_a_stored_value_needs_the_conversion_object(self):
        b = BetterBuilder(0)
        with pytest.raises(TypeError, match="^layer c takes its value from the conversion object: graph must be"):
            OrvaneExporter(make_optimizer([]), "m").export_constant(b, None, {}, "c", dict(op="constant",
                                                                                     output_shape=[1]))


# --- object order, against the writing sequence built with the Python builder -------

def _vector(b, start, prepend, values):
    start(b, len(values))
    for v in reversed(values):
        prepend(v)
    return b.EndVector(len(values))


def _ref_tensor(b, name, shape=None, number=None):
    n = b.CreateString(name)
    s = None if shape is None else _vector(b, ovmx.TensorStartShapeVector, b.PrependInt32, shape)
    data = None
    if isinstance(number, int):
        s = _vector(b, ovmx.TensorStartShapeVector, b.PrependInt32, [1])
        data = (ovmx.TensorAddDataI16, _vector(b, ovmx.TensorStartDataI16Vector, b.PrependInt16, [number]))
    elif isinstance(number, float):
        s = _vector(b, ovmx.TensorStartShapeVector, b.PrependInt32, [1])
        data = (ovmx.TensorAddDataF32, _vector(b, ovmx.TensorStartDataF32Vector, b.PrependFloat32, [number]))
    ovmx.TensorStart(b)
    ovmx.TensorAddName(b, n)
    if s is not None:
        ovmx.TensorAddShape(b, s)
    if data:
        data[0](b, data[1])
    return ovmx.TensorEnd(b)


def _ref_layer(op_type, shape, make_params, inputs, inputs_first=False):
    """name, shape, parameter tensors (made by `make_params`, which returns them in
    vector order), params, inputs (or inputs before the tensors), then the Layer
    with a block and a datatype."""
    b = flatbuffers.Builder(0)
    n = b.CreateString("n")
    s = _vector(b, ovmx.LayerStartShapeVector, b.PrependInt32, shape)
    if inputs_first:
        i = _vector(b, ovmx.LayerStartInputsVector, b.PrependUint32, inputs)
    tensors = make_params(b)
    p = _vector(b, ovmx.LayerStartParamsVector, b.PrependUOffsetTRelative, tensors)
    if not inputs_first:
        i = _vector(b, ovmx.LayerStartInputsVector, b.PrependUint32, inputs)
    ovmx.LayerStart(b)
    ovmx.LayerAddType(b, op_type)
    ovmx.LayerAddName(b, n)
    ovmx.LayerAddShape(b, s)
    ovmx.LayerAddInputs(b, i)
    ovmx.LayerAddParams(b, p)
    ovmx.LayerAddBlock(b, 3)
    ovmx.LayerAddDatatype(b, ovmx.Datatype.U8)
    b.Finish(ovmx.LayerEnd(b))
    return bytes(b.Output())


def _reduce_params(b):
    a = _ref_tensor(b, "axes", [-1, 1, 3])
    k = _ref_tensor(b, "keep_dims", number=0)
    return [k, a]


def _pad_params(fusible):
    def make(b):
        h = _ref_tensor(b, "head", [0, 1, 1, 0])
        t = _ref_tensor(b, "tail", [0, 2, 2, 0])
        v = _ref_tensor(b, "value", number=0.5)
        return [h, t, v] + ([_ref_tensor(b, "fusible", [])] if fusible else [])
    return make


def _slice_params(b):
    a = _ref_tensor(b, "axes", [1, 2])
    h = _ref_tensor(b, "head", [0, 1])
    t = _ref_tensor(b, "tail", [3, -1])
    s = _ref_tensor(b, "strides", [1, 1])
    return [a, h, t, s]


def _resize_params(b):
    m = _ref_tensor(b, "mode", number=1)
    a = _ref_tensor(b, "align_corners", number=0)
    h = _ref_tensor(b, "half_pixel_centers", number=1)
    return [m, a, h]


def _swish_params(b):
    h = _ref_tensor(b, "hard", number=1)
    be = _ref_tensor(b, "beta", number=1.5)
    return [be, h]


ORDER_CASES = [
    ("concat", dict(op="concat", values=["z", "x"], axis=-1),
     (Op.concat, lambda b: [_ref_tensor(b, "axis", number=-1)], [2, 0])),
    ("pad", dict(op="pad", input="y", head=[0, 1, 1, 0], tail=[0, 2, 2, 0], value=0.5),
     (Op.pad, _pad_params(False), [1])),
    ("pad_fusible", dict(op="pad", input="y", head=[0, 1, 1, 0], tail=[0, 2, 2, 0], value=0.5, fusible=0),
     (Op.pad, _pad_params(True), [1])),
    ("max_reduce", dict(op="max_reduce", input="z", axes=[3, -1, 1]), (Op.reduce_max, _reduce_params, [2])),
    ("prod_reduce", dict(op="prod_reduce", input="z", axes=[3, -1, 1]), (Op.reduce_product, _reduce_params, [2])),
    ("leaky_relu", dict(op="leaky_relu", x="y", alpha=0.25),
     (Op.leaky_relu, lambda b: [_ref_tensor(b, "alpha", number=0.25)], [1])),
    ("reshape", dict(op="reshape", input="x"), (Op.reshape, lambda b: [_ref_tensor(b, "shape", SHAPE)], [0])),
    ("transpose", dict(op="transpose", input="x", axes=[0, 2, 1, 3]),
     (Op.shuffle, lambda b: [_ref_tensor(b, "axes", [0, 2, 1, 3])], [0])),
    ("slice", dict(op="slice", input="z", axes=[1, 2], begin=[0, 1], end=[3, -1]), (Op.slice, _slice_params, [2])),
    ("softmax", dict(op="softmax", x="y", axes=[-1]), (Op.softmax, lambda b: [_ref_tensor(b, "axes", [-1])], [1])),
    ("swish", dict(op="swish", x="y", hard=1, beta=1.5), (Op.swish, _swish_params, [1])),
]
INPUTS_FIRST = [
    ("resize", dict(op="resize", input="z", mode=1.7, align_corners=None, half_pixel_centers=True),
     (Op.resize, _resize_params, [2])),
    ("rsqrt", dict(op="rsqrt", x="x", epsilon=1e-5),
     (Op.rsqrt, lambda b: [_ref_tensor(b, "epsilon", number=1e-5)], [0])),
]


class TestObjectOrder:
    @pytest.mark.parametrize("node, expect, inputs_first",
                             [c[1:] + (False,) for c in ORDER_CASES] + [c[1:] + (True,) for c in INPUTS_FIRST],
                             ids=[c[0] for c in ORDER_CASES + INPUTS_FIRST])
    def test_bytes_match_the_writing_sequence(self, node, expect, inputs_first):
        op_type, make_params, inputs = expect
        ours = call(dict(node, output_shape=SHAPE, block=3, datatype=np.uint8))[0]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            ref = _ref_layer(op_type, SHAPE, make_params, inputs, inputs_first)
        assert ours == ref


# --- reductions ------------------------------------------------------------------------

REDUCTIONS = [("max_reduce", Op.reduce_max), ("mean_reduce", Op.reduce_mean), ("min_reduce", Op.reduce_min),
              ("sum_reduce", Op.reduce_sum), ("prod_reduce", Op.reduce_product)]


class TestReductions:
    @pytest.mark.parametrize("axes, written", [
        ([2, 1], [1, 2]), ([1, 2], [1, 2]), ([1, -1], [-1, 1]), ([2, -1], [-1, 2]), ([-1], [-1]),
        ([1, 1], [1, 1]), ([], []), ([3, 0, 2, 1], [0, 1, 2, 3]),
    ])
    def test_axes_sorted_in_the_graph_and_written(self, axes, written):
        layer, _, opt = write_one(dict(op="mean_reduce", input="x", axes=list(axes)))
        assert params_of(layer) == [("keep_dims", [1], (I16, [0])), ("axes", written, None)]
        # The graph keeps the sorted list.
        assert opt.ox_nx_graph.nodes["n"]["axes"] == written

    def test_direct_call_leaves_the_node_sorted(self):
        node = dict(op="sum_reduce", input="x", axes=[3, 1], output_shape=[1, 4])
        call(node)
        assert node["axes"] == [1, 3]

    def test_integer_array_axes(self):
        node = dict(op="min_reduce", input="x", axes=np.array([2, 0], np.int64), output_shape=[1])
        assert params_of(call(node)[1])[1] == ("axes", [0, 2], None)

    def test_second_run_writes_the_same_file(self):
        nodes = SOURCES[:1] + [("n", dict(op="max_reduce", input="x", axes=[3, 1], output_shape=[1, 4]))]
        opt = make_optimizer(nodes, [("x", "n")], inputs=["x"], outputs=["n"])
        first = OrvaneExporter(opt, "m", mem_map=False).run()
        assert OrvaneExporter(opt, "m", mem_map=False).run() == first

    @pytest.mark.parametrize("keep, shape", [(True, [1, 1, 1, 64]), (1, [1, 1, 1, 64]), (False, [1, 64]),
                                             (None, [1, 64])])
    def test_keep_dims_is_always_zero(self, keep, shape):
        node = dict(op="max_reduce", input="x", axes=[1, 2], output_shape=shape)
        if keep is not None:
            node["keep_dims"] = keep
        layer = call(node)[1]
        assert params_of(layer)[0] == ("keep_dims", [1], (I16, [0]))
        assert layer["shape"] == shape

    def test_members_differ_only_in_type(self):
        base = dict(input="y", axes=[2, 1], output_shape=[1, 4], datatype=np.int8, block=2,
                    quant_scale=np.array([0.5], F32), zero_point=np.array([3], np.int32), quant_axis=0)
        layers = {op: call(dict(base, op=op))[1] for op, _ in REDUCTIONS}
        for op, op_type in REDUCTIONS:
            assert layers[op]["type"] == op_type
            assert dict(layers[op], type=None) == dict(layers["max_reduce"], type=None)

    @pytest.mark.parametrize("axes, error", [(5, TypeError), ("1", TypeError), ([1.5, 2.0], TypeError)])
    def test_axes_that_are_not_an_integer_list(self, axes, error):
        with pytest.raises(error):
            call(dict(op="sum_reduce", input="x", axes=axes, output_shape=[1]))


# --- concat ----------------------------------------------------------------------------

class TestConcat:
    @pytest.mark.parametrize("axis, written", [(-1, -1), (np.int64(3), 3), (np.int32(0), 0), (2.7, 2), (-2.7, -2),
                                               (True, 1)])
    def test_axis_as_an_integer(self, axis, written):
        layer = call(dict(op="concat", values=["x", "y"], axis=axis, output_shape=[1]))[1]
        assert params_of(layer) == [("axis", [1], (I16, [written]))]

    @pytest.mark.parametrize("values, inputs", [
        (["a", "b", "c"], [4, 2, 7]), (["b", "b"], [2, 2]), (["c"], [7]), ([], []),
    ])
    def test_inputs_follow_values(self, values, inputs):
        layer = call(dict(op="concat", values=values, axis=1, output_shape=[1]), {"a": 4, "b": 2, "c": 7})[1]
        assert layer["inputs"] == inputs

    def test_quantization_is_the_concats_own(self):
        sources = [(n, dict(op="external", output_shape=[1, 4], datatype=np.int8,
                            quant_scale=np.array([9.0], F32), zero_point=np.array([9], np.int32))) for n in "ab"]
        node = dict(op="concat", values=["a", "b"], axis=1, output_shape=[1, 8], datatype=np.int8,
                    quant_scale=np.array([0.25], F32), zero_point=np.array([-128], np.int64), quant_axis=0)
        opt = make_optimizer(sources + [("c", node)], [("a", "c"), ("b", "c")], inputs="ab", outputs=["c"])
        layer = decode_model(OrvaneExporter(opt, "m", mem_map=False).run())["layers"][2]
        assert (layer["scale"], layer["zero"], layer["axis"]) == ([0.25], [-128], 0)
        assert layer["datatype"] == ovmx.Datatype.I8 and layer["inputs"] == [0, 1]

    @pytest.mark.parametrize("axis, error", [(40000, ValueError), (float("nan"), ValueError), (None, TypeError),
                                             ([1], TypeError)])
    def test_axis_that_cannot_be_written(self, axis, error):
        with pytest.raises(error):
            call(dict(op="concat", values=["x"], axis=axis, output_shape=[1]))


# --- pad -------------------------------------------------------------------------------

class TestPad:
    BASE = dict(op="pad", input="z", head=[0, 1, 1, 0], tail=[0, 2, 2, 0], output_shape=[1, 10, 10, 3])

    @pytest.mark.parametrize("fusible", [True, 0, False, None, "yes"])
    def test_fusible_marker_is_its_presence(self, fusible):
        layer = call(dict(self.BASE, value=0, fusible=fusible))[1]
        assert [p[0] for p in params_of(layer)] == ["head", "tail", "value", "fusible"]
        assert params_of(layer)[3] == ("fusible", [], None)

    @pytest.mark.parametrize("value, data", [
        (0, (I16, [0])), (-128, (I16, [-128])), (True, (I16, [1])), (0.5, (FL, [0.5])),
        (np.float64(0.5), (FL, [0.5])), (np.float32(0.25), (FL, [0.25])), (np.int8(-3), (I16, [-3])),
        # A fill value taken from a constant operand: its one element.
        (np.array([0.75], F32), (FL, [0.75])), (np.array(-5, np.int8), (I16, [-5])),
    ])
    def test_value(self, value, data):
        layer = call(dict(self.BASE, value=value))[1]
        assert params_of(layer)[2] == ("value", [1], data)
        assert len(layer["params"]) == 3 and layer["inputs"] == [2]

    @pytest.mark.parametrize("value", ["zero", np.array([1.0, 2.0]), [0.0], np.array([1 + 2j])])
    def test_value_that_is_not_one_number(self, value):
        with pytest.raises(ValueError, match="Unsupported data type:"):
            call(dict(self.BASE, value=value))

    def test_numpy_paddings_and_node_left_unchanged(self):
        head, tail = np.array([0, 1, 1, 0], np.int64), [np.int32(0), 2, 2, 0]
        node = dict(self.BASE, head=head, tail=tail, value=0.0)
        layer = call(node)[1]
        assert params_of(layer)[:2] == [("head", [0, 1, 1, 0], None), ("tail", [0, 2, 2, 0], None)]
        assert node["head"] is head and node["tail"] is tail

    def test_empty_paddings(self):
        layer = call(dict(self.BASE, head=[], tail=[], value=0))[1]
        assert params_of(layer)[:2] == [("head", [], None), ("tail", [], None)]


# --- leaky relu ------------------------------------------------------------------------

class TestLeakyRelu:
    @pytest.mark.parametrize("alpha, data", [(0.2, (FL, [f32(0.2)])), (np.float64(0.2), (FL, [f32(0.2)])),
                                             (0, (I16, [0])), (np.array([0.1], F32), (FL, [f32(0.1)]))])
    def test_alpha(self, alpha, data):
        layer = call(dict(op="leaky_relu", x="y", alpha=alpha, output_shape=[1, 3], activation="relu"))[1]
        assert params_of(layer) == [("alpha", [1], data)] and layer["inputs"] == [1]

    def test_without_alpha_nothing_is_guessed(self):
        with pytest.raises(KeyError) as e:
            call(dict(op="leaky_relu", x="y", output_shape=[1]))
        assert e.value.args[0] == "alpha"

    def test_alpha_that_is_not_a_number(self):
        with pytest.raises(ValueError, match="Unsupported data type:"):
            call(dict(op="leaky_relu", x="y", alpha="0.2", output_shape=[1]))


# --- reshape and transpose -------------------------------------------------------------

class TestReshapeTranspose:
    def test_reshape_repeats_the_output_shape(self):
        for extra in ({}, dict(shape=[1, -1], maintain_format=True)):
            layer = call(dict(op="reshape", input="x", output_shape=[1, 1001], **extra))[1]
            assert layer["type"] == Op.reshape and layer["shape"] == [1, 1001]
            assert params_of(layer) == [("shape", [1, 1001], None)]

    def test_empty_output_shape(self):
        layer = call(dict(op="reshape", input="x", output_shape=[]))[1]
        assert layer["shape"] == [] and params_of(layer) == [("shape", [], None)]

    @pytest.mark.parametrize("axes", [[0, 3, 1, 2], [0, 0], [3, -1]])
    def test_transpose_axes_as_stored(self, axes):
        node = dict(op="transpose", input="z", axes=list(axes), output_shape=[1, 2])
        layer = call(node)[1]
        assert layer["type"] == Op.shuffle and params_of(layer) == [("axes", axes, None)]
        assert node["axes"] == axes

    def test_input_index_zero(self):
        assert call(dict(op="reshape", input="x", output_shape=[4]))[1]["inputs"] == [0]


# --- slice and resize ------------------------------------------------------------------

class TestSlice:
    @pytest.mark.parametrize("extra, strides", [
        (dict(axes=[1, 2]), [1, 1]),
        (dict(axes=[]), []),
        (dict(axes=[1, 2], strides=[2, 2, 2]), [2, 2, 2]),
        (dict(axes=[1, 2], strides=np.array([1, -1])), [1, -1]),
        (dict(axes=[1], strides=None), [1]),
    ])
    def test_strides(self, extra, strides):
        n = len(extra["axes"])
        layer = call(dict(op="slice", input="y", begin=[0] * n, end=[0] * n, output_shape=[1], **extra))[1]
        assert params_of(layer)[3] == ("strides", strides, None)

    def test_positions_written_as_they_stand(self):
        node = dict(op="slice", input="y", axes=[3, 1], begin=[-2, 0], end=[0, -1], output_shape=[1])
        layer = call(node)[1]
        assert params_of(layer) == [("axes", [3, 1], None), ("head", [-2, 0], None), ("tail", [0, -1], None),
                                    ("strides", [1, 1], None)]


class TestResize:
    @pytest.mark.parametrize("mode, written", [(1, 1), (1.0, 1), (1.7, 1), (True, 1), (0, 0), (False, 0),
                                               (np.int64(1), 1), ("1", 1), (-0.5, 0)])
    def test_mode(self, mode, written):
        node = dict(op="resize", input="y", mode=mode, align_corners=False, half_pixel_centers=False,
                    output_shape=[1, 8, 8, 3])
        assert params_of(call(node)[1])[0] == ("mode", [1], (I16, [written]))

    @pytest.mark.parametrize("flag, written", [(True, 1), (False, 0), (None, 0), (0, 0), (2, 1), (0.0, 0),
                                               (np.bool_(True), 1)])
    def test_flags(self, flag, written):
        for key, pos in (("align_corners", 1), ("half_pixel_centers", 2)):
            node = dict(op="resize", input="y", mode=0, align_corners=False, half_pixel_centers=False,
                        output_shape=[1])
            node[key] = flag
            assert params_of(call(node)[1])[pos] == (key, [1], (I16, [written]))

    @pytest.mark.parametrize("mode, error", [(None, TypeError), ([1], TypeError), ("bilinear", ValueError),
                                             (float("nan"), ValueError)])
    def test_mode_without_an_integer(self, mode, error):
        with pytest.raises(error):
            call(dict(op="resize", input="y", mode=mode, align_corners=0, half_pixel_centers=0, output_shape=[1]))


# --- softmax, rsqrt, swish -------------------------------------------------------------

class TestSoftmaxRsqrtSwish:
    @pytest.mark.parametrize("axes", [[], [-1], [3, 1]])
    def test_softmax_axes_as_stored(self, axes):
        layer = call(dict(op="softmax", x="z", axes=list(axes), output_shape=[1, 10]))[1]
        assert params_of(layer) == [("axes", axes, None)] and layer["inputs"] == [2]

    def test_softmax_beta_is_not_written(self):
        node = dict(op="softmax", x="z", axes=[-1], output_shape=[1, 10])
        assert call(dict(node, beta=0.5))[0] == call(node)[0]

    @pytest.mark.parametrize("extra, data", [
        ({}, (FL, [0.0])), (dict(epsilon=None), (FL, [0.0])), (dict(epsilon=1e-5), (FL, [f32(1e-5)])),
        (dict(epsilon=2), (I16, [2])), (dict(epsilon=np.float64(1e-3)), (FL, [f32(1e-3)])),
        (dict(epsilon=np.float32(1e-3)), (FL, [f32(1e-3)])), (dict(epsilon=np.array(1e-3, F32)), (FL, [f32(1e-3)])),
    ])
    def test_rsqrt_epsilon(self, extra, data):
        layer = call(dict(op="rsqrt", x="y", output_shape=[1, 4], **extra))[1]
        assert params_of(layer) == [("epsilon", [1], data)] and layer["inputs"] == [1]

    def test_rsqrt_epsilon_array_is_encoded_as_an_array(self):
        with pytest.raises(ValueError, match="unsupported type"):
            call(dict(op="rsqrt", x="y", epsilon=np.array([1e-3], np.float16), output_shape=[1]))

    @pytest.mark.parametrize("hard, beta, params", [
        (1, 1, [("beta", [1], (I16, [1])), ("hard", [1], (I16, [1]))]),
        (1, 1.5, [("beta", [1], (FL, [1.5])), ("hard", [1], (I16, [1]))]),
        (False, np.float64(0.5), [("beta", [1], (FL, [0.5])), ("hard", [1], (I16, [0]))]),
    ])
    def test_swish(self, hard, beta, params):
        layer = call(dict(op="swish", x="y", hard=hard, beta=beta, output_shape=[1, 4]))[1]
        assert params_of(layer) == params and layer["inputs"] == [1]


# --- names and failures ----------------------------------------------------------------

ONE_INPUT = [dict(op=k, **v) for k, v in [
    ("pad", dict(input="y", head=[0], tail=[0], value=0)), ("mean_reduce", dict(input="y", axes=[1])),
    ("leaky_relu", dict(x="y", alpha=0.1)), ("reshape", dict(input="y")), ("transpose", dict(input="y", axes=[1, 0])),
    ("slice", dict(input="y", axes=[0], begin=[0], end=[1])),
    ("resize", dict(input="y", mode=0, align_corners=0, half_pixel_centers=0)),
    ("softmax", dict(x="y", axes=[1])), ("rsqrt", dict(x="y")), ("swish", dict(x="y", hard=1, beta=1)),
    ("concat", dict(values=["y"], axis=0)),
]]


class TestNames:
    @pytest.mark.parametrize("node", ONE_INPUT, ids=[n["op"] for n in ONE_INPUT])
    def test_alternative_name(self, node):
        node = dict(node, output_shape=[1, 2])
        assert call(dict(node), alt_name="")[1]["name"] == "n"
        layer = call(dict(node), alt_name="renamed")[1]
        assert layer["name"] == "renamed" and layer["inputs"] == [1]

    def test_renamed_output_keeps_its_graph_name_in_the_map(self):
        nodes = SOURCES[:1] + [
            ("r", dict(op="reshape", input="x", output_shape=[4])),
            ("s", dict(op="softmax", x="r", axes=[0], output_shape=[4])),
            ("t", dict(op="transpose", input="r", axes=[0], output_shape=[4])),
        ]
        opt = make_optimizer(nodes, [("x", "r"), ("r", "s"), ("r", "t")], inputs=["x"], outputs=["r", "s", "t"])
        model = decode_model(OrvaneExporter(opt, "m", mem_map=False, output_names=["flat", "prob", "perm"]).run())
        assert [l["name"] for l in model["layers"]] == ["x", "flat", "prob", "perm"]
        assert [l["inputs"] for l in model["layers"][1:]] == [[0], [1], [1]]


class TestFailures:
    @pytest.mark.parametrize("node, missing", [
        (dict(op="concat", values=["x"]), "axis"),
        (dict(op="concat", axis=0), "values"),
        (dict(op="concat", axis=0, values=["x", "gone"]), "gone"),
        (dict(op="pad", input="x", tail=[0], value=0), "head"),
        (dict(op="pad", input="x", head=[0], tail=[0]), "value"),
        (dict(op="pad", head=[0], tail=[0], value=0), "input"),
        (dict(op="max_reduce", input="x"), "axes"),
        (dict(op="prod_reduce", axes=[0]), "input"),
        (dict(op="sum_reduce", input="gone", axes=[0]), "gone"),
        (dict(op="transpose", input="x"), "axes"),
        (dict(op="reshape", input="gone"), "gone"),
        (dict(op="slice", input="x", axes=[0], end=[1]), "begin"),
        (dict(op="slice", input="x", axes=[0], begin=[0]), "end"),
        (dict(op="slice", axes=[0], begin=[0], end=[1]), "input"),
        # The resize input is looked up before its parameters are read.
        (dict(op="resize", input="gone"), "gone"),
        (dict(op="resize", input="x", mode=0, align_corners=0), "half_pixel_centers"),
        (dict(op="softmax", x="x"), "axes"),
        (dict(op="rsqrt", x="gone", epsilon=np.array([1.0], np.float16)), "gone"),
        (dict(op="swish", x="gone", beta=1), "hard"),
        (dict(op="swish", x="gone", hard=1), "beta"),
        (dict(op="swish", x="gone", hard=1, beta=1), "gone"),
        (dict(op="leaky_relu", alpha=0.1), "x"),
    ])
    def test_missing_key_or_producer(self, node, missing):
        with pytest.raises(KeyError) as e:
            call(dict(node, output_shape=[1]))
        assert e.value.args[0] == missing

    @pytest.mark.parametrize("node", ONE_INPUT, ids=[n["op"] for n in ONE_INPUT])
    def test_missing_output_shape(self, node):
        with pytest.raises(KeyError) as e:
            call(dict(node))
        assert e.value.args[0] == "output_shape"

    def test_missing_output_shape_is_reported_first(self):
        with pytest.raises(KeyError) as e:
            call(dict(op="sum_reduce"))
        assert e.value.args[0] == "output_shape"

    def test_reduction_after_a_skipped_producer(self, capsys):
        nodes = SOURCES[:1] + [("f", dict(op="floor", x="x", output_shape=[1, 4])),
                               ("r", dict(op="max_reduce", input="f", axes=[1, 0], output_shape=[1]))]
        opt = make_optimizer(nodes, [("x", "f"), ("f", "r")], inputs=["x"], outputs=["r"])
        with pytest.raises(ValueError, match=r"^the model has layer kinds this converter cannot write: floor \(layer f\)$"):
            OrvaneExporter(opt, "m", mem_map=False).run()
        assert "WARNING: unsupported op floor" in capsys.readouterr().out
        # The sort happened before the lookup failed.
        assert opt.ox_nx_graph.nodes["r"]["axes"] == [0, 1]

    def test_values_out_of_the_field_ranges(self):
        with pytest.raises(ValueError):
            call(dict(op="reshape", input="x", output_shape=[1, 2 ** 31]))
        with pytest.raises(ValueError):
            call(dict(op="swish", x="x", hard=1, beta=70000, output_shape=[1]))
