"""Services the conversion driver calls by name (bound there as ``utils``): model-type
probes, the SavedModel and TensorFlow Hub conversions to TFLite, and the MMdnn IR
conversions of PyTorch, MXNet and Caffe models.

TensorFlow and MMdnn are imported only inside the functions that need them.
"""

import contextlib
import glob
import logging
import os
import sys

import numpy as np

from orvane_ovm._lazy import FLOAT32, bind, resolved

# Only the MMdnn conversions run a subprocess: loaded when they do.
subprocess = bind("subprocess")

MULTIPLE_FUNCTIONS = (
    "This converter can only convert a single ConcreteFunction. "
    "Converting multiple functions is under development."
)


def _import_tensorflow():
    from .tf_bridge import prepare_environment

    prepare_environment()
    import tensorflow as tf

    return tf


def _is_dir(path):
    return isinstance(path, str) and os.path.isdir(path)


# --- probes -----------------------------------------------------------------------

def saved_model_exists(path):
    """A TensorFlow SavedModel directory (an address or any other path gives False)."""
    return _is_dir(path) and (os.path.isfile(os.path.join(path, "saved_model.pb"))
                              or os.path.isfile(os.path.join(path, "saved_model.pbtxt")))


def nnef_model_exists(path):
    """An NNEF graph directory (holding graph.nnef) or an NNEF graph file."""
    if not isinstance(path, str):
        return False
    if _is_dir(path):
        return os.path.isfile(os.path.join(path, "graph.nnef"))
    return path.endswith(".nnef") and os.path.isfile(path)


def _mmdnn_prefix(path):
    if not isinstance(path, str):
        return None
    if os.path.isfile(path + ".pb"):
        return path
    if _is_dir(path):
        from ._core import mmdnn_folder_prefix

        return mmdnn_folder_prefix(path)
    return None


def mmdnn_model_exists(path):
    """An MMdnn IR model: a path prefix with a ".pb" graph, or a directory holding one (a
    directory holding several is a ValueError naming their prefixes)."""
    return _mmdnn_prefix(path) is not None


def get_mmdnn_model(path):
    """The IR path prefix of an MMdnn IR model."""
    prefix = _mmdnn_prefix(path)
    if prefix is None:
        raise ValueError("No MMdnn IR graph found at " + str(path))
    return prefix


def _single(path, pattern):
    found = sorted(glob.glob(os.path.join(path, pattern)))
    return found[0] if len(found) == 1 else None


def mxnet_model_exists(path):
    """An MXNet model directory: one "*-symbol.json" network and one "*.params" file."""
    return _is_dir(path) and _single(path, "*-symbol.json") is not None and \
        _single(path, "*.params") is not None


def get_mxnet_model(path):
    """(parameters file, network file) of an MXNet model directory."""
    if not mxnet_model_exists(path):
        raise ValueError("No MXNet model found at " + str(path))
    return _single(path, "*.params"), _single(path, "*-symbol.json")


def caffe_model_exists(path):
    """A Caffe model directory: one ".prototxt" network and one ".caffemodel" file."""
    return _is_dir(path) and _single(path, "*.prototxt") is not None and \
        _single(path, "*.caffemodel") is not None


def get_caffe_model(path):
    """(network file, weights file) of a Caffe model directory."""
    if not caffe_model_exists(path):
        raise ValueError("No Caffe model found at " + str(path))
    return _single(path, "*.prototxt"), _single(path, "*.caffemodel")


# --- TensorFlow conversions ----------------------------------------------------------

def _configure(converter, tf, quantize, input_type, output_type, dataset_gen):
    if quantize:
        converter.optimizations = [tf.lite.Optimize.DEFAULT]
        converter.representative_dataset = dataset_gen
        from .tf_bridge import set_inference_types

        set_inference_types(converter, tf, input_type, output_type)


# --- before TensorFlow reads a SavedModel folder ----------------------------------------

