"""The layer base: attributes, configuration, variables and their order, weights as arrays,
Python subclasses with tracked sub-layers, and the projection layer."""
import numpy as np
import pytest
import torch

from orvane.common.transformations import Transformation
from orvane.common.transformations.dense import DenseTransformation
from orvane.common.transformations.linear import LinearTransformation
from orvane.common.transformations.zolder import BatchNorm
from orvane.common.util import get_initializer


class Scaled(Transformation):
    """A Python layer: a variable of its own, a tracked dense layer and a list of them."""

    def __init__(self, name="scaled"):
        super().__init__(name=name, input_size=4, output_size=3)
        self.scale = self.add_weight(name="scale", shape=(3,), initializer=get_initializer("ones"))
        self.inner = DenseTransformation("inner", 4, 3)
        self.more = [DenseTransformation("more0", 3, 3, zolder=False)]
        self.add_regularization_weights(self.scale)

    def call(self, inputs, **kwargs):
        return self.more[0](self.inner(inputs)) * self.scale


def test_base_attributes_and_config():
    t = Transformation(name="t", input_size=2, output_size=5, dtype=torch.float32)
    assert (t.name, t._name, t.input_size, t.output_size) == ("t", "t", 2, 5)
    assert t.get_config() == {"name": "t", "trainable": True, "dtype": "float32",
                              "input_size": 2, "output_size": 5}
    assert t.regularization_losses == [] and t.get_weights() == []
    t.build((None, 2))
    t._name = "renamed"
    assert t.name == "renamed"


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(name=None, input_size=1, output_size=1), "Argument 'name' has incorrect type (expected str, got NoneType)"),
        (dict(name="t", input_size=True, output_size=1), "Argument 'input_size' has incorrect type (expected int, got bool)"),
        (dict(name="t", input_size=1, output_size=np.int64(1)), "Argument 'output_size' has incorrect type (expected int, got numpy.int64)"),
        (dict(name="t", input_size=1), "__init__() takes at least 4 positional arguments (3 given)"),
    ],
    ids=["name-none", "bool-size", "numpy-size", "missing"],
)
def test_base_constructor_refusals(kwargs, message):
    with pytest.raises(TypeError) as err:
        Transformation(**kwargs)
    assert str(err.value) == message


def test_base_refuses_other_dtypes():
    with pytest.raises(ValueError, match=r"^layers hold float32 variables only, got dtype torch.float64$"):
        Transformation(name="t", input_size=1, output_size=1, dtype=torch.float64)


def test_base_call_is_not_implemented():
    with pytest.raises(NotImplementedError) as err:
        Transformation(name="t", input_size=1, output_size=1)(torch.zeros(1, 1, 1))
    assert err.value.args == ()


def test_python_subclass_owns_the_variables_of_its_sub_layers_in_order():
    layer = Scaled()
    inner, more = layer.inner, layer.more[0]
    ids = lambda ts: [t.data_ptr() for t in ts]
    # Trainable variables first (own, then sub-layers in assignment order), then the moving
    # statistics of the inner batch normalisation.
    assert ids(layer.weights) == ids(
        [layer.scale, inner.weight, inner.zolder.bn.gamma, inner.zolder.bn.beta, more.weight,
         more.bias, inner.zolder.bn.moving_mean, inner.zolder.bn.moving_variance])
    assert ids(layer.non_trainable_weights) == ids(
        [inner.zolder.bn.moving_mean, inner.zolder.bn.moving_variance])
    assert ids(layer.regularization_losses) == ids([layer.scale])
    assert [w.shape for w in layer.get_weights()] == [(3,), (4, 3), (3,), (3,), (3, 3), (3,), (3,), (3,)]


def test_python_subclass_call_and_gradients():
    torch.manual_seed(0)
    layer = Scaled()
    out = layer(torch.randn(6, 2, 4), training=True)
    assert out.shape == (6, 2, 3)
    out.sum().backward()
    assert layer.scale.grad is not None and layer.inner.weight.grad is not None


