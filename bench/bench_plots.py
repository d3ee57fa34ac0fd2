"""The comparison plots on 1,000,000 rows of diamonds (its 53,940 rows repeated; the synthetic
frame resampled from them with noise on the numbers), each against plain pandas/seaborn code that
draws the same cells in the same figure layout:

- show_distributions (the column models given, as the reference has no extraction to do; the
  extraction and model building is timed on its own line), 10 cells;
- plot_cross_tables of cut by color;
- plot_cross_tables of carat by price on the first 100,000 rows: two number columns of many
  distinct values, counted in ten equal-width bins each (the reference bins with pd.cut).

Times are the call's plus one Agg draw of the figure (seaborn's heat map draws the figure itself
while it annotates).  Each stage and its reference are warmed up once, then timed in REPEATS
rounds, in turns; the machine is shared, so the load average is printed beside the figures and the
median of the rounds' ratios is the figure to read.
"""
import os
import statistics
import sys
import time

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import seaborn as sns  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import DATA, build_type, peak_rss, run_child  # noqa: E402

from orvane.metadata.factory import MetaExtractor  # noqa: E402
from orvane.model.base import ContinuousModel, DiscreteModel  # noqa: E402
from orvane.model.factory import ModelFactory  # noqa: E402
from orvane.testing.plotting.distributions import plot_cross_tables, show_distributions  # noqa: E402
from orvane.testing.plotting.style import COLOR_ORIG, COLOR_SYNTH, set_plotting_style  # noqa: E402

ROWS = 1_000_000
NUMBER_ROWS = 100_000
REPEATS = 9


def frames(rows):
    base = pd.read_csv(os.path.join(DATA, "diamonds.csv"))
    df = base.iloc[np.arange(rows) % len(base)].reset_index(drop=True)
    rng = np.random.default_rng(0)
    synth = df.sample(rows, replace=True, random_state=1).reset_index(drop=True)
    for col in synth.select_dtypes("number"):
        synth[col] = synth[col] + rng.normal(0, synth[col].std() * 0.05, rows)
    return df, synth


# --- the plain references --------------------------------------------------------------------------

def ref_continuous(test, synth, ax):
    set_plotting_style()
    test = pd.to_numeric(test.dropna(), errors="coerce").dropna()
    synth = pd.to_numeric(synth.dropna(), errors="coerce").dropna()
    test = test.sample(min(10000, len(test)))
    synth = synth.sample(min(10000, len(synth)))
    lo, hi = np.percentile(test, [0.0, 100.0])
    test, synth = test[(test >= lo) & (test <= hi)], synth[(synth >= lo) & (synth <= hi)]
    kws = {"clip": (lo, hi)} if test.nunique() > 1 and synth.nunique() > 1 else {}
    sns.kdeplot(test, lw=1, alpha=0.5, fill=True, color=COLOR_ORIG, label="orig", ax=ax, **kws)
    sns.kdeplot(synth, lw=1, alpha=0.5, fill=True, color=COLOR_SYNTH, label="synth", ax=ax, **kws)
    ax.tick_params("y", length=3, width=1, which="major", color="#D7E0FE")
    ax.legend()


def ref_categorical(test, synth, ax):
    test, synth = test.dropna(), synth.dropna()
    set_plotting_style()
    n = min(10000, len(test), len(synth))
    data = pd.concat([pd.DataFrame(test).assign(dataset="orig").sample(n),
                      pd.DataFrame(synth).assign(dataset="synth").sample(n)])
    ax = sns.countplot(x=test.name, hue="dataset", data=data, lw=1, alpha=0.7,
                       palette={"orig": COLOR_ORIG, "synth": COLOR_SYNTH}, ax=ax)
    data["dataset"] = "_" + data["dataset"]
    ax = sns.countplot(x=test.name, hue="dataset", data=data, linewidth=1, fill=False,
                       palette={"_orig": COLOR_ORIG, "_synth": COLOR_SYNTH}, ax=ax)
    labels = ax.get_xticklabels()
    for t in labels:
        t.set_text(t.get_text()[:25])
    ax.set_xticklabels(labels, rotation=15, ha="right")
    ax.tick_params("y", length=3, width=1, which="major", color="#D7E0FE")
    ax.legend()


