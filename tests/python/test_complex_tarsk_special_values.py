"""The tabular synthesizer with its real engine on numbers that are not plain floats: an integer
column with missing values comes back whole, and infinities come back as infinities, in their
share and sign, apart from the missing values."""
import numpy as np
import pandas as pd
import pytest
import torch

from orvane.complex.tarsk import TarskSynthesizer
from orvane.config import TarskConfig
from orvane.metadata.factory import MetaExtractor

ROWS = 500
SYNTHETIC_ROWS = 2000
# Shares of 2,000 rows after 300 training steps, measured on two seeds: within 0.07 of the
# original's (the most, 0.066, in the column of both missing values and infinities, where the
# engine learns that an infinite row is also one the missing-value indicator marks).
TOLERANCE = 0.1


def frame(rows=ROWS, seed=0):
    """votes: whole numbers with 20 % missing (float64 in pandas); ratio: 10 % +inf, 10 % -inf
    and no missing value; both: 10 % missing and 10 % +inf."""
    rng = np.random.default_rng(seed)
    votes = rng.integers(0, 5000, size=rows).astype(float)
    votes[rng.random(rows) < 0.2] = np.nan
    u = rng.random(rows)
    ratio = np.where(u < 0.1, np.inf, np.where(u < 0.2, -np.inf, rng.normal(size=rows)))
    v = rng.random(rows)
    both = np.where(v < 0.1, np.nan, np.where(v < 0.2, np.inf, rng.normal(size=rows)))
    return pd.DataFrame({"votes": votes, "ratio": ratio, "both": both, "x": rng.normal(size=rows)})


@pytest.fixture(scope="module")
def df():
    return frame()


@pytest.fixture(scope="module")
def synthetic(df):
    torch.manual_seed(0)
    np.random.seed(0)
    synth = TarskSynthesizer(MetaExtractor.extract(df), config=TarskConfig(batch_size=512))
    synth.learn(df, num_iterations=600, verbose=0)
    return synth.synthesize(SYNTHETIC_ROWS)


def test_an_integer_column_with_missing_values_comes_back_whole(df, synthetic):
    votes = synthetic["votes"]
    assert votes.dtype == "float64"
    present = votes.dropna()
    assert len(present) > 0 and (present == present.round()).all()
    assert abs(votes.isna().mean() - df["votes"].isna().mean()) < TOLERANCE


@pytest.mark.parametrize("column", ["ratio", "both"])
def test_infinities_keep_their_share_and_sign(df, synthetic, column):
    for test in (np.isposinf, np.isneginf):
        # an infinity of each sign the column holds, and none of a sign it does not hold
        assert test(synthetic[column]).any() == test(df[column]).any(), test.__name__
        assert abs(test(synthetic[column]).mean() - test(df[column]).mean()) < TOLERANCE, test.__name__
    assert abs(synthetic[column].isna().mean() - df[column].isna().mean()) < TOLERANCE


def test_a_column_without_missing_values_gives_none(synthetic):
    assert synthetic["ratio"].notna().all()
