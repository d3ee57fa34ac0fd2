"""The main job: learn a frame with the tabular synthesizer and sample new rows from it.

Usage: demo.py [path.csv]   (default: the example data set embedded in the library)

It extracts the metadata of the frame, learns it with TarskSynthesizer (until the learning
manager stops it), synthesizes as many rows as the original has, and prints the statistics of
both side by side with a quality score: per column 1 - KS statistic for numbers and dates,
1 - total-variation distance for categories, and their mean.  Beside it stands the score of a
baseline that samples every column on its own from its column model, which keeps no dependency
between columns.
"""
import sys
import time

import numpy as np
import pandas as pd
import torch

import orvane
from orvane.model.factory import ModelFactory
from orvane.util.gavrel import get_gavrel


def column_score(real, fake):
    """1 - KS statistic for numbers and dates, 1 - total-variation distance otherwise."""
    real, fake = real.dropna(), fake.dropna()
    if len(real) == 0 or len(fake) == 0:
        return float(len(real) == len(fake))
    if pd.api.types.is_datetime64_any_dtype(real):
        real, fake = real.astype("int64"), pd.to_datetime(fake).astype("int64")
    if pd.api.types.is_numeric_dtype(real) and not pd.api.types.is_bool_dtype(real):
        a, b = np.sort(real.to_numpy(float)), np.sort(pd.to_numeric(fake).to_numpy(float))
        grid = np.concatenate([a, b])
        ks = np.max(np.abs(np.searchsorted(a, grid, "right") / len(a)
                           - np.searchsorted(b, grid, "right") / len(b)))
        return 1.0 - float(ks)
    p = real.astype(str).value_counts(normalize=True)
    q = fake.astype(str).value_counts(normalize=True)
    return 1.0 - 0.5 * float(p.subtract(q, fill_value=0.0).abs().sum())


def describe(sr):
    """A few words on a column: its missing share and its range or number of values."""
    text = f"missing {sr.isna().mean():6.1%}"
    values = sr.dropna()
    if pd.api.types.is_numeric_dtype(values) and not pd.api.types.is_bool_dtype(values) and len(values):
        return text + f"  mean {values.mean():10.4g}  sd {values.std():10.4g}"
    return text + f"  distinct {values.nunique()}"


def column_models_sample(df, meta):
    """The baseline: one model per column, each fitted and sampled on its own."""
    model = ModelFactory()(meta)
    model.fit(df)
    return model.sample(len(df))


def synthesizer_sample(df, meta):
    """The tabular synthesizer's sample, or None where no tabular engine is installed."""
    import orvane.common.generative

    if not hasattr(orvane.common.generative, "TarskEngine"):
        return None
    synthesizer = orvane.TarskSynthesizer(meta)
    synthesizer.learn(df)
    print()
    return synthesizer.synthesize(len(df))


def timed(what, f, *args):
    start = time.perf_counter()
    result = f(*args)
    if result is not None:
        print(f"{what}: {time.perf_counter() - start:.2f} s")
    return result


def main(argv):
    if len(argv) > 1:
        path = argv[1]
        df = pd.read_csv(path)
    else:
        path = "the embedded example data set"
        df = get_gavrel()
    print(f"orvane {orvane.__version__}: {path} ({len(df)} rows x {len(df.columns)} columns)")

    np.random.seed(0)
    torch.manual_seed(0)
    meta = orvane.MetaExtractor.extract(df)
    baseline = timed("column models, learned and sampled", column_models_sample, df, meta)
    sample = timed("tabular synthesizer, learned and sampled", synthesizer_sample, df, meta)
    if sample is None:
        print("no tabular engine is installed: showing the column models' sample")
        sample = baseline
    print()
    print(sample.head(5).to_string())
    print()

    scores, baseline_scores = [], []
    for name in df.columns:
        score = column_score(df[name], sample[name]) if name in sample else 0.0
        scores.append(score)
        baseline_scores.append(column_score(df[name], baseline[name]) if name in baseline else 0.0)
        kind = type(meta[name]).__name__ if name in meta else "?"
        print(f"  {name!s:<24.24} {kind:<12} original {describe(df[name])}")
        print(f"  {'':<24} {'':<12} sample   {describe(sample[name])}   score {score:.3f}")
    print(f"column-shape score {np.mean(scores):.3f} (1 is identical distributions); "
          f"columns sampled on their own {np.mean(baseline_scores):.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
