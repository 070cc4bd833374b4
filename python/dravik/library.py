"""library.py - finding and loading the shared library, and its C interface with the real types.

The shared library (libdravik.so.MAJOR, Dravik.dll on Windows) exports the functions and
variables of Dravik.h by their plain names with the C calling convention. Library gives them
with their argument and result types from the tables below, the variables as properties that
read them at that moment, and Initialize/Finalize as a context manager:

    with dravik.load() as drv:      # Initialize ... Finalize
        drv.DravikEnable(True)
        print(drv.card(0).ai(3))
"""

import ctypes
import ctypes.util
import os
import sys
from pathlib import Path

from ._version import __version__
from .card import Card
from .errors import DravikError
from .layout import CARD_COUNT, CHANNEL_COUNT, TRTDBlock


# Every exported function: (result type, argument types), as Dravik.h declares them.
FUNCTIONS = {
    "DravikActivate": (ctypes.c_int32, ()),
    "DravikEnable": (ctypes.c_int32, (ctypes.c_bool,)),
    "DravikUpdate": (ctypes.c_int32, ()),
    "SetCallBack": (None, (ctypes.c_uint32,)),
    "ADVoltage": (ctypes.c_double, (ctypes.c_int32, ctypes.c_int32)),
    "DAVoltage": (ctypes.c_double, (ctypes.c_int32, ctypes.c_int32)),
    "SetDAVoltage": (ctypes.c_uint16, (ctypes.c_int32, ctypes.c_int32, ctypes.c_double)),
    "DravikSaveRegistry": (ctypes.c_bool, ()),
    "Initialize": (None, ()),
    "Finalize": (None, ()),
}

# Every exported variable, with its type.
VARIABLES = {
    "RTD": ctypes.c_void_p,  # the address of a TRTDBlock, or null
    "hDravikVxd": ctypes.c_uint32,
    "DACRanges": (ctypes.c_uint8 * CHANNEL_COUNT) * CARD_COUNT,
    "DefOutput": ctypes.c_uint16 * CARD_COUNT,
}

MAJOR_VERSION = int(__version__.split(".")[0])


def _file_name():
    if sys.platform == "win32":
        return "Dravik.dll"
    if sys.platform == "darwin":
        return f"libdravik.{MAJOR_VERSION}.dylib"
    return f"libdravik.so.{MAJOR_VERSION}"


def _installed_library_dir():
    """The library folder of the tree this package was installed from (written by the install), or None."""
    try:
        from ._installed import LIBRARY_DIR
    except ImportError:
        return None
    return LIBRARY_DIR


def candidates():
    """Where load() looks for the library, in order.

    DRAVIK_LIBRARY, when set, is the only place. Otherwise: the build folder of the source
    tree that this package is imported from (build/driver, as the README's first steps build it); the
    library folder of the installed tree this package came from; the system's search (the
    loader's path and cache, where an installed library is); the virtual environment's prefix
    (a `cmake --install --prefix "$VIRTUAL_ENV"`); $HOME/.local/lib; /usr/local/lib, where
    `cmake --install` puts it by default.
    """
    return list(_candidates())


def _candidates():
    named = os.environ.get("DRAVIK_LIBRARY")
    if named:
        yield named
        return
    name = _file_name()
    source_tree = Path(__file__).resolve().parents[2]
    built = source_tree / "build" / "driver" / name
    if (source_tree / "driver" / "Dravik.h").is_file():
        yield str(built)
    installed = _installed_library_dir()
    if installed:
        yield os.path.join(installed, name)
    yield name
    # The slower searches (ldconfig's cache, the compiler's folders) only when the loader's failed.
    system = ctypes.util.find_library("dravik" if sys.platform != "win32" else "Dravik")
    if system and system != name:
        yield system
    if sys.platform == "win32":
        return
    folders = []
    if sys.prefix != sys.base_prefix:
        folders.append(os.path.join(sys.prefix, "lib"))
    home = os.path.expanduser("~")
    if home != "~":
        folders.append(os.path.join(home, ".local", "lib"))
    folders.append("/usr/local/lib")
    for folder in folders:
        yield os.path.join(folder, name)


def _looked_at(candidate):
    """How a candidate is named in the error: a bare name is the loader's search."""
    if os.sep in candidate or (os.altsep and os.altsep in candidate):
        return candidate
    return f"{candidate} on the loader's path (LD_LIBRARY_PATH, the ld.so cache)"


