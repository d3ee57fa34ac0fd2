import copy
import pickle

import numpy as np
import pandas as pd
import pytest

from orvane.metadata.base.dovrel import Nominal, ValueMeta
from orvane.metadata.base.meta import Meta
from orvane.metadata.exceptions import MetaNotExtractedError, UnknownIndexMetaError
from orvane.metadata.norrit import DataFrameMeta
from orvane.metadata.rules.association import Association
from orvane.metadata.value.categorical import String
from orvane.metadata.value.continuous import Integer

TYPE_ERROR = "Argument '{}' has incorrect type (expected {}, got {})"


class Joined(Nominal):
    """An annotation over member text columns, joined with '|' into one column of its own.

    The joined column takes the place of the first member; members come back at the end.
    """

    def revert_df_from_children(self, df):
        members = list(self)
        at = list(df.columns).index(members[0])
        joined = df[members[0]].astype(str)
        for m in members[1:]:
            joined = joined + "|" + df[m].astype(str)
        df.drop(columns=members, inplace=True)
        df.insert(at, self.name, joined)

    def convert_df_for_children(self, df):
        parts = df[self.name].str.split("|", expand=True)
        for i, m in enumerate(self):
            df[m] = parts[i]
        df.drop(columns=[self.name], inplace=True)


def strings(*names):
    return [String(n) for n in names]


@pytest.fixture
def people():
    return pd.DataFrame(
        {
            "age": [30, 41, 30, 25],
            "first": ["ann", "bob", "cy", "di"],
            "last": ["x", "y", "z", "x"],
            "city": ["a", "b", None, "a"],
        }
    )


@pytest.fixture
def annotated():
    """A frame metadata of the people frame with first and last folded into one annotation."""
    first, last = String("first"), String("last")
    person = Joined("person", children=[first, last])
    df_meta = DataFrameMeta("df", children=[Integer("age"), first, last, String("city")])
    df_meta.annotate(person)
    return df_meta, person


# --- record ---------------------------------------------------------------------------------


def test_new_frame_meta_is_empty_and_unextracted():
    m = DataFrameMeta("df")
    assert (len(m), bool(m), m.children) == (0, False, [])
    assert (m.annotations, m.associations, m.column_aliases) == ([], [], {})
    assert (m.id_index, m.time_index, m.columns, m.num_columns, m.num_rows) == (None,) * 5
    assert repr(m) == "DataFrameMeta(name='df', num_columns=None, num_rows=None, annotations=[])"


# A column read with errors="surrogateescape" has a name with lone surrogates, which UTF-8 cannot
# carry: the printed form and the messages that name metas keep it as it is.
_ODD = "x\udce9"


def test_names_that_utf8_cannot_carry_stay_as_they_are():
    assert repr(DataFrameMeta(_ODD)) == f"DataFrameMeta(name='{_ODD}', num_columns=None, num_rows=None, annotations=[])"
    with pytest.raises(ValueError) as err:
        DataFrameMeta("df", children=[String(_ODD)], id_index="other")
    assert str(err.value) == f"Children metas ({[_ODD]}) don't match the given indices/aliases/annotations ([])"
    df_meta = DataFrameMeta("df", children=[String(_ODD)])
    assert getattr(df_meta, _ODD) is df_meta[_ODD] and _ODD in dir(df_meta)


@pytest.mark.parametrize(
    "kwargs, arg, expected, got",
    [
        ({"name": None}, "name", "str", "NoneType"),
        ({"id_index": 3}, "id_index", "str", "int"),
        ({"time_index": b"t"}, "time_index", "str", "bytes"),
        ({"column_aliases": []}, "column_aliases", "dict", "list"),
        ({"num_columns": 2.0}, "num_columns", "int", "float"),
        ({"num_rows": True}, "num_rows", "int", "bool"),
        ({"num_rows": np.int64(3)}, "num_rows", "int", "numpy.int64"),
        ({"annotations": ("a",)}, "annotations", "list", "tuple"),
        ({"associations": ()}, "associations", "list", "tuple"),
    ],
    ids=lambda v: str(v) if isinstance(v, str) else None,
)
def test_constructor_refuses_wrong_types(kwargs, arg, expected, got):
    kwargs = {"name": "df", **kwargs}
    with pytest.raises(TypeError) as e:
        DataFrameMeta(**kwargs)
    assert str(e.value) == TYPE_ERROR.format(arg, expected, got)


