"""The date-shift mask: random whole-day shifts within bounds, keeping intervals or order."""
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy.stats import chisquare

from orvane.privacy.masking.mivven import DateShiftMask

DAY = pd.Timedelta(days=1)


def shifts(before, after):
    return ((after - pd.to_datetime(before)) / DAY).to_numpy()


def quiet_transform(mask, df):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return mask.transform(df)


def test_independent_shifts_are_uniform_over_the_range(shared_frame):
    df = shared_frame("seattle-weather.csv")
    mask = DateShiftMask("date", maintain_order=False).fit(df)
    before = df["date"].copy()
    assert quiet_transform(mask, df) is df
    s = shifts(before, df["date"])
    counts = np.array([(s == k).sum() for k in range(6)])
    assert counts.sum() == len(df)
    assert chisquare(counts).pvalue > 1e-4


def test_one_shift_keeps_every_interval(shared_frame):
    df = shared_frame("seattle-weather.csv")
    before = df["date"].copy()
    quiet_transform(DateShiftMask("date", maintain_diff=True).fit(df), df)
    s = shifts(before, df["date"])
    assert len(set(s)) == 1 and 0 <= s[0] <= 5


def test_order_keeping_over_close_dates_warns_with_the_share(shared_frame):
    df = shared_frame("seattle-weather.csv")
    before = pd.to_datetime(df["date"])
    mask = DateShiftMask("date").fit(df)
    with pytest.warns(UserWarning, match=r"Column 'date': \d+\.\d% of the rows") as w:
        mask.transform(df)
    assert len(w) == 1 and "2012" not in str(w[0].message)
    s = shifts(before, df["date"])
    assert ((s >= 0) & (s <= 5)).all()
    order = np.argsort(before.to_numpy(), kind="stable")
    assert (np.diff(df["date"].to_numpy()[order]) > np.timedelta64(0)).all()


@pytest.mark.parametrize("maintain_diff", [True, False], ids=["intervals-per-entity", "order-per-entity"])
def test_taxis_pickup_per_payment(shared_frame, maintain_diff):
    df = shared_frame("taxis.csv")
    df.loc[df.index[:3], "payment"] = np.nan
    before = pd.to_datetime(df["pickup"])
    mask = DateShiftMask("pickup", upper_bound=3, lower_bound=2, maintain_diff=maintain_diff, entity_col="payment")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        mask.fit(df).transform(df)
    s = shifts(before, df["pickup"])
    assert np.isin(s, [-2, -1, 0, 1, 2, 3]).all()
    for payment, rows in df.groupby("payment").groups.items():
        if maintain_diff:
            assert len(set(s[df.index.get_indexer(rows)])) == 1
        else:
            b, a = before[rows].to_numpy(), df.loc[rows, "pickup"].to_numpy()
            order = np.argsort(b, kind="stable")
            far = np.diff(b[order]) >= np.timedelta64(1, "D")
            assert (np.diff(a[order])[far] > np.timedelta64(0)).all()
            assert (np.diff(a[order]) >= np.timedelta64(0)).all()
    # Rows without a payment are shifted too, each on its own.
    assert not df["pickup"][:3].isna().any()


@pytest.mark.parametrize(
    "upper,lower,allowed",
    [(None, None, range(0, 6)), (0, 0, range(0, 6)), (-1, 3, range(-3, 0)), (None, -2, range(2, 6)), (2, 2, range(-2, 3))],
)
def test_bounds(upper, lower, allowed):
    df = pd.DataFrame({"d": pd.to_datetime(["2020-01-01"] * 400)})
    quiet_transform(DateShiftMask("d", upper, lower, maintain_order=False), df)
    assert set(shifts(pd.Series(pd.to_datetime(["2020-01-01"] * 400)), df["d"])) == set(allowed)


def test_learned_format_reads_day_first_dates():
    df = pd.DataFrame({"d": ["13/04/2020", "03/04/2020", None]})
    mask = DateShiftMask("d", upper_bound=1, lower_bound=-1, maintain_order=False).fit(df)
    assert mask.date_format == "%d/%m/%Y"
    mask.transform(df)
    assert df["d"][:2].tolist() == [pd.Timestamp("2020-04-14"), pd.Timestamp("2020-04-04")]
    assert pd.isna(df["d"][2])


def test_an_empty_range_fails_before_the_column_is_touched():
    df = pd.DataFrame({"d": ["2020-01-01"]})
    with pytest.raises(ValueError, match="empty"):
        DateShiftMask("d", upper_bound=-11, lower_bound=10).transform(df)
    assert df["d"].tolist() == ["2020-01-01"]


def test_unreadable_dates_and_missing_columns_leave_the_frame():
    df = pd.DataFrame({"d": ["2020-01-01", "not a date"], "e": [1, 2]})
    before = df.copy()
    with pytest.raises(ValueError):
        DateShiftMask("d").transform(df)
    with pytest.raises(KeyError):
        DateShiftMask("x").transform(df)
    with pytest.raises(KeyError):
        DateShiftMask("d", entity_col="x").transform(df)
    pd.testing.assert_frame_equal(df, before)


