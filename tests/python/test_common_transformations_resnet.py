"""The residual stack: blocks by width and depth, the configuration, the registry's arguments."""
import pytest
import torch

from orvane.common.transformations.residual import ResidualTransformation
from orvane.common.transformations.resnet import ResnetTransformation

ids = lambda tensors: [t.data_ptr() for t in tensors]


def block_rows(stack):
    return [(b.name, b.input_size, b.output_size, b.depth, b.identity_transformation is not None)
            for b in stack.layers]


@pytest.mark.parametrize(
    "input_size, sizes, depths, rows",
    [
        (16, [64], 2, [("ResidualLayer_0", 16, 64, 2, True)]),
        (16, [64, 32], [1, 3], [("ResidualLayer_0", 16, 64, 1, True), ("ResidualLayer_1", 64, 32, 3, True)]),
        (16, [64, 32], (1, 3, 5), [("ResidualLayer_0", 16, 64, 1, True), ("ResidualLayer_1", 64, 32, 3, True)]),
        (32, [32, 32], None, [("ResidualLayer_0", 32, 32, 2, False), ("ResidualLayer_1", 32, 32, 2, False)]),
    ],
    ids=["one-block", "per-block-depths", "longer-depths", "equal-widths-default-depth"],
)
def test_blocks(input_size, sizes, depths, rows):
    stack = ResnetTransformation("s", input_size, sizes, depths=depths)
    assert block_rows(stack) == rows and stack.output_size == sizes[-1]
    assert all(isinstance(b, ResidualTransformation) for b in stack.layers)
    assert ids(stack.regularization_losses) == ids([t for b in stack.layers for t in b.regularization_losses])


def test_config_and_attributes():
    stack = ResnetTransformation("encoder", 16, [64, 32], depths=[1, 3], zolder=False, activation="tanh")
    assert stack.get_config() == {"name": "encoder", "trainable": True, "input_size": 16,
                                  "layer_sizes": [64, 32], "depths": [1, 3], "zolder": False,
                                  "activation": "tanh"}
    assert [b.zolder for b in stack.layers] == [False, False]
    assert [b.activation for b in stack.layers] == ["tanh", "tanh"]
    assert ResnetTransformation("s", 4, [4], depths=None).get_config()["depths"] is None
    assert ResnetTransformation("s", 4, [4]).depths == 2


def test_call_chains_the_blocks_and_passes_the_flag_down():
    torch.manual_seed(0)
    stack = ResnetTransformation("s", 8, [8, 4])
    x = torch.randn(32, 2, 8) + 1.0
    out = stack(x, training=True)
    assert out.shape == (32, 2, 4)
    # The stack hands its blocks the tensor alone; the flag still reaches every normalisation.
    norms = [b.bn.bn for b in stack.layers] + [l.zolder.bn for b in stack.layers for l in b.layers]
    assert all(not torch.equal(bn.moving_mean, torch.zeros_like(bn.moving_mean)) for bn in norms)
    assert torch.equal(stack(x), stack.layers[1](stack.layers[0](x)))


def test_registry_arguments_with_layers():
    # The tabular synthesizer's call when layers are configured (output_size left out).
    stack = ResnetTransformation(name="decoder", input_size=10, depths=2, layer_sizes=[128, 128],
                                 activation="relu", zolder=True)
    assert stack(torch.randn(4, 1, 10)).shape == (4, 1, 128)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (dict(layer_sizes=[]), IndexError, "list index out of range"),
        (dict(layer_sizes=[8], depths=2.0), TypeError, "'float' object is not subscriptable"),
        (dict(layer_sizes=[8, 8, 8], depths=[2, 2]), IndexError, "list index out of range"),
        (dict(layer_sizes=[8], depths=[2.5]), TypeError, "Argument 'depth' has incorrect type (expected int, got float)"),
        (dict(layer_sizes=[8], output_size=8), TypeError, "__init__() got an unexpected keyword argument 'output_size'"),
        (dict(layer_sizes=[8], depth=2), TypeError, "__init__() got an unexpected keyword argument 'depth'"),
    ],
    ids=["empty", "float-depths", "short-depths", "float-entry", "output-size", "depth"],
)
def test_refusals(kwargs, error, message):
    with pytest.raises(error) as err:
        ResnetTransformation("s", 4, **kwargs)
    assert str(err.value) == message
