import numpy as np
import pandas as pd
import pytest

from orvane.metadata.rules.comparator import (
    ComparatorOneToMany, ComparatorOneToOne, Equals, GreaterThan, IsIn, LowerThan, ValueRange,
    add_random, random_between)
from orvane.metadata.rules.exceptions import GenerationError
from orvane.metadata.rules.function import Length, Upper
from orvane.metadata.rules.logic import And, Not, Or
from orvane.metadata.rules.node import Column, TableColumn, UnhappyFlowNode, Value
from orvane.metadata.value.continuous import Integer

META = object()


def col(name, meta=META):
    return Column(name, meta=meta)


age = col("age")

# (rule, pandas text over df, SQL text)
TEXTS = [
    (Equals(col("status"), Value("open")), "(df['status'] == 'open')", "(status = 'open')"),
    (Equals(col("a"), col("b")), "(df['a'] == df['b'])", "(a = b)"),
    (Equals(col("a"), Value(None)), "(df['a'].isna())", "(a IS NULL)"),
    (Equals(Value(None), col("a")), "(df['a'].isna())", "(a IS NULL)"),
    (Equals(col("a"), Value("it's")), "(df['a'] == 'it\\'s')", "(a = 'it''s')"),
    (GreaterThan(age, Value(18)), "(df['age'] > 18)", "age > 18"),
    (GreaterThan(age, Value(18), inclusive=True), "(df['age'] >= 18)", "age >= 18"),
    (LowerThan(col("price"), Value(9.5)), "(df['price'] < 9.5)", "price < 9.5"),
    (LowerThan(col("price"), Value(9.5), True), "(df['price'] <= 9.5)", "price <= 9.5"),
    (ValueRange(age, [Value(18), Value(65)]), "((18 <= df['age']) & (df['age'] <= 65))", "age BETWEEN 18 AND 65"),
    (ValueRange(age, [Value(18), Value(65)], low_inclusive=False), "((18 < df['age']) & (df['age'] <= 65))",
     "(18 < age AND age <= 65)"),
    (ValueRange(age, [Value(18), Value(65)], 1, 0), "((18 <= df['age']) & (df['age'] < 65))",
     "(18 <= age AND age < 65)"),
    (IsIn(col("colour"), [Value("red"), Value("blue")]), "(df['colour'].apply(lambda x: x in ['red', 'blue']))",
     "(colour IN ('red', 'blue'))"),
    (IsIn(col("colour"), [Value("red"), Value(None)]),
     "(df['colour'].apply(lambda x: x in ['red']) | df['colour'].isna())", "(colour IN ('red') OR colour IS NULL)"),
    (IsIn(col("colour"), [Value(None)]), "(df['colour'].isna())", "(colour IS NULL)"),
    (IsIn(col("a"), []), "(df['a'].apply(lambda x: x in []))", "(1 = 0)"),
    (Not(Equals(age, Value(5))), "(~(df['age'] == 5))", "NOT COALESCE((age = 5), FALSE)"),
    (Equals(col("select"), Value("'; DROP TABLE t; --")), "(df['select'] == '\\'; DROP TABLE t; --')",
     "(\"select\" = '''; DROP TABLE t; --')"),
]


@pytest.mark.parametrize("rule, pd_text, sql_text", TEXTS, ids=[t[2] for t in TEXTS])
def test_texts(rule, pd_text, sql_text):
    assert rule.to_pd_str(df_name="df") == pd_text
    assert rule.to_sql_str() == sql_text


FRAME = pd.DataFrame({
    "age": [10, 18, 30, 65, 70, np.nan],
    "status": ["open", "closed", None, "open", "it's", "x"],
    "b": [10, 17, 30, 1, 70, 3],
})


@pytest.mark.parametrize("rule", [
    Equals(col("status"), Value("open")), Equals(col("age"), col("b")), Equals(col("status"), Value(None)),
    GreaterThan(age, Value(18)), LowerThan(age, col("b"), inclusive=True),
    ValueRange(age, [Value(18), Value(65)], low_inclusive=False),
    IsIn(col("status"), [Value("open"), Value("it's")]), IsIn(col("age"), [Value(10), Value(None)]),
    # A NaN constant equals nothing, in a list as in an equality.
    IsIn(col("age"), [Value(float("nan")), Value(10)]),
    And([GreaterThan(age, Value(15)), Not(IsIn(col("status"), [Value("x")]))]),
    Or([Equals(Length([col("status")]), Value(4)), IsIn(col("b"), [Value(1), Value(3)])]),
], ids=repr)
def test_filter_matches_the_pandas_text(rule):
    mask = eval(rule.to_pd_str("df"), {"df": FRAME, "pd": pd})
    pd.testing.assert_frame_equal(rule.filter(FRAME), FRAME[mask])


