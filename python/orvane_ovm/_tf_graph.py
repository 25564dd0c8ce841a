"""What the nodes of a frozen TensorFlow graph say before and after TensorFlow's converter
reads them: a damaged graph, a cut it cannot convert, and the converter's refusals, each
told in one line in the graph's own terms (its file, nodes and operations).

The part of the graph the outputs are computed from is found once, walking back from them;
TensorFlow is handed only that part, so a node nothing needs (an operation TensorFlow does
not know, a leftover of training) is no cause of a failure."""

import contextlib
import os
import re
import tempfile

from ._names import shown_name
from ._tf_inputs import _names_text, _node_name, no_tensor_type, quoted_names

# The operations of variables, which a frozen graph holds as constants instead.
_VARIABLE_OPS = frozenset(("Variable", "VariableV2", "VarHandleOp"))


def _quoted(names):
    return quoted_names(names)


def _outputs_are(names):
    """"the output 'y' is", "the outputs 'y', 'z' are"."""
    return "the output %s is" % _quoted(names) if len(names) == 1 else "the outputs %s are" % _quoted(names)


def check_nodes(graph, origin):
    """Refuses a graph that gives one name to several nodes, or has a node without a name
    or an operation: TensorFlow reads no such graph, and no name could tell its nodes apart."""
    seen, twice, unnamed, no_op = set(), {}, [], []
    for i, node in enumerate(graph.node):
        if not node.name:
            unnamed.append(str(i))
            continue
        if node.name in seen:
            twice[node.name] = None
        seen.add(node.name)
        if not node.op:
            no_op.append(node.name)
    causes = []
    if twice:
        causes.append("it gives the node name%s %s to more than one node, and a TensorFlow graph names each node once"
                      % ("s" if len(twice) > 1 else "", _quoted(twice)))
    if unnamed:
        causes.append("its node%s %s (counted from 0) %s no name" % ("s" if len(unnamed) > 1 else "",
                                                                   _names_text(unnamed),
                                                                   "have" if len(unnamed) > 1 else "has"))
    if no_op:
        causes.append("the node%s %s name%s no operation" % ("s" if len(no_op) > 1 else "", _quoted(no_op),
                                                             "" if len(no_op) > 1 else "s"))
    if causes:
        raise ValueError("%s is damaged: %s; write the graph anew from the model" % (origin, "; ".join(causes)))


