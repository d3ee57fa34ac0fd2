import numpy as np
import pandas as pd
import pytest

from orvane.metadata.base import Affine, Meta, Nominal, Ordinal, Ring, Scale, ValueMeta
from orvane.metadata.exceptions import MetaNotExtractedError


class Dates(Affine):
    """A date kind as the date-time metadata builds one: its steps are time deltas."""

    dtype = "datetime64[ns]"

    def _create_unit_meta(self):
        return Deltas(self.name + "'", unit_meta=Deltas(self.name + "''"))


class Deltas(Scale):
    dtype = "timedelta64[ns]"


class Days(Scale):
    _precision = np.timedelta64(1, "D")


class Floats(Scale):
    dtype = "float64"


class Reversed(Ordinal):
    def less_than(self, x, y):
        return y < x


def col(values, name="x"):
    return pd.DataFrame({name: values})


# --- ValueMeta -----------------------------------------------------------------------------------


def test_share_is_learned_once_and_weighted_on_update():
    m = ValueMeta("x")
    assert m.extract(col([1.0, None] * 5)) is m
    assert m.nan_freq == pytest.approx(0.2 * 2.5) and m.num_rows == 10
    m = ValueMeta("x").extract(col([np.nan, np.nan] + [1.0] * 8))
    assert m.update_meta(col([np.nan] * 3 + [1.0] * 7)) is m
    assert m.num_rows == 20 and m.nan_freq == pytest.approx(0.25)
    m = ValueMeta("x").extract(col([1.0] * 4))
    m.update_meta(col([1.0, None, 2.0, 3.0]))
    assert m.nan_freq == 0.125 and type(m.nan_freq) is float


def test_empty_frames_give_a_zero_share():
    m = ValueMeta("x").extract(col([]))
    assert m.nan_freq == 0.0 and m.num_rows == 0
    m.update_meta(col([]))
    assert m.nan_freq == 0.0 and m.num_rows == 0


def test_known_share_is_kept_by_extract():
    m = ValueMeta("x", nan_freq=0.5).extract(col([1.0, 2.0, 3.0]))
    assert m.nan_freq == 0.5 and m.num_rows == 3


def test_update_of_an_unextracted_meta_is_its_extract():
    df = col([1.0, None, None, 4.0])
    fresh = ValueMeta("x", num_rows=99).update_meta(df)
    assert fresh == ValueMeta("x").extract(df) and fresh.num_rows == 4


def test_share_accessor_and_setter():
    m = ValueMeta("age")
    with pytest.raises(MetaNotExtractedError) as err:
        m.nan_freq
    assert str(err.value) == "Meta for age has not been extracted. Please call meta.extract()."
    m.nan_freq = np.float64(0.25)
    assert m.nan_freq == 0.25 and type(m.nan_freq) is float
    m.nan_freq = None
    with pytest.raises(MetaNotExtractedError):
        m.nan_freq


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: ValueMeta("x", nan_freq=np.float64(0.1)),
         "Argument 'nan_freq' has incorrect type (expected float, got numpy.float64)"),
        (lambda: Nominal("x", nan_freq=1), "Argument 'nan_freq' has incorrect type (expected float, got int)"),
        (lambda: Ordinal("x", num_rows=True), "Argument 'num_rows' has incorrect type (expected int, got bool)"),
        (lambda: Affine(None), "Argument 'name' has incorrect type (expected str, got NoneType)"),
        (lambda: Ring("x", nan_freq="0.1", num_rows=1.0),
         "Argument 'nan_freq' has incorrect type (expected float, got str)"),
    ],
    ids=["numpy-float", "int-share", "bool-rows", "none-name", "share-before-rows"],
)
def test_constructors_check_types_exactly(make, message):
    with pytest.raises(TypeError) as err:
        make()
    assert str(err.value) == message


def test_failed_update_leaves_the_meta_as_it_was():
    child = ValueMeta("x")
    m = ValueMeta("y", [child]).extract(pd.DataFrame({"x": [1.0], "y": [None]}))
    before = m.to_dict()
    with pytest.raises(KeyError):
        m.update_meta(col([1.0, 2.0], name="x"))
    assert m.to_dict() == before
    # A share without a row count cannot be weighted; nothing is merged either.
    odd = ValueMeta("x", nan_freq=0.5)
    with pytest.raises(TypeError):
        odd.update_meta(col([1.0, None]))
    assert odd.num_rows is None and odd.nan_freq == 0.5