@pytest.mark.parametrize(
    "kwargs",
    [{"id_index": "c"}, {"time_index": "c"}, {"column_aliases": {"c": "z"}}],
    ids=["id_index", "time_index", "alias key"],
)
def test_constructor_refuses_names_without_child(kwargs):
    with pytest.raises(ValueError) as e:
        DataFrameMeta("df", children=strings("a", "b"), **kwargs)
    assert str(e.value) == (
        "Children metas (['a', 'b']) don't match the given indices/aliases/annotations ([])"
    )


def test_constructor_message_shows_annotation_list():
    with pytest.raises(ValueError, match=r"annotations \(\['a', 'q'\]\)$"):
        DataFrameMeta("df", children=strings("a"), annotations=["a", "q"])


def test_constructor_accepts_known_names_and_none_annotation():
    aliases = {"a": "anything"}
    ann = ["b", None]
    m = DataFrameMeta("df", children=strings("a", "b"), id_index="a", column_aliases=aliases,
                      annotations=ann)
    assert m.column_aliases is aliases and m.annotations is ann
    ann.append("a")
    assert m.annotations == ["b", None, "a"]


def test_constructor_keeps_non_empty_associations_and_replaces_empty():
    assoc = [Association()]
    assert DataFrameMeta("df", associations=assoc).associations is assoc
    empty = []
    assert DataFrameMeta("df", associations=empty).associations is not empty


def test_repeated_child_name_keeps_later_object_at_first_place():
    a1, b, a2 = String("a"), String("b"), String("a")
    m = DataFrameMeta("df", children=[a1, b, a2])
    assert list(m) == ["a", "b"] and m["a"] is a2


def test_children_mapping_is_refused():
    with pytest.raises(AttributeError):
        DataFrameMeta("df", children={"a": String("a")})


# --- mapping -----------------------------------------------------------------------------------


def test_setitem_under_other_key_keeps_child_name():
    m = DataFrameMeta("df", children=strings("a", "b"))
    y = String("y")
    m["x"] = y
    assert m["x"] is y and "y" not in m and y.name == "y"
    c = String("c")
    m["a"] = c
    assert list(m) == ["a", "b", "x"] and m.children[0] is c


def test_delitem_keeps_index_and_removes_first_annotation_occurrence():
    m = DataFrameMeta("df", children=strings("a", "b"), id_index="b", annotations=["a", "a"])
    del m["a"]
    assert m.annotations == ["a"] and list(m) == ["b"]
    del m["b"]
    assert m.id_index == "b"
    with pytest.raises(KeyError) as e:
        del m["zz"]
    assert e.value.args == ("zz",) and m.annotations == ["a"]


@pytest.mark.parametrize(
    "op", [lambda m: m[5], lambda m: 5 in m, lambda m: m.get(5),
           lambda m: m.__setitem__(5, None), lambda m: m.__delitem__(5)],
    ids=["getitem", "contains", "get", "setitem", "delitem"],
)
def test_non_text_keys_raise_type_error(op):
    m = DataFrameMeta("df", children=strings("a"))
    with pytest.raises(TypeError) as e:
        op(m)
    assert str(e.value) == TYPE_ERROR.format("k", "str", "int")


def test_mutable_mapping_operations_go_through_delitem():
    m = DataFrameMeta("df", children=strings("a", "b", "c"), annotations=["a", "c"])
    assert m.pop("c").name == "c" and m.annotations == ["a"]
    assert m.pop("missing", None) is None
    assert m.popitem()[0] == "a" and m.annotations == []
    m.update({"z": String("z")}, w=String("w"))
    assert list(m) == ["b", "z", "w"]
    assert m.setdefault("b") is m["b"]
    m.annotations.extend(["b", "w"])
    m.clear()
    assert len(m) == 0 and m.annotations == []