class Cut:
    """The part of `graph` converted from `inputs` to `outputs` (names the graph has);
    `given` says which of the two lists subgraph_names gave; `quantizing`, that the part
    may have one input only."""

    def __init__(self, graph, origin, inputs, outputs, given, quantizing=False):
        self.graph, self.origin, self.quantizing = graph, origin, quantizing
        self.inputs, self.outputs, self.given = list(inputs), list(outputs), given
        self.nodes = {n.name: n for n in graph.node}
        self.cut = {_node_name(n) for n in inputs}
        # Walking back from the outputs: `inside` stops at the inputs; `needed` goes on past
        # them, as TensorFlow reads the nodes ahead of a cut too.
        self.inside, _ = self._walk(self.cut)
        self.needed, self.dangling = self._walk(set())

    def _walk(self, stop):
        starts = [_node_name(n) for n in self.outputs]
        seen, stack, dangling = set(starts), list(starts), []
        while stack:
            name = stack.pop()
            node = self.nodes.get(name)
            if node is None or name in stop:
                continue
            for ref in node.input:
                source = _node_name(ref.lstrip("^"))
                if source not in self.nodes:
                    dangling.append((name, source))
                elif source not in seen:
                    seen.add(source)
                    stack.append(source)
        return seen, dangling

    def between(self):
        """"the frozen graph F cannot be converted from x (its placeholders) to y"."""
        return "%s cannot be converted from %s%s to %s%s" % (
            self.origin, _quoted(self.inputs), "" if self.given[0] else " (its placeholders)",
            _quoted(self.outputs), "" if self.given[1] else " (the nodes nothing reads)")

    def check(self):
        """Refuses a graph damaged in the part converted, and a cut TensorFlow's converter
        would refuse, naming every cause at once."""
        if self.dangling:
            reads = ["%s reads %s" % (_quoted([name]), _quoted([source])) for name, source in self.dangling[:12]]
            raise ValueError("%s is damaged: %s, which the graph lacks; write the graph anew from the model"
                             % (self.origin, ", ".join(reads)))
        causes = self._input_causes() + self._operation_causes()
        if causes:
            raise ValueError("%s: %s" % (self.between(), "; ".join(causes)))

    def _defaults(self):
        names = [n.name for n in self.graph.node if n.op == "PlaceholderWithDefault" and no_tensor_type(n) is None]
        return " (its placeholders with a default: %s)" % _quoted(names) if names else ""

    def _input_causes(self):
        causes = []
        if self.given[0]:
            held = [n for n in self.inputs if no_tensor_type(self.nodes[_node_name(n)]) is not None]
            for name in held:
                causes.append("%s is a placeholder of type %s, which is no tensor a model takes as an input: leave "
                              "it out of subgraph_names[0]%s"
                              % (_quoted([name]), no_tensor_type(self.nodes[_node_name(name)]), self._defaults()))
            for name in self.inputs:
                node = _node_name(name)
                if node in self.inside or name in held:
                    continue
                what = "the placeholder" if self.nodes[node].op.startswith("Placeholder") else "the tensor"
                how = ("does not reach the outputs %s" if node not in self.needed else
                       "reaches the outputs %s only through the other inputs") % _quoted(self.outputs)
                causes.append("%s %s %s: leave it out of subgraph_names[0]" % (what, _quoted([name]), how))
        # TensorFlow's converter keeps a placeholder that is no input as an operation, which it cannot convert.
        left = [n for n in self.graph.node
                if n.op == "Placeholder" and n.name in self.inside and n.name not in self.cut]
        tensors = [n.name for n in left if no_tensor_type(n) is None]
        if tensors:
            causes.append("%s computed from the placeholder%s %s, which subgraph_names[0] leaves out: "
                          "add %s" % (_outputs_are(self._reached_from(tensors)), "s" if len(tensors) > 1 else "",
                                      _quoted(tensors), "them" if len(tensors) > 1 else "it"))
            if self.quantizing:
                causes[-1] += (" (a model quantized while converting has one input: to quantize, cut at one tensor "
                               "the outputs are computed from alone)")
        for node in left:
            if no_tensor_type(node) is not None:
                reached = self._reached_from([node.name])
                causes.append("%s computed from %s, a placeholder of type %s, which is no tensor a model takes as "
                              "an input: cut after it with subgraph_names[0]%s, or give subgraph_names[1] without %s"
                              % (_outputs_are(reached), _quoted([node.name]), no_tensor_type(node), self._defaults(),
                                 "it" if len(reached) == 1 else "them"))
        return causes

    def _reached_from(self, names):
        """The outputs computed from the nodes `names`, walking forward inside the cut."""
        if not hasattr(self, "_readers"):
            self._readers = {}
            for node in self.graph.node:
                if node.name in self.inside and node.name not in self.cut:
                    for ref in node.input:
                        self._readers.setdefault(_node_name(ref.lstrip("^")), []).append(node.name)
        seen, stack = set(names), list(names)
        while stack:
            for reader in self._readers.get(stack.pop(), ()):
                if reader not in seen:
                    seen.add(reader)
                    stack.append(reader)
        return [n for n in self.outputs if _node_name(n) in seen]

    def _operation_causes(self):
        from tensorflow.python.framework import op_def_registry

        causes = []
        outputs = {_node_name(n) for n in self.outputs}
        unknown = [n for n in self.graph.node if n.name in self.needed and op_def_registry.get(n.op) is None]
        for node in unknown[:12]:
            text = "the node %s is of the operation %s, which TensorFlow does not know" % (
                _quoted([node.name]), shown_name(node.op))
            if node.name in outputs:
                others = [n for n in self.outputs if _node_name(n) != node.name]
                read = [_node_name(r) for r in node.input if not r.startswith("^")]
                text += ", and it is an output%s: cut before it, " % ("" if self.given[1] else " (nothing reads it)")
                text += ("giving subgraph_names[1] without it (the other outputs: %s)" % _quoted(others) if others else
                         "giving subgraph_names[1] the tensors it reads (%s)" % _quoted(read) if read else
                         "giving subgraph_names[1] other outputs")
            elif node.name in self.inside and node.name not in self.cut:
                text += ", and the outputs are computed from it: cut before it with subgraph_names[1]"
            else:
                # TensorFlow reads the graph whole before it cuts it at the inputs.
                text += (", and TensorFlow reads it for the outputs even at or ahead of the inputs %s: the graph "
                         "converts only where TensorFlow knows %s, or to outputs not computed from it "
                         "(subgraph_names[1])" % (_quoted(self.inputs), shown_name(node.op)))
            causes.append(text)
        variables = [n.name for n in self.graph.node if n.name in self.needed and n.op in _VARIABLE_OPS]
        if variables:
            causes.append("it is not frozen: the outputs are computed from the variable%s %s, and a frozen graph "
                          "holds the values of its variables as constants; freeze it "
                          "(convert_variables_to_constants_v2 of tensorflow.python.framework.convert_to_constants)"
                          % ("s" if len(variables) > 1 else "", _quoted(variables)))
        return causes

    def part(self):
        """The GraphDef TensorFlow is handed: the nodes the outputs are computed from and the
        inputs, in the graph's order; the graph itself where that is all of it."""
        keep = self.needed | self.cut
        if len(keep) >= len(self.graph.node):
            return self.graph
        from tensorflow.core.framework import graph_pb2

        part = graph_pb2.GraphDef()
        part.versions.CopyFrom(self.graph.versions)
        part.library.CopyFrom(self.graph.library)
        part.node.extend(n for n in self.graph.node if n.name in keep)
        return part

    @contextlib.contextmanager
    def file(self, path=None):
        """A path of the part TensorFlow is handed: `path` itself (the graph's own file) where
        that is the whole graph, else a temporary file."""
        part = self.part()
        if path is not None and part is self.graph:
            yield path
            return
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "graph.pb")
            with open(path, "wb") as f:
                f.write(part.SerializeToString())
            yield path

    @contextlib.contextmanager
    def converting(self):
        """Tells a failure of TensorFlow's converter within, in the graph's terms."""
        try:
            yield
        except Exception as err:
            if not _from_tensorflow(err):
                raise
            raise self.refusal(err) from None

    def refusal(self, err):
        """The ValueError that tells why TensorFlow's converter refused the cut."""
        text = " ".join(str(err).split())
        if re.search(r"\d+ nodes in a cycle", text):
            cycle = cycle_nodes(self.graph, self.needed)
            if cycle:
                how = ("the node %s is computed from itself" % _quoted(cycle) if len(cycle) == 1 else
                       "the nodes %s are computed from each other in a cycle" % _quoted(cycle))
                return ValueError("%s is damaged: %s, which a TensorFlow graph holds only through a while loop's "
                                  "NextIteration; write the graph anew from the model" % (self.origin, how))
        unconverted = _unconverted_ops(text)
        typed = re.search(r"Unsupported TensorFlow type `<dtype: '(\w+)'>` provided for the input type", text)
        invalid = set(re.findall(r"'([^']*)'", " ".join(re.findall(r"Invalid tensors ((?:'[^']*'(?:, | and )?)+) "
                                                                      r"were found", text))))
        missing = [[n for n in self.inputs if n in invalid], [n for n in self.outputs if n in invalid]]
        missing = missing if any(missing) else None
        if unconverted:
            cause = ("TensorFlow's converter does not convert the operation%s %s; give other inputs and outputs "
                     "with subgraph_names" % ("s" if len(unconverted) > 1 else "",
                                              ", ".join(map(shown_name, unconverted))))
        elif typed:
            of_type = [n for n in self.inputs if _dtype_name(self.nodes.get(_node_name(n))) == typed.group(1)]
            cause = ("TensorFlow's converter takes no input of type %s%s: give others with subgraph_names"
                     % (typed.group(1), " (%s)" % _quoted(of_type) if of_type else ""))
        elif missing:
            # A node's output beyond those it has: TensorFlow names no such tensor.
            cause = "; ".join("subgraph_names[%d] names tensors the model does not have: %s"
                              % (entry, ", ".join(map(shown_name, names)))
                              for entry, names in enumerate(missing) if names)
        else:
            cause = "TensorFlow's converter refused it: %s" % _first_error(text)
        if not self.given[0]:
            # Taken by default, a placeholder the outputs do not read is no input to keep.
            idle = [n for n in self.inputs if n not in self.inside]
            if idle:
                cause += ("; the placeholder%s %s %s not reach the outputs: give subgraph_names[0] without %s"
                          % ("s" if len(idle) > 1 else "", _quoted(idle), "do" if len(idle) > 1 else "does",
                             "them" if len(idle) > 1 else "it"))
        return ValueError("%s: %s" % (self.between(), cause))


