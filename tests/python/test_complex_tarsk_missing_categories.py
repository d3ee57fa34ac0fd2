"""The tabular synthesizer with its real engine on categorical columns with missing values: the
synthetic rows keep the share of missing values of each column, give none without produce_nans,
and an association rule over a column with missing values still holds among present values."""
import numpy as np
import pandas as pd
import pytest
import torch

from orvane.complex.tarsk import TarskSynthesizer
from orvane.config import TarskConfig
from orvane.metadata.factory import MetaExtractor
from orvane.metadata.rules.association import Association

ROWS = 500
SYNTHETIC_ROWS = 2000
# Shares of 2,000 rows from a few hundred training steps, measured over seeds: within 0.06.
TOLERANCE = 0.08


def frame(rows=ROWS, seed=0):
    """colour (30 % missing) decides shape: red is round, green round or square, blue a star; a
    truth value with 20 % missing and a number beside them."""
    rng = np.random.default_rng(seed)
    colour = rng.choice(["red", "green", "blue"], size=rows)
    shape = np.select([colour == "red", colour == "green"], ["round", rng.choice(["round", "square"], size=rows)],
                      "star")
    colour = np.where(rng.random(rows) < 0.3, None, colour).astype(object)
    flag = pd.array(np.where(rng.random(rows) < 0.2, None, rng.random(rows) < 0.5), dtype="boolean")
    return pd.DataFrame({"colour": colour, "shape": shape, "flag": flag, "x": rng.normal(size=rows)})


@pytest.fixture(scope="module")
def df():
    return frame()


@pytest.fixture(scope="module")
def trained(df):
    torch.manual_seed(0)
    np.random.seed(0)
    meta = MetaExtractor.extract(df, associations=[Association(["colour", "shape"])])
    synth = TarskSynthesizer(meta, config=TarskConfig(batch_size=512))
    synth.learn(df, num_iterations=300, verbose=0)
    return synth


@pytest.fixture(scope="module")
def synthetic(trained):
    return trained.synthesize(SYNTHETIC_ROWS)


@pytest.mark.parametrize("column", ["colour", "shape", "flag", "x"])
def test_each_column_keeps_its_share_of_missing_values(df, synthetic, column):
    assert abs(synthetic[column].isna().mean() - df[column].isna().mean()) < TOLERANCE


def test_present_values_keep_their_categories_and_dtypes(df, synthetic):
    assert (synthetic.dtypes == df.dtypes).all()
    for column in ["colour", "shape", "flag"]:
        assert set(synthetic[column].dropna()) == set(df[column].dropna()), column


def test_without_produce_nans_no_cell_is_missing(trained):
    out = trained.synthesize(500, produce_nans=False)
    assert not out.isna().any().any()


def test_the_association_holds_where_the_colour_is_present(df, synthetic):
    seen = set(zip(df["colour"].dropna(), df["shape"][df["colour"].notna()]))
    present = synthetic[synthetic["colour"].notna()]
    drawn = set(zip(present["colour"], present["shape"]))
    assert drawn <= seen
    # with a missing colour, shape takes what it takes with some colour
    assert set(synthetic["shape"][synthetic["colour"].isna()]) <= set(df["shape"])
