"""The restored transformer trees against what the library's writer leaves in them: each object of a
tree holds exactly the attributes its class's row declares, every category list is one of distinct
values, every step carries its column's name and agrees with its column's metadata, and the
metadata copies a model holds describe each column alike."""
import base64
import copy
import pickle
import re

import numpy as np
import pytest

from orvane.common.yarrel import ModelBinary
from test_stored_model_files import CLASSES, stored, written
from test_stored_model_forms import at_path, store_transformer, transformer_of

EVENT_PARTS = "._transformers[1]._transformers[2]._transformers[0]._transformer"
EVENT_MONTH = EVENT_PARTS + "._transformers[3]"
SERIES_ID = "._transformers[0]._transformers[1]"
TAB_SPECIES = "._transformers[0]._transformers[1]"
TAB_SEX_DTYPE = "._transformers[6]._transformers[0]"
SERIES_PRICE_DTYPE = "._transformers[0]._transformers[0]"
EVENT_BOROUGH_DTYPE = "._transformers[0]._transformers[0]"
TAB_NAN = "._transformers[2]._transformers[1]"


def refusal(name, d):
    with pytest.raises(ValueError) as caught:
        CLASSES[name].import_model(written(d))
    return str(caught.value)


def a(cls):
    return f"{'an' if cls[0] in 'AEIOU' else 'a'} {cls}"


def located(t, path):
    """The object at `path` of a tree, as a refusal names it (a metadata child by its quoted key)."""
    head, _, key = path.partition("._children[")
    t = at_path(t, head)
    return t._children[key[1:-2]] if key else t


def step_changed(model, key, path, **attributes):
    d = stored(model)
    t = transformer_of(d, key)
    target = located(t, path)
    for attribute, value in attributes.items():
        if value is DELETE:
            del target.__dict__[attribute]
        else:
            target.__dict__[attribute] = value
    store_transformer(d, key, t)
    return d, type(target).__name__


DELETE = object()

# (model, transformer entry, path, attributes set, what the refusal says of the object)
STEP_STATES = [
    # pandas' "Categorical categories cannot be null" at the imputer and at synthesize(id=...)
    ("events", "df_transformer_const", EVENT_MONTH, {"categories": [2.0, float("nan")]},
     "whose 'categories' holds nan, a missing value, which no category is"),
    ("tabular", "df_transformer", TAB_SPECIES, {"categories": ["Adelie", None, "Gentoo"]},
     "whose 'categories' holds None, a missing value, which no category is"),
    ("series", "df_transformer_id", SERIES_ID, {"categories": ["AAPL", "AMZN", float("nan"), "IBM", "MSFT"]},
     "whose 'categories' holds nan, a missing value, which no category is"),
    # hashable, but no value of a column (pandas took the tuple apart)
    ("tabular", "df_transformer", TAB_SPECIES, {"categories": ["Adelie", ("Chinstrap", "Gentoo")]},
     "whose 'categories' holds a tuple, which is no category"),
    # the fill value of the inverse, never compared with the categories before
    ("tabular", "df_transformer", TAB_SPECIES, {"most_frequent_category": "Emperor"},
     "whose 'most_frequent_category' is 'Emperor', which is none of its categories"),
    # attributes no fit leaves
    ("tabular", "df_transformer", TAB_SPECIES, {"extra": 1}, "whose 'extra' is an attribute no CategoricalTransformer holds"),
    ("tabular", "df_transformer", TAB_NAN, {"extra": 1}, "whose 'extra' is an attribute no NanTransformer holds"),
    ("tabular", "df_transformer", TAB_NAN, {"name": "Beak Depth (mm)"},
     "whose 'name' is 'Beak Depth (mm)', not the name of its column 'Beak Length (mm)'"),
    ("tabular", "df_transformer", ".meta._children['Species']", {"owner": "x"},
     "whose 'owner' is an attribute no String holds"),
    # a renamed part: a raw KeyError('dropout') at the imputer
    ("events", "df_transformer_const", EVENT_MONTH, {"name": "pickup_0_week"},
     "whose 'name' is 'pickup_0_week', not 'pickup_0_month', the part it codes"),
    ("events", "df_transformer_const", EVENT_PARTS, {"name": "parts"}, "whose 'name' is 'parts', not 'date'"),
    # the type a series gives back in: dates near 1970 for numbers, all-NaT spans for texts
    ("series", "df_transformer_kelm_ric", SERIES_PRICE_DTYPE, {"orig_dtype": "datetime64[ns]"},
     "whose 'orig_dtype' is 'datetime64[ns]', but its column's Float metadata holds the category 5.97, which is no "
     "count of nanoseconds of its values"),
    ("events", "df_transformer_const", EVENT_BOROUGH_DTYPE, {"orig_dtype": "timedelta64[ns]"},
     "whose 'orig_dtype' is 'timedelta64[ns]', but its column's String metadata holds the category 'Bronx', which is "
     "no count of nanoseconds of its values"),
    # "Cannot setitem on a Categorical with a new category" at the imputer
    ("tabular", "df_transformer", TAB_SEX_DTYPE, {"orig_dtype": "object", "_orig_categories": ["FEMALE", "MALE", "."]},
     "whose '_orig_categories' is a list, but its 'orig_dtype' 'object' holds no categories"),
    ("tabular", "df_transformer", TAB_SEX_DTYPE, {"orig_dtype": "category", "_orig_categories": ["F", "M", "."]},
     "whose '_orig_categories' hold none of its column's category 'FEMALE'"),
    # pyarrow's texts reached pandas, which raised its raw ImportError
    ("tabular", "df_transformer", TAB_SEX_DTYPE, {"orig_dtype": "string[pyarrow]"},
     "whose 'orig_dtype' is 'string[pyarrow]', a type no column it learns holds"),
    ("tabular", "df_transformer", TAB_SEX_DTYPE, {"dtype": "string[pyarrow]"},
     "whose 'dtype' is 'string[pyarrow]', a type no column's metadata casts to"),
    # periods are cast from the column's texts: pandas' raw parse error at synthesis
    ("tabular", "df_transformer", TAB_SEX_DTYPE, {"orig_dtype": "period[D]"},
     "whose 'orig_dtype' is 'period[D]', which cannot hold its column's category '.'"),
]


