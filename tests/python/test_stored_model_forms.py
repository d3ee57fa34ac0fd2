"""What the import checks of the values a model file holds, against what the library's writer
writes: no stored object that can reach itself, the transformers' restored states within what
learning leaves them, and the dictionaries written with exactly their declared entries."""
import base64
import io
import pickle
import re

import numpy as np
import pandas as pd
import pytest

from orvane.common.yarrel import ModelBinary
from test_stored_model_files import CLASSES, stored, written


def refused(name, d, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        CLASSES[name].import_model(written(d))


def transformer_of(d, key):
    return pickle.loads(base64.b64decode(d[key]["pickle"]))


def store_transformer(d, key, transformer):
    d[key]["pickle"] = base64.b64encode(pickle.dumps(transformer, protocol=3)).decode()


# --- cycles --------------------------------------------------------------------------------------

def steps_holding_themselves(t):
    t._transformers[0]._transformers.append(t._transformers[0])


def frame_transformer_in_its_steps(t):
    t._transformers[1]._transformers.insert(0, t)


def meta_holding_its_transformer(t):
    t.meta.__dict__["owner"] = t


TRANSFORMER_CYCLES = [
    ("tabular", "df_transformer", steps_holding_themselves,
     "'df_transformer' holds a SequentialTransformer at ._transformers[0] that holds itself at "
     "._transformers[0]._transformers[2]."),
    ("events", "df_transformer_const", frame_transformer_in_its_steps,
     "'df_transformer_const' holds a DataFrameTransformer that holds itself at ._transformers[1]._transformers[0]."),
    ("series", "df_transformer_exog", meta_holding_its_transformer,
     "'df_transformer_exog' holds a DataFrameTransformer that holds itself at .meta.owner."),
]


# the first two recursed without end at import (a raw RecursionError)
@pytest.mark.parametrize("name, key, edit, message", TRANSFORMER_CYCLES, ids=[c[2].__name__ for c in TRANSFORMER_CYCLES])
def test_a_restored_transformer_that_reaches_itself_is_refused_naming_the_way_back(name, key, edit, message):
    d = stored(name)
    t = transformer_of(d, key)
    edit(t)
    store_transformer(d, key, t)
    refused(name, d, "The model file's entry " + message)


def steps_doubled(t):
    steps = t._transformers[0]._transformers
    steps.extend(list(steps))


def step_in_two_columns(t):
    t._transformers[1]._transformers.append(t._transformers[0]._transformers[0])


# a transformer held twice transformed its columns twice: a raw KeyError at synthesize
@pytest.mark.parametrize("name, key, edit", [("series", "df_transformer_kelm_ric", steps_doubled),
                                             ("tabular", "df_transformer", step_in_two_columns)],
                         ids=["steps doubled", "step in two columns"])
def test_a_restored_transformer_held_twice_is_refused(name, key, edit):
    d = stored(name)
    t = transformer_of(d, key)
    edit(t)
    store_transformer(d, key, t)
    with pytest.raises(ValueError, match=rf"^The model file's entry {key!r} holds an? \w+ at \S+ that it holds at "
                                         r"\S+ too\.$"):
        CLASSES[name].import_model(written(d))


def list_in_itself(d):
    overrides = []
    overrides.append(overrides)
    d["type_overrides"] = overrides


def body_in_a_meta(d):
    d["df_meta"]["annotations"] = [d]


DICTIONARY_CYCLES = [
    ("tabular", list_in_itself, "'type_overrides' is a list that holds itself at [0]."),
    ("events", body_in_a_meta, "'df_meta' is a dict that holds itself at ['annotations'][0]['df_meta']."),
]


@pytest.mark.parametrize("name, edit, message", DICTIONARY_CYCLES, ids=[c[1].__name__ for c in DICTIONARY_CYCLES])
def test_a_stored_value_that_reaches_itself_is_refused_before_anything_is_built(name, edit, message):
    d = stored(name)
    edit(d)
    refused(name, d, "The model file's entry " + message)


# --- the transformers' restored states -----------------------------------------------------------

def at_path(t, path):
    for step in re.findall(r"\.(\w+)(?:\[(\d+)\])?", path):
        t = getattr(t, step[0])
        if step[1]:
            t = t[int(step[1])]
    return t


TAB_QUANTILES = "._transformers[2]._transformers[2]._transformer"
TAB_CATEGORIES = "._transformers[0]._transformers[1]"
TAB_DTYPE = "._transformers[0]._transformers[0]"
TAB_NUMBER_DTYPE = "._transformers[2]._transformers[0]"
EVENT_DATES = "._transformers[1]._transformers[2]._transformers[1]"
EVENT_DTYPE = "._transformers[1]._transformers[0]"
SERIES_DATES = "._transformers[0]._transformers[2]"
DATE_STEPS = "not the date's parts (where kept), its number and the number's scaler"

# (model, transformer entry, path of the object, attribute, value (or what makes it from the object),
# what the refusal says of it)
TRANSFORMER_STATES = [
    # the quantile maps read their arrays natively, by the counts the estimator holds
    ("tabular", "df_transformer", TAB_QUANTILES, "quantiles_", np.array([]),
     "'quantiles_' holds 0 numbers, fewer than the 1 its fit leaves"),
    ("tabular", "df_transformer", TAB_QUANTILES, "references_", np.linspace(0, 1, 3),
     "'references_' holds 3 values, not its 342 quantiles"),
    ("tabular", "df_transformer", TAB_QUANTILES, "quantiles_", np.arange(342.0)[::-1].copy(),
     "'quantiles_' is not in increasing order at 1"),
    ("tabular", "df_transformer", TAB_QUANTILES, "quantiles_", np.full(342, np.nan),
     "'quantiles_' holds nan at 0, not a number"),
    ("tabular", "df_transformer", TAB_QUANTILES, "references_", np.linspace(0, 2, 342),
     "'references_' holds 1.002932551319648 at 171, beyond 1.0"),
    ("tabular", "df_transformer", TAB_QUANTILES, "n_quantiles_", 0, "'n_quantiles_' is 0, below 1"),
    ("tabular", "df_transformer", TAB_QUANTILES, "n_quantiles", 2**63,
     "'n_quantiles' is 9223372036854775808, beyond what an int64 holds"),
    ("tabular", "df_transformer", TAB_QUANTILES, "n_quantiles", 100,
     "'n_quantiles_' is 342, more than the 100 quantiles it was asked for"),
    ("tabular", "df_transformer", TAB_QUANTILES, "output_distribution", "cauchy",
     "'output_distribution' is 'cauchy', not one of 'uniform', 'normal'"),
    ("tabular", "df_transformer", "._transformers[2]._transformers[2]", "noise", -1.0,
     "'noise' is -1.0, below 0.0"),
    ("tabular", "df_transformer", "._transformers[2]._transformers[2]", "_transformer", "x",
     "'_transformer' is 'x', not a QuantileEstimator"),
    # categories and their codes
    ("tabular", "df_transformer", TAB_CATEGORIES, "categories", "Adelie", "'categories' is 'Adelie', not a list"),
    ("tabular", "df_transformer", TAB_CATEGORIES, "categories", ["Adelie", "Adelie", "Gentoo"],
     "'categories' holds 'Adelie' twice"),
    ("tabular", "df_transformer", TAB_CATEGORIES, "num_categories", -3, "'num_categories' is -3, below 0"),
    ("tabular", "df_transformer", TAB_CATEGORIES, "missing_category", 1, "'missing_category' is 1, not True or False"),
    ("tabular", "df_transformer", TAB_CATEGORIES, "_fitted", "yes", "'_fitted' is 'yes', not True or False"),
    # a transformer never fitted in a fitted tree imported, and synthesis said the synthesizer had not
    # learned (a synthesizer that has not learned exports a tree of none fitted, which imports)
    ("tabular", "df_transformer", TAB_CATEGORIES, "_fitted", False,
     "'_fitted' is False, but the frame transformer holding it was fitted"),
    ("events", "df_transformer_const", EVENT_DTYPE, "_fitted", False,
     "'_fitted' is False, but the frame transformer holding it was fitted"),
    # dtype texts the writer writes are those pandas reads (NumPy's and pandas' TypeError at synthesize)
    ("tabular", "df_transformer", TAB_DTYPE, "orig_dtype", "nope", "'orig_dtype' is 'nope', not a type pandas knows"),
    ("tabular", "df_transformer", TAB_DTYPE, "dtype", 5, "'dtype' is 5, not a type pandas knows"),
    ("tabular", "df_transformer", TAB_DTYPE, "_text_width", -1, "'_text_width' is -1, below 0"),
    ("tabular", "df_transformer", TAB_DTYPE, "orig_dtype", "complex128",
     "'orig_dtype' is 'complex128', a type no column it learns holds"),
    ("tabular", "df_transformer", TAB_DTYPE, "orig_dtype", "V1000000000",
     "'orig_dtype' is 'V1000000000', a type no column it learns holds"),
    ("tabular", "df_transformer", TAB_DTYPE, "orig_dtype", "<U1000000000",
     "'orig_dtype' is '<U1000000000', a type no column it learns holds"),
    ("events", "df_transformer_const", EVENT_DTYPE, "orig_dtype", "float16",
     "'orig_dtype' is 'float16', which holds none of the date-time values its 'dtype' 'datetime64[ns]' gives"),
    # types pandas reads but no column the library learns holds (raw pandas errors at synthesize)
    # the inverse read None as a dtype (pandas' "data type 'None' not understood" at synthesize)
    ("events", "df_transformer_const", EVENT_DTYPE, "orig_dtype", None, "'orig_dtype' is None, which no fitted transformer holds"),
    ("tabular", "df_transformer", TAB_DTYPE, "orig_dtype", "interval",
     "'orig_dtype' is 'interval', a type no column it learns holds"),
    ("tabular", "df_transformer", TAB_NUMBER_DTYPE, "orig_dtype", "period[D]",
     "'orig_dtype' is 'period[D]', periods, which come back from texts or date-times, not from its 'dtype' "
     "'float64'"),
    ("tabular", "df_transformer", TAB_DTYPE, "orig_dtype", "period[Z]", "'orig_dtype' is 'period[Z]', not a type "
                                                                       "pandas knows"),
    ("tabular", "df_transformer", TAB_DTYPE, "orig_dtype", "Sparse[int64]",
     "'orig_dtype' is 'Sparse[int64]', a type no column it learns holds"),
    ("tabular", "df_transformer", TAB_DTYPE, "orig_dtype", "datetime64[ns, Nowhere/Atlantis]",
     "'orig_dtype' is 'datetime64[ns, Nowhere/Atlantis]', not a type pandas knows"),
    ("tabular", "df_transformer", TAB_NUMBER_DTYPE, "dtype", "float32",
     "'dtype' is 'float32', a type no column's metadata casts to"),
    # a categorical type without its categories (pandas' "Index(...) must be called with a collection")
    ("tabular", "df_transformer", TAB_NUMBER_DTYPE, "orig_dtype", "category",
     "'_orig_categories' is None, but its 'orig_dtype' 'category' gives the column back in them"),
    ("tabular", "df_transformer", "._transformers[4]._transformers[0]", "orig_dtype", "category",
     "'_orig_categories' is None, but its 'orig_dtype' 'category' gives the column back in them"),
    # the inverse padded every row to the width (memory of that width a row at synthesize)
    ("tabular", "df_transformer", TAB_DTYPE, "_text_width", 10**12, "'_text_width' is 1000000000000, beyond 10000"),
    # the categories a categorical column is given back in (pandas' ValueError at synthesize)
    ("tabular", "df_transformer", TAB_DTYPE, "_orig_categories", ["FEMALE", None],
     "'_orig_categories' holds None, a missing value, which no category is"),
    ("tabular", "df_transformer", TAB_DTYPE, "_orig_categories", ["FEMALE", float("nan")],
     "'_orig_categories' holds nan, a missing value, which no category is"),
    ("tabular", "df_transformer", TAB_DTYPE, "_orig_categories", ["FEMALE", "FEMALE"],
     "'_orig_categories' holds 'FEMALE' twice"),
    # dates
    ("events", "df_transformer_const", EVENT_DATES, "unit", "fortnights", "'unit' is 'fortnights', not a unit pandas knows"),
    ("events", "df_transformer_const", EVENT_DATES, "granularity", "week",
     "'granularity' is 'week', not one of 'microsecond', 'millisecond', 'second', 'minute', 'hour', 'day', 'month', "
     "'year'"),
    ("events", "df_transformer_const", EVENT_DATES, "start_date", "2019-02-28", "'start_date' is '2019-02-28', not a time stamp"),
    ("events", "df_transformer_const", EVENT_DATES, "start_date", None,
     "'start_date' is None, which no fitted transformer holds"),
    ("series", "df_transformer_exog", "._transformers[0]._transformers[2]._transformers[1]._transformer",
     "quantiles_", [1.0, "a"], "'quantiles_' is no list of numbers"),
    # a date chain of other steps gave the network float64 numbers or the date-times themselves (a raw
    # TypeError at synthesize)
    ("series", "df_transformer_exog", SERIES_DATES, "_transformers", lambda t: t._transformers[:1],
     "'_transformers' are [DateToNumericTransformer], " + DATE_STEPS),
    ("series", "df_transformer_exog", SERIES_DATES, "_transformers", lambda t: t._transformers[1:],
     "'_transformers' are [QuantileTransformer], " + DATE_STEPS),
    ("series", "df_transformer_exog", SERIES_DATES, "_transformers", lambda t: t._transformers[::-1],
     "'_transformers' are [QuantileTransformer, DateToNumericTransformer], " + DATE_STEPS),
    ("events", "df_transformer_const", "._transformers[1]._transformers[2]", "_transformers",
     lambda t: t._transformers[1:] + t._transformers[:1],
     "'_transformers' are [DateToNumericTransformer, QuantileTransformer, DateCategoricalTransformer], " + DATE_STEPS),
    # date formats the date reader reads in bounded time, with one group a directive ("%Y%Y" raised
    # the regular-expression compiler's error at synthesize)
    ("events", "df_transformer_const", EVENT_DTYPE, "date_format", "%Y%Y",
     "'date_format' is '%Y%Y', a format that gives the directive %Y twice"),
    ("events", "df_transformer_const", EVENT_DATES, "date_format", "%Y-%m-%Q",
     "'date_format' is '%Y-%m-%Q', a format with the directive %Q, which the date reader does not read"),
    # the frame's metadata, whose annotations the frame transformer folds by name at synthesize (a raw
    # TypeError or KeyError there before)
    ("events", "df_transformer_kelm_ric", ".meta", "annotations", None, "'annotations' is None"),
    ("tabular", "df_transformer", ".meta", "annotations", [None], "'annotations' holds None, not a text"),
    ("tabular", "df_transformer", ".meta", "annotations", ["Beak"], "'annotations' names 'Beak', which is none of its children"),
    ("tabular", "df_transformer", ".meta", "annotations", ["Sex", "Sex"], "'annotations' names 'Sex' twice"),
    ("tabular", "df_transformer", ".meta", "_children", {"Sex": {"name": "Sex"}},
     "'_children' holds a dict under 'Sex', not a column's metadata"),
    ("series", "df_transformer_exog", ".meta", "name", None, "'name' is None"),
    # the Python objects a column comes back as, which only an object column's step keeps and only
    # the target that carries them reads
    ("tabular", "df_transformer", TAB_DTYPE, "_objects", "time", "'_objects' is 'time', not one of 'date', 'decimal', 'bytes'"),
    ("tabular", "df_transformer", TAB_DTYPE, "_objects", "date", "'_objects' is 'date', which its 'dtype' 'string' does not carry"),
    ("tabular", "df_transformer", TAB_NUMBER_DTYPE, "_objects", "decimal",
     "'_objects' is 'decimal', but its 'orig_dtype' 'float64' is no column of objects"),
    # a row's text of a billion digits each
    ("tabular", "df_transformer", TAB_NUMBER_DTYPE, "_decimals", 10**9, "'_decimals' is 1000000000, beyond 1074"),
    ("tabular", "df_transformer", TAB_NUMBER_DTYPE, "_decimals", 2, "'_decimals' is 2, but only a column of Decimal amounts has decimals"),
    ("tabular", "df_transformer", TAB_NUMBER_DTYPE, "_whole_range", [0, 2**60],
     "'_whole_range' is a list, but its 'orig_dtype' 'float64' holds no whole numbers"),
]


@pytest.mark.parametrize("name, key, path, attribute, value, said", TRANSFORMER_STATES,
                         ids=[f"{c[0]}-{c[3]}-{i}" for i, c in enumerate(TRANSFORMER_STATES)])
def test_a_transformer_state_no_fit_leaves_is_refused_at_import_naming_its_path(name, key, path, attribute, value, said):
    d = stored(name)
    t = transformer_of(d, key)
    target = at_path(t, path)
    setattr(target, attribute, value(target) if callable(value) else value)
    store_transformer(d, key, t)
    refused(name, d, f"The model file's entry {key!r} holds {'an' if type(target).__name__[0] in 'AEIOU' else 'a'} "
                     f"{type(target).__name__} at {path} whose {said}.")


@pytest.mark.parametrize("regex, said", [
    ("(a+)+b", "a pattern that repeats a part that itself repeats or may match nothing"),
    (r"(\d|1x)*@", "a pattern that repeats a choice between alternatives that can begin with the same character"),
    (r"\s*\s*x", "a pattern that repeats parts one after another that can take the same characters"),
], ids=["nested", "alternatives", "one-after-another"])
def test_a_postcode_pattern_is_one_searched_for_in_bounded_time(regex, said):
    """The postcode step's pattern is searched for in every address: a step holding one the
    matcher backtracks through without bound is refused."""
    from orvane.transformer.child.postcode import PostcodeTransformer

    d = stored("tabular")
    t = transformer_of(d, "df_transformer")
    t._transformers[0]._transformers.append(PostcodeTransformer("Species", postcode_regex=regex, postcode_label="Species"))
    store_transformer(d, "df_transformer", t)
    refused("tabular", d, f"The model file's entry 'df_transformer' holds a PostcodeTransformer at ._transformers[0]."
                          f"_transformers[2] whose 'postcode_regex' is {regex!r}, {said}, which the matcher "
                          "backtracks through without bound.")


def test_a_frame_transformer_never_fitted_over_fitted_steps_is_refused_and_an_unlearned_export_imports():
    import orvane
    d = stored("tabular")
    t = transformer_of(d, "df_transformer")
    t._fitted = False
    store_transformer(d, "df_transformer", t)
    refused("tabular", d, "The model file's entry 'df_transformer' holds a SequentialTransformer at ._transformers[6] "
                          "whose '_fitted' is True, but the frame transformer holding it was never fitted.")
    # a synthesizer that has not learned exports a tree of which no transformer is fitted
    df = pd.DataFrame({"x": np.linspace(0, 1, 20), "c": list("ab") * 10})
    fp = io.BytesIO()
    orvane.TarskSynthesizer(orvane.MetaExtractor.extract(df)).export_model(fp)
    fp.seek(0)
    orvane.TarskSynthesizer.import_model(fp)


@pytest.mark.parametrize("labels, said", [
    (None, "holds None under 'F', not a list of labels"),
    (3, "holds 3 under 'F', not a list of labels"),
    ([["Mrs"]], "holds the label a list under 'F', which is no value a label can be"),
], ids=["none", "number", "unhashable"])
def test_a_gender_transformer_whose_collections_hold_no_labels_is_refused(labels, said):
    """Its collections are read at every transform (before, Python's TypeError at the first imputation)."""
    from orvane.transformer.child.gender import GenderTransformer
    d = stored("tabular")
    t = transformer_of(d, "df_transformer")
    gender = GenderTransformer(name="Sex", collections={"F": ["FEMALE"], "M": ["MALE"]})
    gender._fitted = True
    gender.collections = {"F": labels, "M": ["MALE"]}
    at_path(t, TAB_DTYPE[:-len("._transformers[0]")])._transformers[0] = gender
    store_transformer(d, "df_transformer", t)
    refused("tabular", d, f"The model file's entry 'df_transformer' holds a GenderTransformer at {TAB_DTYPE} "
                          f"whose 'collections' {said}.")


# --- the written dictionaries --------------------------------------------------------------------

@pytest.mark.parametrize("name", list(CLASSES))
def test_an_export_writes_the_entries_an_earlier_build_wrote_in_its_order(name):
    d = stored(name)
    synth = CLASSES[name].import_model(written(d))
    fp = io.BytesIO()
    synth.export_model(fp, title="again")
    fp.seek(0)
    again = ModelBinary.from_file_or_path(fp).get_model_dict()
    assert list(again) == list(d)
    for key in ("name", "global_step", "id_idx", "time_idx", "event_cols", "yevran", "epsilon", "synthesizer_class",
                "column_dtypes"):
        if key in d:
            assert again[key] == d[key], key


# synthesis refused the engine's codes past the stored categories ("no category code (0 to 1)")
@pytest.mark.parametrize("name, key, path, categories, said", [
    ("tabular", "df_transformer", TAB_CATEGORIES, ["Adelie"], "gives the column 'Species' 1 category codes"),
    ("series", "df_transformer_id", "._transformers[0]._transformers[1]", ["A", "B", "C", "D", "E", "F"],
     "gives the column 'symbol' 6 category codes"),
], ids=["fewer", "more"])
def test_a_transformer_whose_categories_the_engine_did_not_learn_is_refused(name, key, path, categories, said):
    d = stored(name)
    t = transformer_of(d, key)
    at_path(t, path).categories = categories
    store_transformer(d, key, t)
    learned = {"tabular": 3, "series": 5}[name]
    refused(name, d, f"The model file's entry {key!r} {said}, but the engine learned {learned} for it.")


# a column chain cut before its last step gave the engine's network the date-times themselves (a raw
# TypeError at synthesize), or wrote the engine's codes back as the texts of the numbers
@pytest.mark.parametrize("name, key, path, said", [
    ("series", "df_transformer_exog", "._transformers[0]",
     "holds a SequentialTransformer at ._transformers[0] that ends in NanTransformer, which no column of the DateTime "
     "metadata it transforms is given"),
    ("tabular", "df_transformer", "._transformers[0]",
     "holds a SequentialTransformer at ._transformers[0] that ends in DTypeTransformer, which no column of the String "
     "metadata it transforms is given"),
], ids=["dates", "categories"])
def test_a_transformer_that_gives_a_column_of_another_kind_than_the_engine_learned_is_refused(name, key, path, said):
    d = stored(name)
    t = transformer_of(d, key)
    chain = at_path(t, path)
    chain._transformers = chain._transformers[:-1]
    store_transformer(d, key, t)
    refused(name, d, f"The model file's entry {key!r} {said}.")


# synthesis failed on the first date ("The restored date-time lies outside the range of datetime64[ns].")
@pytest.mark.parametrize("name, key, path, attribute, value, said", [
    ("events", "df_transformer_const", "._transformers[1]._transformers[2]", "._transformers[1].start_date",
     pd.Timestamp.max, "0.0 to 29.802650462962962 days after its start date of 2262-04-11 23:47:16.854775807"),
    ("series", "df_transformer_exog", SERIES_DATES, "._transformers[1]._transformer.quantiles_",
     np.linspace(-1e9, 1e3, 468), "-1000000000.0 to 1000.0 days after its start date of 2000-01-01 00:00:00"),
], ids=["start-date", "quantiles"])
def test_a_date_chain_whose_dates_lie_beyond_datetime64_is_refused(name, key, path, attribute, value, said):
    d = stored(name)
    t = transformer_of(d, key)
    chain = at_path(t, path)
    holder, field = attribute.rsplit(".", 1)
    setattr(at_path(chain, holder), field, value)
    store_transformer(d, key, t)
    refused(name, d, f"The model file's entry {key!r} holds a DateTransformer at {path} whose dates run from {said}, "
                     "beyond what datetime64[ns] holds.")


# --- column model class names and their metadata ----------------------------------------------------------------------

def class_named(*path, name):
    def edit(d):
        node = d
        for key in path:
            node = node[key]
        node["class_name"] = name
    return edit


def hidden_gender_emptied(d):
    d["df_model"]["children"]["person"]["hidden_model_gender"] = {}


def hidden_gender_shares_none(d):
    d["df_model"]["children"]["person"]["hidden_model_gender"]["probabilities"] = None


def hidden_gender_meta_unextracted(d):
    d["df_model"]["children"]["person"]["hidden_model_gender"]["meta"]["nan_freq"] = None


def person_tabular():
    """The model dictionary of a small tabular synthesizer of a person beside a category."""
    from short_learn import person_model_dict
    return person_model_dict(pd.DataFrame({"title": ["Mr", "Mrs", "Ms", "Mr"] * 10,
                                           "first": ["Ann", "Bob", "Cid", "Dee"] * 10, "k": ["a", "b"] * 20}))


# each was refused only by the model's restore ("No column model class is named ...", the key 'meta'
# not found) through the import's catch-all
MODEL_CLASS_NAMES = [
    ("tabular", class_named("df_model", "children", "Sex", name="Van Cortlandt Village"),
     "The model file's entry df_model['children']['Sex']['class_name'] is 'Van Cortlandt Village', which names no "
     "column model class."),
    ("tabular", class_named("df_model_deep", "children", "Island", name=""),
     "The model file's entry df_model_deep['children']['Island']['class_name'] is '', which names no column model "
     "class."),
    # a metadata class is no column model class
    ("events", class_named("df_model", "children", "fare", name="Float"),
     "The model file's entry df_model['children']['fare']['class_name'] is 'Float', which names no column model "
     "class."),
    ("person", class_named("df_model", "children", "person", "hidden_model_gender", name="nope"),
     "The model file's entry df_model['children']['person']['hidden_model_gender']['class_name'] is 'nope', which "
     "names no column model class."),
    ("person", hidden_gender_emptied,
     "The model file's entry df_model['children']['person']['hidden_model_gender'] has no entry 'meta', which a "
     "stored column model holds."),
    # imported, and synthesis raised ModelNotFittedError and MetaNotExtractedError
    ("person", hidden_gender_shares_none,
     "The model file's entry df_model['children']['person']['hidden_model_gender']['probabilities'] is None, but its "
     "model has learned."),
    ("person", hidden_gender_meta_unextracted,
     "The model file's entry df_model['children']['person']['hidden_model_gender']['meta']['nan_freq'] is None, but "
     "its model has learned, from a column whose share of missing values it took."),
]


@pytest.mark.parametrize("name, edit, said", MODEL_CLASS_NAMES, ids=["text", "empty", "metadata class", "hidden", "hidden without meta", "hidden shares none", "hidden meta unextracted"])
def test_a_stored_column_model_no_writer_writes_is_refused_naming_its_entry(name, edit, said):
    d = person_tabular() if name == "person" else stored(name)
    edit(d)
    cls = CLASSES["tabular" if name == "person" else name]
    with pytest.raises(ValueError, match=f"^{re.escape(said)}$"):
        cls.import_model(written(d))


# --- a dtype step against its column's metadata --------------------------------------------------

def step_set(**attributes):
    def edit(step):
        for name, value in attributes.items():
            setattr(step, name, value)
    return edit


# (model, transformer entry, path of the step, its change, what the refusal says of it)
STEPS_AGAINST_COLUMNS = [
    # a text column given back as categories of numbers: synthesis gave no text a category, and
    # sampling by shares read the numbers' buffer as objects (SIGSEGV)
    ("tabular", "df_transformer", TAB_DTYPE, step_set(orig_dtype="category", _orig_categories=[1, 2]),
     "'_orig_categories' hold none of its column's category 'Adelie'"),
    # numbers for a column of texts (pandas' "could not convert string to float" at synthesize)
    ("tabular", "df_transformer", TAB_DTYPE, step_set(orig_dtype="float32"),
     "'orig_dtype' is 'float32', which cannot hold its column's category 'Adelie'"),
    ("tabular", "df_transformer", TAB_DTYPE, step_set(orig_dtype="int64"),
     "'orig_dtype' is 'int64', which cannot hold its column's category 'Adelie'"),
    # a date column's step of time spans failed in the imputer
    ("events", "df_transformer_const", EVENT_DTYPE, step_set(dtype="timedelta64[ns]", orig_dtype="timedelta64[ns]"),
     "'dtype' is 'timedelta64[ns]', but its column's DateTime metadata casts to 'datetime64[ns]'"),
    ("tabular", "df_transformer", TAB_DTYPE, step_set(dtype="float64"),
     "'dtype' is 'float64', but its column's String metadata casts to 'string'"),
]


@pytest.mark.parametrize("name, key, path, edit, said", STEPS_AGAINST_COLUMNS,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(STEPS_AGAINST_COLUMNS)])
def test_a_dtype_step_that_disagrees_with_its_columns_metadata_is_refused(name, key, path, edit, said):
    d = stored(name)
    t = transformer_of(d, key)
    edit(at_path(t, path))
    store_transformer(d, key, t)
    refused(name, d, f"The model file's entry {key!r} holds a DTypeTransformer at {path} whose {said}.")


