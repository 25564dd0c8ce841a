"""Convolution filters moved inside the ONNX reader's own parsed model.

The reference is the same conversion with the in-place path switched off, where
every moved filter is a new array: both must give the same OVM bytes. Whatever
else sees the stored bytes (a second layer on the same initializer, Python arrays
taken earlier, the graph a caller reads back) must keep seeing them as stored.
Models are made with onnx.helper; onnxruntime computes the outputs to meet.
"""

import contextlib
import io

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

import ovm_reference as ref
import reader_steps
from reader_steps import quiet
from orvane_ovm import onnx_frontend
from orvane_ovm.model_writer import OrvaneExporter
from orvane_ovm.onnx_frontend import ONNXImporter
from orvane_ovm.optimizer import OrvaneOptimizer

N = helper.make_node


def model(nodes, x_shape, initializers):
    rng = np.random.default_rng(7)
    inits = [numpy_helper.from_array(rng.uniform(-1, 1, s).astype(np.float32) if isinstance(s, tuple)
                                     else np.asarray(s), n) for n, s in initializers.items()]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, x_shape)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], inits)
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    m.ir_version = 7
    m = onnx.shape_inference.infer_shapes(m, strict_mode=True)
    onnx.checker.check_model(m)
    return m


def convs():
    """A plain, a grouped and a transposed convolution."""
    return model([N("Conv", ["x", "w", "b"], ["c"], pads=[1, 1, 1, 1]), N("Relu", ["c"], ["r"]),
                  N("Conv", ["r", "wg"], ["g"], group=2, pads=[1, 0, 0, 1]),
                  N("ConvTranspose", ["g", "wt"], ["y"], strides=[2, 2])],
                 [1, 3, 6, 8], {"w": (4, 3, 3, 3), "b": (4,), "wg": (6, 2, 2, 2), "wt": (6, 5, 3, 3)})


def two_convs_one_initializer():
    """Both convolutions read the same constant layer: it is moved once."""
    return model([N("Conv", ["x", "w"], ["a"], pads=[1, 1, 1, 1]), N("Conv", ["a", "w"], ["y"], pads=[1, 1, 1, 1])],
                 [1, 4, 5, 5], {"w": (4, 4, 3, 3)})


def filter_shares_its_buffer():
    """A folded Reshape of the filter is a second layer on the same stored
    bytes, so the filter may not move them."""
    return model([N("Conv", ["x", "w"], ["a"]), N("Reshape", ["w", "s"], ["w2"]), N("Add", ["a", "w2"], ["y"])],
                 [1, 4, 2, 2], {"w": (4, 4, 1, 1), "s": np.array([1, 4, 2, 2], np.int64)})


def quantized_conv():
    """The filter is an int8 initializer behind a DequantizeLinear."""
    rng = np.random.default_rng(1)
    return model([N("QuantizeLinear", ["x", "xs", "xz"], ["xq"]), N("DequantizeLinear", ["xq", "xs", "xz"], ["xd"]),
                  N("DequantizeLinear", ["wq", "ws", "wz"], ["wd"]), N("Conv", ["xd", "wd"], ["y"], pads=[1, 1, 1, 1])],
                 [1, 3, 5, 5], {"wq": rng.integers(-100, 100, (4, 3, 3, 3)).astype(np.int8),
                                "ws": np.array(0.02, np.float32), "wz": np.array(0, np.int8),
                                "xs": np.array(0.05, np.float32), "xz": np.array(0, np.int8)})


FLOAT_MODELS = {"convs": convs, "two_convs_one_initializer": two_convs_one_initializer,
                "filter_shares_its_buffer": filter_shares_its_buffer}
MODELS = dict(FLOAT_MODELS, quantized_conv=quantized_conv)


def saved(tmp_path, build):
    path = tmp_path / "m.onnx"
    m = build()
    onnx.save(m, str(path))
    return str(path), m


def ran(source):
    return reader_steps.ran(ONNXImporter, source)


def imported(path):
    """A reader that has imported sources and nodes, before the clean-up."""
    reader = quiet(ONNXImporter, path)
    reader.output_names.append("y")
    for step in (reader.generate_import_graph, reader.import_inputs, reader.import_constants, reader.import_nodes):
        quiet(step)
    return reader


def convert(path):
    with contextlib.redirect_stdout(io.StringIO()):
        opt = OrvaneOptimizer(path)
        return opt, bytes(OrvaneExporter(opt, "net", mem_map=False).run())


def stored(graph):
    return {t.name: numpy_helper.to_array(t) for t in graph.initializer}


def filters(reader):
    """The values of the convolutions' filters (a dequant's input for a quantized
    one), by the name of the constant holding them."""
    g = reader.nxgraph
    names = {g.nodes[n]["filter"] for n in g.nodes if g.nodes[n]["op"] in ("conv", "transpose_conv")}
    names = {g.nodes[n]["x"] if g.nodes[n]["op"] == "dequant" else n for n in names}
    return {name: g.nodes[name]["np_tensor"] for name in names}


