"""The OVM reader: files written by our writer (from the committed TFLite fixtures and
from graphs built in memory) read back into layer graphs, and hand-made files, built
with the Python FlatBuffers builder and the orvane.ovmx builder functions, for the
layouts the writer never produces and for damaged files."""

import os
import random

import flatbuffers
import numpy as np
import pytest

import orvane.ovmx as ovmx
from orvane_ovm import _core
from orvane_ovm.model_writer import OrvaneExporter
from orvane_ovm.optimizer import OrvaneOptimizer
from orvane_ovm.ovm_frontend import OVMImporter

import ovm_reference
from fuzzing import README_REFUSED, readme_kinds
from writer_support import decode_model, make_optimizer

F32 = np.float32
Op = ovmx.Op
TFLITE = os.path.join(os.path.dirname(__file__), "..", "fixtures", "tflite")


# --- hand-made files ---------------------------------------------------------------------

def P(name, shape=None, f32=None, i16=None, text=None, i8=None):
    """One parameter tensor."""
    return dict(name=name, shape=shape, f32=f32, i16=i16, text=text, i8=i8)


def L(type_, name, shape=(1, 4), inputs=None, params=None, datatype=None, scale=None, zero=None):
    """One layer; inputs, params, datatype, scale and zero None mean the field is absent."""
    return dict(type=type_, name=name, shape=shape, inputs=inputs, params=params, datatype=datatype, scale=scale,
                zero=zero)


def _tensor(b, p):
    name = b.CreateString(p["name"]) if p["name"] is not None else None
    vecs = {}
    if p["shape"] is not None:
        vecs["Shape"] = b.CreateNumpyVector(np.asarray(p["shape"], np.int32))
    for key, field, dt in (("f32", "DataF32", np.float32), ("i16", "DataI16", np.int16), ("i8", "DataI8", np.int8)):
        if p[key] is not None:
            vecs[field] = b.CreateNumpyVector(np.asarray(p[key], dt))
    if p["text"] is not None:
        strs = [b.CreateString(s) for s in p["text"]]
        ovmx.TensorStartDataStrVector(b, len(strs))
        for s in reversed(strs):
            b.PrependUOffsetTRelative(s)
        vecs["DataStr"] = b.EndVector()
    ovmx.TensorStart(b)
    if name is not None:
        ovmx.TensorAddName(b, name)
    for field, off in vecs.items():
        getattr(ovmx, "TensorAdd" + field)(b, off)
    return ovmx.TensorEnd(b)


def build(layers, inputs=None, outputs=None, ident=b"OVMx", model_name=None, labels=None):
    """The bytes of a model holding `layers` (dicts of L), with optional index lists,
    model name and labels."""
    b = flatbuffers.Builder(0)
    offs = []
    for l in layers:
        scale = b.CreateNumpyVector(np.asarray(l["scale"], np.float32)) if l.get("scale") is not None else None
        zero = b.CreateNumpyVector(np.asarray(l["zero"], np.int32)) if l.get("zero") is not None else None
        name = b.CreateString(l["name"]) if isinstance(l["name"], str) else b.CreateByteVector(l["name"]) \
            if l["name"] is not None else None
        shape = b.CreateNumpyVector(np.asarray(l["shape"], np.int32)) if l["shape"] is not None else None
        ins = b.CreateNumpyVector(np.asarray(l["inputs"], np.uint32)) if l["inputs"] is not None else None
        params = None
        if l["params"] is not None:
            ts = [_tensor(b, p) for p in l["params"]]
            ovmx.LayerStartParamsVector(b, len(ts))
            for t in reversed(ts):
                b.PrependUOffsetTRelative(t)
            params = b.EndVector()
        ovmx.LayerStart(b)
        ovmx.LayerAddType(b, l["type"])
        if name is not None:
            ovmx.LayerAddName(b, name)
        if shape is not None:
            ovmx.LayerAddShape(b, shape)
        if ins is not None:
            ovmx.LayerAddInputs(b, ins)
        if params is not None:
            ovmx.LayerAddParams(b, params)
        if l.get("datatype") is not None:
            ovmx.LayerAddDatatype(b, l["datatype"])
        if scale is not None:
            ovmx.LayerAddScale(b, scale)
        if zero is not None:
            ovmx.LayerAddZero(b, zero)
        offs.append(ovmx.LayerEnd(b))
    ovmx.ModelStartLayersVector(b, len(offs))
    for o in reversed(offs):
        b.PrependUOffsetTRelative(o)
    layer_vec = b.EndVector()
    in_vec = b.CreateNumpyVector(np.asarray(inputs, np.uint32)) if inputs is not None else None
    out_vec = b.CreateNumpyVector(np.asarray(outputs, np.uint32)) if outputs is not None else None
    name_off = b.CreateString(model_name) if model_name is not None else None
    label_vec = None
    if labels is not None:
        strs = [b.CreateString(t) for t in labels]
        ovmx.ModelStartLabelsVector(b, len(strs))
        for t in reversed(strs):
            b.PrependUOffsetTRelative(t)
        label_vec = b.EndVector()
    ovmx.ModelStart(b)
    ovmx.ModelAddLayers(b, layer_vec)
    if name_off is not None:
        ovmx.ModelAddName(b, name_off)
    if label_vec is not None:
        ovmx.ModelAddLabels(b, label_vec)
    if in_vec is not None:
        ovmx.ModelAddInputs(b, in_vec)
    if out_vec is not None:
        ovmx.ModelAddOutputs(b, out_vec)
    b.Finish(ovmx.ModelEnd(b), file_identifier=ident)
    return bytes(b.Output())


@pytest.fixture
def ovm_file(tmp_path):
    counter = iter(range(1000))

    def write(data):
        path = tmp_path / f"m{next(counter)}.ovm"
        path.write_bytes(data)
        return str(path)
    return write


def read(ovm_file, layers, **kw):
    """Runs a reader on a hand-made file; returns (reader, graph, inputs, outputs)."""
    r = OVMImporter(ovm_file(build(layers, **kw)))
    g, ins, outs = r.run()
    return r, g, ins, outs


def records(g):
    return {n: dict(g.nodes[n]) for n in g}


def key_order(g, n):
    return list(dict(g.nodes[n]).keys())


