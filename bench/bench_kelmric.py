"""The time-series difference transformer on a large frame of entities.

The frame: taxis resampled with noise into ENTITIES entities of 2-20 rows each (about 1,000,000
rows; the row count is the argument, ENTITIES scaled with it), an integer id, the pickup time
spread over each entity's rows, fare and distance (continuous) and payment (categorical).
Stages, each one warm-up then REPEATS timed runs (median and spread printed), each beside the
pandas reference in the same run: a stable sort by (id, time), groupby(id).diff() of the numbers
and groupby(id).shift() of the category.
- construction: KelmricDifferenceTransformer(df, ...) on the whole frame.
- postprocess: postprocess_kelmric_difference_method at the default counts, on differenced rows
  drawn per category (as many as the counts need).  Quality: the entities rebuilt per size.
- get_valid_path: on the differenced rows.  Quality: the rows of the path found.
Peak RSS is measured per stage in a fresh process (resource.getrusage), beside the peak of a
process that only imports the module and builds the frame (the package's imports take most of it).

Usage: bench_kelmric.py [rows]          (default 1,000,000)
"""
import os
import sys
import time

import numpy as np
import pandas as pd

from common import DATA, build_type, peak_rss, run_child, timed, timed_result

REPEATS = 3
COLUMNS = ["fare", "distance", "payment"]


def entity_frame(rows, seed=0):
    rng = np.random.default_rng(seed)
    taxis = pd.read_csv(os.path.join(DATA, "taxis.csv"), usecols=["fare", "distance", "payment"])
    sizes = rng.integers(2, 21, size=max(1, rows // 11))
    n = int(sizes.sum())
    picked = taxis.iloc[rng.integers(0, len(taxis), size=n)].reset_index(drop=True)
    start = pd.Timestamp("2019-03-01") + pd.to_timedelta(rng.integers(0, 30 * 86400, size=len(sizes)), unit="s")
    steps = pd.to_timedelta(rng.integers(60, 7200, size=n), unit="s")
    ids = np.repeat(np.arange(len(sizes)), sizes)
    frame = pd.DataFrame({
        "id": ids,
        "pickup": np.repeat(start.to_numpy(), sizes) + steps.to_numpy(),
        "fare": picked["fare"].to_numpy() * rng.lognormal(0.0, 0.1, size=n),
        "distance": picked["distance"].to_numpy() * rng.lognormal(0.0, 0.1, size=n),
        "payment": picked["payment"].to_numpy(),
    })
    return frame.sample(frac=1.0, random_state=seed).reset_index(drop=True)


def reference(df):
    ordered = df.sort_values(["id", "pickup"], kind="mergesort")
    grouped = ordered.groupby("id")
    diffs = grouped[["fare", "distance"]].diff()
    shifted = grouped["payment"].shift()
    return diffs, shifted


def synthetic_rows(k, seed=1):
    rng = np.random.default_rng(seed)
    diff = k.df_multi_entry_per_group_diff
    by_category = diff.groupby(k.category_column).indices
    picks = [rng.choice(by_category[cat], size=(cat + 1) * n) for cat, n in k.category_counts.items()]
    return diff.iloc[np.concatenate(picks)].reset_index(drop=True)


def stage(name, rows):
    from orvane.transformer.kelmric import KelmricDifferenceTransformer as K

    df = entity_frame(rows)
    if name == "baseline":
        pass
    elif name == "reference":
        reference(df)
    elif name == "construction":
        K(df, "id", "pickup", COLUMNS)
    else:
        k = K(df, "id", "pickup", COLUMNS)
        if name == "postprocess":
            k.postprocess_kelmric_difference_method(synthetic_rows(k))
        else:
            K.get_valid_path(k.df_multi_entry_per_group_diff, k.categorical_column_mappings)


def main():
    from orvane.transformer.kelmric import KelmricDifferenceTransformer as K

    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    # Measured before this process grows: a child's peak starts from its parent's resident set.
    peaks = {s: peak_rss(__file__, s, rows)
             for s in ("baseline", "reference", "construction", "postprocess", "get_valid_path")}
    df = entity_frame(rows)
    n = len(df)
    print(f"build {build_type()}, {os.cpu_count()} cpus, {n:,} rows in {df['id'].nunique():,} entities")
    ref, ref_spread = timed(lambda: reference(df), REPEATS)
    k, build, build_spread = timed_result(lambda: K(df, "id", "pickup", COLUMNS), REPEATS)
    synth = synthetic_rows(k)
    out, post, post_spread = timed_result(lambda: k.postprocess_kelmric_difference_method(synth), REPEATS)
    rebuilt = out.groupby("UNIQUE_ID").size().value_counts().to_dict() == k.category_counts
    diff = k.df_multi_entry_per_group_diff
    sink = open(os.devnull, "w")

    def path():
        saved, sys.stdout = sys.stdout, sink
        try:
            return K.get_valid_path(diff, k.categorical_column_mappings)
        finally:
            sys.stdout = saved

    found, search, search_spread = timed_result(path, REPEATS)
    print(f"peak MB of the imports and the frame alone: {peaks['baseline']}")
    print(f"{'stage':<16}{'rows':>12}{'median s':>10}{'spread s':>10}{'rows/s':>12}{'x reference':>13}"
          f"{'peak MB':>9}  quality")
    print(f"{'reference':<16}{n:>12,}{ref:>10.3f}{ref_spread:>10.3f}{n / ref:>12,.0f}{1.0:>13.2f}"
          f"{peaks['reference']:>9}  sort + diff + shift")
    for label, rows_in, t, spread, quality in (
            ("construction", n, build, build_spread, f"{len(diff):,} differenced rows"),
            ("postprocess", len(synth), post, post_spread, f"{len(out):,} rows, sizes as the source: {rebuilt}"),
            ("get_valid_path", len(diff), search, search_spread, f"path of {len(found)} rows")):
        print(f"{label:<16}{rows_in:>12,}{t:>10.3f}{spread:>10.3f}{rows_in / t:>12,.0f}{t / ref:>13.2f}"
              f"{peaks[label]:>9}  {quality}")


if __name__ == "__main__":
    if not run_child(stage):
        main()
