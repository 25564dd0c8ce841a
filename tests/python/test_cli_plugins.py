"""ovm-convert with plug-in modules and labels files that are not what they should be:
one line naming the plug-in, layer or file and what is wrong, exit status 1, no file."""

import os
import subprocess
import sys
import textwrap

import pytest

from orvane_ovm import cli

FIXTURES = os.path.join(os.path.dirname(__file__), "..", "fixtures")
NNEF_ELTWISE = os.path.join(FIXTURES, "nnef", "eltwise")
# The eltwise folder is a channels-first model.
LAYOUT = {NNEF_ELTWISE: ("--nnef-format", "nchw")}
MMDNN_ELTWISE = os.path.join(FIXTURES, "mmdnn", "elementwise")
MMDNN_CNN = os.path.join(FIXTURES, "mmdnn", "small_cnn")
TFLITE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "example_cnn.tflite")

# Each plug-in module: its source, the model it is used on, and the error line wanted.
PLUGINS = {
    # layers that read a layer nobody made: under a key, in the list `values`, through a reshape
    "ghost_key": ("""
        class NNEFImporter:
            def __init__(self, rd):
                self.rd = rd
            def import_softmax(self, op):
                self.rd.nxgraph.add_node("prob", op="softmax", x="ghost", axes=[1], output_shape=[1, 3, 8, 8])
                self.rd.nxgraph.add_edge("summed", "prob")
        """, NNEF_ELTWISE,
        "ValueError: layer 'prob' (softmax) reads 'ghost' under 'x', which is not a layer of the model: "
        "a reader plug-in (user_ops) must add every layer it names"),
    "ghost_values": ("""
        class NNEFImporter:
            def __init__(self, rd):
                self.rd = rd
            def import_add_n(self, op):
                self.rd.nxgraph.add_node("summed", op="add_n", values=["clamped", "ghost"], output_shape=[1, 3, 8, 8])
                self.rd.nxgraph.add_edge("clamped", "summed")
        """, NNEF_ELTWISE, "ValueError: layer 'summed' (add_n) reads 'ghost' under 'values', which is not a layer"),
    "ghost_reshape": ("""
        class NNEFImporter:
            def __init__(self, rd):
                self.rd = rd
            def import_softmax(self, op):
                self.rd.nxgraph.add_node("prob", op="reshape", input="ghost", shape=[1, 192], output_shape=[1, 192])
                self.rd.nxgraph.add_edge("summed", "prob")
        """, NNEF_ELTWISE, "ValueError: layer 'prob' (reshape) reads 'ghost' under 'input', which is not a layer"),
    "ghost_mmdnn": ("""
        class MMdnnImporter:
            def __init__(self, rd):
                self.rd = rd
            def import_Exp(self, node):
                self.rd.nxgraph.add_node(node.name, op="exp", x="ghost", output_shape=[1])
        """, MMDNN_ELTWISE, "ValueError: layer 'late' (exp) reads 'ghost' under 'x', which is not a layer"),
    # layers left without their kind or a key their kind needs
    "no_op_mmdnn": ("""
        class MMdnnImporter:
            def __init__(self, rd):
                self.rd = rd
            def import_Relu(self, node):
                self.rd.nxgraph.add_node(node.name, x="bn", output_shape=[1, 8, 8, 4])
                self.rd.nxgraph.add_edge("bn", node.name)
        """, MMDNN_CNN,
        "ValueError: layer 'relu', made by the reader plug-in no_op_mmdnn (user_ops), has no 'op', which the "
        "converter reads as the layer's kind: a reader plug-in must give every layer it adds the keys of its kind"),
    "no_key_mmdnn": ("""
        class MMdnnImporter:
            def __init__(self, rd):
                self.rd = rd
            def import_Relu(self, node):
                self.rd.nxgraph.add_node(node.name, op="conv", input="bn", output_shape=[1, 8, 8, 4])
                self.rd.nxgraph.add_edge("bn", node.name)
        """, MMDNN_CNN,
        "ValueError: layer 'relu' (conv), made by the reader plug-in no_key_mmdnn (user_ops), has no 'filter', which "
        "the converter reads from a layer of its kind: a reader plug-in must give every layer it adds the keys of "
        "its kind"),
    "no_op_nnef": ("""
        class NNEFImporter:
            def __init__(self, rd):
                self.rd = rd
            def import_softmax(self, op):
                self.rd.nxgraph.add_node("prob", x="summed", output_shape=[1, 3, 8, 8])
                self.rd.nxgraph.add_edge("summed", "prob")
        """, NNEF_ELTWISE, "ValueError: layer 'prob', made by a reader plug-in (user_ops), has no 'op'"),
    # a plug-in that exits, wherever it does
    "exits_in_handler": ("""
        import sys
        class NNEFImporter:
            def __init__(self, rd):
                pass
            def import_relu(self, op):
                sys.exit(0)
        """, NNEF_ELTWISE, "plug-in exits_in_handler ended the conversion with SystemExit(0) in import_relu: "
                           "a plug-in that cannot go on must raise an exception"),
    "exits_on_import": ("""
        import sys
        sys.exit("not today")
        """, NNEF_ELTWISE, "plug-in exits_on_import ended the conversion with SystemExit('not today') "
                           "while it was imported"),
    "exits_in_process_graph": ("""
        import sys
        class MMdnnImporter:
            def __init__(self, rd):
                pass
            def process_graph(self, prefix):
                sys.exit(3)
        """, MMDNN_ELTWISE, "plug-in exits_in_process_graph ended the conversion with SystemExit(3) in process_graph"),
    "exits_in_writer": ("""
        class OrvaneExporter:
            def __init__(self, writer):
                pass
            def export_relu(self, *args):
                raise SystemExit
        """, NNEF_ELTWISE, "plug-in exits_in_writer ended the conversion with SystemExit(None) in export_relu"),
}


