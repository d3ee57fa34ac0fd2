import itertools

import numpy as np
import pandas as pd
import pytest

from orvane.metadata.rules.comparator import Equals, GreaterThan, IsIn, ValueRange
from orvane.metadata.rules.function import Length
from orvane.metadata.rules.helpers import (
    _get_null_cols_equals, _get_null_cols_isin, get_all_cols, get_null_cols, is_consistent_rule,
    parse_date_interval, parse_float_interval)
from orvane.metadata.rules.logic import And, IsNull, Not, Or
from orvane.metadata.rules.node import Column, TableColumn, UnhappyFlowNode, Value

META = object()
A = Column("A", meta=META)
B = Column("B", meta=META)


def null(c):
    return IsNull(c)


# (rule, (null_cols, not_null_cols))
CASES = [
    (null(A), (["A"], [])),
    (Not(null(A)), ([], ["A"])),
    (Not(Not(null(A))), ([], [])),
    (null(Length([A])), ([], [])),
    (Equals(A, Value(None)), (["A"], [])),
    (Not(Equals(A, Value(None))), ([], ["A"])),
    (Equals(A, Value(5)), ([], ["A"])),
    (Not(Equals(A, Value(5))), ([], [])),
    (Equals(Value(5), A), ([], [])),
    (Equals(A, B), ([], [])),
    (Equals(A, UnhappyFlowNode()), ([], ["A"])),
    (IsIn(A, [Value(None), Value(None)]), (["A"], [])),
    (IsIn(A, [Value(1), Value(2)]), ([], ["A"])),
    (IsIn(A, [Value(None), Value(1)]), ([], [])),
    (IsIn(A, []), (["A"], [])),
    (Not(IsIn(A, [])), ([], [])),
    (IsIn(A, [Value(1), B]), ([], [])),
    (Not(IsIn(A, [Value(1), Value(2)])), ([], [])),
    (Not(IsIn(A, [Value(None)])), ([], ["A"])),
    (And([null(A), Equals(B, Value(1))]), (["A"], ["B"])),
    (Or([null(A), Not(null(A))]), ([], [])),
    (Or([null(A), And([null(A), null(B)])]), (["A"], [])),
    (Or([Equals(A, Value(1)), IsIn(A, [Value(2)])]), ([], ["A"])),
    (Not(And([null(A), Equals(B, Value(1))])), ([], [])),
    (Not(And([null(A), null(B)])), ([], [])),
    (Not(Or([null(A), Equals(B, Value(1))])), ([], ["A"])),
    (Not(Or([null(A), Equals(B, Value(None))])), ([], ["A", "B"])),
    ([null(A), [null(A), (null(B),)]], (["A", "A", "B"], [])),
    (GreaterThan(A, Value(1)), ([], [])),
    (Length([A]), ([], [])),
    (None, ([], [])),
]


@pytest.mark.parametrize("rule, expected", CASES, ids=[repr(c[0]) for c in CASES])
def test_forced_columns(rule, expected):
    assert get_null_cols(rule) == expected


def test_forced_columns_are_really_forced():
    # Every claim of the analysis holds on every row that satisfies the rule, over all frames of
    # two columns with values None, 1 and 2.
    cells = [None, 1, 2]
    frame = pd.DataFrame(list(itertools.product(cells, cells)), columns=["A", "B"], dtype=object)
    for rule, _ in CASES:
        if rule is None or isinstance(rule, (list, Length)) or not hasattr(rule, "filter"):
            continue
        try:
            kept = rule.filter(frame)
        except TypeError:
            continue
        null_cols, not_null_cols = get_null_cols(rule)
        for c in null_cols:
            assert kept[c].isna().all(), rule
        for c in not_null_cols:
            assert kept[c].notna().all(), rule


@pytest.mark.parametrize("rule, consistent", [
    (And([IsNull(TableColumn("A")), Not(IsNull(TableColumn("A")))]), False),
    (And([IsNull(TableColumn("A")), Not(IsNull(TableColumn("B")))]), True),
    (And([null(A), Equals(A, Value(1))]), False),
    (Or([null(A), Not(null(A))]), True),
    (GreaterThan(A, Value(1)), True),
], ids=repr)
def test_consistency(rule, consistent):
    assert is_consistent_rule(rule) is consistent


def test_internal_forms_and_all_columns():
    assert _get_null_cols_equals(Equals(A, Value(None)), inverse=True) == ([], ["A"])
    assert _get_null_cols_isin(IsIn(A, [Value(1)])) == ([], ["A"])
    assert sorted(get_all_cols(Equals(A, B))) == ["A", "B"]
    assert get_all_cols(And([null(A), Equals(A, Value(1))])) == ["A"]
    assert get_all_cols(Equals(Value(1), Value(2))) == []
    assert get_null_cols(null(TableColumn("c", "t"))) == (["t.c"], [])
    with pytest.raises(AttributeError):
        get_all_cols([A])


# --- interval texts ----------------------------------------------------------------------------------

