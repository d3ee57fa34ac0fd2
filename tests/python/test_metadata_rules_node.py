import numpy as np
import pandas as pd
import pytest

from orvane.metadata.rules.base import GenericRule
from orvane.metadata.rules.comparator import Equals
from orvane.metadata.rules.node import AllColumns, Column, TableColumn, UnhappyFlowNode, Value
from orvane.metadata.value.datetime import BusDateTime, DateTime

META = object()  # any metadata that is not a date-time one


def col(name):
    return Column(name, meta=META)


# (leaf, pandas text over df, SQL text, representation)
LEAVES = [
    (col("A"), "df['A']", "A", "Column(column_name='A')"),
    (col("a'b"), "df['a\\'b']", '"a\'b"', "Column(column_name='a'b')"),
    (col("back\\slash"), "df['back\\\\slash']", '"back\\slash"', "Column(column_name='back\\slash')"),
    (col('q"uote'), "df['q\"uote']", '"q""uote"', "Column(column_name='q\"uote')"),
    (col("users.id"), "df['users.id']", '"users.id"', "Column(column_name='users.id')"),
    (col("select"), "df['select']", '"select"', "Column(column_name='select')"),
    (col("NULL"), "df['NULL']", '"NULL"', "Column(column_name='NULL')"),
    (col("x; DROP TABLE t"), "df['x; DROP TABLE t']", '"x; DROP TABLE t"', "Column(column_name='x; DROP TABLE t')"),
    (col("line\nbreak"), "df['line\\nbreak']", '"line\nbreak"', "Column(column_name='line\nbreak')"),
    (TableColumn("id", "users"), "df['users.id']", "users.id", "TableColumn(table_name='users', column_name='id')"),
    (TableColumn("id"), "df[[c for c in df.columns if c.endswith('id')][0]]", "id", "TableColumn(column_name='id')"),
    (TableColumn("id", ""), "df[[c for c in df.columns if c.endswith('id')][0]]", "id",
     "TableColumn(table_name='', column_name='id')"),
    (TableColumn("my id", "t"), "df['t.my id']", 't."my id"', "TableColumn(table_name='t', column_name='my id')"),
    (Value(None), "None", "NULL", "Value(value=None)"),
    (Value(10), "10", "10", "Value(value=10)"),
    (Value(2.5), "2.5", "2.5", "Value(value=2.5)"),
    (Value(True), "True", "True", "Value(value=True)"),
    (Value("abc"), "'abc'", "'abc'", "Value(value='abc')"),
    (Value("it's"), "'it\\'s'", "'it''s'", "Value(value='it's')"),
    (Value("a\\'; DROP"), "'a\\\\\\'; DROP'", "'a\\''; DROP'", "Value(value='a\\'; DROP')"),
    (Value(float("nan")), "float('nan')", "NULL", "Value(value=nan)"),
    (Value(float("-inf")), "float('-inf')", None, "Value(value=-inf)"),
    (Value(np.float64(1e-05)), "1e-05", "1e-05", "Value(value=1e-05)"),
    (UnhappyFlowNode(), "'N/A'", "'N/A'", "UnhappyFlowNode()"),
    (AllColumns("users"), "df[[c for c in df.columns if c.startswith('users')]]", "users.*",
     "AllColumns(table_name='users')"),
    (AllColumns(), "df[[c for c in df.columns if c.startswith('')]]", "*", "AllColumns()"),
]


@pytest.mark.parametrize("leaf, pd_text, sql_text, rep", LEAVES, ids=[l[3] for l in LEAVES])
def test_leaf_texts(leaf, pd_text, sql_text, rep):
    assert leaf.to_pd_str("df") == pd_text
    assert leaf.to_pd_str(df_name="df") == pd_text
    assert repr(leaf) == rep
    if sql_text is None:
        with pytest.raises(ValueError, match="infinite"):
            leaf.to_sql_str()
    else:
        assert leaf.to_sql_str() == sql_text
    assert leaf.get_children() == [leaf] and leaf.get_children() is not leaf.get_children()


def test_timestamp_constant():
    v = Value(pd.Timestamp("2021-03-01"))
    assert v.to_pd_str("df") == "pd.to_datetime('2021-03-01 00:00:00')"
    assert repr(v) == "Value(value=2021-03-01 00:00:00)"
    with pytest.raises(NotImplementedError, match="^Timestamp rule values not yet implemented for SQL$"):
        v.to_sql_str()