def test_extract_without_the_column_changes_nothing():
    m = ValueMeta("x")
    with pytest.raises(KeyError):
        m.extract(col([1], name="other"))
    assert m.num_rows is None and m.to_dict()["nan_freq"] is None


def test_value_meta_dictionary():
    m = ValueMeta("x", [ValueMeta("c")])
    d = m.to_dict()
    assert list(d) == ["name", "class_name", "num_rows", "children", "nan_freq"]
    assert d["nan_freq"] is None and d["children"]["c"]["class_name"] == "ValueMeta"
    assert ValueMeta.from_dict(d) == m
    m.extract(pd.DataFrame({"x": [None, 1.0], "c": [1, 2]}))
    again = ValueMeta.from_dict(m.to_dict())
    assert again == m and again.nan_freq == 0.5 and again["c"].nan_freq == 0.0
    with pytest.raises(KeyError):
        ValueMeta.from_dict({"nan_freq": 0.1})
    assert repr(ValueMeta("age")) == "<Generic[object]: ValueMeta(name=age)>"


# --- Nominal -------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "values, expected",
    [
        (["b", "a", None, "b"], ["a", "b"]),
        (["b", 2, "a", 2, None], ["b", 2, "a"]),
        ([None, np.nan], []),
    ],
    ids=["texts-sorted", "mixed-first-appearance", "only-missing"],
)
def test_categories_of_a_column(values, expected):
    m = Nominal("x").extract(col(values))
    assert m.categories == expected and m.to_dict()["categories"] == expected


def test_known_categories_are_kept_and_the_accessor_hands_out_copies():
    m = Nominal("x", categories=["z", "q"]).extract(col(["a", "b"]))
    assert m.categories == ["z", "q"]
    m.categories.append("w")
    assert m.categories == ["z", "q"]
    with pytest.raises(MetaNotExtractedError) as err:
        Nominal("blood").categories
    assert str(err.value) == "Meta 'blood' hasn't been extracted yet."


def test_update_with_known_values_keeps_the_order():
    m = Nominal("x", categories=["b", "a"], nan_freq=0.0, num_rows=2)
    m.update_meta(col(["a", "a", None]))
    assert m.categories == ["b", "a"] and m.num_rows == 5
    n = Floats("x", categories=[2.0, 1.0], nan_freq=0.0, num_rows=2)
    n.update_meta(col([1.0, np.nan]))
    assert n.categories == [1.0, 2.0] and n.nan_freq == 0.25


def test_update_union_is_current_then_new_in_first_appearance():
    # Values that cannot be compared keep this order; it never depends on hashing.
    m = Nominal("x", categories=["b", 1], nan_freq=0.0, num_rows=2)
    m.update_meta(col(["c", 2.5, "b", "a", "c"]))
    assert m.categories == ["b", 1, "c", 2.5, "a"]
    m = Nominal("x").extract(col(["m", "c"]))
    m.update_meta(col(["a", "z", "m"]))
    assert m.categories == ["a", "c", "m", "z"]


def test_update_with_base_statistics_but_no_categories_fails():
    m = Nominal("x", nan_freq=0.0, num_rows=1)
    with pytest.raises(MetaNotExtractedError, match="^Meta 'x' hasn't been extracted yet.$"):
        m.update_meta(col(["a"]))
    assert m.num_rows == 1 and m.nan_freq == 0.0


def test_a_child_without_categories_is_extracted_cleanly_by_its_parents_update():
    # The child fails before it merges anything; the parent then extracts the whole subtree, as
    # if the child had never been updated.
    def tree():
        return ValueMeta("p", [Nominal("p", nan_freq=0.0, num_rows=1)], nan_freq=0.0, num_rows=1)

    df = col(["a", None], name="p")
    m = tree()
    assert m.update_meta(df) is m
    assert m == tree().extract(df)
    assert m["p"].categories == ["a"] and m["p"].num_rows == 2 and m["p"].nan_freq == 0.0


