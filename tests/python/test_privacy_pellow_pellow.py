"""The linkage attack: its configuration, the binning of key columns, the vulnerable groups of a
frame and the attack report, held against a plain pandas/NumPy rendering (linkage_reference.py)."""
import math
import os
import re
import shutil
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st

import linkage_reference as ref
import orvane.privacy.pellow.pellow as pellow
from orvane.privacy.pellow import LinkageAttack

NUMBER_FIELDS = ("k_dist", "t_attack", "t_orig")


def plain(cell):
    """A cell with NaN made comparable: lists with None for missing values, None for a missing cell."""
    if isinstance(cell, list):
        return [None if isinstance(v, float) and math.isnan(v) else v for v in cell]
    return None


def assert_report_equal(got, expected):
    if expected is None:
        assert got is None
        return
    assert got is not None
    assert got.index.tolist() == expected.index.tolist()
    assert list(got.index.names) == list(expected.index.names)
    assert got.columns.tolist() == expected.columns.tolist()
    assert list(got.columns.names) == ["sensitive_column", None]
    for column in got.columns:
        if column[1] in NUMBER_FIELDS:
            assert got[column].dtype == np.float64
            np.testing.assert_allclose(got[column], expected[column].astype(float), rtol=1e-9, atol=1e-12)
        else:
            assert [plain(v) for v in got[column]] == [plain(v) for v in expected[column]]


def assert_vulnerable_equal(got, expected):
    (groups, t), (groups_ref, t_ref) = got, expected
    assert groups.index.tolist() == groups_ref.index.tolist()
    if len(groups_ref):
        assert list(groups.index.names) == list(groups_ref.index.names)
    assert groups.columns.tolist() == groups_ref.columns.tolist()
    for column in groups.columns:
        assert [plain(v) for v in groups[column]] == [plain(v) for v in groups_ref[column]]
    assert t.index.tolist() == t_ref.index.tolist() and t.columns.tolist() == t_ref.columns.tolist()
    if len(t.columns):
        assert t.columns.name == "sensitive_col"
        np.testing.assert_allclose(t.to_numpy(float), t_ref.to_numpy(float), rtol=1e-9, atol=1e-12)


