"""Model files written by an earlier build (tests/data/models, made by make_models.py there) import
and synthesize the same values under the same seed; the same files with one entry of their model
dictionary replaced are refused by the import, naming the entry."""
import importlib.util
import io
import math
import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import orvane
from orvane.common.yarrel import ModelBinary
from orvane.complex.brisel import EventSynthesizer
from orvane.complex.gorvath import KelmricSynthesizer

MODELS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "models")
spec = importlib.util.spec_from_file_location("make_models", os.path.join(MODELS, "make_models.py"))
make_models = importlib.util.module_from_spec(spec)
spec.loader.exec_module(make_models)


@pytest.mark.parametrize("name, cls", [
    ("tabular", orvane.TarskSynthesizer),
    ("events", EventSynthesizer),
    ("series", KelmricSynthesizer),
])
def test_earlier_model_files_synthesize_the_same_values(name, cls):
    synth = cls.import_model(os.path.join(MODELS, f"{name}.model"))
    with open(os.path.join(MODELS, f"{name}.csv")) as fp:
        expected = fp.read()
    assert make_models.synthesized(name, synth) == expected


@pytest.mark.parametrize("name, cls, writer", [
    ("events", orvane.TarskSynthesizer, "EventSynthesizer"),
    ("series", orvane.TarskSynthesizer, "KelmricSynthesizer"),
    ("tabular", EventSynthesizer, "TarskSynthesizer"),
    ("tabular", KelmricSynthesizer, "TarskSynthesizer"),
])
def test_a_file_of_another_class_names_the_class_that_reads_it(name, cls, writer):
    with pytest.raises(ValueError, match=f"^The model file was written by {writer} and cannot be read as "
                                         f"{cls.__name__}: import it with {writer}.import_model.$"):
        cls.import_model(os.path.join(MODELS, f"{name}.model"))


def test_a_path_like_names_the_file():
    synth = KelmricSynthesizer.import_model(pathlib.Path(MODELS) / "series.model")
    with open(os.path.join(MODELS, "series.csv")) as fp:
        assert make_models.synthesized("series", synth) == fp.read()


def test_a_sequence_file_that_names_no_class_is_refused_by_the_tabular_import():
    import io

    from orvane.common.yarrel import ModelBinary

    d = ModelBinary.from_file_or_path(os.path.join(MODELS, "events.model")).get_model_dict()
    del d["synthesizer_class"]  # as the sequence synthesizers wrote before they named it
    fp = io.BytesIO()
    ModelBinary.from_model_dict(d).serialize(fp)
    fp.seek(0)
    with pytest.raises(ValueError, match="^The model file was written by a sequence synthesizer and cannot be read "
                                         "as TarskSynthesizer: import it with EventSynthesizer.import_model or "
                                         "KelmricSynthesizer.import_model.$"):
        orvane.TarskSynthesizer.import_model(fp)


class GivesText:
    def read(self, n=-1):
        return "text"


NOT_A_FILE = [
    (lambda path: open(path, "rb").read(), r"not bytes: io\.BytesIO\(data\) reads bytes as a file\.$"),
    (lambda path: bytearray(open(path, "rb").read()), r"not bytearray: io\.BytesIO\(data\) reads bytes as a file\.$"),
    (lambda path: memoryview(open(path, "rb").read()), r"not memoryview: io\.BytesIO\(data\) reads bytes as a file\.$"),
    (lambda path: open(path, encoding="utf-8"),  # whose read() would fail to decode the file
     r"not a TextIOWrapper whose read\(\) gives str: open the file in binary mode \('rb'\)\.$"),
    (lambda path: GivesText(), r"not a GivesText whose read\(\) gives str: open the file in binary mode \('rb'\)\.$"),
    (lambda path: 3, r"not int\.$"),
]


@pytest.mark.parametrize("name", ["tabular", "events", "series"])
@pytest.mark.parametrize("given, message", NOT_A_FILE,
                         ids=["bytes", "bytearray", "memoryview", "text-file", "str-reader", "int"])
