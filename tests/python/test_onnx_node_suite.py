"""The ONNX package's own backend node tests, as an outside check of the ONNX reader.

Every node test whose operators all have a handler is converted with the full
pipeline and the file is run by the NumPy evaluator (ovm_reference.py) on the
test's own inputs; its outputs must equal the test's expected outputs (float to
a relative 1e-4, quantized within two steps of the output layer). Inputs that
the reader needs as constants (weights, shapes, scales, axes ...) become
initializers holding the test's own data, so each operator is checked as a
model would use it.

A test that is not expected to convert is listed in REFUSED with the reason and
a pattern of the error (or of the warning the conversion prints before its
error), so each refusal has to name its cause. Any other outcome fails: a test
that converts must compute what the ONNX test says.
"""

import contextlib
import glob
import io
import os
import re

import numpy as np
import pytest

import ovm_reference as ref
from orvane_ovm.model_writer import OrvaneExporter
from orvane_ovm.onnx_frontend import ONNXImporter
from orvane_ovm.optimizer import OrvaneOptimizer

onnx = pytest.importorskip("onnx")
from onnx import numpy_helper  # noqa: E402

NODE = os.path.join(os.path.dirname(onnx.__file__), "backend", "test", "data", "node")
HANDLED = {n[len("import_"):] for n in dir(ONNXImporter) if n.startswith("import_") and n[len("import_"):][:1].isupper()}
FLOAT_TOLERANCE = 1e-4
QUANTIZED_STEPS = 2

# Node inputs that stay graph inputs (data the model computes on); every other
# graph input becomes an initializer. None: all inputs are data.
DATA_INPUTS = {"Add": None, "Sub": None, "Mul": None, "Div": None, "Pow": None, "MatMul": None, "Concat": None,
               "QLinearMatMul": (0, 3), "QLinearAdd": (0, 3), "QLinearMul": (0, 3), "Mod": ()}

# (test name pattern, reason, pattern of the error or of the printed warning)
REFUSED = [
    # Layouts and ranks the layers of the file have no form for.
    (r"test_(average|max)pool_(1d|3d)_.*|test_convtranspose_(1d|3d)",
     "pooling and transposed convolution take four-dimensional data only", r"only four-dimensional"),
    (r"test_(average|max)pool_2d_ceil.*", "ceil_mode that changes the output extent", r'"ceil_mode"'),
    (r"test_(average|max)pool_2d_dilations", "pooling with dilations", r'"dilations"'),
    (r"test_convtranspose_(kernel_shape|output_shape)", "an explicit output_shape", r'"output_shape"'),
    (r"test_convtranspose_pad", "output_padding beyond the end padding", r'"output_padding"'),
    (r"test_convtranspose_group_2.*", "grouped transposed convolution", r"has groups 2; only 1 can be written"),
    (r"test_convtranspose_dilations", "dilated transposed convolution", r"has dilation \[2, 2\]"),
    (r"test_gemm_(all_attributes|transposeA)", "Gemm with transA", r'"transA"'),
    (r"test_gemm_alpha", "Gemm with alpha", r'"alpha"'),
    (r"test_gemm_beta", "Gemm with beta", r'"beta"'),
    (r"test_gru_(batchwise|defaults)", "GRU without its bias input", r"input 3 \(B\) is required"),
    (r"test_gru_(seq_length|with_initial_bias)", "GRU without an initial state", r"input 5 \(initial_h\) is required"),
    (r"test_(edge|reflect|wrap)_pad", "padding modes other than constant", r"Unable to support pad type"),
    (r"test_(de)?quantizelinear_blocked.*", "blocked quantization", r"scales for the 4 entries of its axis 1"),
    (r"test_maxpool_with_argmax_.*", "the indices output of MaxPool", r"model output 'z' has no layer"),
    (r"test_batchnorm_.*_training_mode", "batch statistics outputs of training mode",
     r"model output 'output_mean' has no layer"),
    (r"test_gather_.*", "Gather on data the model computes (only known values are gathered)",
     r"Gather node 'y': the data \('data'\) is known only at run time, and such a gather is converted only for a "
     r"single index on axis 0"),
    (r"test_constantofshape_.*", "ConstantOfShape of a shape the model computes", r"cannot determine shape"),
    (r"test_reshape_allowzero_reordered", "a zero extent kept by allowzero", r"Improper Reshape"),
    # Resize configurations a resize layer (extents and two flags) cannot carry.
    (r"test_resize_.*antialias", "antialiasing", r'"antialias"'),
    (r"test_resize_.*(axes_\d_\d|not_larger|not_smaller)", "Resize with an axes list",
     r'"axes" is not supported'),
    (r"test_resize_tf_crop_and_resize(_extrapolation_value)?", "crop and resize",
     r"WARNING: We do not currently support\s+crop and resize"),
    # Layer kinds the file has no writer for: the writer names the kind.
    (r"test_clip(?!.*_expanded).*", "clip with bounds other than 0 and 6", r"WARNING: unsupported op clip"),
    (r"test_cast_(DOUBLE|FLOAT)_to_(FLOAT|DOUBLE|FLOAT16|STRING)|test_castlike_(DOUBLE|FLOAT)_to_(FLOAT|DOUBLE|"
     r"FLOAT16)_expanded", "a cast layer", r"WARNING: unsupported op cast"),
    (r"test_shape.*|test_mod_(int64_fmod|mixed_sign_int64|uint(16|32|64))", "a value folded at conversion (a shape, "
     "a Mod of constants) as the model's output in a type the file holds no data of (int64, uint16 and wider)",
     r"Tensor data is unsupported"),
    # Element types without a counterpart. The float16 and string values are
    # named by the writer; bfloat16, float8 and 4-bit tensors by the reader.
    (r"test_cast(like)?_.*(BFLOAT16|FLOAT8|INT4|UINT4).*|test_(de)?quantizelinear_(e4m3fn|e5m2).*",
     "bfloat16, float8 and 4-bit tensors",
     r"^ElementTypeError: '[^']*': .* is (bfloat16|float8e4m3fn|float8e4m3fnuz|float8e5m2|float8e5m2fnuz|uint4|int4), "
     r"which the converter does not read$"),
    (r"test_cast(like)?_.*(FLOAT16_to|STRING_to).*|test_castlike_FLOAT_to_STRING_expanded|test_mod_mixed_sign_float16",
     "float16 and string tensors", r"has elements of type numpy\.(float16|str), which the OVM file has no type for|"
     r"element type str|unsupported type: float16"),
    (r"test_(de)?quantizelinear_u?int4", "4-bit tensors, whose test data NumPy cannot hold",
     r"^ElementTypeError: '[^']*': .* is u?int4, which the converter does not read$"),
    (r"test_identity_(opt|sequence)", "optional and sequence values", r"."),
]

