"""Keras loading and TFLite converter factories over TensorFlow (imported on first use),
and the two ways a conversion keeps TensorFlow's own noise and crashes to itself: its
log is silenced unless the user asked for it, and a step that can abort the process
runs in a child process."""

import contextlib
import os
import pickle
import signal
import subprocess
import sys

# TensorFlow's C++ log level; a value the user set is a request to see its log.
_LOG_LEVEL = "TF_CPP_MIN_LOG_LEVEL"
_user_wants_log = None


def prepare_environment():
    """Sets what TensorFlow reads when it loads: tf.keras is tf-keras, and its log stays
    quiet unless the user set its level. Call before TensorFlow is imported."""
    global _user_wants_log
    os.environ.setdefault("TF_USE_LEGACY_KERAS", "1")
    if _user_wants_log is None:
        _user_wants_log = _LOG_LEVEL in os.environ
        os.environ.setdefault(_LOG_LEVEL, "3")
    return _user_wants_log


@contextlib.contextmanager
def quiet_tensorflow():
    """Keeps what TensorFlow writes to the standard error stream (its C++ log, which
    its level does not fully govern, and its Python warnings) out of the user's way,
    unless the user asked for TensorFlow's log."""
    if prepare_environment():
        yield
        return
    _flush_stderr()
    try:
        saved = os.dup(2)
    except OSError:  # no standard error stream to keep quiet
        yield
        return
    try:
        with open(os.devnull, "wb") as null:
            os.dup2(null.fileno(), 2)
        yield
    finally:
        _flush_stderr()
        os.dup2(saved, 2)
        os.close(saved)


def _flush_stderr():
    try:
        sys.stderr.flush()
    except (AttributeError, OSError, ValueError):
        pass


def _tf():
    prepare_environment()
    import tensorflow as tf

    return tf


def keras_models_load_model(path, compile, custom_objects):
    """A Keras model from an HDF5 file or a Keras SavedModel directory."""
    return _tf().keras.models.load_model(path, compile=compile, custom_objects=custom_objects)


def tflite_converter_from_keras_model(model):
    return _tf().lite.TFLiteConverter.from_keras_model(model)


def tflite_converter_from_keras_model_file(path):
    return _tf().compat.v1.lite.TFLiteConverter.from_keras_model_file(path)


def tflite_converter_from_frozen_graph(path, input_names, output_names, input_shapes):
    return _tf().compat.v1.lite.TFLiteConverter.from_frozen_graph(
        path, input_names, output_names, input_shapes=input_shapes)


# --- steps in a child process -------------------------------------------------------

class ChildCrashed(Exception):
    """The child process died without a result: its exit status and its last words."""

    def __init__(self, status, last_line):
        super().__init__(status, last_line)
        self.status = status
        self.last_line = last_line

    def how(self):
        """How the child ended: "killed by SIGKILL", "exit status 1"."""
        if self.status < 0:
            try:
                return "killed by " + signal.Signals(-self.status).name
            except ValueError:
                return "killed by signal %d" % -self.status
        return "exit status %d" % self.status

    def cause(self):
        how = self.how()
        return "%s: %s" % (how, self.last_line) if self.last_line else how


def _package_root():
    return os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run_in_child(module, function, *args):
    """Calls `module.function(*args)` in a new Python process and returns its result or
    raises its exception; a child that dies (TensorFlow's converter aborts on some
    models) raises ChildCrashed. The child's log reaches the user only if they asked."""
    wants_log = prepare_environment()
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (_package_root(), env.get("PYTHONPATH")) if p)
    code = "from orvane_ovm.tf_bridge import _child_main; _child_main()"
    done = subprocess.run([sys.executable, "-c", code], input=pickle.dumps((module, function, args)),
                          capture_output=True, env=env)
    if wants_log and done.stderr:
        sys.stderr.write(done.stderr.decode("utf-8", "replace"))
        sys.stderr.flush()
    try:
        ok, value = pickle.loads(done.stdout)
    except Exception:
        lines = [l.strip() for l in done.stderr.decode("utf-8", "replace").splitlines() if l.strip()]
        raise ChildCrashed(done.returncode, lines[-1] if lines else "") from None
    if ok:
        return value
    raise value


def _child_main():
    import importlib

    # The result travels on the standard output alone: anything printed goes to the log.
    out = os.fdopen(os.dup(1), "wb")
    os.dup2(2, 1)
    module, function, args = pickle.loads(sys.stdin.buffer.read())
    try:
        result = (True, getattr(importlib.import_module(module), function)(*args))
    except Exception as e:
        try:
            pickle.loads(pickle.dumps(e))
            result = (False, e)
        except Exception:
            result = (False, RuntimeError("%s: %s" % (type(e).__name__, e)))
    out.write(pickle.dumps(result))
    out.flush()
