"""ovm-convert: converts a model into an OVM file.

    ovm-convert MODEL [-o OUT.ovm] [options]

The conversion prints its own progress and warning lines. The OVM file is written
atomically: a temporary file in the target directory, renamed into place once
complete, so a failed conversion never leaves a partial or stale-looking file. A
failure ends the command with one line on standard error and exit status 1.
"""

import os as _os

# NumPy's BLAS starts a pool of threads when it loads, whose idle workers spin in
# sched_yield all through the run; the conversion does no BLAS work, so one
# thread serves. Set before anything imports NumPy, for each library whose count
# the user has not chosen (each library also reads the variables listed with it).
_BLAS_THREADS = {
    "OPENBLAS_NUM_THREADS": ("GOTO_NUM_THREADS", "OMP_NUM_THREADS"),
    "MKL_NUM_THREADS": ("OMP_NUM_THREADS",),
    "BLIS_NUM_THREADS": ("OMP_NUM_THREADS",),
}
for _var, _also in _BLAS_THREADS.items():
    if not any(_os.environ.get(v) for v in (_var,) + _also):
        _os.environ[_var] = "1"

# argparse, importlib and tempfile load in the functions that use them: main()
# catches Ctrl-C from its start, and a module loaded before it shows a traceback.
import gc
import io
import os
import sys
import types

__all__ = ["main"]

PROG = "ovm-convert"
# Whether this process is the command itself (its script), not a program that
# calls main(): only then may the loaded modules be kept from the collector.
_OWN_PROCESS = os.path.basename(sys.argv[0]) == PROG if sys.argv else False

# The input shape where the model leaves extents open and --default-shape is not given.
DEFAULT_SHAPE = (1, 224, 224, 3)

# Options whose values form a closed set, with the values the conversion knows.
# The command line refuses anything else before converting; the API itself is
# left as it is, where another value is ignored or refused later.
TYPE_CHOICES = ("none", "float32", "int8", "uint8")
LAYOUT_CHOICES = ("nhwc", "nchw")
# The files of an SVM head folder, as the writer reads them.
# The sizes kld.json gives, by key.
SVM_SIZES = {"K": "classes", "L": "support vectors", "D": "features"}
SVM_FILES = ("kld.json", "alpha.bin", "a.bin", "b.bin", "sv.bin", "nsv.bin", "rho.bin", "label.bin")


class CliError(Exception):
    """A problem with the command line or the files it names."""


def _parser():
    import argparse

    keys, targets = _schedule_words()
    p = _parser_class()(prog=PROG, description="Convert a model into an OVM file.")
    p.register("action", None, _once_action())
    p.add_argument("--version", action="version", version="%(prog)s " + _version())
    p.add_argument("model", metavar="MODEL", type=_text, help="model file or directory (TFLite, ONNX, OVM, NNEF, ...)")
    p.add_argument("-o", "--output", metavar="OUT.ovm", type=_text,
                   help="file to write (default: beside MODEL, named after it with the extension .ovm: m.ovm for"
                        " m.tflite, m.tar.gz or the folder m)")

    conv = p.add_argument_group("conversion")
    conv.add_argument("--nnef-format", choices=LAYOUT_CHOICES,
                      help="tensor layout of an NNEF model: %(choices)s (default nhwc)")
    conv.add_argument("--skip-optimizations", nargs="*", metavar="KEY", choices=keys,
                      help="keys of optimization passes to skip, in place of the default list (default: conv_mul4;"
                           " keys: " + ", ".join(keys) + ")")
    conv.add_argument("--panel-shuffle", metavar="TARGET", type=_text,
                      help="target processor for panel shuffling: " + ", ".join(targets) + " (default: no shuffling)")
    conv.add_argument("--default-shape", type=_extent, nargs="+", metavar="N",
                      help="input shape, batch first, where the model leaves it open or states none for a "
                           "--subgraph-inputs tensor (default 1 224 224 3)")
    conv.add_argument("--user-ops", nargs="+", metavar="MODULE", type=_text, default=[],
                      help="plug-in modules for the readers and the writer, by import name: plugin for plugin.py,"
                           " with its folder on PYTHONPATH (default: none)")
    conv.add_argument("--quantize", action="store_true",
                      help="quantize models converted through TensorFlow (Keras, SavedModel, frozen graph)"
                           " (default: off)")
    conv.add_argument("--input-type", choices=TYPE_CHOICES,
                      help="element type wanted at the model inputs: %(choices)s (default none: as imported)")
    conv.add_argument("--output-type", choices=TYPE_CHOICES,
                      help="element type wanted at the model outputs: %(choices)s (default none: as imported)")
    conv.add_argument("--samples", metavar="FILE.npy", type=_text,
                      help="representative samples for --quantize, a numeric array, one sample per entry of its"
                           " first axis (default: random inputs)")
    conv.add_argument("--num-samples", type=_positive_int, metavar="N",
                      help="number of calibration samples (default 10)")
    conv.add_argument("--model-input-type", metavar="TYPE", type=_element_type,
                      help="element type of the model input, a NumPy number type such as float32, float16, uint8"
                           " (default float32)")
    conv.add_argument("--subgraph-inputs", nargs="+", metavar="NAME", type=_text,
                      help="input names to cut the model at (default: the model's inputs)")
    conv.add_argument("--subgraph-outputs", nargs="+", metavar="NAME", type=_text,
                      help="output names to cut the model at (default: the model's outputs)")
    conv.add_argument("--quant-tensor", action="store_true", help="re-quantize per tensor (default: off)")
    conv.add_argument("--quant-channel", action="store_true", help="re-quantize per channel (default: off)")
    conv.add_argument("--force-quant-tensor", action="store_true",
                      help="re-quantize grouped convolutions per tensor too (default: off)")
    conv.add_argument("--quant-norm", choices=("unsigned", "signed", "none"),
                      help="normalisation of calibration samples: into [0, 1], into [-1, 1] or as they are"
                           " (default unsigned)")
    conv.add_argument("--activation-datatype", choices=("none", "uint8"),
                      help="'uint8' turns int8 activation layers into uint8 (default none)")
    conv.add_argument("--transpose-conv-filter-datatype", choices=("none", "uint8"),
                      help="'uint8' turns int8 transposed-convolution filters into uint8 (default none)")
    conv.add_argument("--onnx-input-format", choices=LAYOUT_CHOICES + ("none",),
                      help="input layout of an ONNX model: %(choices)s (default none: as the model has it)")

    out = p.add_argument_group("output")
    out.add_argument("--name", type=_text, help="model name stored in the file (default: the output file's stem)")
    out.add_argument("--no-mem-map", dest="mem_map", action="store_false",
                     help="do not plan activation memory (default: planned)")
    out.add_argument("--no-opt-map", dest="opt_map", action="store_false",
                     help="plan memory without the liveness optimisation (default: with it)")
    out.add_argument("--save-map", metavar="PATH", type=_text,
                     help="where to save the memory-map image, a .png file or a folder for mem_map.png; needs"
                          " Matplotlib, which the extra 'plot' installs (default: no image)")
    out.add_argument("--save-layers", nargs="+", metavar="NAME", type=_text,
                     help="layers kept alive to the end (default: none)")
    out.add_argument("--copy-layers", nargs="+", metavar="SRC:DST", type=_text,
                     help="copy the output of layer SRC into layer DST, a constant or input (default: none)")
    out.add_argument("--svm", metavar="DIR", type=_text,
                     help="directory of an SVM head to append: " + ", ".join(SVM_FILES) + " (default: none)")
    out.add_argument("--labels", metavar="FILE", type=_text, help="text file with one label per line (default: none)")
    out.add_argument("--input-names", nargs="+", metavar="NAME", type=_text,
                     help="alternative names of the inputs, one per input (default: the model's)")
    out.add_argument("--output-names", nargs="+", metavar="NAME", type=_text,
                     help="alternative names of the outputs, one per output (default: the model's)")
    out.add_argument("--normalization", type=_text, help="image normalization recorded in the file (default none)")
    return p


def _schedule_words():
    """The skip keys of the pass schedule and the known panel-shuffle targets, as the optimizer has them."""
    from orvane_ovm import optimizer

    keys = []
    for _name, gate, key, _built in optimizer._schedule():
        if gate == "key" and key not in keys:
            keys.append(key)
    return keys, list(optimizer._panel_targets())


