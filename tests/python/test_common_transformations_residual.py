"""The residual block: sub-layer table, shortcut, output normalisation and activation."""
import math

import numpy as np
import pytest
import torch

from orvane.common.transformations.linear import LinearTransformation
from orvane.common.transformations.residual import ResidualTransformation
from orvane.common.transformations.zolder import BatchNorm

ids = lambda tensors: [t.data_ptr() for t in tensors]


def dense_rows(block):
    return [(l.name, l.input_size, l.output_size, l.zolder is not None, l.activation)
            for l in block.layers]


@pytest.mark.parametrize(
    "kwargs, rows, projected",
    [
        (dict(), [("Dense_0", 4, 4, True, "relu"), ("Dense_1", 4, 6, True, "relu")], True),
        (dict(depth=1, activation="tanh"), [("Dense_0", 4, 6, True, "relu")], True),
        (dict(depth=3, activation="tanh"),
         [("Dense_0", 4, 4, True, "tanh"), ("Dense_1", 4, 4, True, "tanh"), ("Dense_2", 4, 6, True, "relu")],
         True),
        (dict(depth=0), [("Dense_-1", 4, 6, True, "relu")], True),
    ],
    ids=["defaults", "depth-1", "depth-3", "depth-0"],
)
def test_construction_table(kwargs, rows, projected):
    block = ResidualTransformation("r", 4, 6, **kwargs)
    assert dense_rows(block) == rows
    shortcut = block.identity_transformation
    assert isinstance(shortcut, LinearTransformation) and shortcut.name == "idtransform"
    assert (shortcut.input_size, shortcut.output_size) == (4, 6)
    assert isinstance(block.bn, BatchNorm) and block.bn.name == "zolder" and block.bn.input_size == 6
    expected = [l.weight for l in block.layers] + [shortcut.weight]
    assert ids(block.regularization_losses) == ids(expected)


def test_equal_widths_have_no_projection():
    block = ResidualTransformation("r", 5, 5)
    assert block.identity_transformation is None
    assert ids(block.regularization_losses) == ids([l.weight for l in block.layers])


def test_zolder_off_means_no_normalisation_anywhere():
    # The last dense layer takes the block's switch as well, so none is left.
    block = ResidualTransformation("r", 4, 6, depth=3, zolder=False)
    assert block.bn is None
    assert [l.zolder for l in block.layers] == [None, None, None]
    assert [l.use_bias for l in block.layers] == [True, True, True]
    assert block.non_trainable_weights == []
    expected = [t for l in block.layers for t in (l.weight, l.bias)] + [block.identity_transformation.weight]
    assert ids(block.regularization_losses) == ids(expected)


def test_weight_order_follows_construction():
    block = ResidualTransformation("r", 2, 3, depth=1)
    dense, bn = block.layers[0], block.bn.bn
    assert ids(block.weights) == ids([
        dense.weight, dense.zolder.bn.gamma, dense.zolder.bn.beta, block.identity_transformation.weight,
        bn.gamma, bn.beta,
        dense.zolder.bn.moving_mean, dense.zolder.bn.moving_variance, bn.moving_mean, bn.moving_variance])


def test_call_adds_the_shortcut():
    torch.manual_seed(0)
    block = ResidualTransformation("r", 3, 3, depth=2, zolder=False, activation="tanh")
    x = torch.randn(2, 4, 3)
    inner = block.layers[1](block.layers[0](x))
    assert torch.allclose(block(x), torch.tanh(x + inner))
    projected = ResidualTransformation("p", 3, 2, depth=1, zolder=False, activation="leaky_relu")
    s = projected.identity_transformation(x) + projected.layers[0](x)
    assert torch.allclose(projected(x), torch.where(s > 0, s, 0.2 * s))
    assert projected(torch.randn(7, 3)).shape == (7, 2)


def test_softplus_is_not_rescaled():
    block = ResidualTransformation("r", 3, 3, depth=1, zolder=False, activation="softplus")
    block.set_weights([np.zeros((3, 3)), np.zeros(3)])
    out = block(torch.zeros(1, 2, 3))
    np.testing.assert_allclose(out.detach().numpy(), math.log(2.0), rtol=1e-6)


def test_activation_none_is_built_and_fails_each_call():
    block = ResidualTransformation("r", 3, 3, activation="none")
    assert [l.activation for l in block.layers] == ["none", "relu"]
    for _ in range(2):
        with pytest.raises(NotImplementedError) as err:
            block(torch.randn(4, 1, 3))
        assert err.value.args == ()


def test_training_flag_reaches_the_dense_normalisations():
    torch.manual_seed(0)
    block = ResidualTransformation("r", 3, 3)
    block(torch.randn(16, 1, 3) + 2.0, training=True)
    for bn in [l.zolder.bn for l in block.layers] + [block.bn.bn]:
        assert not torch.equal(bn.moving_mean, torch.zeros(3))


def test_config():
    assert ResidualTransformation("r", 4, 6).get_config() == {
        "name": "r", "trainable": True, "input_size": 4, "output_size": 6,
        "depth": 2, "activation": "relu", "zolder": True}


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((None, 4, 6), {}, "Argument 'name' has incorrect type (expected str, got NoneType)"),
        (("r", 4, 6), dict(depth=2.0), "Argument 'depth' has incorrect type (expected int, got float)"),
        (("r", 4), {}, "__init__() takes at least 4 positional arguments (3 given)"),
        (("r", 4, 6, 2, True, "relu", 1), {}, "__init__() takes at most 7 positional arguments (8 given)"),
        (("r", 4, 6), dict(depths=2), "__init__() got an unexpected keyword argument 'depths'"),
    ],
    ids=["name", "float-depth", "missing", "too-many", "unknown-keyword"],
)
def test_constructor_refusals(args, kwargs, message):
    with pytest.raises(TypeError) as err:
        ResidualTransformation(*args, **kwargs)
    assert str(err.value) == message
