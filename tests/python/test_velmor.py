"""The deep state-space engine: its configuration record, construction and weight order, the
training loss against the same formulas in torch, the training step and fit loop, generation of
one entity and of many, and the stored form through a model file."""
import dataclasses
import os
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest
import torch

from orvane.common.generative import Dataset, DeepStateSpaceModel
from orvane.common.quillan import SimpleManager
from orvane.common.values.categorical import CategoricalValue
from orvane.common.values.continuous import ContinuousValue
from orvane.common.values.frindle import DataFrameValue
from orvane.common.yarrel import ModelBinary
from orvane.config import DeepStateConfig, MetaTransformerConfig, ValueFactoryConfig

SERIES = ["temp_max", "temp_min", "precipitation", "wind"]


def small_config(**fields):
    base = dict(capacity=16, id_capacity=16, latent_size=4, batch_size=8, max_time_steps=6,
                dropout_rate=0.25, regularization_weight=1e-3)
    base.update(fields)
    return DeepStateConfig(**base)


def make_engine(config=None, weather=True, constant=True, exog=True, build=True):
    """An engine over windows of the weather columns: the window as identifier, the year constant,
    the day of year exogenous."""
    config = config or small_config()
    series = {c: ContinuousValue(c) for c in SERIES}
    if weather:
        series["weather"] = CategoricalValue("weather", 5)
    engine = DeepStateSpaceModel(
        df_value_id=DataFrameValue("id", {"window": CategoricalValue("window", 10)}),
        df_value_const=DataFrameValue("const", {"year": ContinuousValue("year")} if constant else {}),
        df_value_kelm_ric=DataFrameValue("kelm_ric", series),
        df_value_exog=DataFrameValue("exog", {"doy": ContinuousValue("doy")} if exog else {}),
        engine_config=config)
    if build:
        engine.build([config.batch_size, config.max_time_steps, None])
    return engine


def random_batch(b=8, t=6, weather=True, seed=0):
    g = torch.Generator().manual_seed(seed)
    batch = {c: torch.randn(b, t, generator=g) for c in SERIES}
    if weather:
        batch["weather"] = torch.randint(1, 6, (b, t), generator=g)
    batch["doy"] = torch.randn(b, t, generator=g)
    batch["year"] = torch.randn(b, 1, generator=g)
    batch["window"] = torch.randint(1, 11, (b, 1), generator=g)
    return batch


# ---- Configuration ------------------------------------------------------------------------------

def test_config_is_rebuilt_by_keyword_from_its_field_dict():
    config = DeepStateConfig(capacity=32, codes=7, low_memory=True)
    fields = dataclasses.asdict(config)
    for key in ("batch_size", "max_time_steps", "constant_fill", "low_memory", "shuffle", "codes",
                "capacity", "id_capacity", "latent_size", "num_id_layers", "num_time_layers",
                "dropout_rate", "regularization_weight", "learning_rate", "clipnorm"):
        assert key in fields
    assert isinstance(fields["meta_transformer_config"], dict)
    again = DeepStateConfig(**fields)
    assert again == config
    assert isinstance(again.meta_transformer_config, MetaTransformerConfig)
    assert isinstance(again.value_factory_config, ValueFactoryConfig)
    # Each record gets nested records of its own.
    assert DeepStateConfig().value_factory_config is not DeepStateConfig().value_factory_config


# ---- Construction -------------------------------------------------------------------------------

@pytest.mark.parametrize("fields, match", [
    (dict(capacity=15), "capacity must be even"),
    (dict(dropout_rate=1.0), "dropout_rate"),
    (dict(latent_size=0), "latent_size"),
])
def test_unusable_sizes_are_refused_at_construction(fields, match):
    with pytest.raises(ValueError, match=match):
        make_engine(small_config(**fields), build=False)


def test_size_fields_must_be_plain_integers():
    with pytest.raises(TypeError, match="capacity"):
        make_engine(small_config(capacity=16.0), build=False)


