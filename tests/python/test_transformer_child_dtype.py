"""The dtype transformer: the metadata's dtype on the way in, the caller's dtype on the way back."""
import datetime
import decimal
import pickle
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
import pytz
from hypothesis import given, settings, strategies as st

from orvane.metadata.factory import MetaExtractor
from orvane.metadata.value.datetime import DateTime
from orvane.metadata.value.float import Float
from orvane.metadata.value.categorical import String
from orvane.transformer.child.dtype import DTypeTransformer, check_dtype


@pytest.mark.parametrize(
    "meta,dtype,date_format",
    [
        (String("s"), "string", None),
        (DateTime("d", date_format="%d/%m/%Y"), "datetime64[ns]", "%d/%m/%Y"),
        (Float("f"), "float64", None),
    ],
    ids=["object-becomes-string", "date-time-with-format", "float"],
)
def test_from_meta_takes_the_target_dtype(meta, dtype, date_format):
    t = DTypeTransformer.from_meta(meta)
    assert (t.name, t.dtype, t.date_format, t.orig_dtype) == (meta.name, dtype, date_format, None)


@pytest.mark.parametrize(
    "target,values,expected",
    [
        ("int64", pd.Series([1, 2]), "int64"),
        ("string", pd.Series(["a", None], dtype="string"), "string"),
        ("int64", pd.Series(["00123", "04567"]), "object"),  # texts stay texts
        ("int64", pd.Series([1, None, 3], dtype="object"), "Int64"),
        ("int64", pd.Series([1, 3], dtype="object"), "int64"),
        ("bool", pd.Series([True, None], dtype="object"), "boolean"),
        ("string", pd.Series([pd.Timedelta(1, "s"), None], dtype="object"), "timedelta64[ns]"),
        ("string", pd.Series([pd.Timestamp("2020-01-01"), None], dtype="object"), "datetime64[ns]"),
        ("string", pd.Series([pd.Timestamp("2020-01-01"), "x"], dtype="object"), "string"),
        ("string", pd.Series([None, np.nan], dtype="object"), "object"),
        ("string", pd.Series(["a", "b"], dtype="category"), "category"),
    ],
    ids=["int", "string", "digit-texts", "ints-with-missing", "ints", "bools-with-missing", "time-deltas",
         "date-times", "date-times-and-texts", "all-missing", "category"],
)
def test_fit_learns_the_original_dtype(target, values, expected):
    t = DTypeTransformer("x", target).fit(pd.DataFrame({"x": values}))
    assert t.orig_dtype == expected
    t.fit(pd.DataFrame({"x": [1.5]}))
    assert t.orig_dtype == expected


def test_check_dtype_stops_at_the_first_refused_value():
    seen = []

    def is_number(v):
        seen.append(v)
        return isinstance(v, int)

    assert not check_dtype(pd.Series([1, None, "a", 2], dtype="object"), is_number)
    assert seen == [1, "a"]
    assert not check_dtype(pd.Series([], dtype="object"), is_number)
    assert not check_dtype(pd.Series([None, np.nan], dtype="object"), is_number)
    assert check_dtype(pd.Series([datetime.datetime(2020, 1, 1), None]), lambda v: isinstance(v, datetime.datetime))


@pytest.mark.parametrize(
    "target,date_format,values,expected",
    [
        ("float64", None, ["1.5", "x"], pd.Series([1.5, np.nan])),
        ("timedelta64[ns]", None, pd.Series([pd.Timedelta(1, "s"), pd.NaT]), pd.Series([1e9, np.nan])),
        ("bool", None, ["True", "False", None], pd.Series([True, False, None], dtype="boolean")),
        ("bool", None, ["True", "False"], pd.Series([True, False])),
        ("bool", None, [True, False], pd.Series([True, False])),
        ("bool", None, pd.Series([np.False_, None, np.True_, True], dtype=object),
         pd.Series([False, None, True, True], dtype="boolean")),
        ("datetime64[ns]", "%d/%m/%Y", ["20/04/2020", "2020-04-20"], pd.to_datetime(pd.Series(["2020-04-20", None]))),
        ("timedelta64[D]", None, ["a", None], pd.Series(["a", None], dtype="string")),
    ],
    ids=["float-from-texts", "time-deltas-to-ns", "bool-texts-with-missing", "false-text-is-false",
         "bools", "numpy-bools", "date-texts", "other-target-string"],
)
def test_transform_casts_to_the_target(target, date_format, values, expected):
    df = pd.DataFrame({"x": values})
    out = DTypeTransformer("x", target, date_format=date_format).transform(df, unknown=1)
    assert out is df
    pd.testing.assert_series_equal(out["x"], expected.rename("x"))


