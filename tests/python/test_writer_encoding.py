"""The writer's builder, tensor encoding and layer encoding, decoded with the
flatc-generated accessors of orvane.ovmx."""

import os
import subprocess
import sys

import flatbuffers
import numpy as np
import pytest

import orvane.ovmx as ovmx
from orvane_ovm import model_writer
from orvane_ovm.model_writer import BetterBuilder, OrvaneExporter

from writer_support import decode_layer, decode_root, decode_tensor, make_optimizer


@pytest.fixture
def writer():
    return OrvaneExporter(make_optimizer([]), "m")


def _small_model(b):
    """One Model through the generated functions, the same calls on any builder."""
    name = b.CreateString("n")
    ovmx.ModelStartInputsVector(b, 3)
    for v in (9, 5, 1):
        b.PrependUint32(v)
    inputs = b.EndVector(3)
    lname = b.CreateString("layer")
    ovmx.LayerStartShapeVector(b, 2)
    b.PrependInt32(3)
    b.PrependInt32(1)
    shape = b.EndVector()
    ovmx.LayerStart(b)
    ovmx.LayerAddType(b, ovmx.Op.relu)
    ovmx.LayerAddName(b, lname)
    ovmx.LayerAddShape(b, shape)
    ovmx.LayerAddBlock(b, 0)
    layer = ovmx.LayerEnd(b)
    ovmx.ModelStartLayersVector(b, 1)
    b.PrependUOffsetTRelative(layer)
    layers = b.EndVector(1)
    ovmx.ModelStart(b)
    ovmx.ModelAddLayers(b, layers)
    ovmx.ModelAddName(b, name)
    ovmx.ModelAddInputs(b, inputs)
    return ovmx.ModelEnd(b)


class TestBuilder:
    @pytest.mark.filterwarnings("ignore:numElems is deprecated")
    def test_identifier_finish_matches_flatbuffers(self):
        ours = BetterBuilder(0)
        ours.FinishWithFileIdentifierx(_small_model(ours), "OVMx")
        ref = flatbuffers.Builder(0)
        ref.Finish(_small_model(ref), file_identifier=b"OVMx")
        out = ours.Output()
        assert out == bytes(ref.Output())
        assert out[4:8] == b"OVMx"
        root = int.from_bytes(out[0:4], "little")
        m = ovmx.Model.GetRootAsModel(out, 0)
        assert m._tab.Pos == root
        assert len(out) % ours.minalign == 0
        layer = m.Layers(0)
        assert (layer.Type(), layer.Block(), list(layer.ShapeAsNumpy())) == (ovmx.Op.relu, 0, [1, 3])
        assert list(m.InputsAsNumpy()) == [1, 5, 9]

    def test_padding_between_identifier_and_data(self):
        # 13 bytes written and an 8-byte alignment: three zero bytes, 24 in all.
        b = BetterBuilder(0)
        b.Prep(8, 0)
        b.PrependInt64(7)
        for v in (1, 2, 3, 4, 5):
            b.PrependUint8(v)
        root = b.Offset()
        b.FinishWithFileIdentifierx(root, "OVMx")
        out = b.Output()
        assert len(out) == 24
        assert out[4:8] == b"OVMx" and out[8:11] == b"\0\0\0"

    @pytest.mark.parametrize("fid", ["OVM", "OVMxx", "", None, "OVMé"])
    def test_bad_identifier_leaves_builder_usable(self, fid):
        b = BetterBuilder(0)
        root = _small_model(b)
        with pytest.raises(ValueError, match="fid must be 4 chars"):
            b.FinishWithFileIdentifierx(root, fid)
        b.FinishWithFileIdentifierx(root, "OVMx")
        assert b.Output()[4:8] == b"OVMx"

    @pytest.mark.parametrize("call", [
        lambda b: b.PrependInt16(40000),
        lambda b: b.PrependInt32(2 ** 31),
        lambda b: b.PrependUint8(-1),
        lambda b: b.PrependFloat32(1e39),
        lambda b: b.PrependUOffsetTRelative(1 << 20),
    ])
    def test_values_that_do_not_fit_are_refused(self, call):
        b = BetterBuilder(0)
        b.CreateString("x")
        with pytest.raises(ValueError):
            call(b)

    def test_float32_keeps_infinities(self):
        b = BetterBuilder(0)
        b.PrependFloat32(float("inf"))
        b.PrependFloat32(float("nan"))

    @pytest.mark.parametrize("call", [
        lambda b: (b.StartObject(2), b.CreateString("x")),     # string inside a table
        lambda b: (b.StartVector(4, 1, 4), b.StartObject(1)),  # table inside a vector
        lambda b: b.EndObject(),                                # nothing open
        lambda b: b.EndVector(0),
        lambda b: b.Output(),                                   # not finished
    ])
    def test_calls_out_of_order_are_refused(self, call):
        with pytest.raises(AssertionError):
            call(BetterBuilder(0))

    def test_vector_count_must_match(self):
        b = BetterBuilder(0)
        b.StartVector(4, 2, 4)
        b.PrependInt32(1)
        with pytest.raises(ValueError):
            b.EndVector(2)
        b2 = BetterBuilder(0)
        b2.StartVector(4, 2, 4)
        with pytest.raises(ValueError):
            b2.EndVector(3)

    def test_slot_outside_the_table_is_refused(self):
        b = BetterBuilder(0)
        b.StartObject(2)
        with pytest.raises(IndexError):
            b.PrependInt32Slot(2, 1, 0)


