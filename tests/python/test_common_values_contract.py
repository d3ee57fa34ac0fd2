"""What every learned value of the library does: it is built from its column name (and its record),
calling it builds it and runs its `unify_inputs`, its configuration rebuilds an equal value through
`from_config`, its weights carry over to a new instance, and a Python subclass's `unify_inputs` is
honoured by the call.  A new value adds one row to VALUES."""
import importlib

import pytest
import torch

from orvane.common.values.value import Value

# (id, module, class, constructor keywords, inputs of a call)
VALUES = [
    ("continuous", "continuous", "ContinuousValue", dict(name="a.b"), lambda: torch.randn(6)),
    ("decomposed", "nuvrel", "DecomposedContinuousValue", dict(name="a.b"),
     lambda: [torch.randn(6), torch.randn(6)]),
    ("categorical", "categorical", "CategoricalValue", dict(name="a.b", num_categories=4),
     lambda: torch.tensor([0, 1, 2, 3, 4, 1])),
]


@pytest.fixture(params=VALUES, ids=[row[0] for row in VALUES])
def row(request):
    _, module, name, kwargs, inputs = request.param
    cls = getattr(importlib.import_module(f"orvane.common.values.{module}"), name)
    return cls, kwargs, inputs()


def test_construct_and_call(row):
    cls, kwargs, xs = row
    value = cls(**kwargs)
    assert isinstance(value, Value) and value.name == kwargs["name"] and value.built is False
    out = value(xs)
    assert value.built is True
    assert torch.equal(out, value.unify_inputs(xs))
    assert out.shape[-1] == value.learned_input_size()


def test_configuration_rebuilds_an_equal_value(row):
    cls, kwargs, _ = row
    config = cls(**kwargs).get_config()
    rebuilt = cls.from_config(config)
    assert type(rebuilt) is cls and rebuilt.get_config() == config


def test_weights_carry_over_to_a_new_instance(row):
    cls, kwargs, _ = row
    torch.manual_seed(0)
    source = cls(**kwargs)
    torch.manual_seed(1)
    target = cls(**kwargs)
    target.set_weights(source.get_weights())
    assert [w.tobytes() for w in target.get_weights()] == [w.tobytes() for w in source.get_weights()]


def test_python_subclass_unify_inputs_is_honoured(row):
    cls, kwargs, xs = row

    class Shifted(cls):
        def unify_inputs(self, xs):
            return super().unify_inputs(xs) + 1

    value = Shifted(**kwargs)
    assert isinstance(value, cls) and value.get_config() == cls(**kwargs).get_config()
    assert torch.equal(value(xs), cls.unify_inputs(value, xs) + 1)
