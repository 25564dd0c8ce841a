"""Writers of model inputs, constants, variables, copies and external constants,
checked on files that run() writes, decoded with orvane.ovmx."""

import numpy as np
import pytest

import orvane.ovmx as ovmx
from orvane_ovm.model_writer import OrvaneExporter

from writer_support import decode_model, make_optimizer

F32 = np.float32


def write(nodes, edges=(), inputs=(), outputs=(), **kw):
    opt = make_optimizer(nodes, edges, inputs, outputs)
    kw.setdefault("mem_map", False)
    return decode_model(OrvaneExporter(opt, "m", **kw).run()), opt


def by_name(model):
    return {layer["name"]: layer for layer in model["layers"]}


class TestExternal:
    def test_float_input(self):
        m, _ = write([("x", dict(op="external", output_shape=[1, 224, 224, 3], datatype=F32))], inputs=["x"],
                     outputs=["x"])
        (layer,) = m["layers"]
        assert layer["type"] == ovmx.Op.input and layer["name"] == "x"
        assert layer["shape"] == [1, 224, 224, 3]
        assert layer["params"] == [{"name": "shape", "shape": [1, 224, 224, 3]}]
        assert layer["datatype"] == ovmx.Datatype.F32
        assert [layer[k] for k in ("inputs", "block", "scale", "zero", "axis")] == [None] * 5

    def test_quantized_input(self):
        node = dict(op="external", output_shape=[1, 3], datatype=np.uint8,
                    quant_scale=np.array([0.0078125], F32), zero_point=np.array([128], np.int32), quant_axis=0)
        m, _ = write([("x", node)], inputs=["x"], outputs=["x"])
        layer = m["layers"][0]
        assert (layer["scale"], layer["zero"], layer["axis"]) == ([0.0078125], [128], 0)
        assert layer["datatype"] == ovmx.Datatype.U8

    def test_empty_shape(self):
        m, _ = write([("x", dict(op="external", output_shape=[]))], inputs=["x"], outputs=["x"])
        assert m["layers"][0]["shape"] == [] and m["layers"][0]["params"][0]["shape"] == []

    @pytest.mark.parametrize("shape", [[1, 2 ** 31], [1, 2.0]])
    def test_bad_extent(self, shape):
        with pytest.raises((ValueError, TypeError)):
            write([("x", dict(op="external", output_shape=shape))], inputs=["x"], outputs=["x"])


class TestConstant:
    def test_float64_value_is_narrowed_in_place(self):
        m, opt = write([("c", dict(op="constant", output_shape=[2], np_tensor=np.array([0.1, 2.0])))],
                       outputs=["c"])
        layer = m["layers"][0]
        assert layer["type"] == ovmx.Op.constant and layer["datatype"] == ovmx.Datatype.F32
        (data,) = layer["params"]
        assert data["name"] == "data" and data["shape"] == [2]
        assert list(data["data_f32"]) == [F32(0.1), 2.0]
        assert opt.tensor_dict["c"].dtype == F32
        assert layer["inputs"] is None and layer["block"] is None

    @pytest.mark.parametrize("value, field, datatype", [
        (np.array([1, 200], np.uint8), "data_raw", ovmx.Datatype.U8),
        (np.array([-1], np.int8), "data_i8", ovmx.Datatype.I8),
        (np.array([3], np.int16), "data_i16", ovmx.Datatype.I16),
        (np.array([5], np.int32), "data_i32", ovmx.Datatype.I32),
    ])
    def test_stored_type_decides(self, value, field, datatype):
        node = dict(op="constant", output_shape=list(value.shape), np_tensor=value, datatype=F32)
        layer = write([("c", node)], outputs=["c"])[0]["layers"][0]
        assert layer["datatype"] == datatype
        assert list(layer["params"][0][field]) == list(value)

    @pytest.mark.parametrize("value, message", [
        (np.array([1], np.int64), "Tensor data is unsupported:"),
        (np.array([1], np.float16), "Numpy NDArray has unsupported type:"),
        (np.array([True]), "Numpy NDArray has unsupported type:"),
    ])
    def test_unwritable_values(self, value, message):
        with pytest.raises(ValueError, match=message):
            write([("c", dict(op="constant", output_shape=[1], np_tensor=value))], outputs=["c"])

    def test_optional_fields(self):
        node = dict(op="constant", output_shape=[4, 1], np_tensor=np.zeros((2, 2), F32), panel=8, block=3,
                    quant_scale=np.array([1, 2, 3], F32), zero_point=np.array([128], np.uint8), quant_axis=0)
        layer = write([("c", node)], outputs=["c"])[0]["layers"][0]
        assert layer["shape"] == [4, 1] and layer["params"][0]["shape"] == [2, 2]
        assert layer["panel_size"] == 8 and layer["block"] is None
        assert (layer["scale"], layer["zero"], layer["axis"]) == ([1, 2, 3], [128], 0)

    def test_rank0_value_and_no_panel(self):
        node = dict(op="constant", output_shape=[], np_tensor=np.array(5, np.int32), panel=0,
                    quant_scale=np.array([1], F32))
        layer = write([("c", node)], outputs=["c"])[0]["layers"][0]
        assert layer["shape"] == [] and layer["params"][0]["shape"] == []
        assert list(layer["params"][0]["data_i32"]) == [5]
        assert layer["panel_size"] == 0 and layer["scale"] is None

    def test_output_constant_takes_alternative_name(self):
        m, _ = write([("c", dict(op="constant", output_shape=[1], np_tensor=np.ones(1, F32)))], outputs=["c"],
                     output_names=["score"])
        assert m["layers"][0]["name"] == "score" and m["outputs"] == [0]


