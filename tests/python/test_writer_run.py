"""OrvaneExporter: construction and plug-ins, copy layers, validation and the
export run with its model assembly, decoded with orvane.ovmx."""

import types

import numpy as np
import pytest

import orvane.engine
import orvane.ovmx as ovmx
from orvane_ovm.model_writer import OrvaneExporter

from writer_support import decode_model, make_optimizer

F32 = np.float32


def chain(n_out=1):
    """x -> c1 ... : an input and constants, every layer written by own writers."""
    nodes = [("x", dict(op="external", output_shape=[1, 4], datatype=F32))]
    for i in range(n_out):
        nodes.append(("c%d" % i, dict(op="constant", output_shape=[4], np_tensor=np.full(4, i, F32))))
    return nodes


def run(opt, **kw):
    kw.setdefault("mem_map", False)
    return decode_model(OrvaneExporter(opt, "model", **kw).run())


class TestConstruction:
    def test_defaults(self):
        opt = make_optimizer([])
        w = OrvaneExporter(opt, "n")
        assert w.graph is opt and w.name == "n"
        assert w.mem_map is True and w.opt_map is True and w.normalization == "none"
        for key in ("save_map", "svm", "ext_constants", "labels", "input_names", "output_names"):
            assert getattr(w, key) is None, key
        assert w.save_layers == [] and w.copy_layers == [] and w.user_ops == []
        assert w.alternate_input_error_message == "The alternate input has a value greater than 32768"
        assert OrvaneExporter(opt, "n").save_layers is not w.save_layers

    def test_plugins_created_in_order_with_the_writer(self):
        seen = []

        def plugin(tag):
            class P:
                def __init__(self, writer):
                    seen.append((tag, writer.name, len(writer.user_ops)))
                    self.tag = tag
            return types.SimpleNamespace(OrvaneExporter=P)

        first, third = plugin("a"), plugin("c")
        w = OrvaneExporter(make_optimizer([]), "n", user_ops=[first, types.SimpleNamespace(), third, first])
        assert [p.tag for p in w.user_ops] == ["a", "c", "a"]
        assert seen == [("a", "n", 0), ("c", "n", 1), ("a", "n", 2)]


class TestModel:
    def test_fields_and_meta(self, monkeypatch):
        monkeypatch.setattr(orvane.engine, "version", lambda: "2.4.1")
        opt = make_optimizer(chain(2), inputs=["x"], outputs=["c1", "c0"])
        m = run(opt, labels=["cat", "dog"], normalization="imagenet")
        assert [l["name"] for l in m["layers"]] == ["x", "c0", "c1"]
        assert m["name"] == "model" and m["creator"] == "OrvaneRT 2.4.1 for Python"
        assert m["labels"] == ["cat", "dog"]
        assert m["meta"] == [("image_normalization", "imagenet", None), ("outputs", "c1\nc0", None)]
        assert m["inputs"] == [0] and m["outputs"] == [2, 1]
        assert m["block_count"] is None and m["block_size"] is None

    @pytest.mark.parametrize("labels, expect", [(None, None), ([], [])])
    def test_labels_absent_or_empty(self, labels, expect):
        assert run(make_optimizer(chain(), outputs=["c0"]), labels=labels)["labels"] == expect

    def test_no_outputs(self):
        m = run(make_optimizer(chain(), inputs=["x"]))
        assert m["outputs"] == [] and m["meta"][1] == ("outputs", "", None)

    def test_memory_plan_recorded(self):
        opt = make_optimizer(chain(), inputs=["x"], outputs=["x"])
        m = run(opt, mem_map=True, opt_map=False)
        assert m["block_size"] == 1024 and m["block_count"] is not None
        assert m["layers"][0]["block"] is not None and m["layers"][1]["block"] is None

    def test_unsupported_op_is_skipped(self, capsys):
        nodes = chain() + [("f", dict(op="floor", x="x", output_shape=[1, 4]))]
        opt = make_optimizer(nodes + [("c9", dict(op="constant", output_shape=[1], np_tensor=np.ones(1, F32)))],
                             edges=[("x", "f")], inputs=["x"], outputs=["c9"])
        m = run(opt)
        assert "WARNING: unsupported op floor\n" in capsys.readouterr().out
        assert [l["name"] for l in m["layers"]] == ["x", "c0", "c9"]
        assert m["outputs"] == [2]

    def test_unwritten_output_names_its_kind(self):
        opt = make_optimizer(chain() + [("f", dict(op="floor", x="x", output_shape=[1, 4]))],
                             edges=[("x", "f")], inputs=["x"], outputs=["f"])
        with pytest.raises(ValueError, match=r"^the model has layer kinds this converter cannot write: floor \(layer f\)$"):
            run(opt)


