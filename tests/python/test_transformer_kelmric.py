"""The time-series difference transformer: free names and the column split, construction (sorting,
row counts, differences, transitions), the rebuilt synthetic entities, and the path search, on
small frames and on taxis and stocks."""
import os
import re
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from orvane.transformer.kelmric import KelmricDifferenceTransformer as K


@pytest.fixture
def frame():
    """Entity 1 has rows at times 3, 1, 2; entity 2 two rows; entity 3 three; entity 4 one."""
    return pd.DataFrame({
        "id": [1, 1, 1, 2, 2, 3, 3, 3, 4],
        "t": [3, 1, 2, 1, 2, 1, 2, 3, 1],
        "x": [15, 10, 12, 5, 7, 1, 2, 4, 9],
        "c": ["B", "A", "B", "A", "A", "X", "Y", "Y", "Z"],
    })


def start_frame(edges):
    """One-edge paths in the layout of the starting frame."""
    return pd.DataFrame({"index": range(len(edges)), "left": [e[0] for e in edges],
                         "right": [e[1] for e in edges]})


def paths(df):
    return df["index"].tolist()


# --- free names, checks, the split ------------------------------------------------------------------

@pytest.mark.parametrize("columns, desired, expected", [
    (["x", "x_1"], "x", "x_2"),
    (["x_1"], "x", "x"),
    (["x", "x_1", "x_2", "x_1_1"], "x", "x_3"),
])
def test_free_name_counts_up_from_the_desired_name(columns, desired, expected):
    assert K.get_safe_column_name(pd.DataFrame(columns=columns), desired) == expected


def test_difference_names_and_row_count_column_avoid_the_frames_columns():
    df = pd.DataFrame({"id": [1, 1], "t": [1, 2], "a": [1.0, 2.0], "a_diff": [0, 0], "NUM_GROUP_ENTRIES": [7, 7]})
    k = K(df, "id", "t", ["a"])
    assert k.continuous_columns_to_diff_map == {"a": "a_diff_1"}
    assert k.category_column == "NUM_GROUP_ENTRIES_1" and k.unique_id_column == "UNIQUE_ID"
    assert k.df_multi_entry_per_group_diff["NUM_GROUP_ENTRIES"].tolist() == [7]


@pytest.mark.parametrize("column, continuous", [
    (pd.Series([1, 2, 3, 4]), True),
    (pd.Series([1.5, 2.0, np.nan, 4.0]), True),
    (pd.Series([1, 2, None, 4], dtype="Int64"), True),
    (pd.to_datetime(pd.Series(["2020-01-01", "2020-01-03", None, "2020-01-09"])), True),
    (pd.to_timedelta(pd.Series([1, 2, 3, 5]), unit="h"), True),
    (pd.Series([1, 2, 3, 4], dtype=object), False),
    (pd.Series(["a", "b", "a", "c"], dtype="category"), False),
    (pd.Series(["a", "b", None, "c"], dtype="string"), False),
    (pd.Series([True, False, True, True]), False),
], ids=["int", "float", "nullable-int", "datetime", "timedelta", "object-numbers", "category", "string", "bool"])
def test_numbers_and_times_are_continuous_everything_else_categorical(column, continuous):
    df = pd.DataFrame({"id": [1, 1, 2, 2], "t": [1, 2, 1, 2], "v": column})
    k = K(df, "id", "t", ["v"])
    assert (k.continuous_columns_to_diff, k.categorical_columns_to_diff) == ((["v"], []) if continuous else ([], ["v"]))
    diff = k.df_multi_entry_per_group_diff
    assert "v" not in diff and (len(diff) <= 2 if continuous else len(diff) == 4)


