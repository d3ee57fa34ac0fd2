"""The private optimisers (clipped, noised microbatch gradients under the base's rule) and the
Renyi accountant of the sampled Gaussian mechanism, checked against numerical integration and
against the exact privacy curve of the Gaussian mechanism."""
import math

import numpy as np
import pytest
import torch
from scipy import integrate, optimize, stats

from orvane.common.optimizers.privacy import (
    DPKerasAdagradOptimizer, DPKerasAdamOptimizer, DPKerasSGDOptimizer, compute_rdp,
    get_privacy_spent)
from orvane.common.optimizers.standard import Adagrad, Adam, SGD


def rdp_by_integration(q, sigma, alpha):
    """log E_{z~N(0,s^2)}[((1-q) + q exp((2z-1)/(2 s^2)))^alpha] / (alpha - 1), by quadrature."""
    def log_f(z):
        inner = np.logaddexp(math.log1p(-q), math.log(q) + (2 * z - 1) / (2 * sigma**2))
        return -z * z / (2 * sigma**2) - math.log(math.sqrt(2 * math.pi) * sigma) + alpha * inner

    lo, hi = -60 * sigma, alpha + 60 * sigma
    peak = max(log_f(z) for z in np.linspace(lo, hi, 20001))
    z0 = sigma**2 * math.log(1 / q - 1) + 0.5
    value, _ = integrate.quad(lambda z: math.exp(log_f(z) - peak), lo, hi, points=[0.0, alpha, z0],
                              limit=1000, epsabs=0, epsrel=1e-12)
    return (math.log(value) + peak) / (alpha - 1)


@pytest.mark.parametrize(
    "q, sigma, alpha",
    [
        (0.01, 1.1, 1.5),
        (0.004, 1.1, 1.1),   # the smallest order the budget uses
        (0.01, 1.1, 10.9),
        (0.02, 0.5, 2.5),    # little noise: the fractional series has many terms
        (0.1, 0.7, 3.3),
        (0.5, 2.0, 7.7),
        (0.01, 1.1, 2.0),    # integer orders take the finite binomial sum
        (0.05, 0.8, 12),
        (0.01, 1.1, 32),
        (0.001, 3.0, 256),
    ],
)
def test_rdp_matches_numerical_integration(q, sigma, alpha):
    expected = rdp_by_integration(q, sigma, alpha)
    assert compute_rdp(q=q, noise_multiplier=sigma, steps=1, orders=alpha) == pytest.approx(expected, rel=1e-6, abs=1e-12)
    # Divergences of independent steps add.
    assert compute_rdp(q=q, noise_multiplier=sigma, steps=250, orders=[alpha])[0] == pytest.approx(250 * expected, rel=1e-6, abs=1e-10)


@pytest.mark.parametrize(
    "q, sigma, expected",
    [(1.0, 2.0, lambda a: a / 8), (0.0, 1.0, lambda a: 0.0), (0.3, 0.0, lambda a: math.inf)],
    ids=["no-sampling", "never-sampled", "no-noise"],
)
def test_rdp_limits(q, sigma, expected):
    orders = [1.5, 4.0, 20]
    np.testing.assert_allclose(compute_rdp(q=q, noise_multiplier=sigma, steps=1, orders=orders),
                               [expected(a) for a in orders])


def gaussian_epsilon(sigma, delta):
    """The exact epsilon of the Gaussian mechanism of sensitivity 1 (Balle and Wang, 2018)."""
    def delta_of(eps):
        return (stats.norm.cdf(0.5 / sigma - eps * sigma)
                - math.exp(eps) * stats.norm.cdf(-0.5 / sigma - eps * sigma))
    return optimize.brentq(lambda e: delta_of(e) - delta, 0.0, 500.0)


BUDGET_ORDERS = [1 + k / 10.0 for k in range(1, 100)] + list(range(12, 512))


