"""The tabular engine: what it learns, its training loop's hooks and stop flag, the training
stream, generation and encoding, its stored form, and private training."""
import logging
import os
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
import torch

from orvane.common import summary
from orvane.common.callbacks import Callback
from orvane.common.generative import Dataset, TarskEngine
from orvane.common.module import module_registry
from orvane.common.optimizers.privacy import DPKerasAdamOptimizer
from orvane.common.optimizers.standard import Adam
from orvane.common.quillan import LearningManager, SimpleManager
from orvane.common.values.categorical import CategoricalValue
from orvane.common.values.continuous import ContinuousValue
from orvane.common.values.frindle import DataFrameValue
from orvane.common.yevran import DifferentialPrivacyCallback
from orvane.metadata.rules.association import Association

ROWS = 3000


@pytest.fixture
def step():
    """The training step the engine's encoding follows, as a synthesizer would set it."""
    counter = torch.zeros((), dtype=torch.int64)
    summary.set_step(counter)
    return counter


def three_clusters(rows=ROWS, seed=0):
    """A category c in 1..3 (shares 1/2, 1/3, 1/6) and a number x around -2, 0 or 2 by category."""
    rng = np.random.default_rng(seed)
    c = rng.choice([1, 2, 3], size=rows, p=[1 / 2, 1 / 3, 1 / 6])
    x = np.select([c == 1, c == 2], [-2.0, 0.0], 2.0) + 0.1 * rng.standard_normal(rows)
    return {"x": torch.tensor(x, dtype=torch.float32), "c": torch.tensor(c, dtype=torch.int64)}


def make_engine(values=None, capacity=32, latent=4):
    values = values or {"x": ContinuousValue("x"), "c": CategoricalValue("c", 3)}
    network = module_registry["resnet"]
    encoder = network(name="encoder", input_size=capacity, layer_sizes=[capacity, capacity], depths=1)
    decoder = network(name="decoder", input_size=latent, layer_sizes=[capacity, capacity], depths=1)
    return TarskEngine(name="vae", df_value=DataFrameValue("df", values), encoder=encoder, decoder=decoder)


def stream(columns, batch_size=128):
    rows = len(next(iter(columns.values())))
    return Dataset.from_tensor_slices(columns).shuffle(rows).repeat().batch(1).batch(batch_size).prefetch(2)


def feed(columns, rows=slice(None)):
    return {name: column[rows].unsqueeze(1) for name, column in columns.items()}


class Recorder:
    """Records every hook in order; stops training at a chosen hook."""

    def __init__(self, stop_at=None):
        self.calls, self.stop_at, self.model = [], stop_at, None

    def set_model(self, model):
        self.model = model
        self.calls.append(("set_model",))

    def set_params(self, params):
        self.calls.append(("set_params", dict(params)))

    def __getattr__(self, hook):
        if not hook.startswith("on_"):
            raise AttributeError(hook)

        def record(*args):
            self.calls.append((hook, *args))
            if self.stop_at == (hook, *args[:1]) or self.stop_at == (hook,):
                self.model.stop_training = True
        return record


@pytest.fixture(scope="module")
def trained():
    """An engine trained for 600 steps, its data, its optimiser and its step counter."""
    counter = torch.zeros((), dtype=torch.int64)
    summary.set_step(counter)
    torch.manual_seed(0)
    columns = three_clusters()
    engine = make_engine()
    optimizer = Adam(learning_rate=0.005, name="optimizer")
    engine.compile(optimizer=optimizer, jit_compile=False)
    engine.fit(stream(columns), steps_per_epoch=50, epochs=12, callbacks=None, verbose=0)
    return engine, columns, optimizer, counter


# ---- What it learns ---------------------------------------------------------------------------


def test_synthesis_from_the_prior_keeps_shares_and_the_dependency(trained):
    engine = trained[0]
    out = engine.synthesize(torch.tensor(6000, dtype=torch.int64), association_rules=[])
    c, x = out["c"].numpy(), out["x"].numpy()
    assert c.shape == x.shape == (6000,) and out["c"].dtype == torch.int64
    shares = [(c == k).mean() for k in (1, 2, 3)]
    np.testing.assert_allclose(shares, [1 / 2, 1 / 3, 1 / 6], atol=0.08)
    for k, centre in [(1, -2.0), (2, 0.0), (3, 2.0)]:
        assert abs(np.median(x[c == k]) - centre) < 0.5