def test_an_import_of_what_is_no_path_or_binary_file_says_what_it_takes(name, given, message):
    fp = given(os.path.join(MODELS, f"{name}.model"))
    try:
        with pytest.raises(TypeError, match="^import_model and from_file_or_path read a path or an open binary file, "
                                            + message):
            CLASSES[name].import_model(fp)
    finally:
        if hasattr(fp, "close"):
            fp.close()


# --- one entry of a stored model dictionary replaced ----------------------------------------------

CLASSES = {"tabular": orvane.TarskSynthesizer, "events": EventSynthesizer, "series": KelmricSynthesizer}
FIRST = object()  # in a path: the first entry of that dictionary, whatever its key


def stored(name):
    return ModelBinary.from_file_or_path(os.path.join(MODELS, f"{name}.model")).get_model_dict()


def written(d):
    fp = io.BytesIO()
    ModelBinary.from_model_dict(d).serialize(fp)
    fp.seek(0)
    return fp


def _parent(d, path):
    for key in path[:-1]:
        d = d[next(iter(d)) if key is FIRST else key]
    last = path[-1]
    return d, next(iter(d)) if last is FIRST else last


def put(*path, value):
    def edit(d):
        parent, key = _parent(d, path)
        parent[key] = value
    edit.label = f"{'.'.join('*' if k is FIRST else str(k) for k in path)}={value!r}"[:60]
    return edit


def drop(*path):
    def edit(d):
        parent, key = _parent(d, path)
        del parent[key]
    edit.label = "without-" + ".".join("*" if k is FIRST else str(k) for k in path)
    return edit


def both(first, second):
    def edit(d):
        first(d)
        second(d)
    edit.label = f"{first.label},{second.label}"
    return edit


def moved(source, target):
    """The entry `target` replaced by the stored entry `source` (a part of another kind)."""
    def edit(d):
        d[target] = d[source]
    edit.label = f"{target}=<{source}>"
    return edit


def from_file(name, source, target):
    """The entry `target` replaced by the entry `source` of another stored file."""
    def edit(d):
        d[target] = stored(name)[source]
    edit.label = f"{target}=<{name} {source}>"
    return edit


def pickled(target, value):
    """The transformer entry `target` holding the serialised form of `value`."""
    import base64
    import pickle

    def edit(d):
        d[target]["pickle"] = base64.b64encode(pickle.dumps(value, protocol=3)).decode()
    edit.label = f"{target}=pickle({value!r})"
    return edit


def stateless_child(target):
    """The transformer entry `target` with its first column's first step made a SequentialTransformer
    that holds that step's state, as a pickle naming another library class gives it."""
    import base64
    import pickle

    from orvane.transformer.base import SequentialTransformer

    def edit(d):
        transformer = pickle.loads(base64.b64decode(d[target]["pickle"]))
        steps = transformer._transformers[0]._transformers
        swapped = SequentialTransformer.__new__(SequentialTransformer)
        swapped.__dict__.update(vars(steps[0]))
        steps[0] = swapped
        d[target]["pickle"] = base64.b64encode(pickle.dumps(transformer, protocol=3)).decode()
    edit.label = f"{target}=<a step of another class>"
    return edit


def entry(path):
    return f"The model file's entry {path}"


