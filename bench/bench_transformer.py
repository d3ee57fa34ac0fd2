"""The data-frame transformer on a large frame of mixed columns.

cars.csv repeated to the row count, its numbers with a little noise (so that they are nearly all
distinct, as real measurements are).  Stages, each one warm-up then REPEATS timed runs (median
and spread printed):
- fit_transform: DataFrameTransformer.from_meta(...).fit(df) then transform(df), against
  scikit-learn's QuantileTransformer (fit and transform) of the numeric columns plus pandas
  category codes of the other columns.  Quality: largest round-trip error of a numeric column
  relative to its range.
- inverse: inverse_transform of the transformed frame, against the QuantileTransformer's inverse
  plus the categories taken back from their codes.
Peak memory is the growth of the peak RSS over the RSS before the stage, in a fresh process per
stage (resource.getrusage), shown against the frame's own size.

Usage: bench_transformer.py [rows] [frame]          (default 1,000,000 rows of noisy cars)
       bench_transformer.py 521000 census            the census-like frame (bench/common.py):
                                                     9 categorical and 6 number columns
"""
import os
import resource
import subprocess
import sys

import numpy as np
import pandas as pd

from common import build_type, cars_frame, census_frame, timed
from model_stand_ins import FrameModel

REPEATS = 3


def noisy_cars(rows):
    df = cars_frame(rows)
    rng = np.random.default_rng(0)
    for name in df.columns:
        if df[name].dtype.kind == "f":
            df[name] = df[name] * (1 + 1e-3 * rng.standard_normal(rows))
    # One block per dtype, as a frame read from a file has.  The replaced columns above are blocks
    # of their own, and pandas merges them in place of the caller's frame at the first selection
    # of several columns: the baseline's warm-up would do so and time the merged frame, while
    # every copy ours makes would merge the blocks again.
    return df.copy()


FRAMES = {"cars": noisy_cars, "census": lambda rows: census_frame(rows).copy()}


def rss_now():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def ours(df, meta):
    from orvane.transformer.lomber import DataFrameTransformer

    state = {}

    def fit_transform():
        t = DataFrameTransformer.from_meta(FrameModel(meta)).fit(df)
        state["t"], state["out"] = t, t.transform(df)

    def inverse():
        state["back"] = state["t"].inverse_transform(state["out"])

    return state, fit_transform, inverse


def baseline(df):
    from sklearn.preprocessing import QuantileTransformer

    numeric = [c for c in df.columns if df[c].dtype.kind in "if"]
    other = [c for c in df.columns if c not in numeric]
    state = {}

    def fit_transform():
        qt = QuantileTransformer(n_quantiles=1000, output_distribution="normal")
        numbers = qt.fit_transform(df[numeric].to_numpy(dtype="float64")).astype("float32")
        cats = {c: pd.Categorical(df[c]) for c in other}
        state["qt"], state["numbers"] = qt, numbers
        state["codes"] = {c: cats[c].codes.astype("int64") + 1 for c in other}
        state["categories"] = {c: cats[c].categories for c in other}

    def inverse():
        state["qt"].inverse_transform(state["numbers"].astype("float64"))
        for c, codes in state["codes"].items():
            pd.Categorical.from_codes(codes - 1, state["categories"][c]).astype(object)

    return state, fit_transform, inverse


def quality(df, back):
    worst = 0.0
    for c in df.columns:
        if df[c].dtype.kind == "f":
            scale = np.nanmax(df[c]) - np.nanmin(df[c])
            worst = max(worst, float(np.nanmax(np.abs(back[c] - df[c]))) / scale)
    return worst


def stage(which, rows, frame):
    from orvane.metadata.factory import MetaExtractor

    df = FRAMES[frame](rows)
    meta = MetaExtractor.extract(df)
    state, fit_transform, inverse = (ours(df, meta) if which.startswith("ours") else baseline(df))
    before = rss_now()
    median, spread = timed(fit_transform, REPEATS)
    if which.endswith("inverse"):
        before = rss_now()
        median, spread = timed(inverse, REPEATS)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - before
    frame_bytes = df.memory_usage(deep=True).sum()
    extra = f"{quality(df, state['back']):.1e}" if which == "ours_inverse" else "-"
    print(f"{frame:7s} {which:16s} {rows:>9d} rows  {median:7.3f} s ±{spread:6.3f}  {rows / median:>12,.0f} rows/s"
          f"  peak +{peak / 2**20:7.1f} MiB ({peak / frame_bytes:4.2f}x frame of {frame_bytes / 2**20:.0f} MiB)"
          f"  round-trip error/range {extra}")


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    frame = sys.argv[2] if len(sys.argv) > 2 else "cars"
    if len(sys.argv) > 3:
        stage(sys.argv[3], rows, frame)
        return
    print(f"build {build_type()}, {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}")
    for which in ["baseline_fit", "ours_fit", "baseline_inverse", "ours_inverse"]:
        subprocess.run([sys.executable, __file__, str(rows), frame, which], check=True)


if __name__ == "__main__":
    main()
