"""Cluster's fit and transform on taxis' pickup_zone repeated to 1,000,000 rows beside the same
steps written with pandas and SciPy (group-by means, whiten, kmeans, vq, map), and the draws of
a column of codes with and without seeds, timed in the same run."""
import os
import sys
import time
import warnings

import numpy as np
import pandas as pd
from scipy.cluster.vq import kmeans, vq, whiten

from common import DATA, build_type, timed, timed_result

from orvane.common.generative.velmor import Cluster

ROWS = 1_000_000
CODES = 50
REPEATS = 5
IDX = "pickup_zone"


def reference(df, features):
    means = df[[IDX, *features]].groupby(IDX).mean()
    filled = means.fillna(means.dropna().mean())
    w = whiten(filled.to_numpy())
    book, _ = kmeans(w, CODES)
    codes, _ = vq(w, book)
    return df[IDX].map(dict(zip(filled.index, codes.tolist())))


def main():
    warnings.simplefilter("ignore")
    print(f"build {build_type()}, python {sys.version.split()[0]}, load {os.getloadavg()[0]:.1f} "
          f"at {time.strftime('%H:%M:%S')}")
    taxis = pd.read_csv(os.path.join(DATA, "taxis.csv"))
    features = [c for c in taxis.columns if taxis[c].dtype == "float64" and not taxis[c].isna().any()]
    df = taxis[[IDX, *features]].iloc[np.arange(ROWS) % len(taxis)].reset_index(drop=True)
    copies = [df.copy() for _ in range(REPEATS + 1)]

    def ours():
        np.random.seed(0)
        return Cluster(IDX, features, codes=CODES).fit(copies[-1]).transform(copies.pop())

    def theirs():
        np.random.seed(0)
        return reference(df, features)

    out, med, spread = timed_result(ours, REPEATS)
    ref_med, ref_spread = timed(theirs, REPEATS)
    agree = float((out[IDX].fillna(-1) == theirs().fillna(-1)).mean())
    print(f"{'Cluster fit + transform':<32} {med:8.3f}s {spread:7.3f}s {ROWS / med:12,.0f} rows/s")
    print(f"{'pandas + SciPy':<32} {ref_med:8.3f}s {ref_spread:7.3f}s {ROWS / ref_med:12,.0f} rows/s")
    print(f"  ratio {med / ref_med:.2f}x (aim <= 1.2x); quality: codes equal to the reference's {agree:.3f}")

    np.random.seed(0)
    c = Cluster(IDX, features, codes=CODES).fit(df)
    codes = c.transform(df.copy())[IDX]
    seeds = np.arange(ROWS) % 5000
    col_med, _ = timed(lambda: c._sample_column(codes), 3)
    seeded_med, _ = timed(lambda: c._sample_column(codes, seeds=seeds), 3)
    few = codes.dropna().to_numpy()[:20_000]
    one_med, _ = timed(lambda: [c.sample(x, seed=int(i)) for i, x in enumerate(few)], 3)
    print(f"{'_sample_column, 1,000,000 codes':<32} {col_med:8.3f}s unseeded, {seeded_med:8.3f}s seeded; "
          f"sample() one by one {one_med / len(few) * ROWS:8.3f}s per 1,000,000")


if __name__ == "__main__":
    main()