WRONG_ENTRIES = [
    # The base's entries, the version and the writing class.
    ("tabular", put("name", value=5), entry("'name' is 5, not 'synthesizer'.")),
    ("events", put("global_step", value="x"), entry("'global_step' is 'x', not an integer.")),
    ("series", put("version", value=2.8), entry("'version' is 2.8, not a text or None.")),
    ("tabular", put("version", value="x"), entry("'version' is 'x', not a version number.")),
    ("events", put("synthesizer_class", value=5), entry("'synthesizer_class' is 5, not a text or None.")),
    # Configuration records.
    ("tabular", put("config", value="x"), entry("'config' is 'x', not a dictionary.")),
    ("tabular", put("config", "bogus", value=1), entry("'config' holds the field 'bogus', which TarskConfig does not have.")),
    ("tabular", put("config", "model_builder_config", value=5), entry("config['model_builder_config'] is 5, not a dictionary of fields.")),
    ("events", put("config", value=[]), entry("'config' is a list, not a configuration record.")),
    ("tabular", put("yevran", value=1), entry("'yevran' is 1, not True or False.")),
    ("tabular", put("privacy_ledger", value=[5]), entry("privacy_ledger[0] is 5, not a dictionary.")),
    # synthesize read the batch size and raised the record's TypeError
    ("tabular", put("config", "synthesis_batch_size", value=math.inf),
     entry("config['synthesis_batch_size'] is inf, not an integer or None.")),
    # Roles, columns and the types kept for them.
    ("series", put("id_idx", value=5), entry("'id_idx' is 5, not a text.")),
    ("events", put("event_cols", value=5), entry("'event_cols' is 5, not a list or None.")),
    ("events", put("event_cols", value=["nope"]), entry("'event_cols' names 'nope', which the entry 'columns' does not hold.")),
    ("series", put("columns", value=["symbol", "date", "price"]), entry("'columns' is a list, not a column index.")),
    ("events", put("columns", value=pd.Index(["pickup_zone", "pickup", "fare"])),
     entry("'df_meta' describes the column 'pickup_borough', which the entry 'columns' does not hold.")),
    ("events", put("column_dtypes", value="x"), entry("'column_dtypes' is 'x', not a dictionary or None.")),
    ("events", put("column_dtypes", value=[]), entry("'column_dtypes' is a list, not a dictionary or None.")),
    ("events", put("column_dtypes", FIRST, value="nonsense"), entry("column_dtypes['pickup_zone'] is 'nonsense', which is no type pandas knows.")),
    ("events", put("clusters", value="x"), entry("'clusters' is 'x', not a dictionary or None.")),
    ("series", put("number_maps", "price", "reference", value=["a"]), entry("number_maps['price']['reference'] holds 'a', which is no number.")),
    # Metadata and column models.
    ("tabular", put("df_meta", "children", value=[]), entry("df_meta['children'] is a list, not a dictionary or None.")),
    ("tabular", put("df_meta", "num_rows", value="344"), entry("df_meta['num_rows'] is '344', not an integer or None.")),
    ("events", put("df_model", "children", FIRST, "meta", value=None), entry("df_model['children']['pickup_zone']['meta'] is None, not a dictionary.")),
    # The fields the column models and metadata restore with a type check (their TypeError escaped).
    ("events", put("df_model", "children", "distance", "fitted", value=math.inf),
     entry("df_model['children']['distance']['fitted'] is inf, not True or False.")),
    ("events", put("df_model", "children", "fare", "discrete", value={}),
     entry("df_model['children']['fare']['discrete'] is a dict, not True or False.")),
    ("events", put("df_model", "children", "pickup_zone", "num_values", value=math.nan),
     entry("df_model['children']['pickup_zone']['num_values'] is nan, not an integer or None.")),
    # counts and knots the writer always writes (the restore's TypeError, through the catch-all, before)
    ("events", put("df_model", "children", "fare", "num_values", value=None),
     entry("df_model['children']['fare']['num_values'] is None, which the writer never writes.")),
    ("events", put("df_model", "children", "fare", "cdf", value=None),
     entry("df_model['children']['fare']['cdf'] is None, which the writer never writes.")),
    ("tabular", put("df_model", "children", "Island", "num_values", value=None),
     entry("df_model['children']['Island']['num_values'] is None, which the writer never writes.")),
    ("tabular", put("df_model", "children", "Island", "probabilities", value=pd.RangeIndex(10)),
     entry("df_model['children']['Island']['probabilities'] is a RangeIndex, not a dictionary or None.")),
    ("tabular", put("df_meta", "children", "Sex", "num_rows", value=[344]),
     entry("df_meta['children']['Sex']['num_rows'] is a list, not an integer or None.")),
    ("tabular", put("df_model", "children", "Sex", "meta", "num_rows", value="344"),
     entry("df_model['children']['Sex']['meta']['num_rows'] is '344', not an integer or None.")),
    # Transformers: the stored text, what it holds, and whether it fits the other parts.
    ("events", put("df_transformer_id", "pickle", value="!!!"), entry("df_transformer_id['pickle'] is no base64 text of a serialised transformer.")),
    ("tabular", pickled("df_transformer", 5), entry("'df_transformer' holds 5, not a DataFrameTransformer.")),
    ("series", moved("df_transformer_id", "df_transformer_exog"),
     entry("'df_transformer_exog' reads the column 'symbol', which synthesis does not give this transformer.")),
    ("events", moved("df_transformer_const", "df_transformer_kelm_ric"),
     entry("'df_transformer_kelm_ric' reads the column 'pickup_borough', which synthesis does not give this transformer.")),
    ("tabular", from_file("series", "df_transformer_kelm_ric", "df_transformer"),
     entry("'df_transformer' gives the column 'price', which the engine does not learn.")),
    # the import, or synthesis, failed with the AttributeError of the missing state
    ("events", stateless_child("df_transformer_id"),
     entry("'df_transformer_id' holds a SequentialTransformer at ._transformers[0]._transformers[0] that lacks the attribute '_transformers'.")),
    ("tabular", stateless_child("df_transformer"),
     entry("'df_transformer' holds a SequentialTransformer at ._transformers[0]._transformers[0] that lacks the attribute '_transformers'.")),
    # The engine's stored form.
    ("series", put("engine", "config", value=None), entry("engine['config'] is None, not a dictionary.")),
    ("tabular", put("engine", "number_targets", FIRST, value=["a"]), entry("engine['number_targets']['Beak Depth (mm)'] holds 'a', which is no number.")),
    # NumPy's own ValueError of a list of items of different shapes
    ("events", put("number_maps", "fare", "reference", 1280, value=[1.5]),
     entry("number_maps['fare']['reference'] holds a list, which is no number.")),
    ("events", put("engine", "config", "engine_config", value=5), entry("engine['config']['engine_config'] is 5, not a configuration record.")),
    ("series", put("engine", "config", "df_value_exog", "name", value=np.float64("nan")),
     entry("engine['config']['df_value_exog']['name'] is nan, not a text.")),
]


