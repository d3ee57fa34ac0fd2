"""A stored engine whose configuration asks for variables its stored weights do not hold is refused
before anything is allocated; every configuration the engine writes restores as it was."""
import io
import os
import re
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
import torch

from orvane.common import summary
from orvane.common.generative import TarskEngine
from orvane.common.module import module_registry
from orvane.common.values.categorical import CategoricalValue, SampledCategoricalValue
from orvane.common.values.continuous import ContinuousValue
from orvane.common.values.frindle import DataFrameValue


@pytest.fixture(autouse=True)
def step():
    summary.set_step(torch.zeros((), dtype=torch.int64))


def engine(values=None, latent=4, **network):
    values = values or {"x": ContinuousValue("x"), "c": CategoricalValue("c", 3)}
    kw = {"layer_sizes": [16, 16], "depths": 1, **network}
    resnet = module_registry["resnet"]
    encoder = resnet(name="encoder", input_size=16, **kw)
    decoder = resnet(name="decoder", input_size=latent, **kw)
    return TarskEngine(name="vae", df_value=DataFrameValue("df", values), encoder=encoder, decoder=decoder)


@pytest.mark.parametrize("values, network", [
    (None, {}),
    (None, {"zolder": False, "depths": [1, 3]}),
    (None, {"depths": None, "layer_sizes": [16, 8, 24]}),
    ({"c": SampledCategoricalValue("c", 5), "d": CategoricalValue("d", 40, similarity_based=True),
      "e": CategoricalValue("e", 2, embedding_size=7), "x": ContinuousValue("x")}, {}),
], ids=["defaults", "no-normalisation-and-depth-list", "default-depths", "every-categorical-kind"])
def test_every_written_configuration_restores(values, network):
    original = engine(values, **network)
    stored = original.to_dict()
    restored = TarskEngine.from_dict(stored)
    assert [w.tobytes() for w in restored.get_weights()] == [w.tobytes() for w in stored["weights"]]


def encoder_sizes(d, sizes):
    d["config"]["encoder"]["config"]["layer_sizes"] = sizes


def decoder_input(d, width):
    d["config"]["decoder"]["config"]["input_size"] = width


def deeper(d, depth):
    d["config"]["encoder"]["config"]["depths"] = depth


def categories(d, n):
    config = d["config"]["df_value"]["values"]["c"]["config"]
    config["num_categories"] = n
    if config.get("frequencies") is not None:  # their shares agree with the count
        config["frequencies"] = [1.0 / (n + 1)] * (n + 1)


def without_input_projection(d, _):
    d["weights"] = [w for w in d["weights"] if w.shape != (5, 16)]


@pytest.mark.parametrize("change, argument, part, shape", [
    (encoder_sizes, [16, 3000], "encoder", "(16, 3000)"),
    (decoder_input, 3000, "decoder", "(3000, 16)"),
    (deeper, 400, "encoder", "(16, 16)"),
    (categories, 3000, "value 'c'", "(3001, 4)"),
    (without_input_projection, None, "input projection", "(5, 16)"),
], ids=["wide-encoder", "wide-code", "deep-encoder", "many-categories", "weight-missing"])
def test_a_configuration_beyond_its_weights_is_refused(change, argument, part, shape):
    stored = engine().to_dict()
    change(stored, argument)
    with pytest.raises(ValueError, match=re.escape(f"does not fit its weights: its {part} needs a weight of "
                                                   f"shape {shape}")):
        TarskEngine.from_dict(stored)


def import_in_a_child(module, cls, d, path, refusal=ValueError):
    """The refusal (an error of class `refusal`) that `cls.import_model` gives in a fresh process for
    the model dictionary `d` written to `path`, or for the file's bytes when `d` is bytes, and how
    many MB the process grew by."""
    from orvane.common.yarrel import ModelBinary
    with open(path, "wb") as out:
        if isinstance(d, bytes):
            out.write(d)
        else:
            ModelBinary.from_model_dict(d).serialize(out)
    code = f"""if True:
        import resource, sys
        from {module} import {cls}
        from {refusal.__module__} import {refusal.__qualname__} as refusal
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        try:
            {cls}.import_model(sys.argv[1])
        except refusal as e:
            print(e)
        print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
    """
    out = subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True, text=True,
                         env=dict(os.environ), check=False)
    assert out.returncode == 0, out.stderr
    message, grown_mb = out.stdout.strip().splitlines()
    return message, int(grown_mb)


def test_import_model_refuses_a_file_before_it_allocates_what_it_asks_for(tmp_path):
    from orvane.common.yarrel import ModelBinary
    from orvane.complex.tarsk import TarskSynthesizer
    from orvane.metadata.factory import MetaExtractor

    rng = np.random.default_rng(0)
    df = pd.DataFrame({"x": rng.normal(size=300), "c": rng.choice(["a", "b", "c"], size=300)})
    synth = TarskSynthesizer(MetaExtractor.extract(df))
    synth.preprocess_df(df)  # fitted and ready to export; training adds nothing to this check
    fp = io.BytesIO()
    synth.export_model(fp)
    d = ModelBinary.from_file_or_path(io.BytesIO(fp.getvalue())).get_model_dict()
    # 6000 x 6000 kernels: some 300 MB that the file does not hold
    d["engine"]["config"]["encoder"]["config"]["layer_sizes"] = [6000, 6000]
    message, grown_mb = import_in_a_child("orvane.complex.tarsk", "TarskSynthesizer", d, tmp_path / "wide.bin")
    assert "its encoder needs a weight of shape (128, 6000)" in message
    assert grown_mb < 100


