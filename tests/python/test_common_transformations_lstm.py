"""The LSTM layer: Keras' variables and gate order, the three result modes, continuing from a
packed state, and the ground truth that replaces all steps but the first on the time axis."""
import math

import numpy as np
import pytest
import torch

from orvane.common.transformations.lstm import LstmTransformation
from orvane.common.transformations.transformation import Transformation


def reference(x, kernel, recurrent, bias, h=None, c=None):
    """Keras' LSTM equations, step by step: z = x K + h R + b, gates i, f, c, o."""
    x = torch.as_tensor(x, dtype=torch.float64)
    kernel, recurrent, bias = (torch.as_tensor(w, dtype=torch.float64) for w in (kernel, recurrent, bias))
    units = recurrent.shape[0]
    h = torch.zeros(x.shape[0], units, dtype=torch.float64) if h is None else h.double()
    c = torch.zeros(x.shape[0], units, dtype=torch.float64) if c is None else c.double()
    outputs = []
    for t in range(x.shape[1]):
        z = x[:, t] @ kernel + h @ recurrent + bias
        i, f, g, o = z.split(units, dim=-1)
        c = torch.sigmoid(f) * c + torch.sigmoid(i) * torch.tanh(g)
        h = torch.sigmoid(o) * torch.tanh(c)
        outputs.append(h)
    return torch.stack(outputs, 1), h, c


@pytest.fixture
def seeded():
    torch.manual_seed(7)


def test_variables_follow_keras_layout_and_initial_values(seeded):
    layer = LstmTransformation("rnn", 3, 4)
    assert isinstance(layer, Transformation) and layer.units == 4
    kernel, recurrent, bias = layer.get_weights()
    assert (kernel.shape, recurrent.shape, bias.shape) == ((3, 16), (4, 16), (16,))
    # One bias, zero but for the forget gate (the second block of units).
    assert np.array_equal(bias, np.r_[np.zeros(4), np.ones(4), np.zeros(8)].astype(np.float32))
    # The recurrent kernel is orthogonal: its rows are orthonormal.
    assert np.allclose(recurrent @ recurrent.T, np.eye(4), atol=1e-5)
    limit = math.sqrt(6.0 / (3 + 16))
    assert np.abs(kernel).max() <= limit
    assert layer.regularization_losses == []


@pytest.mark.parametrize(
    "output_size, return_state, units",
    [(8, True, 4), (7, False, 7), (6, False, 6)],
)
def test_units_halve_the_output_size_for_the_packed_state(output_size, return_state, units):
    assert LstmTransformation("rnn", 3, output_size, return_state=return_state).units == units


def test_odd_output_size_with_return_state_fails_the_assertion():
    with pytest.raises(AssertionError) as err:
        LstmTransformation("rnn", 3, 7, return_state=True)
    assert err.value.args == ()


@pytest.mark.parametrize(
    "kwargs, inputs, expected",
    [
        ({}, (2, 5, 3), [(2, 5, 6)]),
        ({}, (5, 3), [(5, 6)]),
        ({"return_sequences": False}, (2, 5, 3), [(2, 6)]),
        ({"return_sequences": False}, (5, 3), [(6,)]),
        ({"return_state": True}, (2, 5, 3), [(2, 6)]),
        ({"return_state": True}, (5, 3), [(6,)]),
        ({"return_state_and_x": True}, (2, 5, 3), [(2, 12), (2, 5, 6)]),
        ({"return_state_and_x": True}, (5, 3), [(12,), (5, 6)]),
        ({"return_state": True, "return_state_and_x": True}, (2, 5, 3), [(2, 6)]),
    ],
    ids=["seq", "seq-single", "last", "last-single", "state", "state-single", "both", "both-single",
         "both-flags"],
)
def test_result_shapes_by_mode(kwargs, inputs, expected):
    out = LstmTransformation("rnn", 3, 6, **kwargs)(torch.randn(inputs))
    got = [tuple(t.shape) for t in out] if isinstance(out, tuple) else [tuple(out.shape)]
    assert got == expected


