import json

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st

from orvane.metadata.base.meta import Meta
from orvane.metadata.exceptions import MetaNotExtractedError
from orvane.metadata.factory import MetaExtractor
from orvane.metadata.value.categorical import String
from orvane.metadata.value.float import Float
from orvane.metadata.value.waskel import JSON


def texts(*objects):
    return pd.Series([None if o is None else json.dumps(o) for o in objects], name="j")


def flat(*objects, index=None):
    sr = texts(*objects)
    if index is not None:
        sr.index = index
    return JSON.unpack_json(sr, "j")


def meta_of(*names, kind=String):
    return JSON("j", children=[kind(n) for n in names])


def repacked(frame, meta):
    df = frame.copy()
    meta.revert_df_from_children(df)
    return df


# --- flattening ---------------------------------------------------------------------------------

def test_flat_frame_order_and_values():
    out = flat({"b": 1, "a": {"y": 2, "x": 3}}, {"a": {"z": 4}, "c": 5})
    assert list(out.columns) == ["j.b", "j.a.y", "j.a.x", "j.a.z", "j.c"]
    assert out.iloc[0].tolist()[:3] == [1, 2, 3] and out.iloc[0].isna().tolist()[3:] == [True, True]
    assert out.iloc[1].isna().tolist() == [True, True, True, False, False]


@pytest.mark.parametrize("objects, columns", [
    ([{"a": {}}, {"a": {}}], []),
    ([{"a": {}}, {"a": {"x": 1}}], ["j.a.x"]),
    ([{"a": None}, {"a": None}], ["j.a"]),
    ([{"a": 1}, {"a": {"x": 2}}], ["j.a"]),
    ([{"t": [1, 2]}, {"t": []}], ["j.t"]),
    ([{"a.b": 1}, {"c": 2}], ["j.a.b", "j.c"]),
    ([{"a": 1, "a": 2}], ["j.a"]),
], ids=["empty-objects", "empty-in-some-rows", "all-null", "number-then-object", "arrays", "dotted-key",
        "repeated-key"])
def test_flattened_columns(objects, columns):
    assert list(flat(*objects).columns) == columns


def test_arrays_stay_cells_and_missing_cells_are_null_rows():
    out = flat({"t": [1, {"q": None}], "n": 1.5}, None, {"n": 2})
    assert out["j.t"].iloc[0] == [1, {"q": None}]
    assert out.iloc[1].isna().all()
    assert out.index.tolist() == [0, 1, 2]
    labelled = flat({"a": {"b": 1}}, {"a": {"b": 2}}, {"c": 3}, index=[10, 11, 12])
    assert labelled.index.tolist() == [10, 11, 12] and labelled.loc[11, "j.a.b"] == 2


@pytest.mark.parametrize("cells", [["[1, 2]"], ["3"], ['"x"'], [5], [{"a": 1}]], ids=repr)
def test_series_comes_back_when_a_cell_holds_no_object(cells):
    sr = pd.Series(cells)
    assert JSON.unpack_json(sr, "j") is sr


def test_reader_errors():
    with pytest.raises(json.JSONDecodeError) as e:
        JSON.unpack_json(pd.Series(['{"a": 1}', '{"a": tru}']), "j")
    assert e.value.pos == 6
    with pytest.raises(ValueError, match="holds objects and values of other kinds"):
        flat({"a": {"x": 1}}, {"a": 5})
    with pytest.raises(ValueError, match="cannot insert j.a.b, already exists"):
        flat({"a.b": 1, "a": {"b": 2}})
    with pytest.raises(TypeError):
        JSON.unpack_json(texts({"a": 1}), 5)
    assert JSON.unpack_json(pd.Series([], dtype=object), "j").shape == (0, 0)


json_values = st.recursive(
    st.none() | st.booleans() | st.integers(min_value=-10**30, max_value=10**30)
    | st.floats(allow_nan=False) | st.text(),
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=3), inner, max_size=3),
    max_leaves=8)


