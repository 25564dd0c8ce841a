"""Conversions that run through TensorFlow or MMdnn before a reader can read the model.

These are methods of ``orvane_ovm.optimizer.OrvaneOptimizer``; each leaves the reader it
builds in ``self.importer`` and returns None. TensorFlow, the calibration dataset and the
frameworks are imported only when a route runs.
"""

import functools
import os

from ._tf_inputs import (check_repeated_names, check_sample_type, check_tensor_names, fit_default_shape,
                         names_to_convert, quantize_names_error, saved_model_inputs, shape_text, signature_tensors,
                         split_names, tensor_specs)
from .tf_bridge import set_inference_types  # the quantized types, which the toolkit sets too
from .toolkit import TFLITE_ROUTE

# Quantization calibrates one input; every TensorFlow route refuses a model of several alike.
MULTI_INPUT_QUANTIZE = "Currently unable to quantize multi-input models. Please contact Brightfold support."

# The scheme and host of the TensorFlow Hub model site.
TFHUB_PREFIX = "https://tfhub.dev"

MULTIPLE_FUNCTIONS = (
    "This converter can only convert a single ConcreteFunction. "
    "Converting multiple functions is under development."
)

PYTORCH_WHEELS = "https://download.pytorch.org/whl/torch_stable.html"
PYTORCH_LOCAL_INSTALL = "https://pytorch.org/get-started/locally/"
CAFFE_INSTALL = "https://caffe.berkeleyvision.org/installation.html"


def _utils():
    # The toolkit as the optimizer module binds it, so a replacement there is seen here.
    from . import optimizer

    return optimizer.utils


def _utils_module():
    # The toolkit's own checks of a SavedModel folder, which no replacement of it offers.
    from . import toolkit

    return toolkit


# The packages of the optional extra "tensorflow", which the TensorFlow routes need.
TENSORFLOW_PACKAGES = ("tensorflow", "tensorflow_hub", "tf_keras")
# What the extra installs, by name: this works however the package was installed (a
# clone's `pip install .` included) and builds nothing again.
TENSORFLOW_EXTRA = "pip install tensorflow==2.17.1 tf-keras==2.17.0 tensorflow-hub==0.16.1 keras==3.4.1"


def _needs_tensorflow(route):
    """Names the extra to install when a package of the TensorFlow routes is missing, and
    keeps TensorFlow's log quiet while the route runs."""

    @functools.wraps(route)
    def wrapper(*args, **kwargs):
        from .tf_bridge import quiet_tensorflow

        try:
            with quiet_tensorflow():
                return route(*args, **kwargs)
        except ModuleNotFoundError as e:
            if (e.name or "").partition(".")[0] not in TENSORFLOW_PACKAGES:
                raise
            raise ModuleNotFoundError("%s: this model is converted through TensorFlow, which the extra "
                                      "'tensorflow' installs: %s" % (e, TENSORFLOW_EXTRA), name=e.name) from None

    return wrapper


def _import_tensorflow():
    # Keras SavedModel directories need the Keras 2 loader behind tf.keras.
    from .tf_bridge import prepare_environment

    prepare_environment()
    import tensorflow as tf

    return tf


def _tflite_importer():
    from .tflite_frontend import TFLiteImporter

    return TFLiteImporter


@_needs_tensorflow
def import_keras_model(self, filename, quantize, subgraph_names, samples, num_samples,
                       model_input_type, quant_norm):
    """Converts a Keras HDF5 file or Keras SavedModel directory to TFLite and reads it.

    Keras loads the model in the conversion process alone, where TensorFlow may abort:
    that process tells this one the model's inputs, and takes the samples to calibrate
    with in return."""
    check_repeated_names(subgraph_names)
    if isinstance(filename, str) and os.path.exists(filename) and not os.path.isdir(filename):
        from ._core import open_for_reading

        # TensorFlow would block on a FIFO or read a device without end.
        open_for_reading(filename).close()
    _utils_module().check_saved_model_folder(filename)
    # The reader fills the converted model's open extents with the default as it
    # came, and names each input it fills.
    reader_shape = list(self.default_shape)
    seen = {}

    def fit_inputs(inputs):
        """The samples to calibrate with, for the inputs the conversion process found."""
        seen["inputs"] = inputs
        if inputs.multiple:
            self.default_shape = [[1, *extents[1:]] for _name, extents, _dtype in inputs.each]
        else:
            # A new list of exactly the input's rank, the shape the reader converts
            # for: the caller's list is never changed.
            ((name, extents, _dtype),) = inputs.each
            self.default_shape, seen["line"] = fit_default_shape(self.default_shape, _default_shape_given(self),
                                                                 name, extents, kind="Keras")
        if not quantize:
            return None
        if inputs.multiple:
            raise ValueError(MULTI_INPUT_QUANTIZE)
        ((name, _extents, dtype),) = inputs.each
        check_sample_type(model_input_type, name, dtype)
        from orvane.calibration import Dataset

        dataset = Dataset(samples, self.default_shape, quant_norm, num_samples, model_input_type)
        # The samples go with the conversion to its process, made there one at a time.
        seen["samples"] = _utils_module()._samples_for_child(dataset.generator())
        return seen["samples"]

    converting = (filename, bool(quantize), self.input_type, self.output_type)
    tflite_model = _convert_keras_model(*converting, None, fit_inputs)
    reader = _tflite_reader(self, _tflite_importer(), tflite_model, subgraph_names, reader_shape, "Keras")
    inputs = seen["inputs"]
    if not inputs.multiple and None in inputs.each[0][1]:
        again = (lambda _inputs: seen.get("samples"))
        reader = _at_the_filled_shape(self, reader, converting + (list(self.default_shape), again), subgraph_names,
                                      inputs.each[0][0], seen["line"]) or reader
    self.importer = reader


