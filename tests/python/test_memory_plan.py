"""The activation memory planner on hand-built layer graphs.

Every graph of the suite is planned and then proved sound by the independent
checker of memory_check.py; small worked cases pin the block numbers and the
statistics lines.
"""

import os
import random
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from orvane_ovm import _core, model_writer

sys.path.insert(0, str(Path(__file__).parent))
from memory_check import check_memory_plan  # noqa: E402

STATS = ("Used", "Max Blocks", "Min Blocks", "Current Blocks", "Memory Saved", "Percent Above Min")


def make_graph(layers, edges=None):
    """layers: (name, attrs) pairs; edges default to the text references of each layer."""
    g = _core.LayerGraph()
    names = {n for n, _ in layers}
    for name, attrs in layers:
        g.add_node(name, **attrs)
    if edges is None:
        edges = []
        for name, attrs in layers:
            for key, value in attrs.items():
                refs = value if key == "values" else [value]
                edges += [(r, name) for r in refs if isinstance(r, str) and r in names and key != "op"]
    for u, v in edges:
        g.add_edge(u, v)
    return g


def L(op, shape, **more):
    return dict(op=op, output_shape=list(shape), **more)


def plan(g, outputs, save_layers=(), opt_map=True, save_map=None, block_size=1024):
    count = model_writer._memory_map(g, block_size, opt_map, save_map, list(save_layers), outputs)
    summary = check_memory_plan(g, count, outputs=outputs, save_layers=save_layers, opt_map=opt_map,
                                block_size=block_size)
    return count, summary


def blocks(g):
    return {n: g.nodes[n]["block"] for n in g.nodes if "block" in g.nodes[n]}


# ---- the suite of graphs ---------------------------------------------------------------

def chain():
    layers = [("in", L("external", [1, 32, 32, 3]))]
    prev = "in"
    for i in range(6):
        layers.append((f"c{i}", L("conv", [1, 32, 32, 8 * (i % 3 + 1)], input=prev)))
        prev = f"c{i}"
    return make_graph(layers), [prev], []


def branches():
    # Two branches from one input, each two layers deep, joined by a concat.
    layers = [
        ("in", L("external", [1, 64, 64, 4])),
        ("a1", L("conv", [1, 64, 64, 8], input="in")),
        ("b1", L("conv", [1, 32, 32, 16], input="in")),
        ("a2", L("relu", [1, 64, 64, 8], input="a1")),
        ("b2", L("relu", [1, 32, 32, 16], input="b1")),
        ("ra", dict(op="reshape", input="a2", output_shape=[1, 32768])),
        ("rb", dict(op="reshape", input="b2", output_shape=[1, 16384])),
        ("cat", L("concat", [1, 49152], values=["ra", "rb"])),
    ]
    return make_graph(layers), ["cat"], []


def residual():
    layers = [("in", L("external", [1, 16, 16, 16]))]
    prev = "in"
    for i in range(4):
        layers += [
            (f"x{i}", L("conv", [1, 16, 16, 16], input=prev)),
            (f"y{i}", L("conv", [1, 16, 16, 16], input=f"x{i}")),
            (f"s{i}", L("add", [1, 16, 16, 16], x=prev, y=f"y{i}")),
        ]
        prev = f"s{i}"
    return make_graph(layers), [prev], []


def saved_and_outputs():
    # An early layer is saved, a reshape of an early layer is a second output.
    layers = [
        ("in", L("external", [1, 1024])),
        ("a", L("dense", [1, 1024], input="in")),
        ("ra", dict(op="reshape", input="a", output_shape=[1024])),
        ("b", L("dense", [1, 2048], input="a")),
        ("c", L("dense", [1, 512], input="b")),
        ("d", L("dense", [1, 4096], input="c")),
        ("e", L("dense", [1, 256], input="d")),
    ]
    return make_graph(layers), ["e", "ra"], ["b", "missing"]


