"""Filters cleaned inside the reader's own copy of a model read from a path.

The reference is the same model given as bytes: the reader cannot write into
the caller's bytes, so there every cleaned filter is a new array. Both must hold
the same values, and whatever else sees the stored bytes (Python arrays taken
earlier, a second constant on the same buffer, the schema accessors) must keep seeing them as stored.
"""

import gc

import numpy as np
import pytest

import reader_steps
from orvane_ovm.tflite_frontend import TFLiteImporter
from reader_steps import quiet
from tflite_builder import FIXTURES

FILTER_AXES = (1, 2, 3, 0)


def ran(source):
    return reader_steps.ran(TFLiteImporter, source)


def filters(reader):
    """The filters of the graph's convolutions, by filter name."""
    g = reader.nxgraph
    names = {g.nodes[n]["filter"] for n in g.nodes if g.nodes[n]["op"] in ("conv", "transpose_conv")}
    return {name: g.nodes[name]["np_tensor"] for name in names}


def constants(reader):
    g = reader.nxgraph
    return {n: g.nodes[n]["np_tensor"] for n in g.nodes if g.nodes[n]["op"] == "constant"}


# overlapping_buffers: the bias's bytes lie inside the filter's, so the filter
# must not be cleaned in place.
@pytest.mark.parametrize("stem, in_place", [("conv_float", True), ("conv_int8", True), ("padded_conv", True),
                                            ("shared_filter", True), ("shared_buffer", True),
                                            ("overlapping_buffers", False)])
def test_path_and_bytes_give_the_same_constants(stem, in_place):
    path = FIXTURES / (stem + ".tflite")
    from_path = ran(str(path))
    from_bytes = ran(path.read_bytes())
    got, want = constants(from_path), constants(from_bytes)
    assert got.keys() == want.keys() and filters(from_path)
    for name in want:
        assert got[name].dtype == want[name].dtype
        np.testing.assert_array_equal(got[name], want[name], err_msg=name)
    # Cleaned in place, a filter still views the (read-only) model image.
    assert any(not f.flags.writeable for f in filters(from_path).values()) == in_place


def test_shared_filter_is_moved_once():
    path = FIXTURES / "shared_filter.tflite"
    reader = quiet(TFLiteImporter, str(path))
    for step in (reader.generate_import_graph, reader.import_inputs, reader.import_constants):
        quiet(step)
    stored = {name: np.array(value) for name, value in constants(reader).items()}
    quiet(reader.import_operations)
    quiet(reader.clean_graph)
    (name, cleaned), = filters(reader).items()
    convs = [n for n in reader.nxgraph.nodes if reader.nxgraph.nodes[n]["op"] == "conv"]
    assert len(convs) == 2
    np.testing.assert_array_equal(cleaned, np.transpose(stored[name], FILTER_AXES))


def test_arrays_taken_before_the_clean_up_keep_the_stored_values():
    path = FIXTURES / "conv_float.tflite"
    reader = quiet(TFLiteImporter, str(path))
    for step in (reader.generate_import_graph, reader.import_inputs, reader.import_constants,
                 reader.import_operations):
        quiet(step)
    held = filters(reader)
    kept = {name: np.array(value) for name, value in held.items()}
    quiet(reader.clean_graph)
    cleaned = filters(reader)
    for name, value in held.items():
        np.testing.assert_array_equal(value, kept[name], err_msg=name)
        np.testing.assert_array_equal(cleaned[name], np.transpose(kept[name], FILTER_AXES), err_msg=name)


def test_cleaned_filters_outlive_the_reader():
    reader = ran(str(FIXTURES / "conv_float.tflite"))
    held = filters(reader)
    kept = {name: np.array(value) for name, value in held.items()}
    del reader
    gc.collect()
    for name, value in held.items():
        np.testing.assert_array_equal(value, kept[name], err_msg=name)


def test_schema_accessors_read_the_model_as_stored():
    path = FIXTURES / "conv_float.tflite"
    reader = ran(str(path))
    assert bytes(reader.tflite_model._tab.Bytes) == path.read_bytes()


def test_handlers_take_accessors_of_a_cleaned_model_as_its_own():
    path = FIXTURES / "conv_float.tflite"
    outcomes = []
    for model in (str(path), path.read_bytes()):
        reader = ran(model)
        graph = reader.tflite_graph
        conv = next(graph.Operators(i) for i in range(graph.OperatorsLength())
                    if reader.opcode_dict[graph.Operators(i).OpcodeIndex()] == "CONV_2D")
        # The graph is already cleaned, so the handler may refuse the filter it
        # finds there; it must not refuse the operator as foreign.
        try:
            quiet(reader.import_CONV, conv)
            outcomes.append(None)
        except ValueError as e:
            outcomes.append(str(e))
    assert outcomes[0] == outcomes[1]
    assert outcomes[0] is None or "is not an operator of" not in outcomes[0]