class TestAlternativeNames:
    def test_accepted_output_names(self):
        nodes = chain(2) + [("pad", dict(op="constant", output_shape=[1], np_tensor=np.ones(1, F32)))]
        opt = make_optimizer(nodes, inputs=["x"], outputs=["c0", "c1", "pad"])
        m = run(opt, output_names=["a", "b", "c"])
        assert [l["name"] for l in m["layers"]] == ["x", "a", "b", "c"]
        assert m["meta"] == [("alias_pad", None, b"\x03\0\0\0"), ("alias_c1", None, b"\x02\0\0\0"),
                             ("alias_c0", None, b"\x01\0\0\0"), ("image_normalization", "none", None),
                             ("outputs", "a\nb\nc", None)]

    def test_accepted_input_names_only(self):
        opt = make_optimizer(chain(), inputs=["x"], outputs=["c0"])
        w = OrvaneExporter(opt, "m", mem_map=False, input_names=["image"])
        m = decode_model(w.run())
        assert m["layers"][0]["name"] == "image" and m["inputs"] == [0]
        assert m["meta"][0] == ("alias_c0", None, b"\x01\0\0\0")
        assert m["meta"][2] == ("outputs", "c0", None)
        assert w.input_names == ["image"] and w.output_names is None

    def test_rejected_lists(self, capsys):
        opt = make_optimizer(chain(2), inputs=["x"], outputs=["c0"])
        m = run(opt, input_names=["x"], output_names=["c1", "c0", "zz"])
        out = capsys.readouterr().out.splitlines()
        assert out == [
            "Alternative input name x already exists in the model. Using default.",
            "Number of alternative output names does not match number of output nodes in model. Using default.",
            "Alternative output name c1 already exists in the model. Using default.",
        ]
        assert [l["name"] for l in m["layers"]] == ["x", "c0", "c1"]
        assert [r[0] for r in m["meta"]] == ["image_normalization", "outputs"]

    def test_second_run_gives_the_same_file_quietly(self, capsys):
        opt = make_optimizer(chain(), inputs=["x"], outputs=["c0"])
        w = OrvaneExporter(opt, "m", mem_map=False, input_names=["in"], output_names=["out"])
        first = w.run()
        capsys.readouterr()
        assert w.run() == first
        assert capsys.readouterr().out == ""
        w2 = OrvaneExporter(opt, "m", mem_map=False)
        assert w2.run() == w2.run()
        assert capsys.readouterr().out == ""


