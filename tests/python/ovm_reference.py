"""A NumPy reference evaluator of OVM files, for tests only.

It reads a file with the flatc-generated accessors of orvane.ovmx (never with the
writer's code) and runs it layer by layer as the writers define each layer type's
fields: NHWC data, [kernel h, kernel w, in, out] filters ([kernel h, kernel w, out,
in per group] for grouped ones), explicit head/tail padding, the transposed
convolution's filter turned by 180 degrees, and per-layer quantization (scale,
zero, axis). Values are carried as real numbers; a quantized layer's result is
rounded onto its own grid, so the evaluator shows what the file computes, not
how an integer engine would schedule it.
"""

import numpy as np

import orvane.ovmx as ovmx

OP_NAMES = {v: k for k, v in vars(ovmx.Op).items() if not k.startswith("_")}
DATATYPES = {v: k for k, v in vars(ovmx.Datatype).items() if not k.startswith("_")}
INT_RANGES = {"I8": (-128, 127), "U8": (0, 255), "I16": (-32768, 32767), "U16": (0, 65535),
              "I32": (-2 ** 31, 2 ** 31 - 1)}
RAW_TYPES = {"U8": np.uint8, "I8": np.int8, "I16": np.int16, "U16": np.uint16, "I32": np.int32,
             "U32": np.uint32, "I64": np.int64, "U64": np.uint64, "F32": np.float32, "F64": np.float64}


class Unsupported(Exception):
    """A layer kind the evaluator cannot run from what the file says."""


class Layer:
    def __init__(self, index, fb):
        self.index = index
        self.name = fb.Name().decode()
        self.kind = OP_NAMES.get(fb.Type(), str(fb.Type()))
        self.shape = [] if fb.ShapeIsNone() else [int(d) for d in fb.ShapeAsNumpy()]
        self.inputs = [fb.Inputs(i) for i in range(fb.InputsLength())]
        dt = fb.Datatype()
        self.datatype = None if dt is None else DATATYPES[dt]
        self.scale = None if fb.ScaleIsNone() else np.asarray(fb.ScaleAsNumpy(), np.float64)
        self.zero = None if fb.ZeroIsNone() else np.asarray(fb.ZeroAsNumpy(), np.float64)
        self.axis = fb.Axis()
        self.params = {}
        for i in range(fb.ParamsLength()):
            t = fb.Params(i)
            self.params[t.Name().decode()] = (None if t.ShapeIsNone() else [int(d) for d in t.ShapeAsNumpy()],
                                              _tensor_data(t))

    def window(self, key):
        return self.params[key][0]

    def data(self, key):
        return self.params[key][1]

    @property
    def quantized(self):
        return self.datatype in INT_RANGES and self.scale is not None and len(self.scale) > 0

    def __repr__(self):
        return "%s %s %s" % (self.kind, self.name, self.shape)


def _tensor_data(t):
    if not t.DataStrIsNone():
        return [t.DataStr(i).decode() for i in range(t.DataStrLength())]
    for field in ("DataRaw", "DataI8", "DataI16", "DataI32", "DataF32"):
        if not getattr(t, field + "IsNone")():
            arr = getattr(t, field + "AsNumpy")()
            return np.zeros(0) if isinstance(arr, int) else np.asarray(arr)
    return None


def read_model(buf):
    """(layers, input indices, output indices) of an OVM file's bytes."""
    buf = bytes(buf)
    assert buf[4:8] == b"OVMx", "not an OVM file"
    m = ovmx.Model.GetRootAsModel(buf, 0)
    layers = [Layer(i, m.Layers(i)) for i in range(m.LayersLength())]
    return layers, [m.Inputs(i) for i in range(m.InputsLength())], [m.Outputs(i) for i in range(m.OutputsLength())]


# --- quantization --------------------------------------------------------------------------------


def _per_axis(layer, values, ndim):
    v = np.asarray(values, np.float64)
    if v.size == 1 or ndim == 0:
        return v.reshape(()) if v.size == 1 else v
    axis = layer.axis if layer.axis is not None else ndim - 1
    shape = [1] * ndim
    shape[axis] = v.size
    return v.reshape(shape)


def dequantize(layer, q):
    q = np.asarray(q, np.float64)
    zero = layer.zero if layer.zero is not None and len(layer.zero) else np.zeros(1)
    return (q - _per_axis(layer, zero, q.ndim)) * _per_axis(layer, layer.scale, q.ndim)


