"""The command line's pipeline: the configuration check as a table of accepted and refused
configurations, and the run itself (columns checked first, masks, rebalancing, overrides), the
caller's frame unchanged."""
import re

import numpy as np
import pandas as pd
import pytest
import yaml

from orvane import api


@pytest.mark.parametrize(
    "config",
    [
        {},
        {"out_file": "o.txt"},
        {"learn": {"num_steps": None, "latent_size": 8, "batch_size": 64, "learning_rate": 1, "network": "resnet", "activation": "tanh",
                   "zolder": False, "buffer_size": None, "privacy_config": {"epsilon": 2.0}}},
        {"synthesize": {"num_rows": 1, "produce_nans": False, "rebalance": ["a", "b"]}},
        {"meta": {"float": [{"name": "a"}], "string": [{"name": "b"}]}, "model": {"Histogram": [{"name": "b"}]}},
        {"annotations": {"person": [{"name": "who", "labels": {"firstname": "f", "lastname": "l"}}]}},
        {"masking": {"nan": [{"name": "a"}], "rounding_1": [{"name": "b", "bins": 3}]}},
        {"rules": {"associations": [{"associations": ["a", "b"], "nan_associations": []}]}},
        {"learn": {"yevran": True, "optimizer": "sgd", "privacy_config": {"epsilon": 2, "delta": None}}},
        {"learn": {"yevran": True, "privacy_config": {"epsilon": 1.0, "delta": 1e-5}}},
        {"masking": {"rounding": [{"__class__": "RoundingMask", "name": "b", "bins": 3}]}},
        yaml.safe_load("meta: {float: [&s {name: a}]}\nmodel: {Histogram: [*s]}\n"),
        # A top-level key that holds only what the sections repeat by alias is where anchors are written.
        yaml.safe_load("shared: &s {name: a}\nmeta: {float: [*s]}\nmodel: {Histogram: [*s]}\n"),
        yaml.safe_load("defaults:\n  privacy: &p {epsilon: 2.0}\n  unused: 1\nlearn: {privacy_config: *p}\n"),
        {"learn": {"meta_transformer_config": {"quantile": False, "quantile_transformer_config": None}}},
        # Networks at the size bounds: 4096 dense layers each; 235 million weights; the widest code.
        {"learn": {"num_layers": 2048}},
        {"learn": {"num_layers": 4096, "residual_depths": 0, "capacity": 32}},
        {"learn": {"capacity": 4096, "num_layers": 4}},
        {"learn": {"capacity": 0, "latent_size": 16384, "residual_depths": 1}},
    ],
    ids=["empty", "out-file", "learn-fields", "synthesize", "meta-model", "annotation", "masking", "rules",
         "private-optimizer", "privacy-delta", "stored-mask", "few-aliases", "anchors-apart", "nested-anchor-apart",
         "transformer-settings", "most-layers",
         "most-layers-depth-0", "many-weights", "widest-code"],
)
def test_configurations_that_pass(config):
    assert api.validate_config(config) is None