def test_split_keeps_the_given_order():
    df = pd.DataFrame({"id": [1, 1], "t": [1, 2], "a": ["p", "q"], "b": [1.0, 2.0], "c": ["r", "s"], "d": [3, 4]})
    k = K(df, "id", "t", ["d", "c", "b", "a"])
    assert (k.continuous_columns_to_diff, k.categorical_columns_to_diff) == (["d", "b"], ["c", "a"])
    assert k.diff_col_names == ["d_diff", "b_diff", "c_diff", "a_diff"]
    assert list(k.df_multi_entry_per_group_diff) == ["id", "t", "NUM_GROUP_ENTRIES", "d_diff", "b_diff", "c_diff", "a_diff"]


def test_missing_column_is_an_assertion_naming_the_columns(frame):
    K.verify_columns_exist_in_df(frame, ["x", "x"])
    K.verify_columns_exist_in_df(frame, [])
    with pytest.raises(AssertionError, match=r"^One of the columns '\{'nope'\}' does not exist in the dataframe 'Index"):
        K.verify_columns_exist_in_df(frame, ["nope"])
    with pytest.raises(AssertionError, match="nope"):
        K(frame, "id", "t", ["x", "nope"])


def test_checks_hold_when_assertions_are_switched_off():
    script = (
        "import pandas as pd\n"
        "from orvane.transformer.kelmric import KelmricDifferenceTransformer as K\n"
        "df = pd.DataFrame({'id': [1, 1], 't': [1, 2], 'x': [1.0, 2.0]})\n"
        "for call in (lambda: K(df, 'id', 't', ['nope']),\n"
        "             lambda: K(df, 'id', 't', ['x']).postprocess_kelmric_difference_method(\n"
        "                 K(df, 'id', 't', ['x']).df_multi_entry_per_group_diff, {2: 5}),\n"
        "             lambda: K.create_starting_df_for_path_discovery(df, {})):\n"
        "    try:\n"
        "        call()\n"
        "    except AssertionError as e:\n"
        "        print('refused:', str(e)[:20])\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-O", "-c", script], capture_output=True, text=True, env=env)
    assert out.stdout.count("refused:") == 3, out.stdout + out.stderr


@pytest.mark.parametrize("call, argument", [
    (lambda df: K(df, 1, "t", ["x"]), "primary_id_column"),
    (lambda df: K(df, "id", None, ["x"]), "primary_kelmric_column"),
    (lambda df: K(df, "id", "t", ("x",)), "columns_to_diff"),
    (lambda df: K(df, "id", "t", ["x"], "t"), "columns_to_cast_to_kelmric_datatypes"),
    (lambda df: K.get_safe_column_name(df, 5), "desired_column_name"),
    (lambda df: K.verify_columns_exist_in_df(df, None), "columns"),
    (lambda df: K.convert_columns_to_time_dtype(df, "t"), "kelmric_columns"),
    (lambda df: K(df, "id", "t", ["x"]).postprocess_kelmric_difference_method(df, [(2, 1)]), "desired_category_counts"),
    (lambda df: K(df, "id", "t", ["x"])._undiff_continuous_columns(df, None, []), "desired_category_counts"),
    (lambda df: K(df, "id", "t", ["x"])._get_indexes_of_first_row_of_each_unique_id(df, 0), "id_column_name"),
    (lambda df: K.expand_category_edges_in_df(df, [("c", df)]), "categorical_column_mappings"),
    (lambda df: K.join_df(df, df, left=None), "left"),
    (lambda df: K.join_df(df, df, index=type("S", (str,), {})("index")), "index"),
])
def test_arguments_of_the_wrong_type_are_refused(frame, call, argument):
    with pytest.raises(TypeError, match=rf"^Argument '{argument}' has incorrect type"):
        call(frame)


def test_fractional_counts_are_refused_naming_the_category(frame):
    k = K(frame, "id", "t", ["x"])
    with pytest.raises(TypeError, match=r"maps category 2 to 1\.5"):
        k.postprocess_kelmric_difference_method(k.df_multi_entry_per_group_diff, {2: 1.5})


