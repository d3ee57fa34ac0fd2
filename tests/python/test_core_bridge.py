"""Columns and tensors across the boundary."""
import numpy as np
import pandas as pd
import pytest
import torch

from orvane._selftest import core_probe, tensor_probe


def test_float_column_is_read_in_place(small_frame):
    values = small_frame["x"].to_numpy()
    assert core_probe.float_data_address(values) == values.ctypes.data
    assert core_probe.float_sum(small_frame["x"]) == pytest.approx(2.5)


def test_strided_column_is_read_correctly():
    values = np.arange(10, dtype=np.float64)[::3]
    assert core_probe.float_sum(values) == 0 + 3 + 6 + 9


@pytest.mark.parametrize(
    "values, exc, message",
    [(np.arange(3), TypeError, "column 'values' has dtype int64, expected float64"),
     (np.zeros((2, 2)), ValueError, "column 'values' must be one-dimensional, got 2 dimensions"),
     (np.arange(3, dtype=np.float32), TypeError, "column 'values' has dtype float32, expected float64"),
     ([1.0, 2.0], TypeError, "column 'values' must be a pandas Series or a NumPy array, not list")],
    ids=["int-for-float", "two-dimensional", "float32", "plain-list"],
)
def test_float_column_refuses_other_inputs(values, exc, message):
    with pytest.raises(exc) as err:
        core_probe.float_sum(values)
    assert str(err.value) == message


def test_typed_columns(small_frame):
    assert core_probe.int_sum(small_frame["n"]) == 15
    assert core_probe.bool_count(small_frame["flag"]) == 3
    assert core_probe.datetime_nat_count(small_frame["when"]) == 1
    with pytest.raises(TypeError, match="expected datetime64"):
        core_probe.datetime_nat_count(small_frame["n"])


def test_text_column_maps_every_missing_marker_to_none():
    values = pd.Series(["a", None, np.nan, pd.NaT, pd.NA, "ü"], dtype=object)
    assert list(core_probe.texts(values)) == ["a", None, None, None, None, "ü"]


def test_text_column_refuses_non_text_unless_asked_to_stringify():
    values = pd.Series(["a", 1, 2.5], dtype=object)
    with pytest.raises(TypeError, match="column 'values' holds a value of type int"):
        core_probe.texts(values)
    assert list(core_probe.texts(values, stringify=True)) == ["a", "1", "2.5"]


# Columns of texts as they cross: distinct texts in order of first appearance and a code per row,
# which is what pandas' factorize gives.
_picks = np.random.default_rng(3).integers(0, 3000, 20000)
TEXT_COLUMNS = {
    "repeats-and-every-missing-marker": pd.Series(
        ["b", None, "a", "b", np.nan, pd.NaT, pd.NA, np.float64("nan"), "a"], dtype=object),
    # "\u0161" and "a\x01" have the same two bytes in CPython's storage, at different widths.
    "character-widths": pd.Series(["\u0161", "a\x01", "\U0001f600", "\u0161", "", "é", ""], dtype=object),
    "str-subclass": pd.Series(["b", type("Text", (str,), {})("b"), "c"], dtype=object),
    "empty": pd.Series([], dtype=object),
    "many": pd.Series(np.array([f"v{k}" for k in _picks], dtype=object)),
    "long-and-unique": pd.Series([None if k % 7 == 0 else f"u{k}" for k in range(30000)], dtype=object),
}


@pytest.mark.parametrize("name", sorted(TEXT_COLUMNS))
def test_texts_cross_as_the_distinct_texts_and_codes_pandas_factorizes(name):
    values = TEXT_COLUMNS[name]
    distinct, codes = core_probe.text_codes(values)
    expected_codes, uniques = pd.factorize(values)
    assert distinct == list(uniques)
    assert codes.tolist() == expected_codes.tolist()


def test_a_long_column_of_nearly_unique_texts_crosses_unchanged():
    """Left ungrouped, its texts may repeat among the distinct ones; each row keeps its own."""
    values = pd.Series([f"t{k % 28000}" if k < 29000 else None for k in range(30000)], dtype=object)
    distinct, codes = core_probe.text_codes(values)
    assert len(distinct) == 29000
    assert [None if c < 0 else distinct[c] for c in codes] == values.tolist()
    assert core_probe.texts(values).tolist() == values.tolist()


def test_texts_go_back_to_numpy_as_one_str_per_distinct_text():
    out = core_probe.texts(pd.Series(["ab", None, "ab", "ü", "ab"], dtype=object))
    assert out.tolist() == ["ab", None, "ab", "ü", "ab"]
    assert out[0] is out[2] is out[4]


@pytest.mark.parametrize(
    "values",
    [np.array([3, -1, 3, 0]), np.array([1.5, np.nan, -0.0, 0.0, 1.5, np.inf]),
     np.array([True, False, True]), np.array([0.1, 2.25, 0.1], dtype=np.float32),
     np.array([2**64 - 1, 5, 2**64 - 1], dtype=np.uint64),
     pd.Series(pd.to_datetime(["2020-01-02", None, "2020-01-02"]))],
    ids=["int64", "float64-signed-zeros", "bool", "float32", "uint64-beyond-int64", "datetime"],
)
def test_stringified_columns_read_as_the_str_of_their_objects(values):
    objects = np.asarray(values).astype(object)
    expected = [None if pd.isna(v) else str(v) for v in objects]
    assert core_probe.texts(values, stringify=True).tolist() == expected


