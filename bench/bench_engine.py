"""The tabular engine on diamonds (53,940 rows; numbers standardised, categories as codes):
training rows per second at several batch sizes, synthesis rows per second at several numbers of
rows per call, peak memory, and a cheap quality figure beside them (the mean over columns of
1 - KS statistic for numbers and 1 - total-variation distance for categories, synthetic against
original)."""
import argparse
import os
import resource
import statistics
import time

import numpy as np
import pandas as pd
import torch
from scipy import stats

import common  # noqa: F401  (puts the build tree on the path)
from orvane.common import summary
from orvane.common.generative import Dataset, TarskEngine
from orvane.common.module import module_registry
from orvane.common.optimizers.standard import Adam
from orvane.common.values import CategoricalValue, ContinuousValue, DataFrameValue

CAPACITY, LATENT, LAYERS, DEPTH = 128, 32, 2, 2


def diamonds():
    df = pd.read_csv(os.path.join(common.DATA, "diamonds.csv"))
    columns, values, categories = {}, {}, {}
    for name in df.columns:
        if df[name].dtype == object:
            codes, uniques = pd.factorize(df[name], sort=True)
            columns[name] = torch.tensor(codes + 1, dtype=torch.int64)
            values[name] = CategoricalValue(name, len(uniques))
            categories[name] = len(uniques)
        else:
            x = df[name].to_numpy(dtype=np.float64)
            columns[name] = torch.tensor((x - x.mean()) / x.std(), dtype=torch.float32)
            values[name] = ContinuousValue(name)
    return columns, values, categories


def engine_for(values):
    network = module_registry["resnet"]
    sizes = [CAPACITY] * LAYERS
    encoder = network(name="encoder", input_size=CAPACITY, layer_sizes=sizes, depths=DEPTH)
    decoder = network(name="decoder", input_size=LATENT, layer_sizes=sizes, depths=DEPTH)
    return TarskEngine(name="vae", df_value=DataFrameValue("df", values), encoder=encoder, decoder=decoder)


def quality(columns, out, categories):
    scores = []
    for name, original in columns.items():
        synthetic = out[name].numpy()
        if name in categories:
            k = categories[name] + 1
            p = np.bincount(original.numpy(), minlength=k) / len(original)
            q = np.bincount(synthetic, minlength=k) / len(synthetic)
            scores.append(1 - 0.5 * np.abs(p - q).sum())
        else:
            scores.append(1 - stats.ks_2samp(original.numpy(), synthetic).statistic)
    return float(np.mean(scores))


def timed(fn, repeats):
    fn()  # warm-up
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times), min(times), max(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--steps", type=int, default=100, help="training steps per timed run")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--threads", type=int, default=8)
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    print(f"build {common.build_type()}, torch {torch.__version__}, {torch.get_num_threads()} threads; "
          f"capacity {CAPACITY}, latent {LATENT}, {LAYERS} blocks of depth {DEPTH}")
    torch.manual_seed(0)
    summary.set_step(torch.zeros((), dtype=torch.int64))
    columns, values, categories = diamonds()
    rows = len(next(iter(columns.values())))

    for batch in (512, 2048, 8192):
        engine = engine_for(values)
        engine.compile(optimizer=Adam(learning_rate=0.001, name="optimizer"))
        data = Dataset.from_tensor_slices(columns).shuffle(rows).repeat().batch(1).batch(batch)
        median, lo, hi = timed(lambda: engine.fit(data, steps_per_epoch=args.steps, epochs=1, verbose=0),
                               args.repeats)
        print(f"{'train batch ' + str(batch):24s} {median:7.3f} s per {args.steps} steps "
              f"(spread {lo:.3f}-{hi:.3f})  {batch * args.steps / median:12,.0f} rows/s")

    # A model trained long enough for the quality figure to mean something.
    engine = engine_for(values)
    engine.compile(optimizer=Adam(learning_rate=0.001, name="optimizer"))
    data = Dataset.from_tensor_slices(columns).shuffle(rows).repeat().batch(1).batch(1024)
    start = time.perf_counter()
    engine.fit(data, steps_per_epoch=50, epochs=40, verbose=0)
    print(f"{'train 2,000 steps':24s} {time.perf_counter() - start:7.3f} s at batch 1024")
    for n in (rows, 262_144, 1_048_576):
        median, lo, hi = timed(lambda: engine.synthesize(n), args.repeats)
        print(f"{'synthesize ' + format(n, ','):24s} {median:7.3f} s (spread {lo:.3f}-{hi:.3f})  "
              f"{n / median:12,.0f} rows/s")
    out = engine.synthesize(rows)
    print(f"{'quality (shapes)':24s} {quality(columns, out, categories):.3f}")
    print(f"{'peak RSS':24s} {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:7.0f} MB")


if __name__ == "__main__":
    main()