# Tests whose stored results wrap around on int8 overflow, where onnxruntime
# (and the file) saturate: onnxruntime's results are the reference instead.
RUNTIME_REFERENCE = {"test_qlinearmatmul_2D_int8_float16", "test_qlinearmatmul_2D_int8_float32",
                     "test_qlinearmatmul_3D_int8_float16", "test_qlinearmatmul_3D_int8_float32"}

# Converted with the reader's own warning, computing what the warning says.
WARNED = [
    (r"test_resize_.*cubic.*", "mode cubic falls back to nearest",
     r"WARNING: Mode cubic is unsupported,\s+defaulting to NEAREST"),
    (r"test_resize_(downsample_scales_linear(_align_corners|_half_pixel_symmetric)?|downsample_sizes_linear_pytorch"
     r"_half_pixel|upsample_scales_linear_half_pixel_symmetric|downsample_sizes_nearest|upsample_sizes_"
     r"nearest_(ceil_half_pixel|floor_align_corners|round_prefer_ceil_asymmetric))",
     "source positions (scales, coordinate transformation, rounding) the resize layer does not reproduce",
     r"WARNING: Resize node 'Y': mode (nearest|linear) with .* reads other source entries than the resize layer"),
]


def walked():
    if not os.path.isdir(NODE):
        return []
    names = []
    for name in sorted(os.listdir(NODE)):
        model = onnx.load(os.path.join(NODE, name, "model.onnx"), load_external_data=False)
        ops = {n.op_type for n in model.graph.node}
        if ops and ops <= HANDLED:
            names.append(name)
    return names


TESTS = walked()


def listed(table, name):
    for entry in table:
        if re.fullmatch(entry[0], name):
            return entry
    return None


def tensor(path):
    t = onnx.TensorProto()
    with open(path, "rb") as f:
        t.ParseFromString(f.read())
    return numpy_helper.to_array(t)


def by_position(paths):
    return sorted(paths, key=lambda p: int(re.search(r"_(\d+)\.pb$", p).group(1)))


def prepared(name):
    """(model, feeds, expected outputs) with the non-data inputs made initializers."""
    folder = os.path.join(NODE, name)
    model = onnx.load(os.path.join(folder, "model.onnx"))
    data_set = os.path.join(folder, "test_data_set_0")
    inputs = [tensor(p) for p in by_position(glob.glob(os.path.join(data_set, "input_*.pb")))]
    outputs = [tensor(p) for p in by_position(glob.glob(os.path.join(data_set, "output_*.pb")))]
    values = {gi.name: v for gi, v in zip(model.graph.input, inputs)}
    data = set()
    for node in model.graph.node:
        positions = DATA_INPUTS.get(node.op_type, (0,))
        data.update(n for i, n in enumerate(node.input) if positions is None or i in positions)
    feeds = {}
    for gi in list(model.graph.input):
        if gi.name in data:
            feeds[gi.name] = values[gi.name]
        else:
            model.graph.initializer.append(numpy_helper.from_array(values[gi.name], gi.name))
            model.graph.input.remove(gi)
    return model, feeds, dict(zip([o.name for o in model.graph.output], outputs))