def copies():
    # A state variable updated by a copy from a late layer; the copy target is saved.
    layers = [
        ("in", L("external", [1, 256])),
        ("state", L("variable", [1, 256])),
        ("a", L("add", [1, 256], x="in", y="state")),
        ("b", L("relu", [1, 256], input="a")),
        ("c", L("relu", [1, 256], input="b")),
        ("cp", dict(op="copy", input="a", target="state")),
        ("d", L("relu", [1, 256], input="c")),
        ("e", L("relu", [1, 256], input="d")),
    ]
    edges = [("in", "a"), ("state", "a"), ("a", "b"), ("b", "c"), ("c", "cp"), ("a", "cp"),
             ("c", "d"), ("d", "e")]
    return make_graph(layers, edges), ["e"], ["state"]


def constants_and_inputs():
    layers = [
        ("in0", L("external", [1, 100], datatype=np.int8)),
        ("in1", L("external", [1, 100], datatype=np.uint8)),
        ("w", dict(op="constant", np_tensor=np.zeros(4, np.float32))),
        ("rw", dict(op="reshape", input="w", output_shape=[2, 2])),
        ("m", L("mul", [1, 100], x="in0", y="rw")),
        ("n", L("add", [1, 100], x="m", y="in1")),
        ("k", L("add_n", [1, 100], values=["n", "n", "rw", "m"])),
    ]
    return make_graph(layers), ["k"], []


def wide_types():
    layers = [
        ("in", L("external", [1, 1000], datatype=np.float64)),
        ("idx", L("cast", [1, 1000], input="in", datatype=np.int64)),
        ("h", L("cast", [1, 1000], input="idx", datatype=np.float16)),
        ("i16", L("cast", [1, 1000], input="h", datatype=np.int16)),
        ("f", L("cast", [1, 1000], input="i16", datatype=np.float32)),
        ("g", L("cast", [1, 1000], input="f", datatype=np.float64)),
    ]
    return make_graph(layers), ["g"], []


