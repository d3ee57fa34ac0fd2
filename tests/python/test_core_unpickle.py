"""What the restricted unpickler builds: bounded by the bytes it reads and by how deep it nests,
refused before the memory is asked for; streams the unpickler would fail on are refused by the
check; the stored forms of the values a model holds still load; the tests' own classes are not
storable."""
import collections
import copyreg
import datetime
import importlib
import io
import os
import pickle
import re
import subprocess
import sys
import zlib

import numpy as np
import pandas as pd
import pytest
import pytz
from pandas.core.indexes.base import _new_Index

import orvane
from orvane._selftest import core_probe, native_layer, pattern_base
from orvane.common.yarrel import Binary, BinaryDeserializeException, CompressionType, ModelBinary
from orvane.complex.brisel import EventSynthesizer
from orvane.complex.gorvath import KelmricSynthesizer
from orvane.metadata.value.float import Float


class Call:
    """Pickles as `fn(*args)`, the way a crafted file would spell a call."""

    def __init__(self, fn, *args):
        self.fn, self.args = fn, args

    def __reduce__(self):
        return (self.fn, self.args)


class Built:
    """Pickles as `fn(*args)` followed by BUILD with `state`."""

    def __init__(self, fn, args, state):
        self.fn, self.args, self.state = fn, args, state

    def __reduce__(self):
        return (self.fn, self.args, self.state)


def huge_range(stop):
    return Call(_new_Index, pd.RangeIndex, {"start": 0, "stop": stop})


def record(**values):
    return pickle.dumps(values, protocol=4)


def object_array_state(shape, items):
    """An object array's stored form, its shape and its list of items given apart."""
    stored = pickle.dumps(np.array([1, "a", None], dtype=object), protocol=3)
    stored = stored.replace(b"K\x03\x85", shape, 1)  # the shape (3,) of the state
    assert stored.count(b"K\x01X\x01\x00\x00\x00aq") == 1
    return stored.replace(b"K\x01X\x01\x00\x00\x00aq", items + b"q", 1) if items is not None else stored


# Records that a few hundred bytes of file spell and that would build gigabytes.
@pytest.mark.parametrize("data, message", [
    (record(x=Call(_new_Index, pd.Index, {"data": huge_range(250_000_000), "dtype": "float64"})),
     r"_new_Index of 250000000 values"),
    (record(x=Call(_new_Index, pd.Index, {"data": huge_range(2_000_000_000), "dtype": "float64"})),
     r"_new_Index of 2000000000 values"),
    (record(x=Call(np.core.multiarray._reconstruct, np.ndarray, (1_000_000_000,), np.dtype("O"))),
     r"_reconstruct of 1000000000 elements"),
    (record(x=Call(set, huge_range(300_000_000))), r"builtins\.set of 300000000 items"),
    (record(x=Call(copyreg._reconstructor, set, set, huge_range(300_000_000))),
     r"copyreg\._reconstructor of 300000000 items"),
    (record(x=Call(pd.Index, huge_range(250_000_000), "float64")),
     r"calls 'pandas\.core\.indexes\.base\.Index' itself"),
    (record(x=Call(np.ndarray, (1_000_000_000,), "O")), r"calls 'numpy\.ndarray' itself"),
    (b"\x80\x04N" + b"r\xff\xff\xff\x7f" + b".", r"a memo of 2147483648 entries"),
], ids=["index-of-range", "index-of-2e9", "array-shape", "set-of-range", "reconstructor-of-range",
        "index-called-directly", "ndarray-called-directly", "memo-index"])
def test_a_crafted_record_is_refused_before_it_builds(data, message):
    assert len(data) < 400
    with pytest.raises(BinaryDeserializeException, match=message) as info:
        orvane.TarskSynthesizer.import_model(io.BytesIO(data))
    assert isinstance(info.value.args[0], pickle.UnpicklingError)
    assert "this data may build" in str(info.value) or "itself" in str(info.value)


def zlib_body(data):
    binary = ModelBinary(body_compression=CompressionType.ZLIB)
    binary.body = zlib.compress(data, 9)
    return binary


# Bodies whose objects outgrow the bytes the body holds, or the cap on bodies.
@pytest.mark.parametrize("body, cap, message", [
    (b"\x80\x03](" + b"N" * 10_000_000 + b"e.", 50_000_000, r"objects on the unpickler's stack"),
    (b"\x80\x03](" + b"]" * 1_000_000 + b"e.", None, r"this data may build"),
], ids=["nones-past-the-cap", "empty-lists-past-the-bytes"])
def test_a_body_that_builds_more_than_it_holds_is_refused(monkeypatch, body, cap, message):
    if cap is not None:
        monkeypatch.setattr(Binary, "_max_body_size", cap)
    binary = zlib_body(body)
    assert len(binary.body) < len(body) // 100
    with pytest.raises(pickle.UnpicklingError, match=message):
        binary.get_model_dict()



_BODY_PEAK = """
import pickle, sys
from orvane.common.yarrel import Binary, ModelBinary

def status(key):  # bytes
    return int(next(line for line in open("/proc/self/status") if line.startswith(key)).split()[1]) * 1024

Binary._max_body_size = int(sys.argv[2])
binary = ModelBinary(body=eval(sys.argv[1]))
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak resident size starts again from here
before = status("VmRSS:")
try:
    binary.get_model_dict()
except pickle.UnpicklingError as e:
    print(e)
else:
    print("loaded")
print(status("VmHWM:") - before)
"""