def test_unknown_format_leaves_date_format_unset():
    mask = DateShiftMask("d")
    with pytest.raises(Exception, match="Unable to infer date format for column d"):
        mask.fit(pd.DataFrame({"d": ["soon", "later"]}))
    assert mask.date_format is None


@pytest.mark.parametrize(
    "kwargs,text",
    [
        ({"name": None}, "name"),
        ({"upper_bound": 5.0}, "upper_bound"),
        ({"upper_bound": True}, "upper_bound"),
        ({"lower_bound": "1"}, "lower_bound"),
        ({"entity_col": 3}, "entity_col"),
        ({"date_format": b"%Y"}, "date_format"),
    ],
)
def test_argument_types(kwargs, text):
    with pytest.raises(TypeError, match=text):
        DateShiftMask(**{"name": "d", **kwargs})


def test_shift_by_bound_on_one_sequence():
    df = pd.DataFrame({"d": ["2020-03-03", "2020-03-01", "2020-03-01"]}, index=[5, 2, 9])
    mask = DateShiftMask("d", date_format="%Y-%m-%d")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        out = mask._shift_by_bound(df.copy())
    assert list(out.index) == [2, 5, 9]
    assert out.loc[5, "d"] > out.loc[2, "d"] and out.loc[5, "d"] > out.loc[9, "d"]
    same = DateShiftMask("d", maintain_diff=True)
    kept = df.copy()
    assert same._shift_by_bound(kept) is kept


def test_stored_form_round_trips_and_always_builds_a_date_shift_mask():
    class Mine(DateShiftMask):
        pass

    mask = DateShiftMask("d", 7, 2, True, False, "e", "%Y")
    d = mask.to_dict()
    assert list(d) == ["__class__", "name", "maintain_order", "maintain_diff", "entity_col", "upper_bound", "lower_bound", "date_format"]
    assert d["maintain_order"] is True and d["upper_bound"] == 7
    again = Mine.from_dict(d)
    assert type(again) is DateShiftMask and again.to_dict() == d
    assert DateShiftMask.from_dict({"name": "d"}).to_dict() == DateShiftMask("d").to_dict()
    with pytest.raises(KeyError):
        DateShiftMask.from_dict({})
    assert type(Mine.from_meta(type("Meta", (), {"name": "d"})())) is Mine
    assert repr(mask) == 'DateShiftMask(name="d")'


# --- the range of datetime64[ns], errors without values, time zones ------------------------------


@pytest.mark.parametrize(
    "dates,kwargs",
    [
        (["2262-04-11"], {"lower_bound": -1, "maintain_order": False}),
        (["2262-04-11"], {"lower_bound": -1, "maintain_diff": True}),
        (["1677-09-22 12:00"], {"upper_bound": -1, "lower_bound": 3, "maintain_order": False}),
        (["2200-01-01"], {"upper_bound": 36500, "lower_bound": -36000}),
        (["2200-01-01", "2200-01-02"], {"upper_bound": 36500, "lower_bound": -36000, "entity_col": "e"}),
    ],
    ids=["past-the-last-date", "one-shift", "before-the-first-date", "a-century-on", "per-entity"],
)
def test_a_shift_out_of_the_range_of_dates_fails_and_leaves_the_frame(dates, kwargs):
    df = pd.DataFrame({"d": pd.to_datetime(dates * 20), "e": ["a", "b"] * (10 * len(dates))})
    before = df.copy()
    with pytest.raises(OverflowError, match="^Column 'd': a drawn shift moves a date out of the range") as e:
        quiet_transform(DateShiftMask("d", **kwargs), df)
    assert not any(year in str(e.value) for year in ("1677", "2200", "2262"))
    pd.testing.assert_frame_equal(df, before)


@pytest.mark.parametrize(
    "kwargs",
    [{"upper_bound": 2**70}, {"lower_bound": -(2**70)}, {"upper_bound": 213504}, {"lower_bound": 213504}],
    ids=["huge-upper", "huge-lower", "upper-past-the-span", "lower-past-the-span"],
)
def test_bounds_beyond_the_span_of_dates_are_refused_at_construction(kwargs):
    with pytest.raises(ValueError, match="must lie between -213503 and 213503 days"):
        DateShiftMask("d", **kwargs)
    with pytest.raises(ValueError, match="must lie between"):
        DateShiftMask.from_dict({"name": "d", **kwargs})


def test_the_widest_bounds_still_shift_within_the_range():
    df = pd.DataFrame({"d": pd.to_datetime(["1677-09-21 12:00"])})
    quiet_transform(DateShiftMask("d", upper_bound=213503, lower_bound=-213503, maintain_order=False), df)
    # pandas' own Timedelta holds no more than 106,751 days.
    assert df["d"][0].value == pd.Timestamp("1677-09-21 12:00").value + 213503 * 86400 * 10**9


