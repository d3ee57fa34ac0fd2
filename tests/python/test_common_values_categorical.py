"""The categorical learned values: widths and initialisers, the stored form, the frequency check,
sampling that never yields the missing code, and the frequency-weighted loss."""
import math

import numpy as np
import pytest
import torch

from orvane.common.values.categorical import (CategoricalValue, SampledCategoricalValue,
                                              compute_embedding_size)
from orvane.common.values.value import Value
from orvane.config import CategoricalConfig


@pytest.mark.parametrize("n, similarity, width, init, text", [
    (5, False, 6, "orthogonal-small", "categorical_value5-6"),
    (5, True, 3, "glorot-normal", "categorical_value5-3-similarity"),
    (0, False, 1, "orthogonal-small", "categorical_value0-1"),
    (0, True, 1, "glorot-normal", "categorical_value0-1-similarity"),
    (10, False, 11, "orthogonal-small", "categorical_value10-11"),
    (10, True, 4, "glorot-normal", "categorical_value10-4-similarity"),
])
def test_sizes_and_initialisers(n, similarity, width, init, text):
    v = CategoricalValue("color", n, similarity_based=similarity)
    assert (v.embedding_size, v.embedding_initialization, str(v)) == (width, init, text)
    assert tuple(v.embeddings_mu.shape) == (n + 1, width)
    assert v.learned_input_size() == width and v.learned_output_size() == v.num_categories_with_nan == n + 1
    assert torch.equal(v.frequencies, torch.ones(n + 1)) and v.loss_metric.name == "color-loss"
    assert v.regularization_losses[0] is not None and len(v.regularization_losses) == 1


def test_given_width_is_kept_with_the_flag():
    v = CategoricalValue("c", 5, similarity_based=True, embedding_size=8)
    assert (v.embedding_size, v.embedding_initialization, str(v)[-13:]) == (8, "glorot-normal", "-8-similarity")


# The steps of the compressed width: the first category count of each width.
@pytest.mark.parametrize("n, width", [(0, 1), (1, 2), (3, 3), (6, 4), (11, 5), (19, 6), (32, 7),
                                      (53, 8), (89, 9), (147, 10), (243, 11), (402, 12), (664, 13),
                                      (1094, 13)])
def test_compressed_width_steps(n, width):
    assert CategoricalValue("c", n, similarity_based=True).embedding_size == width
    assert compute_embedding_size(n + 1, True) == int(2 * math.log(n + 2))
    assert compute_embedding_size(n, False) == n


@pytest.mark.parametrize("kwargs, name", [
    (dict(name=b"c", num_categories=2), "name"),
    (dict(name="c", num_categories=True), "num_categories"),
    (dict(name="c", num_categories=2.0), "num_categories"),
    (dict(name="c", num_categories=2, embedding_size=np.int64(3)), "embedding_size"),
    (dict(name="c", num_categories=2, frequencies=(1, 1, 1)), "frequencies"),
])
def test_argument_types_are_refused(kwargs, name):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type"):
        CategoricalValue(**kwargs)
    with pytest.raises(TypeError, match="num_categories"):
        compute_embedding_size(2.0)


@pytest.mark.parametrize("frequencies", [[], [0.5], [0.2, 0.3, 0.4, 0.1]])
def test_frequencies_of_another_length_are_refused(frequencies):
    with pytest.raises(ValueError, match=r"^frequencies of 'c' must hold 3 entries"):
        CategoricalValue("c", 2, frequencies=frequencies)
    v = CategoricalValue("c", 2)
    with pytest.raises(ValueError, match=r"^frequencies of 'c' must hold 3 entries"):
        v.frequencies = frequencies
    assert torch.equal(v.frequencies, torch.ones(3))


def test_stored_form_and_rebuild():
    v = SampledCategoricalValue("c", 2, frequencies=[0.1, 0.5, 0.4],
                                config=CategoricalConfig(categorical_weight=2.0, temperature=0.5))
    v.frequencies = np.array([0.25, 0.25, 0.5])
    d = v.get_config()
    assert list(d) == ["name", "num_categories", "similarity_based", "embedding_size", "frequencies", "config"]
    assert d["frequencies"] == [0.25, 0.25, 0.5]
    assert d["config"] == {"categorical_weight": 2.0, "temperature": 0.5}
    assert CategoricalValue("c", 1, frequencies=[0.1, 0.9]).get_config()["frequencies"][0] == float(np.float32(0.1))
    stored = v.to_dict()
    rebuilt = Value.from_dict_and_class(stored)
    assert type(rebuilt) is SampledCategoricalValue and rebuilt.get_config() == d
    assert all(np.array_equal(a, b) for a, b in zip(rebuilt.get_weights(), v.get_weights()))
    assert isinstance(d["config"], dict)  # from_config left it a plain mapping


def test_sampled_weights_order():
    v = SampledCategoricalValue("c", 3)
    shapes = [w.shape for w in v.get_weights()]
    # embeddings_mu, embeddings_sigma, the head's mean and stddev layers, then the frequencies.
    assert shapes == [(4, 4), (4, 4), (4, 4), (4,), (4, 4), (4,), (4,)]
    assert len(v.regularization_losses) == 5