class KerasInputs:
    """What the conversion process tells of the Keras model's inputs: whether it takes a
    list of them, and (name, extents, NumPy type) of each."""

    def __init__(self, model_input):
        self.multiple = isinstance(model_input, (list, tuple))
        tensors = model_input if self.multiple else [model_input]
        self.each = [(_keras_name(t), _keras_extents(t), _keras_dtype(t)) for t in tensors]


def _load_keras_model(filename, tf, hub):
    """The Keras model of `filename`, loaded without compiling; what keeps Keras from
    loading it is told in one line that names the file. The model's configuration is
    read first: Keras would run the Python code it holds."""
    from .tf_bridge import keras_models_load_model

    _refuse_model_code(filename)
    if float(tf.__version__[:2]) < 2.0:
        # TensorFlow 1 converts from the file itself; the model is read for its input.
        return tf.keras.models.load_model(filename, compile=False)
    is_dir = os.path.isdir(filename)
    try:
        with _utils_module().whole_tracebacks(tf):
            model = keras_models_load_model(filename, False, {"KerasLayer": hub.KerasLayer})
    except Exception as err:
        reworded = (_utils_module().reword_load_error(filename, err, tf) if is_dir else
                    _utils_module().reword_h5_error(filename, err))
        if reworded is None:
            reworded = _keras_load_refusal(filename, err)
        if reworded is None:
            raise
        raise reworded from None
    if is_dir and not isinstance(model, tf.keras.Model):
        raise _utils_module().no_keras_model_error(filename, model)
    return model


# What converts a model whose layers hold Python code, without running that code here.
MODEL_CODE_REMEDY = ("rebuild the layer from Keras's own layers and save the model again, or, in your own trusted "
                     "code, " + TFLITE_ROUTE % "the model")


def _refuse_model_code(filename):
    """Refuses a Keras model whose configuration holds Python code (the function of a
    Lambda layer, any lambda Keras saved), read as Keras would read it but before Keras
    does: loading the model would rebuild that code from its bytecode and run it."""
    found = []
    for where, config in _keras_configurations(filename):
        held = _layers_holding_code(config)
        if held:
            found = held
            break
    if not found:
        return
    layers = ", ".join("'%s' (%s)" % (name, kind) for name, kind, _what in found)
    what = sorted({w for _name, _kind, w in found})
    raise ValueError("%s holds Python code in layer%s %s: Keras stores %s in the file as compiled Python code, and "
                     "loading the model would run it; this converter runs no code from a model: %s"
                     % (where, "s" if len(found) > 1 else "", layers,
                        " and ".join("the layer's %s" % w for w in what), MODEL_CODE_REMEDY))


def _keras_configurations(filename):
    """(file, configuration) for each Keras configuration the model's loading reads: the
    model_config of an HDF5 file; each object's metadata in a Keras SavedModel folder
    (keras_metadata.pb, or the graph file of a model saved without it). What does not
    read is passed over: Keras does not load it either, and says why."""
    import json

    texts = []
    try:
        if os.path.isdir(filename):
            metadata = os.path.join(filename, "keras_metadata.pb")
            if os.path.exists(metadata):
                texts = [(metadata, t) for t in _keras_metadata(metadata)]
            else:
                graph = os.path.join(filename, "saved_model.pb")
                texts = [(graph, t) for t in _legacy_keras_metadata(graph)]
        else:
            import h5py

            with h5py.File(filename, "r") as f:
                text = f.attrs.get("model_config")
            if text is not None:
                texts = [(filename, text)]
    except Exception:
        return
    for where, text in texts:
        try:
            yield where, json.loads(text.decode("utf-8") if isinstance(text, bytes) else text)
        except (ValueError, RecursionError, TypeError, AttributeError):
            continue  # Keras cannot read it either


