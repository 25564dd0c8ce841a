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

from writer_support import decode_layer, decode_model, decode_root, decode_tensor, make_optimizer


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
        lambda b: b.PrependInt64(2 ** 64),
        lambda b: b.PrependUint64(-1),
        lambda b: b.PrependBool(2),
        lambda b: b.PrependFloat32(1e39),
        lambda b: b.PrependInt16(1.5),
        lambda b: b.PrependFloat64("1"),
        lambda b: b.PrependInt16Slot(0, 40000, 0),
    ])
    def test_values_that_do_not_fit_are_refused_as_flatbuffers_does(self, call):
        outcome = []
        for b in (flatbuffers.Builder(0), BetterBuilder(0)):
            b.CreateString("x")
            b.StartObject(1)
            with pytest.raises(Exception) as e:
                call(b)
            outcome.append((type(e.value), str(e.value)))
        assert outcome[0] == outcome[1]

    def test_offset_beyond_the_buffer_is_refused(self):
        b = BetterBuilder(0)
        b.CreateString("x")
        with pytest.raises(flatbuffers.builder.OffsetArithmeticError):
            b.PrependUOffsetTRelative(1 << 20)

    def test_float32_keeps_infinities(self):
        b = BetterBuilder(0)
        b.PrependFloat32(float("inf"))
        b.PrependFloat32(float("nan"))

    @pytest.mark.parametrize("call, error", [
        (lambda b: (b.StartObject(2), b.CreateString("x")), "IsNestedError"),     # string inside a table
        (lambda b: (b.StartVector(4, 1, 4), b.StartObject(1)), "IsNestedError"),  # table inside a vector
        (lambda b: b.EndObject(), "IsNotNestedError"),                            # nothing open
        (lambda b: b.EndVector(0), "IsNotNestedError"),
        (lambda b: b.Slot(0), "IsNotNestedError"),
        (lambda b: b.assertNested(), "IsNotNestedError"),
        (lambda b: (b.StartObject(1), b.assertNotNested()), "IsNestedError"),
        (lambda b: b.Output(), "BuilderNotFinishedError"),                        # not finished
        (lambda b: (b.PrependInt32(1), b.assertStructIsInline(0)), "StructIsNotInlineError"),
        (lambda b: (b.StartVector(4, 2, 4), b.PrependInt32(1), b.PrependInt32(2), b.EndVector(3)),
         "EndVectorLengthMismatched"),
        (lambda b: BetterBuilder(-1), "BuilderSizeError"),
    ])
    @pytest.mark.filterwarnings("ignore:numElems is deprecated")
    def test_calls_out_of_order_raise_the_flatbuffers_errors(self, call, error):
        # the same calls on FlatBuffers' own builder raise the same class
        with pytest.raises(getattr(flatbuffers.builder, error)):
            call(flatbuffers.Builder(0))
        with pytest.raises(getattr(flatbuffers.builder, error)):
            call(BetterBuilder(0))

    def test_vector_count_must_match(self):
        b = BetterBuilder(0)
        b.StartVector(4, 2, 4)
        b.PrependInt32(1)
        with pytest.raises(ValueError):
            b.EndVector(2)
        b2 = BetterBuilder(0)
        b2.StartVector(4, 2, 4)
        with pytest.raises(flatbuffers.builder.EndVectorLengthMismatched):
            b2.EndVector(3)

    def test_is_a_flatbuffers_builder_with_every_operation_its_own(self):
        b = BetterBuilder(0)
        assert isinstance(b, flatbuffers.Builder)
        library = [n for n, v in vars(flatbuffers.Builder).items()
                   if callable(v) and not n.startswith("_Builder__") and n not in ("__init__",)]
        library += list(flatbuffers.Builder.__slots__)
        # none of the library's own code runs on the C++ buffer: each name is replaced
        mine = vars(BetterBuilder)
        assert [n for n in library if n not in mine] == []
        assert b.MAX_BUFFER_SIZE == flatbuffers.Builder.MAX_BUFFER_SIZE
        assert set(vars(BetterBuilder)) - set(vars(flatbuffers.Builder)) >= {"FinishWithFileIdentifierx"}

    def test_every_operation_gives_the_bytes_and_state_of_flatbuffers(self):
        N = flatbuffers.number_types

        def script(b):
            seen = []

            def state():
                copy = lambda v: None if v is None else type(v)(v)  # noqa: E731
                seen.append((b.Offset(), b.minalign, b.nested, b.forceDefaults, b.finished, b.objectEnd,
                             copy(b.current_vtable), copy(b.vtables), copy(b.sharedStrings),
                             bytes(b.Bytes[b.Head():])))

            b.CreateString("dropped")
            b.Clear()
            state()
            s1 = b.CreateSharedString("shared")
            assert b.CreateSharedString("shared") == s1 and b.CreateSharedString(b"shared") != s1
            bv = b.CreateByteVector(bytearray(b"\x01\x02\x03"))
            nv = b.CreateNumpyVector(np.array([1, 2, 3], dtype=">i4"))
            fv = b.CreateNumpyVector(np.array([1.5, -2], dtype=np.float64))
            b.Prepend(N.Int16Flags, 7)
            b.Prep(8, 16)
            b.Place(3, N.Int32Flags)
            b.PlaceUOffsetT(9)
            b.PlaceSOffsetT(-9)
            b.PlaceVOffsetT(2)
            b.Pad(3)
            b.Pad(-1)
            state()
            b.StartObject(6)
            state()
            b.PrependSlot(N.Float32Flags, 0, 1.5, 0.0)
            b.PrependSlot(N.Uint8Flags, 1, 0, 0)          # default: left out
            b.ForceDefaults(True)
            b.PrependInt16Slot(2, 0, 0)                    # forced
            b.forceDefaults = False
            b.PrependUint64Slot(5, 2 ** 63, 0)
            b.PrependUOffsetTRelativeSlot(3, s1, 0)
            b.Prep(4, 8)                                    # an inline struct of two int32
            b.PrependInt32(5)
            b.PrependInt32(6)
            b.PrependStructSlot(4, b.Offset(), 0)
            state()
            t1 = b.EndObject()
            state()
            for v in (2.5, 3.5):                            # one layout: the second shares the vtable
                b.StartObject(6)
                b.PrependFloat32Slot(0, v, 0.0)
                t2 = b.EndObject()
            b.StartObject(6)
            b.PrependBoolSlot(1, True, False)
            b.PrependInt8Slot(2, -3, 0)
            b.PrependFloat64Slot(5, 0.25, 0.0)
            t3 = b.EndObject()
            tables = b.CreateVectorOfTables([t1, t2, t3])
            b.StartVector(4, 6, 4)
            for off in (tables, fv, nv, bv, s1, t3):
                b.PrependUOffsetTRelative(off)
            root_vec = b.EndVector()
            b.StartObject(1)
            b.PrependUOffsetTRelativeSlot(0, root_vec, 0)
            root = b.EndObject()
            state()
            b.Finish(root, file_identifier=b"OVMx")
            state()
            return bytes(b.Output()), seen

        ours, ref = script(BetterBuilder(0)), script(flatbuffers.Builder(0))
        assert ours[0] == ref[0]
        assert ours[1] == ref[1]
        assert type(BetterBuilder(0).Bytes) is bytearray

    def test_head_moves_as_in_flatbuffers(self):
        for b in (BetterBuilder(64), flatbuffers.Builder(64)):
            assert b.Head() == 64 and b.Offset() == 0
            b.PrependInt32(1)
            h = b.Head()
            b.head = h - 4                                  # room taken by hand, then filled
            b.Bytes  # reading is allowed
            b.head = h
            b.PrependInt32(2)
            assert b.Offset() == 8 and b.head == b.Head()
        with pytest.raises(ValueError):
            BetterBuilder(8).head = 9

    def test_plugin_writes_layers_with_the_library_operations(self, capsys):
        N = flatbuffers.number_types
        seen = []

        class Plugin:
            def __init__(self, writer):
                pass

            def export_relu(self, builder, graph, layers, name, node, alt_name=None):
                seen.append((isinstance(builder, flatbuffers.Builder), builder))
                kind = builder.CreateSharedString("relu kind")
                assert builder.CreateSharedString("relu kind") == kind
                lname = builder.CreateString(name)
                ovmx.LayerStartInputsVector(builder, 1)
                builder.Prepend(N.Uint32Flags, layers[node["x"]])
                inputs = builder.EndVector()
                builder.StartObject(16)
                builder.PrependSlot(N.Uint16Flags, 0, ovmx.Op.relu, 0)
                builder.PrependUOffsetTRelativeSlot(1, lname, 0)
                builder.PrependUOffsetTRelativeSlot(3, inputs, 0)
                builder.forceDefaults = True
                ovmx.LayerAddBlock(builder, 0)
                builder.ForceDefaults(False)
                return builder.EndObject()

        opt = make_optimizer([("x", dict(op="external", output_shape=[1, 4], datatype=np.float32)),
                              ("r", dict(op="relu", x="x", output_shape=[1, 4])),
                              ("s", dict(op="relu", x="r", output_shape=[1, 4]))],
                             [("x", "r"), ("r", "s")], inputs=["x"], outputs=["s"])
        import types
        out = OrvaneExporter(opt, "m", mem_map=False,
                             user_ops=[types.SimpleNamespace(OrvaneExporter=Plugin)]).run()
        layers = decode_model(out)["layers"]
        assert [(l["name"], l["type"], l["inputs"]) for l in layers] == \
            [("x", ovmx.Op.input, None), ("r", ovmx.Op.relu, [0]), ("s", ovmx.Op.relu, [1])]
        # one builder for the whole run, a FlatBuffers Builder
        assert [s[0] for s in seen] == [True, True] and seen[0][1] is seen[1][1]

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