# A few megabytes of body that a cap of 100 MB must refuse before the load holds that much: the
# check's own tables (a memo index each, an entry for each object) count against the cap as what
# the unpickler builds does, and so does the list APPENDS copies off the stack before it adds it.
@pytest.mark.parametrize("body", [
    'b"\\x80\\x04N" + b"\\x94" * 8_000_000 + b"."',
    'b"\\x80\\x04(" + b"]" * 3_000_000 + b"l."',
    'b"\\x80\\x04(" + b"N\\x85" * 3_000_000 + b"l."',
    'b"\\x80\\x04}\\x8c\\x01a](" + b"N" * 5_000_000 + b"es."',
], ids=["memo-entries", "empty-lists", "tuples", "nones-appended"])
def test_a_body_is_refused_before_its_load_holds_more_than_the_cap(body):
    cap = 100_000_000
    # Its own process: the peak memory of this one says nothing of one load.
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(orvane.__file__)))
    out = subprocess.run([sys.executable, "-c", _BODY_PEAK, body, str(cap)], capture_output=True, text=True,
                         env=env, check=True).stdout.splitlines()
    assert "this data may build" in out[0]
    assert int(out[1]) < cap, out

# NumPy fills an object array from its list one item per element without looking at the list's
# length: a shorter list leaves elements unset (the process crashes on them), a long shape asks
# for memory the list never fills.
@pytest.mark.parametrize("shape, message", [
    (b"K\x09\x85", r"an array of 9 elements is filled from a list of 3 items"),
    (b"J\x00\xca\x9a\x3b\x85", r"an array of 1000000000 elements is filled from a list of 3 items"),
], ids=["short-list", "huge-shape"])
def test_an_object_array_whose_list_does_not_fill_its_shape_is_refused(shape, message):
    body = object_array_state(shape, None)
    with pytest.raises(pickle.UnpicklingError, match=message):
        ModelBinary(body=b"\x80\x03}X\x01\x00\x00\x00a" + body[2:-1] + b"s.").get_model_dict()


@pytest.mark.parametrize("opcode", [b"\x8e", b"\x8d", b"\x96"], ids=["BINBYTES8", "BINUNICODE8", "BYTEARRAY8"])
def test_a_length_past_the_end_of_the_data_is_refused_with_its_reason(opcode):
    data = b"\x80\x04" + opcode + (2 ** 62).to_bytes(8, "little") + b"."
    with pytest.raises(BinaryDeserializeException,
                       match=r"no valid pickle \(\w+ of 4611686018427387904 bytes past the end of the data"):
        ModelBinary.from_file_or_path(io.BytesIO(data))


# A dtype whose state says it holds an object field (or objects at all) that NumPy never wrote:
# filled from the file's bytes, its first read follows the pointer 0x4141414141414141.
def object_field(descr, state):
    dtype = Built(np.dtype, (descr, False, True), state)
    return {"x": Built(np.core.multiarray._reconstruct, (np.ndarray, (0,), b"b"), (1, (1,), dtype, False, b"A" * 8))}


_CRAFTED_LOAD = """
import pickle, resource, sys
import numpy, pandas  # set up before the limit: OpenBLAS's buffers for every core do not fit under it
from orvane.common.yarrel import ModelBinary

def status(key):  # bytes
    return int(next(line for line in open("/proc/self/status") if line.startswith(key)).split()[1]) * 1024

# A load that asks for gigabytes fails here rather than on a machine that has them.
resource.setrlimit(resource.RLIMIT_AS, (status("VmSize:") + (1 << 30), resource.RLIM_INFINITY))
try:
    d = ModelBinary(body=open(sys.argv[1], "rb").read()).get_model_dict()
    print(repr(d)[:100])  # every value read
except pickle.UnpicklingError as e:
    print(e)
"""


def loaded_in_a_child(body, tmp_path):
    """What a fresh process says when it loads `body`: the refusal's text, or the start of what it
    loaded.  A crash fails the test instead of killing pytest."""
    path = tmp_path / "body.bin"
    path.write_bytes(body)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(orvane.__file__)))
    out = subprocess.run([sys.executable, "-c", _CRAFTED_LOAD, str(path)], capture_output=True, text=True, env=env)
    assert out.returncode == 0, f"the load ended the process with status {out.returncode}: {out.stderr[-500:]}"
    return out.stdout.strip()


# Calls and states that crashed the process, took 2.9 GB (the void of a gigabyte) or made a dtype
# whose fields or flags NumPy never wrote: each is refused before anything reads what it made.
@pytest.mark.parametrize("values, message", [
    (object_field("V8", (3, "|", None, ("a",), {"a": (np.dtype("O"), 0)}, 8, 1, 0)),
     r"numpy\.dtype was given \('V8', False, True\), a void or structured dtype"),
    (object_field("f8", (3, "|", None, ("a",), {"a": (np.dtype("O"), 0)}, 8, 1, 0)),
     r"the state given to numpy\.dtype\('f8'\) holds what NumPy never writes in a dtype's state"),
    (object_field("f8", (3, "<", None, None, None, -1, -1, 1)),
     r"the state \(3, '<', None, None, None, -1, -1, 1\) given to numpy\.dtype\('f8'\) is not the one NumPy "
     r"writes for it, \(3, '<', None, None, None, -1, -1, 0\)"),
    ({"x": Built(np.core.multiarray._reconstruct, (np.ndarray, (0,), b"b"),
                 (1, (3,), Built(np.dtype, ("V8", False, True), (3, "|", None, None, None, 10 ** 9, 1, 63)), False,
                  [b"", b"", b""]))},
     r"numpy\.dtype was given \('V8', False, True\), a void or structured dtype"),
    ({"x": Call(np.core.multiarray.scalar, np.dtype("O"))},
     r"numpy\.core\.multiarray\.scalar was given \(dtype\('O'\),\), which is not a dtype of numbers, dates or texts "
     r"with the bytes of one value"),
    ({"x": Call(pd.core.indexes.datetimes._new_DatetimeIndex, pd.DatetimeIndex,
                {"data": np.arange(3, dtype="int64"), "tz": "UTC", "freq": None})},
     r"_new_DatetimeIndex was given .*, whose dictionary holds 'tz', which pandas never writes there"),
], ids=["object-field-of-void", "object-field-of-float", "flags-claim-objects", "void-of-a-gigabyte",
        "object-scalar-without-value", "dates-index-of-integers"])
