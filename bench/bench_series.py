"""The time-series assessment against plain renderings measured in the same run:

- `KelmricAssessor.scaled_correlation` against its rule in plain NumPy (the same offsets drawn
  from the global generator, one `corrcoef` per sample and lag), with the results compared;
- `show_auto_associations` on stocks scaled to 20 symbols against plain Matplotlib code laying out
  the same figure (titled entity columns, cells sharing x down a column and y along a row, two
  stem plots per cell) from correlations computed beforehand, so that the difference is the
  assessment's own work, its correlations included;
- `plot_multi_index_dataframes` on the same frames against plain pandas/Matplotlib code drawing
  the same cells (one sub-axes per symbol and row, one line per frame).

    bench_series.py
    bench_series.py --repeats 5 --symbols 20
"""
import argparse
import os
import types
import warnings

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

import common  # noqa: E402,F401
from orvane.metadata.factory import MetaExtractor  # noqa: E402
from orvane.model.factory import ModelFactory  # noqa: E402
from orvane.testing.kelm_ric import KelmricAssessor  # noqa: E402
from orvane.testing.plotting import series  # noqa: E402


def plain_scaled_correlation(x, y, window=20, lags=100, num_samples=50):
    if len(x) - window - 1 < lags:
        lags = len(x) - window - 1
    smallest = len(x) - lags - window
    offsets = np.array([np.random.randint(0, n, size=num_samples) for n in range(smallest, smallest + lags)][::-1])
    values = []
    for s in range(num_samples):
        row = []
        for lag in range(lags):
            o = offsets[lag][s]
            row.append(np.corrcoef(np.stack([x[o + lag:o + lag + window], y[o:o + window]], axis=0))[0, 1])
        values.append(row)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return np.nanmean(np.array(values), axis=0)


