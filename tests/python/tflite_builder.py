"""Small TFLite models built by hand with the FlatBuffers builder, for the
reader's tests, and the reader steps those tests run on them.

`build` writes a one-subgraph model from `T` and `Op` descriptions; the table
writers below it serve the tests that need a model `build` cannot describe.
"""

import json
import pathlib

import flatbuffers
import numpy as np

from orvane_ovm.tflite_frontend import TFLiteImporter

FIXTURES = pathlib.Path(__file__).resolve().parent.parent / "fixtures" / "tflite"

CODES = {"ADD": 0, "AVERAGE_POOL_2D": 1, "CONCATENATION": 2, "CONV_2D": 3, "DEPTHWISE_CONV_2D": 4,
         "DEQUANTIZE": 6, "FLOOR": 8, "FULLY_CONNECTED": 9, "L2_NORMALIZATION": 11, "LOGISTIC": 14,
         "MAX_POOL_2D": 17, "MUL": 18, "RELU": 19, "RELU6": 21, "RESHAPE": 22, "RESIZE_BILINEAR": 23,
         "SOFTMAX": 25, "SPACE_TO_DEPTH": 26, "TANH": 28, "PAD": 34, "BATCH_TO_SPACE_ND": 37,
         "SPACE_TO_BATCH_ND": 38, "TRANSPOSE": 39, "MEAN": 40, "SUB": 41, "DIV": 42, "SQUEEZE": 43,
         "STRIDED_SLICE": 45, "EXP": 47, "SPLIT": 49, "CAST": 53, "PRELU": 54, "MAXIMUM": 55, "NEG": 59,
         "PADV2": 60, "SLICE": 65, "SIN": 66, "TRANSPOSE_CONV": 67, "EXPAND_DIMS": 70, "LOG": 73, "SQRT": 75,
         "SHAPE": 77, "PACK": 83, "UNPACK": 88, "FILL": 94, "RESIZE_NEAREST_NEIGHBOR": 97, "LEAKY_RELU": 98,
         "ABS": 101, "SPLIT_V": 102, "COS": 108, "ELU": 111, "QUANTIZE": 114, "ROUND": 116, "HARD_SWISH": 117}
OPTION_TYPES = {"Conv2DOptions": 1, "DepthwiseConv2DOptions": 2, "TransposeConvOptions": 49, "SoftmaxOptions": 9, "ConcatenationOptions": 10, "AddOptions": 11, "ResizeBilinearOptions": 15, "ReshapeOptions": 17,
                "MulOptions": 21, "ReducerOptions": 27, "SubOptions": 28, "DivOptions": 29, "SqueezeOptions": 30,
                "StridedSliceOptions": 32, "SplitOptions": 35, "SliceOptions": 48, "PackOptions": 59,
                "UnpackOptions": 64, "ResizeNearestNeighborOptions": 74, "LeakyReluOptions": 75,
                "SplitVOptions": 79}
# The options table an operator gets when its description asks for "default".
DEFAULT_OPTIONS = {"ADD": "AddOptions", "SUB": "SubOptions", "MUL": "MulOptions", "DIV": "DivOptions",
                   "LEAKY_RELU": "LeakyReluOptions", "CONCATENATION": "ConcatenationOptions",
                   "STRIDED_SLICE": "StridedSliceOptions", "SPLIT": "SplitOptions", "SLICE": "SliceOptions",
                   "PACK": "PackOptions", "UNPACK": "UnpackOptions", "SPLIT_V": "SplitVOptions",
                   "SOFTMAX": "SoftmaxOptions", "MEAN": "ReducerOptions"}
TYPES = {np.dtype("float32"): 0, np.dtype("float16"): 1, np.dtype("int32"): 2, np.dtype("uint8"): 3,
         np.dtype("int64"): 4, np.dtype("bool"): 6, np.dtype("int16"): 7, np.dtype("int8"): 9,
         np.dtype("float64"): 10}


def fixture(stem):
    """A converter-made fixture: its path and the description stored beside it."""
    return FIXTURES / (stem + ".tflite"), json.loads((FIXTURES / (stem + ".json")).read_text())