@pytest.mark.parametrize(
    "orig,values,expected",
    [
        ("int64", [1.4, 2.6], pd.Series([1, 3])),
        ("int64", [1.4, np.nan], pd.Series([1, None], dtype="Int64")),
        ("int64", [0.5, 1.5, 2.5], pd.Series([0, 2, 2])),
        ("float32", [0.5, np.nan], pd.Series([0.5, np.nan], dtype="float32")),
        ("boolean", ["True", np.nan, False], pd.Series([True, None, False], dtype="boolean")),
        ("bool", ["True", "False"], pd.Series([True, False])),  # "False" is false without missing values too
        ("boolean", pd.Series([np.False_, np.nan, np.True_, False], dtype=object),  # the categories' own objects
         pd.Series([False, None, True, False], dtype="boolean")),
        ("timedelta64[ns]", [1e9, np.nan], pd.Series([pd.Timedelta(1, "s"), pd.NaT])),
        # float64 holds neither bound of int64 nor the top of uint64: the nearest float maps to the
        # bound instead of wrapping around to the other end
        ("int64", [-2.0**63, 2.0**63, 0.0], pd.Series([-2**63, 2**63 - 1, 0])),
        ("int64", [2.0**63, np.nan], pd.Series([2**63 - 1, None], dtype="Int64")),
        ("uint64", [2.0**64, 0.0], pd.Series([2**64 - 1, 0], dtype="uint64")),
        ("int8", [300.0, -300.0], pd.Series([127, -128], dtype="int8")),
        ("int64", [np.inf, -np.inf, -0.4, -2.5, 1e300], pd.Series([2**63 - 1, -2**63, 0, -2, 2**63 - 1])),
    ],
    ids=["round", "missing-gives-Int64", "halves-to-even", "float32", "bool-table", "false-text", "numpy-bools",
         "time-delta",
         "int64-bounds", "Int64-bound", "uint64-top", "int8-range", "int64-infinities"],
)
def test_inverse_restores_the_original_dtype(orig, values, expected):
    df = pd.DataFrame({"x": values})
    out = DTypeTransformer("x", "float64", orig_dtype=orig).inverse_transform(df, produce_nans=True)
    assert out is df
    pd.testing.assert_series_equal(out["x"], expected.rename("x"))


@pytest.mark.parametrize(
    "values",
    [
        ["a", None, np.nan, "b", pd.NA, pd.NaT, np.float64("nan")],
        ["a", "b"],
        ["a", 3, None, datetime.date(2020, 1, 2)],  # other cells: pandas decides what is missing
        ["a", None] * 500 + [3.5],  # ... also when the first such cell is the last
        [np.nan, None],
        [],
    ],
    ids=["texts-and-markers", "texts", "other-objects", "other-object-last", "missing-only", "empty"],
)
def test_inverse_to_object_texts_blanks_what_pandas_calls_missing(values):
    column = pd.Series(values, dtype="object", index=pd.RangeIndex(10, 10 + len(values)), name="s")
    expected = column.astype("object").where(column.notna(), np.nan)
    df = pd.DataFrame({"s": column})
    out = DTypeTransformer("s", "string", orig_dtype="object").inverse_transform(df)
    pd.testing.assert_series_equal(out["s"], expected)
    assert [type(v) for v in out["s"]] == [type(v) for v in expected]
    assert not np.shares_memory(out["s"].to_numpy(), column.to_numpy())