class Library:
    """The loaded shared library: its functions with their real types, its variables, its cards.

    The functions are the C interface as it stands (card and channel limits are the caller's
    to keep); Card checks them. The block can be reached only between Initialize and
    Finalize: before, there is none, and after Finalize the driver handle is closed and the
    block may no longer be touched, so RTD then reads as None.
    """

    def __init__(self, path):
        try:
            self._cdll = ctypes.CDLL(path)
        except OSError as error:
            raise DravikError(f"cannot load {path}: {error}") from None
        self.path = path
        missing = [name for name in (*FUNCTIONS, *VARIABLES) if not hasattr(self._cdll, name)]
        if missing:
            raise DravikError(f"{path} is not the DRAVIK driver interface: it lacks {', '.join(missing)}")
        self._functions = {}
        for name, (result, arguments) in FUNCTIONS.items():
            function = self._cdll[name]
            function.restype = result
            function.argtypes = arguments
            self._functions[name] = function
            if name not in ("Initialize", "Finalize"):
                setattr(self, name, function)
        # The variable RTD itself (its place in the library, which never moves), read afresh
        # by every use: every driver reply replaces its value.
        self._rtd = ctypes.c_void_p.in_dll(self._cdll, "RTD")
        self._depth = 0

    # --- Initialize and Finalize -------------------------------------------------------------

    def Initialize(self):
        """Runs the units' initializations: opens the driver, attaches the block, loads the settings."""
        self._functions["Initialize"]()
        self._depth += 1

    def Finalize(self):
        """Runs the units' finalizations: closes the driver. Only after an Initialize.

        An unmatched Finalize would leave the library's counter off by one, and the next
        Initialize would then open nothing.
        """
        if self._depth == 0:
            raise DravikError("Finalize without a matching Initialize")
        self._depth -= 1
        self._functions["Finalize"]()

    @property
    def initialized(self):
        """True between Initialize and its Finalize."""
        return self._depth > 0

    def __enter__(self):
        self.Initialize()
        return self

    def __exit__(self, *exception):
        self.Finalize()

    # --- The exported variables, read when asked --------------------------------------------

    @property
    def rtd_address(self):
        """The value of RTD as it is now: the block's address, or 0."""
        return self._rtd.value or 0

    @property
    def RTD(self):
        """A view of the shared block at the address RTD holds now, or None when there is none.

        Take it afresh after every DravikActivate, DravikEnable or DravikUpdate: each reply
        replaces RTD, and the block may move. None outside Initialize ... Finalize.
        """
        if not self.initialized:
            return None
        address = self._rtd.value
        return TRTDBlock.from_address(address) if address else None

    @property
    def has_block(self):
        return self.RTD is not None

    @property
    def hDravikVxd(self):
        """The driver handle as it is now; 0xFFFFFFFF when no driver could be opened."""
        return VARIABLES["hDravikVxd"].in_dll(self._cdll, "hDravikVxd").value

    @property
    def DACRanges(self):
        """The library's range codes, DACRanges[card][channel], as a live view (reads and writes go to the library)."""
        return VARIABLES["DACRanges"].in_dll(self._cdll, "DACRanges")

    @property
    def DefOutput(self):
        """The library's default output words, DefOutput[card], as a live view."""
        return VARIABLES["DefOutput"].in_dll(self._cdll, "DefOutput")

    def card(self, index):
        """The view of card `index` (0 to 3)."""
        return Card(self, index)

    def __repr__(self):
        return f"<dravik.Library {self.path}{' initialized' if self.initialized else ''}>"


_loaded = {}


def load(path=None):
    """The shared library, loaded once: `path`, or the first of candidates() that loads.

    The error names every place looked at, and why each failed.
    """
    errors = []
    for candidate in [path] if path else _candidates():
        if candidate in _loaded:
            return _loaded[candidate]
        if not path and os.path.isabs(candidate) and not os.path.exists(candidate):
            errors.append(f"{candidate}: no such file")
            continue
        try:
            library = Library(candidate)
        except DravikError as error:
            bare = not path and _looked_at(candidate) != candidate
            errors.append(f"{_looked_at(candidate)}: not found" if bare and str(error).startswith("cannot load")
                          else str(error))
            continue
        # One Library per loaded library, however it was named: the C library's state (its
        # variables, its Initialize counter) is one per process.
        library = _loaded.setdefault(library._cdll._handle, library)
        _loaded[candidate] = library
        return library
    hint = "" if path or os.environ.get("DRAVIK_LIBRARY") else "; set DRAVIK_LIBRARY to the library's path"
    raise DravikError("no DRAVIK driver interface could be loaded; looked at: " + "; ".join(errors) + hint)