def _keras_metadata(path):
    """The metadata texts of keras_metadata.pb, read by a message of its layout that
    takes all Keras's own takes (its strings as bytes, its version as unknown)."""
    from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

    from ._core import open_for_reading

    proto = descriptor_pb2.FileDescriptorProto(name="orvane_ovm_keras_metadata.proto", package="orvane_ovm_keras",
                                               syntax="proto3")
    node = proto.message_type.add(name="SavedObject")
    field = descriptor_pb2.FieldDescriptorProto
    node.field.add(name="metadata", number=5, type=field.TYPE_BYTES, label=field.LABEL_OPTIONAL)
    nodes = proto.message_type.add(name="SavedMetadata")
    nodes.field.add(name="nodes", number=1, type=field.TYPE_MESSAGE, label=field.LABEL_REPEATED,
                    type_name=".orvane_ovm_keras.SavedObject")
    pool = descriptor_pool.DescriptorPool()
    pool.Add(proto)
    descriptor = pool.FindMessageTypeByName("orvane_ovm_keras.SavedMetadata")
    make = getattr(message_factory, "GetMessageClass", None)
    message = (make(descriptor) if make else message_factory.MessageFactory(pool).GetPrototype(descriptor))()
    with open_for_reading(path) as f:
        message.ParseFromString(f.read())
    return [n.metadata for n in message.nodes]


def _legacy_keras_metadata(path):
    from tensorflow.core.protobuf import saved_model_pb2

    from ._core import open_for_reading

    model = saved_model_pb2.SavedModel()
    with open_for_reading(path) as f:
        model.ParseFromString(f.read())
    return [n.user_object.metadata for graph in model.meta_graphs[:1] for n in graph.object_graph_def.nodes
            if n.WhichOneof("kind") == "user_object" and n.user_object.metadata]


def _layers_holding_code(config):
    """(layer name, layer class, what holds the code) of each layer of the configuration
    that holds Python code Keras would load: an attribute whose type says "lambda" (a
    Lambda layer's function, output_shape and mask), or a lambda saved on its own."""
    found = []
    stack = [(config, ("?", "?"), "lambda")]
    while stack:  # no recursion: a configuration can nest deeper than Python's stack
        item, layer, key = stack.pop()
        if isinstance(item, list):
            stack.extend((v, layer, key) for v in reversed(item))
            continue
        if not isinstance(item, dict):
            continue
        kind = item.get("class_name")
        if kind == "__lambda__":
            found.append(layer + (key,))
            continue
        inner = item.get("config")
        if isinstance(kind, str) and isinstance(inner, dict):
            name = inner.get("name", item.get("name", "?"))
            layer = (name if isinstance(name, str) else "?", kind)
        children = []
        for k, value in item.items():
            if isinstance(k, str) and k.endswith("_type") and value == "lambda":
                found.append(layer + (k[:-len("_type")],))
            if isinstance(value, (dict, list)):
                children.append((value, layer, k if k != "config" else key))
        stack.extend(reversed(children))
    unique = []
    for entry in found:
        if entry not in unique:
            unique.append(entry)
    return unique


# What converts a model whose code Keras cannot load here.
OWN_CODE_REMEDY = ("save the model with Keras's own layers and functions in their place, or save it as a SavedModel "
                   "(model.save('folder'), or tf.saved_model.save(model, 'folder')) where its code is loaded, and "
                   "convert that folder")


def _keras_damage(filename, err, text):
    """The error of a Keras file whose configuration Keras reads as no model's, or whose
    model takes more memory than there is, in one line naming the file; None otherwise."""
    import re

    of_kind = _utils_module()._of_kind
    if isinstance(err, RecursionError):
        return of_kind(err, "%s holds a Keras model configuration nested deeper than Keras reads (%s): no Keras "
                            "saves one so; the file is damaged, save the model again" % (filename, text))
    found = re.match(r"`model_from_config` expects a dictionary, not an? (\w+)", text)
    if found:
        return of_kind(err, "%s holds a Keras model configuration that is a %s, where Keras reads a dictionary (the "
                            "model's class and configuration): the file is damaged or holds no Keras model; save "
                            "the model again" % (filename, found.group(1)))
    found = re.search(r"GRU\(reset_after=(\w+)\) is not compatible with GRU\(reset_after=(\w+)\)", text)
    if found:
        layers = _gru_layers_without_reset_after(filename)
        named = (" (%s)" % ", ".join("'%s'" % n for n in layers)) if layers else ""
        return of_kind(err, "%s holds a GRU layer%s saved by an older Keras: its weights are those of "
                            "GRU(reset_after=%s), and its configuration, which does not say reset_after, reads as "
                            "GRU(reset_after=%s) here; set \"reset_after\": %s in the layer's configuration, or save "
                            "the model again with reset_after=%s given"
                       % (filename, named, found.group(1), found.group(2), found.group(1).lower(), found.group(1)))
    found = re.search(r"OOM when allocating tensor with shape\[([\d,]*)\] and type (\w+)", text)
    if found:
        shape = [int(d) for d in found.group(1).split(",") if d]
        size = 4
        for d in shape:
            size *= d
        line = ("memory ran out while Keras built the model of %s: a tensor of shape [%s] (%s) takes more memory than "
                "is free here" % (filename, ", ".join(str(d) for d in shape), found.group(2)))
        try:
            held = os.path.getsize(filename) if not os.path.isdir(filename) else None
        except OSError:
            held = None
        if held is not None and found.group(2) == "float" and held < size:
            line += ("; the file is smaller than that one tensor's %d bytes: its configuration announces weights it "
                     "cannot hold, so it is damaged; save the model again" % size)
        else:
            line += "; convert it where more memory is free"
        return _utils_module()._of_same_kind(err, line, _import_tensorflow())
    return None