def test_a_call_or_state_that_crashed_the_process_is_refused(tmp_path, values, message):
    assert re.search(message, loaded_in_a_child(pickle.dumps(values, protocol=4), tmp_path))


def nested_groups(n):
    return "(" * n + ")" * n


# Errors that the reconstructors raised on arguments no stored value holds: each is the loader's
# refusal, naming the call and what is wrong, and nothing is printed.
@pytest.mark.parametrize("value, message", [
    (Call(complex, "a", 1), r"builtins\.complex was given \('a', 1\), which are not two floats"),
    (Call(pd.core.indexes.datetimes._new_DatetimeIndex, pd.DatetimeIndex,
          {"data": np.arange(3, dtype="int64"), "tz": "Not/AZone", "freq": None}),
     r"whose dictionary holds 'tz', which pandas never writes there"),
    (Built(np.dtype, ("f8", False, True), "abc"),
     r"the state 'abc' given to numpy\.dtype\('f8'\) is not the one NumPy writes for it"),
    # a date's dtype whose state holds None where NumPy writes its metadata dictionary
    (Built(np.dtype, ("M8", False, True), (4, "<", None, None, None, -1, -1, 0, (None, (b"ns", 1, 1, 1)))),
     r"the state \(4, '<', None, None, None, -1, -1, 0, \(None, \(b'ns', 1, 1, 1\)\)\) given to numpy\.dtype\('M8'\) "
     r"is not the one NumPy writes for it, \(4, '<', None, None, None, -1, -1, 0, \(\{\}, \(b'ns', 1, 1, 1\)\)\)"),
    (Call(re._compile, nested_groups(100_000), 32), r"re\._compile raised RecursionError: maximum recursion depth"),
    (Call(pd._libs.arrays.__pyx_unpickle_NDArrayBacked, pd.arrays.DatetimeArray, 1, None),
     r"__pyx_unpickle_NDArrayBacked was given .*, whose checksum 1 is not the one pandas writes"),
    (Call(_new_Index, pd.Index, {"data": np.array(["a"], dtype=object), "dtype": "string[pyarrow]"}),
     r"_new_Index was given .*, whose dictionary holds 'dtype', which pandas never writes there"),
    (Call(pd._libs.tslibs.timestamps._unpickle_timestamp, 10 ** 9, None, None, 99),
     r"_unpickle_timestamp was given \(1000000000, None, None, 99\), whose resolution 99 is none of s, ms, us "
     r"and ns"),
    (Call(re._compile, "a", int(re.DEBUG | re.UNICODE)), r"re\._compile was given \('a', 160\), whose flags hold DEBUG"),
    (Call(datetime.timezone, datetime.timedelta(hours=25)), r"datetime\.timezone raised ValueError: offset must be"),
    (Call(datetime.datetime, b"\x07\xe4\x02\x1e\x00\x00\x00\x00\x00\x00"),
     r"datetime\.datetime was given .*, which is no date-time"),
    (Call(copyreg._reconstructor, Float, set, {1}),
     r"copyreg\._reconstructor was given .*, whose base is not the one copyreg writes for that class"),
    (Call(pd.Interval, 2.0, 1.0, "right"), r"Interval was given \(2\.0, 1\.0, 'right'\), whose left edge is not at "
                                           r"or before its right edge"),
    (Call(pd.Interval, float("nan"), float("nan"), "right"), r"whose left edge is not at or before its right edge"),
    (Call(pd.Interval, 1, 2.0, "right"), r"whose edges are not two numbers, time stamps or time spans of one type"),
    (Call(pd.Interval, "a", "b", "right"), r"whose edges are not two numbers, time stamps or time spans of one type"),
    (Call(pd.Interval, pd.Timestamp("2020-01-01"), pd.Timestamp("2020-01-02", tz=datetime.timezone.utc), "left"),
     r"whose left edge is not at or before its right edge"),
    (Call(pd.Interval, 1.0, 2.0, "up"), r"whose closed side is none of 'left', 'right', 'both' and 'neither'"),
    (Call(pd.Period, "2020-01", "M"), r"Period was given \('2020-01', 'M'\), which is not a period as the library "
                                      r"stores one: None, its frequency's text and its ordinal"),
    (Call(pd.Period, None, "BM", 3), r"Period was given \(None, 'BM', 3\), which is not a period"),
    (Call(pd.Period, None, "W", 3), r"Period was given \(None, 'W', 3\), which is not a period"),
    (Call(pd.Period, None, "M", -2 ** 63), r"Period was given \(None, 'M', -9223372036854775808\), which is not"),
    (Call(pd.Period, None, "M", True), r"Period was given \(None, 'M', True\), which is not a period"),
    (Call(pytz.timezone, "../../../etc/passwd"), r"pytz\.timezone was given \('\.\./\.\./\.\./etc/passwd',\), which is "
                                                 r"not the name of one of pytz's zones"),
    (Call(pytz.timezone, "europe/berlin"), r"pytz\.timezone was given \('europe/berlin',\), which is not the name"),
], ids=["complex-of-text", "unknown-zone", "dtype-state-of-text", "date-dtype-state-without-metadata", "nested-groups", "wrong-checksum",
        "index-of-unknown-dtype", "timestamp-resolution", "pattern-debug-flag", "zone-past-a-day",
        "thirtieth-of-february", "reconstructor-of-another-base", "interval-edges-reversed", "interval-of-nan",
        "interval-edges-of-two-types", "interval-of-texts", "interval-of-two-zones", "interval-closed-up",
        "period-of-a-text", "period-of-a-frequency-of-no-periods", "period-week-without-its-day",
        "period-of-the-missing-ordinal", "period-ordinal-of-a-truth-value", "zone-name-of-a-path",
        "zone-name-not-as-pytz-writes-it"])