def _parser_class():
    import argparse

    class _Parser(argparse.ArgumentParser):
        def error(self, message):
            # One line, as every other failure: the whole usage text would bury it.
            self.exit(2, "%s: error: %s\n" % (self.prog, message))

    return _Parser


def _once_action():
    """The action of every option that takes values: given twice, the earlier values
    would be dropped without a word (argparse keeps the last)."""
    import argparse

    class _Once(argparse._StoreAction):
        given = False

        def __call__(self, parser, namespace, values, option_string=None):
            if self.given and self.option_strings:
                raise argparse.ArgumentError(self, "given more than once; give it once%s" % (
                    ", with all its values" if self.nargs in ("+", "*") else ""))
            self.given = True
            super().__call__(parser, namespace, values, option_string)

    return _Once


def _text(text):
    """A path, name or target: an empty one (an unset shell variable) would
    otherwise be taken as the option left out, or fail deep in the conversion."""
    import argparse

    if not text:
        raise argparse.ArgumentTypeError("must not be empty")
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        # Bytes that are no UTF-8 come as escapes, which the converter's core cannot take.
        raise argparse.ArgumentTypeError("%s is not valid UTF-8, which paths and names given to the converter must "
                                         "be; rename it" % os.fsencode(text).decode("utf-8", "backslashreplace"))
    return text


def _count(text, what, most=None):
    """A whole number of at least 1 (and at most `most`); `what` begins the refusal ("must be")."""
    import argparse

    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("invalid int value: %r" % text)
    if value < 1:
        raise argparse.ArgumentTypeError("%s at least 1, not %d" % (what, value))
    if most is not None and value > most:
        raise argparse.ArgumentTypeError("%s at most %d, not %d" % (what, most, value))
    return value


# Shape extents are 32-bit in TFLite, and TensorFlow's converter takes no larger;
# past this the routes fail each in its own words, or deep in a binding.
MAX_EXTENT = (1 << 31) - 1
# The largest tensor the converter takes, as its core has it: the output is one
# FlatBuffers image, of at most 2 GiB.
MAX_TENSOR_BYTES = 1 << 31


def _extent(text):
    return _count(text, "extents must be", MAX_EXTENT)


def _check_random_samples(parser, a):
    """Refuses a --default-shape whose random calibration samples (--quantize without
    --samples, on a TensorFlow route) would be tensors larger than the converter takes:
    each is made whole in memory, in the model's input type, when TensorFlow's
    calibration asks for it, and one that large would fail only after TensorFlow has
    loaded the model."""
    if not (a.default_shape and a.quantize and not a.samples and _through_tensorflow(a.model)):
        return
    import math

    import numpy as np

    dtype = np.dtype(a.model_input_type or np.float32)
    size = math.prod(a.default_shape) * dtype.itemsize
    if size > MAX_TENSOR_BYTES:
        parser.error("argument --default-shape: random calibration samples of the shape %s (--quantize without "
                     "--samples) would take %d bytes each as %s, more than the 2 GiB (%d bytes) one tensor can "
                     "hold; give smaller extents, or calibration samples with --samples"
                     % (_shape_words(a.default_shape), size, dtype.name, MAX_TENSOR_BYTES))


def _element_type(text):
    import argparse

    import numpy as np

    try:
        dtype = np.dtype(_text(text))
    except TypeError:
        raise argparse.ArgumentTypeError("unknown element type: %r" % text)
    if dtype.kind not in "biuf":
        # Inputs and calibration samples hold numbers; NumPy also names text, objects and records.
        raise argparse.ArgumentTypeError("%r is not a number type; give one such as float32, float16 or uint8" % text)
    return dtype.type


def _positive_int(text):
    return _count(text, "must be")


def _version():
    from orvane_ovm import __version__

    return __version__


def _default_output(model):
    """The output beside the model, named after it: without the model's suffix, or all
    the suffixes of an archive (m.ovm for m.tar.gz)."""
    from orvane_ovm.optimizer import _archive_target_dir

    base = model.rstrip("/\\") or model
    if os.path.basename(base) in (".", ".."):
        # The folder by its own name, not "..ovm" inside it.
        base = os.path.abspath(base)
    unpacked = _archive_target_dir(base)
    if unpacked != base:
        return unpacked + ".ovm"
    root, ext = os.path.splitext(base)
    return (root if ext else base) + ".ovm"


def _check_model(model):
    if "://" in model:
        return  # a hub address is the converter's to resolve
    if not os.path.exists(model) and not os.path.isfile(model + ".pb"):
        # An MMdnn IR model is named by its path prefix (model for model.pb and model.npy).
        raise CliError("model not found: %s" % model)


# What stands at an output name that is not a regular file, by the test of the stat module.
NOT_FILES = (("S_ISFIFO", "a FIFO"), ("S_ISCHR", "a character device"), ("S_ISBLK", "a block device"),
             ("S_ISSOCK", "a socket"))


def _not_a_file(path, remedy="choose another output with -o"):
    """Why `path` may not be replaced by the output: it exists and is neither a
    regular file nor a link to one, or it leads through the link of an open file
    descriptor. None when it may (a missing name or a link to nothing included: the
    new file takes the name)."""
    import stat

    from orvane_ovm._memory_image import descriptor_link

    # /dev/stdout and /proc/self/fd/N look like the file the descriptor has open,
    # and the rename would replace the link itself (as root, the system's).
    descriptor = descriptor_link(path)
    if descriptor:
        name, itself = descriptor
        what = "an open file descriptor" if itself else "a link to %s, an open file descriptor" % name
        return "cannot write %s: it is %s, not a regular file; %s" % (path, what, remedy)
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return None  # nothing to replace, or a fault the write itself reports
    if stat.S_ISREG(mode):
        return None
    what = _kind_of(path)
    if os.path.islink(path):
        what = "a link to " + what
    return "cannot write %s: it is %s, not a regular file; %s" % (path, what, remedy)


def _entry(path):
    """The folder entry that `path` names: its folder with links resolved, and its
    last component as it is (a link there is what a rename replaces)."""
    path = os.path.abspath(path)
    return os.path.join(os.path.realpath(os.path.dirname(path)), os.path.basename(path))


def _model_entries(model):
    """The entries a write must not replace: the model file, reached by any path
    (the file a link to it names included), and the graph and weights of an MMdnn
    model named by its prefix."""
    entries = {_entry(model), os.path.realpath(model)}
    if os.path.isfile(model + ".pb"):
        entries.update(_entry(model + suffix) for suffix in (".pb", ".npy", ".json"))
    return entries


def _extraction_folder(model):
    """The folder an archive given as the model is extracted into (None for other models)."""
    from orvane_ovm.optimizer import _extraction_folder

    # None too for an archive refused for its name, which extracts nothing
    return _extraction_folder(model) if os.path.isfile(model) else None


def _is_archive_lock(path, model):
    """Whether `path` names, by whatever path, the lock file conversions of the archive
    `model` take turns by: a file written there would refuse every later conversion of
    the archive."""
    from orvane_ovm.optimizer import _lock_file

    lock = _lock_file(model) if os.path.isfile(model) else None
    return lock is not None and _entry(path) == _entry(lock)


def _in_extraction_folder(path, model):
    """Where `path` lies when it is in the folder the archive `model` is extracted
    into, by whatever path it is named ("is", or "would be written into FOLDER,");
    None elsewhere. That folder is the archive's: emptied and filled again by each
    conversion of it, and what else is there is refused as the user's."""
    folder = _extraction_folder(model)
    entry = _entry(path)
    if not folder or not (entry + os.sep).startswith(os.path.join(os.path.realpath(folder), "")):
        return None
    return "is" if entry == os.path.realpath(folder) else "would be written into %s," % folder


