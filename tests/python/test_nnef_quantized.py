"""Quantized NNEF files: weights stored as integer codes are refused by name with
their quantization; quantizations of other tensors are named in one warning, and
the model is converted as a float model."""

import contextlib
import io

import numpy as np
import pytest

nnef = pytest.importorskip("nnef")
from orvane_ovm.model_writer import OrvaneExporter  # noqa: E402
from orvane_ovm.optimizer import OrvaneOptimizer  # noqa: E402

GRAPH = """version 1.0;
graph g( x ) -> ( y )
{
    x = external<scalar>(shape = [4, 1]);
    w = variable<scalar>(shape = [4, 1], label = 'w');
    v = variable<scalar>(shape = [4, 1], label = 'v');
    s = add(x, w);
    y = mul(s, v);
}
"""
ZERO_POINT = "zero_point_linear_quantize(zero_point = 128, scale = 0.01, bits = 8, signed = false, symmetric = false)"
PER_CHANNEL = ("zero_point_linear_quantize(zero_point = [0, 0, 0, 0], scale = [0.5, 0.25, 0.125, 0.0625], "
               "bits = 8, signed = true, symmetric = true)")
REFUSAL = "; quantized NNEF files are not read$"


def model(tmp_path, weights, quant):
    """A folder whose variables w and v hold `weights[name]` = (array, marked quantized
    in the file's header), with graph.quant lines `quant`."""
    folder = tmp_path / "m"
    folder.mkdir()
    (folder / "graph.nnef").write_text(GRAPH)
    for name in ("w", "v"):
        data, codes = weights.get(name, (np.full((4, 1), 0.5, np.float32), False))
        with open(folder / (name + ".dat"), "wb") as f:
            nnef.write_tensor(f, data, quantized=codes)
    if quant:
        (folder / "graph.quant").write_text("".join('"%s": %s;\n' % kv for kv in quant.items()))
    return str(folder)


def convert(folder):
    with contextlib.redirect_stdout(io.StringIO()) as said:
        buf = bytes(OrvaneExporter(OrvaneOptimizer(folder), "q", mem_map=False).run())
    return buf, said.getvalue()


CODES = np.array([[100], [128], [156], [255]], np.uint8)  # one per channel


@pytest.mark.parametrize("weights, quant, refusal", [
    # the header marks the codes, graph.quant gives their meaning
    ({"w": (CODES, True)}, {"w": ZERO_POINT},
     r"^variable w is stored as 8-bit codes with zero_point_linear_quantize\(128, 0\.01\)"),
    # the same file without graph.quant: its header alone says it holds codes
    ({"w": (CODES, True)}, {}, r"^variable w is stored as 8-bit codes that its file's header marks as quantized"),
    # plain integers that graph.quant quantizes are codes too
    ({"w": (CODES.astype(np.int32), False)}, {"w": "linear_quantize(min = -1.0, max = 1.0, bits = 8)"},
     r"^variable w is stored as 32-bit codes with linear_quantize\(-1\.0, 1\.0\)"),
    # every such variable is named; a per-channel quantization shows its first values
    ({"w": (CODES.astype(np.int8), True), "v": (CODES, True)}, {"w": PER_CHANNEL},
     r"^variable w is stored as 8-bit codes with zero_point_linear_quantize\(\[0, 0, 0, \.\.\. \(4 values\)\], "
     r"\[0\.5, 0\.25, 0\.125, \.\.\. \(4 values\)\]\); so are v"),
], ids=["header_and_quant", "header_only", "integers_with_quant", "several_per_channel"])
def test_weights_stored_as_codes_are_refused_with_their_quantization(tmp_path, weights, quant, refusal):
    folder = model(tmp_path, weights, quant)
    with pytest.raises(ValueError, match=refusal + REFUSAL):
        convert(folder)


def test_quantizations_of_other_tensors_are_named_once_and_the_model_converts_as_float(tmp_path):
    folder = model(tmp_path, {}, {"x": "linear_quantize(min = -1.0, max = 1.0, bits = 4)", "y": ZERO_POINT,
                                  "v": ZERO_POINT})
    buf, said = convert(folder)
    warnings = [line for line in said.splitlines() if line.startswith("WARNING")]
    assert warnings == ["WARNING: graph.quant gives quantizations of x, v and y, which are not read: the model is "
                        "converted as a float model"]
    # The float model: (x + 0.5) * 0.5, with the stored weights as they are.
    import ovm_reference as ref

    layers, _, outputs = ref.read_model(buf)
    x = np.array([[-1.0], [0.0], [0.3], [2.0]])
    np.testing.assert_allclose(ref.run(buf, {0: x})[layers[outputs[0]].name], (x + 0.5) * 0.5, rtol=1e-6)


def test_integer_weights_without_quantization_are_read_as_they_are(tmp_path):
    folder = model(tmp_path, {"w": (np.array([[1], [2], [3], [4]], np.int32), False)}, {})
    _, said = convert(folder)
    assert "WARNING" not in said