def test_training_flag_reaches_layers_nested_in_python_calls():
    torch.manual_seed(0)
    layer = Scaled()
    moving = layer.inner.zolder.bn.moving_mean
    layer(torch.randn(8, 1, 4) + 3.0)
    assert torch.equal(moving, torch.zeros(3))
    layer(torch.randn(8, 1, 4) + 3.0, training=True)
    assert not torch.equal(moving, torch.zeros(3))


def test_sub_layer_before_base_init_is_refused():
    class Early(Transformation):
        def __init__(self):
            self.inner = DenseTransformation("inner", 1, 1)

    with pytest.raises(RuntimeError, match="before Transformation.__init__"):
        Early()


def test_add_weight_variants_and_refusals():
    t = Transformation(name="t", input_size=1, output_size=1)
    moving = t.add_weight("moving", shape=[2, 2], initializer="zeros", trainable=False)
    default = t.add_weight("default", (3,))
    assert t.trainable_weights[0].data_ptr() == default.data_ptr() and default.requires_grad
    assert t.non_trainable_weights[0].data_ptr() == moving.data_ptr() and not moving.requires_grad
    with pytest.raises(TypeError, match=r"expected Initializer, got float"):
        t.add_weight("w", (1,), initializer=0.5)
    with pytest.raises(TypeError, match=r"^Argument 'shape' has incorrect type \(expected int, got float\)$"):
        t.add_weight("w", (1.0,))


def test_a_repeated_variable_name_adds_a_variable_in_call_order():
    t = Transformation(name="t", input_size=1, output_size=1)
    first = t.add_weight("w", (2,), initializer="zeros")
    moving = t.add_weight("w", (1,), initializer="zeros", trainable=False)
    second = t.add_weight("w", (3,), initializer="zeros")
    renamed_clash = t.add_weight("w_1", (4,), initializer="zeros")  # the key the second "w" took
    assert [w.data_ptr() for w in t.trainable_weights] == [first.data_ptr(), second.data_ptr(),
                                                           renamed_clash.data_ptr()]
    assert [w.data_ptr() for w in t.non_trainable_weights] == [moving.data_ptr()]
    assert [w.shape for w in t.get_weights()] == [(2,), (3,), (4,), (1,)]
    values = [np.full(shape, k, dtype=np.float32) for k, shape in enumerate([(2,), (3,), (4,), (1,)], 1)]
    t.set_weights(values)
    assert [v.tolist() for v in (first, second, renamed_clash, moving)] == [v.tolist() for v in values]


def test_weights_survive_a_round_trip_to_a_new_instance():
    torch.manual_seed(0)
    source = Scaled()
    source(torch.randn(16, 1, 4), training=True)  # moves the batch-normalisation statistics
    torch.manual_seed(1)
    target = Scaled()
    target.set_weights(source.get_weights())
    for a, b in zip(source.get_weights(), target.get_weights()):
        assert a.dtype == np.float32 and a.tobytes() == b.tobytes()
    x = torch.randn(3, 2, 4)
    assert torch.equal(source(x), target(x))


class Stacked(Transformation):
    """A Python layer that fills its list of sub-layers after assigning it."""

    def __init__(self, widths=(4, 3)):
        super().__init__(name="stacked", input_size=2, output_size=widths[-1])
        self.layers = []
        previous = 2
        for k, width in enumerate(widths):
            self.layers.append(DenseTransformation(f"layer{k}", previous, width, zolder=False))
            previous = width

    def call(self, inputs, **kwargs):
        for layer in self.layers:
            inputs = layer(inputs)
        return inputs


def test_layers_appended_to_a_list_attribute_are_tracked():
    torch.manual_seed(0)
    source = Stacked()
    expected = [t for l in source.layers for t in (l.weight, l.bias)]
    assert [t.data_ptr() for t in source.trainable_weights] == [t.data_ptr() for t in expected]
    stored = source.get_weights()
    assert [w.shape for w in stored] == [(2, 4), (4,), (4, 3), (3,)]
    target = Stacked()
    target.set_weights(stored)
    x = torch.randn(5, 1, 2)
    assert torch.equal(source(x), target(x))
    source.layers.pop()
    assert [w.shape for w in source.get_weights()] == [(2, 4), (4,)]
    source.layers = []
    assert source.get_weights() == []