def test_an_error_of_a_reconstructor_is_the_loaders_refusal(capfd, value, message):
    with pytest.raises(pickle.UnpicklingError, match=r"^refused to load: ") as info:
        ModelBinary(body=pickle.dumps({"x": value}, protocol=4)).get_model_dict()
    assert re.search(message, str(info.value))
    if " raised " in str(info.value):  # the reconstructor's own error is kept as the cause
        assert f"raised {type(info.value.__cause__).__name__}: " in str(info.value)
    assert capfd.readouterr() == ("", "")


# What the unpickler itself fails on when the data asks it: a call of what is not callable, a key
# that cannot be hashed, a class of the library given arguments it refuses.
@pytest.mark.parametrize("stream, message", [
    (b"\x80\x04G?\xf0\x00\x00\x00\x00\x00\x00)R.", r"TypeError: 'float' object is not callable"),
    (b"\x80\x04}]K\x01s.", r"TypeError: unhashable type: 'list'"),
    (pickle.dumps({"x": Call(Float, 3)}, protocol=4), r"TypeError: Argument 'name' has incorrect type"),
], ids=["call-of-a-number", "list-as-key", "library-class-of-wrong-arguments"])
def test_an_error_the_unpickler_raises_on_the_data_is_the_loaders_refusal(stream, message):
    with pytest.raises(pickle.UnpicklingError, match=r"^refused to load: the data raised ") as info:
        ModelBinary(body=stream).get_model_dict()
    assert re.search(message, str(info.value))
    assert isinstance(info.value.__cause__, TypeError)


def array_state(*state):
    """An array that NumPy's reconstructor makes and its BUILD fills with `state`."""
    return Built(np.core.multiarray._reconstruct, (np.ndarray, (0,), b"b"), state)


def cut_in_its_frame(at):
    """A stored value's stream cut at byte `at`, inside its frame, and ended with STOP."""
    stream = pickle.dumps({"x": [np.arange(100.0), "a" * 2000]}, protocol=4)
    assert stream[2:3] == b"\x95" and int.from_bytes(stream[3:11], "little") > at
    return stream[:at] + b"."


# States and streams that NumPy or the unpickler refused with a ValueError (or an error of the
# unpickler's own) that the loader let through as it was: each is the loader's refusal, naming the
# instruction and its byte.
@pytest.mark.parametrize("body, message", [
    (pickle.dumps({"x": array_state(1, (53, 32), np.dtype("f4"), False, bytes(32 * 32 * 4))}, protocol=4),
     r"an array of 1696 elements of 4 bytes is filled from 4096 bytes \(BUILD at byte \d+\)"),
    (pickle.dumps({"x": array_state(1, (2,), np.dtype("<U3"), False, bytes(25))}, protocol=4),
     r"an array of 2 elements of 12 bytes is filled from 25 bytes"),
    (pickle.dumps({"x": array_state(2, (3,), np.dtype("f8"), False, bytes(24))}, protocol=4),
     r"an array's state is of a version NumPy does not write \(BUILD at byte \d+\)"),
    (pickle.dumps({"x": array_state(-1, (3,), np.dtype("f8"), False, bytes(24))}, protocol=4),
     r"an array's state is of a version NumPy does not write"),
    (pickle.dumps({"x": array_state(1, (3,), np.dtype("f8"), False, "日" * 24)}, protocol=4),
     r"an array's data is a text, which NumPy does not write \(BUILD at byte \d+\)"),
    (pickle.dumps({"x": array_state(1, (2 ** 40,), np.dtype("f8"), False, bytes(8))}, protocol=4),
     r"an array filled from bytes has a shape that is no tuple of numbers"),
    (cut_in_its_frame(1000), r"the data is no valid pickle \(FRAME of \d+ bytes past the end of the data at byte 2\)"),
    (b"\x80\x06N.", r"the data is no valid pickle \(unsupported protocol 6 at byte 0\)"),
    (b"\x80\x04X\x01\x00\x00\x00\xff.", r"the data raised UnicodeDecodeError: 'utf-8' codec can't decode"),
], ids=["bytes-short-of-the-shape", "bytes-of-texts", "version-2", "version-minus-one", "data-as-text",
        "shape-past-a-number", "cut-inside-its-frame", "unknown-protocol", "text-of-no-utf-8"])
