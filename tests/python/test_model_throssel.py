"""The data-frame model: construction from the metadata, the mapping kept in step with its own
metadata copy, fitting and updating on the collapsed frame without touching the caller's,
sampling and joining, the stored form, the configuration summary, the plot and diagnostics, and
every frame of the shared data."""
import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import random  # noqa: E402

import faker.generator  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402

import orvane.model.factory as factory  # noqa: E402
from orvane.config import PersonLabels  # noqa: E402
from orvane.metadata.factory import MetaExtractor, MetaFactory  # noqa: E402
from orvane.metadata.norrit import DataFrameMeta  # noqa: E402
from orvane.metadata.value.annotation import Person  # noqa: E402
from orvane.metadata.value.categorical import String  # noqa: E402
from orvane.model.base import Model  # noqa: E402
from orvane.model.throssel import DataFrameModel  # noqa: E402

SHARED = ["cars.csv", "diamonds.csv", "penguins.csv", "seattle-weather.csv", "stocks.csv",
          "taxis.csv", "titanic.csv"]


class Recording(Model):
    """A column model that records its calls and samples its column's name."""

    def __init__(self, meta, kind="A", rows=None, fail=False):
        super().__init__(meta=meta)
        self.calls, self.kind, self.rows, self.fail = [], kind, rows, fail

    def fit(self, df):
        self.calls.append(("fit", list(df.columns)))
        if self.fail:
            raise RuntimeError("fit failed")
        return self

    def update_model(self, df):
        self.calls.append(("update_model", len(df)))
        if self.fail:
            raise RuntimeError("update failed")
        return self

    def sample(self, n, produce_nans=True, conditions=None):
        self.calls.append(("sample", n, produce_nans, conditions))
        rows = n if self.rows is None else self.rows
        return pd.DataFrame({self.name: [self.name] * rows}, index=np.arange(rows) + 100)

    def get_config(self):
        return {"type": self.kind, "x": 1}

    def diagnostics(self):
        return {"d": self.name}

    def plot(self, ax):
        self.calls.append(("plot", ax))


def frame_meta(*names, annotations=None):
    return DataFrameMeta("df", children=[String(n) for n in names], annotations=annotations)


def recording_model(*names, **kwargs):
    meta = frame_meta(*names)
    return DataFrameModel(meta, models=[Recording(meta[n], **kwargs) for n in names])


@pytest.fixture
def builder_calls(monkeypatch):
    """ModelBuilder replaced by one that records what it is asked for."""
    calls = []

    class Builder:
        def __init__(self):
            calls.append("init")

        def __call__(self, meta):
            calls.append(("column", meta.name))
            return Recording(meta)

        def _from_annotation(self, meta):
            calls.append(("annotation", meta.name))
            return Recording(meta)

    monkeypatch.setattr(factory, "ModelBuilder", Builder)
    return calls


def person_frame():
    df = pd.DataFrame({"id": [3, 1, 2, 5], "first": ["Ann", "Bob", None, "Di"],
                       "last": ["Lee", None, "Ox", "Ray"], "x": [1.5, 2.5, None, 0.5]})
    person = Person("person", labels=PersonLabels(firstname="first", lastname="last"))
    return df, MetaExtractor.extract(df, annotations=[person])


# --- construction and the mapping ------------------------------------------------------------


def test_the_builder_is_asked_once_per_child_in_the_metadata_order(builder_calls):
    meta = frame_meta("a", "p", "c")
    meta.annotations = ["p"]
    model = DataFrameModel(meta)
    assert builder_calls == ["init", ("column", "a"), ("annotation", "p"), ("column", "c")]
    assert list(model) == ["a", "p", "c"] and [m.name for m in model.children] == ["a", "p", "c"]


@pytest.mark.parametrize("models, keys", [([], []), (None, ["a", "b"])], ids=["empty-list", "none"])
def test_an_empty_list_of_models_is_given_and_none_builds_them(builder_calls, models, keys):
    model = DataFrameModel(frame_meta("a", "b"), models)
    assert list(model) == keys and builder_calls[:1] == (["init"] if models is None else [])


def test_a_later_model_of_the_same_name_takes_the_first_ones_place():
    meta = frame_meta("a", "b")
    first, other, second = Recording(meta["a"]), Recording(meta["b"]), Recording(meta["a"])
    model = DataFrameModel(meta, models=[first, other, second])
    assert len(model) == 2 and list(model) == ["a", "b"] and model["a"] is second