def _gru_layers_without_reset_after(filename):
    # The GRU layers of the file's configuration that leave reset_after unsaid.
    names = []
    for _where, config in _keras_configurations(filename):
        stack = [config]
        while stack:
            item = stack.pop()
            if isinstance(item, list):
                stack.extend(item)
            elif isinstance(item, dict):
                inner = item.get("config")
                if item.get("class_name") == "GRU" and isinstance(inner, dict) and "reset_after" not in inner:
                    names.append(str(inner.get("name", "?")))
                stack.extend(v for v in item.values() if isinstance(v, (dict, list)))
    return names


def _keras_load_refusal(filename, err):
    """The error of a Keras model that Keras does not load, in one line naming the file:
    an object of the model's own code (a layer, an activation, a function), which only
    that code defines, or Keras's own reason, without the configuration it quotes.
    None for an error of another kind."""
    import json
    import re

    text = str(err)
    if isinstance(err, json.JSONDecodeError):
        return _utils_module()._of_kind(err, "%s holds a Keras model configuration that Keras cannot parse (%s); save "
                                             "the model again" % (filename, " ".join(text.split())))
    reworded = _keras_damage(filename, err, text)
    if reworded is not None:
        return reworded
    found = re.search(r"Error when deserializing class '([^']*)' using config=(.*?)\.\s*Exception encountered: (.*)",
                      text, re.S)
    where, reason = "", text
    if found:
        layer = re.match(r"\{'name': '([^']*)'", found.group(2))
        where = " in layer '%s' (%s)" % (layer.group(1), found.group(1)) if layer else " in a %s" % found.group(1)
        reason = found.group(3)
    reason = " ".join(reason.split())
    unknown = re.match(r"Unknown ([\w ]+?): '([^']*)'", reason)
    if unknown:
        kind, name = unknown.groups()
        # A plain function is saved by its name, under the class name "function".
        named = re.search(r"'class_name': 'function', 'config': '([^']*)'", found.group(2)) if found else None
        if name == "function" and named:
            name = named.group(1)
        return _utils_module()._of_kind(
            err, "%s holds the %s '%s'%s, which is of the model's own code: this converter cannot load code of the "
                 "model's own; %s" % (filename, kind, name, where, OWN_CODE_REMEDY))
    if re.match(r"Improper config format for \{'value': \[", reason):
        # How Keras writes a lambda: its compiled code, which it does not load back.
        return _utils_module()._of_kind(
            err, "%s holds a lambda%s, which is of the model's own code: this converter cannot load code of the "
                 "model's own; %s" % (filename, where, OWN_CODE_REMEDY))
    if not found:
        return None
    # Keras's reason without the configuration it may quote again.
    reason = re.sub(r"\{.{200,}\}", "{...}", reason)
    return _utils_module()._of_kind(
        err, "%s cannot be loaded by Keras%s: %s; save the model again with the Keras that converts it (tf-keras), or "
             "as a SavedModel where it loads, and convert that folder" % (filename, where, reason))


def _convert_keras_model(filename, quantize, input_type, output_type, fixed, fit_inputs):
    """TensorFlow's TFLite conversion of the Keras model, in a process of its own: its
    converter aborts the process on some models (when memory is short, say), and so may
    Keras loading it. `fit_inputs` is given the model's KerasInputs and returns the
    samples to calibrate with."""
    from .tf_bridge import ChildCrashed, run_in_child

    try:
        return run_in_child(__name__, "_keras_to_tflite", filename, quantize, input_type, output_type, fixed,
                            answer=fit_inputs)
    except ChildCrashed as crash:
        raise _keras_crash_error(filename, crash) from None


