"""Names from a model as messages show them."""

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