def frame(seed, n=400, keys=("x", "g"), sens=("b", "a"), missing=0.0):
    """Two numeric-ish keys (x with many values, g with few) and sensitive columns whose values
    depend on the keys, so that some groups stand out."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=n).round(2)
    g = rng.choice(["p", "q", "r"], size=n)
    df = pd.DataFrame({"x": x, "g": g, "noise": rng.normal(size=n)})
    for i, s in enumerate(sens):
        df[s] = np.where(g == "p", 10.0 + i, 0.0) + x * (i + 1) + rng.normal(scale=0.3, size=n).round(3)
        if missing:
            df.loc[rng.random(n) < missing, s] = np.nan
    if missing:
        df.loc[rng.random(n) < missing, "g"] = None
    return df


@pytest.fixture(scope="module")
def diamonds():
    from conftest import _load
    return _load("diamonds.csv")


# --- configuration ---------------------------------------------------------------------------------


def test_without_lists_everything_is_empty():
    df = pd.DataFrame({"a": [1, 2, 3]}, index=[5, 6, 7])
    attack = LinkageAttack(df, 1, 2, 3)
    assert attack.key_columns == [] and attack.sensitive_columns == [] and attack.columns == []
    assert attack.df_orig.shape == (3, 0) and attack.df_orig.index.tolist() == [5, 6, 7]
    assert (attack.t_closeness, attack.k_distance, attack.max_n_vulnerable) == (1.0, 2.0, 3.0)
    assert all(type(v) is float for v in (attack.t_closeness, attack.k_distance, attack.max_n_vulnerable))


@pytest.mark.parametrize(
    "keys,sens,message",
    [
        (["a"], ["a"], "Sensitive columns can't also be key columns."),
        (["zz", "a"], ["a"], "Key columns must be in DataFrame."),
        (["a"], ["zz"], "Sensitive columns must be in DataFrame."),
        (["a", "b", "a"], ["c"], "Key columns must not repeat a column, got 'a' twice."),
        (["a"], ["c", "c"], "Sensitive columns must not repeat a column, got 'c' twice."),
    ],
    ids=["overlap", "missing-key-before-overlap", "missing-sensitive", "repeated-key", "repeated-sensitive"],
)
def test_constructor_refuses_bad_lists(keys, sens, message):
    df = pd.DataFrame({"a": [1], "b": [2], "c": [3]})
    with pytest.raises(ValueError) as e:
        LinkageAttack(df, 0.1, 0.1, 5, key_columns=keys, sensitive_columns=sens)
    assert str(e.value) == message


@pytest.mark.parametrize(
    "kw,argument",
    [
        ({"key_columns": ("a",)}, "key_columns"),
        ({"sensitive_columns": "a"}, "sensitive_columns"),
        ({"key_columns": pd.Index(["a"])}, "key_columns"),
        ({"t_closeness": "0.1"}, "t_closeness"),
        ({"max_n_vulnerable": None}, "max_n_vulnerable"),
        ({"df_orig": {"a": [1]}}, "df_orig"),
    ],
    ids=["tuple", "string", "index", "text-threshold", "none-threshold", "dict-frame"],
)
def test_constructor_refuses_wrong_types(kw, argument):
    args = {"df_orig": pd.DataFrame({"a": [1], "b": [2]}), "t_closeness": 0.1, "k_distance": 0.1, "max_n_vulnerable": 5}
    args.update(kw)
    with pytest.raises(TypeError, match=f"Argument '{argument}' has incorrect type"):
        LinkageAttack(**args)


def test_setters_check_against_the_other_list_and_keep_the_old_one_when_refused():
    df = pd.DataFrame({"a": [1], "b": [2], "c": [3]})
    attack = LinkageAttack(df, -1, 0, 2.5, key_columns=["a"], sensitive_columns=["b"])
    with pytest.raises(ValueError, match="Key columns can't also be sensitive columns."):
        attack.key_columns = ["c", "b"]
    assert attack.key_columns == ["a"] and attack.t_closeness == -1.0
    for cleared in (None, []):
        attack.sensitive_columns = cleared
        assert attack.sensitive_columns == []
    attack.key_columns = ["c", "b"]
    assert attack.columns == ["c", "b"]


def test_reads_are_copies():
    df = pd.DataFrame({"s": [1.0, 2.0], "k": ["x", "y"], "other": [0, 0]})
    given_keys = ["k"]
    attack = LinkageAttack(df, 0.1, 0.1, 5, key_columns=given_keys, sensitive_columns=["s"])
    attack.key_columns.append("other")
    attack.columns.append("other")
    given_keys.append("other")
    assert attack.key_columns == ["k"] and attack.columns == ["k", "s"]
    copy = attack.df_orig
    assert copy.columns.tolist() == ["k", "s"]
    copy.loc[0, "s"] = 99.0
    assert df.loc[0, "s"] == 1.0


# --- quantiles and binning -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "column,binned",
    [
        (np.arange(26, dtype=float), True),
        (np.arange(25, dtype=float), False),
        (np.arange(30, dtype=np.int64), True),
        (np.arange(30, dtype=np.uint32), False),
        (np.arange(30) % 2 == 0, False),
        (np.array([str(i) for i in range(30)], dtype=object), False),
    ],
    ids=["26-floats", "25-floats", "ints", "unsigned", "booleans", "texts"],
)
def test_which_key_columns_are_binned(column, binned):
    df = pd.DataFrame({"k": column, "s": np.ones(len(column))})
    attack = LinkageAttack(df, 0.1, 0.1, 5, key_columns=["k"], sensitive_columns=["s"])
    edges = attack.get_quantiles(df, 25)
    assert ("k" in edges) is binned
    if binned:
        assert edges["k"].dtype == np.float64 and edges["k"][0] == column.min() and edges["k"][-1] == column.max()


@pytest.mark.parametrize("n_bins", [3, 6, 16, 25])
def test_quantile_levels_are_rounded_to_three_places(n_bins):
    values = pd.Series(np.linspace(0, 1, 1001))
    df = pd.DataFrame({"k": values})
    edges = LinkageAttack(df, 0.1, 0.1, 5, key_columns=["k"]).get_quantiles(df, n_bins)["k"]
    levels = [round(k / n_bins, 3) for k in range(n_bins + 1)]
    np.testing.assert_array_equal(edges, np.unique(values.quantile(levels).to_numpy()))
    assert len(edges) == n_bins + 1 and edges[-1] == 1.0


def test_repeated_quantiles_give_fewer_bins():
    df = pd.DataFrame({"k": np.r_[np.zeros(200), np.arange(30.0)]})
    edges = LinkageAttack(df, 0.1, 0.1, 5, key_columns=["k"]).get_quantiles(df, 25)["k"]
    assert len(edges) < 26 and len(np.unique(edges)) == len(edges)


@pytest.mark.parametrize(
    "n_bins,error",
    [(True, TypeError), (25.0, TypeError), (None, TypeError), (np.int64(25), TypeError), (0, ZeroDivisionError),
     (-2, ValueError), (-(10**30), ValueError)],
    ids=["bool", "float", "none", "numpy-int", "zero", "negative", "negative-beyond-64-bits"],
)
def test_n_bins_must_be_a_plain_positive_integer(n_bins, error):
    df = pd.DataFrame({"k": np.arange(30.0), "s": np.arange(30.0)})
    attack = LinkageAttack(df, 0.1, 0.1, 5, key_columns=["k"], sensitive_columns=["s"])
    for call in (lambda: attack.get_quantiles(df, n_bins), lambda: attack.get_attacks(df, n_bins=n_bins)):
        with pytest.raises(error):
            call()


@pytest.mark.parametrize("n_bins", [2**63 - 1, 2**63, 10**30], ids=["int64-max", "past-int64", "far-past"])
def test_more_bins_than_any_column_has_values_bins_nothing(n_bins):
    df = pd.DataFrame({"k": np.arange(30.0), "s": np.arange(30.0) % 4})
    attack = LinkageAttack(df, 0.1, 0.1, 5, key_columns=["k"], sensitive_columns=["s"])
    assert attack.get_quantiles(df, n_bins) == {}
    assert_report_equal(attack.get_attacks(df, n_bins=n_bins), attack.get_attacks(df, n_bins=30))


@pytest.mark.parametrize("scale", [1.8e305, 1e307], ids=["rounding-overflows", "near-the-largest"])
def test_key_values_too_large_to_label_are_a_value_error_naming_the_column(scale):
    df = pd.DataFrame({"k": scale * (1 + np.arange(100.0) / 1000), "s": np.arange(100.0) % 7})
    attack = LinkageAttack(df, 0.1, 0.5, 10, key_columns=["k"], sensitive_columns=["s"])
    message = "^Key column 'k' cannot be binned: its bin edges are too large to label"
    with pytest.raises(ValueError, match=message):
        attack.get_attacks(df)
    before = df.copy()
    with pytest.raises(ValueError, match=message):
        LinkageAttack.bin_df(df=df, quantiles=attack.get_quantiles(df, 25))
    pd.testing.assert_frame_equal(df, before)


def test_bin_df_labels_bins_by_their_midpoints_as_pandas_labels_them():
    df = pd.DataFrame({"k": [1.0, 2.0, 3.0, 4.0], "other": list("abcd")})
    out = LinkageAttack.bin_df(df=df, quantiles={"k": np.array([1.0, 2.5, 4.0])})
    assert out is df
    assert df["k"].tolist() == [1.7495, 1.7495, 3.25, 3.25]
    assert df["k"].cat.ordered and df["k"].cat.categories.tolist() == [1.7495, 3.25]
    assert df["other"].tolist() == list("abcd")
    one = LinkageAttack.bin_df(df=pd.DataFrame({"k": [1.0]}), quantiles={"k": np.array([1.0, 2.5, 4.0])})
    assert one["k"].cat.categories.tolist() == [1.7495, 3.25]


def test_bin_df_keeps_outer_values_in_the_outer_bins_and_missing_values_missing():
    df = pd.DataFrame({"k": [-100.0, 1.0, np.nan, 4.0, 1e9]})
    LinkageAttack.bin_df(df=df, quantiles={"k": np.array([1.0, 2.5, 4.0])})
    assert df["k"].tolist()[:2] == [1.7495, 1.7495] and df["k"].tolist()[3:] == [3.25, 3.25]
    assert pd.isna(df["k"][2])


@settings(max_examples=150, deadline=None)
@given(
    edges=st.lists(st.floats(-1e6, 1e6).filter(lambda v: v == 0 or abs(v) > 1e-9), min_size=2, max_size=12,
                   unique=True).map(sorted),
    picks=st.lists(st.floats(0, 1), min_size=1, max_size=30),
    scale=st.sampled_from([1.0, 1e-4, 1e3]),
)
def test_bin_df_equals_pandas_cut_within_the_edges(edges, picks, scale):
    e = np.array(edges) * scale
    if len(np.unique(e)) != len(e):
        return
    values = np.clip(e[0] + np.array(picks) * (e[-1] - e[0]), e[0], e[-1])
    df = pd.DataFrame({"k": values})
    LinkageAttack.bin_df(df=df, quantiles={"k": e})
    cut = pd.cut(pd.Series(values), e, include_lowest=True)
    mids = [iv.mid for iv in cut.cat.categories]
    assert df["k"].cat.categories.tolist() == mids
    assert df["k"].cat.codes.tolist() == cut.cat.codes.tolist()


@pytest.mark.parametrize(
    "quantiles,error",
    [
        ({"k": [1.0, 2.0], "missing": [1.0, 2.0]}, KeyError),
        ({"k": [1.0, 2.0], "t": [1.0, 2.0]}, TypeError),
        ({"k": [1.0, 2.0], "m": [3.0, 1.0]}, ValueError),
        ([("k", [1.0, 2.0])], TypeError),
    ],
    ids=["missing-column", "text-column", "descending-edges", "not-a-dict"],
)
def test_bin_df_checks_every_column_before_it_replaces_any(quantiles, error):
    df = pd.DataFrame({"k": [1.0, 2.0], "t": ["a", "b"], "m": [1.0, 2.0]})
    before = df.copy()
    with pytest.raises(error):
        LinkageAttack.bin_df(df=df, quantiles=quantiles)
    pd.testing.assert_frame_equal(df, before)


# --- vulnerable groups -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "seed,keys,sens,limit_n,missing",
    [
        (1, ["g"], ["b", "a"], True, 0.0),
        (2, ["x", "g"], ["b", "a"], True, 0.0),
        (3, ["g", "x"], ["a"], False, 0.0),
        (4, ["x", "g"], ["b", "a"], False, 0.15),
    ],
    ids=["one-key", "two-keys", "no-limit", "missing-values"],
)
def test_vulnerable_groups_equal_the_plain_rendering(seed, keys, sens, limit_n, missing):
    df = frame(seed, missing=missing)
    edges = {"x": np.quantile(df["x"], np.linspace(0, 1, 16))}
    binned = ref.bin_df(df, edges)
    before = binned.copy()
    max_n = 12 if len(keys) > 1 else 200
    attack = LinkageAttack(df, 0.15, 0.2, max_n, key_columns=keys, sensitive_columns=sens)
    got = attack.get_vulnerable(binned, limit_n=limit_n)
    assert_vulnerable_equal(got, ref.vulnerable(binned, keys, sens, 0.15, max_n, limit_n))
    assert len(got[0]) > 0
    pd.testing.assert_frame_equal(binned, before)


def test_group_size_limit():
    # Group "big" has 4 rows, "small" 3; both stand out in s.
    df = pd.DataFrame({"k": ["big"] * 4 + ["small"] * 3 + ["rest"] * 40,
                       "s": [100.0] * 4 + [-100.0] * 3 + list(np.linspace(-1, 1, 40))})
    attack = LinkageAttack(df, 0.1, 0.1, 3, key_columns=["k"], sensitive_columns=["s"])
    assert attack.get_vulnerable(df)[0].index.tolist() == ["small"]
    attack.max_n_vulnerable = 4
    assert attack.get_vulnerable(df)[0].index.tolist() == ["big", "small"]
    assert attack.get_vulnerable(df, limit_n=False)[0].index.tolist() == ["big", "rest", "small"]


def test_a_normalised_distance_equal_to_the_threshold_is_not_vulnerable():
    df = frame(5)
    attack = LinkageAttack(df, 0.0, 0.2, 1000, key_columns=["g"], sensitive_columns=["a"])
    t = attack.get_vulnerable(df)[1]["a"]
    attack.t_closeness = float(t.min())
    assert t.idxmin() not in attack.get_vulnerable(df)[0].index
    attack.t_closeness = np.nextafter(float(t.min()), -np.inf)
    assert t.idxmin() in attack.get_vulnerable(df)[0].index


def test_a_column_without_spread_never_makes_a_group_vulnerable():
    df = pd.DataFrame({"k": ["a"] * 3 + ["b"] * 30, "flat": 7.0, "s": [50.0] * 3 + list(range(30))})
    attack = LinkageAttack(df, 0.01, 0.1, 100, key_columns=["k"], sensitive_columns=["flat", "s"])
    groups, t = attack.get_vulnerable(df)
    assert groups.columns.tolist() == ["flat", "s"] and t.columns.tolist() == ["s"]
    assert t.loc["a", "s"] > 0.01


def test_nothing_sensitive_means_nothing_vulnerable():
    df = pd.DataFrame({"k": ["a", "b"], "s": [1.0, 2.0]})
    groups, t = LinkageAttack(df, 0.1, 0.1, 5, key_columns=["k"]).get_vulnerable(df)
    assert len(groups) == 0 and t.shape == (0, 0)


@pytest.mark.parametrize(
    "df,keys,sens,match",
    [
        (pd.DataFrame({"k": ["a"], "s": [1.0]}), [], ["s"], "at least one key column"),
        (pd.DataFrame({"k": ["a"], "s": [1.0]}), ["k"], ["gone"], "Sensitive column 'gone' is not in the frame."),
        (pd.DataFrame({"k": ["a"], "s": ["x"]}), ["k"], ["s"], "Sensitive column 's' must hold numbers"),
        (pd.DataFrame({"k": ["a", "b"], "s": [1.0, np.inf]}), ["k"], ["s"], "Sensitive column 's' holds infinite"),
        (pd.DataFrame({"k": ["a", "b"], "s": [np.nan, np.nan]}), ["k"], ["s"], "Sensitive column 's' holds no values"),
        (pd.DataFrame({"s": [1.0]}), ["k"], ["s"], "Key column 'k' is not in the frame."),
    ],
    ids=["no-key", "missing-sensitive", "text-sensitive", "infinite", "all-missing", "missing-key"],
)
def test_bad_columns_are_refused_up_front(df, keys, sens, match):
    attack = LinkageAttack(pd.DataFrame({"k": ["a"], "s": [1.0]}), 0.1, 0.1, 5)
    attack._key_columns, attack._sensitive_columns = keys, sens
    with pytest.raises(ValueError, match=match):
        attack.get_vulnerable(df)


# --- the attack report -----------------------------------------------------------------------------

CASES = {
    "two-keys": dict(keys=["x", "g"], sens=["b", "a"]),
    "one-key": dict(keys=["g"], sens=["a"], max_n=1000),
    "sensitive-b-then-a": dict(keys=["g", "x"], sens=["b", "a"]),
    "missing-values": dict(keys=["x", "g"], sens=["b", "a"], missing=0.1),
    "nothing-close": dict(keys=["x", "g"], sens=["b", "a"], k_distance=-1.0),
}


@pytest.mark.parametrize("case", list(CASES), ids=list(CASES))
def test_reports_equal_the_plain_rendering(case):
    spec = dict(CASES[case])
    keys, sens = spec.pop("keys"), spec.pop("sens")
    k_distance = spec.pop("k_distance", 0.3)
    max_n = spec.pop("max_n", 15)
    original = frame(11, keys=keys, sens=sens, **spec)
    attacker = frame(12, keys=keys, sens=sens, **spec)
    attack = LinkageAttack(original, 0.15, k_distance, max_n, key_columns=keys, sensitive_columns=sens)
    got = attack.get_attacks(attacker, n_bins=8)
    expected = ref.attacks(original, attacker, keys, sens, 0.15, k_distance, max_n, n_bins=8)
    assert_report_equal(got, expected)
    if case == "nothing-close":
        assert got is None
    else:
        assert got is not None and got.columns.get_level_values(0).unique().tolist() == sorted(sens)


def test_diamond_samples_report_as_the_plain_rendering(diamonds):
    keys, sens = ["carat", "cut", "color", "clarity"], ["price", "depth"]
    original = diamonds.sample(1500, random_state=1).reset_index(drop=True)
    attacker = diamonds.sample(1500, random_state=2).reset_index(drop=True)
    frozen = original.copy(), attacker.copy()
    attack = LinkageAttack(original, 0.2, 0.2, 10, key_columns=keys, sensitive_columns=sens)
    got = attack.get_attacks(attacker)
    assert_report_equal(got, ref.attacks(original, attacker, keys, sens, 0.2, 0.2, 10))
    assert got.index.names == keys
    assert got.columns.tolist()[:5] == [("depth", f) for f in
                                        ["attack_values", "k_dist", "original_values", "t_attack", "t_orig"]]
    pd.testing.assert_frame_equal(original, frozen[0])
    pd.testing.assert_frame_equal(attacker, frozen[1])


def test_an_outlier_group_beyond_the_attackers_range_is_reported():
    rng = np.random.default_rng(3)
    attacker = pd.DataFrame({"x": rng.uniform(0, 10, 300), "s": rng.normal(size=300)})
    original = pd.DataFrame({"x": rng.uniform(0, 9, 300), "s": rng.normal(size=300)})
    outliers = pd.DataFrame({"x": [40.0, 55.0, 70.0], "s": [50.0, 50.0, 50.0]})
    original = pd.concat([original, outliers], ignore_index=True)
    attack = LinkageAttack(original, 0.3, 0.1, 10, key_columns=["x"], sensitive_columns=["s"])
    edges = attack.get_quantiles(attacker, 25)["x"]
    attacker.loc[attacker["x"] > edges[-2], "s"] = 50.0  # the attacker's top bin
    assert original["x"].max() > edges[-1]
    report = attack.get_attacks(attacker, n_bins=25)
    assert report is not None and len(report) == 1
    assert report[("s", "original_values")].iloc[0] == [50.0, 50.0, 50.0]
    top = attack.bin_df(df=attacker.copy(), quantiles={"x": edges})["x"].cat.categories[-1]
    assert report.index.tolist() == [top]
    assert_report_equal(report, ref.attacks(original, attacker, ["x"], ["s"], 0.3, 0.1, 10))


def test_ties_at_the_distance_threshold_are_reported():
    original, attacker = frame(21), frame(22)
    attack = LinkageAttack(original, 0.15, 10.0, 15, key_columns=["x", "g"], sensitive_columns=["b"])
    full = attack.get_attacks(attacker, n_bins=8)
    k = full[("b", "k_dist")]
    attack.k_distance = float(k.max())
    assert len(attack.get_attacks(attacker, n_bins=8)) == len(full)
    attack.k_distance = np.nextafter(float(k.max()), -np.inf)
    assert len(attack.get_attacks(attacker, n_bins=8)) == len(full) - (k == k.max()).sum()


@pytest.mark.parametrize(
    "change,match",
    [
        (lambda a: a.drop(columns=["a"]), "Sensitive column 'a' is not in the attacker's frame."),
        (lambda a: a.assign(a=a["a"].astype(str)), "Sensitive column 'a' must hold numbers"),
        (lambda a: a.assign(a=np.r_[np.inf, a["a"].to_numpy()[1:]]), "Sensitive column 'a' holds infinite"),
        (lambda a: a.drop(columns=["g"]), "Key column 'g' is not in the attacker's frame."),
    ],
    ids=["missing-sensitive", "text-sensitive", "infinite", "missing-key"],
)
def test_bad_attacker_frames_are_refused_up_front(change, match):
    original = frame(31)
    attacker = change(frame(32))
    before = attacker.copy()
    attack = LinkageAttack(original, 0.15, 0.3, 15, key_columns=["x", "g"], sensitive_columns=["b", "a"])
    with pytest.raises(ValueError, match=match):
        attack.get_attacks(attacker)
    pd.testing.assert_frame_equal(attacker, before)


def test_a_replaced_distance_is_called_per_pair_with_the_original_counts_first(monkeypatch):
    original, attacker = frame(41), frame(42)
    attack = LinkageAttack(original, 0.15, 0.3, 15, key_columns=["x", "g"], sensitive_columns=["b", "a"])
    native = attack.get_attacks(attacker, n_bins=8)
    calls = []

    class Recording(pellow.EarthMoversDistanceBinned):
        def __call__(self, x, y):
            calls.append((type(x), np.asarray(self.bin_edges), np.asarray(x), np.asarray(y)))
            return super().__call__(x, y)

    monkeypatch.setattr(pellow, "EarthMoversDistanceBinned", Recording)
    through_python = attack.get_attacks(attacker, n_bins=8)
    assert_report_equal(through_python, native)
    pair_calls = [c for c in calls if c[0] is pd.Series]
    assert pair_calls and len(pair_calls) < len(calls)
    for _, edges, x, y in pair_calls:
        assert len(edges) == len(x) + 1 == len(y) + 1
    sizes = {(int(x.sum()), int(y.sum())) for _, _, x, y in pair_calls}
    for column in ["a", "b"]:
        for orig, att in zip(native[(column, "original_values")], native[(column, "attack_values")]):
            if isinstance(orig, list):
                assert (len([v for v in orig if v == v]), len([v for v in att if v == v])) in sizes


def test_the_pairs_edges_follow_numpys_auto_rule(monkeypatch):
    seen = []

    class Recording(pellow.EarthMoversDistanceBinned):
        def __init__(self, check, bin_edges):
            seen.append(np.asarray(bin_edges))
            super().__init__(check, bin_edges)

    original, attacker = frame(51), frame(52)
    attack = LinkageAttack(original, 0.15, 0.3, 15, key_columns=["x", "g"], sensitive_columns=["a"])
    monkeypatch.setattr(pellow, "EarthMoversDistanceBinned", Recording)
    attack.get_attacks(attacker, n_bins=8)
    # The whole column's histogram of the attacker's binned frame, as NumPy makes it.
    binned = attack.bin_df(df=attacker[attack.columns].copy(), quantiles=attack.get_quantiles(attacker, 8))
    expected = np.histogram_bin_edges(binned["a"].dropna(), bins="auto", range=(binned["a"].min(), binned["a"].max()))
    assert any(len(e) == len(expected) and np.array_equal(e, expected) for e in seen)


@settings(max_examples=60, deadline=None)
@given(
    keys=st.lists(st.sampled_from(["p", "q", None]), min_size=4, max_size=40),
    data=st.data(),
    limit_n=st.booleans(),
)
def test_vulnerable_groups_of_random_frames_equal_the_plain_rendering(keys, data, limit_n):
    n = len(keys)
    # Values on a grid of 0.01: NumPy's own histogram of values a hair apart would need billions of bins.
    values = data.draw(st.lists(st.one_of(st.integers(-5, 5).map(float), st.just(np.nan),
                                          st.integers(-300, 300).map(lambda i: i / 100)),
                                min_size=n, max_size=n))
    if all(np.isnan(v) for v in values):
        values[0] = 1.0
    df = pd.DataFrame({"k": keys, "k2": [i % 2 for i in range(n)], "s": values})
    attack = LinkageAttack(df, 0.05, 0.1, 6, key_columns=["k", "k2"], sensitive_columns=["s"])
    assert_vulnerable_equal(attack.get_vulnerable(df, limit_n=limit_n),
                            ref.vulnerable(df, ["k", "k2"], ["s"], 0.05, 6, limit_n))


@pytest.mark.parametrize(
    "values",
    [
        [1.0] * 30 + [2.0, 9.0, 40.0],
        [3.5] * 12,
        [0.0, 1.0, 2.0, 3.0, 10.0, 10.0, 10.0, np.nan, 4.5, 10.0],
        list(np.round(np.random.default_rng(1).lognormal(size=80), 2)),
    ],
    ids=["iqr-zero", "one-value", "on-the-last-edge", "skewed"],
)
def test_histograms_follow_numpy(monkeypatch, values):
    """The whole column's edges and counts and each group's counts on them, as NumPy's histogram
    with bins="auto" over the column's range gives them."""
    df = pd.DataFrame({"k": np.arange(len(values)) % 3, "s": values})
    calls = []

    class Recording(pellow.EarthMoversDistanceBinned):
        def __call__(self, x, y):
            calls.append((np.asarray(self.bin_edges), np.asarray(x), np.asarray(y)))
            return super().__call__(x, y)

    class Counting(pellow.SDKCheck):
        made = 0

        def __init__(self, df_model=None):
            Counting.made += 1
            super().__init__(df_model)

    monkeypatch.setattr(pellow, "EarthMoversDistanceBinned", Recording)
    monkeypatch.setattr(pellow, "SDKCheck", Counting)
    LinkageAttack(df, 0.0, 0.1, 100, key_columns=["k"], sensitive_columns=["s"]).get_vulnerable(df)
    s = df["s"].dropna()
    counts, edges = np.histogram(s, bins="auto", range=(s.min(), s.max()))
    assert len(calls) == 3 and Counting.made == 3
    for k, (got_edges, group, whole) in enumerate(calls):
        np.testing.assert_array_equal(got_edges, edges)
        np.testing.assert_array_equal(whole, counts)
        np.testing.assert_array_equal(group, np.histogram(df.loc[df["k"] == k, "s"].dropna(), bins=edges)[0])


