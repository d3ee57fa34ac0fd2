"""A model file whose frame metadata disagrees with itself or with its frame models (an annotation's
labels and members, a frame's annotations and children, a frame model's column models and their
metadata, the synthesizer's columns) is refused by the import, naming what disagrees; each was taken
before and failed only at synthesis, with a KeyError or a messageless AssertionError of pandas or
the synthesizer."""
import copy
import io
import os
import re

import numpy as np
import pandas as pd
import pytest

import orvane
from orvane.common.yarrel import ModelBinary
from orvane.complex.gorvath import KelmricSynthesizer
from short_learn import person_model_dict
from test_stored_model_files import CLASSES as STORED_CLASSES, stored

MODELS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "models")


@pytest.fixture(scope="module")
def person_model():
    """The model dictionary of a small tabular synthesizer of a person (title and first name) beside
    two plain columns."""
    n = 40
    df = pd.DataFrame({
        "title": (["Mr", "Mrs", "Ms"] * n)[:n],
        "first": (["Ann", "Bob", "Cid", "Dee"] * n)[:n],
        "x": np.random.default_rng(0).normal(size=n),
        "k": [f"c{i % 3}" for i in range(n)],
    })
    return person_model_dict(df)


def imported(cls, d):
    fp = io.BytesIO()
    ModelBinary.from_model_dict(d).serialize(fp)
    fp.seek(0)
    return cls.import_model(fp)


def at(d, path):
    for key in path:
        d = d[key]
    return d


def put(*path, value):
    def edit(d):
        at(d, path[:-1])[path[-1]] = value
    return edit


def drop(*path):
    def edit(d):
        del at(d, path[:-1])[path[-1]]
    return edit


def cut_to_first(*path):
    def edit(d):
        node = at(d, path)
        for key in list(node)[1:]:
            del node[key]
    return edit


def in_both(*path, value):
    """The edit of the person's metadata as the frame model holds it and as its model does: the
    writer stores the two alike."""
    frame, model = put(*PERSON, *path, value=value), put(*PERSON_MODEL, *path, value=value)

    def edit(d):
        frame(d)
        model(d)
    return edit


def model_meta_relabelled(d):
    """The person model's own metadata made another than the one its frame model holds (each one a
    metadata the writer could write)."""
    meta = copy.deepcopy(at(d, PERSON_MODEL))
    meta["nan_freq"] = 0.5
    at(d, PERSON_MODEL[:-1])["meta"] = meta


def in_every_copy(column, key, value):
    """The entry `key` of each copy of the metadata of `column` the dictionary holds (the frame
    metadata's, each frame model's and each column model's), changed alike."""
    def edit(d):
        def walk(node):
            if isinstance(node, dict):
                if node.get("name") == column and "class_name" in node and key in node:
                    node[key] = value
                for v in node.values():
                    walk(v)
        walk(d)
    return edit


SHALLOW = ("df_model_shallow",)
PERSON = SHALLOW + ("meta", "children", "person")
PERSON_MODEL = SHALLOW + ("children", "person", "meta")

