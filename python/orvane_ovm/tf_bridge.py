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


def address_space_limit():
    """The address-space limit (ulimit -v) this process and its children run under, in
    bytes; None when there is none."""
    try:
        import resource

        soft = resource.getrlimit(resource.RLIMIT_AS)[0]
    except (ImportError, OSError, ValueError):
        return None
    return None if soft == resource.RLIM_INFINITY else soft


def limit_words(limit):
    # TensorFlow dies of an address-space limit in ways that do not look like memory.
    return ("the conversion runs under an address-space limit of %d bytes (ulimit -v %d), which may be the cause: "
            "convert it without that limit, or with a larger one" % (limit, limit // 1024))


def _package_root():
    return os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def set_inference_types(converter, tf, input_type, output_type):
    """The quantized types of the converted model's inputs and outputs, where asked."""
    types = {"int8": tf.int8, "uint8": tf.uint8}
    if input_type in types:
        converter.inference_input_type = types[input_type]
    if output_type in types:
        converter.inference_output_type = types[output_type]


# The last bytes of the child's log kept for its last words: its log can be long.
_LOG_TAIL = 1 << 16


def run_in_child(module, function, *args, answer=None):
    """Calls `module.function(*args)` in a new Python process and returns its result or
    raises its exception; a child that dies (TensorFlow's converter aborts on some
    models) raises ChildCrashed. The child's log reaches the user only if they asked.

    A function that is a generator holds a conversation: each value it yields is given
    to `answer` here, and what that returns is sent back as the value of the yield.

    The child imports only what the package and its environment hold: neither the
    current folder nor the model's is on its import path. Its temporary files are made
    in a folder of this process's, which goes with any end of the call, and the child
    ends when this process does."""
    import tempfile

    wants_log = prepare_environment()
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (_package_root(), env.get("PYTHONPATH")) if p)
    try:
        scratch = tempfile.mkdtemp(prefix="orvane_ovm-convert-")
    except OSError:
        scratch = None  # no temporary folder to be had: the child's own fails as it would
    if scratch is not None:
        for name in ("TMPDIR", "TEMP", "TMP"):
            env[name] = scratch
    code = "from orvane_ovm.tf_bridge import _child_main; _child_main()"
    try:
        # -P: the current folder does not come first on the child's import path.
        child = subprocess.Popen([sys.executable, "-P", "-c", code], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        try:
            return _converse(child, (os.getpid(), scratch, module, function, args), answer, wants_log)
        finally:
            if child.poll() is None:
                child.kill()
            child.wait()
            for stream in (child.stdin, child.stdout, child.stderr):
                try:
                    stream.close()
                except OSError:
                    pass
    finally:
        if scratch is not None:
            import shutil

            shutil.rmtree(scratch, ignore_errors=True)


def _converse(child, request, answer, wants_log):
    import threading

    tail = bytearray()

    def read_log():
        # Read as it comes, so a child that logs much never waits on a full pipe.
        for chunk in iter(lambda: child.stderr.read1(1 << 16), b""):
            if wants_log:
                try:
                    sys.stderr.buffer.write(chunk)
                    sys.stderr.flush()
                except (AttributeError, OSError, ValueError):
                    pass
            tail.extend(chunk)
            del tail[:-_LOG_TAIL]

    reader = threading.Thread(target=read_log, daemon=True)
    reader.start()

    def crashed():
        child.wait()
        reader.join()
        lines = [l.strip() for l in bytes(tail).decode("utf-8", "replace").splitlines() if l.strip()]
        return ChildCrashed(child.returncode, lines[-1] if lines else "")

    try:
        pickle.dump(request, child.stdin)
        child.stdin.flush()
    except OSError:
        raise crashed() from None
    while True:
        try:
            message = pickle.load(child.stdout)
        except Exception:
            raise crashed() from None
        if message[0] == "ask":
            if answer is None:
                raise RuntimeError("%s.%s asked a question that nobody answers" % request[2:4])
            reply = answer(message[1])
            try:
                pickle.dump(reply, child.stdin)
                child.stdin.flush()
            except OSError:
                raise crashed() from None
            continue
        reader.join()
        _, ok, value = message
        if ok:
            return value
        raise value


def run_here(module, function, *args, answer=None):
    """What run_in_child does, in this process."""
    import importlib

    return _drive(getattr(importlib.import_module(module), function)(*args), answer)


def _drive(result, answer):
    # A generator's yields are its questions; what it returns is the result.
    import types

    if not isinstance(result, types.GeneratorType):
        return result
    try:
        question = next(result)
        while True:
            question = result.send(answer(question))
    except StopIteration as done:
        return done.value


def _end_with_parent(parent, scratch):
    """Makes the child end when the converter does, removing its temporary folder: the
    kernel sends it SIGTERM when its parent dies."""
    def ended(signum, frame):
        if scratch is not None:
            import shutil

            shutil.rmtree(scratch, ignore_errors=True)
        # Ended by the signal itself, as the parent is told.
        signal.signal(signum, signal.SIG_DFL)
        os.kill(os.getpid(), signum)
        os._exit(128 + signum)

    signal.signal(signal.SIGTERM, ended)
    if sys.platform.startswith("linux"):
        try:
            import ctypes

            ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
        except (OSError, AttributeError):
            pass
    if os.getppid() != parent:  # the parent ended before the request was read
        ended(signal.SIGTERM, None)


def _rebuilt(kind, args, state):
    error = kind.__new__(kind, *args)
    error.args = args
    error.__dict__.update(state)
    return error


class _Carried:
    """Takes an error to the parent by its arguments and attributes, where the error's own
    pickling would make it anew from other values (a JSONDecodeError from its document,
    whose text a reworded one no longer is)."""

    def __init__(self, error):
        self.error = error

    def __reduce__(self):
        return _rebuilt, (type(self.error), self.error.args, dict(getattr(self.error, "__dict__", {})))


def _portable(error):
    """`error`, or what brings it back to the parent of the same type and text."""
    for carrier in (lambda e: e, _Carried):
        try:
            sent = carrier(error)
            back = pickle.loads(pickle.dumps(sent))
            if type(back) is type(error) and str(back) == str(error):
                return sent
        except Exception:
            continue
    return RuntimeError("%s: %s" % (type(error).__name__, error))


def _child_main():
    import importlib

    # The result travels on the standard output alone: anything printed goes to the log.
    out = os.fdopen(os.dup(1), "wb")
    os.dup2(2, 1)
    inbox = sys.stdin.buffer
    parent, scratch, module, function, args = pickle.load(inbox)
    _end_with_parent(parent, scratch)

    def ask(question):
        out.write(pickle.dumps(("ask", question)))
        out.flush()
        return pickle.load(inbox)

    try:
        result = (True, _drive(getattr(importlib.import_module(module), function)(*args), ask))
    except Exception as e:
        result = (False, _portable(e))
    try:
        data = pickle.dumps(("done",) + result)
    except Exception as e:  # a result that does not pickle
        data = pickle.dumps(("done", False, RuntimeError("%s: %s" % (type(e).__name__, e))))
    out.write(data)
    out.flush()
