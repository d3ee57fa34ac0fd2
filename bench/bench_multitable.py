"""Multi-table and two-table synthesis against the tabular synthesizers they drive.

Tables: boroughs <- zones <- trips made from taxis (4, 194 and 6,407 rows; see
tests/python/linked_tables.py).  At ITERATIONS training steps each:
- multi learn: MultiTableSynthesizer.learn of the chain, against the sum of each table's own
  TarskSynthesizer.learn (a synthesizer of the table alone, its key columns as they are).
- multi synthesize: MultiTableSynthesizer.synthesize of the tables' own row counts (times SCALE),
  against the tables' own synthesizers' synthesize of the same rows.
- two synthesize: TwoTableSynthesizer (zones <- trips).synthesize of the zones' row count
  (times SCALE), against the parent's synthesize of that many rows plus one child call of as many
  rows as the two-table call generated.
Learning is timed LEARNS times (median printed), synthesis once after a warm-up and then REPEATS
times (median and spread printed).
Quality beside each: whether every key found its parent, and 1 - KS of the children per parent.

Training and synthesis run on THREADS intra-op threads (the second argument; on a shared machine
the pool's waits cost more than these small tables' work).

Usage: bench_multitable.py [scale] [threads]          (default 10, 1)
"""
import contextlib
import io
import os
import sys
import time

import numpy as np
import pandas as pd
import torch
from scipy import stats

from common import DATA, build_type, timed

from linked_tables import boroughs_zones_trips  # tests/python is on the path through common

ITERATIONS = 300
REPEATS = 7
LEARNS = 3


def load(name):
    return pd.read_csv(os.path.join(DATA, name))


def quietly(fn):
    with contextlib.redirect_stdout(io.StringIO()):
        return fn()




def main():
    from orvane.complex.drumel import ForeignKey, MultiTableSynthesizer
    from orvane.complex.pluthen import TwoTableSynthesizer
    from orvane.complex.tarsk import TarskSynthesizer
    from orvane.metadata.factory import MetaExtractor

    scale = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    torch.set_num_threads(int(sys.argv[2]) if len(sys.argv) > 2 else 1)
    boroughs, zones, trips = boroughs_zones_trips(load)
    frames = {"trips": trips, "zones": zones, "boroughs": boroughs}
    rows = {name: len(frame) * scale for name, frame in frames.items()}
    print(f"build {build_type()}, {torch.get_num_threads()} threads, {ITERATIONS} steps, "
          f"synthesis of {scale} x the tables' rows")
    np.random.seed(0)
    torch.manual_seed(0)

    def learn_own():
        made = {name: TarskSynthesizer(MetaExtractor.extract(frame)) for name, frame in frames.items()}
        times = 0.0
        for name, synth in made.items():
            start = time.perf_counter()
            synth.learn(frames[name], num_iterations=ITERATIONS)
            times += time.perf_counter() - start
        return made, times

    own_runs = [quietly(learn_own) for _ in range(LEARNS)]
    own = own_runs[-1][0]
    own_learn = sorted(t for _, t in own_runs)[LEARNS // 2]
    metas = {name: MetaExtractor.extract(frame) for name, frame in frames.items()}
    links = [ForeignKey(metas["boroughs"]["borough_id"], metas["zones"]["borough_id"]),
             ForeignKey(metas["zones"]["zone_id"], metas["trips"]["zone_id"])]
    multi = MultiTableSynthesizer(metas, links)
    times = []
    for _ in range(LEARNS):
        multi = MultiTableSynthesizer(metas, links)
        start = time.perf_counter()
        quietly(lambda: multi.learn(frames, num_iterations=ITERATIONS))
        times.append(time.perf_counter() - start)
    multi_learn = sorted(times)[LEARNS // 2]

    own_synth, own_spread = timed(lambda: [own[n].synthesize(rows[n]) for n in frames], REPEATS)
    multi_synth, multi_spread = timed(lambda: multi.synthesize(rows), REPEATS)
    out = multi.synthesize(rows)
    linked = (out["trips"]["zone_id"].isin(out["zones"]["zone_id"]).all()
              and out["zones"]["borough_id"].isin(out["boroughs"]["borough_id"]).all())

    two = TwoTableSynthesizer((MetaExtractor.extract(zones), MetaExtractor.extract(trips)), ("zone_id", None))
    quietly(lambda: two.learn((zones, trips), num_iterations=ITERATIONS, verbose=0))
    top, rest = two.synthesize(rows["zones"])
    parent, child = two._synthesizers
    two_synth, two_spread = timed(lambda: two.synthesize(rows["zones"]), REPEATS)
    calls, calls_spread = timed(lambda: (parent.synthesize(rows["zones"]), child.synthesize(len(rest))), REPEATS)
    real = trips["zone_id"].value_counts().reindex(zones["zone_id"], fill_value=0).to_numpy()
    made = rest["zone_id"].value_counts().reindex(top["zone_id"], fill_value=0).to_numpy()
    multi_made = out["trips"]["zone_id"].value_counts().reindex(out["zones"]["zone_id"], fill_value=0).to_numpy()

    print(f"{'stage':<20}{'seconds':>10}{'spread':>9}{'baseline s':>12}{'spread':>9}{'ratio':>8}  quality")
    print(f"{'multi learn':<20}{multi_learn:>10.2f}{'':>9}{own_learn:>12.2f}{'':>9}{multi_learn / own_learn:>8.2f}"
          f"  sum of {len(frames)} own learns")
    print(f"{'multi synthesize':<20}{multi_synth:>10.3f}{multi_spread:>9.3f}{own_synth:>12.3f}{own_spread:>9.3f}"
          f"{multi_synth / own_synth:>8.2f}  keys linked: {linked}, 1-KS children per zone "
          f"{1 - stats.ks_2samp(real, multi_made).statistic:.3f}")
    print(f"{'two synthesize':<20}{two_synth:>10.3f}{two_spread:>9.3f}{calls:>12.3f}{calls_spread:>9.3f}"
          f"{two_synth / calls:>8.2f}  {len(rest):,} child rows, 1-KS children per zone "
          f"{1 - stats.ks_2samp(real, made).statistic:.3f}")


if __name__ == "__main__":
    main()
