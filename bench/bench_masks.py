"""The column masks on 1,000,000 rows (shared frames repeated, with noise), each beside a plain
pandas/NumPy rendering of the same operation in the same run.

- date shift: seattle-weather's date; modes 2 (one shift), 5 (one per row) and 4 (order kept)
  vs to_datetime(format=) + to_timedelta(integers(...), "D"); taxis' pickup per payment (mode 3).
- rounding: diamonds' price, fit vs qcut, transform vs cut(...).astype(str).
- redaction: taxis' pickup zone, default vs str.replace(r"^.{n}"), e-mail preset on distinct
  addresses vs str.replace of the preset.
- acronym: cars' Name vs str.findall(r"(?<!\\S)\\S").str.join("").str.upper().
- typo / whitespace at rates 0.1 and 1.0: vs one choice, a comprehension dropping a character
  per picked row and a .loc write.
- format-preserving fit at 10^5 and 10^6 distinct ids vs the Python loop (SHA-256, random.seed,
  rstr.xeger per value, then Series.map); transform with a filled mapping vs Series.map.
- the factory's transformer on taxis x 150 vs the sum of its masks' references.
Figures are printed (rows/s, ratio, peak RSS of the process); nothing is asserted.
"""
import hashlib
import os
import random
import resource
import warnings

import numpy as np
import pandas as pd

from common import DATA, timed

N = 1_000_000
REPEATS = 3


def big(name, rows=N, seed=0):
    df = pd.read_csv(os.path.join(DATA, name))
    rng = np.random.default_rng(seed)
    return df.iloc[rng.integers(0, len(df), rows)].reset_index(drop=True)


def report(label, rows, mine, ref):
    print(f"{label:58s} {mine:8.3f} s {rows / mine / 1e6:7.2f} M rows/s  ref {ref:8.3f} s  ratio {mine / ref:5.2f}")


