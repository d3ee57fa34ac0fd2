"""The date transformers on 1,000,000 date-times, against pandas' parse + format of the same
column in the same process, best of five; nothing is asserted.

- chain: DateTransformer fit + transform + inverse_transform of a column of date texts, against
  pd.to_datetime with the format and astype("int64") to numbers, and back with pd.to_datetime
  and strftime to texts.
- frame: the data-frame transformer built from the column's metadata (dtype, date and scaler
  steps) fit + transform + inverse_transform, of the date texts (as a frame read from a file holds
  them) and of the same values as datetime64[ns], against pd.to_datetime(texts, format=...) plus
  .dt.strftime(format).
Quality beside the speed: the share of values restored to the same second (the scaled number is
float32, so not all of them are), and of values restored on the column's grid (whole seconds)."""
import time

import numpy as np
import pandas as pd

import common  # noqa: F401  (puts the build tree on the path)
from model_stand_ins import FrameModel
from orvane.metadata.factory import MetaExtractor
from orvane.transformer.child.date import DateTransformer
from orvane.transformer.lomber import DataFrameTransformer

ROWS = 1_000_000
FORMAT = "%Y-%m-%d %H:%M:%S"


def texts():
    rng = np.random.default_rng(0)
    ns = rng.integers(pd.Timestamp("2015-01-01").value, pd.Timestamp("2020-01-01").value, ROWS)
    return pd.Series(pd.to_datetime(ns).floor("s").strftime(FORMAT), dtype=object)


def chain(df):
    t = DateTransformer("d", date_format=FORMAT)
    t.fit(df)
    out = t.transform(df.copy())
    return t.inverse_transform(out)


def chain_reference(df):
    ints = pd.to_datetime(df["d"], format=FORMAT).astype("int64")
    return pd.DataFrame({"d": pd.to_datetime(ints).dt.strftime(FORMAT)})


def frame_of(meta):
    def run(df):
        t = DataFrameTransformer.from_meta(FrameModel(meta)).fit(df)
        return t.inverse_transform(t.transform(df))
    return run


def parse_and_format(df):
    return pd.to_datetime(df["t"], format=FORMAT).dt.strftime(FORMAT)


def best(f, df):
    times = []
    for _ in range(5):
        start = time.perf_counter()
        out = f(df)
        times.append(time.perf_counter() - start)
    return min(times), out


def line(label, ours, ref, quality):
    print(f"{label:<34} {ours:7.3f} s {ROWS / ours / 1e6:5.2f} M rows/s   pandas {ref:6.3f} s   "
          f"ratio {ours / ref:4.2f}x   {quality}")


def main():
    print(f"build: {common.build_type()}, rows: {ROWS:,}")
    column = texts()
    df = pd.DataFrame({"d": column})
    ours, back = best(chain, df)
    ref, _ = best(chain_reference, df)
    line("chain fit + transform + inverse", ours, ref, f"same second {(back['d'] == df['d']).mean():.2%}")

    reference_frame = pd.DataFrame({"t": column})
    for kind, values in (("texts", column), ("datetime64[ns]", pd.to_datetime(column, format=FORMAT))):
        frame = pd.DataFrame({"d": values})
        meta = MetaExtractor.extract(frame)
        ours, back = best(frame_of(meta), frame)
        ref, _ = best(parse_and_format, reference_frame)
        restored = pd.to_datetime(back["d"], format=FORMAT)
        original = pd.to_datetime(frame["d"], format=FORMAT)
        same = (restored == original).mean()
        grid = (restored == restored.dt.floor("s")).mean()
        line(f"frame of {kind}", ours, ref, f"same second {same:.2%}, on the grid {grid:.2%}")


if __name__ == "__main__":
    main()
