"""Date-time metadata on 1,000,000 date texts: format inference and DateTime.extract, each next to
pandas.to_datetime(col, format=<the inferred format>) on the same column in the same run.

Prints figures only; nothing is asserted.  Run with PYTHONPATH=build/python.
"""
import os
import resource
import sys

import numpy as np
import pandas as pd

from common import build_type, timed_result

from orvane.metadata.value import datetime as dt  # noqa: E402

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
REPEATS = 5

# (label, strftime format of the texts): an ISO date that pandas reads with its fast parser, a
# day-first date-time that it reads with strptime, and a month-first date that inference only
# reaches after refuting the day-first formats.
COLUMNS = [
    ("iso date", "%Y-%m-%d"),
    ("day-first date-time", "%d/%m/%Y %H:%M:%S"),
    ("month-first date", "%m/%d/%Y"),
]


def make_column(fmt, seed=0):
    rng = np.random.default_rng(seed)
    seconds = rng.integers(0, 50 * 365 * 86400, ROWS)
    moments = pd.Timestamp("1980-01-01") + pd.to_timedelta(seconds, unit="s")
    texts = pd.Series(moments.strftime(fmt), name="when", dtype=object)
    texts.iloc[rng.choice(ROWS, ROWS // 100, replace=False)] = None  # one percent missing
    return texts


def line(label, stage, median, spread, extra=""):
    print(f"{label:<22} {stage:<26} {median * 1e3:9.1f} ms  ±{spread * 1e3:7.1f}  "
          f"{ROWS / median / 1e6:7.2f} M rows/s  {extra}")


def main():
    print(f"build type: {build_type()}, threads: 1 (matching runs on the caller's thread), "
          f"rows: {ROWS:,}, repeats: {REPEATS} after one warm-up")
    for label, fmt in COLUMNS:
        col = make_column(fmt)
        found, t_inf, s_inf = timed_result(lambda: dt.get_date_format(col), REPEATS)
        parsed, t_pd, s_pd = timed_result(lambda: pd.to_datetime(col, format=found), REPEATS)
        line(label, "get_date_format", t_inf, s_inf, f"-> {found!r} (written with {fmt!r})")
        line(label, "pandas to_datetime(format)", t_pd, s_pd, f"NaT {int(parsed.isna().sum()):,}")
        print(f"{label:<22} {'inference / pandas':<26} {t_inf / t_pd:9.2f} x")
        if hasattr(dt, "DateTime"):
            frame = col.to_frame()
            meta, t_ext, s_ext = timed_result(lambda: dt.DateTime("when").extract(frame), REPEATS)
            line(label, "DateTime.extract", t_ext, s_ext,
                 f"categories {len(meta.categories):,}, nan_freq {meta.nan_freq:.4f}")
            print(f"{label:<22} {'extract / pandas':<26} {t_ext / t_pd:9.2f} x")
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"peak RSS: {peak:.0f} MiB")


if __name__ == "__main__":
    main()
