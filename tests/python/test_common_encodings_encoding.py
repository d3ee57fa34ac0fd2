"""The latent encodings: the step they follow (and the refusal without one), the warm-up table,
the divergence, the variational encoding's head, prior draws, configuration and summaries."""
import math

import numpy as np
import pytest
import torch

from orvane.common import summary
from orvane.common.encodings.encoding import Encoding
from orvane.common.encodings.variational import VariationalEncoding
from orvane.common.values.value import TensorSpec


@pytest.fixture
def step():
    counter = torch.tensor(0, dtype=torch.int64)
    summary.set_step(counter)
    yield counter
    summary.set_step(None)


def test_an_encoding_without_a_step_is_refused_at_once():
    summary.set_step(None)
    with pytest.raises(ValueError, match=r"^encoding 'variational_encoding' has no training step to follow"):
        VariationalEncoding(4, 2)


@pytest.mark.parametrize("t_start, t_end, table", [
    (0, 500, [(0, 0.0), (1, 0.002), (250, 0.5), (499, 0.998), (500, 1.0), (501, 1.0), (1_000_000, 1.0)]),
    (100, 200, [(100, 0.0), (150, 0.5), (200, 1.0)]),
    (10, 10, [(10, 0.0), (11, 1.0)]),
])
def test_warm_up_multiplier_follows_the_counter(step, t_start, t_end, table):
    encoding = Encoding(4, 2)
    for at, expected in table:
        step.fill_(at)
        value = encoding.increase_beta_multiplier(t_start, t_end)
        assert value.dtype == torch.float32 and value.item() == pytest.approx(expected, abs=1e-6)


def test_summaries_are_recorded_only_under_a_writer(step):
    encoding = VariationalEncoding(4, 2)
    encoding(torch.randn(3, 4))
    step.fill_(250)
    with summary.SummaryWriter().as_default() as writer:
        beta = encoding.increase_beta_multiplier()
        mean, stddev = encoding(torch.randn(3, 4))
    assert [(k, n, s) for k, n, s, _ in writer.records] == [
        ("scalar", "beta", 250), ("histogram", "mean", 250), ("histogram", "stddev", 250)]
    assert torch.equal(writer.records[0][3], beta)
    encoding.increase_beta_multiplier()
    assert len(writer.records) == 3


@pytest.mark.parametrize("mu, sd, mu_2, sd_2, expected", [
    (0.0, 1.0, None, None, 0.0),
    (0.0, 2.0, None, None, 4 * 0.5 * (math.log(0.25) + 3)),
    (0.0, 0.0, None, None, 4 * 0.5 * (math.log(1e6) + 1e-6 - 1)),
    (1.0, 1.0, 1.0, None, 0.0),
])
def test_divergence(mu, sd, mu_2, sd_2, expected):
    shape = (3, 4)
    args = [torch.full(shape, mu), torch.full(shape, sd),
            None if mu_2 is None else torch.full(shape, mu_2), None if sd_2 is None else torch.full(shape, sd_2)]
    assert Encoding.diagonal_normal_kl_divergence(*args).item() == pytest.approx(expected, rel=1e-5, abs=1e-6)


def test_divergence_is_the_mean_over_rows():
    sd = torch.tensor([[1.0], [2.0]])
    value = Encoding.diagonal_normal_kl_divergence(torch.zeros(2, 1), sd)
    assert value.item() == pytest.approx(0.5 * 0.5 * (math.log(0.25) + 3), rel=1e-5)


def test_base_operations_are_abstract(step):
    encoding = Encoding(3, 2)
    assert encoding.name == "encoding" and encoding.global_step is not None
    assert encoding.get_config() == {"name": "encoding", "trainable": True, "input_size": 3, "encoding_size": 2}
    for call in (lambda: encoding.call(torch.zeros(1, 3)), lambda: encoding.sample(2)):
        with pytest.raises(NotImplementedError) as err:
            call()
        assert str(err.value) == ""


def test_variational_encoding(step):
    encoding = VariationalEncoding(4, 2, beta=0.5)
    assert encoding.get_config() == {"name": "variational_encoding", "trainable": True, "input_size": 4,
                                     "encoding_size": 2, "beta": 0.5}
    beta = torch.tensor(3.0)
    assert VariationalEncoding(4, 2, beta=beta).get_config()["beta"] is beta
    encoding.gaussian.set_weights([np.zeros_like(w) for w in encoding.gaussian.get_weights()])
    mean, stddev = encoding(torch.randn(5, 4))
    assert torch.equal(mean, torch.zeros(5, 2)) and torch.allclose(stddev, torch.ones(5, 2))
    assert encoding.compute_output_signature(TensorSpec(shape=(None, 4))).shape == (None, 2)
    assert encoding.sample(0).shape == (0, 2)
    assert not torch.equal(encoding.sample(3), encoding.sample(torch.tensor(3)))
    losses = encoding.regularization_losses
    assert len(losses) == 4 and losses is not encoding.regularization_losses
    assert len(encoding.get_weights()) == 4
    with pytest.raises(TypeError, match="Argument 'input_size' has incorrect type"):
        VariationalEncoding(4.0, 2)
