"""What a TensorFlow model says of its inputs and tensors: the input extents that a
SavedModel's signature or a frozen graph's placeholder fixes, and the names a frozen
graph is cut at. The routes read these before TensorFlow's converter does, so its
failures (a representative input of the wrong shape, a name it does not find) are
told in the model's terms."""

import os

from ._names import names_it_has, shown_name

# The shape the conversion object starts with: it fills only the extents a model leaves open.
DEFAULT_SHAPE = (1, 224, 224, 3)

# Candidates named in one message, at most.
_MAX_NAMED = 12

# The most outputs a frozen graph is converted to where none are named.
MAX_DEFAULT_OUTPUTS = 1000

# Nodes nothing reads that are no output a model is converted to.
_NO_OUTPUT_OPS = frozenset(("Const", "NoOp", "Assert", "Placeholder", "PlaceholderWithDefault"))


def _extents(shape):
    """The extents of a TensorShapeProto, None for an open one; None for an unknown rank."""
    if shape.unknown_rank:
        return None
    return [d.size if d.size >= 0 else None for d in shape.dim]


def saved_model_inputs(path):
    """[(name, extents, dtype)] of the inputs of the one signature TensorFlow's converter
    converts from the SavedModel folder `path` (extents None for an unknown rank, dtype a
    NumPy type or None); None where it has several signatures, or where its graph file
    does not say (the conversion then says what is wrong with it)."""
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
    return [(name, _extents(info.tensor_shape), _numpy_type(info.dtype))
            for name, info in sorted(signatures[0].inputs.items())]


def _numpy_type(enum):
    """The NumPy type of a TensorFlow DataType enum value; None for one NumPy lacks."""
    import tensorflow as tf

    try:
        return tf.dtypes.as_dtype(enum).as_numpy_dtype
    except (TypeError, ValueError):
        return None


def _node_name(tensor):
    """The node of a tensor name: "conv" of "conv" and of "conv:1"."""
    node, colon, index = tensor.rpartition(":")
    return node if colon and index.isdigit() else tensor


def tensor_specs(graph, names):
    """{name: (extents, dtype)} that the GraphDef `graph` states for the tensors `names`: a
    placeholder's own, or what TensorFlow infers for an inner tensor from the graph.
    Extents are None where the rank is unknown, an extent None where it is open; the
    dtype is a NumPy type, or None where not known. (None, None) for a tensor the graph
    lacks or that it does not say enough of."""
    nodes = {_node_name(name): None for name in names}
    for node in graph.node:
        if node.name in nodes:
            nodes[node.name] = node
    specs, inner = {}, []
    for name in names:
        node = nodes[_node_name(name)]
        if node is None:
            specs[name] = (None, None)
        elif node.op.startswith("Placeholder"):
            extents = _extents(node.attr["shape"].shape) if "shape" in node.attr else None
            specs[name] = (extents, _numpy_type(node.attr["dtype"].type) if "dtype" in node.attr else None)
        else:
            inner.append(name)
    if inner:
        specs.update(_inferred_specs(graph, inner))
    return specs


def _inferred_specs(graph, names):
    """What TensorFlow infers of the inner tensors `names` of the GraphDef `graph`."""
    import tensorflow as tf

    try:
        with tf.Graph().as_default() as inferred:
            tf.graph_util.import_graph_def(graph, name="")
    except Exception:  # an operator this TensorFlow lacks, a damaged graph: TensorFlow's converter says so
        return {name: (None, None) for name in names}
    specs = {}
    for name in names:
        try:
            tensor = inferred.get_tensor_by_name(name if name != _node_name(name) else name + ":0")
        except (KeyError, ValueError):
            specs[name] = (None, None)
            continue
        shape, dtype = tensor.shape, tensor.dtype
        specs[name] = (None if shape.rank is None else shape.as_list(),
                       dtype.as_numpy_dtype if dtype.is_numpy_compatible else None)
    return specs


def fit_default_shape(default_shape, given, name, extents, cut=False, kind="TensorFlow"):
    """(shape, line) of the input `name` of `extents` (an extent None where open; None
    where the model states no shape): the shape it is converted for and the one line that
    names it, '' where it states every extent. The converter's one rule for every reader
    and route: a default fills every extent the model leaves open, the batch too; the
    extents the model states are kept, and a given default that contradicts them, or has
    another number of extents, is warned of, never refused. `kind` is the model the line
    speaks of."""
    from ._core import fit_input_shape

    stated = None if extents is None else [-1 if e is None else int(e) for e in extents]
    default = [int(d) for d in default_shape]
    if any(not -2 ** 63 <= d < 2 ** 63 for d in default):
        raise ValueError("default_shape %s holds an extent no shape can hold: give extents of at least 1 and below "
                         "2147483648" % default)
    shape, line, _filled = fit_input_shape(kind, name, stated, default, bool(given), cut=cut)
    return list(shape), line