class TestVariableAndCopy:
    def nodes(self):
        return [("x", dict(op="external", output_shape=[1, 4], datatype=F32)),
                ("s", dict(op="constant", output_shape=[1, 4], np_tensor=np.ones((1, 4), F32), datatype=np.int8,
                           quant_scale=np.array([0.5], F32), zero_point=np.array([0], np.int32)))]

    def test_copy_pair_written(self):
        m, opt = write(self.nodes(), inputs=["x"], outputs=["x"], copy_layers=[("x", "s")])
        layers = by_name(m)
        s, copy = layers["s"], layers["ov_x_copy"]
        assert s["type"] == ovmx.Op.variable and s["inputs"] is None
        assert list(s["params"][0]["data_f32"]) == [0, 0, 0, 0]
        # The target keeps its type and quantization fields though it holds float zeros.
        assert s["datatype"] == ovmx.Datatype.I8 and s["scale"] == [0.5]
        names = [layer["name"] for layer in m["layers"]]
        assert copy["type"] == ovmx.Op.copy and copy["shape"] == [1, 4]
        assert copy["inputs"] == [names.index("s"), names.index("x")]
        assert copy["params"] is None and copy["block"] is None and copy["datatype"] is None

    def test_planned_variable_has_block_copy_has_none(self):
        m, _ = write(self.nodes(), inputs=["x"], outputs=["x"], copy_layers=[("x", "s")], mem_map=True)
        assert by_name(m)["s"]["block"] is not None
        assert by_name(m)["ov_x_copy"]["block"] is None

    def test_variable_from_reader(self):
        node = dict(op="variable", output_shape=[2], np_tensor=np.array([1, 2], np.int32))
        layer = write([("v", node)], inputs=["v"], outputs=["v"], input_names=["h0"])[0]["layers"][0]
        assert layer["name"] == "v" and layer["type"] == ovmx.Op.variable
        assert list(layer["params"][0]["data_i32"]) == [1, 2] and layer["datatype"] is None


class TestExternalConstants:
    def graph(self):
        return [("x", dict(op="external", output_shape=[1, 2])),
                ("c", dict(op="constant", output_shape=[2], np_tensor=np.ones(2, F32)))]

    def test_values_and_indices(self):
        a = np.array([[1, 2], [3, 4]], np.int32)
        ext = {"a": a, "t": a.T, "z": np.array(5), "e": np.zeros(0), "b": np.array([True, False]),
               "f": np.array([0.1]), "g": np.array([7, -1], ">i4")}
        m, _ = write(self.graph(), inputs=["x"], outputs=["c"], ext_constants=ext)
        layers = m["layers"]
        assert [l["name"] for l in layers] == ["a", "t", "z", "e", "b", "f", "g", "x", "c"]
        assert m["inputs"] == [7] and m["outputs"] == [8]
        first = layers[0]
        assert first["type"] == ovmx.Op.constant and first["shape"] == [2, 2]
        assert [first[k] for k in ("datatype", "block", "scale", "zero", "axis", "inputs")] == [None] * 6
        data = {l["name"]: l["params"][0] for l in layers[:7]}
        assert list(data["a"]["data_f32"]) == [1, 2, 3, 4] and data["a"]["shape"] == [2, 2]
        assert list(data["t"]["data_f32"]) == [1, 3, 2, 4]
        assert data["z"]["shape"] == [] and list(data["z"]["data_f32"]) == [5]
        assert data["e"]["shape"] == [0] and len(data["e"]["data_f32"]) == 0
        assert list(data["b"]["data_f32"]) == [1, 0]
        assert list(data["f"]["data_f32"]) == [F32(0.1)]
        assert list(data["g"]["data_f32"]) == [7, -1]
        assert a.dtype == np.int32 and a.tolist() == [[1, 2], [3, 4]]

    def test_taken_name_is_skipped(self, capsys):
        ext = {"c": np.ones(1), "k": np.ones(1)}
        m, _ = write(self.graph(), inputs=["x"], outputs=["c"], ext_constants=ext)
        assert "WARNING: Unable to add c to OVM, name already in use.\n" in capsys.readouterr().out
        assert [l["name"] for l in m["layers"]] == ["k", "x", "c"]
        assert m["layers"][2]["type"] == ovmx.Op.constant
