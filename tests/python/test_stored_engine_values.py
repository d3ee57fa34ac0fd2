"""An engine's stored values (its learned values' classes and configurations, its networks' sizes
and activations, its record's counts and rates, its weights) outside what the engines write are
refused by the import, naming the value's path, before the engine is built; weights that are
finite but overflow the networks fail synthesis with the library's own error."""
import copy
import re

import numpy as np
import pytest

from orvane.metadata.rules.exceptions import GenerationError
from test_stored_model_files import CLASSES, make_models, stored, written


def put(*path, value):
    """The stored value at `path` (keys, list positions, or a record's field) replaced by `value`."""
    def edit(d):
        for key in path[:-1]:
            d = getattr(d, key) if isinstance(key, str) and not isinstance(d, (dict, list)) else d[key]
        if isinstance(d, (dict, list)):
            d[path[-1]] = value
        else:
            setattr(d, path[-1], value)
    edit.label = f"{'.'.join(map(str, path))}={value!r}"[:60]
    return edit


def engine_record(field, value):
    """The engine's own record (a copy: the synthesizer's entry "config" holds the same one, which its
    own check reads) with `field` replaced by `value`."""
    def edit(d):
        record = d["engine"]["config"]["engine_config"] = copy.copy(d["engine"]["config"]["engine_config"])
        setattr(record, field, value)
    edit.label = f"engine_config.{field}={value!r}"[:60]
    return edit


def filled(index, value):
    def edit(d):
        d["engine"]["weights"][index].fill(value)
    edit.label = f"weights.{index}={value!r}"
    return edit


TAB_VALUE = ("engine", "config", "df_value", "values", "Sex")
TAB_NET = ("engine", "config", "decoder", "config")
SEQ_VALUE = ("engine", "config", "df_value_kelm_ric", "values", "distance_nan")
TAB = "engine['config']['df_value']['values']['Sex']"
NET = "engine['config']['decoder']['config']"
SEQ = "engine['config']['df_value_kelm_ric']['values']['distance_nan']"
REC = "engine['config']['engine_config']"