def test_outputs_and_packed_state_match_keras_equations(seeded):
    layer = LstmTransformation("rnn", 3, 8, return_state_and_x=True)
    x = torch.randn(2, 5, 3)
    state0 = torch.randn(2, 16)
    state, outputs = layer(x, state=state0)
    ref_out, h, c = reference(x, *layer.get_weights(), h=state0[:, :8], c=state0[:, 8:])
    assert torch.allclose(outputs.double(), ref_out, atol=1e-5)
    assert torch.allclose(state[:, :8].double(), h, atol=1e-5)
    assert torch.allclose(state[:, 8:].double(), c, atol=1e-5)


@pytest.mark.parametrize("single", [False, True], ids=["batch", "single"])
def test_a_returned_state_continues_the_sequence(seeded, single):
    layer = LstmTransformation("rnn", 3, 4, return_state_and_x=True)
    x = torch.randn(5, 3) if single else torch.randn(2, 5, 3)
    steps = 0 if single else 1
    _, whole = layer(x)
    state, first = layer(x.narrow(steps, 0, 3))
    _, rest = layer(x.narrow(steps, 3, 2), state=state)
    assert torch.allclose(torch.cat([first, rest], steps), whole, atol=1e-6)


def test_packed_state_of_return_state_is_hidden_then_cell(seeded):
    layer = LstmTransformation("rnn", 3, 8, return_state=True)
    x = torch.randn(2, 5, 3)
    state = layer(x)
    _, h, c = reference(x, *layer.get_weights())
    assert torch.allclose(state.double(), torch.cat([h, c], 1), atol=1e-5)


def test_integer_state_is_cast():
    layer = LstmTransformation("rnn", 3, 4)
    x = torch.randn(2, 5, 3)
    zeros = torch.zeros(2, 8, dtype=torch.int64)
    assert torch.equal(layer(x, state=zeros), layer(x))


@pytest.mark.parametrize("single", [False, True], ids=["batch", "single"])
def test_ground_truth_replaces_every_step_after_the_first(seeded, single):
    layer = LstmTransformation("rnn", 3, 4)
    shape = (5, 3) if single else (2, 5, 3)
    x, truth = torch.randn(shape), torch.randn(shape)
    steps = 0 if single else 1
    forced = torch.cat([x.narrow(steps, 0, 1), truth.narrow(steps, 1, 4)], steps)
    assert torch.allclose(layer(x, ground_truth=truth), layer(forced), atol=1e-6)
    # Every row keeps its own first step: rows of the batch are never taken from the truth.
    if not single:
        assert torch.allclose(layer(x, ground_truth=truth)[:, 0], layer(x)[:, 0], atol=1e-6)


def test_ground_truth_of_another_shape_is_refused():
    layer = LstmTransformation("rnn", 3, 4)
    with pytest.raises(ValueError, match=r"^ground_truth must have the shape of inputs, \(2, 5, 3\), got \(3, 5, 3\)$"):
        layer(torch.zeros(2, 5, 3), ground_truth=torch.zeros(3, 5, 3))


# A state of the wrong rank used to end the process inside libtorch's kernel.
@pytest.mark.parametrize(
    "inputs, state, message",
    [
        ((5, 3), (1, 8), "state must have the shape (8,) for inputs of shape (5, 3), got (1, 8)"),
        ((5, 3), (), "state must have the shape (8,) for inputs of shape (5, 3), got ()"),
        ((2, 5, 3), (1, 2, 8), "state must have the shape (2, 8) for inputs of shape (2, 5, 3), got (1, 2, 8)"),
        ((2, 5, 3), (8,), "state must have the shape (2, 8) for inputs of shape (2, 5, 3), got (8,)"),
        ((2, 5, 3), (3, 8), "state must have the shape (2, 8) for inputs of shape (2, 5, 3), got (3, 8)"),
        ((2, 5, 3), (2, 7), "state must have the shape (2, 8) for inputs of shape (2, 5, 3), got (2, 7)"),
    ],
    ids=["single-batched", "single-scalar", "rank3", "batch-vector", "other-batch", "width"],
)
def test_state_of_another_shape_is_refused(inputs, state, message):
    with pytest.raises(ValueError) as err:
        LstmTransformation("rnn", 3, 4)(torch.zeros(inputs), state=torch.zeros(state))
    assert str(err.value) == message


