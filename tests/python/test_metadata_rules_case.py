"""The case-when rule: construction (checks, flattening of case-when values, pruning of branches
that can never hold, merging of a case-when else value, the derived else predicate), its SQL text,
its lazy sequence of pairs, leaves, equality and text form, and its arithmetic."""
import pytest

from orvane.metadata.rules.base import GenericRule
from orvane.metadata.rules.case import CaseWhen
from orvane.metadata.rules.comparator import Equals, GreaterThan
from orvane.metadata.rules.function import Div, Minus, Prod, Sum
from orvane.metadata.rules.logic import And, IsNull, Not
from orvane.metadata.rules.node import Column, Value

EMPTY = "Can't create an empty CASE statement"
NO_CONSISTENT = "Given when predicate only contains non-consistent rules."


def eq(name, value):
    return Equals(Column(name), Value(value))


p, q, r = eq("a", "x"), eq("b", 1), eq("c", 2.5)
w, y, e, f = Value(10), Value(20), Value(30), Value(40)
null_a, present_a = IsNull(Column("a")), Not(IsNull(Column("a")))


class MyCase(CaseWhen):
    pass


# --- construction -------------------------------------------------------------------------------

@pytest.mark.parametrize("args, error, text", [
    (((p,), [w]), TypeError, "Argument 'when' has incorrect type (expected list, got tuple)"),
    ((None, None), TypeError, "Argument 'when' has incorrect type (expected list, got NoneType)"),
    ((type("L", (list,), {})([p]), [w]), TypeError, "Argument 'when' has incorrect type (expected list, got L)"),
    (([p], (w,)), TypeError, "Argument 'then' has incorrect type (expected list, got tuple)"),
    (([p, 1], [w, y]), ValueError, "Argument when must be a list of GenericRules"),
    (([p], ["w"]), ValueError, "Argument then must be a list of GenericRules"),
    (([p], [w], 0), ValueError, "Argument else_value must be None or GenericRules, given <class 'int'>"),
    (([p], [w], ""), ValueError, "Argument else_value must be None or GenericRules, given <class 'str'>"),
    (([p, q], [w]), ValueError, "Lengths of when and then must be equal"),
    (([], []), ValueError, EMPTY),
], ids=["tuple", "none", "list subclass", "then tuple", "when number", "then text", "else 0",
        "else text", "lengths", "empty"])
def test_constructor_refuses_bad_arguments(args, error, text):
    with pytest.raises(error) as exc:
        CaseWhen(*args)
    assert str(exc.value) == text


def test_plain_rule_keeps_its_branches_and_the_callers_lists():
    when, then = [p, q], [w, y]
    rule = CaseWhen(when, then, e)
    assert rule.when == [p, q] and rule.then == [w, y] and rule.else_value is e
    assert rule.when is not when and rule.then is not then
    assert rule.when[0] is p and rule.then[1] is y  # members shared, not copied
    assert when == [p, q] and then == [w, y]
    assert isinstance(rule, GenericRule) and rule._else_pred is None


def test_case_when_values_are_flattened_one_level():
    inner = CaseWhen([q, r], [w, y], e)
    when, then = [p, eq("d", 0)], [f, inner]
    rule = CaseWhen(when, then)
    d = eq("d", 0)
    assert rule.when == [p, And([d, q]), And([d, r]), And([d, Not(q), Not(r)])]
    assert rule.then == [f, w, y, e]
    assert rule.else_pred == And([Not(p), Not(d)])
    assert then[1] is inner and when == [p, d]


def test_single_case_when_value_gives_branches_and_a_negated_else():
    rule = CaseWhen([p], [CaseWhen([q], [w], e)])
    assert rule.when == [And([p, q]), And([p, Not(q)])]
    assert rule.then == [w, e] and rule.else_value is None
    assert rule.else_pred == Not(p)


def test_case_when_else_value_is_merged():
    inner = CaseWhen([q], [y], e)
    when = [p]
    rule = CaseWhen(when, [w], inner)
    assert rule.when == [p, q] and rule.then == [w, y] and rule.else_value is e
    assert rule._else_pred == And([Not(p), Not(q)])  # computed at once
    assert when == [p] and inner.when == [q]


def test_inconsistent_branches_are_dropped():
    rule = CaseWhen([null_a, p], [CaseWhen([present_a], [w], e), y])
    # And([null_a, present_a]) can never hold; the inner else predicate is null_a itself, so the
    # other flattened branch is a conjunction of null_a alone
    assert rule.when == [And([null_a]), p]
    assert rule.then == [e, y]
    assert rule.else_pred == And([Not(null_a), Not(p)])


@pytest.mark.parametrize("when, then, text", [
    ([And([null_a, present_a])], [w], EMPTY),
    ([And([null_a, present_a])], [CaseWhen([q], [w])], NO_CONSISTENT),
    ([null_a], [CaseWhen([present_a], [w])], EMPTY),
], ids=["plain value", "every given predicate inconsistent", "every flattened branch inconsistent"])
def test_rule_without_a_branch_left_is_refused(when, then, text):
    with pytest.raises(ValueError) as exc:
        CaseWhen(when, then, e)
    assert str(exc.value) == text


