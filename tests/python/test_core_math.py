"""Native arithmetic agrees with the interpreter's."""
import math

from hypothesis import given, settings, strategies as st

from orvane._selftest import core_probe

ints = st.integers(min_value=-(2**62), max_value=2**62)
nonzero_ints = ints.filter(lambda b: b != 0)
floats = st.floats(allow_nan=False, allow_infinity=True, width=64)
nonzero_floats = floats.filter(lambda b: b != 0.0)


def same_float(a, b):
    return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))


@given(ints, nonzero_ints)
def test_integer_floor_division_and_modulo(a, b):
    assert core_probe.floordiv_int(a, b) == a // b
    assert core_probe.mod_int(a, b) == a % b


@given(floats, nonzero_floats)
def test_float_floor_division_and_modulo(a, b):
    assert same_float(core_probe.floordiv_float(a, b), a // b)
    assert same_float(core_probe.mod_float(a, b), a % b)


@settings(max_examples=500)
@given(st.floats(allow_nan=False, allow_infinity=False, width=64), st.integers(-30, 30))
def test_round_half_even(x, ndigits):
    assert same_float(core_probe.round_even(x, ndigits), round(x, ndigits))


@settings(max_examples=500)
@given(st.floats(width=64))
def test_float_repr(x):
    assert core_probe.float_repr(x) == repr(x)