@pytest.mark.parametrize("meta, models, arg", [
    (String("a"), None, "meta"),
    (pd.DataFrame(), None, "meta"),
    (frame_meta("a"), "ab", "models"),
], ids=["column-meta", "frame", "text-models"])
def test_a_wrong_argument_type_is_refused(meta, models, arg):
    with pytest.raises(TypeError, match=f"Argument '{arg}' has incorrect type"):
        DataFrameModel(meta, models)


def test_the_model_keeps_its_own_copy_of_the_metadata():
    meta = frame_meta("a", "b")
    model = DataFrameModel(meta, models=[])
    assert model.meta is not meta and model.meta["a"] is meta["a"]
    extra = Recording(String("z"))
    model["x"] = extra
    assert list(model) == ["x"] and model.meta["x"] is extra.meta and "x" not in meta


def test_item_assignment_keeps_the_position_of_a_held_key():
    model = recording_model("a", "b", "c")
    new = Recording(String("other"))
    model["b"] = new
    assert list(model) == ["a", "b", "c"] and model["b"] is new and model.meta["b"] is new.meta


def test_a_refused_assignment_changes_neither_container():
    model = recording_model("a")
    with pytest.raises(AttributeError):
        model["x"] = object()
    assert list(model) == ["a"] and list(model.meta) == ["a"]


def test_removal_drops_the_key_from_both_and_from_the_copys_annotations():
    meta = frame_meta("a", "p", annotations=["p"])
    model = DataFrameModel(meta, models=[Recording(meta["a"]), Recording(meta["p"])])
    del model["p"]
    assert list(model) == ["a"] and list(model.meta) == ["a"] and model.meta.annotations == []
    assert meta.annotations == ["p"] and list(meta) == ["a", "p"]


def test_a_removal_one_container_cannot_make_changes_neither():
    model = recording_model("a", "b")
    model.children = model.children + [Recording(String("z"))]
    with pytest.raises(KeyError, match="z"):
        del model["z"]
    assert list(model) == ["a", "b", "z"] and list(model.meta) == ["a", "b"]


def test_the_children_setter_replaces_the_mapping_only():
    model = recording_model("a", "b", "c")
    model.children = [Recording(String("p")), Recording(String("q"))]
    assert list(model) == ["p", "q"] and list(model.meta) == ["a", "b", "c"]


@pytest.mark.parametrize("op", [lambda m: m[1], lambda m: m.__setitem__(1, None), lambda m: m.__delitem__(b"a")],
                         ids=["get", "set", "del"])
def test_a_key_that_is_not_text_is_a_type_error(op):
    with pytest.raises(TypeError, match="Argument 'k' has incorrect type"):
        op(recording_model("a"))


def test_a_missing_key_is_a_key_error():
    with pytest.raises(KeyError):
        recording_model("a")["b"]


# --- fitting and updating ----------------------------------------------------------------------


def test_fit_works_on_the_collapsed_frame_and_leaves_the_callers_frame_alone():
    df, meta = person_frame()
    before = df.copy()
    model = DataFrameModel(meta)
    assert model.fit(df) is model
    pd.testing.assert_frame_equal(df, before)
    assert list(df.columns) == ["id", "first", "last", "x"]


def test_a_failing_model_leaves_the_callers_frame_as_it_was():
    df, meta = person_frame()
    before = df.copy()
    models = [Recording(meta[k], fail=(k == "person")) for k in meta]
    model = DataFrameModel(meta, models=models)
    with pytest.raises(RuntimeError, match="fit failed"):
        model.fit(df)
    pd.testing.assert_frame_equal(df, before)
    assert models[0].calls == [("fit", ["id", "person", "x"])]


def test_a_frame_missing_a_column_is_refused_before_any_model_learns():
    meta = frame_meta("a", "b")
    models = [Recording(meta["a"]), Recording(meta["b"])]
    model = DataFrameModel(meta, models=models)
    df = pd.DataFrame({"a": ["x"]})
    with pytest.raises(ValueError, match="no column for the models \\['b'\\]"):
        model.fit(df)
    assert models[0].calls == [] and list(df.columns) == ["a"]


def test_unextracted_metadata_is_a_clear_error_and_the_frame_stays():
    df = pd.DataFrame({"a": ["x", "y"], "n": [1.0, 2.5]})
    before = df.copy()
    model = DataFrameModel(MetaFactory()(df))
    with pytest.raises(Exception, match="has not been extracted"):
        model.fit(df)
    pd.testing.assert_frame_equal(df, before)


