"""The privacy budget: the epsilon the accountant gives for a number of steps, and the callback
that writes it onto the model, reports it and ends training before a step would exceed it, over
every training run of the model."""
import numpy as np
import pytest
import torch

from orvane.common import yevran
from orvane.common.callbacks import Callback
from orvane.common.optimizers.privacy import DPKerasSGDOptimizer, compute_rdp, get_privacy_spent
from orvane.common.yevran import DifferentialPrivacyCallback, get_privacy_budget

NOT_INSTALLED = ("tensorflow_privacy is not installed. Please install orvane with 'pip install "
                 "orvane[dp]' to get access to differential privacy features.")
ORDERS = [1 + k / 10.0 for k in range(1, 100)] + list(range(12, 512))
EXCEEDED = "Exceeded differential privacy budget, finishing training. "


class Recorder:
    """An accountant that records what it is asked."""

    def __init__(self):
        self.calls = []

    def compute_rdp(self, **kwargs):
        self.calls.append(("compute_rdp", kwargs))
        return "rdp"

    def get_privacy_spent(self, orders, rdp, **kwargs):
        self.calls.append(("get_privacy_spent", (orders, rdp, kwargs)))
        return 0.25, 7


@pytest.mark.parametrize(
    "batch_size, data_size, delta, q, target",
    [
        (16, 1000, None, 0.016, 0.0001),
        (16, 1000, 0.0, 0.016, 0.0001),
        (16, 1000, 1e-3, 0.016, 1e-3),
        (64, 32, None, 1.0, 1 / 320),
        (32, 32, None, 1.0, 1 / 320),
    ],
    ids=["default-delta", "zero-delta", "given-delta", "batch-beyond-data", "batch-equals-data"],
)
def test_budget_asks_the_accountant(monkeypatch, batch_size, data_size, delta, q, target):
    recorder = Recorder()
    monkeypatch.setattr(yevran, "tfpr", recorder)
    assert get_privacy_budget(2, 30, batch_size, data_size, delta) == 0.25
    (name, kwargs), (spent, (orders, rdp, spent_kwargs)) = recorder.calls
    assert (name, spent) == ("compute_rdp", "get_privacy_spent")
    assert kwargs == {"q": q, "noise_multiplier": 2.0, "steps": 30, "orders": ORDERS}
    assert type(kwargs["noise_multiplier"]) is float
    assert len(orders) == 599 and orders[0] == 1.1 and orders[98] == 10.9 and orders[99] == 12
    assert orders == ORDERS and 11 not in orders and orders[-1] == 511
    assert (rdp, spent_kwargs) == ("rdp", {"target_delta": target})


def test_budget_is_the_accountants_epsilon():
    rdp = compute_rdp(q=64 / 5000, noise_multiplier=1.1, steps=400, orders=ORDERS)
    expected = get_privacy_spent(ORDERS, rdp, target_delta=1e-5)[0]
    assert get_privacy_budget(1.1, 400, 64, 5000, 1e-5) == expected
    assert 0 < expected < get_privacy_budget(1.1, 800, 64, 5000, 1e-5)


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((1.1, True, 16, 100), TypeError, "Argument 'steps' has incorrect type (expected int, got bool)"),
        ((1.1, 1, 16.0, 100), TypeError, "Argument 'batch_size' has incorrect type (expected int, got float)"),
        ((1.1, 1, 16, "100"), TypeError, "Argument 'data_size' has incorrect type (expected int, got str)"),
        ((1.1, 1, 16, 100, 1), TypeError, "Argument 'delta' has incorrect type (expected float, got int)"),
        ((None, 1, 16, 100), TypeError, None),
        ((1.1, 1, 16, 0), ZeroDivisionError, None),
        ((1.1, 1, 16, 0, 1e-5), ZeroDivisionError, None),
    ],
    ids=["steps-bool", "batch-float", "data-text", "delta-int", "noise-none", "no-rows", "no-rows-given-delta"],
)
def test_budget_refusals(args, error, message):
    with pytest.raises(error) as info:
        get_privacy_budget(*args)
    if message is not None:
        assert str(info.value) == message