X = L(Op.input, "x", [1, 4], params=[P("shape", [1, 4])])
NHWC = [1, 2, 2, 4]
Y = L(Op.input, "y", [1, 4])


# --- files our writer made from graphs built in memory ------------------------------------

def written_graph():
    rng = np.random.default_rng(7)
    c = lambda *shape: dict(op="constant", output_shape=list(shape), datatype=F32)  # noqa: E731
    nodes = [
        ("x", dict(op="external", output_shape=[1, 8, 8, 4], datatype=F32)),
        ("w", c(3, 3, 4, 4)), ("b", c(4)), ("wb", c(10, 64)),
        ("mean", c(4)), ("var", c(4)), ("off", c(4)), ("scl", c(4)), ("eps", c(1)),
        ("c1", dict(op="conv", input="x", filter="w", bias="b", stride=[1, 1], dilation=[1, 1], groups=1,
                    activation="relu", head=[0, 1, 1, 0], tail=[0, 1, 1, 0], output_shape=[1, 8, 8, 4])),
        ("c2", dict(op="conv", input="c1", filter="w", stride=[2, 2], dilation=[1, 1], groups=1,
                    output_shape=[1, 4, 4, 4])),
        ("mp", dict(op="max_pool", input="c1", size=[1, 2, 2, 1], stride=[1, 2, 2, 1], output_shape=[1, 4, 4, 4])),
        ("ap", dict(op="avg_pool", input="c1", size=[2, 2], stride=[2, 2], head=[0, 0, 0, 0], tail=[0, 1, 1, 0],
                    output_shape=[1, 4, 4, 4])),
        ("add", dict(op="add", x="mp", y="c2", output_shape=[1, 4, 4, 4])),
        ("sub", dict(op="sub", x="ap", y="add", output_shape=[1, 4, 4, 4])),
        ("mul", dict(op="mul", x="sub", y="sub", output_shape=[1, 4, 4, 4])),
        ("div", dict(op="div", x="mul", y="add", output_shape=[1, 4, 4, 4])),
        ("abs", dict(op="abs", x="div", output_shape=[1, 4, 4, 4])),
        ("sqrt", dict(op="sqrt", x="abs", output_shape=[1, 4, 4, 4])),
        ("rsqrt", dict(op="rsqrt", x="sqrt", epsilon=0.1, output_shape=[1, 4, 4, 4])),
        ("sig", dict(op="sigmoid", x="rsqrt", output_shape=[1, 4, 4, 4])),
        ("tanh", dict(op="tanh", x="sig", output_shape=[1, 4, 4, 4])),
        ("relu", dict(op="relu", x="tanh", output_shape=[1, 4, 4, 4])),
        ("relu6", dict(op="relu6", x="relu", output_shape=[1, 4, 4, 4])),
        ("bn", dict(op="batch_normalization", input="relu6", mean="mean", variance="var", offset="off",
                    scale="scl", epsilon="eps", output_shape=[1, 4, 4, 4])),
        ("pad", dict(op="pad", input="bn", head=[0, 1, 1, 0], tail=[0, 1, 1, 0], value=0.5, fusible=True,
                     output_shape=[1, 6, 6, 4])),
        ("cat", dict(op="concat", values=["add", "sub", "add"], axis=3, output_shape=[1, 4, 4, 12])),
        ("sl", dict(op="slice", input="cat", axes=[3], begin=[0], end=[4], output_shape=[1, 4, 4, 4])),
        ("tr", dict(op="transpose", input="sl", axes=[0, 3, 1, 2], output_shape=[1, 4, 4, 4])),
        ("mean_r", dict(op="mean_reduce", input="tr", axes=[2, 1], keep_dims=True, output_shape=[1, 1, 1, 4])),
        ("rs", dict(op="reshape", input="bn", shape=[-1, 64], output_shape=[1, 64])),
        ("mm", dict(op="matmul", A="rs", B="wb", transposeA=False, transposeB=True, output_shape=[1, 10])),
        ("sm", dict(op="softmax", x="mm", axes=[-1], beta=2.0, output_shape=[1, 10])),
    ]
    refs = ("x", "y", "input", "filter", "bias", "A", "B", "mean", "variance", "offset", "scale", "epsilon")
    edges = []
    for name, attrs in nodes:
        producers = [attrs[k] for k in refs if k in attrs and not (attrs["op"] == "rsqrt" and k == "epsilon")]
        producers += attrs.get("values", [])
        edges += [(p, name) for p in dict.fromkeys(producers)]
    opt = make_optimizer(nodes, edges, inputs=["x"], outputs=["pad", "mean_r", "sm"])
    consts = {}
    for name, attrs in nodes:
        if attrs["op"] == "constant":
            consts[name] = rng.standard_normal(attrs["output_shape"]).astype(F32)
            opt.tensor_dict[name] = consts[name]
    return opt, consts


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    opt, consts = written_graph()
    data = OrvaneExporter(opt, "m", mem_map=False).run()
    path = str(tmp_path_factory.mktemp("w") / "hand.ovm")
    with open(path, "wb") as f:
        f.write(data)
    r = OVMImporter(path)
    g, ins, outs = r.run()
    return dict(path=path, data=data, reader=r, graph=g, inputs=ins, outputs=outs, consts=consts)