def test_create_index_uses_the_categories():
    m = Nominal("x")
    with pytest.raises(MetaNotExtractedError):
        m.create_index(col(["a"]))
    df = col(["b", "a", "b"])
    idx = m.extract(df).create_index(df)
    assert isinstance(idx, pd.CategoricalIndex) and idx.name == "x"
    assert list(idx.categories) == ["a", "b"] and list(idx) == ["b", "a", "b"]


def test_nominal_dictionary_round_trip():
    m = Nominal("x").extract(col(["b", "a"]))
    d = m.to_dict()
    assert list(d)[-2:] == ["nan_freq", "categories"]
    assert Nominal.from_dict(d) == m
    assert Nominal.from_dict({"name": "x"}).to_dict()["categories"] is None
    with pytest.raises(TypeError, match=r"^Argument 'd' has incorrect type \(expected dict, got NoneType\)$"):
        Nominal.from_dict(None)
    assert repr(m) == "<Nominal[object]: Nominal(name=x)>"


# --- Ordinal -------------------------------------------------------------------------------------


def test_ordinal_sorts_and_gives_min_and_max():
    m = Ordinal("x", min=5).extract(col([3, 1, 2, 1, None]))
    assert m.categories == [1, 2, 3] and m.min == 1 and m.max == 3
    m.update_meta(col([0, -4]))
    assert m.categories == [-4, 0, 1, 2, 3] and m.min == -4
    empty = Ordinal("x").extract(col([None]))
    assert empty.min is None and empty.max is None
    with pytest.raises(MetaNotExtractedError):
        Ordinal("x", min=5).min


def test_ordinal_sort_is_stable_and_leaves_its_input():
    m = Ordinal("x")
    empty = []
    assert m.sort(empty) is empty
    given = [2, 1.0, 1]
    out = m.sort(given)
    assert out == [1.0, 1, 2] and [type(v) for v in out] == [float, int, int]
    assert given == [2, 1.0, 1] and out is not given


class SameOrder(Ordinal):
    """The library's order, replaced: the sort then compares through Python for every pair."""

    def less_than(self, x, y):
        return x < y


@pytest.mark.parametrize(
    "values",
    [
        [2, 1.0, 1, True, 0, False, 2.0],
        ["b", "a", "é", "B", "", "ab", "a"],
        [np.int64(3), 1, np.float64(1.0), 2.5, np.int64(-1)],
        [pd.Timestamp("2020-01-02"), pd.Timestamp("2019-12-31"), pd.Timestamp("2020-01-02")],
    ],
    ids=["equal-across-types", "texts", "numpy-scalars", "timestamps"],
)
def test_native_sort_is_the_comparison_sort(values):
    native, compared = Ordinal("x").sort(values), SameOrder("x").sort(values)
    assert [(type(v), v) for v in native] == [(type(v), v) for v in compared]
    assert all(a is b for a, b in zip(native, compared))


def test_every_replacement_of_the_order_is_honoured_by_sort():
    assert Reversed("x").sort([1, 3, 2]) == [3, 2, 1]
    own = Ordinal("x")
    own.less_than = lambda x, y: y < x
    assert own.sort([1, 3, 2]) == [3, 2, 1]

    class ByPredicate(Ordinal):
        def _predicate(self, x, y):
            return (x > y) - (x < y)

    assert ByPredicate("x").sort([1, 3, 2]) == [3, 2, 1]
    with pytest.raises(TypeError):
        Ordinal("x").sort([1, "a"])


def test_replaced_less_than_orders_the_inherited_extraction():
    m = Reversed("x").extract(col([1, 3, 2]))
    assert m.categories == [3, 2, 1] and m.min == 3
    assert repr(m) == "<Ordinal[object]: Reversed(name=x)>"


def test_incomparable_values_fail_the_ordinal_extraction_after_the_base():
    m = Ordinal("x")
    with pytest.raises(TypeError):
        m.extract(col(["a", 1]))
    assert m.nan_freq == 0.0 and m.num_rows == 2 and m.categories == ["a", 1]


# --- Affine --------------------------------------------------------------------------------------