class TestCopyLayers:
    def nodes(self):
        return [("x", dict(op="external", output_shape=[1, 4])),
                ("s", dict(op="external", output_shape=[1, 4])),
                ("k", dict(op="constant", output_shape=[1, 4], np_tensor=np.ones((1, 4), F32))),
                ("big", dict(op="external", output_shape=[1, 8])),
                ("r", dict(op="floor", x="x", output_shape=[1, 4]))]

    @pytest.mark.parametrize("pair, line", [
        (("nope", "gone"), "Unable to add copy for nope, it does not exist in the graph"),
        (("x", "gone"), "Unable to add copy for gone, it does not exist in the graph"),
        (("x", "r"), "Unable to add copy for r, target is not a constant or external"),
        (("big", "s"), "Unable to add copy for big, shape mistmatch"),
    ])
    def test_rejected_pairs(self, capsys, pair, line):
        opt = make_optimizer(self.nodes(), edges=[("x", "r")])
        before = list(opt.ox_nx_graph.nodes)
        w = OrvaneExporter(opt, "m", copy_layers=[pair])
        w.add_copy()
        assert capsys.readouterr().out == line + "\n"
        assert list(opt.ox_nx_graph.nodes) == before and w.save_layers == []

    def test_accepted_pairs(self, capsys):
        nodes = self.nodes() + [("k2", dict(op="constant", output_shape=[2], np_tensor=np.ones(2, F32)))]
        opt = make_optimizer(nodes, edges=[("x", "r")])
        saved = ["k"]
        w = OrvaneExporter(opt, "m", save_layers=saved,
                           copy_layers=[("r", "s"), ("x", "k"), ("k2", "k2"), ("r", "k")])
        w.add_copy()
        # A target that became a variable cannot take a second copy.
        assert capsys.readouterr().out == "Unable to add copy for k, target is not a constant or external\n"
        g = opt.ox_nx_graph
        assert [g.nodes[n]["op"] for n in ("s", "k", "k2")] == ["variable"] * 3
        assert opt.tensor_dict["k"].dtype == F32 and not opt.tensor_dict["k"].any()
        assert opt.tensor_dict["s"].shape == (1, 4)
        assert saved == ["k", "s", "k2"] and w.save_layers is saved
        assert list(g.nodes)[-3:] == ["ov_r_copy", "ov_x_copy", "ov_k2_copy"]
        assert dict(g.nodes["ov_r_copy"].items()) == {"op": "copy", "input": "r", "target": "s",
                                                      "output_shape": [1, 4]}
        assert list(g.predecessors("ov_r_copy")) == ["r"] and list(g.successors("ov_r_copy")) == []
        assert list(g.predecessors("ov_k2_copy")) == ["k2"]

    def test_second_copy_of_a_source_is_refused(self, capsys):
        opt = make_optimizer(self.nodes(), edges=[("x", "r")])
        w = OrvaneExporter(opt, "m", copy_layers=[("x", "s"), ("x", "k")])
        w.add_copy()
        out = capsys.readouterr().out
        assert out == "WARNING: Unable to add copy for x -> k, x is already copied to s\n"
        assert opt.ox_nx_graph.nodes["ov_x_copy"]["target"] == "s"
        assert opt.ox_nx_graph.nodes["k"]["op"] == "constant" and w.save_layers == ["s"]

    def test_run_adds_copies_and_saves_targets(self):
        opt = make_optimizer(self.nodes()[:3], inputs=["x"], outputs=["x"])
        w = OrvaneExporter(opt, "m", mem_map=False, copy_layers=[("x", "s")])
        m = decode_model(w.run())
        assert [l["name"] for l in m["layers"]] == ["x", "s", "k", "ov_x_copy"]
        assert w.save_layers == ["s"]


class TestValidation:
    @pytest.mark.parametrize("scales, error", [
        ([np.array([0.0, -0.0, 1.0], F32)], None),
        ([np.zeros(0, F32)], None),
        ([np.array([-np.inf], F32)], "NaN/Inf"),
        ([np.array([-1.0, np.nan])], "NaN/Inf"),
        ([np.array([-1.0]), np.array([np.nan])], "negative"),
        ([np.array([1.0]), np.array([-2.0])], "negative"),
        ([-0.5], "negative"),
    ])
    def test_scales(self, scales, error):
        nodes = [("n%d" % i, dict(op="floor", output_shape=[1], quant_scale=s)) for i, s in enumerate(scales)]
        w = OrvaneExporter(make_optimizer(nodes), "m")
        if error is None:
            w.validate_model()
        else:
            with pytest.raises(ValueError, match="Model contains %s scale values" % error):
                w.validate_model()

    def test_run_refuses_before_writing(self):
        nodes = chain() + [("q", dict(op="floor", output_shape=[1], quant_scale=np.array([np.inf], F32)))]
        with pytest.raises(ValueError, match="NaN/Inf"):
            run(make_optimizer(nodes, inputs=["x"], outputs=["x"]))


