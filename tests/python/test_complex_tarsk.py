"""The tabular synthesizer on a stand-in engine: construction and the column-model split, training
preparation and the training run, synthesis in batches with association rules, latent encodings,
the model dictionary with export and import, and the faults the synthesizer guards against."""
import contextlib
import dataclasses
import hashlib
import io
import logging
import os
import pickle
import signal
import subprocess
import sys
import threading
import time
import warnings

import numpy as np
import pandas as pd
import pytest
import torch

from tarsk_stand_in import StandInEngine

import orvane
from orvane.common.module import module_registry
from orvane.common.yarrel import ModelBinary
from orvane.common.generative.tarsk import Dataset, TarskEngine
from orvane.complex.tarsk import IncompatibleSynthesizerVersion, TarskSynthesizer, register_engine
from orvane.config import DifferentialPrivacyConfig, TarskConfig
from orvane.metadata.factory import MetaExtractor
from orvane.metadata.rules.association import Association
from orvane.transformer.exceptions import TransformerNotFitError

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(autouse=True)
def stand_in(monkeypatch):
    previous = register_engine(StandInEngine)
    if "resnet" not in module_registry:
        from orvane.common.transformations.resnet import ResnetTransformation

        monkeypatch.setitem(module_registry, "resnet", ResnetTransformation)
    StandInEngine.instances.clear()
    yield
    register_engine(previous)


def frame(n=200, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=n)
    df = pd.DataFrame({
        "x": x,
        "y": np.where(rng.random(n) < 0.2, np.nan, 2 * x + rng.normal(scale=0.1, size=n)),
        "colour": rng.choice(["red", "green", "blue"], size=n),
        "shape": rng.choice(["round", "square"], size=n),
        "id": np.arange(n),
    })
    return df


@pytest.fixture
def df():
    return frame()


@pytest.fixture
def synth(df):
    return TarskSynthesizer(MetaExtractor.extract(df))


def quiet_learn(synth, df, **kwargs):
    synth.learn(df, verbose=0, **kwargs)


# --- construction -----------------------------------------------------------------------------------

def test_construction_builds_every_part(synth):
    assert isinstance(synth.config, TarskConfig) and synth.type_overrides is None
    assert synth._yevran is False and synth._privacy_config is None
    assert synth._losses == {} and synth._steps_per_epoch is None and synth.n_training_epochs is None
    assert list(synth._df_model_shallow) == ["id"]  # an enumeration is always shallow
    assert list(synth._df_model_deep) == ["x", "y", "colour", "shape"]
    engine = synth._engine
    assert isinstance(engine, StandInEngine) and engine.name == "vae"
    assert list(engine.df_value) == ["x", "y", "y_nan", "colour", "shape"]
    assert (engine.encoder.name, engine.decoder.name) == ("encoder", "decoder")
    assert synth.optimizer.name == "optimizer" and synth.optimizer.clipnorm == 1.0
    assert repr(synth) == ("TarskSynthesizer(df_meta=" + repr(synth.df_meta) + ", type_overrides=None)")
    assert TarskSynthesizer.fit is TarskSynthesizer.learn and TarskSynthesizer.sample is TarskSynthesizer.synthesize


def test_synthesizers_without_a_configuration_hold_records_of_their_own(df):
    meta = MetaExtractor.extract(df)
    a, b = TarskSynthesizer(meta), TarskSynthesizer(meta)
    assert a.config == b.config and a.config is not b.config


def test_private_training_leaves_the_callers_record_unchanged(df):
    config = TarskConfig(yevran=True, clip_gradients=3.0)
    synth = TarskSynthesizer(MetaExtractor.extract(df), config=config)
    assert config.clip_gradients == 3.0 and synth.config is config
    assert synth._yevran is True and synth._privacy_config is config.privacy_config
    assert type(synth.optimizer).__name__ == "DPKerasAdamOptimizer"


class Recorder:
    """A network that records the keywords it is built with."""
    calls = []

    def __init__(self, **kwargs):
        Recorder.calls.append(kwargs)
        self.name = kwargs["name"]


@pytest.mark.parametrize("fields, expected", [
    ({"num_layers": 3, "capacity": 16}, {"layer_sizes": [16, 16, 16], "depths": 2, "zolder": True}),
    ({"num_layers": 0, "capacity": 16}, {"output_size": 16, "depths": 2, "zolder": True}),
    ({"num_layers": 1, "capacity": 8, "residual_depths": None, "zolder": False},
     {"layer_sizes": [8], "zolder": False}),
], ids=["layers", "no-layers", "no-depths"])
def test_network_keywords(monkeypatch, df, fields, expected):
    monkeypatch.setitem(module_registry, "recorder", Recorder)
    Recorder.calls = []
    config = TarskConfig(network="recorder", latent_size=4, activation="tanh", **fields)
    TarskSynthesizer(MetaExtractor.extract(df), config=config)
    encoder, decoder = Recorder.calls
    common = dict(expected, activation="tanh")
    assert encoder == dict(common, name="encoder", input_size=fields["capacity"])
    assert decoder == dict(common, name="decoder", input_size=4)


@pytest.mark.parametrize("fields, error, match", [
    ({"network": "nowhere"}, KeyError, "nowhere"),
    ({"optimizer": "rmsprop"}, ValueError, "'optimizer' must be one of: adam, adadelta. Not 'rmsprop'"),
    ({"optimizer": "rmsprop", "yevran": True}, ValueError,
     "'optimizer_privacy' must be one of: adam, adagrad, sgd. Not 'rmsprop'"),
], ids=["network", "optimizer", "private-optimizer"])
def test_construction_errors(df, fields, error, match):
    with pytest.raises(error, match=match):
        TarskSynthesizer(MetaExtractor.extract(df), config=TarskConfig(**fields))


@pytest.mark.parametrize("call", [
    lambda meta: TarskSynthesizer(meta, type_overrides=()),
    lambda meta: TarskSynthesizer.from_df(frame(), annotations="a"),
    lambda meta: TarskSynthesizer.from_df(frame(), model_overrides={}),
], ids=["type_overrides", "annotations", "model_overrides"])
def test_lists_are_checked(df, call):
    with pytest.raises(TypeError, match="has incorrect type \\(expected list"):
        call(MetaExtractor.extract(df))


def test_from_df_builds_an_instance_of_the_calling_class(df):
    class Mine(TarskSynthesizer):
        pass

    synth = Mine.from_df(df, model_overrides=[])
    assert type(synth) is Mine and synth.type_overrides == [] and synth.df_meta.num_rows == len(df)


def test_re_running_the_engine_set_up_binds_the_synthesizers_own_step(df):
    meta = MetaExtractor.extract(df)
    first, second = TarskSynthesizer(meta), TarskSynthesizer(meta)
    assert second._engine.bound_step is second._global_step
    first._init_engine(meta)
    assert first._engine.bound_step is first._global_step


