"""Model files written by an earlier build (tests/data/models, made by make_models.py there) import
and synthesize the same values under the same seed."""
import importlib.util
import os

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