@settings(max_examples=300, deadline=None)
@given(value=json_values)
def test_reader_matches_json_loads(value):
    text = json.dumps({"k": value, "e": [value]}, ensure_ascii=False)
    out = JSON.unpack_json(pd.Series([text]), "j")
    expected = json.loads(text)["e"]
    assert out["j.e"].iloc[0] == expected
    for ascii_text in (json.dumps(value, ensure_ascii=True), json.dumps(value, ensure_ascii=False)):
        cell = JSON.unpack_json(pd.Series(['{"v": ' + ascii_text + ', "w": 1}']), "j")
        if isinstance(value, dict) and value:
            continue  # expanded into further columns
        got = cell["j.v"].iloc[0] if "j.v" in cell else None
        if value is None or value == {}:
            assert got is None or pd.isna(got)
        elif isinstance(value, float):
            assert got == value
        else:
            assert got == value
            if isinstance(value, (str, list)):
                assert type(got) is type(value)


def test_reader_special_forms():
    out = JSON.unpack_json(pd.Series(['{"a": NaN, "b": -Infinity, "c": "\\ud83d\\ude00\\u00e9", "d": 1E400}']), "j")
    assert np.isnan(out["j.a"].iloc[0]) and out["j.b"].iloc[0] == -np.inf
    assert out["j.c"].iloc[0] == "😀é" and out["j.d"].iloc[0] == np.inf
    wide = json.dumps({f"k{i}": i for i in range(40)})[:-1] + ', "k3": 99}'
    assert JSON.unpack_json(pd.Series([wide]), "j")["j.k3"].iloc[0] == 99  # the last repeated key wins
    lone = JSON.unpack_json(pd.Series(['{"s": "\\ud800x"}']), "j")
    assert lone["j.s"].iloc[0] == "\ud800x"


# Decimals beyond the double range, written with and without an exponent: overflow gives an
# infinity, underflow a zero, as float() reads them.
@pytest.mark.parametrize("number", [
    "1e400", "-1e400", "1e-400", "-1e-400", "1" + "0" * 400 + ".5", "0." + "0" * 400 + "1",
    "-0." + "0" * 400 + "1", "0.0001e-400", "100e-402", "0.001e400", "1e-99999999999999999999",
    "1e99999999999999999999", "5e-324", "1e-310"], ids=lambda n: n if len(n) < 30 else n[:12] + "..." + n[-8:])
def test_reader_out_of_range_decimals_match_json_loads(number):
    got = JSON.unpack_json(pd.Series(['{"v": ' + number + ', "w": 1}']), "j")["j.v"].iloc[0]
    expected = json.loads(number)
    assert got == expected and np.signbit(got) == np.signbit(expected)


# --- packing ------------------------------------------------------------------------------------

@pytest.mark.parametrize("names, rows, expected", [
    (["j.a.x", "j.a.y", "j.b"], [[1, 2, 3]], {"a": {"x": 1, "y": 2}, "b": 3}),
    (["j.a.x", "j.a.y", "j.b"], [[None, 2, 3]], {"a": {"y": 2}, "b": 3}),
    (["j.a.x", "j.a.y", "j.b"], [[None, None, 3]], {"b": 3}),
    (["j.a.x", "j.a.y", "j.b"], [[None, None, None]], {}),
    (["j.a.x", "j.b"], [[1, 3]], {"a": {"x": 1}, "b": 3}),
    (["j.a.b.c", "j.a.b.d"], [[1, 2]], {"a": {"b": {"c": 1, "d": 2}}}),
    (["j.k.a", "j.k.b", "j.k2"], [[1, 2, 3]], {"k": {"a": 1, "b": 2}, "k2": 3}),
    (["j.a.b.c.d", "j.a.b.e", "j.a.g", "j.f"], [[1, 2, 5, 0]], {"a": {"b": {"c": {"d": 1}, "e": 2}, "g": 5}, "f": 0}),
    (["j.b", "j.a"], [[1, 2], [3, 4]], {"b": 1, "a": 2}),
    (["j.t", "j.u"], [[[1, None], []]], {"t": [1, None], "u": []}),
], ids=["full", "gap", "empty-object-left-out", "all-missing", "single-member", "deep", "prefix-keys",
        "mixed-depths", "column-order", "arrays-present"])
