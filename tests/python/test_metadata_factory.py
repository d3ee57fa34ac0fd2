"""Metadata extraction: the kind inferred for every column, the factory's handling of overrides,
annotations and failures, and MetaExtractor.extract on built frames and the shared data sets."""
import dataclasses
import datetime
import logging
import re
import uuid
import zoneinfo

import hypothesis
import hypothesis.strategies as st

import numpy as np
import pandas as pd
import pytest

import orvane
from orvane.config import BankLabels, MetaFactoryConfig
from orvane.metadata.exceptions import UnsupportedDtypeError
from orvane.metadata.factory import MetaExtractor, MetaFactory, _MetaBuilder
from orvane.metadata.norrit import DataFrameMeta
from orvane.metadata.rules.association import Association
from orvane.metadata.value.bank import Bank
from orvane.metadata.value.bool import Bool, IntegerBool
from orvane.metadata.value.categorical import String
from orvane.metadata.value.continuous import Integer
from orvane.metadata.value.datetime import DateTime, TimeDelta
from orvane.metadata.value.float import Float
from orvane.metadata.value.formatted import FormattedString
from orvane.metadata.value.ordinal import OrderedString


def kind(values, dtype=None, threshold=0.25, name="c"):
    return type(_MetaBuilder(threshold)(pd.Series(values, dtype=dtype, name=name)))


@pytest.mark.parametrize(
    "values, dtype, expected",
    [
        ([0, 1, 1], "int64", IntegerBool),
        ([0, 1, 2], "int64", Integer),
        ([0, 1, 1], "uint8", IntegerBool),
        ([5, 1], "uint64", Integer),
        ([0, 1, None], "Int64", IntegerBool),
        ([1.0, 2.0, np.nan], "float64", Integer),
        ([0.0, 1.0, np.nan], "float64", IntegerBool),
        ([1.0, 2.5], "float64", Float),
        ([1.0, np.inf], "float64", Float),
        ([1.0, 2.0], "float32", Integer),
        ([True, False], "bool", Bool),
        (pd.to_datetime(["2020-01-01", None]), None, DateTime),
        (pd.to_timedelta(["1 day", None]), None, TimeDelta),
        (["1", "2", "3"], object, Integer),
        (["0", "1"], object, IntegerBool),
        (["1.5", "2"], object, Float),
        (["2020-01-01 10:00:00", "2021-05-06 11:12:13"], object, DateTime),
        (pd.Categorical(["s", "m"], categories=["s", "m"], ordered=True), None, OrderedString),
        (pd.cut([1, 5, 9], 3), None, String),  # ordered intervals are no ordered texts
        (pd.Categorical([2, 1], categories=[2, 1], ordered=True), None, String),
        (pd.Categorical(["s", "m"]), None, String),
        (pd.Categorical([1, 2]), None, String),
        (["a", "b"], object, String),
    ],
    ids=lambda v: v.__name__ if isinstance(v, type) else None,
)
def test_kind_inference(values, dtype, expected):
    assert kind(values, dtype) is expected


@pytest.mark.parametrize(
    "threshold, expected", [(0.2, String), (0.25, Integer)], ids=["equal-is-text", "below-is-numeric"]
)
def test_share_of_unreadable_texts_decides_numeric(threshold, expected):
    values = ["1", "2", "3", "4", "5", "6", "7", "8", "x", "y"]
    assert kind(values, object, threshold) is expected


