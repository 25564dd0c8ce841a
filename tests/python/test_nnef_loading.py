"""Loading NNEF models safely: graph text the parser package would crash on is refused
with the file and the line, weight labels stay inside the model folder, and every
graph the parser accepts still loads."""

import glob
import os
import subprocess
import sys

import nnef
import numpy as np
import pytest

from orvane_ovm.nnef_frontend import NNEFImporter

FIXTURES = os.path.join(os.path.dirname(__file__), "..", "fixtures", "nnef")

# Line 5 declares the variable, line 6 is the statement under test.
GRAPH = b"""version 1.0;
graph g( data ) -> ( y )
{
    data = external<scalar>(shape = [1, 2]);
    w = variable<scalar>(shape = [1, 2], label = 'w');
%s
    y = add(data, w);
}
"""

STATEMENT = "the statement does not begin with the names of the tensors it assigns"
NOT_UTF8 = "a text literal holds bytes that are not UTF-8"
DEEP = "brackets or signs nested deeper than 1000 levels"

# Constructs the reader in a child, so that a parser crash fails the test
# instead of ending the session.
CHILD = """
import sys
from orvane_ovm.nnef_frontend import NNEFImporter
try:
    NNEFImporter(sys.argv[1], "nhwc")
except ValueError as e:
    sys.stdout.write("ValueError: " + str(e))
    sys.exit(3)
"""


def construct_in_child(path):
    run = subprocess.run([sys.executable, "-c", CHILD, str(path)], capture_output=True, text=True, timeout=120)
    assert run.returncode >= 0, f"the reader died by signal {-run.returncode}"
    return run.returncode, run.stdout


def write_graph(tmp_path, text, layout):
    if layout == "file":
        path = tmp_path / "g.nnef"
        path.write_bytes(text)
        return path, path
    folder = tmp_path / "model"
    folder.mkdir()
    (folder / "graph.nnef").write_bytes(text)
    return folder, folder / "graph.nnef"


@pytest.mark.parametrize("layout", ["file", "folder"])
@pytest.mark.parametrize("statement, line, message", [
    (b"    relu(data);", 6, STATEMENT),
    (b"    - z = relu(data);", 6, STATEMENT),
    (b"    [z, relu(data)] = split(data, axis = 0, ratios = [1, 1]);", 6, STATEMENT),
    (b"    z = relu(data);\n    (u, relu(z)) = split(data, axis = 0, ratios = [1, 1]);", 7, STATEMENT),
    (b"    z = copy(data);", 5, NOT_UTF8),  # with the label below
    # Nesting the parser would descend into until its stack runs out.
    (b"    z = add(data, " + b"[" * 20000 + b"1.0" + b"]" * 20000 + b");", 6, DEEP),
    (b"    z = add(data, " + b"-" * 50000 + b"1.0);", 6, DEEP),
], ids=["call-alone", "sign-first", "call-in-list", "call-in-tuple", "label-not-utf8", "deep-lists", "many-signs"])
def test_graph_text_the_parser_cannot_survive_is_refused(tmp_path, layout, statement, line, message):
    text = GRAPH % statement
    if message == NOT_UTF8:
        text = text.replace(b"label = 'w'", b"label = 'w\xff'")
    path, graph_file = write_graph(tmp_path, text, layout)
    code, out = construct_in_child(path)
    assert code == 3
    assert f"ValueError: failed to open {path}: {graph_file}, line {line}: {message}" in out


QUANT_GRAPH = b"""version 1.0;
extension KHR_enable_fragment_definitions;
fragment tagged( input: tensor<scalar>, tag: string, axes: integer[] = [] ) -> ( output: tensor<scalar> )
{
    output = copy(input);
}
graph g( data ) -> ( y )
{
    data = external<scalar>(shape = [2, 2]);
    y = relu(data);
}
"""


FRAGMENT = (b"extension KHR_enable_fragment_definitions;\nfragment f( x: tensor<scalar>, a: scalar = %s ) -> "
            b"( z: tensor<scalar> ) { z = copy(x); }\ngraph g( data ) -> ( y )")