@pytest.mark.parametrize("shares", [[0.8, 0.15, 0.05], [0.9, 0.1]])
def test_generated_codes_keep_the_shares_the_weighted_loss_trains_away_from(step, shares):
    # The loss weighs a row by 1 / sqrt(its code's frequency): drawn from the logits it trains,
    # a 10 % code came back at about a quarter of the rows.
    torch.manual_seed(0)
    rng = np.random.default_rng(0)
    rows = 4000
    c = rng.choice(np.arange(1, len(shares) + 1), size=rows, p=shares)
    columns = {"x": torch.tensor(rng.standard_normal(rows), dtype=torch.float32),
               "c": torch.tensor(c, dtype=torch.int64)}
    value = CategoricalValue("c", len(shares))
    value.frequencies = [0.0] + [float((c == k).mean()) for k in range(1, len(shares) + 1)]
    engine = make_engine({"x": ContinuousValue("x"), "c": value})
    engine.compile(optimizer=Adam(learning_rate=0.005, name="optimizer"))
    engine.fit(stream(columns), steps_per_epoch=50, epochs=8, verbose=0)
    drawn = engine.synthesize(torch.tensor(20000, dtype=torch.int64), association_rules=[])["c"].numpy()
    np.testing.assert_allclose([(drawn == k).mean() for k in range(1, len(shares) + 1)], shares, atol=0.03)


def test_generated_numbers_keep_the_training_tails_the_decoders_mean_cuts(step):
    # The decoder gives a number's conditional mean: drawn from codes of the prior as it comes, a
    # skewed column lost its upper tail.  Generation maps it onto the column's training values.
    torch.manual_seed(0)
    rng = np.random.default_rng(0)
    rows = 4000
    c = rng.choice([1, 2], size=rows, p=[0.7, 0.3])
    x = rng.lognormal(0.0, 0.8, rows) + np.where(c == 2, 2.0, 0.0)
    x[rng.random(rows) < 0.1] = np.nan  # missing training values are no target
    columns = {"x": torch.tensor(x, dtype=torch.float32), "c": torch.tensor(c, dtype=torch.int64)}
    engine = make_engine({"x": ContinuousValue("x"), "c": CategoricalValue("c", 2)})
    engine.compile(optimizer=Adam(learning_rate=0.005, name="optimizer"))
    engine.fit(stream(columns), steps_per_epoch=50, epochs=8, verbose=0)
    stored = engine.to_dict()
    assert list(stored) == ["config", "weights", "number_targets"] and list(stored["number_targets"]) == ["x"]
    assert stored["number_targets"]["x"] == sorted(stored["number_targets"]["x"])
    sample = x[np.floor(np.arange(2048) * (rows / 2048)).astype(int)]  # the rows the epochs are judged on
    assert stored["number_targets"]["x"] == sorted(np.float32(sample[np.isfinite(sample)]).tolist())
    levels = [0.01, 0.05, 0.5, 0.95, 0.99]
    real = np.nanquantile(x, levels)
    torch.manual_seed(1)
    out = engine.synthesize(torch.tensor(20000, dtype=torch.int64), association_rules=[])
    drawn = out["x"].numpy()
    np.testing.assert_allclose(np.quantile(drawn, levels), real, rtol=0.1)
    # The rows keep their order within the column, so the dependency on the category stays.
    assert np.median(drawn[out["c"].numpy() == 2]) - np.median(drawn[out["c"].numpy() == 1]) > 1.5
    # Stored before the map, an engine draws the numbers as decoded: the tails come back cut.
    del stored["number_targets"]
    torch.manual_seed(1)
    decoded = TarskEngine.from_dict(stored).synthesize(20000)["x"].numpy()
    assert np.quantile(decoded, 0.99) < 0.9 * real[-1]


def test_deterministic_call_reconstructs_the_rows(trained):
    engine, columns = trained[:2]
    out = engine(feed(columns, slice(0, 500)), deterministic=True)
    assert set(out) == {"x", "c"} and out["x"].shape == (500,)
    assert (out["c"] == columns["c"][:500]).float().mean() > 0.9
    assert (out["x"] - columns["x"][:500]).abs().median() < 0.3
    again = engine(feed(columns, slice(0, 500)), deterministic=True)
    assert all(torch.equal(out[k], again[k]) for k in out)


def test_each_step_advances_the_encodings_step_so_the_divergence_warms_up(trained):
    engine, columns, optimizer, step = trained
    assert optimizer.iterations == 600 and int(step) == 600
    # Past the warm-up the divergence counts in full: the total is its sum with the other terms.
    losses = engine.ml_full.compute_loss(feed(columns))
    assert losses["total_loss"] == pytest.approx(
        losses["reconstruction_loss"] + losses["kl_loss"] + losses["regularization_loss"], rel=1e-4)
    assert {"x-loss", "c-loss"} <= set(losses) and all(type(v) is float for v in losses.values())


