"""Marginal distributions as rules: the accepted and refused inputs, the rules each pair becomes
and the rows they select (checked against the same condition written in pandas), the joint list,
the mapping behaviour, and `TrueRule`."""
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from orvane.metadata.factory import MetaExtractor
from orvane.metadata.rules.comparator import Equals, ValueRange
from orvane.metadata.rules.exceptions import InvalidMarginal
from orvane.metadata.rules.logic import And
from orvane.metadata.rules.marginals import Marginals, RuleInputType, TrueRule
from orvane.model.factory import ModelFactory

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(scope="module")
def models():
    """(frame, data-frame model) of a shared frame, built once per module."""
    cache = {}

    def get(name, shared_frame):
        if name not in cache:
            df = shared_frame(name + ".csv")
            cache[name] = (df, ModelFactory()(MetaExtractor.extract(df)))
        return cache[name]

    return get


@pytest.fixture
def diamonds(models, shared_frame):
    return models("diamonds", shared_frame)


@pytest.fixture
def small():
    df = pd.DataFrame({"code": ["0", "1", "0", "1", "1"], "n": [0, 1, 0, 1, 1], "v": [1.0, 60.0, 20.0, 75.0, 49.0]})
    return df, ModelFactory()(MetaExtractor.extract(df))


def error_of(call):
    try:
        call()
    except Exception as e:  # noqa: BLE001 - the table compares every kind of error
        return type(e), str(e)
    return None


class Text(str):
    pass


# (explicit marginals, (error type, message) or None)
INPUTS = [
    ({"code": [("0", 0.3), ("1", 0.7)]}, None),
    ({"code": [["0", 0.99999]]}, None),
    ({"code": [("0", 1.00001)]}, None),
    ({"n": [(0, 0.5), (1, 0.5)]}, None),
    ({"code": [("0", np.float64(0.5)), ("1", True and 0.5)]}, None),
    ({"v": [("[0.0, 50.0)", 0.5), ("[50.0, inf]", 0.5)]}, None),
    ({"code": [("0", 0.99998)]}, (InvalidMarginal, "Marginal probabilities do not add up to 1 for 'code'")),
    ({"code": [("0", 1.00002)]}, (InvalidMarginal, "Marginal probabilities do not add up to 1 for 'code'")),
    ({"code": []}, (InvalidMarginal, "Marginal probabilities do not add up to 1 for 'code'")),
    ({"code": [("0", 1.5), ("1", -0.5)]},
     (InvalidMarginal, "Marginal probabilities must lie between 0 and 1 for 'code', given 1.5")),
    ({"code": [("0", 10**400), ("1", 1 - 10**400)]},
     (InvalidMarginal, "Marginal probabilities must lie between 0 and 1 for 'code', given an integer beyond a "
                       "float's range")),
    ({"code": [("0", 1 - 10**5000), ("1", 10**5000)]},
     (InvalidMarginal, "Marginal probabilities must lie between 0 and 1 for 'code', given a negative integer beyond "
                       "a float's range")),
    ({"code": [("0", 2), ("1", -1)]},
     (InvalidMarginal, "Marginal probabilities must lie between 0 and 1 for 'code', given 2")),
    ({"gone": [("0", 1.0)]},
     (InvalidMarginal, "Column 'gone' not found in learned values for the given synthesizer.")),
    ({"gone": [("0", 0.5)]}, (InvalidMarginal, "Marginal probabilities do not add up to 1 for 'gone'")),
    ([("code", [("0", 1.0)])], (TypeError, "Argument 'explicit_marginals' has incorrect type (expected dict, got list)")),
    (None, (TypeError, "Argument 'explicit_marginals' has incorrect type (expected dict, got NoneType)")),
    ({3: [("0", 1.0)]}, (TypeError, "column name in explicit marginals must be type str, got type '<class 'int'>'")),
    ({"code": (("0", 1.0),)},
     (TypeError, "marginals for each column must be contained in a list, got type '<class 'tuple'>'")),
    ({"code": [("0", 1.0, 2)]}, (ValueError, "too many values to unpack (expected 2)")),
    ({"code": [5]}, (TypeError, "cannot unpack non-iterable int object")),
    ({"code": [(pd.NA, 1.0)]}, (TypeError, "rule in marginal must be type str, got type '<class 'pandas._libs.missing.NAType'>'")),
    ({"code": [(np.int64(0), 1.0)]},
     (TypeError, "rule in marginal must be type str, got type '<class 'numpy.int64'>'")),
    ({"code": [("0", "1")]}, (TypeError, "marginal probabilities must be numeric, got type '<class 'str'>'")),
    ({"code": [("0", np.float32(1))]},
     (TypeError, "marginal probabilities must be numeric, got type '<class 'numpy.float32'>'")),
    ({Text("code"): [("0", 1.0)]}, (TypeError, "Argument 'col' has incorrect type (expected str, got Text)")),
    ({"code": [("0", 0.5)], "v": [(3, 1.0)]},
     (InvalidMarginal, "Marginal probabilities do not add up to 1 for 'code'")),
    ({"v": [(50, 1.0)], "code": [("0", 0.5)]},
     (TypeError, "Rule string for column v should be an interval string, as column is continuous, got type <class 'int'>")),
    ({"code": [("0", 0.5)], "v": [("[0, 1]", "x")]},
     (TypeError, "marginal probabilities must be numeric, got type '<class 'str'>'")),
    ({"v": [(50, 1.0)]},
     (TypeError, "Rule string for column v should be an interval string, as column is continuous, got type <class 'int'>")),
    ({"v": [("[50, 10]", 1.0)]}, (ValueError, "Interval '[50, 10]' for column 'v' is reversed: its low end is above its high end")),
    ({"v": [("50 to 60", 1.0)]},
     (ValueError, "Interval '50 to 60' for column 'v' is malformed: expected '[' or '(', two ends separated by a comma, then ']' or ')'")),
]