def test_a_whole_float_category_reads_as_that_integer(frame):
    """Counts from `value_counts()` of an identifier column that holds a missing value are floats."""
    k = K(frame, "id", "t", ["x"])
    synth = pd.concat([k.df_multi_entry_per_group_diff] * 4, ignore_index=True)
    expected = k.postprocess_kelmric_difference_method(synth, {2: 1, 3: 1})
    for counts in ({2.0: 1, 3.0: 1}, {np.float64(2.0): 1, 3: 1}):
        pd.testing.assert_frame_equal(k.postprocess_kelmric_difference_method(synth, counts), expected)


@pytest.mark.parametrize("key, shown", [
    (2.5, "2.5"), (np.nan, "nan"), (np.inf, "inf"), ("3", "'3'"), (None, "None"),
    ("\u00e9" * 300, "'" + "\u00e9" * 99),  # cut to 200 bytes, never inside a character
], ids=["fraction", "nan", "inf", "text", "none", "long-text"])
def test_a_category_that_is_no_row_count_is_refused_naming_it(frame, key, shown):
    k = K(frame, "id", "t", ["x"])
    with pytest.raises(ValueError, match=rf"^desired_category_counts holds the category {re.escape(shown)}, which is "
                                         r"not a whole number of rows\.$"):
        k.postprocess_kelmric_difference_method(k.df_multi_entry_per_group_diff, {key: 1})


def test_repeated_column_labels_are_refused_before_anything(frame):
    df = pd.concat([frame, frame[["x"]]], axis=1)
    before = df.copy()
    with pytest.raises(ValueError) as e:
        K(df, "id", "t", ["x"], ["t"])
    assert str(e.value) == "Input DataFrame contains duplicate columns. Ensure each column has a unique name."
    pd.testing.assert_frame_equal(df, before)


# --- construction ------------------------------------------------------------------------------------

def test_construction_sorts_counts_and_differences(frame):
    before = frame.copy()
    k = K(frame, "id", "t", ["x", "c"])
    assert k.df is frame
    pd.testing.assert_frame_equal(frame, before)
    aug = k.df_augmented
    assert aug["t"].tolist() == [1, 2, 3, 1, 2, 1, 2, 3, 1] and aug.index.tolist() == list(range(9))
    assert aug["NUM_GROUP_ENTRIES"].tolist() == [3, 3, 3, 2, 2, 3, 3, 3, 1]
    assert k.df_1_entry_per_group.index.tolist() == [8] and list(k.df_1_entry_per_group) == ["id", "t", "x", "c"]
    diff = k.df_multi_entry_per_group_diff
    assert diff.index.tolist() == [1, 2, 4, 6, 7]
    assert diff["x_diff"].tolist() == [2.0, 3.0, 2.0, 1.0, 2.0] and diff["x_diff"].dtype == np.float64
    assert diff["c_diff"].tolist() == ["('A', 'B')", "('B', 'B')", "('A', 'A')", "('X', 'Y')", "('Y', 'Y')"]
    table = k.categorical_column_mappings["c"]
    assert list(table) == ["c_1", "c_2", "c_diff"] and table.index.tolist() == [1, 2, 4, 6, 7]
    assert table.iloc[0].tolist() == ["A", "B", "('A', 'B')"]
    assert k.category_counts == {2: 1, 3: 2}


def test_transitions_are_kept_once_and_first_rows_stay_without_continuous_columns():
    df = pd.DataFrame({"id": [1, 1, 1, 2, 2, 2], "t": [1, 2, 3, 1, 2, 3], "c": ["A", "B", "B"] * 2})
    k = K(df, "id", "t", ["c"])
    assert k.df_multi_entry_per_group_diff["c_diff"].tolist() == ["(None, 'A')", "('A', 'B')", "('B', 'B')"] * 2
    assert k.categorical_column_mappings["c"]["c_diff"].tolist() == ["('A', 'B')", "('B', 'B')"]