@pytest.mark.parametrize("name, key, path, attributes, said", STEP_STATES,
                         ids=[f"{c[0]}-{'-'.join(c[3])}-{i}" for i, c in enumerate(STEP_STATES)])
def test_a_step_state_the_writer_never_writes_is_refused_naming_its_path(name, key, path, attributes, said):
    d, cls = step_changed(name, key, path, **attributes)
    assert refusal(name, d) == f"The model file's entry {key!r} holds {a(cls)} at {path} {said}."


def test_a_step_without_a_row_is_refused_not_skipped():
    from orvane.transformer.base import Transformer
    d = stored("tabular")
    t = transformer_of(d, "df_transformer")
    nan = at_path(t, TAB_NAN)
    bare = Transformer.__new__(Transformer)
    bare.__dict__.update(name=nan.name, _fitted=True)
    t._transformers[2]._transformers[1] = bare
    store_transformer(d, "df_transformer", t)
    assert refusal("tabular", d) == (f"The model file's entry 'df_transformer' holds a Transformer at {TAB_NAN} "
                                     "of a class no stored transformer holds.")


def test_a_chain_for_a_column_the_metadata_does_not_hold_is_refused():
    d = stored("tabular")
    t = transformer_of(d, "df_transformer")
    for step in [t._transformers[0], *t._transformers[0]._transformers]:
        step.name = "Genus"
    store_transformer(d, "df_transformer", t)
    assert refusal("tabular", d) == ("The model file's entry 'df_transformer' holds a SequentialTransformer at "
                                     "._transformers[0] whose 'name' is 'Genus', which names none of its columns.")


def library_transformer_classes():
    import importlib

    from orvane.transformer.base import Transformer
    for module in ["binning", "categorical", "date", "dtype", "gender", "kettrin", "nan", "postcode", "quantile",
                   "tovric"]:
        importlib.import_module(f"orvane.transformer.child.{module}")
    importlib.import_module("orvane.transformer.lomber")
    found, todo = [], [Transformer]
    while todo:
        for sub in todo.pop().__subclasses__():
            todo.append(sub)
            if sub.__module__.startswith("orvane.transformer"):
                found.append(sub)
    return sorted(set(found), key=lambda c: c.__qualname__)


