"""Names from a model as messages show them, and the names of temporary files written
beside an output."""

# A name longer than this many characters is cut in a message: a model may name a
# node with a whole file's worth of text, and a line must stay readable. The core's
# messages cut names by the same rule (shown_name of src/core/text.h).
SHOWN_NAME_CHARS = 256
_HEAD, _TAIL = 160, 80


def shown_name(name):
    """`name` as a message shows it: whole up to SHOWN_NAME_CHARS characters, else its
    first and last characters around "..."; the name of a layer in the file is never cut."""
    name = str(name)
    if len(name) <= SHOWN_NAME_CHARS:
        return name
    return "%s...%s" % (name[:_HEAD], name[-_TAIL:])


# Names a refusal of names a model lacks lists of those it has, at most.
_FEW_NAMES = 5


def names_it_has(unknown, names, ends=(), end_mark=""):
    """"a (an input), b, c and 40 more": a few of a model's names `names` for a refusal of
    the names `unknown`, which it lacks: first those that hold one of them or are spelled
    like it, then `ends` (its inputs or outputs, each followed by `end_mark`), then the
    others in the order given. "none" where it has no names."""
    import difflib

    names = list(dict.fromkeys(names))
    if not names:
        return "none"
    ends = [n for n in ends if n in set(names)]
    # Long names are compared with none: a name of a file's length would take long to match.
    short = [n for n in names if len(n) <= SHOWN_NAME_CHARS]
    like = []
    for name in list(unknown)[:_FEW_NAMES]:
        if not name or len(name) > SHOWN_NAME_CHARS:
            continue
        like += [n for n in short if name in n][:3]
        like += difflib.get_close_matches(name, short, n=3, cutoff=0.6)
    order = list(dict.fromkeys(like[:_FEW_NAMES] + ends + names))
    marked = set(ends)
    shown = ", ".join(shown_name(n) + (end_mark if n in marked else "") for n in order[:_FEW_NAMES])
    more = len(order) - _FEW_NAMES
    return shown + (" and %d more" % more if more > 0 else "")


# What a temporary name adds to the output's: the leading and the separating dots,
# mkstemp's eight random characters and ".tmp".
_TEMPORARY_EXTRA = 14


def temporary_prefix(path):
    """(folder, prefix) of a hidden temporary file beside `path` (made with mkstemp and the
    suffix ".tmp"), which is renamed to it: the prefix holds as much of the name of `path`
    as leaves room for the rest in the longest name the folder's file system takes, so the
    temporary name fits wherever the output's own does."""
    import os

    directory = os.path.dirname(os.path.abspath(path))
    name = os.path.basename(path)
    try:
        longest = os.pathconf(directory, "PC_NAME_MAX")
    except (OSError, ValueError):
        longest = 255
    room = max(longest - _TEMPORARY_EXTRA, 0)
    while len(os.fsencode(name)) > room:
        name = name[:-1]  # whole characters, so that a name of UTF-8 keeps to it
    return directory, "." + name + "."