def _memory_limits():
    """What the system says a new process may still take, in bytes: the memory (and swap)
    available, the room left under this control group's limit, and the address-space and
    data limits of this process, which its children inherit."""
    found = []
    try:
        with open("/proc/meminfo") as f:
            info = {k: v.split() for k, _, v in (line.partition(":") for line in f)}
        found.append((int(info["MemAvailable"][0]) + int(info.get("SwapFree", ["0"])[0])) * 1024)
    except (OSError, KeyError, ValueError, IndexError):
        pass
    for limit, usage in (("/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory.current"),
                         ("/sys/fs/cgroup/memory/memory.limit_in_bytes",
                          "/sys/fs/cgroup/memory/memory.usage_in_bytes")):
        try:
            with open(limit) as f, open(usage) as g:
                found.append(int(f.read()) - int(g.read()))
        except (OSError, ValueError):  # "max": no limit
            pass
    try:
        import resource

        for which in (resource.RLIMIT_AS, resource.RLIMIT_DATA):
            soft = resource.getrlimit(which)[0]
            if soft != resource.RLIM_INFINITY:
                found.append(soft)
    except (ImportError, OSError, ValueError):
        pass
    return found


def memory_available():
    """The bytes of memory a new process can take at most; None when the system does not say."""
    limits = _memory_limits()
    return max(0, min(limits)) if limits else None


def check_saved_model_folder(path):
    """Refuses a SavedModel folder TensorFlow cannot read without harm, before it reads it:
    an entry that is neither a regular file nor a folder (TensorFlow would wait on a FIFO
    for ever), and a graph file larger than the memory there is (TensorFlow reads it
    whole, into a buffer and a message, and fails only after taking the memory).
    Anything but a local folder (a TensorFlow Hub address) passes."""
    if not _is_dir(path):
        return
    from ._core import check_folder_holds_only_files

    check_folder_holds_only_files(path, "the SavedModel")
    graph = os.path.join(path, "saved_model.pb")
    try:
        size = os.stat(graph).st_size
    except OSError:
        return
    available = memory_available()
    if available is not None and 2 * size > available:
        raise RuntimeError(
            "'%s' holds %d bytes, and TensorFlow needs about twice that, %d bytes, to read it, but only %d bytes of "
            "memory are available here: the SavedModel cannot be read in the memory there is; convert it where more "
            "memory is free" % (graph, size, 2 * size, available))


# What converts a Keras model that this converter does not load from its file: TensorFlow's
# converter reads the model object, in the user's own code. "%s" is what is written.
TFLITE_ROUTE = "write %s to a .tflite file with tf.lite.TFLiteConverter.from_keras_model(model).convert() and convert " \
               "that file"

# What converts a Keras 3 model: TensorFlow's converter reads the model object itself.
KERAS3_REMEDY = (TFLITE_ROUTE % "it") + (", or build and save the model with tf-keras (TF_USE_LEGACY_KERAS=1 set "
                                          "before TensorFlow loads)")


def graph_def_from_saved_model(input_shape, path, quantize=False, model_input_type=FLOAT32,
                               input_type="none", output_type="none", dataset_gen=None):
    """Converts a SavedModel directory into TFLite flatbuffer bytes.

    TensorFlow's converter aborts the whole process on some SavedModels, so the
    conversion runs in a child process; the representative samples go with it."""
    from .tf_bridge import ChildCrashed, run_in_child

    check_saved_model_folder(path)
    samples = _samples_for_child(dataset_gen) if quantize and dataset_gen is not None else None
    try:
        return run_in_child(__name__, "_saved_model_to_tflite", path, bool(quantize), input_type,
                            output_type, samples)
    except ChildCrashed as crash:
        raise _crash_error(path, crash) from None


def _samples_for_child(dataset_gen):
    """What takes the representative samples to the conversion child: the calibration
    dataset itself, which makes them there one at a time, or, for another kind of
    generator, its samples made here (the child could not import a function of the
    caller's)."""
    from orvane.calibration import Samples

    return dataset_gen if type(dataset_gen) is Samples else list(dataset_gen())


def _crash_error(path, crash):
    """The error of a conversion child that died without a result."""
    import signal

    from .tf_bridge import address_space_limit, limit_words

    if crash.status >= 0:
        return RuntimeError("the conversion of the SavedModel '%s' ended without a result (%s)"
                            % (path, crash.cause()))
    if _is_keras3_saved_model(path) or "keras" in crash.last_line.lower():
        return ValueError(
            "TensorFlow's TFLite converter crashed on the SavedModel '%s' (%s). It does so on a Keras 3 "
            "model saved by tf.saved_model.save: %s" % (path, crash.cause(), KERAS3_REMEDY))
    text = "TensorFlow's TFLite converter was %s while converting the SavedModel '%s'" % (crash.how(), path)
    if crash.last_line:
        text += " (its last words: %s)" % crash.last_line
    limit = address_space_limit()
    if limit is not None:
        text += "; " + limit_words(limit)
    elif -crash.status == signal.SIGKILL:
        text += ("; SIGKILL is what the kernel sends when memory runs out (or another process ended it): "
                 "convert it where more memory is free")
    return RuntimeError(text)