def one_output_each(model, outputs, origin):
    """The TFLite model bytes `model` that TensorFlow's converter made for the outputs
    `outputs` (in order), with each output tensor listed once: the converter makes one
    tensor of outputs that compute alike (two nodes of one operation on one tensor, an
    Identity or a check of an input), and a file holds an output name once. One line names
    the outputs so taken together."""
    import struct

    from tensorflow.lite.python import schema_py_generated as schema

    root = schema.Model.GetRootAsModel(model, 0)
    if root.SubgraphsLength() < 1:
        return model
    subgraph = root.Subgraphs(0)
    field = subgraph._tab.Offset(8)  # the subgraph's list of output tensors
    if not field:
        return model
    listed = [subgraph.Outputs(i) for i in range(subgraph._tab.VectorLen(field))]
    kept = list(dict.fromkeys(listed))
    if len(kept) == len(listed):
        return model
    if len(listed) == len(outputs):
        for tensor in kept:
            names = [name for name, t in zip(outputs, listed) if t == tensor]
            if len(names) > 1:
                own = subgraph.Tensors(tensor).Name().decode("utf-8", "replace")
                print("WARNING: the outputs %s of %s are one tensor as TensorFlow's converter computes them: the "
                      "file has it once, as the output %s" % (_quoted(names), origin, _quoted([own])))
    # A shorter list in the list's own place: the bytes after its new end are left unread.
    start = subgraph._tab.Vector(field)
    patched = bytearray(model)
    struct.pack_into("<I%di" % len(kept), patched, start - 4, len(kept), *kept)
    return bytes(patched)


