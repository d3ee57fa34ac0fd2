import pickle

import numpy as np
import pandas as pd
import pytest

from orvane._selftest.pattern_base import loads as restricted_loads
from orvane.metadata.base import Nominal, Ordinal
from orvane.metadata.base.meta import Meta
from orvane.metadata.exceptions import ExtractionError, MetaNotExtractedError
from orvane.metadata.value.continuous import Integer
from orvane.metadata.value.datetime import BusDateTime
from orvane.metadata.value.ordinal import OrderedString


class Str(str):
    pass


class Tagged(Meta):
    """A node with a field of its own, written to and read from its dictionary."""

    def __init__(self, name, children=None, num_rows=None, tag=None):
        super().__init__(name=name, children=children, num_rows=num_rows)
        self.tag = tag

    def to_dict(self):
        d = super().to_dict()
        d["tag"] = self.tag
        d["categories"] = ["dropped by diagnostics"]
        return d

    @classmethod
    def from_dict(cls, d):
        return cls(name=d["name"], children=cls.children_from_dict(d), num_rows=d.get("num_rows"),
                   tag=d.get("tag"))


class SplitNode(Meta):
    """Splits column 'ab' into 'a' and 'b' for its children and joins them back."""

    def convert_df_for_children(self, df):
        df["a"] = df["ab"].str[0]
        df["b"] = df["ab"].str[1]
        df.drop(columns="ab", inplace=True)

    def revert_df_from_children(self, df):
        df["ab"] = df["a"] + df["b"]
        df.drop(columns=["a", "b"], inplace=True)


class Recorder(Meta):
    """A leaf that records the columns of every frame its walk receives."""

    def extract(self, df):
        self.seen = list(df.columns)
        return super().extract(df)

    def update_meta(self, df):
        self.seen = list(df.columns)
        return super().update_meta(df)


class Failing(Meta):
    def extract(self, df):
        raise RuntimeError("child failed")


def frame(n):
    return pd.DataFrame({"ab": ["xy"] * n})


# --- construction and mapping --------------------------------------------------------------------


def test_node_with_only_a_name_is_an_empty_unextracted_mapping():
    m = Meta("customer")
    assert len(m) == 0 and list(m) == [] and m.children == [] and m.num_rows is None
    assert repr(m) == "Meta(name=customer)"


def test_repeated_child_name_keeps_first_place_and_later_object():
    first, b, second = Meta("a"), Meta("b"), Meta("a", num_rows=7)
    m = Meta("root", [first, b, second])
    assert list(m) == ["a", "b"] and len(m) == 2
    assert m["a"] is second and m.children == [second, b]


def test_children_accepts_any_iterable_walked_once():
    m = Meta("root", (Meta(n) for n in "xyz"), 3)
    assert list(m.keys()) == ["x", "y", "z"] and m.num_rows == 3


def test_mapping_view_is_derived_from_the_primitives():
    x, y = Meta("x"), Meta("y")
    m = Meta("root", [x, y])
    assert "x" in m and "q" not in m
    assert m.get("q") is None and m.get("q", 5) == 5 and m.get("y") is y
    assert list(m.values()) == [x, y] and list(m.items()) == [("x", x), ("y", y)]


def test_changing_the_children_list_leaves_the_node_alone():
    m = Meta("root", [Meta("x")])
    m.children.append(Meta("y"))
    m.children.clear()
    assert list(m) == ["x"]


def test_lookup_errors():
    m = Meta("root", [Meta("x")])
    with pytest.raises(KeyError) as err:
        m["nope"]
    assert err.value.args == ("nope",)
    for bad in (1, None, Str("x")):
        with pytest.raises(TypeError, match=r"Argument 'k' has incorrect type"):
            m[bad]
    with pytest.raises(TypeError):
        1 in m
    with pytest.raises(TypeError):
        m.get(1)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"name": Str("a")}, "Argument 'name' has incorrect type (expected str, got Str)"),
        ({"name": None}, "Argument 'name' has incorrect type (expected str, got NoneType)"),
        ({"name": "a", "num_rows": True}, "Argument 'num_rows' has incorrect type (expected int, got bool)"),
        ({"name": "a", "num_rows": np.int64(3)},
         "Argument 'num_rows' has incorrect type (expected int, got numpy.int64)"),
        ({"name": 1, "num_rows": True}, "Argument 'name' has incorrect type (expected str, got int)"),
    ],
    ids=["str-subclass", "none-name", "bool-rows", "numpy-rows", "name-checked-first"],
)
def test_constructor_refuses_wrong_types(kwargs, message):
    with pytest.raises(TypeError) as err:
        Meta(**kwargs)
    assert str(err.value) == message