def prepared(model, **kwargs):
    """A reader with its source layers made, ready for the operators."""
    reader = TFLiteImporter(model, **kwargs)
    reader.generate_import_graph()
    reader.import_inputs()
    reader.import_constants()
    return reader


def imported(model, capsys=None):
    """A reader after the operator dispatch; the clean-up is left out so the
    layers are as the handlers made them. With capsys, what the source steps
    printed is dropped."""
    reader = prepared(str(model) if isinstance(model, pathlib.Path) else model)
    if capsys is not None:
        capsys.readouterr()
    reader.import_operations()
    return reader


def snapshot(reader):
    g = reader.nxgraph
    return list(g.nodes), list(g.edges), dict(reader.tensor_map)


# --- descriptions ----------------------------------------------------------------------------


def T(name, shape, dtype="float32", value=None, quant=None, signature=None):
    """A tensor description; `value` makes it a stored constant; shape None
    stores no shape vector. quant: dict with scale, zero_point (either may be
    None for an absent vector) and dim. signature: the shape signature, -1 for
    an open extent (none stored when None)."""
    return dict(name=name, shape=None if shape is None else list(shape), dtype=np.dtype(dtype), value=value,
                quant=quant, signature=signature)


def C(name, values, dtype="int32", shape=None):
    """A stored integer constant (a parameter input)."""
    values = np.asarray(values, dtype)
    return T(name, values.shape if shape is None else shape, dtype, values)


def Op(name, inputs, outputs, options="default", **fields):
    """An operator description. options: "default" for the operator's own table
    (none if it has none), None for none, or the name of an options table;
    fields fill that table through the `fill_options` given to `build`."""
    return dict(name=name, inputs=inputs, outputs=outputs, options=options, fields=fields)


# --- table writers ---------------------------------------------------------------------------


def vector(b, values, dtype=np.int32):
    return b.CreateNumpyVector(np.asarray(values, dtype=dtype))


def tables(b, offsets):
    b.StartVector(4, len(offsets), 4)
    for off in reversed(offsets):
        b.PrependUOffsetTRelative(off)
    return b.EndVector()


def buffer_table(b, data):
    data_off = b.CreateByteVector(bytes(data)) if data else None
    b.StartObject(3)
    if data_off is not None:
        b.PrependUOffsetTRelativeSlot(0, data_off, 0)
    return b.EndObject()


def tensor_table(b, name, shape, type_code, buffer=0, quant=None, signature=None):
    """name, shape or signature None leaves that field out; quant as for `T`."""
    name_off = b.CreateString(name) if name is not None else None
    shape_off = vector(b, shape) if shape is not None else None
    signature_off = vector(b, signature) if signature is not None else None
    quant_off = None
    if quant is not None:
        scale_off = vector(b, quant["scale"], np.float32) if quant.get("scale") is not None else None
        zp_off = vector(b, quant["zero_point"], np.int64) if quant.get("zero_point") is not None else None
        b.StartObject(7)
        if scale_off is not None:
            b.PrependUOffsetTRelativeSlot(2, scale_off, 0)
        if zp_off is not None:
            b.PrependUOffsetTRelativeSlot(3, zp_off, 0)
        b.PrependInt32Slot(6, quant.get("dim", 0), 0)
        quant_off = b.EndObject()
    b.StartObject(5 if signature_off is None else 8)
    if signature_off is not None:
        b.PrependUOffsetTRelativeSlot(7, signature_off, 0)
    if shape_off is not None:
        b.PrependUOffsetTRelativeSlot(0, shape_off, 0)
    b.PrependInt8Slot(1, type_code, 0)
    b.PrependUint32Slot(2, buffer, 0)
    if name_off is not None:
        b.PrependUOffsetTRelativeSlot(3, name_off, 0)
    if quant_off is not None:
        b.PrependUOffsetTRelativeSlot(4, quant_off, 0)
    return b.EndObject()