def fake_quantize(layer, x):
    """The real value of x once stored in the layer's quantized type."""
    lo, hi = INT_RANGES[layer.datatype]
    scale = _per_axis(layer, layer.scale, x.ndim)
    zero = _per_axis(layer, layer.zero if layer.zero is not None and len(layer.zero) else np.zeros(1), x.ndim)
    q = np.clip(np.round(x / scale) + zero, lo, hi)
    return (q - zero) * scale


def step_of(layer):
    """The largest quantization step of a layer's output; 0 for float layers."""
    return float(np.max(layer.scale)) if layer.quantized else 0.0


# --- layer kinds -----------------------------------------------------------------------------------


def activate(x, name):
    if name in (None, "linear"):
        return x
    if name == "relu":
        return np.maximum(x, 0)
    if name == "relu6":
        return np.clip(x, 0, 6)
    if name == "tanh":
        return np.tanh(x)
    if name == "sigmoid":
        return 1 / (1 + np.exp(-x))
    raise Unsupported("fused activation %r" % (name,))


def activation_of(layer):
    data = layer.data("activation") if "activation" in layer.params else None
    return data[0] if data else None


def spatial(window):
    """[h, w] of a window list written as [1, h, w, 1] (or as stored, [h, w])."""
    return list(window[1:3]) if len(window) == 4 else list(window[:2])


def pad_spatial(x, head, tail, value=0.0):
    """Pads (or, for negative amounts, crops) axes 1 and 2 of NHWC data."""
    for axis in (1, 2):
        h, t = head[axis], tail[axis]
        widths = [(0, 0)] * x.ndim
        widths[axis] = (max(h, 0), max(t, 0))
        x = np.pad(x, widths, constant_values=value)
        idx = [slice(None)] * x.ndim
        idx[axis] = slice(max(-h, 0), x.shape[axis] - max(-t, 0))
        x = x[tuple(idx)]
    return x


def padding_of(layer, rank=4):
    if "head" in layer.params and "tail" in layer.params:
        return layer.window("head"), layer.window("tail")
    return [0] * rank, [0] * rank


def conv2d(layer, x, w, b):
    (sh, sw), (dh, dw) = spatial(layer.window("strides")), spatial(layer.window("dilations"))
    groups = int(layer.data("groups")[0])
    head, tail = padding_of(layer)
    x = pad_spatial(x, head, tail)
    n, _, _, cin = x.shape
    kh, kw = w.shape[:2]
    oh, ow = layer.shape[1:3]
    if groups == 1:
        w = w.reshape(kh, kw, 1, cin, -1)
    else:
        # [kh, kw, out, in per group] -> [kh, kw, groups, in per group, out per group]
        w = w.reshape(kh, kw, groups, -1, w.shape[3]).transpose(0, 1, 2, 4, 3)
    cin_g = w.shape[3]
    xg = x.reshape(n, x.shape[1], x.shape[2], groups, cin_g)
    out = np.zeros((n, oh, ow, groups, w.shape[4]))
    for a in range(kh):
        for c in range(kw):
            patch = xg[:, a * dh:a * dh + (oh - 1) * sh + 1:sh, c * dw:c * dw + (ow - 1) * sw + 1:sw]
            out += np.einsum("nhwgi,gio->nhwgo", patch, w[a, c])
    out = out.reshape(n, oh, ow, -1)
    if b is not None:
        out = out + b
    return activate(out, activation_of(layer))


def deconv2d(layer, x, w, b):
    sh, sw = spatial(layer.window("strides"))
    # The file holds the filter turned by 180 degrees in its kernel axes.
    w = w[::-1, ::-1]
    n, h, wd, _ = x.shape
    kh, kw, _, cout = w.shape
    full = np.zeros((n, (h - 1) * sh + kh, (wd - 1) * sw + kw, cout))
    for i in range(h):
        for j in range(wd):
            full[:, i * sh:i * sh + kh, j * sw:j * sw + kw] += np.einsum("nc,hwco->nhwo", x[:, i, j], w)
    head, tail = padding_of(layer)
    # The head and tail amounts crop the full result; a negative amount extends it.
    out = pad_spatial(full, [-v for v in head], [-v for v in tail])
    assert list(out.shape[1:3]) == layer.shape[1:3], (layer.name, out.shape, layer.shape)
    if b is not None:
        out = out + b
    return activate(out, activation_of(layer))