def _check_not_an_input(path, model, inputs):
    """Refuses an output that would replace what the command reads, by whatever path
    it is named (a linked folder on the way included). `inputs`: (option, file) of
    the other files it reads or writes."""
    entry = _entry(path)
    if entry in _model_entries(model):
        raise CliError("the output %s would overwrite the model; choose another with -o" % path)
    if os.path.isdir(model) and os.path.lexists(path) and entry.startswith(os.path.join(os.path.realpath(model), "")):
        raise CliError("the output %s would replace a file of the model folder %s; choose another with -o"
                       % (path, model))
    where = _in_extraction_folder(path, model)
    if where:
        raise CliError("the output %s %s the folder the archive %s is extracted into; choose another with -o"
                       % (path, where, model))
    if _is_archive_lock(path, model):
        raise CliError("the output %s is the lock file conversions of the archive %s take turns by, beside the "
                       "folder it is extracted into; choose another with -o" % (path, model))
    for option, name in inputs:
        if name and os.path.isdir(name) and option == "--save-map":
            name = os.path.join(name, "mem_map.png")
        if name and entry in (_entry(name), _real_path(name)):
            raise CliError("the output %s is the file %s names; choose another with -o" % (path, option))


def _real_path(path):
    """Where `path` leads; `path` itself where a link on the way cannot be read (the
    descriptor of another process's open file): its own check names what it is."""
    try:
        return os.path.realpath(path)
    except OSError:
        return os.path.abspath(path)


def _check_output(path, model, inputs=()):
    if path == "-":
        raise CliError("-o -: the converter writes its output to a file and prints its progress on standard output; "
                       "give the file to write with -o (./- for a file named -)")
    if not path.endswith(("/", os.sep)) and not os.path.isdir(path):
        _check_not_an_input(path, model, inputs)
    # A FIFO, a device or a link to what is no regular file would be replaced by
    # the new file (run as root with -o /dev/stdout: the system's link); a link to
    # a folder is named as a link, a folder itself as a folder.
    refusal = _not_a_file(path)
    if refusal and os.path.islink(path):
        raise CliError(refusal)
    if os.path.isdir(path):
        raise CliError("cannot write %s: it is a directory" % path)
    if refusal:
        raise CliError(refusal)
    directory = os.path.dirname(os.path.abspath(path))
    if path.endswith(("/", os.sep)):
        # A name ending in a separator names a folder, never the file to write.
        directory = os.path.abspath(path)
    if not os.path.isdir(directory):
        raise CliError("cannot write %s: %s" % (path, _no_folder(directory)))
    # Found now rather than after the whole conversion: a file can be made beside
    # the output (the atomic write needs one) and the output itself replaced.
    try:
        _probe_beside(path)
    except OSError as e:
        raise CliError("cannot write %s: %s" % (path, e.strerror or e))


def _probe_beside(path):
    """Makes and removes a file beside `path`, as its write will; raises OSError
    where its folder takes none."""
    probe = None
    try:
        fd, probe = _temporary_beside(path)
        os.close(fd)
        _raise_held()
    finally:
        if probe is not None:
            os.unlink(probe)


def _no_folder(directory):
    """Why the folder `directory` cannot hold a file: it does not exist, or the
    nearest part of it that exists is no folder."""
    part = directory
    while not os.path.lexists(part) and os.path.dirname(part) != part:
        part = os.path.dirname(part)
    if os.path.exists(part) and not os.path.isdir(part):
        return "%s is %s, not a directory" % (part, _kind_of(part))
    return "directory %s does not exist" % directory


def _kind_of(path):
    """What stands at `path` (which exists, reached through links): a file, a
    directory, or what NOT_FILES names."""
    import stat

    mode = os.stat(path).st_mode
    if stat.S_ISREG(mode):
        return "a file"
    if stat.S_ISDIR(mode):
        return "a directory"
    return next((text for test, text in NOT_FILES if getattr(stat, test)(mode)), "not a regular file")


def _check_svm(directory):
    if not os.path.isdir(directory):
        named = directory.rstrip("/" + os.sep) or directory  # "head/" names what "head" does
        what = ("no such directory; it is the folder" if not os.path.exists(named) else
                "it is %s, not the folder" % _kind_of(named))
        raise CliError("--svm %s: %s of an SVM head (%s)" % (directory, what, ", ".join(SVM_FILES)))
    missing = [f for f in SVM_FILES if not os.path.isfile(os.path.join(directory, f))]
    if missing:
        raise CliError("--svm %s: the SVM head lacks %s (a head folder holds %s)"
                       % (directory, ", ".join(missing), ", ".join(SVM_FILES)))
    # The writer reads the sizes only once the model is converted, and names a
    # missing one by its key alone.
    import json

    path = os.path.join(directory, "kld.json")
    try:
        if os.path.getsize(path) > 1 << 20:
            return  # not a file of three sizes: the writer says what it holds
        with open(path, "rb") as f:
            sizes = json.loads(f.read())
    except (OSError, ValueError):
        return  # the writer names the fault
    lacking = [key for key in SVM_SIZES if key not in sizes] if isinstance(sizes, dict) else []
    if lacking:
        raise CliError("--svm %s: kld.json lacks %s; it gives the head's sizes: %s"
                       % (directory, ", ".join(lacking), ", ".join("%s (%s)" % kv for kv in SVM_SIZES.items())))


def _map_image(path):
    """The image file --save-map writes: the path, or mem_map.png in the folder it names."""
    folder = os.path.isdir(path) or path.endswith(("/", os.sep))
    return os.path.join(path, "mem_map.png") if folder else path


def _check_save_map(path, model):
    import importlib.util

    where = _in_extraction_folder(_map_image(path), model)
    if where:
        raise CliError("--save-map %s: the image %s the folder the archive %s is extracted into; give another "
                       "image with --save-map" % (path, where, model))
    if importlib.util.find_spec("matplotlib") is None:
        from orvane_ovm._memory_image import PLOT_EXTRA

        raise CliError("--save-map needs Matplotlib, which is not installed; the extra 'plot' installs it: %s"
                       % PLOT_EXTRA)
    # A folder is given for mem_map.png in it: one that exists, or a name ending in a separator.
    folder = os.path.isdir(path) or path.endswith(("/", os.sep))
    directory = os.path.abspath(path) if folder else os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(directory):
        raise CliError("--save-map %s: %s" % (path, _no_folder(directory)))
    image = os.path.join(path, "mem_map.png") if folder else path
    refusal = _not_a_file(image, "give another image with --save-map")
    if refusal:
        raise CliError("--save-map %s: %s" % (path, refusal))
    # Found now, as for the output, rather than once the whole conversion is done:
    # the image too is written beside its name and renamed into place.
    try:
        _probe_beside(image)
    except OSError as e:
        raise CliError("--save-map %s: cannot write %s: %s" % (path, image, e.strerror or e))
    suffix = os.path.splitext(path)[1]
    if not folder and suffix:
        # Matplotlib takes the image format from the suffix, and would refuse it
        # only once the whole conversion is done.
        from matplotlib.backend_bases import FigureCanvasBase

        formats = sorted(FigureCanvasBase.get_supported_filetypes())
        if suffix[1:].lower() not in formats:
            raise CliError("--save-map %s: Matplotlib cannot write %s images; give a name ending in .%s, or a "
                           "folder for mem_map.png" % (path, suffix, ", .".join(formats)))


def _load_samples(path, count):
    from orvane.calibration import load_samples

    try:
        return load_samples(path, count)
    except MemoryError as e:
        raise CliError("--samples: %s does not fit in the memory there is (%s); give fewer or "
                       "smaller samples" % (path, _message(e))) from None
    except OSError as e:
        raise CliError("--samples: %s: %s" % (path, e.strerror or e))
    except ValueError as e:
        raise CliError("--samples: %s" % e)


# Where the TensorFlow routes begin: these suffixes, a SavedModel folder (alone or in
# a tar archive) or a TensorFlow Hub address. Quantization and calibration happen
# only on those routes.
def _through_tensorflow(model):
    from orvane_ovm import optimizer

    return optimizer._through_tensorflow(model)


def _options_are(options):
    """The options of a warning and the verb that agrees with them."""
    return "%s %s" % (", ".join(options), "is" if len(options) == 1 else "are")


