"""Ordered string metadata: the order of an ordered categorical is kept through extraction,
updates from further frames and the stored form, and is never replaced by alphabetical order."""
import pandas as pd
import pytest

from orvane.metadata.exceptions import ExtractionError, MetaNotExtractedError
from orvane.metadata.value.ordinal import OrderedString


def ordered(values, categories):
    return pd.DataFrame({"size": pd.Categorical(values, categories=categories, ordered=True)})


def plain(values):
    return pd.DataFrame({"size": pd.Series(values, dtype=object)})


def test_extract_takes_the_dtype_order_with_unused_categories():
    meta = OrderedString("size").extract(ordered(["low", "high", None], ["low", "medium", "high"]))
    assert meta.categories == ["low", "medium", "high"]
    assert meta.min == "low" and meta.max == "high"
    assert meta.nan_freq == pytest.approx(1 / 3) and meta.num_rows == 3


def test_order_of_its_own_not_alphabetical():
    meta = OrderedString("size").extract(ordered(["z", "a"], ["z", "a"]))
    assert meta.categories == ["z", "a"]
    assert meta.less_than("z", "a") and not meta.less_than("a", "z") and not meta.less_than("a", "a")


@pytest.mark.parametrize(
    "df", [plain(["a", "b"]), pd.DataFrame({"size": pd.Categorical(["a", "b"])})], ids=["text", "unordered"]
)
def test_extract_needs_an_ordered_column_unless_given_a_list(df):
    with pytest.raises(ExtractionError):
        OrderedString("size").extract(df)
    meta = OrderedString("size", categories=["b", "a"]).extract(df)
    assert meta.categories == ["b", "a"]


def test_empty_given_list_counts_as_set():
    meta = OrderedString("size", categories=[]).extract(plain(["a"]))
    assert meta.categories == [] and meta.min is None and meta.max is None


@pytest.mark.parametrize(
    "first, second, merged",
    [
        (["a", "c", "e"], ["b", "c", "d", "f"], ["a", "b", "c", "e", "d", "f"]),
        (["a", "x", "c"], ["b", "c"], ["a", "x", "b", "c"]),
        (["low", "high"], ["low", "medium", "high"], ["low", "medium", "high"]),
        (["a", "b"], ["c", "d"], ["a", "b", "c", "d"]),
        ([], ["c", "d"], ["c", "d"]),
        (["a", "b"], [], ["a", "b"]),
        # Conflicting orders and repeats still give every category once.
        (["b", "a"], ["a", "b"], ["a", "b"]),
        (["a", "a", "b"], ["b", "c", "b"], ["a", "b", "c"]),
    ],
    ids=["interleave", "own-first", "middle", "disjoint", "first-empty", "second-empty", "conflict", "repeats"],
)
def test_merge_ordered_categories(first, second, merged):
    meta = OrderedString("size")
    assert meta.merge_ordered_categories(first, second) == merged


def test_merge_hands_back_the_other_list_when_one_is_empty():
    other = ["c", "d"]
    assert OrderedString("size").merge_ordered_categories([], other) is other


@pytest.mark.parametrize(
    "known, further, merged",
    [
        (["low", "high"], ["low", "medium", "high"], ["low", "medium", "high"]),
        (["low", "medium", "high"], ["low", "high"], ["low", "medium", "high"]),
        (["a", "c", "e"], ["b", "c", "d", "f"], ["b", "a", "c", "d", "f", "e"]),
    ],
    ids=["adds-middle", "subset", "further-leads"],
)
def test_update_meta_merges_orders_with_the_further_frame_leading(known, further, merged):
    meta = OrderedString("size").extract(ordered(known, known))
    meta.update_meta(ordered(further, further))
    assert meta.categories == merged
    assert meta.num_rows == len(known) + len(further)


def test_update_meta_with_known_texts_keeps_the_order():
    meta = OrderedString("size").extract(ordered(["z", "a"], ["z", "a"]))
    meta.update_meta(plain(["a", "z", None]))
    assert meta.categories == ["z", "a"]
    assert meta.num_rows == 5 and meta.nan_freq == pytest.approx(1 / 5)


def test_update_meta_appends_unseen_values_after_the_known_order():
    meta = OrderedString("size").extract(ordered(["z", "m"], ["z", "m", "a"]))
    meta.update_meta(plain(["q", "b", "q", "z"]))
    assert meta.categories == ["z", "m", "a", "q", "b"]
    assert meta.less_than("a", "q") and meta.min == "z" and meta.max == "b"


def test_update_meta_of_unextracted_meta_raises_before_any_change():
    meta = OrderedString("size")
    with pytest.raises(MetaNotExtractedError, match="^Meta 'size' hasn't been extracted yet.$"):
        meta.update_meta(ordered(["a"], ["a"]))
    assert meta.num_rows is None


def test_less_than_errors():
    meta = OrderedString("size", categories=["a", "b"])
    with pytest.raises(ValueError):
        meta.less_than("c", "a")
    with pytest.raises(TypeError) as info:
        meta.less_than("a", 1)
    assert str(info.value) == "Argument 'y' has incorrect type (expected str, got int)"
    with pytest.raises(MetaNotExtractedError):
        OrderedString("size").less_than("a", "b")


class SameOrder(OrderedString):
    """The kind's own order, replaced: the sort then compares through Python for every pair."""

    def less_than(self, x, y):
        return OrderedString.less_than(self, x, y)


def test_native_sort_is_the_comparison_sort():
    values = ["b", "z", "a", "b", "z", "m"]
    native = OrderedString("size", categories=["z", "m", "b", "a", "z"]).sort(values)
    compared = SameOrder("size", categories=["z", "m", "b", "a", "z"]).sort(values)
    assert native == compared == ["z", "z", "m", "b", "b", "a"]
    assert all(a is b for a, b in zip(native, compared))


@pytest.mark.parametrize(
    "categories, values, error",
    [
        (["a", "b"], ["a", "c"], ValueError),
        (["a", "b"], ["a", 1], TypeError),
        (None, ["a", "b"], MetaNotExtractedError),
    ],
    ids=["unknown", "not-text", "unextracted"],
)
def test_sort_fails_as_the_comparison_sort_does(categories, values, error):
    for cls in (OrderedString, SameOrder):
        with pytest.raises(error) as info:
            cls("size", categories=categories).sort(values)
        if error is TypeError:
            assert "has incorrect type (expected str, got int)" in str(info.value)
    # One value needs no comparison, so nothing is checked.
    assert OrderedString("size").sort(["c"]) == ["c"]


def test_merge_of_values_that_cannot_be_hashed():
    meta = OrderedString("size")
    assert meta.merge_ordered_categories([["a"], "b", "c"], ["c", ["a"], ["d"], "c"]) == [
        "c", ["a"], "b", ["d"]]


def test_constructor_checks_types():
    with pytest.raises(TypeError) as info:
        OrderedString(None)
    assert str(info.value) == "Argument 'name' has incorrect type (expected str, got NoneType)"


def test_dictionary_round_trip_keeps_the_order():
    meta = OrderedString("size").extract(ordered(["z", "a"], ["z", "m", "a"]))
    d = meta.to_dict()
    assert d["class_name"] == "OrderedString" and d["categories"] == ["z", "m", "a"]
    back = OrderedString.from_dict(d)
    assert back == meta and back.categories == ["z", "m", "a"]
    back.extract(plain(["a"]))
    assert back.categories == ["z", "m", "a"]