# --- the split ----------------------------------------------------------------------------------------

def split_of(df):
    from orvane.model.factory import ModelFactory

    return TarskSynthesizer._split_df_model(ModelFactory()(MetaExtractor.extract(df)))


@pytest.mark.parametrize("rows, categories, deep", [
    (100, 10, True), (100, 11, False), (50, 7, True), (50, 8, False),
], ids=["100-10", "100-11", "50-7", "50-8"])
def test_square_root_threshold(rows, categories, deep):
    df = pd.DataFrame({"c": [f"v{i % categories}" for i in range(rows)]})
    shallow, deep_part = split_of(df)
    assert ("c" in deep_part) is deep and ("c" in shallow) is not deep
    assert shallow.meta.name == "shallow_models" and deep_part.meta.name == "deep_models"


def test_split_keeps_the_models_themselves(df):
    from orvane.model.factory import ModelFactory

    model = ModelFactory()(MetaExtractor.extract(df))
    shallow, deep = TarskSynthesizer._split_df_model(model)
    assert deep["x"] is model["x"] and shallow["id"] is model["id"]
    assert shallow.meta.annotations == [] and deep.meta.annotations == []


def test_person_models_give_their_hidden_models_to_the_deep_part():
    from orvane.config import PersonLabels
    from orvane.metadata.value.annotation import Person

    df = pd.DataFrame({"title": ["Mr", "Mrs", "Ms", "Mr"] * 10, "first": ["A", "B", "C", "D"] * 10})
    person = Person("person", labels=PersonLabels(title="title", firstname="first"))
    meta = MetaExtractor.extract(df, annotations=[person])
    synth = TarskSynthesizer(meta)
    assert list(synth._df_model_shallow) == ["person"] and synth._df_model_shallow.meta.annotations == ["person"]
    hidden = synth._df_model_shallow["person"].hidden_model_gender
    assert list(synth._df_model_deep.values()) == [hidden] and synth._df_model_deep.meta.annotations == []


def test_a_company_named_after_its_country_learns_the_country_and_survives_export():
    from faker import Factory

    from orvane.config import CompanyLabels
    from orvane.metadata.value.annotation import Company

    suffixes = {}
    rows = []
    for i, (locale, country) in enumerate([("en_US", "US"), ("de_DE", "DE"), ("fr_FR", "FR")] * 40):
        fake = Factory.create(locale)
        suffixes[country] = set(fake.provider("faker.providers.company").company_suffixes)
        rows.append({"co": f"Firm {i}", "suf": fake.company_suffix(), "cc": country, "x": float(i % 7)})
    df = pd.DataFrame(rows)
    company = Company("company", labels=CompanyLabels(name="co", suffix="suf", country="cc"))
    synth = TarskSynthesizer(MetaExtractor.extract(df, annotations=[company]))
    assert list(synth._df_model_shallow) == ["company"] and list(synth._df_model_deep) == ["x", "cc"]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        synth.learn(df, num_iterations=5)
    restored = TarskSynthesizer.import_model(exported(synth))
    for model in (synth, restored):
        out = model.synthesize(60)
        assert list(out.columns) == list(df.columns) and set(out["cc"]) <= {"US", "DE", "FR"}
        assert all(suffix in suffixes[country] for suffix, country in zip(out["suf"], out["cc"]))


def test_a_model_no_rule_places_is_refused_at_construction(df):
    from orvane.model.base import Model

    class Odd(Model):
        pass

    meta = MetaExtractor.extract(df)
    with pytest.raises(TypeError, match="The column model Odd of 'x' is neither a continuous nor a discrete model"):
        TarskSynthesizer(meta, type_overrides=[Odd(meta["x"])])


def test_unextracted_metadata_is_named_also_without_assertions():
    script = (
        "import pandas as pd\n"
        "from orvane.complex.tarsk import TarskSynthesizer\n"
        "from orvane.metadata.exceptions import MetaNotExtractedError\n"
        "from orvane.metadata.factory import MetaExtractor\n"
        "from orvane.model.factory import ModelFactory\n"
        "meta = MetaExtractor.extract(pd.DataFrame({'a': [1.0, 2.0]}))\n"
        "meta.num_rows = None\n"
        "try:\n"
        "    TarskSynthesizer._split_df_model(ModelFactory()(meta))\n"
        "except MetaNotExtractedError as e:\n"
        "    print('refused:', e)\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-O", "-c", script], capture_output=True, text=True, env=env)
    assert "refused: The metadata of the data-frame model was never extracted" in out.stdout, out.stderr


def test_metadata_of_an_empty_frame_is_refused():
    meta = MetaExtractor.extract(pd.DataFrame({"a": pd.Series([], dtype=float)}))
    with pytest.raises(ValueError, match="extracted from a frame without rows"):
        TarskSynthesizer(meta)


# --- training -------------------------------------------------------------------------------------------

@pytest.mark.parametrize("iterations, epochs", [(99, 2), (100, 2), (101, 3), (1, 1), (0, 0)])
def test_iterations_run_whole_epochs_of_fifty_steps(synth, df, iterations, epochs):
    quiet_learn(synth, df, num_iterations=iterations)
    fit = synth._engine.fits[-1]
    assert (fit["epochs"], fit["steps_per_epoch"], fit["verbose"]) == (epochs, 50, 0)
    assert synth.optimizer.iterations == 50 * epochs and synth.n_training_epochs == epochs
    assert synth._steps_per_epoch == 50


@pytest.mark.parametrize("iterations, epochs", [(99, 2), (50, 1), (0, 0), (-1, 0), (-100, -2)])
def test_epochs_from_iterations(iterations, epochs):
    assert TarskSynthesizer._calculate_epochs_from_iterations(iterations) == epochs
    with pytest.raises(ZeroDivisionError):
        TarskSynthesizer._calculate_epochs_from_iterations(10, steps_per_epoch=0)


def test_learning_again_continues_the_same_engine(synth, df):
    quiet_learn(synth, df, num_iterations=100)
    quiet_learn(synth, df.iloc[:150], num_iterations=100)
    assert synth.n_training_epochs == 4 and len(synth._engine.compiled) == 2
    assert synth.df_meta.num_rows == len(df)  # extracted once, never refreshed


@pytest.mark.parametrize("kwargs, error, match", [
    ({"num_iterations": True}, TypeError, "'num_iterations' has incorrect type \\(expected int, got bool"),
    ({"num_iterations": 100.0}, TypeError, "'num_iterations' has incorrect type \\(expected int, got float"),
    ({"num_iterations": -1}, ValueError, "num_iterations must not be negative"),
    ({"callbacks": ()}, ValueError, "^'callbacks' parameter must be a list of callbacks or None but 'tuple' was given\\.$"),
    ({"verbose": None}, TypeError, "'verbose' has incorrect type \\(expected int, got NoneType"),
], ids=["bool", "float", "negative", "tuple", "verbose"])
def test_learn_checks_its_arguments_before_anything(synth, df, kwargs, error, match):
    with pytest.raises(error, match=match):
        synth.learn(df, **kwargs)
    assert synth._engine.compiled == [] and synth._steps_per_epoch is None