def _tensor(writer, *args, **kw):
    b = BetterBuilder(0)
    off = writer.export_tensor(b, *args, **kw)
    assert not b.nested
    b.Finish(off)
    return decode_tensor(decode_root(b.Output(), ovmx.Tensor))


class TestExportTensor:
    @pytest.mark.parametrize("shape, data, expect", [
        (None, None, {"shape": None}),
        ([], None, {"shape": []}),
        ([3, 3], None, {"shape": [3, 3]}),
        ([2, 2], "relu", {"shape": [1], "data_str": ["relu"]}),
        (None, True, {"shape": [1], "data_i16": [1]}),
        (None, -32768, {"shape": [1], "data_i16": [-32768]}),
        (None, 0.1, {"shape": [1], "data_f32": [np.float32(0.1)]}),
        (None, np.float64(2.5), {"shape": [1], "data_f32": [2.5]}),
        (None, [], {"shape": [0], "data_str": []}),
        ([7], ["a", "bc"], {"shape": [2], "data_str": ["a", "bc"]}),
        (None, [1, True], {"shape": [2], "data_i16": [1, 1]}),
        (None, (0.5, 2.0), {"shape": [2], "data_f32": [0.5, 2.0]}),
        (None, np.array(3, np.float32), {"shape": [], "data_f32": [3.0]}),
        (None, np.asfortranarray(np.arange(6, dtype=np.int32).reshape(2, 3)),
         {"shape": [2, 3], "data_i32": [0, 1, 2, 3, 4, 5]}),
        (None, np.array([1, 255], np.uint8), {"shape": [2], "data_raw": [1, 255]}),
        (None, np.array([-1, 5], np.int8), {"shape": [2], "data_i8": [-1, 5]}),
        (None, np.array([[-7]], np.int16), {"shape": [1, 1], "data_i16": [-7]}),
        ([5, 5], np.ones(2, np.float32), {"shape": [5, 5], "data_f32": [1.0, 1.0]}),
    ])
    def test_kinds(self, writer, shape, data, expect):
        t = _tensor(writer, "p", shape, data)
        assert t.pop("name") == "p"
        assert t.keys() == expect.keys()
        for key, value in expect.items():
            got = t[key]
            assert (list(got) if got is not None else None) == value, key

    @pytest.mark.parametrize("data, message", [
        (np.zeros(2, np.float64), "Tensor data is unsupported:"),
        (np.zeros(2, np.int64), "Tensor data is unsupported:"),
        (np.zeros(2, np.uint16), "Tensor data is unsupported:"),
        (np.zeros(2, np.float16), "Numpy NDArray has unsupported type: float16"),
        (np.zeros(2, bool), "Numpy NDArray has unsupported type: bool"),
        (np.zeros(2, ">i4"), "Numpy NDArray has unsupported type: >i4"),
        ([1, 2.5], "Sequence has inconsistent or unsupported data: <class 'list'>"),
        ([np.int64(1)], "Sequence has inconsistent or unsupported data:"),
        (np.float32(1), "Unsupported data type: <class 'numpy.float32'>"),
        (np.int64(1), "Unsupported data type:"),
        ({"a": 1}, "Unsupported data type: <class 'dict'>"),
    ])
    def test_refused_values(self, writer, data, message):
        with pytest.raises(ValueError, match="^" + message.replace("(", r"\(").replace(")", r"\)")):
            writer.export_tensor(BetterBuilder(0), "p", data=data)

    @pytest.mark.parametrize("kw", [dict(data=40000), dict(data=[1, -40000]), dict(shape=[2 ** 31]),
                                    dict(data=1e300)])
    def test_numbers_out_of_range_are_refused(self, writer, kw):
        with pytest.raises(ValueError):
            writer.export_tensor(BetterBuilder(0), "p", **kw)

    def test_type_tables(self):
        keys = [np.dtype(t) for t in ("int8", "uint8", "int16", "uint16", "int32", "uint32", "int64",
                                      "uint64", "float32", "float64")]
        assert list(model_writer.type_flags) == keys
        assert list(model_writer.dtype_flags) == keys
        assert model_writer.type_flags[np.dtype("int16")] is flatbuffers.number_types.Int16Flags
        assert [model_writer.dtype_flags[k] for k in keys] == [
            ovmx.Datatype.I8, ovmx.Datatype.U8, ovmx.Datatype.I16, ovmx.Datatype.U16, ovmx.Datatype.I32,
            ovmx.Datatype.U32, ovmx.Datatype.I64, ovmx.Datatype.U64, ovmx.Datatype.F32, ovmx.Datatype.F64]
        assert np.dtype("float16") not in model_writer.type_flags


    def test_load_needs_six(self):
        # A fresh interpreter in which six cannot be imported: the load fails with
        # the import error and leaves no half-loaded module behind.
        code = ("import sys\n"
                "sys.modules['six'] = None\n"
                "try:\n"
                "    import orvane_ovm.model_writer\n"
                "except ImportError as e:\n"
                "    print('ImportError', 'six' in str(e.__cause__ or e), 'orvane_ovm.model_writer' in sys.modules)\n")
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                             env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
        assert out.stdout.split() == ["ImportError", "True", "False"]
        import six
        assert model_writer.string_types is six.string_types


