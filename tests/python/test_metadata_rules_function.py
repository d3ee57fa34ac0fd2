import numpy as np
import pandas as pd
import pytest

from orvane.metadata.rules import function as fn
from orvane.metadata.rules.exceptions import GenerationError
from orvane.metadata.rules.function import (
    Concatenate, DateDifference, Div, Function, IsDate, Left, Length, Lower, Minus, Operation, Prod,
    Right, Substring, Sum, Upper)
from orvane.metadata.rules.node import Column, TableColumn, UnhappyFlowNode, Value

META = object()
A = Column("A", meta=META)
B = Column("B", meta=META)

# (function, pandas text over df, SQL text)
TEXTS = [
    (Length([A]), "df['A'].astype(str).str.len()", "LEN(A)"),
    (Upper([A]), "df['A'].astype(str).str.upper()", "UPPER(A)"),
    (Lower([A]), "df['A'].astype(str).str.lower()", "LOWER(A)"),
    (Length([Upper([A])]), "df['A'].astype(str).str.upper().astype(str).str.len()", "LEN(UPPER(A))"),
    (Right([A, Value(3)]), "df['A'].astype(str).str.slice(start=-3, stop=None)", "RIGHT(A, 3)"),
    (Right([A, Value(2.9)]), "df['A'].astype(str).str.slice(start=-2, stop=None)", "RIGHT(A, 2.9)"),
    (Right([A, Value(0)]), "df['A'].astype(str).str.slice(start=0, stop=0)", "RIGHT(A, 0)"),
    (Right([A, Value(-2)]), "df['A'].astype(str).str.slice(start=0, stop=0)", "RIGHT(A, -2)"),
    (Left([A, Value(3)]), "df['A'].astype(str).str.slice(start=0, stop=3)", "LEFT(A, 3)"),
    (Left([A, Value(0)]), "df['A'].astype(str).str.slice(start=0, stop=0)", "LEFT(A, 0)"),
    (Left([A, Value(-2)]), "df['A'].astype(str).str.slice(start=0, stop=0)", "LEFT(A, -2)"),
    (Right([A, Value(1e20)]), "df['A'].astype(str).str.slice(start=-100000000000000000000, stop=None)",
     "RIGHT(A, 1e+20)"),
    (Substring([A, Value(1), Value(3)]), "df['A'].astype(str).str.slice(start=1, stop=3)", "SUBSTRING(A, 2, 2)"),
    (Substring([A, Value(0), Value(0)]), "df['A'].astype(str).str.slice(start=0, stop=0)", "SUBSTRING(A, 1, 0)"),
    (Substring([A, Value(4), Value(2)]), "df['A'].astype(str).str.slice(start=4, stop=2)", "SUBSTRING(A, 5, 0)"),
    (Substring([A, Value(-3), Value(-1)]), "df['A'].astype(str).str.slice(start=-3, stop=-1)",
     "SUBSTRING(A, -3, -1)"),
    (Substring([A, Value(1), Value(10**30)]), f"df['A'].astype(str).str.slice(start=1, stop={int(float(10**30))})",
     f"SUBSTRING(A, 2, {10**30 - 1})"),
    (Concatenate([A, B]), "(df['A'].astype(str) + df['B'].astype(str))", "CONCAT(A, B)"),
    (Concatenate([]), "()", "CONCAT()"),
    (DateDifference([Value("day"), A, B]),
     "(pd.to_datetime(df['B']) - pd.to_datetime(df['A'])).astype('timedelta64[D]')", "DATEDIFF('day', A, B)"),
    (IsDate([A]), "(~pd.to_datetime(df['A'], errors='coerce').isna())", "IS_DATE(A)"),
    (Sum([A, B, Value(1)]), "(df['A'] + df['B'] + 1)", "(A + B + 1)"),
    (Sum([A, Value("x")]), "(df['A'].astype(str) + 'x')", "(A + 'x')"),
    (Sum([A, Value("x"), Value(1)]), "(df['A'].astype(str) + 'x' + 1)", "(A + 'x' + 1)"),
    (Sum([Upper([Value("x")]), A]), "('x'.astype(str).str.upper() + df['A'])", "(UPPER('x') + A)"),
    (Sum([A, UnhappyFlowNode()]), "(df['A'].astype(str) + 'N/A')", "(A + 'N/A')"),
    (Sum([]), "()", "()"),
    (Prod([A, Value(2)]), "(df['A'] * 2)", "(A * 2)"),
    (Minus([A, B]), "(df['A'] - df['B'])", "(A - B)"),
    (Minus([A, Value(-5)]), "(df['A'] - -5)", "(A - -5)"),
    (Div([A, B]), "(df['A'] / df['B'])", "(A / B)"),
]