def test_child_without_a_name_fails_the_construction():
    with pytest.raises(AttributeError):
        Meta("root", [object()])


def test_python_override_of_iteration_changes_children():
    class Reversed(Meta):
        def __iter__(self):
            return iter(reversed(list(self._children)))

    m = Reversed("r", [Meta("a"), Meta("b")])
    assert [c.name for c in m.children] == ["b", "a"]
    assert list(m.to_dict()["children"]) == ["b", "a"]


# --- the walk ------------------------------------------------------------------------------------


def test_row_count_follows_extract_and_update():
    m = Meta("m")
    assert m.update_meta(frame(3)) is m and m.num_rows == 3
    assert m.extract(frame(5)) is m and m.num_rows == 5
    m.update_meta(frame(3))
    assert m.num_rows == 8
    m.extract(frame(4))
    assert m.num_rows == 4


def test_plain_node_hands_children_the_callers_frame():
    leaf = Recorder("ab")
    df = frame(2)
    Meta("root", [leaf]).extract(df)
    assert leaf.seen == ["ab"] and leaf.num_rows == 2


@pytest.mark.parametrize("method", ["extract", "update_meta"])
def test_children_walk_the_converted_frame_and_the_caller_gets_its_layout_back(method):
    a, b = Recorder("a"), Recorder("b")
    node = SplitNode("ab", [a, b])
    df = frame(3)
    getattr(Meta("root", [node]), method)(df)
    assert a.seen == ["a", "b"] and b.seen == ["a", "b"]
    assert list(df.columns) == ["ab"] and list(df["ab"]) == ["xy"] * 3
    assert node.num_rows == 3 and a.num_rows == 3


def test_unfold_yields_the_same_frame_and_reverts_after_an_early_return():
    node = SplitNode("ab")
    df = frame(1)

    def body():
        with node.unfold(df) as inner:
            assert inner is df and list(inner.columns) == ["a", "b"]
            return "early"

    assert body() == "early"
    assert list(df.columns) == ["ab"]


def test_failing_body_leaves_the_frame_converted():
    node = SplitNode("ab")
    df = frame(1)
    with pytest.raises(ZeroDivisionError):
        with node.unfold(df):
            1 / 0
    assert list(df.columns) == ["a", "b"]


def test_failing_child_stops_the_walk():
    before, after = Meta("before"), Meta("after")
    node = SplitNode("ab", [before, Failing("bad"), after], num_rows=9)
    df = frame(2)
    with pytest.raises(RuntimeError, match="child failed"):
        node.extract(df)
    assert before.num_rows == 2 and after.num_rows is None
    assert node.num_rows == 9 and list(df.columns) == ["a", "b"]


@pytest.mark.parametrize(
    "make, df, error, message",
    [
        (lambda: Ordinal("q"), {"q": ["a", 1]}, TypeError, "'<' not supported between instances"),
        (lambda: OrderedString("q"), {"q": ["a", "b"]}, ExtractionError, "^$"),
        (lambda: BusDateTime("q"), {"q": ["2024-01-06", "2024-01-08"]}, ValueError,
         "^BusDateTime meta expects only business day values.$"),
        (lambda: Integer("q"), {"q": [1e300, 1.0]}, ValueError, "^Column 'q' holds numbers beyond the int64 range"),
        (lambda: Nominal("q", nan_freq=0.0, num_rows=1), {"q": ["a"]}, MetaNotExtractedError,
         "^Meta 'q' hasn't been extracted yet.$"),
    ],
    ids=["comparison", "extraction-error", "business-days", "int64-range", "not-extracted"],
)
def test_a_native_error_of_a_child_reaches_the_caller_unchanged(make, df, error, message):
    # Two levels of `unfold` between the caller and the failing kind.
    method = "update_meta" if error is MetaNotExtractedError else "extract"
    tree = Meta("r", [Meta("s", [make()])])
    with pytest.raises(error, match=message):
        getattr(tree, method)(pd.DataFrame(df))