def test_update_model_counts_rows_after_every_model_took_them():
    model = recording_model("a")
    assert model.meta.num_rows is None
    model.update_model(pd.DataFrame({"a": ["x"] * 10}))
    model.update_model(pd.DataFrame({"a": ["x"] * 5}))
    assert model.meta.num_rows == 15 and model["a"].calls == [("update_model", 10), ("update_model", 5)]
    model.meta.num_rows = 0
    model.update_model(pd.DataFrame({"a": ["x"] * 3}))
    assert model.meta.num_rows == 3


def test_a_failed_update_counts_no_rows():
    model = recording_model("a", fail=True)
    model.meta.num_rows = 4
    with pytest.raises(RuntimeError):
        model.update_model(pd.DataFrame({"a": ["x"] * 10}))
    assert model.meta.num_rows == 4


def test_the_given_metadata_keeps_its_count():
    meta = frame_meta("a")
    model = DataFrameModel(meta, models=[Recording(meta["a"])])
    model.update_model(pd.DataFrame({"a": ["x"] * 2}))
    assert meta.num_rows is None and model.num_rows == 2


# --- sampling --------------------------------------------------------------------------------


def test_sample_asks_every_model_with_the_same_keywords_and_joins_on_a_range_index():
    model = recording_model("a", "b")
    out = model.sample(3, produce_nans=False)
    assert out.index.equals(pd.RangeIndex(3)) and list(out.columns) == ["a", "b"]
    assert [c[1:3] for m in model.children for c in m.calls] == [(3, False), (3, False)]


@pytest.mark.parametrize("n, rows", [(None, 7), (3, 3)], ids=["from-conditions", "given"])
def test_conditions_with_any_index_give_n_rows(n, rows):
    model = recording_model("a")
    conditions = pd.DataFrame({"c": range(7)}, index=np.arange(7) * 10 + 5)
    out = model.sample(n, conditions=conditions)
    assert len(out) == rows and out.index.equals(pd.RangeIndex(rows))
    seen = model["a"].calls[0][3]
    assert seen.index.equals(pd.RangeIndex(7)) and seen["c"].tolist() == list(range(7))


def test_no_rows_to_sample_is_a_value_error_before_any_model_samples():
    model = recording_model("a")
    with pytest.raises(ValueError, match="^One of 'n' or 'conditions' must not be None.$"):
        model.sample(None)
    assert model["a"].calls == []


@pytest.mark.parametrize("n", [True, np.int64(3), 3.0, "3"], ids=["bool", "numpy-int", "float", "text"])
def test_n_must_be_an_int_or_none(n):
    with pytest.raises(TypeError, match="Argument 'n' has incorrect type"):
        recording_model("a").sample(n)


def test_a_model_sampling_another_number_of_rows_is_refused():
    with pytest.raises(ValueError, match="sampled 2 rows instead of 3"):
        recording_model("a", rows=2).sample(3)


@pytest.mark.parametrize("n", [5, 0])
def test_a_model_without_column_models_samples_an_empty_frame_of_n_rows(n):
    out = DataFrameModel(frame_meta("a"), models=[]).sample(n)
    assert out.shape == (n, 0) and out.index.equals(pd.RangeIndex(n))


def test_the_sample_expands_the_annotation_into_its_members():
    df, meta = person_frame()
    np.random.seed(0)
    out = DataFrameModel(meta).fit(df).sample(50)
    assert list(out.columns) == ["id", "x", "first", "last"]
    assert out["first"].map(type).eq(str).all() and out["last"].map(type).eq(str).all()


# --- stored form, configuration, diagnostics, plot -------------------------------------------------


def test_the_dictionary_has_its_three_keys_in_order_and_children_by_model_name():
    model = recording_model("a", "b")
    model.children = [model["b"], model["a"]]
    d = DataFrameModel.to_dict(DataFrameModel(model.meta, models=[]))
    assert list(d) == ["class_name", "meta", "children"] and d["children"] == {}


def test_the_stored_form_rebuilds_the_models_in_order_under_their_names():
    df, meta = person_frame()
    model = DataFrameModel(meta).fit(df)
    d = model.to_dict()
    assert list(d["children"]) == ["id", "x", "person"]
    d["class_name"] = "Something"
    d["children"] = {f"renamed{i}": v for i, v in enumerate(d["children"].values())}

    class Derived(DataFrameModel):
        pass

    back = Derived.from_dict(d)
    assert type(back) is DataFrameModel and list(back) == ["id", "x", "person"]
    assert back.meta.to_dict().keys() == model.meta.to_dict().keys()
    assert back.meta.annotations == ["person"] and back.meta.num_rows == 4
    def seed():
        np.random.seed(1)
        random.seed(1)
        faker.generator.random.seed(1)

    seed()
    expected = model.sample(20)
    seed()
    pd.testing.assert_frame_equal(back.sample(20), expected)