@pytest.mark.parametrize("statement, refused", [
    # The parser keeps 32 bits of an integer without a word: 4294967301 reads as 5.
    (b"    z = reshape(data, shape = [4294967297, 0]);", "4294967297"),
    (b"    z = slice(data, axes = [1], begin = [0], end = [2147483648]);", "2147483648"),
    (b"    z = add(data, 0000099999999999999999999999.0);", None),
    (b"    z = slice(data, axes = [1], begin = [-2147483648], end = [2147483647]);", None),
    (b"    z = mul(data, 1e40);", None),
])
def test_integers_the_parser_would_wrap_are_refused(tmp_path, statement, refused):
    path, graph_file = write_graph(tmp_path, GRAPH % statement, "folder")
    code, out = construct_in_child(path)
    if refused:
        assert code == 3
        assert out.endswith(f"{graph_file}, line 6: the integer {refused} is larger than 2147483647, the largest "
                            "the NNEF parser reads; it would read another number")
    else:
        assert "the largest the NNEF parser reads" not in out


@pytest.mark.parametrize("header, line", [
    # Found by fuzzing: the parser dies on a name in a signed default value.
    (b"graph g( data = -99> ( y )", 2),
    (b"graph g( data = -y ) -> ( y )", 2),
    (b"graph g( data = (--y) ) -> ( y )", 2),
    (b"graph g( data = -(1 + y) ) -> ( y )", 2),
    (FRAGMENT % b"-y", 3),
    # Signs over numbers, and names without a sign, reach the parser (which
    # takes the first and refuses the rest without dying).
    (b"graph g( data = -(1) ) -> ( y )", None),
    (b"graph g( data = y ) -> ( y )", None),
    (b"graph g( data ) -> ( y = -1 )", None),
    (FRAGMENT % b"-1.0", None),
])
def test_parameter_defaults_the_parser_cannot_survive_are_refused(tmp_path, header, line):
    text = GRAPH.replace(b"graph g( data ) -> ( y )", header) % b""
    path, graph_file = write_graph(tmp_path, text, "folder")
    code, out = construct_in_child(path)
    if line:
        assert code == 3
        assert out.endswith(f"{graph_file}, line {line}: a parameter's default value names something after a sign")
    else:
        assert "after a sign" not in out


@pytest.mark.parametrize("quant, refusal", [
    # An entry for no tensor of the graph is dropped unread, whatever text it holds.
    (b"\"none\": tagged(tag = '\xff');\n\"data\": tagged(tag = 'ok', axes = []);\n", None),
    (b"\"data\":\n  tagged(tag = '\xff');\n", (2, NOT_UTF8)),
    # The parser names a tensor given twice, which it cannot when the name is not UTF-8.
    (b"\"no\xffne\": tagged(tag = 'x');\n\"no\xffne\": tagged(tag = 'y');\n", (2, NOT_UTF8)),
    # The parser reads every entry, and dies on an empty list given for a tensor.
    (b"\"data\": linear_quantize(min = 0.0, max = 1.0, bits = 8);\n"
     b"\"none\": linear_quantize(min = [], max = 1.0, bits = 8);\n", (2, "an empty list where the quantisation takes a tensor")),
    (b"\"data\": zero_point_linear_quantize(zero_point = [[]], scale = 1.0, bits = 8, signed = true, symmetric = false);",
     (1, "an empty list where the quantisation takes a tensor")),
    (b"\"data\": tagged([], tag = 'x');", (1, "an empty list where the quantisation takes a tensor")),
])
def test_quantisation_text_the_parser_cannot_survive_is_refused(tmp_path, quant, refusal):
    folder = tmp_path / "model"
    folder.mkdir()
    (folder / "graph.nnef").write_bytes(QUANT_GRAPH)
    (folder / "graph.quant").write_bytes(quant)
    code, out = construct_in_child(folder)
    if refusal is None:
        assert (code, out) == (0, "")
        assert nnef.load_graph(str(folder)).tensors["data"].quantization["axes"] == []
    else:
        assert code == 3 and out.endswith(f"{folder}/graph.quant, line {refusal[0]}: {refusal[1]}")