def test_no_transition_or_difference_spans_a_missing_identifier():
    df = pd.DataFrame({"id": [1.0, 1.0, np.nan, np.nan, 2.0, 2.0], "t": [1, 2, 3, 4, 1, 2],
                       "x": [1.0, 2.0, 10.0, 20.0, 5.0, 7.0], "c": ["A", "B", "C", "D", "E", "F"]})
    aug = K(df, "id", "t", ["x"]).df_augmented
    assert aug["NUM_GROUP_ENTRIES"].isna().tolist() == [False] * 4 + [True] * 2
    k = K(df, "id", "t", ["x", "c"])
    assert k.df_multi_entry_per_group_diff["x_diff"].tolist() == [1.0, 2.0]
    only = K(df, "id", "t", ["c"]).df_multi_entry_per_group_diff
    assert only["c_diff"].tolist()[-2:] == ["(None, 'C')", "(None, 'D')"]
    assert "('B', 'C')" not in only["c_diff"].tolist() and "('C', 'D')" not in only["c_diff"].tolist()


@pytest.mark.parametrize("values", [
    ["a", None, np.nan, "a"],
    [1, 1.0, True, 2],
    [pd.Timestamp("2020-01-02"), pd.NaT, pd.Timestamp("2021-05-06 07:08"), None],
    ["it's", 'say "x"', "\u00e9\u6f22", ""],
], ids=["texts-and-missing", "equal-numbers-of-three-types", "timestamps", "quotes-and-unicode"])
def test_transition_text_is_the_printed_pair(values):
    df = pd.DataFrame({"id": [1] * len(values), "t": range(len(values)), "c": pd.Series(values, dtype=object)})
    got = K(df, "id", "t", ["c"]).df_multi_entry_per_group_diff["c_diff"].tolist()
    assert got == [str((prev, cur)) for prev, cur in zip([None] + values[:-1], values)]


def test_two_entity_sizes_of_a_frame_without_repeats_build_empty_differences():
    df = pd.DataFrame({"id": [1, 2, 3], "t": [1, 1, 1], "c": ["a", "b", "c"], "x": [1.0, 2.0, 3.0]})
    k = K(df, "id", "t", ["c", "x"])
    assert len(k.df_multi_entry_per_group_diff) == 0 and k.category_counts == {}
    assert list(k.categorical_column_mappings["c"]) == ["c_1", "c_2", "c_diff"]


def test_dates_are_converted_in_the_callers_frame_only_on_success():
    df = pd.DataFrame({"id": [1, 1], "t": ["2020-01-02", "2020-01-01"], "u": ["2020-02-01", "2020-02-03"],
                       "bad": ["2020-01-01", "not a date"]})
    before = df.copy()
    for dates in (["t", "bad"], ["t", "u", "nope"]):
        with pytest.raises((ValueError, AssertionError)):
            K(df, "id", "t", ["u"], dates)
        pd.testing.assert_frame_equal(df, before)
    k = K(df, "id", "t", ["u"], ["t", "u"])
    assert k.df is df and df["t"].dtype.kind == "M" and df["u"].dtype.kind == "M" and df["bad"].dtype == object
    assert k.df_multi_entry_per_group_diff["u_diff"].tolist() == [pd.Timedelta(days=-2)]


def test_first_rows_are_ordered_by_row_count(frame):
    k = K(frame, "id", "t", ["x"])
    assert k._get_indexes_of_first_row_of_each_unique_id(k.df_augmented, "id").tolist() == [8, 3, 0, 5]


# --- undifferencing and post-processing ----------------------------------------------------------------

@pytest.fixture
def chain():
    """Transitions A to B and B to C; source entities of two rows hold x = 10, 14 and 20, 24."""
    df = pd.DataFrame({"id": [1, 1, 2, 2, 3, 3, 3], "t": [1, 2, 1, 2, 1, 2, 3],
                       "x": [10.0, 14.0, 20.0, 24.0, 0.0, 1.0, 2.0], "c": ["A", "B", "B", "C", "A", "B", "C"]})
    return K(df, "id", "t", ["x", "c"])