def _is_keras3_saved_model(path):
    """Whether the SavedModel holds a Keras 3 model: its objects track the layers' node
    lists (_inbound_nodes), and none is one of tf-keras's (_tf_keras_...)."""
    keras3, tf_keras = b"_inbound_nodes", b"_tf_keras_"
    found, tail = False, b""
    try:
        from ._core import open_for_reading

        with open_for_reading(os.path.join(path, "saved_model.pb")) as f:
            while True:
                chunk = f.read(1 << 20)
                if not chunk:
                    return found
                window = tail + chunk
                if tf_keras in window:
                    return False
                found = found or keras3 in window
                tail = window[-max(len(keras3), len(tf_keras)):]  # a name cut by the chunk's end
    except (OSError, ValueError):
        return False


def _variables_files(path):
    folder = os.path.join(path, "variables")
    return sorted(glob.glob(os.path.join(glob.escape(folder), "variables.data-*")))


NO_METAGRAPH = ("'%s' holds no MetaGraph (the graph and signatures a SavedModel is loaded from): the file is damaged "
                "or no SavedModel; save the model again")


def _damaged_file_error(path, err, tf):
    """TensorFlow's error on a damaged SavedModel, reworded to name the SavedModel and the
    file that is damaged; None for other errors."""
    text = " ".join(str(err).split())
    graph = os.path.join(path, "saved_model.pb")
    index = os.path.join(path, "variables", "variables.index")
    if isinstance(err, ValueError) and "0 MetaGraphs" in text:
        return ValueError(NO_METAGRAPH % graph)
    if "Failed to find any matching files for" in text and not os.path.exists(index):
        # TensorFlow adds advice on devices that a missing folder has nothing to do with.
        return _of_kind(err, "the SavedModel '%s' lacks its variables: '%s' is missing, and its graph has variables "
                             "to restore; copy the whole SavedModel folder (saved_model.pb with its variables "
                             "folder), or save the model again" % (path, index))
    if isinstance(err, OSError) and text.startswith("Cannot parse file"):
        cause = " ".join(str(err.__cause__ or "").split())
        return OSError("'%s' is damaged: it does not read as a SavedModel%s; save the model again"
                       % (graph, " (%s)" % cause if cause else ""))
    if isinstance(err, IndexError) and "Read less bytes than requested" in text:
        data = _variables_files(path) or [os.path.join(path, "variables", "variables.data-*")]
        what = ("'%s' is" % data[0]) if len(data) == 1 else "one of %s is" % ", ".join("'%s'" % d for d in data)
        return IndexError("the SavedModel '%s' has a damaged variables file: %s cut short, it holds fewer bytes "
                          "than '%s' says (%s); save the model again" % (path, what, index, text))
    if isinstance(err, tf.errors.OpError):
        import re

        # The function TensorFlow ran to restore the variables says nothing to the user.
        text = re.sub(r"\{\{function_node [^}]*\}\}\s*", "", text)
        shard = re.search(r"\bshard (\d+)\b", text)
        data = _variables_files(path)
        if shard:
            named = [d for d in data if d.rsplit("variables.data-", 1)[1].startswith("%05d-" % int(shard.group(1)))]
            damaged = named[0] if named else os.path.join(path, "variables", "variables.data-*")
        elif "variables.index" in text or "sstable" in text:
            damaged = index
        elif len(data) == 1:
            damaged = data[0]
        else:
            return None
        reworded = ("the SavedModel '%s' has a damaged variables file: '%s' does not hold what TensorFlow reads "
                    "from it (%s); save the model again" % (path, damaged, text))
        extra = (err.error_code,) if type(err) is tf.errors.OpError else ()
        return type(err)(None, None, reworded, *extra)
    return None