def test_failing_revert_leaves_the_row_count():
    class BadRevert(Meta):
        def revert_df_from_children(self, df):
            raise ValueError("cannot revert")

    m = BadRevert("m", num_rows=1)
    with pytest.raises(ValueError, match="cannot revert"):
        m.update_meta(frame(2))
    assert m.num_rows == 1


def test_a_python_unfold_that_suppresses_is_honoured_like_a_with_statement():
    import contextlib

    class Forgiving(Meta):
        @contextlib.contextmanager
        def unfold(self, df):
            try:
                yield df
            except RuntimeError:
                pass

    m = Forgiving("m", [Failing("bad")])
    assert m.extract(frame(2)) is m and m.num_rows == 2


# --- reports and equality ------------------------------------------------------------------------


def test_diagnostics_of_a_plain_node():
    d = Meta("m", num_rows=2).diagnostics()
    assert d == {"num_rows": 2, "children": None, "meta_type": "Meta"}
    assert list(d) == ["num_rows", "children", "meta_type"]


def test_diagnostics_uses_the_overridden_dictionary():
    d = Tagged("t", [Meta("c")], tag="x").diagnostics()
    assert list(d) == ["num_rows", "children", "tag", "meta_type"]
    assert d["meta_type"] == "Tagged" and d["children"]["c"]["class_name"] == "Meta"


def test_equality_by_fields_with_children_as_a_map():
    one = Meta("root", [Meta("a", num_rows=1), Meta("b")], 4)
    two = Meta("root", [Meta("b"), Meta("a", num_rows=1)], 4)
    assert one == two and not one != two
    assert one != Meta("root", [Meta("a", num_rows=2), Meta("b")], 4)
    assert one != Meta("root", [Meta("a", num_rows=1)], 4)


def test_equality_ignores_the_class_but_not_extra_fields():
    class Other(Meta):
        pass

    assert Meta("x", num_rows=1) == Other("x", num_rows=1)
    assert Meta("x") != Tagged("x")
    assert Meta("x") != "x" and Meta("x") != None  # noqa: E711


def test_nodes_are_not_hashable():
    with pytest.raises(TypeError):
        {Meta("x")}


def test_tree_pickles_through_the_restricted_unpickler():
    tree = Meta("root", [Meta("a", num_rows=1), Meta("b")], 2)
    again = restricted_loads(pickle.dumps(tree))
    assert again == tree and type(again) is Meta and list(again) == ["a", "b"]


# --- dictionary form -----------------------------------------------------------------------------


def test_dictionary_form_keys_and_nesting():
    tree = Meta("root", [Meta("a", num_rows=1), Tagged("t", tag="x")], 2)
    d = tree.to_dict()
    assert list(d) == ["name", "class_name", "num_rows", "children"]
    assert list(d["children"]) == ["a", "t"]
    assert d["children"]["a"] == {"name": "a", "class_name": "Meta", "num_rows": 1, "children": None}
    assert d["children"]["t"]["class_name"] == "Tagged" and d["children"]["t"]["tag"] == "x"


def test_round_trip_keeps_classes_order_and_fields():
    tree = Meta("root", [Meta("a", [Tagged("deep", tag=3)], 1), Tagged("t", tag="x")], 2)
    again = Meta.from_dict(tree.to_dict())
    assert again == tree
    assert [type(c) for c in again.children] == [Meta, Tagged]
    assert type(again["a"]["deep"]) is Tagged and again["a"]["deep"].tag == 3


def test_lenient_and_required_keys():
    assert Meta.from_dict({"name": "x"}) == Meta("x")
    empty = Meta.from_dict({"name": "x", "children": {}, "unknown": 1})
    assert len(empty) == 0 and empty.to_dict()["children"] is None
    with pytest.raises(KeyError) as err:
        Meta.from_dict({"num_rows": 3})
    assert err.value.args == ("name",)
    with pytest.raises(KeyError) as err:
        Meta.from_dict({"name": "x", "children": {"c": {"name": "c"}}})
    assert err.value.args == ("class_name",)


def test_child_is_rebuilt_under_its_own_name():
    d = {"name": "root", "children": {"wrong": {"name": "right", "class_name": "Meta"}}}
    assert list(Meta.from_dict(d)) == ["right"]