def test_children_setter_replaces_only_children():
    m = DataFrameMeta("df", children=strings("a", "b"), id_index="a", annotations=["b"],
                      column_aliases={"a": "A"})
    listed = m.children
    listed.append(String("zz"))
    assert len(m) == 2
    m.children = []
    assert len(m) == 0
    assert (m.id_index, m.annotations, m.column_aliases) == ("a", ["b"], {"a": "A"})
    m.children = strings("p", "q")
    with pytest.raises(TypeError):
        m.children = None
    with pytest.raises(AttributeError):
        m.children = [String("r"), 4]
    assert list(m) == ["p", "q"]


def test_attribute_access_to_children():
    age = Integer("age")
    named = String("name")
    m = DataFrameMeta("frame", children=[age, named, String("copy")])
    assert m.age is age
    assert m.name == "frame"
    assert callable(m.copy)
    with pytest.raises(AttributeError):
        m.nothing_here
    listing = dir(m)
    assert listing == sorted(listing)
    assert {"age", "to_dict", "annotations"} <= set(listing)


def test_getattr_refuses_non_text_name():
    m = DataFrameMeta("df")
    with pytest.raises(TypeError) as e:
        m.__getattr__(3)
    assert str(e.value) == TYPE_ERROR.format("name", "str", "int")


def test_extra_attributes_survive_and_pickle_round_trip(people):
    m = DataFrameMeta("df", children=[Integer("age"), String("city")])
    m.extract(people[["age", "city"]])
    m.primary_keys = ["age"]
    for restored in (pickle.loads(pickle.dumps(m)), copy.deepcopy(m)):
        assert restored == m and restored.primary_keys == ["age"]


# --- equality ----------------------------------------------------------------------------------


def test_equality_of_extracted_frame_metas_compares_columns_by_value(people):
    """Two metadata extracted from equal frames compare equal; their columns indexes are
    distinct objects of several labels, which must not raise an ambiguous truth value."""
    build = lambda: DataFrameMeta("df", children=[Integer("age"), *strings("first", "last", "city")])
    m1, m2 = build().extract(people), build().extract(people.copy())
    assert m1.columns is not m2.columns
    assert m1 == m2
    m2.columns = pd.Index(["age", "first", "last", "other"])
    assert m1 != m2
    m2.columns = None
    assert m1 != m2


# --- stored form, listing and copy -----------------------------------------------------------------

DICT_KEYS = ["name", "class_name", "num_rows", "children", "id_index", "time_index",
             "column_aliases", "columns", "num_columns", "annotations", "associations"]


def test_to_dict_layout_and_round_trip(people, annotated):
    df_meta, person = annotated
    df_meta.extract(people)
    d = df_meta.to_dict()
    assert list(d) == DICT_KEYS
    assert list(d["children"]) == ["age", "city", "person"]
    assert list(d["children"]["person"]["children"]) == ["first", "last"]
    assert d["columns"] is df_meta.columns and d["annotations"] is df_meta.annotations
    assert d["associations"] == []
    back = DataFrameMeta.from_dict(d)
    assert back == df_meta
    assert back.columns is df_meta.columns and back.column_aliases is df_meta.column_aliases
    df_meta.annotations.append("age")
    assert d["annotations"][-1] == "age"


def test_empty_frame_meta_writes_no_children_and_reads_back():
    d = DataFrameMeta("df").to_dict()
    assert d["children"] is None and d["associations"] == []
    assert DataFrameMeta.from_dict(d) == DataFrameMeta("df")


@pytest.mark.parametrize("stored", ["absent", None, []])
def test_dictionary_with_name_only_reads_as_empty(stored):
    d = {"name": "df"} if stored == "absent" else {"name": "df", "associations": stored}
    m = DataFrameMeta.from_dict(d)
    assert m == DataFrameMeta("df") and m.associations == []


def test_from_dict_builds_class_it_is_called_on_and_associations():
    class Sub(DataFrameMeta):
        pass

    stored = {"associations": ["a"], "nan_associations": [], "binding_mask": [1, 0]}
    m = Sub.from_dict({"name": "df", "class_name": "Nope", "children": {"a": String("a").to_dict()},
                       "associations": [stored]})
    assert type(m) is Sub and m.associations[0].associations == ["a"]
    assert m.associations[0].binding_mask.tolist() == [1, 0]
    assert type(m.copy()) is DataFrameMeta