DISAGREEING = [
    (in_both("children", value={}),
     "The model file's entry df_model_shallow['children']['person']['meta']['labels']['title'] is 'title', "
     "which is none of the members [] of its Person."),
    (in_both("children", "first", "name", value="x"),
     "The model file's entry df_model_shallow['children']['person']['meta']['children']['first'] is named 'x', "
     "but stored under 'first'."),
    (in_both("labels", "firstname", value="$^"),
     "['children']['person']['labels']['firstname'] is '$^', which is none of the members ['title', 'first'] "
     "of its Person."),
    (in_both("labels", "firstname", value=None),
     "['children']['person']['labels'] names no member 'first', which its Person holds."),
    (put(*SHALLOW, "meta", "annotations", value=None),
     "The model file's entry df_model_shallow['meta']['children']['person'] is an annotation that the frame "
     "metadata's annotations [] do not name."),
    (put(*SHALLOW, "meta", "annotations", value=["person", "person"]),
     "The model file's entry df_model_shallow['meta']['annotations'] names 'person' twice."),
    (put(*SHALLOW, "meta", "annotations", value=[None]),
     "The model file's entry df_model_shallow['meta']['annotations'][0] is None, not a column name."),
    (drop(*SHALLOW, "children", "person"),
     "The model file's entry df_model_shallow['children'] names the models [], but its metadata the columns ['person']."),
    (cut_to_first(*SHALLOW, "meta"),
     "The model file's entry df_model_shallow['children'] names the models ['person'], but its metadata the columns []."),
    (put(*SHALLOW, "children", "person", "meta", "name", value="p"),
     "The model file's entry df_model_shallow['children']['person']['meta']['name'] is 'p', but its model is stored under 'person'."),
    (model_meta_relabelled,
     "The model file's entry df_model_shallow['children']['person']['meta'] is not the metadata its frame model "
     "holds for 'person'."),
    (put("df_meta", "columns", value=None),
     "The model file's entry df_meta['columns'] is None, but a synthesizer's metadata holds its columns."),
    (drop("df_meta", "columns"), "The model file's entry 'df_meta' has no entry 'columns'."),
    # synthesis gave a frame of the column twice (the sanitizer's ValueError, pandas' ambiguous truth
    # value in sampling by shares), or of none (KeyError)
    (put("df_meta", "columns", value=pd.Index(["title", "title", "x", "k"])),
     "The model file's entry df_meta['columns'] holds the column 'title' twice."),
    (put("df_meta", "columns", value=pd.Index([])),
     "The model file's entry df_meta['columns'] holds no column, but its metadata describes 5."),
    # synthetic frames held only those columns, and the sanitizer raised a raw KeyError
    (put("df_meta", "columns", value=pd.Index(["x", "k"])),
     "The model file's entry df_meta['columns'] does not hold the column 'title', which its metadata describes."),
    # the transformer, in its serialised form, still gave the column back as texts
    (in_every_copy("k", "class_name", "DateTime"),
     "The model file's entry 'df_transformer' describes the column 'k' as String, but the entry 'df_meta' as "
     "DateTime."),
    (in_every_copy("x", "class_name", "String"),
     "The model file's entry 'df_transformer' describes the column 'x' as Float, but the entry 'df_meta' as String."),
    # NumPy's "'a' cannot be empty unless no samples are taken" at every synthesis
    (in_both("locales", value=[]),
     "['locales'] holds no locale, but its values are drawn from its locales."),
    (in_every_copy("k", "categories", ["c0", float("nan"), "c2"]),
     "The model file's entry df_meta['children']['k']['categories'] holds nan, a missing value, which no category is."),
    (in_every_copy("x", "categories", [None]),
     "The model file's entry df_meta['children']['x']['categories'] holds None, a missing value, which no category is."),
]
IDS = ["members emptied", "member renamed", "label changed", "label dropped", "annotations none",
       "annotation doubled", "annotation none", "model dropped", "metadata cut", "model's meta renamed",
       "model's meta another", "columns none", "columns missing", "column twice", "no column", "columns cut",
       "class changed", "class changed to text", "locales empty", "category nan", "category none"]


@pytest.mark.parametrize("edit, text", DISAGREEING, ids=IDS)
def test_stored_metadata_that_disagrees_is_refused_naming_what_disagrees(person_model, edit, text):
    d = copy.deepcopy(person_model)
    edit(d)
    with pytest.raises(ValueError) as e:
        imported(orvane.TarskSynthesizer, d)
    assert str(e.value).startswith("The model file")
    assert text in str(e.value)


def test_the_person_model_as_written_imports_and_synthesizes(person_model):
    synth = imported(orvane.TarskSynthesizer, copy.deepcopy(person_model))
    assert list(synth.synthesize(20).columns) == ["title", "first", "x", "k"]


def test_a_series_synthesizers_columns_none_is_refused():
    d = ModelBinary.from_file_or_path(os.path.join(MODELS, "series.model")).get_model_dict()
    d["df_meta"]["columns"] = None
    with pytest.raises(ValueError, match=r"^The model file's entry df_meta\['columns'\] is None, but a "
                                         r"synthesizer's metadata holds its columns\.$"):
        imported(KelmricSynthesizer, d)


# --- the metadata classes' stored forms ------------------------------------------------------------

def nested_units(depth):
    """A chain of `depth` more unit metadata below the price's, each as the writer writes one."""
    def edit(d):
        node = at(d, ("df_meta", "children", "price", "unit_meta", "unit_meta"))
        for i in range(depth):
            node["unit_meta"] = {"name": f"u{i}", "class_name": "Float", "num_rows": None, "children": None,
                                 "nan_freq": None, "categories": None, "unit_meta": None}
            node = node["unit_meta"]
    return edit