def scaled_stocks(symbols):
    df = pd.read_csv(os.path.join(common.DATA, "stocks.csv"))
    parts = []
    for k in range(-(-symbols // df["symbol"].nunique())):
        part = df.copy()
        part["symbol"] = part["symbol"] + ("" if k == 0 else str(k))
        part["price"] = part["price"] * (1 + 0.1 * k)
        parts.append(part)
    out = pd.concat(parts, ignore_index=True)
    keep = out["symbol"].drop_duplicates().iloc[:symbols]
    return out[out["symbol"].isin(keep)].reset_index(drop=True)


def assessor(df, synthetic):
    meta = MetaExtractor.extract(df)
    models = [m for m in ModelFactory()(meta).children if m.name == "price"]
    synth = types.SimpleNamespace(id_idx="symbol", time_idx="date", df_meta=meta,
                                  df_model_kelm_ric=types.SimpleNamespace(children=models))
    return KelmricAssessor(synth, df, synthetic)


def plain_auto_associations(series_orig, series_synth, ids, max_diff, window, samples):
    """The same figure from plain Matplotlib, its correlations computed before the clock starts."""
    correlations = {}
    for i in ids:
        for j in ids:
            correlations[i, j] = (KelmricAssessor.scaled_correlation(series_orig[i], series_orig[j], window, max_diff, samples),
                                  KelmricAssessor.scaled_correlation(series_synth[i], series_synth[j], window, max_diff, samples))

    def draw():
        h = 8 * 1 + 3
        fig = plt.figure(figsize=(20, h))
        gs = fig.add_gridspec(1, 1, left=0.05, bottom=1 / h, right=0.95, top=(h - 2) / h)
        outer = fig.add_subplot(gs[0])
        outer.set_title("price", fontsize=16, pad=32)
        outer.set_axis_off()
        sub = gs[0].subgridspec(len(ids), len(ids), wspace=0.0, hspace=0.0)
        # The same layout as the assessment's grid: a titled header per entity column, cells
        # sharing x down their column and y along their row.
        for c, j in enumerate(ids):
            header = fig.add_subplot(sub[:, c])
            header.set_title(j)
            header.set_axis_off()
        lags = np.arange(max_diff)
        first_in_column = {}
        for r, i in enumerate(ids):
            first_in_row = None
            for c, j in enumerate(ids):
                ax = fig.add_subplot(sub[r, c], sharex=first_in_column.get(c), sharey=first_in_row)
                first_in_column.setdefault(c, ax)
                first_in_row = first_in_row or ax
                if c == 0:
                    ax.set_ylabel(i)
                a, b = correlations[i, j]
                ax.stem(lags[:len(a)], a, linefmt="C0-")
                ax.stem(lags[:len(b)] + 0.2, b, linefmt="C1:")
                ax.label_outer()
        fig.suptitle("Autocorrelation", fontweight="bold", fontsize=24)
        plt.close(fig)

    return draw


def plain_series_grid(frames, ids):
    def draw():
        fig, axes = plt.subplots(1, len(ids), figsize=(5 * len(ids), 3), sharey=True, squeeze=False)
        indexed = [f.set_index(["symbol", "date"]) for f in frames]
        for k, i in enumerate(ids):
            for f in indexed:
                sr = f.xs(i)["price"]
                axes[0][k].plot(sr.index, sr.values, label=i)
            axes[0][k].set_title(i)
        plt.tight_layout()
        plt.close(fig)
    return draw


def alternating(ours, plain, repeats):
    """Medians of the two, timed in turn after one warm-up each, so that the machine's load and
    Matplotlib's caches fall on both alike."""
    import statistics
    import time
    ours()
    plain()
    times = ([], [])
    for _ in range(repeats):
        for fn, out in ((ours, times[0]), (plain, times[1])):
            start = time.perf_counter()
            fn()
            out.append(time.perf_counter() - start)
    return statistics.median(times[0]), statistics.median(times[1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--symbols", type=int, default=20)
    a = parser.parse_args()
    load = os.getloadavg()
    print(f"OMP_NUM_THREADS {os.environ.get('OMP_NUM_THREADS')}, load {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}, "
          f"median of {a.repeats} after one warm-up (the plots timed in turn with their references)")

    rng = np.random.default_rng(0)
    for n, window, lags, samples in [(123, 5, 30, 50), (200, 20, 100, 50), (1000, 20, 100, 200)]:
        x, y = rng.normal(size=n).cumsum(), rng.normal(size=n).cumsum()
        np.random.seed(1)
        ours = KelmricAssessor.scaled_correlation(x, y, window, lags, samples)
        np.random.seed(1)
        plain = plain_scaled_correlation(x, y, window, lags, samples)
        same = np.allclose(ours, plain, rtol=1e-12, atol=1e-12, equal_nan=True)
        t_ours, s_ours = common.timed(lambda: KelmricAssessor.scaled_correlation(x, y, window, lags, samples), a.repeats)
        t_plain, s_plain = common.timed(lambda: plain_scaled_correlation(x, y, window, lags, samples), a.repeats)
        print(f"scaled_correlation n={n:<5} window={window:<3} lags={lags:<4} samples={samples:<4} "
              f"{t_ours * 1e3:8.2f} ms  plain NumPy {t_plain * 1e3:8.2f} ms  ratio {t_ours / t_plain:.4f}  "
              f"equal {same}")

    df = scaled_stocks(a.symbols)
    synthetic = df.assign(price=df["price"] * rng.uniform(0.9, 1.1, len(df)))
    ass = assessor(df, synthetic)
    ids = ass.identifiers.to_list()

    def ours_auto():
        ass.show_auto_associations(max_diff=30, window=5, num_samples=50)
        plt.close("all")

    fill = lambda f, i: f.loc[pd.IndexSlice[i, :], "price"].fillna(method="ffill").fillna(method="bfill").values  # noqa: E731
    plain = plain_auto_associations({i: fill(ass.df_orig, i) for i in ids}, {i: fill(ass.df_synth, i) for i in ids},
                                    ids, 30, 5, 50)
    t_ours, t_plain = alternating(ours_auto, plain, a.repeats)
    print(f"show_auto_associations {len(ids)} symbols ({len(ids) ** 2} cells)  {t_ours:7.2f} s  "
          f"plain Matplotlib (correlations beforehand) {t_plain:7.2f} s  ratio {t_ours / t_plain:.3f}")

    plt.show = lambda: None
    meta = MetaExtractor.extract(df)
    meta.id_index, meta.time_index = "symbol", "date"

    def ours_grid():
        series.plot_multi_index_dataframes([df, synthetic], meta, ["price"], ids)
        plt.close("all")

    t_ours, t_plain = alternating(ours_grid, plain_series_grid([df, synthetic], ids), a.repeats)
    print(f"plot_multi_index_dataframes {len(ids)} symbols  {t_ours:7.2f} s  plain pandas/Matplotlib "
          f"{t_plain:7.2f} s  ratio {t_ours / t_plain:.3f}")


if __name__ == "__main__":
    main()
