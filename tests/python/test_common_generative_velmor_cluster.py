"""Cluster: codes for the values of a column by k-means over their feature means, and values drawn
back from a code."""
import os
import subprocess
import sys
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy.cluster.vq import vq, whiten

from child_cases import damage_script, outcome, run_cases
from orvane.common.generative.velmor import Cluster


def float_features(df):
    return [c for c in df.columns if df[c].dtype == "float64" and not df[c].isna().any()]


def filled_means(df, idx, features):
    table = df[[idx, *features]].groupby(idx).mean()
    return table.fillna(table.dropna().mean())


@pytest.fixture
def taxis(shared_frame):
    return shared_frame("taxis.csv")


@pytest.fixture
def fitted_taxis(taxis):
    np.random.seed(3)
    return Cluster("pickup_zone", float_features(taxis), codes=12).fit(taxis), taxis


def test_features_leave_out_the_clustered_column():
    c = Cluster("id", ["a", "id", "b", "id"], 7)
    assert c.features == ["a", "b"] and c.idx == "id" and c.codes == 7
    assert Cluster(idx="id", features=("x",)).codes == 50


def test_fit_on_taxis_codes_every_zone_by_its_nearest_centroid(fitted_taxis):
    c, taxis = fitted_taxis
    zones = sorted(taxis["pickup_zone"].dropna().unique())
    assert list(c.custmap) == zones
    assert 1 <= len(c.book) <= 12 and c.book.shape[1] == len(c.features)
    whitened = whiten(filled_means(taxis, "pickup_zone", c.features).to_numpy())
    expected, _ = vq(whitened, c.book)
    assert [c.custmap[z] for z in zones] == expected.tolist()
    members = [v for values in c.catmap.values() for v in values]
    assert sorted(members) == zones and len(members) == len(zones)
    for code, values in c.catmap.items():
        assert values == sorted(values) and all(c.custmap[v] == code for v in values)


def test_a_value_without_a_feature_takes_the_mean_of_the_complete_values():
    df = pd.DataFrame({"id": ["a", "a", "b", "c", "c"], "x": [0.0, 2.0, 4.0, 7.0, 9.0],
                       "y": [1.0, 3.0, 5.0, np.nan, np.nan]})
    c = Cluster("id", ["x", "y"], codes=3).fit(df)
    # With as many codes as values, every value is a centroid of its own.
    filled = np.array([[1.0, 2.0], [4.0, 5.0], [8.0, 3.5]])
    assert sorted(map(tuple, np.round(c.book, 9))) == sorted(map(tuple, np.round(whiten(filled), 9)))


def test_unused_categories_get_no_code():
    df = pd.DataFrame({"g": pd.Categorical(["a", "b", "a", "c"], categories=["a", "b", "c", "zz"]),
                       "f": [1.0, 2.0, 3.0, 4.0]})
    np.random.seed(0)
    c = Cluster("g", ["f"], codes=3).fit(df)
    assert list(c.custmap) == ["a", "b", "c"]
    assert sorted(v for values in c.catmap.values() for v in values) == ["a", "b", "c"]


@pytest.mark.parametrize("codes, kept", [(50.0, 50), (np.float64(3.0), 3), (np.float32(2.0), 2), (np.int64(4), np.int64(4))],
                         ids=["float", "numpy-float64", "numpy-float32", "numpy-int"])
def test_a_whole_float_number_of_codes_counts_as_that_integer(shared_frame, codes, kept):
    stocks = shared_frame("stocks.csv")
    c = Cluster("symbol", ["price"], codes=codes)
    assert c.codes == kept and type(c.codes) is type(kept)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        c.fit(stocks)
    assert len(c.book) == min(kept, 5)


@pytest.mark.parametrize("codes, error, match", [
    (50.5, ValueError, r"^codes must be a whole number, got 50.5\.$"),
    (float("nan"), ValueError, "codes must be a whole number"),
    (float("inf"), ValueError, "codes must be a whole number"),
    ("50", TypeError, r"^Argument 'codes' has incorrect type \(expected int, got str\)$"),
    (True, TypeError, "Argument 'codes' has incorrect type"),
    (None, TypeError, "Argument 'codes' has incorrect type"),
], ids=["fraction", "nan", "inf", "text", "bool", "none"])
def test_other_numbers_of_codes_are_refused_at_construction(codes, error, match):
    with pytest.raises(error, match=match):
        Cluster("symbol", ["price"], codes=codes)


def test_five_stock_symbols_get_five_codes_with_a_warning(shared_frame):
    stocks = shared_frame("stocks.csv")
    c = Cluster("symbol", ["price"], codes=np.int64(50))
    with pytest.warns(UserWarning, match=r"^Column 'symbol' holds 5 distinct values, fewer than the 50 codes"):
        c.fit(stocks)
    assert len(c.book) == 5 and sorted(c.custmap.values()) == [0, 1, 2, 3, 4]
    assert all(len(v) == 1 for v in c.catmap.values())


