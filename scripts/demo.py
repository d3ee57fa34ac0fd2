"""The main job: learn a frame with the tabular synthesizer and sample new rows from it.

Usage: demo.py [path.csv]   (default: the example data set embedded in the library)

It extracts the metadata of the frame, learns it with TarskSynthesizer (until the learning
manager stops it), synthesizes as many rows as the original has, and prints the statistics of
both side by side with two quality scores, each beside two baselines:
- column shape: per column 1 - KS statistic for numbers and dates (dates kept as text included),
  1 - total-variation distance for categories, over the present values;
- column pairs: per pair of columns 1 - |difference of correlation| / 2 for two numbers or dates,
  1 - total-variation distance of the joint shares otherwise (numbers in the original's deciles);
- the baselines: every column sampled on its own from its column model (the shapes without any
  dependency between columns), and the original's rows drawn again with replacement (what
  sampling alone costs at this size).
"""
import itertools
import sys
import textwrap
import time
import warnings

import numpy as np
import pandas as pd
import torch

import orvane
from orvane.metadata.value.datetime import DateTime
from orvane.model.factory import ModelFactory
from orvane.util.gavrel import get_gavrel

NUMBER, DATE, CATEGORY = "number", "date", "category"
MEANINGS = [
    ("column shape", "per column 1 - KS statistic for numbers and dates, 1 - total-variation distance for "
                     "categories, over the present values, averaged (1: the same distributions)"),
    ("column pairs", "per pair of columns 1 - |difference of correlation| / 2 for two numbers or dates, "
                     "1 - total-variation distance of the joint shares otherwise (numbers in the "
                     "original's deciles), averaged (1: the same dependencies)"),
    ("columns on their own", "each column sampled from its own column model: the shapes, and none of "
                             "the dependencies between columns"),
    ("real rows resampled", "the original's rows drawn again with replacement: what sampling alone "
                            "costs at this size, a reference and not a ceiling (a sample of as many "
                            "synthetic rows carries the same noise, so it can score above it as well as "
                            "below)"),
]


def as_dates(sr, fmt=None):
    """The column as date-times (NaT where missing or unreadable): in the original's format, and
    texts written otherwise (a sample with times of day) as pandas reads them. Texts of several UTC
    offsets (a zone's times across a change of its clocks, which the extractor describes as texts)
    are read as UTC instants, since pandas gives no date-time column of them."""
    if pd.api.types.is_datetime64_any_dtype(sr):
        return sr
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        dates = read_dates(sr, fmt)
        other = dates.isna() & sr.notna()
        if fmt is not None and other.any():
            rest = read_dates(sr[other])
            if dates.dt.tz is not None or rest.dt.tz is not None:
                dates, rest = in_utc(dates), in_utc(rest)
            dates[other] = rest
        return dates


def read_dates(sr, fmt=None):
    dates = pd.to_datetime(sr, format=fmt, errors="coerce")
    if pd.api.types.is_datetime64_any_dtype(dates):
        return dates
    return pd.to_datetime(sr, format=fmt, errors="coerce", utc=True)  # several UTC offsets


def in_utc(dates):
    return dates.dt.tz_localize("UTC") if dates.dt.tz is None else dates.dt.tz_convert("UTC")


def kind_of(sr, meta):
    """How a column is scored: NUMBER, DATE (a date-time column, or texts that are all dates) or
    CATEGORY."""
    if isinstance(meta, DateTime) or pd.api.types.is_datetime64_any_dtype(sr):
        return DATE
    if pd.api.types.is_bool_dtype(sr):
        return CATEGORY
    if pd.api.types.is_numeric_dtype(sr):
        return NUMBER
    present = sr.dropna()
    texts = present.astype(str)
    if len(present) and not texts.str.fullmatch(r"\s*[-+]?\d+(\.\d*)?\s*").any() \
            and as_dates(present).notna().all():
        return DATE
    return CATEGORY


def numbers(sr, kind, fmt=None):
    """The column as floats (date-times as nanoseconds), NaN where missing or unreadable."""
    if kind == DATE:
        dates = as_dates(sr, fmt)
        return dates.astype("int64").astype(float).where(dates.notna())
    return pd.to_numeric(sr, errors="coerce").astype(float)


def column_score(real, fake, kind, fmt=None):
    """1 - KS statistic for numbers and dates, 1 - total-variation distance for categories."""
    if kind == CATEGORY:
        real, fake = real.dropna().astype(str), fake.dropna().astype(str)
        if len(real) == 0 or len(fake) == 0:
            return float(len(real) == len(fake))
        p, q = real.value_counts(normalize=True), fake.value_counts(normalize=True)
        return 1.0 - 0.5 * float(p.subtract(q, fill_value=0.0).abs().sum())
    a = np.sort(numbers(real, kind, fmt).dropna().to_numpy())
    b = np.sort(numbers(fake, kind, fmt).dropna().to_numpy())
    if len(a) == 0 or len(b) == 0:
        return float(len(a) == len(b))
    grid = np.concatenate([a, b])
    ks = np.max(np.abs(np.searchsorted(a, grid, "right") / len(a) - np.searchsorted(b, grid, "right") / len(b)))
    return 1.0 - float(ks)