class TestWhatTheFileCannotHold:
    def test_every_kind_without_a_writer_is_named_at_once(self, capsys):
        # f feeds s, so s cannot be written; g and k come later in the order and
        # are still named, each kind once, with its first layer.
        nodes = chain() + [
            ("f", dict(op="floor", x="x", output_shape=[1, 4])),
            ("s", dict(op="sub", x="x", y="f", output_shape=[1, 4])),
            ("g", dict(op="cast", x="s", output_shape=[1, 4])),
            ("h", dict(op="floor", x="g", output_shape=[1, 4])),
            ("k", dict(op="stack", x="h", output_shape=[1, 4])),
        ]
        opt = make_optimizer(nodes, edges=[("x", "f"), ("x", "s"), ("f", "s"), ("s", "g"), ("g", "h"), ("h", "k")],
                             inputs=["x"], outputs=["k"])
        with pytest.raises(ValueError) as e:
            run(opt)
        assert str(e.value) == ("the model has layer kinds this converter cannot write: floor (layer f), "
                                "cast (layer g), stack (layer k)")
        out = capsys.readouterr().out.splitlines()
        assert [l for l in out if l.startswith("WARNING")] == [
            "WARNING: unsupported op floor", "WARNING: unsupported op cast", "WARNING: unsupported op floor",
            "WARNING: unsupported op stack"]

    def test_other_failures_stay_as_raised(self):
        # The sub reads nothing left out: its own fault (an input no layer has) is the error.
        nodes = chain() + [("f", dict(op="floor", x="x", output_shape=[1, 4])),
                           ("r", dict(op="sub", x="x", y="nowhere", output_shape=[1, 4]))]
        opt = make_optimizer(nodes, edges=[("x", "f"), ("x", "r")], inputs=["x"], outputs=["r"])
        with pytest.raises(KeyError, match="nowhere"):
            run(opt)

    def test_untyped_layers_are_named_in_one_warning(self, capsys):
        nodes = chain() + [(op[0] + "1", dict(op=op, x="x", output_shape=[1, 4])) for op in ("sin", "cos", "elu", "neg")]
        nodes += [("a", dict(op="add_n", values=["s1", "c1"], output_shape=[1, 4])),
                  ("r", dict(op="relu", x="a", output_shape=[1, 4]))]
        edges = [("x", n) for n in ("s1", "c1", "e1", "n1")] + [("s1", "a"), ("c1", "a"), ("a", "r")]
        m = run(make_optimizer(nodes, edges=edges, inputs=["x"], outputs=["r", "e1", "n1"]))
        assert [l["type"] for l in m["layers"][2:7]] == [ovmx.Op.none] * 5
        assert capsys.readouterr().out.splitlines() == [
            "WARNING: layers written with the untyped layer type none, which no reader can tell apart: "
            "s1 (sin), c1 (cos), e1 (elu), n1 (neg), a (add_n)"]

    def test_typed_layers_give_no_warning(self, capsys):
        nodes = chain() + [("r", dict(op="relu", x="x", output_shape=[1, 4]))]
        run(make_optimizer(nodes, edges=[("x", "r")], inputs=["x"], outputs=["r"]))
        assert capsys.readouterr().out == ""

    @pytest.mark.parametrize("dtype", [np.int64, np.float16])
    def test_constant_of_a_type_the_file_cannot_hold(self, dtype):
        nodes = [("c", dict(op="constant", output_shape=[2], np_tensor=np.zeros(2, dtype)))]
        with pytest.raises((ValueError, KeyError)) as e:
            run(make_optimizer(nodes, outputs=["c"]))
        if dtype is np.int64:
            assert str(e.value) == ("Tensor data is unsupported: <class 'numpy.ndarray'> "
                                    "(layer c, field data, element type int64)")


class TestLayerSizeBound:
    @pytest.mark.parametrize("shape, datatype, refused", [
        ([1, 65536, 65536, 1], F32, "[1, 65536, 65536, 1] and type float32"),
        ([1, 65536, 32768, 1], np.uint8, None),                  # exactly 2 GiB
        ([1, 65536, 32769, 1], np.uint8, "[1, 65536, 32769, 1] and type uint8"),
        ([2 ** 40, 2 ** 40, 2 ** 40], F32, "[1099511627776, 1099511627776, 1099511627776] and type float32"),
    ])
    def test_every_layer_is_checked_before_writing(self, shape, datatype, refused, capsys):
        # Kinds whose shapes the shape check does not judge: only the size is in question.
        resize = dict(op="resize", mode=0, align_corners=False, half_pixel_centers=False)
        nodes = chain() + [("big", dict(resize, input="x", output_shape=shape, datatype=datatype)),
                           ("out", dict(resize, input="big", output_shape=[1, 4]))]
        opt = make_optimizer(nodes, edges=[("x", "big"), ("big", "out")], inputs=["x"], outputs=["out"])
        if refused is None:
            assert [l["name"] for l in run(opt)["layers"]] == ["x", "c0", "big", "out"]
            return
        with pytest.raises(ValueError) as e:
            run(opt)
        assert str(e.value) == ("layer big (resize): its output of shape " + refused + " would be larger than the "
                                "2 GiB one layer can hold; check the input shape and the extents the model gives "
                                "this layer")

    def test_onnx_activation_over_the_bound(self, tmp_path, capsys):
        import onnx
        from onnx import TensorProto, helper

        from orvane_ovm.optimizer import OrvaneOptimizer

        shape = [1, 1, 46341, 46341]
        graph = helper.make_graph([helper.make_node("Relu", ["x"], ["y"])], "g",
                                  [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)],
                                  [helper.make_tensor_value_info("y", TensorProto.FLOAT, shape)])
        path = str(tmp_path / "big.onnx")
        onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), path)
        with pytest.raises(ValueError, match=r"^layer x \(external\): its output of shape \[1, 1, 46341, 46341\]"):
            OrvaneExporter(OrvaneOptimizer(path), "m").run()