def test_child_under_other_key_is_written_under_its_own_name():
    m = DataFrameMeta("df")
    m["x"] = String("y")
    assert list(DataFrameMeta.from_dict(m.to_dict())) == ["y"]


@pytest.mark.parametrize(
    "d, error, text",
    [
        (None, TypeError, TYPE_ERROR.format("d", "dict", "NoneType")),
        ({}, KeyError, "'name'"),
        ({"name": "df", "children": {"a": {"name": "a"}}}, KeyError, "'class_name'"),
        ({"name": "df", "children": {"a": {"name": "a", "class_name": "Nope"}}}, ValueError,
         "Given meta Nope not found in Meta subclasses."),
        ({"name": "df", "associations": [{"associations": []}]}, KeyError, "'binding_mask'"),
        ({"name": "df", "annotations": ("a",)}, TypeError, TYPE_ERROR.format("annotations", "list", "tuple")),
        ({"name": "df", "id_index": "a"}, ValueError,
         "Children metas ([]) don't match the given indices/aliases/annotations ([])"),
    ],
    ids=["none", "no name", "no class_name", "unknown class", "no mask", "tuple annotations",
         "index without child"],
)
def test_from_dict_failures(d, error, text):
    with pytest.raises(error) as e:
        DataFrameMeta.from_dict(d)
    assert str(e.value) == text


def test_from_dict_refuses_dict_subclass():
    class D(dict):
        pass

    with pytest.raises(TypeError, match="expected dict, got D"):
        DataFrameMeta.from_dict(D(name="df"))


def test_get_config_lists_children_by_kind(annotated):
    df_meta, _ = annotated
    df_meta["city2"] = String("city2")
    assert DataFrameMeta("df").get_config() == {}
    assert df_meta.get_config() == {
        "integer": [{"name": "age"}],
        "string": [{"name": "city"}, {"name": "city2"}],
        "joined": [{"name": "person"}],
    }


def test_copy_shares_children_not_containers():
    age = Integer("age")
    assoc = Association()
    m = DataFrameMeta("df", children=[age, String("b")], id_index="age", column_aliases={"age": "A"},
                      annotations=["b"], associations=[assoc], columns=pd.Index(["age", "b"]),
                      num_columns=2, num_rows=5)
    m.foreign_keys = {}
    c = m.copy()
    assert c["age"] is age and c.associations[0] is assoc and c.columns.equals(m.columns)
    assert c.columns is not m.columns and not hasattr(c, "foreign_keys")
    c.column_aliases["b"] = "B"
    c.annotations.append("age")
    assert m.column_aliases == {"age": "A"} and m.annotations == ["b"]
    assert DataFrameMeta("df").copy().columns is None


def test_copy_refused_when_index_child_removed():
    m = DataFrameMeta("df", children=strings("a"), id_index="a")
    del m["a"]
    with pytest.raises(ValueError, match="don't match"):
        m.copy()


# --- annotations --------------------------------------------------------------------------------


def test_annotate_then_unannotate_gives_members_back(people):
    first, last = String("first"), String("last")
    df_meta = DataFrameMeta("df", children=[Integer("age"), first, last, String("city")])
    person = Joined("person", children=[first, last])
    df_meta.annotate(person)
    assert list(df_meta) == ["age", "city", "person"] and df_meta.annotations == ["person"]
    assert df_meta["person"] is person
    df_meta.unannotate(person)
    assert list(df_meta) == ["age", "city", "first", "last"] and df_meta.annotations == []
    assert df_meta["first"] is first and df_meta["last"] is last


def snapshot(df_meta):
    return list(df_meta.items()), list(df_meta.annotations)


def test_annotate_with_equal_copies_changes_nothing():
    """The members must be the very objects held, and a refusal removes none of them."""
    df_meta = DataFrameMeta("df", children=strings("a", "first", "last"), annotations=["first"])
    before = snapshot(df_meta)
    person = Joined("person", children=[df_meta["first"], String("last")])
    with pytest.raises(ValueError) as e:
        df_meta.annotate(person)
    assert str(e.value) == (
        "The children of Annotation <Nominal[object]: Joined(name=person)> aren't in this dataframe."
    )
    assert snapshot(df_meta) == before