def _graph_file_damage(path, err):
    """The error of a SavedModel whose graph file does not read as one or holds no
    MetaGraph, of the kind of `err` (what the loader raised on it); None otherwise. Read
    only after the loader failed, so a sound model is read once."""
    from google.protobuf.message import DecodeError
    from tensorflow.core.protobuf import saved_model_pb2

    from ._core import open_for_reading

    graph = os.path.join(path, "saved_model.pb")
    model = saved_model_pb2.SavedModel()
    try:
        with open_for_reading(graph) as f:
            model.ParseFromString(f.read())
    except DecodeError as e:
        text = "'%s' is damaged: it does not read as a SavedModel (%s); save the model again" % (graph, e)
    except (OSError, ValueError):
        return None
    else:
        if model.meta_graphs:
            return None
        text = NO_METAGRAPH % graph
    return _of_kind(err, text)


def _of_kind(err, text):
    """An error of the kind of `err` whose text is `text`; a ValueError when that kind
    cannot be made with a text alone."""
    try:
        reworded = type(err)(text)
        if str(reworded) == text:
            return reworded
    except Exception:
        pass
    return ValueError(text)


def reword_h5_error(path, err):
    """The error of loading the HDF5 file at `path` (`err`), reworded to name the file when
    it does not open as one, or when a Keras 3 model was saved to it: the Keras that reads
    .h5 files here is tf-keras, which fails on such a file with the text of whichever layer
    it first cannot build. None for other failures."""
    import re

    try:
        import h5py

        with h5py.File(path, "r") as f:
            version = f.attrs.get("keras_version", "")
            configured = "model_config" in f.attrs
    except OSError as e:
        # "Unable to synchronously open file (file signature not found)": the cause is in parentheses.
        found = re.fullmatch(r"[^(]*\((.*)\)", " ".join(str(e).split()))
        return _of_kind(err, "%s is damaged or no HDF5 file, which a Keras model is saved to (%s); save the model "
                             "again" % (path, found.group(1) if found else str(e)))
    except Exception:
        return None
    if not configured:
        return _of_kind(err, "%s holds no Keras model (no model_config among its attributes), only other HDF5 data; "
                             "save the model with tf-keras's model.save('model.h5') (TF_USE_LEGACY_KERAS=1 set before "
                             "TensorFlow loads), or %s" % (path, TFLITE_ROUTE % "it"))
    if isinstance(version, bytes):
        version = version.decode("utf-8", "replace")
    if not str(version).startswith("3."):
        return None
    return _of_kind(err, "%s holds a model saved by Keras %s, whose .h5 files the Keras that reads them here "
                         "(tf-keras) does not read: %s" % (path, version, KERAS3_REMEDY))


def reword_load_error(path, err, tf):
    """What loading the SavedModel folder at `path` raised, reworded to name the SavedModel and
    its damaged file when one is; None when the error is of another cause."""
    for reword in (_unreadable_graph_file, _damage_where_read, _damaged_file_error):
        reworded = reword(path, err, tf)
        if reworded is not None:
            return reworded
    return _graph_file_damage(path, err)


# --- a SavedModel file that TensorFlow or Keras failed to read ---------------------------

class TextKeyError(KeyError):
    """A KeyError that reads as its message, not as a quoted key."""

    def __str__(self):
        return str(self.args[0]) if len(self.args) == 1 else super().__str__()


TextKeyError.__name__ = "KeyError"  # what the user is told; pickled by its own name


def _library_words(err):
    """The text of `err` on one line. A KeyError's key is shown as Python shows it (an
    empty or unprintable name stays visible), unless TensorFlow put a sentence there."""
    text = str(err)
    if len(err.args) > 1 and all(isinstance(a, str) for a in err.args):
        text = " ".join(err.args)  # a message given in parts, not a tuple
    if isinstance(err, KeyError) and len(err.args) == 1:
        key = err.args[0]
        if not (isinstance(key, str) and " " in key and key.endswith(".")):
            return repr(key)
        text = key
    return " ".join(text.split())


def _of_same_kind(err, text, tf=None):
    """An error of the type of `err` whose text is `text`, keeping what else the type
    holds (a JSONDecodeError's document and position, a TensorFlow error's code)."""
    if isinstance(err, KeyError):
        return TextKeyError(text)
    if tf is not None and isinstance(err, tf.errors.OpError):
        extra = (err.error_code,) if type(err) is tf.errors.OpError else ()
        return type(err)(None, None, text, *extra)
    import copy

    try:
        reworded = copy.copy(err)
        reworded.args = (text,)
        reworded.__cause__ = reworded.__context__ = None
        if str(reworded) == text:
            return reworded
    except Exception:
        pass
    return _of_kind(err, text)