@pytest.mark.parametrize("two_keys", [False, True], ids=["one-key", "two-keys"])
def test_a_key_column_mixing_numbers_and_texts_is_reported_in_the_grouping_order(two_keys):
    rng = np.random.default_rng(3)
    n = 300
    k = pd.Series(rng.choice(4, size=n)).map({0: 1, 1: 2, 2: "a", 3: "b"}).astype(object)
    df = pd.DataFrame({"k": k, "g": rng.choice(["p", "q"], size=n),
                       "s": np.where(k == "a", 50.0, 0.0) + rng.normal(size=n)})
    keys = ["k", "g"] if two_keys else ["k"]
    attack = LinkageAttack(df, 0.05, 0.5, 200, key_columns=keys, sensitive_columns=["s"])
    groups, _ = attack.get_vulnerable(df)
    report = attack.get_attacks(df.copy())
    assert report is not None
    # The groups' order: numbers first, then texts, as pandas' sorted factorize gives it.
    assert report.index.tolist() == groups.index.tolist()
    assert report.index.get_level_values(0).tolist()[0] == 1


def test_missing_sensitive_values_through_a_users_distance(monkeypatch):
    """A distance class of the user's own gets dense counts; rows missing in the sensitive column
    are in no bin of the whole column's counts."""
    seen = []

    class Mine(pellow.EarthMoversDistanceBinned):
        def __call__(self, x, y):
            seen.append((np.asarray(self.bin_edges), np.asarray(x), np.asarray(y)))
            return super().__call__(x, y)

    values = [np.nan if i % 7 == 0 else float(i % 5 + (i % 4) * 3) for i in range(40)]
    df = pd.DataFrame({"k": np.arange(40) % 4, "s": values})
    attack = LinkageAttack(df, 0.0, 0.1, 100, key_columns=["k"], sensitive_columns=["s"])
    native = attack.get_vulnerable(df)
    monkeypatch.setattr(pellow, "EarthMoversDistanceBinned", Mine)
    assert_vulnerable_equal(attack.get_vulnerable(df), native)
    present = df["s"].dropna()
    counts, edges = np.histogram(present, bins="auto", range=(present.min(), present.max()))
    assert len(seen) == 4
    for got_edges, _, whole in seen:
        np.testing.assert_array_equal(got_edges, edges)
        np.testing.assert_array_equal(whole, counts)


