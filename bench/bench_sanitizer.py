"""The sanitizer's filter on a diamonds-sized pair of frames.

- 30,000 original rows of diamonds (10 columns) and 1,000,000 synthetic rows drawn from them: four
  fifths with noise on the numeric columns, one fifth exact copies; missing cells planted in both
  frames (2 % of the cells of carat, cut, price and z).
- find_unique, binning included, against the plain reference in the same run: the same bins by
  NumPy (floor(value / width), missing cells left missing), the original's distinct binned rows,
  and a merge(how="left", indicator=True) anti-join on all learned columns.  Both must keep the
  same rows.
- Sanitizer.synthesize(1_000_000) over a stand-in that replays the synthetic frame (and resamples
  it for extra batches), against the reference plus the stand-in's own time.
- find_unique with n_col_intersect=3 (120 combinations of the 10 columns).
- Peak RSS of each stage in a fresh process; the load average beside the figures.

Usage: bench_sanitizer.py
"""
import logging
import os
import time

import numpy as np
import pandas as pd

from common import DATA, build_type, peak_rss, run_child, timed, timed_result

ORIGINAL_ROWS = 30_000
SYNTHETIC_ROWS = 1_000_000
REPEATS = 3
NUMERIC = ["carat", "depth", "table", "price", "x", "y", "z"]
MISSING = ["carat", "cut", "price", "z"]


def frames():
    df = pd.read_csv(os.path.join(DATA, "diamonds.csv"))
    rng = np.random.default_rng(7)
    orig = df.sample(ORIGINAL_ROWS, random_state=1).reset_index(drop=True)
    for c in MISSING:
        orig.loc[rng.random(len(orig)) < 0.02, c] = np.nan
    synth = orig.iloc[rng.integers(0, len(orig), SYNTHETIC_ROWS)].reset_index(drop=True)
    noisy = rng.random(SYNTHETIC_ROWS) >= 0.2
    for c in NUMERIC:
        values = synth[c].to_numpy(float)
        spread = np.nanstd(values)
        values[noisy] += rng.normal(0, 0.05 * spread, noisy.sum())
        synth[c] = values
    for c in MISSING:
        synth.loc[noisy & (rng.random(SYNTHETIC_ROWS) < 0.02), c] = np.nan
    return orig, synth


def widths(orig):
    from orvane.metadata.factory import MetaExtractor
    from orvane.model.factory import ModelFactory
    from orvane.privacy.utils import compute_bin_width

    meta = MetaExtractor.extract(orig)
    return meta, ModelFactory()(meta), compute_bin_width(orig, meta, ModelFactory()(meta), 0.001)


def reference(synth, orig, distances):
    """The rows to keep by NumPy bins and a pandas anti-join."""
    cols = list(distances)

    def binned(df):
        out = pd.DataFrame(index=df.index)
        for c, w in distances.items():
            out[c] = df[c] if w is None else np.floor(df[c].to_numpy(float) / w)
        return out

    merged = binned(synth).merge(binned(orig[cols].drop_duplicates()).drop_duplicates(), on=cols, how="left",
                                 indicator=True)
    return (merged["_merge"] == "left_only").to_numpy()


class Replaying:
    """Gives the synthetic frame for the first batch and resamples it for extra ones."""

    def __init__(self, synth, meta, model):
        self.synth, self.df_meta, self._df_model = synth, meta, model
        self.seconds = 0.0
        self.calls = 0

    def synthesize(self, num_rows, produce_nans=True, progress_callback=None):
        start = time.perf_counter()
        self.calls += 1
        out = self.synth if num_rows == len(self.synth) else self.synth.sample(num_rows, replace=True,
                                                                                random_state=self.calls)
        out = out.reset_index(drop=True)
        self.seconds += time.perf_counter() - start
        return out


def stage(name, rows):
    from orvane.privacy.sanitizer import Sanitizer

    orig, synth = frames()
    meta, model, distances = widths(orig)
    if name == "frames":
        pass
    elif name == "find_unique":
        Sanitizer.find_unique(synth, orig, distances)
    elif name == "find_unique_3":
        Sanitizer.find_unique(synth, orig, distances, n_col_intersect=3)
    elif name == "reference":
        reference(synth, orig, distances)
    else:
        Sanitizer(Replaying(synth, meta, model), orig).synthesize(SYNTHETIC_ROWS)


def main():
    # The filter's warning that 3 of 10 columns are categorical, once per call, is not a figure.
    logging.getLogger("orvane.privacy.sanitizer").setLevel(logging.ERROR)
    if run_child(stage):
        return
    from orvane.privacy.sanitizer import Sanitizer

    print(f"build {build_type()}, {os.cpu_count()} cores, OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS')}")
    script = os.path.abspath(__file__)
    peaks = {n: peak_rss(script, n, SYNTHETIC_ROWS) for n in ("frames", "reference", "find_unique", "find_unique_3", "synthesize")}
    orig, synth = frames()
    meta, model, distances = widths(orig)
    print(f"{len(orig):,} original rows, {len(synth):,} synthetic rows, {len(distances)} learned columns "
          f"({sum(w is None for w in distances.values())} compared on values); peak RSS with the frames alone "
          f"{peaks['frames']:,} MB")

    ref_keep, t_ref, s_ref = timed_result(lambda: reference(synth, orig, distances), REPEATS)
    keep, t_find, s_find = timed_result(lambda: Sanitizer.find_unique(synth, orig, distances), REPEATS)
    same = bool((np.asarray(keep) == ref_keep).all())
    keep3, t_three, s_three = timed_result(
        lambda: Sanitizer.find_unique(synth, orig, distances, n_col_intersect=3), REPEATS)

    stand_in_seconds = []

    def sanitize():
        stand_in = Replaying(synth, meta, model)
        out = Sanitizer(stand_in, orig).synthesize(SYNTHETIC_ROWS)
        stand_in_seconds.append((stand_in.seconds, stand_in.calls))
        return out

    out, t_syn, s_syn = timed_result(sanitize, REPEATS)
    stand_in, calls = stand_in_seconds[-1]

    print(f"load average {os.getloadavg()[0]:.1f} {os.getloadavg()[1]:.1f} {os.getloadavg()[2]:.1f}")
    print(f"{'stage':<36} {'median s':>9} {'spread':>7} {'ratio':>7} {'kept':>9} {'peak MB':>8}")
    print(f"{'reference (NumPy bins + anti-join)':<36} {t_ref:>9.3f} {s_ref:>7.3f} {'':>7} {int(ref_keep.sum()):>9,} "
          f"{peaks['reference']:>8,}")
    print(f"{'find_unique':<36} {t_find:>9.3f} {s_find:>7.3f} {t_find / t_ref:>6.2f}x {sum(keep):>9,} "
          f"{peaks['find_unique']:>8,}")
    print(f"{'synthesize(1,000,000)':<36} {t_syn:>9.3f} {s_syn:>7.3f} {t_syn / (t_ref + stand_in):>6.2f}x "
          f"{len(out):>9,} {peaks['synthesize']:>8,}")
    print(f"{'find_unique n_col_intersect=3 (120)':<36} {t_three:>9.3f} {s_three:>7.3f} {t_three / t_ref:>6.2f}x "
          f"{sum(keep3):>9,} {peaks['find_unique_3']:>8,}")
    print(f"same rows kept as the reference: {same}; synthesize: stand-in {stand_in:.3f} s over {calls} calls, "
          f"ratio against reference + stand-in")


if __name__ == "__main__":
    main()