def shape_text(shape):
    """A shape as the lines naming a filled input write it: [1,224,224,3]."""
    return "[%s]" % ",".join(str(d) for d in shape)


def check_sample_type(model_input_type, name, dtype):
    """Refuses calibration samples of another type than the model's input `name` takes:
    TensorFlow's converter feeds them to the input as they are, and fails. The advice
    names input_type only for a type it takes."""
    import numpy as np

    if dtype is None or np.dtype(model_input_type) == np.dtype(dtype):
        return
    wanted, given = np.dtype(dtype).name, np.dtype(model_input_type).name
    # input_type takes these (and "none"): another type cannot be had at the converted model's input.
    instead = ("; to have the converted model take %s, give input_type %s instead" % (given, given)
               if given in ("float32", "int8", "uint8") else "")
    raise ValueError(
        "model_input_type %s is the type of the calibration samples, and the model's input '%s' takes %s, which "
        "TensorFlow's converter feeds them to as they are: give model_input_type %s%s%s"
        % (given, shown_name(name), wanted, wanted,
           ", or leave it out (float32 is its default)" if wanted == "float32" else "", instead))


def check_tensor_names(graph, input_names, output_names):
    """Refuses names given twice, names of tensors the GraphDef `graph` does not have (naming
    a few it has) and names of nodes that give no tensor, all of them at once."""
    nodes = {node.name: node for node in graph.node}
    tensorless = _tensorless_ops({node.op for node in graph.node})
    found = []
    for entry, names in ((0, input_names), (1, output_names)):
        found += _repeated(entry, names)
        given = list(dict.fromkeys(names or []))
        # A node of no output (a NoOp, an assertion) only orders others: there is no tensor to cut at.
        empty = [n for n in given if _node_name(n) in nodes and nodes[_node_name(n)].op in tensorless]
        # TensorFlow's converter names a node's first output by the node alone: "conv", never "conv:0".
        unknown = [n for n in given if n not in empty and (_node_name(n) not in nodes or n.endswith(":0"))]
        if unknown:
            found.append("subgraph_names[%d] names tensors the model does not have: %s"
                         % (entry, ", ".join(map(shown_name, unknown))))
            first = [n for n in unknown if n.endswith(":0") and _node_name(n) in nodes]
            if first:
                found[-1] += " (a node's first output is named by the node alone: give %s)" % ", ".join(
                    shown_name(_node_name(n)) for n in first)
            lacking = [n for n in unknown if n not in first]
            if lacking:
                ends = graph_inputs(graph) if entry == 0 else graph_outputs(graph)
                tensors = _computed_from_inputs(graph, tensorless)
                found[-1] += "; tensors it has: %s" % names_it_has(
                    lacking, tensors if entry == 0 else tensors[::-1], ends,
                    " (a placeholder)" if entry == 0 else " (nothing reads it)")
        if empty:
            found.append(_no_tensor_text(entry, [nodes[_node_name(n)] for n in empty], nodes, tensorless))
    if found:
        raise ValueError("; ".join(found))


def _computed_from_inputs(graph, tensorless):
    """The nodes of the GraphDef `graph` that a cut may name, in the graph's order: its
    placeholders and the nodes computed from them (a constant, and what is computed from
    constants alone, is no place to cut at), but those of no tensor."""
    readers = {}
    for node in graph.node:
        for ref in node.input:
            if not ref.startswith("^"):
                readers.setdefault(_node_name(ref), []).append(node.name)
    stack = [n.name for n in graph.node if n.op.startswith("Placeholder")]
    seen = set(stack)
    while stack:
        for reader in readers.get(stack.pop(), ()):
            if reader not in seen:
                seen.add(reader)
                stack.append(reader)
    return [n.name for n in graph.node if n.name in seen and n.op not in tensorless]


def _no_tensor_text(entry, empty, nodes, tensorless):
    """What check_tensor_names says of the nodes `empty`, given in subgraph_names[entry],
    which give no tensor: for outputs, the tensors they run after are named instead."""
    ops = list(dict.fromkeys(n.op for n in empty))
    text = ("subgraph_names[%d] names %s %s, which give%s no tensor (the operation%s %s %s no output), and a model "
            "is converted between tensors" % (entry, "the node" if len(empty) == 1 else "the nodes",
                                             quoted_names([n.name for n in empty]), "s" if len(empty) == 1 else "",
                                             "" if len(ops) == 1 else "s", ", ".join(map(shown_name, ops)),
                                             "has" if len(ops) == 1 else "have"))
    if entry == 0:
        return text + ": leave %s out of subgraph_names[0]" % ("it" if len(empty) == 1 else "them")
    # Walking back past other such nodes (a NoOp grouping assertions) to the tensors the graph computes first.
    after, seen, stack = [], {n.name for n in empty}, [n.name for n in empty]
    while stack and len(after) <= _MAX_NAMED:
        for ref in nodes[stack.pop()].input:
            source = _node_name(ref.lstrip("^"))
            if source in seen or source not in nodes:
                continue
            seen.add(source)
            if nodes[source].op in tensorless:
                stack.append(source)
            elif nodes[source].op not in _NO_OUTPUT_OPS:
                after.append(source)
    if not after:
        return text + ": give subgraph_names[1] the tensors to convert to"
    return text + ": give subgraph_names[1] the tensors %s run%s after instead (%s)" % (
        "it" if len(empty) == 1 else "they", "s" if len(empty) == 1 else "", quoted_names(after))