@pytest.mark.parametrize("sample", [True, False])
def test_output_never_yields_the_missing_code(sample):
    torch.manual_seed(0)
    v = CategoricalValue("c", 3)
    y = torch.randn(4, 3, 4)
    y[..., 0] = 1e6
    codes = v.output_tensors(y, sample=sample)
    assert codes.shape == (12,) and codes.dtype == torch.int64
    assert ((codes >= 1) & (codes <= 3)).all()
    if not sample:
        assert torch.equal(codes, y[..., 1:].reshape(12, 3).argmax(1) + 1)


def test_most_likely_code_and_passing_codes_through():
    v = CategoricalValue("c", 2)
    assert v.output_tensors(torch.tensor([[5.0, 1.0, 3.0]]), sample=False).tolist() == [2]
    codes = torch.tensor([1, 2, 2, 1])
    y = v.pass_x_to_y(codes)
    assert y.dtype == torch.float32 and torch.equal(y[0], torch.tensor([-1e20, 0.0, -1e20]))
    for sample in (True, False):
        assert torch.equal(v.output_tensors(y, sample=sample), codes)
    assert v.output_tensors(v.pass_x_to_y(torch.tensor([0])), sample=False).tolist() == [1]


@pytest.mark.parametrize("frequency, weight", [(1.0, 1.0), (0.25, 2.0), (0.01, 10.0), (0.0, 1000.0), (1e-9, 1000.0)])
def test_loss_frequency_weights(frequency, weight):
    v = CategoricalValue("c", 2, frequencies=[1.0, frequency, 1.0])
    y = torch.randn(3, 3)
    codes = torch.tensor([1, 1, 1])
    reference = torch.nn.functional.cross_entropy(y, codes, reduction="none")
    assert torch.allclose(v.loss(y, codes), weight * reference, rtol=1e-4)


def test_loss_weight_temperature_and_missing_rows():
    config = CategoricalConfig(categorical_weight=3.0, temperature=2.0)
    v = CategoricalValue("c", 2, config=config)
    y = torch.tensor([[1.0, 2.0, -1.0], [float("inf"), float("nan"), 0.0]], requires_grad=True)
    codes = torch.tensor([2, 0])
    loss = v.loss(y, codes)
    expected = 3.0 * torch.nn.functional.cross_entropy(y[:1].detach() / 2.0, codes[:1], reduction="none")
    assert torch.allclose(loss[:1], expected) and loss[1].item() == 0.0
    loss.sum().backward()
    assert torch.equal(y.grad[1], torch.zeros(3))
    zero = CategoricalValue("c", 2, config=CategoricalConfig(categorical_weight=0.0))
    assert torch.equal(zero.loss(torch.randn(4, 3), torch.tensor([1, 2, 0, 1])), torch.zeros(4))


def test_loss_refuses_logits_of_another_width():
    v = CategoricalValue("c", 2)
    with pytest.raises(ValueError, match=r"^y must have the shape of xs followed by an axis of 3 logits"):
        v.loss(torch.randn(4, 4), torch.tensor([1, 2, 0, 1]))


def test_embeddings_of_codes_in_any_shape():
    v = CategoricalValue("c", 3)
    codes = torch.tensor([[0, 3], [2, 1]])
    out = v.unify_inputs(codes)
    assert out.shape == (2, 2, 4) and torch.equal(out[0, 0], v.embeddings_mu[0])


def test_kl_loss_with_a_zero_head_and_with_a_floored_variance():
    torch.manual_seed(0)
    v = SampledCategoricalValue("c", 3)
    v.gaussian.set_weights([np.zeros_like(w) for w in v.gaussian.get_weights()])
    codes = torch.tensor([3, 0, 1])
    assert torch.equal(v.kl_loss(codes), torch.zeros(3))
    draws = torch.stack([v.unify_inputs(codes) for _ in range(200)])
    assert abs(draws.mean().item()) < 0.1 and abs(draws.std().item() - 1) < 0.1
    # A bias of -20 makes stddev ~ 0: every dimension adds -ln(1e-6) + 1e-6 - 1.
    weights = v.gaussian.get_weights()
    weights[3] = np.full_like(weights[3], -20.0)
    v.gaussian.set_weights(weights)
    per_dim = -math.log(1e-6) + 1e-6 - 1
    assert torch.allclose(v.kl_loss(codes), torch.tensor([0.5, 0.0, 0.5]) * per_dim * 4, rtol=1e-5)
    assert torch.equal(v.loss(torch.randn(2, 4), torch.tensor([0, 0])), torch.zeros(2))


def test_sampled_loss_gives_sigma_no_gradient():
    v = SampledCategoricalValue("c", 3)
    v.loss(torch.randn(4, 4), torch.tensor([1, 2, 3, 0])).sum().backward()
    assert v.embeddings_sigma.grad is None and v.embeddings_mu.grad is not None
