import itertools

import numpy as np
import pandas as pd
import pytest

from orvane.metadata.rules.comparator import Equals, GreaterThan, IsIn
from orvane.metadata.rules.function import Length
from orvane.metadata.rules.helpers import (
    _get_null_cols_equals, _get_null_cols_isin, get_all_cols, get_null_cols, is_consistent_rule)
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