def _warn_ignored(a, samples):
    unplanned = [option for option, value in (("--no-opt-map", not a.opt_map), ("--save-map", a.save_map),
                                              ("--save-layers", a.save_layers)) if value]
    if unplanned and not a.mem_map:
        print("WARNING: %s ignored with --no-mem-map: %s the activation memory plan only"
              % (_options_are(unplanned), "it serves" if len(unplanned) == 1 else "they serve"))
    if a.force_quant_tensor and not a.quant_tensor:
        print("WARNING: --force-quant-tensor is ignored without --quant-tensor: it extends the per-tensor "
              "re-quantization to grouped convolutions")
    given = [option for option, value in (("--quantize", a.quantize), ("--samples", a.samples),
                                          ("--num-samples", a.num_samples), ("--quant-norm", a.quant_norm))
             if value]
    if not given:
        return
    if not _through_tensorflow(a.model):
        print("WARNING: %s ignored: %s is not converted through TensorFlow, and only such models (Keras, "
              "SavedModel, frozen graph) are quantized while converting"
              % (_options_are(given), a.model))
    elif not a.quantize:
        print("WARNING: %s ignored without --quantize: calibration samples serve quantization only"
              % _options_are(given))
    elif samples is not None and a.num_samples is not None and a.num_samples > len(samples):
        print("WARNING: --num-samples %d is more than the %s of %s: all %d are used"
              % (a.num_samples, _plural(len(samples), "sample"), a.samples, len(samples)))


def _plugin_path(name):
    """The refusal of a plug-in given as a file path (./plugin.py) or file name
    (plugin.py), which Python cannot import by that name (it would import plugin, then
    look for a module py in it); None for an import name."""
    file_name = name.endswith(".py")
    if not (file_name or name.startswith(".") or "/" in name or os.sep in name or (os.altsep and os.altsep in name)):
        return None
    text = "--user-ops takes the import name of a plug-in module, not a path"
    path = os.path.abspath(name)
    module = os.path.basename(path)
    if module.endswith(".py"):
        module = module[:-3]
    if not os.path.exists(path) and file_name and os.path.basename(name) == name:
        return "%s: give --user-ops %s, with the folder that holds %s on PYTHONPATH" % (text, module, name)
    if not os.path.exists(path):
        return "%s, and %s does not exist: a plug-in file plugin.py is given as plugin, with its folder on " \
               "PYTHONPATH" % (text, name)
    return "%s: to use %s, give --user-ops %s and put its folder %s on PYTHONPATH" % (
        text, name, module, os.path.dirname(path))


def _plugins(names):
    import importlib

    modules = []
    for name in names:
        refusal = _plugin_path(name)
        if refusal:
            raise CliError(refusal)
        try:
            modules.append(importlib.import_module(name))
        except ImportError as e:
            hint = ""
            if e.name and (name == e.name or name.startswith(e.name + ".")):
                # The plug-in itself is missing, not something it imports.
                hint = ("; a plug-in is named as a module (plugin for plugin.py) and found on the Python path: "
                        "add the folder that holds it to PYTHONPATH")
            raise CliError("cannot import plug-in module %s: %s%s" % (name, e, hint))
        except Exception as e:
            raise CliError("plug-in module %s failed while it was imported: %s" % (name, _message(e)))
    return modules


def _copy_splits(item):
    """Every way to read `item` as SRC:DST: layer names may hold colons themselves
    (TFLite tensors are often named "name:0")."""
    return [(item[:i], item[i + 1:]) for i, c in enumerate(item) if c == ":" and 0 < i < len(item) - 1]


def _copy_pairs(items, graph=None):
    pairs = []
    for item in items:
        splits = _copy_splits(item)
        if not splits:
            raise CliError("--copy-layers takes SRC:DST pairs, not %r" % _shown(item))
        if graph is not None:
            # The reading that names two layers of the model, else the first, whose names are then refused.
            splits = [s for s in splits if s[0] in graph and s[1] in graph] or splits
        pairs.append(splits[0])
    return pairs


# The largest labels file read: far beyond any list of class names.
MAX_LABELS_BYTES = 64 << 20


def _read_labels(path):
    from ._core import open_for_reading

    try:
        raw = open_for_reading(path)  # refuses a FIFO or device, which would block or never end
    except (OSError, ValueError) as e:
        raise CliError("cannot read labels: %s" % e)
    try:
        with raw:
            size = os.fstat(raw.fileno()).st_size
            if size > MAX_LABELS_BYTES:
                # Read whole and decoded, it would take twice its size in memory or more.
                raise CliError("cannot read labels %s: it holds %d bytes, more than the %d a labels file (one class "
                               "name a line) may hold" % (path, size, MAX_LABELS_BYTES))
            data = raw.read()
    except OSError as e:
        raise CliError("cannot read labels: %s" % e)
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        before = data[:e.start].decode("utf-8").replace("\r\n", "\n").replace("\r", "\n")
        line = before.count("\n") + 1
        raise CliError("cannot read labels %s: line %d is not UTF-8 text (byte 0x%02x); save the file as UTF-8"
                       % (path, line, data[e.start]))
    with io.StringIO(text, newline=None) as f:
        return [line.rstrip("\r\n") for line in f if line.strip()]


def _optimizer_kwargs(a, user_ops):
    kw = {}
    for key in ("nnef_format", "skip_optimizations", "panel_shuffle", "default_shape", "input_type",
                "output_type", "samples", "num_samples", "quant_norm", "activation_datatype",
                "transpose_conv_filter_datatype", "onnx_input_format"):
        value = getattr(a, key)
        if value is not None:
            kw[key] = value
    for key in ("quantize", "quant_tensor", "quant_channel", "force_quant_tensor"):
        if getattr(a, key):
            kw[key] = True
    if user_ops:
        kw["user_ops"] = user_ops
    if a.model_input_type is not None:
        kw["model_input_type"] = a.model_input_type
    if a.subgraph_inputs or a.subgraph_outputs:
        kw["subgraph_names"] = [a.subgraph_inputs or [], a.subgraph_outputs or []]
    return kw


def _write_atomically(path, data):
    try:
        _write_file(path, data)
    except OSError as e:
        # The temporary file is ours; the user knows the output's name.
        raise CliError("cannot write %s: %s" % (path, e.strerror or e))


def _temporary_beside(path):
    """A new hidden file in the folder of `path`, for writing it atomically: (fd, name).
    A signal that comes while it is made would leave it behind before the caller has
    its name: it is held, for the caller to raise with _raise_held() where it cleans
    up. (Masking it would not do: another thread may take it, and the handler runs
    here all the same.)"""
    import tempfile

    from orvane_ovm._names import temporary_prefix

    directory, prefix = temporary_prefix(path)
    _held["holding"] = True
    try:
        return tempfile.mkstemp(prefix=prefix, suffix=".tmp", dir=directory)
    finally:
        _held["holding"] = False


def _raise_held():
    if _held["signals"]:
        signum = _held["signals"][0]
        _held["signals"].clear()
        _raise_for(signum)


def _output_mode(path):
    """The permissions of the new output: those of the file it replaces (reached
    through a link), else the usual ones (mkstemp makes the file private). Only the
    read, write and execute bits pass on: the new file is the converting user's, and
    a set-id bit passed on would let whoever runs it act as that user."""
    try:
        return os.stat(path).st_mode & 0o777
    except OSError:
        umask = os.umask(0)
        os.umask(umask)
        return 0o666 & ~umask


def _write_file(path, data):
    fd = tmp = None
    try:
        fd, tmp = _temporary_beside(path)
        _raise_held()
        with os.fdopen(fd, "wb") as f:
            fd = None  # the file object closes it
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(tmp, _output_mode(path))
        refusal = _not_a_file(path)  # made there while converting
        if refusal:
            raise CliError(refusal)
        # From the rename on, the output is in place and the run has succeeded:
        # a signal that comes now is held, and then only noted.
        _held["holding"] = True
        os.replace(tmp, path)
        _held["placed"] = True
        _held["signals"].clear()
        _held["holding"] = False
    except BaseException:
        _held["holding"] = False
        for undo, arg in ((os.close, fd), (os.unlink, tmp)):
            try:
                if arg is not None:
                    undo(arg)
            except OSError:
                pass
        _raise_held()  # a signal held while the rename failed
        raise