VALGRIND_SCRIPT = """
import numpy as np, pandas as pd
import orvane.privacy.pellow.pellow as pellow
from orvane.privacy.pellow import LinkageAttack

class Mine(pellow.EarthMoversDistanceBinned):
    pass

pellow.EarthMoversDistanceBinned = Mine
values = [np.nan if i % 7 == 0 else float(i % 5 + (i % 4) * 3) for i in range(40)]
df = pd.DataFrame({"k": np.arange(40) % 4, "s": values})
LinkageAttack(df, 0.0, 0.1, 100, key_columns=["k"], sensitive_columns=["s"]).get_vulnerable(df)
"""


@pytest.mark.skipif(shutil.which("valgrind") is None, reason="valgrind is not installed")
def test_missing_sensitive_values_through_a_users_distance_touch_no_memory_outside_the_counts():
    """The same path under valgrind: no invalid read or write inside the attack's module."""
    run = subprocess.run(["valgrind", "--error-limit=no", sys.executable, "-c", VALGRIND_SCRIPT],
                         capture_output=True, text=True, env=os.environ)
    assert run.returncode == 0, run.stderr[-2000:]
    # An error report is a block of lines that starts at its "Invalid ..." line and ends at an
    # empty one; the loader's own reports do not name the module.
    blocks = re.split(r"==\d+== \n", run.stderr)
    ours = [b for b in blocks if "Invalid" in b and "pellow" in b]
    assert ours == [], ours[0][:2000]


