"""The data-frame model on a large frame: cars.csv repeated to the row count.

Stages, each one warm-up then REPEATS timed runs (median and spread printed):
- fit: DataFrameModel(meta).fit(df), the metadata extracted beforehand; baseline the NumPy and
  pandas work a plain reference does for the same columns (value_counts of each categorical
  column, 1001 quantiles of each numeric or date column).
- sample: model.sample(rows); baseline np.random.choice of each categorical column's shares and
  np.quantile of uniform draws for each numeric column.
Quality beside the speed: the largest Kolmogorov-Smirnov distance between a numeric column and
its sample, and the largest difference of missing shares.  Peak RSS is measured per stage in a
fresh process (resource.getrusage), beside the frame's own size.

Usage: bench_models.py [rows]          (default 1,000,000)
"""
import os
import sys

import numpy as np
import pandas as pd

from common import build_type, cars_frame, peak_rss, run_child, timed

REPEATS = 3


def prepared(rows):
    from orvane.metadata.factory import MetaExtractor

    df = cars_frame(rows)
    return df, MetaExtractor.extract(df)


def reference_fit(df, meta):
    learned = {}
    for name, child in meta.items():
        col = df[name]
        if child.dtype == "object":
            learned[name] = col.value_counts(normalize=True)
        elif child.dtype == "datetime64[ns]":
            values = pd.to_datetime(col, format=child.date_format, errors="coerce").dropna()
            learned[name] = np.quantile(values.astype("int64"), np.linspace(0, 1, 1001))
        else:
            learned[name] = np.quantile(col.dropna().to_numpy(float), np.linspace(0, 1, 1001))
    return learned


def reference_sample(learned, rows):
    out = {}
    for name, what in learned.items():
        if isinstance(what, pd.Series):
            out[name] = np.random.choice(what.index.to_numpy(), size=rows, p=what.to_numpy())
        else:
            out[name] = np.quantile(what, np.random.random_sample(rows))
    return pd.DataFrame(out)


def quality(df, meta, sample):
    from scipy import stats

    ks, nan = 0.0, 0.0
    for name, child in meta.items():
        nan = max(nan, abs(sample[name].isna().mean() - df[name].isna().mean()))
        if child.dtype in ("int64", "float64"):
            a = pd.to_numeric(df[name], errors="coerce").dropna()
            b = sample[name].dropna()
            ks = max(ks, stats.ks_2samp(a.sample(20000, random_state=0), b.sample(20000, random_state=0)).statistic)
    return f"ks_max={ks:.3f} nan_diff_max={nan:.4f}"


def stage(name, rows):
    from orvane.model.throssel import DataFrameModel

    df, meta = prepared(rows)
    if name == "fit":
        ours = timed(lambda: DataFrameModel(meta).fit(df), REPEATS)
        base = timed(lambda: reference_fit(df, meta), REPEATS)
        return ours, base, f"models={len(meta)}"
    if name == "sample":
        model = DataFrameModel(meta).fit(df)
        learned = reference_fit(df, meta)
        np.random.seed(0)
        ours = timed(lambda: model.sample(rows), REPEATS)
        base = timed(lambda: reference_sample(learned, rows), REPEATS)
        return ours, base, quality(df, meta, model.sample(rows))
    raise ValueError(name)


def main():
    if run_child(stage):
        return
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    frame_mb = cars_frame(rows).memory_usage(deep=True).sum() / 2**20
    print(f"build={build_type()} threads={os.cpu_count()} rows={rows:,} repeats={REPEATS} "
          f"frame={frame_mb:.0f} MB")
    print(f"{'stage':<10}{'ours s':>10}{'spread':>9}{'ref s':>9}{'ratio':>8}{'rows/s':>14}"
          f"{'peak MB':>9}  quality")
    for name in ("fit", "sample"):
        (ours, spread), (base, _), note = stage(name, rows)
        print(f"{name:<10}{ours:>10.3f}{spread:>9.3f}{base:>9.3f}{ours / base:>8.2f}"
              f"{rows / ours:>14,.0f}{peak_rss(__file__, name, rows):>9}  {note}")


if __name__ == "__main__":
    main()