@pytest.mark.parametrize("when, expected", [
    ([p], Not(p)),
    ([Not(p)], p),
    ([p, Not(q)], And([Not(p), q])),
    ([p, And([null_a, present_a]), q], And([Not(p), Not(q)])),
], ids=["one", "negation", "two", "inconsistent skipped"])
def test_else_predicate_negates_the_consistent_predicates(when, expected):
    assert CaseWhen._compute_else_from_when(when) == expected


def test_else_predicate_of_inconsistent_predicates_is_refused():
    with pytest.raises(ValueError, match=NO_CONSISTENT):
        CaseWhen._compute_else_from_when(iter([And([null_a, present_a])]))


def test_else_predicate_is_derived_once_when_first_read(monkeypatch):
    rule = CaseWhen([p, q], [w, y], e)
    calls = []
    monkeypatch.setattr(rule, "_compute_else_from_when",
                        lambda when: calls.append(list(when)) or CaseWhen._compute_else_from_when(when))
    pairs = iter(rule)
    assert next(pairs) == (p, w) and next(pairs) == (q, y) and calls == []
    else_pair = next(pairs)
    assert else_pair == (And([Not(p), Not(q)]), e) and calls == [[p, q]]
    assert rule.else_pred is else_pair[0] and len(calls) == 1
    with pytest.raises(StopIteration):
        next(pairs)


def test_from_tuple_builds_what_the_constructor_builds():
    assert CaseWhen.from_tuple([(p, w), [q, y]], else_value=e) == CaseWhen([p, q], [w, y], e)
    assert type(MyCase.from_tuple([(p, w)])) is MyCase


@pytest.mark.parametrize("items, error, text", [
    ([(p, w, e)], ValueError, "too many values to unpack (expected 2)"),
    ([(p,)], ValueError, "not enough values to unpack (expected 2, got 1)"),
    ([5], TypeError, "cannot unpack non-iterable int object"),
    ([], ValueError, EMPTY),
    (((p, w),), TypeError, "Argument 'case_item_list' has incorrect type (expected list, got tuple)"),
], ids=["three", "one", "not iterable", "empty", "tuple"])
def test_from_tuple_refuses_bad_items(items, error, text):
    with pytest.raises(error) as exc:
        CaseWhen.from_tuple(items)
    assert str(exc.value) == text


# --- reading ------------------------------------------------------------------------------------

def worked_example(with_else=True):
    return CaseWhen([eq("a", "x"), GreaterThan(Column("b"), Value(3))], [Value(1), Value(2)],
                    Value(0) if with_else else None)


@pytest.mark.parametrize("with_else, text", [
    (True, "CASE\n\tWHEN (a = 'x') THEN 1\n\tWHEN b > 3 THEN 2\n\tELSE 0\nEND"),
    (False, "CASE\n\tWHEN (a = 'x') THEN 1\n\tWHEN b > 3 THEN 2\nEND"),
], ids=["else", "no else"])
def test_sql_text_of_the_worked_example(with_else, text):
    assert worked_example(with_else).to_sql_str() == text


def test_case_when_predicate_is_inserted_unchanged():
    inner = CaseWhen([p], [Value(1)])
    assert CaseWhen([inner], [Value("t")]).to_sql_str() == (
        "CASE\n\tWHEN CASE\n\tWHEN (a = 'x') THEN 1\nEND THEN 't'\nEND")


def test_pandas_text_is_refused():
    with pytest.raises(NotImplementedError):
        worked_example().to_pd_str("df")
    with pytest.raises(TypeError):
        worked_example().to_pd_str(3)


@pytest.mark.parametrize("with_else", [True, False], ids=["else", "no else"])
def test_length_pairs_and_iteration(with_else):
    rule = worked_example(with_else)
    n = 2 + with_else
    assert len(rule) == n and rule  # always present
    assert len(list(rule.to_list())) == 2
    assert list(rule.to_list(include_else=True)) == list(rule)
    assert len(list(rule)) == n
    if with_else:
        assert list(rule)[-1] == (rule.else_pred, rule.else_value)
    pairs = rule.to_list()
    assert iter(pairs) is pairs and len(list(pairs)) == 2 and list(pairs) == []


def test_leaves_in_order_with_repetitions():
    a, one = Column("a"), Value(1)
    rule = CaseWhen([Equals(a, one), GreaterThan(a, Value(2))], [w, y], Sum([Column("z"), Value(5)]))
    assert rule.get_children() == [a, one, a, Value(2), w, y, Column("z"), Value(5)]