def _repeated(entry, names):
    import collections

    twice = [n for n, count in collections.Counter(names or []).items() if count > 1]
    if not twice:
        return []
    # TensorFlow's converter ends in "tensor x is repeated in the arrays flag".
    return ["subgraph_names[%d] gives the name%s %s more than once; name each tensor once"
            % (entry, "s" if len(twice) > 1 else "", ", ".join(map(shown_name, twice)))]


def check_repeated_names(subgraph_names):
    """Refuses names that `subgraph_names` gives twice, before anything is converted; the
    reader it is handed to says what else is wrong with it."""
    try:
        pair = split_names(subgraph_names)
    except ValueError:
        return
    found = [text for entry, names in enumerate(pair) for text in _repeated(entry, names)]
    if found:
        raise ValueError("; ".join(found))


def unread_nodes(graph, skipped_ops):
    """The names of the nodes of the GraphDef `graph` that no node reads, but those of
    `skipped_ops`. A control input (^name) counts as a read: a node the graph runs only
    before another (an assertion, a check) is no result of it."""
    read = {_node_name(name.lstrip("^")) for node in graph.node for name in node.input}
    return [n.name for n in graph.node if n.name not in read and n.op not in skipped_ops]


# The DataType values (and their reference forms) of placeholders that hold no tensor of
# numbers: a string, a resource handle, a variant (a dataset, a list). No model takes one as an input.
_NO_TENSOR_TYPES = {7: "string", 20: "resource", 21: "variant", 107: "string", 120: "resource", 121: "variant"}


def no_tensor_type(node):
    """The type name of a placeholder node of no tensor of numbers ("string", "resource",
    "variant"); None for any other node."""
    if not node.op.startswith("Placeholder") or "dtype" not in node.attr:
        return None
    return _NO_TENSOR_TYPES.get(node.attr["dtype"].type)


def graph_inputs(graph):
    """The tensors a frozen graph is converted from where no names are given: its
    placeholders, but those of no tensor (a dataset iterator's string handle)."""
    return [n.name for n in graph.node if n.op == "Placeholder" and no_tensor_type(n) is None]


def _no_tensor_placeholders(graph):
    """What names_to_convert says of a graph whose placeholders all hold no tensor, naming
    them and the placeholders with a default, the inputs such graphs are fed through."""
    held = [n for n in graph.node if n.op == "Placeholder"]
    types = list(dict.fromkeys(no_tensor_type(n) for n in held))
    defaults = [n.name for n in graph.node if n.op == "PlaceholderWithDefault" and no_tensor_type(n) is None]
    return ("no placeholder of a tensor (%s %s of type %s, which is no tensor a model takes as an input)"
            % (quoted_names([n.name for n in held]), "is a placeholder" if len(held) == 1 else
               "are placeholders", " or ".join(types)),
            " (its placeholders with a default: %s)" % quoted_names(defaults) if defaults else "")


def graph_outputs(graph):
    """The tensors a frozen graph is converted to where no names are given: the nodes nothing
    reads, but those of operations that give no tensor (a print, a save, an assertion)."""
    candidates = unread_nodes(graph, _NO_OUTPUT_OPS)
    ops = {n.name: n.op for n in graph.node}
    tensorless = _tensorless_ops({ops[name] for name in candidates})
    return [name for name in candidates if ops[name] not in tensorless]


def _tensorless_ops(ops):
    """Those of the operations `ops` that TensorFlow registers with no output; none where
    TensorFlow is not there to say (an operation it does not know gives what it gives)."""
    try:
        from tensorflow.python.framework import op_def_registry
    except ImportError:
        return set()
    found = set()
    for op in ops:
        op_def = op_def_registry.get(op)
        if op_def is not None and not op_def.output_arg:
            found.add(op)
    return found