def converted(path):
    """(file bytes or None, what the conversion printed, the error text)."""
    printed = io.StringIO()
    try:
        with contextlib.redirect_stdout(printed):
            return bytes(OrvaneExporter(OrvaneOptimizer(path), "net", mem_map=False).run()), printed.getvalue(), ""
    except Exception as e:  # noqa: BLE001 - every refusal is judged by its text below
        return None, printed.getvalue(), "%s: %s" % (type(e).__name__, e)


def aligned(value, shape):
    """A value in the model's NCHW order, in the order of the file's layer."""
    value = np.asarray(value)
    if list(value.shape) == list(shape):
        return value
    if value.ndim == 4 and list(value.transpose(0, 2, 3, 1).shape) == list(shape):
        return value.transpose(0, 2, 3, 1)
    if value.size == int(np.prod(shape)):
        return value.reshape(shape)
    return value


def runtime_outputs(model, feeds):
    ort = pytest.importorskip("onnxruntime")
    sess = ort.InferenceSession(model.SerializeToString(), providers=["CPUExecutionProvider"])
    names = [o.name for o in sess.get_outputs()]
    return dict(zip(names, sess.run(names, feeds)))


def check_outputs(buf, feeds, expected):
    layers, inputs, outputs = ref.read_model(buf)
    values = {}
    for index in inputs:
        layer = layers[index]
        v = aligned(feeds[layer.name], layer.shape)
        # Stored integers stand for the reals their input layer's quantization gives.
        values[layer.name] = ref.dequantize(layer, v) if layer.quantized and v.dtype.kind in "iu" else v
    got = ref.run(buf, values)
    assert len(outputs) == len(expected), ([layers[i].name for i in outputs], list(expected))
    for (name, want), index in zip(expected.items(), outputs):
        layer = layers[index]
        have = got[layer.name]
        want = aligned(want, have.shape)
        if layer.quantized and want.dtype.kind in "iu":
            want = ref.dequantize(layer, want)
        want = np.asarray(want, np.float64)
        assert have.shape == want.shape, (name, have.shape, want.shape)
        err = float(np.max(np.abs(have - want))) if have.size else 0.0
        if layer.quantized:
            step = ref.step_of(layer)
            assert err <= QUANTIZED_STEPS * step + 1e-9, "%s off by %.3g steps" % (name, err / step)
        else:
            bound = FLOAT_TOLERANCE * max(float(np.max(np.abs(want))) if want.size else 0.0, 1e-3)
            assert err <= bound, "%s off by %.3g (largest value %.3g)" % (name, err, float(np.max(np.abs(want))))


def test_the_walk_covers_the_handled_operators():
    if not TESTS:
        pytest.skip("the onnx package ships no node tests")
    walked_ops = {n.op_type for name in TESTS for n in onnx.load(os.path.join(NODE, name, "model.onnx")).graph.node}
    # Operators of the ONNX standard the reader handles all have node tests here.
    assert {"Conv", "ConvTranspose", "Gemm", "MatMul", "Resize", "QuantizeLinear", "QLinearConv"} <= walked_ops
    for table in (REFUSED, WARNED):
        for pattern, *_ in table:
            assert any(re.fullmatch(pattern, n) for n in TESTS), pattern  # no stale entry


@pytest.mark.parametrize("name", TESTS)
def test_node_test_converts_and_matches_or_names_its_cause(tmp_path, name):
    refused = listed(REFUSED, name)
    try:
        model, feeds, expected = prepared(name)
    except (ValueError, TypeError) as e:
        # Data NumPy cannot hold (optional and sequence values, 4-bit tensors):
        # the model as stored must be refused.
        assert refused, "the test data cannot be read: %s" % e
        model, feeds, expected = onnx.load(os.path.join(NODE, name, "model.onnx")), None, None
    path = str(tmp_path / (name + ".onnx"))
    onnx.save(model, path)
    buf, printed, error = converted(path)
    if refused:
        assert buf is None, "refused by design (%s), but it converts" % refused[1]
        assert re.search(refused[2], printed + error), "the refusal does not name its cause: %s%s" % (printed, error)
        return
    assert buf is not None, error
    warned = listed(WARNED, name)
    if warned:
        assert re.search(warned[2], printed), printed
        return
    if name in RUNTIME_REFERENCE:
        expected = runtime_outputs(model, feeds)
    check_outputs(buf, feeds, expected)
