"""Training beside a busy Python thread: how much a thread spinning in Python slows `learn`, at the
interpreter's default switch interval (5 ms) and at 20 ms (`sys.setswitchinterval`).  A training
loop that takes the interpreter lock waits up to one switch interval each time, so a loop that takes
it at every step is slowed in proportion to the interval; this one takes it at epoch ends and at
most every 100 ms between them.

Two engines, each in three conditions run in turn, best of the rounds:
  alone      nothing else running;
  python     beside a thread spinning in Python (it holds the lock whenever it can);
  native     beside a thread busy in native code without the lock (hashing large blocks): what
             the machine's load alone costs, the reference for the python condition.

The tabular synthesizer learns a fixed number of steps (500 by default, 10 epochs of 50) on a
generated 5,000-row frame shaped like a census extract (4 numbers, 6 categories); the fit time is
the training loop's (from its first hook to its last), the learn time the whole call.  Its score is
that of bench_tarsk (shapes and pairs beside columns on their own), from the run alone and the run
beside the Python thread.  The sequence engine trains its default networks on seattle-weather
windows for 100 steps (2 epochs of 50) with its learning manager; its figures are the fit time,
the mean step and the last epoch's loss.

    bench_training_lock.py [--steps 500] [--rounds 3]
    bench_training_lock.py --engines tabular,sequence [--sequence-steps 100]   (the sequence engine too: minutes)

Figures are printed, nothing is asserted.
"""
import argparse
import contextlib
import hashlib
import logging
import os
import sys
import threading
import time

import numpy as np
import pandas as pd

import common  # noqa: F401  (paths)

INTERVALS = (0.005, 0.02)


def census_like(rows=5000, seed=0):
    rng = np.random.default_rng(seed)
    age = rng.integers(17, 90, rows)
    hours = np.clip(rng.normal(40, 12, rows), 1, 99).round()
    education = rng.choice(["HS-grad", "Some-college", "Bachelors", "Masters", "Doctorate", "Assoc"], rows,
                           p=[.32, .22, .2, .14, .04, .08])
    income = np.where(age / 2 + hours + rng.normal(0, 15, rows) + (education == "Masters") * 20 > 75, ">50K", "<=50K")
    return pd.DataFrame({
        "age": age,
        "workclass": rng.choice(["Private", "Self-emp", "Gov", "Never-worked"], rows, p=[.7, .12, .15, .03]),
        "education": education,
        "sex": rng.choice(["Male", "Female"], rows, p=[.67, .33]),
        "race": rng.choice(["White", "Black", "Asian", "Other"], rows, p=[.8, .1, .06, .04]),
        "hours_per_week": hours,
        "capital_gain": np.where(rng.random(rows) < .08, rng.exponential(6000, rows), 0.0).round(),
        "fnlwgt": rng.lognormal(12, 0.5, rows).round(),
        "native_country": rng.choice(["US", "Mexico", "Other"], rows, p=[.9, .03, .07]),
        "income": income,
    })


def spin_python(stop):
    x = 0
    while not stop.is_set():
        x += 1


def spin_native(stop):
    block = os.urandom(1 << 24)
    while not stop.is_set():
        hashlib.sha256(block).digest()  # releases the lock for a block this large


@contextlib.contextmanager
def beside(condition):
    if condition == "alone":
        yield
        return
    stop = threading.Event()
    thread = threading.Thread(target=spin_python if condition == "python" else spin_native, args=(stop,))
    thread.start()
    try:
        yield
    finally:
        stop.set()
        thread.join()