def names_to_convert(graph, subgraph_names, origin="the frozen graph"):
    """(input names, output names) to convert the GraphDef `graph` between: those
    `subgraph_names` gives, and where it gives none, the placeholders and the nodes nothing
    reads. A graph that lacks what is not given is refused, naming what it lacks."""
    given_inputs, given_outputs = split_names(subgraph_names)
    inputs = list(given_inputs) or graph_inputs(graph)
    outputs = list(given_outputs) or graph_outputs(graph)
    lacks, wanted = [], []
    if not inputs:
        if any(n.op == "Placeholder" for n in graph.node):
            lack, candidates = _no_tensor_placeholders(graph)
        else:
            lack, candidates = "no placeholder", ""
        lacks.append(lack)
        wanted.append("subgraph_names[0], the tensors to convert from" + candidates)
    if not outputs:
        lacks.append("no node that nothing reads (but constants, placeholders, no-ops and asserts)")
        wanted.append("subgraph_names[1], the tensors to convert to")
    elif not given_outputs and len(outputs) > MAX_DEFAULT_OUTPUTS:
        # TensorFlow's converter takes minutes over such a list, and no model has that many outputs.
        raise ValueError("%s has %d nodes that nothing reads (%s), each an output where subgraph_names[1] names "
                         "none, and a model is converted to at most %d outputs: give subgraph_names[1], the tensors "
                         "to convert to" % (origin, len(outputs), quoted_names(outputs),
                                            MAX_DEFAULT_OUTPUTS))
    if lacks:
        raise ValueError("%s has %s: a frozen graph is converted from its placeholders to the nodes nothing reads "
                         "where subgraph_names names no others; give %s" % (origin, " and ".join(lacks),
                                                                           ", and ".join(wanted)))
    return inputs, outputs


def outputs_taken_line(origin, outputs):
    """The line naming the outputs a frozen graph is converted to where none were named."""
    return "%s%s is converted to the nodes nothing reads: %s." % (
        origin[:1].upper(), origin[1:], quoted_names(outputs))


def signature_tensors(model):
    """({input name: tensor name}, {output name: tensor name}) that the signature of the
    TFLite model bytes `model` gives its first subgraph's tensors (TensorFlow's converter
    keeps a SavedModel's or a Keras model's own names there: "img" for the tensor
    "serving_default_img:0"), each name that no tensor has itself; None where the model
    has no such names or cannot be read so."""
    from tensorflow.lite.python import schema_py_generated as schema

    try:
        root = schema.Model.GetRootAsModel(model, 0)
        if root.SubgraphsLength() < 1 or root.SignatureDefsLength() < 1:
            return None
        subgraph = root.Subgraphs(0)
        count = subgraph.TensorsLength()
        tensors = [subgraph.Tensors(i).Name() for i in range(count)]
        own = set(tensors)
        found = ({}, {})
        for s in range(root.SignatureDefsLength()):
            signature = root.SignatureDefs(s)
            if signature.SubgraphIndex() != 0:
                continue
            for entry, length, item in ((found[0], signature.InputsLength(), signature.Inputs),
                                        (found[1], signature.OutputsLength(), signature.Outputs)):
                for i in range(length):
                    name, index = item(i).Name(), item(i).TensorIndex()
                    if name and name not in own and 0 <= index < count and tensors[index]:
                        entry.setdefault(name.decode("utf-8"), tensors[index].decode("utf-8"))
    except (IndexError, ValueError, UnicodeDecodeError, TypeError):  # not bytes TensorFlow's converter wrote
        return None
    return found if any(found) else None


def split_names(subgraph_names):
    """(input names, output names) of `subgraph_names`: two empty lists for none."""
    if not subgraph_names:
        return [], []
    try:
        return subgraph_names[0] or [], subgraph_names[1] or []
    except (IndexError, KeyError, TypeError):
        raise ValueError("subgraph_names must hold two lists: the input tensor names and the output tensor "
                         "names") from None


# What the quantizing conversion of a frozen graph says where names are missing.
QUANTIZE_NAMES = "ERROR: To convert TensorFlow 1.x graphs to TFLite, please provide the input and output names"


def quantize_names_error(graph, input_names, output_names):
    """The error of a frozen graph quantized without the names of its inputs or outputs,
    naming the candidates: its placeholders, and the nodes nothing reads."""
    wanted = []
    if not input_names:
        wanted.append("subgraph_names[0] from its placeholders (%s)"
                      % _names_text(list(map(shown_name, graph_inputs(graph)))))
    if not output_names:
        wanted.append("subgraph_names[1] from the nodes nothing reads (%s)"
                      % _names_text(list(map(shown_name, graph_outputs(graph)))))
    return ValueError("%s: give %s" % (QUANTIZE_NAMES, " and ".join(wanted)))


def quoted_names(names):
    """'a', 'b' and 3 more: names of a model in a message."""
    return _names_text(["'%s'" % shown_name(n) for n in names])


def _names_text(names):
    if not names:
        return "it has none"
    more = len(names) - _MAX_NAMED
    return ", ".join(names[:_MAX_NAMED]) + (" and %d more" % more if more > 0 else "")