def _convert(a):
    if a.quant_tensor and a.quant_channel:
        raise CliError("--quant-tensor and --quant-channel contradict each other: re-quantize the filters either "
                       "per tensor or per channel; give one of them")
    _check_model(a.model)
    if a.output is None and "://" in a.model:
        raise CliError("%s is a TensorFlow Hub address, which names no file to write beside it; give the output "
                       "with -o" % a.model)
    output = a.output or _default_output(a.model)
    _check_output(output, a.model, (("--labels", a.labels), ("--samples", a.samples), ("--save-map", a.save_map)))
    _check_repeated_names(a)
    if a.svm:
        _check_svm(a.svm)
    if a.save_map and a.mem_map:  # without the plan there is no map: only warned about
        _check_save_map(a.save_map, a.model)
    # Only the samples taken are checked (10 where --num-samples does not say, as converting takes).
    samples = _load_samples(a.samples, a.num_samples or 10) if a.samples else None
    user_ops = _plugins(a.user_ops)
    labels = _read_labels(a.labels) if a.labels else None
    copy_layers = _copy_pairs(a.copy_layers) if a.copy_layers else None  # the form, before converting
    _warn_ignored(a, samples)

    from orvane_ovm.optimizer import OrvaneOptimizer

    if _OWN_PROCESS:
        # The modules live until the process ends: the collector need not walk
        # them again in a full collection, nor at shutdown.
        gc.freeze()
    kw = _optimizer_kwargs(a, user_ops)
    given_shape = list(a.default_shape) if a.default_shape else None  # a route may change the list it gets
    a.mmdnn_ir = bool(given_shape) and _mmdnn_ir_model(a.model)
    if samples is not None:
        kw["samples"] = samples
    held = _HeldLines(TRIM_WARNINGS if a.subgraph_inputs or a.subgraph_outputs else ())
    # Conversions of one archive take turns to the end: one that fails takes away
    # the extraction, which must be its own.
    from orvane_ovm.optimizer import _ArchiveTurn

    with _ArchiveTurn(a.model):
        try:
            with held:
                optimizer = OrvaneOptimizer(a.model, **kw)
        except MemoryError as e:
            held.release()
            a.default_filled = _default_filled(getattr(e, "importer", None))
            raise  # told as the memory an option asked for, not as a fault of the model
        except Exception as e:
            held.release()
            if isinstance(e, ValueError) and str(e).startswith(NO_READER):
                raise ValueError("%s: %s" % (e, _unread_model(a.model))) from None
            # A reader that failed after filling extents the model leaves open names them first,
            # where another shape could change the outcome.
            hint = None if _shape_independent(e) else _filled_before(e, given_shape)
            if hint is None:
                raise
            raise CliError("%s; as converted: %s" % (hint, _message(e))) from None
        except BaseException:
            held.release()  # what the reader said before it failed
            raise
        a.default_filled = _default_filled(getattr(optimizer, "importer", None), optimizer)
        try:
            return _write(a, optimizer, output, copy_layers, labels, user_ops, held, given_shape)
        except BaseException:
            # A conversion from an archive that fails takes its extraction away with it.
            from orvane_ovm.optimizer import _remove_extraction

            _remove_extraction(a.model)
            raise


def _write(a, optimizer, output, copy_layers, labels, user_ops, held, given_shape):
    from orvane_ovm.model_writer import OrvaneExporter

    _check_names(a, optimizer)
    held.release()  # the names were found, or the reader reads models whole
    _check_inputs(optimizer, None if _mmdnn_ir(a, optimizer) else given_shape)
    _warn_unused(a, optimizer)
    _warn_idle_plugins(a.user_ops, user_ops, optimizer)
    if a.save_layers or copy_layers or a.input_names or a.output_names:
        # Layer names are those of the optimized graph; the writer's optimize() then has nothing left to do.
        optimizer.optimize()
        if copy_layers:
            copy_layers = _copy_pairs(a.copy_layers, optimizer.ox_nx_graph)
        _check_saved_layers(a.save_layers or [], copy_layers or [], optimizer)
        _check_alternative_names(a, optimizer)
    name = a.name if a.name is not None else os.path.splitext(os.path.basename(output))[0]
    writer_kw = dict(mem_map=a.mem_map, opt_map=a.opt_map, save_map=a.save_map, save_layers=a.save_layers,
                     copy_layers=copy_layers, svm=a.svm, labels=labels, input_names=a.input_names,
                     output_names=a.output_names, user_ops=user_ops)
    if a.normalization is not None:
        writer_kw["normalization"] = a.normalization
    try:
        data = OrvaneExporter(optimizer, name, **writer_kw).run()
    except MemoryError:
        raise
    except Exception as e:
        # Extents the model leaves open are the cause a user can act on, where the cause depends on them.
        hint = None if _shape_independent(e) else _open_extents(optimizer, given_shape)
        if hint is None:
            raise
        raise CliError("%s; as converted: %s" % (hint, _message(e))) from None
    _write_atomically(output, data)
    return output


# The readers' own warnings for cut names they do not find: the command names those
# names itself, in its one line.
TRIM_WARNINGS = ("WARNING: Provided input names do not exist in the graph, unable to trim inputs.\n",
                 "WARNING: Provided output names do not exist in the graph, unable to trim outputs.\n",
                 "WARNING: Cannot find all provided subgraph input%snames in the graph, using model defaults.\n"
                 % (" " * 16),
                 "WARNING: Cannot find all provided subgraph output%snames in the graph, using model defaults.\n"
                 % (" " * 16),
                 "WARNING: Cannot find all provided subgraph input%sand output names in the graph, using full graph.\n"
                 % (" " * 17))


class _HeldLines:
    """While in use, holds back the lines of `texts` that are written to standard
    output whole; release() writes them then."""

    def __init__(self, texts):
        self.texts, self.lines, self.out = texts, [], None

    def write(self, text):
        if text in self.texts:
            self.lines.append(text)
            return len(text)
        return self.out.write(text)

    def __getattr__(self, name):
        return getattr(self.out, name)

    def __enter__(self):
        if self.texts:
            self.out, sys.stdout = sys.stdout, self
        return self

    def __exit__(self, *exc):
        if self.out is not None and sys.stdout is self:
            sys.stdout = self.out

    def release(self):
        for line in self.lines:
            sys.stdout.write(line)
        self.lines = []


def _shown(name):
    from orvane_ovm._names import shown_name

    return shown_name(name)


def _names(names):
    """Names of a model (or given for its layers) as a message lists them."""
    return ", ".join(map(_shown, names))


def _plural(count, word):
    return "%d %s%s" % (count, word, "" if count == 1 else "s")


# The readers that take no --subgraph-inputs/--subgraph-outputs, with the kind of model they read.
UNCUT_READERS = {"NNEFImporter": "NNEF", "OVMImporter": "OVM", "MMdnnImporter": "MMdnn"}


def _check_names(a, optimizer):
    """The options that name the model's inputs and outputs, against the model as read."""
    for option, names, model_names, what in (("--input-names", a.input_names, optimizer.orig_inputs, "input"),
                                             ("--output-names", a.output_names, optimizer.orig_outputs, "output")):
        if names and len(names) != len(model_names):
            raise CliError("%s gives %s, but the model has %s: %s" % (
                option, _plural(len(names), "name"), _plural(len(model_names), what), _names(model_names)))
    # The readers that cut the model at named tensors; the others take no such names.
    reader = type(getattr(optimizer, "importer", None)).__name__
    for option, value, kind, own in (("--nnef-format", a.nnef_format, "NNEF", "NNEFImporter"),
                                     ("--onnx-input-format", a.onnx_input_format, "ONNX", "ONNXImporter")):
        if value is not None and reader != own:
            print("WARNING: %s is ignored: it gives the layout of %s models, and %s is not one"
                  % (option, kind, a.model))
    if reader in UNCUT_READERS:
        given = [option for option, names in (("--subgraph-inputs", a.subgraph_inputs),
                                              ("--subgraph-outputs", a.subgraph_outputs)) if names]
        if given:
            print("WARNING: %s ignored: %s models are read whole, not cut at named tensors"
                  % (_options_are(given), UNCUT_READERS[reader]))
    if reader not in ("TFLiteImporter", "ONNXImporter") or getattr(optimizer, "_names_checked", False):
        return
    from orvane_ovm._names import names_it_has

    graph = optimizer.ox_nx_graph
    # The names a model's signature gives its tensors, which the route cut at ("img" for "serving_default_img:0").
    signed = getattr(optimizer, "_signature_names", None) or {}
    for option, names, ends, mark in (("--subgraph-inputs", a.subgraph_inputs, optimizer.orig_inputs, " (an input)"),
                                      ("--subgraph-outputs", a.subgraph_outputs, optimizer.orig_outputs,
                                       " (an output)")):
        unknown = [n for n in names or [] if n not in graph and signed.get(n, n) not in graph]
        if unknown:
            tensors = _cut_points(optimizer)
            if option == "--subgraph-outputs":
                tensors.reverse()  # those nearest the outputs first
            raise CliError("%s names tensors the model does not have: %s; tensors it has: %s"
                           % (option, _names(unknown), names_it_has(unknown, tensors, ends, mark)))