@pytest.mark.parametrize("sigma, steps, delta", [(1.0, 1, 1e-5), (2.0, 10, 1e-5), (4.0, 100, 1e-6), (0.8, 3, 1e-3)])
def test_epsilon_bounds_the_exact_privacy_of_the_gaussian_mechanism(sigma, steps, delta):
    # T full-batch steps of noise sigma compose to one Gaussian mechanism of noise sigma / sqrt(T).
    rdp = compute_rdp(q=1.0, noise_multiplier=sigma, steps=steps, orders=BUDGET_ORDERS)
    eps, order = get_privacy_spent(BUDGET_ORDERS, rdp, target_delta=delta)
    exact = gaussian_epsilon(sigma / math.sqrt(steps), delta)
    assert exact <= eps <= 1.3 * exact
    assert order in BUDGET_ORDERS


def test_privacy_spent_takes_the_best_order():
    orders = [2.0, 8.0, 32.0]
    rdp = [0.5, 0.6, 3.0]
    eps, order = get_privacy_spent(orders, rdp, target_delta=1e-5)
    per_order = [r + math.log1p(-1 / a) - (math.log(1e-5) + math.log(a)) / (a - 1) for a, r in zip(orders, rdp)]
    assert (eps, order) == (pytest.approx(min(per_order)), 8.0)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: get_privacy_spent([2.0], [0.1, 0.2], target_delta=1e-5), "1 orders were given with 2 Renyi divergences"),
        (lambda: get_privacy_spent([2.0], [0.1], target_delta=0.0), "delta must be positive, got 0"),
        (lambda: compute_rdp(q=0.1, noise_multiplier=1.0, steps=1, orders=[1.0]), "Renyi orders must be greater than 1, got 1"),
        (lambda: compute_rdp(q=1.5, noise_multiplier=1.0, steps=1, orders=[2.0]), "the sampling probability must lie in [0, 1], got 1.5"),
    ],
    ids=["lengths", "delta", "order", "probability"],
)
def test_accountant_refuses_what_has_no_meaning(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message


# ---- private steps ---------------------------------------------------------------------------

ROWS = 8


@pytest.fixture
def problem():
    rng = np.random.default_rng(5)
    x = rng.normal(size=(ROWS, 3)) * 3
    y = rng.normal(size=ROWS)
    return x, y


def clipped_mean_gradient(x, y, w, microbatches, clip):
    """NumPy: each microbatch's mean squared-error gradient, clipped to `clip`, averaged."""
    total = np.zeros_like(w)
    for xs, ys in zip(np.split(x, microbatches), np.split(y, microbatches)):
        g = 2 * xs.T @ (xs @ w - ys) / len(ys)
        total += g * min(1.0, clip / np.linalg.norm(g))
    return total / microbatches


@pytest.mark.parametrize("microbatches", [None, 4, 1])
@pytest.mark.parametrize("form", ["row-losses", "closure"])
def test_private_gradient_is_the_mean_of_clipped_microbatch_gradients(problem, microbatches, form):
    x, y = problem
    w0 = np.array([0.3, -0.2, 0.1])
    opt = DPKerasSGDOptimizer(l2_norm_clip=1.5, noise_multiplier=0.0, num_microbatches=microbatches,
                              learning_rate=1.0)
    w = torch.tensor(w0, dtype=torch.float32, requires_grad=True)
    xt, yt = torch.tensor(x, dtype=torch.float32), torch.tensor(y, dtype=torch.float32)
    seen = []
    if form == "row-losses":
        opt.minimize((xt @ w - yt) ** 2, [w])
    else:
        def loss(rows):
            seen.append(rows.tolist())
            return (xt[rows] @ w - yt[rows]) ** 2
        opt.minimize_microbatches(loss, [w], ROWS)
        size = ROWS // (microbatches or ROWS)
        assert seen == [list(range(k, k + size)) for k in range(0, ROWS, size)]
    expected = w0 - clipped_mean_gradient(x, y, w0, microbatches or ROWS, 1.5)
    np.testing.assert_allclose(w.detach().numpy(), expected, rtol=1e-5, atol=1e-6)
    assert opt.iterations == 1


def test_noise_has_the_deviation_of_noise_multiplier_times_clip_over_microbatches():
    sigma, clip, m = 2.0, 0.5, 4
    opt = DPKerasSGDOptimizer(l2_norm_clip=clip, noise_multiplier=sigma, num_microbatches=m, learning_rate=1.0)
    w = torch.zeros(20000, requires_grad=True)
    opt.minimize((w * 0).sum() * torch.ones(m), [w])  # a zero gradient: the step is the noise
    steps = -w.detach().numpy()
    assert abs(steps.mean()) < 0.05 * sigma * clip / m
    assert steps.std() == pytest.approx(sigma * clip / m, rel=0.03)


def test_noise_does_not_follow_the_global_seed():
    def noise():
        torch.manual_seed(0)
        opt = DPKerasSGDOptimizer(l2_norm_clip=1.0, noise_multiplier=1.0, num_microbatches=1, learning_rate=1.0)
        w = torch.zeros(16, requires_grad=True)
        opt.minimize((w * 0).sum().reshape(1), [w])
        return w.detach().clone()

    assert not torch.equal(noise(), noise())


@pytest.mark.parametrize(
    "private, base",
    [(DPKerasAdamOptimizer, Adam), (DPKerasAdagradOptimizer, Adagrad), (DPKerasSGDOptimizer, SGD)],
)
def test_private_forms_extend_their_base(private, base):
    opt = private(l2_norm_clip=1.0, noise_multiplier=1.1, num_microbatches=2, name="optimizer",
                  learning_rate=0.01)
    assert isinstance(opt, base)
    assert (opt.l2_norm_clip, opt.noise_multiplier, opt.num_microbatches) == (1.0, 1.1, 2)
    assert (opt.name, opt.learning_rate, opt.clipnorm) == ("optimizer", 0.01, None)
    with pytest.raises(TypeError, match="unexpected keyword argument 'clipnorm'"):
        private(l2_norm_clip=1.0, noise_multiplier=1.1, clipnorm=1.0)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda opt: opt.minimize(torch.zeros(6, requires_grad=True) * 1, [torch.zeros(1, requires_grad=True)]),
         ValueError, "a batch of 6 rows does not split into 4 microbatches of equal size"),
        (lambda opt: opt.minimize(torch.zeros((), requires_grad=True) * 1, [torch.zeros(1, requires_grad=True)]),
         ValueError, "a private step needs the loss of every row, got a single value"),
        (lambda opt: DPKerasAdamOptimizer(l2_norm_clip=1.0, noise_multiplier=1.0, num_microbatches=0),
         ValueError, "num_microbatches must be a positive integer, got 0"),
        (lambda opt: DPKerasAdamOptimizer(l2_norm_clip=1.0, noise_multiplier=1.0, num_microbatches=2.0),
         TypeError, "Argument 'num_microbatches' has incorrect type (expected int, got float)"),
    ],
    ids=["uneven-microbatches", "scalar-loss", "zero-microbatches", "float-microbatches"],
)
def test_private_step_refusals(call, error, message):
    opt = DPKerasAdamOptimizer(l2_norm_clip=1.0, noise_multiplier=1.0, num_microbatches=4)
    with pytest.raises(error) as info:
        call(opt)
    assert str(info.value) == message
    assert opt.iterations == 0


def test_an_error_in_the_microbatch_loss_passes_unchanged():
    opt = DPKerasSGDOptimizer(l2_norm_clip=1.0, noise_multiplier=1.0, num_microbatches=2)
    w = torch.zeros(2, requires_grad=True)

    def loss(rows):
        raise KeyError("column")

    with pytest.raises(KeyError, match="column"):
        opt.minimize_microbatches(loss, [w], 4)
    assert opt.iterations == 0 and w.tolist() == [0.0, 0.0]
