"""Modules loaded when they are first used: NumPy above all.

Most conversions of TFLite and ONNX files never touch an array on the Python side,
and loading NumPy costs more than the rest of the package's start-up together. The
package therefore binds ``numpy`` in ``sys.modules`` as a module that loads on its
first attribute access: ``import numpy as np`` keeps working everywhere, in this
package, in plug-ins and in libraries such as FlatBuffers that import it eagerly,
and ``np`` becomes the real module the moment anything reads from it.
(``importlib.util.LazyLoader`` alone would not do: on Python 3.11 the ``import``
statement reads the module's ``__spec__``, which counts as a use.) The modules the
driver binds for its callers but rarely needs (``tarfile``, ``subprocess``) are
bound the same way. Code that only asks whether an object is an array first asks
`numpy_loaded()`: while NumPy is not loaded, no object is one.

Defaults that name a NumPy type (``model_input_type=np.float32``) are held as a
`NumpyName`, which stands for that type until it is needed; `resolved()` gives the
type itself.
"""

import _thread
import sys
import types

__all__ = ["bind", "bind_numpy", "numpy_loaded", "NumpyName", "FLOAT32", "resolved"]


class _LazyModule(types.ModuleType):
    """A module whose code runs on its first use. The import statement's look at
    ``__spec__`` (whether the module is still initializing) is not a use: with
    ``importlib.util.LazyLoader`` alone, every ``import numpy`` would load it.
    While the module's code runs, the thread that runs it sees the module as it
    stands; any other thread waits until it is loaded."""

    def __getattribute__(self, attr):
        if attr in ("__spec__", "__name__") or _loading_here(self):
            return types.ModuleType.__getattribute__(self, attr)
        _load(self)
        return getattr(self, attr)

    def __setattr__(self, attr, value):
        if not _loading_here(self):
            _load(self)
        types.ModuleType.__setattr__(self, attr, value)

    def __delattr__(self, attr):
        if not _loading_here(self):
            _load(self)
        types.ModuleType.__delattr__(self, attr)


# One lock for every lazy module: loads are rare and short next to a conversion.
_lock = _thread.RLock()
_loading = {}  # id(module) -> the thread running its code


def _loading_here(module):
    return _loading.get(id(module)) == _thread.get_ident()


def _load(module):
    with _lock:
        if type(module) is not _LazyModule:
            return  # another thread loaded it meanwhile
        spec = types.ModuleType.__getattribute__(module, "__spec__")
        _loading[id(module)] = _thread.get_ident()
        spec._initializing = True
        try:
            spec.loader.exec_module(module)
        except BaseException:
            # As a failed import does: the next import starts afresh and fails the same way.
            if sys.modules.get(spec.name) is module:
                del sys.modules[spec.name]
            raise
        else:
            types.ModuleType.__setattr__(module, "__class__", types.ModuleType)
        finally:
            spec._initializing = False
            del _loading[id(module)]


class _LoadedAlongTheWay:
    """Finds submodules that loading their lazy package made.

    ``import numpy.core.multiarray`` as NumPy's first use (an unpickled array, say) reads
    the package's ``__path__`` only after the import system has seen that
    ``numpy.core`` is not loaded; that read runs NumPy's own code, which imports
    ``numpy.core``, and the import system would then run the submodule's code a second
    time into a new module. This finder, first on the path, answers for such a
    submodule with the module already there. It answers for nothing else: not for
    other modules, and not for a reload (which passes the module as its target)."""

    @staticmethod
    def find_spec(name, path=None, target=None):
        if target is not None or name.partition(".")[0] not in _bound:
            return None
        module = sys.modules.get(name)
        if module is None or "." not in name:
            return None
        import importlib.util

        return importlib.util.spec_from_loader(name, _Existing(module))


class _Existing:
    """Gives the import system a module that is loaded already, spec and all."""

    def __init__(self, module):
        self.module = module
        self.spec = getattr(module, "__spec__", None)

    def create_module(self, spec):
        return self.module

    def exec_module(self, module):
        module.__spec__ = self.spec  # the import system set its own stand-in spec


_bound = set()  # top-level names bound to load on first use


def bind(name):
    """Binds the top-level module `name` in ``sys.modules`` to load on first use,
    unless it is there already (loaded, or bound so by an earlier call); returns
    the module, or None when there is no such module (its first import then fails
    as usual)."""
    module = sys.modules.get(name)
    if module is not None:
        return module
    import importlib.util

    spec = importlib.util.find_spec(name)
    if spec is None or spec.loader is None:
        return None
    # The module as the import system makes it, with its attributes set; its code runs on first use.
    module = importlib.util.module_from_spec(spec)
    module.__class__ = _LazyModule
    if not _bound:
        sys.meta_path.insert(0, _LoadedAlongTheWay)
    _bound.add(name)
    sys.modules[name] = module
    return module


def bind_numpy():
    """Binds NumPy to load on first use (see bind)."""
    return bind("numpy")


def numpy_loaded():
    """Whether NumPy has been loaded (not merely bound to load on first use)."""
    module = sys.modules.get("numpy")
    return module is not None and type(module) is not _LazyModule


class NumpyName:
    """Stands for the NumPy attribute `name` (a scalar type) without loading NumPy.
    Where it reaches NumPy as a dtype it serves as that type."""

    __slots__ = ("name",)

    def __init__(self, name):
        self.name = name

    def resolve(self):
        import numpy

        return getattr(numpy, self.name)

    @property
    def dtype(self):
        import numpy

        return numpy.dtype(self.resolve())

    def __repr__(self):
        return "<class 'numpy.%s'>" % self.name

    def __eq__(self, other):
        if isinstance(other, NumpyName):
            return self.name == other.name
        return self.resolve() == other

    def __hash__(self):
        return hash(self.resolve())

    def __reduce__(self):
        return (_resolve_name, (self.name,))


def _resolve_name(name):
    import numpy

    return getattr(numpy, name)


FLOAT32 = NumpyName("float32")


def resolved(value):
    """`value`, or the NumPy type it stands for when it is a `NumpyName`."""
    return value.resolve() if isinstance(value, NumpyName) else value