def moved_in_place(reader):
    # A filter moved in place still views the parsed model, read-only; a new
    # array is the reader's own and writable.
    return {name for name, value in filters(reader).items() if not value.flags.writeable}


@pytest.mark.parametrize("name, in_place", [("convs", {"w", "wg", "wt"}), ("two_convs_one_initializer", {"w"}),
                                            ("filter_shares_its_buffer", set()), ("quantized_conv", {"wq"})])
def test_in_place_gives_the_bytes_of_new_arrays(tmp_path, monkeypatch, name, in_place):
    path, _ = saved(tmp_path, MODELS[name])
    _, moved = convert(path)
    assert moved_in_place(ran(path)) == in_place
    monkeypatch.setattr(onnx_frontend, "_transpose_in_place", False)
    _, copied = convert(path)
    assert moved_in_place(ran(path)) == set()
    assert moved == copied


@pytest.mark.parametrize("name", sorted(MODELS))
def test_graph_read_after_conversion_holds_the_stored_initializers(tmp_path, name):
    path, m = saved(tmp_path, MODELS[name])
    opt, _ = convert(path)
    for _ in range(2):  # the second read finds the model already put back
        assert stored(opt.importer.onnx_graph).keys() == stored(m.graph).keys()
        for key, value in stored(opt.importer.onnx_graph).items():
            assert value.dtype == stored(m.graph)[key].dtype
            np.testing.assert_array_equal(value, stored(m.graph)[key], err_msg=key)


def test_layers_keep_the_moved_filters_once_the_graph_is_read(tmp_path):
    path, m = saved(tmp_path, convs)
    reader = ran(path)
    held = filters(reader)
    before = {name: np.array(value) for name, value in held.items()}
    assert moved_in_place(reader) == {"w", "wg", "wt"}
    np.testing.assert_array_equal(before["w"], stored(m.graph)["w"].transpose(2, 3, 1, 0))
    np.testing.assert_array_equal(before["wt"], stored(m.graph)["wt"].transpose(2, 3, 0, 1))
    reader.onnx_graph
    for name, value in filters(reader).items():
        np.testing.assert_array_equal(value, before[name], err_msg=name)
    # Importing the constants again views the model as stored; arrays on the
    # moved bytes keep them.
    quiet(reader.import_constants)
    for name in held:
        np.testing.assert_array_equal(reader.nxgraph.nodes[name]["np_tensor"], stored(m.graph)[name], err_msg=name)
        np.testing.assert_array_equal(held[name], before[name], err_msg=name)


def test_buffer_shared_with_another_layer_stays_as_stored(tmp_path):
    path, m = saved(tmp_path, filter_shares_its_buffer)
    reader = imported(path)
    for step in (reader.back_propagate_format, reader.clean_nchw_to_nhwc, reader.clean_transpose,
                 reader.clean_filters):
        quiet(step)
    g = reader.nxgraph
    w = stored(m.graph)["w"]
    assert moved_in_place(reader) == set()
    np.testing.assert_array_equal(g.nodes["w"]["np_tensor"], w.transpose(2, 3, 1, 0))
    np.testing.assert_array_equal(g.nodes["w2"]["np_tensor"], w.reshape(1, 4, 2, 2))


def test_arrays_taken_before_the_layout_step_keep_the_stored_values(tmp_path):
    path, m = saved(tmp_path, convs)
    reader = imported(path)
    held = reader.nxgraph.nodes["w"]["np_tensor"]
    quiet(reader.clean_graph)
    np.testing.assert_array_equal(held, stored(m.graph)["w"])
    cleaned = filters(reader)
    assert moved_in_place(reader) == {"wg", "wt"}
    np.testing.assert_array_equal(cleaned["w"], stored(m.graph)["w"].transpose(2, 3, 1, 0))


@pytest.mark.parametrize("name", sorted(FLOAT_MODELS))
def test_converted_model_computes_what_onnxruntime_computes(tmp_path, name):
    ort = pytest.importorskip("onnxruntime")
    path, m = saved(tmp_path, MODELS[name])
    _, buf = convert(path)
    x = np.random.default_rng(2).standard_normal([d.dim_value for d in m.graph.input[0].type.tensor_type.shape.dim])
    sess = ort.InferenceSession(m.SerializeToString(), providers=["CPUExecutionProvider"])
    (want,) = sess.run(["y"], {"x": x.astype(np.float32)})
    got = ref.run(buf, {0: x.transpose(0, 2, 3, 1)})["y"]
    np.testing.assert_allclose(got, want.transpose(0, 2, 3, 1), rtol=1e-4, atol=1e-4)
