"""The learning managers and the callbacks they stand on, driven by a small loop with Keras' hook
order: the bars, the progress lines, the stop flag, early stopping with the best weights restored,
and the learning-rate reduction."""
import numpy as np
import pytest

from orvane.common.quillan import LearningManager, SimpleManager
from orvane.common.quillan.quillan import C1, C4, RE, EarlyStopping, ReduceLROnPlateau

FULL, LEFT, RIGHT = "\u2588", "\u2560", "\u2563"


class Optimizer:
    def __init__(self, learning_rate):
        self.learning_rate = learning_rate


class Model:
    """What callbacks use of a model: the stop flag, the weights and the optimizer."""

    def __init__(self):
        self.stop_training = False
        self.weight = np.zeros(1)
        self.optimizer = Optimizer(0.01)

    def get_weights(self):
        return [self.weight.copy()]

    def set_weights(self, weights):
        self.weight = weights[0].copy()


def fit(model, callbacks, losses, steps=2):
    """Keras' loop: the flag reset at the start and checked after every step and epoch; the
    weight moves every epoch so restoring can be seen; returns the epochs run."""
    for cb in callbacks:
        cb.set_model(model)
    model.stop_training = False
    for cb in callbacks:
        cb.on_train_begin()
    epochs = 0
    for epoch, loss in enumerate(losses):
        model.weight = np.array([float(epoch)])
        for step in range(steps):
            for cb in callbacks:
                cb.on_train_batch_end(step, {"total_loss": loss})
            if model.stop_training:
                break
        epochs += 1
        if model.stop_training:
            break
        for cb in callbacks:
            cb.on_epoch_end(epoch, {"total_loss": loss})
        if model.stop_training:
            break
    for cb in callbacks:
        cb.on_train_end({"total_loss": losses[epochs - 1]})
    return epochs


@pytest.mark.parametrize("x, inner", [
    (20 / 64, FULL * 6 + "\u258e" + " " * 13),
    (0.37, FULL * 7 + "\u258d" + " " * 12),
    (0.99, FULL * 19 + "\u258a"),
    (0.004, " " + " " * 19),
    (1.0, FULL * 20),
])
def test_simple_bar(x, inner):
    assert SimpleManager.bar(x, 20) == LEFT + inner + RIGHT


@pytest.mark.parametrize("call, inner", [
    (lambda: LearningManager.bar(0.3, 20, 13), FULL * 6 + "\u28fb" + " " * 13),
    (lambda: LearningManager.bar(1.0, 20, 2), FULL * 20 + "\u28df"),
    (lambda: LearningManager.bar(0.0, 20, -1), "\u28fe" + " " * 19),
    (lambda: LearningManager.full_bar(1.0, 20), FULL * 20),
    (lambda: LearningManager.full_bar(0.5, 20), FULL * 10 + " " * 9),
])
def test_learning_bars(call, inner):
    assert call() == LEFT + inner + RIGHT


class Terminal:
    """A stream that says it is a terminal, as sys.stdout is in an interactive run."""

    def __init__(self):
        self.text = ""

    def write(self, text):
        self.text += text

    def flush(self):
        pass

    def isatty(self):
        return True


@pytest.fixture
def terminal(monkeypatch):
    """Call it in the test's body: pytest sets its own capture again when a test starts."""

    def use():
        stream = Terminal()
        monkeypatch.setattr("sys.stdout", stream)
        return stream

    return use


def test_simple_manager_lines_and_stop(terminal):
    stream = terminal()
    manager = SimpleManager(["a", "b"], steps=3, verbose=2)
    model = Model()
    manager.set_model(model)
    for _ in range(3):
        manager.on_train_batch_end(0, {"a": 1, "b": -2.5})
    manager.on_train_end()
    out = stream.text
    last = "\rTraining Step 3 of 3 " + C4 + SimpleManager.bar(1.0, 20) + RE + " a-1.00 b--2.50 "
    assert out.endswith(last + "\nDone.\n")
    assert out.startswith("\rTraining Step 1 of 3 " + C4 + SimpleManager.bar(1 / 3, 20) + RE + " a-1.00")
    assert model.stop_training is True and manager.completed_steps == 3


def test_a_terminal_is_redrawn_at_most_ten_times_a_second(terminal):
    stream = terminal()
    manager = SimpleManager("total_loss", steps=2000)
    fit(Model(), [manager], [1.0] * 1000)
    # 2,000 steps take far less than a second here: the first and the last bar, and a redraw
    # every tenth of a second between them.
    assert 2 <= stream.text.count("\r") < 100
    assert stream.text.endswith("Step 2000 of 2000 " + C4 + SimpleManager.bar(1.0, 20) + RE + " \nDone.\n")


def test_simple_manager_in_a_run_writes_a_line_per_epoch_to_a_log(capsys):
    manager = SimpleManager("total_loss", steps=5)
    assert manager.monitor == ["total_loss"]
    assert fit(Model(), [manager], [1.0] * 10, steps=2) == 3
    out = capsys.readouterr().out
    assert "\r" not in out
    assert [line.split(" ")[2] for line in out.splitlines()[:-1]] == ["2", "4", "5"]
    assert out.endswith(C4 + SimpleManager.bar(1.0, 20) + RE + " \nDone.\n")
    # A second run with the same manager stops after its first step.
    model = Model()
    fit(model, [manager], [1.0] * 10)
    assert manager.completed_steps == 6 and model.stop_training