def _cut_points(optimizer):
    """The tensors a cut of the model may name, in the model's order: those of the
    reader's tensor graph that the model's inputs and operators give (weights are no
    place to cut at), else the layers but constants."""
    tensors = getattr(optimizer.importer, "import_nxgraph", None)
    if tensors is None:
        graph = optimizer.ox_nx_graph
        return [n for n in graph if graph.nodes[n].get("op") != "constant"]
    inputs = set(optimizer.orig_inputs) | set(getattr(optimizer.importer, "input_names", None) or [])
    return [n for n in tensors if n in inputs or tensors.in_degree(n) > 0]


def _shape_words(shape):
    return " ".join(str(n) for n in shape)


def _input_shapes(optimizer):
    graph = optimizer.ox_nx_graph
    # A layer of more than four extents holds its leading 1 apart, in base_shape.
    return [(name, list(graph.nodes[name].get("base_shape") or graph.nodes[name].get("output_shape") or []))
            for name in optimizer.orig_inputs if name in graph]


def _check_inputs(optimizer, given_shape):
    """Says where --default-shape had nothing to fill. The readers name each input whose
    open extents they fill, and warn where a given shape contradicts what an input
    states; an input that states every extent keeps its shape, which is said here when
    no input took anything of the given shape."""
    importer = getattr(optimizer, "importer", None)
    if not given_shape or importer is None:
        return
    shapes = _input_shapes(optimizer)
    filled = _default_filled(importer, optimizer)
    declared = None
    if filled is None:
        # A reader that does not say which inputs it filled: one that took the shape as given did. One that
        # states its inputs in another axis order than it converts them is judged in that order.
        declared = _declared_inputs(optimizer) or {}
        if any(shape == given_shape and name not in declared for name, shape in shapes):
            return
    elif filled:
        return
    # In the model's own axis order, where the reader says what the model declares.
    if declared is None:
        declared = _declared_inputs(optimizer) or {}
    for name, converted in shapes:
        shape = declared.get(name, converted)
        if shape == given_shape:
            # Converted in another axis order, the input might seem not to take it: say it needs none.
            if converted != shape:
                print("WARNING: --default-shape %s is not needed: the model states that shape for input '%s', in "
                      "its own axis order" % (_shape_words(given_shape), name))
            continue
        if len(shape) != len(given_shape):
            print("WARNING: --default-shape %s gives %s, but input '%s' has %d, and is converted as %s"
                  % (_shape_words(given_shape), _plural(len(given_shape), "extent"), _shown(name), len(shape), shape))
        else:
            print("WARNING: --default-shape %s is not the shape of input '%s', converted as %s: the model states "
                  "every extent of that input, and the default shape fills only extents a model leaves open"
                  % (_shape_words(given_shape), _shown(name), shape))


def _declared_inputs(optimizer):
    """The inputs as the model file declares them, open extents as their names (or
    "?"); None where the reader does not say."""
    importer = getattr(optimizer, "importer", None)
    if type(importer).__name__ == "NNEFImporter":
        # An external layer keeps the shape the graph declares; its data may be converted to channels last.
        graph = getattr(optimizer, "ox_nx_graph", None)
        if graph is None:  # the reader failed: there is no graph to read them from
            return None
        return {name: list(graph.nodes[name]["shape"]) for name, _shape in _input_shapes(optimizer)
                if graph.nodes[name].get("op") == "external" and graph.nodes[name].get("shape") is not None}
    if type(importer).__name__ != "ONNXImporter":
        return None
    try:
        inputs = importer.onnx_graph.input
    except Exception:  # ONNX's Python package is not installed
        return None
    declared = {}

    def note(value):
        dims = value.type.tensor_type.shape.dim
        declared[value.name] = [d.dim_value if d.HasField("dim_value") and d.dim_value > 0 else d.dim_param or "?"
                                for d in dims]

    for value in inputs:
        note(value)
    # A cut input has the shape the model states for its tensor, if any.
    cut = set(getattr(importer, "trim_input_names", None) or ()) - set(declared)
    graph = importer.onnx_graph
    for value in list(graph.output) + list(graph.value_info):
        if value.name in cut and value.type.tensor_type.HasField("shape"):
            note(value)
    return declared


def _shape_independent(e):
    """Whether the failure's cause holds at any input shape (an operator, a layout or
    a form of the model the converter does not convert): a fill is then no cause to
    name, as no --default-shape would change the outcome."""
    return getattr(e, "shape_independent", False) is True


def _filled_before(e, given_shape):
    """For a failure of the reader: the inputs whose open extents it had filled, as
    _open_extents names them; None where it filled none of them of its own choosing."""
    importer = getattr(e, "importer", None)
    if importer is None:
        return None
    read = types.SimpleNamespace(importer=importer, orig_inputs=list(getattr(importer, "input_names", None) or ()))
    # The reader names a cut input that took the default shape itself, in its error.
    return _open_extents(read, given_shape, cut_named=True)


def _open_extents(optimizer, given_shape, cut_named=False):
    """Why the model's inputs may not have the shape it was converted for: the inputs
    that leave extents past the batch open, what they were converted as and what
    --default-shape gave them. None where all of them are stated, or where a
    --default-shape of their number of extents filled them."""
    declared = _declared_inputs(optimizer)
    if declared is None:
        return None
    given = ("--default-shape %s" % _shape_words(given_shape) if given_shape else
             "the default shape %s, used without --default-shape," % _shape_words(DEFAULT_SHAPE))
    # A shape given for a cut input the model states nothing for is the user's own choice.
    defaulted = [name for name in getattr(optimizer.importer, "defaulted_cut_inputs", None) or ()
                 if name in optimizer.orig_inputs]
    if defaulted and not given_shape and not cut_named:
        return ("cut input%s %s took %s as the model states no shape for %s: give the shape to convert for with "
                "--default-shape" % ("" if len(defaulted) == 1 else "s",
                                     " and ".join("'%s'" % _shown(n) for n in defaulted), given,
                                     "it" if len(defaulted) == 1 else "them"))
    open_inputs = [(name, declared[name]) for name in optimizer.orig_inputs
                   if name in declared and any(not isinstance(n, int) for n in declared[name][1:])]
    # The reader says which inputs no given shape filled: a given shape that filled
    # them all is not the cause of a failure.
    guessed = set(getattr(optimizer.importer, "guessed_inputs", None) or ())
    if not any(name in guessed for name, _shape in open_inputs):
        return None
    default = given_shape or list(DEFAULT_SHAPE)
    ranks = sorted({len(shape) for _name, shape in open_inputs})
    # As the reader filled them, in the model's own axis order (the file may hold an image channels last).
    converted = {name: list(shape) for name, shape in getattr(optimizer.importer, "filled_shapes", None) or ()}
    listed = " and ".join("'%s' %s%s" % (_shown(name), shape, " (converted as %s)" % converted[name]
                                          if name in converted else "") for name, shape in open_inputs)
    if len(ranks) > 1:
        # One shape fills only the inputs of its own rank: whichever is given, another input stays open.
        return ("inputs %s leave extents open in %s axes, and one --default-shape fills only the inputs of its own "
                "number of extents: state their extents in the model, or convert a part whose inputs one shape "
                "serves, cut with --subgraph-inputs/--subgraph-outputs at the tensors to start from" % (
                    listed, " and ".join(str(r) for r in ranks)))
    return ("%s %s leave%s extents open: give the shape to convert for with --default-shape, %s in the model's own "
            "axis order that keep the stated ones (%s gives %s)" % (
                "input" if len(open_inputs) == 1 else "inputs", listed, "s" if len(open_inputs) == 1 else "",
                _plural(ranks[0], "extent"),
                given, _plural(len(default), "extent")))