# Hourly in Berlin across the autumn change of the clocks: 02:00 to 03:00 is shown twice.
ZONED = pd.DataFrame({"t": pd.date_range("2020-10-24 23:00", "2020-10-25 05:00", freq="H", tz="Europe/Berlin")})


def first_showing(text):
    return pd.Timestamp(text).tz_localize("Europe/Berlin", ambiguous=True)


@pytest.mark.parametrize("rule, pandas", [
    (Equals(col("t"), Value(pd.Timestamp("2020-10-25 01:00"))), lambda t: t == first_showing("2020-10-25 01:00")),
    (Equals(Value(pd.Timestamp("2020-10-25 04:00")), col("t")), lambda t: t == first_showing("2020-10-25 04:00")),
    (GreaterThan(col("t"), Value(pd.Timestamp("2020-10-25 02:30"))), lambda t: t > first_showing("2020-10-25 02:30")),
    (LowerThan(col("t"), Value(pd.Timestamp("2020-10-25 02:00")), inclusive=True),
     lambda t: t <= first_showing("2020-10-25 02:00")),
    (ValueRange(col("t"), [Value(pd.Timestamp("2020-10-25")), Value(pd.Timestamp("2020-10-25 03:00"))]),
     lambda t: (t >= first_showing("2020-10-25")) & (t <= first_showing("2020-10-25 03:00"))),
    (IsIn(col("t"), [Value(pd.Timestamp("2020-10-24 23:00")), Value(None)]),
     lambda t: t == first_showing("2020-10-24 23:00")),
], ids=["equals", "equals reversed", "greater", "lower or equal", "range", "in"])
def test_naive_date_times_are_wall_times_of_a_zoned_column(rule, pandas):
    selected = rule.filter(ZONED)
    pd.testing.assert_frame_equal(selected, ZONED[pandas(ZONED.t)])
    assert len(selected) > 0


def test_isin_with_none_matches_missing_values():
    rule = IsIn(col("age"), [Value(10), Value(None)])
    assert list(rule.filter(FRAME).index) == [0, 5]


@pytest.mark.parametrize("make, message", [
    (lambda: ComparatorOneToOne(5, age), "Given values must be GenericRules, given v1=5 has type int."),
    (lambda: ComparatorOneToOne("abc", age), "Given values must be GenericRules, given v1=abc has type str."),
    (lambda: ComparatorOneToOne(1, 2), "Given values must be GenericRules, given v1=1 has type int."),
    (lambda: Equals(age, None), "Given values must be GenericRules, given v2=None has type NoneType."),
    (lambda: ComparatorOneToMany(age, [Column("a"), 3]),
     "Given values of v2 must be List[GenericRule], given v2=[Column(column_name='a'), 3]"),
    (lambda: ValueRange(age, [Value(1)] * 3), "ValueRange must be initialized with two values for v2, given 3"),
    (lambda: ValueRange(age, []), "ValueRange must be initialized with two values for v2, given 0"),
], ids=range(7))
def test_construction_value_errors(make, message):
    with pytest.raises(ValueError) as e:
        make()
    assert str(e.value) == message


def test_list_operand_must_be_a_list():
    for make in (lambda v2: IsIn(5, v2), lambda v2: ValueRange(age, v2), lambda v2: ComparatorOneToMany(age, v2)):
        with pytest.raises(TypeError) as e:
            make((Value(1), Value(2)))
        assert str(e.value) == "Argument 'v2' has incorrect type (expected list, got tuple)"


def test_printed_forms_and_children():
    assert repr(Equals(Column("age"), Value(3))) == "Equals(Column(column_name='age'), Value(value=3))"
    assert repr(IsIn(Column("city"), [Value("Leeds"), Value("York")])) == (
        "IsIn(Column(column_name='city'), [Value(value='Leeds'), Value(value='York')])")
    assert repr(GreaterThan(age, Value(1), True)) == repr(GreaterThan(age, Value(1)))
    assert Equals(age, age).get_children() == [age, age]
    items = [Value(1)]
    rule = IsIn(age, items)
    items.append(Value(2))
    assert rule.get_children() == [age, Value(1), Value(2)]
    assert ValueRange(age, [Value(1), Value(2)]).get_children() == [age, Value(1), Value(2)]


