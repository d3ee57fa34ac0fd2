"""The decomposed continuous value: two weighted continuous components side by side, summed into
one column."""
import pytest
import torch

from orvane.common.values.continuous import ContinuousValue
from orvane.common.values.nuvrel import DecomposedContinuousValue
from orvane.common.values.value import Value
from orvane.config import DecomposedContinuousConfig

NAN = float("nan")


@pytest.fixture
def value():
    config = DecomposedContinuousConfig(continuous_weight=2.0, low_freq_weight=3.0, high_freq_weight=5.0)
    return DecomposedContinuousValue("load.kw", config)


def test_components_carry_their_names_and_weights(value):
    assert str(value) == "decomposedcontinuous_value" and value.name == "load.kw"
    assert value.weight == 2.0
    low, high = value.low_freq_value, value.high_freq_value
    assert type(low) is ContinuousValue and type(high) is ContinuousValue
    assert (low.name, low.weight) == ("load.kw-low-freq", 3.0)
    assert (high.name, high.weight) == ("load.kw-high-freq", 5.0)
    assert value.learned_input_size() == 2 and value.learned_output_size() == 2
    assert value.get_config() == {"name": "load.kw"}


def test_default_record_gives_default_weights():
    v = DecomposedContinuousValue(name="x")
    default = DecomposedContinuousConfig()
    assert v.weight == default.continuous_weight
    assert v.low_freq_value.weight == default.low_freq_weight
    assert v.high_freq_value.weight == default.high_freq_weight


def test_unify_inputs_puts_the_low_frequency_feature_first(value):
    low, high = torch.tensor([1.0, 2.0]), torch.tensor([10.0, 20.0])
    out = value.unify_inputs([low, high, torch.zeros(2)])
    assert torch.equal(out, torch.tensor([[1.0, 10.0], [2.0, 20.0]]))
    assert value.unify_inputs(xs=(low.reshape(2, 1), high.reshape(2, 1))).shape == (2, 1, 2)


def test_output_tensors_sum_the_components(value):
    y = torch.tensor([[1.0, 10.0], [2.0, 20.0], [3.0, 30.0]])
    assert torch.equal(value.output_tensors(y, sample=True), torch.tensor([11.0, 22.0, 33.0]))
    assert value.output_tensors(y=torch.zeros(2, 4, 2)).shape == (8,)


def test_loss_weighs_each_component_and_the_sum(value):
    y = torch.tensor([[1.0, 1.0], [0.0, 2.0]])
    low, high = torch.tensor([0.0, NAN]), torch.tensor([3.0, 2.0])
    # row 0: 2 * (3 * 1 + 5 * 4); row 1: the missing low target costs nothing.
    assert torch.equal(value.loss(y=y, xs=[low, high]), torch.tensor([46.0, 0.0]))
    assert value.loss(y=torch.zeros(2, 3, 2), xs=[torch.zeros(2, 3), torch.zeros(2, 3)]).shape == (2, 3)


def test_zero_weight_zeroes_the_loss():
    v = DecomposedContinuousValue("x", DecomposedContinuousConfig(continuous_weight=0.0))
    assert torch.equal(v.loss(y=torch.ones(3, 2), xs=[torch.zeros(3), torch.zeros(3)]), torch.zeros(3))


@pytest.mark.parametrize("shape", [(4,), (1, 2, 3, 2)], ids=["rank1", "rank4"])
def test_loss_refuses_other_ranks_before_reading_the_columns(value, shape):
    with pytest.raises(NotImplementedError) as err:
        value.loss(y=torch.zeros(shape), xs=None)
    assert err.value.args == ()


# Each of these used to fail inside libtorch, or (a slice of 3 features) to be read without a word.
@pytest.mark.parametrize(
    "call, message",
    [
        (lambda v: v.output_tensors(y=torch.zeros(3, 1)), "y must have a last axis of 2 entries, got shape (3, 1)"),
        (lambda v: v.output_tensors(y=torch.tensor(1.0)), "y must have a last axis of 2 entries, got shape ()"),
        (lambda v: v.loss(y=torch.zeros(3, 1), xs=[torch.zeros(3), torch.zeros(3)]),
         "y must have a last axis of 2 entries, got shape (3, 1)"),
        (lambda v: v.loss(y=torch.zeros(3, 3), xs=[torch.zeros(3), torch.zeros(3)]),
         "y must have a last axis of 2 entries, got shape (3, 3)"),
        (lambda v: v.unify_inputs(xs=[torch.zeros(3), torch.zeros(4)]),
         "the two components of xs must have one shape, got (3,) and (4,)"),
    ],
    ids=["output-narrow", "output-scalar", "loss-narrow", "loss-wide", "unify-components"],
)
def test_shapes_that_do_not_fit_are_refused(value, call, message):
    with pytest.raises(ValueError) as err:
        call(value)
    assert str(err.value) == message


def test_components_refuse_columns_other_than_float32(value):
    with pytest.raises(TypeError, match=r"^Argument 'xs' has incorrect type \(expected torch\.float32 tensor, "
                                        r"got torch\.float64 tensor\)$"):
        value.unify_inputs(xs=[torch.zeros(3), torch.zeros(3, dtype=torch.float64)])


def test_stored_form_is_refused(value):
    with pytest.raises(NotImplementedError):
        value.to_dict()
    with pytest.raises(NotImplementedError):
        DecomposedContinuousValue.from_dict({})
    with pytest.raises(TypeError, match=r"^Argument 'd' has incorrect type \(expected dict, got list\)$"):
        DecomposedContinuousValue.from_dict([])


def test_rebuilt_by_name_with_the_default_record():
    v = Value.from_config_and_class({"class_name": "DecomposedContinuousValue", "config": {"name": "x"}})
    assert type(v) is DecomposedContinuousValue and v.weight == DecomposedContinuousConfig().continuous_weight


def test_name_must_be_text():
    with pytest.raises(TypeError, match=r"^Argument 'name' has incorrect type \(expected str, got NoneType\)$"):
        DecomposedContinuousValue(None)