def _keras_crash_error(filename, crash):
    """The one line of a conversion process that died without a result."""
    import re
    import signal

    from .tf_bridge import address_space_limit, limit_words

    if crash.status >= 0:
        return RuntimeError("TensorFlow's TFLite conversion of the Keras model %s ended without a result (%s)"
                            % (filename, crash.cause()))
    how = "aborted (SIGABRT)" if -crash.status == signal.SIGABRT else "was " + crash.how()
    text = "TensorFlow's TFLite converter %s while converting the Keras model %s" % (how, filename)
    # Without the time and source file of TensorFlow's log line.
    last = re.sub(r"^[\d-]+ [\d:.]+: [FEWI] [^\]]*\] ", "", crash.last_line or "")
    if last:
        text += " (its last words: %s)" % last
    short = re.search(r"pthread_create|Resource temporarily unavailable|bad_alloc|[Oo]ut of memory|allocat", last)
    limit = address_space_limit()
    if limit is not None:
        text += "; " + limit_words(limit)
    elif -crash.status == signal.SIGKILL or short:
        text += ("; %s when memory runs out (or another process ended it): convert it where more memory is free"
                 % ("SIGKILL is what the kernel sends" if -crash.status == signal.SIGKILL else "it ends so"))
    return RuntimeError(text)


def _keras_to_tflite(filename, quantize, input_type, output_type, fixed):
    """The conversion process's part of _convert_keras_model, a conversation: it loads the
    model, tells its KerasInputs and is given the samples to calibrate with, then returns
    the TFLite bytes. `fixed` is None, or the shape to convert its one input for."""
    tf = _import_tensorflow()
    import tensorflow_hub as hub

    model = _load_keras_model(filename, tf, hub)
    samples = yield KerasInputs(model.input)
    if float(tf.__version__[:2]) >= 2.0:
        from .tf_bridge import tflite_converter_from_keras_model

        if fixed is None:
            converter = tflite_converter_from_keras_model(model)
        else:
            # Traced for the one shape: TensorFlow's converter then computes no extent while the model runs.
            spec = tf.TensorSpec(fixed, model.input.dtype, name=_keras_name(model.input))
            function = tf.function(model).get_concrete_function(spec)
            converter = tf.lite.TFLiteConverter.from_concrete_functions([function], model)
    else:
        from .tf_bridge import tflite_converter_from_keras_model_file

        del model
        converter = tflite_converter_from_keras_model_file(filename)

    if quantize:
        converter.optimizations = [tf.lite.Optimize.DEFAULT, tf.lite.OpsSet.SELECT_TF_OPS]
        converter.representative_dataset = samples if callable(samples) else (lambda: iter(samples))
        set_inference_types(converter, tf, input_type, output_type)

    try:
        return converter.convert()
    except MemoryError:
        raise  # the memory a conversion asks for is told as such, not as a fault of the model
    except Exception as first:
        if quantize:
            converter.experimental_new_quantizer = False
        else:
            converter.experimental_new_converter = False
        try:
            return converter.convert()
        except MemoryError:
            raise
        except Exception:
            # The older converter's own failure (its program missing, say) hides the cause.
            raise _keras_conversion_error(filename, first) from None


def _keras_conversion_error(filename, err):
    """TensorFlow's converter's refusal of the Keras model, in its own words: its first
    error, without the MLIR locations and the Python frames it lists."""
    import re

    text = str(err)
    errors = [m.group(1).strip() for m in re.finditer(r"(?:^|\s|\))error: (.*)", text)]
    # Advice of flags to set says nothing of the model.
    causes = [e for e in errors if not e.startswith(("failed to legalize", "Lowering tensor list ops is failed",
                                                     "failed while converting"))]
    cause = (causes or errors or [text.split("<unknown>")[0].strip()])[0]
    cause = " ".join(cause.split()) or type(err).__name__
    if len(cause) > 300:
        cause = cause[:297] + "..."
    if "element_shape to be static" in cause:
        # A recurrent layer's loop over the sequence keeps a list of the batch's steps, which an open batch
        # leaves without a shape; unrolled, the layer is plain operations this converter reads.
        remedy = ("a recurrent layer (LSTM, GRU, SimpleRNN) loops over the sequence with an open batch: build it "
                  "with unroll=True over a sequence of a stated length and save the model again")
    else:
        remedy = "change what it names in the model and save the model again"
    return ValueError("TensorFlow's TFLite converter cannot convert the Keras model %s: %s; %s"
                      % (filename, cause, remedy))


def _at_the_filled_shape(self, reader, converting, subgraph_names, name, line):
    """The reader of the model converted again with its input fixed at default_shape,
    where converted with its open extents it holds operators this converter does not
    support: TensorFlow's converter writes the shape arithmetic of the open extents as
    operations. None where that does not help: the first conversion stands."""
    check = getattr(reader, "unsupported_operator_types", None)
    try:
        unsupported = check() if check is not None else []
    except ValueError:
        return None  # the reader says what is wrong with the names it is cut at
    if not unsupported:
        return None
    try:
        fixed_model = _convert_keras_model(*converting)
    except Exception:
        return None
    fixed = _tflite_reader(self, _tflite_importer(), fixed_model, subgraph_names, list(self.default_shape), "Keras")
    try:
        if fixed.unsupported_operator_types():
            return None
    except ValueError:
        return None
    print("%s; converted with the input fixed at %s: with the open extents TensorFlow's converter writes operators "
          "this converter does not support (%s)." % (line.rstrip("."), shape_text(self.default_shape),
                                                     ", ".join(unsupported)))
    self._filled_inputs = [name]
    return fixed


