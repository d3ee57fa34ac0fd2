"""Extraction and update of the column metadata kinds on 1,000,000-row columns, beside the pandas
formulas the statistics stand for (missing share, distinct values, distinct sorted steps)."""
import os
import resource
import sys

import numpy as np
import pandas as pd

from common import timed

from orvane.metadata.base import Affine, Nominal, Scale
from orvane.metadata.value.categorical import String
from orvane.metadata.value.continuous import Integer

N = 1_000_000
REPEATS = 5


class Floats(Scale):
    dtype = "float64"


class Deltas(Scale):
    dtype = "timedelta64[ns]"


class Dates(Affine):
    dtype = "datetime64[ns]"

    def _create_unit_meta(self):
        return Deltas(self.name + "'", unit_meta=Deltas(self.name + "''"))


def columns():
    rng = np.random.default_rng(0)
    floats = rng.normal(size=N).round(3)
    floats[rng.random(N) < 0.05] = np.nan
    dates = pd.Series(pd.Timestamp("2000-01-01") + pd.to_timedelta(rng.integers(0, 9000, N), unit="D"))
    dates[rng.random(N) < 0.05] = pd.NaT
    return {
        "int64 (1e4 distinct)": (pd.Series(rng.integers(0, 10_000, N)), Integer, "int64", "int64"),
        "float64 (~8e3 distinct)": (pd.Series(floats), Floats, "float64", "float64"),
        "float64 (1e6 distinct)": (pd.Series(rng.normal(size=N)), Floats, "float64", "float64"),
        "datetime64 (9e3 distinct)": (dates, Dates, "datetime64[ns]", "timedelta64[ns]"),
        "object text (100 distinct)": (pd.Series(rng.integers(0, 100, N).astype(str).astype(object)), String,
                                       "object", None),
    }


def pandas_reference(sr, dtype, unit_dtype):
    sr.isna().sum()
    cats = list(np.array(sr.dropna().unique(), dtype=dtype))
    try:
        sorted(cats)
    except TypeError:
        pass
    if unit_dtype is not None:
        s = sr.dropna().astype(dtype).sort_values()
        list(np.array(s.diff().dropna().sort_values().unique(), dtype=unit_dtype))


def main():
    print(f"build: {os.environ.get('ORVANE_BUILD', 'Release')}, threads: {os.cpu_count()}, rows: {N:,}, "
          f"repeats: {REPEATS}")
    for label, (sr, kind, dtype, unit_dtype) in columns().items():
        df = pd.DataFrame({"x": sr})
        extract_t, extract_s = timed(lambda: kind("x").extract(df), REPEATS)
        meta = kind("x").extract(df)
        update_t, update_s = timed(lambda: meta.update_meta(df), REPEATS)
        ref_t, ref_s = timed(lambda: pandas_reference(sr, dtype, unit_dtype), REPEATS)
        quality = f"categories={len(meta.categories)} nan_freq={meta.nan_freq:.4f}"
        print(f"{label:28s} extract {extract_t * 1e3:8.1f} ms ±{extract_s * 1e3:6.1f}  "
              f"update {update_t * 1e3:8.1f} ms ±{update_s * 1e3:6.1f}  "
              f"pandas formulas {ref_t * 1e3:8.1f} ms ±{ref_s * 1e3:6.1f}  "
              f"{N / extract_t / 1e6:6.1f} Mrows/s  {quality}")
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"peak RSS {peak:.0f} MiB")


if __name__ == "__main__":
    sys.exit(main())