def test_reported_total_counts_the_divergence_in_full_during_the_warm_up(step):
    # The warm-up lowers the divergence weight of the steps only: a total that followed it would rise
    # through the warm-up and read as a worsening model to whatever judges learning by it.
    engine = make_engine()
    losses = engine.compute_loss(feed(three_clusters(200)))
    assert int(step) == 0 and losses["kl_loss"] > 0
    assert losses["total_loss"] == pytest.approx(
        losses["reconstruction_loss"] + losses["kl_loss"] + losses["regularization_loss"], rel=1e-5)


def test_encode_gives_the_latent_mean_and_stddev(trained):
    engine, columns = trained[:2]
    mean, stddev = engine.encode(xs=feed(columns, slice(0, 7)))
    assert mean.shape == stddev.shape == (7, 4) and (stddev > 0).all()


# ---- The training loop ------------------------------------------------------------------------


def test_hooks_come_in_keras_order_with_epoch_logs_the_mean_of_the_steps(step):
    # Read from an iterable of feeds, the engine has no sample of its own to judge an epoch on.
    engine = make_engine()
    engine.compile(optimizer=Adam(name="optimizer"))
    recorder = Recorder()
    columns = three_clusters(300)
    feeds = [feed(columns, slice(k * 50, k * 50 + 50)) for k in range(6)]
    engine.fit(feeds, steps_per_epoch=3, epochs=2, callbacks=[recorder], verbose=0)
    names = [c[0] if c[0] not in ("on_train_batch_begin", "on_train_batch_end", "on_epoch_begin", "on_epoch_end")
             else (c[0], c[1]) for c in recorder.calls]
    epoch = lambda e: [("on_epoch_begin", e), *[x for b in range(3) for x in
                       [("on_train_batch_begin", b), ("on_train_batch_end", b)]], ("on_epoch_end", e)]
    assert names == ["set_model", "set_params", "on_train_begin", *epoch(0), *epoch(1), "on_train_end"]
    assert recorder.calls[1][1] == {"verbose": 0, "epochs": 2, "steps": 3}
    ends = [c for c in recorder.calls if c[0] == "on_train_batch_end"]
    epoch_logs = [c[2] for c in recorder.calls if c[0] == "on_epoch_end"]
    assert set(ends[0][2]) == {"total_loss", "reconstruction_loss", "kl_loss", "regularization_loss"}
    for e in range(2):
        mean = np.mean([logs["total_loss"] for _, _, logs in ends[3 * e:3 * e + 3]])
        assert epoch_logs[e]["total_loss"] == pytest.approx(mean, rel=1e-6)
    assert recorder.calls[-1][1] == epoch_logs[1]


def test_epochs_of_a_dataset_are_judged_on_a_fixed_sample(step):
    # At a learning rate of 0 the weights stay as they are: every epoch's sums are the same number,
    # while the steps' (other batches, other noise) differ; the default generator goes on as if no
    # epoch had been judged.
    engine = make_engine()
    engine.compile(optimizer=Adam(learning_rate=0.0, name="optimizer"))
    recorder = Recorder()
    torch.manual_seed(3)
    engine.fit(stream(three_clusters(300)), steps_per_epoch=3, epochs=3, callbacks=[recorder], verbose=0)
    after_judged = torch.rand(4)
    torch.manual_seed(3)
    engine.fit(stream(three_clusters(300)), steps_per_epoch=3, epochs=3, callbacks=None, verbose=0)
    np.testing.assert_array_equal(torch.rand(4).numpy(), after_judged.numpy())
    epochs = [c[2] for c in recorder.calls if c[0] == "on_epoch_end"]
    steps = [c[2]["total_loss"] for c in recorder.calls if c[0] == "on_train_batch_end"]
    assert set(epochs[0]) == {"total_loss", "reconstruction_loss", "kl_loss", "regularization_loss"}
    assert epochs[0] == epochs[1] == epochs[2]
    assert len(set(steps)) > 1