def _keras_name(tensor):
    # A Keras input is named by its layer: "image" of "image:0".
    return tensor.name.rpartition(":")[0] if tensor.name.rpartition(":")[2].isdigit() else tensor.name


def _keras_extents(tensor):
    return [None if e is None or e == -1 else int(e) for e in tensor.shape]


def _keras_dtype(tensor):
    dtype = getattr(tensor, "dtype", None)
    return getattr(dtype, "as_numpy_dtype", None) if getattr(dtype, "is_numpy_compatible", False) else None


def _default_shape_given(self):
    # A conversion object of another make says nothing: its shape counts as given.
    return bool(getattr(self, "_default_shape_given", True))


def _tflite_reader(self, reader_class, model, subgraph_names, default_shape, model_kind=None):
    """The TFLite reader of a route's converted model, with the default shape it fills the
    model's open extents with: the one the caller gave, or the built-in one, marked as
    not given. `model_kind` is the kind of model converted, which its lines name."""
    kind = {} if model_kind is None else {"model_kind": model_kind}
    subgraph_names = _signed_tensors(self, model, subgraph_names)
    return reader_class(model, subgraph_names=subgraph_names, default_shape=default_shape,
                        default_shape_given=_default_shape_given(self), **kind)


def _signed_tensors(self, model, subgraph_names):
    """`subgraph_names` with each name the converted model's signature gives a tensor (a
    SavedModel's input "img") replaced by that tensor's name ("serving_default_img:0"),
    which the reader cuts at; a name that is a tensor's own stays. The optimizer keeps
    what was replaced, for the command line's check of the names."""
    try:
        given = split_names(subgraph_names)
    except ValueError:
        return subgraph_names  # the reader says what is wrong with them
    if not any(given):
        return subgraph_names
    signed = signature_tensors(model)
    if not signed:
        return subgraph_names
    replaced = {}
    pair = []
    for names, entry in zip(given, signed):
        pair.append([entry.get(n, n) for n in names])
        replaced.update((n, entry[n]) for n in names if n in entry)
    if not replaced:
        return subgraph_names
    self._signature_names = replaced
    return pair


@_needs_tensorflow
def import_saved_model(self, filename, quantize, subgraph_names, samples, num_samples,
                       model_input_type, quant_norm):
    """Converts a SavedModel directory or TensorFlow Hub model to TFLite and reads it."""
    check_repeated_names(subgraph_names)
    is_hub = filename.startswith(TFHUB_PREFIX) or os.path.isfile(filename + "/tfhub_module.pb")
    dataset_gen = None
    # The shape a Hub model is called on is the one the reader reads.
    reader_shape = list(self.default_shape)
    if not is_hub and quantize:
        _keep_saved_model_extents(self, filename, model_input_type)
    if quantize:
        from orvane.calibration import Dataset

        dataset = Dataset(samples, self.default_shape, quant_norm, num_samples, model_input_type)
        dataset_gen = dataset.generator()

    common = dict(quantize=quantize, input_type=self.input_type, output_type=self.output_type,
                  dataset_gen=dataset_gen)
    if is_hub:
        # A Hub model is a function: it is converted for the one input it is called on.
        _called_on_the_default(self, filename, "The TensorFlow Hub model %s" % filename)
        model = _utils().graph_def_from_tfhub_model(
            self.default_shape, filename, model_input_type=model_input_type, **common)
    else:
        try:
            model = _utils().graph_def_from_saved_model(
                self.default_shape, filename, model_input_type=model_input_type, **common)
        except ValueError as err:
            if not err.args or err.args[0] != MULTIPLE_FUNCTIONS:
                raise
            _called_on_the_default(self, filename, "The SavedModel %s holds several functions; its own" % filename)
            model = _utils().graph_def_from_tfhub_model(self.default_shape, filename, **common)

    self.importer = _tflite_reader(self, _tflite_importer(), model, subgraph_names, reader_shape, "TensorFlow")


def _called_on_the_default(self, filename, subject):
    """Names the model called on an input of the default shape, which fills all of it."""
    print("%s is called on an input of the default shape %s." % (subject, shape_text(self.default_shape)))
    self._filled_inputs = [filename]


