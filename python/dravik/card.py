"""card.py - the view of one card: its inputs in volts, its outputs, its digital lines and counters.

Every read takes RTD at that moment and reads the one field it needs (see layout.py); nothing is
cached. Indices are checked here, since the C interface leaves card and channel limits to its
callers: an index outside its range raises IndexError instead of reaching outside the block.
As in the C interface, with no block the inputs read as 0 (False) and the outputs are not
written. The card may be used only between the library's Initialize and Finalize.
"""

from .errors import DravikError, checked_index
from .layout import CARD_COUNT, CHANNEL_COUNT, DIGITAL_INPUT_COUNT

_NOT_LOOKED_UP = object()
_numpy_module = _NOT_LOOKED_UP


def _numpy():
    """numpy when it is installed, else None; looked up on first use."""
    global _numpy_module
    if _numpy_module is _NOT_LOOKED_UP:
        try:
            import numpy
        except ImportError:
            numpy = None
        _numpy_module = numpy
    return _numpy_module


class Card:
    """Card `index` (0 to 3) of a loaded library."""

    def __init__(self, library, index):
        self.library = library
        self.index = checked_index(index, CARD_COUNT, "card")

    def _record(self):
        """The card's record in the block as it is now, or None when there is no block."""
        if not self.library.initialized:
            raise DravikError("the library is not initialized: use the card inside `with dravik.load() as drv:`")
        block = self.library.RTD
        return block.Cards[self.index] if block is not None else None

    def _require_initialized(self):
        self._record()

    # --- Analog inputs and outputs, converted by the library --------------------------------

    def ai(self, channel):
        """Analog input `channel` (0 to 15) in volts, -10 to +10."""
        channel = checked_index(channel, CHANNEL_COUNT, "analog input")
        self._require_initialized()
        return self.library.ADVoltage(self.index, channel)

    def ai_all(self):
        """All 16 analog inputs in volts: a numpy array when numpy is installed, else a list.

        Each channel is read on its own, one after the other, not as one snapshot.
        """
        self._require_initialized()
        values = [self.library.ADVoltage(self.index, channel) for channel in range(CHANNEL_COUNT)]
        numpy = _numpy()
        return numpy.array(values, dtype=numpy.float64) if numpy is not None else values

    def ao(self, channel, volts):
        """Sets analog output `channel` (0 to 15) to `volts`, by the channel's range code in
        DACRanges; volts outside the range are limited to it, NaN writes nothing. Returns the
        count read back."""
        channel = checked_index(channel, CHANNEL_COUNT, "analog output")
        self._require_initialized()
        return self.library.SetDAVoltage(self.index, channel, float(volts))

    # --- Digital inputs and outputs, read and written in the block -------------------------

    def di(self, number):
        """Digital input `number` (0 to 7): True when set."""
        number = checked_index(number, DIGITAL_INPUT_COUNT, "digital input")
        record = self._record()
        return record is not None and (record.DigInBits >> number) & 1 == 1

    def do(self, number, state):
        """Sets (True) or clears (False) digital output `number` (0 to 15).

        One read and one write of the whole 32-bit DigOutBits word, the other bits written
        back as they were read, as the driver expects; nothing else may write the word at
        the same moment.
        """
        number = checked_index(number, CHANNEL_COUNT, "digital output")
        record = self._record()
        if record is None:
            return
        mask = 1 << number
        word = record.DigOutBits
        record.DigOutBits = (word | mask) if state else (word & ~mask & 0xFFFFFFFF)

    # --- Counters --------------------------------------------------------------------------

    @property
    def scan_count(self):
        """Scans counted by the driver (32 bits; wraps)."""
        record = self._record()
        return record.ScanCount if record is not None else 0

    @property
    def pulse_count(self):
        """Pulses counted by the driver (32 bits; wraps)."""
        record = self._record()
        return record.PulseCount if record is not None else 0

    # --- Requests, for all cards: each returns the driver's status word (0: failed) --------

    def activate(self):
        self._require_initialized()
        return self.library.DravikActivate()

    def enable(self, on=True):
        self._require_initialized()
        return self.library.DravikEnable(bool(on))

    def update(self):
        self._require_initialized()
        return self.library.DravikUpdate()

    def save_settings(self):
        """Saves the settings of all cards (DravikSaveRegistry); True when the key could be opened."""
        self._require_initialized()
        return self.library.DravikSaveRegistry()

    def __repr__(self):
        return f"<dravik.Card {self.index}>"