class TestWrittenGraph:
    def test_every_layer_comes_back_in_file_order(self, written):
        g = written["graph"]
        names = [l["name"] for l in decode_model(written["data"])["layers"]]
        assert list(g) == names
        assert written["inputs"] == ["x"] and written["outputs"] == ["pad", "mean_r", "sm"]
        assert written["reader"].layer_names == dict(enumerate(names))

    EXPECTED = {
        "x": dict(op="external", shape=[1, 8, 8, 4], output_shape=[1, 8, 8, 4]),
        "c1": dict(op="conv", input="x", filter="w", output_shape=[1, 8, 8, 4], activation="relu", groups=1,
                   dilation=[1, 1], stride=[1, 1], tail=[0, 1, 1, 0], head=[0, 1, 1, 0], bias="b"),
        "c2": dict(op="conv", input="c1", filter="w", output_shape=[1, 4, 4, 4], activation="linear", groups=1,
                   dilation=[1, 1], stride=[2, 2]),
        "mp": dict(input="c1", size=[1, 2, 2, 1], stride=[1, 2, 2, 1], output_shape=[1, 4, 4, 4], op="max_pool"),
        "add": dict(op="add", x="mp", y="c2", output_shape=[1, 4, 4, 4]),
        "sub": dict(op="sub", x="ap", y="add", output_shape=[1, 4, 4, 4]),
        "mul": dict(op="mul", x="sub", y="sub", output_shape=[1, 4, 4, 4]),
        "div": dict(op="div", x="mul", y="add", output_shape=[1, 4, 4, 4]),
        "abs": dict(op="abs", x="div", output_shape=[1, 4, 4, 4]),
        "sqrt": dict(op="sqrt", x="abs", output_shape=[1, 4, 4, 4]),
        "rsqrt": dict(op="rsqrt", x="sqrt", epsilon=float(F32(0.1)), output_shape=[1, 4, 4, 4]),
        "sig": dict(op="sigmoid", x="rsqrt", output_shape=[1, 4, 4, 4]),
        "tanh": dict(op="tanh", x="sig", output_shape=[1, 4, 4, 4]),
        "relu": dict(op="relu", x="tanh", output_shape=[1, 4, 4, 4]),
        "relu6": dict(op="relu6", x="relu", output_shape=[1, 4, 4, 4]),
        "bn": dict(op="batch_normalization", input="relu6", mean="mean", variance="var", offset="off", scale="scl",
                   epsilon="eps", output_shape=[1, 4, 4, 4]),
        "pad": dict(op="pad", input="bn", head=[0, 1, 1, 0], tail=[0, 1, 1, 0], value=0.5,
                    output_shape=[1, 6, 6, 4], fusible=1),
        "cat": dict(op="concat", values=["add", "sub", "add"], axis=3, output_shape=[1, 4, 4, 12]),
        "sl": dict(op="slice", input="cat", axes=[3], begin=[0], end=[4], output_shape=[1, 4, 4, 4]),
        "tr": dict(op="transpose", input="sl", axes=[0, 3, 1, 2], output_shape=[1, 4, 4, 4]),
        # The writer sorts the axes and never stores keep_dims.
        "mean_r": dict(op="mean_reduce", input="tr", axes=[1, 2], keep_dims=0, output_shape=[1, 1, 1, 4]),
        "rs": dict(op="reshape", input="bn", shape=[1, 64], output_shape=[1, 64]),
        "mm": dict(op="matmul", A="rs", B="wb", transposeA=False, transposeB=True, output_shape=[1, 10]),
        "sm": dict(op="softmax", x="mm", axes=[-1], output_shape=[1, 10]),
    }

    @pytest.mark.parametrize("name", sorted(EXPECTED))
    def test_records(self, written, name):
        got = dict(written["graph"].nodes[name])
        want = self.EXPECTED[name]
        assert list(got) == list(want)
        assert got == want
        assert type(got["op"]) is str

    def test_average_pool_window_and_padding_arrays(self, written):
        rec = dict(written["graph"].nodes["ap"])
        assert list(rec) == ["input", "size", "stride", "output_shape", "op", "tail", "head"]
        assert rec["op"] == "avg_pool" and rec["size"] == [1, 2, 2, 1] and rec["stride"] == [1, 2, 2, 1]
        # Padding of a pooling layer comes back as the stored int32 vectors.
        for key, want in (("tail", [0, 1, 1, 0]), ("head", [0, 0, 0, 0])):
            assert isinstance(rec[key], np.ndarray) and rec[key].dtype == np.int32
            assert rec[key].tolist() == want

    def test_constants_are_float32_values_of_the_layer_shape(self, written):
        g = written["graph"]
        for name, value in written["consts"].items():
            rec = dict(g.nodes[name])
            assert list(rec) == ["op", "shape", "np_tensor", "output_shape", "dtype"]
            assert rec["shape"] == rec["output_shape"] == list(value.shape)
            assert rec["dtype"] is np.float32
            assert rec["np_tensor"].dtype == np.float32
            np.testing.assert_array_equal(rec["np_tensor"], value)

    def test_edges_follow_the_references(self, written):
        g = written["graph"]
        assert list(g.predecessors("c1")) == ["x", "w", "b"]
        assert list(g.predecessors("mul")) == ["sub"]
        assert list(g.predecessors("cat")) == ["add", "sub"]
        assert list(g.predecessors("bn")) == ["relu6", "mean", "var", "off", "scl", "eps"]
        assert list(g.predecessors("rsqrt")) == ["sqrt"]
        assert g.number_of_edges() == sum(len(set(g.predecessors(n))) for n in g)

    def test_written_again_gives_the_same_layers(self, written, tmp_path):
        opt = OrvaneOptimizer(written["path"])
        # The writer alone: the pass schedule would fold the matrix product.
        opt.optimized = True
        again = OrvaneExporter(opt, "m", mem_map=False).run()
        first, second = decode_model(written["data"]), decode_model(again)
        assert first["inputs"] == second["inputs"] and first["outputs"] == second["outputs"]
        keep = ("name", "type", "shape", "inputs")
        assert [{k: l[k] for k in keep} for l in second["layers"]] == [{k: l[k] for k in keep}
                                                                       for l in first["layers"]]
        for a, b in zip(first["layers"], second["layers"]):
            assert [p["name"] for p in a["params"] or []] == [p["name"] for p in b["params"] or []]
            for pa, pb in zip(a["params"] or [], b["params"] or []):
                assert pa["shape"] == pb["shape"]
                for key in set(pa) - {"name", "shape"}:
                    assert list(pa[key]) == list(pb[key]), (a["name"], pa["name"])


# --- files converted from TFLite models ----------------------------------------------------

# Models whose converted layers all have a layer type the reader reads.
READABLE = ["conv_relu6_residual", "dilated_pattern", "padded_conv", "slicing_float", "slicing_fold_float",
            "fold_unary_float"]


def layer_summary(model):
    keep = ("name", "type", "shape", "inputs", "params")
    return [{k: l[k] for k in keep} for l in model["layers"]]


def comparable(summary):
    out = []
    for l in summary:
        params = []
        for p in l["params"] or []:
            params.append({k: (list(v) if isinstance(v, np.ndarray) else v) for k, v in p.items()})
        out.append({**l, "params": params})
    return out