class Engine:
    """What a training loop hands the callback as its model."""

    def __init__(self, optimizer=None):
        self.optimizer = optimizer
        self.stop_training = False


def fit(engine, callback, x, y, w, batch_size, max_steps=10_000):
    """A training loop with Keras' callback order that also honours a stop asked for before a step."""
    callback.set_model(engine)
    engine.stop_training = False
    callback.on_train_begin()
    for step in range(max_steps):
        callback.on_train_batch_begin(step)
        if engine.stop_training:
            break
        rows = torch.randint(0, len(x), (batch_size,))
        engine.optimizer.minimize((x[rows] @ w - y[rows]) ** 2, [w])
        callback.on_train_batch_end(step)
        if engine.stop_training:
            break


@pytest.fixture
def private_problem():
    torch.manual_seed(0)
    x = torch.randn(200, 3)
    y = x @ torch.tensor([1.0, -2.0, 0.5])
    w = torch.zeros(3, requires_grad=True)
    opt = DPKerasSGDOptimizer(l2_norm_clip=1.0, noise_multiplier=1.1, num_microbatches=10, learning_rate=0.1)
    return x, y, w, Engine(opt)


def test_private_run_stops_at_the_budget_and_reports_the_accountants_epsilon(private_problem, capsys):
    x, y, w, engine = private_problem
    callback = DifferentialPrivacyCallback(epsilon=2.0, noise_multiplier=1.1, delta=None, batch_size=20, data_size=200)
    fit(engine, callback, x, y, w, 20)
    steps = engine.optimizer.iterations
    assert steps == callback.steps > 0
    assert engine.epsilon == pytest.approx(get_privacy_budget(1.1, steps, 20, 200), rel=1e-12)
    # The last step taken stays within the budget; one more would have exceeded it.
    assert engine.epsilon <= 2.0 < get_privacy_budget(1.1, steps + 1, 20, 200)
    assert capsys.readouterr().out.endswith(EXCEEDED)
    assert float(((x @ w.detach() - y) ** 2).mean()) < float((y**2).mean())  # it learned


def test_later_runs_are_charged_on_top_of_earlier_ones(private_problem, capsys):
    x, y, w, engine = private_problem
    budgets = []
    for epsilon, data_size in [(2.0, 200), (3.0, 100), (3.0, 100)]:
        callback = DifferentialPrivacyCallback(epsilon, 1.1, None, 20, data_size, verbose=False)
        fit(engine, callback, x, y, w, 20)
        budgets.append((callback.steps, engine.epsilon))
    (s1, e1), (s2, e2), (s3, e3) = budgets
    assert s1 > 0 and s2 > 0 and s3 == 0  # the third run finds the budget spent and takes no step
    assert e1 < e2 == e3 <= 3.0
    assert engine.optimizer.iterations == s1 + s2
    assert [e["steps"] for e in engine.privacy_ledger] == [s1, s2, 0]
    # Each run is counted at its own sampling probability; the spend is the accountant's for both.
    rdp = (compute_rdp(q=0.1, noise_multiplier=1.1, steps=s1, orders=ORDERS)
           + compute_rdp(q=0.2, noise_multiplier=1.1, steps=s2, orders=ORDERS))
    assert e2 == pytest.approx(get_privacy_spent(ORDERS, rdp, target_delta=1 / 1000)[0], rel=1e-12)
    assert capsys.readouterr().out == ""