def main():
    from orvane.privacy.masking import (AcronymMask, DateShiftMask, FormatPreservingMask, MaskingFactory,
                                        RedactionMask, RoundingMask, TypoMask, WhitespaceMask)
    from orvane.privacy.masking.redaction import patterns

    warnings.simplefilter("ignore")
    rng = np.random.default_rng(1)

    weather = big("seattle-weather.csv")
    def ref_shift(df):
        return pd.to_datetime(df["date"], format="%Y-%m-%d") + pd.to_timedelta(rng.integers(0, 6, len(df)), "D")
    ref, _ = timed(lambda: ref_shift(weather), REPEATS)
    for label, kw in [("mode 2", dict(maintain_diff=True)), ("mode 5", dict(maintain_order=False)), ("mode 4", {})]:
        mask = DateShiftMask("date", date_format="%Y-%m-%d", **kw)
        mine, _ = timed(lambda: mask.transform(weather.copy()), REPEATS)
        report(f"date shift {label}, seattle dates", N, mine, ref)
    taxis = big("taxis.csv")
    mask = DateShiftMask("pickup", entity_col="payment", date_format="%Y-%m-%d %H:%M:%S")
    ref_t, _ = timed(lambda: pd.to_datetime(taxis["pickup"], format="%Y-%m-%d %H:%M:%S")
                     + pd.to_timedelta(rng.integers(0, 6, N), "D"), REPEATS)
    mine, _ = timed(lambda: mask.transform(taxis.copy()), REPEATS)
    report("date shift mode 3, taxis pickup per payment", N, mine, ref_t)

    diamonds = big("diamonds.csv")
    diamonds["price"] = diamonds["price"] * rng.normal(1, 0.01, N)
    mine, _ = timed(lambda: RoundingMask("price", 20).fit(diamonds), REPEATS)
    ref, _ = timed(lambda: pd.qcut(diamonds["price"], 20, retbins=True, duplicates="drop"), REPEATS)
    report("rounding fit, diamonds price", N, mine, ref)
    fitted = RoundingMask("price", 20).fit(diamonds)
    edges = fitted.bins
    mine, _ = timed(lambda: fitted.transform(diamonds.copy()), REPEATS)
    ref, _ = timed(lambda: pd.cut(diamonds["price"], edges, include_lowest=True).astype(str), REPEATS)
    report("rounding transform, diamonds price", N, mine, ref)

    mine, _ = timed(lambda: RedactionMask("pickup_zone").transform(taxis.copy()), REPEATS)
    ref, _ = timed(lambda: taxis["pickup_zone"].astype(str).str.replace(r"^.{10}", "*" * 10, regex=True), REPEATS)
    report("redaction default, taxis pickup zone", N, mine, ref)
    mails = pd.DataFrame({"m": [f"user.{i}@host{i % 97}.example.org" for i in range(N)]})
    mine, _ = timed(lambda: RedactionMask("m", **patterns["email"]).transform(mails.copy()), 1)
    ref, _ = timed(lambda: mails["m"].str.replace(patterns["email"]["pattern"], patterns["email"]["repl"], regex=True), 1)
    report("redaction e-mail preset, distinct addresses", N, mine, ref)

    cars = big("cars.csv")
    mine, _ = timed(lambda: AcronymMask("Name").transform(cars.copy()), REPEATS)
    ref, _ = timed(lambda: cars["Name"].str.findall(r"(?<!\S)\S").str.join("").str.upper(), REPEATS)
    report("acronym, cars Name", N, mine, ref)

    def ref_typo(df, rate):
        out = df.copy()
        picked = rng.choice(len(df), int(len(df) * rate), replace=False)
        values = out["Name"].to_numpy()[picked]
        out.loc[picked, "Name"] = [v[:1] + v[2:] for v in values]
        return out
    for rate in (0.1, 1.0):
        ref, _ = timed(lambda: ref_typo(cars, rate), REPEATS)
        mine, _ = timed(lambda: TypoMask("Name", rate, seed=1).transform(cars.copy()), REPEATS)
        report(f"typo rate {rate}, cars Name", N, mine, ref)
        mine, _ = timed(lambda: WhitespaceMask("Name", rate, seed=1).transform(cars.copy()), REPEATS)
        report(f"whitespace rate {rate}, cars Name", N, mine, ref)

    import rstr
    pattern = r"[A-Z]{3}-\d{6}"
    for distinct in (100_000, 1_000_000):
        ids = pd.DataFrame({"id": [f"id-{i}" for i in range(distinct)]})
        mine, _ = timed(lambda: FormatPreservingMask("id", pattern, seed=1).fit(ids), 1)
        sample = ids["id"][:20_000]
        def loop():
            m = {}
            for v in sample:
                random.seed(1 + int.from_bytes(hashlib.sha256(v.encode()).digest(), "big"))
                m[v] = rstr.xeger(pattern)
            return sample.map(m)
        ref, _ = timed(loop, 1)
        report(f"format-preserving fit, {distinct} distinct ids (ref scaled)", distinct, mine, ref * distinct / len(sample))
    filled = FormatPreservingMask("id", pattern, seed=1).fit(ids)
    mapping = dict(filled.mapping)
    mine, _ = timed(lambda: filled.transform(ids.copy()), REPEATS)
    ref, _ = timed(lambda: ids["id"].map(mapping), REPEATS)
    report("format-preserving transform, filled mapping", len(ids), mine, ref)

    taxis150 = pd.concat([pd.read_csv(os.path.join(DATA, "taxis.csv"))] * 150, ignore_index=True)
    config = {"mivven": [{"name": "pickup", "date_format": "%Y-%m-%d %H:%M:%S", "maintain_order": False}],
              "rounding": [{"name": "fare"}], "redaction": [{"name": "pickup_zone"}], "nan": [{"name": "tip"}]}
    t = MaskingFactory().create_masks(taxis150, config).fit(taxis150)
    mine, _ = timed(lambda: t.transform(taxis150), REPEATS)
    n = len(taxis150)
    fare_edges = t.transformers[4].bins
    def refs():
        pd.to_datetime(taxis150["pickup"], format="%Y-%m-%d %H:%M:%S") + pd.to_timedelta(rng.integers(0, 6, n), "D")
        pd.cut(taxis150["fare"], fare_edges, include_lowest=True).astype(str)
        taxis150["pickup_zone"].astype(str).str.replace(r"^.{10}", "*" * 10, regex=True)
        taxis150.assign(tip="")
    ref, _ = timed(refs, REPEATS)
    report(f"factory transformer, taxis x 150 ({n} rows)", n, mine, ref)
    print(f"peak RSS {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024} MB")


if __name__ == "__main__":
    main()
