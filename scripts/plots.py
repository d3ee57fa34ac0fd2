"""The figure kinds of the comparison plots, drawn from the data sets in tests/data against synthetic
frames of a short `learn`, as PNG files in docs/plots/ (shown in the README).

Usage: plots.py [iterations]   (default 500 learning steps per data set)

- distributions.png: `show_distributions` of penguins, a cell per column;
- cross_tables.png: `plot_cross_tables` of titanic's class by deck (missing decks counted as "NaN");
- classification_metrics.png: `plot_classification_metrics` on titanic's "survived", a logistic
  regression trained on original rows and on synthetic rows, both scored on held-out original rows;
- classification_metrics_test.png: `plot_classification_metrics_test`, one trained on original
  rows, scored on held-out original rows and on synthetic rows;
- series.png and auto_associations.png: `KelmricAssessor.show_series` and
  `show_auto_associations` of stocks against one synthetic series per symbol from the time-series
  synthesizer (left out, with a note, while the synthesizer is not in the build).
"""
import os
import sys
import time

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import torch  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "build", "python"))
sys.path.insert(0, os.path.join(ROOT, "bench"))

import orvane  # noqa: E402
from common import DATA  # noqa: E402
from orvane.testing.plotting.distributions import plot_cross_tables, show_distributions  # noqa: E402
from orvane.testing.plotting.modelling import (  # noqa: E402
    plot_classification_metrics,
    plot_classification_metrics_test,
)
from sklearn.linear_model import LogisticRegression  # noqa: E402

OUT = os.path.join(ROOT, "docs", "plots")


def synthetic(df, rows, iterations):
    start = time.perf_counter()
    synth = orvane.TarskSynthesizer(df_meta=orvane.MetaExtractor.extract(df))
    synth.learn(df, num_iterations=iterations)
    out = synth.synthesize(rows)
    print(f"  learned {len(df)} rows x {df.shape[1]} columns, {iterations} steps, "
          f"synthesized {rows}: {time.perf_counter() - start:.1f} s")
    return out


def save(name):
    path = os.path.join(OUT, name)
    plt.gcf().savefig(path, dpi=60, bbox_inches="tight")
    plt.close("all")
    print(f"  wrote {os.path.relpath(path, ROOT)}")


def main(iterations):
    os.makedirs(OUT, exist_ok=True)
    np.random.seed(0)
    torch.manual_seed(0)

    penguins = pd.read_csv(os.path.join(DATA, "penguins.csv"))
    print("penguins")
    show_distributions(penguins, synthetic(penguins, len(penguins), iterations))
    save("distributions.png")

    # "alive" restates the target, so every classifier reading it would be perfect.
    titanic = pd.read_csv(os.path.join(DATA, "titanic.csv")).drop(columns=["alive"])
    train = titanic.sample(frac=0.7, random_state=0)
    test = titanic.drop(train.index)
    print("titanic")
    synth = synthetic(train, len(train), iterations)
    plot_cross_tables(train, synth, "class", "deck")
    save("cross_tables.png")
    clf = LogisticRegression(max_iter=2000)
    plot_classification_metrics("survived", train, synth, test, clf, names=("Original", "Synthetic"))
    save("classification_metrics.png")
    plot_classification_metrics_test("survived", train, test, synth, clf, names=("Original", "Synthetic"))
    save("classification_metrics_test.png")

    stocks_figures(iterations)


def stocks_figures(iterations):
    try:
        from orvane.complex.gorvath import KelmricSynthesizer
    except ImportError:
        print("stocks: the time-series synthesizer is not in this build; series.png and "
              "auto_associations.png are left as they are")
        return
    from orvane.testing import KelmricAssessor

    df = pd.read_csv(os.path.join(DATA, "stocks.csv"))
    df["date"] = pd.to_datetime(df["date"], format="%b %d %Y")
    print("stocks")
    start = time.perf_counter()
    syn = KelmricSynthesizer(df, "symbol", "date", event_cols=["price"])
    syn.learn(epochs=max(1, iterations // 50), steps_per_epoch=50)
    parts = [syn.synthesize(len(rows), id=symbol, df_exogenous=rows[["date"]].reset_index(drop=True))
             for symbol, rows in df.groupby("symbol", sort=False)]
    synthetic_stocks = pd.concat(parts, ignore_index=True)[list(df.columns)]
    print(f"  learned {len(df)} rows, {iterations} steps, one series per symbol: {time.perf_counter() - start:.1f} s")
    assessor = KelmricAssessor(syn, df, synthetic_stocks)
    plt.show = lambda: None  # the series grid shows its figure; here it is saved instead
    assessor.show_series()
    save("series.png")
    assessor.show_auto_associations()
    save("auto_associations.png")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 500)
