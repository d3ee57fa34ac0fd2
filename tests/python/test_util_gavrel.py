"""The embedded example data set: the text's form and the frame read from it."""
import numpy as np
import pandas as pd

from orvane.util import gavrel

COLUMNS = ["SeriousDlqin2yrs", "RevolvingUtilizationOfUnsecuredLines", "age",
           "NumberOfTime30-59DaysPastDueNotWorse", "DebtRatio"]


def test_text_form():
    text = gavrel.csv_string
    assert text.isascii() and "\r" not in text and " " not in text and '"' not in text
    lines = text.split("\n")
    assert lines[0] == "" and text.endswith("\n\n")
    assert lines[1] == "," + ",".join(COLUMNS)
    rows = lines[2:-2]
    assert [int(r.split(",")[0]) for r in rows] == list(range(1, 101))
    assert all(r.count(",") == 5 for r in rows)
    for quoted in ["1,1,0.7661266090000001,45,2,0.8029821290000001",
                   "2,0,0.9571510190000001,40,,0.12187620099999999",
                   "91,0,0.039387786,51,0,15466.0",
                   "100,0,0.032617977,75,0,0.006799093000000001"]:
        assert quoted in rows
    # Decimals in their shortest form, as read back by the interpreter.
    for r in rows:
        for field in r.split(",")[1:]:
            if "." in field:
                assert repr(float(field)) == field
    utilisation = [r.split(",")[2] for r in rows]
    assert utilisation.count("0.0") == 3 and utilisation.count("0.9999998999999999") == 4
    assert len(set(utilisation)) == 95


def test_frame():
    df = gavrel.get_gavrel()
    assert df.shape == (100, 5) and list(df.columns) == COLUMNS
    assert df.index.name is None and df.index.dtype == np.int64 and list(df.index) == list(range(1, 101))
    assert df.dtypes.to_dict() == {"SeriousDlqin2yrs": np.int64, "RevolvingUtilizationOfUnsecuredLines": np.float64,
                                   "age": np.int64, "NumberOfTime30-59DaysPastDueNotWorse": np.float64,
                                   "DebtRatio": np.float64}
    late = df["NumberOfTime30-59DaysPastDueNotWorse"]
    assert list(df.index[late.isna()]) == [2, 4, 33, 39, 46, 48, 58, 61, 63, 69]
    assert df.drop(columns=late.name).notna().all().all()
    assert late.value_counts().to_dict() == {0.0: 74, 1.0: 9, 2.0: 5, 3.0: 2}
    assert list(df.index[df["SeriousDlqin2yrs"] == 1]) == [1, 14, 22, 26, 52, 75, 89]
    assert df["age"].between(24, 83).all() and df["age"].nunique() == 48
    debt = df["DebtRatio"]
    assert debt.nunique() == 100 and (debt < 1).sum() == 80 and debt.between(1, 3).sum() == 4
    assert (debt >= 10).sum() == 16 and debt.min() == 0.0 and debt.max() == 15466.0
    assert (df["RevolvingUtilizationOfUnsecuredLines"] < 1).all()
    assert df.loc[1].tolist() == [1, 0.7661266090000001, 45, 2, 0.8029821290000001]


def test_every_call_gives_a_new_frame():
    first, second = gavrel.get_gavrel(), gavrel.get_gavrel()
    assert first is not second
    pd.testing.assert_frame_equal(first, second)
    first.iloc[0, 0] = 99
    assert gavrel.get_gavrel().iloc[0, 0] == 1
