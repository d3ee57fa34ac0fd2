"""The categorical transformer: codes 1 to n for the fitted categories, 0 for missing."""
import numpy as np
import pandas as pd
import pytest

from orvane.transformer.child.categorical import CategoricalTransformer
from orvane.transformer.exceptions import TransformerNotFitError


def test_codes_round_trip_with_missing_values():
    df = pd.DataFrame({"c": ["b", None, "a", "b", np.nan]})
    t = CategoricalTransformer("c").fit(df)
    out = t.transform(df.copy())
    assert out["c"].dtype == "int64" and out["c"].tolist() == [2, 0, 1, 2, 0]
    back = t.inverse_transform(out)
    assert back["c"].tolist()[:4:2] == ["b", "a"] and back["c"].isna().tolist() == [False, True, False, False, True]


def test_a_value_the_fit_did_not_see_is_coded_missing():
    t = CategoricalTransformer("c").fit(pd.DataFrame({"c": ["a", "b"]}))
    assert t.transform(pd.DataFrame({"c": ["c", "a"]}))["c"].tolist() == [0, 1]


@pytest.mark.parametrize("codes", [[1, 3], [-1, 1], [1.5, 1], [np.nan, 1]], ids=["too-large", "negative", "fraction", "nan"])
def test_inverse_refuses_what_is_no_code(codes):
    t = CategoricalTransformer("c").fit(pd.DataFrame({"c": ["a", "b"]}))
    df = pd.DataFrame({"c": codes})
    with pytest.raises(ValueError, match="no category code"):
        t.inverse_transform(df)
    assert df["c"].tolist()[1] == codes[1]


def test_use_before_fit_is_refused():
    with pytest.raises(TransformerNotFitError):
        CategoricalTransformer("c").transform(pd.DataFrame({"c": ["a"]}))