def pool2d(layer, x):
    (kh, kw), (sh, sw) = spatial(layer.window("ksize")), spatial(layer.window("strides"))
    average = layer.data("pooling")[0] == "AVERAGE"
    head, tail = padding_of(layer)
    valid = pad_spatial(np.ones(x.shape[:3] + (1,)), head, tail)
    x = pad_spatial(x, head, tail, 0.0 if average else -np.inf)
    oh, ow = layer.shape[1:3]
    acc = np.zeros(layer.shape) if average else np.full(layer.shape, -np.inf)
    count = np.zeros(layer.shape[:3] + [1])
    for a in range(kh):
        for c in range(kw):
            patch = x[:, a:a + (oh - 1) * sh + 1:sh, c:c + (ow - 1) * sw + 1:sw]
            if average:
                acc = acc + patch
                count = count + valid[:, a:a + (oh - 1) * sh + 1:sh, c:c + (ow - 1) * sw + 1:sw]
            else:
                acc = np.maximum(acc, patch)
    # Padded positions take no part: an average counts the real ones only.
    out = acc / count if average else acc
    return activate(out, activation_of(layer))


def fully_connected(layer, a, w, b, transposed):
    w = w.T if transposed else w
    out = a.reshape(-1, w.shape[0]) @ w + b
    return activate(out, activation_of(layer)).reshape(layer.shape)


def resize(layer, x):
    mode = int(layer.data("mode")[0])
    align = bool(layer.data("align_corners")[0])
    half = bool(layer.data("half_pixel_centers")[0])
    for axis in (1, 2):
        x = _resize_axis(x, axis, layer.shape[axis], mode, align, half)
    return x


def _resize_axis(x, axis, out, mode, align, half):
    size = x.shape[axis]
    scale = (size - 1) / (out - 1) if align and out > 1 else size / out
    dst = np.arange(out, dtype=np.float64)
    if mode == 0:
        if align:
            src = np.floor(dst * scale + 0.5)
        else:
            src = np.floor((dst + 0.5) * scale if half else dst * scale)
        return np.take(x, np.minimum(src, size - 1).astype(int), axis=axis)
    if mode != 1:
        raise Unsupported("resize mode %d" % mode)
    src = (dst + 0.5) * scale - 0.5 if half else dst * scale
    low = np.floor(src)
    frac = src - low
    lo = np.clip(low, 0, size - 1).astype(int)
    hi = np.clip(np.ceil(src), 0, size - 1).astype(int)
    shape = [1] * x.ndim
    shape[axis] = out
    frac = frac.reshape(shape)
    return np.take(x, lo, axis=axis) * (1 - frac) + np.take(x, hi, axis=axis) * frac


def slice_layer(layer, x):
    axes, begin, strides = layer.window("axes"), layer.window("head"), layer.window("strides")
    idx = [slice(None)] * x.ndim
    for k, axis in enumerate(axes):
        start = begin[k] + x.shape[axis] if begin[k] < 0 else begin[k]
        idx[axis] = start + strides[k] * np.arange(layer.shape[axis])
    return x[np.ix_(*[np.arange(x.shape[a])[i] if isinstance(i, slice) else i for a, i in enumerate(idx)])]


def softmax(x, axes):
    axes = tuple(axes)
    e = np.exp(x - np.max(x, axis=axes, keepdims=True))
    return e / np.sum(e, axis=axes, keepdims=True)


REDUCTIONS = {"reduce_sum": np.sum, "reduce_min": np.min, "reduce_max": np.max, "reduce_mean": np.mean,
              "reduce_product": np.prod}
UNARY = {"abs": np.abs, "sqrt": np.sqrt, "exp": np.exp, "log": np.log, "tanh": np.tanh,
         "sigmoid": lambda x: 1 / (1 + np.exp(-x)), "relu": lambda x: np.maximum(x, 0),
         "relu6": lambda x: np.clip(x, 0, 6)}
BINARY = {"add": np.add, "subtract": np.subtract, "multiply": np.multiply, "divide": np.divide, "pow": np.power}


# --- the run ---------------------------------------------------------------------------------------


def constant_value(layer):
    data = layer.data("data")
    shape = layer.window("data") if layer.window("data") is not None else layer.shape
    if data is None:
        raise Unsupported("constant %s without data" % layer.name)
    if layer.datatype is not None and layer.datatype in RAW_TYPES and np.asarray(data).dtype == np.uint8 \
            and layer.datatype != "U8":
        data = np.frombuffer(np.asarray(data, np.uint8).tobytes(), RAW_TYPES[layer.datatype])
    value = np.asarray(data).reshape(shape)
    if layer.scale is not None and len(layer.scale) and np.issubdtype(value.dtype, np.integer):
        return dequantize(layer, value)
    return value.astype(np.float64)


