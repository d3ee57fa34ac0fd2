"""Frame metadata and associations on large frames.

Stages, each one warm-up then REPEATS timed runs (median and spread printed):
- association: Association.extract of Origin x Cylinders with the missing-value indicator of
  Horsepower, on cars.csv repeated to the row count; baseline the pandas count of the same
  combinations (groupby(..., dropna=False).size()).  Quality: cells marked.
- frame_overhead: DataFrameMeta.extract against extracting its children one by one on the same
  frame (what the frame level adds: the shallow copy, the walk, the counts).
- set_indices / make_kelm_ric: an id/time frame of the row count (1,000 ids), against the pandas
  set_index / unstack of the same frame.
Peak RSS is measured per stage in a fresh process (resource.getrusage).

Usage: bench_norrit.py [rows]          (default 1,000,000)
"""
import os
import statistics
import sys
import time

import numpy as np
import pandas as pd

from common import cars_frame, peak_rss, run_child
REPEATS = 5


def series_frame(rows):
    ids = 1000
    per = rows // ids
    rng = np.random.default_rng(0)
    return pd.DataFrame(
        {
            "id": np.repeat([f"e{k:04d}" for k in range(ids)], per),
            "t": np.tile(np.arange(per), ids),
            "v": rng.normal(size=per * ids),
        }
    )


def timed(fn, setup=lambda: None):
    setup_value = setup()
    fn(setup_value)
    times = []
    for _ in range(REPEATS):
        value = setup()
        start = time.perf_counter()
        fn(value)
        times.append(time.perf_counter() - start)
    return statistics.median(times), (max(times) - min(times))


def stage(name, rows):
    from orvane.metadata.norrit import DataFrameMeta
    from orvane.metadata.rules.association import Association
    from orvane.metadata.value.categorical import String
    from orvane.metadata.value.continuous import Integer
    from orvane.metadata.value.float import Float

    if name == "association":
        df = cars_frame(rows)
        df_meta = DataFrameMeta(
            "cars", children=[String("Origin"), Integer("Cylinders"), String("Horsepower")]
        ).extract(df[["Origin", "Cylinders", "Horsepower"]])
        ours = timed(
            lambda a: a.extract(df, df_meta=df_meta),
            lambda: Association(["Origin", "Cylinders"], ["Horsepower"]),
        )
        base = timed(lambda _: df.assign(h=df["Horsepower"].isna())
                     .groupby(["Origin", "Cylinders", "h"], dropna=False).size())
        mask = Association(["Origin", "Cylinders"], ["Horsepower"]).extract(df, df_meta=df_meta).binding_mask
        return ours, base, f"cells={int(mask.sum())}/{mask.size}"
    if name == "frame_overhead":
        df = cars_frame(rows)
        kinds = {"Name": String, "Origin": String, "Year": String, "Cylinders": Integer,
                 "Weight_in_lbs": Integer}
        build = lambda: [kinds.get(c, String)(c) for c in df.columns]
        ours = timed(lambda m: m.extract(df), lambda: DataFrameMeta("cars", children=build()))
        base = timed(lambda metas: [m.extract(df) for m in metas], build)
        return ours, base, f"columns={len(df.columns)}"
    if name in ("set_indices", "make_kelm_ric"):
        df = series_frame(rows)
        df_meta = DataFrameMeta("s", children=[String("id"), Integer("t"), Float("v")],
                                id_index="id", time_index="t").extract(df)
        if name == "set_indices":
            ours = timed(lambda f: df_meta.set_indices(f), lambda: df.copy())
            base = timed(lambda f: f.set_index(["id", "t"], inplace=True), lambda: df.copy())
        else:
            ours = timed(lambda f: df_meta.make_kelm_ric(f), lambda: df.copy())
            base = timed(lambda f: f.set_index(["id", "t"]).sort_index().unstack(level=0),
                         lambda: df.copy())
        return ours, base, f"ids=1000"
    raise ValueError(name)


def main():
    if run_child(stage):
        return
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    print(f"build=Release threads={os.cpu_count()} rows={rows:,} repeats={REPEATS}")
    print(f"{'stage':<16}{'ours s':>10}{'spread':>9}{'pandas s':>10}{'ratio':>8}{'rows/s':>14}"
          f"{'peak MB':>9}  quality")
    for name in ("association", "frame_overhead", "set_indices", "make_kelm_ric"):
        (ours, spread), (base, _), quality = stage(name, rows)
        print(f"{name:<16}{ours:>10.3f}{spread:>9.3f}{base:>10.3f}{ours / base:>8.2f}"
              f"{rows / ours:>14,.0f}{peak_rss(__file__, name, rows):>9}  {quality}")


if __name__ == "__main__":
    main()
