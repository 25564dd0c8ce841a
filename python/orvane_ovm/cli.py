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

import argparse
import importlib
import io
import os
import sys
import tempfile

__all__ = ["main"]

PROG = "ovm-convert"

# Options whose values form a closed set, with the values the conversion knows.
# The command line refuses anything else before converting; the API itself is
# left as it is, where another value is ignored or refused later.
TYPE_CHOICES = ("none", "float32", "int8", "uint8")
LAYOUT_CHOICES = ("nhwc", "nchw")


class CliError(Exception):
    """A problem with the command line or the files it names."""


def _parser():
    p = argparse.ArgumentParser(prog=PROG, description="Convert a model into an OVM file.")
    p.add_argument("--version", action="version", version="%(prog)s " + _version())
    p.add_argument("model", metavar="MODEL", help="model file or directory (TFLite, ONNX, OVM, NNEF, ...)")
    p.add_argument("-o", "--output", metavar="OUT.ovm",
                   help="file to write (default: MODEL with the extension .ovm)")

    conv = p.add_argument_group("conversion")
    conv.add_argument("--nnef-format", choices=LAYOUT_CHOICES, help="tensor layout of an NNEF model (default nhwc)")
    conv.add_argument("--skip-optimizations", nargs="*", metavar="KEY",
                      help="keys of optimization passes to skip (default: conv_mul4)")
    conv.add_argument("--panel-shuffle", metavar="TARGET", help="target processor for panel shuffling")
    conv.add_argument("--default-shape", type=int, nargs="+", metavar="N",
                      help="input shape where the model leaves it open (default 1 224 224 3)")
    conv.add_argument("--user-ops", nargs="+", metavar="MODULE", default=[],
                      help="plug-in modules for the readers and the writer")
    conv.add_argument("--quantize", action="store_true", help="quantize TensorFlow models while converting")
    conv.add_argument("--input-type", choices=TYPE_CHOICES, help="element type wanted at the model inputs")
    conv.add_argument("--output-type", choices=TYPE_CHOICES, help="element type wanted at the model outputs")
    conv.add_argument("--samples", help="representative samples for quantization")
    conv.add_argument("--num-samples", type=int, help="number of calibration samples (default 10)")
    conv.add_argument("--model-input-type", help="element type of the model input, e.g. float32")
    conv.add_argument("--subgraph-inputs", nargs="+", metavar="NAME", help="input names to cut the model at")
    conv.add_argument("--subgraph-outputs", nargs="+", metavar="NAME", help="output names to cut the model at")
    conv.add_argument("--quant-tensor", action="store_true", help="re-quantize per tensor")
    conv.add_argument("--quant-channel", action="store_true", help="re-quantize per channel")
    conv.add_argument("--force-quant-tensor", action="store_true",
                      help="re-quantize grouped convolutions per tensor too")
    conv.add_argument("--quant-norm", choices=("unsigned", "signed", "none"),
                      help="normalisation of calibration samples: into [0, 1], into [-1, 1] or as they are"
                           " (default unsigned)")
    conv.add_argument("--activation-datatype", choices=("none", "uint8"),
                      help="'uint8' turns int8 activation layers into uint8")
    conv.add_argument("--transpose-conv-filter-datatype", help="element type of transposed-convolution filters")
    conv.add_argument("--onnx-input-format", choices=LAYOUT_CHOICES + ("none",), help="input layout of an ONNX model")

    out = p.add_argument_group("output")
    out.add_argument("--name", help="model name stored in the file (default: the output file's stem)")
    out.add_argument("--no-mem-map", dest="mem_map", action="store_false",
                     help="do not plan activation memory")
    out.add_argument("--no-opt-map", dest="opt_map", action="store_false",
                     help="plan memory without the liveness optimisation")
    out.add_argument("--save-map", metavar="DIR", help="where to save the memory-map image")
    out.add_argument("--save-layers", nargs="+", metavar="NAME", help="layers kept alive to the end")
    out.add_argument("--copy-layers", nargs="+", metavar="SRC:DST",
                     help="copy the output of layer SRC into layer DST")
    out.add_argument("--svm", metavar="DIR", help="directory of an SVM head to append")
    out.add_argument("--labels", metavar="FILE", help="text file with one label per line")
    out.add_argument("--input-names", nargs="+", metavar="NAME", help="alternative names of the inputs")
    out.add_argument("--output-names", nargs="+", metavar="NAME", help="alternative names of the outputs")
    out.add_argument("--normalization", help="image normalization recorded in the file (default none)")
    return p


def _version():
    from orvane_ovm import __version__

    return __version__


def _default_output(model):
    base = model.rstrip("/\\") or model
    root, ext = os.path.splitext(base)
    return (root if ext else base) + ".ovm"


def _check_model(model):
    if "://" in model:
        return  # a hub address is the converter's to resolve
    if not os.path.exists(model) and not os.path.isfile(model + ".pb"):
        # An MMdnn IR model is named by its path prefix (model for model.pb and model.npy).
        raise CliError("model not found: %s" % model)


def _check_output(path, model):
    if os.path.exists(model) and os.path.abspath(path) == os.path.abspath(model):
        raise CliError("the output %s would overwrite the model; choose another with -o" % path)
    directory = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(directory):
        raise CliError("cannot write %s: directory %s does not exist" % (path, directory))
    if os.path.isdir(path):
        raise CliError("cannot write %s: it is a directory" % path)
    # Found now rather than after the whole conversion: a file can be made beside
    # the output (the atomic write needs one) and the output itself replaced.
    try:
        fd, probe = _temporary_beside(path)
    except OSError as e:
        raise CliError("cannot write %s: %s" % (path, e.strerror or e))
    os.close(fd)
    os.unlink(probe)