# Options that change quantized layers only.
QUANT_OPTIONS = (("--quant-tensor", "quant_tensor"), ("--quant-channel", "quant_channel"),
                 ("--force-quant-tensor", "force_quant_tensor"), ("--activation-datatype", "activation_datatype"),
                 ("--transpose-conv-filter-datatype", "transpose_conv_filter_datatype"))


def _quantized(optimizer):
    import numpy as np

    graph = optimizer.ox_nx_graph
    for name in graph:
        datatype = graph.nodes[name].get("datatype")
        if datatype is None:
            continue
        try:
            if np.dtype(datatype) in (np.int8, np.uint8):
                return True
        except TypeError:
            continue
    return False


def _warn_unused(a, optimizer):
    """The options that the model as read gives nothing to do."""
    reader = type(getattr(optimizer, "importer", None)).__name__
    if a.model_input_type is not None and reader != "ONNXImporter" and not (
            _through_tensorflow(a.model) and (a.quantize or _hub_model(a.model))):
        print("WARNING: --model-input-type is ignored: it serves ONNX models, TensorFlow Hub models and "
              "quantizing TensorFlow conversions, and %s is none of these" % a.model)
    if a.default_shape and _mmdnn_ir(a, optimizer):
        print("WARNING: --default-shape is ignored: an MMdnn IR graph states the shapes of its inputs, and %s is one"
              % a.model)
    given = [option for option, key in QUANT_OPTIONS if getattr(a, key)]
    if given and not _quantized(optimizer):
        print("WARNING: %s ignored: %s has no quantized (int8 or uint8) layer, and %s quantized layers only"
              % (_options_are(given), a.model, "it changes" if len(given) == 1 else "they change"))


def _mmdnn_ir(a, optimizer):
    """Whether the model was read as an MMdnn IR graph, whose inputs have the shapes the
    graph states: the default shape serves only the frameworks converted to one."""
    return getattr(a, "mmdnn_ir", False) and type(getattr(optimizer, "importer", None)).__name__ == "MMdnnImporter"


def _mmdnn_ir_model(model):
    """Whether the reader choice takes `model` for an MMdnn IR graph; asked before
    converting, as a framework's conversion leaves an IR graph beside its model."""
    from orvane_ovm import toolkit

    try:
        return not model.endswith(".pth") and toolkit.mmdnn_model_exists(model)
    except ValueError:
        return False


# The readers that make plug-ins of a module's class of their own name; the other
# readers use none (the TensorFlow graph reader keeps the modules, unused).
PLUGIN_READERS = ("NNEFImporter", "MMdnnImporter")


def _warn_idle_plugins(names, modules, optimizer):
    """The plug-in modules that offer no class this conversion's reader or writer
    takes: they contribute no handler."""
    from orvane_ovm.model_writer import OrvaneExporter

    takers = []
    reader = type(getattr(optimizer, "importer", None)).__name__
    if reader in PLUGIN_READERS:
        takers.append((reader, "the reader"))
    takers.append((OrvaneExporter.__name__, "the writer"))
    for name, module in zip(names, modules):
        if not any(hasattr(module, member) for member, _user in takers):
            print("WARNING: --user-ops %s is ignored: it contributes no handler, as it offers no %s"
                  % (name, " and no ".join("%s (for %s)" % taker for taker in takers)))


def _hub_model(model):
    return "://" in model or os.path.isfile(os.path.join(model, "tfhub_module.pb"))


def _check_repeated_names(a):
    """The writer takes a list of alternative names that gives one name twice, and
    the file then holds two inputs (or outputs) that no one can tell apart."""
    import collections

    for option, names, remedy in (("--input-names", a.input_names, "give each input a name of its own"),
                                  ("--output-names", a.output_names, "give each output a name of its own"),
                                  # a cut at one tensor twice is no cut any reader makes
                                  ("--subgraph-inputs", a.subgraph_inputs, "name each tensor once"),
                                  ("--subgraph-outputs", a.subgraph_outputs, "name each tensor once")):
        twice = [n for n, count in collections.Counter(names or []).items() if count > 1]
        if twice:
            raise CliError("%s gives the name%s %s more than once; %s"
                           % (option, "s" if len(twice) > 1 else "", _names(twice), remedy))


def _check_alternative_names(a, optimizer):
    """The writer keeps the model's names for a whole list of alternative names
    when one of them is already a layer's, saying so only among its progress lines."""
    graph = optimizer.ox_nx_graph
    for option, names in (("--input-names", a.input_names), ("--output-names", a.output_names)):
        taken = [n for n in dict.fromkeys(names or []) if n in graph]
        if taken:
            raise CliError("%s gives names that layers of the optimized model already have: %s; choose others"
                           % (option, _names(taken)))
    # An input and an output may share a name only where they are one layer.
    renamed = {}
    for names, layers in ((a.input_names, optimizer.orig_inputs), (a.output_names, optimizer.orig_outputs)):
        for name, layer in zip(names or [], layers):
            if renamed.setdefault(name, layer) != layer:
                raise CliError("--input-names and --output-names both give the name %s, to the input %s and the "
                               "output %s; give each a name of its own" % (_shown(name), _shown(renamed[name]),
                                                                           _shown(layer)))


def _check_saved_layers(save_layers, copy_layers, optimizer):
    graph = optimizer.ox_nx_graph
    renamed = getattr(optimizer, "relabeled_names", None) or {}

    def unknown(option, names):
        missing = [n for n in dict.fromkeys(names) if n not in graph]
        if missing:
            raise CliError("%s names layers the optimized model does not have: %s" % (option, ", ".join(
                "%s (now %s)" % (_shown(n), _shown(renamed[n])) if n in renamed else _shown(n) for n in missing)))

    unknown("--save-layers", save_layers)
    unknown("--copy-layers", [n for pair in copy_layers for n in pair])
    import collections

    targets = collections.Counter(dst for _src, dst in copy_layers)
    twice = [t for t, count in targets.items() if count > 1]
    if twice:
        raise CliError("--copy-layers copies into %s more than once" % _names(twice))
    for src, dst in copy_layers:
        if graph.nodes[dst].get("op") not in ("constant", "external"):
            raise CliError("--copy-layers %s:%s: the target %s is a %s layer, not a constant or an input"
                           % (_shown(src), _shown(dst), _shown(dst), graph.nodes[dst].get("op")))
        if list(graph.nodes[src].get("output_shape") or []) != list(graph.nodes[dst].get("output_shape") or []):
            raise CliError("--copy-layers %s:%s: the shapes differ, %s against %s" % (
                _shown(src), _shown(dst), graph.nodes[src].get("output_shape"), graph.nodes[dst].get("output_shape")))


NO_READER = "Incorrect model format or file not found"

# The suffixes that choose a reader, letter case included.
MODEL_SUFFIXES = (".tflite", ".onnx", ".ovm", ".pb", ".h5", ".hdf5", ".pth")

# What the folder of a model holds, for a folder that holds none.
MODEL_FOLDERS = ("saved_model.pb (a TensorFlow SavedModel), graph.nnef (an NNEF model), one MMdnn IR graph (NAME.pb, "
                 "with NAME.npy and NAME.json where it has them), one *-symbol.json and one *.params file (an MXNet "
                 "model), or one .prototxt and one .caffemodel file (a Caffe model)")
MODEL_FILES = ".tflite, .onnx, .ovm, .pb, .h5, .hdf5, .pth or .nnef"
MMDNN_PREFIX = "MMdnn IR models by their path prefix (net for net.pb)"