@pytest.mark.parametrize("explicit, expected", INPUTS, ids=[
    "categories", "sum just under", "sum just over", "integer categories", "numpy float and bool", "intervals",
    "sum too low", "sum too high", "no pairs", "probability outside [0, 1]", "integer past a float",
    "negative integer past a float", "integer outside [0, 1]", "column not modelled",
    "sum checked first", "list", "none", "key not text", "tuple of pairs", "three members", "not a pair",
    "pandas NA category", "numpy integer category", "text probability", "numpy float32 probability",
    "key of a text subclass", "value fault of an earlier column", "parse fault before a later value fault",
    "type fault of a later column first",
    "number on a continuous column", "reversed interval", "malformed interval"])
def test_accepted_and_refused_inputs(small, explicit, expected):
    df, model = small
    assert error_of(lambda: Marginals(explicit, model)) == expected


def test_rules_are_bound_to_the_frame_metadata_and_keep_the_probabilities(small):
    df, model = small
    marginals = Marginals({"code": [("0", 0.3), ("1", 0.7)]}, model)
    pairs = marginals["code"]
    assert pairs is marginals.marginals["code"]
    assert [type(r) for r, _ in pairs] == [Equals, Equals] and [p for _, p in pairs] == [0.3, 0.7]
    assert pairs[0][0].v1.meta is model.meta["code"]
    assert list(marginals) == ["code"] and len(marginals) == 1 and "code" in marginals


@pytest.mark.parametrize("explicit, pandas", [
    ({"code": [("0", 1.0)]}, lambda df: df.code == "0"),
    ({"n": [(0, 1.0)]}, lambda df: df.n == 0),
    ({"code": [(0, 1.0)]}, lambda df: df.code == 0),
], ids=["text category", "integer category", "integer against texts"])
def test_a_category_keeps_its_type(small, explicit, pandas):
    df, model = small
    (rule, _), = Marginals(explicit, model).get_joined_probs()
    pd.testing.assert_frame_equal(rule.filter(df), df[pandas(df)])


