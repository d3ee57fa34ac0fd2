"""Float column metadata: genuine floats, with texts among them counted as missing values."""
import pandas as pd
import pytest

from orvane.metadata.base.dovrel import Ring
from orvane.metadata.value.float import Float


def test_extract_reads_the_column_as_numbers():
    df = pd.DataFrame({"x": pd.Series([1.5, "2.5", "n/a", None], dtype=object)})
    meta = Float("x").extract(df)
    assert meta.categories == [1.5, 2.5] and meta.nan_freq == 0.5 and meta.num_rows == 4
    assert meta.unit_meta.categories == [1.0] and meta.precision == 1.5 and type(meta.unit_meta) is Float
    assert df["x"].tolist()[2] == "n/a"
    assert isinstance(meta, Ring) and repr(meta) == "<Ring[float64]: Float(name=x)>"


def test_update_meta_coerces_as_extract_does():
    meta = Float("x").extract(pd.DataFrame({"x": [0.5, 1.0]}))
    meta.update_meta(pd.DataFrame({"x": ["0.25", "bad"]}))
    assert meta.categories == [0.25, 0.5, 1.0]
    assert meta.num_rows == 4 and meta.nan_freq == 0.25


def test_constructor_checks_types():
    with pytest.raises(TypeError, match=r"^Argument 'nan_freq' has incorrect type \(expected float, got str\)$"):
        Float("x", nan_freq="0.1")