@_needs_tensorflow
def import_tf_1_x_model(self, filename, quantize, subgraph_names, samples, num_samples,
                        model_input_type, quant_norm, user_ops):
    """Reads a frozen TensorFlow graph: converted to quantized TFLite, or read as a graph."""
    graph = _check_graph_def(filename)
    _refuse_mmdnn_graph(filename, graph)
    origin = "the frozen graph %s" % filename
    from ._tf_graph import Cut, check_nodes

    check_nodes(graph, origin)
    if quantize:
        input_names, output_names = split_names(subgraph_names)
        if not input_names or not output_names:
            raise quantize_names_error(graph, input_names, output_names)
        check_tensor_names(graph, input_names, output_names)
        cut = Cut(graph, origin, input_names, output_names, (True, True), quantizing=True)
        cut.check()
        tf = _import_tensorflow()
        from .tf_bridge import tflite_converter_from_frozen_graph

        _keep_placeholder_extents(self, graph, input_names, model_input_type)
        if len(input_names) > 1:
            raise ValueError(MULTI_INPUT_QUANTIZE)
        input_shapes = {input_names[0]: self.default_shape}
        from orvane.calibration import Dataset

        dataset = Dataset(samples, self.default_shape, quant_norm, num_samples, model_input_type)
        with cut.file(filename) as path, cut.converting():
            converter = tflite_converter_from_frozen_graph(path, input_names, output_names, input_shapes)
            converter.optimizations = [tf.lite.Optimize.DEFAULT]
            converter.representative_dataset = dataset.generator()
            converter.experimental_new_converter = True
            set_inference_types(converter, tf, self.input_type, self.output_type)
            try:
                tflite_model = converter.convert()
            except Exception as first:
                converter.experimental_new_converter = False
                try:
                    tflite_model = converter.convert()
                except Exception:
                    # The older converter's own failure (its program missing, say) hides the cause.
                    raise first from None
        from . import optimizer
        from ._tf_graph import one_output_each

        tflite_model = one_output_each(tflite_model, output_names, origin)
        # The names were checked against the graph: the converted model may call a tensor otherwise (an
        # Identity of x is x), and its reader then keeps the outputs the converter gave.
        self._names_checked = True
        self.importer = _tflite_reader(self, optimizer.TFLiteImporter, tflite_model, subgraph_names,
                                       self.default_shape)
        return

    from .tensorflow_frontend import TensorflowImporter

    # Refused here, where the file can be named, rather than when the reader runs.
    names_to_convert(graph, subgraph_names, origin)
    self.importer = TensorflowImporter(graph, default_shape=self.default_shape if _default_shape_given(self) else None,
                                       user_ops=user_ops, subgraph_names=subgraph_names)
    self.importer.origin = origin


def _refuse_mmdnn_graph(filename, graph):
    """An MMdnn IR graph given by its .pb name parses as a GraphDef too, one without a
    placeholder to convert from: it is named for what it is."""
    if any(node.op.startswith("Placeholder") for node in graph.node):
        return
    from ._core import holds_mmdnn_ir_graph

    if holds_mmdnn_ir_graph(filename):
        raise ValueError(_mmdnn_by_prefix("%s holds an MMdnn IR graph, not a frozen TensorFlow graph" % filename,
                                          filename))


def _refuse_frozen_graph(graph):
    """A frozen TensorFlow graph named without its .pb is taken for an MMdnn IR path prefix,
    whose reader reads none of its attributes: it is named for what it is."""
    from ._core import holds_mmdnn_ir_graph, holds_tensorflow_graph

    if not holds_mmdnn_ir_graph(graph) and holds_tensorflow_graph(graph):
        raise ValueError("%s reads as a frozen TensorFlow graph, not an MMdnn IR graph, and a name without .pb is "
                         "taken for an MMdnn IR path prefix: give its name with .pb, %s" % (graph, graph))


def _keep_saved_model_extents(self, filename, model_input_type):
    """Takes the shape the SavedModel's one input is converted for into default_shape, for
    the representative input, which must have the model's shape; checks the input's type
    against that of the calibration samples."""
    if not os.path.isfile(os.path.join(filename, "saved_model.pb")):
        return  # the conversion says what the folder lacks
    _utils_module().check_saved_model_folder(filename)  # before the graph file is read
    _import_tensorflow()
    found = saved_model_inputs(filename)
    if found is None:
        return
    if len(found) > 1:
        raise ValueError(MULTI_INPUT_QUANTIZE)
    ((name, extents, dtype),) = found
    check_sample_type(model_input_type, name, dtype)
    if extents is not None:
        self.default_shape, _line = fit_default_shape(self.default_shape, _default_shape_given(self), name, extents)


def _keep_placeholder_extents(self, graph, input_names, model_input_type):
    """Takes the shape the frozen graph's first input is converted for into default_shape,
    naming it where the default fills open extents: TensorFlow refuses to give a tensor
    another shape. Checks its type against that of the calibration samples."""
    name = input_names[0]
    extents, dtype = tensor_specs(graph, [name])[name]
    check_sample_type(model_input_type, name, dtype)
    if extents is None:
        return
    if None not in extents:
        self.default_shape = list(extents)
        return
    placeholder = any(n.name == name and n.op.startswith("Placeholder") for n in graph.node)
    self.default_shape, line = fit_default_shape(self.default_shape, _default_shape_given(self), name, extents,
                                                 cut=not placeholder)
    self._filled_inputs = [name]
    print(line)


