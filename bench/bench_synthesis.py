"""Synthesis throughput of the tabular synthesizer, stage by stage: a synthesizer learns each frame
once (a fixed number of steps), then `synthesize(n)` is timed whole and in its stages, run one by
one on the same parts the synthesizer calls: the engine's generation (in the configured batches),
the engine's tensors as a frame, each column transformer's inverse (summed per transformer kind),
the metadata's revert, the shallow models' sample and the join in the original column order.

Beside the figures stands a cheap quality check of the whole call's rows against the original
frame: the mean over columns of 1 - KS statistic (numbers, dates) or 1 - total-variation distance
(categories), so that a change which makes synthesis fast but wrong shows.

    bench_synthesis.py                                 diamonds, the example data and taxis
    bench_synthesis.py --frames all                    every shared frame
    bench_synthesis.py --frames diamonds --rows 1000000,1000 --repeats 5
    bench_synthesis.py --texts-reference               beside the date texts written and read back
"""
import argparse
import collections
import contextlib
import os
import resource
import statistics
import time
import warnings

import numpy as np
import pandas as pd
import torch

import common  # noqa: F401  (puts the build tree on the path)
import orvane
from orvane.util.gavrel import get_gavrel

FRAMES = {
    "diamonds": lambda: pd.read_csv(os.path.join(common.DATA, "diamonds.csv")),
    "example": get_gavrel,
    "taxis": lambda: pd.read_csv(os.path.join(common.DATA, "taxis.csv"),
                                 parse_dates=["pickup", "dropoff"]),
    # 32,561 rows of 9 categorical and 6 number columns, generated
    "census": common.census_frame,
}
# the other shared frames as they are read (their dates are texts)
for _name in ["cars", "penguins", "seattle-weather", "stocks", "titanic"]:
    FRAMES[_name] = (lambda name: lambda: pd.read_csv(os.path.join(common.DATA, name + ".csv")))(_name)


def shape_score(real, fake):
    """1 - KS statistic for numbers and dates, 1 - total-variation distance for the rest;
    missing shares compared as a category of their own in either case."""
    na = abs(real.isna().mean() - fake.isna().mean())
    real, fake = real.dropna(), fake.dropna()
    if len(real) == 0 or len(fake) == 0:
        return 1.0 - na
    numeric = pd.api.types.is_numeric_dtype(real) and not pd.api.types.is_bool_dtype(real)
    if pd.api.types.is_datetime64_any_dtype(real):
        real = real.astype("int64")
        fake = pd.to_datetime(fake, errors="coerce").dropna().astype("int64")
        numeric = True
    if numeric:
        a = np.sort(real.to_numpy(dtype=float))
        b = np.sort(pd.to_numeric(fake, errors="coerce").dropna().to_numpy(dtype=float))
        grid = np.concatenate([a, b])
        ks = np.max(np.abs(np.searchsorted(a, grid, "right") / len(a)
                           - np.searchsorted(b, grid, "right") / max(len(b), 1)))
        return 1.0 - max(float(ks), na)
    p = real.astype(str).value_counts(normalize=True)
    q = fake.astype(str).value_counts(normalize=True)
    return 1.0 - max(0.5 * float(p.subtract(q, fill_value=0.0).abs().sum()), na)


def quality(real, fake):
    return float(np.mean([shape_score(real[c], fake[c]) for c in real.columns]))


def learned(df, iterations, stored=None):
    """A synthesizer trained on df; with `stored`, read from that model file when it exists and
    written there after training otherwise."""
    if stored and os.path.exists(stored):
        with open(stored, "rb") as fp:
            return orvane.TarskSynthesizer.import_model(fp)
    np.random.seed(0)
    torch.manual_seed(0)
    synthesizer = orvane.TarskSynthesizer(orvane.MetaExtractor.extract(df))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        synthesizer.learn(df, num_iterations=iterations, verbose=0)
    if stored:
        with open(stored, "wb") as fp:
            synthesizer.export_model(fp)
    return synthesizer


class Clock:
    """Wall and processor time per stage (all threads), summed over the calls of one run."""

    def __init__(self):
        self.times = collections.OrderedDict()

    def __call__(self, stage, fn, *args, **kwargs):
        start, start_cpu = time.perf_counter(), time.process_time()
        result = fn(*args, **kwargs)
        wall, cpu = self.times.get(stage, (0.0, 0.0))
        self.times[stage] = (wall + time.perf_counter() - start, cpu + time.process_time() - start_cpu)
        return result