# --- values a rounding error apart and keys that cannot be grouped ---------------------------------

ROUNDED = 0.10999999999999995  # 0.11 as arithmetic on synthetic numbers leaves it


def rounded_frames():
    """Groups a and b stand out with values near 0.11; the attacker's copies of them differ from
    the original's by a rounding error only, which NumPy's rule would bin in ~10**18 bins."""
    original = pd.DataFrame({"k": list("aabbcccddd"), "s": [0.11, 0.11, 0.11, 0.11, 5.0, 6.0, 8.0, 1.0, 9.0, 4.0]})
    attacker = original.assign(s=[ROUNDED, 0.11, ROUNDED, ROUNDED, 5.0, 6.0, 8.0, 1.0, 9.0, 4.0])
    return original, attacker


def test_sensitive_values_a_rounding_error_apart_are_reported_as_equal():
    original, attacker = rounded_frames()
    report = LinkageAttack(original, 0.1, 0.01, 10, key_columns=["k"], sensitive_columns=["s"]).get_attacks(attacker)
    assert report is not None and {"a", "b"} <= set(report.index)
    assert report.loc["b", ("s", "attack_values")] == [ROUNDED, ROUNDED]
    assert (report.loc[["a", "b"], ("s", "k_dist")] < 1e-12).all()