def accepted_graphs():
    own = glob.glob(os.path.join(FIXTURES, "**", "*.nnef"), recursive=True)
    return sorted(os.path.relpath(p, FIXTURES) for p in own)


@pytest.mark.parametrize("name", accepted_graphs())
def test_every_fixture_graph_still_passes_the_check(name):
    """The fixtures include graphs that nnef-tools wrote, with fragments and
    quantisation files. Whatever fails later, the text check never does."""
    path = os.path.join(FIXTURES, name)
    if os.path.basename(path) == "graph.nnef":
        path = os.path.dirname(path)
    nnef.load_graph(path, load_variables=False)  # the parser accepts it
    try:
        NNEFImporter(path, "nhwc")
    except ValueError as e:
        assert STATEMENT not in str(e) and NOT_UTF8 not in str(e)


def test_what_the_parser_accepts_oddly_still_loads(tmp_path):
    # Bytes past ASCII in comments, CR line ends, bracketed and parenthesised
    # left sides, a control byte the parser's lexer takes for a name.
    text = (b"version 1.0;\r\n# caf\xe9 \xff\r\ngraph g( data ) -> ( a, b, c )\r\n{\r\n"
            b"    data = external<scalar>(shape = [2, 2]);\r\n"
            b"    [a, b] = split(data, axis = 0, ratios = [1, 1]);\r\n"
            b"    (c) = relu(data);\r\n    \x03 = relu(c);\r\n}\r\n")
    path = tmp_path / "odd.nnef"
    path.write_bytes(text)
    assert [op.name for op in nnef.load_graph(str(path)).operations] == ["external", "split", "relu", "relu"]
    r = NNEFImporter(str(path), "nhwc")
    assert [op.name for op in r.graph.operations] == ["external", "split", "relu", "relu"]


# --- weight labels --------------------------------------------------------------------

def weight_model(tmp_path, label):
    """A model folder whose variable reads `label`, beside a folder "outside" that
    holds a valid tensor file under bias.dat."""
    outside = tmp_path / "outside"
    outside.mkdir()
    folder = tmp_path / "model"
    (folder / "real").mkdir(parents=True)
    bias = np.array([[1.0, 2.0]], dtype=np.float32)
    for target in (outside / "bias.dat", folder / "bias.dat", folder / "real" / "bias.dat"):
        with open(target, "wb") as f:
            nnef.write_tensor(f, bias)
    os.symlink("../outside", folder / "escape")
    os.symlink("real", folder / "alias")
    os.symlink("../outside/bias.dat", folder / "linked.dat")
    (folder / "graph.nnef").write_text(f"""version 1.0;
graph g( data ) -> ( y )
{{
    data = external<scalar>(shape = [1, 2]);
    b = variable<scalar>(shape = [1, 2], label = '{label}');
    y = add(data, b);
}}
""")
    return folder


@pytest.mark.parametrize("label", ["../outside/bias", "real/../../outside/bias", "/{tmp}/outside/bias",
                                   "escape/../../outside/bias"])
def test_labels_leading_outside_the_model_folder_are_refused(tmp_path, label):
    label = label.format(tmp=tmp_path)  # "//tmp/...": absolute after the one "/" a label may start with
    folder = weight_model(tmp_path, label)
    with pytest.raises(ValueError) as err:
        NNEFImporter(str(folder), "nhwc")
    assert f"weight label '{label}' leads outside the model folder {folder}" in str(err.value)


# The folder's own links lead where its owner put them, outside included (stores
# such as git-annex link every file); only the label's name is held to the folder.
@pytest.mark.parametrize("label", ["bias", "/bias", "real/bias", "alias/bias", "real/../bias", "escape/bias",
                                   "linked", "escape/../bias"])
def test_labels_inside_the_model_folder_load(tmp_path, label):
    folder = weight_model(tmp_path, label)
    r = NNEFImporter(str(folder), "nhwc")
    np.testing.assert_array_equal(r.graph.tensors["b"].data, [[1.0, 2.0]])
    graph, _, _ = r.run()
    np.testing.assert_array_equal(graph.nodes["b"]["np_tensor"].ravel(), [1.0, 2.0])


