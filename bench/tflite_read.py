"""Times the C++ TFLite reader against TensorFlow's Python schema accessors.

Both sides make the same walk over a MobileNetV2-sized model: open the model,
build the operator-code table and the tensor graph, read every input tensor
(type, shape, quantization), turn every stored tensor into an array of its shape
(no copy), and go through the operators resolving their names. The Python walk
uses the accessors TensorFlow generates from the published schema and NetworkX
for the tensor graph.

The model is made once with TensorFlow's converter into ~/.cache/orvane_bench.

    ORVANE_OVM_EXT_DIR=build-x/stage/orvane_ovm .venv/bin/python bench/tflite_read.py [--repeat N]
"""

import argparse
import contextlib
import io
import os
import statistics
import time

import networkx as nx
import numpy as np

CACHE = os.path.join(os.path.expanduser("~"), ".cache", "orvane_bench")
MODEL = os.path.join(CACHE, "mobilenet_v2.tflite")

TYPES = {0: np.float32, 1: np.float16, 2: np.int32, 3: np.uint8, 4: np.int64, 5: object, 6: np.bool_,
         7: np.int16, 8: np.complex64, 9: np.int8, 10: np.float64}


def make_model():
    import tensorflow as tf

    os.makedirs(CACHE, exist_ok=True)
    model = tf.keras.applications.MobileNetV2(weights=None, input_shape=(224, 224, 3))
    data = tf.lite.TFLiteConverter.from_keras_model(model).convert()
    with open(MODEL, "wb") as f:
        f.write(data)


def python_walk(schema, data):
    """The reader's walk through the generated Python accessors."""
    model = schema.Model.GetRootAsModel(data, 0)
    names_of = {v: k for k, v in vars(schema.BuiltinOperator).items() if not k.startswith("_")}
    opcodes = {}
    for i in range(model.OperatorCodesLength()):
        code = model.OperatorCodes(i)
        opcodes[i] = names_of.get(max(code.DeprecatedBuiltinCode(), code.BuiltinCode()))
    graph = model.Subgraphs(0)
    names = [graph.Tensors(i).Name().decode("utf-8") for i in range(graph.TensorsLength())]
    tg = nx.DiGraph()
    for i in graph.InputsAsNumpy():
        tg.add_node(names[i])
    tg.add_nodes_from(names)
    for k in range(graph.OperatorsLength()):
        op = graph.Operators(k)
        ins = [names[i] for i in op.InputsAsNumpy() if i >= 0]
        for o in op.OutputsAsNumpy():
            for i in ins:
                tg.add_edge(i, names[o], op=opcodes[op.OpcodeIndex()])
    layers, tensor_map = {}, {}

    def quant(t, record):
        q = t.Quantization()
        if q is not None and not q.ScaleIsNone() and not q.ZeroPointIsNone():
            record.update(quant_scale=q.ScaleAsNumpy(), zero_point=q.ZeroPointAsNumpy(),
                          quant_axis=q.QuantizedDimension())

    for i in graph.InputsAsNumpy():
        t = graph.Tensors(i)
        record = {"op": "external", "datatype": TYPES[t.Type()], "output_shape": list(t.ShapeAsNumpy())}
        quant(t, record)
        layers[names[i]] = record
        tensor_map[i] = names[i]
    for i in range(graph.TensorsLength()):
        if i in tensor_map:
            continue
        t = graph.Tensors(i)
        buf = model.Buffers(t.Buffer())
        if buf.DataLength() == 0 or names[i] not in tg:
            continue
        shape = list(t.ShapeAsNumpy()) if not t.ShapeIsNone() else [1]
        value = buf.DataAsNumpy().view(TYPES[t.Type()])
        if not shape:
            shape = [value.size]
        value = value.reshape(shape)
        record = {"op": "constant", "datatype": TYPES[t.Type()], "output_shape": list(value.shape),
                  "np_tensor": value}
        quant(t, record)
        layers[names[i]] = record
        tensor_map[i] = names[i]
    lines = []
    for k in range(graph.OperatorsLength()):
        op = graph.Operators(k)
        if any(names[o] in tg for o in op.OutputsAsNumpy()):
            lines.append("Operation %s not supported" % opcodes[op.OpcodeIndex()])
    return layers


def cpp_walk(importer_class, data):
    # The same walk as the Python one: tensor graph, inputs and constants (the
    # operators themselves are imported by handlers, which the Python walk lacks).
    reader = importer_class(data)
    with contextlib.redirect_stdout(io.StringIO()):
        reader.generate_import_graph()
        reader.import_inputs()
        reader.import_constants()
    return reader


def timed(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times), min(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=20)
    args = parser.parse_args()
    if not os.path.exists(MODEL):
        make_model()
    with open(MODEL, "rb") as f:
        data = f.read()

    from orvane_ovm.tflite_frontend import TFLiteImporter
    from tensorflow.lite.python import schema_py_generated as schema

    # Both walks see the same layers.
    reader = cpp_walk(TFLiteImporter, data)
    layers = python_walk(schema, data)
    assert list(reader.nxgraph.nodes) == list(layers), "the two walks disagree"

    cpp_median, cpp_best = timed(lambda: cpp_walk(TFLiteImporter, data), args.repeat)
    py_median, py_best = timed(lambda: python_walk(schema, data), max(3, args.repeat // 4))
    print("model: %s (%.1f MB, %d layers)" % (MODEL, len(data) / 1e6, len(layers)))
    print("C++ reader:            median %8.2f ms  best %8.2f ms" % (cpp_median * 1e3, cpp_best * 1e3))
    print("Python schema walk:    median %8.2f ms  best %8.2f ms" % (py_median * 1e3, py_best * 1e3))
    print("ratio (Python / C++):  %.1fx" % (py_median / cpp_median))


if __name__ == "__main__":
    main()