@pytest.mark.parametrize(
    "stop_at, steps, epoch_ends",
    [
        (("on_train_batch_end", 1), 2, 1),     # checked after every batch
        (("on_epoch_end", 0), 4, 1),
        (("on_train_begin",), 0, 0),           # stopped before any step
        (("on_train_batch_begin", 2), 2, 1),   # a stop before a step takes no step
    ],
    ids=["batch-end", "epoch-end", "train-begin", "batch-begin"],
)
def test_stop_training_ends_the_run(step, stop_at, steps, epoch_ends):
    engine = make_engine()
    optimizer = Adam(name="optimizer")
    engine.compile(optimizer=optimizer)
    recorder = Recorder(stop_at)
    engine.fit(stream(three_clusters(300)), steps_per_epoch=4, epochs=3, callbacks=[recorder], verbose=0)
    assert optimizer.iterations == steps and int(step) == steps
    assert sum(c[0] == "on_epoch_end" for c in recorder.calls) == epoch_ends
    assert recorder.calls[-1][0] == "on_train_end" and engine.stop_training
    # The flag is cleared when the next run starts.
    engine.fit(stream(three_clusters(300)), steps_per_epoch=4, epochs=1, callbacks=None, verbose=0)
    assert optimizer.iterations == steps + 4


class BatchEnds(Callback):
    """Notes the batch ends it is given; the base's other hooks do nothing."""

    def __init__(self):
        super().__init__()
        self.batches = []

    def on_train_batch_end(self, batch, logs=None):
        self.batches.append((batch, logs["total_loss"]))


class MyManager(SimpleManager):
    """A learning manager whose batch end is its own."""

    def __init__(self, steps):
        super().__init__("total_loss", steps=steps, verbose=0)
        self.batches = []

    def on_train_batch_end(self, batch, logs=None):
        self.batches.append((batch, logs["total_loss"]))
        super().on_train_batch_end(batch, logs)


def test_the_managers_count_every_step_and_a_callback_with_batch_ends_gets_each(step):
    engine = make_engine()
    optimizer = Adam(name="optimizer")
    engine.compile(optimizer=optimizer)
    simple = SimpleManager("total_loss", steps=120, verbose=0)
    learning = LearningManager("total_loss", 1e-4, patience=100, verbose=0)
    mine, ends = MyManager(1000), BatchEnds()
    engine.fit(stream(three_clusters(300)), steps_per_epoch=50, epochs=10, verbose=0,
               callbacks=[simple, learning, mine, ends])
    # The simple manager stops the run at its very step; the others saw every step with its logs.
    assert optimizer.iterations == 120 and simple.completed_steps == 120 and mine.completed_steps == 120
    assert [b for b, _ in ends.batches] == [s % 50 for s in range(120)]
    assert mine.batches == ends.batches and len(set(loss for _, loss in ends.batches)) > 100


def test_the_managers_steps_take_the_interpreter_lock_now_and_then(step, caplog):
    # What the synthesizer installs: a count of steps or open-ended learning with its plateau rule.
    from orvane.common.quillan.quillan import ReduceLROnPlateau

    for callbacks in ([SimpleManager("total_loss", steps=400, verbose=0)],
                      [LearningManager("total_loss", 1e-4, patience=100, verbose=0),
                       ReduceLROnPlateau("total_loss", factor=0.5, patience=5)]):
        engine = make_engine()
        engine.compile(optimizer=Adam(name="optimizer"))
        caplog.clear()
        with caplog.at_level(logging.DEBUG, logger="orvane.common.generative.tarsk"):
            start = time.perf_counter()
            engine.fit(stream(three_clusters(300)), steps_per_epoch=50, epochs=8, verbose=0, callbacks=callbacks)
            seconds = time.perf_counter() - start
        (locks,) = [int(r.getMessage().split()[-5]) for r in caplog.records
                    if r.getMessage().startswith("training took the interpreter lock")]
        # The first step's bar, then at most every tenth of a second (the end of an epoch aside).
        assert locks <= 2 + seconds / 0.1


def test_a_finite_stream_that_runs_out_ends_training_with_a_warning(step):
    engine = make_engine()
    optimizer = Adam(name="optimizer")
    engine.compile(optimizer=optimizer)
    data = Dataset.from_tensor_slices(three_clusters(100)).batch(1).batch(30)  # 4 batches
    with pytest.warns(UserWarning, match="ran out of data"):
        engine.fit(data, steps_per_epoch=3, epochs=5, verbose=0)
    assert optimizer.iterations == 4
    # Without steps_per_epoch every epoch is one pass over the stream.
    engine.fit(data, epochs=2, verbose=0)
    assert optimizer.iterations == 12


def test_a_python_iterable_of_feeds_trains_too(step):
    engine = make_engine()
    optimizer = Adam(name="optimizer")
    engine.compile(optimizer=optimizer)
    columns = three_clusters(64)
    engine.fit([feed(columns)] * 5, epochs=1, verbose=0)
    assert optimizer.iterations == 5


