"""The modulation layer: inputs * (c W_scale) + c W_offset entry by entry."""
import numpy as np
import pytest
import torch

from orvane.common.transformations.dense import DenseTransformation
from orvane.common.transformations.modulation import ModulationTransformation


def test_heads_are_two_plain_matrix_products():
    layer = ModulationTransformation("mod", 4, 2)
    assert (layer.input_size, layer.output_size, layer.condition_size) == (4, 4, 2)
    for head, name in [(layer.offset, "offset"), (layer.scale, "scale")]:
        assert isinstance(head, DenseTransformation) and head.name == name
        assert head.bias is None and head.zolder is None and head.activation == "none"
    assert [w.shape for w in layer.get_weights()] == [(2, 4), (2, 4)]


def test_zero_condition_gives_zero_output():
    layer = ModulationTransformation(name="mod", input_size=4, condition_size=2)
    assert torch.equal(layer(torch.randn(3, 5, 4), condition=torch.zeros(3, 5, 2)), torch.zeros(3, 5, 4))


def test_output_is_the_closed_form():
    layer = ModulationTransformation("mod", 4, 2)
    w_offset, w_scale = layer.get_weights()
    x, c = torch.randn(3, 5, 4), torch.randn(3, 5, 2)
    out = layer(x, c, training=True)
    expected = x.numpy() * (c.numpy() @ w_scale) + c.numpy() @ w_offset
    assert np.allclose(out.detach().numpy(), expected, atol=1e-5)
    assert torch.equal(out, layer(x, condition=c, training=False))


def test_condition_of_another_width_is_refused_by_the_layer():
    with pytest.raises(ValueError) as err:
        ModulationTransformation("mod", 4, 2)(torch.randn(3, 5, 4), condition=torch.randn(3, 5, 3))
    assert str(err.value) == "layer 'mod' takes a condition whose last axis has 2 entries, got shape (3, 5, 3)"


def test_inputs_and_condition_still_broadcast():
    layer = ModulationTransformation("mod", 4, 2)
    x, c = torch.randn(1, 5, 4), torch.randn(3, 1, 2)
    assert layer(x, condition=c).shape == (3, 5, 4)


def test_config_holds_the_condition_size_only():
    config = ModulationTransformation("mod", 4, 2).get_config()
    assert config == {"name": "mod", "trainable": True, "input_size": 4, "condition_size": 2}


def test_constructor_refuses_wrong_types():
    with pytest.raises(TypeError, match=r"^Argument 'condition_size' has incorrect type \(expected int, got float\)$"):
        ModulationTransformation("mod", 4, 2.0)