def random_dag(seed):
    rng = random.Random(seed)
    layers = [("in", L("external", [1, rng.randint(1, 3000)]))]
    names = ["in"]
    for i in range(rng.randint(5, 60)):
        kind = rng.random()
        name = f"n{i}"
        if kind < 0.1:
            layers.append((name, dict(op="constant", np_tensor=np.zeros(2, np.float32))))
        elif kind < 0.2:
            layers.append((name, dict(op="reshape", input=rng.choice(names), output_shape=[-1])))
        elif kind < 0.45:
            refs = rng.sample(names, min(len(names), rng.randint(1, 3)))
            layers.append((name, L("add_n", [1, rng.randint(1, 3000)], values=refs)))
        else:
            extra = {"y": rng.choice(names)} if rng.random() < 0.4 else {}
            layers.append((name, L("conv", [1, rng.randint(1, 3000)], x=rng.choice(names), **extra)))
        names.append(name)
    g = make_graph(layers)
    sinks = [n for n in g.nodes if g.out_degree(n) == 0]
    outputs = rng.sample(sinks, max(1, len(sinks) // 2)) + rng.sample(names, 1)
    saved = rng.sample(names, rng.randint(0, 2))
    return g, outputs, saved


SUITE = {
    "chain": chain,
    "branches": branches,
    "residual": residual,
    "saved_and_outputs": saved_and_outputs,
    "copies": copies,
    "constants_and_inputs": constants_and_inputs,
    "wide_types": wide_types,
    **{f"random_{s}": (lambda s=s: random_dag(s)) for s in range(25)},
}


@pytest.mark.parametrize("opt_map", [True, False], ids=["opt_map", "no_opt_map"])
@pytest.mark.parametrize("name", list(SUITE))
def test_suite_plans_are_sound(name, opt_map, capsys):
    g, outputs, saved = SUITE[name]()
    count, summary = plan(g, outputs, saved, opt_map)
    assert count >= summary["lower_bound"]
    if not opt_map:
        assert count == summary["total_blocks"]
    out = capsys.readouterr().out
    assert ("Current Blocks: %d" % count in out) == opt_map


@pytest.mark.parametrize("opt_map", [True, False])
def test_five_argument_form_keeps_every_unconsumed_layer(opt_map, capsys):
    for seed in range(10):
        g, _, saved = random_dag(100 + seed)
        count = model_writer._memory_map(g, 1024, opt_map, None, saved)
        sinks = [n for n in g.nodes if g.out_degree(n) == 0]
        check_memory_plan(g, count, outputs=sinks, save_layers=saved, opt_map=opt_map)


def test_liveness_reuses_memory_that_a_full_layout_cannot():
    g, outputs, saved = chain()
    full, _ = plan(g, outputs, saved, opt_map=False)
    g, outputs, saved = chain()
    short, summary = plan(g, outputs, saved, opt_map=True)
    assert summary["lower_bound"] <= short < full


# ---- worked cases ------------------------------------------------------------------------

def worked_graph():
    # P (input), A reads P, B reads A, R reshapes B, C = add(A, R); output C.
    return make_graph([
        ("P", L("external", [1, 512])),
        ("A", L("relu", [1, 1024], input="P")),
        ("B", L("tanh", [1, 1024], x="A")),
        ("R", dict(op="reshape", input="B", output_shape=[1024])),
        ("C", L("add", [4, 256], x="A", y="R")),
    ])


def test_worked_plan_and_statistics(capsys):
    g = worked_graph()
    count, summary = plan(g, ["C"])
    assert count == 12
    assert summary["lower_bound"] == 12
    # One header block (5 nodes); largest first: A 0, B 4, C 8, P 4.
    assert blocks(g) == {"P": 5, "A": 1, "B": 5, "C": 9}
    assert capsys.readouterr().out.splitlines() == [
        "Used Largest First Planning",
        "Max Blocks: 14 (blocks of 1024 bytes)",
        "Min Blocks: 12",
        "Current Blocks: 12",
        "Memory Saved: 14.29%",
        "Percent Above Min: 0.00%",
    ]


def test_without_opt_map_no_statistics_and_buffers_back_to_back(capsys):
    g = worked_graph()
    count, _ = plan(g, ["C"], opt_map=False)
    assert count == 14
    assert blocks(g) == {"P": 1, "A": 3, "B": 7, "C": 11}
    assert capsys.readouterr().out == ""


def test_equal_plans_keep_greedy(capsys):
    g = make_graph([("a", L("external", [1, 256])), ("b", L("relu", [1, 256], input="a"))])
    assert plan(g, ["b"])[0] == 2
    assert capsys.readouterr().out.splitlines()[0] == "Used Greedy Planning"


def test_graph_without_planned_layers(capsys):
    g = make_graph([("w", dict(op="constant")), ("r", dict(op="reshape", input="w"))])
    assert plan(g, ["r"])[0] == 0
    assert blocks(g) == {}
    assert capsys.readouterr().out.splitlines() == [
        "Used Greedy Planning", "Max Blocks: 0 (blocks of 1024 bytes)", "Min Blocks: 0", "Current Blocks: 0",
        "Memory Saved: 0.00%", "Percent Above Min: 0.00%"]


def test_header_of_a_hundred_nodes(capsys):
    layers = [("in", L("external", [1, 8]))] + [(f"k{i}", dict(op="constant")) for i in range(99)]
    g = make_graph(layers)
    assert plan(g, ["in"])[0] == 1
    assert blocks(g) == {"in": 13}


def test_saved_layers_checked_resolved_and_left_unchanged(capsys):
    g = make_graph([
        ("a", L("external", [1, 256])),
        ("b", L("relu", [1, 256], input="a")),
        ("r1", dict(op="reshape", input="b")),
        ("r2", dict(op="reshape", input="r1")),
        ("c", L("relu", [1, 256], input="r2")),
        ("d", L("relu", [1, 256], input="c")),
        ("e", L("relu", [1, 256], input="d")),
    ])
    save = ["ghost", "r2", "a", "also missing"]
    count, summary = plan(g, ["e"], save)
    assert save == ["ghost", "r2", "a", "also missing"]
    out = capsys.readouterr().out.splitlines()
    assert out[:2] == ["WARNING: specified saved layer 'ghost' is not in graph",
                       "WARNING: specified saved layer 'also missing' is not in graph"]
    # b (through r2) and a live throughout: each later layer takes a third block.
    assert summary["life"]["b"] == (0, 4) and summary["life"]["a"] == (0, 4)
    assert count == 4


def test_text_attribute_naming_a_layer_keeps_it_live(capsys):
    # `activation` happens to name layer "a": the planner keeps "a" for "c" too.
    layers = [
        ("a", L("external", [1, 256])),
        ("b", L("relu", [1, 256], input="a")),
        ("c", L("conv", [1, 256], input="b", activation="a")),
    ]
    g = make_graph(layers, edges=[("a", "b"), ("b", "c")])
    plan(g, ["c"])
    assert len({blocks(g)[n] for n in "abc"}) == 3


@pytest.mark.parametrize("shape", [[1, 0, 8], [-1, 8]])
def test_bad_output_shape(shape, capsys):
    g = worked_graph()
    g.nodes["B"]["output_shape"] = shape
    with pytest.raises(ValueError, match=r"^Found negative value for output shape in node B\. "
                       r"Check that you are using the correct default shape\.$"):
        model_writer._memory_map(g, 1024, True, None, [], ["C"])
    assert blocks(g) == {}


def test_wide_types_take_their_own_width(capsys):
    g, outputs, _ = wide_types()
    _, summary = plan(g, outputs, opt_map=False)
    # 1000 elements: float64/int64 8000 bytes, float16/int16/float32 4000 bytes.
    assert summary["size"] == {"in": 8, "idx": 8, "h": 4, "i16": 4, "f": 4, "g": 8}


# ---- the memory-map image ------------------------------------------------------------------

def image_graph(n):
    layers = [("in", L("external", [1, 256]))]
    for i in range(1, n):
        layers.append((f"l{i}", L("relu", [1, 256 * (i % 3 + 1)], input=layers[-1][0])))
    return make_graph(layers), [layers[-1][0]]


def test_no_image_without_save_map():
    code = (
        "import sys\n"
        "from orvane_ovm import _core, model_writer\n"
        "g = _core.LayerGraph()\n"
        "g.add_node('a', op='external', output_shape=[1, 8])\n"
        "model_writer._memory_map(g, 1024, True, None, [], ['a'])\n"
        "print('matplotlib' in sys.modules)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         env=os.environ).stdout
    assert out.splitlines()[-1] == "False"
    assert "Saving Map..." not in out


def test_image_into_directory_and_file(tmp_path, capsys):
    g, outputs = image_graph(6)
    count, _ = plan(g, outputs, save_map=str(tmp_path))
    assert (tmp_path / "mem_map.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    lines = capsys.readouterr().out.splitlines()
    # Statistics first, then the image lines.
    assert lines[-2:] == ["Saving Map...", "Saved"]
    assert lines[-3].startswith("Percent Above Min: ")

    target = tmp_path / "plan.png"
    g, outputs = image_graph(6)
    plan(g, outputs, save_map=target)  # a path object goes to the save as it is
    first = target.read_bytes()
    g, outputs = image_graph(6)
    plan(g, outputs, save_map=str(target))
    assert target.read_bytes() == first  # the same plan, the same picture


def test_image_replaces_a_link_at_its_name_and_leaves_no_temporary_file(tmp_path):
    victim = tmp_path / "victim.txt"
    victim.write_text("keep")
    os.symlink(victim, tmp_path / "plan.png")
    g, outputs = image_graph(6)
    plan(g, outputs, save_map=str(tmp_path / "plan.png"))
    assert victim.read_text() == "keep"  # never written through the link
    assert not os.path.islink(tmp_path / "plan.png")
    assert (tmp_path / "plan.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert sorted(os.listdir(tmp_path)) == ["plan.png", "victim.txt"]


def test_image_without_matplotlib_names_the_extra(tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib", None)  # as if it were not installed
    monkeypatch.delitem(sys.modules, "matplotlib.pyplot", raising=False)
    g, outputs = image_graph(6)
    with pytest.raises(ModuleNotFoundError, match="the memory-map image needs Matplotlib, which the extra 'plot' "
                                                  "installs: pip install matplotlib$"):
        plan(g, outputs, save_map=str(tmp_path))
    assert os.listdir(tmp_path) == []


def test_image_limits(tmp_path, capsys):
    for n, drawn in [(768, True), (769, False)]:
        g, outputs = image_graph(n)
        without, _ = plan(g, outputs)
        g, outputs = image_graph(n)
        path = tmp_path / f"m{n}.png"
        count, _ = plan(g, outputs, save_map=str(path))
        assert count == without
        assert path.exists() == drawn
        out = capsys.readouterr().out
        assert ("Too many layers to generate the memory map image" in out) == (not drawn)
        assert ("Saved" in out.splitlines()) == drawn
    # Two layers of 2**27 blocks each: too large a picture to paint.
    g = make_graph([("a", L("external", [1, 1 << 35])), ("b", L("relu", [1, 1 << 35], input="a"))])
    path = tmp_path / "big.png"
    plan(g, ["b"], save_map=str(path))
    assert "Too many blocks to generate the memory map image" in capsys.readouterr().out
    assert not path.exists()


def test_image_save_error_passes_out(tmp_path, capsys):
    g, outputs = image_graph(3)
    path = tmp_path / "no" / "such" / "dir.png"
    # named by the image's path, not by the temporary file beside it
    with pytest.raises(FileNotFoundError) as e:
        model_writer._memory_map(g, 1024, True, str(path), [], outputs)
    assert str(e.value) == "cannot save the memory map to %s: No such file or directory" % path
    assert e.value.errno == 2
    out = capsys.readouterr().out.splitlines()
    assert out[-1] == "Saving Map..."
    assert "block" in g.nodes["in"]  # the plan stands


def test_image_that_fails_as_it_is_put_in_place_leaves_nothing(tmp_path, monkeypatch):
    def full(src, dst):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(os, "replace", full)
    g, outputs = image_graph(3)
    with pytest.raises(OSError) as e:
        plan(g, outputs, save_map=str(tmp_path / "plan.png"))
    assert str(e.value) == "cannot save the memory map to %s: No space left on device" % (tmp_path / "plan.png")
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("chain", ["link", "link to a link"])
def test_image_is_never_saved_over_a_descriptors_link(tmp_path, chain):
    # /proc/self/fd/N looks like the file it has open; a rename there would replace the link.
    with open(tmp_path / "opened.txt", "w+b") as opened:
        opened.write(b"kept")
        opened.flush()
        target = "/proc/self/fd/%d" % opened.fileno()
        if chain == "link to a link":
            os.symlink(target, tmp_path / "first")
            target = "first"
        os.symlink(target, tmp_path / "plan.png")
        g, outputs = image_graph(3)
        with pytest.raises(OSError) as e:
            plan(g, outputs, save_map=str(tmp_path / "plan.png"))
        assert str(e.value) == "cannot save the memory map to %s: it is not a regular file" % (tmp_path / "plan.png")
        assert os.readlink(tmp_path / "plan.png") == target
    assert (tmp_path / "opened.txt").read_bytes() == b"kept"


def painted(monkeypatch, tmp_path, g, outputs, opt_map):
    """The array that the image stage hands to imshow, as (block, step, channel)."""
    import matplotlib.axes

    shown = {}

    def imshow(self, array, **kwargs):
        shown["array"] = np.array(array)
        shown["kwargs"] = kwargs

    monkeypatch.setattr(matplotlib.axes.Axes, "imshow", imshow)
    # A file of the test's own: the image is never saved over a device.
    count = model_writer._memory_map(g, 1024, opt_map, str(tmp_path / "map.png"), [], outputs)
    return count, shown


@pytest.mark.parametrize("opt_map", [True, False])
def test_image_paints_each_layer_over_its_life(monkeypatch, tmp_path, opt_map, capsys):
    g = worked_graph()
    count, shown = painted(monkeypatch, tmp_path, g, ["C"], opt_map)
    array = shown["array"]
    assert shown["kwargs"] == {"aspect": "auto", "extent": [0, 4, count, 0]}
    assert array.shape == (count, 4, 3)
    header = 1
    _, summary = plan(worked_graph(), ["C"], opt_map=opt_map)
    colours = {}
    for step, name in enumerate(["P", "A", "B", "C"]):
        start = g.nodes[name]["block"] - header
        colour = tuple(array[start, step])
        assert all(20 <= c <= 254 for c in colour)
        colours[name] = colour
    assert len(set(colours.values())) == 4
    # Each layer's band covers exactly its live steps; everything else is black.
    expect = np.zeros_like(array)
    for name, (first, last) in summary["life"].items():
        start = g.nodes[name]["block"] - header
        expect[start:start + summary["size"][name], first:last + 1] = colours[name]
    assert (array == expect).all()


# ---- the planner through the writer object ---------------------------------------------------

def exporter_over(g, outputs):
    from orvane_ovm import optimizer
    return model_writer.OrvaneExporter(optimizer.OrvaneOptimizer._from_graph(g, ["in"], list(outputs)), "m")


def test_writer_memory_map_keeps_the_models_outputs_live(capsys):
    # "a" is a model output that a later layer also reads: its buffer must
    # outlive the chain, although it has a consumer.
    g = make_graph([("in", L("external", [1, 256])), ("a", L("relu", [1, 256], x="in")),
                    ("b", L("tanh", [1, 256], x="a")), ("c", L("relu", [1, 256], x="b")),
                    ("d", L("tanh", [1, 256], x="c"))])
    ex = exporter_over(g, ["a", "d"])
    count = ex.memory_map(g, 1024, True, None, None)
    check_memory_plan(g, count, outputs=["a", "d"], save_layers=(), opt_map=True, block_size=1024)
    # Appending to the conversion object's outputs is seen by the next plan.
    ex.graph.orig_outputs = ["a", "b", "d"]
    count = ex.memory_map(g, 1024, True, None, None)
    check_memory_plan(g, count, outputs=["a", "b", "d"], save_layers=(), opt_map=True, block_size=1024)


STEPS = [["a"], ["a", "b"], ["b", "c"], ["c"]]
BLOCKS = {"a": 1, "b": 3, "c": 2}


@pytest.mark.parametrize("method,expected", [
    # Greedy: each step's new layers at the head of the first run that fits.
    ("greedy_step_map", [("a", 0), ("b", 1), ("c", 4)]),
    # Largest first: b, then c and a at the lowest start free over their lives.
    ("largest_first_map", [("b", 0), ("c", 3), ("a", 3)]),
])
def test_placements_are_writer_methods(method, expected):
    ex = exporter_over(_core.LayerGraph(), [])
    steps = [list(s) for s in STEPS]
    blocks = dict(BLOCKS)
    starts = getattr(ex, method)(steps, blocks, 6)
    assert list(starts.items()) == expected
    assert steps == STEPS and blocks == BLOCKS
    # Tuples and other sequences serve as well as lists.
    assert getattr(ex, method)(tuple(tuple(s) for s in STEPS), BLOCKS, 6) == starts


@pytest.mark.parametrize("steps,blocks,error", [
    ("abc", BLOCKS, TypeError),
    ([["a"], "b"], BLOCKS, TypeError),
    (STEPS, [("a", 1), ("b", 3), ("c", 2)], TypeError),
    (STEPS, {"a": 1.5, "b": 3, "c": 2}, TypeError),
    (STEPS, {"a": 1, "b": 3}, KeyError),
])
def test_placement_arguments_are_checked(steps, blocks, error):
    ex = exporter_over(_core.LayerGraph(), [])
    for method in (ex.greedy_step_map, ex.largest_first_map):
        with pytest.raises(error):
            method(steps, blocks, 6)