@pytest.mark.parametrize("stem", READABLE)
def test_converted_tflite_round_trip(stem, tmp_path):
    # The dynamic model's two inputs fit no one default shape: an empty one keeps
    # the stored extents.
    options = dict(default_shape=[]) if stem == "shape_dynamic_int8" else {}
    first = OrvaneExporter(OrvaneOptimizer(os.path.join(TFLITE, stem + ".tflite"), **options), "net").run()
    path = str(tmp_path / (stem + ".ovm"))
    with open(path, "wb") as f:
        f.write(first)
    opt = OrvaneOptimizer(path)
    model = decode_model(first)
    g = opt.ox_nx_graph
    # One node per layer, named and shaped as stored; inputs and outputs from the model's lists.
    assert list(g) == [l["name"] for l in model["layers"]]
    assert [g.nodes[n]["output_shape"] for n in g] == [l["shape"] for l in model["layers"]]
    assert opt.orig_inputs == [model["layers"][i]["name"] for i in model["inputs"]]
    assert opt.orig_outputs == [model["layers"][i]["name"] for i in model["outputs"]]
    # Every input index became a reference with its edge.
    for layer in model["layers"]:
        preds = list(g.predecessors(layer["name"]))
        assert preds == list(dict.fromkeys(model["layers"][i]["name"] for i in layer["inputs"] or []))
    second = OrvaneExporter(opt, "net").run()
    assert comparable(layer_summary(decode_model(second))) == comparable(layer_summary(model))


def run_reference(data, x):
    layers, _, outputs = ovm_reference.read_model(data)
    values = ovm_reference.run(data, {0: x})
    return [values[layers[i].name] for i in outputs]


def test_float_file_converts_to_the_same_numbers_and_quantized_one_is_refused(tmp_path, capsys):
    first = OrvaneExporter(OrvaneOptimizer(os.path.join(TFLITE, "conv_relu6_residual.tflite")), "net",
                           labels=["cat", "dog"]).run()
    path = tmp_path / "float.ovm"
    path.write_bytes(first)
    capsys.readouterr()
    second = OrvaneExporter(OrvaneOptimizer(str(path)), "again").run()
    # The name and labels are not read back: one warning says so.
    warnings = [line for line in capsys.readouterr().out.splitlines() if line.startswith("WARNING")]
    assert warnings == ["WARNING: '%s' holds a model name and 2 labels, which the OVM reader does not read; the "
                        "converted file holds only the name and labels given to this conversion" % path]
    layers, inputs, _ = ovm_reference.read_model(first)
    x = np.random.default_rng(3).standard_normal(layers[inputs[0]].shape)
    for a, b in zip(run_reference(first, x), run_reference(second, x)):
        np.testing.assert_array_equal(a, b)

    # The converter's own int8 file: its layers' scales and zero points cannot be
    # brought back, so it is refused, naming its first quantized layer.
    quantized = OrvaneExporter(OrvaneOptimizer(os.path.join(TFLITE, "int8_model.tflite")), "net").run()
    path = tmp_path / "int8.ovm"
    path.write_bytes(quantized)
    model = decode_model(quantized)
    count = sum(1 for l in model["layers"] if l["datatype"] not in (None, ovmx.Datatype.F32) or l["scale"] or l["zero"])
    assert count > 1
    with pytest.raises(ValueError) as err:
        OrvaneOptimizer(str(path))
    assert str(err.value) == (
        "'%s': layer 0 ('%s') has datatype I8, a scale and a zero point, the first of %d layers that are not plain "
        "float32; the OVM reader does not bring back a layer's datatype, scale, zero point or axis, so it reads "
        "float32 models only: convert the model this file was made from instead" % (path, model["layers"][0]["name"],
                                                                                  count))


@pytest.mark.parametrize("fields, traits", [
    (dict(datatype=ovmx.Datatype.I32), "datatype I32"),
    (dict(datatype=ovmx.Datatype.F32, scale=[0.5]), "a scale"),
    (dict(zero=[3]), "a zero point"),
    (dict(datatype=ovmx.Datatype.U8, scale=[0.5], zero=[3]), "datatype U8, a scale and a zero point"),
])
def test_a_layer_that_is_not_plain_float32_is_refused_before_any_is_read(ovm_file, fields, traits):
    layers = [L(Op.input, "x", [1, 4], datatype=ovmx.Datatype.F32), L(Op.relu, "r", inputs=[0], **fields),
              L(Op.relu, "s", inputs=[1])]
    reader = OVMImporter(ovm_file(build(layers)))
    with pytest.raises(ValueError, match=r"layer 1 \('r'\) has %s, the only layer that is not plain float32; "
                       % traits):
        reader.run()
    assert reader.nx_graph.number_of_nodes() == 0
    # Float32 layers, layers without a datatype and empty quantization vectors read as before, without a warning.
    layers[1] = L(Op.relu, "r", inputs=[0], datatype=ovmx.Datatype.F32, scale=[], zero=[])
    assert list(read(ovm_file, layers)[1]) == ["x", "r", "s"]


@pytest.mark.parametrize("fields, held", [(dict(model_name="m"), "a model name"), (dict(labels=["a"]), "1 label"),
                                          (dict(model_name="", labels=[]), None)])
def test_a_model_name_or_labels_get_one_warning(ovm_file, capsys, fields, held):
    path = ovm_file(build([X, L(Op.relu, "r", inputs=[0])], **fields))
    OVMImporter(path).run()
    out = capsys.readouterr().out.splitlines()
    assert out == ([] if held is None else [
        "WARNING: '%s' holds %s, which the OVM reader does not read; the converted file holds only the name and "
        "labels given to this conversion" % (path, held)])


# --- hand-made files: what the writer never produces -----------------------------------------