def test_rebuilt_rows_take_the_category_their_transition_leads_to(chain):
    joined = pd.DataFrame({"UNIQUE_ID": [1, 1, 1], "c_diff": ["('A', 'B')", "('B', 'C')", "('A', 'B')"]})
    assert chain._undiff_categorical_columns(joined)["c"].tolist() == ["B", "C", "B"]
    unknown = pd.DataFrame({"c_diff": ["('C', 'A')", None, "(None, 'A')"]})
    assert chain._undiff_categorical_columns(unknown)["c"].isna().all()


@pytest.mark.parametrize("diffs, expected", [
    ([5.0, 2.0, 3.0], [17.0, 19.0, 22.0]),
    ([5.0, np.nan, 3.0], [17.0, np.nan, 20.0]),
], ids=["running-sum", "missing-difference-skipped"])
def test_continuous_rebuild_starts_from_the_category_mean(chain, diffs, expected):
    joined = pd.DataFrame({"UNIQUE_ID": [1, 1, 1], "NUM_GROUP_ENTRIES": [2, 2, 2], "x_diff": diffs})
    out = chain._undiff_continuous_columns(joined, {2: 1}, pd.Index([0]))
    np.testing.assert_array_equal(out["x"].to_numpy(), expected)


def test_start_values_follow_each_entitys_category_in_any_order(chain):
    joined = pd.DataFrame({"UNIQUE_ID": [1, 1, 1, 1, 2, 2, 2, 3, 3], "NUM_GROUP_ENTRIES": [3] * 4 + [2] * 5,
                           "x_diff": [9.0, 1.0, 1.0, 1.0, 9.0, 1.0, 1.0, 9.0, 1.0]})
    out = chain._undiff_continuous_columns(joined, {3: 1, 2: 1, 5: 1}, pd.Index([0, 4, 7]))
    assert out["x"].tolist() == [1.0, 2.0, 3.0, 4.0, 17.0, 18.0, 19.0, 17.0, 18.0]


@pytest.fixture
def taxis_k(shared_frame):
    df = shared_frame("taxis.csv")[["pickup_zone", "pickup", "fare", "distance", "payment"]]
    return K(df, "pickup_zone", "pickup", ["fare", "distance", "payment"], ["pickup"])


def synthetic_rows(k, counts, extra=0, seed=0):
    """Differenced rows drawn per category, as many as the counts need (plus `extra`), with a column
    that names the drawn row."""
    diff = k.df_multi_entry_per_group_diff
    rng = np.random.default_rng(seed)
    parts = [diff[diff[k.category_column] == cat].sample((cat + 1) * n + extra, replace=True, random_state=rng)
             for cat, n in counts.items()]
    drawn = pd.concat(parts).sample(frac=1, random_state=rng)
    return drawn.assign(drawn=np.arange(len(drawn)))


def test_default_counts_rebuild_as_many_entities_as_the_source_has(taxis_k):
    counts = dict(taxis_k.category_counts)
    synth = synthetic_rows(taxis_k, counts, extra=3)
    before = synth.copy()
    out = taxis_k.postprocess_kelmric_difference_method(synth)
    pd.testing.assert_frame_equal(synth, before)
    assert taxis_k.category_counts == counts
    sizes = out.groupby("UNIQUE_ID").size()
    assert sizes.value_counts().sort_index().to_dict() == counts
    assert out["UNIQUE_ID"].tolist() == sorted(out["UNIQUE_ID"]) and sizes.index.tolist() == list(range(1, sum(counts.values()) + 1))
    assert list(out)[:1] == ["UNIQUE_ID"] and list(out)[-3:] == ["payment", "fare", "distance"]
    assert out["pickup"].dtype.kind == "M" and out["fare"].notna().all()


