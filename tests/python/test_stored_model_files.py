"""Model files written by an earlier build (tests/data/models, made by make_models.py there) import
and synthesize the same values under the same seed."""
import importlib.util
import os
import pathlib

import pytest

import orvane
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