def test_a_second_fit_keeps_the_first_codes(fitted_taxis):
    c, taxis = fitted_taxis
    custmap, book = dict(c.custmap), c.book.copy()
    other = pd.DataFrame({"pickup_zone": ["x", "y"], **{f: [0.0, 1.0] for f in c.features}})
    assert c.fit(other) is c
    assert c.custmap == custmap and (c.book == book).all()


@pytest.mark.parametrize("df, codes, error", [
    (pd.DataFrame({"id": pd.Series([], dtype=object), "x": pd.Series([], dtype=float)}), 5, ValueError),
    (pd.DataFrame({"id": [1, 2], "x": [0.0, 1.0]}), 0, ValueError),
    (pd.DataFrame({"id": [1, 2], "z": [0.0, 1.0]}), 2, KeyError),
    (pd.DataFrame({"id": [1, 2], "x": [np.nan, np.nan]}), 2, ValueError),
], ids=["empty", "no-codes", "missing-feature", "no-complete-value"])
def test_a_failed_fit_leaves_the_cluster_unfitted(df, codes, error):
    c = Cluster("id", ["x"], codes=codes)
    with pytest.raises(error):
        c.fit(df)
    assert c._fitted is False and not hasattr(c, "custmap")
    with pytest.raises(AttributeError):
        c.transform(df)


def test_transform_replaces_values_by_codes_in_place(fitted_taxis):
    c, taxis = fitted_taxis
    zone = taxis["pickup_zone"].dropna().iloc[0]
    df = pd.DataFrame({"pickup_zone": [zone, None, "Atlantis", zone], "n": [1, 2, 3, 4]})
    assert c.transform(df) is df
    assert df["pickup_zone"].iloc[[0, 3]].tolist() == [c.custmap[zone]] * 2
    assert df["pickup_zone"].iloc[[1, 2]].isna().all() and df["n"].tolist() == [1, 2, 3, 4]


def test_rows_without_a_value_take_no_part(taxis):
    c = Cluster("pickup_zone", float_features(taxis), codes=4).fit(taxis)
    assert taxis["pickup_zone"].isna().any()
    assert all(isinstance(k, str) for k in c.custmap)


def test_sample_draws_a_member_of_the_code(fitted_taxis):
    c, _ = fitted_taxis
    for code, members in c.catmap.items():
        assert c.sample(code) in members
        assert c.sample(float(code)) in members
    single = [code for code, members in c.catmap.items() if len(members) == 1]
    for code in single:
        assert {c.sample(code) for _ in range(5)} == set(c.catmap[code])
    with pytest.raises(KeyError):
        c.sample(len(c.book) + 10)


@pytest.mark.parametrize("code", [None, np.nan, pd.NA], ids=["none", "nan", "na"])
def test_sample_passes_a_missing_code_through_without_drawing(fitted_taxis, code):
    c, _ = fitted_taxis
    state = np.random.get_state()[1].copy()
    assert c.sample(code) is code
    assert c._sample_column([code, code], seeds=None)[0] is code
    assert (np.random.get_state()[1] == state).all()


def test_unseeded_draws_follow_the_global_generator(fitted_taxis):
    c, _ = fitted_taxis
    code = max(c.catmap, key=lambda k: len(c.catmap[k]))
    np.random.seed(11)
    first = [c.sample(code) for _ in range(20)]
    column = c._sample_column(np.full(20, float(code)))
    np.random.seed(11)
    assert [c.sample(code) for _ in range(20)] == first
    assert list(c._sample_column(np.full(20, float(code)))) == list(column)
    assert len(set(first)) > 1


SEEDS = ["entity-17", -5, 2**40 + 3, 2**80, 7.25, b"raw"]


@pytest.mark.parametrize("seed", SEEDS, ids=["text", "negative", "wide", "wider-than-64", "float", "bytes"])
def test_a_seed_repeats_its_draw_and_leaves_the_global_generator(fitted_taxis, seed):
    c, _ = fitted_taxis
    code = max(c.catmap, key=lambda k: len(c.catmap[k]))
    state = np.random.get_state()[1].copy()
    drawn = c.sample(code, seed=seed)
    assert all(c.sample(code, seed=seed) == drawn for _ in range(3))
    assert (np.random.get_state()[1] == state).all()
    assert c._sample_column([code], seeds=[seed])[0] == drawn


def test_equal_numbers_seed_alike(fitted_taxis):
    c, _ = fitted_taxis
    code = max(c.catmap, key=lambda k: len(c.catmap[k]))
    assert len({c.sample(code, seed=s) for s in (3, 3.0, np.int64(3), np.float32(3))}) == 1
    assert len({c.sample(code, seed=s) for s in range(40)}) > 1


