"""card_test.py - the Card view against dravikd.
Inputs in volts, outputs, digital lines, counters, requests, and its checks."""

import math
import time

import pytest

import dravik
from dravik import card as card_module


def eventually(condition, timeout=2.0):
    """True once condition() is, within the timeout (the daemon updates the block at its tick rate)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.005)
    return condition()


def test_analog_inputs_read_in_volts(drv):
    card = drv.card(0)
    assert math.isclose(card.ai(3), 2.5, abs_tol=0.001)
    values = card.ai_all()
    assert len(values) == 16
    assert math.isclose(values[3], 2.5, abs_tol=0.001)


def test_all_inputs_come_as_an_array_with_numpy_and_as_a_list_without(drv, monkeypatch):
    numpy = pytest.importorskip("numpy")
    values = drv.card(0).ai_all()
    assert isinstance(values, numpy.ndarray) and values.dtype == numpy.float64 and values.shape == (16,)
    monkeypatch.setattr(card_module, "_numpy", lambda: None)
    values = drv.card(0).ai_all()
    assert isinstance(values, list) and all(isinstance(value, float) for value in values)


def test_an_analog_output_is_set_by_its_range_code_and_read_back(library, start_daemon):
    start_daemon("--ad=1.15=loopback range=0")
    with library as drv:
        card = drv.card(1)
        assert card.ao(15, 3.0) == round(3.0 * 3276.8)
        assert eventually(lambda: math.isclose(card.ai(15), 3.0, abs_tol=0.001))
        lowest = card.ao(15, -10.0)
        assert card.ao(15, 3.0) != lowest
        assert card.ao(15, -25.0) == lowest  # limited to -10 V
        assert card.ao(15, float("nan")) == lowest  # NaN writes nothing


def test_digital_inputs(drv):
    card = drv.card(0)
    assert [card.di(number) for number in range(8)] == [bool(0xA5 >> number & 1) for number in range(8)]


def test_a_digital_output_changes_only_its_bit(drv):
    card = drv.card(1)
    record = drv.RTD.Cards[1]
    record.DigOutBits = 0xABCD0000
    card.do(3, True)
    card.do(15, True)
    assert record.DigOutBits == 0xABCD8008
    card.do(3, False)
    assert drv.RTD.Cards[1].DigOutBits == 0xABCD8000
    assert drv.RTD.Cards[0].DigOutBits == 0  # another card's word is not touched


def test_digital_outputs_reach_the_inputs_through_the_driver(library, start_daemon):
    start_daemon("--digin=2=loopback")
    with library as drv:
        card = drv.card(2)
        card.do(6, True)
        assert eventually(lambda: card.di(6))
        card.do(6, False)
        assert eventually(lambda: not card.di(6))


def test_the_counters_run_after_enable_and_activate(drv):
    card = drv.card(0)
    assert card.enable(True) == 1
    assert card.activate() == 1
    assert drv.RTD.Header.State == 3
    assert all(drv.RTD.Cards[number].ActivateFlag == 1 for number in range(4))
    scans, pulses = card.scan_count, card.pulse_count
    assert eventually(lambda: card.scan_count > scans and card.pulse_count > pulses)
    assert card.update() == 1
    assert card.enable(False) == 1 and drv.RTD.Header.State == 0


def test_settings_are_saved(drv):
    assert drv.card(0).save_settings() is True


INDEX_CASES = [  # (what, call)
    ("card 4", lambda drv: drv.card(4)),
    ("card -1", lambda drv: drv.card(-1)),
    ("analog input 16", lambda drv: drv.card(0).ai(16)),
    ("analog input -1", lambda drv: drv.card(0).ai(-1)),
    ("analog output 16", lambda drv: drv.card(0).ao(16, 1.0)),
    ("digital input 8", lambda drv: drv.card(0).di(8)),
    ("digital output 16", lambda drv: drv.card(0).do(16, True)),
    ("digital output -1", lambda drv: drv.card(0).do(-1, True)),
]


@pytest.mark.parametrize("what, call", INDEX_CASES, ids=[case[0] for case in INDEX_CASES])
def test_an_index_outside_its_range_is_refused_before_it_reaches_the_block(drv, what, call):
    before = [drv.RTD.Cards[number].DigOutBits for number in range(4)]
    with pytest.raises(IndexError, match=what):
        call(drv)
    assert [drv.RTD.Cards[number].DigOutBits for number in range(4)] == before


def test_an_index_must_be_an_integer(drv):
    with pytest.raises(TypeError):
        drv.card(0).ai(1.5)


def test_without_a_block_inputs_read_zero_and_outputs_write_nothing(library):
    with library as drv:
        card = drv.card(0)
        assert card.ai(3) == 0.0
        assert card.di(0) is False
        assert card.scan_count == 0 and card.pulse_count == 0
        card.do(3, True)
        assert card.activate() == 0


def test_the_card_refuses_work_outside_initialize_and_finalize(library, start_daemon):
    start_daemon()
    with library as drv:
        card = drv.card(0)
    for call in (lambda: card.ai(0), lambda: card.di(0), lambda: card.do(0, True), lambda: card.scan_count,
                 lambda: card.enable(True)):
        with pytest.raises(dravik.DravikError, match="not initialized"):
            call()