def test_an_empty_training_frame_is_refused(synth, df):
    with pytest.raises(ValueError, match="The training frame holds no rows"):
        synth.learn(df.iloc[:0], num_iterations=10)
    assert synth._engine.fits == []


def test_the_callers_callback_list_is_left_as_it_was(synth, df):
    from orvane.common.callbacks import Callback

    mine = [Callback(), Callback()]
    quiet_learn(synth, df, num_iterations=50, callbacks=mine)
    given = synth._engine.fits[-1]["callbacks"]
    assert len(mine) == 2 and given[:2] == mine and type(given[2]).__name__ == "SimpleManager"


@pytest.mark.parametrize("verbose, fit_verbose, manager_verbose", [(1, 0, 1), (-2, 2, 0), (0, 0, 0)])
def test_verbosity_goes_to_the_managers_or_the_training_loop(synth, df, verbose, fit_verbose, manager_verbose,
                                                            capsys):
    synth.learn(df, num_iterations=50, verbose=verbose)
    fit = synth._engine.fits[-1]
    assert fit["verbose"] == fit_verbose and fit["callbacks"][-1]._verbose == manager_verbose


def test_open_ended_learning_stops_by_itself(synth, df):
    quiet_learn(synth, df)
    fit = synth._engine.fits[-1]
    assert fit["epochs"] == 400 and [type(c).__name__ for c in fit["callbacks"]] == ["LearningManager",
                                                                                     "ReduceLROnPlateau"]
    assert 0 < synth.n_training_epochs < 400


class FixedSteps(StandInEngine):
    """Takes `steps_left` steps (or all it is given), ignoring the callbacks."""
    steps_left = None

    def fit(self, data, steps_per_epoch, epochs, callbacks, verbose):
        self.fits.append({"epochs": epochs, "callbacks": callbacks})
        steps = epochs * steps_per_epoch if self.steps_left is None else self.steps_left
        for _ in range(steps):
            self.optimizer.minimize(((self.weight - 1.0) ** 2).sum(), [self.weight])


@pytest.mark.parametrize("steps_left, warned", [(None, True), (399, False)], ids=["all-steps", "stopped-early"])
def test_unfinished_warning_counts_the_steps_of_this_run(df, steps_left, warned):
    register_engine(FixedSteps)
    synth = TarskSynthesizer(MetaExtractor.extract(df))
    quiet_learn(synth, df, num_iterations=100)
    synth._engine.steps_left = steps_left
    data = synth.create_tf_dataset(synth.preprocess_df(df))
    import warnings

    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        synth.fit_engine(data, steps_per_epoch=1, verbose=0)
    texts = [str(w.message) for w in record]
    assert ("Model possibly hasn't finished learning. Consider calling synth.learn(df) again to improve "
            "modelling performance." in texts) is warned
    kinds = [type(c).__name__ for c in synth._engine.fits[-1]["callbacks"]]
    assert synth._engine.fits[-1]["epochs"] == 400 and kinds == ["LearningManager", "ReduceLROnPlateau"]


def with_cells(df, name, cells):
    """The frame with column `name` holding `cells` (Python objects), under index labels that are
    not row positions."""
    df = df.assign(**{name: pd.Series(cells, index=df.index, dtype=object)})
    df.index = df.index + 100
    return df


@pytest.mark.parametrize("name, cells, refused", [
    ("x", ["x"] * 200, "200 of its 200 values cannot be read as one, such as 'x' at row position 0"),
    ("x", ["1.5", None, "2.5", None] + ["sun"] * 196,
     "196 of its 198 values cannot be read as one, such as 'sun' at row position 4"),
    # a counter, learned by a shallow model and never transformed
    ("id", [f"row {i}" for i in range(200)],
     "200 of its 200 values cannot be read as one, such as 'row 0' at row position 0"),
], ids=["deep-words", "deep-mostly-words", "counter-words"])
def test_texts_where_the_metadata_says_numbers_are_refused(synth, df, name, cells, refused):
    with pytest.raises(ValueError, match=f"^Column '{name}' is described as numbers, but its values are not "
                                         f"numbers: {refused}.$"):
        synth.learn(with_cells(df, name, cells), num_iterations=5)
    assert synth._engine.compiled == [] and synth._engine.fits == []


@pytest.mark.parametrize("cells, refused", [
    # a fifth of the amounts carry a unit: below half, but values all the same
    (["12 kg" if i % 5 == 1 else str(i) for i in range(200)],
     "40 of its 200 values cannot be read as one, such as '12 kg' at row position 1"),
    # one amount with a thousands separator, after a marker that is rightly missing
    (["?"] + ["1,234"] + [str(i) for i in range(198)],
     "2 of its 200 values cannot be read as one, such as '1,234' at row position 1"),
], ids=["units", "separator"])
def test_amounts_the_reading_cannot_take_are_refused(synth, df, cells, refused):
    with pytest.raises(ValueError, match=f"^Column 'x' is described as numbers, but {refused}: a text with digits "
                                         "is a value, not a missing one.$"):
        synth.learn(with_cells(df, "x", cells), num_iterations=5)
    assert synth._engine.fits == []


@pytest.mark.parametrize("cells", [
    [None if i % 5 == 0 else float(i) for i in range(200)],
    [None if i % 5 == 0 else str(i / 7) for i in range(200)],
    ["?" if i % 10 == 0 else str(i / 7) for i in range(200)],
], ids=["numbers-and-none", "texts-of-numbers", "a-few-markers"])
def test_numbers_given_as_objects_with_missing_values_still_learn(synth, df, cells):
    quiet_learn(synth, with_cells(df, "y", cells), num_iterations=5)
    assert len(synth._engine.fits) == 1
    missing = synth.preprocess_df(with_cells(df, "y", cells))["y_nan"]
    assert missing.tolist() == [2 if c is None or c == "?" else 1 for c in cells]  # the indicator's codes


def test_nothing_to_learn_fits_the_shallow_models_only():
    df = pd.DataFrame({"id": np.arange(30)})
    synth = TarskSynthesizer(MetaExtractor.extract(df))
    mine = []
    synth.learn(df, num_iterations=100, callbacks=mine)
    assert synth._engine.compiled == [] and synth._engine.fits == [] and synth.n_training_epochs is None
    assert synth.fit_engine(None, epochs=1, callbacks=mine) is None and mine == []
    out = synth.synthesize(5)
    assert out["id"].tolist() == [0, 1, 2, 3, 4]