def test_sample_column_keeps_the_series_and_draws_each_seed_alone(fitted_taxis):
    c, taxis = fitted_taxis
    codes = c.transform(taxis.head(50).copy())["pickup_zone"]
    codes.index = codes.index + 100
    seeds = [f"id-{i % 7}" for i in range(50)]
    out = c._sample_column(codes, seeds=seeds)
    assert out.index.equals(codes.index) and out.name == "pickup_zone"
    for code, seed, value in zip(codes, seeds, out):
        if np.isnan(code):
            assert np.isnan(value)
        else:
            assert value == c.sample(code, seed=seed) and value in c.catmap[int(code)]
    with pytest.raises(ValueError, match="seeds holds 2 values for 50 codes"):
        c._sample_column(codes, seeds=seeds[:2])


SCRIPT = """
import numpy as np, pandas as pd
from orvane.common.generative.velmor import Cluster
df = pd.DataFrame({"id": [f"v{i}" for i in range(40)], "x": np.arange(40.0) % 7, "y": np.arange(40.0) ** 0.5})
np.random.seed(0)
c = Cluster("id", ["x", "y"], codes=4).fit(df)
seeds = ["alpha", "beta", -3, 2**70, 1.5]
print([c.sample(code, seed=s) for code in sorted(c.catmap) for s in seeds])
print(list(c._sample_column([0, 1, 2, 3], seeds=seeds[:4])))
"""


def test_seeded_draws_repeat_across_processes():
    outputs = []
    for hash_seed in ("1", "2"):
        env = dict(os.environ, PYTHONHASHSEED=hash_seed)
        run = subprocess.run([sys.executable, "-c", SCRIPT], env=env, capture_output=True, text=True, check=True)
        outputs.append(run.stdout)
    assert outputs[0] == outputs[1] and outputs[0].count("'v") > 10


# A cluster's state as a damaged model file could restore it, and a draw from it: each case runs in
# one child process, so that a draw that reads past a list fails its case instead of killing the run.
DAMAGED_SCRIPT = damage_script("""
import numpy as np, pandas as pd
from orvane.common.generative.velmor import Cluster
df = pd.DataFrame({"id": [f"v{i}" for i in range(40)], "x": np.arange(40.0) % 7, "y": np.arange(40.0) ** 0.5})
""", """
np.random.seed(0)
c = Cluster("id", ["x", "y"], codes=4).fit(df)
""")

EMPTIED = "c.catmap = {k: [] for k in c.catmap}"
WITHOUT_1 = "c.catmap = {k: v for k, v in c.catmap.items() if k != 1}"
DAMAGED = {
    "no members, unseeded column": (EMPTIED, "c._sample_column([0.0, 1.0])", "ValueError",
                                    "Cluster 'id' holds no member of code 0 to draw a value from."),
    "no members, seeded column": (EMPTIED, "c._sample_column(pd.Series([0, 1]), seeds=['a', 'b'])", "ValueError",
                                  "Cluster 'id' holds no member of code 0 to draw a value from."),
    "no members, codes of objects": (EMPTIED, "c._sample_column(pd.Series([0, None], dtype=object))", "ValueError",
                                     "Cluster 'id' holds no member of code 0 to draw a value from."),
    "no members, one value": (EMPTIED, "c.sample(0)", "ValueError",
                              "Cluster 'id' holds no member of code 0 to draw a value from."),
    "no members, one seeded value": (EMPTIED, "c.sample(2.0, seed='a')", "ValueError",
                                     "Cluster 'id' holds no member of code 2.0 to draw a value from."),
    "members not a list": ("c.catmap = {k: 'abc' for k in c.catmap}", "c._sample_column([0.0])", "ValueError",
                           "Cluster 'id' holds 'abc' as the members of code 0, not a list of values."),
    "catmap not a dictionary": ("c.catmap = [['v1']]", "c._sample_column([0.0])", "ValueError",
                                "Cluster 'id' holds [['v1']] as its catmap, not a dictionary of codes."),
    "a code without its entry": (WITHOUT_1, "c._sample_column([0.0, 1.0])", "ValueError",
                                 "Cluster 'id' has no code 1.0 to draw a value for: its codes are [0, 2, 3]."),
    "a code of objects without its entry": (WITHOUT_1, "c._sample_column(pd.Series([1, None], dtype=object))",
                                            "ValueError",
                                            "Cluster 'id' has no code 1 to draw a value for: its codes are [0, 2, 3]."),
    # One value of a code the cluster does not hold is the mapping's missing key, as documented.
    "one value of a code without its entry": (WITHOUT_1, "c.sample(1)", "KeyError", "1"),
}


@pytest.fixture(scope="module")
def damaged_draws():
    return run_cases(DAMAGED_SCRIPT, {name: case[:2] for name, case in DAMAGED.items()})


@pytest.mark.parametrize("name", DAMAGED)
def test_draws_from_a_damaged_state_are_the_clusters_refusal(damaged_draws, name):
    assert outcome(damaged_draws, name) == list(DAMAGED[name][2:])