def test_repacked_objects(names, rows, expected):
    frame = pd.DataFrame(rows, columns=names, dtype=object)
    out = repacked(frame, meta_of(*names))
    assert list(out.columns) == ["j"]
    assert json.loads(out["j"].iloc[0]) == expected
    assert list(json.loads(out["j"].iloc[0])) == list(expected)


def test_packing_places_texts_by_position_and_writes_the_default_text_format():
    frame = pd.DataFrame({"x": [1, 2], "j.f": [1.0, float("inf")], "j.s": ["é\"\\\n", "\U0001F600"], "w": [0, 0]},
                         index=[7, 8])
    out = repacked(frame, meta_of("j.f", "j.s", kind=Float))
    assert list(out.columns) == ["x", "j", "w"]
    assert out.loc[7, "j"] == '{"f": 1.0, "s": "\\u00e9\\"\\\\\\n"}'
    assert out.loc[8, "j"] == '{"f": null, "s": "\\ud83d\\ude00"}'


flat_objects = st.dictionaries(
    st.text(alphabet=st.characters(blacklist_characters="."), min_size=1, max_size=4),
    st.booleans() | st.integers(-10**6, 10**6) | st.floats(allow_nan=False, allow_infinity=False)
    | st.text(max_size=5) | st.lists(st.integers(), max_size=2),
    min_size=1, max_size=5)


@settings(max_examples=200, deadline=None)
@given(obj=flat_objects)
def test_writer_matches_json_dumps(obj):
    names = ["j." + k for k in obj]
    frame = pd.DataFrame([[obj[k] for k in obj]], columns=names, dtype=object)
    assert repacked(frame, meta_of(*names))["j"].iloc[0] == json.dumps(obj)


def clean(value):
    """What a flattening and repacking keeps: nulls and empty objects left out."""
    if isinstance(value, dict):
        out = {k: clean(v) for k, v in value.items() if v is not None}
        return {k: v for k, v in out.items() if v != {}}
    return value


nested_objects = st.recursive(
    st.dictionaries(st.sampled_from("abcd"), st.none() | st.integers(-99, 99) | st.text(max_size=3)
                    | st.lists(st.integers(), max_size=2), max_size=3),
    lambda inner: st.dictionaries(st.sampled_from("abcdef"), inner, max_size=3), max_leaves=10)


@settings(max_examples=150, deadline=None)
@given(rows=st.lists(nested_objects | st.none(), min_size=1, max_size=5))
def test_flatten_then_repack_gives_equal_json(rows):
    # Keys hold the same kind of value in every row, as the columns of real data do.
    kinds = {}

    def consistent(v, path=()):
        if isinstance(v, dict):
            for k, x in v.items():
                consistent(x, path + (k,))
        if v is not None:
            kind = "object" if isinstance(v, dict) else "value"
            if kinds.setdefault(path, kind) != kind:
                raise ValueError
    try:
        for r in rows:
            consistent(r)
    except ValueError:
        return
    sr = texts(*rows)
    flat_frame = JSON.unpack_json(sr, "j")
    if not isinstance(flat_frame, pd.DataFrame) or flat_frame.shape[1] == 0:
        return
    meta = JSON("j", children=[String(c) for c in flat_frame.columns])
    df = pd.DataFrame({"j": sr})
    meta.convert_df_for_children(df)
    meta.revert_df_from_children(df)
    for text, original in zip(df["j"], rows):
        assert json.loads(text) == clean(original or {})


def test_packing_failures_leave_the_frame_as_it_was():
    frame = pd.DataFrame({"j.a": [1], "j.a.x": [2]})
    before = frame.copy()
    with pytest.raises(ValueError, match="both a value and an object"):
        meta_of("j.a", "j.a.x").revert_df_from_children(frame)
    with pytest.raises(KeyError):
        meta_of("j.a", "j.b").revert_df_from_children(frame)
    with pytest.raises(ValueError, match="cannot insert j, already exists"):
        meta_of("j.a").revert_df_from_children(frame.assign(j=1))
    with pytest.raises(IndexError):
        JSON("j").revert_df_from_children(frame)
    with pytest.raises(TypeError, match="is not JSON serializable"):
        meta_of("j.a").revert_df_from_children(pd.DataFrame({"j.a": [pd.Timestamp(0)]}, dtype=object))
    pd.testing.assert_frame_equal(frame, before)