def test_what_numpy_or_the_unpickler_refuses_on_the_data_is_the_loaders_refusal(body, message):
    with pytest.raises(pickle.UnpicklingError, match=r"^refused to load: ") as info:
        ModelBinary(body=body).get_model_dict()
    assert re.search(message, str(info.value)), str(info.value)


STORED_VALUES = {
    "objects": np.array([1, "a", None, 2.5], dtype=object),
    "matrix": np.arange(12.0).reshape(3, 4),
    "texts-index": pd.Index(["a", "b"]),
    "ints-index": pd.Index([3, 1]),
    "range": pd.RangeIndex(0, 10**12, 7),
    "dates": pd.DatetimeIndex(["2020-01-01", "2021-06-30"]),
    "intervals": pd.interval_range(0, 4),
    "set": {1, 2, 3},
    "frozen": frozenset(["x", "y"]),
    "ordered": collections.OrderedDict(a=1, b=[2]),
    "when": datetime.datetime(2023, 3, 5, 14, 7, 9),
    "texts": ["é" * 3, "日本", "a"] * 1000,
    "numbers": list(range(-300, 300)) + [2 ** 40, -(2 ** 70)],
    "zoned": datetime.datetime(2023, 3, 5, 1, 2, tzinfo=datetime.timezone(datetime.timedelta(hours=2), "X")),
    "utc": datetime.datetime(2023, 3, 5, tzinfo=datetime.timezone.utc),
    "day": datetime.date(2020, 2, 29),
    "clock": datetime.time(23, 59, 3, 4, tzinfo=datetime.timezone.utc),
    "delta": datetime.timedelta(-1, 5, 6),
    "complex": 1 + 2j,
    "stamp": pd.Timestamp("2020-01-01 10:00"),
    "zoned-stamp": pd.Timestamp("2020-01-01 10:00", tz=datetime.timezone.utc),
    "seconds-stamp": pd.Timestamp("2020-01-01")._as_unit("s"),
    "span": pd.Timedelta(5, "h"),
    "pattern": re.compile(r"([A-Z]{1,2}\d+)", re.IGNORECASE | re.MULTILINE),
    "bytes-pattern": re.compile(b"x+", re.LOCALE),
    "scalars": [np.float32(1.5), np.int32(-2), np.uint8(3), np.bool_(True), np.complex128(1j), np.str_("ab"),
                np.bytes_(b"x"), np.datetime64(7, "ns"), np.timedelta64(-3, "s"), np.float16(0.5)],
    "texts-array": np.array(["ab", "c"]),
    "bytes-array": np.array([b"ab", b""]),
    "big-endian": np.dtype(">f8"),
    "date-array": np.array([1, -5], dtype="M8[5m]"),
    "fortran": np.asfortranarray(np.arange(6.0).reshape(2, 3)),
    "bools-index": pd.Index([True, False]),
    "complex-index": pd.Index([1j, 2]),
    "named-index": pd.Index([3, 1], name="k"),
    "date-intervals": pd.IntervalIndex.from_breaks(pd.to_datetime(["2020-01-01", "2020-02-01", "2020-03-01"]),
                                                   closed="left"),
    # the categories of columns pd.cut made, which the metadata and the dtype step keep
    "intervals": list(pd.cut(np.array([0.5, 1.5, 2.5, 3.5]), 2).categories)
                 + list(pd.interval_range(0, 2, closed="both"))
                 + [pd.Interval(1.0, 1.0, closed="neither"), pd.Interval(1, 2)]
                 + list(pd.cut(pd.Series(pd.to_datetime(["2020-01-01", "2020-03-01", "2020-05-01"])), 2).cat.categories)
                 + list(pd.cut(pd.Series(pd.to_timedelta([0, 5, 9], unit="h")), 2).cat.categories),
}


@pytest.mark.parametrize("protocol", [3, 4])
def test_the_stored_forms_of_model_values_still_load(protocol):
    binary = ModelBinary(body=pickle.dumps(STORED_VALUES, protocol=protocol))
    restored = ModelBinary.from_file_or_path(io.BytesIO(written(binary))).get_model_dict()
    assert restored.keys() == STORED_VALUES.keys()
    for key, value in STORED_VALUES.items():
        if isinstance(value, np.ndarray):
            np.testing.assert_array_equal(restored[key], value)
            assert restored[key].dtype == value.dtype
        elif isinstance(value, pd.Index):
            pd.testing.assert_index_equal(restored[key], value, exact=True)
        elif isinstance(value, list) and isinstance(value[0], np.generic):
            assert [(type(x), x) for x in restored[key]] == [(type(x), x) for x in value]
        elif isinstance(value, list) and isinstance(value[0], pd.Interval):
            shown = [(type(x.left), x.left, x.right, x.closed) for x in value]
            assert [(type(x.left), x.left, x.right, x.closed) for x in restored[key]] == shown
        else:
            assert restored[key] == value and type(restored[key]) is type(value)