@pytest.mark.parametrize(
    "config, message",
    [
        (None, "configuration: expected a mapping, got None"),
        ([1], "configuration: expected a mapping, got [1]"),
        ({"learn": None}, "learn: expected a mapping, got None"),
        ({"masking": []}, "masking: expected a mapping, got []"),
        ({"out_file": 3}, "out_file: expected a text, got 3"),
        ({"learn": {"num_steps": 0}}, "learn.num_steps: expected null or an int of at least 1, got 0"),
        ({"learn": {"num_steps": True}}, "learn.num_steps: expected null or an int of at least 1, got True"),
        ({"synthesize": {"num_rows": 2.0}}, "synthesize.num_rows: expected null or an int of at least 1, got 2.0"),
        # Keys the configuration does not define, named with the known ones, at every level.
        ({"synthesise": {"num_rows": 7}},
         "synthesise: expected a key among annotations, learn, masking, meta, model, out_file, rules, synthesize, "
         "got 'synthesise'"),
        ({"annotation": {}}, "annotation: expected a key among annotations, learn, "),
        # A key of no section is spared only for a mapping or list a section holds by alias.
        (yaml.safe_load("shared: &s {name: a}\nmeta: {float: [{name: a}]}\n"),
         "shared: expected a key among annotations, "),
        ({"synthesise": {"num_rows": 7}, "synthesize": {"num_rows": 7}}, "synthesise: expected a key among "),
        ({"synthesise": {"rebalance": []}, "synthesize": {"rebalance": []}}, "synthesise: expected a key among "),
        ({"out_file": "o.txt", "whatever": [1, 2]}, "whatever: expected a key among annotations, "),
        ({1: {}}, "1: expected a key among annotations, "),
        ({"synthesize": {"num_row": 7}},
         "synthesize.num_row: expected a key among num_rows, produce_nans, rebalance, got 'num_row'"),
        ({"learn": {"num_step": 5}},
         "learn.num_step: expected num_steps or a field of TarskConfig (model_builder_config, "),
        ({"learn": {"latent": 3}}, "learn.latent: expected num_steps or a field of TarskConfig"),
        ({"learn": {"privacy_config": {"epsilom": 1.0}}},
         "learn.privacy_config.epsilom: expected a field of DifferentialPrivacyConfig (epsilon, noise_multiplier, "
         "delta), got 'epsilom'"),
        ({"learn": {"latent_size": "8"}}, "learn.latent_size: expected an int of at least 0, got '8'"),
        ({"learn": {"latent_size": False}}, "learn.latent_size: expected an int of at least 0, got False"),
        ({"learn": {"learning_rate": True}}, "learn.learning_rate: expected a number, got True"),
        ({"learn": {"zolder": 1}}, "learn.zolder: expected a bool, got 1"),
        ({"synthesize": {"produce_nans": "yes"}}, "synthesize.produce_nans: expected a bool, got 'yes'"),
        ({"synthesize": {"rebalance": "a"}}, "synthesize.rebalance: expected a list of column names, got 'a'"),
        ({"synthesize": {"rebalance": ["a", "a"]}}, "synthesize.rebalance[1]: expected a column not named before"),
        ({"meta": {"floaty": [{"name": "a"}]}}, "meta.floaty: expected a key among"),
        ({"meta": {"float": {"name": "a"}}}, "meta.float: expected a list of entries"),
        ({"meta": {"float": ["a"]}}, "meta.float[0]: expected a mapping with a text 'name', got 'a'"),
        ({"meta": {"float": [{"name": 1}]}}, "meta.float[0].name: expected a text, got 1"),
        ({"meta": {"float": [{"name": "a"}], "integer": [{"name": "a"}]}},
         "meta.integer[0].name: expected a column not named before in this section, got 'a'"),
        ({"model": {"Gaussian": [{"name": "a"}]}}, "model.Gaussian: expected a key among"),
        ({"annotations": {"pet": [{"name": "p"}]}}, "annotations.pet: expected a key among address, bank"),
        ({"annotations": {"person": [{"name": "p", "labels": {"nickname": "n"}}]}},
         "annotations.person[0].labels: expected a label of PersonLabels (gender, title, country, firstname, "
         "lastname, fullname, email, username, password, mobile_number, home_number, work_number), got 'nickname'"),
        ({"annotations": {"person": [{"name": "p", "labels": {"firstname": "a"}},
                                     {"name": "q", "labels": {"lastname": "a"}}]}},
         "annotations.person[1].labels.lastname: expected a column not named before"),
        ({"masking": {"blur": [{"name": "a"}]}}, "masking.blur: expected a key beginning with one of"),
        ({"rules": {"constraints": []}}, "rules.constraints: expected only the key 'associations'"),
        ({"rules": {"associations": [{"associations": "a"}]}},
         "rules.associations[0].associations: expected a list of column names, got 'a'"),
        # Entries hold only their class's constructor parameters.
        ({"meta": {"float": [{"name": "a", "bogus": 1}]}},
         "meta.float[0]: expected only the keys name, children, categories, nan_freq, num_rows, unit_meta, "
         "got 'bogus'"),
        ({"model": {"QuantileModel": [{"name": "a", "quantiles": 3}]}},
         "model.QuantileModel[0]: expected only the keys name, n_quantiles, got 'quantiles'"),
        ({"model": {"Histogram": [{"name": "a", "meta": 3}]}}, "model.Histogram[0]: expected only the keys name, "),
        ({"masking": {"rounding": [{"name": "a", "n_bins": 3}]}},
         "masking.rounding[0]: expected only the keys name, bins, __class__, got 'n_bins'"),
        # Values that would fail only after the banner or after training.
        ({"learn": {"latent_size": -5}}, "learn.latent_size: expected an int of at least 0, got -5"),
        ({"learn": {"num_layers": 0}}, "learn.num_layers: expected an int of at least 1, got 0"),
        ({"learn": {"batch_size": 0}}, "learn.batch_size: expected an int of at least 1, got 0"),
        ({"learn": {"buffer_size": 0}}, "learn.buffer_size: expected null or an int of at least 1, got 0"),
        ({"learn": {"network": "nonsense"}}, "learn.network: expected one of resnet, got 'nonsense'"),
        ({"learn": {"activation": "nonsense"}},
         "learn.activation: expected one of leaky_relu, relu, softplus, tanh, got 'nonsense'"),
        ({"learn": {"activation": "none"}}, "learn.activation: expected one of leaky_relu, relu, softplus, tanh"),
        ({"learn": {"optimizer": "sgd"}}, "learn.optimizer: expected one of adam, adadelta, got 'sgd'"),
        # Networks that could not be built in memory, named by the fields the configuration gives.
        ({"learn": {"num_layers": 1000000}},
         "learn.num_layers: expected at most 4096 dense layers in each network (num_layers times residual_depths, "
         "a depth below 1 counting as 1), got 2000000 (num_layers 1000000, residual_depths 2)"),
        ({"learn": {"num_layers": 5000, "residual_depths": -3}},
         "learn.num_layers and learn.residual_depths: expected at most 4096 dense layers in each network"),
        ({"learn": {"residual_depths": 10 ** 400}}, "learn.residual_depths: expected at most 4096 dense layers"),
        ({"learn": {"capacity": 8192}},
         "learn.capacity: expected networks of at most 268435456 weights, got 403702784 (capacity 8192, "
         "latent_size 32, num_layers 2, residual_depths 2)"),
        ({"learn": {"capacity": 4096, "num_layers": 5}},
         "learn.capacity and learn.num_layers: expected networks of at most 268435456 weights, got 302515200"),
        ({"learn": {"latent_size": 16384}}, "learn.latent_size: expected networks of at most 268435456 weights"),
        ({"learn": {"latent_size": 10 ** 12}},
         "learn.latent_size: expected an int of at most 16384, got 1000000000000"),
        ({"learn": {"capacity": 0, "latent_size": 10 ** 6, "residual_depths": 1}},
         "learn.latent_size: expected an int of at most 16384, got 1000000"),
        ({"learn": {"capacity": 10 ** 400}}, "learn.capacity: expected an int of at most 16384"),
        ({"learn": {"learning_rate": float("nan")}}, "learn.learning_rate: expected a finite number, got nan"),
        ({"learn": {"clip_gradients": float("inf")}}, "learn.clip_gradients: expected a finite number, got inf"),
        ({"learn": {"meta_transformer_config": {"bogus": 1}}},
         "learn.meta_transformer_config.bogus: expected a field of MetaTransformerConfig ("),
        ({"learn": {"privacy_config": {"epsilon": "1"}}}, "learn.privacy_config.epsilon: expected a number, got '1'"),
        # The transformer settings' scaler records are read only as null.
        ({"learn": {"meta_transformer_config": {"quantile_transformer_config": {"bogus": 10}}}},
         "learn.meta_transformer_config.quantile_transformer_config: expected null (the default settings; no "
         "mapping is read here), got {'bogus': 10}"),
        ({"learn": {"meta_transformer_config": {"tovric_transformer_config": {"with_mean": False}}}},
         "learn.meta_transformer_config.tovric_transformer_config: expected null"),
        ({"learn": {"privacy_config": {"delta": "small"}}},
         "learn.privacy_config.delta: expected null or a number, got 'small'"),
        ({"learn": {"privacy_config": {"delta": float("nan")}}}, "learn.privacy_config.delta: expected a finite number"),
        ({"synthesize": {"rebalance": ["a"]}, "model": {"QuantileModel": [{"name": "a"}]}},
         "synthesize.rebalance[0]: expected a column with a categorical model (model.QuantileModel is continuous), "
         "got 'a'"),
    ],
    ids=lambda v: None if isinstance(v, str) else re.sub(r"\W+", "-", str(v))[:40],
)
def test_configurations_that_are_refused(config, message):
    with pytest.raises(api.ConfigurationError) as error:
        api.validate_config(config)
    assert isinstance(error.value, ValueError)
    assert str(error.value).startswith(message)