# --- the flattening hook --------------------------------------------------------------------------

def test_hook_puts_the_children_where_the_texts_stood():
    df = pd.DataFrame({"x": [1, 2, 3], "y": [0, 0, 0], "j": texts({"a": 1, "b": "u"}, {"a": 2, "b": "v"}, None).values,
                       "z": [9, 9, 9]}, index=[10, 11, 12])
    meta = JSON("j", children=[String("j.b"), Float("j.a")])
    meta.convert_df_for_children(df)
    assert list(df.columns) == ["x", "y", "j.b", "j.a", "z"]
    assert df.loc[11, "j.b"] == "v" and df.loc[10, "j.a"] == 1.0 and df["j.a"].dtype == np.float64
    meta.revert_df_from_children(df)
    assert df["j"].tolist() == ['{"b": "u", "a": 1.0}', '{"b": "v", "a": 2.0}', "{}"]


def test_hook_failures():
    with pytest.raises(KeyError):
        meta_of("j.zz").convert_df_for_children(pd.DataFrame({"j": texts({"a": 1})}))
    with pytest.raises(KeyError):
        meta_of("j.a").convert_df_for_children(pd.DataFrame({"j": ["[1]"]}))
    with pytest.raises(KeyError):
        meta_of("j.a").convert_df_for_children(pd.DataFrame({"x": [1]}))
    df = pd.DataFrame({"j": texts({"a": 1})})
    JSON("j").convert_df_for_children(df)
    assert list(df.columns) == []


# --- the class ------------------------------------------------------------------------------------

REAL = [
    {"id": 1, "user": {"name": "Ann", "tags": ["a", "b"], "address": {"city": "Leeds", "zip": "LS1"}},
     "score": 0.5, "active": True},
    {"id": 2, "user": {"name": "Bo", "tags": [], "address": {"city": "York"}}, "score": None, "active": False},
    None,
    {"id": 4, "user": {"name": "Cy", "tags": ["c"], "address": {"city": "Hull", "zip": "HU1"}}, "score": 2.25,
     "active": True},
]


def test_real_shapes_extract_and_repack_to_equal_json():
    sr = texts(*REAL)
    meta = JSON.from_series(sr)
    assert list(meta.keys()) == ["j.id", "j.user.name", "j.user.tags", "j.user.address.city",
                                 "j.user.address.zip", "j.score", "j.active"]
    df = pd.DataFrame({"j": sr, "other": range(4)})
    before = df.copy()
    assert meta.extract(df) is meta
    pd.testing.assert_frame_equal(df, before)  # the caller's texts stay as they were
    assert meta.num_rows == 4 and meta.nan_freq == 0.25
    work = df.copy()
    meta.convert_df_for_children(work)
    meta.revert_df_from_children(work)
    assert list(work.columns) == ["j", "other"]
    for text, original in zip(work["j"], REAL):
        assert json.loads(text) == clean(original or {})


# Arrays holding objects or arrays reach the children as their compact text, arrays of values as
# tuples; texts that merely look like arrays stay texts.
ARRAY_SHAPES = {
    "array-of-objects": [{"t": [{"a": 1, "b": "x"}, {"a": 2, "q": None}]}, {"t": [{"a": 3}]}],
    "array-of-arrays": [{"t": [[1, 2], [3]]}, {"t": [[]]}, {"t": [[[0.5]]]}],
    "mixed-array": [{"t": [1, "x", {"k": None}, [2.5, False]]}, {"t": [True, None]}, {"t": [{}]}],
    "empty-array": [{"t": []}, {"t": [{"a": 1}]}, {"t": []}],
    "nested-object": [{"u": {"name": "Ann", "orders": [{"id": 1, "items": [{"sku": "é"}]}]}, "n": 1},
                      {"u": {"name": "Bo", "orders": []}, "n": 2}],
    "missing-cells": [None, {"t": [{"a": 1}], "x": 1}, {"x": 2}, None],
    "array-like-texts": [{"t": [{"a": 1}], "s": '[{"a": 1}]'}, {"t": [[1]], "s": '[{"a":1}]x'},
                         {"t": [[2]], "s": "[1,2]"}, {"t": [[3]], "s": "["}],
}