def test_simple_manager_quiet_run_that_ends_by_its_epochs(capsys):
    manager = SimpleManager("total_loss", steps=100, verbose=0)
    model = Model()
    fit(model, [manager], [1.0] * 3)
    assert capsys.readouterr().out == "" and not model.stop_training


def test_learning_manager_stops_and_restores_the_best_epoch(capsys):
    manager = LearningManager("total_loss", min_delta=1e-4, patience=3, verbose=2)
    model = Model()
    losses = [5.0, 4.0, 3.0, 3.0, 2.99995, 3.1, 1.0, 1.0]
    assert fit(model, [manager], losses) == 6
    assert model.stop_training and model.weight[0] == 2.0  # the weights after the third epoch
    assert manager.wait == 3 and manager.longest_wait == 3
    out = capsys.readouterr().out
    lines = out.splitlines()
    assert "\r" not in out and len(lines) == 7  # the six epochs' last bars, then the full one
    assert lines[-1] == "Training " + C1 + LearningManager.full_bar(1.0, 20) + RE + " total_loss-3.10 Done."
    # The bar shows the longest wait: full while the last epochs ran without improvement.
    assert lines[5] == "Training " + C1 + LearningManager.bar(2 / 3, 20, 1) + RE + " total_loss-3.10 "


def test_learning_manager_second_run_keeps_the_longest_wait():
    manager = LearningManager("total_loss", min_delta=0.0, patience=4, verbose=0)
    fit(Model(), [manager], [1.0, 1.0, 1.0, 0.5])
    assert manager.longest_wait == 2
    fit(Model(), [manager], [1.0, 0.5])
    assert manager.wait == 0 and manager.longest_wait == 2


@pytest.mark.parametrize("kwargs, losses, epochs, weight", [
    ({"patience": 2}, [3, 2, 2, 2, 1], 4, 3.0),
    ({"patience": 2, "restore_best_weights": True}, [3, 2, 2, 2, 1], 4, 1.0),
    ({"patience": 0}, [3, 2, 1], 2, 1.0),  # never before the second epoch
    ({"patience": 1, "min_delta": 0.5}, [3, 2.8, 2.6], 2, 1.0),
    ({"patience": 2, "baseline": 1.0}, [3, 2, 1.5, 1.2], 2, 1.0),
    ({"patience": 1, "mode": "max", "monitor": "total_loss"}, [1, 2, 3, 2], 4, 3.0),
], ids=["patience", "restore", "second-epoch", "min-delta", "baseline", "max"])
def test_early_stopping_rule(kwargs, losses, epochs, weight):
    kwargs.setdefault("monitor", "total_loss")
    model = Model()
    stopper = EarlyStopping(**kwargs)
    assert fit(model, [stopper], [float(x) for x in losses]) == epochs
    assert model.weight[0] == weight


def test_early_stopping_without_the_metric_warns(caplog):
    stopper = EarlyStopping(monitor="val_loss", patience=0)
    model = Model()
    assert fit(model, [stopper], [1.0, 1.0, 1.0]) == 3
    assert "which is not available. Available metrics are: total_loss" in caplog.text


def test_learning_rate_halves_on_a_plateau(capsys):
    model = Model()
    reducer = ReduceLROnPlateau(monitor="total_loss", factor=0.5, patience=2, min_lr=0.003, verbose=1)
    fit(model, [reducer], [1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0])
    assert model.optimizer.learning_rate == pytest.approx(0.003)
    assert capsys.readouterr().out.startswith("\nEpoch 3: ReduceLROnPlateau reducing learning rate to 0.005.\n")
    logs = {"total_loss": 1.0}
    reducer.on_epoch_end(9, logs)
    assert logs["lr"] == pytest.approx(0.003)


def test_learning_rate_cooldown():
    model = Model()
    reducer = ReduceLROnPlateau(monitor="total_loss", factor=0.5, patience=1, cooldown=2)
    fit(model, [reducer], [1.0] * 6)
    # Keras' count: reductions after the 2nd, 4th and 6th epoch, the cooldown running out on the
    # epoch that can reduce again.
    assert model.optimizer.learning_rate == pytest.approx(0.00125)


def test_reduce_refuses_a_factor_of_one():
    with pytest.raises(ValueError, match="does not support a factor >= 1.0. Got 1.0"):
        ReduceLROnPlateau(factor=1.0)


@pytest.mark.parametrize("call, name", [
    (lambda: SimpleManager("a", steps=True), "steps"),
    (lambda: SimpleManager("a", steps=3, verbose=1.0), "verbose"),
    (lambda: LearningManager(["a"], 1e-4, 10), "monitor"),
    (lambda: LearningManager("a", 1e-4, 10, length=np.int64(20)), "length"),
    (lambda: SimpleManager.bar(0.5, None), "length"),
    (lambda: SimpleManager.bar(True, 20), "x"),
    (lambda: LearningManager.bar(0.5, 20, 1.0), "num"),
])
def test_argument_types(call, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        call()


@pytest.mark.parametrize("manager", [
    lambda: SimpleManager("a", steps=0, verbose=0),
    lambda: LearningManager("a", 1e-4, 0, verbose=0),
], ids=["steps", "patience"])
def test_zero_target_fails_at_the_first_step(manager):
    with pytest.raises(ZeroDivisionError):
        fit(Model(), [manager()], [1.0])


def test_missing_monitored_value_ends_the_step():
    manager = SimpleManager("missing", steps=3, verbose=2)
    manager.set_model(Model())
    with pytest.raises(KeyError):
        manager.on_train_batch_end(0, {"total_loss": 1.0})
