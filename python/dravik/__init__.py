"""dravik - the DRAVIK driver interface of the KM2208 data-acquisition cards, from Python.

Pure Python over ctypes: it loads the shared library (libdravik.so, or the one DRAVIK_LIBRARY
names) and gives its functions with their real types, its variables read when asked, the
shared block as ctypes structures, a view of each card and a recorder:

    import dravik

    with dravik.load() as drv:              # Initialize ... Finalize
        card = drv.card(0)
        card.enable(True)
        card.activate()
        print(card.ai(3), "V")
        rows = dravik.record(card, channels=[0, 3], rate=100, duration=1.0)
        dravik.write_csv(rows, "inputs.csv", channels=[0, 3])

    rec = dravik.read_recording("inputs.csv")   # or an HDF5 file of dravik record
    print(rec.cards[None].ai[:, 1])             # write_csv names no card
"""

from ._version import __version__
from .card import Card
from .errors import DravikError
from .layout import SIGNATURE, TRTDBlock, TRTDCard, TRTDHeader
from .library import FUNCTIONS, VARIABLES, Library, candidates, load
from .recorder import Recorder, Row, record, write_csv
from .recording import BrokerRecording, CardRecording, Recording, read_recording

__all__ = [
    "__version__", "BrokerRecording", "Card", "CardRecording", "DravikError", "FUNCTIONS", "Library", "Recorder", "Row", "SIGNATURE",
    "TRTDBlock", "TRTDCard", "TRTDHeader", "VARIABLES", "candidates", "load", "read_recording", "record", "Recording", "write_csv",
]