def test_unit_categories_are_the_distinct_sorted_steps():
    m = Affine("x").extract(col([7, 3, None, 1, 3]))
    assert m.unit_meta.categories == [0, 2, 4]
    assert m.categories == [1, 3, 7]


def test_date_steps_are_time_deltas_of_the_unit_dtype():
    m = Dates("d").extract(col(pd.to_datetime(["2020-01-04", "2020-01-01", None, "2020-01-03"]), "d"))
    steps = m.unit_meta.categories
    assert steps == [np.timedelta64(1, "D"), np.timedelta64(2, "D")]
    assert all(s.dtype == np.dtype("timedelta64[ns]") for s in steps)
    assert m.min == np.datetime64("2020-01-01") and m.nan_freq == 0.25
    assert type(m.unit_meta) is Deltas and m.unit_meta.precision == np.timedelta64(1, "D")


@pytest.mark.parametrize("values", [[5.0], [None, None], []], ids=["one", "missing", "empty"])
def test_fewer_than_two_values_give_empty_unit_categories(values):
    m = Affine("x").extract(col(values, "x") if values else pd.DataFrame({"x": pd.Series([], dtype=float)}))
    assert m.unit_meta.categories == []


def test_unit_meta_names_and_nesting():
    m = Affine("x")
    with pytest.raises(MetaNotExtractedError) as err:
        m.unit_meta
    assert err.value.args == ()
    m.extract(col([1, 2, 4]))
    unit = m.unit_meta
    assert unit is m.unit_meta and type(unit) is Scale and unit.name == "x'"
    assert unit.unit_meta.name == "x''" and list(m) == []
    d = m.to_dict()
    assert list(d) == ["name", "class_name", "num_rows", "children", "nan_freq", "categories", "unit_meta"]
    u = d["unit_meta"]
    assert (u["name"], u["class_name"], u["num_rows"], u["nan_freq"], u["categories"]) == ("x'", "Scale", None, None, [1, 2])
    inner = u["unit_meta"]
    assert (inner["name"], inner["class_name"], inner["categories"], inner["unit_meta"]) == ("x''", "Scale", None, None)


def test_second_extract_replaces_steps_but_keeps_categories_and_unit_object():
    m = Affine("x").extract(col([1, 2]))
    unit = m.unit_meta
    m.extract(col([10, 30, 60]))
    assert m.unit_meta is unit and unit.categories == [20, 30] and m.categories == [1, 2]


@pytest.mark.parametrize("kind", [Affine, Floats], ids=["objects", "float64"])
def test_update_merges_steps_ascending(kind):
    m = kind("x").extract(col([0, 1, 9]))
    assert m.unit_meta.categories == [1, 8]
    m.update_meta(col([100, 103]))
    assert m.unit_meta.categories == [1, 3, 8]
    m.unit_meta.categories = [8, 3, 1]
    m.update_meta(col([5, 6, 14]))
    assert m.unit_meta.categories == [8, 3, 1]
    assert m.categories == [0, 1, 5, 6, 9, 14, 100, 103]


def test_update_without_unit_categories_takes_them_as_empty():
    unit = Scale("x'", unit_meta=Scale("x''"))
    m = Affine("x", categories=[1], nan_freq=0.0, num_rows=1, unit_meta=unit)
    m.update_meta(col([5]))
    assert unit.to_dict()["categories"] is None and m.unit_meta is unit
    m.update_meta(col([4, 6]))
    assert unit.categories == [2] and m.categories == [1, 4, 5, 6]


def test_update_of_a_fresh_affine_equals_extract():
    df = col([3, 1, None, 8])
    assert Affine("x").update_meta(df) == Affine("x").extract(df)


def test_affine_sort_and_index():
    m = Affine("x")
    empty = []
    assert m.sort(empty) is empty
    given = [3, 1, 2]
    assert m.sort(given) == [1, 2, 3] and given == [3, 1, 2]
    idx = m.create_index(col([2, 1, 2]))
    assert type(idx) is not pd.CategoricalIndex and list(idx) == [2, 1, 2] and idx.name == "x"
    assert repr(Dates("d")) == "<Affine[datetime64[ns]]: Dates(name=d)>"