def test_empty_children_rebuild_a_model_without_column_models():
    meta = frame_meta("a")
    back = DataFrameModel.from_dict({"class_name": "DataFrameModel", "meta": meta.to_dict(), "children": {}})
    assert len(back) == 0 and list(back.meta) == ["a"]


@pytest.mark.parametrize("d, error", [
    ([("meta", {})], TypeError),
    ({"children": {}}, KeyError),
    ({"meta": {"name": "df"}}, KeyError),
    ({"meta": {"name": "df"}, "children": None}, TypeError),
], ids=["not-a-dict", "no-meta", "no-children", "null-children"])
def test_a_bad_stored_form_is_refused(d, error):
    with pytest.raises(error):
        DataFrameModel.from_dict(d)


def test_the_configuration_groups_models_by_type_in_order():
    meta = frame_meta("a", "b", "c")
    models = [Recording(meta["a"], kind="A"), Recording(meta["b"], kind="B"), Recording(meta["c"], kind="A")]
    config = DataFrameModel(meta, models=models).get_config()
    assert config == {"A": [{"name": "a", "x": 1}, {"name": "c", "x": 1}], "B": [{"name": "b", "x": 1}]}
    assert list(config) == ["A", "B"] and DataFrameModel(meta, models=[]).get_config() == {}


@pytest.mark.parametrize("config, error", [({"x": 1}, KeyError), ({"type": "A", "name": "n"}, TypeError)],
                         ids=["no-type", "second-name"])
def test_a_bad_configuration_of_a_model_is_refused(config, error):
    model = recording_model("a")
    model["a"].get_config = lambda: dict(config)
    with pytest.raises(error):
        model.get_config()


def test_diagnostics_are_filed_under_the_model_names():
    model = recording_model("a", "b")
    model["k"] = Recording(String("z"))
    assert model.diagnostics() == {"a": {"d": "a"}, "b": {"d": "b"}, "z": {"d": "z"}}


def test_plot_draws_one_titled_axes_per_model_on_a_new_figure():
    model = recording_model("a", "b")
    model["k"] = Recording(String("z"))
    fig = model.plot()
    assert tuple(fig.get_size_inches()) == (18, 8)
    shown = [ax for ax in fig.axes if ax.axison]
    assert [ax.get_title() for ax in shown] == ["a", "b", "k"]
    assert [m.calls[-1][1] for m in model.children] == shown
    plt.close(fig)


def test_plot_into_a_given_cell_keeps_its_figure():
    fig, cells = plt.subplots(1, 2, figsize=(5, 3))
    out = recording_model("a", "b").plot(cells[1])
    assert out is fig and tuple(fig.get_size_inches()) == (5, 3) and not cells[1].axison
    assert len(fig.axes) == 4
    empty = DataFrameModel(frame_meta("a"), models=[])
    assert empty.plot(cells[0]) is fig and cells[0].axison
    assert tuple(empty.plot().get_size_inches()) == (0, 8)
    plt.close("all")


# --- the shared data -------------------------------------------------------------------------


@pytest.mark.parametrize("name", SHARED)
def test_every_shared_frame_is_fitted_sampled_and_stored(shared_frame, name):
    df = shared_frame(name)
    before = df.copy()
    meta = MetaExtractor.extract(df)
    model = DataFrameModel(meta).fit(df)
    pd.testing.assert_frame_equal(df, before)
    np.random.seed(0)
    out = model.sample(4000)
    assert list(out.columns) == list(df.columns) and out.index.equals(pd.RangeIndex(4000))
    again = MetaExtractor.extract(out)
    assert {k: type(again[k]) for k in meta} == {k: type(meta[k]) for k in meta}
    for k in meta:
        share = meta[k].nan_freq
        assert out[k].isna().mean() == pytest.approx(share, abs=4 * np.sqrt(share * (1 - share) / 4000) + 1e-9), k
    back = DataFrameModel.from_dict(model.to_dict())
    assert list(back) == list(model) and [type(m) for m in back.children] == [type(m) for m in model.children]
    np.random.seed(5)
    expected = model.sample(100)
    np.random.seed(5)
    pd.testing.assert_frame_equal(back.sample(100), expected)