REFUSED = [
    # a learned value's class: no class of the library (the restore asserted without a message)
    ("tabular", put(*TAB_VALUE, "class_name", value="DataFrameMeta"),
     f"{TAB}['class_name'] is 'DataFrameMeta', which is no class of learned value."),
    ("events", put(*SEQ_VALUE, "class_name", value=""), f"{SEQ}['class_name'] is '', which is no class of learned value."),
    ("series", put("engine", "config", "df_value_id", "values", "symbol", "class_name", value="en_US.UTF-8"),
     "engine['config']['df_value_id']['values']['symbol']['class_name'] is 'en_US.UTF-8', "
     "which is no class of learned value."),
    # a learned value's counts past what a C++ integer holds (pybind11's cast failed), and its shares
    ("tabular", put(*TAB_VALUE, "config", "embedding_size", value=2 ** 64),
     f"{TAB}['config']['embedding_size'] is 18446744073709551616, not an integer from 0 to 16777216."),
    ("events", put(*SEQ_VALUE, "config", "num_categories", value=10 ** 30),
     f"{SEQ}['config']['num_categories'] is 1000000000000000000000000000000, not an integer from 0 to 16777216."),
    ("events", put(*SEQ_VALUE, "config", "frequencies", value=[0.0, float("nan"), 0.5]),
     f"{SEQ}['config']['frequencies'][1] is nan, not a finite number at least 0.0."),
    # the shares' count and the value's own record (the constructor's and the restore's errors, through
    # the catch-all, before)
    ("events", put(*SEQ_VALUE, "config", "frequencies", value=[]),
     f"{SEQ}['config']['frequencies'] holds 0 shares, but its 2 codes and the missing code take 3."),
    ("tabular", put(*TAB_VALUE, "config", "frequencies", value=[0.5, 0.5]),
     f"{TAB}['config']['frequencies'] holds 2 shares, but its 4 codes and the missing code take 5."),
    ("events", put(*SEQ_VALUE, "config", value={"name": "distance_nan"}),
     f"{SEQ}['config'] has no entry 'config'."),
    ("events", put(*SEQ_VALUE, "config", "config", value=None),
     f"{SEQ}['config']['config'] is None, not a dictionary."),
    ("tabular", put(*TAB_VALUE, "config", "config", value=None),
     f"{TAB}['config']['config'] is None, not a dictionary."),
    ("tabular", put(*TAB_VALUE, "config", "config", "temperature", value=0.0),
     f"{TAB}['config']['config']['temperature'] is 0.0, not a finite number above 0.0."),
    # a network's sizes and activation (an unknown activation failed each call without a message)
    ("tabular", put(*TAB_NET, "activation", value="gelu"),
     f"{NET}['activation'] is 'gelu', which is no activation of a ResnetTransformation."),
    ("tabular", put(*TAB_NET, "activation", value="none"),
     f"{NET}['activation'] is 'none', which is no activation of a ResnetTransformation."),
    ("tabular", put("engine", "config", "encoder", "config", "depths", value=10 ** 30),
     "engine['config']['encoder']['config']['depths'] is 1000000000000000000000000000000, "
     "not an integer from 1 to 16777216."),
    ("tabular", put(*TAB_NET, "layer_sizes", value=[128, -1]),
     f"{NET}['layer_sizes'][1] is -1, not an integer from 1 to 16777216."),
    ("tabular", put(*TAB_NET, "layer_sizes", value=[]), f"{NET}['layer_sizes'] is empty."),
    # the sequence engine's record: counts, widths, rates
    ("events", engine_record("num_time_layers", 10 ** 30),
     f"{REC}['num_time_layers'] is 1000000000000000000000000000000, not an integer from 1 to 16777216."),
    ("events", engine_record("capacity", 2 ** 64),
     f"{REC}['capacity'] is 18446744073709551616, not an integer from 2 to 16777216."),
    ("series", engine_record("batch_size", 0), f"{REC}['batch_size'] is 0, not an integer from 1 to 2147483648."),
    ("series", engine_record("capacity", 63), f"{REC}['capacity'] is 63, not an even width."),
    ("series", engine_record("latent_size", True), f"{REC}['latent_size'] is True, not an integer."),
    ("events", engine_record("dropout_rate", 1.0), f"{REC}['dropout_rate'] is 1.0, not a rate below 1."),
    ("events", engine_record("learning_rate", float("inf")),
     f"{REC}['learning_rate'] is inf, not a finite number at least 0.0."),
    # weights: NaN, infinite, or beyond what a float32 variable holds
    ("tabular", filled(3, np.nan), "engine['weights'][3] holds NaN, not only finite numbers of a float32."),
    ("events", filled(41, np.inf), "engine['weights'][41] holds the magnitude inf, not only finite numbers of a float32."),
    ("series", put("engine", "weights", 10, value=np.full(3, 1e308)),
     "engine['weights'][10] holds the magnitude 1e+308, not only finite numbers of a float32."),
    ("tabular", put("engine", "number_targets", "Body Mass (g)", 0, value=float("-inf")),
     "engine['number_targets']['Body Mass (g)'][0] is -inf, not a finite number from "
     "-3.4028234663852886e+38 to 3.4028234663852886e+38."),
]


@pytest.mark.parametrize("name, edit, message", REFUSED, ids=[f"{name}-{edit.label}" for name, edit, _ in REFUSED])
def test_an_engine_value_the_writer_never_writes_is_refused_naming_its_path(name, edit, message):
    d = stored(name)
    edit(d)
    with pytest.raises(ValueError, match=f"^{re.escape(f'The model file' + chr(39) + 's entry ' + message)}$"):
        CLASSES[name].import_model(written(d))


@pytest.mark.parametrize("name, index", [("tabular", 30), ("events", 43), ("series", 3)])
def test_finite_weights_that_overflow_the_logits_fail_synthesis_with_the_library_error(name, index):
    d = stored(name)
    filled(index, 3e38)(d)
    synth = CLASSES[name].import_model(written(d))
    with pytest.raises(GenerationError, match=r"^the logits of '.+' give no distribution to draw from in row \d+"):
        make_models.synthesized(name, synth)
