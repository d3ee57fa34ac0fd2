"""The deep state-space engine at the defaults on seattle-weather windows (the window as entity,
the year constant, the day of year exogenous): a training step, one batched generation of 10,000
entities x 100 steps and of one entity, and 10,000 one-entity calls, each beside a plain libtorch
reference of the same networks, loss and step (orvane._selftest.velmor_probe) timed in the same
run.  Figures are printed, nothing is asserted."""
import os
import statistics
import sys
import time

import numpy as np
import pandas as pd
import torch

import common  # noqa: F401  (paths)
from orvane._selftest import velmor_probe
from orvane.common.generative import Dataset, DeepStateSpaceModel
from orvane.common.quillan import SimpleManager
from orvane.common.values.categorical import CategoricalValue
from orvane.common.values.continuous import ContinuousValue
from orvane.common.values.frindle import DataFrameValue
from orvane.config import DeepStateConfig

SERIES = ["temp_max", "temp_min", "precipitation", "wind"]
ROUNDS = 5
TRAIN_STEPS = 20  # per round
ENTITIES, STEPS = 10_000, 100
CALLS = int(os.environ.get("VELMOR_CALLS", 10_000))


def windows(config):
    frame = pd.read_csv(os.path.join(common.DATA, "seattle-weather.csv"), parse_dates=["date"])
    steps = config.max_time_steps
    num = frame[SERIES]
    z = ((num - num.mean()) / num.std()).astype("float32")
    starts = np.arange(0, len(frame) - steps + 1, 5)
    idx = starts[:, None] + np.arange(steps)[None]
    cols = {c: torch.tensor(z[c].to_numpy()[idx]) for c in SERIES}
    cols["weather"] = torch.tensor(frame["weather"].astype("category").cat.codes.to_numpy()[idx] + 1)
    cols["doy"] = torch.tensor(((frame.date.dt.dayofyear - 183) / 105.0).to_numpy(np.float32)[idx])
    cols["year"] = torch.tensor(((frame.date.dt.year - 2013.5) / 1.2).to_numpy(np.float32)[starts][:, None])
    cols["window"] = torch.tensor(np.arange(1, len(starts) + 1)[:, None])
    return cols


def built_engine(config):
    """The engine at `config` over the weather windows, built and compiled, with those windows."""
    torch.manual_seed(0)
    cols = windows(config)
    w = len(cols["window"])
    engine = DeepStateSpaceModel(
        df_value_id=DataFrameValue("id", {"window": CategoricalValue("window", w)}),
        df_value_const=DataFrameValue("const", {"year": ContinuousValue("year")}),
        df_value_kelm_ric=DataFrameValue("kelm_ric", {**{c: ContinuousValue(c) for c in SERIES},
                                                      "weather": CategoricalValue("weather", 5)}),
        df_value_exog=DataFrameValue("exog", {"doy": ContinuousValue("doy")}),
        engine_config=config)
    engine.build([config.batch_size, config.max_time_steps, None])
    engine.compile(engine.optimizer)
    return engine, cols


def main():
    config = DeepStateConfig()
    engine, cols = built_engine(config)
    w = len(cols["window"])
    sizes = dict(id_in=engine.df_value_id.learned_input_size(), const_in=1, const_out=1, series_cont=4,
                 categories=5, embedding=engine.df_value_kelm_ric["weather"].learned_input_size(), exog=1,
                 latent=config.latent_size, capacity=config.capacity, id_capacity=config.id_capacity,
                 id_layers=config.num_id_layers, time_layers=config.num_time_layers)
    load = os.getloadavg()[0]
    print(f"torch threads {torch.get_num_threads()}, load average {load:.1f}, python {sys.version.split()[0]}")
    print(f"defaults: batch {config.batch_size} x {config.max_time_steps} steps, capacity {config.capacity}, "
          f"latent {config.latent_size}; {w} windows")

    stream = Dataset.from_tensor_slices(cols).shuffle(w).repeat().batch(config.batch_size)
    batch = {k: v[:config.batch_size] for k, v in cols.items()}
    times = {"engine fit (native loop)": [], "engine train_step (from Python)": [], "libtorch reference": []}
    for _ in range(ROUNDS):
        start = time.perf_counter()
        engine.fit(stream, epochs=1, steps_per_epoch=TRAIN_STEPS, verbose=0,
                   callbacks=[SimpleManager("total_loss", TRAIN_STEPS, verbose=0)])
        times["engine fit (native loop)"].append((time.perf_counter() - start) / TRAIN_STEPS)
        start = time.perf_counter()
        for _ in range(TRAIN_STEPS):
            engine.train_step(batch)
        times["engine train_step (from Python)"].append((time.perf_counter() - start) / TRAIN_STEPS)
        times["libtorch reference"].append(velmor_probe.time_train_step(
            sizes, config.batch_size, config.max_time_steps, config.dropout_rate, config.regularization_weight,
            config.learning_rate, config.clipnorm, TRAIN_STEPS))
    base = statistics.median(times["libtorch reference"])
    seq_steps = config.batch_size * config.max_time_steps
    print(f"\ntraining step {'ms/step':>9} {'spread':>8} {'seq-steps/s':>12} {'vs reference':>13}")
    for stage, ts in times.items():
        med = statistics.median(ts)
        print(f"{stage:<34} {med * 1e3:9.2f} {(max(ts) - min(ts)) * 1e3:8.2f} {seq_steps / med:12,.0f} "
              f"{med / base:12.2f}x")

    exog = torch.randn(ENTITIES, STEPS, 1)
    gen = {"engine synthesize_batch": [], "libtorch loop": []}
    one = {"engine synthesize_batch (1 entity)": [], "libtorch loop (batch 1)": []}
    for _ in range(3):
        z = engine.sample_id(ENTITIES)
        start = time.perf_counter()
        engine.synthesize_batch(STEPS, z, x_exog=exog)
        gen["engine synthesize_batch"].append(time.perf_counter() - start)
        gen["libtorch loop"].append(velmor_probe.time_generation(sizes, ENTITIES, STEPS, 1))
        start = time.perf_counter()
        for _ in range(20):
            engine.synthesize_batch(STEPS, z[:1], x_exog=exog[:1])
        one["engine synthesize_batch (1 entity)"].append((time.perf_counter() - start) / 20)
        one["libtorch loop (batch 1)"].append(velmor_probe.time_generation(sizes, 1, STEPS, 20))
    for title, table, count in ((f"{ENTITIES:,} entities x {STEPS} steps", gen, ENTITIES), (f"one entity x {STEPS} steps", one, 1)):
        ref = statistics.median(list(table.values())[1])
        print(f"\n{title:<34} {'ms':>9} {'entity-steps/s':>15} {'vs loop':>9}")
        for stage, ts in table.items():
            med = statistics.median(ts)
            print(f"{stage:<34} {med * 1e3:9.1f} {count * STEPS / med:15,.0f} {med / ref:8.2f}x")

    ex1 = exog[0]
    start = time.perf_counter()
    for _ in range(CALLS):
        engine.synthesize(n=STEPS, z_id=engine.sample_id(), x_exog=ex1, x_kelm_ric=None, x_overwrite=None,
                          mask=None, impute=False, association_rules=None)
    spent = time.perf_counter() - start
    print(f"\n{CALLS:,} one-entity synthesize calls of {STEPS} steps: {spent:.1f} s "
          f"({CALLS * STEPS / spent:,.0f} entity-steps/s; one batched call above: "
          f"{statistics.median(gen['engine synthesize_batch']):.2f} s)")
    print(f"load average after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
