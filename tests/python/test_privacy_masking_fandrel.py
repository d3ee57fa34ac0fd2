"""The masking factory: a masking configuration becomes one transformer over the whole frame."""
import warnings

import numpy as np
import pandas as pd
import pytest

from orvane.privacy.masking.fandrel import MaskingFactory


def kinds(transformer):
    return [(type(m).__name__, m.name) for m in transformer.transformers]


def create(df, config):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return MaskingFactory().create_masks(df, config)


def test_masks_follow_the_frame_and_every_other_column_is_kept():
    df = pd.DataFrame({"a": [1.0], "b": [2.0], "c": [3.0]})
    config = {"nan": [{"name": "c"}], "rounding": [{"name": "a"}]}
    t = create(df, config)
    assert kinds(t) == [("RoundingMask", "a"), ("IdentityMask", "b"), ("NanMask", "c")]
    assert t.meta.name == "masked_columns_meta" and list(t.meta.columns) == ["a", "b", "c"]
    assert config == {"nan": [{"name": "c"}], "rounding": [{"name": "a"}]}
    assert kinds(create(df, {})) == [("IdentityMask", c) for c in "abc"]
    with pytest.warns(UserWarning, match="'a'"):
        assert kinds(MaskingFactory().create_masks(pd.DataFrame(), {"nan": [{"name": "a"}]})) == []


@pytest.mark.parametrize(
    "config,expected",
    [
        ({"nan": [{"name": "a"}], "redaction_x": [{"name": "a"}]}, ["NanMask", "RedactionMask"]),
        ({"redaction": [{"name": "a"}], "nan": [{"name": "a"}]}, ["RedactionMask", "NanMask"]),
        ({"brevin": [{"name": "a", "portion": "month"}]}, ["TimeExtractionMask"]),
        ({"mivven_dates": [{"name": "a"}]}, ["DateShiftMask"]),
        ({"glimber": [{"name": "a", "pattern": "x"}], "hashing": [{"name": "a"}]}, ["FormatPreservingMask", "HashingMask"]),
        ({"typo2": [{"name": "a"}]}, ["TypoMask"]),
    ],
)
def test_keys_select_by_prefix_and_repeated_columns_keep_configuration_order(config, expected):
    t = create(pd.DataFrame({"a": ["2020-01-01"]}), config)
    assert [type(m).__name__ for m in t.transformers] == expected


def test_configured_columns_the_frame_lacks_are_named_in_one_warning():
    df = pd.DataFrame({"a": [1.0]})
    with pytest.warns(UserWarning, match="2 column.*'x', 'y'") as w:
        t = MaskingFactory().create_masks(df, {"nan": [{"name": "x"}, {"name": "y"}], "rounding": [{"name": "x"}]})
    assert len(w) == 1 and kinds(t) == [("IdentityMask", "a")]


@pytest.mark.parametrize(
    "config,error,text",
    [
        ({"Nan": [{"name": "a"}]}, ValueError, "^Given masking technique 'Nan' for column 'a' not supported.$"),
        ({"unknown": [{"portion": 0.5}]}, KeyError, "name"),
        ({"unknown": []}, None, None),
        ({"rounding": [{"name": "gone", "bins": 0}]}, ValueError, "bins"),
        ({"redaction": [{"name": "a", "portion": 1}]}, TypeError, "portion"),
        # a misspelt key would leave the mask at its default (20 bins for "nbins")
        ({"rounding": [{"name": "a", "nbins": 3}]}, ValueError,
         "^Given masking technique 'rounding' for column 'a' holds the key 'nbins'; expected only the keys name, bins, __class__.$"),
        ({"typo": [{"name": "gone", "typo_rate": 0.5, "sed": 1}]}, ValueError, "column 'gone' holds the key 'sed'"),
    ],
)
def test_configuration_errors(config, error, text):
    df = pd.DataFrame({"a": [1.0]})
    if error is None:
        assert kinds(create(df, config)) == [("IdentityMask", "a")]
        return
    with pytest.raises(error, match=text):
        MaskingFactory().create_masks(df=df, config=config)


