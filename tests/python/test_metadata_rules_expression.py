import numpy as np
import pandas as pd
import pytest

from orvane.metadata.rules.expression import Expression
from orvane.metadata.rules.node import Column, TableColumn


@pytest.fixture
def frame():
    return pd.DataFrame({"B": [1, 2, 3], "C": [0.5, -1.0, 2.0], "my col": [1, 1, 0], "s": ["a", "b", "c"]})


def test_apply_returns_a_new_frame_with_the_derived_column(frame):
    before = frame.copy()
    out = Expression(Column("A"), "2 * B + C").apply(frame)
    pd.testing.assert_series_equal(out["A"], 2 * frame["B"] + frame["C"], check_names=False)
    pd.testing.assert_frame_equal(frame, before)
    replaced = Expression(Column("B"), "B * 10").apply(frame)
    assert list(replaced.columns) == list(frame.columns)
    assert replaced["B"].tolist() == [10, 20, 30]
    pd.testing.assert_frame_equal(replaced.drop(columns="B"), frame.drop(columns="B"))


@pytest.mark.parametrize("expr, expected", [
    ("sin(B) + abs(C) ** 2", np.sin([1, 2, 3]) + np.abs([0.5, -1.0, 2.0]) ** 2),
    ("arctan2(B, C) > 0 and not B == 2", [True, False, True]),
    ("`my col` * 3 - 1e-1", [2.9, 2.9, -0.1]),
    ("(B >= 2) | (C < 0)", [False, True, True]),
    ("B != 2 & ~(C <= .5)", None),
    ("s == 'b'", [False, True, False]),
    ('s == "it\'s"', [False, False, False]),
], ids=repr)
def test_allowed_expressions(frame, expr, expected):
    out = Expression(TableColumn("target value"), expr).apply(frame)
    if expected is not None:
        np.testing.assert_allclose(out["target value"].astype(float), np.asarray(expected, dtype=float))


@pytest.mark.parametrize("expr", [
    "@B", "B.sum()", "B .sum()", "__import__('os')", "B.__class__", "lambda: 1", "B[0]", "[1, 2]",
    "f'{B}'", "'''x''' + s", "'a' 'b'", "B\n+ 1", "A = B", "B if C else 1", "{1: 2}", "print(B)",
    "1j * B", "B; C", "B := 1", "B\\\n+1", "s == 'x", "`my col", "pd.eval('1')", "ｅｖａｌ(B)",
], ids=repr)
def test_refused_expressions(frame, expr):
    with pytest.raises(ValueError, match="is not allowed"):
        Expression(Column("A"), expr).apply(frame)


def test_errors_of_the_evaluation_reach_the_caller(frame):
    with pytest.raises(Exception) as e:
        Expression(Column("A"), "missing + 1").apply(frame)
    assert not isinstance(e.value, ValueError) or "is not allowed" not in str(e.value)


def test_texts():
    e = Expression(Column("A"), "2 * B + C")
    assert e.to_pd_str("df") == "df.eval('A = 2 * B + C')"
    assert repr(e) == "Expression(column=Column(column_name='A'), expr=2 * B + C)"
    quoted = Expression(Column("it's"), "s == 'x\\y'")
    assert quoted.to_pd_str("df") == "df.assign(**{'it\\'s': df.eval('s == \\'x\\\\y\\'')})"
    with pytest.raises(NotImplementedError):
        e.to_sql_str()
    children = e.get_children()
    children.append(1)
    assert e.get_children() == [e.column]
    with pytest.raises(TypeError) as err:
        e.to_pd_str(None)
    assert str(err.value) == "Argument 'df_name' has incorrect type (expected str, got NoneType)"


# Only a plain ASCII name can stand left of the evaluated assignment: pandas reads the others
# as broken syntax, folds "ﬁ" to "fi" and gives a backtick-quoted target a mangled name.
@pytest.mark.parametrize("target", [
    "A", "B", "_x1", "my col", "it's", "a.b", "a=b", "`t`", "ﬁ", "größe", "back\\slash", "lambda", "1st",
    "x'); import os; ('", "line\nbreak", "b\udcff",
], ids=repr)
@pytest.mark.parametrize("expr", ["2 * B + C", "`my col` * 3", "s == 'x\\'y'"], ids=repr)
def test_pandas_text_derives_the_frame_apply_gives(frame, target, expr):
    e = Expression(Column(target), expr)
    derived = eval(e.to_pd_str("df"), {"__builtins__": {}}, {"df": frame})
    pd.testing.assert_frame_equal(derived, e.apply(frame))


@pytest.mark.parametrize("expr, type_name", [(None, "NoneType"), (5, "int")])
def test_expression_must_be_text(expr, type_name):
    with pytest.raises(TypeError) as e:
        Expression(Column("A"), expr)
    assert str(e.value) == f"Argument 'expr' has incorrect type (expected str, got {type_name})"
    class Text(str):
        pass
    with pytest.raises(TypeError):
        Expression(Column("A"), Text("B"))
    assert Expression(object(), "B").expr == "B"


@pytest.mark.parametrize("target, shown", [("A", "not str 'A'"), (3, "not int 3")], ids=["column-name", "number"])
@pytest.mark.parametrize("call", [lambda e, df: e.apply(df), lambda e, df: e.to_pd_str("df")], ids=["apply", "text"])
def test_a_target_that_is_no_column_rule_is_a_type_error_naming_what_is_taken(frame, target, shown, call):
    e = Expression(target, "2 * B")  # any object is taken when the expression is built
    with pytest.raises(TypeError) as refused:
        call(e, frame)
    text = str(refused.value)
    assert text.startswith("The column of an Expression is a column rule such as Column(") and text.endswith(shown + ".")
