"""The blanking mask: every row of its column becomes the empty text; there is no way back."""
import numpy as np
import pandas as pd
import pytest

from orvane.privacy.masking.null import NanMask
from orvane.transformer.base import NonInvertibleTransformError


def test_blanks_every_row_in_place_and_touches_nothing_else():
    df = pd.DataFrame({"age": [31.0, np.nan, 5.5], "city": ["a", None, "c"]}, index=[7, 3, 9])
    city = df["city"].copy()
    out = NanMask("age").transform(df, max_workers=2)
    assert out is df
    assert df["age"].tolist() == ["", "", ""] and not df["age"].isna().any()
    pd.testing.assert_series_equal(df["city"], city)
    assert list(df.index) == [7, 3, 9]


def test_blanks_titanic_deck_in_place(shared_frame):
    df = shared_frame("titanic.csv")
    assert df["deck"].isna().any()
    out = NanMask("deck").transform(df)
    assert out is df and (df["deck"] == "").all() and len(df) == 891


def test_a_shallow_copy_keeps_its_values():
    df = pd.DataFrame({"age": [1.0, 2.0]})
    other = df.copy(deep=False)
    NanMask("age").transform(df)
    assert other["age"].tolist() == [1.0, 2.0]


@pytest.mark.parametrize(
    "df,columns,rows",
    [
        (pd.DataFrame({"x": [1, 2]}), ["x", "age"], 2),
        (pd.DataFrame({"age": pd.Series([], dtype="float64")}), ["age"], 0),
    ],
    ids=["missing-column-is-added-last", "no-rows"],
)
def test_frames_without_the_column_or_without_rows(df, columns, rows):
    NanMask("age").transform(df)
    assert list(df.columns) == columns and len(df) == rows
    assert (df["age"] == "").all()


@pytest.mark.parametrize("df", [pd.DataFrame({"age": [1.0]}), pd.DataFrame()], ids=["blanked-or-not", "empty"])
def test_inverse_always_raises_without_a_message_and_leaves_the_frame(df):
    before = df.copy()
    with pytest.raises(NonInvertibleTransformError) as e:
        NanMask("age").inverse_transform(df, max_workers=1)
    assert e.value.args == ()
    pd.testing.assert_frame_equal(df, before)
