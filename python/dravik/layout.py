"""layout.py - the shared block's layout, described once, and the ctypes structures made from it.

The driver keeps the state of all four cards in one block that it shares with its clients:
a 40-byte header followed by four 256-byte card records, byte-packed and little-endian, every
field at exactly the offset given below (Dravik.h has the same table, and a test compares the
two). The structures are made from these tables, and each field's offset is checked against
them when the module is imported.

Reading the block. The driver changes the block at any moment, so each field must be read
with one access of its width. A structure here is only ever a view of the block's memory
(from_address), never a copy; reading a scalar field goes through ctypes' getter for its type,
which copies exactly the field's width from the field's address into a value of that type (a
fixed-size memcpy, which the compiler emits as one load), and writing one goes through the
matching setter (one store). So `card.ScanCount` is one 32-bit read and `card.ADCounts[3]` one
16-bit read. There are no bit fields, whose setters would read and write the whole unit. Do not
copy the block (bytes(block), ctypes.string_at) to read from: a copy is many reads, of no one
moment.
"""

import ctypes

# (name, ctypes type, count, offset): count 1 is a scalar, more is an array of that many.
HEADER_LAYOUT = (
    ("Reserved00", ctypes.c_uint8, 4, 0),
    ("Fscan", ctypes.c_uint16, 1, 4),        # scans per second
    ("Mainsf", ctypes.c_uint16, 1, 6),       # driver setting, only saved
    ("State", ctypes.c_int32, 1, 8),         # driver state; activation is requested below 3
    ("RunFlag", ctypes.c_uint16, 1, 12),     # non-zero while acquisition runs
    ("Reserved14", ctypes.c_uint8, 2, 14),
    ("CallBack", ctypes.c_uint32, 1, 16),    # value handed to the driver by SetCallBack
    ("Reserved20", ctypes.c_uint8, 16, 20),
    ("Signature", ctypes.c_uint16, 1, 36),   # 9999 in a valid block
    ("NCards", ctypes.c_uint16, 1, 38),      # driver setting, only saved
)
HEADER_SIZE = 40

CARD_LAYOUT = (
    ("Port", ctypes.c_uint16, 1, 0),             # base I/O port
    ("Reserved02", ctypes.c_uint8, 6, 2),
    ("ScanCount", ctypes.c_uint32, 1, 8),        # scans counted; wraps
    ("PulseCount", ctypes.c_uint32, 1, 12),      # pulses counted; wraps
    ("Reserved16", ctypes.c_uint8, 4, 16),
    ("ADCounts", ctypes.c_int16, 16, 20),        # analog input counts, signed
    ("DigInBits", ctypes.c_uint32, 1, 52),       # digital inputs 0 to 7 in bits 0 to 7
    ("Reserved56", ctypes.c_uint8, 2, 56),
    ("DACounts", ctypes.c_uint16, 16, 58),       # analog output counts, signed or unsigned by range code
    ("DigOutBits", ctypes.c_uint32, 1, 90),      # digital outputs 0 to 15; at 2 modulo 4
    ("Reserved94", ctypes.c_uint8, 6, 94),
    ("ActivateFlag", ctypes.c_uint16, 1, 100),   # set to 1 after every activation request
    ("Reserved102", ctypes.c_uint8, 154, 102),
)
CARD_SIZE = 256

CARD_COUNT = 4
CHANNEL_COUNT = 16          # analog inputs, analog outputs, digital outputs
DIGITAL_INPUT_COUNT = 8
BLOCK_SIZE = HEADER_SIZE + CARD_COUNT * CARD_SIZE
SIGNATURE = 9999


def _field_type(ctype, count):
    return ctype if count == 1 else ctype * count


def _structure(name, layout, size):
    """A byte-packed little-endian structure from a layout table, checked against it."""
    namespace = {
        "_pack_": 1,
        "_layout_": "ms",  # with _pack_: the packed layout, on every Python that asks which
        "_fields_": [(field, _field_type(ctype, count)) for field, ctype, count, _ in layout],
    }
    structure = type(name, (ctypes.LittleEndianStructure,), namespace)
    for field, ctype, count, offset in layout:
        descriptor = getattr(structure, field)
        if descriptor.offset != offset or descriptor.size != ctypes.sizeof(ctype) * count:
            raise ImportError(f"{name}.{field} lies at {descriptor.offset}, size {descriptor.size}; "
                              f"the layout says {offset}, size {ctypes.sizeof(ctype) * count}")
    if ctypes.sizeof(structure) != size:
        raise ImportError(f"{name} is {ctypes.sizeof(structure)} bytes; the layout says {size}")
    return structure


TRTDHeader = _structure("TRTDHeader", HEADER_LAYOUT, HEADER_SIZE)
TRTDCard = _structure("TRTDCard", CARD_LAYOUT, CARD_SIZE)
TRTDBlock = _structure("TRTDBlock", (("Header", TRTDHeader, 1, 0), ("Cards", TRTDCard, CARD_COUNT, HEADER_SIZE)),
                       BLOCK_SIZE)

# Every structure with its layout table, by the C name.
LAYOUTS = {"TRTDHeader": HEADER_LAYOUT, "TRTDCard": CARD_LAYOUT}
