"""Bank annotation metadata: the bank column is split into BIC, sort code and account number for
its children and joined back without ever corrupting a code."""
import numpy as np
import pandas as pd
import pytest

from orvane.config import BankLabels
from orvane.metadata.base.meta import Meta
from orvane.metadata.value.bank import Bank
from orvane.metadata.value.categorical import String

FULL = BankLabels(bic="b", sort_code="s", account="a")


def test_params_and_default_children_follow_the_labels():
    bank = Bank("bank", labels=FULL)
    assert list(bank.params.items()) == [("bic", "b"), ("sort_code", "s"), ("account", "a")]
    assert bank.params is bank.params
    assert [type(c) for c in bank.children] == [String] * 3
    assert [c.name for c in bank.children] == ["b", "s", "a"]
    assert all(c.num_rows is None for c in bank.children)
    assert bank.labels == FULL and bank.labels is not bank.labels


def test_default_labels_give_no_children():
    bank = Bank("bank")
    assert bank.params == {} and bank.children == []
    df = pd.DataFrame({"x": [1], "bank": ["ABCD"]})
    bank.convert_df_for_children(df)
    assert list(df.columns) == ["x"]
    with pytest.raises(IndexError):
        bank.revert_df_from_children(pd.DataFrame({"x": [1]}))


@pytest.mark.parametrize(
    "labels, value, parts",
    [
        (FULL, "ABCDEF", {"b": "ABCD", "s": "EF", "a": ""}),
        (FULL, "ABCDEFGHIJKLMNOPQRST", {"b": "ABCD", "s": "EFGHIJ", "a": "KLMNOPQR"}),
        (BankLabels(sort_code="s", account="a"), "EFGHIJKLMNOPQR", {"s": "EFGHIJ", "a": "KLMNOPQR"}),
    ],
    ids=["short", "long", "no-bic"],
)
def test_split_cuts_the_fixed_parts(labels, value, parts):
    df = pd.DataFrame({"bank": [value, None]})
    Bank("bank", labels=labels).convert_df_for_children(df)
    assert list(df.columns) == list(parts)
    assert df.iloc[0].to_dict() == parts
    assert df.iloc[1].isna().all()


def test_join_concatenates_and_a_missing_part_gives_a_missing_code():
    df = pd.DataFrame({"b": ["ABCD", "ABCD"], "s": ["EFGHIJ", "EFGHIJ"], "a": ["KLMNOPQR", None]})
    Bank("bank", labels=FULL).revert_df_from_children(df)
    assert list(df.columns) == ["bank"]
    assert df["bank"][0] == "ABCDEFGHIJKLMNOPQR" and pd.isna(df["bank"][1])


@pytest.mark.parametrize("n, accounts", [(3000, 50), (30000, 10**8)], ids=["repeated", "nearly-unique"])
def test_join_of_a_long_column_agrees_with_the_codes_pandas_makes(n, accounts):
    """Parts of every kind, few or nearly all different, join as each row padded and joined on
    its own."""
    rng = np.random.default_rng(11)
    df = pd.DataFrame({
        "b": pd.Series(np.array(["ABCD", "WXYZ", None], dtype=object)[rng.integers(0, 3, n)]),
        "s": rng.integers(0, 1000, n),
        "a": np.where(rng.random(n) < 0.1, np.nan, rng.integers(0, accounts, n).astype(float)),
    })
    expected = (df["b"] + df["s"].astype(str).str.zfill(6)
                + df["a"].map(lambda x: "" if np.isnan(x) else str(int(x)).zfill(8))).where(
        df["b"].notna() & df["a"].notna(), None)
    Bank("bank", labels=FULL).revert_df_from_children(df)
    assert df["bank"].dtype == "string"
    assert df["bank"].astype(object).where(df["bank"].notna(), None).tolist() == expected.tolist()