def _unreadable_graph_file(path, err, tf):
    """The error of a SavedModel whose graph file is a folder or cannot be read, which
    TensorFlow reports as some other fault (a file read as empty, a damaged variables
    file); None when saved_model.pb reads. Read only after the loader failed."""
    from ._core import open_for_reading

    graph = os.path.join(path, "saved_model.pb")
    if not os.path.lexists(graph):
        return None
    if os.path.isdir(graph):
        cause = "is a folder"
    else:
        try:
            with open_for_reading(graph) as f:
                while f.read(1 << 20):
                    pass
            return None
        except OSError as e:
            cause = "cannot be read (%s)" % (e.strerror or e)
            if os.path.islink(graph):
                cause += ", a link to '%s'" % os.readlink(graph)
        except ValueError:
            return None
    return _of_same_kind(err, "the SavedModel '%s' is damaged: its graph file '%s' %s; save the model again (%s)"
                         % (path, graph, cause, _library_words(err)), tf)


@contextlib.contextmanager
def whole_tracebacks(tf):
    """Keeps the frames of TensorFlow and Keras on the tracebacks of what a load raises in
    this thread, which they otherwise cut away: where a load failed tells which file of the
    SavedModel is damaged."""
    filtering = tf.debugging.is_traceback_filtering_enabled()
    tf.debugging.disable_traceback_filtering()
    try:
        yield
    finally:
        if filtering:
            tf.debugging.enable_traceback_filtering()


# Where TensorFlow and Keras read a file of a SavedModel: the end of the reading
# function's source path and its name.
_GRAPH_FUNCTIONS = ("/saved_model/function_deserialization.py", "load_function_def_library")
# Where the functions are put in the order they call each other, which has no cycle.
_FUNCTION_ORDER = ("/saved_model/function_deserialization.py", "_sort_function_defs")
# Where the objects of the graph take the functions they name from its library.
_GRAPH_OBJECTS = (("/saved_model/function_deserialization.py", "setup_bare_concrete_function"),
                  ("/saved_model/function_deserialization.py", "recreate_function"))
_KERAS_METADATA = ("/saved_model/json_utils.py", "decode")


def _raised_in(err, reader):
    """Whether `err` was raised while the reading function `reader` ran."""
    ending, function = reader
    tb = err.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_name == function and code.co_filename.replace(os.sep, "/").endswith(ending):
            return True
        tb = tb.tb_next
    return False


def _damage_where_read(path, err, tf):
    """The error of a SavedModel file that TensorFlow or Keras failed to read, told by
    where it failed: the functions of the graph in saved_model.pb, or the Keras metadata
    (keras_metadata.pb, or the graph file of a model saved without one). Only the errors
    of a name or value that is not there count as damage: other errors there (an
    operator this TensorFlow lacks, a type Keras does not know) are of a sound model and
    keep their own words. None for those and for errors elsewhere."""
    import json

    graph = os.path.join(path, "saved_model.pb")
    metadata = os.path.join(path, "keras_metadata.pb")
    words = _library_words(err)
    if isinstance(err, (KeyError, IndexError)) and _raised_in(err, _GRAPH_FUNCTIONS):
        text = ("the SavedModel '%s' has a damaged graph file: a function of the graph in '%s' refers to a tensor "
                "or operation that the function does not hold" % (path, graph))
    elif isinstance(err, ValueError) and _raised_in(err, _FUNCTION_ORDER):
        # A call of a function the library lacks leaves its caller unsorted, as a cycle does.
        text = ("the SavedModel '%s' has a damaged graph file: the functions of the graph in '%s' call each other in "
                "a cycle or call a function that the graph does not hold" % (path, graph))
    elif isinstance(err, KeyError) and any(_raised_in(err, reader) for reader in _GRAPH_OBJECTS):
        text = ("the SavedModel '%s' has a damaged graph file: an object of the graph in '%s' refers to a function "
                "that the graph does not hold" % (path, graph))
    elif isinstance(err, (json.JSONDecodeError, KeyError, IndexError, TypeError)) and _raised_in(err, _KERAS_METADATA):
        if os.path.exists(metadata):
            text = ("the SavedModel '%s' has a damaged Keras metadata file: the layer metadata in '%s' is not the "
                    "JSON Keras writes" % (path, metadata))
        else:
            text = ("the SavedModel '%s' has a damaged graph file: the Keras layer metadata in '%s' is not the JSON "
                    "Keras writes" % (path, graph))
    elif isinstance(err, OSError) and str(err).startswith("Cannot parse keras metadata") and err.__context__:
        # Keras's own words name the file; the parser's say what is wrong with it.
        text = ("the SavedModel '%s' has a damaged Keras metadata file: '%s' does not read as the metadata Keras "
                "writes" % (path, metadata))
        words = _library_words(err.__context__)
        return _of_kind(err, "%s; save the model again (%s)" % (text, words))
    else:
        return None
    return _of_same_kind(err, "%s; save the model again (%s)" % (text, words), tf)