@pytest.mark.parametrize("cls", library_transformer_classes(), ids=lambda c: c.__qualname__)
def test_every_transformer_class_of_the_library_has_a_row(cls):
    """A step of each class in place of an indicator is read against its row (and refused for what
    it lacks), never refused as a class without one."""
    d = stored("tabular")
    t = transformer_of(d, "df_transformer")
    step = cls.__new__(cls)
    step.__dict__.update(name=at_path(t, TAB_NAN).name, _fitted=True)
    t._transformers[2]._transformers[1] = step
    store_transformer(d, "df_transformer", t)
    try:
        CLASSES["tabular"].import_model(written(d))
    except ValueError as e:
        assert str(e).startswith("The model file's entry 'df_transformer' "), e
        assert "of a class no stored transformer holds" not in str(e), e


# --- the model's copies of a column's metadata -------------------------------------------------------

def metadata_copies(d, column):
    """Every dictionary form of `column`'s metadata the model holds: the frame metadata's and each
    frame model's (its metadata's child and its column model's)."""
    out = [d["df_meta"]["children"][column]]
    for key in d:
        if key.startswith("df_model"):
            model = d[key]
            out += [((model.get("meta") or {}).get("children") or {}).get(column),
                    ((model.get("children") or {}).get(column) or {}).get("meta")]
    return [meta for meta in out if isinstance(meta, dict)]


def transformer_metas(d, column):
    for key in d:
        if key.startswith("df_transformer"):
            t = transformer_of(d, key)
            if column in t.meta._children:
                yield key, t, t.meta._children[column]


def test_missing_unit_categories_shared_by_every_copy_are_refused_at_import():
    d = stored("tabular")
    shared = [0, 1, float("nan")]
    for meta in metadata_copies(d, "Flipper Length (mm)"):
        if meta.get("unit_meta"):
            meta["unit_meta"]["categories"] = shared
    for key, t, meta in transformer_metas(d, "Flipper Length (mm)"):
        meta._unit_meta._categories = shared
        store_transformer(d, key, t)
    assert refusal("tabular", d) == ("The model file's entry df_meta['children']['Flipper Length (mm)']['unit_meta']"
                                     "['categories'][2] is nan, a missing value, which no category is.")


def test_repeated_categories_of_every_copy_are_refused_at_import():
    d = stored("tabular")
    for meta in metadata_copies(d, "Species"):
        meta["categories"] = ["Adelie", "Chinstrap", "Gentoo", "Adelie"]
    assert refusal("tabular", d) == ("The model file's entry df_meta['children']['Species']['categories'] holds "
                                     "'Adelie' twice.")


def test_a_learned_columns_categories_removed_from_every_copy_are_refused_at_import():
    # sampling by shares raised MetaNotExtractedError on the imported model
    d = stored("tabular")
    for meta in metadata_copies(d, "Species"):
        meta["categories"] = None
    assert refusal("tabular", d) == ("The model file's entry df_meta['children']['Species']['categories'] is None, but "
                                     "a synthesizer's metadata was extracted, which learns a String column's categories.")


@pytest.mark.parametrize("name, column, cls, described", [("tabular", "Species", "DateTime", "String"),
                                                          ("tabular", "Flipper Length (mm)", "Float", "Integer"),
                                                          ("events", "fare", "Integer", "Float")])
def test_a_class_changed_only_in_the_frame_models_is_refused_at_import(name, column, cls, described):
    # the imputer read the texts as dates (pandas' raw ParserError)
    d = stored(name)
    for meta in metadata_copies(d, column)[1:]:
        meta["class_name"] = cls
    assert refusal(name, d) == (f"The model file's entry 'df_model' describes the column {column!r} as {cls}, but the "
                                f"entry 'df_meta' as {described}, which is no kind of {cls}.")


# (model, column, the class it is given in every copy)
CLASS_CHANGES = [
    ("tabular", "Flipper Length (mm)", "Float"),
    ("tabular", "Beak Length (mm)", "Integer"),
    ("tabular", "Species", "OrderedString"),
    ("tabular", "Body Mass (g)", "IntegerBool"),
    ("events", "pickup_borough", "FormattedString"),
    ("series", "price", "Integer"),
    # the column model's restore raised "Argument 'quantile' has incorrect type" through the catch-all
    ("events", "fare", "TimeDelta"),
    ("events", "dropoff_zone", "Float"),
]