def test_the_run_logs_how_many_batches_came_through_python(step, caplog):
    engine = make_engine()
    engine.compile(optimizer=Adam(name="optimizer"))
    columns = three_clusters(64)
    with caplog.at_level(logging.DEBUG, logger="orvane.common.generative.tarsk"):
        engine.fit(stream(columns), steps_per_epoch=3, epochs=1, verbose=0)
        engine.fit([feed(columns)] * 4, epochs=1, verbose=0)
        engine.fit((feed(columns) for _ in range(10)), steps_per_epoch=2, epochs=2, verbose=0)
    assert [r.getMessage() for r in caplog.records if r.getMessage().startswith("fit:")] == [
        "fit: 3 steps, 0 batches read through Python",
        "fit: 4 steps, 4 batches read through Python",
        "fit: 4 steps, 4 batches read through Python",
    ]


THREADS_SCRIPT = """
import logging, os, sys, torch
sys.path[:0] = [os.path.dirname(os.path.abspath({test!r}))]
from test_common_generative_tarsk import make_engine, stream, three_clusters
from orvane.common import summary
from orvane.common.optimizers.standard import Adam
summary.set_step(torch.zeros((), dtype=torch.int64))
if {chosen}:
    torch.set_num_threads({chosen})
before = torch.get_num_threads()
messages = []
handler = logging.Handler()
handler.emit = lambda record: messages.append(record.getMessage())
log = logging.getLogger("orvane.common.generative.tarsk")
log.addHandler(handler)
log.setLevel(logging.DEBUG)
engine = make_engine()
engine.compile(optimizer=Adam(name="optimizer"))
engine.fit(stream(three_clusters(2048), batch_size={batch}), steps_per_epoch=2, epochs=1, verbose=0)
print(before, torch.get_num_threads(), [m for m in messages if m.startswith("training threads")][0])
"""


@pytest.mark.parametrize("chosen, batch, expected", [
    (None, 64, "training threads: 1 of {n}"),     # the default count: a small batch trains on one
    (None, 1024, "training threads: {k} of {n}"),  # a thread per 256 rows, at most the default
    (3, 64, "training threads: 3 of 3"),           # torch.set_num_threads is the user's choice
])
def test_training_takes_threads_by_its_batch_and_gives_them_back(chosen, batch, expected):
    env = {k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}
    script = THREADS_SCRIPT.format(test=__file__, chosen=chosen, batch=batch)
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr[-3000:]
    before, after, message = out.stdout.strip().split(" ", 2)
    n = int(before)
    assert after == before
    assert message == expected.format(n=n, k=min(4, n))


def test_an_explicit_omp_num_threads_is_kept():
    script = THREADS_SCRIPT.format(test=__file__, chosen=None, batch=64)
    out = subprocess.run([sys.executable, "-c", script], env={**os.environ, "OMP_NUM_THREADS": "2"},
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout.strip() == "2 2 training threads: 2 of 2"


def test_training_releases_the_interpreter_lock(step):
    engine = make_engine(capacity=64)
    engine.compile(optimizer=Adam(name="optimizer"))
    ticks, done = [0], threading.Event()

    def count():
        while not done.is_set():
            ticks[0] += 1

    thread = threading.Thread(target=count)
    thread.start()
    try:
        before = ticks[0]
        engine.fit(stream(three_clusters(2000), 256), steps_per_epoch=200, epochs=1, verbose=0)
        during = ticks[0] - before
    finally:
        done.set()
        thread.join()
    # Holding the lock, the run would leave the counter one switch interval (5 ms) at most.
    assert during > 500_000


def test_engine_verbosity_prints_one_line_per_epoch(step, capsys):
    engine = make_engine()
    engine.compile(optimizer=Adam(name="optimizer"))
    engine.fit(stream(three_clusters(200)), steps_per_epoch=2, epochs=2, verbose=1)
    lines = capsys.readouterr().out.splitlines()
    assert [line.split(" - ")[0] for line in lines] == ["Epoch 1/2", "Epoch 2/2"]
    assert "total_loss: " in lines[0]


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        ({"epochs": 1.0}, TypeError, "Argument 'epochs' has incorrect type"),
        ({"epochs": True}, TypeError, "Argument 'epochs' has incorrect type"),
        ({"callbacks": ()}, TypeError, "Argument 'callbacks' has incorrect type"),
        ({"steps_per_epoch": np.int64(3)}, TypeError, "Argument 'steps_per_epoch' has incorrect type"),
        ({"verbose": None}, TypeError, "Argument 'verbose' has incorrect type"),
        ({"epochs": -1}, ValueError, "epochs must not be negative"),
    ],
)
def test_fit_refuses_wrong_arguments(step, kwargs, error, match):
    engine = make_engine()
    engine.compile(optimizer=Adam(name="optimizer"))
    with pytest.raises(error, match=match):
        engine.fit(stream(three_clusters(100)), **{"steps_per_epoch": 1, **kwargs})