def no_keras_model_error(path, loaded):
    """The error of a Keras SavedModel from which Keras loads an object that is no model:
    its keras_metadata.pb describes no layers (an empty one reads as metadata of none),
    and what Keras loads in its place has none of a model's attributes."""
    return AttributeError("the SavedModel '%s' has a damaged Keras metadata file: '%s' holds no metadata of the "
                          "model's layers, so Keras loads no model from it; save the model again ('%s' object has no "
                          "attribute 'input')" % (path, os.path.join(path, "keras_metadata.pb"), type(loaded).__name__))


def _saved_model_to_tflite(path, quantize, input_type, output_type, samples):
    tf = _import_tensorflow()
    try:
        with whole_tracebacks(tf):
            loaded = tf.saved_model.load(path)
    except Exception as err:
        reworded = reword_load_error(path, err, tf)
        if reworded is None:
            raise
        raise reworded from None
    signatures = list(getattr(loaded, "signatures", {}).keys())
    if len(signatures) > 1:
        raise ValueError(MULTIPLE_FUNCTIONS)
    del loaded
    converter = tf.lite.TFLiteConverter.from_saved_model(path)
    dataset_gen = samples if callable(samples) or samples is None else (lambda: iter(samples))
    _configure(converter, tf, quantize, input_type, output_type, dataset_gen)
    return converter.convert()


def _hub_unreachable(address, err):
    """The URLError of a TensorFlow Hub address whose model could not be downloaded,
    told in one line that names the address (caught as any URLError is)."""
    import urllib.error

    class URLError(urllib.error.URLError):
        def __str__(self):
            return str(self.reason)

    cause = " ".join(str(getattr(err, "reason", err)).split())
    return URLError("the TensorFlow Hub model %s could not be reached (%s): a Hub address converts only where the "
                    "Hub can be reached; download the model as a SavedModel folder and convert that folder"
                    % (address, cause))


def graph_def_from_tfhub_model(input_shape, path, quantize=False, model_input_type=FLOAT32,
                               input_type="none", output_type="none", dataset_gen=None):
    """Converts a TensorFlow Hub model (address or module directory) into TFLite bytes,
    calling it on one input of `input_shape`."""
    check_saved_model_folder(path)
    tf = _import_tensorflow()
    import tensorflow_hub as hub

    import urllib.error

    try:
        module = hub.load(path)
    except urllib.error.HTTPError:
        raise  # the Hub answered: its answer says what is wrong
    except urllib.error.URLError as err:
        raise _hub_unreachable(path, err) from None
    if not callable(module):
        # A SavedModel of several signatures (what Keras's model.export() writes) and no
        # function at its root: there is no one function to call and convert.
        names = sorted(getattr(module, "signatures", {}).keys())
        raise ValueError(
            "the SavedModel '%s' holds %d signatures (%s) and no function at its root to convert in "
            "their place ('%s' object is not callable): this converter converts one function. Save the "
            "model with one signature; a Keras 3 model (model.export() writes two): %s"
            % (path, len(names), ", ".join(names) or "none", type(module).__name__, KERAS3_REMEDY))
    shape = list(input_shape)
    fn = tf.function(lambda x: module(x)).get_concrete_function(
        tf.TensorSpec(shape, tf.as_dtype(np.dtype(resolved(model_input_type)))))
    converter = tf.lite.TFLiteConverter.from_concrete_functions([fn], module)
    _configure(converter, tf, quantize, input_type, output_type, dataset_gen)
    return converter.convert()


