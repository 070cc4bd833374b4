"""layout_test.py - the package's one description of the shared block against the C header.
And the structures as views of the block's bytes."""

import ctypes
import os
import subprocess

import pytest

from conftest import required_environment
from dravik import layout
from dravik.library import VARIABLES


def c_layout(tmp_path):
    """Compiles a C program that prints, from Dravik.h, every field that the package's layout
    names (offset, size, element size, signedness) and each exported variable's size; returns
    {(structure, field): (offset, size, element_size, signed)} and {variable: size}."""
    lines = ['#include <stdio.h>', '#include <stddef.h>', '#include "Dravik.h"', 'int main(void) {']
    for structure, fields in layout.LAYOUTS.items():
        for field, _, count, _ in fields:
            member = f"((({structure}*)0)->{field}{'[0]' if count > 1 else ''})"
            lines.append(f'  printf("F {structure} {field} %zu %zu %zu %d\\n", offsetof({structure}, {field}), '
                         f'sizeof((({structure}*)0)->{field}), sizeof {member}, (int)((__typeof__({member}))-1 < 0));')
    for variable in VARIABLES:
        lines.append(f'  printf("V {variable} %zu\\n", sizeof {variable});')
    lines += ["  return 0;", "}"]
    source = tmp_path / "layout.c"
    source.write_text("\n".join(lines) + "\n")
    program = tmp_path / "layout"
    includes = [f"-I{folder}" for folder in required_environment("DRAVIK_INCLUDE_DIRS").split(os.pathsep)]
    compiler = os.environ.get("CC") or "cc"
    subprocess.run([compiler, "-std=c11", "-Wall", "-Werror", *includes, str(source), "-o", str(program)],
                   check=True, timeout=60)
    output = subprocess.run([str(program)], check=True, capture_output=True, text=True, timeout=30).stdout
    fields, variables = {}, {}
    for line in output.splitlines():
        kind, *values = line.split()
        if kind == "F":
            structure, field, *numbers = values
            fields[(structure, field)] = tuple(int(number) for number in numbers)
        else:
            variables[values[0]] = int(values[1])
    return fields, variables


def test_every_field_lies_where_the_c_header_puts_it(tmp_path):
    fields, variables = c_layout(tmp_path)
    structures = {"TRTDHeader": layout.TRTDHeader, "TRTDCard": layout.TRTDCard}
    for structure, table in layout.LAYOUTS.items():
        for field, ctype, count, offset in table:
            descriptor = getattr(structures[structure], field)
            signed = ctype(-1).value < 0
            expected = (descriptor.offset, descriptor.size, ctypes.sizeof(ctype), int(signed))
            assert fields[(structure, field)] == expected, f"{structure}.{field}"
            assert descriptor.offset == offset, f"{structure}.{field}"
    for variable, ctype in VARIABLES.items():
        assert variables[variable] == ctypes.sizeof(ctype), variable


def test_the_structures_have_the_c_sizes_and_the_fields_cover_them(tmp_path):
    # With every field at its C offset and of its C size, equal totals leave no field out.
    assert ctypes.sizeof(layout.TRTDHeader) == 40
    assert ctypes.sizeof(layout.TRTDCard) == 256
    assert ctypes.sizeof(layout.TRTDBlock) == 40 + 4 * 256
    for structure, table in layout.LAYOUTS.items():
        end = 0
        for field, ctype, count, offset in table:
            assert offset == end, f"{structure}.{field} does not follow the field before it"
            end = offset + ctypes.sizeof(ctype) * count
        assert end == ctypes.sizeof(getattr(layout, structure)), structure


FIELD_CASES = [  # (path, absolute offset, bytes there, value, reader)
    ("Header.Signature", 36, bytes([0x0F, 0x27]), 9999, lambda block: block.Header.Signature),
    ("Cards[1].DigOutBits", 386, bytes([0x08, 0x00, 0xCD, 0xAB]), 0xABCD0008, lambda block: block.Cards[1].DigOutBits),
    ("Cards[3].ActivateFlag", 908, bytes([0x01, 0x00]), 1, lambda block: block.Cards[3].ActivateFlag),
    ("Cards[0].DACounts[15]", 128, bytes([0x34, 0x12]), 0x1234, lambda block: block.Cards[0].DACounts[15]),
    ("Cards[2].ADCounts[0]", 552 + 20, bytes([0x00, 0x80]), -32768, lambda block: block.Cards[2].ADCounts[0]),
    ("Header.State", 8, bytes([0xFF, 0xFF, 0xFF, 0xFF]), -1, lambda block: block.Header.State),
]


def block_in(memory):
    return layout.TRTDBlock.from_address(ctypes.addressof(memory))


@pytest.mark.parametrize("path, absolute, raw, value, reader", FIELD_CASES, ids=[case[0] for case in FIELD_CASES])
def test_a_view_of_the_block_reads_each_field_at_its_absolute_offset(path, absolute, raw, value, reader):
    memory = (ctypes.c_uint8 * layout.BLOCK_SIZE)()
    ctypes.memmove(ctypes.addressof(memory) + absolute, raw, len(raw))
    assert reader(block_in(memory)) == value


def test_a_write_through_the_view_changes_only_the_field():
    memory = (ctypes.c_uint8 * layout.BLOCK_SIZE)(*([0x5A] * layout.BLOCK_SIZE))
    block_in(memory).Cards[1].DigOutBits = 0x01020304
    changed = [offset for offset in range(layout.BLOCK_SIZE) if memory[offset] != 0x5A]
    assert changed == [386, 387, 388, 389]
    assert bytes(memory[386:390]) == bytes([0x04, 0x03, 0x02, 0x01])


def test_a_view_holds_no_copy_each_read_takes_the_memory_as_it_is_then():
    memory = (ctypes.c_uint8 * layout.BLOCK_SIZE)()
    record = block_in(memory).Cards[2]
    counts = record.ADCounts
    assert (record.ScanCount, counts[7]) == (0, 0)
    ctypes.memmove(ctypes.addressof(memory) + 552 + 8, bytes([1, 2, 3, 4]), 4)
    ctypes.memmove(ctypes.addressof(memory) + 552 + 20 + 14, bytes([0xFE, 0xFF]), 2)
    assert (record.ScanCount, counts[7]) == (0x04030201, -2)
