"""The ordinary optimisers follow Keras' update rules and defaults: each test problem is stepped
by the optimiser and by a NumPy transcription of the rule, from the same start."""
import numpy as np
import pytest
import torch

from orvane.common.optimizers.standard import Adadelta, Adagrad, Adam, SGD


def keras_step(kind, hp, slots, w, g, t, lr):
    """One step of Keras' rule for `kind` in float64; `t` counts from 1."""
    if kind == "adam":
        m, v = slots.setdefault("m", np.zeros_like(w)), slots.setdefault("v", np.zeros_like(w))
        lr_t = lr * np.sqrt(1 - hp["beta_2"] ** t) / (1 - hp["beta_1"] ** t)
        m[:] = hp["beta_1"] * m + (1 - hp["beta_1"]) * g
        v[:] = hp["beta_2"] * v + (1 - hp["beta_2"]) * g * g
        return w - lr_t * m / (np.sqrt(v) + hp["epsilon"])
    if kind == "adadelta":
        acc, upd = slots.setdefault("acc", np.zeros_like(w)), slots.setdefault("upd", np.zeros_like(w))
        acc[:] = hp["rho"] * acc + (1 - hp["rho"]) * g * g
        delta = np.sqrt(upd + hp["epsilon"]) / np.sqrt(acc + hp["epsilon"]) * g
        upd[:] = hp["rho"] * upd + (1 - hp["rho"]) * delta * delta
        return w - lr * delta
    if kind == "adagrad":
        acc = slots.setdefault("acc", np.full_like(w, hp["initial_accumulator_value"]))
        acc[:] = acc + g * g
        return w - lr * g / (np.sqrt(acc) + hp["epsilon"])
    if kind == "sgd":
        if hp["momentum"] == 0:
            return w - lr * g
        vel = slots.setdefault("vel", np.zeros_like(w))
        vel[:] = hp["momentum"] * vel - lr * g
        if hp["nesterov"]:
            return w + hp["momentum"] * vel - lr * g
        return w + vel
    raise AssertionError(kind)


KERAS_DEFAULTS = {
    "adam": dict(learning_rate=0.001, beta_1=0.9, beta_2=0.999, epsilon=1e-7),
    "adadelta": dict(learning_rate=0.001, rho=0.95, epsilon=1e-7),
    "adagrad": dict(learning_rate=0.001, initial_accumulator_value=0.1, epsilon=1e-7),
    "sgd": dict(learning_rate=0.01, momentum=0.0, nesterov=False),
}
CLASSES = {"adam": Adam, "adadelta": Adadelta, "adagrad": Adagrad, "sgd": SGD}


@pytest.mark.parametrize("kind", sorted(CLASSES))
def test_defaults_are_keras(kind):
    opt = CLASSES[kind]()
    for name, value in KERAS_DEFAULTS[kind].items():
        assert getattr(opt, name) == value, name
    assert opt.name == CLASSES[kind].__name__
    assert opt.iterations == 0
    assert opt.clipnorm is None