def random_iso_texts(n, seed):
    rng = np.random.default_rng(seed)
    ns = rng.integers(pd.Timestamp("1678-01-01").value, pd.Timestamp("2261-12-31").value, n)
    stamps = pd.to_datetime(ns).round("s")
    return list(stamps.strftime("%Y-%m-%d %H:%M:%S")[: n // 2]) + list(stamps.strftime("%Y-%m-%d")[n // 2:])


@pytest.mark.parametrize(
    "values",
    [
        random_iso_texts(2000, 1),
        ["2020-02-29 23:59:59", "2000-02-29", "1970-01-01 00:00:00", None, np.nan, pd.NaT, pd.NA],
        ["2019-02-29 10:00:00", "2020-01-01"],            # no such day: pandas makes it missing
        ["2020-01-01 24:00:00", "2020-13-01"],            # no such hour, no such month
        ["1677-09-22 00:00:00", "2262-04-11 23:00:00"],   # beyond what the native reading takes
        ["2020-01-01T10:00:00", "2020-1-1", "20200101"],  # other forms pandas still reads
        ["2020-01-01", "n/a", 3],                         # a word and a number among them
        random_iso_texts(300_000, 2),                     # read on several threads
        random_iso_texts(300_000, 3)[:-1] + ["2020-01-01T00:00:00"],
    ],
    ids=["random", "edges-and-markers", "no-such-day", "out-of-range-fields", "outer-years", "other-forms",
         "other-cells", "long", "long-with-another-form-last"],
)
def test_inverse_to_date_times_reads_texts_as_pandas_does(values):
    column = pd.Series(values, dtype="object", name="d", index=pd.RangeIndex(5, 5 + len(values)))
    expected = pd.to_datetime(column, errors="coerce")
    df = pd.DataFrame({"d": column})
    t = DTypeTransformer("d", "datetime64[ns]", orig_dtype="datetime64[ns]", date_format="%Y-%m-%d %H:%M:%S")
    pd.testing.assert_series_equal(t.inverse_transform(df)["d"], expected)


@pytest.mark.parametrize("fmt", ["%Y-%m-%d %H:%M:%S", "%Y-%m-%d"])
@pytest.mark.parametrize(
    "values",
    [
        random_iso_texts(300_000, 4),                                   # both lengths: one is not the format's
        ["2020-02-29 23:59:59", "2020-02-29", None, np.nan, pd.NaT],
        ["2019-02-29 10:00:00", "2019-02-29", "2020-01-01 10:00:00"],  # no such day
        ["2020-01-01T10:00:00", " 2020-01-01", "2020-1-1"],             # other forms the ISO reader takes
    ],
    ids=["long", "edges-and-markers", "no-such-day", "other-forms"],
)
def test_date_texts_of_an_iso_format_are_read_as_pandas_reads_them(fmt, values):
    for kept in (values, [v for v in values if not isinstance(v, str) or len(v) == len(pd.Timestamp(0).strftime(fmt))]):
        column = pd.Series(kept, dtype="object", name="d")
        out = DTypeTransformer("d", "datetime64[ns]", date_format=fmt).transform(pd.DataFrame({"d": column}))["d"]
        pd.testing.assert_series_equal(out, pd.to_datetime(column, format=fmt, errors="coerce"))


@pytest.mark.parametrize("fmt", [None, "%Y-%m-%d %H:%M:%S", "%d/%m/%Y"])
def test_date_times_already_are_what_pandas_reads_them_as(fmt):
    """A column of naive date-times is given back as pandas' reading gives it, on its own index
    and name, in a buffer of its own."""
    column = pd.Series(pd.to_datetime(["2020-02-29 23:59:59", None, "1970-01-01"]), index=[7, 3, 5], name="d")
    df = pd.DataFrame({"d": column})
    out = DTypeTransformer("d", "datetime64[ns]", date_format=fmt).transform(df)["d"]
    pd.testing.assert_series_equal(out, pd.to_datetime(column, format=fmt, errors="coerce"), check_exact=True)
    assert not np.shares_memory(out.to_numpy(), column.to_numpy())


def round_trip(column, meta=None):
    df = pd.DataFrame({"x": column})
    meta = meta if meta is not None else MetaExtractor.extract(df)["x"]
    t = DTypeTransformer.from_meta(meta).fit(df)
    return t, t.inverse_transform(t.transform(df.copy()))["x"]


@pytest.mark.parametrize(
    "column",
    [
        pd.Series(["00123", "04567", "10001", None]),              # zip codes read as numbers
        pd.Series(["20/04/2020", "21/04/2020", None]),             # dates with their format
        pd.Series(["a", None, "b"]),                               # texts stay object
        pd.Series(["b", "a", "b"], dtype=pd.CategoricalDtype(["b", "a", "c"], ordered=True)),
        pd.Series([3, 1, 3], dtype=pd.CategoricalDtype([1, 3])),
        pd.Series([1, None, 3], dtype="Int64"),
        pd.Series([True, False]),
        pd.Series(["True", "False", None]),
        # winter, summer, and the hour that the end of summer time shows twice (00:30 and 01:30 UTC)
        pd.Series(pd.to_datetime(["2021-01-01 12:00", "2021-07-01 12:00", "2021-10-31 00:30", "2021-10-31 01:30",
                                  None], utc=True)).dt.tz_convert("Europe/London"),
        pd.Series(pd.date_range("2021-01-01 12:00", periods=3, tz="America/New_York")),
    ],
    ids=["zip-codes", "date-texts", "texts", "ordered-categorical", "number-categories", "Int64", "bools",
         "bool-texts", "summer-time-zone", "zone-west-of-utc"],
)
def test_round_trip_gives_back_the_column(column):
    t, back = round_trip(column)
    pd.testing.assert_series_equal(back, column.rename("x"))


def test_zoned_date_times_are_given_to_the_next_steps_as_their_wall_times():
    column = pd.Series(pd.to_datetime(["2021-03-27", "2021-03-29", None]).tz_localize("Europe/Paris"))
    t = DTypeTransformer("x", "datetime64[ns]").fit(pd.DataFrame({"x": column}))
    out = t.transform(pd.DataFrame({"x": column}))["x"]
    pd.testing.assert_series_equal(out, pd.to_datetime(pd.Series(["2021-03-27", "2021-03-29", None], name="x")))


@pytest.mark.parametrize(
    "wall, expected",
    [
        # the half hour that the start of summer time skips: the first time after the gap
        (["2021-03-28 02:30"], ["2021-03-28 03:00+02:00"]),
        # the half hour that the end of summer time shows twice, drawn alone: its first showing
        (["2021-10-31 02:30", "2021-06-01 00:00", "2021-10-31 02:10"],
         ["2021-10-31 02:30+02:00", "2021-06-01 00:00+02:00", "2021-10-31 02:10+02:00"]),
        # in time order, as a round trip of its instants gives it: each showing is its own
        (["2021-10-31 02:30", "2021-10-31 02:30"], ["2021-10-31 02:30+02:00", "2021-10-31 02:30+01:00"]),
        (["2021-01-01 00:00", None], ["2021-01-01 00:00+01:00", None]),
    ],
    ids=["skipped", "shown-twice-alone", "shown-twice-in-order", "winter-and-missing"],
)
def test_wall_times_the_zone_skips_or_shows_twice_are_placed_without_failing(wall, expected):
    fitted = DTypeTransformer("x", "datetime64[ns]").fit(
        pd.DataFrame({"x": pd.date_range("2021-01-01", periods=3, tz="Europe/Paris")}))
    out = fitted.inverse_transform(pd.DataFrame({"x": pd.to_datetime(pd.Series(wall))}))["x"]
    expected = pd.to_datetime(pd.Series(expected, name="x"), utc=True).dt.tz_convert("Europe/Paris")
    pd.testing.assert_series_equal(out, expected)


# Wall times around the changes of summer time of 2021 (and one winter day), in quarter hours.
CHANGES = {"Europe/Paris": ["2021-03-28 02:00", "2021-10-31 02:00"],
           "America/New_York": ["2021-03-14 02:00", "2021-11-07 01:00"]}


@settings(max_examples=60, deadline=None)
@given(zone=st.sampled_from(sorted(CHANGES)), data=st.data())
def test_wall_times_are_placed_as_pandas_places_them(zone, data):
    """Placed once per distinct wall time, or along the whole column where the order decides: as
    pandas places them, its inference where it can tell, the first showing where it cannot."""
    anchors = [pd.Timestamp(t) for t in CHANGES[zone]] + [pd.Timestamp("2021-01-15 00:00")]
    cell = st.one_of(st.none(), st.builds(lambda a, q: a + pd.Timedelta(minutes=15 * q),
                                          st.sampled_from(anchors), st.integers(-12, 12)))
    values = data.draw(st.lists(cell, max_size=40))
    if data.draw(st.booleans()):
        values = sorted(v for v in values if v is not None)  # in time order, as a round trip gives them
    wall = pd.Series(pd.to_datetime(pd.Series(values, dtype=object)), name="x", dtype="datetime64[ns]")
    try:
        expected = wall.dt.tz_localize(zone, ambiguous="infer", nonexistent="shift_forward")
    except pytz.AmbiguousTimeError:
        expected = wall.dt.tz_localize(zone, ambiguous=np.ones(len(wall), bool), nonexistent="shift_forward")
    t = DTypeTransformer("x", "datetime64[ns]").fit(pd.DataFrame({"x": pd.date_range("2021-01-01", periods=2, tz=zone)}))
    out = t.inverse_transform(pd.DataFrame({"x": wall}))["x"]
    pd.testing.assert_series_equal(out, expected)


def test_a_transformer_stored_before_wall_times_reads_its_zoned_column_as_utc_instants():
    """What a stored model's engine learned from such a transformer is UTC instants: it keeps
    reading them so, and its synthesized values stay what they were."""
    column = pd.Series(pd.date_range("2021-03-27", periods=3, tz="Europe/Paris"), name="x")
    t = DTypeTransformer("x", "datetime64[ns]").fit(pd.DataFrame({"x": column}))
    del t.__dict__["_wall_times"]
    old = pickle.loads(pickle.dumps(t))
    utc = column.dt.tz_convert(None)
    pd.testing.assert_series_equal(old.transform(pd.DataFrame({"x": column}))["x"], utc)
    pd.testing.assert_series_equal(old.inverse_transform(pd.DataFrame({"x": utc}))["x"], column)


def test_dates_without_a_known_format_come_back_as_iso_text():
    df = pd.DataFrame({"x": pd.Series(["2020-04-20", None, "2021-01-02"])})
    t = DTypeTransformer("x", "datetime64[ns]").fit(df)
    out = t.transform(df.copy())
    assert out["x"].dtype == "datetime64[ns]"
    assert t.inverse_transform(out)["x"].tolist()[::2] == ["2020-04-20", "2021-01-02"]
    with_time = pd.DataFrame({"x": pd.to_datetime(pd.Series(["2020-04-20 10:30:00", None]))})
    assert t._inverse_string(with_time)["x"].tolist()[0] == "2020-04-20 10:30:00"


def test_inverse_datetime_of_a_date_time_target_ignores_the_format():
    df = pd.DataFrame({"x": ["2020-04-20"]})
    out = DTypeTransformer("x", "datetime64[ns]", date_format="%d/%m/%Y")._inverse_datetime(df)
    assert out["x"].tolist() == [pd.Timestamp("2020-04-20")]


def test_text_form_and_argument_checks():
    assert repr(DTypeTransformer("age", "int64")) == "DTypeTransformer(name=age, dtype=int64)"
    for kwargs, name in [({"dtype": 1}, "dtype"), ({"dtype": "int64", "orig_dtype": 1}, "orig_dtype"),
                         ({"dtype": "int64", "date_format": b"%Y"}, "date_format")]:
        with pytest.raises(TypeError, match=f"Argument '{name}'"):
            DTypeTransformer("x", **kwargs)


def test_values_pandas_counts_as_one_become_one_text():
    """1, 1.0 and True are one category of the metadata (one key of pandas' hash tables): they are
    one text too, so the codes made of the texts are the categories the metadata counted."""
    column = pd.Series([1, True, "a", None, 1.0, 2.5, False, 0, np.nan], dtype=object)
    out = DTypeTransformer("x", "string").transform(pd.DataFrame({"x": column}))["x"]
    expected = pd.Series(["1", "1", "a", None, "1", "2.5", "False", "False", None], dtype="string", name="x")
    pd.testing.assert_series_equal(out, expected)


def test_an_object_column_of_numbers_truth_values_and_texts_is_learned():
    from orvane.complex.tarsk import TarskSynthesizer

    torch = pytest.importorskip("torch")
    torch.manual_seed(0)
    df = pd.DataFrame({"m": pd.Series([1, True, "a"] * 60, dtype=object), "x": np.linspace(0.0, 1.0, 180)})
    synth = TarskSynthesizer(MetaExtractor.extract(df))
    threads = torch.get_num_threads()
    torch.set_num_threads(1)  # two steps on 180 rows: one thread is as fast, and spares a loaded machine
    try:
        synth.learn(df, num_iterations=2, verbose=0)
    finally:
        torch.set_num_threads(threads)
    assert set(synth.synthesize(100)["m"]) <= {"1", "a"}


@pytest.mark.parametrize(
    "target,width,values",
    [
        ("float64", None, [0.1, -0.0, 0.0, np.nan, 1e16, 1.5e-05, 2.5, 0.1, np.inf, -np.inf]),
        ("float64", None, [1, 2, 2, 3]),                                     # whole numbers as floats
        ("int64", None, [1.4, 2.5, -3.5, np.nan, -0.0, 2.0**62, 7.0]),     # halves to even
        ("int64", 5, [123.0, -12.0, 4567.0, np.nan, 123456.0]),             # zero-padded, sign first
        ("int64", 5, [123, 45, 99999]),                                      # int64 read back
        ("int64", None, pd.array([1, None, 3], dtype="Int64")),            # others go to pandas
    ],
    ids=["floats", "float-of-ints", "rounded", "zero-padded", "ints", "nullable"],
)
def test_numbers_come_back_as_the_texts_pandas_writes(target, width, values):
    column = pd.Series(values, name="x")
    t = DTypeTransformer("x", target, orig_dtype="object")
    t._text_width = width
    numbers = pd.to_numeric(column, errors="coerce")
    if target == "int64":
        expected = numbers.round().astype("Int64").astype(str).astype(object).where(numbers.notna(), np.nan)
        if width:
            expected = expected.str.zfill(width)
    else:
        floats = numbers.astype("float64")
        expected = floats.map({v: repr(v) for v in pd.unique(floats)})
    expected = expected.astype(object).where(numbers.notna(), np.nan)
    got = t.inverse_transform(pd.DataFrame({"x": column}))["x"]
    pd.testing.assert_series_equal(got, expected)


PADDED_CHILD = """if True:
    import resource, sys
    resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))  # a runaway allocation fails, not the machine
    import pandas as pd
    from orvane.transformer.child.dtype import DTypeTransformer
    t = DTypeTransformer("x", "int64", orig_dtype="object")
    t._text_width = int(sys.argv[1])
    try:
        t.inverse_transform(pd.DataFrame({"x": [1.0, 2.0, 3.0]}))
    except ValueError as e:
        print(e)
"""


# the inverse padded every row to the width: a gigabyte a row, or bad_alloc
@pytest.mark.parametrize("width", [10**9, 10**12, 2**70])
def test_a_text_width_past_the_room_of_a_row_is_refused_before_any_row_is_padded(width):
    out = subprocess.run([sys.executable, "-c", PADDED_CHILD, str(width)], capture_output=True, text=True, timeout=60)
    assert out.stdout.strip() == f"Column 'x' has the text width {width}, not a width between 0 and 10000.", out.stderr


@pytest.mark.parametrize("fmt", ["%Y-%m-%d %H:%M:%S", "%d/%m/%Y", "%b %d %Y %I:%M %p", "%Y-%m-%dT%H:%M:%S.%f", "%c"],
                         ids=["iso", "day-first", "names", "fraction", "locale-form"])
def test_date_times_come_back_as_the_texts_pandas_writes(fmt):
    rng = np.random.default_rng(8)
    ns = rng.integers(pd.Timestamp("1700-01-01").value, pd.Timestamp("2200-01-01").value, 2000)
    column = pd.Series(pd.to_datetime(ns), name="x").where(rng.random(2000) > 0.1)
    t = DTypeTransformer("x", "datetime64[ns]", orig_dtype="object", date_format=fmt)
    got = t.inverse_transform(pd.DataFrame({"x": column}))["x"]
    expected = column.dt.strftime(fmt).astype(object).where(column.notna(), np.nan)
    pd.testing.assert_series_equal(got, expected)


# --- nullable integers, categories that are no texts, the grain of time spans ----------------------

@pytest.mark.parametrize("orig", ["Int8", "Int16", "Int32", "UInt8", "UInt16", "UInt32", "UInt64"])
def test_a_nullable_integer_column_with_missing_values_keeps_its_dtype(orig):
    df = pd.DataFrame({"x": [1.4, np.nan, 300.0, -5.0]})
    out = DTypeTransformer("x", "int64", orig_dtype=orig).inverse_transform(df)["x"]
    info = np.iinfo(pd.api.types.pandas_dtype(orig).numpy_dtype)
    expected = pd.Series([1, None, min(300, info.max), max(-5, info.min)], dtype=orig, name="x")
    pd.testing.assert_series_equal(out, expected)


INTERVALS = pd.cut(np.array([0.1, 0.9, 2.4, 3.3]), 3).categories
DATES = pd.to_datetime(["2020-01-01", "2021-06-15"])


@pytest.mark.parametrize(
    "dtype",
    [
        pd.CategoricalDtype([0.5, 1.5, 2.25]),
        pd.CategoricalDtype([False, True]),
        pd.CategoricalDtype([1, "b", 2.5]),
        pd.CategoricalDtype(INTERVALS, ordered=True),
        pd.CategoricalDtype([2.5, 0.5], ordered=True),
    ],
    ids=["floats", "truth-values", "mixed", "intervals", "ordered-floats"],
)
def test_categories_that_are_no_texts_come_back_from_their_texts(dtype):
    """The transform hands the next steps each category's text; the inverse reads those texts back
    as the categories, missing values and texts of no category as missing."""
    column = pd.Series(pd.Categorical.from_codes([0, 1, -1, 1, 0], dtype=dtype), name="x")
    t = DTypeTransformer("x", "string").fit(pd.DataFrame({"x": column}))
    texts = t.transform(pd.DataFrame({"x": column}))
    back = t.inverse_transform(pd.DataFrame({"x": texts["x"].astype(object).where(texts["x"].notna(), np.nan)}))["x"]
    pd.testing.assert_series_equal(back, column)
    stray = t.inverse_transform(pd.DataFrame({"x": ["no such category", np.nan]}))["x"]
    assert stray.dtype == dtype and stray.isna().all()


SPANS_NS = [1.5e9, 86400e9 * 2 + 7, np.nan, -3601.2e9]


@pytest.mark.parametrize(
    "fitted, grain, expected",
    [
        (pd.to_timedelta([0, 3, 5], unit="D"), "day", ["0 days", "2 days", None, "0 days"]),
        (pd.to_timedelta([0, 7200, 60], unit="s"), "minute", ["0 s", "2 days", None, "-3600 s"]),
        (pd.to_timedelta([1, 2], unit="s"), "second", ["2 s", "2 days", None, "-3601 s"]),
        (pd.Series(pd.to_timedelta([1500, None], unit="ms")), "millisecond", ["1.5 s", "2 days", None, "-3601.2 s"]),
        (pd.to_timedelta([1, 2], unit="ns"), None, [1500000000, 172800000000007, None, -3601200000000]),
    ],
    ids=["days", "minutes", "seconds", "milliseconds-with-missing", "nanoseconds"],
)
def test_time_spans_come_back_on_the_grain_of_the_fitted_column(fitted, grain, expected):
    t = DTypeTransformer("x", "timedelta64[ns]").fit(pd.DataFrame({"x": fitted}))
    assert t._granularity == grain
    back = t.inverse_transform(pd.DataFrame({"x": SPANS_NS}))["x"]
    pd.testing.assert_series_equal(back, pd.Series(pd.to_timedelta(expected), name="x"))
    # a transformer stored before the grain was learned gives the spans as they come
    del t.__dict__["_granularity"]
    old = pickle.loads(pickle.dumps(t))
    assert old._granularity is None
    pd.testing.assert_series_equal(old.inverse_transform(pd.DataFrame({"x": SPANS_NS}))["x"],
                                   pd.Series(pd.to_timedelta([1500000000, 172800000000007, None, -3601200000000]),
                                             name="x"))


# --- Python objects, whole numbers beyond 2**53 ----------------------------------------------------

D = decimal.Decimal


@pytest.mark.parametrize(
    "column",
    [
        pd.Series([datetime.date(2020, 1, 3), None, datetime.date(1969, 12, 31), datetime.date(2262, 4, 11)]),
        pd.Series([D("13.13"), D("2.50"), None, D("-0.07"), D("1E+3")]),
        pd.Series([b"\x00\xff", b"'", b'"\'', b"\\\n\t\r", b"", None, b"A"]),
        pd.Series([2**53 + 1, 2**53 + 3, 2**63 - 1]),
        pd.Series(np.array([2**63 + 5, 2**63 + 1001, 2**64 - 7], dtype=np.uint64)),
        pd.Series([2**60 + 1, None, 2**60 + 2], dtype="Int64"),
        pd.Series([2**64 - 1, None, 2**63 + 1], dtype="UInt64"),
        pd.Series([2**63 + 1, 2**64 - 1], dtype=object),
        pd.Series(pd.Categorical([2**53 + 1, 2**53 + 3, None])),
        pd.Series(pd.Categorical([1, 3, None])),  # written through floats, "1.0"
        pd.Series(pd.Categorical(np.array([2**63 + 5, 2**64 - 7], dtype=np.uint64))),
    ],
    ids=["dates", "decimals", "bytes", "int64", "uint64", "Int64", "UInt64",
         "object-uint64", "int64-categories", "small-int-categories", "uint64-categories"],
)
def test_values_a_float_or_a_text_would_change_come_back_as_they_were(column):
    t, back = round_trip(column)
    expected = column.rename("x").astype("uint64") if column.dtype == object and t.orig_dtype == "uint64" else column.rename("x")
    pd.testing.assert_series_equal(back, expected)
    assert [type(v) for v in back.dropna()] == [type(v) for v in expected.dropna()]
    if isinstance(column.dropna().iloc[0], D):  # with the column's decimals: 2.50, not 2.5
        assert [str(v) for v in back.dropna()] == ["13.13", "2.50", "-0.07", "1000.00"]


def inverse_of_fitted(fitted, values):
    t = DTypeTransformer.from_meta(MetaExtractor.extract(pd.DataFrame({"x": fitted}))["x"])
    t.fit(pd.DataFrame({"x": fitted}))
    return t.inverse_transform(pd.DataFrame({"x": values}))["x"]


def test_numbers_come_back_as_decimal_amounts_rounded_to_the_columns_decimals():
    back = inverse_of_fitted([D("1.5"), D("0.25")], [13.129999999999999, 0.125, -0.001, 1e20, np.inf, np.nan])
    assert [str(v) for v in back.dropna()] == ["13.13", "0.12", "0.00", "100000000000000000000.00", "Infinity"]
    assert back.dtype == object and back.isna().tolist() == [False] * 5 + [True]


def test_a_text_no_byte_string_is_written_as_comes_back_missing():
    back = inverse_of_fitted([b"a", b"J"], ["b'J'", "b'\\x4a'", "J", "b'J", np.nan])
    assert back.tolist()[0] == b"J" and back.iloc[1:].isna().all()


def test_date_times_come_back_as_the_dates_they_fall_on():
    back = inverse_of_fitted([datetime.date(2020, 1, 1)], pd.to_datetime(["1969-12-31 23:59", "2020-02-29 12:00", None]))
    assert back.tolist()[:2] == [datetime.date(1969, 12, 31), datetime.date(2020, 2, 29)] and pd.isna(back.iloc[2])


@pytest.mark.parametrize(
    "column, target, expected",
    [
        # a date-time among dates keeps its time of day
        (pd.Series([datetime.date(2020, 1, 3), datetime.datetime(2020, 1, 3, 12)]), "datetime64[ns]",
         pd.Series(pd.to_datetime(["2020-01-03", "2020-01-03 12:00"]))),
        (pd.Series([D("1.5"), 2.5]), "float64", pd.Series([1.5, 2.5])),
        (pd.Series([datetime.date(2020, 1, 3)]), "string", pd.Series(["2020-01-03"], dtype="string")),  # read as texts
    ],
    ids=["dates-and-date-times", "decimals-and-floats", "dates-as-texts"],
)
def test_a_column_of_several_kinds_or_read_as_another_comes_back_as_that_reading(column, target, expected):
    df = pd.DataFrame({"x": column})
    t = DTypeTransformer("x", target).fit(df)
    pd.testing.assert_series_equal(t.inverse_transform(t.transform(df.copy()))["x"], expected.rename("x"))


@pytest.mark.parametrize(
    "fitted, distances, expected",
    [
        # beyond its range on both sides, missing, a fraction
        (pd.Series([2**53 + 1, 2**53 + 9]), [-5.0, 1e30, np.nan, 2.5],
         pd.Series([2**53 + 1, 2**53 + 9, None, 2**53 + 3], dtype="Int64")),
        (pd.Series(np.array([2**64 - 9, 2**64 - 1], dtype=np.uint64)), [-1.0, 4.0, 9.0],
         pd.Series(np.array([2**64 - 9, 2**64 - 5, 2**64 - 1], dtype=np.uint64))),
        (pd.Series([2**63 + 1, 2**63 + 2], dtype="UInt64"), [1e30, 0.0],
         pd.Series([2**63 + 2, 2**63 + 1], dtype="UInt64")),
        # the whole int64 range: its span has no float
        (pd.Series([-(2**63), 2**63 - 1]), [0.0, 2.0**64, 2.0**63],
         pd.Series([-(2**63), 2**63 - 1, 0])),
    ],
    ids=["int64", "uint64", "UInt64", "int64-whole-range"],
)
def test_whole_numbers_beyond_2_53_come_back_within_the_columns_range(fitted, distances, expected):
    t = DTypeTransformer("x", "float64").fit(pd.DataFrame({"x": fitted}))
    pd.testing.assert_series_equal(t.inverse_transform(pd.DataFrame({"x": distances}))["x"], expected.rename("x"))