@pytest.mark.parametrize("missing", [None, np.nan, np.float64("nan")], ids=["None", "nan", "numpy nan"])
@pytest.mark.parametrize("column, present, pandas", [
    ("code", "0", lambda df: df.code == "0"),
    ("v", "[0, 50)", lambda df: (df.v >= 0) & (df.v < 50)),
], ids=["discrete", "continuous"])
def test_a_missing_category_selects_the_missing_cells(column, present, pandas, missing):
    df = pd.DataFrame({"code": ["0", "1", None, "1", "0", None], "v": [1.0, np.nan, 20.0, 75.0, np.nan, 49.0]})
    model = ModelFactory()(MetaExtractor.extract(df))
    (rule, share), (gap, gap_share) = Marginals({column: [(present, 0.7), (missing, 0.3)]}, model)[column]
    assert (share, gap_share) == (0.7, 0.3)
    pd.testing.assert_frame_equal(gap.filter(df), df[df[column].isna()])
    pd.testing.assert_frame_equal(rule.filter(df), df[pandas(df)])
    assert gap.to_pd_str("df") == f"(df['{column}'].isna())" and gap.to_sql_str() == f"({column} IS NULL)"


def test_joint_rules_of_diamonds_select_what_pandas_selects(diamonds):
    df, model = diamonds
    cuts = ["Fair", "Good", "Very Good", "Premium", "Ideal"]
    prices = [("[0, 1000)", 0, 1000, True, False), ("[1000, 5000]", 1000, 5000, True, True),
              ("(5000, 1e4)", 5000, 1e4, False, False), ("[10000, inf]", 10000, np.inf, True, True)]
    explicit = {"cut": [(c, 0.2) for c in cuts], "price": [(text, 0.25) for text, *_ in prices]}
    joined = Marginals(explicit, model).get_joined_probs()
    assert len(joined) == 20
    for (rule, probability), (cut, (_, lo, hi, lo_in, hi_in)) in zip(
            joined, [(c, p) for c in cuts for p in prices]):
        above = df.price >= lo if lo_in else df.price > lo
        below = df.price <= hi if hi_in else df.price < hi
        pd.testing.assert_frame_equal(rule.filter(df), df[(df.cut == cut) & above & below])
        assert probability == pytest.approx(0.05)


def test_date_interval_of_taxis_selects_what_pandas_selects(models, shared_frame):
    df, model = models("taxis", shared_frame)
    explicit = {"pickup": [("[2019-03-01 00:00:00, 2019-03-10 12:00:00)", 0.4),
                           ("[2019-03-10 12:00:00, 2019-04-01 00:00:00]", 0.6)],
                "payment": [("cash", 0.5), ("credit card", 0.5)]}
    joined = Marginals(explicit, model).get_joined_probs()
    stamps = pd.to_datetime(df.pickup)
    edges = [(pd.Timestamp("2019-03-01"), pd.Timestamp("2019-03-10 12:00"), False),
             (pd.Timestamp("2019-03-10 12:00"), pd.Timestamp("2019-04-01"), True)]
    expected = [(lo, hi, closed, pay) for lo, hi, closed in edges for pay in ("cash", "credit card")]
    for (rule, _), (lo, hi, closed, pay) in zip(joined, expected):
        inside = (stamps >= lo) & ((stamps <= hi) if closed else (stamps < hi))
        selected = df[inside & (df.payment == pay)]
        assert len(selected) > 0
        pd.testing.assert_frame_equal(rule.filter(df), selected)


@pytest.mark.parametrize("zone", ["UTC", "Europe/Berlin", "America/New_York"])
def test_date_intervals_of_a_zoned_column_are_wall_times_of_its_zone(zone):
    # hourly over the spring change of the clocks in both zones that change them (2020-03-08 in
    # New York, 2020-03-29 in Berlin); the 02:30 end lies in the hour Berlin skips
    stamps = pd.date_range("2020-03-07", "2020-03-30", freq="H", tz=zone)
    df = pd.DataFrame({"t": stamps, "n": np.arange(len(stamps)) % 5})
    model = ModelFactory()(MetaExtractor.extract(df))
    texts = ["[2020-03-07 00:00:00, 2020-03-08 02:30:00)", "[2020-03-08 02:30:00, 2020-03-29 02:30:00)",
             "[2020-03-29 02:30:00, 2020-03-30 00:00:00]"]
    pairs = Marginals({"t": [(text, 1 / 3) for text in texts]}, model)["t"]

    def placed(text):  # a skipped time is the first time after the gap
        return pd.Timestamp(text).tz_localize(zone, nonexistent="shift_forward")

    ends = [placed("2020-03-07"), placed("2020-03-08 02:30"), placed("2020-03-29 02:30"), placed("2020-03-30")]
    for k, (rule, _) in enumerate(pairs):
        closed = df.t <= ends[k + 1] if k == 2 else df.t < ends[k + 1]
        selected = rule.filter(df)
        pd.testing.assert_frame_equal(selected, df[(df.t >= ends[k]) & closed])
        assert len(selected) > 0
    assert sum(len(rule.filter(df)) for rule, _ in pairs) == len(df)