def test_fit_before_compile_is_refused(step):
    with pytest.raises(RuntimeError, match="You must compile your model"):
        make_engine().fit(stream(three_clusters(100)), steps_per_epoch=1, epochs=1)


def test_learning_rate_changed_by_a_callback_applies_to_the_next_step(step):
    engine = make_engine()
    optimizer = Adam(learning_rate=0.01, name="optimizer")
    engine.compile(optimizer=optimizer)

    class Freeze:
        def on_train_batch_end(self, batch, logs):
            optimizer.learning_rate = 0.0
            self.weights = engine.get_weights()

    freeze = Freeze()
    engine.fit(stream(three_clusters(200)), steps_per_epoch=3, epochs=1, callbacks=[freeze], verbose=0)
    trainable = len(engine.trainable_variables)
    assert all(np.array_equal(a, b) for a, b in zip(freeze.weights[:trainable], engine.get_weights()[:trainable]))


# ---- The training stream ----------------------------------------------------------------------


def test_batches_of_the_stream_are_batch_by_one_tensors_across_passes():
    columns = {"a": torch.arange(10, dtype=torch.float32), "b": torch.arange(10)}
    torch.manual_seed(3)
    batches = iter(Dataset.from_tensor_slices(columns).shuffle(10).repeat().batch(1).batch(64))
    first = next(batches)
    assert first["a"].shape == first["b"].shape == (64, 1) and first["b"].dtype == torch.int64
    assert torch.equal(first["a"].long(), first["b"])
    order = first["b"].flatten().tolist()
    for p in range(6):  # every pass is a permutation of the rows
        assert sorted(order[10 * p:10 * p + 10]) == list(range(10))
    assert order[:10] != order[10:20]  # and each pass has an order of its own
    torch.manual_seed(3)
    again = next(iter(Dataset.from_tensor_slices(columns).shuffle(10).repeat().batch(1).batch(64)))
    assert torch.equal(again["b"], first["b"])


@pytest.mark.parametrize(
    "build, expected",
    [
        (lambda d: d.batch(4), [[0, 1, 2, 3], [4, 5, 6, 7], [8, 9]]),
        (lambda d: d.batch(4, drop_remainder=True), [[0, 1, 2, 3], [4, 5, 6, 7]]),
        (lambda d: d.repeat(2).batch(8), [[0, 1, 2, 3, 4, 5, 6, 7], [8, 9, 0, 1, 2, 3, 4, 5], [6, 7, 8, 9]]),
        (lambda d: d.shuffle(1).batch(5), [[0, 1, 2, 3, 4], [5, 6, 7, 8, 9]]),  # a buffer of one keeps the order
    ],
    ids=["remainder-kept", "remainder-dropped", "repeat-twice", "buffer-of-one"],
)
def test_finite_streams(build, expected):
    data = build(Dataset.from_tensor_slices({"i": np.arange(10)}))
    assert [batch["i"].tolist() for batch in data] == expected


def test_a_small_shuffle_buffer_moves_rows_only_within_its_reach():
    torch.manual_seed(0)
    order = [b["i"].item() for b in Dataset.from_tensor_slices({"i": torch.arange(200)}).shuffle(5)]
    assert sorted(order) == list(range(200))
    assert all(i <= position + 4 for position, i in enumerate(order)) and order != list(range(200))


@pytest.mark.parametrize(
    "columns, error, match",
    [
        ({"a": np.arange(3), "b": np.arange(4)}, ValueError, "same number of rows"),
        ({"a": torch.tensor(1.0)}, ValueError, "no rows"),
        ({1: np.arange(3)}, TypeError, "Argument 'tensors' has incorrect type"),
    ],
)
def test_stream_refusals(columns, error, match):
    with pytest.raises(error, match=match):
        Dataset.from_tensor_slices(columns)


def test_stream_stage_refusals():
    data = Dataset.from_tensor_slices({"a": np.arange(3)})
    with pytest.raises(ValueError, match="batch size of 0"):
        data.batch(0)
    with pytest.raises(ValueError, match="shuffle buffer of 0"):
        data.shuffle(0)
    with pytest.raises(TypeError, match="Argument 'batch_size' has incorrect type"):
        data.batch(2.0)


# ---- Generation -------------------------------------------------------------------------------


@pytest.mark.parametrize("n", [0, 1, torch.tensor(17, dtype=torch.int64)], ids=["none", "one", "tensor"])
def test_synthesize_gives_n_values_per_column(step, n):
    out = make_engine().synthesize(n, association_rules=None)
    assert list(out) == ["x", "c"] and all(t.shape == (int(n),) for t in out.values())