def _from_tensorflow(err):
    """Whether TensorFlow raised `err` (not a calibration dataset it called, say)."""
    if type(err).__module__.startswith("tensorflow"):
        return True
    tb = err.__traceback__
    module = ""
    while tb is not None:
        module = tb.tb_frame.f_globals.get("__name__", "")
        tb = tb.tb_next
    return module.startswith(("tensorflow", "google.protobuf"))


def _dtype_name(node):
    if node is None or "dtype" not in node.attr:
        return None
    import tensorflow as tf

    try:
        return tf.dtypes.as_dtype(node.attr["dtype"].type).name
    except (TypeError, ValueError):
        return None


def _unconverted_ops(text):
    """The operations TensorFlow's converter names as ones it cannot convert, in the order named."""
    found = {}
    for listed in re.findall(r"(?:Custom|TF Select|Flex) ops: ([\w.]+(?:, [\w.]+)*)", text):
        for op in listed.split(", "):
            found[op] = None
    for op in re.findall(r"'tf\.(\w+)' op is neither a custom op nor a flex op", text):
        found[op] = None
    return list(found)


def _first_error(text):
    """The first error of TensorFlow's text without its locations: one sentence, not its MLIR dump."""
    parts = re.split(r"<unknown>:\d+: error:", text)
    errors = [re.sub(r"^loc\((?:[^()]|\((?:[^()]|\([^()]*\))*\))*\):\s*", "", e.strip()) for e in parts[1:]]
    head = parts[0].split("<unknown>:")[0].strip()
    # The converter's own heading ("Could not translate MLIR to FlatBuffer.") says no cause.
    if head and not head.startswith("Could not translate MLIR"):
        errors.insert(0, head)
    errors = [e for e in errors if e and not e.startswith("failed while converting")]
    first = (errors[0] if errors else text).split("<unknown>:")[0].strip()
    # The operation's whole signature says nothing of the graph; the node it names does.
    first = re.sub(r"(?: from)?;? ?Op<name=.*?>(?=;|\s*$)", "", first)
    first = re.sub(r"\{\{node ([^}]*)\}\}", r"\1", re.sub(r"NodeDef: \{\{node ([^}]*)\}\}", r"node '\1'", first))
    return first if len(first) <= 300 else first[:297] + "..."


def cycle_nodes(graph, within):
    """The nodes of `within` that lie on a cycle of the GraphDef `graph`, in the graph's
    order; a while loop's edge from NextIteration back into its Merge is no cycle, as
    TensorFlow reads it. Strongly connected components, found without recursion."""
    nodes = {n.name: n for n in graph.node if n.name in within}

    def sources(node):
        for ref in node.input:
            source = _node_name(ref.lstrip("^"))
            if source in nodes and not (node.op in ("Merge", "RefMerge") and
                                        nodes[source].op in ("NextIteration", "RefNextIteration")):
                yield source

    index, low, on_stack, stack, found = {}, {}, set(), [], set()
    for root in nodes:
        if root in index:
            continue
        work = [(root, sources(nodes[root]))]
        index[root] = low[root] = len(index)
        stack.append(root)
        on_stack.add(root)
        while work:
            name, pending = work[-1]
            advanced = False
            for source in pending:
                if source not in index:
                    index[source] = low[source] = len(index)
                    stack.append(source)
                    on_stack.add(source)
                    work.append((source, sources(nodes[source])))
                    advanced = True
                    break
                if source in on_stack:
                    low[name] = min(low[name], index[source])
                    if source == name:
                        found.add(name)  # a node that reads itself
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[name])
            if low[name] == index[name]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == name:
                        break
                if len(component) > 1:
                    found.update(component)
    return [n.name for n in graph.node if n.name in found]