def test_category_frequencies_come_from_the_training_frame(synth, df):
    pre = synth.preprocess_df(df)
    value = synth._engine.df_value["colour"]
    shares = pre["colour"].value_counts(normalize=True)
    expected = [shares.get(code, 0.0) for code in range(4)]
    np.testing.assert_allclose(value.frequencies.numpy(), expected, rtol=1e-6)
    assert value.frequencies.numpy()[0] == 0.0


def with_missing_colours(df):
    df = df.copy()
    df.loc[df.index % 4 == 0, "colour"] = None
    return df


def test_category_frequencies_hold_the_share_of_missing_values(df, recwarn):
    df = with_missing_colours(df)
    synth = TarskSynthesizer(MetaExtractor.extract(df))
    synth.preprocess_df(df)
    value = synth._engine.df_value["colour"]
    shares = value.frequencies.numpy()
    # blue, green, red, then the missing values' own code; code 0 (unseen values) never occurs
    assert value.num_categories == 4 and len(shares) == 5
    assert shares[0] == 0.0 and shares[4] == pytest.approx(0.25)
    assert not [w for w in recwarn if "codes outside" in str(w.message)]


def test_codes_outside_a_categorical_value_are_reported(synth, df):
    wider = df.copy()
    wider.loc[:9, "colour"] = "violet"
    with pytest.warns(UserWarning, match="Column 'colour' of the training frame holds codes outside the 4 codes"):
        synth.preprocess_df(wider)


# --- dataset and callbacks --------------------------------------------------------------------------

@pytest.mark.parametrize("buffer_size, shuffle_buffer, expected", [
    (None, None, 200), (50, None, 50), (5000, None, 200), (50, 7, 7),
])
def test_shuffle_buffer(df, buffer_size, shuffle_buffer, expected):
    synth = TarskSynthesizer(MetaExtractor.extract(df), config=TarskConfig(buffer_size=buffer_size, batch_size=64))
    data = synth.create_tf_dataset(synth.preprocess_df(df), shuffle_buffer=shuffle_buffer)
    # The stages in the order of the record: shuffle, endless repeat, batches of one, batches.
    assert isinstance(data, Dataset) and data.num_rows == 200
    assert data.stages == [("shuffle", expected), ("repeat", None), ("batch", 1), ("batch", 64)]


@pytest.mark.parametrize("batch_size, error, match", [
    (0, ValueError, "a batch size of 0 is out of range"),
    (2.0, TypeError, "Argument 'batch_size' has incorrect type"),
    (2**64, ValueError, "batch_size must be a number an int64 holds"),
], ids=["zero", "float", "beyond-int64"])
def test_a_batch_size_is_checked_once_by_the_stream(df, batch_size, error, match):
    synth = TarskSynthesizer(MetaExtractor.extract(df), config=TarskConfig(batch_size=batch_size))
    with pytest.raises(error, match=match):
        synth.create_tf_dataset(synth.preprocess_df(df))


def test_a_buffer_size_that_is_no_integer_is_refused(df):
    synth = TarskSynthesizer(MetaExtractor.extract(df), config=TarskConfig(buffer_size=50.0))
    with pytest.raises(TypeError, match="Expected int, got float"):
        synth.create_tf_dataset(synth.preprocess_df(df))


@pytest.mark.parametrize("shuffle_buffer", [300, 16], ids=["whole", "small"])
def test_every_pass_gives_every_row_once_in_full_batches(df, shuffle_buffer):
    torch.manual_seed(0)
    synth = TarskSynthesizer(MetaExtractor.extract(df), config=TarskConfig(batch_size=64))
    pre = synth.preprocess_df(df)
    data = synth.create_tf_dataset(pre, shuffle_buffer=shuffle_buffer)
    stream = iter(data)
    batches = [next(stream) for _ in range(25)]  # 1600 rows: 8 passes over 200 rows
    assert all(b["x"].shape == (64, 1) and b["x"].dtype == torch.float32 for b in batches)
    assert batches[0]["colour"].dtype == torch.int64 and set(batches[0]) == set(pre.columns)
    xs = torch.cat([b["x"][:, 0] for b in batches]).numpy()
    expected = np.sort(pre["x"].to_numpy())
    for p in range(8):
        np.testing.assert_array_equal(np.sort(xs[200 * p:200 * (p + 1)]), expected)
    assert not np.array_equal(xs[:200], pre["x"].to_numpy())


def test_private_callbacks_count_the_rows_trained_on(df):
    budget = DifferentialPrivacyConfig(epsilon=100.0)
    synth = TarskSynthesizer(MetaExtractor.extract(df), config=TarskConfig(yevran=True, batch_size=50,
                                                                           privacy_config=budget))
    synth.learn(df.iloc[:120], num_iterations=50, verbose=0)
    privacy, manager = synth._engine.fits[-1]["callbacks"]
    assert type(privacy).__name__ == "DifferentialPrivacyCallback" and privacy.data_size == 120
    assert manager.steps == 50
    spent = synth.epsilon
    assert isinstance(spent, float) and spent > 0
    synth.learn(df, num_iterations=50, verbose=0)
    assert synth.epsilon > spent  # cumulative over runs
    assert [e["steps"] for e in synth._engine.privacy_ledger] == [50, 50]


def test_a_budget_that_cannot_pay_for_one_step_is_refused_before_training(df):
    budget = DifferentialPrivacyConfig(epsilon=1e-3)
    synth = TarskSynthesizer(MetaExtractor.extract(df), config=TarskConfig(yevran=True, batch_size=50,
                                                                           privacy_config=budget))
    with pytest.raises(ValueError, match=r"^The privacy budget of epsilon 0\.001 cannot pay for a single training "
                                         r"step, which spends epsilon [0-9.]+ \(batch size 50 of 200 rows"):
        quiet_learn(synth, df, num_iterations=10)
    assert synth.optimizer.iterations == 0 and synth.epsilon is None
    assert getattr(synth._engine, "privacy_ledger", None) is None


def test_epsilon_is_none_without_privacy(synth, df):
    synth._engine.epsilon = 1.5
    assert synth.epsilon is None


NOT_LEARNED = r"^TarskSynthesizer has not learned yet: call its learn\(df_train, num_iterations\) first\.$"


@pytest.mark.parametrize("call, error, match", [
    (lambda s, df: s.learn(df["x"], num_iterations=10), TypeError,
     r"^Argument 'df_train' has incorrect type \(expected DataFrame, got Series\)$"),
    (lambda s, df: s.learn(df.to_dict(), num_iterations=10), TypeError,
     r"^Argument 'df_train' has incorrect type \(expected DataFrame, got dict\)$"),
    (lambda s, df: s.synthesize(5), TransformerNotFitError, NOT_LEARNED),
    (lambda s, df: s._encode_deterministic(df), TransformerNotFitError, NOT_LEARNED),
], ids=["learn-series", "learn-dict", "synthesize-unlearned", "reconstruct-unlearned"])
def test_common_mistakes_are_named_plainly(synth, df, call, error, match):
    with pytest.raises(error, match=match):
        call(synth, df)
    assert synth._engine.compiled == [] and synth._engine.synthesize_calls == []