def _plugins(names):
    modules = []
    for name in names:
        try:
            modules.append(importlib.import_module(name))
        except ImportError as e:
            raise CliError("cannot import plug-in module %s: %s" % (name, e))
    return modules


def _copy_pairs(items):
    pairs = []
    for item in items:
        src, sep, dst = item.partition(":")
        if not sep or not src or not dst:
            raise CliError("--copy-layers takes SRC:DST pairs, not %r" % item)
        pairs.append((src, dst))
    return pairs


def _read_labels(path):
    from ._core import open_for_reading

    try:
        raw = open_for_reading(path)  # refuses a FIFO or device, which would block or never end
    except (OSError, ValueError) as e:
        raise CliError("cannot read labels: %s" % e)
    try:
        with raw:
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
        import numpy as np
        try:
            kw["model_input_type"] = np.dtype(a.model_input_type).type
        except TypeError:
            raise CliError("unknown element type: %s" % a.model_input_type)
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
    """A new hidden file in the folder of `path`, for writing it atomically: (fd, name)."""
    return tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", suffix=".tmp",
                            dir=os.path.dirname(os.path.abspath(path)))


def _write_file(path, data):
    fd, tmp = _temporary_beside(path)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        # mkstemp makes the file private; give it the usual permissions.
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(tmp, 0o666 & ~umask)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def _convert(a):
    _check_model(a.model)
    output = a.output or _default_output(a.model)
    _check_output(output, a.model)
    user_ops = _plugins(a.user_ops)
    labels = _read_labels(a.labels) if a.labels else None
    copy_layers = _copy_pairs(a.copy_layers) if a.copy_layers else None

    from orvane_ovm.model_writer import OrvaneExporter
    from orvane_ovm.optimizer import OrvaneOptimizer

    try:
        optimizer = OrvaneOptimizer(a.model, **_optimizer_kwargs(a, user_ops))
    except ValueError as e:
        what = _empty_model(a.model)
        if what and str(e).startswith(NO_READER):
            raise ValueError("%s: %s %s" % (e, a.model, what)) from None
        raise
    name = a.name if a.name is not None else os.path.splitext(os.path.basename(output))[0]
    writer_kw = dict(mem_map=a.mem_map, opt_map=a.opt_map, save_map=a.save_map, save_layers=a.save_layers,
                     copy_layers=copy_layers, svm=a.svm, labels=labels, input_names=a.input_names,
                     output_names=a.output_names, user_ops=user_ops)
    if a.normalization is not None:
        writer_kw["normalization"] = a.normalization
    data = OrvaneExporter(optimizer, name, **writer_kw).run()
    _write_atomically(output, data)
    return output


NO_READER = "Incorrect model format or file not found"


def _empty_model(model):
    """What an existing but empty model path is, for the reader choice's refusal."""
    try:
        if os.path.isdir(model):
            return None if os.listdir(model) else "is an empty folder"
        if os.path.isfile(model) and os.path.getsize(model) == 0:
            return "is an empty file"
    except OSError:
        pass
    return None


def _message(e):
    text = str(e) if not isinstance(e, KeyError) or not e.args else str(e.args[0])
    # A failed shape check travels as the cause of the engine's error: say what failed.
    if e.__cause__ is not None and str(e.__cause__):
        text = "%s: %s" % (text, e.__cause__) if text else str(e.__cause__)
    text = " ".join(text.split())  # one line, whatever the error's text holds
    name = type(e).__name__
    if isinstance(e, CliError):
        return text
    return "%s: %s" % (name, text) if text else name


def _exit_text(e, plugins):
    """Where a SystemExit raised during the conversion came from: the innermost
    frame of a plug-in module, else the innermost frame of all."""
    def of_plugin(module):
        return any(module == p or module.startswith(p + ".") for p in plugins)

    frame = plugin = None
    tb = e.__traceback__
    while tb is not None:
        frame = tb.tb_frame
        if of_plugin(frame.f_globals.get("__name__", "")):
            plugin = frame
        tb = tb.tb_next
    what = "SystemExit(%r)" % (e.code,)
    if plugin is not None:
        where = "while it was imported" if plugin.f_code.co_name == "<module>" else "in " + plugin.f_code.co_name
        return ("plug-in %s ended the conversion with %s %s: a plug-in that cannot go on must raise an exception"
                % (plugin.f_globals["__name__"], what, where))
    where = "%s in %s" % (frame.f_globals.get("__name__", "?"), frame.f_code.co_name) if frame else "?"
    return "the conversion ended with %s raised by %s; no file was written" % (what, where)


def main(argv=None):
    args = _parser().parse_args(argv)
    try:
        output = _convert(args)
    except KeyboardInterrupt:
        print("%s: interrupted" % PROG, file=sys.stderr)
        return 130
    except SystemExit as e:  # a plug-in's exit is no success: the file was not written
        sys.stdout.flush()
        print("%s: error: %s" % (PROG, _exit_text(e, args.user_ops)), file=sys.stderr)
        return 1
    except Exception as e:  # every failure is reported as one line, without a traceback
        sys.stdout.flush()
        print("%s: error: %s" % (PROG, _message(e)), file=sys.stderr)
        return 1
    print("Wrote %s" % output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