@pytest.mark.parametrize(
    "sort_codes",
    [
        pd.Series([12345, 42], dtype="int64"),
        pd.Series([12345.0, 42.0]),
        pd.Series([12345, 42], dtype="Int64"),
        pd.Series([12345, "000042"], dtype=object),
        pd.Series([np.int32(12345), np.float32(42.0)], dtype=object),
    ],
    ids=["int64", "float64", "nullable", "mixed", "numpy-scalars"],
)
def test_join_writes_numbers_as_zero_padded_codes(sort_codes):
    df = pd.DataFrame({"b": ["ABCD", "WXYZ"], "s": sort_codes, "a": [1, 12345678]})
    bank = Bank("bank", labels=FULL)
    bank.revert_df_from_children(df)
    assert df["bank"].tolist() == ["ABCD01234500000001", "WXYZ00004212345678"]
    bank.convert_df_for_children(df)
    assert df["s"].tolist() == ["012345", "000042"]


@pytest.mark.parametrize(
    "column, values",
    [("s", ["1234567", "1"]), ("a", [123456789, 1]), ("b", ["ABCDE", "ABCD"])],
    ids=["text", "number", "bic"],
)
def test_join_refuses_a_value_longer_than_its_part(column, values):
    df = pd.DataFrame({"b": ["ABCD", "ABCD"], "s": ["123456", "123456"], "a": ["1", "2"]})
    df[column] = values
    before = df.copy()
    with pytest.raises(ValueError, match=f"^Column '{column}' holds the value '{values[0]}', longer than"):
        Bank("bank", labels=FULL).revert_df_from_children(df)
    pd.testing.assert_frame_equal(df, before)


@pytest.mark.parametrize(
    "column, values, message",
    [
        ("b", ["AB", "ABCD"], "the value 'AB', shorter than the 4 characters"),
        ("s", ["12345", "123456"], "the value '12345', shorter than the 6 characters"),
        ("a", ["", "12345678"], "the value '', shorter than the 8 characters"),
        ("s", [123456.5, 123456.0], "the value '123456.5', a number that is not whole"),
        ("s", pd.Series([1.5, "123456"], dtype=object), "the value '1.5', a number that is not whole"),
        ("a", [np.inf, 1.0], "the value 'inf', a number that is not whole"),
        ("b", [True, False], "the boolean value 'True'"),
        ("b", pd.Series([True, None], dtype="boolean"), "the boolean value 'True'"),
        ("b", pd.Series([np.False_, "ABCD"], dtype=object), "the boolean value 'False'"),
    ],
    ids=["short-bic", "short-sort-code", "empty", "fraction", "object-fraction", "infinity", "bool",
         "nullable-bool", "numpy-bool"],
)
def test_join_refuses_a_value_that_is_no_code_of_its_width(column, values, message):
    # A short part would shift every later part: BIC "AB" and sort code "123456" gave the sort
    # code "345612" on the split.
    df = pd.DataFrame({"b": ["ABCD", "ABCD"], "s": ["123456", "123456"], "a": ["12345678", "12345678"]})
    df[column] = values
    before = df.copy()
    with pytest.raises(ValueError, match=f"^Column '{column}' holds {message}"):
        Bank("bank", labels=FULL).revert_df_from_children(df)
    pd.testing.assert_frame_equal(df, before)


def test_join_leaves_members_the_labels_do_not_name_unchecked():
    df = pd.DataFrame({"b": ["ABCD"], "note": [True]})
    bank = Bank("bank", children=[String("b"), String("note")], labels=BankLabels(bic="b"))
    bank.revert_df_from_children(df)
    assert df["bank"].tolist() == ["ABCDTrue"]


@pytest.mark.parametrize(
    "columns, joined, split",
    [
        (["x", "b", "s", "a", "y"], ["x", "bank", "y"], ["x", "b", "s", "a", "y"]),
        (["b", "x", "s", "a"], ["bank", "x"], ["b", "s", "a", "x"]),
    ],
    ids=["together", "apart"],
)
def test_hooks_place_the_columns(columns, joined, split):
    values = {"x": [1], "y": [2], "b": ["ABCD"], "s": ["EFGHIJ"], "a": ["KLMNOPQR"]}
    df = pd.DataFrame({c: values[c] for c in columns})
    bank = Bank("bank", labels=FULL)
    bank.revert_df_from_children(df)
    assert list(df.columns) == joined
    bank.convert_df_for_children(df)
    assert list(df.columns) == split
    assert df["s"][0] == "EFGHIJ"