class LockCount(logging.Handler):
    """The count of lock takings the engine logs at debug level after a fit."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.count = None

    def emit(self, record):
        text = record.getMessage()
        if text.startswith("training took the interpreter lock"):
            self.count = int(text.split()[-5])


def tabular(df, steps, condition):
    from orvane import MetaExtractor, TarskSynthesizer
    from orvane.common.callbacks import Callback

    class Span(Callback):  # defines no batch hook: adds nothing between the steps
        def on_train_begin(self, logs=None):
            self.begin = time.perf_counter()

        def on_train_end(self, logs=None):
            self.end = time.perf_counter()

    synth = TarskSynthesizer(MetaExtractor.extract(df))
    span = Span()
    counter = LockCount()
    log = logging.getLogger("orvane.common.generative.tarsk")
    log.addHandler(counter)
    log.setLevel(logging.DEBUG)
    try:
        with beside(condition):
            start = time.perf_counter()
            synth.learn(df, num_iterations=steps, callbacks=[span], verbose=0)
            learn = time.perf_counter() - start
    finally:
        log.removeHandler(counter)
    return {"learn": learn, "fit": span.end - span.begin, "locks": counter.count, "synth": synth}


def sequence_engine():
    from bench_velmor import built_engine
    from orvane.common.generative import Dataset
    from orvane.config import DeepStateConfig

    config = DeepStateConfig()
    engine, cols = built_engine(config)
    return engine, Dataset.from_tensor_slices(cols).shuffle(len(cols["window"])).repeat().batch(config.batch_size)


def sequence(engine_and_stream, steps, condition):
    from orvane.common.quillan import SimpleManager

    engine, stream = engine_and_stream
    epochs = max(1, steps // 50)
    with beside(condition):
        start = time.perf_counter()
        history = engine.fit(stream, epochs=epochs, steps_per_epoch=50, verbose=0,
                             callbacks=[SimpleManager("total_loss", epochs * 50, verbose=0)])
        spent = time.perf_counter() - start
    return {"fit": spent, "step": spent / (epochs * 50), "loss": history.history["total_loss"][-1]}


def rounds(run, conditions, count):
    best = {}
    for _ in range(count):
        for condition in conditions:
            result = run(condition)
            if condition not in best or result["fit"] < best[condition]["fit"]:
                best[condition] = result
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--steps", type=int, default=500)
    parser.add_argument("--sequence-steps", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--engines", default="tabular", help="tabular, sequence or both, comma-separated")
    args = parser.parse_args()
    engines = args.engines.split(",")
    conditions = ("alone", "python", "native")
    print(f"python {sys.version.split()[0]}, build {common.build_type()}, {os.cpu_count()} cores, "
          f"load average {os.getloadavg()[0]:.1f}; best of {args.rounds} rounds, conditions in turn")
    default_interval = sys.getswitchinterval()
    if "tabular" in engines:
        from bench_tarsk import baselines, score

        df = census_like()
        independent, bootstrapped = (b[0] if isinstance(b, tuple) else b for b in baselines(df))
        print(f"\ntabular synthesizer, {len(df):,} rows x {df.shape[1]} columns, {args.steps} steps")
        print(f"{'interval':>8} {'condition':>9} {'learn s':>8} {'fit s':>7} {'fit ratio':>9} "
              f"{'vs native':>9} {'locks':>6} {'score':>6}")
        for interval in INTERVALS:
            sys.setswitchinterval(interval)
            best = rounds(lambda c: tabular(df, args.steps, c), conditions, args.rounds)
            for condition in conditions:
                r = best[condition]
                quality = ""
                if condition in ("alone", "python"):
                    quality = f"{score(df, r['synth'].synthesize(len(df)))[0]:6.3f}"
                print(f"{interval * 1e3:6.0f}ms {condition:>9} {r['learn']:8.2f} {r['fit']:7.2f} "
                      f"{r['fit'] / best['alone']['fit']:8.2f}x {r['fit'] / best['native']['fit']:8.2f}x "
                      f"{r['locks'] if r['locks'] is not None else '-':>6} {quality:>6}")
        sys.setswitchinterval(default_interval)
        print(f"baselines: columns on their own {independent:.3f}, bootstrap of the rows {bootstrapped:.3f}")
    if "sequence" in engines:
        steps = args.sequence_steps
        engine = sequence_engine()
        sequence(engine, 50, "alone")  # warm-up
        print(f"\nsequence engine, seattle-weather windows, {steps} steps")
        print(f"{'interval':>8} {'condition':>9} {'fit s':>7} {'ms/step':>8} {'fit ratio':>9} {'vs native':>9} "
              f"{'last loss':>9}")
        for interval in INTERVALS:
            sys.setswitchinterval(interval)
            best = rounds(lambda c: sequence(engine, steps, c), conditions, args.rounds)
            for condition in conditions:
                r = best[condition]
                print(f"{interval * 1e3:6.0f}ms {condition:>9} {r['fit']:7.2f} {r['step'] * 1e3:8.2f} "
                      f"{r['fit'] / best['alone']['fit']:8.2f}x {r['fit'] / best['native']['fit']:8.2f}x "
                      f"{r['loss']:9.3f}")
        sys.setswitchinterval(default_interval)
    print(f"\nload average after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