def test_a_whole_column_mostly_a_rounding_error_apart_gives_the_exact_distances():
    """As bins narrow, the binned distance becomes the raw values' own (SciPy's Wasserstein
    distance), which is what the finest bins the attack makes give."""
    from scipy.stats import wasserstein_distance
    df = pd.DataFrame({"k": list("aabbccddee") + ["f", "f"], "s": [0.11, ROUNDED] * 5 + [3.0, 7.0]})
    _, t = LinkageAttack(df, 0.0, 0.5, 10, key_columns=["k"], sensitive_columns=["s"]).get_vulnerable(df)
    norm = (df["s"].max() - df["s"].min()) / 2
    expected = [wasserstein_distance(df.loc[df["k"] == k, "s"], df["s"]) / norm for k in t.index]
    assert t.index.tolist() == list("abcdef")
    np.testing.assert_allclose(t["s"], expected, rtol=1e-12)


def test_a_replaced_distance_is_refused_bins_past_2_to_the_53_naming_the_column(monkeypatch):
    class Mine(pellow.EarthMoversDistanceBinned):
        pass

    original, attacker = rounded_frames()
    attack = LinkageAttack(original, 0.1, 0.01, 10, key_columns=["k"], sensitive_columns=["s"])
    monkeypatch.setattr(pellow, "EarthMoversDistanceBinned", Mine)
    with pytest.raises(ValueError, match=r"^The histogram of sensitive column 's' would need more than 2\*\*53 bins"):
        attack.get_attacks(attacker)