def laughs(levels, under):
    """A configuration of `levels` levels of ten aliases each, the last placed by `under`."""
    lines = ['a0: &a0 "xxxxxxxx"']
    for i in range(1, levels + 1):
        lines.append(f"a{i}: &a{i} [" + ", ".join([f"*a{i - 1}"] * 10) + "]")
    return "\n".join(lines) + "\n" + under.format(last=f"*a{levels}") + "\n"


@pytest.mark.parametrize("text", [
    laughs(6, "meta: {{float: [{{name: x, bogus: {last}}}]}}"),
    laughs(9, "meta: {{float: [{{name: x, children: {last}}}]}}"),
    laughs(9, "learn: {{latent_size: {last}}}"),
    laughs(9, "unknown: {last}"),
    "meta: {float: [{name: x, children: &c [*c]}]}\n",
], ids=["six-levels", "nine-levels", "in-a-message", "unknown-top-level", "recursive"])
def test_aliases_expand_within_a_bound(text):
    """A short text whose aliases stand for an exponentially large configuration is refused
    before anything walks it."""
    config = yaml.safe_load(text)
    with pytest.raises(api.ConfigurationError, match=r"^configuration: expected at most 1000000 values once its "
                                                     r"aliases are expanded \(10 times the \d+ it is written with, "
                                                     r"or 1000000\), got more$"):
        api.validate_config(config)