class TestDispatch:
    def test_empty_model(self, ovm_file):
        r, g, ins, outs = read(ovm_file, [])
        assert g.number_of_nodes() == 0 and (ins, outs) == ([], []) and r.layer_names == {}

    def test_op_dict(self, ovm_file):
        r = OVMImporter(ovm_file(build([])))
        assert len(r.op_dict) == 36
        assert (r.op_dict[1], r.op_dict[13], r.op_dict[61], r.op_dict[102], r.op_dict[124]) == \
            ("external", "transpose", "pool", "batch_normalization", "final")
        assert r.nx_graph.number_of_nodes() == 0 and r.layer_names == {}
        assert r.model.LayersLength() == 0

    def test_handlers_called_on_their_own(self, ovm_file):
        r = OVMImporter(ovm_file(build([X, Y, L(Op.add, "a", inputs=[0, 1]), L(Op.svm, "s")])))
        assert sorted(m for m in dir(r) if m.startswith("import_")) == sorted("import_" + v for v in r.op_dict.values())
        # Before the walk no input resolves.
        with pytest.raises(KeyError):
            r.import_add(r.model.Layers(2))
        r.import_external(r.model.Layers(0))
        assert list(r.nx_graph) == ["x"]
        r.run()
        # After it, a handler may read a layer as another kind.
        r.import_sub(r.model.Layers(2))
        assert dict(r.nx_graph.nodes["a"])["op"] == "sub"
        r.import_final(r.model.Layers(3))
        other = OVMImporter(ovm_file(build([X])))
        with pytest.raises(TypeError):
            r.import_external(other.model.Layers(0))

    @pytest.mark.parametrize("code", [0, 4, 14, 45, 51, 62, 80, 125, 65535])
    def test_unknown_type_code(self, ovm_file, code):
        path = ovm_file(build([X, L(Op.relu, "r", inputs=[0]), L(code, "bad", inputs=[1]), L(Op.relu, "z", inputs=[0])]))
        r = OVMImporter(path)
        with pytest.raises(KeyError) as info:
            r.run()
        assert isinstance(info.value, ValueError)
        assert path in str(info.value) and f"layer type {code}" in str(info.value)
        # A code the format knows is named by its kind.
        kinds = {v: k for k, v in vars(Op).items() if not k.startswith("_")}
        if code in kinds:
            assert f"layer type {code} ({kinds[code]})," in str(info.value)
        # The layers before it were read; the failing one is named, the later one not.
        assert list(r.nx_graph) == ["x", "r"]
        assert r.layer_names == {0: "x", 1: "r", 2: "bad"}

    def test_skipped_types_add_nothing_and_shift_nothing(self, ovm_file):
        skipped = [L(c, f"s{c}", inputs=[0, 99], params=[P("junk")]) for c in (100, 110, 120, 121, 122, 123, 124)]
        r, g, ins, outs = read(ovm_file, [X] + skipped + [L(Op.relu, "r", inputs=[0])], inputs=[0, 1], outputs=[8, 7])
        assert list(g) == ["x", "r"] and dict(g.nodes["r"])["x"] == "x"
        assert len(r.layer_names) == 9 and r.layer_names[8] == "r"
        # Listed layers without a node are left out of the lists.
        assert (ins, outs) == (["x"], ["r"])

    def test_reading_a_skipped_layer_is_rejected(self, ovm_file):
        path = ovm_file(build([X, L(Op.gru, "g", inputs=[0]), L(Op.relu, "r", inputs=[1])]))
        with pytest.raises(ValueError, match="'g'.*not imported"):
            OVMImporter(path).run()
        # As the only output (what an MMdnn GRU converts to), it is named too.
        path = ovm_file(build([X, L(Op.gru, "g", inputs=[0])], inputs=[0], outputs=[1]))
        with pytest.raises(ValueError) as info:
            OVMImporter(path).run()
        assert str(info.value) == ("'%s': the model's output is layer 1 ('g'), a layer type that is not imported "
                                   "(gru), and the model has no other output" % path)

    @pytest.mark.parametrize("inputs, index", [([2], 2), ([1], 1), ([7], 7)])
    def test_input_of_no_earlier_layer(self, ovm_file, inputs, index):
        path = ovm_file(build([X, L(Op.relu, "r", inputs=inputs), L(Op.relu, "z", inputs=[0])]))
        r = OVMImporter(path)
        with pytest.raises(KeyError, match=f"reads layer {index} as its input 0") as info:
            r.run()
        assert isinstance(info.value, ValueError) and path in str(info.value)
        assert list(r.nx_graph) == ["x"]

    def test_second_operand_of_a_later_layer(self, ovm_file):
        r = OVMImporter(ovm_file(build([X, Y, L(Op.divide, "d", inputs=[0, 3]), L(Op.relu, "z", inputs=[0])])))
        with pytest.raises(KeyError, match="input 1"):
            r.run()
        assert list(r.nx_graph) == ["x", "y"]

    def test_repeated_name_is_rejected(self, ovm_file):
        with pytest.raises(ValueError, match="repeats the name of layer 0"):
            read(ovm_file, [X, L(Op.relu, "x", inputs=[0])])

    def test_model_lists(self, ovm_file):
        layers = [X, Y, L(Op.add, "a", inputs=[0, 1]), L(Op.relu, "r", inputs=[2]), L(Op.tanh, "t", inputs=[2])]
        assert read(ovm_file, layers, inputs=[1, 0], outputs=[4, 2])[2:] == (["y", "x"], ["t", "a"])
        # Without stored lists: the external layers, and the layers nothing reads.
        assert read(ovm_file, layers)[2:] == (["x", "y"], ["r", "t"])
        with pytest.raises(ValueError, match="output list names layer 5"):
            read(ovm_file, layers, outputs=[5])

    def test_through_the_driver(self, ovm_file):
        path = ovm_file(build([X, L(Op.constant, "k", [4], params=[P("data", [4], f32=[1, 2, 3, 4])]),
                               L(Op.add, "a", inputs=[0, 1])], inputs=[0], outputs=[2]))
        opt = OrvaneOptimizer(path)
        assert (opt.orig_inputs, opt.orig_outputs) == (["x"], ["a"])
        np.testing.assert_array_equal(opt.tensor_dict["k"], F32([1, 2, 3, 4]))
        assert "np_tensor" not in dict(opt.ox_nx_graph.nodes["k"])