def test_annotate_with_missing_member_changes_nothing():
    df_meta = DataFrameMeta("df", children=strings("first", "b"))
    first = df_meta["first"]
    before = snapshot(df_meta)
    with pytest.raises(KeyError) as e:
        df_meta.annotate(Joined("person", children=[first, String("last")]))
    assert e.value.args == ("last",)
    assert snapshot(df_meta) == before


def test_annotate_without_children_and_twice():
    df_meta = DataFrameMeta("df", children=strings("a"))
    empty = Joined("empty")
    df_meta.annotate(empty)
    assert list(df_meta) == ["a", "empty"] and df_meta.annotations == ["empty"]
    before = snapshot(df_meta)
    with pytest.raises(ValueError) as e:
        df_meta.annotate(empty)
    assert str(e.value) == "Annotation <Nominal[object]: Joined(name=empty)> already applied."
    assert snapshot(df_meta) == before


def test_unannotate_of_annotation_never_applied():
    df_meta = DataFrameMeta("df", children=strings("a"))
    before = snapshot(df_meta)
    with pytest.raises(ValueError) as e:
        df_meta.unannotate(Joined("a"))
    assert str(e.value) == (
        "Annotation <Nominal[object]: Joined(name=a)> cannot be stripped as it isn't in the DF Meta."
    )
    assert snapshot(df_meta) == before


def test_hooks_visit_annotations_in_list_order():
    df = pd.DataFrame({"a": ["1"], "b": ["2"], "c": ["3"], "d": ["4"], "e": ["5"]})
    metas = strings(*"abcde")
    df_meta = DataFrameMeta("df", children=metas)
    df_meta.annotate(Joined("cd", children=metas[2:4]))
    df_meta.annotate(Joined("ab", children=metas[:2]))
    df_meta.convert_df_for_children(df)
    assert list(df.columns) == ["ab", "cd", "e"] and df["cd"][0] == "3|4"
    df_meta.revert_df_from_children(df)
    assert list(df.columns) == ["e", "c", "d", "a", "b"]
    untouched = pd.DataFrame({"a": [1]})
    DataFrameMeta("df", children=strings("a")).convert_df_for_children(untouched)
    assert list(untouched.columns) == ["a"]


# --- extraction -----------------------------------------------------------------------------------


@pytest.fixture
def bank_frame():
    return pd.DataFrame(
        {
            "a": [1.5, 2.5, np.nan],
            "bic": ["ABCD", "EFGH", "ABCD"],
            "sort_code": ["012345", "123456", None],
            "account": ["00000001", "12345678", "87654321"],
        }
    )


def bank_meta(associations=None):
    from orvane.config import BankLabels
    from orvane.metadata.value.bank import Bank
    from orvane.metadata.value.float import Float

    bank = Bank("bank", labels=BankLabels(bic="bic", sort_code="sort_code", account="account"))
    df_meta = DataFrameMeta("df", children=[Float("a"), *bank.children], associations=associations)
    df_meta.annotate(bank)
    return df_meta


def test_extract_with_bank_annotation_leaves_caller_frame_as_given(bank_frame):
    original = bank_frame.copy()
    df_meta = bank_meta(associations=[Association(["bank"], ["a"])])
    assert df_meta.extract(bank_frame) is df_meta
    assert (df_meta.num_columns, df_meta.num_rows, len(df_meta)) == (4, 3, 2)
    assert df_meta.columns is bank_frame.columns
    assert list(df_meta.columns) == ["a", "bic", "sort_code", "account"]
    assert df_meta["bank"].categories == ["ABCD01234500000001", "EFGH12345612345678"]
    assert df_meta.associations[0].binding_mask.tolist() == [[1, 0], [1, 0]]
    pd.testing.assert_frame_equal(bank_frame, original)