@pytest.mark.parametrize("other, equal", [
    (CaseWhen([p, q], [w, y], e), True),
    (CaseWhen([q, p], [y, w], e), False),
    (CaseWhen([p, q], [w, y]), False),
    (CaseWhen([p, q], [w, f], e), False),
    (MyCase([p, q], [w, y], e), True),
    (And([p, q]), False),
    (None, False),
    ([p, q], False),
], ids=["same", "swapped", "no else", "other value", "subclass", "other rule", "none", "list"])
def test_equality(other, equal):
    rule = CaseWhen([p, q], [w, y], e)
    assert (rule == other) is equal and (rule != other) is (not equal)


def test_text_form():
    rule = CaseWhen([p], [w])
    assert repr(rule) == ("CaseWhen(when=[Equals(Column(column_name='a'), Value(value='x'))], "
                          "then=[Value(value=10)], else_value=None)")
    assert repr(MyCase([p], [w], e)).startswith("CaseWhen(when=[") and repr(MyCase([p], [w], e)).endswith(
        "else_value=Value(value=30))")


# --- arithmetic ----------------------------------------------------------------------------------

def test_sum_of_two_rules_pairs_every_branch():
    p1, p2 = eq("a", 1), eq("a", 2)
    q1, q2, q3 = eq("b", 1), eq("b", 2), eq("b", 3)
    a1, a2, b1, b2, b3 = (Value(v) for v in (1, 2, 3, 4, 5))
    total = CaseWhen([p1, p2], [a1, a2]) + CaseWhen([q1, q2, q3], [b1, b2, b3])
    assert total.when == [And([pi, qj]) for pi in (p1, p2) for qj in (q1, q2, q3)]
    assert total.then == [Sum([ai, bj]) for ai in (a1, a2) for bj in (b1, b2, b3)]
    assert total.else_value is None and len(total) == 6


def test_product_joins_the_else_branches_as_branches():
    left, right = CaseWhen([p], [w], e), CaseWhen([q], [y], f)
    product = left.operation_case_when(other=right, operator="PROD")
    assert product.when == [And([p, q]), And([p, Not(q)]), And([Not(p), q]), And([Not(p), Not(q)])]
    assert product.then == [Prod([w, y]), Prod([w, f]), Prod([e, y]), Prod([e, f])]
    assert product.else_value is None and len(product) == 4
    assert product.when[1].arguments[1] is right.else_pred  # the operands' else predicates are reused
    again = left.operation_case_when(right, "prod")
    assert again == product and again.when[3].arguments[0] is left.else_pred


def test_branch_pairs_that_can_never_hold_are_dropped():
    left = CaseWhen([null_a, p], [w, y])
    right = CaseWhen([present_a], [e])
    assert (left + right).when == [And([p, present_a])]
    with pytest.raises(ValueError, match=EMPTY):
        CaseWhen([null_a], [w]) + right


def test_same_predicate_on_both_sides_gives_a_single_member_conjunction():
    total = CaseWhen([p], [w]) + CaseWhen([p], [y])
    assert total.when == [And([p])] and total.when[0].arguments == [p]


@pytest.mark.parametrize("name, error, text", [
    ("CONCAT", NotImplementedError, "Given function 'CONCAT' not implemented"),
    (3, TypeError, "Argument 'operator' has incorrect type (expected str, got int)"),
], ids=["no operation", "not text"])
def test_operation_name_must_name_an_arithmetic_operation(name, error, text):
    with pytest.raises(error) as exc:
        CaseWhen([p], [w]).operation_case_when(CaseWhen([q], [y]), name)
    assert str(exc.value) == text


def test_other_rules_join_each_value_and_the_else_value():
    x = Column("x")
    rule = CaseWhen([p, q], [w, y], e)
    minus = rule.operation_other_rule(others=[x], operation_name="MINUS")
    assert minus.when == [p, q] and minus.then == [Minus([w, x]), Minus([y, x])]
    assert minus.else_value == Minus([e, x])
    flipped = rule.operation_other_rule_transposed([x], "minus")
    assert flipped.then == [Minus([x, w]), Minus([x, y])] and flipped.else_value == Minus([x, e])
    assert rule.operation_other_rule([], "SUM").then == [Sum([w]), Sum([y])]
    assert CaseWhen([p], [w]).operation_other_rule([x, x], "SUM").else_value is None
    assert type(MyCase([p], [w]).operation_other_rule([x], "SUM")) is CaseWhen


@pytest.mark.parametrize("others, name, error", [
    ([Column("x"), Column("y")], "DIV", AssertionError),
    ([CaseWhen([q], [y])], "SUM", AssertionError),
    ((Column("x"),), 3, TypeError),
    ([Column("x")], 3, TypeError),
], ids=["two operands too many", "case-when other", "others before the name", "name"])
def test_other_rules_refused(others, name, error):
    with pytest.raises(error) as exc:
        CaseWhen([p], [w]).operation_other_rule(others, name)
    if error is TypeError:
        assert "'others'" in str(exc.value) if isinstance(others, tuple) else "'operation_name'" in str(exc.value)


def test_div_of_each_value():
    assert CaseWhen([p], [w], e).operation_other_rule([y], "Div").then == [Div([w, y])]
