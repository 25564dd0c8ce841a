"""Damaged inputs of every format never kill or hang the converter: a fixed-seed run of
the mutation fuzzer (tests/python/fuzzing.py). bench/fuzz.py runs it for longer.

ORVANE_FUZZ_COUNT sets the mutants per format (default below), ORVANE_FUZZ_MEMORY a
child's address space in MiB (0: no limit, as a sanitizer build needs) and
ORVANE_FUZZ_TIMEOUT the seconds one conversion may take. A mutant that kills a
conversion is saved under ORVANE_FUZZ_SAVE (default: a folder in the temporary
directory) and its path is printed."""

import collections
import os
import tempfile

import pytest

import fuzzing

SEED = "orvane-fuzz-1"
COUNT = int(os.environ.get("ORVANE_FUZZ_COUNT", "1000"))
# Mutants of the kinds made through a format's structure: fewer, since each one
# reaches the readers' later code; the archive table is run once whole.
STRUCTURED_COUNT = int(os.environ.get("ORVANE_FUZZ_STRUCTURED_COUNT", "150"))
SAVE_DIR = os.environ.get("ORVANE_FUZZ_SAVE", os.path.join(tempfile.gettempdir(), "orvane-fuzz-failures"))
MEMORY = int(os.environ.get("ORVANE_FUZZ_MEMORY", "4096")) << 20
TIMEOUT = float(os.environ.get("ORVANE_FUZZ_TIMEOUT", "60"))
PARALLEL = max(1, min(4, (os.cpu_count() or 2) // 2))

CRASHING_GRAPH = b"""version 1.0;
graph g( data ) -> ( y )
{
    data = external<scalar>(shape = [1, 2]);
    relu(data);
    y = relu(data);
}
"""


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    work = tmp_path_factory.mktemp("fuzz")
    counts = {fmt: STRUCTURED_COUNT if fmt in fuzzing.STRUCTURED else COUNT for fmt in fuzzing.FORMATS}
    counts["archive"] = len(fuzzing.HOSTILE_ARCHIVES)
    jobs = fuzzing.make_mutants(SEED, counts, str(work / "mutants"), str(work))
    outcomes = fuzzing.run_jobs(jobs, timeout=TIMEOUT, memory=MEMORY, parallel=PARALLEL, listdir=str(work))
    return jobs, outcomes, work


def test_no_mutant_kills_or_hangs_a_conversion(run):
    jobs, outcomes, _ = run
    deaths = [(job, outcome) for job, outcome in zip(jobs, outcomes) if fuzzing.is_death(outcome)]
    saved = ["%s: %s" % (outcome, fuzzing.save_failure(job, outcome, SAVE_DIR)) for job, outcome in deaths]
    assert not saved, "conversions died; mutants saved:\n" + "\n".join(saved)


def test_no_mutant_runs_out_of_memory(run):
    """Mutants of small fixtures never need gigabytes: running out of memory means an
    allocation sized by a damaged extent, which must be refused before it is made."""
    jobs, outcomes, _ = run
    saved = ["%s: %s" % (outcome, fuzzing.save_failure(job, outcome, SAVE_DIR))
             for job, outcome in zip(jobs, outcomes) if fuzzing.is_out_of_memory(outcome)]
    assert not saved, "conversions ran out of memory; mutants saved:\n" + "\n".join(saved)


def test_every_format_is_reached(run):
    """Guards the harness: each format has mutants that convert and mutants that
    are refused, so the children really ran the readers."""
    jobs, outcomes, _ = run
    seen = collections.defaultdict(set)
    for job, outcome in zip(jobs, outcomes):
        seen[job["fmt"]].add("ok" if outcome == "ok" else outcome.split(":")[0])
    for fmt in fuzzing.FORMATS:
        assert "ok" in seen[fmt] or fmt == "archive", (fmt, seen[fmt])
        assert any(o.startswith("error") for o in seen[fmt]), (fmt, seen[fmt])
        assert not any("ModuleNotFoundError" in o or "ImportError" in o for o in seen[fmt]), (fmt, seen[fmt])


def test_what_we_write_we_read_back(run):
    """Every mutant that converts gives a file that converts again, or one refused
    for a layer kind the README lists as not read, or for layers that are not
    plain float32."""
    jobs, outcomes, _ = run
    saved = ["%s: %s" % (outcome, fuzzing.save_failure(job, outcome, SAVE_DIR))
             for job, outcome in zip(jobs, outcomes) if fuzzing.is_round_trip_failure(outcome)]
    assert not saved, "written files that do not read back; mutants saved:\n" + "\n".join(saved)


def test_every_hostile_archive_is_refused_and_removed(run):
    jobs, outcomes, _ = run
    bad = ["%s (%s): %s" % (job["seed"], job["path"], outcome) for job, outcome in zip(jobs, outcomes)
           if fuzzing.hostile_archive_failure(job, outcome)]
    assert not bad, "\n".join(bad)
    assert sum(job["fmt"] == "archive" for job in jobs) == len(fuzzing.HOSTILE_ARCHIVES)


# Kinds whose readers name the file or node in every refusal; bench/fuzz.py reports
# bare errors of every kind.
NAMED_REFUSALS = ("mmdnn", "mmdnn_weights", "mmdnn_shapes", "onnx", "onnx_attrs", "tflite", "ovm", "ovm_schema",
                  "nnef")


def test_no_refusal_is_a_bare_python_error(run):
    """Every refusal names the file or the node it is about, with its cause."""
    jobs, outcomes, _ = run
    bare = ["%s: %s" % (outcome, fuzzing.save_failure(job, outcome, SAVE_DIR))
            for job, outcome in zip(jobs, outcomes)
            if job["fmt"] in NAMED_REFUSALS and fuzzing.bare_error(job, outcome)]
    assert not bare, "refusals that name neither file nor node; mutants saved:\n" + "\n".join(bare)


MUTANT = {"kind": "convert", "path": "/tmp/round/mmdnn-00007/small_cnn", "changed": "small_cnn.pb", "fmt": "mmdnn"}


@pytest.mark.parametrize("outcome, bare", [
    # Python's own texts, as the readers once let them through
    ("error IndexError: list index out of range", True),
    ("error KeyError: ''", True),
    ("error KeyError: 'op'", True),
    ("error KeyError: 2", True),
    ("error KeyError: ", True),  # a key of no text
    ("error KeyError: serving_default_image:0", True),  # a tensor name alone, as the command line shows it
    ("error KeyError: p", True),  # a one-letter name alone
    ("error IndexError: list index out of range (dilation)", True),  # Python's words, with the key they met
    ("error GraphUnfeasible: Graph contains a cycle or graph changed during iteration", True),
    ("error KeyError: <class 'numpy.bool'>", True),
    ("error TokenError: ('EOF in multi-line statement', (2, 0))", True),
    ("error SyntaxError: invalid syntax", True),
    ("error UnicodeDecodeError: 'utf-8' codec can't decode byte 0xff in position 3: invalid start byte", True),
    ("error AttributeError: Unknown Pooling type", True),
    ("error RuntimeError: nanobind::str(): conversion error!", True),
    ("error AssertionError: The begin node does not have a valid shape", True),
    ("error TypeError: unsupported array element type object", True),
    ("error ValueError: operands could not be broadcast together with shapes (0,) (4,)", True),
    ("error ValueError: Improper depth multipler for input channels 1, output channels 2 and depth multiplier 8194",
     True),
    ("error ValueError: Unable to support pad type consta\\x80t.", True),
    ("error ValueError: CONV_2D 'functional/conv/", True),  # a message cut at a NUL in the name
    # ... also behind the name of the file or the node they were met at, and a key alone there
    ("error IndexError: MMdnn IR graph small_cnn.pb, node 'b' (DataInput): list index out of range", True),
    ("error KeyError: \"MMdnn IR graph small_cnn.pb, node 'count' (Slice): np_tensor\"", True),
    ("error ValueError: damaged weights file /tmp/round/mmdnn-00007/small_cnn.npy: 'bool' object has no attribute "
     "'append'", True),
    ("error GraphUnfeasible: MMdnn IR graph small_cnn.pb: Graph contains a cycle or graph changed during iteration",
     True),
    ("error ValueError: extent sum out of range", True),
    # refusals that say where
    ("error ValueError: damaged weights file /tmp/round/mmdnn-00007/small_cnn.npy: a dtype is given its state twice",
     False),
    ("error ValueError: graph file small_cnn.pb is damaged", False),
    ("error GraphUnfeasible: '/tmp/round/onnx-00007/m.onnx': Relu node 'x' writes the tensor 'x', which the model "
     "already has, and reads it: the layers would form a loop, so give every tensor of the model one producer", False),
    ("error KeyError: \"'m.tflite': RELU operator 0: input tensor 1 ('serving_default_image:0') has no layer: it is "
     "no input of the subgraph, no constant and no earlier operator's output\"", False),
    ("error IndexError: MMdnn IR graph small_cnn.pb, node 'b' (DataInput): the IR stores no output shape 0 for this "
     "node (its \"_output_shapes\" holds 0); the converter takes the node's shape from there", False),
    ("error ValueError: damaged weights file /tmp/round/mmdnn-00007/small_cnn.npy: APPEND at position 702 adds items "
     "to a truth value, not to a list", False),
    ("error AssertionError: MMdnn IR graph small_cnn.pb, node 't' (Tanh): Graph doesn't contain required node: r",
     False),
    ("error ValueError: node conv1: its entry in the weights file is a list, not a dictionary of named arrays", False),
    ("error ValueError: layer 'prob' (softmax) reads 'ghost' under 'x'", False),
    ("error ValueError: Pool node 'pool1': Unknown Pooling type 'AVG'", False),
    ("error ValueError: batch_normalization layer 'bn': its mean, variance, scale and offset hold 4, 4, 3 and 4 "
     "values, which do not fit together (operands could not be broadcast together with shapes (3,) (4,) )", False),
    ("error ValueError: DEPTHWISE_CONV_2D 'y': Improper depth multipler for input channels 1, output channels 2 "
     "and depth multiplier 8194", False),
    ("error ValueError: CONV_2D 'functional/conv/\\x00elu': stride -2147483647 is out of range", False),
    # an operator is named as the model gives it: a code the format does not define by its number, a
    # damaged type by its text
    ("error ValueError: the model uses operators this converter does not support: -68", False),
    ("error ValueError: the model uses operators this converter does not support: @dd", False),
    # a damaged name shown with its bytes escaped still names its layer
    ("error ValueError: layer \\x00\\x00d (add) states the output shape [1, 4, 4, 4], but its inputs and "
     "parameters give [0, 4, 4, 4]; the file would not compute what the model does", False),
    # ... and so does a damaged name of signs alone
    ("error ValueError: layer ad$ (add) states the output shape [1, 4, 4, 4], but its operands of shapes [1, 4, 4, 6] "
     "and [1, 4, 4, 4] do not broadcast; the file would not compute what the model does", False),
    ("error ValueError: node #: the output of shape [1, 100000, 100000, 4] would be larger than the 2 GiB one tensor "
     "can hold", False),
    # not refusals, or judged apart
    ("ok", False),
    ("signal 11 (SIGSEGV)", False),
    ("error MemoryError: std::bad_alloc", False),
])
def test_bare_errors_are_told_from_named_refusals(outcome, bare):
    assert fuzzing.bare_error(MUTANT, outcome) is bare


NNEF_MUTANT = {"kind": "convert", "path": "/tmp/round/nnef-00382/conv_net_int8",
               "changed": "conv_net_int8/variable5.dat", "fmt": "nnef"}
FAILED_TO_OPEN = "error ValueError: failed to open /tmp/round/nnef-00382/conv_net_int8: "


@pytest.mark.parametrize("outcome, bare", [
    # a load failure names the model folder; the cause after it must still say where in it, in our words
    (FAILED_TO_OPEN + "not enough values to unpack (expected 2, got 0)", True),
    (FAILED_TO_OPEN + "shape [] in variable file does not match shape [4, 3] defined in network structure", True),
    ("error IndexError: pad operation giving 'y': list index out of range: one of its list arguments holds fewer "
     "entries than it needs", True),
    (FAILED_TO_OPEN + "variable variable5 (file /tmp/round/nnef-00382/conv_net_int8/variable5.dat) holds 8 bytes, "
     "fewer than the 128 bytes of an NNEF tensor file's header", False),
    (FAILED_TO_OPEN + "Parse error in '/tmp/round/nnef-00382/conv_net_int8/graph.nnef' [3:1] expected token 'graph'",
     False),
    ("error ValueError: constant half lists 3 values for the shape [1, 1, 1, 1]", False),
    ("error ValueError: size of layer s must be positive: [1, 0, 3, 3]", False),
    ("error ValueError: the output extent -8 of conv c1 along axis 3 is below 1: the window does not fit the padded "
     "input; check size, padding, stride and dilation", False),
    ("error ValueError: the output extent 0 of box bx along axis 3 is below 1: the window does not fit the padded "
     "input; check size, padding, stride and dilation", False),
    ("error ValueError: padding of avg_pool avg_pool1 must not be negative: (1, -1)", False),
    ("error ValueError: padding of separable_conv must not be negative: (1, -1)", True),
    # the parser's own shape function failing is quoted whole beside the operation it failed on
    (FAILED_TO_OPEN + "while inferring shape of tensor(s) 'y' (operation 'transpose', axes = [0, 2, 1, 3, 4]): "
     "IndexError('list index out of range')", False),
])
def test_nnef_causes_in_python_words_are_bare(outcome, bare):
    assert fuzzing.bare_error(NNEF_MUTANT, outcome) is bare


def test_graph_text_refused_by_the_check_is_refused_by_the_parser(run):
    """The NNEF graph-text check may refuse only what the parser refuses or dies on."""
    jobs, outcomes, work = run
    probes = fuzzing.parser_probes(jobs, outcomes)
    assert probes, "no mutant met the check"
    probed = fuzzing.run_jobs(probes, timeout=TIMEOUT, memory=MEMORY, parallel=PARALLEL, listdir=str(work))
    accepted = [fuzzing.save_failure(job, "parser accepts it", SAVE_DIR)
                for job, outcome in zip(probes, probed) if outcome == "ok"]
    assert not accepted, "refused graphs the parser accepts:\n" + "\n".join(accepted)


def test_a_death_is_found_and_named_within_a_batch(tmp_path):
    """The harness itself: the parser dies on one graph of a batch; the others
    still get their outcomes and the dead one is named, confirmed alone."""
    paths = []
    for k, text in enumerate((b"version 1.0;\ngraph g( x ) -> ( y )\n{\n    x = external(shape = [1]);\n    y = relu(x);\n}\n",
                              CRASHING_GRAPH, b"not a graph")):
        paths.append(tmp_path / ("g%d.nnef" % k))
        paths[-1].write_bytes(text)
    jobs = [{"kind": "parse", "path": str(p), "fmt": "nnef", "index": k, "seed": "", "changed": p.name}
            for k, p in enumerate(paths)]
    outcomes = fuzzing.run_jobs(jobs, timeout=TIMEOUT, memory=MEMORY, parallel=1, listdir=str(tmp_path))
    assert outcomes[0] == "ok"
    # A sanitizer build reports the fault and exits instead.
    assert outcomes[1] == "signal 11 (SIGSEGV)" or outcomes[1].startswith("exit status 1: sanitizer report")
    assert outcomes[2].startswith("error Error: Parse error")