def test_stored_tensor_of_the_wrong_shape_is_refused(tmp_path):
    folder = weight_model(tmp_path, "bias")
    with open(folder / "bias.dat", "wb") as f:
        nnef.write_tensor(f, np.zeros((2, 1), dtype=np.float32))
    with pytest.raises(ValueError, match=r"shape \[2, 1\] in variable file does not match shape \[1, 2\]"):
        NNEFImporter(str(folder), "nhwc")


@pytest.mark.parametrize("keep, cause", [
    # cut inside the header, where the parser would unpack fields that are not there
    (0, "holds 0 bytes, fewer than the 128 bytes of an NNEF tensor file's header"),
    (4, "holds 4 bytes, fewer than the 128 bytes of an NNEF tensor file's header"),
    (8, "holds 8 bytes, fewer than the 128 bytes of an NNEF tensor file's header"),
    (127, "holds 127 bytes, fewer than the 128 bytes of an NNEF tensor file's header"),
    # a whole header over data cut short: the parser's refusal, said of the file
    (130, "cannot be read: invalid tensor file; size does not match header info"),
])
def test_weight_file_cut_short_is_refused_naming_variable_and_file(tmp_path, keep, cause):
    folder = weight_model(tmp_path, "bias")
    path = folder / "bias.dat"
    path.write_bytes(path.read_bytes()[:keep])
    with pytest.raises(ValueError) as err:
        NNEFImporter(str(folder), "nhwc")
    assert str(err.value) == f"failed to open {folder}: variable b (file {path}) {cause}"


@pytest.mark.parametrize("dims, bits, refused", [
    ([1, 1 << 31], 32, True),            # extents far past the 8 data bytes
    ([0xFFFFFFFF] * 8, 32, True),        # a product past 64 bits
    ([1, 3], 32, True),                  # one item short
    ([1, 2], 32, False),                 # what the parser package wrote
])
def test_weight_header_extents_beyond_its_data_are_refused(tmp_path, dims, bits, refused):
    # The header's data length and the file size still agree: only its extents lie.
    folder = weight_model(tmp_path, "bias")
    path = folder / "bias.dat"
    data = bytearray(path.read_bytes())
    data[8:12] = np.uint32(len(dims)).tobytes()
    data[12:44] = np.array(dims + [0] * (8 - len(dims)), "<u4").tobytes()
    data[44:48] = np.uint32(bits).tobytes()
    path.write_bytes(bytes(data))
    if refused:
        with pytest.raises(ValueError) as err:
            NNEFImporter(str(folder), "nhwc")
        assert str(err.value).endswith(f"variable file {path} declares the shape {dims} of 32-bit items, "
                                       "more than its 8 data bytes hold")
    else:
        NNEFImporter(str(folder), "nhwc")


@pytest.mark.parametrize("name", ["graph.nnef", "graph.quant"])
def test_graph_text_linked_outside_the_model_folder_loads(tmp_path, name):
    # A folder kept in a content-addressed store links its files out of it.
    folder = weight_model(tmp_path, "bias")
    store = tmp_path / "store"
    store.mkdir()
    if name == "graph.nnef":
        os.replace(folder / name, store / "blob")
    else:
        (store / "blob").write_text('"b": linear_quantize(min = 0.0, max = 1.0, bits = 7);\n')
    os.symlink(os.path.relpath(store / "blob", folder), folder / name)
    r = NNEFImporter(str(folder), "nhwc")
    if name == "graph.quant":
        assert r.graph.tensors["b"].quantization["bits"] == 7
    graph, _, _ = r.run()
    np.testing.assert_array_equal(graph.nodes["b"]["np_tensor"].ravel(), [1.0, 2.0])


def test_graph_text_linked_inside_the_model_folder_loads(tmp_path):
    folder = weight_model(tmp_path, "bias")
    os.replace(folder / "graph.nnef", folder / "real" / "g.nnef")
    os.symlink("real/g.nnef", folder / "graph.nnef")
    graph, _, _ = NNEFImporter(str(folder), "nhwc").run()
    assert graph.has_node("b")