def _plugin_module(log):
    class Plugin:
        def __init__(self, writer):
            self.writer = writer

        def export_external(self, builder, graph, layers, name, node, alt_name=None):
            log.append((name, alt_name, dict(layers.items())))
            lname = builder.CreateString("plugin_" + (alt_name or name))
            shape = node["output_shape"]
            ovmx.LayerStartShapeVector(builder, len(shape))
            for d in reversed(shape):
                builder.PrependInt32(d)
            vec = builder.EndVector(len(shape))
            ovmx.LayerStart(builder)
            ovmx.LayerAddType(builder, ovmx.Op.input)
            ovmx.LayerAddName(builder, lname)
            ovmx.LayerAddShape(builder, vec)
            ovmx.LayerAddBlock(builder, 0)
            return ovmx.LayerEnd(builder)

    return types.SimpleNamespace(OrvaneExporter=Plugin)


class TestPlugins:
    def test_plugin_writes_its_kind(self):
        log = []
        opt = make_optimizer(chain(), inputs=["x"], outputs=["x"])
        m = run(opt, ext_constants={"e": np.ones(1)}, user_ops=[_plugin_module(log)], input_names=["img"])
        assert log == [("x", "img", {"e": 0})]
        layer = m["layers"][1]
        assert layer["name"] == "plugin_img" and layer["shape"] == [1, 4] and layer["block"] == 0
        assert layer["params"] is None
        assert m["inputs"] == [1] and m["layers"][2]["name"] == "c0"

    def test_first_plugin_wins(self):
        calls = []

        def module(tag):
            class P:
                def __init__(self, writer):
                    self.writer = writer

                def export_floor(self, builder, graph, layers, name, node):
                    calls.append(tag)
                    n = builder.CreateString(name)
                    s = self.writer.export_tensor(builder, "unused", [1])
                    ovmx.LayerStartShapeVector(builder, 0)
                    shape = builder.EndVector(0)
                    ovmx.LayerStartInputsVector(builder, 1)
                    builder.PrependUint32(layers[node["x"]])
                    inputs = builder.EndVector(1)
                    del s
                    return self.writer.generate_layer(builder, node, ovmx.Op.none, n, shape, inputs=inputs)
            return types.SimpleNamespace(OrvaneExporter=P)

        nodes = chain() + [("f", dict(op="floor", x="x", output_shape=[1, 4], datatype=F32))]
        opt = make_optimizer(nodes, edges=[("x", "f")], inputs=["x"], outputs=["f"])
        m = run(opt, user_ops=[module("first"), module("second")])
        assert calls == ["first"]
        f = m["layers"][2]
        assert (f["name"], f["inputs"], f["datatype"]) == ("f", [0], ovmx.Datatype.F32)

    def test_layer_indices_read_as_a_dict(self):
        # A plug-in may read the index table in any way it reads a dict.
        seen = []

        class P:
            def __init__(self, writer):
                self.writer = writer

            def export_relu(self, builder, graph, layers, name, node, alt_name=None):
                seen.append((dict(layers), list(layers), list(layers.keys()), list(layers.values()),
                             list(layers.items()), len(layers), "x" in layers, layers.get("n", -1)))
                return OrvaneExporter.export_relu(self.writer, builder, graph, layers, name, node, alt_name)

        nodes = chain() + [("n", dict(op="relu", x="x", output_shape=[1, 4]))]
        opt = make_optimizer(nodes, edges=[("x", "n")], inputs=["x"], outputs=["n"])
        run(opt, ext_constants={"e": np.ones(1)}, user_ops=[types.SimpleNamespace(OrvaneExporter=P)])
        names = ["e", "x", "c0"]  # the constant, the input and the chain's constant, written before
        assert seen == [(dict(zip(names, range(3))), names, names, [0, 1, 2], list(zip(names, range(3))), 3, True,
                         -1)]

    def test_plugin_must_return_an_offset(self):
        class P:
            def __init__(self, writer):
                pass

            def export_external(self, *args):
                return None

        opt = make_optimizer(chain(), inputs=["x"], outputs=["x"])
        with pytest.raises(TypeError):
            run(opt, user_ops=[types.SimpleNamespace(OrvaneExporter=P)])
