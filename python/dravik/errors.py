"""errors.py - what the package's modules share: its error and the check of an index from a caller.

The card view, the library and the recorder all raise these; keeping them here lets each of
those modules import what it needs without importing another that imports it back.
"""

import operator


class DravikError(Exception):
    """The library cannot be found or loaded, or is used where it cannot be."""


def checked_index(index, count, what):
    """`index` as an int when it is within 0 to count - 1, else IndexError naming `what`."""
    index = operator.index(index)
    if not 0 <= index < count:
        raise IndexError(f"{what} {index} is outside 0 to {count - 1}")
    return index