def test_every_activation_the_check_accepts_trains():
    with pytest.raises(api.ConfigurationError) as refused:
        api.validate_config({"learn": {"activation": "?"}})
    accepted = str(refused.value).split("expected one of ")[1].split(", got")[0].split(", ")
    assert "relu" in accepted
    df = pd.DataFrame({"x": np.linspace(0.0, 1.0, 40), "c": ["a", "b"] * 20})
    for activation in accepted:
        p = params(learn={"activation": activation, "num_steps": 1}, synthesize={"num_rows": 5})
        assert len(api.synthesize(df, p, verbosity=0)) == 5, activation


def params(**sections):
    out = {"out_file": None, "annotations": {}, "meta": {}, "model": {}, "masking": {}, "rules": {},
           "learn": {"num_steps": 20}, "synthesize": {"rebalance": [], "num_rows": 60}}
    for key, value in sections.items():
        out[key] = {**out.get(key, {}), **value}
    return out


@pytest.fixture
def penguins(shared_frame):
    return shared_frame("penguins.csv")


@pytest.mark.parametrize("section, value, named", [
    ("meta", {"float": [{"name": "Wings"}]}, "section 'meta'"),
    ("model", {"Histogram": [{"name": "Wings"}]}, "section 'model'"),
    ("masking", {"nan": [{"name": "Wings"}]}, "section 'masking'"),
    ("synthesize", {"rebalance": ["Wings"]}, "section 'synthesize'"),
    ("rules", {"associations": [{"associations": ["Sex", "Wings"]}]}, "section 'rules'"),
    ("annotations", {"person": [{"name": "p", "labels": {"firstname": "Wings"}}]}, "section 'annotations'"),
])
def test_unknown_columns_are_named_before_any_work(penguins, section, value, named):
    before = penguins.copy()
    with pytest.raises(ValueError, match=f"Column 'Wings' named in {named} is not a column of the input."):
        api.synthesize(penguins, params(**{section: value}), verbosity=0)
    pd.testing.assert_frame_equal(penguins, before)


def test_rebalance_gives_uniform_categories(penguins):
    np.random.seed(0)
    before = penguins.copy()
    out = api.synthesize(penguins, params(synthesize={"rebalance": ["Island"], "num_rows": 90}), verbosity=0)
    pd.testing.assert_frame_equal(penguins, before)
    assert list(out.columns) == list(penguins.columns) and list(out.index) == list(range(90))
    # The original is half Biscoe; rebalanced, each island takes a third.
    assert out["Island"].value_counts().to_dict() == {"Biscoe": 30, "Dream": 30, "Torgersen": 30}


def test_rebalance_refuses_a_continuous_column_before_training(penguins, monkeypatch):
    import orvane.complex.tarsk as tarsk

    def learn(*args, **kwargs):
        raise AssertionError("trained before the column was checked")

    monkeypatch.setattr(tarsk.TarskSynthesizer, "learn", learn)
    with pytest.raises(ValueError, match="'Body Mass \\(g\\)' in 'rebalance' is not categorical"):
        api.synthesize(penguins, params(synthesize={"rebalance": ["Body Mass (g)"]}), verbosity=0)


