import functools
import os
import sys

import numpy as np
import pandas as pd
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD_PY = os.path.join(ROOT, "build", "python")
if BUILD_PY not in sys.path:
    sys.path.insert(0, BUILD_PY)

# The real frames the tests read live in the repository (tests/data), so that the suite needs
# nothing beside the checkout.
DATA_DIR = os.path.join(ROOT, "tests", "data")


@functools.lru_cache(maxsize=None)
def _load(name):
    return pd.read_csv(os.path.join(DATA_DIR, name))


@pytest.fixture
def shared_frame():
    """Loads a frame of tests/data once per session; each test gets its own copy."""
    return lambda name: _load(name).copy()


@pytest.fixture
def small_frame():
    """Five rows with a NaN, a NaT and a None on purpose."""
    return pd.DataFrame(
        {
            "x": [1.0, np.nan, 3.5, -2.0, 0.0],
            "n": [1, 2, 3, 4, 5],
            "when": pd.to_datetime(["2020-01-01", None, "2020-03-01", "2021-12-31", "2000-02-29"]),
            "label": ["a", None, "b", "a", "c"],
            "flag": [True, False, True, True, False],
        }
    )
