"""Rules and JSON columns: `filter` of a rule of four comparators, a function and a membership over
1,000,000 rows next to the same condition written directly in pandas; the flattening and packing
of 100,000 JSON texts next to pd.json_normalize and json.dumps, all in the same run.

Prints figures only; nothing is asserted.  Run with PYTHONPATH=build/python.
"""
import json
import resource
import sys

import numpy as np
import pandas as pd

from common import build_type, timed_result

from orvane.metadata.rules.comparator import Equals, GreaterThan, IsIn, LowerThan, ValueRange  # noqa: E402
from orvane.metadata.rules.function import Length  # noqa: E402
from orvane.metadata.rules.logic import And  # noqa: E402
from orvane.metadata.rules.node import Column, Value  # noqa: E402
from orvane.metadata.value.categorical import String  # noqa: E402
from orvane.metadata.value.waskel import JSON  # noqa: E402

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
TEXTS = ROWS // 10
REPEATS = 5


def line(label, rows, median, spread, extra=""):
    print(f"{label:<34} {median * 1e3:9.1f} ms  ±{spread * 1e3:7.1f}  {rows / median / 1e6:7.2f} M rows/s  {extra}")


def rule_frame():
    rng = np.random.default_rng(0)
    return pd.DataFrame({
        "age": rng.integers(0, 100, ROWS),
        "income": rng.normal(30_000, 10_000, ROWS),
        "city": rng.choice(["Leeds", "York", "Hull", "Bath", None], ROWS),
        "code": rng.choice(["ab", "abc", "abcd", "x"], ROWS),
        "score": rng.random(ROWS),
    })


def bench_filter():
    df = rule_frame()
    meta = object()
    c = {name: Column(name, meta=meta) for name in df.columns}
    rule = And([
        GreaterThan(c["age"], Value(18)),
        LowerThan(c["income"], Value(50_000.0), inclusive=True),
        ValueRange(c["score"], [Value(0.1), Value(0.9)]),
        Equals(Length([c["code"]]), Value(3)),
        IsIn(c["city"], [Value("Leeds"), Value("York"), Value(None)]),
    ])

    def direct():
        mask = ((df["age"] > 18) & (df["income"] <= 50_000.0) & ((0.1 <= df["score"]) & (df["score"] <= 0.9))
                & (df["code"].astype(str).str.len() == 3)
                & (df["city"].isin(["Leeds", "York"]) | df["city"].isna()))
        return df.loc[mask.to_numpy()]

    ours, t_ours, s_ours = timed_result(lambda: rule.filter(df), REPEATS)
    theirs, t_theirs, s_theirs = timed_result(direct, REPEATS)
    same = ours.equals(theirs)
    line("filter (rule tree)", ROWS, t_ours, s_ours, f"{len(ours):,} rows kept")
    line("filter (pandas written out)", ROWS, t_theirs, s_theirs, f"same rows: {same}")
    print(f"{'filter ratio':<34} {t_ours / t_theirs:9.2f}x")


def json_texts():
    rng = np.random.default_rng(1)
    cities = ["Leeds", "York", "Hull", "Bath"]
    out = []
    for i in range(TEXTS):
        obj = {"id": int(i), "user": {"name": f"user{i}", "age": int(rng.integers(18, 90)),
                                      "address": {"city": cities[i % 4], "zip": f"Z{i % 97}"}},
               "score": float(rng.random()), "active": bool(i % 3), "tags": ["a", "b"][: i % 3]}
        if i % 5 == 0:
            del obj["user"]["address"]["zip"]
        out.append(json.dumps(obj))
    return pd.Series(out, name="j")


def bench_json():
    sr = json_texts()
    flat = JSON.unpack_json(sr, "j")
    meta = JSON("j", children=[String(c) for c in flat.columns])

    def ours_flatten():
        return JSON.unpack_json(sr, "j")

    def ours_repack():
        df = flat.copy()
        meta.revert_df_from_children(df)
        return df

    def theirs_flatten():
        return pd.json_normalize([json.loads(t) for t in sr])

    def theirs_repack():
        return [json.dumps(r) for r in theirs.to_dict("records")]

    ours, t_flat, s_flat = timed_result(ours_flatten, REPEATS)
    theirs, t_norm, s_norm = timed_result(theirs_flatten, REPEATS)
    packed, t_pack, s_pack = timed_result(ours_repack, REPEATS)
    _, t_dumps, s_dumps = timed_result(theirs_repack, REPEATS)
    equal = all(json.loads(a) == json.loads(b) for a, b in zip(packed["j"][:1000], sr[:1000]))
    line("json flatten (native)", TEXTS, t_flat, s_flat, f"{ours.shape[1]} columns")
    line("json flatten (loads+json_normalize)", TEXTS, t_norm, s_norm, f"{theirs.shape[1]} columns")
    line("json repack (native)", TEXTS, t_pack, s_pack, f"equal JSON on 1,000 rows: {equal}")
    line("json repack (to_dict+dumps)", TEXTS, t_dumps, s_dumps)
    print(f"{'json ratio (flatten+repack)':<34} {(t_flat + t_pack) / (t_norm + t_dumps):9.2f}x")


def main():
    print(f"build type: {build_type()}, threads: 1, rows: {ROWS:,} (json texts: {TEXTS:,}), "
          f"repeats: {REPEATS} after one warm-up")
    bench_filter()
    bench_json()
    print(f"peak RSS: {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MB")


if __name__ == "__main__":
    main()