def test_masks_apply_to_a_copy(penguins):
    before = penguins.copy()
    out = api.synthesize(penguins, params(masking={"nan": [{"name": "Sex"}]}), verbosity=0)
    pd.testing.assert_frame_equal(penguins, before)
    # The blanked column is learned blank; the others keep their values.
    assert set(out["Sex"].fillna("")) == {""} and set(out["Species"]) <= set(penguins["Species"])


@pytest.mark.parametrize("meta, kind, refused", [
    ({"ordinal": [{"name": "wage"}]}, "Ordinal", None),
    ({"integer": [{"name": "wage"}]}, None,
     "The type override Integer does not fit column 'wage': 60 of its 60 values are not of that kind and would be "
     "learned as missing. Column 'wage' is masked by RoundingMask before its type is read: give the kind of the "
     "masked values in section 'meta', or leave the column out of it."),
], ids=["fits", "does-not-fit"])
def test_a_type_given_for_the_masked_values_applies_or_is_refused_naming_the_mask(monkeypatch, meta, kind, refused):
    import orvane.complex.tarsk as tarsk
    seen = {}
    real = tarsk.TarskSynthesizer

    class Recording(real):
        def __init__(self, df_meta, config=None, type_overrides=None):
            seen["wage"] = type(df_meta["wage"]).__name__
            super().__init__(df_meta, config=config, type_overrides=type_overrides)

    monkeypatch.setattr(tarsk, "TarskSynthesizer", Recording)
    rng = np.random.default_rng(3)
    df = pd.DataFrame({"wage": rng.normal(3000.0, 500.0, 60).round(2), "age": rng.integers(18, 70, 60)})
    p = params(meta=meta, masking={"rounding": [{"name": "wage", "bins": 3}]},
               learn={"num_steps": 1}, synthesize={"num_rows": 5})
    if refused is not None:
        with pytest.raises(ValueError, match=f"^{re.escape(refused)}$"):
            api.synthesize(df, p, verbosity=0)
        assert seen == {}
        return
    out = api.synthesize(df, p, verbosity=0)
    assert seen["wage"] == kind and out["wage"].str.startswith("(").all()


def test_sections_reach_the_synthesizer(penguins, monkeypatch):
    """Type overrides, column models, associations and the learn fields are what the synthesizer
    is built with."""
    import orvane.complex.tarsk as tarsk
    seen = {}
    real = tarsk.TarskSynthesizer

    class Recording(real):
        def __init__(self, df_meta, config=None, type_overrides=None):
            seen.update(meta=df_meta, config=config, overrides=type_overrides)
            super().__init__(df_meta, config=config, type_overrides=type_overrides)

        def learn(self, df_train, num_iterations=None, callbacks=None, verbose=1):
            seen.update(steps=num_iterations, verbose=verbose)
            return super().learn(df_train, num_iterations=num_iterations, verbose=verbose)

    monkeypatch.setattr(tarsk, "TarskSynthesizer", Recording)
    p = params(meta={"float": [{"name": "Flipper Length (mm)"}]},
               model={"Histogram": [{"name": "Island"}]},
               rules={"associations": [{"associations": ["Species", "Island"]}]},
               learn={"latent_size": 4, "num_steps": 5})
    out = api.synthesize(penguins, p, verbosity=0)
    assert len(out) == 60
    assert type(seen["meta"]["Flipper Length (mm)"]).__name__ == "Float"
    assert [a.associations for a in seen["meta"].associations] == [["Species", "Island"]]
    assert seen["config"].latent_size == 4 and seen["steps"] == 5 and seen["verbose"] == 0
    assert [(type(m).__name__, m.name) for m in seen["overrides"]] == [("Histogram", "Island")]


def test_annotated_columns_are_drawn_as_one_person():
    df = pd.DataFrame({"first": ["Ann", "Bob", "Cid", "Dee"] * 10, "last": ["Xu", "Yi", "Zo", "We"] * 10,
                       "age": np.arange(40)})
    p = params(annotations={"person": [{"name": "who", "labels": {"firstname": "first", "lastname": "last"}}]},
               synthesize={"num_rows": 30})
    out = api.synthesize(df, p, verbosity=0)
    assert list(out.columns) == ["first", "last", "age"] and len(out) == 30
    # The person model draws new names instead of copying the four of the input.
    assert not set(out["first"]) <= {"Ann", "Bob", "Cid", "Dee"}
