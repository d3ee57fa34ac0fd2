"""The split of a frame's columns into categorical and continuous ones follows the model factory,
and leaves the index columns of a time series out."""
import pytest

from orvane.insight.dataset import categorical_or_continuous_values
from orvane.metadata.factory import MetaExtractor


def names(metas):
    return [m.name for m in metas]


def test_split_follows_the_models(shared_frame):
    df_meta = MetaExtractor.extract(shared_frame("penguins.csv"))
    categorical, continuous = categorical_or_continuous_values(df_meta)
    assert names(categorical) == ["Species", "Island", "Sex"]
    assert names(continuous) == ["Beak Length (mm)", "Beak Depth (mm)", "Flipper Length (mm)", "Body Mass (g)"]
    assert categorical[0] is df_meta["Species"]


@pytest.mark.parametrize("id_index, time_index, left_out", [
    ("symbol", "date", {"symbol", "date"}), ("symbol", None, {"symbol"}), (None, None, set()),
])
def test_index_columns_are_left_out(shared_frame, id_index, time_index, left_out):
    df_meta = MetaExtractor.extract(shared_frame("stocks.csv"))
    df_meta.id_index, df_meta.time_index = id_index, time_index
    categorical, continuous = categorical_or_continuous_values(df_meta)
    assert set(names(categorical)) | set(names(continuous)) == {"symbol", "date", "price"} - left_out
    assert names(continuous)[-1] == "price"
