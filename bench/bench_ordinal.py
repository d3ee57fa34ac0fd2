"""The order of ordinal column metadata: Ordinal.sort on 50,000 values beside plain `sorted`, the
same through a Python subclass that replaces `less_than`, an OrderedString update that meets
32,000 unseen texts, and the Integer extraction (its int64 range check) on 1,000,000 floats."""
import statistics
import sys
import time

import numpy as np
import pandas as pd

import common  # noqa: F401  (puts the build tree on the path)
from orvane.metadata.base import Ordinal
from orvane.metadata.value.continuous import Integer
from orvane.metadata.value.ordinal import OrderedString

REPEATS = 3


class Reversed(Ordinal):
    """A Python override of the order: every comparison goes through it."""

    def less_than(self, x, y):
        return y < x


def timed(fn, repeats=REPEATS):
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def main():
    rng = np.random.default_rng(0)
    values = [f"v{i:06d}" for i in rng.permutation(50_000)]
    plain = timed(lambda: sorted(values))
    native = timed(lambda: Ordinal("x").sort(values))
    print(f"sorted, 50,000 texts:                      {plain * 1e3:9.1f} ms")
    print(f"Ordinal.sort, 50,000 texts:                {native * 1e3:9.1f} ms  ({native / plain:.1f}x sorted)")
    small = values[:5_000]
    override = timed(lambda: Reversed("x").sort(small), repeats=1)
    print(f"Python less_than override, 5,000 texts:    {override * 1e3:9.1f} ms")

    known = [f"level {i:05d}" for i in range(100)]
    first = pd.DataFrame({"x": pd.Categorical(known, categories=known, ordered=True)})
    unseen = pd.DataFrame({"x": [f"new {i:05d}" for i in rng.permutation(32_000)]})

    def update():
        meta = OrderedString("x").extract(first)
        meta.update_meta(unseen)
        return meta

    meta = update()
    assert meta.categories[:100] == known and len(meta.categories) == 32_100
    print(f"OrderedString update, 32,000 unseen texts: {timed(update, repeats=1) * 1e3:9.1f} ms")

    floats = pd.DataFrame({"x": rng.integers(-100, 100, 1_000_000).astype("float64")})
    floats.loc[::10, "x"] = np.nan
    print(f"Integer.extract, 1e6 floats, 200 values:    {timed(lambda: Integer('x').extract(floats)) * 1e3:9.1f} ms")


if __name__ == "__main__":
    sys.exit(main())