def run_layer(layer, ins):
    k = layer.kind
    if k == "conv2d":
        return conv2d(layer, ins[0], ins[1], ins[2] if len(ins) > 2 else None)
    if k == "deconv2d":
        return deconv2d(layer, ins[0], ins[1], ins[2] if len(ins) > 2 else None)
    if k == "pool2d":
        return pool2d(layer, ins[0])
    if k in ("dense", "linear"):
        return fully_connected(layer, ins[0], ins[1], ins[2], transposed=k == "linear")
    if k == "matmul":
        a, b = ins
        if "transpose_a" in layer.params:
            a = np.swapaxes(a, -1, -2)
        if "transpose_b" in layer.params:
            b = np.swapaxes(b, -1, -2)
        return np.matmul(a, b)
    if k == "batchnorm":
        x, mean, var, offset, scale, eps = ins
        return (x - mean) / np.sqrt(var + eps) * scale + offset
    if k == "divide" and layer.datatype in INT_RANGES and not layer.quantized:
        return np.trunc(ins[0] / ins[1])  # integers divide to integers, towards zero
    if k in BINARY:
        return BINARY[k](ins[0], ins[1])
    if k in UNARY:
        return UNARY[k](ins[0])
    if k == "rsqrt":
        return 1 / np.sqrt(ins[0] + float(layer.data("epsilon")[0]))
    if k == "leaky_relu":
        alpha = float(layer.data("alpha")[0])
        return np.where(ins[0] >= 0, ins[0], alpha * ins[0])
    if k == "prelu":
        return np.where(ins[0] >= 0, ins[0], ins[0] * ins[1])
    if k == "swish":
        x = ins[0]
        if int(layer.data("hard")[0]):
            return x * np.clip(x + 3, 0, 6) / 6
        return x / (1 + np.exp(-float(layer.data("beta")[0]) * x))
    if k == "softmax":
        axes = layer.window("axes")
        if not axes:
            raise Unsupported("softmax %s over no axis" % layer.name)
        return softmax(ins[0], axes)
    if k in REDUCTIONS:
        return REDUCTIONS[k](ins[0], axis=tuple(layer.window("axes"))).reshape(layer.shape)
    if k == "reshape":
        return ins[0].reshape(layer.window("shape"))
    if k == "shuffle":
        return np.transpose(ins[0], layer.window("axes"))
    if k == "concat":
        return np.concatenate(ins, axis=int(layer.data("axis")[0]))
    if k == "slice":
        return slice_layer(layer, ins[0])
    if k == "pad":
        value = float(np.asarray(layer.data("value")).reshape(-1)[0])
        head, tail = layer.window("head"), layer.window("tail")
        return np.pad(ins[0], list(zip(head, tail)), constant_values=value)
    if k == "resize":
        return resize(layer, ins[0])
    if k in ("quant", "dequant"):
        # Values are carried as reals: a quant layer rounds onto its own grid
        # below, a dequant layer hands on the values its input stands for.
        return ins[0]
    if k == "none" and len(ins) > 1:
        return sum(ins[1:], ins[0])
    raise Unsupported("%s layer %s" % (k, layer.name))


def run(buf, feeds, forced=None):
    """Runs an OVM file. `feeds` maps input layer names (or positions) to real
    arrays. Returns {layer name: real array} for every layer it ran.

    `forced` maps layer names to values a reference runtime computed: each such
    layer is still computed (and returned) from its inputs, but its consumers read
    the forced value, so every layer is judged on the reference's own inputs.
    """
    forced = forced or {}
    layers, inputs, _ = read_model(buf)
    computed = {}
    values = {}
    for pos, index in enumerate(inputs):
        layer = layers[index]
        x = np.asarray(feeds[layer.name] if layer.name in feeds else feeds[pos], np.float64)
        values[index] = fake_quantize(layer, x) if layer.quantized else x
    for layer in layers:
        if layer.index in values:
            continue
        if layer.kind == "constant":
            values[layer.index] = constant_value(layer)
            continue
        out = np.asarray(run_layer(layer, [values[i] for i in layer.inputs]), np.float64)
        if list(out.shape) != list(layer.shape):
            raise AssertionError("layer %s computes the shape %s, the file states %s"
                                 % (layer.name, list(out.shape), layer.shape))
        values[layer.index] = fake_quantize(layer, out) if layer.quantized else out
        computed[layer.index] = values[layer.index]
        if layer.name in forced and np.shape(forced[layer.name]) == out.shape:
            values[layer.index] = np.asarray(forced[layer.name], np.float64)
    return {layers[i].name: computed.get(i, v) for i, v in values.items()}
