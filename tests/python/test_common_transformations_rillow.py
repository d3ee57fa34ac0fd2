"""The Gaussian head and encoder: their sub-layers and variables in construction order, the pair
(mean, standard deviation) they give, and their configurations."""
import math

import numpy as np
import pytest
import torch

from orvane.common.transformations.dense import DenseTransformation
from orvane.common.transformations.mlp import MlpTransformation
from orvane.common.transformations.rillow import GaussianEncoder, GaussianTransformation


def test_head_is_two_dense_layers_without_normalisation():
    head = GaussianTransformation(4, 3)
    assert head.name == "gaussian-transformation"
    assert (head.input_size, head.output_size) == (4, 3)
    for sub, name, activation in [(head.mean, "mean", "none"), (head.stddev, "stddev", "softplus")]:
        assert isinstance(sub, DenseTransformation) and sub.name == name
        assert sub.activation == activation and sub.zolder is None and sub.use_bias
    assert [w.shape for w in head.get_weights()] == [(4, 3), (3,), (4, 3), (3,)]
    reg = head.regularization_losses
    expected = [head.mean.weight, head.mean.bias, head.stddev.weight, head.stddev.bias]
    assert len(reg) == 4 and all(a is b for a, b in zip(reg, expected))
    assert head.regularization_losses is not reg


def test_fresh_head_maps_zeros_to_mean_zero_and_deviation_one():
    mu, sigma = GaussianTransformation(input_size=4, output_size=3)(torch.zeros(2, 5, 4))
    assert mu.shape == sigma.shape == (2, 5, 3)
    assert torch.equal(mu, torch.zeros(2, 5, 3)) and torch.equal(sigma, torch.ones(2, 5, 3))


def test_head_is_the_closed_form_of_its_variables():
    head = GaussianTransformation(2, 3)
    wm, bm, ws, bs = (np.random.RandomState(0).randn(*w.shape).astype(np.float32) for w in head.get_weights())
    bs[0] = math.log(3.0) - 0.0  # with a zero input, sigma = ln(1 + 3) / ln 2 = 2
    head.set_weights([wm, bm, ws, bs])
    x = torch.randn(3, 1, 2)
    mu, sigma = head(x)
    a = x.numpy() @ ws + bs
    assert np.allclose(mu.detach().numpy(), x.numpy() @ wm + bm, atol=1e-6)
    assert np.allclose(sigma.detach().numpy(), np.log1p(np.exp(a)) / math.log(2.0), atol=1e-5)
    assert (sigma > 0).all()
    _, sigma0 = head(torch.zeros(1, 1, 2))
    assert sigma0[0, 0, 0].item() == pytest.approx(2.0, abs=1e-6)


def test_encoder_is_a_perceptron_then_a_head():
    enc = GaussianEncoder(input_size=5, output_size=3, capacity=8, num_layers=1)
    assert enc.name == "gaussian-encoder"
    assert isinstance(enc.network, MlpTransformation) and enc.network.name == "mlp-encoder"
    [layer] = enc.network.layers
    assert (layer.input_size, layer.output_size, layer.activation, layer.zolder) == (5, 8, "relu", None)
    assert isinstance(enc.gaussian, GaussianTransformation) and enc.gaussian.name == "gaussian-transformation"
    assert (enc.gaussian.input_size, enc.gaussian.output_size) == (8, 3)
    mu, sigma = enc(torch.randn(2, 4, 5))
    assert mu.shape == sigma.shape == (2, 4, 3)


@pytest.mark.parametrize("num_layers", [1, 3])
def test_encoder_regularises_the_perceptron_then_the_head(num_layers):
    enc = GaussianEncoder(5, 3, 8, num_layers)
    reg = enc.regularization_losses
    assert len(reg) == 2 * num_layers + 4
    assert all(a is b for a, b in zip(reg[-4:], enc.gaussian.regularization_losses))
    assert [tuple(w.shape) for w in reg[:2]] == [(5, 8), (8,)]


def test_encoder_without_layers_is_refused_before_building():
    with pytest.raises(IndexError):
        GaussianEncoder(5, 3, 8, 0)


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda: GaussianTransformation(4.0, 3), "Argument 'input_size' has incorrect type (expected int, got float)"),
        (lambda: GaussianTransformation(4, np.int64(3)),
         "Argument 'output_size' has incorrect type (expected int, got numpy.int64)"),
        (lambda: GaussianTransformation(4, 3, name=None), "Argument 'name' has incorrect type (expected str, got NoneType)"),
        (lambda: GaussianEncoder(5, 3, True, 1), "Argument 'capacity' has incorrect type (expected int, got bool)"),
        (lambda: GaussianEncoder(5, 3, 8, None), "Argument 'num_layers' has incorrect type (expected int, got NoneType)"),
    ],
)
def test_constructors_refuse_wrong_types(build, message):
    with pytest.raises(TypeError) as err:
        build()
    assert str(err.value) == message


def test_configurations():
    head = GaussianTransformation(4, 3).get_config()
    assert head == {"name": "gaussian-transformation", "trainable": True, "input_size": 4, "output_size": 3}
    encoder = GaussianEncoder(5, 3, 8, 1).get_config()
    assert set(encoder) == {"name", "trainable", "dtype", "input_size", "output_size"}
    assert encoder["name"] == "gaussian-encoder"


def test_training_flag_changes_nothing():
    enc = GaussianEncoder(5, 3, 8, 2)
    x = torch.randn(2, 4, 5)
    for a, b in zip(enc(x, training=True), enc(x, training=False)):
        assert torch.equal(a, b)
