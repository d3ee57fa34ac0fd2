"""What every network layer of the library does: it is built from named arguments, its call gives
float32 tensors and is the same through `layer(...)` and `layer.call(...)`, its configuration
rebuilds an equal layer, its weights carry over to a new instance bit for bit, a rename reaches its
configuration, and a Python subclass's `call` is honoured (by native callers too, where the call
is the layer's one-tensor forward).  A new layer adds one row to LAYERS."""
import importlib

import pytest
import torch

from orvane._selftest import nn_probe
from orvane.common.transformations import Transformation


def x(*shape):
    return lambda: (torch.randn(*shape),)


# (id, module, class, constructor keywords, inputs of a call, native callers reach its call)
LAYERS = [
    ("linear", "linear", "LinearTransformation", dict(name="l", input_size=4, output_size=3), x(8, 2, 4), True),
    ("batch-norm", "zolder", "BatchNorm", dict(input_size=4, name="bn"), x(8, 2, 4), True),
    ("dense", "dense", "DenseTransformation", dict(name="d", input_size=4, output_size=3), x(8, 2, 4), True),
    ("dense-bare", "dense", "DenseTransformation",
     dict(name="d", input_size=4, output_size=3, zolder=False, activation="tanh"), x(8, 4), True),
    ("mlp", "mlp", "MlpTransformation", dict(name="m", input_size=4, layer_sizes=[5, 3]), x(8, 2, 4), True),
    ("residual", "residual", "ResidualTransformation",
     dict(name="r", input_size=4, output_size=3, depth=3), x(8, 2, 4), True),
    ("resnet", "resnet", "ResnetTransformation",
     dict(name="s", input_size=4, layer_sizes=[6, 3], depths=[1, 2]), x(8, 2, 4), True),
    ("lstm", "lstm", "LstmTransformation", dict(name="rnn", input_size=4, output_size=6), x(8, 5, 4), True),
    ("lstm-state-and-x", "lstm", "LstmTransformation",
     dict(name="rnn", input_size=4, output_size=6, return_state_and_x=True), x(8, 5, 4), False),
    ("modulation", "modulation", "ModulationTransformation",
     dict(name="mod", input_size=4, condition_size=2),
     lambda: (torch.randn(8, 2, 4), torch.randn(8, 2, 2)), False),
    ("gaussian", "rillow", "GaussianTransformation", dict(input_size=4, output_size=3, name="g"), x(8, 2, 4), False),
    ("gaussian-encoder", "rillow", "GaussianEncoder",
     dict(input_size=4, output_size=3, capacity=6, num_layers=2, name="e"), x(8, 2, 4), False),
]


@pytest.fixture(params=LAYERS, ids=[row[0] for row in LAYERS])
def row(request):
    _, module, name, kwargs, inputs, native = request.param
    cls = getattr(importlib.import_module(f"orvane.common.transformations.{module}"), name)
    torch.manual_seed(0)
    return cls, kwargs, inputs(), native


def tensors(result):
    return result if isinstance(result, tuple) else (result,)


def same(a, b):
    return all(torch.equal(p, q) for p, q in zip(tensors(a), tensors(b)))


def test_construct_and_call(row):
    cls, kwargs, inputs, _ = row
    layer = cls(**kwargs)
    assert isinstance(layer, Transformation) and layer.name == kwargs["name"]
    assert cls.call.__name__ == "call"
    out = layer(*inputs)
    assert all(isinstance(t, torch.Tensor) and t.dtype == torch.float32 for t in tensors(out))
    assert tensors(out)[-1].shape[-1] == layer.output_size
    assert same(layer.call(*inputs, training=False), out)


def test_inputs_of_another_width_are_refused_before_libtorch_sees_them(row):
    # One feature too many: (8, 2, 4) would fold evenly into rows of another width.
    cls, kwargs, inputs, _ = row
    wide = torch.cat([inputs[0], inputs[0][..., :1]], -1)
    with pytest.raises(ValueError) as err:
        cls(**kwargs)(wide, *inputs[1:])
    assert str(err.value) == (f"layer '{kwargs['name']}' takes inputs whose last axis has 4 entries, "
                              f"got shape {tuple(wide.shape)}")


def test_configuration_rebuilds_an_equal_layer(row):
    cls, kwargs, _, _ = row
    config = cls(**kwargs).get_config()
    rebuilt = cls(**{**kwargs, **{k: v for k, v in config.items() if k in kwargs}})
    assert rebuilt.get_config() == config


def test_a_rename_reaches_the_configuration(row):
    cls, kwargs, inputs, _ = row
    layer = cls(**kwargs)
    layer._name = "renamed"
    assert layer.name == "renamed" and layer.get_config()["name"] == "renamed"


def test_weights_carry_over_to_a_new_instance(row):
    cls, kwargs, inputs, _ = row
    source = cls(**kwargs)
    source(*inputs, training=True)  # moves any normalisation statistics
    torch.manual_seed(1)
    target = cls(**kwargs)
    target.set_weights(source.get_weights())
    assert [w.tobytes() for w in target.get_weights()] == [w.tobytes() for w in source.get_weights()]
    assert same(target(*inputs), source(*inputs))


def test_python_subclass_call_is_honoured(row):
    cls, kwargs, inputs, native = row

    class Doubled(cls):
        def call(self, *args, **kw):
            out = super().call(*args, **kw)
            return tuple(t * 2 for t in out) if isinstance(out, tuple) else out * 2

    layer = Doubled(**kwargs)
    plain = cls(**kwargs)
    plain.set_weights(layer.get_weights())
    assert isinstance(layer, cls) and layer.get_config() == plain.get_config()
    doubled = layer(*inputs)
    assert all(torch.allclose(d, 2 * p) for d, p in zip(tensors(doubled), tensors(plain(*inputs))))
    if native:
        assert torch.equal(nn_probe.native_forward(layer, inputs[0]), doubled)