def ref_distributions(df, synth, model, cols=2):
    rows = -(-len(model) // cols)
    fig = plt.figure(figsize=(6 * cols + 2, 5 * rows + 2))
    grid = fig.add_gridspec(nrows=rows, ncols=cols, left=0.05, bottom=0.05, right=0.95, top=0.95, wspace=0.2, hspace=0.3)
    n, last = 0, None
    for name, m in model.items():
        ax = fig.add_subplot(grid[n // cols, n % cols])
        ax.set_title(name)
        if isinstance(m, DiscreteModel):
            ref_categorical(df[name], synth[name], ax)
        elif isinstance(m, ContinuousModel):
            ref_continuous(df[name], synth[name], ax)
        ax.set_xlabel("")
        ax.get_legend().remove()
        last, n = ax, n + 1
    fig.legend(*last.get_legend_handles_labels(), loc="upper left", prop={"size": 14})
    return fig


def ref_table(counts, title, ax):
    sns.set(style="white")
    top = np.max(counts.values)
    sns.heatmap(counts, cmap=sns.diverging_palette(220, 10, as_cmap=True),
                norm=matplotlib.colors.SymLogNorm(linthresh=0.1, vmin=-top, vmax=top, clip=True),
                square=True, linewidths=0.5, cbar=False, ax=ax, annot=True, fmt="d")
    y0, y1 = ax.get_ylim()
    ax.set_ylim(y0 + 0.5, y1 - 0.5)
    ax.set_title(title)


def ref_tables_figure(df, synth, a, b, keys_a, keys_b):
    """The two annotated tables of a and b, each frame's cells counted by the keys given them."""
    fig, (ax1, ax2) = plt.subplots(1, 2, figsize=(15.0, 11.0), sharex=True, sharey=True)
    fig.suptitle(f"{a}:{b} Cross Table")
    for frame, title, ax in ((df, "Original", ax1), (synth, "Synthetic", ax2)):
        ref_table(pd.crosstab(keys_a(frame[a]), keys_b(frame[b]), dropna=False), title, ax)
        ax.set_xlabel(b)
        ax.set_ylabel(a)
    return fig


def ref_cross_tables(df, synth, a, b):
    def categories(name):
        cats = np.sort(pd.concat([df[name], synth[name]]).unique())
        return lambda column: pd.Categorical(column, cats, ordered=True)
    return ref_tables_figure(df, synth, a, b, categories(a), categories(b))


def ref_binned_cross_tables(df, synth, a, b):
    def bins(name):
        both = pd.concat([df[name], synth[name]])
        edges = np.linspace(both.min(), both.max(), 11)
        return lambda column: pd.cut(column, edges, include_lowest=True)
    return ref_tables_figure(df, synth, a, b, bins(a), bins(b))


# --- stages -----------------------------------------------------------------------------------------

def drawn(fn):
    def run():
        np.random.seed(0)
        fn()
        plt.gcf().canvas.draw()
        plt.close("all")
    return run


def paired(ours, ref, repeats):
    """Both warmed up, then timed in turns (the order swapped each round, so that a change of the
    machine's load falls on both): the medians, the median of the rounds' ratios and their spread."""
    ours()
    ref()
    times, ratios = ([], []), []
    for i in range(repeats):
        pair = []
        for fn in ((ours, ref) if i % 2 == 0 else (ref, ours)):
            start = time.perf_counter()
            fn()
            pair.append(time.perf_counter() - start)
        t, rt = pair if i % 2 == 0 else pair[::-1]
        times[0].append(t)
        times[1].append(rt)
        ratios.append(t / rt)
    return (statistics.median(times[0]), statistics.median(times[1]), statistics.median(ratios),
            max(ratios) - min(ratios))


def stages(df, synth, model):
    return {
        "show_distributions": (lambda: show_distributions(df, synth, df_model=model),
                               lambda: ref_distributions(df, synth, model)),
        "plot_cross_tables": (lambda: plot_cross_tables(df, synth, "cut", "color"),
                              lambda: ref_cross_tables(df, synth, "cut", "color")),
        "cross_tables_numbers": (lambda: plot_cross_tables(df.iloc[:NUMBER_ROWS], synth.iloc[:NUMBER_ROWS],
                                                           "carat", "price"),
                                 lambda: ref_binned_cross_tables(df.iloc[:NUMBER_ROWS], synth.iloc[:NUMBER_ROWS],
                                                                 "carat", "price")),
    }


def child(name, rows):
    df, synth = frames(rows)
    model = ModelFactory()(MetaExtractor.extract(df))
    drawn(stages(df, synth, model)[name][0])()


def main():
    if run_child(child):
        return
    print(f"build {build_type()}, OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}, "
          f"load average {os.getloadavg()[0]:.1f}")
    df, synth = frames(ROWS)
    start = time.perf_counter()
    model = ModelFactory()(MetaExtractor.extract(df))
    print(f"extraction and models of {ROWS:,} rows: {time.perf_counter() - start:.2f} s")
    print(f"{'stage':<20} {'time s':>8} {'reference s':>12} {'ratio':>6} {'ratio spread':>13}")
    for name, (ours, ref) in stages(df, synth, model).items():
        t, rt, ratio, spread = paired(drawn(ours), drawn(ref), REPEATS)
        print(f"{name:<20} {t:>8.3f} {rt:>12.3f} {ratio:>6.2f} {spread:>13.2f}")
    for name in stages(df, synth, model):
        print(f"peak RSS {name} (fresh process, frames and models included): "
              f"{peak_rss(os.path.abspath(__file__), name, ROWS)} MB")
    print(f"load average after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
