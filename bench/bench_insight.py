"""Latent-space insight and the time-extraction mask.

- latent_kl_difference on diamonds' latent frame (16 dimensions, the new rows the whole frame)
  against one `_encode` plus a NumPy broadcast of the divergence's formula over the same columns;
- dataset_quality_by_chunk (n = 10, the synthesizer given) against one `_encode` plus one
  divergence;
- TimeExtractionMask (year) on 1,000,000 ISO texts against pandas' to_datetime(format=).dt.year,
  once on distinct texts and once on taxis' pickup texts repeated.
The synthesizer learns 200 steps of diamonds first (nothing here depends on how well).  Quality
beside the speed: the divergence itself and its difference from NumPy's, the last chunk's quality
(0 up to rounding: the whole frame), the share of years equal to pandas'.  Peak RSS of each stage in
a fresh process.

Usage: bench_insight.py [threads]      (libtorch's threads, default 4)
"""
import os
import sys

import numpy as np
import pandas as pd

from common import DATA, build_type, peak_rss, run_child, timed, timed_result

REPEATS = 3
GRID = -5 + np.arange(500) * 0.02


def numpy_divergence(new, orig, dims):
    total = 0.0
    for d in dims:
        ys = []
        for frame in (new, orig):
            m, v = frame[f"m_{d}"].to_numpy(float), frame[f"s_{d}"].to_numpy(float) ** 2
            ys.append(((2.0 * np.pi * v) ** -0.5 * np.exp(-(GRID[:, None] - m) ** 2 / (2 * v))).sum(1) / len(m))
        with np.errstate(all="ignore"):
            total += 0.02 * np.sum(ys[0] * np.log(ys[0] / ys[1]))
    return total


def learned(threads):
    import torch

    from orvane.complex.tarsk import TarskSynthesizer
    from orvane.metadata.factory import MetaExtractor

    torch.set_num_threads(threads)
    torch.manual_seed(0)
    df = pd.read_csv(os.path.join(DATA, "diamonds.csv"))
    synth = TarskSynthesizer(df_meta=MetaExtractor.extract(df))
    synth.learn(df_train=df, num_iterations=200, verbose=0)
    return df, synth


def iso_texts(kind):
    if kind == "distinct":
        start = np.datetime64("2000-01-01T00:00:00")
        stamps = start + np.random.default_rng(0).permutation(1_000_000).astype("timedelta64[s]") * 97
        return pd.Series(pd.to_datetime(stamps).strftime("%Y-%m-%d %H:%M:%S"), dtype=object)
    taxis = pd.read_csv(os.path.join(DATA, "taxis.csv"))["pickup"]
    return taxis.iloc[np.arange(1_000_000) % len(taxis)].reset_index(drop=True)


def stage(name, threads):
    if name.startswith("mask"):
        from orvane.privacy.masking.brevin import TimeExtractionMask

        df = pd.DataFrame({"d": iso_texts(name.split("-")[1])})
        TimeExtractionMask("d", date_format="%Y-%m-%d %H:%M:%S").transform(df)
        return
    from orvane.insight import latent

    df, synth = learned(threads)
    df_latent = synth._encode(df_encode=df)
    if name == "divergence":
        latent.latent_kl_difference(synth, df_latent, df, num_dims=16)
    else:
        latent.dataset_quality_by_chunk(df, n=10, synth=synth)


def main():
    if run_child(stage):
        return
    threads = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    script = os.path.abspath(__file__)
    # A child's peak resident set counts its parent's at the fork: taken while this process is small.
    peaks = {n: peak_rss(script, n, threads) for n in ("divergence", "chunks", "mask-distinct", "mask-repeated")}
    from orvane.insight import latent
    from orvane.privacy.masking.brevin import TimeExtractionMask

    print(f"build {build_type()}, {os.cpu_count()} cores, libtorch threads {threads}")
    df, synth = learned(threads)
    df_latent, encode, _ = timed_result(lambda: synth._encode(df_encode=df), REPEATS)
    dims = latent.latent_dimension_usage(df_latent)["dimension"].tolist()[-16:][::-1]
    reference, numpy_s, _ = timed_result(lambda: numpy_divergence(df_latent.iloc[:30_000], df_latent, dims), 1)
    ours = latent.latent_kl_difference(synth, df_latent, df.iloc[:30_000], num_dims=16)
    divergence, div_s, div_spread = timed_result(lambda: latent.latent_kl_difference(synth, df_latent, df, num_dims=16),
                                                 REPEATS)
    chunks, chunk_s, chunk_spread = timed_result(lambda: latent.dataset_quality_by_chunk(df, n=10, synth=synth), REPEATS)
    print(f"{'stage':<28} {'median s':>9} {'spread':>7} {'baseline s':>11} {'ratio':>6} {'peak MB':>8}  quality")
    print(f"{'_encode (53,940 rows)':<28} {encode:>9.3f} {'':>7} {'':>11} {'':>6} {'':>8}")
    # The NumPy baseline of the whole frame against itself: the same arithmetic as the first
    # 30,000 rows against the whole, timed there once.
    numpy_whole = numpy_s * (53_940 + 53_940) / (30_000 + 53_940)
    print(f"{'latent_kl_difference':<28} {div_s:>9.3f} {div_spread:>7.3f} {encode + numpy_whole:>11.3f} "
          f"{div_s / (encode + numpy_whole):>6.2f} {peaks['divergence']:>8,}  "
          f"{divergence:.2e}; prefix {ours:.6f} vs NumPy {reference:.6f}")
    print(f"{'dataset_quality_by_chunk':<28} {chunk_s:>9.3f} {chunk_spread:>7.3f} {encode + div_s:>11.3f} "
          f"{chunk_s / (encode + div_s):>6.2f} {peaks['chunks']:>8,}  last {chunks['quality'].iloc[-1]:.1e}")
    for kind in ("distinct", "repeated"):
        texts = iso_texts(kind)
        expected, base, _ = timed_result(lambda: pd.to_datetime(texts, format="%Y-%m-%d %H:%M:%S").dt.year, REPEATS)

        def masked():
            frame = pd.DataFrame({"d": texts})
            return TimeExtractionMask("d", date_format="%Y-%m-%d %H:%M:%S").transform(frame)["d"]

        years, t, spread = timed_result(masked, REPEATS)
        same = float((years.to_numpy() == expected.to_numpy()).mean())
        print(f"{'TimeExtractionMask ' + kind:<28} {t:>9.3f} {spread:>7.3f} {base:>11.3f} {t / base:>6.2f} "
              f"{peaks['mask-' + kind]:>8,}  same years {same:.3f}")


if __name__ == "__main__":
    main()