def _masked_by_factory(df, date_format=None):
    from orvane.privacy.masking.fandrel import MaskingFactory

    entry = {"name": "d"} if date_format is None else {"name": "d", "date_format": date_format}
    return MaskingFactory().create_masks(df, {"mivven": [entry]}).transform(df)


@pytest.mark.parametrize(
    "value,date_format,error,text",
    [
        ("2020-99-99 secret", None, ValueError, "cannot be read as a date-time"),
        ("2020-99-99 secret", "%Y-%m-%d", ValueError, "cannot be read as a date-time with the format '%Y-%m-%d'"),
        ("not a date Alice", None, ValueError, "cannot be read as a date-time"),
        ("1500-01-01", None, pd.errors.OutOfBoundsDatetime, "lies outside the range of dates that datetime64[ns] holds"),
    ],
    ids=["unparseable", "against-the-format", "words", "out-of-bounds"],
)
@pytest.mark.parametrize("through", ["mask", "factory", "shift-by-bound"])
def test_unreadable_dates_are_named_by_row_position_never_by_value(value, date_format, error, text, through):
    import traceback

    df = pd.DataFrame({"d": ["2020-01-01", value, None]})
    before = df.copy()
    mask = DateShiftMask("d", date_format=date_format)
    with pytest.raises(error) as e:
        if through == "mask":
            mask.transform(df)
        elif through == "factory":
            _masked_by_factory(df, date_format)
        else:
            mask._shift_by_bound(df)
    assert str(e.value) == f"Column 'd': the value at row position 1 {text}"
    shown = "".join(traceback.format_exception(e.value))
    assert value not in shown and value.split()[-1] not in shown
    pd.testing.assert_frame_equal(df, before)


@pytest.mark.parametrize(
    "column",
    [
        pd.to_datetime(["2020-01-01 10:00", None, "2020-03-29 01:30", "2020-03-30"]).tz_localize("UTC"),
        pd.to_datetime(["2020-01-01 10:00", None, "2020-03-29 01:30", "2020-03-30"]).tz_localize("UTC").tz_convert("Europe/Berlin"),
        ["2020-01-01T00:00:00+02:00", None, "2020-01-05T10:00:00+02:00", "2020-01-06T10:00:00+02:00"],
    ],
    ids=["utc", "berlin", "iso-texts-with-an-offset"],
)
@pytest.mark.parametrize("kwargs", [{"maintain_order": False}, {}, {"maintain_diff": True}], ids=["each", "order", "one"])
def test_zoned_date_times_are_shifted_by_days_of_their_zone_and_keep_it(column, kwargs):
    df = pd.DataFrame({"d": column})
    before = pd.to_datetime(df["d"])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        DateShiftMask("d", **kwargs).transform(df)
    assert df["d"].dt.tz == before.dt.tz
    days = ((df["d"].dt.tz_localize(None) - before.dt.tz_localize(None)) / DAY).to_numpy()
    assert np.isnan(days[1]) and set(days[[0, 2, 3]]) <= set(range(6))
    if kwargs.get("maintain_diff"):
        assert len(set(days[[0, 2, 3]])) == 1
    if not kwargs:
        assert df["d"][0] < df["d"][2] < df["d"][3]


@pytest.mark.parametrize("zone", ["Europe/Paris", "America/New_York"])
@pytest.mark.parametrize("kwargs", [{"maintain_order": False}, {}, {"maintain_diff": True}], ids=["each", "order", "one"])
@pytest.mark.parametrize("time", ["00:00", "10:30"], ids=["midnight", "morning"])
def test_zoned_dates_across_the_march_change_keep_their_local_time(zone, kwargs, time):
    """A day is a calendar day of the zone: a shift over the change of the clocks keeps the time of
    day (shifted as 24-hour spans, most dates left local midnight and some day gaps became 0)."""
    local = pd.Series(pd.date_range(f"2023-03-01 {time}", "2023-04-15", freq="D"))
    df = pd.DataFrame({"d": local.dt.tz_localize(zone)})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        DateShiftMask("d", upper_bound=20, **kwargs).transform(df)
    assert str(df["d"].dt.tz) == zone
    after = df["d"].dt.tz_localize(None)
    assert (after.dt.strftime("%H:%M") == time).all()
    days = ((after - local) / DAY).to_numpy()
    assert set(days) <= set(range(21))
    gaps = (after.diff().dropna() / DAY).to_numpy()
    if kwargs.get("maintain_diff"):
        assert len(set(days)) == 1 and (gaps == 1).all()
    elif not kwargs:
        assert (gaps >= 0).all()
    else:
        assert len(set(days)) > 1  # each date drawn its own shift


def test_texts_of_several_offsets_are_refused_clearly():
    df = pd.DataFrame({"d": ["2020-01-01T00:00:00+02:00", "2020-01-01T00:00:00+03:00"]})
    with pytest.raises(TypeError, match="^Column 'd' holds date-times of several time zones or offsets"):
        DateShiftMask("d").transform(df)