# pandas read 'Sparse[int64]' and synthesis failed with a raw AttributeError ('numpy_dtype')
@pytest.mark.parametrize("name, column", [("events", "distance"), ("series", "price")])
@pytest.mark.parametrize("dtype", ["Sparse[int64]", "interval", "complex128"])
def test_a_sequence_models_column_type_no_column_holds_is_refused(name, column, dtype):
    d = stored(name)
    d["column_dtypes"][column] = dtype
    refused(name, d, f"The model file's entry column_dtypes[{column!r}] is {dtype!r}, which is no type of a column "
                     "the library learns.")


@pytest.fixture(scope="module")
def dtype_models():
    """The model dictionary of a small tabular synthesizer of each dtype a user may hand in, by the
    dtype's case name (those the library learns and writes)."""
    import orvane
    from dtype_table import DTYPE_CASES, dtype_frame
    from short_learn import tiny_model_dict
    models = {}
    for case, _ in DTYPE_CASES:
        df = dtype_frame(case, n=40)
        try:
            models[case] = tiny_model_dict(orvane.MetaExtractor.extract(df), df)
        except Exception:  # noqa: BLE001: what the library cannot learn or write is no stored form
            continue
    return models


def column_step(d):
    """The dtype step of the column `c` in a model dictionary of the dtype table, and its path."""
    t = transformer_of(d, "df_transformer")
    at = next(i for i, steps in enumerate(t._transformers) if steps.name == "c")
    return t, f"._transformers[{at}]._transformers[0]"