@pytest.mark.parametrize(
    "inputs, message",
    [
        ((3,), "layer 'rnn' takes inputs of shape (batch, steps, 3) or (steps, 3), got shape (3,)"),
        ((1, 2, 5, 3), "layer 'rnn' takes inputs of shape (batch, steps, 3) or (steps, 3), got shape (1, 2, 5, 3)"),
        ((2, 0, 3), "layer 'rnn' takes inputs of at least one step, got shape (2, 0, 3)"),
        ((0, 3), "layer 'rnn' takes inputs of at least one step, got shape (0, 3)"),
    ],
    ids=["rank1", "rank4", "no-steps", "single-no-steps"],
)
def test_inputs_of_another_rank_or_without_steps_are_refused(inputs, message):
    with pytest.raises(ValueError) as err:
        LstmTransformation("rnn", 3, 4)(torch.zeros(inputs), ground_truth=None)
    assert str(err.value) == message


def test_an_empty_batch_and_zero_units_are_run():
    assert LstmTransformation("rnn", 3, 4)(torch.zeros(0, 5, 3), state=torch.zeros(0, 8)).shape == (0, 5, 4)
    # The orthogonal fill of an empty recurrent kernel used to divide by zero.
    assert LstmTransformation("rnn", 3, 0)(torch.zeros(2, 5, 3)).shape == (2, 5, 0)


def test_the_recurrent_layer_is_a_member():
    layer = LstmTransformation("rnn", 3, 8, return_state=True, return_sequences=False)
    lstm = layer.lstm
    assert (lstm.units, lstm.return_sequences, lstm.return_state) == (4, False, True)
    assert [t.data_ptr() for t in (lstm.kernel, lstm.recurrent_kernel, lstm.bias)] == \
        [t.data_ptr() for t in layer.weights]
    assert LstmTransformation("rnn", 3, 6).lstm.return_sequences is True


def test_training_flag_changes_nothing():
    layer = LstmTransformation("rnn", 3, 4)
    x = torch.randn(2, 5, 3)
    assert torch.equal(layer(x, training=True), layer(x, training=False))
    assert torch.equal(layer.call(x, training=True), layer(x))


def test_gradients_reach_every_variable():
    layer = LstmTransformation("rnn", 3, 4, return_state=True)
    layer(torch.randn(2, 5, 3)).sum().backward()
    assert all(w.grad is not None and w.grad.abs().sum() > 0 for w in layer.trainable_weights)


def test_config_holds_the_flags_and_no_dtype():
    config = LstmTransformation("rnn", 3, 8, return_state=True).get_config()
    assert config == {"name": "rnn", "trainable": True, "input_size": 3, "output_size": 8,
                      "return_state": True, "return_sequences": True, "return_state_and_x": False}


@pytest.mark.parametrize(
    "args, message",
    [
        ((None, 3, 4), "Argument 'name' has incorrect type (expected str, got NoneType)"),
        (("rnn", 3.0, 4), "Argument 'input_size' has incorrect type (expected int, got float)"),
        (("rnn", 3, True), "Argument 'output_size' has incorrect type (expected int, got bool)"),
    ],
)
def test_constructor_refuses_wrong_types(args, message):
    with pytest.raises(TypeError) as err:
        LstmTransformation(*args)
    assert str(err.value) == message