# Values whose own pickling names what a load refuses (pandas' offset classes in a period, pytz's
# reconstructor of a zone), as the metadata of a period column or of a categorical of zoned
# date-times holds them: the writer stores them in forms the load rebuilds.
PERIODS_AND_ZONES = {
    "periods": [pd.Period("2020-03", "M"), pd.Period("2021-05-06", "D"), pd.Period("2021Q2", "Q-JUN"),
                pd.Period("2021-05-06 07:00", "2H"), pd.Period("2021-05-04", "W-WED"), pd.Period("2021", "A-DEC"),
                pd.Period("2021-05-07", "C"), pd.Period("2021-05-07 01:02:03.000004", "U")],
    "zoned": [pd.Timestamp("2020-07-01 12:00", tz="Europe/Berlin"), pd.Timestamp("2020-01-01", tz="America/New_York"),
              pd.Timestamp("2020-01-01", tz="UTC"), pd.Timestamp("2020-01-01", tz=datetime.timezone.utc)],
    "zones": [pytz.timezone("Europe/Berlin"), pytz.utc],
}


def test_periods_and_pytz_zones_are_written_in_forms_the_load_admits():
    binary = ModelBinary.from_model_dict(PERIODS_AND_ZONES)
    restored = ModelBinary.from_file_or_path(io.BytesIO(written(binary))).get_model_dict()
    for key in ("periods", "zoned"):
        assert [(type(v), v, str(v)) for v in restored[key]] == [(type(v), v, str(v)) for v in PERIODS_AND_ZONES[key]]
    assert [p.freq for p in restored["periods"]] == [p.freq for p in PERIODS_AND_ZONES["periods"]]
    assert [str(t.tz) for t in restored["zoned"]] == [str(t.tz) for t in PERIODS_AND_ZONES["zoned"]]
    assert restored["zones"] == PERIODS_AND_ZONES["zones"]


def written(binary):
    fp = io.BytesIO()
    binary.serialize(fp)
    return fp.getvalue()


@pytest.mark.parametrize("make", [lambda: native_layer.TinyModel(2, 3), lambda: pattern_base.Shape("s", 2)],
                         ids=["native-layer", "python-level-class"])
def test_classes_of_the_tests_are_not_storable(make):
    with pytest.raises(BinaryDeserializeException, match=r"refused to load 'orvane\._selftest\.\w+\.\w+'"):
        ModelBinary.from_file_or_path(io.BytesIO(record(x=make())))
    body = ModelBinary(body=pickle.dumps({"x": make()}, protocol=3))
    with pytest.raises(pickle.UnpicklingError, match=r"refused to load 'orvane\._selftest\."):
        body.get_model_dict()


_DECLARED_TOO_LARGE = """
import pickle, resource
from orvane._selftest import native_layer, pattern_base

small = native_layer.TinyModel(2, 3)
stored = pickle.dumps(small, protocol=4)
assert stored.count(b"K\x02K\x03") == 1  # the declared sizes of the state
stored = stored.replace(b"K\x02K\x03", b"M\x20\x4eM\x20\x4e")
try:
    pattern_base.loads(stored)
except ValueError as e:
    print(e)
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024)
"""


def test_a_layer_checks_its_declared_sizes_before_it_allocates():
    # Its own process: the peak memory of this one says nothing of one load.
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(orvane.__file__)))
    out = subprocess.run([sys.executable, "-c", _DECLARED_TOO_LARGE], capture_output=True, text=True,
                         env=env, check=True).stdout.split("\n")
    assert out[0] == "weight 0 has the wrong shape"
    assert int(out[1]) < 1000  # megabytes; 20,000 x 20,000 weights would take 1.6 GB


def model_file(body):
    """A model file holding `body` as it is, with valid checksums."""
    fp = io.BytesIO()
    ModelBinary(body=body).serialize(fp)
    return fp.getvalue()


DEEP = b")" + b"\x85" * 1_000_000  # a tuple nested a million levels deep, one byte a level
# An entry of 4 MB of bytes: the file may build as much as its deep tuple takes.
PADDING = b"X\x01\x00\x00\x00pB" + (4 << 20).to_bytes(4, "little") + bytes(4 << 20) + b"s"
OBJECT_ARRAY = pickle.dumps(np.array([None], dtype=object), protocol=3)
ARRAY_OPEN, ARRAY_CLOSE = OBJECT_ARRAY[2:147], OBJECT_ARRAY[148:-1]  # around the one item of its list
assert OBJECT_ARRAY[147:148] == b"N" and ARRAY_OPEN.endswith(b"]q\r") and ARRAY_CLOSE == b"atq\x0eb"


def arrays_filled_after_nesting(n):
    """n object arrays, each made first and filled only after the one before took it as its item:
    every depth seen at an instruction stays small, while the arrays nest n deep."""
    # LONG_BINPUT and LONG_BINGET above the memo entries the copied instructions set
    memo = lambda op, i: op + (100 + i).to_bytes(4, "little")  # noqa: E731
    made = OBJECT_ARRAY[2:71]  # _reconstruct(ndarray, (0,), b"b")
    dtype = OBJECT_ARRAY[81:143]  # dtype("O8") with its state
    out = bytearray(dtype + memo(b"r", n + 1) + b"0")
    for i in range(n + 1):
        out += made + memo(b"r", i) + b"0"
    for i in range(n):
        out += memo(b"j", i) + b"(K\x01K\x01\x85" + memo(b"j", n + 1) + b"\x89]" + memo(b"j", i + 1) + b"atb0"
    return b"\x80\x03}X\x01\x00\x00\x00a" + bytes(out) + memo(b"j", 0) + b"s."