@pytest.mark.parametrize("name, edit, message", WRONG_ENTRIES,
                         ids=[f"{name}-{edit.label}" for name, edit, _ in WRONG_ENTRIES])
def test_an_entry_of_the_wrong_kind_is_refused_naming_it(name, edit, message):
    d = stored(name)
    edit(d)
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        CLASSES[name].import_model(written(d))


# A date-time's metadata holding None where the dictionary of one of its parts goes: its restore
# raised the argument check of the part's dictionary, "Argument 'd' has incorrect type".
@pytest.mark.parametrize("where", ["df_meta", "df_model"])
def test_a_date_times_part_stored_as_none_is_refused_naming_the_entry(where):
    d = stored("events")
    children = (d["df_meta"] if where == "df_meta" else d["df_model"]["meta"])["children"]["pickup_0"]["children"]
    children["pickup_0_dow"] = None
    with pytest.raises(ValueError, match=f"^The model file's entry '?{where}"):
        EventSynthesizer.import_model(written(d))


MISSING_ENTRIES = [
    ("tabular", drop("engine"), "The model file has no entry 'engine'."),
    ("events", put("df_meta", value={}), entry("'df_meta' has no entry 'name'.")),
    ("series", put("df_meta", value={}), entry("'df_meta' has no entry 'name'.")),
    ("tabular", drop("df_model", "children", FIRST, "meta"), entry("df_model['children']['Species'] has no entry 'meta'.")),
    ("tabular", put("engine", "config", "df_value", value={}), entry("engine['config']['df_value'] has no entry 'values'.")),
]


@pytest.mark.parametrize("name, edit, message", MISSING_ENTRIES,
                         ids=[f"{name}-{edit.label}" for name, edit, _ in MISSING_ENTRIES])