@pytest.mark.parametrize("case, attribute, value, said", [
    ("object_decimals", "_decimals", None, "is None, but its Decimal amounts need them"),
    ("uint64_beyond_2_63", "_whole_range", [2**64 - 1, 2**63], "not the range of an int64 or uint64 column, smallest first"),
    ("uint64_beyond_2_63", "_whole_range", [-1, 2**64 - 1], "not the range of an int64 or uint64 column, smallest first"),
    ("uint64_beyond_2_63", "_whole_range", [0, 2**64], "not the range of an int64 or uint64 column, smallest first"),
    ("uint64_beyond_2_63", "_whole_range", [2**63], "not its column's smallest and largest whole number"),
    ("uint64_beyond_2_63", "_whole_range", [0.5, 2.0], "not its column's smallest and largest whole number"),
], ids=["decimals-missing", "reversed", "signed-and-unsigned", "past-uint64", "one-bound", "fractions"])
def test_a_dtype_step_of_kept_objects_or_large_whole_numbers_no_fit_leaves_is_refused(dtype_models, case, attribute,
                                                                                    value, said):
    import copy

    from orvane import TarskSynthesizer
    d = copy.deepcopy(dtype_models[case])
    t, path = column_step(d)
    setattr(at_path(t, path), attribute, value)
    store_transformer(d, "df_transformer", t)
    with pytest.raises(ValueError, match=f"holds a DTypeTransformer at {re.escape(path)} whose '{attribute}' .*"
                                         f"{re.escape(said)}"):
        TarskSynthesizer.import_model(written(d))


def test_every_dtype_the_library_learns_is_one_its_import_takes(dtype_models):
    from orvane import TarskSynthesizer
    assert len(dtype_models) > 10
    for case, d in dtype_models.items():
        try:
            TarskSynthesizer.import_model(written(d))
        except ValueError as e:  # the dtype steps' checks take what the writer writes
            assert "DTypeTransformer" not in str(e), case
