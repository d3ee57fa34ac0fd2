"""The gender transformer: exact label matches to keys, the later key winning a label, the
caller's collections read at every call, and the argument checks."""
from collections import OrderedDict

import numpy as np
import pandas as pd
import pytest

from orvane.transformer.child.gender import GenderTransformer

TITLES = {"F": ["Mrs", "Ms"], "M": ["Mr"], "NB": ["Mx"], "A": ["Dr", "Prof"]}


@pytest.mark.parametrize("collections, values, keys", [
    (TITLES, ["Mrs", "Mr", "Dr", "Sir", None], ["F", "M", "A", None, None]),
    ({"F": ["X"], "M": ["X"]}, ["X"], ["M"]),
    ({"M": ["X"], "F": ["X"]}, ["X"], ["F"]),
    ({"F": ["Mrs"]}, ["mrs", "Mrs ", "Mrs"], [None, None, "F"]),
    ({"F": ["nan"]}, [np.nan, 1.0], ["F", None]),
    ({"F": ["1"], "M": [2]}, [1, 2], ["F", None]),
    ({}, ["Mrs", None], [None, None]),
])
def test_labels_become_keys(collections, values, keys):
    df = pd.DataFrame({"other": range(len(values)), "g": values})
    t = GenderTransformer("g", collections)
    assert t.is_fitted()
    out = t.transform(df, produce_nans=True)
    assert out is df and list(out) == ["other", "g"]
    assert [None if pd.isna(v) else v for v in out["g"]] == keys
    assert t.inverse_transform(out) is df and [None if pd.isna(v) else v for v in out["g"]] == keys


def test_the_callers_collections_take_effect_at_the_next_call_and_checks():
    collections = {"F": ["Mrs"]}
    t = GenderTransformer(name="g", collections=collections)
    collections["M"] = ["Mr"]
    assert t.transform(pd.DataFrame({"g": ["Mr"]}))["g"].tolist() == ["M"]
    assert t.in_columns == ["g"] and t.in_columns is not t.in_columns
    assert repr(t) == "GenderTransformer(name=\"g\", collections=\"{'F': ['Mrs'], 'M': ['Mr']}\")"
    with pytest.raises(TypeError, match=r"Argument 'collections' has incorrect type \(expected dict, got collections.OrderedDict\)"):
        GenderTransformer("g", OrderedDict(collections))
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
        GenderTransformer(None, {})
    with pytest.raises(KeyError):
        t.transform(pd.DataFrame({"h": ["Mr"]}))


def test_from_meta_reads_any_model_with_a_name_and_collections():
    class Model:
        name = "title"

        @property
        def collections(self):
            return {"F": ["Mrs"]}

    class Sub(GenderTransformer):
        pass

    t = Sub.from_meta(Model())
    assert type(t) is Sub and t.name == "title" and t.collections == {"F": ["Mrs"]}