# --- synthesis ------------------------------------------------------------------------------------------

@pytest.fixture
def trained(synth, df):
    torch.manual_seed(0)
    np.random.seed(0)
    quiet_learn(synth, df, num_iterations=100)
    return synth


def test_synthesis_keeps_columns_dtypes_and_missing_shares(trained, df):
    out = trained.synthesize(4000)
    assert list(out.columns) == list(df.columns) and len(out) == 4000
    assert (out.dtypes == df.dtypes).all()
    assert abs(out["y"].isna().mean() - df["y"].isna().mean()) < 0.03
    assert set(out["colour"]) == set(df["colour"])
    assert abs(out["x"].mean() - df["x"].mean()) < 0.15


@pytest.mark.parametrize("num_rows", [2**63, 10**30])
def test_a_count_no_int64_holds_is_refused(trained, num_rows):
    with pytest.raises(ValueError, match=f"^num_rows must be a number an int64 holds .*, got {num_rows}$"):
        trained.synthesize(num_rows)


@pytest.mark.parametrize("batch, num_rows, calls, progress", [
    (None, 999, [999], [0, 98, 100]),
    (1000, 999, [999], [0, 98, 100]),
    (100, 250, [50, 100, 100], [0, 49, 98, 100]),
    (250, 250, [250], [0, 98, 100]),
    (25, 100, [25, 25, 25, 25], [0, 24, 49, 74, 98, 100]),
], ids=["unbounded", "larger", "remainder-first", "equal", "four"])
def test_batches_and_progress(trained, batch, num_rows, calls, progress):
    trained.config.synthesis_batch_size = batch
    seen = []
    out = trained.synthesize(num_rows, progress_callback=seen.append)
    assert [n for n, _ in trained._engine.synthesize_calls] == calls
    assert seen == progress and len(out) == num_rows and list(out.index) == list(range(num_rows))


@pytest.mark.parametrize("num_rows, error, match", [
    (0, ValueError, "Given 'num_rows' must be greater than zero, given '0'."),
    (-3, ValueError, "Given 'num_rows' must be greater than zero, given '-3'."),
    (True, TypeError, "'num_rows' has incorrect type \\(expected int, got bool"),
])
def test_row_counts(trained, num_rows, error, match):
    seen = []
    with pytest.raises(error, match=match):
        trained.synthesize(num_rows, progress_callback=seen.append)
    assert seen == ([] if error is TypeError else [0])


@pytest.mark.parametrize("batch", [0, -5], ids=["zero", "negative"])
def test_a_synthesis_batch_size_below_one_is_refused(trained, batch):
    trained.config.synthesis_batch_size = batch
    with pytest.raises(ValueError, match=f"synthesis_batch_size must be a positive number of rows or None, not {batch}"):
        trained.synthesize(10)
    assert trained._engine.synthesize_calls == []


@pytest.mark.parametrize("batch", [None, 60], ids=["one-call", "batched"])
def test_only_rules_the_engine_learns_reach_it(df, caplog, batch):
    rules = [Association(["colour"]), Association(["id"]), Association(["shape"], ["x"]), Association([], ["y"])]
    meta = MetaExtractor.extract(df)
    meta.associations.extend(rules)
    synth = TarskSynthesizer(meta, config=TarskConfig(synthesis_batch_size=batch))
    quiet_learn(synth, df, num_iterations=50)
    with caplog.at_level(logging.WARNING, logger="orvane.complex.tarsk"):
        synth.synthesize(120)
    for _, given in synth._engine.synthesize_calls:
        assert given == [rules[0], rules[3]]
    warnings = [r.getMessage() for r in caplog.records if r.name == "orvane.complex.tarsk"]
    assert warnings == ["Association rules are requested for the following columns that are not learned by the "
                        "deep engine: ['id', 'shape'], associations are currently only supported for columns "
                        "modelled by the deep engine. These will be ignored."]


@pytest.mark.parametrize("names, given, expected", [
    # colour (blue, green, red) has missing values: its axis gets a last slot, allowing with a
    # missing colour what the mask allows with some colour; square never occurs, so not even then
    (["colour", "shape"], [[1, 0], [1, 0], [0, 0]], [[1, 0], [1, 0], [0, 0], [1, 0]]),
    (["shape", "colour"], [[1, 0, 1], [0, 1, 0]], [[1, 0, 1, 1], [0, 1, 0, 1]]),
], ids=["first-axis", "second-axis"])
def test_rules_over_columns_with_missing_values_get_a_slot_for_them(df, names, given, expected):
    df = with_missing_colours(df)
    rule = Association(names, binding_mask=np.array(given))
    meta = MetaExtractor.extract(df)
    meta.associations.append(rule)
    synth = TarskSynthesizer(meta)
    quiet_learn(synth, df, num_iterations=50)
    synth.synthesize(20)
    (_, [drawn]), = synth._engine.synthesize_calls
    assert drawn is not rule and drawn.associations == names
    np.testing.assert_array_equal(drawn.binding_mask, expected)
    assert rule.binding_mask.tolist() == given  # the metadata's rule is left as it was


def test_a_mask_that_has_the_slot_already_reaches_the_engine_as_it_is(df):
    df = with_missing_colours(df)
    rule = Association(["colour"], binding_mask=np.array([1, 0, 1, 1]))
    meta = MetaExtractor.extract(df)
    meta.associations.append(rule)
    synth = TarskSynthesizer(meta)
    quiet_learn(synth, df, num_iterations=50)
    synth.synthesize(20)
    assert synth._engine.synthesize_calls[0][1] == [rule]


def test_overlapping_rules_are_refused_before_the_engine_runs(trained):
    from orvane.metadata.rules.exceptions import AssociatedRuleOverlap

    trained.df_meta.associations.extend([Association(["colour"]), Association(["colour", "shape"])])
    with pytest.raises(AssociatedRuleOverlap, match="Column colour occurs in more than one association"):
        trained.synthesize(5)
    assert trained._engine.synthesize_calls == []


def test_metadata_without_columns_gives_rows_without_columns(trained):
    trained.df_meta.columns = []
    seen = []
    out = trained.synthesize(3, progress_callback=seen.append)
    assert out.shape == (3, 0) and seen == [0]


@pytest.mark.parametrize("name", ["cars.csv", "diamonds.csv", "penguins.csv", "seattle-weather.csv", "stocks.csv",
                                  "taxis.csv", "titanic.csv"])
