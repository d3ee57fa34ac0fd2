"""The date transformer chain on 1,000,000 date-times written as texts, fit + transform +
inverse_transform, against the plain pandas road of the same job: pd.to_datetime with the format
and astype("int64") to numbers, and back with pd.to_datetime and strftime to texts.  Both run in
this one process, best of five; nothing is asserted."""
import time

import numpy as np
import pandas as pd

import common  # noqa: F401  (puts the build tree on the path)
from orvane.transformer.child.date import DateTransformer

ROWS = 1_000_000
FORMAT = "%Y-%m-%d %H:%M:%S"


def frame():
    rng = np.random.default_rng(0)
    ns = rng.integers(pd.Timestamp("2015-01-01").value, pd.Timestamp("2020-01-01").value, ROWS)
    texts = pd.Series(pd.to_datetime(ns).floor("s").strftime(FORMAT), dtype=object)
    return pd.DataFrame({"d": texts})


def chain(df):
    t = DateTransformer("d", date_format=FORMAT)
    t.fit(df)
    out = t.transform(df.copy())
    return t.inverse_transform(out)


def reference(df):
    ints = pd.to_datetime(df["d"], format=FORMAT).astype("int64")
    return pd.DataFrame({"d": pd.to_datetime(ints).dt.strftime(FORMAT)})


def best(f, df):
    times = []
    for _ in range(5):
        start = time.perf_counter()
        out = f(df)
        times.append(time.perf_counter() - start)
    return min(times), out


def main():
    df = frame()
    ours, back = best(chain, df)
    ref, _ = best(reference, df)
    print(f"build: {common.build_type()}, rows: {ROWS:,}")
    print(f"date chain fit + transform + inverse: {ours:.3f} s ({ROWS / ours / 1e6:.2f} M rows/s)")
    print(f"pandas to_datetime + int64 + back:    {ref:.3f} s")
    print(f"ratio: {ours / ref:.2f}x")
    print(f"texts restored exactly: {(back['d'] == df['d']).mean():.4%}")


if __name__ == "__main__":
    main()