def _layer(writer, node, op=ovmx.Op.relu, inputs=None, params=False):
    b = BetterBuilder(0)
    name = b.CreateString("L")
    ovmx.LayerStartShapeVector(b, 1)
    b.PrependInt32(4)
    shape = b.EndVector(1)
    kw = {}
    if inputs is not None:
        ovmx.LayerStartInputsVector(b, len(inputs))
        for i in reversed(inputs):
            b.PrependUint32(i)
        kw["inputs"] = b.EndVector(len(inputs))
    if params:
        t = writer.export_tensor(b, "axes", [1])
        ovmx.LayerStartParamsVector(b, 1)
        b.PrependUOffsetTRelative(t)
        kw["params"] = b.EndVector(1)
    off = writer.generate_layer(b, node, op, name, shape, **kw)
    b.Finish(off)
    return decode_layer(decode_root(b.Output(), ovmx.Layer))


class TestGenerateLayer:
    def test_common_fields(self, writer):
        d = _layer(writer, {"op": "relu"}, inputs=[3, 1], params=True)
        assert (d["type"], d["name"], d["shape"], d["inputs"]) == (ovmx.Op.relu, "L", [4], [3, 1])
        assert d["params"][0]["name"] == "axes"
        assert (d["block"], d["datatype"], d["scale"], d["zero"], d["axis"]) == (None, None, None, None, None)

    def test_no_inputs_no_params(self, writer):
        d = _layer(writer, {})
        assert d["inputs"] is None and d["params"] is None

    @pytest.mark.parametrize("node, expect", [
        ({"block": 0, "quant_axis": 0}, dict(block=0, axis=0)),
        ({"datatype": np.uint8}, dict(datatype=ovmx.Datatype.U8)),
        ({"quant_scale": np.array([0.5, 0.25], np.float64), "zero_point": np.array([3, 4])},
         dict(scale=[0.5, 0.25], zero=[3, 4])),
        ({"quant_scale": np.array([0.5, 1, 2], np.float32), "zero_point": np.array([128], np.uint8)},
         dict(scale=[0.5, 1.0, 2.0], zero=[128])),
        ({"quant_scale": np.zeros(0, np.float32), "zero_point": np.zeros(0, np.int32)}, dict(scale=[], zero=[])),
        ({"quant_scale": np.array([0.5], np.float32), "quant_axis": 2}, dict(axis=2)),
        ({"zero_point": np.array([1], np.int8)}, {}),
    ])
    def test_record_fields(self, writer, node, expect):
        d = _layer(writer, node)
        for key in ("block", "datatype", "scale", "zero", "axis"):
            assert d[key] == expect.get(key), key

    @pytest.mark.parametrize("node, error", [
        ({"datatype": np.float16}, KeyError),
        ({"datatype": np.bool_}, KeyError),
        ({"quant_scale": 0.5, "zero_point": np.array([0])}, TypeError),
        ({"block": 2 ** 40}, ValueError),
    ])
    def test_refused_records(self, writer, node, error):
        with pytest.raises(error):
            _layer(writer, node)