# --- random helpers ------------------------------------------------------------------------------

@pytest.mark.parametrize("x, values, kind", [
    (0, {0}, int), (0.0, {0}, int), (1, {0}, int), (-1, {0}, int), (True, {0}, int),
    (5, set(range(5)), int), (-5, set(range(5)), int), (4.0, set(range(4)), int),
])
def test_add_random_whole(x, values, kind):
    np.random.seed(4)
    got = {add_random(x) for _ in range(400)}
    assert got == values and all(type(v) is kind for v in got)


def test_add_random_and_random_between_floats_and_errors():
    np.random.seed(5)
    assert all(0 <= add_random(-2.5) < 2.5 for _ in range(200))
    assert np.isnan(add_random(float("nan")))
    with pytest.raises(TypeError):
        add_random("x")
    assert {random_between(1.0, 5.0) for _ in range(400)} == {1, 2, 3, 4}
    assert all(1 <= random_between(1, 5.5) < 5.5 for _ in range(100))
    assert random_between(3.5, 3.5) == 3.5
    for lo, hi in [(3, 3), (5, 1)]:
        with pytest.raises(ValueError):
            random_between(lo, hi)


# --- value generators, checked by filtering generated rows ---------------------------------------

def generated(rule, inverse, base=None, n=300):
    """A frame whose columns are made by the rule's makers (each called with its row)."""
    df = pd.DataFrame(index=range(n)) if base is None else base.copy()
    for column, make in rule.get_augment_func(inverse=inverse).items():
        df[column] = [make(row) for _, row in df.iterrows()]
    return df


def int_frame(**columns):
    rng = np.random.RandomState(0)
    return pd.DataFrame({k: rng.randint(lo, hi, 300) for k, (lo, hi) in columns.items()})


CONTRACT = [
    (Equals(col("a"), Value(5)), None),
    (Equals(Value("x"), col("a")), None),
    (Equals(col("a"), Value(pd.Timestamp("2020-01-01"))), None),
    (Equals(col("a"), Value(None)), None),
    (Equals(col("a"), Value(True)), None),
    (Equals(col("a"), Value("NA")), None),
    (Equals(col("a"), col("b")), int_frame(b=(-50, 50))),
    (GreaterThan(col("a"), Value(18)), None),
    (GreaterThan(col("a"), Value(18), inclusive=True), None),
    (GreaterThan(col("a"), Value(0)), None),
    (GreaterThan(col("a"), Value(2.5)), None),
    (GreaterThan(col("a"), Value(-10.0), inclusive=True), None),
    (GreaterThan(Value(10), col("x")), None),
    (GreaterThan(col("a"), col("b")), int_frame(b=(-50, 50))),
    (LowerThan(col("a"), Value(0.0)), None),
    (LowerThan(col("a"), col("b"), inclusive=True), int_frame(a=(-50, 50))),
    (ValueRange(col("a"), [Value(18), Value(65)]), None),
    (ValueRange(col("a"), [Value(18), Value(65)], low_inclusive=False, high_inclusive=False), None),
    (ValueRange(col("a"), [Value(5), Value(5)]), None),
    (ValueRange(col("a"), [Value(0.5), Value(1.5)], low_inclusive=False), None),
    (ValueRange(col("a"), [Value(-1), Value(1.0)]), None),
    # No float lies strictly between the edges: only the included high edge is left.
    (ValueRange(col("a"), [Value(1.0), Value(np.nextafter(1.0, 2.0))], low_inclusive=False), None),
    (IsIn(col("a"), [Value(1), Value(2), Value(2)]), None),
    (IsIn(col("a"), [Value("x"), Value(None)]), None),
    (IsIn(col("a"), [Value(None)]), None),
    (GreaterThan(Length([col("s")]), Value(5)), None),
    (LowerThan(Value(3), Length([col("s")]), inclusive=True), None),
    (Equals(Upper([col("s")]), Value("AB")), None),
    (Not(GreaterThan(col("a"), Value(18))), None),
]