def test_update_meta_leaves_caller_frame_as_given(bank_frame):
    df_meta = bank_meta().extract(bank_frame)
    more = bank_frame.iloc[[1, 0]].reset_index(drop=True)
    original = more.copy()
    assert df_meta.update_meta(more) is df_meta
    assert df_meta.num_rows == 5
    pd.testing.assert_frame_equal(more, original)


class Boom(String):
    def update_meta(self, df):
        raise RuntimeError("boom")


def test_update_meta_failure_leaves_caller_frame_as_given(bank_frame):
    """A child failing after the annotations were folded must not leave the caller's frame
    folded: the update runs on a shallow copy."""
    df_meta = bank_meta().extract(bank_frame)
    df_meta["boom"] = Boom("boom")
    original = bank_frame.copy()
    with pytest.raises(RuntimeError, match="boom"):
        df_meta.update_meta(bank_frame)
    assert df_meta.num_rows == 3
    pd.testing.assert_frame_equal(bank_frame, original)


def test_row_counts_replace_on_extract_and_add_on_update(people):
    df_meta = DataFrameMeta("df", children=[Integer("age"), String("city")])
    df_meta.extract(pd.DataFrame({"age": range(10), "city": ["a"] * 10}))
    df_meta.extract(pd.DataFrame({"age": range(7), "city": ["b"] * 7}, columns=["city", "age"]))
    columns = df_meta.columns
    assert df_meta.num_rows == 7 and list(columns) == ["city", "age"]
    df_meta.update_meta(pd.DataFrame({"age": range(5), "city": ["c"] * 5}))
    assert (df_meta.num_rows, df_meta.num_columns) == (12, 2) and df_meta.columns is columns
    fresh = DataFrameMeta("df", children=[Integer("age")])
    fresh.update_meta(people[["age"]])
    assert fresh.num_rows == 4


def test_extract_failure_keeps_frame_level_fields(people):
    df_meta = DataFrameMeta("df", children=[Integer("age"), String("city")]).extract(people)
    before = (df_meta.columns, df_meta.num_columns, df_meta.num_rows)
    df_meta["missing"] = String("missing")
    with pytest.raises(KeyError):
        df_meta.extract(people.iloc[:2])
    assert (df_meta.columns, df_meta.num_columns, df_meta.num_rows) == before


def test_diagnostics_lists_entries_by_own_name(annotated, people):
    df_meta, _ = annotated
    assert DataFrameMeta("df").diagnostics() == {}
    df_meta.extract(people)
    df_meta["alias"] = df_meta.pop("city")
    d = df_meta.diagnostics()
    assert list(d) == ["age", "person", "city"]
    assert d["person"]["meta_type"] == "Joined" and list(d["person"]["children"]) == ["first", "last"]


def test_repr_shows_counts_and_annotations(annotated, people):
    df_meta, _ = annotated
    df_meta.extract(people)
    assert repr(df_meta) == "DataFrameMeta(name='df', num_columns=4, num_rows=4, annotations=['person'])"


# --- index metas and the time-series layout -----------------------------------------------------


@pytest.fixture
def series():
    return pd.DataFrame(
        {
            "id": ["a", "a", "b", "b", "c"],
            "t": [2, 1, 1, 3, 1],
            "v": [1.0, 2.0, 3.0, 4.0, 5.0],
        }
    )


def series_meta(df, id_index="id", time_index="t"):
    return DataFrameMeta("df", children=[String("id"), Integer("t"), Integer("v")],
                         id_index=id_index, time_index=time_index).extract(df)


def test_index_metas(series):
    m = series_meta(series)
    assert m.id_meta is m["id"] and m.time_meta is m["t"] and m.indices == [m["id"], m["t"]]
    only_time = series_meta(series, id_index=None)
    assert only_time.id_meta is None and only_time.indices == [only_time["t"]]
    assert series_meta(series, None, None).indices == []


def test_set_indices_builds_id_and_time_levels(series):
    m = series_meta(series)
    out = m.set_indices(series)
    assert out is series and list(series.columns) == ["v"]
    assert list(series.index.names) == ["id", "t"]
    assert isinstance(series.index.levels[0], pd.CategoricalIndex)
    assert list(series.index) == [("a", 2), ("a", 1), ("b", 1), ("b", 3), ("c", 1)]
    index = series.index
    series["t"] = 0
    m.set_indices(series)
    assert series.index is index and list(series.columns) == ["v"]