@pytest.mark.parametrize("rule, pd_text, sql_text", TEXTS, ids=[t[2] for t in TEXTS])
def test_texts(rule, pd_text, sql_text):
    assert rule.to_pd_str(df_name="df") == pd_text
    assert rule.to_sql_str() == sql_text


TEXT_FRAME = pd.DataFrame({"A": ["hello", "ab", None, "x'y"], "B": ["1", "22", "333", ""]})


@pytest.mark.parametrize("rule", [
    Length([A]), Upper([A]), Right([A, Value(3)]), Right([A, Value(0)]), Left([A, Value(2)]),
    Left([A, Value(-1)]), Substring([A, Value(1), Value(3)]), Substring([A, Value(-3), Value(-1)]),
    Concatenate([A, B]), Sum([A, Value("!")]), IsDate([B]),
], ids=repr)
def test_evaluation_matches_the_pandas_text(rule):
    expected = eval(rule.to_pd_str("df"), {"df": TEXT_FRAME, "pd": pd})
    pd.testing.assert_series_equal(rule._evaluate(TEXT_FRAME), expected)


@pytest.mark.parametrize("start, end", [(0, 2), (1, 3), (2, 2), (3, 1), (0, 10)])
def test_substring_selects_the_same_characters_in_sql_and_pandas(start, end):
    # SQL's SUBSTRING(text, from, length) counts from 1.
    sql = Substring([A, Value(start), Value(end)]).to_sql_str()
    frm, length = (int(x) for x in sql[len("SUBSTRING(A, "):-1].split(", "))
    for text in ["", "abcdef", "xy"]:
        assert text[frm - 1:frm - 1 + length] == text[start:end]


def test_date_difference_units():
    for part, unit in [("DAY", "D"), ("Day", "D"), ("yyyy", "Y"), ("y", "D"), ("n", "m"), ("MI", "m"),
                       ("ms", "ms"), ("m", "M")]:
        assert DateDifference._sql_interval_to_pd(part) == unit
    with pytest.raises(ValueError, match="^Given sql_interval=quarter not recognized$"):
        DateDifference._sql_interval_to_pd("QUARTER")
    odd = DateDifference([Value(" day"), A, B])
    assert odd.to_sql_str() == "DATEDIFF(' day', A, B)"
    with pytest.raises(ValueError):
        odd.to_pd_str("df")


@pytest.mark.parametrize("name, cls", [
    ("len", Length), ("Len", Length), ("LEN", Length), ("is_date", IsDate), ("datediff", DateDifference),
    ("concat", Concatenate), ("substring", Substring), ("sum", Sum),
])
def test_lookup_by_sql_name(name, cls):
    args = [A, Value(1), Value(2)] if cls in (Substring, DateDifference) else [A]
    if cls is DateDifference:
        args = [Value("day"), A, B]
    made = Function.from_func_name(name, args)
    assert type(made) is cls and made.arguments is args
    assert type(Function.from_name(name, args)) is cls


def test_lookup_errors_and_new_classes():
    with pytest.raises(NotImplementedError, match="^Given function 'len' not implemented$"):
        Operation.from_func_name("len", [A])
    with pytest.raises(NotImplementedError, match="^Given function 'LEN' not implemented$"):
        Length.from_func_name("LEN", [A])
    for name in (" LEN", "LENGTH"):
        with pytest.raises(NotImplementedError):
            Function.from_func_name(name, [A])
    with pytest.raises(AssertionError):
        Function.from_func_name("len", [A, B])
    assert type(Operation.from_func_name("Sum", [A])) is Sum

    class MyFn(Function):
        func_name = "MYFN"

    assert type(Function.from_func_name("myfn", [A])) is MyFn


def test_operator_tables():
    assert Operation.name_to_operator() == {"SUM": "+", "PROD": "*", "MINUS": "-", "DIV": "/"}
    assert Operation.operator_to_name() == {"+": "SUM", "*": "PROD", "-": "MINUS", "/": "DIV"}
    assert Sum.name_to_operator() == {}
    with pytest.raises(NotImplementedError):
        Operation([A]).operator
    with pytest.raises(NotImplementedError):
        Function([A]).func_name
    assert Length.func_name == "LEN" == Length([A]).func_name


@pytest.mark.parametrize("cls, args", [
    (Length, []), (Length, [A, B]), (Substring, [A, Value(1)]), (Left, [A]), (Div, [A, B, A]),
    (Minus, [A]), (Upper, []), (IsDate, [A, B]), (Right, [A, B]),
    (DateDifference, [Value("day"), A]), (DateDifference, [A, A, B]), (DateDifference, [Value(1), A, B]),
], ids=repr)
def test_arity_checks(cls, args):
    with pytest.raises(AssertionError):
        cls(args)