@pytest.mark.parametrize(
    "values, expected",
    [
        (["45,571,090"] + ["0"] * 7, String),
        (["1 200", "3", "4", "5", "6", "7", "8", "9"], String),
        (["12 kg", "3", "4", "5", "6", "7", "8", "9"], String),
        (["1.2.3", "1.5", "4", "5", "6", "7", "8", "9"], String),
        (["\u0661\u0662", "3", "4", "5", "6", "7", "8", "9"], String),
        (["?", "", "n/a", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"], Integer),
        (["-", "0", "1", "0", "1", "1"], IntegerBool),
        (["N/A", "1.5", "4", "5", "6"], Float),
    ],
    ids=["thousands-separators", "blank-separator", "unit", "two-points", "other-script-digits",
         "markers", "dash-marker", "marker-among-floats"],
)
def test_only_texts_without_digits_may_be_read_as_missing(values, expected):
    # An amount the numeric reading cannot take is never dropped as a missing value.
    assert kind(values, object) is expected
    meta = MetaExtractor.extract(pd.DataFrame({"c": values}))["c"]
    assert type(meta) is expected
    if expected is String:
        assert meta.categories == sorted(set(values))


def test_missing_values_count_in_the_share():
    values = ["1", "2", "3", None]
    assert kind(values, object, 0.25) is String
    assert kind(values, object, 0.26) is Integer


T, F = True, False


@pytest.mark.parametrize(
    "values, expected",
    [
        # Truth values held as objects, as the rows of an API or a database give them.
        ([T, F, None, None, T, F], Bool),  # a third missing: more than the numbers' share
        ([T, F, T, F, T, F, T, None], Bool),  # an eighth missing: under it
        ([T, F, np.nan, np.nan, F], Bool),
        ([T, F, pd.NA, T, pd.NA], Bool),
        ([np.bool_(True), np.bool_(False), None, None, T], Bool),
        ([T, None, None, T], Bool),
        # Truth values among other values stay what they were.
        ([T, 0, 1, None, None], String),
        ([T, 0, 1, F, 1, 0, 1, None], IntegerBool),
        ([T, 2.5, F, F, T], Float),
        ([T, "x", F, None], String),
        (["True", "False", None, "True"], String),
    ],
    ids=["third-missing", "eighth-missing", "nan", "pd-na", "numpy-bool", "only-true",
         "with-ints", "with-ints-few-missing", "with-a-float", "with-a-text", "texts"],
)
def test_an_object_column_of_truth_values_is_boolean(values, expected):
    sr = pd.Series(values, dtype=object, name="c")
    assert kind(sr, object) is expected
    meta = MetaExtractor.extract(sr.to_frame())["c"]
    assert type(meta) is expected
    if expected is Bool:
        assert meta.categories == sorted({bool(v) for v in sr.dropna()})
        assert meta.nan_freq == pytest.approx(sr.isna().mean()) and meta.num_rows == len(sr)


def test_inferred_meta_is_new_unextracted_and_named():
    sr = pd.Series([1.5, 2.0], name="price")
    meta = _MetaBuilder(0.1)(sr)
    assert meta.name == "price" and meta.num_rows is None


@pytest.mark.parametrize("name", [3, None, ("a", "b")], ids=["number", "none", "tuple"])
def test_column_names_must_be_texts(name):
    with pytest.raises(AssertionError, match="^DataFrame column names should be strings$"):
        _MetaBuilder(0.1)(pd.Series([1, 2], name=name))


def test_unsupported_dtype_kinds():
    builder = _MetaBuilder(0.1)
    assert list(builder._dtype_builders) == ["i", "u", "M", "m", "b", "f", "O"]
    with pytest.raises(KeyError, match="'c'"):
        builder(pd.Series([1j], name="z"))
    with pytest.raises(UnsupportedDtypeError, match=r"^'complex128' is unsupported$"):
        MetaFactory()._from_series(pd.Series([np.nan], dtype=complex, name="z"))


@pytest.mark.parametrize(
    "x, expected",
    [(3, True), (3.0, True), (-2.0, True), ("4", True), (" 4 ", True), (2.5, False), ("x", False),
     (None, False), (np.inf, False), (np.nan, False), ([1], False)],
)
def test_is_integer_float(x, expected):
    assert _MetaBuilder._is_integer_float(x) is expected


def test_contains_genuine_floats_agrees_on_object_values():
    assert _MetaBuilder._contains_genuine_floats(pd.Series(["1", 2.0, None], dtype=object)) is False
    assert _MetaBuilder._contains_genuine_floats(pd.Series(["1", "x"], dtype=object)) is True
    assert _MetaBuilder._contains_genuine_floats(pd.Series([1.0, 2.0, np.nan])) is False


@pytest.mark.parametrize(
    "sr",
    [pd.Series(["1", " 2 ", 3, None, pd.NA, pd.NaT, np.datetime64("NaT")], dtype=object),
     pd.Series(["1", "2.5"], dtype=object),
     pd.Series([True, 2**70], dtype=object),
     pd.Series(["1e3", "inf"], dtype=object),
     pd.Series(["4", None, "x"], dtype="string"),
     pd.Series(pd.Categorical(["1", "2", None])),
     pd.Series([], dtype=object)],
    ids=["whole-with-every-marker", "fraction", "bool-and-huge-int", "exponent-and-inf", "string-dtype",
         "categorical", "empty"],
)
def test_genuine_floats_among_objects_agree_with_float_of_each_value(sr):
    whole = [_MetaBuilder._is_integer_float(v) for v in sr.dropna()]
    assert _MetaBuilder._contains_genuine_floats(sr) is (not all(whole))


@pytest.mark.parametrize(
    "column",
    [pd.Series([2**64 - 1, 1, 2], dtype="uint64"), pd.Series([2**63, 1, 2], dtype=object),
     pd.Series([2**63, 1, None], dtype="UInt64")],
    ids=["uint64", "python-ints", "nullable"],
)
def test_unsigned_values_beyond_int64_are_floats_not_wrapped(column):
    meta = MetaExtractor.extract(pd.DataFrame({"c": column}))["c"]
    assert type(meta) is Float and meta.min == 1.0 and meta.max == float(column.max())


@pytest.mark.parametrize(
    "values, dtype",
    [([1e300, -1e300, 0.0, 2.0], "float64"), ([2.0**63, 1.0], "float64"), (["1e20", "2", "3"], object)],
    ids=["huge", "just-beyond-int64", "huge-texts"],
)
def test_whole_numbers_beyond_int64_are_floats_and_keep_their_values(values, dtype):
    # An integer metadata would cast them to int64 and wrap them.
    df = pd.DataFrame({"c": pd.Series(values, dtype=dtype)})
    meta = MetaExtractor.extract(df)["c"]
    assert type(meta) is Float
    assert meta.categories == sorted(set(pd.to_numeric(df["c"])))
    assert _MetaBuilder._is_integer_float(2.0**63) is False
    assert _MetaBuilder._is_integer_float(-(2.0**63)) is True


def test_builder_threshold_comes_from_the_config():
    assert MetaFactoryConfig().parsing_nan_fraction_threshold == 0.25
    factory = MetaFactory(MetaFactoryConfig(parsing_nan_fraction_threshold=0.5))
    assert factory._builder.parsing_nan_fraction_threshold == 0.5
    assert MetaFactory().config == MetaFactoryConfig()
    with pytest.raises(TypeError):
        _MetaBuilder("0.5")


def test_factory_builds_children_in_column_order_with_overrides_and_annotations():
    df = pd.DataFrame({"x": [1.5, 2.5], "b": ["ABCD", "WXYZ"], "n": [3, 4], "empty": [None, None],
                       "na": pd.Series([pd.NA, np.nan], dtype=object), "nat": [pd.NaT, pd.NaT]})
    override = String("n")
    bank = Bank("bank", labels=BankLabels(bic="b"))
    meta = MetaFactory()(df, annotations=[bank], type_overrides=[Integer("x"), override])
    assert isinstance(meta, DataFrameMeta)
    assert list(meta) == ["x", "n", "empty", "na", "nat", "bank"]
    assert meta["n"] is override and meta["bank"] is bank and meta.annotations == ["bank"]
    assert type(meta["x"]) is Integer
    assert [type(meta[c]) for c in ("empty", "na", "nat")] == [String] * 3


def test_factory_argument_checks():
    factory = MetaFactory()
    df = pd.DataFrame({"a": [1]})
    with pytest.raises(TypeError, match=r"^Argument 'annotations' has incorrect type \(expected list, got tuple\)$"):
        factory(df, annotations=())
    with pytest.raises(TypeError, match=r"^Argument 'name' has incorrect type \(expected str, got NoneType\)$"):
        factory(df, name=None)
    with pytest.raises(ValueError, match="^name must be a string, not None$"):
        factory.create_meta(df, name=None)
    with pytest.raises(TypeError, match="^Cannot create meta from <class 'list'>$"):
        factory.create_meta([1])
    assert type(factory.create_meta(pd.Series([1.5], name="s"), name=None)) is Float


def test_a_column_whose_inference_fails_is_kept_as_text_and_logged(caplog):
    class Picky(_MetaBuilder):
        def int_builder(self, sr):
            raise TypeError("no integers today")

    factory = MetaFactory()
    factory._builder = Picky(0.25)
    with caplog.at_level(logging.WARNING, logger="orvane.metadata.factory"):
        meta = factory(pd.DataFrame({"n": [1, 2], "s": ["a", "b"]}))
    assert list(meta) == ["n", "s"] and type(meta["n"]) is String
    assert [r.name for r in caplog.records] == ["orvane.metadata.factory"]
    assert "'n'" in caplog.text and "no integers today" in caplog.text


@pytest.mark.parametrize("df, labels", [
    (pd.DataFrame(np.arange(6).reshape(3, 2)), "[0, 1] are of type int"),
    (pd.DataFrame({"a": [1, 2], 2.5: ["x", "y"], ("b", "c"): [1.0, 2.0]}), "[2.5, ('b', 'c')] are of type float, tuple"),
], ids=["a-frame-of-an-array", "mixed-labels"])
def test_a_frame_with_columns_of_values_labelled_by_no_text_is_a_type_error(df, labels):
    with pytest.raises(TypeError) as refused:
        MetaExtractor.extract(df)
    assert str(refused.value) == (f"DataFrame column names should be strings; the labels {labels}. Give the columns "
                                  "text labels, for instance df.columns = df.columns.astype(str).")


@pytest.mark.parametrize("label", [3, 2.5, ("a", "b")], ids=["int", "float", "tuple"])
def test_an_all_missing_column_whose_label_is_no_text_is_kept_as_text(caplog, label):
    df = pd.DataFrame({label: [None, None, None], "a": [1, 2, 2]})
    before = df.copy()
    with caplog.at_level(logging.WARNING, logger="orvane.metadata.factory"):
        assert list(MetaFactory()(df)) == [str(label), "a"]
        meta = MetaExtractor.extract(df)
    assert f"described as String named '{label}'" in caplog.text
    assert list(meta) == [str(label), "a"] and type(meta[str(label)]) is String
    assert meta[str(label)].nan_freq == 1.0 and meta[str(label)].num_rows == 3
    assert meta.num_columns == 2 and list(meta.columns) == [str(label), "a"]
    pd.testing.assert_frame_equal(df, before)
    d = meta.to_dict()
    assert DataFrameMeta.from_dict(d).to_dict() == d


def test_a_column_whose_label_text_is_taken_by_another_column_is_left_out(caplog):
    df = pd.DataFrame([[None, "x"], [None, "y"]], columns=pd.Index([3, "3"], dtype=object))
    with caplog.at_level(logging.WARNING, logger="orvane.metadata.factory"):
        meta = MetaExtractor.extract(df)
    assert list(meta) == ["3"] and meta["3"].categories == ["x", "y"]
    assert "another column '3'" in caplog.text and "left out" in caplog.text


@pytest.mark.parametrize(
    "cell, type_name",
    [({"t": 21.5}, "dict"), ([1, 2], "list"), ({1, 2}, "set"), (np.array([1.0, 2.0]), "numpy.ndarray")],
    ids=["dict", "list", "set", "array"],
)
def test_a_column_of_unhashable_values_is_refused_naming_it(cell, type_name):
    df = pd.DataFrame({"day": [1, 2, 3], "weather": pd.Series([None, cell, cell], dtype=object)})
    message = (f"^Column 'weather' holds values of type {type_name}, which cannot be described; "
               r"pass such a column as JSON texts \(json.dumps of each value\)$")
    with pytest.raises(TypeError, match=message):
        MetaExtractor.extract(df)
    with pytest.raises(TypeError, match=message):
        MetaFactory()._from_series(df["weather"])


_BERLIN = zoneinfo.ZoneInfo("Europe/Berlin")


# Values a database driver hands over that no column gives back as they are: each was described as
# text and came back as texts ("<memory at 0x...>" for a memoryview, "08:30:00" for a time); the
# model file of UUIDs was refused at import; date-times with a zone lost it, or, with offsets that
# differ, synthesis failed in pandas.
@pytest.mark.parametrize("cells, type_name, hint", [
    ([memoryview(b"\x00\xff"), memoryview(b"ab")], "memoryview", r"convert them to bytes \(bytes\(v\) of each value\)"),
    ([datetime.time(8, 30), datetime.time(17, 5, 1)], "datetime.time",
     r"pass them as time spans \(pd.to_timedelta\(column.astype\(str\), errors='coerce'\)\) or as texts "
     r"\(column.astype\('string'\)\)"),
    ([uuid.UUID(int=1), uuid.UUID(int=2)], "uuid.UUID", r"pass them as texts \(column.astype\('string'\)\)"),
    ([datetime.datetime(2020, 1, 1, 8, tzinfo=_BERLIN), datetime.datetime(2020, 7, 1, 9, tzinfo=_BERLIN)],
     "datetime.datetime with a time zone", r"convert them with pd.to_datetime\(column, utc=True\)"),
    ([datetime.datetime(2020, 1, 1, 8, tzinfo=datetime.timezone(datetime.timedelta(hours=2))),
      pd.Timestamp("2020-03-01 09:00", tz="UTC")],
     "datetime.datetime with a time zone", r"convert them with pd.to_datetime"),
], ids=["memoryview", "time", "uuid", "zoned date-times", "date-times of several offsets"])
def test_a_column_of_driver_values_no_column_gives_back_is_refused_naming_it(cells, type_name, hint):
    values = pd.Series([None, *cells, cells[0]], dtype=object)
    df = pd.DataFrame({"day": range(len(values)), "c": values})
    message = f"^Column 'c' holds values of type {type_name}, which cannot be described; {hint}"
    with pytest.raises(TypeError, match=message):
        MetaExtractor.extract(df)
    with pytest.raises(TypeError, match=message):
        MetaFactory()._from_series(df["c"])


def test_date_times_without_a_zone_among_python_objects_are_still_date_times():
    df = pd.DataFrame({"c": pd.Series([datetime.datetime(2020, 1, 1, 8), None, datetime.datetime(2020, 3, 1)],
                                      dtype=object)})
    assert type(MetaExtractor.extract(df)["c"]) is DateTime


def test_a_column_of_tuples_is_still_text():
    df = pd.DataFrame({"pair": pd.Series([(1, 2), (1, 2), None], dtype=object)})
    meta = MetaExtractor.extract(df)["pair"]
    assert type(meta) is String and meta.categories == [(1, 2)]


def test_a_label_of_a_derived_text_type_is_described_under_its_plain_text():
    df = pd.DataFrame({np.str_("n"): [1, 2, 2], "s": ["a", "b", None]})
    meta = MetaExtractor.extract(df)
    assert list(meta) == ["n", "s"] and type(meta["n"]) is Integer
    assert type(meta["n"].name) is str and meta["n"].categories == [1, 2]


def test_frame_without_rows_gives_text_for_every_column():
    df = pd.DataFrame({"a": pd.Series([], dtype="int64"), "b": pd.Series([], dtype="float64")})
    meta = MetaFactory()(df)
    assert [type(m) for m in meta.children] == [String, String]


# ---- MetaExtractor.extract ----------------------------------------------------------------


def test_extract_on_a_built_frame(small_frame):
    meta = MetaExtractor.extract(small_frame)
    assert [type(m) for m in meta.children] == [Float, Integer, DateTime, String, Bool]
    assert meta.num_rows == 5 and list(meta.columns) == list(small_frame.columns)
    assert meta["x"].nan_freq == 0.2 and meta["x"].categories == [-2.0, 0.0, 1.0, 3.5]
    assert meta["n"].min == 1 and meta["n"].max == 5
    assert meta["label"].categories == ["a", "b", "c"] and meta["label"].nan_freq == 0.2
    assert meta["flag"].categories == [False, True]
    assert meta.associations == []


def test_extract_leaves_the_callers_frame_and_reads_object_integers_as_integers():
    df = pd.DataFrame({"n": pd.Series([1, 2, 3], dtype=object), "s": ["1", "2", "x"] + [None] * 0})
    before = df.copy()
    meta = MetaExtractor.extract(df)
    assert type(meta["n"]) is Integer and meta["n"].categories == [1, 2, 3]
    pd.testing.assert_frame_equal(df, before)
    assert df["n"].dtype == object


def test_extract_converts_object_columns_as_infer_objects_without_copying_the_others():
    seen = []

    class Spy(Integer):
        def extract(self, df):
            seen.append(df)
            return super().extract(df)

    df = pd.DataFrame({
        "n": [1, 2, 3], "f": [0.5, 1.5, 2.5],
        "obj_int": pd.Series([1, 2, 3], dtype=object), "obj_float": pd.Series([1.5, None, 2.0], dtype=object),
        "obj_when": pd.Series(list(pd.to_datetime(["2020-01-01", "2020-01-02", None])), dtype=object),
        "obj_bool": pd.Series([True, False, True], dtype=object), "text": ["a", None, "c"],
        "mixed": pd.Series([1, "a", None], dtype=object), "cat": pd.Categorical(["x", "y", "x"]),
        "s": pd.array(["p", None, "q"], dtype="string"),
    })
    before = df.copy()
    MetaExtractor.extract(df, type_overrides=[Spy("n")])
    (frame,) = seen
    pd.testing.assert_frame_equal(frame, df.infer_objects())
    assert np.shares_memory(frame["f"].to_numpy(), df["f"].to_numpy())
    pd.testing.assert_frame_equal(df, before)


def test_numeric_texts_with_a_few_strays_extract_with_the_strays_missing():
    values = [str(i) for i in range(9)] + ["unknown"]
    df = pd.DataFrame({"n": values, "f": [v + ".5" if v != "unknown" else v for v in values]})
    meta = MetaExtractor.extract(df)
    assert type(meta["n"]) is Integer and meta["n"].nan_freq == 0.1
    assert meta["n"].categories == list(range(9))
    assert type(meta["f"]) is Float and meta["f"].nan_freq == 0.1
    assert df["n"].tolist() == values


def test_extract_argument_checks_and_duplicates():
    df = pd.DataFrame([[1, 2]], columns=["a", "a"])
    with pytest.raises(ValueError, match="^Input DataFrame contains duplicate columns. Ensure each column has a unique name.$"):
        MetaExtractor.extract(df, type_overrides=[Integer("a")])
    with pytest.raises(TypeError, match=r"^Argument 'associations' has incorrect type \(expected list, got tuple\)$"):
        MetaExtractor.extract(pd.DataFrame({"a": [1]}), associations=())
    with pytest.raises(TypeError, match=r"^Argument 'name' has incorrect type \(expected str, got NoneType\)$"):
        MetaExtractor.extract(pd.DataFrame({"a": [1]}), name=None)


@pytest.mark.parametrize("given, type_name", [
    (pd.Series([1, 2, 3], name="x"), "Series"),   # df["x"] in place of df
    ({"x": [1, 2, 3]}, "dict"),
    (None, "NoneType"),
], ids=["series", "dict", "none"])
def test_extract_takes_a_frame(given, type_name):
    with pytest.raises(TypeError, match=rf"^Argument 'df' has incorrect type \(expected DataFrame, got {type_name}\)$"):
        MetaExtractor.extract(given)


@pytest.mark.parametrize("override, values, refused", [
    (Float("c"), ["sun", "rain", "1.5", None], "2 of its 3 values"),
    (Integer("c"), ["2020-01-01", "2020-01-02", "2020-01-03", "2021-05-05"], "4 of its 4 values"),
    (DateTime("c"), ["sun", "rain", "fog", "2020-01-01"], "3 of its 4 values"),
    (Integer("c"), ["1", "2", "x", None, "4"], None),  # a stray among numbers reads as missing
    (Float("c"), [None, None, None], None),  # nothing present to lose
    (String("c"), [1.5, 2.5, None], None),
], ids=["float-over-text", "integer-over-dates", "date-over-text", "one-stray", "all-missing", "text-over-numbers"])
def test_an_override_that_empties_its_column_is_refused(override, values, refused):
    df = pd.DataFrame({"c": values, "other": range(len(values))})
    if refused is None:
        MetaExtractor.extract(df, type_overrides=[override])
        return
    kind = type(override).__name__
    with pytest.raises(ValueError, match=f"^The type override {kind} does not fit column 'c': {refused} are not of "
                                         "that kind and would be learned as missing.$"):
        MetaExtractor.extract(df, type_overrides=[override])


def test_extract_keeps_the_callers_objects_and_extracts_them():
    df = pd.DataFrame({"n": [1, 2, 3, 3], "c": ["a", "b", "a", None]})
    override = String("n")
    associations = []
    meta = MetaExtractor.extract(df, type_overrides=[override], associations=associations)
    assert meta["n"] is override and override.categories == [1, 2, 3] and override.num_rows == 4
    assert meta.associations is associations
    through_instance = MetaExtractor(None).extract(df, type_overrides=[String("n")])
    assert through_instance == MetaExtractor.extract(df, type_overrides=[String("n")])


def test_extract_with_a_bank_annotation():
    df = pd.DataFrame({"a": [1, 2], "bic": ["ABCD", "EFGH"], "sort_code": [12345, 654321], "account": ["00000001", "12345678"]})
    bank = Bank("bank", labels=BankLabels(bic="bic", sort_code="sort_code", account="account"))
    meta = MetaExtractor.extract(df, annotations=[bank])
    assert list(meta) == ["a", "bank"] and meta.num_columns == 4
    assert bank.categories == ["ABCD01234500000001", "EFGH65432112345678"]
    assert bank["sort_code"].categories == ["012345", "654321"]
    assert list(df.columns) == ["a", "bic", "sort_code", "account"]


def test_extract_with_id_and_time_index_and_an_association():
    df = pd.DataFrame({"id": ["a", "a", "b"], "t": pd.to_datetime(["2020-01-01", "2020-01-02", "2020-01-01"]),
                       "k": ["x", "y", "x"], "v": [1.5, 2.5, 3.5]})
    association = Association(associations=["id", "k"])
    meta = MetaExtractor.extract(df, associations=[association], id_index="id", time_index="t")
    assert meta.id_index == "id" and meta.time_index == "t"
    assert meta.associations == [association] and association.binding_mask is not None
    with pytest.raises(ValueError):
        MetaExtractor.extract(df, id_index="missing")


@pytest.mark.parametrize("arguments, refused", [
    (dict(type_overrides=[FormattedString("nope", pattern="[a-z]{3}")]),
     "The type override FormattedString names column 'nope', which the frame does not have."),
    (dict(type_overrides=[Integer("n"), String("nope")]),
     "The type override String names column 'nope', which the frame does not have."),
    (dict(id_index="nope"), "The id_index names column 'nope', which the frame does not have."),
    (dict(time_index="nope"), "The time_index names column 'nope', which the frame does not have."),
], ids=["override", "second-override", "id-index", "time-index"])
def test_layout_arguments_naming_no_column_are_refused_naming_it(arguments, refused):
    df = pd.DataFrame({"n": [1, 2, 3], "t": pd.to_datetime(["2020-01-01", "2020-01-02", "2020-01-03"])})
    overrides = arguments.get("type_overrides", [])
    with pytest.raises(ValueError, match=f"^{re.escape(refused)}$"):
        MetaExtractor.extract(df, **arguments)
    assert all(o.num_rows is None for o in overrides)  # refused before anything was extracted


@pytest.mark.parametrize("arguments, refused", [
    (dict(id_index="bic"), "The id_index names column 'bic'"),
    (dict(time_index="sort_code"), "The time_index names column 'sort_code'"),
    (dict(type_overrides=[Integer("sort_code")]), "The type override Integer names column 'sort_code'"),
], ids=["id-index", "time-index", "override"])
def test_layout_arguments_naming_an_annotation_member_are_refused_naming_both(arguments, refused):
    df = pd.DataFrame({"a": [1, 2], "bic": ["ABCD", "EFGH"], "sort_code": [12345, 654321],
                       "account": ["00000001", "12345678"]})
    bank = Bank("bank", labels=BankLabels(bic="bic", sort_code="sort_code", account="account"))
    with pytest.raises(ValueError, match=f"^{re.escape(refused)}, which annotation 'bank' holds: it is described "
                                         "inside the annotation, not as a column of its own.$"):
        MetaExtractor.extract(df, annotations=[bank], **arguments)
    assert bank.num_rows is None  # refused before anything was extracted
    assert MetaExtractor.extract(df, annotations=[bank], id_index="a").id_index == "a"


def test_an_index_may_name_a_column_under_the_text_of_its_label():
    df = pd.DataFrame({"n": [1, 2], 5: [None, None]})
    assert MetaExtractor.extract(df, id_index="5").id_index == "5"


def test_config_of_a_synthesizer_record_is_read_through_its_field():
    @dataclasses.dataclass
    class SynthConfig:
        meta_factory_config: MetaFactoryConfig = None

    strict = MetaExtractor(SynthConfig(MetaFactoryConfig(parsing_nan_fraction_threshold=0.05)))
    assert strict._builder.parsing_nan_fraction_threshold == 0.05
    assert MetaExtractor(SynthConfig()).config == MetaFactoryConfig()
    df = pd.DataFrame({"n": ["1", "2", "3", "x"]})
    assert type(MetaExtractor.extract(df, config=SynthConfig(MetaFactoryConfig(0.05)))["n"]) is String


EXPECTED_KINDS = {
    "cars.csv": {"Name": String, "Miles_per_Gallon": Float, "Cylinders": Integer, "Displacement": Float,
                 "Horsepower": Integer, "Weight_in_lbs": Integer, "Acceleration": Float, "Year": DateTime,
                 "Origin": String},
    "penguins.csv": {"Species": String, "Island": String, "Beak Length (mm)": Float, "Beak Depth (mm)": Float,
                     "Flipper Length (mm)": Integer, "Body Mass (g)": Integer, "Sex": String},
    "seattle-weather.csv": {"date": DateTime, "precipitation": Float, "temp_max": Float, "temp_min": Float,
                            "wind": Float, "weather": String},
    # "Jan 1 2000" is in none of the known date formats.
    "stocks.csv": {"symbol": String, "date": String, "price": Float},
}


@pytest.mark.parametrize("name", sorted(EXPECTED_KINDS))
def test_extract_on_the_shared_data(shared_frame, name):
    df = shared_frame(name)
    meta = MetaExtractor.extract(df)
    assert {k: type(v) for k, v in meta.items()} == EXPECTED_KINDS[name]
    assert meta.num_rows == len(df) and meta.num_columns == len(df.columns)
    for column, child in meta.items():
        assert child.nan_freq == pytest.approx(df[column].isna().mean())
        if isinstance(child, (Integer, Float, String)):
            assert len(child.categories) == df[column].nunique()
        if isinstance(child, (Integer, Float)):
            assert child.min == df[column].min() and child.max == df[column].max()
    d = meta.to_dict()
    assert DataFrameMeta.from_dict(d).to_dict() == d


def test_public_names_of_the_package_root():
    assert orvane.MetaExtractor is MetaExtractor and orvane.DataFrameMeta is DataFrameMeta


def test_integer_reads_stray_texts_as_missing_in_later_frames_too():
    meta = Integer("n").extract(pd.DataFrame({"n": ["1", "2", "x", None]}))
    assert meta.categories == [1, 2] and meta.nan_freq == 0.5
    meta.update_meta(pd.DataFrame({"n": ["7", "bad"]}))
    assert meta.categories == [1, 2, 7] and meta.num_rows == 6 and meta.nan_freq == 0.5


def test_extract_covers_every_kind_with_missing_values():
    df = pd.DataFrame({
        "u": pd.Series([1, 2, 3, 4], dtype="uint16"),
        "z": [0, 1, 1, 0],
        "nullable": pd.Series([5, None, 7, 5], dtype="Int64"),
        "whole": [1.0, 2.0, np.nan, 4.0],
        "size": pd.Categorical(["s", "l", None, "m"], categories=["s", "m", "l"], ordered=True),
        "colour": pd.Categorical(["red", "blue", "red", None]),
        "took": pd.to_timedelta(["1 min", "2 min", None, "1 min"]),
        "day": ["2020-01-01 00:00:00", "2020-01-02 00:00:00", None, "2020-01-04 00:00:00"],
        "zero_one_text": ["0", "1", "1", "1"],
    })
    meta = MetaExtractor.extract(df)
    assert {k: type(v) for k, v in meta.items()} == {
        "u": Integer, "z": IntegerBool, "nullable": Integer, "whole": Integer, "size": OrderedString,
        "colour": String, "took": TimeDelta, "day": DateTime, "zero_one_text": IntegerBool}
    assert meta["u"].categories == [1, 2, 3, 4] and meta["u"].unit_meta.categories == [1]
    assert meta["nullable"].categories == [5, 7] and meta["nullable"].nan_freq == 0.25
    assert meta["whole"].categories == [1, 2, 4] and meta["whole"].nan_freq == 0.25
    assert meta["size"].categories == ["s", "m", "l"] and meta["size"].nan_freq == 0.25
    assert meta["colour"].categories == ["blue", "red"]
    assert meta["took"].nan_freq == 0.25 and meta["day"].nan_freq == 0.25
    assert meta["day"].date_format == "%Y-%m-%d %H:%M:%S"
    assert meta["zero_one_text"].categories == [0, 1] and meta["zero_one_text"].nan_freq == 0.0
    d = meta.to_dict()
    assert DataFrameMeta.from_dict(d).to_dict() == d


def test_extract_with_a_person_annotation_keeps_the_members_inside_it():
    from orvane.config import PersonLabels
    from orvane.metadata.value.annotation import Person

    df = pd.DataFrame({"id": [1, 2, 3], "first": ["Ann", "Bob", None], "last": ["Lee", "Ray", "Kim"]})
    person = Person("person", labels=PersonLabels(firstname="first", lastname="last"))
    meta = MetaExtractor.extract(df, annotations=[person])
    assert list(meta) == ["id", "person"] and meta.annotations == ["person"]
    assert person["first"].categories == [] and person["first"].nan_freq == pytest.approx(1 / 3)
    assert person.num_rows == 3 and list(df.columns) == ["id", "first", "last"]


# Texts and values an object column of numbers may hold: the native reading of plain integer
# texts must agree with pandas' to_numeric(errors="coerce"), and everything else falls back to it.
_cell = st.one_of(
    st.integers(-10**15, 10**15).map(str),
    st.integers(-10**17, 10**17),
    st.sampled_from(["", " ", "n/a", "nan", "x1", "+5", " 7", "1.5", "1e3", "inf", "-", "007", "١"]),
    st.none(),
    st.just(float("nan")),
    st.sampled_from([pd.NA, pd.NaT, np.float64("nan")]),
    st.floats(-1e9, 1e9),
)


@hypothesis.settings(max_examples=200, deadline=None)
@hypothesis.given(st.lists(_cell, min_size=1, max_size=30))
def test_numeric_reading_agrees_with_pandas(cells):
    sr = pd.Series(cells, dtype=object, name="n")
    expected = pd.to_numeric(sr, errors="coerce")
    meta = Float("n").extract(sr.to_frame())
    assert meta.nan_freq == pytest.approx(expected.isna().mean())
    assert meta.categories == sorted(set(expected.dropna().astype("float64")))
    inferred = type(_MetaBuilder(0.5)(sr))
    if inferred is not DateTime:  # date detection comes first
        lost = sr[expected.isna() & sr.notna()]
        digit_lost = any(isinstance(v, str) and any(c.isdigit() for c in v) for v in lost)
        numeric = expected.isna().mean() < 0.5 and not digit_lost
        assert (inferred in (Integer, IntegerBool, Float)) == numeric