def test_set_indices_with_time_only_gives_one_level(series):
    m = series_meta(series, id_index=None)
    m.set_indices(series)
    assert isinstance(series.index, pd.MultiIndex) and series.index.nlevels == 1
    assert list(series.columns) == ["id", "v"]


def test_set_indices_moves_known_levels_back_and_drops_others(series):
    m = series_meta(series)
    frame = series.set_index(["v"])
    m.set_indices(frame)
    assert list(frame.columns) == ["v"] and list(frame["v"]) == [1.0, 2.0, 3.0, 4.0, 5.0]
    other = series.assign(extra=range(5)).set_index("extra")
    m.set_indices(other)
    assert "extra" not in other.columns and list(other.index.names) == ["id", "t"]


def test_unseen_ids_keep_their_identity(series):
    """Ids the id metadata has not seen become categories of their own, after the known ones,
    instead of all collapsing into one missing id."""
    m = series_meta(series.iloc[:3])
    frame = pd.concat([series, pd.DataFrame({"id": ["z", None, "y"], "t": [1, 2, 2], "v": [0.0] * 3})],
                      ignore_index=True)
    m.set_indices(frame)
    ids = frame.index.get_level_values("id")
    assert list(ids.categories) == ["a", "b", "c", "z", "y"]
    assert [None if pd.isna(v) else v for v in ids] == ["a", "a", "b", "b", "c", "z", None, "y"]
    out = m.make_kelm_ric(frame)
    assert list(out.columns.get_level_values(1).dropna()) == ["a", "b", "c", "z", "y"]


def test_make_kelm_ric_layout(series):
    m = series_meta(series)
    out = m.make_kelm_ric(series)
    assert list(out.index) == [1, 2, 3]
    assert list(out.columns) == [("v", "a"), ("v", "b"), ("v", "c")]
    assert out[("v", "a")].tolist()[:2] == [2.0, 1.0] and np.isnan(out[("v", "a")][3])
    assert list(series.columns) == ["v"] and series.index.is_monotonic_increasing


@pytest.mark.parametrize(
    "id_index, time_index", [("id", None), (None, "t"), (None, None)],
    ids=["no time", "no id", "neither"],
)
def test_make_kelm_ric_needs_both_indices(series, id_index, time_index):
    m = series_meta(series, id_index, time_index)
    with pytest.raises(UnknownIndexMetaError) as e:
        m.make_kelm_ric(series)
    assert e.value.args == () and list(series.columns) == ["id", "t", "v"]


def test_set_indices_needs_an_index(series):
    with pytest.raises(UnknownIndexMetaError):
        series_meta(series, None, None).set_indices(series)


def test_set_indices_failures(series):
    m = series_meta(series)
    with pytest.raises(KeyError):
        m.set_indices(series[["id", "v"]].copy())
    unextracted = DataFrameMeta("df", children=[String("id")], id_index="id")
    with pytest.raises(MetaNotExtractedError):
        unextracted.set_indices(series)
    numbered = series.set_index(pd.Index(range(5), name=3))
    with pytest.raises(TypeError, match="'k'"):
        m.set_indices(numbered)
    assert list(numbered.columns) == ["id", "t", "v"]
    m.children = []
    with pytest.raises(KeyError):
        m.indices


def test_date_time_index_is_parsed_with_its_format():
    from orvane.metadata.value.datetime import DateTime

    df = pd.DataFrame({"id": ["a", "b", "a", "b"], "t": ["2020-01-14", "2020-01-13", "2020-01-13", "2020-01-15"],
                       "v": [1.0, 2.0, 3.0, 4.0]})
    m = DataFrameMeta("df", children=[String("id"), DateTime("t"), Integer("v")], id_index="id",
                      time_index="t").extract(df)
    out = m.make_kelm_ric(df)
    assert isinstance(df.index.levels[1], pd.DatetimeIndex)
    assert list(out.index) == list(pd.to_datetime(["2020-01-13", "2020-01-14", "2020-01-15"]))
    assert out[("v", "a")].tolist()[:2] == [3.0, 1.0] and np.isnan(out[("v", "a")].iloc[2])