def test_taxis_masked_as_configured(shared_frame):
    df = shared_frame("taxis.csv")
    df["dropoff_zone"] = df["dropoff_zone"].fillna("")
    original = df.copy()
    config = {
        "mivven": [{"name": "pickup", "maintain_order": False, "upper_bound": 2}],
        "rounding": [{"name": "fare", "bins": 5}],
        "redaction": [{"name": "pickup_zone", "portion": 1.0}],
        "nan": [{"name": "tip"}],
        "typo": [{"name": "dropoff_zone", "typo_rate": 0.5, "seed": 2}],
    }
    t = create(df, config)
    assert t.fit(df) is t
    out = t.transform(df)
    pd.testing.assert_frame_equal(df, original)
    s = (out["pickup"] - pd.to_datetime(df["pickup"])) / pd.Timedelta(days=1)
    assert s.isin([0, 1, 2]).all()
    assert out["fare"].str.startswith("(").all() and out["fare"].nunique() == 5
    assert (out["tip"] == "").all()
    assert not out["pickup_zone"].str.contains(r"[^*]", regex=True).any()
    assert (out["dropoff_zone"] != df["dropoff_zone"]).sum() == int(len(df) * 0.5)
    kept = [c for c in df.columns if c not in {"pickup", "fare", "tip", "pickup_zone", "dropoff_zone"}]
    pd.testing.assert_frame_equal(out[kept], df[kept])
    # The stored forms of the fitted masks rebuild the same transformer.
    stored = {}
    for key, m in zip(["mivven", "rounding", "redaction", "nan", "typo"], [t.transformers[i] for i in (0, 4, 10, 5, 11)]):
        stored[key] = [m.to_dict()]
    again = create(df, stored)
    assert [m.to_dict() for m in again.transformers] == [m.to_dict() for m in t.transformers]
    pd.testing.assert_frame_equal(again.transform(df)[["fare", "tip"]], out[["fare", "tip"]])


def test_stored_forms_pass_and_other_keys_are_refused_as_the_configuration_check_refuses_them():
    from orvane.api import ConfigurationError, validate_config
    from orvane.privacy.masking import fandrel

    df = pd.DataFrame({"a": ["2020-01-01", "2020-01-02"], "n": [1.0, 2.0]})
    entries = {"glimber": {"name": "a", "pattern": "[a-z]{3}"}, "rounding": {"name": "n"}}
    for prefix, _, cls in fandrel._TECHNIQUE_MASKS:
        entry = entries.get(prefix, {"name": "a"})
        mask = next(m for m in create(df, {prefix: [entry]}).transformers if type(m).__name__ == cls)
        mask.fit(df)
        stored = mask.to_dict()
        assert kinds(create(df, {prefix: [stored]})).count((cls, entry["name"])) == 1
        validate_config({"masking": {prefix: [stored]}})
        wrong = dict(entry, bogus=1)
        with pytest.raises(ValueError, match=f"^Given masking technique '{prefix}' .* the key 'bogus'; expected only the keys "):
            MaskingFactory().create_masks(df, {prefix: [wrong]})
        with pytest.raises(ConfigurationError, match="got 'bogus'$"):
            validate_config({"masking": {prefix: [wrong]}})


def test_rounding_through_the_factory_keeps_missing_values():
    df = pd.DataFrame({"wage": [1200.0, np.nan, 2400.0, 3100.0], "who": ["a", None, "c", "d"]})
    t = create(df, {"rounding": [{"name": "wage", "bins": 2}]})
    out = t.fit(df).transform(df.copy())
    assert out["wage"].isna().tolist() == [False, True, False, False] and out["wage"][0].startswith("(")
    assert out["who"].tolist() == ["a", None, "c", "d"]