@pytest.mark.parametrize("rows", ARRAY_SHAPES.values(), ids=ARRAY_SHAPES.keys())
def test_array_shapes_extract_flatten_and_repack_to_equal_json(rows):
    sr = texts(*rows)
    meta = JSON.from_series(sr)
    df = pd.DataFrame({"j": sr, "other": range(len(rows))})
    assert MetaExtractor.extract(df, type_overrides=[meta])["j"] is meta
    assert meta.num_rows == len(rows)
    work = df.copy()
    meta.convert_df_for_children(work)
    meta.revert_df_from_children(work)
    assert list(work.columns) == ["j", "other"]
    for text, original in zip(work["j"], rows):
        assert json.loads(text) == clean(original or {})


def test_children_get_nested_arrays_as_compact_text():
    rows = [{"t": [{"a": "é", "b": [1.5, float("nan")]}], "v": [1, "x"]}, {"t": [[1]], "v": []}]
    sr = texts(*rows)
    meta = JSON.from_series(sr)
    assert [type(c) for c in meta.children] == [String, String]
    meta.extract(pd.DataFrame({"j": sr}))
    df = pd.DataFrame({"j": sr})
    meta.convert_df_for_children(df)
    assert df["j.t"].tolist() == ['[{"a":"\\u00e9","b":[1.5,NaN]}]', "[[1]]"]
    assert df["j.t"].tolist() == [json.dumps(r["t"], separators=(",", ":")) for r in rows]
    assert df["j.v"].tolist() == [(1, "x"), ()]
    meta.revert_df_from_children(df)
    assert df["j"].tolist() == ['{"t": [{"a": "\\u00e9", "b": [1.5, null]}], "v": [1, "x"]}', '{"t": [[1]], "v": []}']


def test_type_override_in_frame_extraction():
    sr = texts(*REAL)
    meta = JSON.from_series(sr)
    df = pd.DataFrame({"j": sr, "n": [1, 2, 3, 4]})
    frame_meta = MetaExtractor.extract(df, type_overrides=[meta])
    assert frame_meta["j"] is meta and meta.num_rows == 4
    assert df["j"].equals(sr)


def test_dictionary_form_and_properties():
    bare = JSON("j")
    assert bare.params == {}
    with pytest.raises(MetaNotExtractedError) as e:
        bare.labels
    assert str(e.value) == ""
    d = bare.to_dict()
    assert d["children"] is None and d["labels"] == {}
    assert d["num_rows"] is None and d["nan_freq"] is None and d["categories"] is None
    meta = meta_of("j.a", "j.b")
    assert meta.params == {"j.a": "None", "j.b": "None"} and meta.labels == ["j.a", "j.b"]
    stored = meta.to_dict()
    assert list(stored) == ["name", "class_name", "num_rows", "children", "nan_freq", "categories", "labels"]
    assert stored["class_name"] == "JSON" and stored["labels"] == meta.params
    assert JSON.from_dict(stored) == meta
    assert JSON.from_dict({"name": "j"}).children == []
    with pytest.raises(KeyError):
        JSON.from_dict({})
    from collections import OrderedDict
    with pytest.raises(TypeError):
        JSON.from_dict(OrderedDict(name="j"))
    assert repr(meta) == "<Nominal[object]: JSON(name=j)>"
    registry = Meta.get_registry()
    assert registry["JSON"] is JSON and registry["j_so_n"] is JSON


@pytest.mark.parametrize("kwargs", [{"nan_freq": np.float64(0.1)}, {"num_rows": np.int64(1)}, {"num_rows": True}],
                         ids=repr)
def test_constructor_checks(kwargs):
    with pytest.raises(TypeError):
        JSON("j", **kwargs)
    with pytest.raises(TypeError, match=r"^Argument 'name' has incorrect type \(expected str, got int\)$"):
        JSON(5)


