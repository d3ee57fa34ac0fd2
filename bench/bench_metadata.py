"""Metadata extraction against the pandas summary of the same frame.

For each frame: MetaExtractor.extract, and df.describe(include="all") plus df.nunique() as the
baseline, one warm-up and then REPEATS timed runs each; the ratio of the medians; the resident set of
each stage measured in a fresh process: before the stage and its peak (the high-water mark,
reset after the frame is built).  A quality figure (columns whose
distinct-value count matches pandas) sits beside the speed.

Usage: bench_metadata.py [rows]          (default 1,000,000)
"""
import os
import resource
import statistics
import subprocess
import sys
import time
import warnings

import numpy as np
import pandas as pd

from common import build_type, cars_frame
REPEATS = 3


def mixed_frame(rows):
    """Twenty columns of every kind the inference tells apart, with missing values."""
    rng = np.random.default_rng(0)

    def holes(values, share=0.05):
        sr = pd.Series(values)
        sr[rng.random(rows) < share] = None
        return sr

    cols = {}
    for i in range(4):
        cols[f"float{i}"] = holes(np.round(rng.normal(100, 15, rows), 2))
    for i in range(4):
        cols[f"int{i}"] = rng.integers(0, 1000, rows)
    for i in range(2):
        cols[f"zero_one{i}"] = rng.integers(0, 2, rows)
        cols[f"bool{i}"] = rng.random(rows) < 0.3
    words = np.array([f"cat_{k}" for k in range(20)], dtype=object)
    for i in range(3):
        cols[f"text{i}"] = holes(words[rng.integers(0, 20, rows)])
    cols["name"] = pd.Series([f"name {k}" for k in rng.integers(0, 100_000, rows)], dtype=object)
    days = rng.integers(0, 3650, rows)
    cols["when"] = holes(pd.Timestamp("2010-01-01") + pd.to_timedelta(days, unit="D"))
    cols["date_text"] = pd.Series(pd.Timestamp("2010-01-01") + pd.to_timedelta(days, unit="D")).dt.strftime("%Y-%m-%d")
    cols["duration"] = pd.to_timedelta(rng.integers(0, 86400, rows), unit="s")
    numbers = rng.integers(0, 500, rows).astype(str).astype(object)
    numbers[rng.random(rows) < 0.02] = "n/a"
    cols["number_text"] = numbers
    return pd.DataFrame(cols)


FRAMES = {"cars": cars_frame, "mixed": mixed_frame}


def extract(df):
    from orvane.metadata.factory import MetaExtractor

    return MetaExtractor.extract(df)


def baseline(df):
    with warnings.catch_warnings():
        # pandas' notice that date-times will be summarised as numbers in a later version.
        warnings.simplefilter("ignore", FutureWarning)
        return df.describe(include="all"), df.nunique()


STAGES = {"extract": extract, "pandas": baseline}


def timed(fn, df):
    fn(df.head(1000))
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        result = fn(df)
        times.append(time.perf_counter() - start)
    return times, result


def quality(meta, df):
    """Columns whose category count equals pandas' nunique, of those that keep categories."""
    good = total = 0
    for name, child in meta.items():
        try:
            cats = child.categories
        except Exception:
            continue
        total += 1
        column = df[name]
        if type(child).__name__ in ("Integer", "Float", "IntegerBool"):
            column = pd.to_numeric(column, errors="coerce")  # as the numeric kinds read it
        good += len(cats) == column.nunique()
    return f"{good}/{total} distinct counts match"


def _status_kb(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def child(frame, stage, rows):
    """Runs one stage in this (fresh) process and prints the resident set before it and its peak.

    Building the frame has a peak of its own; the high-water mark is reset after it where Linux
    allows (/proc/self/clear_refs), so the peak is the stage's.  Otherwise it is getrusage's
    peak over the whole process, which may be the frame's."""
    import gc

    import orvane.metadata.factory  # noqa: F401  the library's own load is not the stage's

    df = FRAMES[frame](rows)
    gc.collect()
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        before = _status_kb("VmRSS")
        STAGES[stage](df)
        peak = _status_kb("VmHWM")
    except OSError:
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        STAGES[stage](df)
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(f"{before} {peak} {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}")


def peak_rss(frame, stage, rows):
    out = subprocess.run([sys.executable, __file__, "--child", frame, stage, str(rows)],
                         capture_output=True, text=True, check=True).stdout.split()
    return tuple(int(v) / 1024 for v in out)


def main(argv):
    if len(argv) > 1 and argv[1] == "--child":
        child(argv[2], argv[3], int(argv[4]))
        return 0
    rows = int(argv[1]) if len(argv) > 1 else 1_000_000
    print(f"build {build_type()}, {os.cpu_count()} cores, {REPEATS} repeats after one warm-up")
    print(f"{'frame':<6} {'stage':<8} {'rows':>9} {'cols':>4} {'median s':>9} {'spread s':>9} "
          f"{'rows/s':>11} {'frame MB':>9} {'peak MB':>8}  quality")
    for frame, make in FRAMES.items():
        df = make(rows)
        medians = {}
        for stage, fn in STAGES.items():
            times, result = timed(fn, df)
            med = statistics.median(times)
            medians[stage] = med
            before, peak, _ = peak_rss(frame, stage, rows)
            q = quality(result, df) if stage == "extract" else "-"
            print(f"{frame:<6} {stage:<8} {rows:>9} {len(df.columns):>4} {med:>9.3f} "
                  f"{max(times) - min(times):>9.3f} {rows / med:>11,.0f} {before:>9.0f} {peak:>8.0f}  {q}")
        print(f"{frame:<6} ratio extract / pandas = {medians['extract'] / medians['pandas']:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