@pytest.mark.parametrize("meta_cls", [DateTime, BusDateTime])
def test_date_time_column_parses_with_its_format(meta_cls):
    meta = meta_cls("A")
    meta.date_format = "%Y-%m-%d"
    c = Column("A", meta=meta)
    assert c.to_pd_str("df") == "pd.to_datetime(df['A'], format='%Y-%m-%d')"
    df = pd.DataFrame({"A": ["2020-01-02", "2021-03-04"]})
    pd.testing.assert_series_equal(c._evaluate(df), pd.to_datetime(df["A"], format="%Y-%m-%d"))
    meta.date_format = None
    assert c.to_pd_str("df") == "pd.to_datetime(df['A'])"


def test_column_without_meta_has_sql_but_no_pandas_text():
    c = Column("A")
    assert c.to_sql_str() == "A"
    with pytest.raises(ValueError, match="^Meta is not set$"):
        c.to_pd_str("df")


def test_set_meta_reaches_every_column_of_a_rule():
    rule = Equals(Column("a"), TableColumn("b", "t"))
    rule.set_meta({"a": "meta of a", "t.b": "meta of t.b"})
    assert rule.v1.meta == "meta of a" and rule.v2.meta == "meta of t.b"
    with pytest.raises(KeyError):
        Column("zz", meta="old").set_meta({})


@pytest.mark.parametrize("args, message", [
    ((None,), "Argument 'column_name' has incorrect type (expected str, got NoneType)"),
    ((5,), "Argument 'column_name' has incorrect type (expected str, got int)"),
], ids=["none", "int"])
def test_column_name_must_be_text(args, message):
    with pytest.raises(TypeError) as e:
        Column(*args)
    assert str(e.value) == message


@pytest.mark.parametrize("value, ok", [
    (None, True), (1, True), (True, True), (2.5, True), (np.float64(2.5), True), ("x", True),
    (pd.Timestamp(0), True), ([1], False), (np.int64(1), False), ((1,), False),
], ids=repr)
def test_value_types(value, ok):
    if ok:
        assert Value(value).value is value
    else:
        with pytest.raises(TypeError, match="^Wrong value type, given "):
            Value(value)


@pytest.mark.parametrize("df_name, error", [
    (None, TypeError), (1, TypeError), ("x y", ValueError), ("df.x", ValueError),
    ("__import__('os') or df", ValueError), ("lambda", ValueError), ("", ValueError),
], ids=repr)
def test_frame_name_must_be_an_identifier(df_name, error):
    for leaf in (col("A"), Value(1), UnhappyFlowNode(), AllColumns(), TableColumn("a")):
        with pytest.raises(error):
            leaf.to_pd_str(df_name)


def test_table_column_without_table_selects_the_first_column_ending_with_its_name():
    df = pd.DataFrame({"userid": [1], "users.id": [2]})
    leaf = TableColumn("id")
    assert leaf._evaluate(df).name == "userid"
    assert eval(leaf.to_pd_str("df"), {"df": df}).name == "userid"
    assert list(AllColumns("users")._evaluate(df).columns) == ["users.id"]
    assert list(AllColumns()._evaluate(df).columns) == ["userid", "users.id"]


def test_constants_equal_only_with_the_same_type():
    assert Value(1) == Value(1)
    assert Value(1) != Value(True)
    assert Value(1) != Value(1.0)
    assert Value(float("nan")) == Value(float("nan"))
    assert col("A") == col("A") and col("A") != col("B")
    assert TableColumn("a", "t") == TableColumn("a", "t") != Column("t.a")


# A name read with errors="surrogateescape" carries lone surrogates, which no source text can
# hold unescaped.
@pytest.mark.parametrize("name, constant", [
    ("it's \\odd", "a'b\\c"), ("b\udcff", "x\ud800\nz"), ("\x85\u2028", "\x00\x1b")], ids=repr)
def test_rendered_texts_evaluate_to_what_filter_selects(name, constant):
    # The escaped names and constants read back as the same strings.
    frame = pd.DataFrame({name: [constant, "x", None, constant]})
    rule = Equals(Column(name, meta=META), Value(constant))
    text = rule.to_pd_str("df")
    mask = eval(text, {"df": frame, "pd": pd})
    pd.testing.assert_frame_equal(frame[mask], rule.filter(frame))
    assert list(rule.filter(frame).index) == [0, 3]


def test_filter_keeps_columns_and_refuses_what_is_no_frame():
    class Always(GenericRule):
        def _evaluate(self, df):
            return True

    df = pd.DataFrame({"a": [1, 2]}, index=[7, 7])
    pd.testing.assert_frame_equal(Always().filter(df), df)
    with pytest.raises(TypeError):
        Always().filter([1, 2])
    with pytest.raises(NotImplementedError):
        GenericRule().filter(df)
    assert GenericRule().get_augment_func(inverse=True, value=3) == {}