# --- MMdnn conversions ------------------------------------------------------------

def convert_to_mmdnn(input_shape, framework, model_file, weights_file):
    """Converts a PyTorch, MXNet or Caffe model to MMdnn IR with MMdnn's own converter and
    returns the IR path prefix."""
    prefix = os.path.splitext(model_file)[0] + "_ir"
    shape = [str(d) for d in list(input_shape)[1:]]
    # -P: the current folder, and a module there named like one MMdnn imports, stays off its path.
    args = [sys.executable, "-P", "-m", "mmdnn.conversion._script.convertToIR", "-f", framework,
            "-n", model_file, "-o", prefix]
    if weights_file:
        args += ["-w", weights_file]
    if framework in ("pytorch", "mxnet"):
        args += ["--inputShape", ",".join(shape)]
    subprocess.run(args, check=True)
    return prefix


# --- logging -----------------------------------------------------------------------

LOGGER_NAME = "orvane_ovm"


def _private_log_dir():
    """A folder under the temporary directory that only this user can enter.

    The folder of the user's name is used when it is a real folder (not a link),
    the user's own and closed to others; anything else there (another user's folder,
    a planted link) is passed over for a folder of mkdtemp's. Such a folder made by an
    earlier run is used again when the same holds of it, so runs do not leave one
    new folder each."""
    import stat
    import tempfile

    base = tempfile.gettempdir()
    if not hasattr(os, "getuid"):
        return tempfile.mkdtemp(prefix="orvane_ovm-")
    uid = os.getuid()

    def private(path):
        st = os.lstat(path)
        return stat.S_ISDIR(st.st_mode) and st.st_uid == uid and not st.st_mode & 0o077

    path = os.path.join(base, "orvane_ovm-%d" % uid)
    try:
        os.mkdir(path, 0o700)
    except FileExistsError:
        pass
    except OSError:
        path = None
    if path is not None and private(path):
        return path
    try:
        with os.scandir(base) as entries:
            earlier = sorted(e.name for e in entries if e.name.startswith("orvane_ovm-") and len(e.name) == 19)
    except OSError:
        earlier = []
    for name in earlier:
        try:
            if private(os.path.join(base, name)):
                return os.path.join(base, name)
        except OSError:
            continue
    return tempfile.mkdtemp(prefix="orvane_ovm-")


class _PrivateFileHandler(logging.FileHandler):
    """A file handler that appends to its file only when the name is no link and
    names a regular file, created readable by the user alone."""

    def _open(self):
        import errno
        import stat

        # Opened without blocking: a FIFO at the name would wait for a reader forever.
        flags = (os.O_WRONLY | os.O_APPEND | os.O_CREAT | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0)
                 | getattr(os, "O_NONBLOCK", 0))
        not_regular = "the log %s is not a regular file; remove it" % self.baseFilename
        try:
            fd = os.open(self.baseFilename, flags, 0o600)
        except OSError as e:
            # A FIFO nobody reads, a link (never followed) or a folder at the name.
            if e.errno in (errno.ENXIO, errno.ELOOP, errno.EISDIR):
                raise OSError(not_regular) from None
            raise
        try:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                raise OSError(not_regular)
            os.set_blocking(fd, True)
            return os.fdopen(fd, self.mode, encoding=self.encoding, errors=self.errors)
        except BaseException:
            os.close(fd)
            raise


def setup_logger():
    """Sets up the "orvane_ovm" logger, which records unsupported operations in a log
    file of the user's own, and returns that file's path."""
    logger = logging.getLogger(LOGGER_NAME)
    logger.setLevel(logging.INFO)
    # A logger set up before keeps its file, so one process writes one log.
    for h in logger.handlers:
        if isinstance(h, _PrivateFileHandler):
            return h.baseFilename
    path = os.path.abspath(os.path.join(_private_log_dir(), "orvane_ovm.log"))
    handler = _PrivateFileHandler(path, encoding="utf-8")
    handler.setFormatter(logging.Formatter("%(asctime)s %(levelname)s %(message)s"))
    logger.addHandler(handler)
    return path


# --- filters -----------------------------------------------------------------------

