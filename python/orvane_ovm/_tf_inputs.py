"""What a TensorFlow model says of its inputs and tensors: the input extents that a
SavedModel's signature or a frozen graph's placeholder fixes, and the names a frozen
graph is cut at. The routes read these before TensorFlow's converter does, so its
failures (a representative input of the wrong shape, a name it does not find) are
told in the model's terms."""

import os

# The shape the conversion object starts with: it fills only the extents a model leaves open.
DEFAULT_SHAPE = (1, 224, 224, 3)

# Candidates named in one message, at most.
_MAX_NAMED = 12

# Nodes nothing reads that are no output a model is converted to.
_NO_OUTPUT_OPS = frozenset(("Const", "NoOp", "Assert", "Placeholder", "PlaceholderWithDefault"))


def _extents(shape):
    """The extents of a TensorShapeProto, None for an open one; None for an unknown rank."""
    if shape.unknown_rank:
        return None
    return [d.size if d.size >= 0 else None for d in shape.dim]


def saved_model_inputs(path):
    """[(name, extents)] of the inputs of the one signature TensorFlow's converter converts
    from the SavedModel folder `path` (extents None for an unknown rank); None where it has
    several signatures, or where its graph file does not say (the conversion then says what
    is wrong with it)."""
    from google.protobuf.message import DecodeError
    from tensorflow.core.protobuf import saved_model_pb2

    from ._core import open_for_reading

    model = saved_model_pb2.SavedModel()
    try:
        with open_for_reading(os.path.join(path, "saved_model.pb")) as f:
            model.ParseFromString(f.read())
    except (OSError, ValueError, DecodeError):
        return None
    served = [m for m in model.meta_graphs if "serve" in m.meta_info_def.tags]
    if not served:
        return None
    # Keys of two leading underscores are TensorFlow's own (the initialiser), no signature to convert.
    signatures = [s for key, s in served[0].signature_def.items() if not key.startswith("__")]
    if len(signatures) != 1:
        return None
    return [(name, _extents(info.tensor_shape)) for name, info in sorted(signatures[0].inputs.items())]


def _node_name(tensor):
    """The node of a tensor name: "conv" of "conv" and of "conv:1"."""
    node, colon, index = tensor.rpartition(":")
    return node if colon and index.isdigit() else tensor


def placeholder_extents(graph, name):
    """The extents the placeholder of the tensor `name` in the GraphDef `graph` fixes; None
    where it is no placeholder or states no rank."""
    node_name = _node_name(name)
    for node in graph.node:
        if node.name == node_name:
            if not node.op.startswith("Placeholder") or "shape" not in node.attr:
                return None
            return _extents(node.attr["shape"].shape)
    return None


def fit_default_shape(default_shape, name, extents):
    """The input shape to convert the input `name` of `extents` (None where open) for: its
    fixed extents, with those of `default_shape` where it leaves them open. A default shape
    other than the conversion object's own that contradicts a fixed extent is refused."""
    given = list(default_shape)
    fitted = [e if e is not None else (given[i] if i < len(given) else 1) for i, e in enumerate(extents)]
    own_default = given == list(DEFAULT_SHAPE)
    if own_default or (len(given) == len(extents) and
                       all(e is None or e == g for e, g in zip(extents, given))):
        return fitted
    raise ValueError(
        "the model's input '%s' has the shape %s, and default_shape %s contradicts it: default_shape gives only "
        "the extents the model leaves open (None); give %s, with the open extents as you need them, or leave "
        "default_shape out" % (name, _shape_text(extents), _shape_text(given), _shape_text(fitted)))


def _shape_text(extents):
    return "[%s]" % ", ".join("None" if e is None else str(e) for e in extents)


def check_tensor_names(graph, input_names, output_names):
    """Refuses names of tensors the GraphDef `graph` does not have, all of them at once."""
    nodes = {node.name for node in graph.node}
    found = []
    for entry, names in ((0, input_names), (1, output_names)):
        # TensorFlow's converter names a node's first output by the node alone: "conv", never "conv:0".
        unknown = [n for n in dict.fromkeys(names or []) if _node_name(n) not in nodes or n.endswith(":0")]
        if unknown:
            found.append("subgraph_names[%d] names tensors the model does not have: %s" % (entry, ", ".join(unknown)))
            first = [n for n in unknown if n.endswith(":0") and _node_name(n) in nodes]
            if first:
                found[-1] += " (a node's first output is named by the node alone: give %s)" % ", ".join(
                    _node_name(n) for n in first)
    if found:
        raise ValueError("; ".join(found))


def unread_nodes(graph, skipped_ops):
    """The names of the nodes of the GraphDef `graph` that no node reads, but those of `skipped_ops`."""
    read = {_node_name(name.lstrip("^")) for node in graph.node for name in node.input}
    return [n.name for n in graph.node if n.name not in read and n.op not in skipped_ops]


def missing_names_error(graph):
    """The error of a frozen graph converted without the names of its inputs and outputs,
    naming the candidates: its placeholders, and the nodes nothing reads."""
    placeholders = [n.name for n in graph.node if n.op.startswith("Placeholder")]
    unread = unread_nodes(graph, _NO_OUTPUT_OPS)
    return ValueError(
        "a frozen graph is converted from the tensors subgraph_names[0] names to those subgraph_names[1] names, "
        "and needs both: give subgraph_names[0] from its placeholders (%s) and subgraph_names[1] from the nodes "
        "nothing reads (%s)" % (_names_text(placeholders), _names_text(unread)))


def _names_text(names):
    if not names:
        return "it has none"
    more = len(names) - _MAX_NAMED
    return ", ".join(names[:_MAX_NAMED]) + (" and %d more" % more if more > 0 else "")