class TestHandlers:
    def test_external_shares_one_list(self, ovm_file):
        g = read(ovm_file, [L(Op.input, "x", [1, 224, 224, 3], params=[P("shape", [9, 9])])])[1]
        assert dict(g.nodes["x"]) == dict(op="external", shape=[1, 224, 224, 3], output_shape=[1, 224, 224, 3])

    @pytest.mark.parametrize("code, op", [(Op.constant, "constant"), (Op.variable, "variable")])
    def test_constant_and_variable(self, ovm_file, code, op):
        layers = [L(code, "k", [2, 3], params=[P("data", [2, 3], f32=[1, 2, 3, 4, 5, 6]), P("other", f32=[9])]),
                  L(code, "s", [], params=[P("data", [1], f32=[2.5])])]
        g = read(ovm_file, layers)[1]
        k = dict(g.nodes["k"])
        assert (k["op"], k["shape"], k["output_shape"], k["dtype"]) == (op, [2, 3], [2, 3], np.float32)
        np.testing.assert_array_equal(k["np_tensor"], F32([[1, 2, 3], [4, 5, 6]]))
        s = dict(g.nodes["s"])
        assert s["shape"] == [] and s["np_tensor"].shape == () and s["np_tensor"] == 2.5

    @pytest.mark.parametrize("shape", [[4], [5, 2], [-2, -3], [0, 6], [2 ** 31 - 1] * 4])
    def test_values_that_do_not_fill_the_shape_stay_flat(self, ovm_file, shape):
        g = read(ovm_file, [L(Op.constant, "k", shape, params=[P("data", [6], f32=range(6))])])[1]
        rec = dict(g.nodes["k"])
        assert rec["shape"] == shape and rec["np_tensor"].tolist() == list(range(6))

    def test_integer_weights_keep_their_type(self, ovm_file):
        g = read(ovm_file, [L(Op.constant, "q", [3], params=[P("data", [3], i8=[-128, 0, 127])])])[1]
        rec = dict(g.nodes["q"])
        assert rec["np_tensor"].dtype == np.int8 and rec["np_tensor"].tolist() == [-128, 0, 127]
        assert rec["dtype"] is np.int8

    @pytest.mark.parametrize("nparams, fusible", [(3, False), (4, True), (5, False)])
    def test_pad_fusible_by_parameter_count(self, ovm_file, nparams, fusible):
        params = [P("head", [0, 1]), P("tail", [0, 2]), P("value", [1], f32=[0.1])] + \
            [P("fusible")] * (nparams - 3)
        rec = dict(read(ovm_file, [X, L(Op.pad, "p", [1, 7], inputs=[0], params=params)])[1].nodes["p"])
        assert rec["value"] == float(F32(0.1))
        assert ("fusible" in rec) == fusible and (not fusible or list(rec)[-1] == "fusible" and rec["fusible"] == 1)

    def test_pad_integer_value(self, ovm_file):
        params = [P("head", [0, 1]), P("tail", [0, 1]), P("value", [1], i16=[-128])]
        rec = dict(read(ovm_file, [X, L(Op.pad, "p", [1, 6], inputs=[0], params=params)])[1].nodes["p"])
        assert rec["value"] == -128 and type(rec["value"]) is int

    def test_concat(self, ovm_file):
        layers = [X, Y, L(Op.relu, "r", inputs=[0]), L(Op.relu, "q", inputs=[1]),
                  L(Op.concat, "c", inputs=[3, 1, 3], params=[P("axis", [1], i16=[-1])]),
                  L(Op.concat, "e", inputs=None, params=[P("axis", [1], i16=[3])])]
        g = read(ovm_file, layers)[1]
        assert dict(g.nodes["c"]) == dict(op="concat", values=["q", "y", "q"], axis=-1, output_shape=[1, 4])
        assert list(g.predecessors("c")) == ["q", "y"]
        assert dict(g.nodes["e"])["values"] == [] and list(g.predecessors("e")) == []

    @pytest.mark.parametrize("strides, extra", [(None, {}), ([1], {}), ([2], {"strides": [2]})])
    def test_slice_keeps_steps_other_than_one(self, ovm_file, strides, extra):
        params = [P("axes", [1]), P("head", [1]), P("tail", [3])] + ([P("strides", strides)] if strides else [])
        rec = dict(read(ovm_file, [X, L(Op.slice, "s", [1, 2], inputs=[0], params=params)])[1].nodes["s"])
        assert rec == dict(op="slice", input="x", axes=[1], begin=[1], end=[3], output_shape=[1, 2], **extra)

    def test_binary_operands_in_stored_order(self, ovm_file):
        layers = [X, Y, L(Op.relu, "a", inputs=[0]), L(Op.relu, "b", inputs=[1]), L(Op.tanh, "c", inputs=[0]),
                  L(Op.subtract, "s", inputs=[4, 2]), L(Op.multiply, "m", inputs=[1, 1], shape=[])]
        g = read(ovm_file, layers)[1]
        assert dict(g.nodes["s"]) == dict(op="sub", x="c", y="a", output_shape=[1, 4])
        assert list(g.predecessors("s")) == ["c", "a"]
        assert dict(g.nodes["m"]) == dict(op="mul", x="y", y="y", output_shape=[])
        assert list(g.predecessors("m")) == ["y"]

    def test_unary_reads_input_zero_only(self, ovm_file):
        layers = [X, Y, L(Op.rsqrt, "r", inputs=[0, 1], params=[P("epsilon", [1], f32=[1e-3, 5]), P("x", f32=[7])])]
        g = read(ovm_file, layers)[1]
        assert dict(g.nodes["r"]) == dict(op="rsqrt", x="x", epsilon=float(F32(1e-3)), output_shape=[1, 4])
        assert list(g.predecessors("r")) == ["x"]

    def test_conv_stride_entries(self, ovm_file):
        layers = [X, Y, L(Op.conv2d, "c", NHWC, inputs=[0, 1], params=[P("strides", [1, 2, 3, 1])])]
        assert dict(read(ovm_file, layers)[1].nodes["c"])["stride"] == [2, 3]

    @pytest.mark.parametrize("layer, message", [
        # A rank-2 convolution was read, then written with two-entry window lists
        # that the next read cut to one.
        (L(Op.conv2d, "c", [1, 6], inputs=[0, 1], params=[P("strides", [1, 1, 1, 1])]),
         r"layer 2 \('c'\) has a shape of 2 entries \[1, 6\]; a conv2d layer needs 4"),
        (L(Op.conv2d, "c", NHWC, inputs=[0, 1], params=[P("strides", [2, 3])]),
         r"has a parameter \"strides\" of 2 entries \[2, 3\]; a conv2d layer needs 4"),
        (L(Op.conv2d, "c", NHWC, inputs=[0, 1], params=[P("dilations", [5])]), r"\"dilations\" of 1 entries"),
        (L(Op.conv2d, "c", NHWC, inputs=[0, 1], params=[P("head", [0, 1, 1, 0, 0])]), r"\"head\" of 5 entries"),
        (L(Op.pool2d, "c", [4, 4, 4], inputs=[0], params=[P("ksize", [1, 2, 2, 1])]), "a pool2d layer needs 4"),
        (L(Op.pool2d, "c", NHWC, inputs=[0], params=[P("ksize", [2, 2])]), r"\"ksize\" of 2 entries"),
        (L(Op.pool2d, "c", NHWC, inputs=[0], params=[P("tail", [1])]), r"\"tail\" of 1 entries"),
    ])
    def test_window_layers_that_could_not_be_written_again_are_refused(self, ovm_file, layer, message):
        path = ovm_file(build([X, Y, layer]))
        with pytest.raises(ValueError, match=message) as info:
            OVMImporter(path).run()
        assert path in str(info.value)

    def test_conv_parameters_by_name(self, ovm_file):
        params = [P("activation", text=["relu"]), P("Groups", i16=[4]), P("head", []), P("activation", text=["tanh"]),
                  P("alt_input", [1], i16=[1]), P("groups", [1], i16=[2])]
        layers = [X, Y, L(Op.constant, "b", [4], params=[P("d", [4], f32=[0] * 4)]),
                  L(Op.conv2d, "c", NHWC, inputs=[0, 1, 2], params=params),
                  L(Op.conv2d, "d", NHWC, inputs=[0, 1, 2, 2])]
        g = read(ovm_file, layers)[1]
        assert dict(g.nodes["c"]) == dict(op="conv", input="x", filter="y", output_shape=NHWC, activation="tanh",
                                          head=[], alt_input="y", groups=2, bias="b")
        assert list(g.predecessors("c")) == ["x", "y", "b"]
        assert "bias" not in dict(g.nodes["d"]) and list(g.predecessors("d")) == ["x", "y"]

    @pytest.mark.parametrize("pooling, op", [(["MAXIMUM"], "max_pool"), (["AVERAGE"], "avg_pool"),
                                             (["maximum"], "avg_pool"), (None, "avg_pool")])
    def test_pool_kind(self, ovm_file, pooling, op):
        params = [P("strides", [1, 2, 2, 1])] + ([P("pooling", text=pooling)] if pooling else []) + [P("head", [])]
        rec = dict(read(ovm_file, [X, L(Op.pool2d, "p", NHWC, inputs=[0, 0], params=params)])[1].nodes["p"])
        # Without "ksize" the size is None; an empty head is left out.
        assert rec == dict(input="x", size=None, stride=[1, 2, 2, 1], output_shape=NHWC, op=op)

    @pytest.mark.parametrize("names, flags", [([], (False, False)), (["transpose_b"], (False, True)),
                                              (["transpose_b", "transpose_a"], (True, True)),
                                              (["transposeA", "transpose_a "], (False, False))])
    def test_matmul_flags(self, ovm_file, names, flags):
        layers = [X, Y, L(Op.matmul, "m", inputs=[0, 1, 0], params=[P(n, text=["no"]) for n in names])]
        rec = dict(read(ovm_file, layers)[1].nodes["m"])
        assert (rec["transposeA"], rec["transposeB"]) == flags and rec["A"] == "x" and rec["B"] == "y"

    def test_reduction_reads_parameters_by_position(self, ovm_file):
        params = [P("axes", [1], i16=[1]), P("keep_dims", [3, 1]), P("third", [9])]
        layers = [X, Y, L(Op.reduce_max, "r", [1, 1, 1, 8], inputs=[1, 0], params=params),
                  L(Op.reshape, "s", [4], inputs=[0], params=[P("shape", [2, 2])])]
        g = read(ovm_file, layers)[1]
        assert dict(g.nodes["r"]) == dict(op="max_reduce", input="y", axes=[3, 1], keep_dims=1,
                                          output_shape=[1, 1, 1, 8])
        assert dict(g.nodes["s"]) == dict(op="reshape", input="x", shape=[4], output_shape=[4])