def test_each_row_takes_its_own_categorys_rows_whatever_the_order_of_the_counts(taxis_k):
    counts = {5: 2, 2: 3, 8: 1}  # descending and skipping categories
    synth = synthetic_rows(taxis_k, counts, extra=2)
    out = taxis_k.postprocess_kelmric_difference_method(synth, counts)
    sizes = out.groupby("UNIQUE_ID").size().tolist()
    assert sizes == [5, 5, 2, 2, 2, 8]
    drawn = synth.set_index("drawn")
    assert (drawn.loc[out["drawn"], "NUM_GROUP_ENTRIES"].to_numpy() == np.repeat([5, 5, 2, 2, 2, 8], sizes)).all()
    # Each rebuilt category is the one the drawn row's transition leads to.
    table = taxis_k.categorical_column_mappings["payment"].set_index("payment_diff")["payment_2"]
    expected = table.reindex(drawn.loc[out["drawn"], "payment_diff"]).to_numpy()
    assert (pd.Series(expected).fillna("-") == out["payment"].fillna("-")).all()


def test_rows_are_counted_before_they_are_taken(taxis_k):
    synth = synthetic_rows(taxis_k, {3: 2})
    exact = taxis_k.postprocess_kelmric_difference_method(synth, {3: 2})
    assert len(exact) == 6 and exact["drawn"].nunique() <= 6
    with pytest.raises(AssertionError, match=r"^Require 8 synthetic rows to be generated but only 7 synthetic "
                                             r"records are available\. Please synthesize more\.$"):
        taxis_k.postprocess_kelmric_difference_method(synth.iloc[1:], {3: 2})
    with pytest.raises(AssertionError, match=r"^Cannot have a negative category count value but one category "
                                             r"count value was < 0: '\[0\]'$"):
        taxis_k.postprocess_kelmric_difference_method(synth, {3: 0})
    # Taxis has trips without a pickup zone, so the row counts are floats with missing values.
    with pytest.raises(AssertionError, match=r"^One of the inputted desired categories '\[3, 99\]' does not exist "
                                             r"in thesynthetic dataset's categories '\[3\.0\]'\.$"):
        taxis_k.postprocess_kelmric_difference_method(synth, {3: 1, 99: 1})


def test_rows_to_keep_come_from_each_categorys_block():
    synth = pd.Series({2: 10, 4: 7, 5: 3})
    reps = pd.Series({2: 6, 4: 5})
    assert K._get_indexes_to_keep({2: 2, 4: 1}, synth, reps) == list(range(0, 6)) + list(range(10, 15))
    assert K._get_indexes_to_keep({4: 1, 2: 2}, synth, reps) == list(range(10, 15)) + list(range(0, 6))
    with pytest.raises(AssertionError, match=r"^More rows required for num_rows = 5 category\. Have 3 rows but "
                                             r"require 4 rows\.$"):
        K._get_indexes_to_keep({5: 1}, synth, pd.Series({5: 4}))


def test_stock_prices_are_rebuilt_per_symbol(shared_frame):
    df = shared_frame("stocks.csv")
    df["date"] = pd.to_datetime(df["date"], format="%b %d %Y")
    k = K(df, "symbol", "date", ["price", "date"])
    assert k.df_multi_entry_per_group_diff["date_diff"].dtype.kind == "m"
    counts = dict(k.category_counts)
    out = k.postprocess_kelmric_difference_method(synthetic_rows(k, counts), counts)
    assert out.groupby("UNIQUE_ID").size().value_counts().to_dict() == counts
    assert out["date"].dtype == "datetime64[ns]" and out["price"].notna().all()
    first = out.groupby("UNIQUE_ID")["price"].first()
    assert first.between(0, df["price"].max() * 2).all()


# --- path search -------------------------------------------------------------------------------------

ABD = [("A", "B"), ("B", "C"), ("B", "D")]