def test_summed_value_attributes_and_recurrent_weights_after_build():
    engine = make_engine(build=False)
    assert engine.df_value.name == "frindle"
    assert list(engine.df_value) == ["window", "year", *SERIES, "weather", "doy"]
    assert engine.df_value_id.name == "id" and engine.config.capacity == 16 and not engine.built
    before = engine.get_trainable_variables()
    assert engine.transition_rnn is None
    engine.build([32, 100, None])
    assert engine.bs == 32 and engine.built
    after = engine.get_trainable_variables()
    assert len(after) == len(before) + 3 + 6
    h, tin, latent, ein = 16, 4 + engine.df_value_kelm_ric["weather"].learned_input_size(), 4, 1
    kernel, recurrent, bias = engine.transition_rnn
    assert kernel.shape == (tin + latent + ein, 4 * h) and recurrent.shape == (h, 4 * h)
    assert [v.shape for v in engine.inference_rnn][:3] == [(tin + latent + ein + h, 2 * h), (h // 2, 2 * h), (2 * h,)]


def test_weights_follow_the_parts_in_order():
    engine = make_engine()
    # The values' buffers (category frequencies) follow every trainable variable.
    frame = engine.df_value.get_weights()
    buffers = [w for w in frame if w.ndim == 1 and w.shape[0] in (6, 11)]
    weights = engine.get_weights()[:-len(buffers)]
    parts = [engine.initial_network, engine.initial_network2, engine.id_encoder,
             engine.id_emission, engine.id_linear, engine.emission_network]
    expected = frame[:-len(buffers)] + [w for p in parts for w in p.get_weights()]
    expected += [v.detach().numpy() for v in engine.transition_rnn]
    expected += engine.transition_network.get_weights()
    expected += [v.detach().numpy() for v in engine.inference_rnn]
    expected += engine.inference_network.get_weights()
    assert len(weights) == len(expected)
    for got, want in zip(weights, expected):
        np.testing.assert_array_equal(got, want)


def test_regularized_variables_in_their_order():
    engine = make_engine(weather=False, constant=False, exog=False)
    expected = [v for net in (engine.transition_network, engine.emission_network, engine.inference_network,
                              engine.id_emission, engine.id_linear) for v in net.regularization_losses]
    got = engine.regularization_losses
    assert got is not engine.regularization_losses
    assert [v.data_ptr() for v in got] == [v.data_ptr() for v in expected]


# ---- The training loss ----------------------------------------------------------------------------

def kl(mu_1, s_1, mu_2, s_2):
    c1, c2 = s_1 ** 2, s_2 ** 2
    return 0.5 * (torch.log(c2 / c1) + ((mu_1 - mu_2) ** 2 + c1 - c2) / c2).sum(-1)


def keras_lstm(kernel, recurrent, bias, units, bidirectional=False):
    """A torch LSTM holding the Keras-layout variables (kernel, recurrent kernel, one bias); its
    own initial values are drawn aside, so the default generator is left as it was."""
    with torch.random.fork_rng():
        layer = torch.nn.LSTM(kernel[0].shape[0] if bidirectional else kernel.shape[0], units, batch_first=True,
                              bidirectional=bidirectional)
    with torch.no_grad():
        for suffix, (k, r, b) in zip(["", "_reverse"], [(kernel, recurrent, bias)] if not bidirectional
                                     else list(zip(kernel, recurrent, bias))):
            getattr(layer, "weight_ih_l0" + suffix).copy_(k.T)
            getattr(layer, "weight_hh_l0" + suffix).copy_(r.T)
            getattr(layer, "bias_ih_l0" + suffix).copy_(b)
            getattr(layer, "bias_hh_l0" + suffix).zero_()
    return layer


def reference_losses(engine, batch):
    """The loss terms from the engine's weights with the engine's draws, in torch: the same
    draws in the same order from the default generator."""
    cfg = engine.config
    b, t = batch["temp_max"].shape
    ts, const, exog = engine.df_value_kelm_ric, engine.df_value_const, engine.df_value_exog
    x_id = torch.cat([engine.df_value_id.unify_inputs(batch), const.unify_inputs(batch)], -1)
    id_mu, id_sigma = engine.id_encoder(x_id)
    z_id = id_mu + id_sigma * torch.randn(b, 1, cfg.latent_size)
    mu0, s0 = engine.emission_network(z_id)
    y0 = mu0 + torch.randn_like(s0) * s0
    x0 = ts.unify_inputs({c: y0[..., i].reshape(-1) for i, c in enumerate(SERIES)}).unsqueeze(1)
    h0, c0 = engine.initial_network(z_id)[:, 0], engine.initial_network2(z_id)[:, 0]
    x = ts.unify_inputs(batch)
    x_exog = exog.unify_inputs(batch)
    z_steps = z_id.expand(b, t, cfg.latent_size)
    trn_x = torch.cat([torch.cat([x0, x[:, :-1]], 1), z_steps, x_exog], -1)
    if cfg.dropout_rate > 0:
        keep = torch.bernoulli(torch.full((b, t, 1), 1 - cfg.dropout_rate))
        trn_x = trn_x * keep / (1 - cfg.dropout_rate)
    k, r, bias = engine.transition_rnn
    prior_hs, _ = keras_lstm(k, r, bias, cfg.capacity)(trn_x, (h0[None], c0[None]))
    mu_g, s_g = engine.transition_network(prior_hs)
    fk, fr, fb, bk, br, bb = engine.inference_rnn
    bi = keras_lstm((fk, bk), (fr, br), (fb, bb), cfg.capacity // 2, bidirectional=True)
    post_hs, _ = bi(torch.cat([x, z_steps, x_exog, prior_hs], 2))
    mu_p, s_p = engine.inference_network(post_hs)
    z = mu_p + torch.randn(b, t, cfg.latent_size) * s_p
    mu_t, s_t = engine.emission_network(z)
    y = mu_t + torch.randn_like(s_t) * s_t
    ones = torch.ones(b, t)
    out = {"kl_loss": kl(mu_p, s_p, mu_g, s_g),
           "id_kl_loss": kl(id_mu, id_sigma, torch.tensor(0.0), torch.tensor(1.0)).reshape(-1, 1) * ones,
           "regularization_loss": cfg.regularization_weight * sum((v ** 2).sum() for v in engine.regularization_losses) * ones}
    for i, c in enumerate(SERIES):
        out[c + "-loss"] = (y[..., i] - batch[c]) ** 2
    id_logits = engine.id_linear(engine.id_emission(z_id))
    out["year-loss"] = ((id_logits[..., 0] - batch["year"]) ** 2).reshape(-1, 1) * ones
    return out


def test_loss_equals_the_formulas_in_torch_with_the_same_draws():
    engine = make_engine(weather=False)
    batch = random_batch(weather=False)
    torch.manual_seed(5)
    got = engine.loss_func(batch)
    torch.manual_seed(5)
    with torch.no_grad():
        want = reference_losses(engine, batch)
    assert list(got) == list(want)
    for name in want:
        assert got[name].shape == (8, 6)
        torch.testing.assert_close(got[name].detach(), want[name], rtol=1e-4, atol=1e-4, msg=name)


@pytest.mark.parametrize("args, expected", [
    ((1.0, 1.0, 0.0, 1.0), 0.5),
    ((0.0, 2.0, 0.0, 1.0), 0.5 * (3 - np.log(4))),
    ((0.0, 1.0, 0.0, 2.0), 0.5 * (np.log(4) - 0.75)),
    ((0.3, 0.7, 0.3, 0.7), 0.0),
])
def test_divergence_cases(args, expected):
    value = DeepStateSpaceModel.diagonal_normal_kl_divergence(*[torch.tensor([a]) for a in args])
    assert value.item() == pytest.approx(expected, abs=1e-6)


def test_divergence_floors_a_zero_deviation_and_drops_the_last_axis():
    mu = torch.zeros(2, 3, 4)
    assert DeepStateSpaceModel.diagonal_normal_kl_divergence(mu, torch.ones(2, 3, 4), 0.0, 1.0).shape == (2, 3)
    assert torch.isfinite(DeepStateSpaceModel.diagonal_normal_kl_divergence(mu, torch.zeros(2, 3, 4), 0.0, 1.0)).all()


def test_loss_keys_without_constant_or_exogenous_columns():
    engine = make_engine(constant=False, exog=False)
    batch = random_batch()
    got = engine.loss_func({k: v for k, v in batch.items() if k not in ("year", "doy")})
    assert list(got) == ["kl_loss", "id_kl_loss", "regularization_loss", *[c + "-loss" for c in SERIES], "weather-loss"]


def test_loss_rejects_a_dict_subclass_and_names_a_missing_column():
    engine = make_engine()
    with pytest.raises(TypeError, match="input_dict"):
        engine.loss_func(dict.__class__("D", (dict,), {})(random_batch()))
    batch = random_batch()
    del batch["year"]
    with pytest.raises(KeyError, match="year"):
        engine.loss_func(batch)


# ---- The training step ------------------------------------------------------------------------------

def weights_of(engine):
    return [w.copy() for w in engine.get_weights()]


def test_train_step_returns_the_terms_and_their_sum_and_moves_every_network():
    engine = make_engine()
    before = weights_of(engine)
    out = engine.train_step(random_batch())
    assert list(out)[-1] == "total_loss"
    total = sum(v for k, v in out.items() if k != "total_loss")
    torch.testing.assert_close(out["total_loss"], total)
    after = engine.get_weights()
    moved = [not np.array_equal(a, b) for a, b in zip(before, after)]
    assert sum(moved) >= len(moved) - 2  # an unused embedding row may stay


@pytest.mark.parametrize("rows", [3, 8, 13])
def test_a_batch_of_any_size_trains(rows):
    engine = make_engine()
    out = engine.train_step(random_batch(b=rows))
    assert out["total_loss"].shape == (rows, 6)


def test_a_non_finite_loss_stops_with_the_step_and_terms_named_and_variables_kept():
    engine = make_engine()
    engine.train_step(random_batch())
    before = weights_of(engine)
    batch = random_batch(seed=1)
    batch["wind"][0, 2] = float("inf")
    with pytest.raises(ValueError, match=r"training step 2: .*wind-loss"):
        engine.train_step(batch)
    for a, b in zip(before, engine.get_weights()):
        np.testing.assert_array_equal(a, b)


def test_fit_on_a_dataset_stops_under_the_manager_and_callbacks_see_floats():
    engine = make_engine()
    seen = []

    class Probe:
        def on_train_batch_end(self, step, logs):
            seen.append(logs)

    columns = random_batch(b=40)
    stream = Dataset.from_tensor_slices(columns).shuffle(40).repeat().batch(8)
    history = engine.fit(stream, epochs=1, steps_per_epoch=100, verbose=0,
                         callbacks=[SimpleManager("total_loss", 7, verbose=0), Probe()])
    assert len(seen) == 7
    assert all(isinstance(v, float) for logs in seen for v in logs.values())
    assert list(seen[0])[-1] == "total_loss"
    assert len(history.history["total_loss"]) == 1


# ---- Generation ---------------------------------------------------------------------------------

def test_one_entity_shapes_and_constant_columns():
    engine = make_engine()
    z = engine.sample_id()
    assert z.shape == (1, 1, 4) and engine.sample_id(5).shape == (5, 1, 4)
    out = engine.synthesize(n=7, z_id=z, x_exog=torch.randn(7, 1), x_kelm_ric=None, x_overwrite=None,
                            mask=None, impute=False, association_rules=None)
    assert list(out) == [*SERIES, "weather", "year"]
    assert [v.shape for v in out.values()] == [(7,)] * 5 + [(1,)]
    assert out["weather"].min() >= 1
    zz, yy = engine.transition_loop(3, z, x_exog=torch.randn(3, 1))
    assert zz.shape == (1, 3, 4) and yy.shape == (1, 3, engine.df_value_kelm_ric.learned_output_size())


def test_a_shorter_run_is_the_start_of_a_longer_one():
    """Each step's values are drawn once and are the ones fed back, so a longer run under the
    same seed begins with the shorter run."""
    engine = make_engine()
    z = engine.sample_id(20)
    ex = torch.randn(20, 9, 1)
    torch.manual_seed(3)
    short = engine.synthesize_batch(5, z, x_exog=ex)
    torch.manual_seed(3)
    long = engine.synthesize_batch(9, z, x_exog=ex)
    for c in [*SERIES, "weather"]:
        torch.testing.assert_close(long[c][:, :5], short[c])


@pytest.mark.parametrize("threads", [1, 8])
def test_a_seed_repeats_whatever_the_threads(threads):
    engine = make_engine()
    z = torch.randn(700, 1, 4)
    ex = torch.randn(700, 12, 1)
    before = torch.get_num_threads()
    try:
        torch.set_num_threads(1)
        torch.manual_seed(11)
        one = engine.synthesize_batch(12, z, x_exog=ex)
        torch.set_num_threads(threads)
        torch.manual_seed(11)
        again = engine.synthesize_batch(12, z, x_exog=ex)
    finally:
        torch.set_num_threads(before)
    for name in one:
        torch.testing.assert_close(again[name], one[name])
    assert one["temp_max"].shape == (700, 12) and one["year"].shape == (700,)


def test_masked_overwrite_comes_back_as_given_and_impute_keeps_the_gaps():
    engine = make_engine(weather=False)
    given = torch.randn(6, 4)
    given[2, 1] = float("nan")
    mask = torch.tensor([True, True, False, True])
    out = engine.synthesize(n=6, z_id=engine.sample_id(), x_exog=torch.randn(6, 1), x_kelm_ric=None,
                            x_overwrite=given, mask=mask, impute=True, association_rules=None)
    torch.testing.assert_close(out["temp_max"], given[:, 0])
    torch.testing.assert_close(out["wind"], given[:, 3])
    assert torch.isfinite(out["temp_min"][2]) and out["temp_min"][0] == given[0, 1]
    assert not torch.equal(out["precipitation"], given[:, 2])


def test_a_nan_to_overwrite_without_impute_is_refused():
    engine = make_engine(weather=False)
    given = torch.randn(6, 4)
    given[2, 1] = float("nan")
    with pytest.raises(ValueError, match="impute"):
        engine.synthesize(n=6, z_id=engine.sample_id(), x_exog=torch.randn(6, 1), x_kelm_ric=None,
                          x_overwrite=given, mask=torch.ones(4, dtype=torch.bool), impute=False,
                          association_rules=None)


class Rule:
    def __init__(self, associations, mask=True):
        self.associations = associations
        self.nan_associations = []
        self.binding_mask = np.ones((5,), dtype=np.int64) if mask else None


@pytest.mark.parametrize("change, match", [
    (dict(n=0), "n must be at least 1"),
    (dict(x_kelm_ric=torch.zeros(0, 10)), "at least one step"),
    (dict(x_kelm_ric=torch.zeros(3, 2)), "x_kelm_ric must have the shape"),
    (dict(x_exog=None), "x_exog is required"),
    (dict(x_exog=torch.zeros(4, 1)), "x_exog must hold at least 5 rows"),
    (dict(x_exog=torch.zeros(5, 2)), "x_exog must have the shape"),
    (dict(x_overwrite=torch.zeros(5, 10)), "mask is required"),
    (dict(x_overwrite=torch.zeros(4, 10), mask=torch.ones(10, dtype=torch.bool)), "x_overwrite must hold at least 5"),
    (dict(x_overwrite=torch.zeros(5, 3), mask=torch.ones(3, dtype=torch.bool)), "x_overwrite must have the shape"),
    (dict(z_id=torch.zeros(1, 1, 3)), "z_id"),
    (dict(association_rules=[Rule(["weather"], mask=False)]), "binding mask"),
    (dict(association_rules=[Rule(["nowhere"])]), "Column name: nowhere"),
    (dict(association_rules=[Rule(["nowhere"])], n=1, x_kelm_ric=torch.zeros(2, 10)), "Column name: nowhere"),
])
def test_bad_generation_inputs_are_refused_naming_the_argument(change, match):
    engine = make_engine()
    assert engine.df_value_kelm_ric.learned_input_size() == 10
    args = dict(n=5, z_id=engine.sample_id(), x_exog=torch.zeros(5, 1), x_kelm_ric=None, x_overwrite=None,
                mask=None, impute=False, association_rules=None)
    args.update(change)
    with pytest.raises(ValueError, match=match):
        engine.synthesize(**args)


def nan_at(t, *position, value=float("nan")):
    t = t.clone()
    t[position] = value
    return t


@pytest.mark.parametrize("change, match", [
    (dict(x_kelm_ric=nan_at(torch.zeros(3, 10), 1, 4)),
     r"^x_kelm_ric holds a non-finite value \(nan\) at entity 0, row 1, column 4: every value"),
    (dict(x_exog=nan_at(torch.zeros(5, 1), 3, 0)), r"^x_exog holds a non-finite value \(nan\) at entity 0, row 3, column 0"),
    (dict(x_exog=nan_at(torch.zeros(5, 1), 2, 0, value=float("-inf"))), r"\(-inf\) at entity 0, row 2, column 0"),
    (dict(z_id=nan_at(torch.zeros(1, 1, 4), 0, 0, 2)), r"^z_id holds a non-finite value \(nan\) at entity 0, latent 2"),
], ids=["prefix", "exogenous", "exogenous-inf", "identifier-latent"])
def test_non_finite_inputs_are_refused_naming_the_first_position(change, match):
    engine = make_engine()
    args = dict(n=5, z_id=engine.sample_id(), x_exog=torch.zeros(8, 1), x_kelm_ric=None, x_overwrite=None,
                mask=None, impute=False, association_rules=None)
    args.update(change)
    with pytest.raises(ValueError, match=match):
        engine.synthesize(**args)
    # The batched call names the entity.
    z = torch.zeros(3, 1, 4)
    z[2, 0, 1] = float("nan")
    with pytest.raises(ValueError, match="z_id holds a non-finite value \\(nan\\) at entity 2, latent 1"):
        engine.synthesize_batch(5, z, x_exog=torch.zeros(3, 5, 1))


def test_exogenous_rows_after_the_steps_are_not_read():
    engine = make_engine()
    exog = nan_at(torch.zeros(9, 1), 8, 0)
    out = engine.synthesize(n=5, z_id=engine.sample_id(), x_exog=exog, x_kelm_ric=None, x_overwrite=None, mask=None,
                            impute=False, association_rules=None)
    assert all(torch.isfinite(t.float()).all() for t in out.values())


@pytest.mark.parametrize("rules", [None, "weather"], ids=["plain", "rules"])
def test_zero_entities_give_every_column_empty(rules):
    engine = make_engine()
    rule = Rule(["weather"])
    out = engine.synthesize_batch(4, torch.zeros(0, 1, 4), x_exog=torch.zeros(0, 4, 1),
                                  association_rules=[rule] if rules else None)
    assert sorted(out) == sorted(SERIES + ["weather", "year"])
    assert all(out[c].shape == (0, 4) for c in SERIES + ["weather"]) and out["year"].shape == (0,)
    assert out["weather"].dtype == torch.int64


@pytest.mark.parametrize("call", [
    lambda e: e.sample_id(True),
    lambda e: e.transition_loop(2.0, e.sample_id(), x_exog=torch.zeros(2, 1)),
    lambda e: e.synthesize(n=2, z_id=e.sample_id(), x_exog=torch.zeros(2, 1), x_kelm_ric=None,
                           x_overwrite=None, mask=None, impute=False, association_rules=()),
    lambda e: e.synthesize(2, e.sample_id(), torch.zeros(2, 1)),
])
def test_entry_type_errors(call):
    with pytest.raises(TypeError):
        call(make_engine())


# ---- Stored form --------------------------------------------------------------------------------

def test_config_dict_shares_the_record_and_missing_keys_are_key_errors():
    engine = make_engine()
    c1, c2 = engine.get_config(), engine.get_config()
    assert list(c1) == ["df_value_id", "df_value_const", "df_value_kelm_ric", "df_value_exog", "engine_config"]
    assert c1 is not c2 and c1["engine_config"] is engine.config is c2["engine_config"]
    assert isinstance(DeepStateSpaceModel.from_config({k: v for k, v in c1.items() if k != "engine_config"}).config,
                      DeepStateConfig)
    with pytest.raises(KeyError, match="df_value_const"):
        DeepStateSpaceModel.from_config({"df_value_id": c1["df_value_id"], "df_value_kelm_ric": c1["df_value_kelm_ric"]})
    d = engine.to_dict()
    with pytest.raises(KeyError, match="weights"):
        DeepStateSpaceModel.from_dict({"config": d["config"]})
    with pytest.raises(KeyError, match="engine_config"):
        DeepStateSpaceModel.from_dict({"config": {k: v for k, v in c1.items() if k != "engine_config"},
                                       "weights": d["weights"]})
    with pytest.raises(AttributeError):
        DeepStateSpaceModel.from_dict({"config": {**c1, "engine_config": dataclasses.asdict(engine.config)},
                                       "weights": d["weights"]})


def test_restored_from_a_model_file_in_a_fresh_process(tmp_path):
    engine = make_engine(small_config(batch_size=6))
    for seed in range(3):
        engine.train_step(random_batch(seed=seed))
    d = engine.to_dict()
    model = {"config": engine.config, "engine": d}
    path = tmp_path / "engine.model"
    with open(path, "wb") as fp:
        ModelBinary.from_model_dict(model).serialize(fp)
    z = torch.randn(3, 1, 4)
    ex = torch.randn(3, 5, 1)
    torch.manual_seed(4)
    want = engine.synthesize_batch(5, z, x_exog=ex)
    torch.save({"z": z, "ex": ex, "want": want, "weights": d["weights"]}, tmp_path / "expected.pt")
    script = textwrap.dedent(f"""
        import numpy as np, torch
        from orvane.common.generative import DeepStateSpaceModel
        from orvane.common.yarrel import ModelBinary
        from orvane.config import DeepStateConfig
        model = ModelBinary.from_file_or_path({str(path)!r}).get_model_dict()
        assert model["engine"]["config"]["engine_config"] is model["config"]
        assert isinstance(model["config"], DeepStateConfig)
        engine = DeepStateSpaceModel.from_dict(model["engine"])
        assert engine.bs == 6 and engine.config is model["config"]
        expected = torch.load({str(tmp_path / 'expected.pt')!r})
        for a, b in zip(engine.get_weights(), expected["weights"]):
            np.testing.assert_array_equal(a, b)
        torch.manual_seed(4)
        got = engine.synthesize_batch(5, expected["z"], x_exog=expected["ex"])
        for name, t in expected["want"].items():
            torch.testing.assert_close(got[name], t)
        print("ok")
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


def test_a_restored_engine_trains_on():
    engine = make_engine()
    engine.train_step(random_batch())
    again = DeepStateSpaceModel.from_dict(engine.to_dict())
    again.compile(again.optimizer)
    out = again.train_step(random_batch(b=5, seed=2))
    assert torch.isfinite(out["total_loss"]).all()


# ---- Learning --------------------------------------------------------------------------------------

def weather_windows(frame, steps=30, stride=3):
    num = frame[SERIES]
    z = ((num - num.mean()) / num.std()).astype("float32")
    dates = pd.to_datetime(frame["date"])
    codes = frame["weather"].astype("category").cat.codes.to_numpy() + 1
    starts = np.arange(0, len(frame) - steps + 1, stride)
    idx = starts[:, None] + np.arange(steps)[None]
    cols = {c: torch.tensor(z[c].to_numpy()[idx]) for c in SERIES}
    cols["weather"] = torch.tensor(codes[idx])
    cols["doy"] = torch.tensor(((dates.dt.dayofyear - 183) / 105.0).to_numpy(np.float32)[idx])
    cols["year"] = torch.tensor(((dates.dt.year - 2013.5) / 1.2).to_numpy(np.float32)[starts][:, None])
    cols["window"] = torch.tensor(np.arange(1, len(starts) + 1)[:, None])
    return cols, idx, z, codes


def lag1(a):
    """The lag-1 autocorrelation within the windows (each window's own level taken out)."""
    a = np.asarray(a, dtype=np.float64)
    a = a - a.mean(1, keepdims=True)
    return np.corrcoef(a[:, :-1].ravel(), a[:, 1:].ravel())[0, 1]


def test_learns_seattle_weather_windows(shared_frame):
    torch.manual_seed(0)
    frame = shared_frame("seattle-weather.csv")
    cols, idx, z, codes = weather_windows(frame)
    windows = len(cols["window"])
    config = DeepStateConfig(max_time_steps=30)
    engine = DeepStateSpaceModel(
        df_value_id=DataFrameValue("id", {"window": CategoricalValue("window", windows)}),
        df_value_const=DataFrameValue("const", {"year": ContinuousValue("year")}),
        df_value_kelm_ric=DataFrameValue("kelm_ric", {**{c: ContinuousValue(c) for c in SERIES},
                                                      "weather": CategoricalValue("weather", 5)}),
        df_value_exog=DataFrameValue("exog", {"doy": ContinuousValue("doy")}),
        engine_config=config)
    engine.build([config.batch_size, config.max_time_steps, None])
    engine.compile(engine.optimizer)
    stream = Dataset.from_tensor_slices(cols).shuffle(windows).repeat().batch(config.batch_size)
    engine.fit(stream, epochs=1, steps_per_epoch=1000, verbose=0,
               callbacks=[SimpleManager("total_loss", 300, verbose=0)])
    n = 300
    out = engine.synthesize_batch(30, engine.sample_id(n), x_exog=cols["doy"][:n, :, None])
    original = z["temp_max"].to_numpy()[idx]
    synthetic = out["temp_max"].numpy()
    independent = np.random.default_rng(0).permuted(synthetic, axis=1)
    print("lag-1 autocorrelation of temp_max: original %.3f, synthetic %.3f, independent steps %.3f"
          % (lag1(original), lag1(synthetic), lag1(independent)))
    assert abs(lag1(synthetic) - lag1(original)) < 0.15
    assert lag1(independent) < lag1(synthetic) - 0.5
    for c in SERIES:
        assert abs(out[c].mean().item()) < 0.35 and 0.5 < out[c].std().item() < 1.5
    shares = np.bincount(out["weather"].numpy().ravel(), minlength=6)[1:] / synthetic.size
    # The largest gap in a share, over seeds 0-5 on 2 threads: 0.02-0.05, and 0.153 in one run.
    np.testing.assert_allclose(shares, np.bincount(codes, minlength=6)[1:] / len(codes), atol=0.2)

    # A prefix of hot days is continued from where it ends.
    hot = np.argsort(original.mean(1))[-1]
    prefix = engine.df_value_kelm_ric.unify_inputs({c: cols[c][hot:hot + 1, :10] for c in [*SERIES, "weather"]})[0]
    cold = np.argsort(original.mean(1))[0]
    cold_prefix = engine.df_value_kelm_ric.unify_inputs({c: cols[c][cold:cold + 1, :10] for c in [*SERIES, "weather"]})[0]
    firsts = {}
    for name, p in (("hot", prefix), ("cold", cold_prefix)):
        runs = [engine.synthesize(n=3, z_id=engine.sample_id(), x_exog=cols["doy"][hot, :, None], x_kelm_ric=p,
                                  x_overwrite=None, mask=None, impute=False, association_rules=None)["temp_max"][0]
                for _ in range(40)]
        firsts[name] = float(np.mean(runs))
    assert firsts["hot"] > firsts["cold"] + 0.5


def test_initial_state_comes_from_the_encoded_identifier():
    engine = make_engine()
    batch = random_batch()
    hidden, cell = engine.get_initial_state(batch)
    mean, _ = engine.id_encoder(torch.cat([engine.df_value_id.unify_inputs(batch),
                                           engine.df_value_const.unify_inputs(batch)], -1))
    torch.testing.assert_close(hidden, engine.initial_network(mean))
    torch.testing.assert_close(cell, engine.initial_network2(mean))
    assert hidden.shape == (8, 1, 16)
    with pytest.raises(TypeError, match="input_dict"):
        engine.get_initial_state(None)


def test_the_generation_step_continues_the_recurrence_of_a_prefix():
    """The generation loop's own LSTM step gives the state a prefix one row longer gives: the
    output drawn after a prefix X and a step overwritten with v has the distribution of the
    output drawn after the prefix X, v. The exogenous rows differ from step to step, so this also
    holds that a generated step reads the row after the prefix, as that row does in the prefix."""
    torch.manual_seed(0)
    engine = make_engine(weather=False)
    with torch.no_grad():
        for p in engine.trainable_variables:
            p.mul_(3.0)  # sharper networks, so that the state shows in the outputs
    n = 20000
    z = torch.randn(1, 1, 4).expand(n, 1, 4).contiguous()
    prefix = torch.randn(1, 3, 4).expand(n, 3, 4)
    v = torch.randn(1, 1, 4).expand(n, 1, 4)
    exog = (torch.arange(5.0).reshape(1, 5, 1) - 2.0).expand(n, 5, 1).contiguous()
    every = torch.ones(4, dtype=torch.bool)
    free = torch.tensor([0.0, 0.0, 0.0, float("nan")]).expand(n, 1, 4)  # wind left to the engine

    def wind(steps, x_kelm_ric, x_overwrite):
        out = engine.synthesize_batch(steps, z, x_exog=exog, x_kelm_ric=x_kelm_ric.contiguous(),
                                      x_overwrite=x_overwrite.contiguous(), mask=every, impute=True)
        return out["wind"][:, -1]

    stepped = wind(2, prefix, torch.cat([v, free], 1))
    longer = wind(1, torch.cat([prefix, v], 1), free)
    shorter = wind(1, prefix, free)
    assert abs(stepped.mean() - longer.mean()) < 4 * longer.std() / n ** 0.5
    assert abs(stepped.std() - longer.std()) < 0.05 * longer.std()
    assert abs(shorter.mean() - longer.mean()) > 10 * longer.std() / n ** 0.5


def test_rules_restrict_every_fed_back_draw_and_repeat_under_a_seed():
    engine = make_engine()
    rule = Rule(["weather"])
    rule.binding_mask = np.array([0, 1, 1, 0, 0], dtype=np.int64)
    z = engine.sample_id(300)
    exog = torch.randn(300, 8, 1)
    torch.manual_seed(2)
    out = engine.synthesize_batch(8, z, x_exog=exog, association_rules=[rule])
    assert set(out["weather"].unique().tolist()) <= {2, 3}
    torch.manual_seed(2)
    again = engine.synthesize_batch(8, z, x_exog=exog, association_rules=[rule])
    for name in out:
        torch.testing.assert_close(again[name], out[name])
    plain = engine.synthesize(n=8, z_id=z[:1], x_exog=exog[0], x_kelm_ric=None, x_overwrite=None, mask=None,
                              impute=False, association_rules=[])
    assert plain["weather"].shape == (8,)


def test_generated_steps_feed_back_the_drawn_values_as_the_recurrence_reads_them():
    """With the latent and output deviations driven to zero the path is the networks' means: each
    generated latent is the transition network's mean of the LSTM state after the previous step's
    outputs were fed back (numbers as drawn, the drawn weather code as its embedding row), which
    torch recomputes from the engine's weights and the codes the engine returned."""
    torch.manual_seed(0)
    engine = make_engine()
    cfg = engine.config
    with torch.no_grad():
        for network in (engine.transition_network, engine.emission_network):
            kernel, bias = network.gaussian.stddev.trainable_weights
            kernel.zero_()
            bias.fill_(-60.0)
    n, p = 12, 3
    z_id = engine.sample_id(1)
    width = engine.df_value_kelm_ric.learned_input_size()
    prefix = torch.randn(p, width)
    exog = torch.randn(p + n, 1)
    args = dict(n=n, z_id=z_id, x_exog=exog, x_kelm_ric=prefix, x_overwrite=None, mask=None, impute=False)
    torch.manual_seed(4)
    z, y = engine.transition_loop(association_rules=None, **args)
    torch.manual_seed(4)
    drawn = engine.synthesize(association_rules=None, **args)
    assert len(set(drawn["weather"].tolist())) > 1  # several codes fed back

    embedding = engine.df_value_kelm_ric["weather"].embeddings_mu
    k, r, bias = engine.transition_rnn
    lstm = keras_lstm(k, r, bias, cfg.capacity)
    zi = z_id[:, 0]
    with torch.no_grad():
        h, c = engine.initial_network(zi)[None], engine.initial_network2(zi)[None]
        warm = torch.cat([prefix, zi.expand(p, -1), exog[1:p + 1]], -1)[None]
        _, (h, c) = lstm(warm, (h, c))
        want = []
        for step in range(n):
            z_step = engine.transition_network(h[0])[0]
            want.append(z_step)
            y_step = engine.emission_network(z_step)[0]
            torch.testing.assert_close(y[:, step], y_step, rtol=1e-5, atol=1e-5)
            fed = torch.cat([y_step[:, :4], embedding[drawn["weather"][step]][None]], -1)
            if step + 1 < n:
                x = torch.cat([fed, zi, exog[p + step + 1][None]], -1)[None]
                _, (h, c) = lstm(x, (h, c))
    torch.testing.assert_close(z[0], torch.cat(want), rtol=1e-5, atol=1e-5)
    for i, column in enumerate(SERIES):
        torch.testing.assert_close(drawn[column], y[0, :, i])


@pytest.mark.parametrize("rules", [False, True])
def test_generated_tensors_are_ordinary_tensors(rules):
    """Generation runs in inference mode inside; what it hands back must take in-place changes
    and autograd like any tensor the caller made."""
    engine = make_engine()
    rule = Rule(["weather"])
    rule.binding_mask = np.array([0, 1, 1, 0, 0], dtype=np.int64)
    z = engine.sample_id(3)
    exog = torch.randn(3, 5, 1)
    out = engine.synthesize_batch(5, z, x_exog=exog, association_rules=[rule] if rules else None)
    path = engine.transition_loop(n=5, z_id=z[:1], x_exog=exog[0], association_rules=[rule] if rules else None)
    for t in list(out.values()) + list(path):
        assert not t.is_inference()
        t.add_(1)
    assert (path[0].requires_grad_() * 2).sum().grad_fn is not None