def test_native_vector_becomes_an_owning_numpy_array():
    arr = core_probe.squares(5)
    assert arr.dtype == np.float64
    assert arr.tolist() == [0.0, 1.0, 4.0, 9.0, 16.0]
    del arr  # the capsule frees the vector; a crash here would show a double free


def test_column_becomes_a_float32_tensor():
    t = tensor_probe.column_tensor(np.array([1.5, np.nan, -2.0]))
    assert isinstance(t, torch.Tensor) and t.dtype == torch.float32
    assert torch.equal(torch.isnan(t), torch.tensor([False, True, False]))


def test_name_scopes_nest():
    assert core_probe.scoped_name([], "dense") == "dense"
    assert core_probe.scoped_name(["encoder", "layer_0"], "dense") == "encoder/layer_0/dense"


def test_codes_are_detached_int64():
    t = torch.tensor([1.0, 2.0], requires_grad=True)
    codes = tensor_probe.codes(t)
    assert codes.dtype == torch.int64 and not codes.requires_grad
    assert codes.tolist() == [1, 2]


# --- cells of objects ---------------------------------------------------------------------------
# The one accessor for arrays of object cells checks NumPy's own dtype of the array it reads: a
# column that pandas calls kind 'O' (categories, texts, nullable values) may stand on numbers.

def _strided_objects():
    return np.array(["a", None, 1, 2.5, "b", "c"], dtype=object)[::2]


def _unaligned_objects():
    packed = np.zeros(3, dtype=np.dtype([("pad", "u1"), ("cell", "O")], align=False))
    packed["cell"] = ["x", None, 7]
    return packed["cell"]


@pytest.mark.parametrize("make", [
    lambda: np.array(["a", None, 1, 2.5], dtype=object),
    _strided_objects,
    _unaligned_objects,
    lambda: pd.Series(["a", None, np.nan], dtype=object),
    lambda: pd.Series(["a", pd.NA], dtype="string"),
    lambda: pd.Series(pd.Categorical(["a", "b", "a"])),
    lambda: pd.Index(["p", "q"]),
], ids=["objects", "strided", "unaligned", "object series", "string series", "category of texts", "index"])
def test_object_cells_are_the_objects_themselves(make):
    values = make()
    expected = list(values.to_numpy() if hasattr(values, "to_numpy") else values)
    read, _ = core_probe.object_cells(values)
    assert len(read) == len(expected) and all(a is b for a, b in zip(read, expected))


@pytest.mark.parametrize("values, text", [
    (np.arange(3), "column 'values' has dtype int64, expected object"),
    (np.arange(6, dtype=np.float64)[::2], "column 'values' has dtype float64, expected object"),
    (pd.Series(pd.Categorical([1, 2, 3])), "column 'values' has dtype int64, expected object"),
    (pd.Series(pd.Categorical([0.5, None])), "column 'values' has dtype float64, expected object"),
    (pd.Series(pd.to_datetime(["2020-01-01"])), "column 'values' has dtype datetime64[ns], expected object"),
    (np.zeros(2, dtype=[("a", "i8")]), "column 'values' has dtype [('a', '<i8')], expected object"),
], ids=["int64", "strided float64", "category of ints", "category of floats", "dates", "records"])
def test_object_cells_refuse_other_cells(values, text):
    with pytest.raises(TypeError) as err:
        core_probe.object_cells(values)
    assert str(err.value) == text


@pytest.mark.parametrize("values, expected", [
    (np.arange(3), [0, 1, 2]),
    (np.arange(6, dtype=np.float64)[::2], [0.0, 2.0, 4.0]),
    (pd.Series(pd.Categorical([1, 2, 3])), [1, 2, 3]),
    (pd.Series(pd.Categorical([1, None], ordered=True)), [1.0, np.nan]),
    (pd.Series(pd.to_datetime(["2020-01-01"])), [pd.Timestamp("2020-01-01")]),
    (pd.Series([1, None], dtype="Int8"), [1, pd.NA]),
], ids=["int64", "strided float64", "category of ints", "category with missing", "dates", "nullable"])
def test_object_cells_convert_other_cells_to_their_python_values(values, expected):
    read, array = core_probe.object_cells(values, convert=True)
    assert array.dtype == object
    assert [type(v) for v in read] == [type(v) for v in expected]
    assert pd.Series(read, dtype=object).equals(pd.Series(expected, dtype=object))


@pytest.mark.parametrize("values, exc, text", [
    (np.empty((2, 2), dtype=object), ValueError, "column 'values' must be one-dimensional, got 2 dimensions"),
    (["a", "b"], TypeError, "column 'values' must be a pandas Series or a NumPy array, not list"),
], ids=["two-dimensional", "plain list"])
def test_object_cells_refuse_other_shapes_and_types(values, exc, text):
    for convert in (False, True):
        with pytest.raises(exc) as err:
            core_probe.object_cells(values, convert=convert)
        assert str(err.value) == text


def test_object_cells_to_fill_are_an_object_array_of_its_own():
    out = np.empty(3, dtype=object)
    core_probe.fill_object_cells(out)
    assert list(out) == ["0", "1", "2"]
    with pytest.raises(TypeError, match="has dtype int64, expected object"):
        core_probe.fill_object_cells(np.zeros(3, dtype=np.int64))
    for other in (np.empty(6, dtype=object)[::2], _unaligned_objects()):
        with pytest.raises(ValueError, match="no contiguous, writeable array"):
            core_probe.fill_object_cells(other)
    frozen = np.empty(2, dtype=object)
    frozen.flags.writeable = False
    with pytest.raises(ValueError, match="no contiguous, writeable array"):
        core_probe.fill_object_cells(frozen)