def test_a_refused_attribute_leaves_the_variables_as_they_were():
    class Renormed(DenseTransformation):
        def swap(self):
            self.zolder = BatchNorm(5)  # a read-only property of the dense layer

    layer = Renormed("d", 4, 3)
    before = [t.data_ptr() for t in layer.weights]
    with pytest.raises(AttributeError):
        layer.swap()
    assert [t.data_ptr() for t in layer.weights] == before
    assert layer.zolder.input_size == 3


def test_a_list_filled_after_assignment_keeps_its_place_in_the_weight_order():
    class Headed(Stacked):
        def __init__(self):
            super().__init__()
            self.head = DenseTransformation("head", 3, 1, zolder=False)

    layer = Headed()
    expected = [t for l in layer.layers + [layer.head] for t in (l.weight, l.bias)]
    assert [t.data_ptr() for t in layer.weights] == [t.data_ptr() for t in expected]


def test_a_layer_held_twice_lists_its_variables_once():
    class Aliased(Stacked):
        def __init__(self):
            super().__init__()
            self.first = self.layers[0]

    torch.manual_seed(0)
    source = Aliased()
    expected = [t for l in source.layers for t in (l.weight, l.bias)]
    assert [t.data_ptr() for t in source.weights] == [t.data_ptr() for t in expected]
    assert [t.data_ptr() for t in source.trainable_weights] == [t.data_ptr() for t in expected]
    assert source.non_trainable_weights == []
    target = Aliased()
    target.set_weights(source.get_weights())
    for a, b in zip(source.get_weights(), target.get_weights()):
        assert a.tobytes() == b.tobytes()


def test_set_weights_checks_everything_before_writing():
    layer = DenseTransformation("d", 4, 3, zolder=False)
    before = [w.copy() for w in layer.get_weights()]
    with pytest.raises(ValueError, match=r"^layer 'd' has 2 weights, but 1 were given$"):
        layer.set_weights([np.zeros((4, 3))])
    with pytest.raises(ValueError, match=r"^weight 'bias' of layer 'd' has shape \(3,\), got \(4,\)$"):
        layer.set_weights([np.ones((4, 3)), np.zeros(4)])
    with pytest.raises(TypeError, match=r"^set_weights expects a list of arrays, got dict$"):
        layer.set_weights({})
    for a, b in zip(before, layer.get_weights()):
        assert np.array_equal(a, b)


def test_linear_projection():
    layer = LinearTransformation(name="idtransform", input_size=3, output_size=2)
    w = np.arange(6, dtype=np.float32).reshape(3, 2)
    layer.set_weights([w])
    x = torch.tensor([[[1.0, 2.0, 3.0]], [[0.0, -1.0, 0.5]]])
    np.testing.assert_allclose(layer(x).detach().numpy(), x.numpy() @ w, rtol=1e-6)
    assert layer(torch.ones(5, 3)).shape == (5, 2)
    assert [t.data_ptr() for t in layer.regularization_losses] == [layer.weight.data_ptr()]
    assert layer.get_config() == {"name": "idtransform", "trainable": True, "dtype": "float32",
                                  "input_size": 3, "output_size": 2}


def test_native_callers_reach_a_python_call_override():
    from orvane._selftest import nn_probe

    class Doubled(DenseTransformation):
        def call(self, inputs, **kwargs):
            return super().call(inputs, **kwargs) * 2

    layer = Doubled("d", 4, 3, zolder=False, activation="none")
    x = torch.randn(2, 1, 4)
    assert torch.allclose(nn_probe.native_forward(layer, x), layer(x))
    scaled = Scaled()
    assert torch.equal(nn_probe.native_forward(scaled, x), scaled(x))
    plain = DenseTransformation("p", 4, 3, zolder=False, activation="none")
    plain.set_weights(layer.get_weights())
    assert torch.allclose(nn_probe.native_forward(plain, x), plain(x))
    assert torch.allclose(nn_probe.native_forward(layer, x), 2 * plain(x))