def test_every_shared_frame_goes_the_whole_road(shared_frame, name):
    df = shared_frame(name).head(3000)
    torch.manual_seed(0)
    np.random.seed(0)
    synth = TarskSynthesizer(MetaExtractor.extract(df))
    quiet_learn(synth, df, num_iterations=50)
    out = synth.synthesize(len(df))
    assert list(out.columns) == list(df.columns) and len(out) == len(df)
    assert (out.dtypes == df.dtypes).all(), (out.dtypes, df.dtypes)
    np.testing.assert_allclose(out.isna().mean(), df.isna().mean(), atol=0.05)


# --- latent encodings and feeds ----------------------------------------------------------------------

def test_encodings_keep_the_given_order_and_frame(trained, df):
    given = df.iloc[:3].copy()
    given.index = [10, 20, 30]
    given.loc[20, "id"] = np.nan
    before = given.copy()
    latent = trained._encode(given)
    assert list(latent.columns) == ["m_0", "m_1", "s_0", "s_1"] and list(latent.index) == [0, 1, 2]
    rebuilt = trained._encode_deterministic(given)
    assert list(rebuilt.index) == [10, 20, 30] and list(rebuilt.columns) == list(df.columns)
    assert not rebuilt["id"].isna().any()  # filled from the shallow models
    kept = trained._encode_deterministic(given, produce_nans=True)
    assert kept["id"].isna().tolist() == [False, True, False]
    pd.testing.assert_frame_equal(given, before)


def test_feed_dict_gives_one_column_tensor_per_learned_value(trained, df):
    pre = trained._fit_transform_df(df)
    feed = trained._get_data_feed_dict(pre)
    assert list(feed) == ["x", "y", "y_nan", "colour", "shape"]
    assert feed["x"].shape == (len(df), 1) and feed["x"].dtype == torch.float32
    assert feed["colour"].dtype == torch.int64
    assert trained._get_data_feed_dict(pre.iloc[:0])["x"].shape == (0, 1)


def test_losses(trained, df):
    assert trained._get_losses() == {} and trained._get_losses() is trained._losses
    feed = trained._get_data_feed_dict(trained._fit_transform_df(df))
    assert trained._get_losses(feed)["columns"] == sorted(feed)
    with pytest.raises(TypeError, match="'data' has incorrect type \\(expected dict, got list"):
        trained._get_losses([])


def test_diagnostics_mark_each_part(trained):
    d = trained.diagnostics()
    assert list(d) == ["id", "x", "y", "colour", "shape"]
    assert d["id"]["is_deep"] is False and all(d[c]["is_deep"] is True for c in ["x", "y", "colour", "shape"])


# --- model dictionary, export and import ----------------------------------------------------------

KEYS = ["name", "global_step", "config", "type_overrides", "yevran", "privacy_config", "epsilon", "privacy_ledger",
        "df_meta", "df_model", "df_model_shallow", "df_model_deep", "df_transformer", "engine"]


def exported(synth, **kwargs):
    buf = io.BytesIO()
    synth.export_model(buf, **kwargs)
    buf.seek(0)
    return buf


def test_model_dictionary(trained):
    d = trained._get_variables()
    assert list(d) == KEYS and d["config"] == dataclasses.asdict(trained.config)
    assert (d["yevran"], d["privacy_config"], d["epsilon"]) == (False, None, None)
    binary = ModelBinary.from_file_or_path(exported(trained))
    assert binary.title == "TarskSynthesizer" and binary.author == "SDK-v" + orvane.__version__
    assert list(binary.get_model_dict()) == KEYS + ["version"]


def test_import_restores_a_synthesizer_that_synthesizes_the_same(trained):
    trained._global_step.fill_(7)
    restored = TarskSynthesizer.import_model(exported(trained))
    assert type(restored) is TarskSynthesizer and restored.config == trained.config
    assert restored.df_meta == trained.df_meta and int(restored._global_step) == 7
    assert restored.n_training_epochs is None and restored._get_losses() == {}
    assert restored.optimizer is not trained.optimizer and restored.optimizer.iterations == 0
    for synth in (trained, restored):
        torch.manual_seed(3)
        np.random.seed(3)
        synth.out = synth.synthesize(300)
    pd.testing.assert_frame_equal(trained.out, restored.out)
    quiet_learn(restored, frame(seed=1), num_iterations=50)
    assert restored.n_training_epochs == 1


def test_a_fresh_process_synthesizes_the_same(trained, tmp_path):
    path = tmp_path / "model.bin"
    with open(path, "wb") as fp:
        trained.export_model(fp)
    torch.manual_seed(5)
    np.random.seed(5)
    expected = trained.synthesize(200)
    script = (
        "import sys, numpy as np, torch, tarsk_stand_in\n"
        "tarsk_stand_in.install()\n"
        "from orvane.complex.tarsk import TarskSynthesizer\n"
        f"synth = TarskSynthesizer.import_model({str(path)!r})\n"
        "torch.manual_seed(5); np.random.seed(5)\n"
        "synth.synthesize(200).to_pickle(sys.argv[1])\n"
    )
    out = tmp_path / "out.pkl"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([HERE] + sys.path))
    run = subprocess.run([sys.executable, "-c", script, str(out)], capture_output=True, text=True, env=env)
    assert run.returncode == 0, run.stderr
    pd.testing.assert_frame_equal(pd.read_pickle(out), expected)


def test_a_model_file_naming_an_outside_callable_runs_nothing(trained, tmp_path):
    marker = tmp_path / "ran"

    class Touch:
        def __reduce__(self):
            return (os.system, (f"touch {marker}",))

    d = ModelBinary.from_file_or_path(exported(trained)).get_model_dict()
    d["type_overrides"] = [Touch()]
    buf = io.BytesIO()
    ModelBinary(body=pickle.dumps(d, protocol=3)).serialize(buf)
    buf.seek(0)
    with pytest.raises(pickle.UnpicklingError, match="system"):
        TarskSynthesizer.import_model(buf)
    assert not marker.exists()


