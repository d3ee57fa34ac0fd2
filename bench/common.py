"""What the benchmarks share: the project's paths, the build type and the repeated cars frame."""
import os
import sys

import numpy as np
import pandas as pd

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# ../shared/data beside the checkout; a worktree one folder deeper finds it one level up.
DATA = next(
    (d for d in (os.path.join(os.path.dirname(ROOT), "shared", "data"),
                 os.path.join(os.path.dirname(os.path.dirname(ROOT)), "shared", "data"))
     if os.path.isdir(d)),
    os.path.join(os.path.dirname(ROOT), "shared", "data"),
)

# The benchmarks run against the build tree, also when started without the Makefile.
if os.path.join(ROOT, "build", "python") not in sys.path:
    sys.path.insert(0, os.path.join(ROOT, "build", "python"))


def build_type():
    """CMAKE_BUILD_TYPE of the build tree, or "unknown"."""
    try:
        with open(os.path.join(ROOT, "build", "CMakeCache.txt")) as cache:
            for entry in cache:
                if entry.startswith("CMAKE_BUILD_TYPE:"):
                    return entry.split("=", 1)[1].strip()
    except OSError:
        pass
    return "unknown"


def cars_frame(rows):
    """cars.csv repeated to `rows` rows."""
    df = pd.read_csv(os.path.join(DATA, "cars.csv"))
    return df.iloc[np.arange(rows) % len(df)].reset_index(drop=True)