def run_cli(tmp_path, *args, cwd=None):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(tmp_path / "plugins"), env.get("PYTHONPATH", "")])
    return subprocess.run([sys.executable, "-m", "orvane_ovm.cli", *args], capture_output=True, text=True,
                          env=env, timeout=300, cwd=cwd)


def assert_refused(proc, out_dir, wanted):
    assert proc.returncode == 1, (proc.returncode, proc.stdout[-1000:], proc.stderr[-1000:])
    lines = proc.stderr.strip().splitlines()
    assert len(lines) == 1, proc.stderr
    assert lines[0].startswith("ovm-convert: error: " + wanted), lines[0]
    assert "Traceback" not in proc.stderr + proc.stdout
    assert os.listdir(out_dir) == []


@pytest.mark.parametrize("name", sorted(PLUGINS))
def test_faulty_plugins_are_named(tmp_path, name):
    source, model, wanted = PLUGINS[name]
    (tmp_path / "plugins").mkdir()
    (tmp_path / "plugins" / (name + ".py")).write_text(textwrap.dedent(source))
    out = tmp_path / "out"
    out.mkdir()
    proc = run_cli(tmp_path, model, *LAYOUT.get(model, ()), "-o", str(out / "m.ovm"), "--user-ops", name)
    assert_refused(proc, out, wanted)


def test_a_plugin_that_names_its_layers_still_converts(tmp_path):
    # the same replacement as ghost_key, reading the layer that is there
    (tmp_path / "plugins").mkdir()
    (tmp_path / "plugins" / "fine.py").write_text(textwrap.dedent(PLUGINS["ghost_key"][0]).replace('"ghost"',
                                                                                                    '"summed"'))
    proc = run_cli(tmp_path, NNEF_ELTWISE, *LAYOUT[NNEF_ELTWISE], "-o", str(tmp_path / "m.ovm"), "--user-ops", "fine")
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert (tmp_path / "m.ovm").read_bytes()[4:8] == b"OVMx"
    assert "WARNING: --user-ops" not in proc.stdout  # it gives the reader a handler


def test_a_plugin_given_by_its_path_is_named_by_its_import_name(tmp_path):
    # Python imports modules by name; a path fails deep in importlib as a relative import.
    folder = tmp_path / "mine"
    folder.mkdir()
    (folder / "fine.py").write_text(textwrap.dedent(PLUGINS["ghost_key"][0]).replace('"ghost"', '"summed"'))
    out = tmp_path / "out"
    out.mkdir()
    proc = run_cli(tmp_path, os.path.abspath(NNEF_ELTWISE), *LAYOUT[NNEF_ELTWISE], "-o", str(out / "m.ovm"),
                   "--user-ops", "./fine.py", cwd=folder)
    assert_refused(proc, out, "--user-ops takes the import name of a plug-in module, not a path: to use ./fine.py, "
                              "give --user-ops fine and put its folder %s on PYTHONPATH" % folder)


@pytest.mark.parametrize("content,line,byte", [
    ("cat\ncaf\xe9\n".encode("latin-1"), 2, "0xe9"),
    ("na\xefve\r\nb".encode("latin-1"), 1, "0xef"),
    (b"a\rb\r\xff\n", 3, "0xff"),  # old Mac line ends count too
])
def test_labels_that_are_not_utf8_name_file_and_line(tmp_path, content, line, byte):
    labels = tmp_path / "labels.txt"
    labels.write_bytes(content)
    out = tmp_path / "out"
    out.mkdir()
    proc = run_cli(tmp_path, TFLITE, "-o", str(out / "m.ovm"), "--labels", str(labels))
    assert_refused(proc, out, "cannot read labels %s: line %d is not UTF-8 text (byte %s); save the file as UTF-8"
                   % (labels, line, byte))


def test_labels_keep_their_lines(tmp_path):
    labels = tmp_path / "labels.txt"
    labels.write_bytes("cat\r\ndog\rcaf\u00e9\n\n  \nlast".encode("utf-8"))
    assert cli._read_labels(str(labels)) == ["cat", "dog", "caf\u00e9", "last"]