# Nesting that the interpreter (hashing a tuple) or NumPy (freeing an object array) follows by
# recursing in C: the process crashed.  Each file is imported in a process of its own.
@pytest.mark.parametrize("data, refusal", [
    (model_file(b"\x80\x03}" + PADDING + DEEP + b"K\x01s."), pickle.UnpicklingError),
    (model_file(b"\x80\x03}" + PADDING + b"X\x01\x00\x00\x00s\x8f(" + DEEP + b"\x90s."), pickle.UnpicklingError),
    (b"\x80\x04}" + PADDING + DEEP + b"Ns.", BinaryDeserializeException),
    (model_file(b"\x80\x03}X\x01\x00\x00\x00a" + ARRAY_OPEN * 10_000 + b"N" + ARRAY_CLOSE * 10_000 + b"s."),
     pickle.UnpicklingError),
    (model_file(arrays_filled_after_nesting(10_000)), pickle.UnpicklingError),
], ids=["dict-key-of-the-body", "set-item-of-the-body", "key-of-the-record", "object-arrays",
        "object-arrays-filled-after-nesting"])
def test_deep_nesting_is_refused_before_anything_is_built(tmp_path, data, refusal):
    from test_core_stored import import_in_a_child
    message, grown_mb = import_in_a_child("orvane.complex.tarsk", "TarskSynthesizer", data, tmp_path / "deep.bin",
                                          refusal)
    assert re.fullmatch(r"refused to load: the data nests objects more than 500 levels deep \(at byte \d+\)",
                        message), message
    assert grown_mb < 50


def test_values_nested_a_hundred_levels_with_shared_parts_load():
    nested = [[[[("a", (1, (2.5, frozenset({(3, 4)}))))]]]] * 3
    array = np.empty(1, dtype=object)
    array[0] = np.array([{"k": (1, 2)}, None], dtype=object)
    for _ in range(100):
        nested = {"level": nested, "t": (nested[0] if isinstance(nested, list) else None,)}
    body = pickle.dumps({"values": nested, "array": array}, protocol=3)
    d = ModelBinary(body=body).get_model_dict()
    assert pickle.dumps(d, protocol=3) == body


# Instructions the unpickler would fail on with an error of its own (EOFError, TypeError,
# AttributeError, IndexError, UnicodeDecodeError, its own UnpicklingError), refused by the check
# before anything is built.
@pytest.mark.parametrize("body, message", [
    (pickle.dumps({"a": [1, 2]}, protocol=3)[:-1], "it ends at byte 23, before its STOP instruction"),
    (b"", "it ends at byte 0, before its STOP instruction"),
    (b"\x80\x03}J\x01\x00", "it ends at byte 6, inside the instruction at byte 3"),
    (b"\x80\x03cbuiltins\nset\nNR.", "REDUCE whose arguments are a constant instead of a tuple at byte 17"),
    (b"\x80\x03cbuiltins\nset\n]R.", "REDUCE whose arguments are a list instead of a tuple at byte 17"),
    (b"\x80\x03cbuiltins\nobject\n]\x81.", "NEWOBJ whose arguments are a list instead of a tuple at byte 20"),
    (b"\x80\x04cbuiltins\nobject\n)]\x92.", "NEWOBJ_EX whose keywords are a list instead of a dict at byte 21"),
    (b"\x80\x03}K\x01a.", "APPEND to a dict instead of a list at byte 5"),
    (b"\x80\x03}(K\x01e.", "APPENDS to a dict instead of a list at byte 6"),
    (b"\x80\x03]K\x01K\x02s.", "SETITEM to a list instead of a dict at byte 7"),
    (b"\x80\x03](K\x01K\x02u.", "SETITEMS to a list instead of a dict at byte 8"),
    (b"\x80\x04(\x91(K\x01\x90.", "ADDITEMS to a frozenset instead of a set at byte 7"),
    (b"\x80\x03]}b.", "BUILD on a list instead of what a call made at byte 4"),
    (b"\x80\x03T\xff\xff\xff\xff.", "BINSTRING of a negative length at byte 2"),
    (b"\x80\x04cbuiltins\nset\n)\x81.", "NEWOBJ of 'builtins.set', which is no class at byte 17"),
    (b"\x80\x04N)\x81.", "NEWOBJ of a constant, which is no class at byte 4"),
    (b"\x80\x04(.", "unexpected MARK found at byte 3"),
    # the unpickler answered the top object and left the rest: None above an open mark, or below it
    # the model's dictionary (pickletools: "stack not empty after STOP")
    (b"\x80\x03(N.", "a STOP with a MARK still open at byte 4"),
    (b"\x80\x03(}N.", "a STOP with a MARK still open at byte 5"),
    (b"\x80\x03}N.", "a STOP that leaves 1 more object on the stack at byte 4"),
    (b"\x80\x03}]N.", "a STOP that leaves 2 more objects on the stack at byte 5"),
    (b"\x80\x03cbuil\xfftins\nset\n)R.", "a global whose name is no UTF-8 text at byte 2"),
    (b"\x80\x04\x95\x10\x00\x00\x00\x00\x00\x00\x00N.", "FRAME of 16 bytes past the end of the data at byte 2"),
    (b"(dp0\nVa\np1\nF1.5x\ns.", "FLOAT of b'1.5x', which it does not read at byte 11"),
    (b"(dp0\nVa\np1\nI12x\ns.", "INT of b'12x', which it does not read at byte 11"),
    (b"(dp0\nVa\np1\nLabcL\ns.", "LONG of b'abcL', which it does not read at byte 11"),
    (b"(dp0\nVa\np1\nS'a\\x'\ns.", "STRING of b\"'a\\\\x'\", which it does not read at byte 11"),
    (b"(dp0\nVa\np1\nSabc\ns.", "STRING whose argument is not quoted at byte 11"),
], ids=["cut-at-an-instruction", "empty", "cut-inside-an-instruction", "reduce-with-none", "reduce-with-a-list",
        "newobj-with-a-list", "newobj-ex-with-a-list", "append-to-a-dict", "appends-to-a-dict",
        "setitem-to-a-list", "setitems-to-a-list", "additems-to-a-frozenset", "build-on-a-list",
        "negative-length", "newobj-of-a-function", "newobj-of-a-constant", "stop-at-a-mark", "stop-in-a-mark",
        "stop-in-a-mark-above-a-dict", "stop-above-a-dict", "stop-above-two", "global-of-no-utf-8",
        "frame-past-the-end", "float-of-no-number", "int-of-no-number", "long-of-no-number", "string-of-a-bad-escape",
        "string-without-quotes"])