@pytest.mark.parametrize(
    "kind, args",
    [
        ("adam", {}),
        ("adam", {"learning_rate": 0.05, "clipnorm": 0.3}),  # clipnorm active on every step
        ("adam", {"learning_rate": 0.1, "beta_1": 0.5, "beta_2": 0.9, "epsilon": 1e-3}),
        ("adadelta", {"learning_rate": 1.0}),
        ("adadelta", {"learning_rate": 1.0, "rho": 0.5, "clipnorm": 0.3}),
        ("adagrad", {"learning_rate": 0.1}),
        ("adagrad", {"learning_rate": 0.1, "initial_accumulator_value": 1.0, "clipnorm": 0.3}),
        ("sgd", {"learning_rate": 0.05}),
        ("sgd", {"learning_rate": 0.05, "momentum": 0.9}),
        ("sgd", {"learning_rate": 0.05, "momentum": 0.9, "nesterov": True, "clipnorm": 0.3}),
    ],
    ids=lambda v: v if isinstance(v, str) else ",".join(f"{k}={x}" for k, x in v.items()) or "defaults",
)
def test_steps_follow_keras_rule(kind, args):
    rng = np.random.default_rng(3)
    x = rng.normal(size=(6, 3))
    y = rng.normal(size=6)
    b_target = rng.normal(size=2)
    w0 = rng.normal(size=3)
    b0 = rng.normal(size=2)

    def grads(w, b):  # 0.5 |x w - y|^2 + 0.5 |2 (b - b_target)|^2
        return x.T @ (x @ w - y), 4 * (b - b_target)

    opt = CLASSES[kind](**args)
    hp = {**KERAS_DEFAULTS[kind], **args}
    w = torch.tensor(w0, dtype=torch.float32, requires_grad=True)
    b = torch.tensor(b0, dtype=torch.float32, requires_grad=True)
    ref = [w0.copy(), b0.copy()]
    slots = [{}, {}]
    for t in range(1, 8):
        lr = hp["learning_rate"] if t < 5 else hp["learning_rate"] / 2
        if t == 5:
            opt.learning_rate = lr  # a learning-rate manager's change applies from the next step
        loss = 0.5 * ((torch.tensor(x, dtype=torch.float32) @ w - torch.tensor(y, dtype=torch.float32)) ** 2).sum() \
            + 0.5 * ((2 * (b - torch.tensor(b_target, dtype=torch.float32))) ** 2).sum()
        opt.minimize(loss, [w, b])
        for i, g in enumerate(grads(*ref)):
            if hp.get("clipnorm") is not None:
                g = g * hp["clipnorm"] / max(np.linalg.norm(g), hp["clipnorm"])
            ref[i] = keras_step(kind, hp, slots[i], ref[i], g, t, lr)
        assert opt.iterations == t
        np.testing.assert_allclose(w.detach().numpy(), ref[0], rtol=2e-5, atol=1e-6)
        np.testing.assert_allclose(b.detach().numpy(), ref[1], rtol=2e-5, atol=1e-6)


def test_apply_gradients_skips_a_missing_gradient_and_counts_the_step():
    w = torch.ones(2, requires_grad=True)
    v = torch.ones(2, requires_grad=True)
    opt = SGD(learning_rate=0.5)
    opt.apply_gradients([(torch.tensor([1.0, 2.0]), w), (None, v)])
    assert w.tolist() == [0.5, 0.0]
    assert v.tolist() == [1.0, 1.0]
    assert opt.iterations == 1


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: Adam(learning_rate="0.1"), TypeError,
         "Argument 'learning_rate' has incorrect type (expected float, got str)"),
        (lambda: Adam(clipnorm=True), TypeError,
         "Argument 'clipnorm' has incorrect type (expected float, got bool)"),
        (lambda: SGD(name=1), TypeError, "Argument 'name' has incorrect type (expected str, got int)"),
        (lambda: Adam(lr=0.1), TypeError, "__init__() got an unexpected keyword argument 'lr'"),
        (lambda: Adam().minimize(torch.zeros(()), "w"), TypeError,
         "Argument 'var_list' has incorrect type (expected list, got str)"),
    ],
    ids=["learning-rate-text", "clipnorm-bool", "name-int", "unknown-keyword", "var-list-text"],
)
def test_bad_arguments_are_refused(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == message


def test_learning_rate_setter_checks_its_value():
    opt = Adam()
    opt.learning_rate = 2
    assert opt.learning_rate == 2.0
    with pytest.raises(TypeError, match="expected float, got NoneType"):
        opt.learning_rate = None


@pytest.mark.parametrize("clipnorm", [None, 0.5])
def test_adam_on_float32_agrees_with_the_float64_rule_on_a_large_variable(clipnorm):
    # float32 variables take a one-pass update spread over threads; float64 ones the tensor rule.
    rng = np.random.default_rng(0)
    target = rng.normal(size=100_003)
    start = rng.normal(size=100_003)
    fast, plain = Adam(learning_rate=0.01, clipnorm=clipnorm), Adam(learning_rate=0.01, clipnorm=clipnorm)
    w32 = torch.tensor(start, dtype=torch.float32, requires_grad=True)
    w64 = torch.tensor(start, dtype=torch.float64, requires_grad=True)
    for _ in range(5):
        fast.minimize(((w32 - torch.tensor(target, dtype=torch.float32)) ** 2).sum() / 2, [w32])
        plain.minimize(((w64 - torch.tensor(target)) ** 2).sum() / 2, [w64])
    np.testing.assert_allclose(w32.detach().numpy(), w64.detach().numpy(), rtol=1e-5, atol=1e-6)
    assert w32._version > 0  # in-place changes are visible to autograd's version check