def _check_graph_def(filename):
    """The TensorFlow GraphDef the file holds; a DecodeError that names the file when it
    holds none, a ValueError when the one it holds has no nodes."""
    from google.protobuf.message import DecodeError
    from tensorflow.core.framework import graph_pb2

    from ._core import open_for_reading

    graph = graph_pb2.GraphDef()
    with open_for_reading(filename) as f:
        data = f.read()
    try:
        graph.ParseFromString(data)
    except DecodeError as err:
        raise DecodeError(_no_graph_def(filename, err)) from None
    if not graph.node:
        # An empty file reads as an empty GraphDef: no graph to convert at all.
        raise ValueError("%s holds no TensorFlow graph: it reads as a GraphDef without nodes (%d bytes); a frozen "
                         "graph's .pb file holds the graph's nodes and their weights" % (filename, len(data)))
    return graph


def _no_graph_def(filename, err):
    """Why a .pb file that does not parse as a TensorFlow GraphDef is not converted."""
    text = "%s is no TensorFlow GraphDef (%s), which a frozen graph's .pb file holds" % (
        filename, " ".join(str(err).split()) or "it does not parse")
    if os.path.basename(filename) == "saved_model.pb":
        return "%s; it is the graph file of a SavedModel, which is given by its folder: convert %s" % (
            text, os.path.dirname(filename) or ".")
    return _mmdnn_by_prefix(text, filename)


def _mmdnn_by_prefix(text, filename):
    prefix = filename[:-len(".pb")] if filename.endswith(".pb") else filename
    return ("%s; an MMdnn IR model is given by its path prefix (%s for %s.pb and %s.npy) or by its folder, not by "
            "its .pb file" % (text, prefix, os.path.basename(prefix), os.path.basename(prefix)))


def _mmdnn_importer():
    from .mmdnn_frontend import MMdnnImporter

    return MMdnnImporter


def _require(module, hint):
    try:
        return __import__(module)
    except ImportError:
        raise ImportError(hint) from None


def import_pytorch_model(self, filename, user_ops):
    """Converts a PyTorch model to MMdnn IR and reads that."""
    MMdnnImporter = _mmdnn_importer()
    torch = _require(
        "torch",
        "torch module not found, please install PyTorch 0.4 by running pip install "
        "torch===0.4.0 torchvision===0.2.1 -f " + PYTORCH_WHEELS +
        " if that does not work consult PyTorch's instructions: " + PYTORCH_LOCAL_INSTALL)
    # An explicit check: it must hold under python -O too.
    if torch.__version__ != "0.4.0":
        raise AssertionError("MMdnn only supports PyTorch 0.4.0. Please downgrade pytorch to "
                             "version 0.4.0 and torchvision to 0.2.1")
    graph_prefix = _utils().convert_to_mmdnn(self.default_shape, "pytorch", filename, "")
    self.importer = MMdnnImporter(graph_prefix, default_shape=self.default_shape, user_ops=user_ops)


def import_mmdnn_model(self, filename, user_ops):
    """Reads a model already in MMdnn IR."""
    MMdnnImporter = _mmdnn_importer()
    graph_prefix = _utils().get_mmdnn_model(filename)
    _refuse_frozen_graph(graph_prefix + ".pb")
    if not os.path.isfile(graph_prefix + ".npy"):
        print("Warning! No weights were found. Converting without weights.")
    self.importer = MMdnnImporter(graph_prefix, default_shape=self.default_shape, user_ops=user_ops)


def import_mxnet_model(self, filename, user_ops):
    """Converts an MXNet model to MMdnn IR and reads that."""
    MMdnnImporter = _mmdnn_importer()
    _require("mxnet", "mxnet module not found, please install mxnet by using 'pip install mxnet'")
    params_file, json_file = _utils().get_mxnet_model(filename)
    graph_prefix = _utils().convert_to_mmdnn(self.default_shape, "mxnet", json_file, params_file)
    self.importer = MMdnnImporter(graph_prefix, default_shape=self.default_shape, user_ops=user_ops)


def import_caffe_model(self, filename, user_ops):
    """Converts a Caffe model to MMdnn IR and reads that."""
    MMdnnImporter = _mmdnn_importer()
    _require("caffe", "caffe module not found, please install caffe. Consult " + CAFFE_INSTALL +
             " for help.")
    proto_file, caffe_model_file = _utils().get_caffe_model(filename)
    graph_prefix = _utils().convert_to_mmdnn(self.default_shape, "caffe", proto_file, caffe_model_file)
    self.importer = MMdnnImporter(graph_prefix, default_shape=self.default_shape, user_ops=user_ops)