def test_truncated_model_file_is_refused(trained):
    from orvane.common.yarrel import BinaryDeserializeException

    data = exported(trained).getvalue()
    with pytest.raises(BinaryDeserializeException):
        TarskSynthesizer.import_model(io.BytesIO(data[: len(data) // 2]))


def test_a_model_file_whose_bytes_changed_is_refused_or_reads_the_same(df, real_engine):
    """Every byte of the record around the body changed in turn, and a spread of the body's: each
    file is refused or gives the very body that was stored, so never a changed model."""
    from orvane.common.yarrel import BinaryDeserializeException

    synth = TarskSynthesizer(MetaExtractor.extract(df), config=TarskConfig(**SMALL))
    quiet_learn(synth, df, num_iterations=50)
    data = exported(synth).getvalue()
    body = ModelBinary.from_file_or_path(io.BytesIO(data)).body
    start = data.index(body)
    end = start + len(body)
    positions = [*range(start), *np.linspace(start, end - 1, 600).astype(int), *range(end, len(data))]
    read_back = 0
    for pos in positions:
        for flip in (0x01, 0xFF):
            changed = bytearray(data)
            changed[pos] ^= flip
            try:
                binary = ModelBinary.from_file_or_path(io.BytesIO(bytes(changed)))
            except Exception:
                continue
            read_back += 1
            assert binary.body == body, f"byte {pos} of {len(data)} changed the body"
    assert read_back > 0  # a protocol number of 5 reads the same record
    # import_model refuses a body whose bytes changed, wherever they are.
    for pos in (start + 10, (start + end) // 2, end - 3):
        changed = bytearray(data)
        changed[pos] ^= 0x01
        with pytest.raises(BinaryDeserializeException) as info:
            TarskSynthesizer.import_model(io.BytesIO(bytes(changed)))
        assert "The model file is damaged" in str(info.value.args[0])


@pytest.mark.parametrize("version, accepted", [
    ("2.8", True), ("2.8.0", True), ("2.10.1", True), ("3.0", True),
    ("2.7.9", False), ("1.12", False), ("2.8rc1", False), ("2.8.dev0", False), (None, False),
])
def test_version_check(version, accepted):
    d = {} if version is None else {"version": version}
    if accepted:
        assert TarskSynthesizer.check_model_dict_compatibility(d) is None
    else:
        with pytest.raises(IncompatibleSynthesizerVersion) as info:
            TarskSynthesizer.check_model_dict_compatibility(d)
        assert str(info.value) == f"Attemped to load model with version: {version}. Required: >= 2.8"
        assert isinstance(info.value, ValueError)


def test_the_version_is_checked_before_anything_is_rebuilt(trained, monkeypatch):
    d = ModelBinary.from_file_or_path(exported(trained)).get_model_dict()
    d["version"] = "2.7"
    buf = io.BytesIO()
    ModelBinary.from_model_dict(d).serialize(buf)
    buf.seek(0)
    calls = []
    monkeypatch.setattr(StandInEngine, "from_dict", classmethod(lambda cls, d: calls.append(d)))
    with pytest.raises(IncompatibleSynthesizerVersion):
        TarskSynthesizer.import_model(buf)
    assert calls == []


def test_import_through_a_subclass_gives_the_synthesizer(trained):
    class Mine(TarskSynthesizer):
        _MIN_COMPATIBLE_VERSION = None

    assert type(Mine.import_model(exported(trained))) is TarskSynthesizer


def test_restoring_without_optional_keys_and_with_a_none_config(trained):
    d = trained._get_variables()
    for key in ["config", "type_overrides", "yevran", "privacy_config", "epsilon", "privacy_ledger"]:
        del d[key]
    restored = TarskSynthesizer._from_dict(d)
    assert restored.config == TarskConfig() and restored._engine.epsilon is None and restored._yevran is False
    d["config"] = None
    with pytest.raises(TypeError, match="argument after \\*\\* must be a mapping, not NoneType"):
        TarskSynthesizer._from_dict(d)
    d["config"] = {}
    d["name"] = "other"
    with pytest.raises(AssertionError):
        TarskSynthesizer._from_dict(d)
    del d["engine"]
    with pytest.raises(KeyError, match="engine"):
        TarskSynthesizer._from_dict(d)


def test_private_synthesizer_restores_its_spend(df):
    budget = DifferentialPrivacyConfig(epsilon=100.0)
    synth = TarskSynthesizer(MetaExtractor.extract(df), config=TarskConfig(yevran=True, batch_size=50,
                                                                           privacy_config=budget))
    synth.learn(df, num_iterations=50, verbose=0)
    restored = TarskSynthesizer.import_model(exported(synth))
    assert restored.epsilon == synth.epsilon and type(restored.optimizer).__name__ == "DPKerasAdamOptimizer"
    assert restored._privacy_config == synth._privacy_config
    restored.learn(df, num_iterations=50, verbose=0)
    assert restored.epsilon > synth.epsilon


@pytest.mark.parametrize("kwargs, match", [
    ({"title": None}, "'title' has incorrect type \\(expected str, got NoneType"),
    ({"author": 1}, "'author' has incorrect type \\(expected str, got int"),
])
def test_export_checks_its_texts(trained, kwargs, match):
    buf = io.BytesIO()
    with pytest.raises(TypeError, match=match):
        trained.export_model(buf, **kwargs)
    assert buf.getvalue() == b""


# --- the real engine: the native stream, interrupts ------------------------------------------------

SMALL = dict(capacity=16, latent_size=4, num_layers=1, batch_size=32)


@pytest.fixture
def real_engine():
    register_engine(TarskEngine)  # the stand-in fixture puts the real engine back afterwards


def test_training_reads_the_stream_without_python(df, real_engine, caplog):
    synth = TarskSynthesizer(MetaExtractor.extract(df), config=TarskConfig(**SMALL))
    with caplog.at_level(logging.DEBUG, logger="orvane.common.generative.tarsk"):
        quiet_learn(synth, df, num_iterations=100)
    fits = [r.getMessage() for r in caplog.records if r.getMessage().startswith("fit:")]
    assert fits == ["fit: 100 steps, 0 batches read through Python"]


class SignalAfter:
    """A callback that, when training begins, has SIGINT sent to this process `seconds` later;
    the test's handler raises KeyboardInterrupt.  It defines no other hook, so no Python code runs
    between the steps."""

    def __init__(self, seconds):
        self.timer = threading.Timer(seconds, os.kill, (os.getpid(), signal.SIGINT))

    def on_train_begin(self, logs=None):
        self.timer.start()


@contextlib.contextmanager
def interrupts():
    armed = [True]

    def handler(signum, frame):
        if armed[0]:
            raise KeyboardInterrupt

    previous = signal.signal(signal.SIGINT, handler)
    try:
        yield
    finally:
        armed[0] = False
        signal.signal(signal.SIGINT, previous)


def test_ctrl_c_interrupts_learning_and_leaves_the_synthesizer_usable(df, real_engine):
    synth = TarskSynthesizer(MetaExtractor.extract(df), config=TarskConfig(**SMALL))
    ctrl_c = SignalAfter(0.3)
    with interrupts():
        with pytest.raises(KeyboardInterrupt):
            synth.learn(df, num_iterations=1_000_000, callbacks=[ctrl_c], verbose=0)
        ctrl_c.timer.join()
    assert 0 < synth.optimizer.iterations < 1_000_000
    steps = synth.optimizer.iterations
    quiet_learn(synth, df, num_iterations=50)
    assert synth.optimizer.iterations == steps + 50
    assert len(synth.synthesize(50)) == 50


class Span:
    """The time from the training loop's first hook to its last; no hook between the steps."""

    def on_train_begin(self, logs=None):
        self.begin = time.perf_counter()

    def on_train_end(self, logs=None):
        self.seconds = time.perf_counter() - self.begin


@contextlib.contextmanager
def busy_thread(python):
    """A thread spinning in Python (it holds the interpreter lock whenever it can), or one as busy
    in native code that lets the lock go (hashing large blocks): the machine's load alone."""
    stop = threading.Event()
    block = os.urandom(1 << 22)

    def spin():
        while not stop.is_set():
            if not python:
                hashlib.sha256(block).digest()

    thread = threading.Thread(target=spin)
    thread.start()
    try:
        yield
    finally:
        stop.set()
        thread.join()


def test_training_beside_a_busy_python_thread_keeps_its_pace(real_engine):
    """A thread running Python keeps the interpreter lock for a switch interval whenever it can, so
    a training loop that takes the lock at every step waits that long at each (3-5 times slower
    at 20 ms); one that takes it at epoch ends and now and then keeps its pace.  Measured against
    training beside a thread as busy without the lock, so that the machine's load is in both; the
    ratio's bound is wide."""
    df = frame(3000)

    def learn():
        synth = TarskSynthesizer(MetaExtractor.extract(df))
        span = Span()
        synth.learn(df, num_iterations=200, callbacks=[span], verbose=0)
        return span.seconds

    previous = sys.getswitchinterval()
    sys.setswitchinterval(0.02)
    try:
        native, python = [], []
        for _ in range(3):
            with busy_thread(python=False):
                native.append(learn())
            with busy_thread(python=True):
                python.append(learn())
    finally:
        sys.setswitchinterval(previous)
    assert min(python) <= 1.5 * min(native), (native, python)


def test_ctrl_c_interrupts_synthesis_between_batches(df, real_engine):
    synth = TarskSynthesizer(MetaExtractor.extract(df), config=TarskConfig(**SMALL, synthesis_batch_size=64))
    quiet_learn(synth, df, num_iterations=10)
    progress = []
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    with interrupts():
        timer.start()
        with pytest.raises(KeyboardInterrupt):
            synth.synthesize(5_000_000, progress_callback=progress.append)  # a builtin: no Python code runs
        timer.join()
    assert progress[0] == 0 and progress[-1] < 98
    assert len(synth.synthesize(50)) == 50


# --- the example data and the installation check -------------------------------------------------

def test_installation_check_runs_on_the_stand_in(capsys):
    from pruvet.pruvet import smoke_synthesis

    smoke_synthesis()
    out = capsys.readouterr().out
    assert ">>> synthesizer.learn(df, num_iterations=100)" in out and "Success!" in out


class StopAtOnce:
    """Ends a run before its first step, remembering what the engine was given for it."""

    def set_model(self, model):
        self.model = model

    def on_train_begin(self, logs=None):
        self.decay_rows = self.model.learning_rate_decay_rows
        self.model.stop_training = True


@pytest.mark.parametrize("rows, num_iterations, decay_rows", [
    (200, None, 20_000),       # a hundred passes over a small frame
    (2_999, None, 299_900),
    (5_000, None, 300_000),    # at most 300,000 rows
    (200, 100, 0),             # a run of given steps keeps the rate
], ids=["small", "below-the-cap", "large", "given-steps"])
def test_only_an_open_ended_run_decays_the_learning_rate(real_engine, rows, num_iterations, decay_rows):
    df = frame(rows)
    synth = TarskSynthesizer(MetaExtractor.extract(df), config=TarskConfig(**SMALL))
    stop = StopAtOnce()
    quiet_learn(synth, df, num_iterations=num_iterations, callbacks=[stop])
    assert stop.decay_rows == decay_rows


@pytest.mark.parametrize("rows, config, batch", [
    (100, {}, 64),                                  # the smallest batch
    (600, {}, 150),                                 # a quarter of the rows
    (5_000, {}, 256),                               # the configured batch
    (600, {"batch_size": 100}, 100),                # never more than the configured one
    (100, {"yevran": True, "batch_size": 50}, 50),    # private: its accounting reads it
], ids=["tiny", "small", "large", "configured", "private"])
def test_a_small_frame_is_batched_by_a_share_of_its_rows(rows, config, batch):
    df = frame(rows)
    synth = TarskSynthesizer(MetaExtractor.extract(df), config=TarskConfig(**config))
    data = synth.create_tf_dataset(synth.preprocess_df(df))
    assert data.stages[-1] == ("batch", batch)


COUNTERS = "are continued as counters"


def yearly_table():
    rng = np.random.default_rng(0)
    return pd.DataFrame({"year": np.arange(1956, 2011), "rain": rng.gamma(2.0, 30.0, 55)})


def test_learn_names_the_columns_continued_as_counters(df):
    yearly = yearly_table()
    synth = TarskSynthesizer(MetaExtractor.extract(yearly))
    with pytest.warns(UserWarning, match=COUNTERS) as caught:
        quiet_learn(synth, yearly, num_iterations=50)
    said = [str(w.message) for w in caught if COUNTERS in str(w.message)]
    assert len(said) == 1 and "['year']" in said[0]
    assert synth.synthesize(1_100)["year"].max() > 2010  # the counter goes on, as it is told


@pytest.mark.parametrize("values", [
    np.arange(1956, 2011),
    np.arange(0, 275, 5),         # not consecutive, and a counter all the same
    np.arange(270, -5, -5),
    np.random.default_rng(1).permutation(np.arange(0, 550, 10)),
], ids=["years", "steps-of-five", "descending", "shuffled"])
def test_the_counter_warning_says_what_makes_a_counter(values):
    table = pd.DataFrame({"n": values, "rain": np.random.default_rng(0).gamma(2.0, 30.0, 55)})
    synth = TarskSynthesizer(MetaExtractor.extract(table))
    with pytest.warns(UserWarning, match=COUNTERS) as caught:
        quiet_learn(synth, table, num_iterations=50)
    said = next(str(w.message) for w in caught if COUNTERS in str(w.message))
    assert said.startswith("The columns ['n'] hold evenly spaced whole numbers without repeats or missing values")
    assert "consecutive" not in said


def test_a_counter_overridden_as_values_is_learned_without_a_warning(recwarn):
    from orvane.model.models.quantile import QuantileModel

    yearly = yearly_table()
    meta = MetaExtractor.extract(yearly)
    synth = TarskSynthesizer(meta, type_overrides=[QuantileModel(meta["year"])])
    quiet_learn(synth, yearly, num_iterations=50)
    assert not [w for w in recwarn if COUNTERS in str(w.message)]
    years = synth.synthesize(1_100)["year"]
    assert years.between(1956, 2010).all()