# --- the sequence synthesizers' engine -------------------------------------------------------------

MODELS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "models")


def stored_sequence_engine(name):
    from orvane.common.yarrel import ModelBinary
    return ModelBinary.from_file_or_path(os.path.join(MODELS, f"{name}.model")).get_model_dict()["engine"]


@pytest.mark.parametrize("name", ["events", "series"])
def test_every_stored_sequence_engine_restores(name):
    from orvane.common.generative.velmor import DeepStateSpaceModel
    stored = stored_sequence_engine(name)
    restored = DeepStateSpaceModel.from_dict(stored)
    assert [w.tobytes() for w in restored.get_weights()] == [w.tobytes() for w in stored["weights"]]


@pytest.mark.parametrize("field, value, part, shape", [
    ("capacity", 3000, "initial network", "(8, 3000)"),
    ("id_capacity", 3000, "identifier encoder", "(283, 3000)"),
    ("latent_size", 3000, "initial network", "(3000, 64)"),
    ("num_id_layers", 400, "identifier encoder", "(64, 64)"),
    ("num_time_layers", 400, "transition network", "(64, 64)"),
])
def test_a_sequence_configuration_beyond_its_weights_is_refused(field, value, part, shape):
    import dataclasses

    from orvane.common.generative.velmor import DeepStateSpaceModel
    stored = stored_sequence_engine("events")
    config = stored["config"]
    config["engine_config"] = dataclasses.replace(config["engine_config"], **{field: value})
    with pytest.raises(ValueError, match=re.escape(f"does not fit its weights: its {part} needs a weight of "
                                                   f"shape {shape}")):
        DeepStateSpaceModel.from_dict(stored)


def test_sequence_import_refuses_a_file_before_it_allocates_what_it_asks_for(tmp_path):
    import dataclasses

    from orvane.common.yarrel import ModelBinary
    d = ModelBinary.from_file_or_path(os.path.join(MODELS, "events.model")).get_model_dict()
    config = d["engine"]["config"]
    # 3000 units: some 700 MB of networks and recurrences that the file does not hold
    config["engine_config"] = dataclasses.replace(config["engine_config"], capacity=3000, id_capacity=3000)
    message, grown_mb = import_in_a_child("orvane.complex.brisel", "EventSynthesizer", d, tmp_path / "wide.bin")
    assert "its initial network needs a weight of shape (8, 3000)" in message
    assert grown_mb < 100


def flattened_weight(d):
    k = next(i for i, w in enumerate(d["engine"]["weights"]) if w.ndim == 2)
    d["engine"]["weights"][k] = d["engine"]["weights"][k].reshape(-1)


def doubled_weights(d):
    d["engine"]["weights"] = d["engine"]["weights"] * 2


def unregistered_encoder(d):
    d["engine"]["config"]["encoder"]["class_name"] = "int8"


@pytest.mark.parametrize("name, change, refusal", [
    ("tabular", flattened_weight, "The model file's entry 'engine' does not fit its weights: its "),
    ("events", flattened_weight, "The model file's entry 'engine' does not fit its weights: its "),
    ("series", flattened_weight, "The model file's entry 'engine' does not fit its weights: its "),
    # more weights than the engine's layers take: the layers' own count check, which the shapes' check
    # does not make
    ("tabular", doubled_weights, "The model file's entry 'engine' does not fit its weights: layer "),
    ("events", doubled_weights, "The model file's entry 'engine' does not fit its weights: layer 'velmor_model' has 72 "
                                "weights, but 144 were given."),
    ("tabular", unregistered_encoder,
     "The model file's entry 'engine' holds the encoder 'int8', which is no class of the module registry."),
])
def test_an_import_refuses_an_engine_its_weights_or_the_registry_do_not_fit_as_its_own_check(name, change, refusal):
    """The engine's own checks of its stored form are the import's refusal, not an error of its
    restore that the import's catch-all turns into one."""
    import orvane
    from orvane.common.yarrel import ModelBinary
    from orvane.complex.brisel import EventSynthesizer
    from orvane.complex.gorvath import KelmricSynthesizer
    cls = {"tabular": orvane.TarskSynthesizer, "events": EventSynthesizer, "series": KelmricSynthesizer}[name]
    path = os.path.join(os.path.dirname(__file__), "..", "data", "models", f"{name}.model")
    binary = ModelBinary.from_file_or_path(path)
    d = binary.get_model_dict()
    change(d)
    fp = io.BytesIO()
    ModelBinary.from_model_dict(d, title=binary.title).serialize(fp)
    fp.seek(0)
    with pytest.raises(ValueError, match=f"^{re.escape(refusal)}") as info:
        cls.import_model(fp)
    assert info.value.__cause__ is None
