"""A rule's pandas text and its SQL text select the rows its filter selects.

SQLite is the reference for SQL: each frame is loaded into an in-memory table, with a missing
value as NULL, and the rule's SQL text is the WHERE clause.
"""
import sqlite3

import numpy as np
import pandas as pd
import pytest

from orvane.metadata.rules.comparator import Equals, GreaterThan, IsIn, LowerThan, ValueRange
from orvane.metadata.rules.function import Sum, Upper
from orvane.metadata.rules.logic import And, IsNull, Negate, Not, Or
from orvane.metadata.rules.node import Column, Value

META = object()  # any metadata that is not a date-time one
ROW = "row position"


def col(name):
    return Column(name, meta=META)


def frame():
    return pd.DataFrame({
        "c": ["u", "v", None, "u", "w", None],
        "n": [1.0, np.nan, 3.0, 2.0, np.nan, 0.5],
        "m": [1.0, 2.0, np.nan, 2.0, np.nan, 7.0],
    })


def sql_rows(df, where):
    con = sqlite3.connect(":memory:")
    try:
        quoted = ['"%s"' % name.replace('"', '""') for name in [ROW, *df.columns]]
        con.execute("CREATE TABLE t (%s)" % ", ".join(quoted))
        rows = [[i, *(None if pd.isna(v) else v for v in r)] for i, r in enumerate(df.itertuples(index=False))]
        con.executemany("INSERT INTO t VALUES (%s)" % ", ".join("?" * len(quoted)), rows)
        return sorted(r[0] for r in con.execute('SELECT "%s" FROM t WHERE %s' % (ROW, where)))
    finally:
        con.close()


def assert_texts_select_what_filter_selects(rule, df):
    wanted = [df.index.get_loc(i) for i in rule.filter(df).index]
    mask = eval(rule.to_pd_str(df_name="df"), {"df": df, "pd": pd})
    assert list(np.flatnonzero(np.asarray(mask, dtype=bool))) == wanted, rule.to_pd_str(df_name="df")
    assert sql_rows(df, rule.to_sql_str()) == wanted, rule.to_sql_str()


c, n, m = col("c"), col("n"), col("m")
u = Value("u")

RULES = [
    Equals(c, u),
    Not(Equals(c, u)),
    Not(Not(Equals(c, u))),
    Equals(c, Value(None)),
    Not(Equals(c, Value(None))),
    IsNull(c),
    Not(IsNull(c)),
    Not(Not(IsNull(c))),
    IsIn(c, [u, Value("w")]),
    Not(IsIn(c, [u, Value("w")])),
    IsIn(c, [u, Value(None)]),
    Not(IsIn(c, [u, Value(None)])),
    GreaterThan(n, Value(1)),
    Not(GreaterThan(n, Value(1))),
    Not(LowerThan(n, Value(2), inclusive=True)),
    ValueRange(n, [Value(1), Value(3)]),
    Not(ValueRange(n, [Value(1), Value(3)])),
    Not(ValueRange(n, [Value(1), Value(3)], low_inclusive=False)),
    Equals(n, m),
    Not(Equals(n, m)),
    Not(Equals(Sum([n, m]), Value(4.0))),
    Not(Equals(Negate(n), Value(-3.0))),
    Not(Equals(Upper([c]), Value("U"))),
    And([Not(Equals(c, u)), Not(GreaterThan(n, Value(2)))]),
    Or([Not(Equals(c, u)), GreaterThan(n, Value(2))]),
    Not(And([Equals(c, u), GreaterThan(n, Value(1))])),
    Not(Or([Equals(c, u), GreaterThan(n, Value(2))])),
    Not(And([IsNull(c), IsNull(n)])),
]


@pytest.mark.parametrize("rule", RULES, ids=repr)
def test_rendered_rule_selects_what_filter_selects(rule):
    assert_texts_select_what_filter_selects(rule, frame())


NAMES = [
    "a.b", "my col", "it's", 'q"uote', "back\\slash", "select", "NULL", "a]b", "[a]", "`tick`", "a=b",
    "größe", "1st", "x'); DROP TABLE t; --", 'x" = "x', "a -- b", "line\nbreak",
]


@pytest.mark.parametrize("name", NAMES, ids=repr)
@pytest.mark.parametrize("make", [
    lambda x: Equals(x, Value("u")),
    lambda x: Not(Equals(x, Value("u"))),
    lambda x: Or([IsNull(x), Equals(x, Value("v"))]),
], ids=["equals", "not-equals", "null-or-equals"])
def test_odd_column_names_select_their_own_column(name, make):
    # The other column holds other values under a name the odd one may be read as ("b" of "a.b").
    df = pd.DataFrame({name: ["u", None, "v", "x"], "b": ["v", "u", "u", "u"], "a": ["v", "u", "u", "u"]})
    assert_texts_select_what_filter_selects(make(col(name)), df)