def binned(values, edges):
    """Numbers as the index of the original's decile they fall in (as texts)."""
    return pd.Series(np.searchsorted(edges, values.to_numpy(), side="right"), index=values.index).astype(str)


def pair_score(real, fake, kinds, formats, a, b):
    """1 - |difference of correlation| / 2 for two numbers or dates, 1 - total-variation distance
    of the joint shares otherwise; None where the pair says nothing (a constant, no rows)."""
    cols = {}
    for frame, key in ((real, "real"), (fake, "fake")):
        cols[key] = {}
        for c in (a, b):
            cols[key][c] = numbers(frame[c], kinds[c], formats[c]) if kinds[c] != CATEGORY else frame[c]
    if kinds[a] != CATEGORY and kinds[b] != CATEGORY:
        rho = [cols[k][a].corr(cols[k][b]) for k in ("real", "fake")]
        if any(np.isnan(r) for r in rho):
            return None
        return 1.0 - abs(rho[0] - rho[1]) / 2.0
    shares = []
    for key in ("real", "fake"):
        parts = []
        for c in (a, b):
            v = cols[key][c]
            if kinds[c] == CATEGORY:
                parts.append(v.astype(object).where(v.notna()))
            else:
                present = cols["real"][c].dropna().to_numpy()
                edges = np.unique(np.quantile(present, np.linspace(0.1, 0.9, 9))) if len(present) else np.array([])
                parts.append(binned(v, edges).where(v.notna()))
        joint = pd.DataFrame({"a": parts[0].astype(str).where(parts[0].notna()),
                              "b": parts[1].astype(str).where(parts[1].notna())}).dropna()
        shares.append(joint.value_counts(normalize=True))
    if len(shares[0]) == 0 or len(shares[1]) == 0:
        return None
    return 1.0 - 0.5 * float(shares[0].subtract(shares[1], fill_value=0.0).abs().sum())


def scores(df, sample, kinds, formats):
    """(column-shape score, column-pair score) of a sample against the original."""
    shape = [column_score(df[c], sample[c], kinds[c], formats[c]) if c in sample else 0.0 for c in df.columns]
    pairs = [pair_score(df, sample, kinds, formats, a, b) if a in sample and b in sample else 0.0
             for a, b in itertools.combinations(df.columns, 2)]
    pairs = [p for p in pairs if p is not None]
    return float(np.mean(shape)), (float(np.mean(pairs)) if pairs else float("nan"))


def describe(sr, kind, fmt=None):
    """A few words on a column: its missing share and its range or number of values."""
    text = f"missing {sr.isna().mean():6.1%}"
    values = sr.dropna()
    if not len(values):
        return text
    if kind == NUMBER:
        values = pd.to_numeric(values, errors="coerce")
        return text + f"  mean {values.mean():10.4g}  sd {values.std():10.4g}"
    if kind == DATE:
        dates = as_dates(values, fmt).dropna()
        if len(dates):
            zone = f" {dates.dt.tz}" if dates.dt.tz is not None else ""
            return text + f"  from {dates.min():%Y-%m-%d %H:%M}  to {dates.max():%Y-%m-%d %H:%M}{zone}"
    return text + f"  distinct {values.nunique()}"


def report(df, meta, sample, baselines, out=sys.stdout):
    """Prints every column of the original beside the sample, then the two scores of the sample
    and of each baseline (name -> frame), and one line on what each means."""
    kinds = {c: kind_of(df[c], meta[c] if c in meta else None) for c in df.columns}
    formats = {c: getattr(meta[c], "date_format", None) if c in meta else None for c in df.columns}
    width = max([len(str(c)) for c in df.columns] + [len("column")])
    print(f"  {'column':<{width}} kind", file=out)
    for c in df.columns:
        score = column_score(df[c], sample[c], kinds[c], formats[c]) if c in sample else 0.0
        print(f"  {c!s:<{width}} {kinds[c]:<9} original {describe(df[c], kinds[c], formats[c])}", file=out)
        fake = describe(sample[c], kinds[c], formats[c]) if c in sample else "not sampled"
        print(f"  {'':<{width}} {'':<9} sample   {fake}   score {score:.3f}", file=out)
    names = ["synthesizer", *baselines]
    table = {name: scores(df, frame, kinds, formats) for name, frame in [("synthesizer", sample), *baselines.items()]}
    print(file=out)
    print(f"  {'score':<13}" + "".join(f"{n:>22}" for n in names), file=out)
    for i, row in enumerate(("column shape", "column pairs")):
        print(f"  {row:<13}" + "".join(f"{table[n][i]:>22.3f}" for n in names), file=out)
    print(file=out)
    for name, meaning in MEANINGS:
        print(textwrap.fill(f"{name}: {meaning}.", width=100, initial_indent="  ", subsequent_indent="    "),
              file=out)
    return table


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
    own = timed("column models, learned and sampled", column_models_sample, df, meta)
    sample = timed("tabular synthesizer, learned and sampled", synthesizer_sample, df, meta)
    if sample is None:
        print("no tabular engine is installed: showing the column models' sample")
        sample = own
    print()
    print(sample.head(5).to_string())
    print()
    resampled = df.sample(len(df), replace=True, random_state=0).reset_index(drop=True)
    report(df, meta, sample, {"columns on their own": own, "real rows resampled": resampled})
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