@pytest.mark.parametrize("search, expected, printed", [
    (lambda s: K.join_df(s, s), [[-1, 0], [0, 1], [0, 2], [1, -1], [2, -1]], ""),
    (lambda s: K.iteratively_discover_paths_linear(s), [[-1, 0], [-1, 0, 1], [-1, 0, 2]],
     "The previous max path length was 3 and this did not change in the last iteration which means we have "
     "reached the longest length possible so the loop will stop early.\n"),
    (lambda s: K.iteratively_discover_paths_exponential(s), [[-1, 0, 1], [-1, 0, 2], [0, 1, -1], [0, 2, -1]],
     "The previous max path length was 3 and the last iteration resulted in 0 rows produced and max path length "
     "nan so returning the previous iteration instead.\n"),
    # Measured by their rows, the best paths stay when a round does not grow, and are returned.
    (lambda s: K.iteratively_discover_paths_combined(s), [[0, 1], [0, 2]],
     "The previous max path length was 2 and the last iteration resulted in 4 rows produced and max path length "
     "2 so switching to linear expansion instead.\nEnd of linear run too\n"),
    (lambda s: K.iteratively_discover_paths_linear(s, max_path_length=0), [0, 1, 2], ""),
    (lambda s: K.iteratively_discover_paths_exponential(s, max_path_order=0), [0, 1, 2], ""),
    (lambda s: K.iteratively_discover_paths_combined(s, max_path_iterations=0), [0, 1, 2], ""),
], ids=["join", "linear", "exponential", "combined", "linear-0", "exponential-0", "combined-0"])
def test_worked_join_and_searches(capsys, search, expected, printed):
    start = start_frame(ABD)
    before = start.copy()
    assert paths(search(start)) == expected
    assert capsys.readouterr().out == printed
    pd.testing.assert_frame_equal(start, before)


def test_join_keeps_categories_and_join_positions():
    start = start_frame(ABD)
    joined = K.join_df(start, start)
    assert list(joined) == ["left", "right", "index"] and joined.index.tolist() == [0, 1, 2, 3, 4]
    assert joined["left"].fillna("-").tolist() == ["-", "A", "A", "B", "B"]
    assert joined["right"].fillna("-").tolist() == ["B", "C", "D", "-", "-"]
    again = K.join_df(joined, joined)
    assert again.index.tolist() == [0, 1, 4, 5]


@pytest.mark.parametrize("edges, expected", [
    ([("A", "A")], []),  # a row never follows itself
    ([(np.nan, np.nan), (np.nan, np.nan)], [[0, -1], [1, -1], [-1, 0], [-1, 1]]),  # missing never matches
], ids=["self-loop", "missing-categories"])
def test_join_drops_repeated_rows_and_never_matches_missing_categories(edges, expected):
    start = start_frame(edges)
    assert paths(K.join_df(start, start)) == expected


@pytest.mark.parametrize("search", [
    lambda s: K.iteratively_discover_paths_linear(s),
    lambda s: K.iteratively_discover_paths_linear(s, df_start=s),
    lambda s: K.iteratively_discover_paths_exponential(s),
    lambda s: K.iteratively_discover_paths_combined(s),
], ids=["linear", "linear-given-start", "exponential", "combined"])
def test_a_starting_frame_without_rows_cannot_be_searched(capsys, search):
    with pytest.raises(ValueError, match=r"^There are no paths to search: the starting frame has no rows\.$"):
        search(start_frame([]))
    assert capsys.readouterr().out == ""


def test_combined_search_keeps_the_first_ten_longest_paths(capsys):
    start = start_frame([("A", "B")] * 4 + [("B", "A")] * 4)
    out = K.iteratively_discover_paths_combined(start)
    assert 1 <= len(out) <= 10 and len({len(p) for p in paths(out)}) == 1
    for path in paths(out):
        rows = [r for r in path if r != -1]
        assert len(set(rows)) == len(rows)
        assert all(start["right"][a] == start["left"][b] for a, b in zip(rows, rows[1:]))