def test_affine_dictionary_round_trip_keeps_unit_classes():
    m = Affine("x").extract(col([1.0, 4.0, 5.0]))
    again = Affine.from_dict(m.to_dict())
    assert again == m and type(again.unit_meta) is Scale and type(again.unit_meta.unit_meta) is Scale
    r = Ring("x").extract(col([1.0, 4.0]))
    assert type(Ring.from_dict(r.to_dict()).unit_meta) is Ring
    bare = Affine.from_dict(Affine("x").to_dict())
    with pytest.raises(MetaNotExtractedError):
        bare.unit_meta


@pytest.mark.parametrize(
    "unit, error, text",
    [
        ({"name": "x'", "class_name": "Affine"}, ValueError, "Given meta Affine not found in Meta subclasses."),
        ({"name": "x'", "class_name": "Meta"}, ValueError, "Given meta Meta not found in Meta subclasses."),
        ({"name": "x'"}, KeyError, "'class_name'"),
    ],
    ids=["affine", "meta", "no-class"],
)
def test_unit_meta_is_read_through_the_scale_registry(unit, error, text):
    with pytest.raises(error) as err:
        Affine.from_dict({"name": "x", "unit_meta": unit})
    assert str(err.value) == text


def test_kinds_are_found_under_both_keys():
    reg = Meta.get_registry()
    for cls in (ValueMeta, Nominal, Ordinal, Affine, Scale, Ring):
        assert reg[cls.__name__] is cls
    assert reg["value_meta"] is ValueMeta and reg["ring"] is Ring
    assert Deltas in Scale.get_registry().values() and Affine not in Scale.get_registry().values()
    tree = Meta("t", [Nominal("a").extract(col(["q"], "a")), Ring("b")])
    again = Meta.from_dict(tree.to_dict())
    assert again == tree and [type(c) for c in again.children] == [Nominal, Ring]


# --- Scale and Ring ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "categories, expected",
    [([0, 0.5, 2], 0.5), ([-3, -1, 2, 5], 2), ([5, 2], 5)],
    ids=["smallest", "negatives", "first-positive-in-stored-order"],
)
def test_precision_is_the_first_positive_category(categories, expected):
    assert Scale("x", categories=categories).precision == expected


@pytest.mark.parametrize("categories", [[0], [], [-1]], ids=["zero", "empty", "negative"])
def test_precision_without_positive_category_fails_even_with_a_stored_one(categories):
    m = Scale("x", categories=categories)
    m.precision = 3
    with pytest.raises(ValueError) as err:
        m.precision
    assert err.value.args == ()


def test_stored_and_class_level_precision():
    m = Ring("x")
    with pytest.raises(ValueError):
        m.precision
    m.precision = 0.25
    assert m.precision == 0.25
    d = Days("x")
    assert d.precision == np.timedelta64(1, "D")
    d.precision = None
    with pytest.raises(ValueError):
        d.precision
    assert Days("y").precision == np.timedelta64(1, "D")


def test_unit_meta_of_a_scale_is_of_its_own_class():
    outer = Ring("x")._create_unit_meta()
    assert type(outer) is Ring and outer.name == "x'"
    assert type(outer.unit_meta) is Ring and outer.unit_meta.name == "x''"
    with pytest.raises(MetaNotExtractedError):
        outer.unit_meta.unit_meta
    m = Ring("x")
    assert m.extract(col([1, 2])) is m and m.update_meta(col([3])) is m
    assert type(m.unit_meta) is Ring and repr(m) == "<Ring[object]: Ring(name=x)>"
    assert repr(Deltas("d")) == "<Scale[timedelta64[ns]]: Deltas(name=d)>"


def test_python_replacements_are_reached_from_inherited_code():
    calls = []

    class Counting(Ring):
        def extract(self, df):
            calls.append("extract")
            return super().extract(df)

        def sort(self, sr):
            calls.append("sort")
            return sorted(sr, reverse=True)

    m = Counting("x").update_meta(col([1, 4, 2]))
    # The fallback extraction sorts, and the update sorts again on its way out.
    assert calls == ["extract", "sort", "sort"] and m.categories == [4, 2, 1] and m.max == 1