def test_argument_list_checks():
    class MyList(list):
        pass

    for bad, type_name in [((A,), "tuple"), (None, "NoneType"), (MyList([A]), "MyList")]:
        with pytest.raises(TypeError) as e:
            Length(bad)
        assert str(e.value) == f"Argument 'arguments' has incorrect type (expected list, got {type_name})"
    with pytest.raises(ValueError, match="^Given arguments must be a list, given <class 'tuple'>$"):
        Length([A]).validate_args((A,))
    Length([A]).validate_args(MyList([A]))
    for ok in (Sum([]), Prod([A]), Concatenate([])):
        assert ok.arguments == ok.arguments
    shared = [A]
    made = Length(arguments=shared)
    shared.append(B)
    assert made.arguments == [A, B]


def test_children_and_representation():
    assert Sum([A, Length([B])]).get_children() == [A, B]
    assert Sum([A, A]).get_children() == [A, A]
    assert Sum([]).get_children() == []
    assert repr(Length([Column("A")])) == "Length([Column(column_name='A')])"
    assert repr(Concatenate([])) == "Concatenate([])"


@pytest.mark.parametrize("count, error", [
    (Value("x"), ValueError), (Value(None), ValueError), (Value(True), ValueError),
    (Value(float("nan")), ValueError), (Value(float("inf")), OverflowError), (UnhappyFlowNode(), ValueError),
], ids=repr)
def test_counts_that_are_no_numbers_fail_at_rendering(count, error):
    with pytest.raises(error):
        Right([Column("A"), count]).to_pd_str("df")  # read before the column without metadata
    with pytest.raises(error):
        Left([Column("A"), count]).to_pd_str("df")


def test_generate_random_str():
    np.random.seed(1)
    text = fn._generate_random_str(40)
    assert len(text) == 40 and set(text) <= set("0123456789abcdefABCDEF")
    assert fn._generate_random_str(0) == fn._generate_random_str(-3) == ""
    for bad in (True, None, 2.0):
        with pytest.raises(TypeError, match="Argument 'length' has incorrect type"):
            fn._generate_random_str(bad)


# --- value generators, checked by evaluating the function on the made values ----------------------

def made_values(rule, inverse, value, n=200):
    mapping = rule.get_augment_func(inverse, value=value)
    (column, make), = mapping.items()
    return column, [make(None) for _ in range(n)]


GENERATED = [
    (Length([A]), 5), (Length([A]), "0"), (Length([A]), 1), (Upper([A]), "ABC"), (Upper([A]), "123"),
    (Lower([A]), "abc"), (Right([A, Value(3)]), "xyz"), (Left([A, Value(3)]), "xyz"),
    (Substring([A, Value(1), Value(3)]), "ab"), (Substring([A, Value(0), Value(3)]), "abc"),
    (Substring([A, Value(-3), Value(-1)]), "ab"), (Substring([A, Value(2), Value(-1)]), "cd"),
    (Substring([A, Value(-4), Value(3)]), "abc"),
]


@pytest.mark.parametrize("inverse", [False, True], ids=["holds", "inverse"])
@pytest.mark.parametrize("rule, value", GENERATED, ids=[f"{r!r}={v!r}" for r, v in GENERATED])
def test_made_values_give_the_required_result(rule, value, inverse):
    np.random.seed(2)
    column, values = made_values(rule, inverse, value)
    assert column == "A"
    result = rule._evaluate(pd.DataFrame({"A": values}))
    wanted = int(value) if isinstance(rule, Length) else value
    if inverse:
        assert (result != wanted).all()
    else:
        assert (result == wanted).all()


def test_maker_shapes():
    np.random.seed(3)
    _, right = made_values(Right([A, Value(3)]), False, "xyz")
    assert {len(v) for v in right} == {4, 5, 6, 7}
    _, sub = made_values(Substring([A, Value(2), Value(4)]), False, "xy")
    assert {len(v) for v in sub} == {5, 6, 7, 8}
    _, length = made_values(Length([A]), True, 5)
    assert len(set(length)) == 1 and 6 <= len(length[0]) <= 9
    _, upper = made_values(Upper([A]), True, "abc")
    assert {len(v) for v in upper} == {4}


def test_right_unwraps_a_sum_with_a_constant_first():
    sub = Right([Sum([Value("ab"), A]), Value(2)])
    assert list(sub.get_augment_func(False, value="xy")) == ["A"]
    assert sub.get_augment_func(False, value="xy")["A"](None).endswith("xy")
    assert Right([Sum([A, Value("ab")]), Value(2)]).get_augment_func(False, value="xy") == {}
    assert Right([Sum([Value("a"), A, B]), Value(2)]).get_augment_func(False, value="xy") == {}
    assert Right([Upper([A]), Value(2)]).get_augment_func(False, value="xy") == {}
    assert Left([Upper([A]), Value(3)]).get_augment_func(False, value="xyz") == {}
    key = Upper([TableColumn("c", "t")]).get_augment_func(inverse=False, value="AB")
    assert list(key) == ["t.c"]


