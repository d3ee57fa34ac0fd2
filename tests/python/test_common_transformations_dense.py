"""The dense layer: construction table, call shapes and values, activations, configuration."""
import math

import numpy as np
import pytest
import torch

from orvane.common.transformations.dense import DenseTransformation
from orvane.common.transformations.zolder import BatchNorm

ids = lambda tensors: [t.data_ptr() for t in tensors]


@pytest.mark.parametrize(
    "bias, zolder, use_bias, shapes, config",
    [
        (True, True, False, [(4, 3), (3,), (3,), (3,), (3,)], {"bias": False, "zolder": True}),
        (False, True, False, [(4, 3), (3,), (3,), (3,), (3,)], {"bias": False, "zolder": True}),
        (True, False, True, [(4, 3), (3,)], {"bias": True, "zolder": False}),
        (False, False, False, [(4, 3)], {"bias": False, "zolder": False}),
    ],
    ids=["defaults", "no-bias", "bias-no-zolder", "bare"],
)
def test_construction_table(bias, zolder, use_bias, shapes, config):
    layer = DenseTransformation("d", 4, 3, bias=bias, zolder=zolder)
    assert layer.use_bias is use_bias and layer.activation == "relu"
    assert (layer.zolder is not None) is zolder
    assert layer.weight.shape == (4, 3) and layer.weight.requires_grad
    assert [w.shape for w in layer.get_weights()] == shapes
    expected_reg = [layer.weight] + ([layer.bias] if use_bias else [])
    assert ids(layer.regularization_losses) == ids(expected_reg)
    if use_bias:
        assert torch.equal(layer.bias, torch.zeros(3))
    else:
        assert layer.bias is None
    if zolder:
        bn = layer.zolder.bn
        assert isinstance(layer.zolder, BatchNorm) and layer.zolder.name == "zolder"
        assert layer.zolder.input_size == 3
        assert ids(layer.weights) == ids([layer.weight, bn.gamma, bn.beta, bn.moving_mean,
                                          bn.moving_variance])
    assert layer.get_config() == {"name": "d", "trainable": True, "input_size": 4,
                                  "output_size": 3, "activation": "relu", **config}


@pytest.mark.parametrize(
    "shape, expected",
    [((2, 5, 4), (2, 5, 3)), ((6, 4), (6, 3)), ((1, 1, 4), (1, 1, 3)), ((0, 2, 4), (0, 2, 3))],
    ids=["three-axes", "two-axes", "one-row", "empty"],
)
def test_call_keeps_the_leading_axes(shape, expected):
    layer = DenseTransformation("d", 4, 3)
    assert layer(torch.randn(*shape)).shape == expected


def test_inputs_by_name():
    layer = DenseTransformation("d", 4, 3)
    x = torch.randn(2, 1, 4)
    assert torch.equal(layer(inputs=x), layer.call(x))


@pytest.mark.parametrize("shape", [(2, 5, 3), (2, 8), ()], ids=["narrow", "folds-evenly", "scalar"])
def test_wrong_feature_width_is_a_shape_error(shape):
    with pytest.raises(ValueError) as err:
        DenseTransformation("d", 4, 3)(torch.randn(shape))
    assert str(err.value) == f"layer 'd' takes inputs whose last axis has 4 entries, got shape {shape}"


def test_a_layer_without_input_features_gives_its_bias():
    layer = DenseTransformation("d", 0, 3, zolder=False, activation="none")
    layer.set_weights([np.zeros((0, 3)), np.array([1.0, 2.0, 3.0])])
    assert layer(torch.zeros(2, 5, 0)).tolist() == [[[1.0, 2.0, 3.0]] * 5] * 2


def softplus_ln2(x):
    return np.log1p(np.exp(x)) / math.log(2.0)


@pytest.mark.parametrize(
    "activation, fn",
    [
        ("none", lambda x: x),
        ("relu", lambda x: np.maximum(x, 0)),
        ("leaky_relu", lambda x: np.where(x > 0, x, 0.2 * x)),
        ("softplus", softplus_ln2),
        ("tanh", np.tanh),
    ],
)
def test_activations_on_known_weights(activation, fn):
    layer = DenseTransformation("d", 2, 3, zolder=False, activation=activation)
    w = np.array([[1.0, -2.0, 0.5], [0.0, 1.0, -1.5]], np.float32)
    b = np.array([0.1, 0.0, -0.2], np.float32)
    layer.set_weights([w, b])
    x = np.array([[[1.0, 2.0], [-1.0, 0.5]]], np.float32)
    out = layer(torch.from_numpy(x)).detach().numpy()
    np.testing.assert_allclose(out, fn(x @ w + b), rtol=1e-5, atol=1e-6)


def test_softplus_of_zero_is_exactly_one():
    layer = DenseTransformation("d", 4, 3, zolder=False, activation="softplus")
    assert torch.equal(layer(torch.zeros(2, 5, 4)), torch.ones(2, 5, 3))


def test_unknown_activation_fails_each_call_after_the_normalisation():
    layer = DenseTransformation("d", 4, 3, activation="sigmoid")
    for _ in range(2):
        with pytest.raises(NotImplementedError) as err:
            layer(torch.randn(8, 1, 4) + 5.0, training=True)
        assert err.value.args == ()
    assert not torch.equal(layer.zolder.bn.moving_mean, torch.zeros(3))


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(name=None, input_size=4, output_size=3), "Argument 'name' has incorrect type (expected str, got NoneType)"),
        (dict(name=7, input_size=4, output_size=3), "Argument 'name' has incorrect type (expected str, got int)"),
        (dict(name=np.str_("d"), input_size=4, output_size=3), "Argument 'name' has incorrect type (expected str, got numpy.str_)"),
        (dict(name="d", input_size=4, output_size=3, activation=None), "Argument 'activation' has incorrect type (expected str, got NoneType)"),
        (dict(name="d", input_size=4, output_size=3, depth=2), "__init__() got an unexpected keyword argument 'depth'"),
    ],
    ids=["none", "int", "numpy-str", "activation", "unknown-keyword"],
)
def test_constructor_refusals(kwargs, message):
    with pytest.raises(TypeError) as err:
        DenseTransformation(**kwargs)
    assert str(err.value) == message


def test_training_flag_reaches_the_normalisation():
    torch.manual_seed(0)
    layer = DenseTransformation("d", 4, 3, activation="none")
    x = torch.randn(64, 1, 4) + 2.0
    inferred = layer(x, training=False)
    assert torch.equal(layer.zolder.bn.moving_mean, torch.zeros(3))
    trained = layer(x, training=True)
    # In training the batch statistics normalise: every feature has mean 0 over the batch.
    np.testing.assert_allclose(trained.detach().mean((0, 1)).numpy(), 0.0, atol=1e-5)
    assert not torch.allclose(inferred, trained)
    assert not torch.equal(layer.zolder.bn.moving_mean, torch.zeros(3))


def test_gradients_reach_the_weights():
    layer = DenseTransformation("d", 4, 3)
    layer(torch.randn(8, 2, 4), training=True).sum().backward()
    assert layer.weight.grad is not None and layer.zolder.bn.gamma.grad is not None
