import logging

import numpy as np
import pandas as pd
import pytest

from orvane.metadata.rules.base import GenericRule
from orvane.metadata.rules.comparator import Equals, GreaterThan
from orvane.metadata.rules.logic import And, IsNull, LogicOperator, Negate, Not, Or
from orvane.metadata.rules.node import Column, TableColumn, UnhappyFlowNode, Value

META = object()


def col(name):
    return Column(name, meta=META)


age = col("age")


class Empty(GenericRule):
    """A rule that tests false, as a case-when rule without branches does."""

    def __len__(self):
        return 0

    def to_pd_str(self, df_name):
        raise AssertionError("a member that tests false is not rendered")

    to_sql_str = to_pd_str


# (rule, pandas text, SQL text)
TEXTS = [
    (IsNull(age), "(df['age'].isna())", "age IS NULL"),
    (Not(IsNull(age)), "(~(df['age'].isna()))", "NOT age IS NULL"),
    (Not(Not(IsNull(age))), "(~(~(df['age'].isna())))", "NOT NOT age IS NULL"),
    (Negate(age), "(-df['age'])", "-age"),
    (Negate(Value(5)), "(-5)", "-5"),
    (Negate(Value(-5)), "(--5)", "-(-5)"),
    (Negate(Negate(age)), "(-(-df['age']))", "-(-age)"),
    (IsNull(Negate(age)), "((-df['age']).isna())", "(-age) IS NULL"),
    # SQL reads a comparison with NULL as unknown, which NOT keeps: it is read as false first.
    (Not(Equals(age, Value(5))), "(~(df['age'] == 5))", "NOT COALESCE((age = 5), FALSE)"),
    (Not(Not(Equals(age, Value(5)))), "(~(~(df['age'] == 5)))", "NOT NOT COALESCE((age = 5), FALSE)"),
    (Not(GreaterThan(age, Value(5))), "(~(df['age'] > 5))", "NOT COALESCE(age > 5, FALSE)"),
    (And([GreaterThan(col("x"), Value(1)), IsNull(col("y"))]), "((df['x'] > 1) & (df['y'].isna()))",
     "(x > 1 AND y IS NULL)"),
    (Or([GreaterThan(col("x"), Value(1)), IsNull(col("y"))]), "((df['x'] > 1) | (df['y'].isna()))",
     "(x > 1 OR y IS NULL)"),
    (And([GreaterThan(col("x"), Value(1))]), "((df['x'] > 1))", "(x > 1)"),
    (And([Empty()]), "True", "(1 = 1)"),
    (Or([Empty()]), "False", "(1 = 0)"),
    (And([Empty(), IsNull(age)]), "((df['age'].isna()))", "(age IS NULL)"),
]


@pytest.mark.parametrize("rule, pd_text, sql_text", TEXTS, ids=[t[2] for t in TEXTS])
def test_texts(rule, pd_text, sql_text):
    assert rule.to_pd_str(df_name="df") == pd_text
    assert rule.to_sql_str() == sql_text


@pytest.mark.parametrize("rule, text", [
    (And([Empty()]), True), (Or([Empty()]), False),
], ids=["and", "or"])
def test_rules_without_rendered_members_filter_as_their_text(rule, text):
    df = pd.DataFrame({"a": [1, 2]})
    assert len(rule.filter(df)) == (2 if text else 0)


def test_printed_forms():
    assert repr(Not(IsNull(Column("age")))) == "Not(IsNull(Column(column_name='age')))"
    assert repr(LogicOperator(Column("age"))) == "LogicOperator(Column(column_name='age'))"
    assert repr(Not(None)) == "Not(None)"
    conj = And([IsNull(Column("y")), Value(3)])
    assert repr(conj) == "And([IsNull(Column(column_name='y')), Value(value=3)])"


def test_double_negation_helper():
    x = IsNull(age)
    assert Not.init_check_double_neg(Not(x)) is x
    made = Not.init_check_double_neg(x)
    assert type(made) is Not and made.argument is x
    inner = Not(x)
    assert Not.init_check_double_neg(Not(inner)) is inner


a, b, c, d, e = (Equals(col(n), Value(1)) for n in "abcde")


@pytest.mark.parametrize("built, members", [
    (And([a, None, UnhappyFlowNode(), And([b, c]), a, Or([d, e])]), [a, b, c, Or([d, e])]),
    (And([a, b, Equals(col("a"), Value(1))]), [a, b]),
    (And([And([a, b]), b, c]), [a, b, c]),
    (Or([a, Or([b, a])]), [a, b]),
    (Or([a, And([b, c])]), [a, And([b, c])]),
    (And((a, b)), [a, b]),
    (And([a, Equals(col("a"), Value(True))]), [a, Equals(col("a"), Value(True))]),
], ids=["cleaned", "equal-dropped", "flatten-then-dedupe", "or-flatten", "and-in-or", "tuple",
        "1-is-not-True"])