def test_native_search_matches_the_search_through_the_frame_join(capsys):
    class ThroughFrames(K):
        @classmethod
        def join_df(cls, *args, **kwargs):
            return super().join_df(*args, **kwargs)

    rng = np.random.default_rng(5)
    for _ in range(10):
        n = int(rng.integers(1, 30))
        cats = np.array(["p", "q", "r", None], dtype=object)
        start = start_frame(list(zip(rng.choice(cats, n, p=[0.4, 0.3, 0.2, 0.1]),
                                     rng.choice(cats, n, p=[0.4, 0.3, 0.2, 0.1]))))
        native = K.iteratively_discover_paths_combined(start)
        framed = ThroughFrames.iteratively_discover_paths_combined(start)
        assert paths(native) == paths(framed) and native.index.tolist() == framed.index.tolist()


def test_make_element_a_list():
    given = [1, 2]
    assert K.make_element_a_list(given) is given
    assert K.make_element_a_list(5) == [5] and K.make_element_a_list(-1) == [-1]


@pytest.mark.parametrize("lists, expected_rows", [
    ([[3, 1]], [40, 20]),
    ([[2, 0, 1, -1]], [30, 10, 20]),
    ([[4, -1], [1, 2, 3], [0, 1, -1]], [20, 30, 40]),  # the filler is no row
    ([[0, 1], [2, 3]], [10, 20]),  # the first of equal lengths
], ids=["order-and-labels", "filler-removed", "filler-not-counted", "first-wins"])
def test_longest_path_returns_its_rows_in_order(lists, expected_rows):
    original = pd.DataFrame({"v": [10, 20, 30, 40, 50]}, index=[10, 20, 30, 40, 50])
    found = K.retrieve_longest_path(original, pd.DataFrame({"index": lists, "path_length": 0}))
    assert found.index.tolist() == expected_rows and list(found) == ["v"]


def test_longest_path_of_no_paths_is_an_error():
    with pytest.raises(ValueError, match="no rows"):
        K.retrieve_longest_path(pd.DataFrame({"v": [1]}), pd.DataFrame({"index": []}))


def test_expansion_and_the_starting_frame(chain):
    rows = pd.DataFrame({"c_diff": ["('B', 'C')", "(None, 'A')", "('A', 'B')"]}, index=[10, 20, 30])
    empty = K.expand_category_edges_in_df(rows, {})
    assert empty is not rows and empty.index.tolist() == [10, 20, 30]
    expanded = K.expand_category_edges_in_df(rows, chain.categorical_column_mappings)
    assert list(expanded) == ["c_diff", "c_1", "c_2"] and expanded.index.tolist() == [0, 1, 2]
    start = K.create_starting_df_for_path_discovery(expanded, chain.categorical_column_mappings)
    assert list(start) == ["index", "left", "right"] and start["left"].fillna("-").tolist() == ["B", "-", "A"]
    for mappings, names in (({}, r"\[\]"), ({"c": None, "d": None}, r"\['c', 'd'\]")):
        with pytest.raises(AssertionError, match=rf"^Currently consistent paths created via only 1 category are "
                                                 rf"supported, .* dataset: '{names}'\.$"):
            K.create_starting_df_for_path_discovery(expanded, mappings)


def test_valid_path_on_taxis_connects_its_categories(taxis_k, capsys):
    k = K(taxis_k.df, "pickup_zone", "pickup", ["payment"])
    rows = k.df_multi_entry_per_group_diff
    path = K.get_valid_path(rows, k.categorical_column_mappings)
    assert len(path) > 50 and list(path) == list(rows) and path.index.is_unique
    table = k.categorical_column_mappings["payment"].set_index("payment_diff")
    ends = table.loc[path["payment_diff"]]
    assert (ends["payment_2"].to_numpy()[:-1] == ends["payment_1"].to_numpy()[1:]).all()


def test_valid_path_of_one_row_is_that_row(capsys):
    df = pd.DataFrame({"id": [1, 1], "t": [1, 2], "c": ["A", "A"]})
    k = K(df, "id", "t", ["c"])
    one = k.df_multi_entry_per_group_diff.iloc[[1]]
    assert K.get_valid_path(one, k.categorical_column_mappings).index.tolist() == [1]
    with pytest.raises(ValueError, match="no rows"):
        K.get_valid_path(one.iloc[:0], k.categorical_column_mappings)
