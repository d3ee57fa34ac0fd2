"""What the import checks of the values a model file holds, against what the library's writer
writes: no stored object that can reach itself, the transformers' restored states within what
learning leaves them, and the dictionaries written with exactly their declared entries."""
import base64
import io
import os
import pickle
import re

import numpy as np
import pytest

import orvane
from orvane.common.yarrel import ModelBinary
from orvane.complex.brisel import EventSynthesizer
from orvane.complex.gorvath import KelmricSynthesizer

MODELS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "models")
CLASSES = {"tabular": orvane.TarskSynthesizer, "events": EventSynthesizer, "series": KelmricSynthesizer}


def stored(name):
    return ModelBinary.from_file_or_path(os.path.join(MODELS, f"{name}.model")).get_model_dict()


def written(d):
    fp = io.BytesIO()
    ModelBinary.from_model_dict(d).serialize(fp)
    fp.seek(0)
    return fp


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