def test_a_missing_entry_is_refused_naming_it_and_still_a_key_error(name, edit, message):
    d = stored(name)
    edit(d)
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$") as info:
        CLASSES[name].import_model(written(d))
    assert isinstance(info.value, KeyError)


RESTORE_ERRORS = [
    # the restore's TypeError, Python's text for ** of None
    ("tabular", put("config", value=None), TypeError, entry("'config' is None, not a dictionary.")),
    # what the restore of an entry raises itself (the checker does not read these), naming that entry
    ("events", drop("df_model", "children", "fare", "cdf"), KeyError,
     entry("'df_model' cannot be restored: the key 'cdf' was not found.")),
]


@pytest.mark.parametrize("name, edit, kind, message", RESTORE_ERRORS,
                         ids=[f"{name}-{edit.label}" for name, edit, _, _ in RESTORE_ERRORS])
def test_an_entry_its_restore_cannot_take_is_refused_naming_it_and_keeps_the_type_of_error(name, edit, kind, message):
    d = stored(name)
    edit(d)
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$") as info:
        CLASSES[name].import_model(written(d))
    assert isinstance(info.value, kind)
    if "cannot be restored" in message:
        assert isinstance(info.value.__cause__, kind)


CHILD = """if True:
    import importlib.util, resource, sys
    resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))  # a runaway allocation fails, not the machine
    import orvane
    from orvane.complex.brisel import EventSynthesizer
    from orvane.complex.gorvath import KelmricSynthesizer
    cls = {"tabular": orvane.TarskSynthesizer, "events": EventSynthesizer, "series": KelmricSynthesizer}[sys.argv[2]]
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    try:
        synth = cls.import_model(sys.argv[1])
    except ValueError as e:
        print(e)
        print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
        sys.exit(0)
    spec = importlib.util.spec_from_file_location("make_models", sys.argv[3])
    make_models = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(make_models)
    make_models.synthesized(sys.argv[2], synth)
    print("imported and synthesized")
"""

CRASHING_ENTRIES = [
    # synthesize crashed the process (a dictionary cast on what was none)
    ("series", put("column_dtypes", value=5), entry("'column_dtypes' is 5, not a dictionary or None.")),
    ("series", put("column_dtypes", value=math.nan), entry("'column_dtypes' is nan, not a dictionary or None.")),
    # synthesize asked for gigabytes or ran for minutes over a billion stored column names
    ("events", put("columns", value=pd.RangeIndex(10**9)), entry("'columns' holds 1000000000 columns, but the metadata 'df_meta' describes 7.")),
    ("series", put("columns", value=pd.RangeIndex(10**9)), entry("'columns' holds 1000000000 columns, but the metadata 'df_meta' describes 3.")),
    ("tabular", put("df_meta", "columns", value=pd.RangeIndex(10**9)), entry("df_meta['columns'] holds 1000000000 columns, but its metadata describes 7.")),
    # pandas allocated the range to compare it with the name the writer is known by
    ("tabular", put("name", value=pd.RangeIndex(10**12)), entry("'name' is a RangeIndex, not 'synthesizer'.")),
    ("events", both(drop("synthesizer_class"), put("name", value=pd.RangeIndex(10**12))),
     entry("'name' is a RangeIndex, not 'statespace_synthesizer'.")),
]


@pytest.mark.parametrize("name, edit, message", CRASHING_ENTRIES,
                         ids=[f"{name}-{edit.label}" for name, edit, _ in CRASHING_ENTRIES])
def test_an_entry_synthesis_crashed_on_is_refused_before_anything_is_built(name, edit, message, tmp_path):
    d = stored(name)
    edit(d)
    path = tmp_path / "edited.model"
    with open(path, "wb") as fp:
        ModelBinary.from_model_dict(d).serialize(fp)
    out = subprocess.run([sys.executable, "-c", CHILD, str(path), name, os.path.join(MODELS, "make_models.py")],
                         capture_output=True, text=True, env=dict(os.environ, OMP_NUM_THREADS="2"), timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    refusal, grown_mb = out.stdout.strip().splitlines()
    assert refusal == message
    assert int(grown_mb) < 100