def test_from_dataframe_selects_only_the_columns_of_the_name():
    df = pd.DataFrame({"a": [1], "a.x": [2], "ab": [3], "b.a": [4]})
    assert list(JSON.from_dataframe("a", df).keys()) == ["a.x"]
    assert JSON.from_dataframe("zz", df).children == []
    with pytest.raises(TypeError):
        JSON.from_dataframe(1, df)


def test_series_without_name_and_categories():
    sr = pd.Series([json.dumps({"b": 1}), json.dumps({"a": 1}), json.dumps({"b": 1})])
    meta = JSON.from_series(sr)
    assert meta.name == "None" and list(meta.keys()) == ["None.b", "None.a"]
    with pytest.raises(MetaNotExtractedError):
        meta.categories
    meta = JSON.from_series(sr.rename("j"))
    meta.extract(pd.DataFrame({"j": sr}))
    assert meta.categories == ['{"a": 1}', '{"b": 1}'] and meta.nan_freq == 0.0


# --- nesting depth --------------------------------------------------------------------------------

def nested_objects(levels):
    """A text of `levels` objects, one inside the other, around the number 1."""
    return '{"a": ' * levels + "1" + "}" * levels


def test_nesting_up_to_the_limit_flattens_and_packs_back():
    flat_frame = JSON.unpack_json(pd.Series([nested_objects(1000)]), "j")
    (label,) = flat_frame.columns
    assert label.count(".") == 1000 and flat_frame[label].iloc[0] == 1
    arrays = '{"a": ' + "[" * 999 + "]" * 999 + "}"
    cell, depth = JSON.unpack_json(pd.Series([arrays]), "j")["j.a"].iloc[0], 1
    while cell:
        (cell,), depth = cell, depth + 1
    assert cell == [] and depth == 999
    df = pd.DataFrame({label: [1]})
    meta_of(label).revert_df_from_children(df)
    assert df["j"].iloc[0] == nested_objects(1000)


@pytest.mark.parametrize("text", [
    nested_objects(1001),
    '{"a": ' + "[" * 1000 + "]" * 1000 + "}",
], ids=["objects", "arrays"])
def test_nesting_beyond_the_limit_is_refused_naming_the_column(text):
    sr = pd.Series(['{"b": 2}', text], name="j")
    with pytest.raises(RecursionError, match="at row 1 of column 'j' nests objects and arrays deeper than 1000 levels"):
        JSON.unpack_json(sr, "j")
    with pytest.raises(RecursionError, match="column 'j'"):
        JSON.from_series(sr)


def test_a_key_path_beyond_the_limit_is_refused_before_the_frame_changes():
    label = "j." + ".".join(["k"] * 1001)
    df = pd.DataFrame({label: ["x"]})
    with pytest.raises(RecursionError, match="nests 1001 objects deep, deeper than 1000 levels"):
        meta_of(label).revert_df_from_children(df)
    assert list(df.columns) == [label]


def test_a_deep_text_cell_packs_as_the_text_it_is():
    deep = "[" * 1500 + "]" * 1500
    df = pd.DataFrame({"j.t": [deep]})
    meta_of("j.t").revert_df_from_children(df)
    assert json.loads(df["j"].iloc[0]) == {"t": deep}


def test_very_deep_texts_end_in_an_error_not_a_crash():
    import subprocess
    import sys
    code = """if True:
        import pandas as pd
        from orvane.metadata.value.categorical import String
        from orvane.metadata.value.waskel import JSON
        cases = [lambda: JSON.unpack_json(pd.Series(['{"a": ' * 50000 + '1' + '}' * 50000]), "j"),
                 lambda: JSON.unpack_json(pd.Series(['{"a": ' + '[' * 100000 + ']' * 100000 + '}']), "j")]
        name = "j." + ".".join(["k"] * 50000)
        cases.append(lambda: JSON("j", children=[String(name)]).revert_df_from_children(pd.DataFrame({name: ["x"]})))
        for case in cases:
            try:
                case()
            except RecursionError as e:
                print("refused")
    """
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=False)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.split() == ["refused"] * 3
