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