DATE = ("df_meta", "children", "date")
DATE_ENTRY = "df_meta['children']['date']"
# Each was refused before only by the metadata's restore (its TypeError, KeyError or ValueError
# through the import's catch-all), or not at all (a unit metadata's categories of 0 failed at export).
STORED_METADATA = [
    ("series", put(*DATE, "children", "date_day", "num_rows", value=1.5),
     f"{DATE_ENTRY}['children']['date_day']['num_rows'] is 1.5, not an integer or None."),
    ("series", put(*DATE, "children", "date_month", "unit_meta", "num_rows", value="x"),
     f"{DATE_ENTRY}['children']['date_month']['unit_meta']['num_rows'] is 'x', not an integer or None."),
    ("series", put("df_meta", "children", "price", "children", value=[]),
     "df_meta['children']['price']['children'] is a list, not a dictionary or None."),
    ("series", put(*DATE, "unit_meta", "unit_meta", "nan_freq", value=0),
     f"{DATE_ENTRY}['unit_meta']['unit_meta']['nan_freq'] is 0, not a float or None."),
    ("series", put(*DATE, "unit_meta", "nan_freq", value=1.5),
     f"{DATE_ENTRY}['unit_meta']['nan_freq'] is 1.5, not a number between 0.0 and 1.0."),
    ("series", put(*DATE, "children", "date_day", "unit_meta", "unit_meta", "unit_meta", value=[]),
     f"{DATE_ENTRY}['children']['date_day']['unit_meta']['unit_meta']['unit_meta'] is a list, not a dictionary or None."),
    ("series", put(*DATE, "children", "date_day", "name", value=None),
     f"{DATE_ENTRY}['children']['date_day']['name'] is None, not a text."),
    ("series", drop(*DATE, "children", "date_day", "class_name"),
     f"{DATE_ENTRY}['children']['date_day'] has no entry 'class_name'."),
    ("series", put(*DATE, "unit_meta", value={}), f"{DATE_ENTRY}['unit_meta'] has no entry 'class_name'."),
    ("series", put(*DATE, "children", "date_day", value=None),
     f"{DATE_ENTRY}['children']['date_day'] is None, not a dictionary."),
    ("series", put(*DATE, "children", "date_day", "name", value="date_dow"),
     f"{DATE_ENTRY}['children']['date_day'] is named 'date_dow', but stored under 'date_day'."),
    # class names: none the library has, and one of another kind than the entry holds
    ("series", put(*DATE, "children", "date_dow", "class_name", value="MSFT"),
     f"{DATE_ENTRY}['children']['date_dow']['class_name'] is 'MSFT', which names no metadata class."),
    ("series", put("df_meta", "children", "price", "unit_meta", "class_name", value="Histogram"),
     "df_meta['children']['price']['unit_meta']['class_name'] is 'Histogram', which names no metadata class."),
    ("series", put(*DATE, "unit_meta", "class_name", value="Float"),
     f"{DATE_ENTRY}['unit_meta']['class_name'] is 'Float', where a metadata of the class TimeDelta or one made on "
     "it is stored."),
    ("series", put("df_meta", "children", "symbol", "class_name", value="DataFrameMeta"),
     "df_meta['children']['symbol']['class_name'] is 'DataFrameMeta', where a metadata of the class ValueMeta or "
     "one made on it is stored."),
    ("series", put("df_meta", "id_index", value="x"),
     "df_meta['id_index'] is 'x', which names none of its columns ['symbol', 'date', 'price']."),
    ("series", nested_units(12),
     "df_meta['children']['price']" + "['unit_meta']" * 8 + " nests metadata 9 levels deep, more than the 8 a "
     "writer nests."),
    ("events", put("df_meta", "children", "pickup_0", "children", "pickup_0_day", "unit_meta", "unit_meta",
                   "categories", value=0),
     "df_meta['children']['pickup_0']['children']['pickup_0_day']['unit_meta']['unit_meta']['categories'] is 0, "
     "not a list or None."),
    # a function in the categories (a repeated memo instruction puts NumPy's there): the export after
    # the import failed ("cannot pickle 'PyCapsule' object")
    ("series", put(*DATE, "categories", 1, value=np.core.multiarray.scalar),
     f"{DATE_ENTRY}['categories'][1] is a builtin_function_or_method, which is no value of a column."),
    # a column model's own metadata
    ("tabular", put("df_model", "children", "Sex", "meta", "children", value=0),
     "df_model['children']['Sex']['meta']['children'] is 0, not a dictionary or None."),
]


@pytest.mark.parametrize("name, edit, said", STORED_METADATA, ids=[c[2][:-1] for c in STORED_METADATA])
def test_a_stored_metadata_no_writer_writes_is_refused_naming_its_entry(name, edit, said):
    d = stored(name)
    edit(d)
    with pytest.raises(ValueError) as e:
        imported(STORED_CLASSES[name], d)
    assert str(e.value) == "The model file's entry " + said


@pytest.mark.parametrize("name, columns, said", [
    ("series", ["symbol", "symbol", "price"], "holds the column 'symbol' twice"),
    ("series", [], "holds no column, but its metadata describes 3"),
    ("events", ["pickup_zone", "pickup_zone", "dropoff_zone", "distance", "fare", "pickup_0", "pickup_diff"],
     "holds the column 'pickup_zone' twice"),
], ids=["series twice", "series none", "events twice"])
def test_a_sequence_synthesizers_columns_each_once_and_some(name, columns, said):
    from orvane.complex.brisel import EventSynthesizer
    d = ModelBinary.from_file_or_path(os.path.join(MODELS, f"{name}.model")).get_model_dict()
    d["df_meta"]["columns"] = pd.Index(columns, dtype=object)
    cls = {"series": KelmricSynthesizer, "events": EventSynthesizer}[name]
    with pytest.raises(ValueError, match=rf"^The model file's entry df_meta\['columns'\] {re.escape(said)}\.$"):
        imported(cls, d)