def test_synthesis_follows_the_seed_whatever_the_number_of_threads(trained):
    engine, threads = trained[0], torch.get_num_threads()
    runs = []
    try:
        for t in (1, 3):
            torch.set_num_threads(t)
            torch.manual_seed(11)
            runs.append(engine.synthesize(10_000))
    finally:
        torch.set_num_threads(threads)
    for name in runs[0]:
        assert torch.equal(runs[0][name], runs[1][name]), name


@pytest.mark.parametrize("python_frame", [False, True], ids=["native-frame", "python-frame"])
def test_synthesize_draws_the_columns_of_a_rule_jointly(step, python_frame):
    a = HalfWeightValue("x") if python_frame else ContinuousValue("x")
    engine = make_engine({"x": a, "a": CategoricalValue("a", 3), "b": CategoricalValue("b", 2)})
    rule = Association(associations=["a", "b"], binding_mask=np.array([[1, 0], [0, 1], [1, 1]]))
    out = engine.synthesize(2000, association_rules=[rule])
    assert set(out) == {"x", "a", "b"}
    assert set(zip(out["a"].tolist(), out["b"].tolist())) <= {(1, 1), (2, 2), (3, 1), (3, 2)}


@pytest.mark.parametrize(
    "n, error",
    [(-1, ValueError), (2.0, TypeError), (torch.tensor(2.0), TypeError), (torch.tensor([2]), TypeError)],
)
def test_synthesize_refuses_other_counts(step, n, error):
    with pytest.raises(error):
        make_engine().synthesize(n)


def test_engine_refuses_networks_that_are_no_layers(step):
    good = module_registry["resnet"](name="d", input_size=4, layer_sizes=[8])
    with pytest.raises(TypeError, match="Argument 'encoder' has incorrect type"):
        TarskEngine(name="vae", df_value=DataFrameValue("df", {}), encoder=object(), decoder=good)
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
        TarskEngine(name=None, df_value=DataFrameValue("df", {}), encoder=good, decoder=good)


# ---- Stored form ------------------------------------------------------------------------------


def test_from_dict_restores_an_engine_that_generates_as_the_original(trained):
    engine, columns = trained[:2]
    stored = engine.to_dict()
    assert list(stored) == ["config", "weights", "number_targets"]
    engine.epsilon, engine.privacy_ledger = 0.5, [{"steps": 3}]
    stored = engine.to_dict()
    del engine.epsilon, engine.privacy_ledger
    assert list(stored) == ["config", "weights", "number_targets", "privacy_ledger", "epsilon"]
    assert list(stored["config"]) == ["name", "df_value", "encoder", "decoder"]
    restored = TarskEngine.from_dict(stored)
    assert restored.name == "vae" and restored.epsilon == 0.5 and restored.privacy_ledger == [{"steps": 3}]
    assert [w.tobytes() for w in restored.get_weights()] == [w.tobytes() for w in stored["weights"]]
    rows = feed(columns, slice(0, 100))
    mine, theirs = engine(rows, deterministic=True), restored(rows, deterministic=True)
    assert all(torch.equal(mine[k], theirs[k]) for k in mine)
    torch.manual_seed(5)
    a = engine.synthesize(50)
    torch.manual_seed(5)
    b = restored.synthesize(50)
    assert all(torch.equal(a[k], b[k]) for k in a)


def test_weights_lead_with_the_frame_values_and_keep_one_order(step):
    engine = make_engine()
    weights = engine.get_weights()
    frame = engine.df_value.get_weights()
    assert all(np.array_equal(a, b) for a, b in zip(weights, frame[:1]))
    shapes = [w.shape for w in weights]
    assert shapes == [w.shape for w in make_engine().get_weights()]
    # The category embedding (codes 0..3), then the input projection from x and the embedding.
    assert shapes[:3] == [(4, 4), (5, 32), (32,)]


def test_from_dict_makes_only_classes_of_the_module_registry(trained):
    stored = trained[0].to_dict()
    stored["config"]["encoder"]["class_name"] = "Popen"
    with pytest.raises(ValueError, match="no class of the module registry"):
        TarskEngine.from_dict(stored)


# ---- Values outside the native kernels --------------------------------------------------------


class HalfWeightValue(ContinuousValue):
    """A value whose loss is Python code: the frame is called through Python."""

    def loss(self, y, xs):
        return 0.5 * super().loss(y, xs)