def test_a_budget_below_one_step_is_refused_when_training_begins(private_problem):
    x, y, w, engine = private_problem
    one_step = get_privacy_budget(1.1, 1, 20, 200)
    callback = DifferentialPrivacyCallback(one_step / 2, 1.1, None, 20, 200)
    with pytest.raises(ValueError) as info:
        fit(engine, callback, x, y, w, 20)
    assert str(info.value) == (
        f"The privacy budget of epsilon {one_step / 2!r} cannot pay for a single training step, which spends "
        f"epsilon {one_step:.6g} (batch size 20 of 200 rows, noise multiplier 1.1, delta 0.0005): raise the budget "
        "or the noise multiplier, or train on more rows or smaller batches.")
    assert engine.optimizer.iterations == 0
    assert not hasattr(engine, "privacy_ledger") and not hasattr(engine, "epsilon")
    # A budget of exactly one step pays for that step.
    callback = DifferentialPrivacyCallback(one_step, 1.1, None, 20, 200, verbose=False)
    fit(engine, callback, x, y, w, 20)
    assert engine.optimizer.iterations == 1 and engine.epsilon == pytest.approx(one_step, rel=1e-12)


def test_texts_of_batches_below_the_budget_share_one_line(capsys):
    callback = DifferentialPrivacyCallback(5, 1.1, None, 16, 1000)
    callback.set_model(Engine())
    callback.on_train_batch_end(0)
    callback.on_train_batch_end(1, {"loss": 1.0})
    first, second = (get_privacy_budget(1.1, n, 16, 1000) for n in (1, 2))
    assert capsys.readouterr().out == f"epsilon: {first:.3f} < 5.000 epsilon: {second:.3f} < 5.000 "
    assert callback.steps == 2 and callback.model.stop_training is False


@pytest.mark.parametrize("verbose, printed", [(True, True), (0, False)])
def test_reaching_the_budget_exactly_ends_training(capsys, verbose, printed):
    budget = get_privacy_budget(1.1, 3, 16, 1000, 1e-4)
    callback = DifferentialPrivacyCallback(budget, 1.1, 1e-4, 16, 1000, verbose)
    engine = Engine()
    callback.set_model(engine)
    for step in range(2):
        callback.on_train_batch_end(step)
        assert engine.stop_training is False
    callback.on_train_batch_end(2)
    assert engine.stop_training is True and engine.epsilon == budget
    out = capsys.readouterr().out
    assert out.endswith(EXCEEDED) if printed else out == ""


def test_callback_refuses_to_count_noise_the_optimizer_does_not_add():
    engine = Engine(DPKerasSGDOptimizer(l2_norm_clip=1.0, noise_multiplier=0.8))
    callback = DifferentialPrivacyCallback(1.0, 1.1, None, 16, 1000)
    callback.set_model(engine)
    with pytest.raises(ValueError, match="counted for noise multiplier 1.1, but the model's optimizer adds noise of multiplier 0.8"):
        callback.on_train_begin()


def test_without_the_privacy_module_the_first_batch_end_fails(monkeypatch):
    monkeypatch.setattr(yevran, "tfpr", None)
    with pytest.raises(ValueError) as info:
        get_privacy_budget(1.1, 1, 16, 100)
    assert str(info.value) == NOT_INSTALLED
    callback = DifferentialPrivacyCallback(1.0, 1.1, None, 16, 100)
    engine = Engine()
    callback.set_model(engine)
    with pytest.raises(ValueError, match="^tensorflow_privacy is not installed"):
        callback.on_train_batch_end(0)
    assert callback.steps == 1 and not hasattr(engine, "epsilon")


def test_callback_fields_and_base():
    callback = DifferentialPrivacyCallback(epsilon=1, noise_multiplier=1.1, delta=None, batch_size=16, data_size=100, verbose=2)
    assert isinstance(callback, Callback)
    fields = {k: v for k, v in vars(callback).items() if k in
              ("max_desired_epsilon", "noise_multiplier", "delta", "batch_size", "data_size", "steps", "_verbose")}
    assert fields == {"max_desired_epsilon": 1, "noise_multiplier": 1.1, "delta": None, "batch_size": 16,
                      "data_size": 100, "steps": 0, "_verbose": True}
    # The hooks it does not replace are the base's, which do nothing.
    assert callback.on_epoch_end(0, {}) is None and callback.on_train_end() is None
    assert DifferentialPrivacyCallback.on_epoch_end is Callback.on_epoch_end