def test_a_body_the_unpickler_would_fail_on_is_refused_by_the_check(body, message):
    expected = "refused to load: the data is no valid pickle (" + message + ")"
    with pytest.raises(pickle.UnpicklingError) as info:
        orvane.TarskSynthesizer.import_model(io.BytesIO(model_file(body)))
    assert str(info.value) == expected
    with pytest.raises(BinaryDeserializeException) as info:  # the same stream as the record
        ModelBinary.from_file_or_path(io.BytesIO(body))
    assert str(info.value.args[0]) == expected


# the import failed on pickle's None with "Argument 'd' has incorrect type (expected dict, got NoneType)"
@pytest.mark.parametrize("cls", [orvane.TarskSynthesizer, KelmricSynthesizer, EventSynthesizer],
                         ids=lambda c: c.__name__)
def test_a_body_whose_root_is_no_dictionary_is_refused(cls):
    with pytest.raises(ValueError, match=r"^The model file's body is None, not a dictionary\.$"):
        cls.import_model(io.BytesIO(model_file(pickle.dumps(None, protocol=3))))


# ---- The table of outside callables ---------------------------------------------------------------

OUTSIDE = core_probe.outside_callables()


def named(row):
    obj = importlib.import_module(row["module"])
    for part in row["name"].split("."):
        obj = getattr(obj, part)
    return obj


def test_every_outside_callable_is_one_row_and_every_call_of_one_is_checked():
    pairs = [(row["module"], row["name"]) for row in OUTSIDE]
    assert len(set(pairs)) == len(pairs)
    for row in OUTSIDE:
        assert not row["module"].startswith("orvane"), row  # the library's classes register themselves
        assert callable(named(row)), row
        if row["role"] == "call":
            assert row["checked"], row
        else:  # handed to a reconstructor as it is: nothing of it runs in the load
            assert row["role"] == "argument" and isinstance(named(row), type), row
            assert (row["checked"], row["builds"], row["state"], row["stand_in"]) == (False, 0, 0, False), row


def call_of(module, name, args):
    """A stream that calls module.name(*args), the arguments given as texts."""
    items = b"".join(b"X" + len(a).to_bytes(4, "little") + a.encode() for a in args)
    return b"\x80\x04c" + module.encode() + b"\n" + name.encode() + b"\n(" + items + b"tR."


# Seven texts: no writer gives any of these callables that, so each row's check refuses the call
# before the callable runs; what stored values only pass to a reconstructor is refused as a callee.
@pytest.mark.parametrize("row", OUTSIDE, ids=[f"{row['module']}.{row['name']}" for row in OUTSIDE])
def test_a_call_of_an_outside_callable_in_a_form_its_writer_never_gives_is_refused(capfd, row):
    stream = call_of(row["module"], row["name"], ["x"] * 7)
    if row["role"] == "call":
        expected = rf"^refused to load: {re.escape(row['module'] + '.' + row['name'])} was given \('x', "
    else:
        expected = rf"^refused to load: the data calls '{re.escape(row['module'] + '.' + row['name'])}' itself"
    with pytest.raises(pickle.UnpicklingError, match=expected):
        ModelBinary(body=stream).get_model_dict()
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize("module, name", [
    ("numpy", "load"),                     # an outside callable: only the core's table names those
    ("builtins", "eval"),
    ("pandas.core.indexes.base", "Index"),  # a row of the table, which no module adds to
    ("orvanex", "Thing"),                   # not the library's package
    ("orvane.metadata.norrit", "np.load"),  # a path out of a library module
    ("orvane.metadata.norrit", ""),
], ids=["numpy-load", "eval", "row-of-the-table", "other-package", "dotted-name", "no-name"])
def test_a_registration_from_a_module_of_anything_but_a_library_class_is_refused(module, name):
    with pytest.raises(ValueError, match=r"^allow_unpickle takes the library's own classes only, not "):
        core_probe.allow_unpickle(module, name)


def test_a_registered_name_of_a_library_module_that_is_no_class_it_defines_is_refused():
    core_probe.allow_unpickle("orvane._selftest.core_probe", "demo")  # a function of that module
    with pytest.raises(pickle.UnpicklingError, match=r"^refused to load 'orvane\._selftest\.core_probe\.demo': not a "
                                                     r"class this library stores$"):
        pattern_base.loads(b"\x80\x04corvane._selftest.core_probe\ndemo\n)R.")