def test_a_frame_of_python_values_trains_and_generates(step):
    torch.manual_seed(1)
    columns = three_clusters(1500)
    engine = make_engine({"x": HalfWeightValue("x"), "c": CategoricalValue("c", 3)})
    optimizer = Adam(learning_rate=0.005, name="optimizer")
    engine.compile(optimizer=optimizer)
    engine.fit(stream(columns), steps_per_epoch=50, epochs=6, verbose=0)
    assert optimizer.iterations == 300
    out = engine.synthesize(3000)
    c = out["c"].numpy()
    assert abs((c == 1).mean() - 0.5) < 0.1
    assert abs(np.median(out["x"].numpy()[c == 1]) + 2) < 0.6


# ---- Private training -------------------------------------------------------------------------


def test_private_training_steps_through_microbatches_and_the_budget_stops_it(step, capsys):
    torch.manual_seed(2)
    columns = three_clusters(400)
    engine = make_engine()
    optimizer = DPKerasAdamOptimizer(l2_norm_clip=1.0, noise_multiplier=1.1, num_microbatches=8,
                                     learning_rate=0.005, name="optimizer")
    engine.compile(optimizer=optimizer)
    budget = DifferentialPrivacyCallback(epsilon=2.0, noise_multiplier=1.1, delta=None, batch_size=32,
                                         data_size=400, verbose=0)
    engine.fit(stream(columns, 32), steps_per_epoch=50, epochs=20, callbacks=[budget], verbose=0)
    assert 0 < optimizer.iterations < 1000 and int(step) == optimizer.iterations
    assert type(engine.epsilon) is float and engine.epsilon <= 2.0
    assert engine.privacy_ledger[0]["steps"] == optimizer.iterations
    stored = engine.to_dict()
    # Training values read back at generation would lie outside the privacy guarantee.
    assert "privacy_ledger" in stored and "number_targets" not in stored
    # Moving statistics follow whole batches: generation stays finite and within the data's range.
    x = engine.synthesize(500)["x"]
    assert torch.isfinite(x).all() and x.abs().median() < 10


def test_private_training_learns_despite_the_noise(step):
    torch.manual_seed(4)
    columns = three_clusters(2000)
    engine = make_engine()
    before = engine.compute_loss(feed(columns))["reconstruction_loss"]
    optimizer = DPKerasAdamOptimizer(l2_norm_clip=1.0, noise_multiplier=0.5, num_microbatches=8,
                                     learning_rate=0.01, name="optimizer")
    engine.compile(optimizer=optimizer)
    engine.fit(stream(columns, 64), steps_per_epoch=50, epochs=4, verbose=0)
    assert engine.compute_loss(feed(columns))["reconstruction_loss"] < 0.3 * before


def test_the_epoch_totals_fall_through_the_warm_up(step):
    # Early stopping keeps the best epoch: through the warm-up that must be a late one, not the first.
    torch.manual_seed(1)
    engine = make_engine()
    engine.compile(optimizer=Adam(learning_rate=0.005, name="optimizer"))
    recorder = Recorder()
    engine.fit(stream(three_clusters()), steps_per_epoch=50, epochs=10, callbacks=[recorder], verbose=0)
    totals = [c[2]["total_loss"] for c in recorder.calls if c[0] == "on_epoch_end"]
    assert int(step) == 500 and int(np.argmin(totals)) >= 7, totals


def test_a_spent_decay_budget_leaves_the_weights_and_the_optimizers_rate_as_they_are():
    # A budget of one row is spent by a run's first step: the steps after it take a rate of 0, so
    # four steps leave the trainable variables where one step does; the optimiser keeps its rate.
    def run(steps):
        summary.set_step(torch.zeros((), dtype=torch.int64))
        torch.manual_seed(0)
        engine = make_engine()
        optimizer = Adam(learning_rate=0.01, name="optimizer")
        engine.compile(optimizer=optimizer)
        engine.learning_rate_decay_rows = 1
        start = [v.detach().clone() for v in engine.trainable_variables]
        engine.fit(stream(three_clusters(300)), steps_per_epoch=steps, epochs=1, verbose=0)
        assert float(optimizer.learning_rate) == pytest.approx(0.01) and optimizer.iterations == steps
        return start, [v.detach().clone() for v in engine.trainable_variables]

    start, one = run(1)
    _, four = run(4)
    assert any(not torch.equal(a, b) for a, b in zip(start, one))
    assert all(torch.equal(a, b) for a, b in zip(one, four))


def test_the_decay_budget_is_a_count_of_rows():
    engine = make_engine()
    assert engine.learning_rate_decay_rows == 0  # an engine's own: the optimiser's rate as it is
    with pytest.raises(ValueError, match="learning_rate_decay_rows must not be negative"):
        engine.learning_rate_decay_rows = -1
