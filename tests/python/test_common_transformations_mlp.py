"""The multilayer perceptron: dense layers by width, their regularised variables, the flag."""
import pytest
import torch

from orvane.common.transformations.dense import DenseTransformation
from orvane.common.transformations.mlp import MlpTransformation

ids = lambda tensors: [t.data_ptr() for t in tensors]


@pytest.mark.parametrize("zolder", [True, False])
def test_construction_table(zolder):
    sizes = [8, 8, 3]
    mlp = MlpTransformation("m", 5, sizes, zolder=zolder)
    assert mlp.output_size == 3 and mlp.layer_sizes == sizes
    rows = [(l.name, l.input_size, l.output_size, l.zolder is not None, l.activation, l.use_bias)
            for l in mlp.layers]
    assert rows == [("layer0", 5, 8, zolder, "relu", not zolder),
                    ("layer1", 8, 8, zolder, "relu", not zolder),
                    ("layer2", 8, 3, zolder, "relu", not zolder)]
    assert all(isinstance(l, DenseTransformation) for l in mlp.layers)
    expected = [t for l in mlp.layers for t in ([l.weight] if zolder else [l.weight, l.bias])]
    first, second = mlp.regularization_losses, mlp.regularization_losses
    assert ids(first) == ids(expected) and first is not second
    assert ids(mlp.weights[:1]) == ids([mlp.layers[0].weight])
    assert mlp.get_config() == {"name": "m", "trainable": True, "input_size": 5,
                                "layer_sizes": [8, 8, 3], "zolder": zolder, "activation": "relu"}


def test_single_width_and_call():
    mlp = MlpTransformation(name="m", input_size=4, layer_sizes=(6,), activation="tanh")
    assert [(l.name, l.input_size, l.output_size) for l in mlp.layers] == [("layer0", 4, 6)]
    out = mlp(torch.randn(2, 3, 4))
    assert out.shape == (2, 3, 6) and out.abs().max() <= 1.0


def test_call_chains_the_dense_layers():
    torch.manual_seed(0)
    mlp = MlpTransformation("m", 4, [5, 2], zolder=False)
    x = torch.randn(3, 2, 4)
    assert torch.equal(mlp(x), mlp.layers[1](mlp.layers[0](x)))


def test_training_flag_reaches_every_dense_layer():
    torch.manual_seed(0)
    mlp = MlpTransformation("m", 4, [5, 5])
    mlp(torch.randn(16, 1, 4) + 1.0, training=True)
    for layer in mlp.layers:
        assert not torch.equal(layer.zolder.bn.moving_variance, torch.ones(5))


@pytest.mark.parametrize(
    "sizes, error, message",
    [
        ([], IndexError, "list index out of range"),
        (3, TypeError, "'int' object is not subscriptable"),
        ([4, 2.0], TypeError, "Argument 'output_size' has incorrect type (expected int, got float)"),
    ],
    ids=["empty", "not-a-sequence", "float-width"],
)
def test_layer_sizes_refusals(sizes, error, message):
    with pytest.raises(error) as err:
        MlpTransformation("m", 4, sizes)
    assert str(err.value) == message


def test_unknown_keyword_is_refused():
    with pytest.raises(TypeError, match=r"^__init__\(\) got an unexpected keyword argument 'depths'$"):
        MlpTransformation("m", 4, [2], depths=2)