@pytest.mark.parametrize("name", ["cars.csv", "penguins.csv", "seattle-weather.csv", "stocks.csv"])
def test_extracted_shared_frames_compare_and_round_trip(shared_frame, name):
    from orvane.metadata.factory import MetaExtractor

    m1 = MetaExtractor.extract(shared_frame(name))
    m2 = MetaExtractor.extract(shared_frame(name))
    assert m1 == m2
    assert DataFrameMeta.from_dict(m1.to_dict()) == m1
    assert m1.copy() == m1
    assert pickle.loads(pickle.dumps(m1)) == m1


@pytest.mark.parametrize("columns", [pd.Index(["a", "b"]), pd.RangeIndex(2), pd.Index([0, 1])],
                         ids=["labels", "range", "integers"])
def test_stored_form_loads_through_restricted_unpickler(columns):
    from orvane._selftest.pattern_base import loads as restricted_loads

    df = pd.DataFrame([["x", 1], ["y", None]], columns=columns)
    metas = [String(str(columns[0])), Integer(str(columns[1]))]
    m = DataFrameMeta("df", children=metas, associations=[Association([str(columns[0])])])
    m.extract(df.rename(columns=str))
    m.columns = df.columns
    d = restricted_loads(pickle.dumps(m.to_dict()))
    assert d["columns"].equals(df.columns) and type(d["columns"]) is type(df.columns)
    back = DataFrameMeta.from_dict(d)
    assert back.children == m.children and back.associations[0].binding_mask.tolist() == [1, 1]


def test_unseen_integer_ids_keep_their_identity():
    known = pd.DataFrame({"id": [1, 2], "t": [1, 1], "v": [0, 0]})
    m = DataFrameMeta("df", children=[Nominal("id"), Integer("t"), Integer("v")], id_index="id",
                      time_index="t").extract(known)
    frame = pd.DataFrame({"id": [7, 1, 9, 7], "t": [1, 1, 1, 2], "v": [1, 2, 3, 4]})
    out = m.make_kelm_ric(frame)
    assert list(frame.index.get_level_values(0).categories) == [1, 2, 7, 9]
    assert list(out.columns) == [("v", 1), ("v", 7), ("v", 9)]
    assert out[("v", 7)].tolist() == [1, 4]


def _annotated_frame():
    from orvane.config import PersonLabels
    from orvane.metadata.value.annotation import Person

    person = Person("person", labels=PersonLabels(title="title", firstname="first"))
    return DataFrameMeta("df", children=[String("x"), person], annotations=["person"]).to_dict()


# Synthesis folds and unfolds the frame by its annotations: a stored list that names an annotation
# twice, holds what is no name, or leaves an annotation out was taken and failed at synthesis.
@pytest.mark.parametrize("annotations, text", [
    (None, "DataFrameMeta 'df' holds the Person 'person', which its annotations [] do not name."),
    ([], "DataFrameMeta 'df' holds the Person 'person', which its annotations [] do not name."),
    (["person", "person"], "The annotations ['person', 'person'] of DataFrameMeta 'df' name 'person' twice."),
    ([None], "The annotations [None] of DataFrameMeta 'df' hold None, which is no name of an annotation."),
    (["person", None], "The annotations ['person', None] of DataFrameMeta 'df' hold None, which is no name of an annotation."),
], ids=["none", "empty", "doubled", "only none", "none beside"])
def test_stored_annotations_that_disagree_with_the_children_are_refused(annotations, text):
    d = _annotated_frame()
    d["annotations"] = annotations
    with pytest.raises(ValueError) as e:
        DataFrameMeta.from_dict(d)
    assert str(e.value) == text


def test_stored_annotations_that_agree_are_taken():
    back = DataFrameMeta.from_dict(_annotated_frame())
    assert back.annotations == ["person"] and list(back) == ["x", "person"]
    plain = DataFrameMeta.from_dict({"name": "df", "children": {"x": String("x").to_dict()}, "annotations": None})
    assert plain.annotations == []
