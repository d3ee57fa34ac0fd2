"""The continuous learned value: noise in place of missing inputs, the round trip through the
output layout, the weighted squared error that ignores missing targets, and its stored form."""
import math

import numpy as np
import pytest
import torch

from orvane.common.values.continuous import ContinuousValue
from orvane.common.values.value import TensorSpec, Value
from orvane.config import ContinuousConfig

NAN = float("nan")


def test_construction_reads_the_record_and_names_the_metric():
    v = ContinuousValue(name="price.eur", config=ContinuousConfig(continuous_weight=2.5))
    assert isinstance(v, Value) and str(v) == "continuous_value"
    assert v.name == "price.eur" and v.weight == 2.5
    assert v.loss_metric.name == "price.eur-loss"
    assert v.learned_input_size() == 1 and v.learned_output_size() == 1


def test_values_without_a_record_share_the_module_default():
    assert ContinuousValue(name="a").weight == ContinuousConfig().continuous_weight


@pytest.mark.parametrize("name", [None, 1.5, np.str_("a")])
def test_constructor_refuses_a_name_that_is_not_text(name):
    with pytest.raises(TypeError, match=r"^Argument 'name' has incorrect type \(expected str"):
        ContinuousValue(name=name)


def test_unify_inputs_passes_present_entries_and_infinities_unchanged():
    xs = torch.tensor([1.0, -2.5, math.inf, 0.0])
    out = ContinuousValue(name="c").unify_inputs(xs=xs)
    assert out.shape == (4, 1) and torch.equal(out[:, 0], xs)


def test_unify_inputs_replaces_missing_entries_with_fresh_noise():
    v = ContinuousValue(name="c")
    xs = torch.full((2000,), NAN)
    torch.manual_seed(0)
    a = v.unify_inputs(xs=xs)
    b = v.unify_inputs(xs=xs)
    assert a.shape == (2000, 1) and not torch.isnan(a).any()
    assert not torch.equal(a, b)
    assert abs(a.mean().item()) < 0.1 and abs(a.std().item() - 1.0) < 0.1
    torch.manual_seed(0)
    assert torch.equal(v.unify_inputs(xs=xs), a)  # libtorch's global generator


def test_unify_inputs_keeps_the_step_axis():
    xs = torch.tensor([[1.0, NAN], [3.0, 4.0]])
    out = ContinuousValue(name="c")(xs)
    assert out.shape == (2, 2, 1)
    assert out[0, 0, 0] == 1.0 and out[1, 1, 0] == 4.0 and not torch.isnan(out).any()


@pytest.mark.parametrize("shape", [(0,), (5,), (4, 3)])
def test_pass_x_to_y_then_output_tensors_gives_the_column_flattened(shape):
    xs = torch.randn(shape)
    if xs.numel():
        xs.view(-1)[0] = NAN
    v = ContinuousValue(name="c")
    y = v.pass_x_to_y(xs, sample=True)
    assert y.shape == (xs.numel(), 1)
    back = v.output_tensors(y, sample=True)
    assert back.shape == (xs.numel(),)
    assert torch.equal(torch.isnan(back), torch.isnan(xs.reshape(-1)))
    assert torch.equal(torch.nan_to_num(back), torch.nan_to_num(xs.reshape(-1)))


def test_output_tensors_flattens_rows_and_steps_in_row_major_order():
    y = torch.arange(6.0).reshape(2, 3, 1)
    assert torch.equal(ContinuousValue(name="c").output_tensors(y=y), torch.arange(6.0))


def test_loss_is_the_weighted_squared_error_per_row():
    v = ContinuousValue(name="c", config=ContinuousConfig(continuous_weight=3.0))
    y = torch.tensor([[1.0], [2.0], [-1.0]])
    xs = torch.tensor([0.0, 2.0, 1.0])
    assert torch.equal(v.loss(y=y, xs=xs), torch.tensor([3.0, 0.0, 12.0]))


@pytest.mark.parametrize("prediction", [0.0, 7.5, -1e30, math.inf, NAN],
                         ids=["zero", "finite", "huge", "infinite", "nan"])
def test_missing_targets_cost_nothing_and_give_no_gradient(prediction):
    v = ContinuousValue(name="c", config=ContinuousConfig(continuous_weight=2.0))
    y = torch.tensor([[prediction], [1.0], [prediction]], requires_grad=True)
    xs = torch.tensor([NAN, 3.0, NAN])
    loss = v.loss(y=y, xs=xs)
    assert loss[0].item() == 0.0 and loss[2].item() == 0.0 and loss[1].item() == 8.0
    loss.sum().backward()
    assert torch.equal(y.grad, torch.tensor([[0.0], [-8.0], [0.0]]))