def test_reader_builds_the_class_it_is_called_on():
    d = Tagged("t", [Meta("c")], 5, tag="x").to_dict()
    plain = Meta.from_dict(d)
    assert type(plain) is Meta and plain == Meta("t", [Meta("c")], 5)
    built = Meta.from_name_and_dict("Tagged", d)
    assert type(built) is Tagged and built.tag == "x"
    assert type(Meta.from_name_and_dict("tagged", d)) is Tagged


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: Meta.from_dict(None), "Argument 'd' has incorrect type (expected dict, got NoneType)"),
        (lambda: Meta.from_dict([("name", "x")]), "Argument 'd' has incorrect type (expected dict, got list)"),
        (lambda: Meta.from_name_and_dict(1, {"name": "x"}),
         "Argument 'class_name' has incorrect type (expected str, got int)"),
        (lambda: Meta.from_dict({"name": "x", "children": {"c": 3}}),
         "Argument 'd' has incorrect type (expected dict, got int)"),
        (lambda: Meta.from_dict({"name": "x", "num_rows": 2.0}),
         "Argument 'num_rows' has incorrect type (expected int, got float)"),
    ],
    ids=["none", "list", "class-name", "child", "stored-rows"],
)
def test_readers_refuse_wrong_types(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


@pytest.mark.parametrize("class_name", ["Nope", "splitnode", "SPLIT_NODE"])
def test_unknown_class_name(class_name):
    with pytest.raises(ValueError) as err:
        Meta.from_name_and_dict(class_name, {"name": "x"})
    assert str(err.value) == f"Given meta {class_name} not found in Meta subclasses."


# A CSV read with errors="surrogateescape" gives names with lone surrogates: still valid texts.
UNENCODABLE = "caf\udce9"


def test_names_that_utf8_cannot_carry():
    node = Meta(UNENCODABLE, children=[Meta("a")])
    assert repr(node) == f"Meta(name={UNENCODABLE})"
    node.__dict__["x\udce9"] = 1
    other = Meta(UNENCODABLE, children=[Meta("a")])
    assert node != other
    other.__dict__["x\udce9"] = 1
    assert node == other
    with pytest.raises(ValueError) as err:
        Meta.from_name_and_dict(UNENCODABLE, {"name": "x"})
    assert str(err.value) == f"Given meta {UNENCODABLE} not found in Meta subclasses."


def test_unknown_child_class_fails_the_whole_read():
    d = {"name": "root", "children": {"a": {"name": "a", "class_name": "Meta"},
                                      "b": {"name": "b", "class_name": "Ghost"}}}
    with pytest.raises(ValueError, match="^Given meta Ghost not found in Meta subclasses.$"):
        Meta.from_dict(d)


# --- registry ------------------------------------------------------------------------------------


class XYZNode(Meta):
    pass


class TimeDeltaDayLike(Tagged):
    pass


class Date2Time(Meta):
    pass


def test_registry_holds_class_names_then_their_snake_case_forms():
    reg = Meta.get_registry()
    for key, cls in [("Meta", Meta), ("meta", Meta), ("XYZNode", XYZNode), ("x_yz_node", XYZNode),
                     ("TimeDeltaDayLike", TimeDeltaDayLike), ("time_delta_day_like", TimeDeltaDayLike),
                     ("Date2Time", Date2Time), ("date2time", Date2Time), ("split_node", SplitNode)]:
        assert reg[key] is cls, key
    keys = list(reg)
    snake = [k for k in keys if k != reg[k].__name__]
    assert keys == [k for k in keys if k == reg[k].__name__] + snake
    assert len(snake) == len(set(snake))


def test_registry_of_a_narrower_class_holds_it_and_its_descendants_only():
    reg = Tagged.get_registry()
    assert set(reg.values()) == {Tagged, TimeDeltaDayLike}
    with pytest.raises(ValueError, match="^Given meta Meta not found in Meta subclasses.$"):
        Tagged.from_name_and_dict("Meta", {"name": "x"})
    assert type(Tagged.from_name_and_dict("time_delta_day_like", {"name": "x"})) is TimeDeltaDayLike


def test_registry_is_computed_on_every_lookup():
    assert "late_comer" not in Meta.get_registry()
    late = type("LateComer", (Meta,), {})
    assert Meta.get_registry()["late_comer"] is late
    assert type(Meta.from_name_and_dict("LateComer", {"name": "x"})) is late


def test_a_later_class_of_the_same_name_takes_the_key():
    first = type("Twin", (Meta,), {})
    second = type("Twin", (Meta,), {})
    for _ in range(3):
        reg = Meta.get_registry()
        assert reg["Twin"] is second and reg["twin"] is second
    assert first is not second