def operator_table(b, opcode_index, inputs, outputs, options=None):
    """options: (union tag, table offset) or None."""
    ins_off, outs_off = vector(b, inputs), vector(b, outputs)
    b.StartObject(5)
    b.PrependUint32Slot(0, opcode_index, 0)
    b.PrependUOffsetTRelativeSlot(1, ins_off, 0)
    b.PrependUOffsetTRelativeSlot(2, outs_off, 0)
    if options is not None:
        b.PrependUint8Slot(3, options[0], 0)
        b.PrependUOffsetTRelativeSlot(4, options[1], 0)
    return b.EndObject()


def subgraph_table(b, tensor_offs, inputs, outputs, op_offs):
    tensors_off = tables(b, tensor_offs)
    in_off, out_off = vector(b, inputs), vector(b, outputs)
    ops_off = tables(b, op_offs)
    b.StartObject(4)
    b.PrependUOffsetTRelativeSlot(0, tensors_off, 0)
    b.PrependUOffsetTRelativeSlot(1, in_off, 0)
    b.PrependUOffsetTRelativeSlot(2, out_off, 0)
    b.PrependUOffsetTRelativeSlot(3, ops_off, 0)
    return b.EndObject()


def finish(b, opcodes, subgraph_offs, buffer_offs, identifier=b"TFL3"):
    """The model table; opcodes: (deprecated_builtin_code, builtin_code) pairs."""
    code_offs = []
    for deprecated, builtin in opcodes:
        b.StartObject(4)
        b.PrependInt8Slot(0, deprecated, 0)
        b.PrependInt32Slot(2, 1, 1)
        b.PrependInt32Slot(3, builtin, 0)
        code_offs.append(b.EndObject())
    codes_off = tables(b, code_offs)
    subgraphs_off = tables(b, subgraph_offs)
    buffers_off = tables(b, buffer_offs)
    b.StartObject(5)
    b.PrependUint32Slot(0, 3, 0)
    b.PrependUOffsetTRelativeSlot(1, codes_off, 0)
    b.PrependUOffsetTRelativeSlot(2, subgraphs_off, 0)
    b.PrependUOffsetTRelativeSlot(4, buffers_off, 0)
    b.Finish(b.EndObject(), file_identifier=identifier)
    return bytes(b.Output())


def build(tensors, operators, inputs=None, fill_options=None, outputs=None):
    """A one-subgraph model from `T` and `Op` descriptions. Inputs are the tensors
    without value that no operator produces (unless given); every operator output
    that names a tensor is a model output (unless `outputs` are given). fill_options(b, table, fields) writes
    an operator's options table and returns its offset; each test file fills the
    fields its operators need."""
    b = flatbuffers.Builder(1024)
    produced = {i for op in operators for i in op["outputs"] if i >= 0}
    if inputs is None:
        inputs = [i for i, t in enumerate(tensors) if t["value"] is None and i not in produced]

    data = [np.asarray(t["value"], t["dtype"]).tobytes() for t in tensors if t["value"] is not None]
    buffer_offs = [buffer_table(b, d) for d in [b""] + data]

    tensor_offs, next_buffer = [], 1
    for t in tensors:
        buffer = 0
        if t["value"] is not None:
            buffer, next_buffer = next_buffer, next_buffer + 1
        tensor_offs.append(tensor_table(b, t["name"], t["shape"], TYPES[t["dtype"]], buffer, t["quant"],
                                        t.get("signature")))

    names = sorted({op["name"] for op in operators})
    op_offs = []
    for op in operators:
        table = DEFAULT_OPTIONS.get(op["name"]) if op["options"] == "default" else op["options"]
        options = None if table is None else (OPTION_TYPES[table], fill_options(b, table, op["fields"]))
        op_offs.append(operator_table(b, names.index(op["name"]), op["inputs"], op["outputs"], options))

    subgraph_off = subgraph_table(b, tensor_offs, inputs, sorted(produced) if outputs is None else outputs, op_offs)
    return finish(b, [(min(CODES[n], 127), CODES[n]) for n in names], [subgraph_off], buffer_offs)
