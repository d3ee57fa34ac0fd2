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
