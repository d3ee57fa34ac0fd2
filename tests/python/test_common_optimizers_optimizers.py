"""The optimiser table hands out classes by name, ordinary or private, with one message for a
name it does not hold."""
import pytest
import torch

import orvane.common.optimizers.optimizers as table_module
from orvane.common.optimizers import Optimizers
from orvane.common.optimizers import privacy, standard
from orvane.config import DifferentialPrivacyConfig, OptimizerConfig

NOT_INSTALLED = ("tensorflow_privacy is not installed. Please install orvane with 'pip install "
                 "orvane[dp]' to get access to differential privacy features.")


def test_tables_hold_the_classes_in_order():
    assert list(Optimizers.optimizers_std.items()) == [("adam", standard.Adam), ("adadelta", standard.Adadelta)]
    assert list(Optimizers.optimizers_privacy.items()) == [
        ("adam", privacy.DPKerasAdamOptimizer), ("adagrad", privacy.DPKerasAdagradOptimizer),
        ("sgd", privacy.DPKerasSGDOptimizer)]
    assert table_module.tfpr is privacy
    assert Optimizers.optimizer("adam") is Optimizers.optimizer(name="adam") is standard.Adam
    assert Optimizers.optimizer_privacy("sgd") is privacy.DPKerasSGDOptimizer


@pytest.mark.parametrize(
    "lookup, name, message",
    [
        (Optimizers.optimizer, "Adam", "'optimizer' must be one of: adam, adadelta. Not 'Adam'"),
        (Optimizers.optimizer, "sgd", "'optimizer' must be one of: adam, adadelta. Not 'sgd'"),
        (Optimizers.optimizer_privacy, "adadelta",
         "'optimizer_privacy' must be one of: adam, adagrad, sgd. Not 'adadelta'"),
    ],
    ids=["case-sensitive", "private-only", "ordinary-only"],
)
def test_unknown_names_list_the_table(lookup, name, message):
    with pytest.raises(ValueError) as info:
        lookup(name)
    assert str(info.value) == message


@pytest.mark.parametrize("lookup", [Optimizers.optimizer, Optimizers.optimizer_privacy])
def test_name_must_be_text(lookup):
    with pytest.raises(TypeError) as info:
        lookup(None)
    assert str(info.value) == "Argument 'name' has incorrect type (expected str, got NoneType)"


def test_the_table_is_read_at_every_call(monkeypatch):
    monkeypatch.setattr(Optimizers, "optimizers_std", {"sgd": standard.SGD})
    assert Optimizers.optimizer("sgd") is standard.SGD
    with pytest.raises(ValueError, match="must be one of: sgd. Not 'adam'"):
        Optimizers.optimizer("adam")


def test_without_the_privacy_module_only_private_lookups_fail(monkeypatch):
    monkeypatch.setattr(table_module, "tfpr", None)
    for name in ("adam", "nothing"):
        with pytest.raises(ValueError) as info:
            Optimizers.optimizer_privacy(name)
        assert str(info.value) == NOT_INSTALLED
    assert Optimizers.optimizer("adam") is standard.Adam


def test_engines_build_their_optimisers_from_the_configuration():
    config, budget = OptimizerConfig(), DifferentialPrivacyConfig()
    plain = Optimizers.optimizer(config.optimizer)(name="optimizer", learning_rate=config.learning_rate,
                                                   clipnorm=config.clip_gradients)
    assert (plain.name, plain.learning_rate, plain.clipnorm) == ("optimizer", 0.001, 1.0)
    private = Optimizers.optimizer_privacy(config.optimizer)(
        name="optimizer", learning_rate=config.learning_rate, noise_multiplier=config.noise_multiplier,
        num_microbatches=config.num_microbatches, l2_norm_clip=config.l2_norm_clip)
    assert isinstance(private, privacy.DPKerasAdamOptimizer)
    assert private.num_microbatches is None  # one microbatch per row
    assert budget.noise_multiplier == config.noise_multiplier
    assert vars(budget) == {"epsilon": 1.0, "noise_multiplier": 1.0, "delta": None}
    w = torch.ones(3, requires_grad=True)
    private.minimize((w * torch.arange(4.0).reshape(4, 1)).sum(1), [w])
    assert private.iterations == 1