def test_extract_describes_the_bank_column_and_its_members():
    df = pd.DataFrame({"bank": ["ABCDEFGHIJKLMNOPQR", "ABCDEFGHIJKLMNOPQS", None, "ABCDEFGHIJKLMNOPQR"]})
    bank = Bank("bank", labels=FULL)
    assert bank.extract(df) is bank
    assert bank.num_rows == 4 and bank.nan_freq == 0.25
    assert bank["a"].categories == ["KLMNOPQR", "KLMNOPQS"]
    assert list(df.columns) == ["bank"]


def test_dictionary_round_trip():
    df = pd.DataFrame({"bank": ["ABCDEFGHIJKLMNOPQR", None]})
    bank = Bank("bank", labels=BankLabels(bic="b", account="a")).extract(df)
    d = bank.to_dict()
    assert list(d)[-1] == "labels" and d["labels"] == {"bic": "b", "account": "a"}
    assert d["class_name"] == "Bank"
    back = Bank.from_dict(d)
    assert back == bank and back.labels == bank.labels
    assert isinstance(Meta.from_name_and_dict("bank", d), Bank)


def test_from_dict_builds_default_children_from_stored_labels():
    bank = Bank.from_dict({"name": "bank", "children": None, "num_rows": 3, "nan_freq": 0.0, "labels": {"bic": "b"}})
    assert [c.name for c in bank.children] == ["b"]
    assert bank.children[0].num_rows == 3 and bank.children[0].nan_freq == 0.0
    with pytest.raises(KeyError):
        Bank.from_dict({"name": "bank"})
    with pytest.raises(TypeError):
        Bank.from_dict([("name", "bank")])
    with pytest.raises(TypeError, match=r"^BankLabels\(\) argument after \*\* must be a mapping, not NoneType$"):
        Bank.from_dict({"name": "bank", "labels": None})
    with pytest.raises(TypeError, match="unexpected keyword argument 'iban'"):
        Bank.from_dict({"name": "bank", "labels": {"iban": "i"}})


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"name": b"bank"}, "Argument 'name' has incorrect type (expected str, got bytes)"),
        ({"name": "bank", "nan_freq": 1}, "Argument 'nan_freq' has incorrect type (expected float, got int)"),
        ({"name": "bank", "num_rows": np.int64(3)}, "Argument 'num_rows' has incorrect type (expected int, got numpy.int64)"),
    ],
    ids=["name", "nan_freq", "num_rows"],
)
def test_constructor_checks_types(kwargs, message):
    with pytest.raises(TypeError) as info:
        Bank(**kwargs)
    assert str(info.value) == message


def test_split_and_join_leave_the_other_columns_in_place():
    # Dropping the replaced columns must not copy the rest of the frame.
    df = pd.DataFrame({"x": np.arange(1000.0), "bank": ["ABCDEFGHIJKLMNOPQR"] * 1000})
    address = df["x"].to_numpy().ctypes.data
    bank = Bank("bank", labels=FULL)
    bank.convert_df_for_children(df)
    bank.revert_df_from_children(df)
    assert list(df.columns) == ["x", "bank"]
    assert df["x"].to_numpy().ctypes.data == address


def test_stored_labels_and_members_that_disagree_are_refused():
    d = Bank("bank", labels=BankLabels(bic="b", sort_code="s", account="a")).to_dict()
    d["labels"]["bic"] = "x"
    with pytest.raises(ValueError, match=r"^Bank 'bank' labels 'x' as its bic, but its members are \['b', 's', 'a'\]"):
        Meta.from_name_and_dict("Bank", d)