@pytest.mark.parametrize("rule, value, message", [
    (Right([Column("c"), Value(3)]), "xy", "RIGHT(c, 3) will never be 'xy' as lengths don't match."),
    (Left([Column("c"), Value(3)]), "xy", "LEFT(c, 3) will never be 'xy' as lengths don't match."),
    (Substring([Column("c"), Value(1), Value(3)]), "abc",
     "SUBSTRING(c, 1, 3) will never be 'abc' as lengths don't match."),
    (Substring([Column("c"), Value(-2), Value(0)]), "ab",
     "SUBSTRING(c, -2, 0) will never be 'ab' as lengths don't match."),
    (Upper([Column("A")]), "abc", "UPPER(A) will never be 'abc' as it's not uppercase"),
    (Upper([Column("A")]), None, "UPPER(A) will never be 'None' as it's not uppercase"),
    (Lower([Column("A")]), "AbC", "LOWER(A) will never be 'AbC' as it's not lowercase"),
    (Length([Column("c")]), -2, "LEN(c) will never be -2 as a length is never negative"),
], ids=lambda x: repr(x)[:30])
def test_generation_errors(rule, value, message):
    with pytest.raises(GenerationError) as e:
        rule.get_augment_func(inverse=False, value=value)
    assert str(e.value) == message


@pytest.mark.parametrize("rule, value, message", [
    (Length([A]), 0, "LEN needs a value to generate data"),
    (Length([A]), None, "LEN needs a value to generate data"),
    (Upper([A]), "", "UPPER needs a value to generate data"),
    (Right([A, Value(3)]), "", "RIGHT needs a value to generate data"),
    (Left([A, Value(3)]), "", "LEFT needs a value to generate data"),
    (Upper([Value("x")]), "X", ""),
    (Length([Value("x")]), 3, ""),
], ids=repr)
def test_generator_assertions(rule, value, message):
    with pytest.raises(AssertionError) as e:
        rule.get_augment_func(False, value=value)
    assert str(e.value) == message


# Counts beyond 64 bits fail with OverflowError, as Python's own conversions do.
@pytest.mark.parametrize("make", [
    lambda: Right([A, Value(10**30)]).get_augment_func(False, value="x"),
    lambda: Length([A]).get_augment_func(False, value=10**30),
    lambda: Substring([A, Value(0), Value(10**30)]).get_augment_func(True, value="x"),
    lambda: fn._generate_random_str(10**30),
], ids=["right", "length", "substring", "random_str"])
def test_huge_counts_overflow(make):
    with pytest.raises(OverflowError):
        make()


def test_generators_need_inverse():
    with pytest.raises(TypeError, match=r"get_augment_func\(\) takes exactly 2 positional arguments \(1 given\)"):
        Upper([A]).get_augment_func(value="X")
    with pytest.raises(TypeError):
        Left([A, Value(3)]).get_augment_func(False, value=123)
    assert Right([A, Value(3)]).get_augment_func(False, value=123)["A"](None).endswith("123")


@pytest.mark.parametrize("rule, expected", [
    (Concatenate([A, Value("!")]), ["hello!", "ab!", "None!", "x'y!"]),
    (Concatenate([Value(1), Value(None), Value(2.5)]), ["1None2.5"] * 4),
    (Upper([Value("x")]), ["X"] * 4),
    (Lower([Value("AbC")]), ["abc"] * 4),
    (Length([Value(1234)]), [4] * 4),
    (Right([Value("hello"), Value(2)]), ["lo"] * 4),
    (Left([Value("hello"), Value(2)]), ["he"] * 4),
    (Substring([Value("hello"), Value(1), Value(3)]), ["el"] * 4),
    (Length([Concatenate([Value("ab"), B])]), [3, 4, 5, 2]),
], ids=repr)
def test_a_constant_argument_is_that_constant_on_every_row(rule, expected):
    frame = TEXT_FRAME.set_index(pd.Index([7, 8, 9, 10]))
    result = rule._evaluate(frame)
    assert list(result.index) == [7, 8, 9, 10]
    assert result.tolist() == expected


def test_rules_over_text_functions_of_constants_filter():
    from orvane.metadata.rules.comparator import Equals
    frame = pd.DataFrame({"A": ["x", "y", "x"]}, index=[3, 4, 5])
    assert list(Equals(Concatenate([A, Value("!")]), Value("x!")).filter(frame).index) == [3, 5]
    assert list(Equals(Upper([Value("x")]), Value("X")).filter(frame).index) == [3, 4, 5]
    assert len(Equals(Upper([Value("x")]), Value("Y")).filter(frame)) == 0
    assert len(Equals(Upper([Value("x")]), Value("X")).filter(frame.iloc[:0])) == 0