def _unread_model(model):
    """What a model path that no reader takes is, and what was expected of it."""
    from orvane_ovm.optimizer import _folder_models, _unread_archive

    try:
        if os.path.isdir(model):
            if not os.listdir(model):
                return "%s is an empty folder" % model
            held = _folder_models(model)  # model files, each of which is given by its own path
            if held:
                return "%s is no model folder: a model folder holds %s; %s" % (model, MODEL_FOLDERS, held)
            return ("%s is a folder that holds no model: a model folder holds %s; give a model file in it (%s) by "
                    "its own path, or an MMdnn IR graph by its path prefix (net for net.pb)"
                    % (model, MODEL_FOLDERS, MODEL_FILES))
        if os.path.isfile(model) and os.path.getsize(model) == 0:
            return "%s is an empty file" % model
    except OSError:
        pass
    if model.endswith(".keras"):  # a zip archive too, by its bytes
        from orvane_ovm.toolkit import TFLITE_ROUTE

        return ("%s is a Keras file of the .keras format, which is not read: Keras models are read from .h5 or "
                ".hdf5 files and SavedModel folders; load it with the Keras that saved it (keras.models.load_model), "
                "%s" % (model, TFLITE_ROUTE % "it"))
    unread = _unread_archive(model)  # an archive, by its name or its bytes: say what it is
    if unread:
        return unread
    stem, suffix = os.path.splitext(model.rstrip("/\\"))
    if suffix not in MODEL_SUFFIXES and suffix.lower() in MODEL_SUFFIXES:
        return ("%s ends in %s, and suffixes are told apart by letter case: only %s is read; rename it to %s%s"
                % (model, suffix, suffix.lower(), stem, suffix.lower()))
    return ("%s is no model of a kind this converter reads: %s files, %s, tar archives of a SavedModel (.tar, .tgz, "
            ".tar.gz, .tar.bz2 or .tar.xz), or folders holding %s" % (model, MODEL_FILES, MMDNN_PREFIX, MODEL_FOLDERS))


def _message(e):
    text = str(e) if not isinstance(e, KeyError) or not e.args else str(e.args[0])
    # A failed shape check travels as the cause of the engine's error: say what failed.
    if e.__cause__ is not None and str(e.__cause__):
        text = "%s: %s" % (text, e.__cause__) if text else str(e.__cause__)
    text = " ".join(text.split())  # one line, whatever the error's text holds
    name = type(e).__name__
    if isinstance(e, CliError):
        return text
    text = _option_words(text)
    return "%s: %s" % (name, text) if text else name


# The converter's own errors name its Python arguments; on the command line the
# options that set them are what the user can change.
OPTION_WORDS = {"default_shape": "--default-shape", "subgraph_names": "--subgraph-inputs/--subgraph-outputs",
                "subgraph_names[0]": "--subgraph-inputs", "subgraph_names[1]": "--subgraph-outputs",
                "model_input_type": "--model-input-type", "input_type": "--input-type"}


def _option_words(text):
    import re

    # The longest first, so an entry of a list is not taken for the whole list.
    words = sorted(OPTION_WORDS, key=len, reverse=True)
    return re.sub(r"(?<!\w)(%s)(?!\w)" % "|".join(map(re.escape, words)), lambda m: OPTION_WORDS[m.group(1)], text)


class _Signalled(BaseException):
    """SIGTERM or SIGHUP, which end the conversion as Ctrl-C does."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


# Signals that came while _temporary_beside held them, to be raised once the caller can clean up.
# Once "placed" is set, the output is in place and signals are only noted.
_held = {"holding": False, "signals": [], "placed": False}


def _raise_for(signum):
    import signal

    if signum == signal.SIGINT:
        raise KeyboardInterrupt
    raise _Signalled(signum)


def _catch_signals(received, closing):
    """Turns SIGINT, SIGTERM and SIGHUP into exceptions, so the temporary file of the
    write is removed on the way out; returns the handlers to put back. Once `closing`
    holds anything the work is over, and a signal is only noted."""
    import signal

    def handler(signum, frame):
        received.append(signum)
        if closing or _held["placed"]:
            return
        if _held["holding"]:
            _held["signals"].append(signum)
            return
        _raise_for(signum)

    previous = {}
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        try:
            if signal.getsignal(signum) == signal.SIG_IGN:
                continue  # ignored by who started us (nohup, a background job): stays so
            previous[signum] = signal.signal(signum, handler)
        except ValueError:  # not the main thread: leave signals to the caller
            break
    return previous


def _interrupted(signum):
    import signal

    name = "" if signum == signal.SIGINT else " by " + signal.Signals(signum).name
    print("%s: interrupted%s" % (PROG, name), file=sys.stderr)
    return 128 + signum


def _plugin_exit(e, plugins):
    """The line for a SystemExit raised in a plug-in module (its innermost frame
    there), or None when no plug-in raised it: the converter's own exits stand."""
    def of_plugin(module):
        return any(module == p or module.startswith(p + ".") for p in plugins)

    plugin = None
    tb = e.__traceback__
    while tb is not None:
        if of_plugin(tb.tb_frame.f_globals.get("__name__", "")):
            plugin = tb.tb_frame
        tb = tb.tb_next
    if plugin is None:
        return None
    where = "while it was imported" if plugin.f_code.co_name == "<module>" else "in " + plugin.f_code.co_name
    return ("plug-in %s ended the conversion with SystemExit(%r) %s: a plug-in that cannot go on must raise an"
            " exception" % (plugin.f_globals["__name__"], e.code, where))


def _default_filled(importer, optimizer=None):
    """Whether the reader filled open extents of any input (from the default shape);
    None where it does not say."""
    said = [getattr(importer, "filled_inputs", None), getattr(optimizer, "_filled_inputs", None)]
    if all(names is None for names in said):
        return None
    return any(list(names or ()) for names in said)


def _out_of_memory(a, e):
    """The line of a conversion that ran out of memory: the model, what could not be
    had, and the option whose value asked for the memory, which is what can be changed."""
    cause = _message(e)
    calibrating = a.quantize and _through_tensorflow(a.model)
    # A default shape that no input took asked for nothing.
    shaped = a.default_shape and getattr(a, "default_filled", None) is not False
    if shaped and not (calibrating and a.samples):
        what = ("as the shape of each random calibration sample (--quantize without --samples) and of the tensors "
                "computed from it" if calibrating else "as the input shape the model's tensors are computed for")
        asked = "--default-shape %s asks for it, %s; give smaller extents with --default-shape" % (
            _shape_words(a.default_shape), what)
        if calibrating:
            asked += ", or calibration samples with --samples"
    elif calibrating and a.samples:
        asked = ("--samples %s asks for it, with calibration samples each taken in memory as the model computes; "
                 "give smaller samples" % a.samples)
    elif calibrating:
        asked = ("--quantize asks for it, with random calibration samples of the model's input shape; give "
                 "calibration samples with --samples, or convert where more memory is free")
    else:
        asked = "the model itself takes more memory than there is; convert it where more memory is free"
    return "%s: the conversion ran out of memory (%s): %s" % (a.model, cause, asked)


def main(argv=None):
    try:
        return _main(argv)
    except KeyboardInterrupt:  # Ctrl-C before the handlers were in place (while signal loads)
        print("%s: interrupted" % PROG, file=sys.stderr)
        return 130


def _main(argv):
    import signal

    received, closing = [], []
    _held.update(holding=False, signals=[], placed=False)
    previous = _catch_signals(received, closing)
    args = None
    try:
        # The parser asks the optimizer for its pass keys, so modules load here already.
        parser = _parser()
        args = parser.parse_args(argv)
        _check_random_samples(parser, args)
        output = _convert(args)
        print("Wrote %s" % output)
        return 0
    except KeyboardInterrupt:
        return _interrupted(signal.SIGINT)
    except _Signalled as e:
        return _interrupted(e.signum)
    except SystemExit as e:
        # A plug-in's exit is no success: the file was not written. The parser's
        # own exits (--help, a usage error) and the converter's stand as they are.
        text = _plugin_exit(e, args.user_ops) if args is not None else None
        if text is None:
            raise
        sys.stdout.flush()
        print("%s: error: %s" % (PROG, text), file=sys.stderr)
        return 1
    except Exception as e:  # every failure is reported as one line, without a traceback
        if received and not _held["placed"]:
            # An interrupt while a module loads can surface as that module's own import error.
            return _interrupted(received[0])
        sys.stdout.flush()
        text = _out_of_memory(args, e) if isinstance(e, MemoryError) and args is not None else _message(e)
        print("%s: error: %s" % (PROG, text), file=sys.stderr)
        return 1
    finally:
        closing.append(True)
        # Run as the command, a finished conversion ends as a success: a signal
        # between here and the exit of the process is ignored, not fatal.
        finished = argv is None and _held["placed"]
        for signum, old in previous.items():
            signal.signal(signum, signal.SIG_IGN if finished else old)


if __name__ == "__main__":
    sys.exit(main())
