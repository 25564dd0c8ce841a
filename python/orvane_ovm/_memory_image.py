"""The memory-map image: a picture of an activation memory plan.

Time steps run across, blocks run down; each layer's blocks are painted in a
colour of its own at every step at which the layer occupies memory. The memory
planner of ``model_writer`` calls this only when the user asks for the picture,
so Matplotlib is loaded only then.
"""

import os
import re

import numpy as np

# What the extra "plot" installs, by name: this works however the package was
# installed (a clone's `pip install .` included) and builds nothing again.
PLOT_EXTRA = "pip install matplotlib"

# Wider plans would give columns narrower than a pixel.
MAX_LAYERS = 768
# The painted array holds steps x blocks cells; beyond this the picture would
# take more memory than it is worth.
MAX_CELLS = 1 << 25


def save_memory_map(save_map, num_layers, block_count, plan):
    """Draws the plan into ``save_map`` (or ``save_map``/mem_map.png for a directory).

    ``plan()`` returns the layers live at each step, each layer's size in blocks
    and its start block; it is called only when the picture is drawn.
    """
    try:
        import matplotlib.pyplot as plt
    except ModuleNotFoundError as e:
        if (e.name or "").partition(".")[0] != "matplotlib":
            raise
        raise ModuleNotFoundError("%s: the memory-map image needs Matplotlib, which the extra 'plot' installs: "
                                  "%s" % (e, PLOT_EXTRA), name=e.name) from None

    print("Saving Map...")
    if num_layers > MAX_LAYERS:
        print("Too many layers to generate the memory map image")
        return
    if num_layers * block_count > MAX_CELLS:
        print("Too many blocks to generate the memory map image")
        return
    layer_steps, layer_blocks, layer_block_starts = plan()

    # The same plan always gets the same colours.
    np.random.seed(3)
    colour_map = {}
    used = set()
    for step in layer_steps:
        for name in step:
            if name in colour_map:
                continue
            colour = tuple(int(v) for v in np.random.randint(20, 255, 3))
            while colour in used:
                colour = tuple(int(v) for v in np.random.randint(20, 255, 3))
            used.add(colour)
            colour_map[name] = colour

    # uint8 holds every channel value and draws the same picture as a wider type.
    mem_map = np.zeros([num_layers, block_count, 3], dtype=np.uint8)
    for i, step in enumerate(layer_steps):
        for name in step:
            start_block = layer_block_starts[name]
            mem_map[i, start_block:start_block + layer_blocks[name]] = colour_map[name]
    mem_map = np.transpose(mem_map, [1, 0, 2])

    fig, ax = plt.subplots(figsize=(8, 8))
    try:
        ax.set_xlabel("Time Step")
        ax.set_ylabel("Kilobytes")
        path = os.path.join(save_map, "mem_map.png") if os.path.isdir(save_map) else save_map
        if mem_map.size:
            ax.imshow(mem_map, aspect="auto", extent=[0, num_layers, block_count, 0])
        _save(fig, path)
    finally:
        plt.close(fig)
    print("Saved")


def _save(fig, path):
    """Saves the picture as the model file is written: whole, beside its name, then
    renamed into place, so a link at the name is replaced, never written through, and
    an error leaves nothing behind. A FIFO or device at the name is refused: the
    picture would go into it, or replace it; so is a link that leads through an open
    file descriptor, which a rename would replace (/dev/stdout)."""
    import stat
    import tempfile

    from ._names import temporary_prefix

    path = os.fspath(path)
    try:
        mode = os.stat(path).st_mode
    except OSError:
        mode = None
    if (mode is not None and not stat.S_ISREG(mode)) or descriptor_link(path):
        raise OSError("cannot save the memory map to %s: it is not a regular file" % path)
    if mode is None:
        umask = os.umask(0)
        os.umask(umask)
        mode = 0o666 & ~umask
    # The format as a name would give it: its suffix, else Matplotlib's default.
    fmt = os.path.splitext(path)[1][1:].lower() or None
    tmp = None
    try:
        directory, prefix = temporary_prefix(path)
        fd, tmp = tempfile.mkstemp(prefix=prefix, suffix=".tmp", dir=directory)
        with os.fdopen(fd, "wb") as f:
            fig.savefig(f, format=fmt)
        os.chmod(tmp, mode & 0o777)
        os.replace(tmp, path)
    except BaseException as e:
        if tmp is not None:
            try:
                os.unlink(tmp)
            except OSError:
                pass
        if isinstance(e, OSError):
            # The temporary file is ours; the caller knows the map by its own name.
            raise _naming(e, path) from None
        raise


def _naming(error, path):
    """`error` (an OSError) told as a failure to save the map at `path`, of the same
    type and errno, so a caller can still tell a full disk from a missing folder."""
    named = type(error)("cannot save the memory map to %s: %s" % (path, error.strerror or error))
    named.errno = error.errno  # without strerror, the text stays the one above
    return named


# Where realpath leads /proc/self/fd/N, /proc/thread-self/fd/N and /dev/fd/N: the
# links of a process's open file descriptors.
_DESCRIPTOR = re.compile(r"/proc/\d+(?:/task/\d+)?/fd/\d+")
# The longest chain of links the kernel follows.
_MAX_LINKS = 40


def descriptor_link(path):
    """The link of an open file descriptor that `path` is or leads to, at any step of
    its chain of links, as the chain names it, with whether `path` is that link
    itself: (name, itself); None where no step is one. Such a link looks like the file
    the descriptor has open (os.stat sees that file), yet a file renamed to `path`
    replaces the link itself (-o /dev/stdout would replace /dev/stdout)."""
    name = os.path.abspath(path)
    for step in range(_MAX_LINKS):
        folder, last = os.path.split(name)
        entry = os.path.join(os.path.realpath(folder), last)
        if _DESCRIPTOR.fullmatch(entry):
            return (path if step == 0 else name), step == 0
        try:
            target = os.readlink(entry)
        except OSError:
            return None  # no link there: the chain ends
        name = os.path.join(os.path.dirname(entry), target)
    return None  # a loop, which the write itself reports