def filtered_values(rule, values):
    from orvane.metadata.value.float import Float

    df = pd.DataFrame({"p": values})
    rule.set_meta({"p": Float("p")})
    return rule.filter(df)["p"].tolist()


@pytest.mark.parametrize("text, kept", [
    ("[1, 3]", [1.0, 2.0, 3.0]),
    ("(1, 3]", [2.0, 3.0]),
    ("[1, 3)", [1.0, 2.0]),
    ("  ( 1 ,3 )  ", [2.0]),
    ("[-inf, 2)", [-np.inf, 1.0]),
    ("(2, inf]", [3.0, np.inf]),
    ("[2, 2]", [2.0]),
    ("[1e0, 2.5e0]", [1.0, 2.0]),
], ids=["closed", "open low", "open high", "blanks", "minus infinity", "infinity", "one point", "exponents"])
def test_float_interval_keeps_the_values_inside(text, kept):
    rule = parse_float_interval("p", text)
    assert isinstance(rule, ValueRange) and rule.v1 == Column("p")
    assert filtered_values(rule, [-np.inf, 1.0, 2.0, 3.0, np.inf, np.nan]) == kept


@pytest.mark.parametrize("text, why", [
    ("[1, 3", "is malformed: expected '[' or '(', two ends separated by a comma, then ']' or ')'"),
    ("1, 3", "is malformed: expected '[' or '(', two ends separated by a comma, then ']' or ')'"),
    ("[1; 3]", "is malformed: expected '[' or '(', two ends separated by a comma, then ']' or ')'"),
    ("[1, 2, 3]", "is malformed: expected '[' or '(', two ends separated by a comma, then ']' or ')'"),
    ("[]", "is malformed: expected '[' or '(', two ends separated by a comma, then ']' or ')'"),
    ("[, 3]", "has an end that is not a number, -inf or inf: ''"),
    ("[one, 3]", "has an end that is not a number, -inf or inf: 'one'"),
    ("[nan, 3]", "has an end that is not a number, -inf or inf: 'nan'"),
    ("[2, 2)", "is empty"),
    ("(inf, inf]", "is empty"),
    ("[3, 1]", "is reversed: its low end is above its high end"),
], ids=["no close", "no brackets", "no comma", "three ends", "nothing", "empty end", "word", "nan",
        "empty", "empty at infinity", "reversed"])
def test_bad_float_interval_names_column_and_text(text, why):
    with pytest.raises(ValueError) as e:
        parse_float_interval("price", text)
    assert str(e.value) == f"Interval {text!r} for column 'price' {why}"


def test_date_interval_reads_ends_with_the_format():
    rule = parse_date_interval("when", "[Mar 01, 2019, Mar 05, 2019)", "%b %d, %Y")
    assert [v.value for v in rule.v2] == [pd.Timestamp("2019-03-01"), pd.Timestamp("2019-03-05")]
    assert (rule.low_inclusive, rule.high_inclusive) == (True, False)
    rule = parse_date_interval("when", "(2019-03-01 10:00:00,2019-03-01 11:00:00]", "%Y-%m-%d %H:%M:%S")
    assert [v.value for v in rule.v2] == [pd.Timestamp("2019-03-01 10:00"), pd.Timestamp("2019-03-01 11:00")]


@pytest.mark.parametrize("text, fmt, why", [
    ("[2019-03-01, 01/04/2019]", "%Y-%m-%d", "has ends that cannot be read with the date format '%Y-%m-%d', or is "
     "malformed: expected '[' or '(', two dates separated by a comma, then ']' or ')'"),
    ("[2019-03-01 2019-04-01]", "%Y-%m-%d", "has ends that cannot be read with the date format '%Y-%m-%d', or is "
     "malformed: expected '[' or '(', two dates separated by a comma, then ']' or ')'"),
    ("2019-03-01, 2019-04-01", "%Y-%m-%d",
     "is malformed: expected '[' or '(', two ends separated by a comma, then ']' or ')'"),
    ("[2019-04-01, 2019-03-01]", "%Y-%m-%d", "is reversed: its low end is above its high end"),
    ("(2019-04-01, 2019-04-01]", "%Y-%m-%d", "is empty"),
], ids=["other format", "no comma", "no brackets", "reversed", "empty"])
def test_bad_date_interval_names_column_and_text(text, fmt, why):
    with pytest.raises(ValueError) as e:
        parse_date_interval("when", text, fmt)
    assert str(e.value) == f"Interval {text!r} for column 'when' {why}"


@pytest.mark.parametrize("call, text", [
    (lambda: parse_float_interval(3, "[1, 2]"), "Argument 'col' has incorrect type (expected str, got int)"),
    (lambda: parse_float_interval("p", 1.5), "Argument 'text' has incorrect type (expected str, got float)"),
    (lambda: parse_date_interval("p", "[1, 2]", None),
     "Argument 'date_format' has incorrect type (expected str, got NoneType)"),
], ids=["column", "text", "format"])
def test_interval_parsers_check_argument_types(call, text):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == text
