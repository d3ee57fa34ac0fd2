"""Batch normalisation over the last axis with Keras' rule."""
import numpy as np
import pytest
import torch

from orvane.common.transformations.zolder import BatchNorm

EPS = 1e-6


def test_construction_holds_built_variables():
    layer = BatchNorm(4)
    bn = layer.bn
    assert (layer.name, layer.input_size, layer.output_size) == ("zolder", 4, 4)
    assert (bn.axis, bn.momentum, bn.epsilon) == (-1, 0.99, 1e-6)
    assert (bn.center, bn.scale) == (True, True)
    assert [i.name for i in (bn.beta_initializer, bn.gamma_initializer, bn.moving_mean_initializer,
                             bn.moving_variance_initializer)] == ["zeros", "ones", "zeros", "ones"]
    assert [w.tolist() for w in layer.get_weights()] == [[1.0] * 4, [0.0] * 4, [0.0] * 4, [1.0] * 4]
    ids = [t.data_ptr() for t in layer.weights]
    assert ids == [t.data_ptr() for t in (bn.gamma, bn.beta, bn.moving_mean, bn.moving_variance)]
    assert layer.regularization_losses == []
    assert BatchNorm(input_size=3, name="other").get_config() == {"name": "other", "trainable": True,
                                                                  "input_size": 3}


@pytest.mark.parametrize("value, got", [(True, "bool"), (4.0, "float"), (np.int64(4), "numpy.int64"),
                                        (None, "NoneType")])
def test_input_size_must_be_a_plain_integer(value, got):
    with pytest.raises(TypeError) as err:
        BatchNorm(value)
    assert str(err.value) == f"Argument 'input_size' has incorrect type (expected int, got {got})"


def reference(x, gamma, beta, mean, var):
    return (x - mean) / np.sqrt(var + EPS) * gamma + beta


def test_training_call_normalises_by_the_batch_and_moves_the_statistics():
    rng = np.random.default_rng(0)
    layer = BatchNorm(3)
    gamma, beta = np.array([1.0, 2.0, 0.5], np.float32), np.array([0.0, -1.0, 3.0], np.float32)
    layer.set_weights([gamma, beta, np.zeros(3, np.float32), np.ones(3, np.float32)])
    x = rng.normal(2.0, 3.0, size=(5, 4, 3)).astype(np.float32)
    out = layer(torch.from_numpy(x), training=True).detach().numpy()
    flat = x.reshape(-1, 3).astype(np.float64)
    mean, var = flat.mean(0), flat.var(0)  # the biased variance, as Keras uses
    np.testing.assert_allclose(out, reference(x, gamma, beta, mean, var), rtol=1e-4, atol=1e-4)
    np.testing.assert_allclose(layer.bn.moving_mean.numpy(), 0.01 * mean, rtol=1e-4)
    np.testing.assert_allclose(layer.bn.moving_variance.numpy(), 0.99 + 0.01 * var, rtol=1e-5)


@pytest.mark.parametrize("training", [None, False], ids=["no-flag", "false"])
def test_inference_call_uses_the_moving_statistics(training):
    layer = BatchNorm(2)
    mean, var = np.array([1.0, -2.0], np.float32), np.array([4.0, 0.25], np.float32)
    layer.set_weights([np.ones(2, np.float32), np.zeros(2, np.float32), mean, var])
    x = np.array([[[3.0, -1.0]], [[1.0, -2.5]]], np.float32)
    kwargs = {} if training is None else {"training": training}
    out = layer(torch.from_numpy(x), **kwargs).detach().numpy()
    np.testing.assert_allclose(out, reference(x, 1.0, 0.0, mean, var), rtol=1e-5)
    np.testing.assert_array_equal(layer.bn.moving_mean.numpy(), mean)


def test_single_row_training_batch_gives_the_offset():
    layer = BatchNorm(2)
    layer.set_weights([np.ones(2), np.array([0.5, -0.5]), np.zeros(2), np.ones(2)])
    out = layer(torch.tensor([[[7.0, -3.0]]]), training=True)
    np.testing.assert_allclose(out.detach().numpy(), [[[0.5, -0.5]]])
    np.testing.assert_allclose(layer.bn.moving_mean.numpy(), [0.07, -0.03], rtol=1e-5)
    np.testing.assert_allclose(layer.bn.moving_variance.numpy(), [0.99, 0.99], rtol=1e-6)


@pytest.mark.parametrize("shape", [(2, 6), (4, 2), (3, 1, 4)], ids=["folds-evenly", "narrow", "wide"])
@pytest.mark.parametrize("training", [True, False], ids=["training", "inference"])
def test_inputs_of_another_width_are_refused(shape, training):
    layer = BatchNorm(3)
    with pytest.raises(ValueError) as err:
        layer(torch.ones(shape), training=training)
    assert str(err.value) == f"layer 'zolder' takes inputs whose last axis has 3 entries, got shape {shape}"
    np.testing.assert_array_equal(layer.bn.moving_mean.numpy(), np.zeros(3))