def test_date_column_without_a_format_is_refused(models, shared_frame):
    df, model = models("taxis", shared_frame)
    meta = model["pickup"].meta
    fmt = meta.date_format
    meta.date_format = None
    try:
        with pytest.raises(ValueError) as e:
            Marginals({"pickup": [("[2019-03-01, 2019-04-01]", 1.0)]}, model)
    finally:
        meta.date_format = fmt
    assert str(e.value) == "column pickup has not been extracted and doesn't contain a date format"


def test_model_neither_discrete_nor_continuous_is_refused(small):
    df, model = small

    class Odd(dict):
        meta = model.meta

    with pytest.raises(TypeError) as e:
        Marginals({"code": [("0", 1.0)]}, Odd(code=object()))
    assert str(e.value) == ("Column 'code' has a model of class object that is neither discrete nor "
                            "continuous, so no marginal can be given for it")


def test_joint_list_in_lexicographic_order_with_products(small):
    df, model = small
    marginals = Marginals({"code": [("0", 0.3), ("1", 0.7)], "v": [("[0.0, 50.0)", 0.5), ("[50.0, 100.0)", 0.5)]},
                          model)
    joined = marginals.get_joined_probs()
    code, v = marginals["code"], marginals["v"]
    assert [rule for rule, _ in joined] == [And([c, i]) for c, _ in code for i, _ in v]
    assert joined[1][0].arguments[0] is code[0][0] and joined[2][0].arguments[1] is v[0][0]  # shared members
    assert [float(p) for _, p in joined] == pytest.approx([0.15, 0.15, 0.35, 0.35])
    assert all(type(p) is np.float64 for _, p in joined)
    assert marginals.get_joined_probs()[0][0] is not joined[0][0]  # new conjunctions on each call
    (rule, p), = Marginals({"n": [(0, 1)]}, model).get_joined_probs()
    assert type(p) is np.int64 and p == 1 and rule == And([Equals(rule.arguments[0].v1, rule.arguments[0].v2)])


def test_no_marginals_give_the_true_rule():
    marginals = Marginals({}, None)
    assert len(marginals) == 0 and list(marginals) == []
    (rule, p), = marginals.get_joined_probs()
    assert type(rule) is TrueRule and p == 1.0 and type(p) is float


def test_mapping_lookups(small):
    df, model = small
    marginals = Marginals({"code": [("0", 1.0)]}, model)
    with pytest.raises(KeyError):
        marginals["v"]
    for lookup in (lambda: 3 in marginals, lambda: marginals.get(3, None), lambda: marginals[3]):
        with pytest.raises(TypeError, match=r"^Argument 'k' has incorrect type \(expected str, got int\)$"):
            lookup()
    assert marginals == {"code": marginals["code"]}


def test_true_rule():
    rule = TrueRule()
    assert rule.to_pd_str("anything") == "df.all(axis=1) + (~df.all(axis=1))"
    assert rule.get_children() == [] and rule.get_children() is not rule.get_children()
    assert TrueRule.__doc__ == "Generic Rule that always returns true"
    with pytest.raises(NotImplementedError):
        rule.to_sql_str()
    with pytest.raises(TypeError):
        rule.to_pd_str(None)
    df = pd.DataFrame({"a": [3, 1, 2]}, index=["x", "y", "x"])
    kept = rule.filter(df)
    pd.testing.assert_frame_equal(kept, df)
    assert kept is not df
    assert rule.filter(df.iloc[:0]).empty
    assert rule == TrueRule() and repr(rule) == "TrueRule()"


def test_rule_input_type():
    assert RuleInputType.__args__ == (str, int, float)


def test_importing_the_module_does_not_load_the_model_package():
    code = ("import sys; import orvane.metadata.rules.marginals; "
            "print(any(m.startswith('orvane.model') for m in sys.modules))")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, cwd=HERE)
    assert out.stdout.strip() == "False", out.stderr