def test_construction_cleans_members(built, members):
    assert built.arguments == members
    assert list(built) == members


@pytest.mark.parametrize("args, error, message", [
    ([], ValueError, "Given empty list of arguments"),
    ([None, UnhappyFlowNode()], ValueError, "Given empty list of arguments"),
    (None, TypeError, None),
], ids=["empty", "only-dropped", "none"])
def test_construction_errors(args, error, message):
    for cls in (And, Or):
        with pytest.raises(error) as err:
            cls(args)
        if message:
            assert str(err.value) == message


def test_children_keep_repeats():
    x = col("x")
    rule = And([Equals(x, Value(1)), GreaterThan(x, Value(0))])
    assert rule.get_children() == [x, Value(1), x, Value(0)]
    assert Not(IsNull(age)).get_children() == [age]


def test_evaluation_matches_the_pandas_texts(small_frame):
    small_frame["label2"] = ["a", "b", None, "a", None]
    rules = [
        And([Not(IsNull(col("x"))), Or([Equals(col("label"), Value("a")), IsNull(col("label2"))])]),
        Not(And([GreaterThan(col("x"), Value(0)), Not(IsNull(col("label")))])),
        Or([IsNull(Negate(col("x"))), Equals(Negate(col("n")), Value(-3))]),
    ]
    for rule in rules:
        mask = eval(rule.to_pd_str("df"), {"df": small_frame, "pd": pd})
        pd.testing.assert_frame_equal(rule.filter(small_frame), small_frame[mask])


def test_negation_flips_the_flag_and_hands_on_options():
    seen = {}

    class Probe(GenericRule):
        def get_augment_func(self, inverse, **kwargs):
            seen.update(kwargs, inverse=inverse)
            return {"p": 1}

    assert Not(Probe()).get_augment_func(False, value=3) == {"p": 1}
    assert seen == {"inverse": True, "value": 3}


def test_negation_refuses_a_result_that_is_no_mapping():
    class Bad(GenericRule):
        def get_augment_func(self, inverse, **kwargs):
            return [1]

    with pytest.raises(TypeError, match="^Expected dict, got list$"):
        Not(Bad()).get_augment_func(inverse=False)


def test_null_test_makers(caplog):
    np.random.seed(0)
    null = IsNull(TableColumn("c", "t")).get_augment_func(inverse=False)
    assert list(null) == ["t.c"] and np.isnan(null["t.c"](None))
    draws = {Not(IsNull(age)).get_augment_func(inverse=False)["age"](None) for _ in range(2000)}
    assert draws <= set(range(100)) and len(draws) > 90
    assert np.isnan(Not(Not(IsNull(age))).get_augment_func(inverse=False)["age"](None))
    from orvane.metadata.rules.function import Concatenate
    with caplog.at_level(logging.WARNING, logger="orvane.metadata.rules"):
        got = IsNull(Concatenate([Value("x"), col("a"), col("b")])).get_augment_func(inverse=False)
        assert IsNull(Value(3)).get_augment_func(inverse=False) == {}
    assert list(got) == ["a"]
    assert [r.getMessage() for r in caplog.records] == [
        "Unable to generate null for Value(value='x')", "Unable to generate null for Value(value=3)"]


def test_merge_lets_a_member_that_is_no_negation_decide_a_shared_column():
    m1 = Equals(col("a"), Value(5))
    m2 = Not(IsNull(col("a")))
    m3 = Not(Equals(col("b"), Value("x")))
    for cls in (And, Or):
        merged = cls([m1, m2, m3]).get_augment_func(inverse=False)
        assert list(merged) == ["a", "b"]
        assert merged["a"](None) == 5 and merged["b"](None) != "x"
    later = And([Equals(col("a"), Value(1)), Equals(col("a"), Value(2))]).get_augment_func(inverse=False)
    assert later["a"](None) == 2
    null_wins = And([IsNull(col("a")), Not(IsNull(col("a")))]).get_augment_func(inverse=False)
    assert np.isnan(null_wins["a"](None))


def test_merge_does_not_hand_options_to_members():
    seen = []

    class Probe(GenericRule):
        def __init__(self, tag):
            self.tag = tag

        def get_augment_func(self, inverse, **kwargs):
            seen.append(kwargs)
            return {}

    assert And([Probe(1), Probe(2)]).get_augment_func(False, value=3) == {}
    assert seen == [{}, {}]


def test_frame_name_checked_before_members_are_asked():
    class Loud(GenericRule):
        def to_pd_str(self, df_name):
            raise AssertionError("asked")

    for rule in (And([Loud()]), Or([Loud()]), Not(Loud()), IsNull(Loud()), Negate(Loud())):
        with pytest.raises(TypeError, match="df_name"):
            rule.to_pd_str(None)