def pad_kernel(kernel, dilation_h, dilation_w):
    """The OIHW kernel dilated by the given factors: its taps spread dilation_h rows
    and dilation_w columns apart, zeros between them, so each spatial extent k
    becomes (k - 1) * d + 1."""
    kernel = np.asarray(kernel)
    if kernel.ndim != 4:
        raise ValueError("pad_kernel expects a kernel of four axes, not %s" % (kernel.shape,))
    if dilation_h < 1 or dilation_w < 1:
        raise ValueError("dilation factors must be at least 1, not %s and %s" % (dilation_h, dilation_w))
    o, i, h, w = kernel.shape
    out = np.zeros((o, i, (h - 1) * dilation_h + 1, (w - 1) * dilation_w + 1), dtype=kernel.dtype)
    out[:, :, ::dilation_h, ::dilation_w] = kernel
    return out


# --- SSD detection post-processing ---------------------------------------------------

def gen_ssd_output(reader, boxes_name, input_shape, node_name, anchors, scales):
    """Adds to `reader.nxgraph` the layers that decode SSD box encodings against
    their anchors into corner boxes.

    The boxes' layer `boxes_name` holds encodings (ty, tx, th, tw) on its last axis,
    one row per anchor; `anchors` is an array of (y, x, h, w) rows, one per box;
    `scales` is [y_scale, x_scale, w_scale, h_scale]. The centre is
    t / scale * anchor size + anchor centre and the half size is
    exp(t / scale) * anchor size / 2. The last layer, `node_name` + "_corner_concat",
    holds (ymin, xmin, ymax, xmax) per box in the boxes' shape."""
    shape = [int(d) for d in input_shape]
    if len(shape) < 2 or shape[-1] != 4:
        raise ValueError("SSD boxes must end in an axis of 4 encodings, not shape %s" % (shape,))
    anchors = np.asarray(anchors, dtype=np.float32)
    boxes = int(np.prod(shape[:-1]))
    if anchors.shape != (boxes, 4):
        raise ValueError("SSD anchors must have shape (%d, 4), not %s" % (boxes, anchors.shape))
    y_scale, x_scale, w_scale, h_scale = (float(s) for s in scales)
    if 0.0 in (y_scale, x_scale, w_scale, h_scale):
        raise ValueError("SSD box scales must not be 0, not %s" % (list(scales),))
    g = reader.nxgraph
    pair_shape = shape[:-1] + [2]
    rank = len(shape)

    def per_box(a, b):
        return np.stack([a, b], axis=-1).astype(np.float32).reshape(pair_shape)

    def constant(suffix, array):
        name = node_name + suffix
        g.add_node(name, op="constant", shape=list(array.shape), dtype=np.float32, np_tensor=array,
                   output_shape=list(array.shape))
        return name

    def layer(suffix, inputs, **attrs):
        name = node_name + suffix
        g.add_node(name, output_shape=list(attrs.pop("shape", pair_shape)), **attrs)
        for src in inputs:
            g.add_edge(src, name)
        return name

    def cut(suffix, first):
        begin = [0] * rank
        end = list(shape)
        begin[-1], end[-1] = first, first + 2
        return layer(suffix, [boxes_name], op="slice", input=boxes_name, axes=list(range(rank)), begin=begin, end=end)

    def binary(suffix, op, x, y):
        return layer(suffix, [x, y], op=op, x=x, y=y)

    ya, xa, ha, wa = anchors[:, 0], anchors[:, 1], anchors[:, 2], anchors[:, 3]
    centre_t = cut("_centre_codes", 0)
    size_t = cut("_size_codes", 2)
    centre = binary("_centre", "add",
                    binary("_centre_scaled", "mul", centre_t, constant("_centre_scale", per_box(ha / y_scale, wa / x_scale))),
                    constant("_anchor_centre", per_box(ya, xa)))
    size_scaled = binary("_size_scaled", "mul", size_t, constant("_size_scale", per_box(
        np.full_like(ha, 1.0 / h_scale), np.full_like(wa, 1.0 / w_scale))))
    size_exp = layer("_size_exp", [size_scaled], op="exp", x=size_scaled)
    half = binary("_half_size", "mul", size_exp, constant("_anchor_half_size", per_box(ha / 2, wa / 2)))
    mins = binary("_corner_min", "sub", centre, half)
    maxs = binary("_corner_max", "add", centre, half)
    return layer("_corner_concat", [mins, maxs], op="concat", values=[mins, maxs], axis=rank - 1, shape=shape)