@pytest.mark.parametrize("name, column, cls", CLASS_CHANGES, ids=[f"{c[1]}-{c[2]}" for c in CLASS_CHANGES])
def test_a_class_changed_in_every_copy_is_refused_or_synthesizes(name, column, cls):
    """Each copy of the column's metadata, the transformer's pickled one too, names the new class."""
    import importlib

    from orvane.metadata.base.meta import Meta
    d = stored(name)
    for meta in metadata_copies(d, column):
        meta["class_name"] = cls
    new = Meta.get_registry()[cls]
    for key, t, meta in transformer_metas(d, column):
        meta.__class__ = new
        store_transformer(d, key, t)
    try:
        synth = CLASSES[name].import_model(written(d))
    except ValueError as e:
        assert str(e).startswith("The model file's entry "), e
        assert "cannot be restored" not in str(e), e
        return
    if name == "tabular":
        synth.synthesize(20)
    else:
        synth.synthesize(2)


# --- the sequence models' types of their columns ------------------------------------------------------

@pytest.mark.parametrize("name, column, dtype, said", [
    ("events", "distance", "string[pyarrow]", "which is no type of a column the library learns"),
    ("series", "price", "datetime64[ns]",
     "but its column's Float metadata holds the category 5.97, which is no count of nanoseconds of its values"),
    ("events", "pickup_borough", "timedelta64[ns]",
     "but its column's String metadata holds the category 'Bronx', which is no count of nanoseconds of its values"),
])
def test_a_sequence_models_column_type_of_another_kind_is_refused(name, column, dtype, said):
    d = stored(name)
    d["column_dtypes"][column] = dtype
    assert refusal(name, d) == f"The model file's entry column_dtypes[{column!r}] is {dtype!r}, {said}."


# --- what the writer writes under type overrides ----------------------------------------------------

@pytest.mark.parametrize("override, column", [("String", "day"), ("String", "span"), ("Integer", "span")])
def test_dates_and_spans_described_as_numbers_or_texts_import_and_synthesize(override, column):
    """A type override describes a column of dates or spans as texts or numbers: its metadata learns
    their counts of nanoseconds, its dtype step gives the dates or spans back, and its file imports."""
    import pandas as pd

    import orvane
    from orvane.metadata.base.meta import Meta
    from short_learn import exported, tiny_synthesizer
    df = pd.DataFrame({"day": pd.date_range("2020-01-01", periods=40, freq="D"),
                       "span": pd.to_timedelta(np.arange(40) % 5, unit="h"), "k": ["a", "b"] * 20})
    meta = orvane.MetaExtractor.extract(df, type_overrides=[Meta.get_registry()[override](column)])
    out = orvane.TarskSynthesizer.import_model(exported(tiny_synthesizer(meta, df))).synthesize(5)[column]
    assert out.dtype == df[column].dtype


# --- the engine's learned values -------------------------------------------------------------------

def test_a_learned_value_named_other_than_its_column_is_refused():
    # the imputer read the engine's outputs by the value's name: a raw KeyError
    d = stored("tabular")
    d["engine"]["config"]["df_value"]["values"]["Species"]["config"]["name"] = "EN_us"
    assert refusal("tabular", d) == ("The model file's entry engine['config']['df_value']['values']['Species']['config']"
                                     "['name'] is 'EN_us', but its value is stored under 'Species'.")


def test_a_learned_value_of_another_class_than_its_record_is_refused():
    # the record's constructor raised through the restore's catch-all
    d = stored("events")
    d["engine"]["config"]["df_value_kelm_ric"]["values"]["pickup_diff_nan"]["class_name"] = "ContinuousValue"
    assert refusal("events", d) == (
        "The model file's entry engine['config']['df_value_kelm_ric']['values']['pickup_diff_nan']['config']['config'] "
        "holds the field 'categorical_weight', which a ContinuousValue's record ContinuousConfig does not have.")


def test_an_event_start_given_back_as_periods_is_read_as_the_times_they_start_at():
    # the start time's dtype step of a stored event model given back as periods of days: pandas'
    # raw "Passing PeriodDtype data is invalid" when the event times were rebuilt
    d, cls = step_changed("events", "df_transformer_const", "._transformers[1]._transformers[0]",
                          orig_dtype="period[D]")
    assert cls == "DTypeTransformer"
    synth = CLASSES["events"].import_model(written(d))
    df = synth.synthesize(20)
    assert df[synth.time_idx].dtype.kind == "M" and df[synth.time_idx].notna().all()