def test_loss_keeps_the_step_axis_and_handles_empty_batches():
    v = ContinuousValue(name="c")
    assert v.loss(y=torch.zeros(2, 3, 1), xs=torch.ones(2, 3)).shape == (2, 3)
    assert v.loss(y=torch.zeros(0, 1), xs=torch.zeros(0)).shape == (0,)
    assert v.unify_inputs(xs=torch.zeros(0)).shape == (0, 1)


def test_zero_weight_gives_zero_loss():
    v = ContinuousValue(name="c", config=ContinuousConfig(continuous_weight=0.0))
    assert torch.equal(v.loss(y=torch.ones(4, 1), xs=torch.zeros(4)), torch.zeros(4))


@pytest.mark.parametrize("y, xs", [(torch.zeros(3, 2), torch.zeros(3)), (torch.zeros(1, 1), torch.zeros(4))],
                         ids=["wide", "broadcast"])
def test_loss_refuses_shapes_that_would_broadcast(y, xs):
    with pytest.raises(ValueError, match=r"^y must have the shape of xs followed by an axis of 1 entry"):
        ContinuousValue(name="c").loss(y=y, xs=xs)


# float64 used to pass silently (and give float64 losses) and int32 to fail with a libtorch message.
@pytest.mark.parametrize("dtype", [torch.float64, torch.int32, torch.int64, torch.float16, torch.bool])
@pytest.mark.parametrize(
    "method, argument",
    [
        ("unify_inputs", "xs"),
        ("loss", "xs"),
        ("loss", "y"),
    ],
)
def test_columns_and_predictions_other_than_float32_are_refused(dtype, method, argument):
    inputs = {"xs": torch.ones(3), "y": torch.ones(3, 1)}
    inputs[argument] = inputs[argument].to(dtype)
    if method == "unify_inputs":
        del inputs["y"]
    name = str(dtype)
    with pytest.raises(TypeError) as err:
        getattr(ContinuousValue(name="c"), method)(**inputs)
    assert str(err.value) == (f"Argument '{argument}' has incorrect type "
                              f"(expected torch.float32 tensor, got {name} tensor)")


def test_output_signature_adds_the_feature_axis():
    v = ContinuousValue(name="c")
    spec = v.compute_output_signature(TensorSpec(shape=(None,)))
    assert spec == TensorSpec(shape=(None, 1), dtype=torch.float32)


def test_stored_configuration_round_trips():
    v = ContinuousValue(name="a.b", config=ContinuousConfig(continuous_weight=4.0))
    d = v.get_config()
    assert d == {"name": "a.b", "config": {"continuous_weight": 4.0}}
    back = ContinuousValue.from_config(d)
    assert back.name == "a.b" and back.weight == 4.0 and back.loss_metric is not v.loss_metric
    assert d == {"name": "a.b", "config": {"continuous_weight": 4.0}}  # left as it was
    stored = v.to_dict()
    assert stored == {"class_name": "ContinuousValue", "config": d, "weights": []}
    assert Value.from_dict_and_class(stored).weight == 4.0


@pytest.mark.parametrize(
    "d, error, text",
    [
        ({"name": "a"}, KeyError, "'config'"),
        ({"name": "a", "config": None}, TypeError, None),
        ({"name": "a", "config": {"continuous_weight": 1.0}, "extra": 1}, TypeError,
         "__init__() got an unexpected keyword argument 'extra'"),
        ({"config": {"continuous_weight": 1.0}}, TypeError, "__init__() takes at least 2 positional arguments"),
        ({"name": "a", "config": {"size": 1}}, TypeError, "unexpected keyword argument 'size'"),
    ],
    ids=["no-config", "config-none", "extra-key", "no-name", "unknown-field"],
)
def test_from_config_refusals(d, error, text):
    with pytest.raises(error) as err:
        ContinuousValue.from_config(d)
    if text is not None:
        assert text in str(err.value)


def test_python_subclass_overrides_are_honoured_by_the_layer_call():
    class Shifted(ContinuousValue):
        def unify_inputs(self, xs):
            return super().unify_inputs(xs=xs) + 1

    out = Shifted(name="s")(torch.tensor([1.0, 2.0]))
    assert torch.equal(out, torch.tensor([[2.0], [3.0]]))
    assert str(Shifted(name="s")) == "sh_value"