# --- damaged files ---------------------------------------------------------------------------

GOOD = [X, Y, L(Op.constant, "k", [2], params=[P("data", [2], f32=[1, 2])]),
        L(Op.add, "a", inputs=[0, 1]), L(Op.conv2d, "c", NHWC, inputs=[3, 2], params=[P("strides", [1, 1, 1, 1])]),
        L(Op.pool2d, "p", NHWC, inputs=[4], params=[P("ksize", [1, 2, 2, 1]), P("pooling", text=["MAXIMUM"])]),
        L(Op.concat, "cat", inputs=[5, 3], params=[P("axis", [1], i16=[1])])]


class TestDamagedFiles:
    @pytest.mark.parametrize("layers, message", [
        ([L(Op.input, None)], "layer 0 has no name"),
        ([L(Op.input, b"\xff\xfe")], "not valid UTF-8"),
        ([L(Op.input, "x", shape=None)], "has no shape"),
        ([X, L(Op.add, "a", inputs=[0])], "input 1 is missing"),
        ([X, L(Op.relu, "r")], "input 0 is missing"),
        ([L(Op.constant, "k")], "parameter 0 is missing"),
        ([L(Op.constant, "k", params=[P("data", [1])])], "without numeric data"),
        ([X, L(Op.rsqrt, "r", inputs=[0], params=[P("epsilon", [1], i16=[1])])], "without float32 data"),
        ([X, L(Op.softmax, "s", inputs=[0], params=[P("axes")])], "without a shape vector"),
        ([X, L(Op.concat, "c", inputs=[0], params=[P("axis", [1], f32=[1.0])])], "without int16 data"),
        ([X, L(Op.pad, "p", inputs=[0], params=[P("head", [0]), P("tail", [0]), P("value", [1])])],
         "pad value parameter"),
        ([X, Y, L(Op.conv2d, "c", NHWC, inputs=[0, 1], params=[P("activation", [1])])], "text parameter without text"),
        ([X, Y, L(Op.conv2d, "c", NHWC, inputs=[0, 1], params=[P(None)])], "parameter without a name"),
        ([X, Y, L(Op.conv2d, "c", NHWC, inputs=[0, 1], params=[P("alt_input", i16=[-1])])], "reads layer -1"),
        ([X, L(Op.batchnorm, "b", inputs=[0, 0, 0, 0, 0])], "input 5 is missing"),
    ])
    def test_bad_layers(self, ovm_file, layers, message):
        path = ovm_file(build(layers))
        with pytest.raises(ValueError, match=message) as info:
            OVMImporter(path).run()
        assert path in str(info.value)

    def test_bad_buffers(self, ovm_file):
        good = build(GOOD)
        cases = {
            b"": "too few",
            good[:7]: "too few",
            build(GOOD, ident=b"TFL3"): "identifier",
            good[:len(good) // 2]: "verifier",
            good[:-4]: "verifier",
            b"\xff\xff\xff\x7fOVMx" + good[8:]: "verifier",
        }
        for data, message in cases.items():
            path = ovm_file(data)
            with pytest.raises(ValueError, match=message) as info:
                OVMImporter(path)
            assert path in str(info.value)

    def test_missing_file(self, tmp_path):
        with pytest.raises(FileNotFoundError):
            OVMImporter(str(tmp_path / "none.ovm"))

    @pytest.mark.parametrize("source, rounds", [("hand-made", 3000), ("written", 1500)])
    def test_mutations_never_crash(self, ovm_file, written, source, rounds):
        if source == "written":
            good = written["data"]
        else:
            good = build(GOOD, inputs=[0, 1], outputs=[6])
            assert list(OVMImporter(ovm_file(good)).run()[0]) == ["x", "y", "k", "a", "c", "p", "cat"]
        rng = random.Random(1234)
        path = ovm_file(b"")
        outcomes = {"read": 0, "rejected": 0}
        for i in range(rounds):
            data = bytearray(good)
            for _ in range(rng.choice((1, 1, 2, 4))):
                pos = rng.randrange(len(data))
                data[pos] = rng.choice((0, 1, 0xff, 0x7f, 0x80, rng.randrange(256)))
            if i % 10 == 0:
                data = data[:rng.randrange(len(data))]
            with open(path, "wb") as f:
                f.write(data)
            try:
                g, ins, outs = OVMImporter(path).run()
            except (ValueError, KeyError):
                outcomes["rejected"] += 1
                continue
            outcomes["read"] += 1
            # Whatever reads is a sound graph: listed names are nodes, every node has its
            # op, and the layers can be ordered (no layer reads itself or a later one).
            assert all(n in g for n in ins + outs)
            assert all("op" in dict(g.nodes[n]) for n in g)
            assert len(list(_core.topological_sort(g))) == g.number_of_nodes()
        assert outcomes["read"] > 0 and outcomes["rejected"] > 0


WINDOW_SOURCES = [L(Op.input, "x", NHWC, params=[P("shape", NHWC)]),
                  L(Op.constant, "w", [3, 3, 4, 4], params=[P("data", [3, 3, 4, 4], f32=[0.5] * 144)])]
# Padded so the 3x3 window fits the 2x2 input: a window wider than that is refused.
CONV_PARAMS = [P("strides", [1, 1, 1, 1]), P("dilations", [1, 1, 1, 1]), P("groups", i16=[1]),
               P("head", [0, 1, 1, 0]), P("tail", [0, 1, 1, 0])]
POOL_PARAMS = [P("ksize", [1, 2, 2, 1]), P("strides", [1, 1, 1, 1]), P("pooling", text=["MAXIMUM"])]


@pytest.mark.parametrize("layer, missing", [
    (L(Op.conv2d, "c", NHWC, inputs=[0, 1], params=[p for p in CONV_PARAMS if p["name"] != "strides"]),
     'layer c (conv) has no "stride"; a convolution needs its strides, dilations and groups'),
    (L(Op.conv2d, "c", NHWC, inputs=[0, 1], params=[p for p in CONV_PARAMS if p["name"] != "dilations"]),
     'layer c (conv) has no "dilation"; a convolution needs its strides, dilations and groups'),
    (L(Op.conv2d, "c", NHWC, inputs=[0, 1], params=[p for p in CONV_PARAMS if p["name"] != "groups"]),
     'layer c (conv) has no "groups"; a convolution needs its strides, dilations and groups'),
    (L(Op.pool2d, "c", [1, 1, 1, 4], inputs=[0], params=[p for p in POOL_PARAMS if p["name"] != "ksize"]),
     'layer c (max_pool) has no "size"; a pooling layer needs its window size and its strides'),
    (L(Op.pool2d, "c", [1, 1, 1, 4], inputs=[0], params=[p for p in POOL_PARAMS if p["name"] != "strides"]),
     'layer c (max_pool) has no "stride"; a pooling layer needs its window size and its strides'),
])
def test_window_layer_without_its_parameters_is_not_written(ovm_file, layer, missing, capsys):
    from orvane_ovm.optimizer import OrvaneOptimizer

    path = ovm_file(build(WINDOW_SOURCES + [layer], inputs=[0], outputs=[2]))
    with pytest.raises(ValueError) as e:
        OrvaneExporter(OrvaneOptimizer(path), "m").run()
    assert str(e.value) == missing
    # with every parameter the same file converts
    complete = dict(layer, params=CONV_PARAMS if layer["type"] == Op.conv2d else POOL_PARAMS)
    OrvaneExporter(OrvaneOptimizer(ovm_file(build(WINDOW_SOURCES + [complete], inputs=[0], outputs=[2]))), "m").run()


def test_the_readme_lists_every_layer_kind_the_reader_refuses(ovm_file):
    refused = set()
    for kind, code in vars(Op).items():
        if kind.startswith("_") or kind in ("MIN", "MAX"):
            continue
        path = ovm_file(build([X, L(code, "l", NHWC, inputs=[0], params=[])]))
        try:
            OVMImporter(path).run()
        except ValueError as e:
            if "which the OVM reader does not read" in str(e):
                assert "(%s)" % kind in str(e) or code == 0
                refused.add(kind)
        except Exception:  # noqa: BLE001 - a read kind may still need parameters this layer lacks
            pass
    assert refused == readme_kinds(*README_REFUSED)