@pytest.mark.parametrize("inverse", [False, True], ids=["holds", "inverse"])
@pytest.mark.parametrize("rule, base", CONTRACT, ids=[repr(c[0]) for c in CONTRACT])
def test_made_rows_satisfy_or_break_the_rule(rule, base, inverse):
    np.random.seed(6)
    df = generated(rule, inverse, base)
    kept = rule.filter(df)
    assert len(kept) == (0 if inverse else len(df))


def test_holds_makers_respect_strict_bounds():
    np.random.seed(7)
    made = generated(GreaterThan(col("c"), Value(18)), False)["c"]
    assert made.min() == 19 and made.dtype.kind == "i"
    made = generated(GreaterThan(col("c"), Value(18), inclusive=True), False)["c"]
    assert made.min() == 18
    assert set(generated(ValueRange(col("c"), [Value(5), Value(5)]), False)["c"]) == {5}
    assert set(generated(ValueRange(col("c"), [Value(1), Value(4)], False, False), False)["c"]) == {2, 3}


def test_inverse_values_keep_the_constant_type():
    np.random.seed(8)
    for value in (5, 2.5, "x", True, pd.Timestamp("2020-01-01")):
        made = generated(Equals(col("c"), Value(value)), True, n=20)["c"]
        assert all(type(v) is type(value) and v != value for v in made)
    number = Column("n", meta=Integer("n"))
    assert generated(Equals(number, Value(None)), True, n=5)["n"].tolist() == [0] * 5
    drawn = generated(IsIn(col("c"), [Value(1), Value(2)]), False, n=50)["c"]
    assert set(drawn) == {1, 2} and all(type(v) is int for v in drawn)


def test_lower_than_writes_the_second_column_and_functions_get_satisfying_values():
    assert list(LowerThan(col("a"), col("b")).get_augment_func(inverse=False)) == ["b"]
    assert LowerThan(Length([col("s")]), Value(3)).get_augment_func(inverse=False) == {}
    made = GreaterThan(Length([col("s")]), Value(5)).get_augment_func(inverse=False)["s"]
    assert all(len(made(None)) > 5 for _ in range(50))
    assert Equals(Upper([col("a")]), Value("AB")).get_augment_func(inverse=False)["a"](None) == "AB"


@pytest.mark.parametrize("rule", [
    Equals(Value(1), Value(1)), Equals(col("a"), Length([col("b")])), Equals(Value(3), Length([col("b")])),
    GreaterThan(col("a"), Value("x")), GreaterThan(col("a"), Value(None)), GreaterThan(col("a"), UnhappyFlowNode()),
    GreaterThan(Value(1), Length([col("b")])), GreaterThan(Value(1), Value(2)),
    ValueRange(Value(1), [Value(0), Value(2)]), ValueRange(col("a"), [col("b"), Value(2)]),
    ValueRange(col("a"), [Value("a"), Value("b")]), IsIn(col("a"), []), IsIn(col("a"), [col("b")]),
    IsIn(Value(1), [Value(1)]),
], ids=repr)
def test_shapes_that_cannot_help_give_an_empty_mapping(rule):
    assert rule.get_augment_func(inverse=False) == {}
    assert rule.get_augment_func(inverse=True) == {}


@pytest.mark.parametrize("rule", [
    GreaterThan(col("a"), Value(float("nan"))), GreaterThan(col("a"), Value(float("inf"))),
    ValueRange(col("a"), [Value(5), Value(5)], low_inclusive=False), ValueRange(col("a"), [Value(3.0), Value(1.0)]),
    ValueRange(col("a"), [Value(1.0), Value(np.nextafter(1.0, 2.0))], low_inclusive=False, high_inclusive=False),
    Equals(col("a"), Value(float("nan"))),
], ids=repr)
def test_rules_that_can_never_hold_raise_generation_error(rule):
    with pytest.raises(GenerationError):
        rule.get_augment_func(inverse=False)


def test_keys_and_options():
    assert list(Equals(TableColumn("a", "t"), Value(1)).get_augment_func(inverse=False)) == ["t.a"]
    assert Equals(col("a"), Value(1)).get_augment_func(inverse=False, value=9)["a"](None) == 1
    assert Equals(col("a"), UnhappyFlowNode()).get_augment_func(inverse=False)["a"](None) == "N/A"
    with pytest.raises(TypeError):
        Equals(col("a"), Value(1)).get_augment_func()