def engine_tensors(synthesizer, n):
    engine = synthesizer._engine
    batch = synthesizer.config.synthesis_batch_size
    sizes = [n] if batch is None or batch > n else ([n % batch] if n % batch else []) + [batch] * (n // batch)
    pieces = [engine.synthesize(torch.tensor(k, dtype=torch.int64), association_rules=[]) for k in sizes]
    return {name: np.concatenate([p[name].numpy() for p in pieces]) for name in pieces[0]}


def staged(synthesizer, n):
    """The stages of one synthesis of n rows (no association rules), each timed."""
    clock = Clock()
    transformer = synthesizer._df_transformer
    if synthesizer._engine.df_value.learned_output_size() > 0:
        out = clock("engine", engine_tensors, synthesizer, n)
        deep = clock("tensors to frame", lambda: pd.DataFrame(
            {name: t.reshape(-1) for name, t in out.items()}, copy=False))
        for chain in transformer:
            children = list(chain)
            for k in reversed(range(len(children))):
                child = children[k]
                # as the chain runs them: a date chain before a date dtype leaves its texts out
                dates = k > 0 and hasattr(child, "_inverse_dates") and getattr(children[k - 1], "_reads_date_texts", False)
                kwargs = {"read_with": children[k - 1]._reads_date_texts} if dates else {}
                op = child._inverse_dates if dates else child.inverse_transform
                deep = clock("inverse " + type(child).__name__, op, deep, produce_nans=True, **kwargs)
        clock("revert annotations", transformer.meta.revert_df_from_children, deep)
    else:
        deep = pd.DataFrame(index=range(n))
    sampled = clock("shallow sample", synthesizer._df_model_shallow.sample, n=n, produce_nans=True, conditions=deep)

    def join():
        columns = synthesizer.df_meta.columns
        return pd.DataFrame({c: (sampled if c in sampled.columns else deep)[c] for c in columns},
                            copy=len(columns) > 100)

    clock("join and order", join)
    return clock.times


@contextlib.contextmanager
def texts_round_trip():
    """The date chains' inverses with their texts written and read back, as before."""
    from orvane.transformer.child.dtype import DTypeTransformer

    own = DTypeTransformer.__dict__["_reads_date_texts"]
    DTypeTransformer._reads_date_texts = property(lambda self: False)
    try:
        yield
    finally:
        DTypeTransformer._reads_date_texts = own


def median_run(fn, repeats):
    fn()
    times, cpu = [], []
    for _ in range(repeats):
        start, start_cpu = time.perf_counter(), time.process_time()
        result = fn()
        times.append(time.perf_counter() - start)
        cpu.append(time.process_time() - start_cpu)
    return result, statistics.median(times), max(times) - min(times), statistics.median(cpu)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--frames", default="diamonds,example,taxis")
    parser.add_argument("--rows", default="1000000,1000", help="rows per synthesize call, comma-separated")
    parser.add_argument("--iterations", type=int, default=500, help="training steps per frame")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--models", help="a folder keeping the trained models between runs")
    parser.add_argument("--texts-reference", action="store_true",
                        help="time each call first with the date texts written and read back (the old path)")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    print(f"build {common.build_type()}, {torch.get_num_threads()} threads, load {os.getloadavg()[0]:.1f}")
    for frame in (FRAMES if args.frames == "all" else args.frames.split(",")):
        df = FRAMES[frame]()
        stored = os.path.join(args.models, f"{frame}-{args.iterations}.model") if args.models else None
        synthesizer = learned(df, args.iterations, stored)
        print(f"\n{frame}: {len(df)} rows x {len(df.columns)} columns, {args.iterations} training steps")
        for n in (int(r) for r in args.rows.split(",")):
            if args.texts_reference:
                # the reference: the date chains write their texts and the dtype transformers read
                # them back, as before date-times were handed on
                with texts_round_trip():
                    np.random.seed(1)
                    torch.manual_seed(1)
                    reference, wall, spread, _ = median_run(lambda: synthesizer.synthesize(n), args.repeats)
                print(f"  n={n:,}, date texts written and read: {wall * 1e3:9.1f} ms (spread {spread * 1e3:.1f}) "
                      f"{n / wall:12,.0f} rows/s   load {os.getloadavg()[0]:.1f}")
            np.random.seed(1)
            torch.manual_seed(1)
            sample, wall, spread, cpu = median_run(lambda: synthesizer.synthesize(n), args.repeats)
            if args.texts_reference:
                pd.testing.assert_frame_equal(sample, reference)  # the same draws, the same frame
            stages = [staged(synthesizer, n) for _ in range(args.repeats)]
            print(f"  n={n:,}: {wall * 1e3:9.1f} ms (spread {spread * 1e3:.1f}, cpu {cpu * 1e3:.0f} ms) "
                  f"{n / wall:12,.0f} rows/s   shapes {quality(df, sample):.3f}")
            for stage in stages[0]:
                t = statistics.median(s[stage][0] for s in stages)
                c = statistics.median(s[stage][1] for s in stages)
                print(f"    {stage:32s} {t * 1e3:9.1f} ms (cpu {c * 1e3:7.1f}) "
                      f"{n / t if t > 0 else float('inf'):14,.0f} rows/s")
    print(f"\npeak RSS {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MB")


if __name__ == "__main__":
    main()