@pytest.mark.parametrize(
    "original_s,attacker_s,where",
    [
        ([-1e308, 1e308, 0.0], [0.0, 1.0, 2.0], "the frame"),
        ([0.0, 1.0, 2.0], [-1e308, 1e308, 0.0], "the frame"),
        ([0.0, 1e308, 1.0], [-1e308, 0.0, 1.0], "both frames"),
    ],
    ids=["original", "attacker", "together"],
)
def test_a_span_wider_than_the_largest_float_is_refused_naming_the_column(original_s, attacker_s, where):
    original = pd.DataFrame({"k": ["a", "a", "b"], "s": original_s})
    attacker = original.assign(s=attacker_s)
    attack = LinkageAttack(original, 0.1, 0.5, 10, key_columns=["k"], sensitive_columns=["s"])
    with pytest.raises(ValueError, match=rf"^Sensitive column 's' spans \[-1e\+308, 1e\+308\] in {where}, wider"):
        attack.get_attacks(attacker)


@pytest.mark.parametrize("cell,type_name", [([1], "list"), ({"a": 1}, "dict"), ({1}, "set")],
                         ids=["list", "dict", "set"])
@pytest.mark.parametrize("where", ["original", "attacker", "get_vulnerable"])
def test_key_values_that_cannot_be_hashed_are_refused_naming_the_column(cell, type_name, where):
    plain_frame = pd.DataFrame({"k": ["a", "b", "a"], "s": [1.0, 2.0, 3.0]})
    odd = plain_frame.assign(k=pd.Series(["a", cell, "a"], dtype=object))
    original = odd if where == "original" else plain_frame
    attack = LinkageAttack(original, 0.1, 0.5, 10, key_columns=["k"], sensitive_columns=["s"])
    frame_text = {"original": "the original frame", "attacker": "the attacker's frame", "get_vulnerable": "the frame"}
    message = f"^Key column 'k' holds values of type {type_name} in {frame_text[where]}, which cannot be grouped"
    with pytest.raises(TypeError, match=message):
        if where == "get_vulnerable":
            attack.get_vulnerable(odd)
        else:
            attack.get_attacks(odd if where == "attacker" else plain_frame)
